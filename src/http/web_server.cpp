// The network side of the HTTP layer, over Boost.Beast and Boost.Asio (no other source
// includes them). A thread of its own takes connections in and, at the cap, makes room
// for them; a few I/O threads read every connection: a request's header is read under a
// size and a time limit, the application's hook judges it, and only then is its body
// read, under limits of its own. The handler runs on the handler pool; a
// plain answer goes back to the I/O threads to be written, a file or a stream is written
// piece by piece, the handler thread waiting for each piece to leave.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "http/handler_pool.hpp"
#include "http/web.hpp"
#include "http/wire.hpp"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// How long stop() waits for running handlers before closing every connection.
constexpr auto kStopWait = std::chrono::seconds(8);
// Connections beyond the server's limit wait here, not in the process's descriptors. A
// queue shorter than what other local programs keep opening would drop the page's own
// connection attempts, each then retried a second later (the system caps it at somaxconn).
constexpr int kListenBacklog = 8192;
// Descriptors kept for everything but connections: files, pipes, databases.
constexpr rlim_t kSpareDescriptors = 256;
// Bytes a connection's read buffer may hold: a header, a chunk line, pipelined requests.
constexpr std::size_t kReadBufferLimit = 256 * 1024;
constexpr std::size_t kFilePiece = 64 * 1024;
// Closing a socket that still holds unread bytes resets the connection, and the client
// may lose the answer it was sent: what still comes is read and dropped for a moment.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
// A handler thread waiting for a piece to leave looks this often whether the server ended.
constexpr auto kWritePoll = std::chrono::milliseconds(200);
// At the connection cap, evictions still under way let more connections in, so that
// accepting never waits for a closing socket: as many as the descriptors beyond the cap
// allow, within these bounds (the least is taken from the spare descriptors).
constexpr std::size_t kLeastEvictionSlack = 32;
constexpr std::size_t kMostEvictionSlack = 512;
// At the cap with every connection busy, the acceptor looks again this often: a connection
// that starts waiting for a request can then make room.
constexpr auto kCapRecheck = std::chrono::milliseconds(50);
// How many of the connections that sent least for longest one pass over the table finds.
constexpr std::size_t kVictimBatch = 256;
// How many waiting connections the acceptor takes in before it lets other work run.
constexpr std::size_t kAcceptBatch = 64;
// Out of descriptors or memory for a moment, accepting waits this long.
constexpr auto kAcceptErrorWait = std::chrono::milliseconds(100);

using Clock = std::chrono::steady_clock;

std::int64_t now_ticks() { return Clock::now().time_since_epoch().count(); }

std::string text_of(beast::string_view v) { return std::string(v.data(), v.size()); }

beast::string_view trimmed(beast::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Sockets stay out of the programs the application starts (ffmpeg and the like).
void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

rlim_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

// A malformed message, as opposed to a connection that closed or timed out.
bool malformed(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_target).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_more;
}

// Bodies whose buffer stays within this may use the budget's last eighth.
constexpr std::uint64_t kSmallBody = 1024 * 1024;
// The first buffer of a whole body (less when its announced length is shorter).
constexpr std::uint64_t kFirstBodyBuffer = 4 * 1024;

// The buffer a whole body grows to when it must hold `needed` bytes: the next power of two
// (kFirstBodyBuffer at least), never past the announced length `most`. Powers of two make
// a body's growth the same whatever pieces its bytes come in, so what it will take of the
// budget is known from its length (growth_peak).
std::uint64_t next_capacity(std::uint64_t needed, std::uint64_t most) {
  return std::max(needed, std::min(std::bit_ceil(std::max(needed, kFirstBodyBuffer)), most));
}

// The most a body of `length` bytes takes of the budget while it grows: its last buffer
// and the largest one before it, held together while the bytes move.
std::uint64_t growth_peak(std::uint64_t length) {
  if (length <= kFirstBodyBuffer) return length;
  return length + std::bit_floor(length - 1);
}

// The bytes the whole bodies of every connection hold, against ServerLimits::body_budget.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t total) : total_(total), reserve_(total / 8) {}

  // Takes `bytes` more for a body whose buffer becomes `capacity` bytes; false, and
  // nothing taken, when they do not fit.
  bool take(std::uint64_t bytes, std::uint64_t capacity) {
    const std::uint64_t limit = limit_for(capacity);
    std::uint64_t held = held_.load();
    do {
      if (bytes > limit || held > limit - bytes) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    std::uint64_t peak = peak_.load();
    while (held + bytes > peak && !peak_.compare_exchange_weak(peak, held + bytes)) {
    }
    return true;
  }
  void give(std::uint64_t bytes) { held_.fetch_sub(bytes); }
  // Whether a body of `length` bytes could be held now, while it grows included.
  bool fits(std::uint64_t length) const {
    const std::uint64_t limit = limit_for(length);
    const std::uint64_t peak = growth_peak(length);
    return peak <= limit && held_.load() <= limit - peak;
  }
  std::uint64_t held() const { return held_.load(); }
  std::uint64_t peak() const { return peak_.load(); }

 private:
  std::uint64_t limit_for(std::uint64_t capacity) const { return capacity <= kSmallBody ? total_ : total_ - reserve_; }

  const std::uint64_t total_;
  const std::uint64_t reserve_;
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> peak_{0};
};

