/*
 * Drives coroutines, timers and worker results on one thread. Each turn runs the posted callbacks,
 * then the ready coroutines, then at most one due timer; it blocks or advances the virtual clock
 * only when none of these had work. mutex_ guards the posted callbacks and the worker bookkeeping,
 * while the ready queue, timers and tracked contexts are touched without a lock.
 */
#include "tessera/recognition/async.hpp"

#include <chrono>

namespace tessera::recognition::async {
namespace {

thread_local Loop* tls_loop = nullptr;

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Loop* current_loop() { return tls_loop; }

// An event, a timer and a cancellation may all hold the same waker. Only the first call queues the
// coroutine; a second would resume a handle that has moved on or been destroyed.
void detail::Waker::fire() {
  if (fired) return;
  fired = true;
  loop->schedule(handle);
}

Loop::Loop(bool virtual_time) : virtual_(virtual_time), origin_(steady_seconds()) {
  previous_ = tls_loop;
  tls_loop = this;
}

Loop::~Loop() {
  // Every task still waiting unwinds now; what they wake in turn unwinds as well.
  for (int round = 0; round < 1000; ++round) {
    bool any = false;
    for (auto& weak : tracked_) {
      if (auto context = weak.lock(); context && !context->cancelled) {
        context->cancelled = true;
        if (auto wake = std::move(context->on_cancel)) {
          context->on_cancel = nullptr;
          wake();
        }
        any = true;
      }
    }
    if (ready_.empty() && !any) break;
    while (!ready_.empty()) {
      auto h = ready_.front();
      ready_.pop_front();
      h.resume();
    }
  }
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Joined outside the lock, because each worker takes mutex_ once more as it ends and would
    // otherwise deadlock with the join.
    workers.swap(workers_);
  }
  for (auto& worker : workers) {
    if (worker.joinable()) worker.join();
  }
  tls_loop = previous_;
}

double Loop::now() const { return virtual_ ? virtual_now_ : steady_seconds() - origin_; }

void Loop::schedule(std::coroutine_handle<> h) { ready_.push_back(h); }

std::uint64_t Loop::add_timer(double at, std::function<void()> fn) {
  const auto id = next_timer_++;
  // The id breaks ties: two timers due at 5.0 with ids 3 and 4 run as 3, then 4.
  const auto key = std::make_pair(at, id);
  timers_.emplace(key, std::move(fn));
  timer_keys_[id] = key;
  return id;
}

void Loop::cancel_timer(std::uint64_t id) {
  auto it = timer_keys_.find(id);
  if (it == timer_keys_.end()) return;
  timers_.erase(it->second);
  timer_keys_.erase(it);
}

void Loop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
  }
  wake_.notify_all();
}

void Loop::start_worker(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  ++workers_running_;
  workers_.emplace_back([this, fn = std::move(fn)] {
    fn();
    {
      std::lock_guard inner(mutex_);
      // Lowered only after fn has returned, so a result that fn posted is already queued when the
      // count reaches zero.
      --workers_running_;
    }
    wake_.notify_all();
  });
}

void Loop::track(const std::shared_ptr<Context>& context) {
  // Ended tasks are forgotten now and then, so a long run keeps a short list.
  if (tracked_.size() > 64 && tracked_.size() % 64 == 0) {
    std::erase_if(tracked_, [](const std::weak_ptr<Context>& w) { return w.expired(); });
  }
  tracked_.push_back(context);
}

void Loop::run_until(const bool& done) {
  while (!done) {
    if (!step(done)) throw std::logic_error("la boucle d'attente ne peut plus avancer");
  }
}

bool Loop::step(const bool& done) {
  // Work handed back by worker threads first, then every ready task.
  std::deque<std::function<void()>> posted;
  {
    std::lock_guard lock(mutex_);
    // Swapped out so that the callbacks run without the lock; one that calls post or start_worker
    // would otherwise deadlock.
    posted.swap(posted_);
  }
  for (auto& fn : posted) fn();
  if (!ready_.empty()) {
    while (!ready_.empty() && !done) {
      auto h = ready_.front();
      ready_.pop_front();
      h.resume();
    }
    return true;
  }
  if (!posted.empty()) return true;
  // Due timers.
  if (!timers_.empty() && timers_.begin()->first.first <= now()) {
    // Taken out before it runs, so the callback can add or cancel timers freely.
    auto node = timers_.extract(timers_.begin());
    timer_keys_.erase(node.key().second);
    node.mapped()();
    return true;
  }
  std::unique_lock lock(mutex_);
  // A worker may have posted and ended since the swap above; without this second look a virtual
  // clock could jump past its result.
  if (!posted_.empty()) return true;
  if (workers_running_ > 0 || !virtual_) {
    if (timers_.empty()) {
      if (workers_running_ == 0) return false;
      wake_.wait(lock, [this] { return !posted_.empty() || workers_running_ == 0; });
      return true;
    }
    if (virtual_) {
      // A worker runs: the virtual clock waits for it rather than jumping past its result.
      wake_.wait(lock, [this] { return !posted_.empty() || workers_running_ == 0; });
      return true;
    }
    const double wait = timers_.begin()->first.first - now();
    if (wait > 0) {
      wake_.wait_for(lock, std::chrono::duration<double>(wait), [this] { return !posted_.empty(); });
    }
    return true;
  }
  if (timers_.empty()) return false;
  // With the clock at 2.0 and the earliest timer at 5.5, this moves to 5.5 and the next turn finds
  // that timer due.
  virtual_now_ = std::max(virtual_now_, timers_.begin()->first.first);
  return true;
}

void Semaphore::release() {
  if (!waiters_.empty()) {
    auto w = waiters_.front();
    waiters_.pop_front();
    w->fire();  // the permit passes straight to it
    return;
  }
  ++permits_;
}

}  // namespace tessera::recognition::async
