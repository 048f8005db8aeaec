// The server's acceptor, over Boost.Asio (with connection.cpp, the only source that
// includes the network library). A thread of its own takes connections in and, at the
// cap, makes room for them; each connection is then read and answered on the I/O threads
// (connection.cpp).
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/logging.hpp"
#include "http/server_internal.hpp"
#include "http/web.hpp"

namespace web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using detail::Connection;
using detail::Shared;

// How long stop() waits for running handlers before closing every connection.
constexpr auto kStopWait = std::chrono::seconds(8);
// Connections beyond the server's limit wait here, not in the process's descriptors. A
// queue shorter than what other local programs keep opening would drop the page's own
// connection attempts, each then retried a second later (the system caps it at somaxconn).
constexpr int kListenBacklog = 8192;
// Descriptors kept for everything but connections: files, pipes, databases.
constexpr rlim_t kSpareDescriptors = 256;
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

// Sockets stay out of the programs the application starts (ffmpeg and the like).
void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Blocks of this size and more are mapped apiece, and go back to the system whole once
// freed. The allocator's own threshold rises to the largest block freed, after which such
// blocks come from its arenas: a thousand connections growing bodies of 512 KiB at once
// left their freed pieces scattered there, the process holding 60 MiB past a budget it
// kept (317 MiB above its start for 256 MiB counted). Bodies, read buffers and answers of
// that size are then mapped apiece, whatever was freed before.
constexpr int kMappedBlock = 64 * 1024;

void map_large_blocks() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, kMappedBlock);
#endif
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

}  // namespace

struct Server::Impl {
  Impl(const Application& app, const ServerLimits& limits)
      : shared(std::make_shared<Shared>(app, limits)),
        acceptor(accept_io),
        retry(accept_io),
        accept_work(asio::make_work_guard(accept_io)) {}

  // Waits until the listen queue holds a connection, then takes in what it holds.
  void accept() {
    if (shared->stopping || !acceptor.is_open()) return;
    acceptor.async_wait(tcp::acceptor::wait_read, [this](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      take_in();
    });
  }

  // What one pass of take_in leaves to the I/O threads.
  struct Batch {
    std::vector<std::shared_ptr<Connection>> leaving;  // to close, to make room
    std::vector<std::shared_ptr<Connection>> coming;   // to start reading
  };

  // Takes in up to kAcceptBatch waiting connections at once. One completion per
  // connection, each handed between threads, made accepting the bottleneck under
  // thousands of local connections that reopen as soon as they are closed: the page's
  // own connection waited behind them in the listen queue. The shared lock is held only
  // to count and to choose; every connection's end takes it too.
  void take_in() {
    Batch batch;
    try {
      take_in(batch);
    } catch (const std::exception& error) {
      given_up(batch, error.what());
    } catch (...) {
      given_up(batch, "type inconnu");
    }
  }

  // A failure inside take_in (memory short for a moment) must not leave the acceptor
  // waiting for nothing: those taken in are served, and accepting goes on shortly.
  void given_up(Batch& batch, const char* why) {
    base::logging::get("http")->error("Exception dans l'acceptation des connexions : {}", why);
    hand_over(batch);
    std::lock_guard lock(shared->mutex);
    pause_locked(kAcceptErrorWait);
  }