// What one body took of the budget; given back once the body is gone.
struct BodyShare {
  BodyBudget* budget = nullptr;
  std::uint64_t taken = 0;
  bool refused = false;  // the budget could not hold the body's next bytes

  void give_back() {
    if (taken > 0) budget->give(taken);
    taken = 0;
  }
};

// A whole request body as text, grown as its bytes come, never past its announced length.
// Beast's string body reserves the announced length at once: thousands of local
// connections announcing large bodies and sending a byte now and then held that much
// memory each, and the allocator's locks slowed every other connection. Each buffer is
// taken from the budget before it is made, and the old one given back once its bytes moved.
struct GrowingBody {
  struct value_type {
    std::string text;
    BodyShare* share = nullptr;  // set before the body is read
  };

  static std::uint64_t size(const value_type& body) { return body.text.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length) most_ = *length;
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::string& text = body_.text;
      const std::size_t extra = beast::buffer_bytes(buffers);
      if (extra > text.max_size() - text.size()) {
        ec = http::error::buffer_overflow;
        return 0;
      }
      const std::size_t before = text.size();
      if (before + extra > text.capacity() && !grow(before + extra)) {
        ec = http::error::buffer_overflow;
        return 0;
      }
      text.resize(before + extra);
      ec = {};
      return asio::buffer_copy(asio::buffer(text.data() + before, extra), buffers);
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    // A buffer of at least `needed` bytes (see next_capacity).
    bool grow(std::size_t needed) {
      std::string& text = body_.text;
      const auto capacity = static_cast<std::size_t>(next_capacity(needed, most_));
      BodyShare* share = body_.share;
      if (share && share->budget) {
        if (!share->budget->take(capacity, capacity)) {
          share->refused = true;
          return false;
        }
      }
      {
        // A buffer made to measure: growing in place would round the capacity up.
        std::string grown;
        grown.reserve(capacity);
        grown.append(text);
        text.swap(grown);
      }
      if (share && share->budget) {
        share->give_back();
        share->taken = capacity;
      }
      return true;
    }

    value_type& body_;
    std::uint64_t most_ = UINT64_MAX;  // the announced length
  };
};

class Connection;

// What connections and handler threads share with the server. It outlives the Server
// while a handler still runs after stop().
struct Shared {
  Shared(const Application& a, const ServerLimits& l)
      : app(a), limits(l), pool(l.handler_threads), budget(l.body_budget) {}

  const Application& app;
  const ServerLimits limits;
  HandlerPool pool;
  BodyBudget budget;
  std::atomic<bool> stopping{false};
  std::atomic<bool> halted{false};  // the I/O threads are gone: nothing posted runs any more

  std::mutex mutex;  // guards what follows
  std::map<const Connection*, std::weak_ptr<Connection>> connections;
  std::size_t max_connections = 1;
  bool accept_paused = false;
  std::function<void()> resume_accept;  // cleared when the server stops

  // Under the lock: lets the acceptor look again (after a connection left or declined
  // its eviction).
  void resume_locked() {
    if (accept_paused && resume_accept) {
      accept_paused = false;
      resume_accept();
    }
  }
};

