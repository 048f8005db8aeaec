// The reliability measure's worker pool. Each worker is a fresh process (posix_spawn of
// a worker executable, never a fork of the application) that receives, once, a light
// copy of the library, the targets and the sound index over a socket pair, then answers
// chunks of track ids with their cases. One driver thread per worker slot feeds it
// chunks, waits for each answer with a deadline and reaps the process; the measure's own
// thread gathers the answers and reports progress, so a cancellation is seen there.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/fsutil.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "base/rounding.hpp"
#include "tessera/filing/rangement_fiabilite.hpp"
#include "tessera/sound/anlz.hpp"

// The environment given to posix_spawn: each worker starts with the same variables as this
// process.
extern char** environ;

namespace tessera::rangement {
namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Wire format: frames of a type byte, a 64-bit little-endian length and the payload.

enum class Frame : char { Init = 'I', Ready = 'R', Chunk = 'C', Answer = 'A', Error = 'E' };

// Appends values to one growing buffer without tags or field names, so each reading function must
// ask for the same types in the same order. Numbers are copied in the machine's own byte order,
// which works because both ends of the socket pair run on one machine.
class Writer {
 public:
  void u64(std::uint64_t v) { out_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void f64(double v) { out_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  // A string is its byte count, then its bytes with no terminator: "abc" takes 8 + 3 = 11 bytes,
  // and the empty string takes 8.
  void str(const std::string& s) {
    u64(s.size());
    out_.append(s);
  }
  void strings(const std::vector<std::string>& list) {
    u64(list.size());
    for (const auto& s : list) str(s);
  }
  void scores(const Scores& map) {
    u64(map.size());
    for (const auto& [id, share] : map) {
      str(id);
      f64(share);
    }
  }
  void raw(const void* data, std::size_t n) { out_.append(static_cast<const char*>(data), n); }
  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

// Reads back what Writer wrote, from the front. It holds only a view, so the frame's payload must
// outlive it. Running past the end or meeting an impossible count throws std::runtime_error
// instead of reading outside the buffer.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  std::uint64_t u64() {
    std::uint64_t v;
    std::memcpy(&v, take(sizeof v), sizeof v);
    return v;
  }
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  double f64() {
    double v;
    std::memcpy(&v, take(sizeof v), sizeof v);
    return v;
  }
  // Reads a length or a number of items and refuses one larger than the bytes left. Each item
  // takes at least one byte, so with 40 bytes left a count of 41 cannot be right; the check also
  // stops a garbled count from causing a huge allocation.
  std::size_t count() {
    const std::uint64_t n = u64();
    if (n > in_.size()) throw std::runtime_error("canal de mesure : taille incohérente");
    return static_cast<std::size_t>(n);
  }
  std::string str() {
    const std::size_t n = count();
    return std::string(take(n), n);
  }
  std::vector<std::string> strings() {
    std::vector<std::string> out(count());
    for (auto& s : out) s = str();
    return out;
  }
  Scores scores() {
    Scores out;
    for (std::size_t n = count(); n > 0; --n) {
      // Read in a statement of its own: the evaluation order of function arguments is unspecified,
      // and the identifier comes before its share on the wire.
      std::string id = str();
      out.insert_or_assign(id, f64());
    }
    return out;
  }
  // The pointer refers to the underlying buffer, not to a copy, and advances the view. The
  // multi-byte values in it may be unaligned, which is why the callers use memcpy.
  const char* take(std::size_t n) {
    if (n > in_.size()) throw std::runtime_error("canal de mesure : message tronqué");
    const char* p = in_.data();
    in_.remove_prefix(n);
    return p;
  }

 private:
  std::string_view in_;
};

// Writes the start-up message: the background flag, the playlists, the tracks, the memberships,
// the targets, then the optional index. Only the fields listed here travel; the others keep their
// defaults in the worker. A field added here must be added at the same place in decode_init.
void encode_init(Writer& w, const rekordbox::Library& library, const std::set<std::string>& targets,
                 const anlz::SoundIndex* index, bool background) {
  w.u64(background ? 1 : 0);
  w.u64(library.playlists.size());
  for (const auto& p : library.playlists) {
    w.str(p.id);
    w.str(p.name);
    w.str(p.parent_id);
    w.u64(p.is_folder ? 1 : 0);
    w.i64(p.order);
    w.i64(p.count);
  }
  w.u64(library.tracks.size());
  // The map key and the track's own id are both sent, so the worker's map is rebuilt under the
  // same keys without assuming that the two are equal.
  for (const auto& [id, t] : library.tracks) {
    w.str(id);
    w.str(t.id);
    w.str(t.title);
    w.str(t.artist);
    w.str(t.genre);
    w.f64(t.bpm);
    w.i64(t.energy);
    w.i64(t.year);
    w.str(t.key);
  }
  w.u64(library.memberships.size());
  for (const auto& [id, ids] : library.memberships) {
    w.str(id);
    w.strings(ids);
  }
  w.strings(std::vector<std::string>(targets.begin(), targets.end()));
  // A presence flag, so that a measure without a sound index gives the worker a null index rather
  // than an empty one.
  w.u64(index ? 1 : 0);
  if (index) {
    w.strings(index->ids());
    const auto& m = index->vectors();
    w.u64(static_cast<std::uint64_t>(m.rows()));
    // The coefficients go out as one block in the matrix's storage order; decode_init copies them
    // into an anlz::Matrix with EMBEDDING_DIM columns, so both ends must agree on that type and
    // width.
    w.raw(m.data(), static_cast<std::size_t>(m.size()) * sizeof(float));
  }
}

// Owns everything a worker predicts from. serve_worker's Context points into it, so it must live
// as long as the answering loop.
struct WorkerState {
  bool background = true;
  rekordbox::Library library;
  std::set<std::string> targets;
  std::unique_ptr<anlz::SoundIndex> index;
};

// Mirror of encode_init, read field by field in the same order. Any inconsistency throws, which
// makes serve_worker exit with 1 before it says Ready; the measure then sees a failed start.
WorkerState decode_init(Reader& r) {
  WorkerState s;
  s.background = r.u64() != 0;
  for (std::size_t n = r.count(); n > 0; --n) {
    rekordbox::Playlist p;
    p.id = r.str();
    p.name = r.str();
    p.parent_id = r.str();
    p.is_folder = r.u64() != 0;
    p.order = r.i64();
    p.count = r.i64();
    s.library.playlists.push_back(std::move(p));
  }
  const std::size_t tracks = r.count();
  s.library.tracks.reserve(tracks);
  for (std::size_t n = tracks; n > 0; --n) {
    std::string key = r.str();
    // Braces matter here: a braced initialiser evaluates its items from left to right, so the
    // first string read is the id and the second the title. With parentheses the two could be
    // swapped.
    playlists::Track t{r.str(), r.str()};
    t.artist = r.str();
    t.genre = r.str();
    t.bpm = r.f64();
    t.energy = static_cast<int>(r.i64());
    t.year = static_cast<int>(r.i64());
    t.key = r.str();
    s.library.tracks.insert_or_assign(key, std::move(t));
  }
  const std::size_t members = r.count();
  s.library.memberships.reserve(members);
  for (std::size_t n = members; n > 0; --n) {
    // The key is taken out before the list for the same reason as in scores(): inside one call the
    // two reads could happen in either order.
    std::string key = r.str();
    s.library.memberships.insert_or_assign(key, r.strings());
  }
  for (auto& t : r.strings()) s.targets.insert(std::move(t));
  if (r.u64() != 0) {
    auto ids = r.strings();
    const std::size_t rows = r.count();
    // Row i of the matrix belongs to ids[i], so a different number of rows and ids would attach
    // vectors to the wrong tracks.
    if (rows != ids.size()) throw std::runtime_error("canal de mesure : index incohérent");
    anlz::Matrix m(static_cast<Eigen::Index>(rows), anlz::EMBEDDING_DIM);
    // take() checks this size against what is left before the copy, so a short payload throws
    // instead of being read past its end.
    const std::size_t bytes = rows * anlz::EMBEDDING_DIM * sizeof(float);
    std::memcpy(m.data(), r.take(bytes), bytes);
    // The two maps passed empty are not sent over the channel; the worker's index is built from
    // the ids and vectors alone.
    s.index = std::make_unique<anlz::SoundIndex>(std::move(ids), std::move(m), base::OrderedMap<double>{}, base::OrderedMap<double>{});
  }
  return s;
}

// Writes a chunk's answer. These are the fields of a case that cross the channel, in the order
// decode_cases expects; `top` is not among them, since resumer sets it in the measure's process.
void encode_cases(Writer& w, const std::vector<SampledTrack>& cases) {
  w.u64(cases.size());
  for (const auto& c : cases) {
    w.str(c.id);
    w.strings(c.vraies);
    w.scores(c.vm);
    w.scores(c.vs);
    w.strings(c.mtop);
    w.f64(c.s1);
    w.f64(c.s2);
  }
}

std::vector<SampledTrack> decode_cases(Reader& r) {
  std::vector<SampledTrack> out(r.count());
  for (auto& c : out) {
    c.id = r.str();
    c.vraies = r.strings();
    c.vm = r.scores();
    c.vs = r.scores();
    c.mtop = r.strings();
    c.s1 = r.f64();
    c.s2 = r.f64();
  }
  return out;
}

// Whole-buffer I/O on a socket, bounded by an optional deadline. False on end of file,
// error or deadline.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a dead worker into an error return; otherwise SIGPIPE could
    // end the whole application. send may accept only part of the data, hence the loop.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A deadline on the world's clock.
struct Deadline {
  Clock::time_point at;
  const std::function<Clock::time_point()>& now;
};

// Fills exactly `size` bytes or fails; bytes already received are then lost to the caller, so the
// channel cannot be used for another frame. Without a deadline it blocks until data or end of
// file, which is how an idle worker waits.
bool recv_all(int fd, char* out, std::size_t size, const std::optional<Deadline>& deadline) {
  while (size > 0) {
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline->at - deadline->now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      // Each poll lasts at most a second, so that the supplied clock is read again even if it does
      // not follow real time. With 2500 ms left and a silent worker, the waits are about 1000,
      // 1000 and 500 ms.
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (ready < 0 && errno != EINTR) return false;
      // A timeout or an interruption is not a failure by itself: the loop goes back to compare the
      // clock with the deadline.
      if (ready <= 0) continue;
    }
    const ssize_t n = ::read(fd, out, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // End of file: the other side closed its end or died. poll reports a hang-up as ready, so a
    // crashed worker is noticed here at once instead of at the deadline.
    if (n == 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The header is 9 bytes: one for the type and eight for the payload's length. An empty payload is
// valid, and Ready uses one.
bool send_frame(int fd, Frame type, const std::string& payload) {
  std::string header(1 + sizeof(std::uint64_t), '\0');
  header[0] = static_cast<char>(type);
  const std::uint64_t n = payload.size();
  std::memcpy(header.data() + 1, &n, sizeof n);
  return send_all(fd, header) && send_all(fd, payload);
}

// The next frame, or nothing at end of file, error or deadline.
std::optional<std::pair<Frame, std::string>> recv_frame(int fd, const std::optional<Deadline>& deadline) {
  char header[1 + sizeof(std::uint64_t)];
  if (!recv_all(fd, header, sizeof header, deadline)) return std::nullopt;
  std::uint64_t n;
  std::memcpy(&n, header + 1, sizeof n);
  if (n > (std::uint64_t{1} << 36)) return std::nullopt;  // no message of ours comes near 64 GiB
  std::string payload(static_cast<std::size_t>(n), '\0');
  if (!recv_all(fd, payload.data(), payload.size(), deadline)) return std::nullopt;
  return std::make_pair(static_cast<Frame>(header[0]), std::move(payload));
}

// ---------------------------------------------------------------------------
// Worker processes

auto& log() {
  static auto logger = base::logging::get("tessera.rangement");
  return logger;
}

struct Process {
  pid_t pid = -1;
  int fd = -1;
};

// Starts one worker with its end of a socket pair on kWorkerChannelFd. Nothing when the
// system refuses (the error is logged).
std::optional<Process> spawn_worker(const std::vector<std::string>& argv) {
  int sv[2];
  // Close-on-exec matters on both ends: a worker that inherited another worker's channel would
  // keep it open, and closing it in the measure would no longer look like an end of file to its
  // owner.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    log()->warn("Processus de mesure impossible : {}", std::strerror(errno));
    return std::nullopt;
  }
  // Above the target descriptor, so that dup2 in the child always makes a fresh,
  // inheritable copy; the parent never holds an inheritable one.
  const int child_end = ::fcntl(sv[1], F_DUPFD_CLOEXEC, kWorkerChannelFd + 1);
  ::close(sv[1]);
  if (child_end < 0) {
    ::close(sv[0]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_end, kWorkerChannelFd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // A spawned process inherits the signal mask of the thread that starts it and any ignored
  // signals. Both are reset so that the worker reacts to signals in the default way.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  // The pointers refer to the strings of `argv`, which must stay alive until posix_spawn returns.
  // `argv` needs at least one item, and args[0] is used as a path, with no search in PATH.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(child_end);
  if (rc != 0) {
    ::close(sv[0]);
    // posix_spawn returns its error code instead of setting errno, so the text comes from rc.
    log()->warn("Processus de mesure impossible à lancer ({}) : {}", argv[0], std::strerror(rc));
    return std::nullopt;
  }
  return Process{pid, sv[0]};
}

// One worker slot: its current process, guarded so that the measure's thread never
// signals a process id that its driver has already reaped.
struct Slot {
  std::mutex mutex;
  pid_t pid = -1;
  int fd = -1;

  void adopt(const Process& p) {
    std::lock_guard lock(mutex);
    pid = p.pid;
    fd = p.fd;
  }
  // Sends the signal only and leaves the reaping to the driver. The driver, blocked on the
  // channel, then sees an end of file and calls finish. After finish pid is -1 and this does
  // nothing.
  void kill() {
    std::lock_guard lock(mutex);
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  // Ends the current process: closing the channel lets a sound worker leave by itself;
  // one that does not within a second is killed. Always reaped.
  void finish(bool force) {
    // Held until the process is reaped: once waitpid succeeds the system may reuse the number, so
    // kill() must not see the old pid between the reaping and the reset to -1.
    std::lock_guard lock(mutex);
    if (pid <= 0) return;
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (force) ::kill(pid, SIGKILL);
    int status = 0;
    // 100 tries 10 ms apart make the second of grace. A result of 0 means still running; an error
    // other than EINTR means there is no child left to wait for, so the slot is cleared as well.
    for (int i = 0; i < 100; ++i) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }
};

// What a driver reports for one chunk, in one of three forms: cases alone for an answer, error
// alone when the prediction threw, neither when the worker was lost.
struct Outcome {
  std::size_t chunk = 0;
  std::optional<std::vector<SampledTrack>> cases;  // none: the chunk failed
  std::optional<std::string> error;       // the worker's own failure to predict
};

// Shares the chunks among one driver thread per slot. The drivers draw indexes from next_ and
// queue outcomes; the measure's thread collects them with take() until finished(). mutex_ guards
// next_, stopping_ and outcomes_, while each slot has its own lock for its process. `chunks` and
// `init` are kept by reference and must outlive the pool.
class Pool {
 public:
  Pool(const std::vector<std::vector<std::string>>& chunks, const std::string& init, const World& world, int workers)
      : chunks_(chunks), init_(init), world_(world), slots_(static_cast<std::size_t>(workers)) {
    // Filled in on the pool's own copy before any thread starts, since the drivers read it for
    // their deadlines.
    if (!world_.now) world_.now = [] { return Clock::now(); };
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      ++running_;
      threads_.emplace_back([this, i] { drive(slots_[i]); });
    }
  }
  ~Pool() { stop(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Kills every worker and waits for the drivers; idempotent.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      // Set before the kills, so that a driver whose worker dies under it does not start a
      // replacement.
      stopping_ = true;
    }
    for (auto& s : slots_) s.kill();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // The next outcomes, waiting at most `wait`; empty once every driver has ended (see
  // finished()) or when the wait ran out.
  std::vector<Outcome> take(std::chrono::milliseconds wait) {
    // Wakes on an outcome or on the end of the last driver. The bounded wait lets the caller look
    // for a cancellation even when no worker answers.
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, wait, [this] { return !outcomes_.empty() || running_ == 0; });
    std::vector<Outcome> out(std::make_move_iterator(outcomes_.begin()), std::make_move_iterator(outcomes_.end()));
    outcomes_.clear();
    return out;
  }
  bool finished() {
    std::lock_guard lock(mutex_);
    // Both conditions are needed: a driver queues its last outcome before it ends, so results may
    // still be waiting when no driver is left.
    return running_ == 0 && outcomes_.empty();
  }
  int started() const { return started_slots_.load(); }
  // The chunks no driver took (every worker gone before the end).
  std::vector<std::size_t> untaken() {
    std::lock_guard lock(mutex_);
    std::vector<std::size_t> out;
    for (std::size_t i = next_; i < chunks_.size(); ++i) out.push_back(i);
    // Marks the chunks as handed out, so a second call returns none. Called once the drivers have
    // ended, the list is final.
    next_ = chunks_.size();
    return out;
  }

 private:
  // next_ only grows, so a chunk is given out once: one lost with its worker is reported as failed
  // and not tried again.
  std::optional<std::size_t> next_chunk() {
    std::lock_guard lock(mutex_);
    if (stopping_ || next_ >= chunks_.size()) return std::nullopt;
    return next_++;
  }
  void push(Outcome o) {
    {
      std::lock_guard lock(mutex_);
      outcomes_.push_back(std::move(o));
    }
    cv_.notify_all();
  }
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  // Starts a worker and loads it; false when that fails (the process is reaped).
  bool start(Slot& slot) {
    const auto p = spawn_worker(world_.worker_argv.empty() ? worker_command() : world_.worker_argv);
    if (!p) return false;
    slot.adopt(*p);
    // Counted from before the Init frame is sent, so the time spent sending the library is part of
    // the start-up allowance.
    const Deadline deadline{world_.now() + world_.start_timeout, world_.now};
    const bool ok = send_frame(p->fd, Frame::Init, init_) && [&] {
      const auto frame = recv_frame(p->fd, deadline);
      return frame && frame->first == Frame::Ready;
    }();
    if (!ok) {
      log()->warn("Processus de mesure {} : démarrage manqué", p->pid);
      slot.finish(true);
    }
    return ok;
  }

  // Body of a driver thread. The outer loop runs once per worker process, the inner one once per
  // chunk. Losing a worker leads back to the outer loop for a fresh one; a failed start ends this
  // driver and leaves the remaining chunks to the others or to untaken().
  void drive(Slot& slot) {
    bool counted = false;
    while (!stopping()) {
      if (!start(slot)) break;
      // Counts the slot at its first successful start only: a slot that replaced its worker twice
      // still counts as one process in the summary.
      if (!counted) {
        counted = true;
        ++started_slots_;
      }
      bool healthy = true;
      while (healthy) {
        const auto chunk = next_chunk();
        if (!chunk) break;
        Writer w;
        w.strings(chunks_[*chunk]);
        const Deadline deadline{world_.now() + world_.chunk_timeout, world_.now};
        std::optional<std::pair<Frame, std::string>> frame;
        if (send_frame(slot.fd, Frame::Chunk, w.bytes())) frame = recv_frame(slot.fd, deadline);
        if (frame && frame->first == Frame::Answer) {
          try {
            Reader r(frame->second);
            push(Outcome{*chunk, decode_cases(r), std::nullopt});
            continue;
          } catch (const std::exception&) {
            // a garbled answer counts as a failed chunk below
          }
        } else if (frame && frame->first == Frame::Error) {
          push(Outcome{*chunk, std::nullopt, frame->second});
          // The worker caught its own exception and still answers in step, so it is kept; mesurer
          // decides what to do with the message.
          continue;
        }
        if (!stopping()) log()->warn("Processus de mesure perdu : morceaux {} non mesurés", chunks_[*chunk].size());
        push(Outcome{*chunk, std::nullopt, std::nullopt});
        healthy = false;
        slot.finish(true);
      }
      // Still healthy here means that no chunk was left or that the pool is stopping, so the
      // worker is let go by closing its channel and the driver ends.
      if (healthy) {
        slot.finish(false);
        break;
      }
    }
    {
      std::lock_guard lock(mutex_);
      // Last act of the driver. The notification that follows wakes take(), whose caller can then
      // see that the pool has finished.
      --running_;
    }
    cv_.notify_all();
  }

  const std::vector<std::vector<std::string>>& chunks_;
  const std::string& init_;
  World world_;
  // Slots hold a mutex and cannot be moved; they are created once at their final number, so the
  // references held by the drivers stay valid.
  std::deque<Slot> slots_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t next_ = 0;
  int running_ = 0;
  bool stopping_ = false;
  std::deque<Outcome> outcomes_;
  std::atomic<int> started_slots_{0};
};

double seconds_since(Clock::time_point start) {
  // Rounded to a tenth of a second, halves to the even digit: 2.25 s gives 2.2. It uses the real
  // steady clock, not the world's, so a test clock does not alter the stored duration.
  return base::round_half_even(std::chrono::duration<double>(Clock::now() - start).count(), 1);
}

}  // namespace

// /proc/self/exe is Linux's link to the running program. When that fallback is used, the program
// itself must handle "--worker" and pass kWorkerChannelFd to serve_worker.
std::vector<std::string> worker_command() {
  const auto beside = base::paths::executable_dir() / "quillmarsh-worker";
  const auto program = base::fsutil::is_file(beside) ? beside : base::fsutil::real_path("/proc/self/exe");
  return {program.string(), "--worker", kWorkerKind};
}

nlohmann::ordered_json mesurer(const rekordbox::Library& library, const std::set<std::string>& targets,
                               const anlz::SoundIndex* index, tache::Tache* tache, int workers, std::size_t taille,
                               const World& world) {
  const auto sample = echantillon(library, targets, taille);
  std::vector<std::vector<std::string>> chunks;
  // Consecutive slices, the last one possibly shorter: 25 ids give chunks of 10, 10 and 5. An
  // empty sample gives none, and no worker is started.
  for (std::size_t i = 0; i < sample.size(); i += PAR_LOT) {
    chunks.emplace_back(sample.begin() + static_cast<std::ptrdiff_t>(i),
                        sample.begin() + static_cast<std::ptrdiff_t>(std::min(sample.size(), i + PAR_LOT)));
  }
  if (tache) tache->avancer(0, "morceaux mis de côté un à un", static_cast<std::int64_t>(sample.size()));
  const auto start = Clock::now();
  // Each chunk's cases in its place: workers finish in any order, and the summary keeps the
  // sample's order where playlists tie.
  std::vector<std::vector<SampledTrack>> by_chunk(chunks.size());
  const Context context{&library, targets, index};
  std::vector<std::size_t> in_process;
  int used = workers;

  if (workers > 1 && !chunks.empty()) {
    Writer init;
    encode_init(init, library, targets, index, world.background);
    // No more slots than chunks: 8 workers asked for a sample of 25 tracks become 3. `init` is
    // declared before the pool, so it is destroyed after the pool that refers to it.
    Pool pool(chunks, init.bytes(), world, std::min(workers, static_cast<int>(chunks.size())));
    std::size_t failed = 0;
    while (!pool.finished()) {
      auto outcomes = pool.take(std::chrono::milliseconds(200));
      if (tache && tache->annulee()) tache->avancer(0);  // throws Annulee; the pool's destructor kills
      for (auto& o : outcomes) {
        // Leaves the loop by an exception; the pool's destructor then kills the workers and joins
        // the drivers before the error reaches the caller.
        if (o.error) throw std::runtime_error(*o.error);
        if (o.cases) {
          by_chunk[o.chunk] = std::move(*o.cases);
        } else {
          // Counts tracks, not chunks. The chunk's entry in by_chunk stays empty, and progress
          // still advances below so that the total is reached.
          failed += chunks[o.chunk].size();
        }
        if (tache) tache->avancer(static_cast<std::int64_t>(chunks[o.chunk].size()));
      }
    }
    pool.stop();
    if (pool.started() == 0) {
      log()->warn("Aucun processus de mesure n'a démarré : mesure dans le processus principal");
      used = 1;
      for (auto& cases : by_chunk) cases.clear();
      // Takes back whatever progress was recorded, since the whole sample is about to be counted
      // again in this thread.
      if (tache) tache->avancer(-tache->fait());
      for (std::size_t i = 0; i < chunks.size(); ++i) in_process.push_back(i);
    } else {
      used = pool.started();
      // Chunks left over when every driver gave up after at least one worker had started; they are
      // predicted below. Chunks lost with a worker are not among them.
      in_process = pool.untaken();
      if (failed) log()->warn("Mesure de fiabilité : {} morceau(x) perdus avec leur processus", failed);
    }
  } else {
    used = 1;
    for (std::size_t i = 0; i < chunks.size(); ++i) in_process.push_back(i);
  }

  // Only when this thread has predictions to make: when the workers took everything, its priority
  // is left alone.
  if (!in_process.empty() && world.background) tache::basse_priorite();
  for (std::size_t i : in_process) {
    by_chunk[i] = predire(context, chunks[i]);
    if (tache) tache->avancer(static_cast<std::int64_t>(chunks[i].size()));
  }
  std::vector<SampledTrack> cas;
  // Joined in chunk order, which restores the sample's order. Failed chunks are empty and simply
  // add nothing.
  for (auto& cases : by_chunk) std::move(cases.begin(), cases.end(), std::back_inserter(cas));
  return resumer(cas, library, seconds_since(start), used);
}

// Exit statuses: 0 when the channel closes between chunks, 2 for a frame of an unexpected type or
// no first frame, 1 when a reply cannot be sent or an exception escapes, such as a malformed
// start-up message.
int serve_worker(int fd, const std::function<void(const std::vector<std::string>&)>& before_chunk) {
  try {
    const auto init = recv_frame(fd, std::nullopt);
    if (!init || init->first != Frame::Init) return 2;
    Reader r(init->second);
    const WorkerState state = decode_init(r);
    if (state.background) tache::basse_priorite();
    const Context context{&state.library, state.targets, state.index.get()};
    // Sent only once the library is decoded and the context built, so the measure's chunk timeout
    // does not include the loading time.
    if (!send_frame(fd, Frame::Ready, {})) return 1;
    while (true) {
      const auto frame = recv_frame(fd, std::nullopt);
      if (!frame) return 0;  // the measure closed the channel
      if (frame->first != Frame::Chunk) return 2;
      Reader chunk(frame->second);
      const auto ids = chunk.strings();
      Writer w;
      Frame kind = Frame::Answer;
      // A failure on one chunk is turned into an Error frame and the loop goes on; without this
      // inner try it would end the process and be taken for a crash.
      try {
        if (before_chunk) before_chunk(ids);
        encode_cases(w, predire(context, ids));
      } catch (const std::exception& e) {
        kind = Frame::Error;
        // Assignment, not appending: it replaces any part of an answer already encoded, so the
        // Error payload is exactly the message.
        w.bytes() = e.what();
      }
      if (!send_frame(fd, kind, w.bytes())) return 1;
    }
  } catch (const std::exception&) {
    return 1;
  }
}

}  // namespace tessera::rangement
