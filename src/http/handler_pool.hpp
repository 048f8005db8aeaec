// The threads the server runs request handlers on. Handlers may block (a stream waits
// for its next event, a long route works for minutes), so they never run on the threads
// that read and write connections. Threads are made when tasks wait and none is free, up
// to a fixed number; beyond it tasks wait their turn. A thread left idle for a while ends.
// Used by web::Server only.
// Thread-safety: every member may be called from any thread. Threads are detached and
// share the pool's state, so a task still running after close() cannot outlive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace web {

class HandlerPool {
 public:
  explicit HandlerPool(std::size_t max_threads, std::chrono::milliseconds idle_life = std::chrono::seconds(30));
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Queues `task`; false (task dropped) once close() has run. A task that throws is
  // ended there; the pool goes on.
  bool submit(std::function<void()> task);
  // Takes no more tasks, drops those not started, and waits up to `wait` for the running
  // ones to end. Returns true when none runs any more. Safe to call twice.
  bool close(std::chrono::milliseconds wait);
  // Threads alive now, and tasks running now.
  std::size_t threads() const;
  std::size_t running() const;

 private:
  struct State;
  static void work(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace web