// What a handler's pull of a streamed body gets back from the I/O threads.
struct Pulled {
  std::optional<std::string> piece;  // nothing: the body ended
  int error = 0;                     // an HTTP status: the body cannot be read on
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<Shared> shared)
      : shared_(std::move(shared)), stream_(std::move(socket)), buffer_(kReadBufferLimit) {
    beast::error_code ec;
    const auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_addr_ = remote.address().to_string();
    const auto local = stream_.socket().local_endpoint(ec);
    if (!ec) local_port_ = local.port();
  }

  ~Connection() {
    share_.give_back();
    // Under the lock: once the server stopped, resume_accept is gone with what it posts to.
    std::lock_guard lock(shared_->mutex);
    shared_->connections.erase(this);
    shared_->resume_locked();
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      // Writes from a handler thread must never block it (see deliver).
      beast::error_code ec;
      self->stream_.socket().non_blocking(true, ec);
      self->read_header();
    });
  }

  // At stop: a connection waiting for its next request goes now; a busy one finishes.
  void close_if_waiting() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->waiting_) self->close_now();
    });
  }

  void close() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close_now(); });
  }

  // For the acceptor, under the shared lock: whether this connection may be closed to
  // make room, and when it last received anything (or was accepted, or answered).
  bool evictable() const { return reading_.load() && !evicting_; }
  std::int64_t last_progress() const { return last_progress_.load(); }

  // Under the shared lock: the connection is to make room; leave() closes it.
  void evict() { evicting_ = true; }

  // After evict(): closes the connection, unless it became busy in the meantime (its
  // handler runs: it then stays, and the acceptor looks again).
  void leave() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->reading_) return self->close_now();
      std::lock_guard lock(self->shared_->mutex);
      self->evicting_ = false;
      self->shared_->resume_locked();
    });
  }

 private:
  const ServerLimits& limits() const { return shared_->limits; }

  // --- reading, on the connection's strand

  void read_header() {
    if (shared_->stopping) return close_now();
    request_ = Request();
    head_.emplace();
    // The parser bounds only the bytes it has not used yet, so a header sent in pieces
    // passed its bound or not as its fields fell: the bytes are counted here instead.
    head_->header_limit(UINT32_MAX);
    header_seen_ = 0;
    // The route, and so its limit, is known only once the header is read: the header
    // passes under the largest limit and on_header holds the route to its own.
    head_->body_limit(std::max(limits().body_bytes, shared_->app.largest_body_limit().value_or(0)));
    waiting_ = true;
    reading_ = true;
    stream_.expires_after(limits().header_timeout);
    parse_header();
  }

  // Hands the parser what the buffer holds, and reads more until the header is whole.
  void parse_header() {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      std::size_t used = 0;
      try {
        used = head_->put(buffer_.data(), ec);
      } catch (const std::length_error&) {
        // A header that came whole past its bound is parsed at once, and a field longer
        // than the parser's own bound throws instead of failing: it is past ours too.
        return on_header(http::error::header_limit);
      }
      buffer_.consume(used);
      header_seen_ += used;
      if (ec && ec != http::error::need_more) return on_header(ec);
      if (head_->is_header_done()) {
        return on_header(header_seen_ > limits().header_bytes ? beast::error_code(http::error::header_limit)
                                                              : beast::error_code());
      }
      // The header has not ended in what came: every byte held is the header's.
      if (header_seen_ + buffer_.size() >= limits().header_bytes) return on_header(http::error::header_limit);
    }
    const std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) return on_header(http::error::buffer_overflow);
    stream_.async_read_some(buffer_.prepare(std::min(room, kBodyPieceBytes)),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->buffer_.commit(n);
                              if (ec) return self->on_header(ec);
                              self->parse_header();
                            });
  }

  void on_header(beast::error_code ec) {
    waiting_ = false;
    reading_ = false;
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return refuse(431);
      if (ec == http::error::body_limit) return refuse(413);
      if (malformed(ec)) return refuse(400);
      return close_now();  // closed by the client, reset, timed out, or the server stops
    }
    if (const auto problem = take_request()) return refuse(*problem);
    const auto& header = head_->get();
    keep_alive_ = header.keep_alive();
    version_ = header.version();
    head_only_ = request_.method == "HEAD";
    if (auto answer = shared_->app.screen(request_)) {
      // A refused request's body is never read: the connection cannot go on after it.
      return deliver(std::move(*answer), /*force_close=*/!head_->is_done());
    }
    body_limit_ = shared_->app.body_limit(request_).value_or(limits().body_bytes);
    const auto length = head_->content_length();
    if (length && *length > body_limit_) return refuse(413);
    if (head_->is_done()) return dispatch();
    const bool streamed = shared_->app.body_mode(request_) == BodyMode::kStream;
    // A body that cannot be held now is not read: its client learns it at once.
    if (!streamed && length && !shared_->budget.fits(*length)) return refuse_busy();
    if (version_ >= 11 && beast::iequals(header[http::field::expect], "100-continue")) {
      out_ = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(limits().write_timeout);
      asio::async_write(stream_, asio::buffer(out_),
                        [self = shared_from_this(), streamed](beast::error_code wec, std::size_t) {
                          if (wec) return self->close_now();
                          streamed ? self->stream_body() : self->read_body();
                        });
      return;
    }
    streamed ? stream_body() : read_body();
  }

  // --- the minimum rate of a body, on the strand

  void start_body_clock() {
    const auto now = Clock::now();
    body_deadline_ = now + limits().body_timeout;
    window_start_ = now;
    window_bytes_ = 0;
  }

  // The time a read of the body may take: to the end of the body's whole time, and to the
  // end of the current window unless its bytes came.
  Clock::time_point read_deadline() const {
    if (limits().min_body_rate == 0) return body_deadline_;
    return std::min(body_deadline_, window_start_ + limits().body_rate_window);
  }

  void note_progress(std::size_t bytes) {
    if (bytes == 0) return;
    last_progress_ = now_ticks();
    window_bytes_ += bytes;
    const auto window_ms = static_cast<std::uint64_t>(limits().body_rate_window.count());
    if (window_bytes_ * 1000 >= limits().min_body_rate * window_ms) {
      window_start_ = Clock::now();
      window_bytes_ = 0;
    }
  }

  // --- a whole body, read before the handler runs

  void read_body() {
    body_.emplace(std::move(*head_));
    head_.reset();
    body_->body_limit(body_limit_);
    share_ = BodyShare{&shared_->budget, 0, false};
    body_->get().body().share = &share_;
    // Room for a whole piece at each read, rather than what the header left.
    buffer_.reserve(kBodyPieceBytes);
    start_body_clock();
    read_body_some();
  }

  void read_body_some() {
    reading_ = true;
    stream_.expires_at(read_deadline());
    http::async_read_some(stream_, buffer_, *body_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->on_body(ec, n);
    });
  }

  void on_body(beast::error_code ec, std::size_t bytes) {
    reading_ = false;
    if (ec) {
      const bool refused = share_.refused;
      // What came of the body goes now, and so does its share of the budget.
      body_.reset();
      share_.give_back();
      if (refused) return refuse_busy();
      if (ec == http::error::body_limit) return refuse(413);
      if (malformed(ec) || ec == http::error::buffer_overflow) return refuse(400);
      return close_now();  // closed, reset, too slow, or the server stops
    }
    note_progress(bytes);
    if (!body_->is_done()) return read_body_some();
    request_.body = std::move(body_->get().body().text);
    body_.reset();
    dispatch();
  }

  // --- a streamed body, read piece by piece as the handler pulls it

  void stream_body() {
    piped_.emplace(std::move(*head_));
    head_.reset();
    piped_->body_limit(body_limit_);
    buffer_.reserve(kBodyPieceBytes);
    stream_done_ = false;
    start_body_clock();
    paused_at_ = Clock::now();
    // The handler holds only a weak reference: the request it belongs to is the connection's.
    request_.body_stream = [weak = weak_from_this()]() -> std::optional<std::string> {
      auto self = weak.lock();
      if (!self) throw HttpError(408);
      return self->pull();
    };
    dispatch();
  }

  // On the handler thread: the next piece that holds bytes, or the end.
  std::optional<std::string> pull() {
    while (true) {
      if (stream_done_) return std::nullopt;
      auto done = std::make_shared<std::promise<Pulled>>();
      auto future = done->get_future();
      asio::post(stream_.get_executor(), [self = shared_from_this(), done] { self->read_piece(done); });
      while (future.wait_for(kWritePoll) != std::future_status::ready) {
        if (shared_->halted) throw HttpError(408);
      }
      Pulled pulled = future.get();
      if (pulled.error != 0) throw HttpError(pulled.error);
      if (!pulled.piece) return std::nullopt;
      if (!pulled.piece->empty()) return pulled.piece;
    }
  }

  // On the strand: reads one piece of the body into `piece_`.
  void read_piece(const std::shared_ptr<std::promise<Pulled>>& done) {
    // The time the handler spent on the last piece is not the client's.
    const auto paused = Clock::now() - paused_at_;
    window_start_ += paused;
    body_deadline_ += paused;
    piece_.resize(kBodyPieceBytes);
    auto& body = piped_->get().body();
    body.data = piece_.data();
    body.size = piece_.size();
    body.more = true;
    reading_ = true;
    stream_.expires_at(read_deadline());
    http::async_read_some(stream_, buffer_, *piped_,
                          [self = shared_from_this(), done](beast::error_code ec, std::size_t n) {
                            self->on_piece(ec, n, done);
                          });
  }

  void on_piece(beast::error_code ec, std::size_t bytes, const std::shared_ptr<std::promise<Pulled>>& done) {
    reading_ = false;
    paused_at_ = Clock::now();
    if (ec == http::error::need_buffer) ec = {};
    Pulled pulled;
    if (ec) {
      stream_done_ = true;
      stream_failed_ = true;
      if (ec == http::error::body_limit) {
        pulled.error = 413;
      } else if (malformed(ec) || ec == http::error::buffer_overflow) {
        pulled.error = 400;
      } else {
        pulled.error = 408;  // closed, reset, too slow, or the server stops
      }
      done->set_value(std::move(pulled));
      return;
    }
    note_progress(bytes);
    const std::size_t got = piece_.size() - piped_->get().body().size;
    if (piped_->is_done()) stream_done_ = true;
    if (got > 0 || !stream_done_) pulled.piece = std::string(piece_.data(), got);
    done->set_value(std::move(pulled));
  }

  // The request as the application reads it; a status when its framing is refused.
  std::optional<int> take_request() {
    const auto& header = head_->get();
    request_ = Request();
    request_.method = text_of(header.method_string());
    request_.remote_addr = remote_addr_;
    request_.local_port = local_port_;
    const auto target = wire::parse_target(text_of(header.target()));
    if (target) {
      request_.path = target->path;
      request_.args = target->args;
    }
    int lengths = 0;
    int hosts = 0;
    std::optional<int> problem;
    for (const auto& field : header) {
      std::string name = text_of(field.name_string());
      std::string value = text_of(field.value());
      // One length, written once: two could be read differently by a proxy in front.
      if (beast::iequals(name, "Content-Length") && (++lengths > 1 || value.find(',') != std::string::npos))
        problem = 400;
      if (beast::iequals(name, "Host") && ++hosts > 1) problem = 400;
      // Only chunked is understood; with any other coding the body's end is unknown.
      if (beast::iequals(name, "Transfer-Encoding") && !beast::iequals(trimmed(field.value()), "chunked") && !problem)
        problem = 501;
      request_.headers.emplace(std::move(name), std::move(value));
    }
    if (problem) return problem;
    if (!target) return 400;
    if (header.version() >= 11 && hosts == 0) return 400;
    if (target->authority) {
      // An absolute target names the host the request is for.
      request_.headers.erase("Host");
      request_.headers.emplace("Host", *target->authority);
    }
    return std::nullopt;
  }

  // A request the server itself refuses: the application's answer for the status, then
  // the connection ends.
  void refuse(int status) {
    if (head_) {
      const auto& header = head_->get();
      if (request_.method.empty()) request_.method = text_of(header.method_string());
      if (request_.path.empty()) {
        if (const auto target = wire::parse_target(text_of(header.target()))) request_.path = target->path;
      }
    }
    head_only_ = request_.method == "HEAD";
    deliver(shared_->app.error_answer(request_, HttpError(status)), /*force_close=*/true);
  }

  // A whole body the budget cannot hold: 503, the client to try again shortly.
  void refuse_busy() {
    head_only_ = request_.method == "HEAD";
    Response answer = shared_->app.error_answer(request_, HttpError(503, std::string(kBodyBudgetMessage)));
    answer.set_header("Retry-After", std::to_string(kBodyBudgetRetrySeconds));
    deliver(std::move(answer), /*force_close=*/true);
  }

  void dispatch() {
    stream_.expires_never();
    if (!shared_->pool.submit([self = shared_from_this()] { self->handle(); })) close_now();
  }

  // --- answering

  // On a handler thread.
  void handle() {
    Response answer = shared_->app.respond(request_);
    // The body is done with: its buffer goes, and its share of the budget.
    std::string().swap(request_.body);
    share_.give_back();
    // A streamed body the handler left unread (or that broke) cannot be skipped to reach
    // the next request: the connection ends after the answer.
    const bool body_left = request_.body_stream && (!stream_done_ || stream_failed_);
    request_.body_stream = nullptr;
    deliver(std::move(answer), body_left, /*on_handler_thread=*/true);
  }

  bool closing(bool force_close) const { return force_close || !keep_alive_ || shared_->stopping; }

  // Plain answers are written by the I/O threads; files and streams by a handler thread.
  void deliver(Response answer, bool force_close, bool on_handler_thread = false) {
    if (answer.stream || !answer.file.empty()) {
      auto self = shared_from_this();
      auto shared_answer = std::make_shared<Response>(std::move(answer));
      if (!shared_->pool.submit([self, shared_answer, force_close] {
            if (shared_answer->stream) {
              self->send_stream(*shared_answer, force_close);
            } else {
              self->send_file(*shared_answer, force_close);
            }
          }))
        close();
      return;
    }
    const bool close_after = closing(force_close);
    wire::Framing framing;
    framing.content_length = answer.body.size();
    framing.close = close_after;
    framing.keep_alive_1_0 = version_ < 11 && !close_after;
    std::string bytes = wire::head(answer.status, answer.headers, answer.content_type, framing);
    if (!head_only_ && !bodiless(answer.status)) bytes += answer.body;
    if (on_handler_thread) {
      // Nothing else uses the socket while the handler runs, and most answers fit its
      // buffer at once: sent from here, they leave without waiting for an I/O thread.
      beast::error_code ec;
      const std::size_t sent = stream_.socket().write_some(asio::buffer(bytes), ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return close();
      bytes.erase(0, ec ? 0 : sent);
      if (bytes.empty()) {
        asio::post(stream_.get_executor(), [self = shared_from_this(), close_after] { self->next(close_after); });
        return;
      }
    }
    asio::dispatch(stream_.get_executor(), [self = shared_from_this(), bytes = std::move(bytes), close_after]() mutable {
      self->out_ = std::move(bytes);
      self->stream_.expires_after(self->limits().write_timeout);
      asio::async_write(self->stream_, asio::buffer(self->out_), [self, close_after](beast::error_code ec, std::size_t) {
        if (ec) return self->close_now();
        self->next(close_after);
      });
    });
  }

  static bool bodiless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

  // On a handler thread: the file, whole or the asked range.
  void send_file(const Response& answer, bool force_close) {
    const int fd = ::open(answer.file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      Response missing = Response::text("", "text/plain", 404);
      return deliver(std::move(missing), force_close);
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    int status = answer.status;
    Headers headers = answer.headers;
    std::uint64_t first = 0;
    std::uint64_t length = size;
    const std::string range = request_.header("Range");
    if (status == 200 && !range.empty()) {
      const auto asked = wire::byte_range(range, size);
      if (asked.kind == wire::Range::Kind::kPart) {
        status = 206;
        first = asked.first;
        length = asked.last - asked.first + 1;
        headers.emplace("Content-Range", "bytes " + std::to_string(asked.first) + "-" + std::to_string(asked.last) +
                                             "/" + std::to_string(size));
      } else if (asked.kind == wire::Range::Kind::kUnsatisfiable) {
        status = 416;
        length = 0;
        headers.emplace("Content-Range", "bytes */" + std::to_string(size));
      }
    }
    const bool close_after = closing(force_close);
    wire::Framing framing;
    framing.content_length = length;
    framing.close = close_after;
    framing.keep_alive_1_0 = version_ < 11 && !close_after;
    bool ok = write_and_wait(wire::head(status, headers, answer.content_type, framing));
    if (!head_only_) {
      std::vector<char> piece(kFilePiece);
      std::uint64_t offset = first;
      std::uint64_t left = length;
      while (ok && left > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        const ssize_t got = ::pread(fd, piece.data(), want, static_cast<off_t>(offset));
        if (got <= 0) {
          ok = false;  // the file shrank: the answer cannot be completed
          break;
        }
        const auto n = static_cast<std::size_t>(got);
        ok = write_and_wait(std::string(piece.data(), n));
        offset += n;
        left -= n;
      }
    }
    ::close(fd);
    finish(ok, close_after);
  }

  // On a handler thread: pieces as the handler's puller gives them, chunked for HTTP/1.1.
  void send_stream(const Response& answer, bool force_close) {
    const bool chunked = version_ >= 11;
    const bool close_after = closing(force_close) || !chunked;
    wire::Framing framing;
    framing.chunked = chunked;
    framing.close = close_after;
    bool ok = write_and_wait(wire::head(answer.status, answer.headers, answer.content_type, framing));
    while (ok && !head_only_) {
      if (shared_->stopping) break;  // the stream ends at its next piece
      std::optional<std::string> piece;
      try {
        piece = answer.stream();
      } catch (...) {
        ok = false;  // a cut stream must not look complete
        break;
      }
      if (!piece) break;
      if (piece->empty()) continue;
      ok = write_and_wait(chunked ? wire::chunk(*piece) : std::move(*piece));
    }
    if (ok && chunked && !head_only_) ok = write_and_wait(std::string(wire::kLastChunk));
    finish(ok, close_after);
  }

  // On a handler thread: hands `bytes` to the I/O threads and waits until they left.
  bool write_and_wait(std::string bytes) {
    auto done = std::make_shared<std::promise<bool>>();
    auto future = done->get_future();
    asio::post(stream_.get_executor(), [self = shared_from_this(), done, bytes = std::move(bytes)]() mutable {
      self->out_ = std::move(bytes);
      self->stream_.expires_after(self->limits().write_timeout);
      asio::async_write(self->stream_, asio::buffer(self->out_),
                        [done](beast::error_code ec, std::size_t) { done->set_value(!ec); });
    });
    while (future.wait_for(kWritePoll) != std::future_status::ready) {
      if (shared_->halted) return false;
    }
    return future.get();
  }

  // On a handler thread, after a file or a stream.
  void finish(bool ok, bool close_after) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), ok, close_after] {
      if (!ok) return self->close_now();
      self->next(close_after);
    });
  }

  // On the strand, once an answer left: the next request, or the end.
  void next(bool close_after) {
    last_progress_ = now_ticks();
    piped_.reset();
    stream_failed_ = false;
    if (close_after || shared_->stopping) return linger();
    read_header();
  }

  // --- closing, on the strand

  void close_now() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  void linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    linger_left_ = kLingerBytes;
    scratch_.resize(16 * 1024);
    stream_.expires_after(kLingerTime);
    reading_ = true;  // closing anyway: the first to make room
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec || n >= self->linger_left_) return self->close_now();
      self->linger_left_ -= n;
      self->drain();
    });
  }

  std::shared_ptr<Shared> shared_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<GrowingBody>> body_;
  std::optional<http::request_parser<http::buffer_body>> piped_;  // a streamed body
  std::size_t header_seen_ = 0;        // of the header being read, used by the parser
  BodyShare share_;                    // the whole body's part of the budget
  std::vector<char> piece_;            // where a streamed body's piece is read
  // Written on the strand, read by the handler's thread.
  std::atomic<bool> stream_done_{false};
  std::atomic<bool> stream_failed_{false};
  Clock::time_point paused_at_;        // a streamed body's last piece was handed over
  Clock::time_point body_deadline_;
  Clock::time_point window_start_;
  std::uint64_t window_bytes_ = 0;
  // Read by the acceptor from other threads: written on the strand (or at construction).
  // Waiting for bytes of a request, or lingering. A connection taken in waits for its first
  // request before its reading starts: it may make room from the start.
  std::atomic<bool> reading_{true};
  std::atomic<std::int64_t> last_progress_{now_ticks()};
  bool evicting_ = false;              // guarded by the shared lock
  Request request_;
  std::string remote_addr_;
  int local_port_ = 0;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool head_only_ = false;
  std::uint64_t body_limit_ = 0;  // of the route the request goes to
  bool waiting_ = false;  // between two requests, waiting for a header
  std::string out_;       // the bytes being written
  std::size_t linger_left_ = 0;
  std::vector<char> scratch_;  // what lingering reads, dropped
};

}  // namespace