  void take_in(Batch& batch) {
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
      if (on_accept) on_accept();
      std::shared_ptr<Connection> connection;
      const int taken_in = accept_one();
      if (taken_in >= 0) connection = io.adopt(taken_in, family, shared);
      if (!connection) {
        const int error = taken_in >= 0 ? ENOMEM : errno;
        hand_over(batch);
        std::lock_guard lock(shared->mutex);
        // Still the next to go, as it was ranked: bytes it received meanwhile pass it over.
        if (victim) victims.push_back({victim_seen, victim.get()});
        if (error == EAGAIN || error == EWOULDBLOCK) return accept();
        // Out of descriptors or memory for a moment: try again shortly rather than spin.
        return pause_locked(kAcceptErrorWait);
      }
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

  // The next connection waiting in the listen queue, as its socket's descriptor, kept out
  // of the programs the application starts (ffmpeg and the like); -1 with errno set when
  // none can be taken.
  int accept_one() {
    while (true) {
      const int descriptor = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (descriptor >= 0) return descriptor;
      // A connection that ended while it waited in the queue: the next one.
      if (errno != EINTR && errno != ECONNABORTED && errno != EPROTO) return -1;
    }
  }

  // One hand-over per batch: waking an I/O thread for each connection had the acceptor
  // itself put aside by the system at every wake, and accepting fell behind again.
  void hand_over(Batch& batch) {
    if (batch.leaving.empty() && batch.coming.empty()) return;
    io.post([this, batch = std::move(batch)]() mutable {
      std::function<void()> run = [batch = std::move(batch)] {
        for (const auto& c : batch.leaving) c->leave();
        for (const auto& c : batch.coming) c->start();
      };
      if (on_batch) return on_batch(std::move(run));
      run();
    });
    batch = Batch();
  }

  // Under the shared lock: waits until a connection leaves, or looks again after `wait`
  // (a busy connection may start waiting for a request and so make room).
  void pause_locked(std::chrono::milliseconds wait = kCapRecheck) {
    shared->accept_paused = true;
    retry.expires_after(wait);
    retry.async_wait([this](boost::system::error_code ec) {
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
  detail::IoThreads io;  // first made, last gone: sockets need it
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
  int family = AF_INET;  // of the address bound
  std::thread accept_thread;
  std::function<void()> on_stop;
  BatchHook on_batch;  // set before the I/O threads start
  std::function<void()> on_accept;  // set before the acceptor's thread starts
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
    impl_->io.abandon();
  }
}

int Server::bind(const std::string& host, int port) {
  try {
    tcp::resolver resolver(impl_->accept_io);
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
    impl_->family = endpoint.protocol().family();
  } catch (const std::exception&) {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    throw std::runtime_error("Impossible d'écouter sur " + host + ":" + std::to_string(port));
  }
  return port_;
}

void Server::start() {
  if (impl_->started) return;
  impl_->started = true;
  map_large_blocks();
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
  impl_->io.run(io_threads);
  asio::post(impl_->accept_io, [impl = impl_.get()] { impl->accept(); });
  impl_->accept_thread = std::thread(
      [impl = impl_.get()] { detail::run_logging("d'acceptation", [impl] { impl->accept_io.run(); }); });
}

void Server::serve() {
  start();
  std::unique_lock lock(impl_->serve_mutex);
  impl_->serve_done.wait(lock, [&] { return impl_->finished; });
}

void Server::on_stop(std::function<void()> hook) { impl_->on_stop = std::move(hook); }

void Server::on_batch(BatchHook hook) { impl_->on_batch = std::move(hook); }

void Server::on_accept(std::function<void()> hook) { impl_->on_accept = std::move(hook); }

void Server::body_clock(std::function<std::chrono::steady_clock::time_point()> now) {
  impl_->shared->body_clock = std::move(now);
}

Server::HeldBodies Server::held_bodies() const {
  return HeldBodies{impl_->shared->budget.held(), impl_->shared->budget.peak(), impl_->shared->budget.buffers()};
}

Server::Table Server::table() const {
  Table table;
  std::lock_guard lock(impl_->shared->mutex);
  table.live = impl_->shared->connections.size();
  for (const auto& [key, weak] : impl_->shared->connections) {
    if (key->evictable()) ++table.idle;
  }
  return table;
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
        boost::system::error_code ignored;
        impl.acceptor.close(ignored);
        impl.retry.cancel();
      });
      impl.accept_work.reset();
      impl.accept_thread.join();
      for (const auto& c : impl.live_connections()) c->close_if_waiting();
      (void)impl.shared->pool.close(kStopWait);
      for (const auto& c : impl.live_connections()) c->close();
      impl.io.finish(*impl.shared);
    } else {
      boost::system::error_code ignored;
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
