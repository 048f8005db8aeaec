// What the server's two halves share, for the sources of this folder only: the acceptor
// (web_server.cpp: the Server, taking connections in, making room at the cap) and the
// connections (connection*.cpp: reading, answering and closing each one on the I/O
// threads). The network library stays in those sources: a connection is handed over as
// the descriptor of its accepted socket, and the acceptor sees it through the interface
// below.
// Thread-safety: Shared's members after `mutex` are guarded by it; the rest is set at
// construction or atomic. A Connection's members are called from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "http/handler_pool.hpp"
#include "http/web.hpp"

namespace web::detail {

// Bodies whose buffer stays within this may use the budget's last eighth.
inline constexpr std::uint64_t kSmallBody = 1024 * 1024;
// What a connection's read buffer holds without counting against the budget: room for the
// header of any request the page sends. A larger buffer counts whole.
inline constexpr std::uint64_t kFreeReadBuffer = 4 * 1024;
// The first buffer of a whole body (less when its announced length is shorter).
inline constexpr std::uint64_t kFirstBodyBuffer = 4 * 1024;

// The buffer a whole body grows to when it must hold `needed` bytes: the next power of two
// (kFirstBodyBuffer at least), never past the announced length `most`. Powers of two make
// a body's growth the same whatever pieces its bytes come in, so what it will take of the
// budget is known from its length (growth_peak).
inline std::uint64_t next_capacity(std::uint64_t needed, std::uint64_t most) {
  return std::max(needed, std::min(std::bit_ceil(std::max(needed, kFirstBodyBuffer)), most));
}

// The most a body of `length` bytes takes of the budget while it grows: its last buffer
// and the largest one before it, held together while the bytes move.
inline std::uint64_t growth_peak(std::uint64_t length) {
  if (length <= kFirstBodyBuffer) return length;
  return length + std::bit_floor(length - 1);
}

// What a read buffer of `capacity` bytes counts against the budget.
inline std::uint64_t counted_read_buffer(std::uint64_t capacity) { return capacity > kFreeReadBuffer ? capacity : 0; }

// The bytes every connection holds, against ServerLimits::body_budget: whole bodies, and
// the read buffers and streamed pieces past what a connection holds uncounted.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t total) : total_(total), reserve_(total / 8) {}

  // Takes `bytes` more for a body whose buffer becomes `capacity` bytes (or for a buffer
  // of a connection reading such a body); false, and nothing taken, when they do not fit.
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
  // The same for the connections' buffers, which are also counted apart.
  bool take_buffer(std::uint64_t bytes, std::uint64_t capacity) {
    if (!take(bytes, capacity)) return false;
    buffers_.fetch_add(bytes);
    return true;
  }
  void give_buffer(std::uint64_t bytes) {
    buffers_.fetch_sub(bytes);
    give(bytes);
  }
  // Whether a body of `length` bytes could be held now, while it grows included, with
  // `buffer` bytes more for the read buffer its connection reads it through.
  bool fits(std::uint64_t length, std::uint64_t buffer) const {
    const std::uint64_t limit = limit_for(length);
    const std::uint64_t peak = growth_peak(length) + buffer;
    return peak <= limit && held_.load() <= limit - peak;
  }
  std::uint64_t held() const { return held_.load(); }
  std::uint64_t peak() const { return peak_.load(); }
  std::uint64_t buffers() const { return buffers_.load(); }

 private:
  std::uint64_t limit_for(std::uint64_t capacity) const { return capacity <= kSmallBody ? total_ : total_ - reserve_; }

  const std::uint64_t total_;
  const std::uint64_t reserve_;
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> peak_{0};
  std::atomic<std::uint64_t> buffers_{0};
};

// A connection as the acceptor and the Server see it.
class Connection {
 public:
  virtual ~Connection() = default;

  // Starts reading the first request, on the I/O threads.
  virtual void start() = 0;
  // At stop: a connection waiting for its next request goes now; a busy one finishes.
  virtual void close_if_waiting() = 0;
  virtual void close() = 0;
  // For the acceptor, under the shared lock: whether this connection may be closed to
  // make room, and when it last received anything (or was accepted, or answered).
  virtual bool evictable() const = 0;
  virtual std::int64_t last_progress() const = 0;
  // Under the shared lock: the connection is to make room; leave() closes it.
  virtual void evict() = 0;
  // After evict(): closes the connection, unless it became busy in the meantime (its
  // handler runs: it then stays, and the acceptor looks again).
  virtual void leave() = 0;
};

// What connections and handler threads share with the server. It outlives the Server
// while a handler still runs after stop().
struct Shared {
  Shared(const Application& a, const ServerLimits& l)
      : app(a), limits(l), pool(l.handler_threads), budget(l.body_budget) {}

  const Application& app;
  const ServerLimits limits;
  // The clock of the bodies' time and rate; none: the steady clock. Set before start().
  std::function<std::chrono::steady_clock::time_point()> body_clock;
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

// The threads that read and write every connection, and what they run on.
class IoThreads {
 public:
  IoThreads();
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // A connection over the accepted socket `descriptor` (address family `family`), which
  // it owns from then on; not yet started. Nothing, the descriptor closed, when the
  // socket cannot be taken (the system is out of memory for a moment).
  std::shared_ptr<Connection> adopt(int descriptor, int family, std::shared_ptr<Shared> shared);
  // Runs `work` on an I/O thread.
  void post(std::function<void()> work);
  // Starts `count` threads; an exception one of them meets is logged, and it goes on.
  void run(unsigned count);
  // At stop, once every connection was told to close: lets the closes run (a second at
  // most), marks the server halted, stops and joins the threads.
  void finish(Shared& shared);
  // A handler still runs past stop and holds a connection whose socket needs what the
  // threads ran on: it is left to the process's end rather than freed under it.
  void abandon();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `loop` until it returns: an exception it lets out is logged (one line, naming
// `thread`) and the loop runs again, so that no fault ends a thread that serves every
// connection.
void run_logging(const char* thread, const std::function<void()>& loop);

}  // namespace web::detail