struct Server::Impl {
  Impl(const Application& app, const ServerLimits& limits)
      : shared(std::make_shared<Shared>(app, limits)),
        io(std::make_unique<asio::io_context>()),
        acceptor(accept_io),
        retry(accept_io),
        accept_work(asio::make_work_guard(accept_io)),
        work(asio::make_work_guard(*io)) {}

  // Waits until the listen queue holds a connection, then takes in what it holds.
  void accept() {
    if (shared->stopping || !acceptor.is_open()) return;
    acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      take_in();
    });
  }

  // Takes in up to kAcceptBatch waiting connections at once. One completion per
  // connection, each handed between threads, made accepting the bottleneck under
  // thousands of local connections that reopen as soon as they are closed: the page's
  // own connection waited behind them in the listen queue. The shared lock is held only
  // to count and to choose; every connection's end takes it too.
  void take_in() {
    Batch batch;
    for (std::size_t taken = 0; taken < kAcceptBatch; ++taken) {
      if (shared->stopping || !acceptor.is_open()) return hand_over(batch);
      // At the cap, a connection is taken in only if one can make room for it: when every
      // connection is busy, the next waits in the listen queue. Only this thread adds to
      // the table, so what is counted here can only shrink before the connection is added.
      std::shared_ptr<Connection> victim;  // let go after the lock: a connection's end takes it
      std::int64_t victim_seen = 0;        // its last progress when it was ranked
      {
        std::lock_guard lock(shared->mutex);
        const std::size_t live = shared->connections.size();
        if (live >= shared->max_connections) {
          if (live < shared->max_connections + eviction_slack) std::tie(victim, victim_seen) = pick_victim_locked();
          if (!victim) {
            hand_over(batch);
            return pause_locked();
          }
        }
      }
      beast::error_code ec;
      tcp::socket socket = acceptor.accept(asio::make_strand(*io), ec);
      if (ec) {
        hand_over(batch);
        std::lock_guard lock(shared->mutex);
        // Still the next to go, as it was ranked: bytes it received meanwhile pass it over.
        if (victim) victims.push_back({victim_seen, victim.get()});
        if (ec == asio::error::would_block || ec == asio::error::try_again) return accept();
        // Out of descriptors or memory for a moment: try again shortly rather than spin.
        return pause_locked(kAcceptErrorWait);
      }
      close_on_exec(socket.native_handle());
      socket.set_option(tcp::no_delay(true), ec);
      auto connection = std::make_shared<Connection>(std::move(socket), shared);
      {
        std::lock_guard lock(shared->mutex);
        if (victim) victim->evict();
        shared->connections.emplace(connection.get(), connection);
      }
      if (victim) batch.leaving.push_back(std::move(victim));
      batch.coming.push_back(std::move(connection));
    }
    hand_over(batch);
    // A full batch: the queue may hold more; what was posted meanwhile goes first.
    asio::post(accept_io, [this] { take_in(); });
  }

  // What one pass of take_in leaves to the I/O threads.
  struct Batch {
    std::vector<std::shared_ptr<Connection>> leaving;  // to close, to make room
    std::vector<std::shared_ptr<Connection>> coming;   // to start reading
  };

  // One hand-over per batch: waking an I/O thread for each connection had the acceptor
  // itself put aside by the system at every wake, and accepting fell behind again.
  void hand_over(Batch& batch) {
    if (batch.leaving.empty() && batch.coming.empty()) return;
    asio::post(*io, [batch = std::move(batch)] {
      for (const auto& c : batch.leaving) c->leave();
      for (const auto& c : batch.coming) c->start();
    });
    batch = Batch();
  }

  // Under the shared lock: waits until a connection leaves, or looks again after `wait`
  // (a busy connection may start waiting for a request and so make room).
  void pause_locked(std::chrono::milliseconds wait = kCapRecheck) {
    shared->accept_paused = true;
    retry.expires_after(wait);
    retry.async_wait([this](beast::error_code ec) {
      if (ec) return;
      bool paused = false;
      {
        std::lock_guard relock(shared->mutex);
        paused = shared->accept_paused;
        shared->accept_paused = false;
      }
      if (paused) take_in();
    });
  }

  // Under the shared lock: the connection that has sent least for longest, among those
  // waiting for bytes of a request; none when every one is busy. One pass over the table
  // finds the oldest few at once: a pass for every connection taken in would cost more
  // than the rest of accepting it. One that received bytes since the pass is passed over.
  // The caller lets the result go only after the lock (see take_in); with it comes the
  // victim's last progress as it was ranked.
  std::pair<std::shared_ptr<Connection>, std::int64_t> pick_victim_locked() {
    for (int pass = 0; pass < 2; ++pass) {
      while (!victims.empty()) {
        const auto [seen, key] = victims.back();
        victims.pop_back();
        const auto found = shared->connections.find(key);
        if (found == shared->connections.end() || !key->evictable() || key->last_progress() != seen) continue;
        // One whose destructor waits for the lock is leaving anyway.
        if (auto victim = found->second.lock()) return {std::move(victim), seen};
      }
      if (pass == 1) break;
      std::vector<std::pair<std::int64_t, const Connection*>> ranked;
      ranked.reserve(shared->connections.size());
      for (const auto& [key, weak] : shared->connections) {
        if (key->evictable()) ranked.emplace_back(key->last_progress(), key);
      }
      const std::size_t keep = std::min(ranked.size(), kVictimBatch);
      std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end());
      // The oldest last, where pop_back takes it.
      for (std::size_t i = keep; i-- > 0;) victims.push_back(ranked[i]);
    }
    return {nullptr, 0};
  }

  std::vector<std::shared_ptr<Connection>> live_connections() {
    std::vector<std::shared_ptr<Connection>> out;
    std::lock_guard lock(shared->mutex);
    for (const auto& [key, weak] : shared->connections)
      if (auto c = weak.lock()) out.push_back(std::move(c));
    return out;
  }

  std::shared_ptr<Shared> shared;
  std::unique_ptr<asio::io_context> io;  // first made, last gone: sockets need it
  // The acceptor has a thread of its own: behind the handlers of thousands of busy
  // connections, the page's connection waited in the listen queue.
  asio::io_context accept_io;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::size_t eviction_slack = kLeastEvictionSlack;  // set before the acceptor's thread starts
  asio::executor_work_guard<asio::io_context::executor_type> accept_work;
  // Under the shared lock: the next to make room, oldest last, with when each last
  // received anything when it was ranked.
  std::vector<std::pair<std::int64_t, const Connection*>> victims;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
  std::thread accept_thread;
  std::function<void()> on_stop;
  std::once_flag stopped;
  bool started = false;
  std::mutex serve_mutex;
  std::condition_variable serve_done;
  bool finished = false;
};

