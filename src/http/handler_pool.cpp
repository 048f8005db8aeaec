#include "http/handler_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace web {

struct HandlerPool::State {
  std::size_t max_threads;
  std::chrono::milliseconds idle_life;
  mutable std::mutex mutex;
  std::condition_variable wake;   // a task was queued, or the pool closed
  std::condition_variable quiet;  // a task ended
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t waiting = 0;  // threads waiting for a task
  std::size_t running = 0;
  bool closed = false;
};

HandlerPool::HandlerPool(std::size_t max_threads, std::chrono::milliseconds idle_life)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->idle_life = idle_life;
}

HandlerPool::~HandlerPool() { close(std::chrono::milliseconds(0)); }

bool HandlerPool::submit(std::function<void()> task) {
  std::unique_lock lock(state_->mutex);
  if (state_->closed) return false;
  state_->queue.push_back(std::move(task));
  // A new thread only when the queued tasks outnumber the threads waiting for one.
  if (state_->queue.size() > state_->waiting && state_->threads < state_->max_threads) {
    ++state_->threads;
    try {
      std::thread([state = state_] { work(state); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had now: the task waits for one of those alive, or for the next
      // submit to try again. With none alive it would wait forever: drop it.
      --state_->threads;
      if (state_->threads == 0) {
        auto dropped = std::move(state_->queue.back());
        state_->queue.pop_back();
        lock.unlock();
        return false;
      }
    }
  }
  state_->wake.notify_one();
  return true;
}

bool HandlerPool::close(std::chrono::milliseconds wait) {
  std::deque<std::function<void()>> dropped;
  std::unique_lock lock(state_->mutex);
  state_->closed = true;
  dropped.swap(state_->queue);
  state_->wake.notify_all();
  const bool idle = state_->quiet.wait_for(lock, wait, [&] { return state_->running == 0; });
  lock.unlock();
  // The tasks' captures (connections) go outside the lock.
  dropped.clear();
  return idle;
}

std::size_t HandlerPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t HandlerPool::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

void HandlerPool::work(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  while (true) {
    ++state->waiting;
    const bool got = state->wake.wait_for(lock, state->idle_life,
                                          [&] { return state->closed || !state->queue.empty(); });
    --state->waiting;
    if (!got || state->closed) break;
    auto task = std::move(state->queue.front());
    state->queue.pop_front();
    ++state->running;
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    task = nullptr;  // its captures go before the pool counts the task as ended
    lock.lock();
    --state->running;
    state->quiet.notify_all();
  }
  --state->threads;
}

}  // namespace web