Server::Server(const Application& app, ServerLimits limits) : impl_(std::make_unique<Impl>(app, limits)) {}

Server::~Server() {
  stop();
  if (!impl_->shared->pool.close(std::chrono::milliseconds(0))) {
    // A handler still runs past the wait and holds a connection whose socket needs the
    // I/O context: both are left to the process's end rather than freed under it.
    (void)impl_->io.release();
  }
}

int Server::bind(const std::string& host, int port) {
  try {
    tcp::resolver resolver(*impl_->io);
    const auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive);
    if (results.empty()) throw std::runtime_error("no address");
    const tcp::endpoint endpoint = results.begin()->endpoint();
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol());
    close_on_exec(acceptor.native_handle());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(kListenBacklog);
    acceptor.non_blocking(true);  // the acceptor takes in what waits until none does
    port_ = acceptor.local_endpoint().port();
  } catch (const std::exception&) {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    throw std::runtime_error("Impossible d'écouter sur " + host + ":" + std::to_string(port));
  }
  return port_;
}

void Server::start() {
  if (impl_->started) return;
  impl_->started = true;
  const rlim_t descriptors = raise_descriptor_limit();
  {
    std::lock_guard lock(impl_->shared->mutex);
    const rlim_t usable = descriptors > 2 * kSpareDescriptors ? descriptors - kSpareDescriptors : descriptors / 2;
    impl_->shared->max_connections =
        std::max<std::size_t>(1, std::min<std::size_t>(impl_->shared->limits.max_connections, usable));
    const std::size_t beyond_cap = usable > impl_->shared->max_connections ? usable - impl_->shared->max_connections : 0;
    impl_->eviction_slack = std::clamp(beyond_cap, kLeastEvictionSlack, kMostEvictionSlack);
    impl_->shared->resume_accept = [impl = impl_.get()] {
      asio::post(impl->accept_io, [impl] { impl->take_in(); });
    };
  }
  const unsigned io_threads = std::clamp(std::thread::hardware_concurrency() / 2, 1U, 4U);
  for (unsigned i = 0; i < io_threads; ++i) {
    impl_->threads.emplace_back([io = impl_->io.get()] {
      // A handler that throws must not end the thread that serves every connection.
      while (true) {
        try {
          io->run();
          return;
        } catch (...) {
        }
      }
    });
  }
  asio::post(impl_->accept_io, [impl = impl_.get()] { impl->accept(); });
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    while (true) {
      try {
        impl->accept_io.run();
        return;
      } catch (...) {
      }
    }
  });
}

void Server::serve() {
  start();
  std::unique_lock lock(impl_->serve_mutex);
  impl_->serve_done.wait(lock, [&] { return impl_->finished; });
}

void Server::on_stop(std::function<void()> hook) { impl_->on_stop = std::move(hook); }

Server::HeldBodies Server::held_bodies() const {
  return HeldBodies{impl_->shared->budget.held(), impl_->shared->budget.peak()};
}

void Server::stop() {
  std::call_once(impl_->stopped, [this] {
    auto& impl = *impl_;
    stopping_ = true;
    impl.shared->stopping = true;
    if (impl.on_stop) impl.on_stop();
    {
      std::lock_guard lock(impl.shared->mutex);
      impl.shared->resume_accept = nullptr;
    }
    if (impl.started) {
      asio::post(impl.accept_io, [&impl] {
        beast::error_code ignored;
        impl.acceptor.close(ignored);
        impl.retry.cancel();
      });
      impl.accept_work.reset();
      impl.accept_thread.join();
      for (const auto& c : impl.live_connections()) c->close_if_waiting();
      (void)impl.shared->pool.close(kStopWait);
      for (const auto& c : impl.live_connections()) c->close();
      // The closes run, then the threads leave once nothing is pending.
      impl.work.reset();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (!impl.io->stopped() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      impl.shared->halted = true;
      impl.io->stop();
      for (auto& t : impl.threads) t.join();
    } else {
      beast::error_code ignored;
      impl.acceptor.close(ignored);
      (void)impl.shared->pool.close(std::chrono::milliseconds(0));
    }
    {
      std::lock_guard lock(impl.serve_mutex);
      impl.finished = true;
    }
    impl.serve_done.notify_all();
  });
}

}  // namespace web
