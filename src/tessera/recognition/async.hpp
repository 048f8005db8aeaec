// A small single-threaded event loop for the listening work: coroutine tasks, timers on a
// clock that is real or virtual, a first-come first-served semaphore, cancellation that
// reaches the point where a task waits, time limits, and worker threads for the blocking
// steps (ffmpeg cuts, HTTPS requests). With a virtual clock the loop jumps to the next
// timer whenever nothing is ready and no worker runs, so waits of seconds and time limits
// of minutes cost no real time in tests.
// Callers: the recognizer, the ACRCloud client, the verification, the identification of one
// file and the mix analysis; each makes a loop for one call on its own thread and runs one
// task to its end.
// Thread-safety: a Loop and everything awaited on it belong to the thread that runs it;
// only worker threads touch it, through post(). Tasks must be awaited on the loop's thread.
#pragma once

#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace tessera::recognition::async {

// The task was cancelled while it waited: it unwinds from that point.
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "opération annulée"; }
};

// A time limit ran out. It carries no text of its own, like the time-outs it stands for.
struct TimedOut : std::runtime_error {
  TimedOut() : std::runtime_error("") {}
};

// The cancellation state of one spawned task and of every task it awaits. A task waits at
// one point at a time; that point leaves how to wake it early in `on_cancel`.
struct Context {
  bool cancelled = false;
  std::function<void()> on_cancel;
};

class Loop;

// The loop that runs on this thread, or null.
Loop* current_loop();

namespace detail {

struct PromiseBase {
  std::shared_ptr<Context> context;
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
};

struct FinalAwaiter {
  bool await_ready() noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
    auto next = self.promise().continuation;
    return next ? next : std::noop_coroutine();
  }
  void await_resume() noexcept {}
};

}  // namespace detail

namespace detail {

// Where a task's promise keeps what it returns: a value, or nothing for a Task<void>.
template <class T>
struct ReturnSlot {
  std::optional<T> value;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() { return std::move(*value); }
};

template <>
struct ReturnSlot<void> {
  void return_void() {}
  void take() {}
};

}  // namespace detail

// A lazy coroutine that yields a T (or void). Awaited once, by one other task; it runs in
// the cancellation context of its awaiter.
template <class T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::PromiseBase, detail::ReturnSlot<T> {
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    detail::FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() { error = std::current_exception(); }
  };

  Task() = default;
  explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
    handle_.promise().context = parent.promise().context;
    handle_.promise().continuation = parent;
    return handle_;
  }
  T await_resume() {
    auto& p = handle_.promise();
    if (p.error) std::rethrow_exception(p.error);
    return p.take();
  }

 private:
  std::coroutine_handle<promise_type> handle_;
};

namespace detail {

// A coroutine that nobody awaits: it starts when the loop schedules it and frees itself
// when it ends.
struct Detached {
  struct promise_type : PromiseBase {
    Detached get_return_object() { return Detached{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

// How a leaf wait is woken: once, by whichever comes first (its event, its timer, a
// cancellation). Callbacks that may outlive the wait hold it, never the awaitable.
struct Waker {
  Loop* loop = nullptr;
  std::coroutine_handle<> handle;
  bool fired = false;
  bool by_cancel = false;
  bool by_timer = false;
  void fire();
};

// A leaf wait: it knows its task's context, lets cancel() wake it and throws Cancelled when
// woken that way (or when the task was already cancelled before it waited).
struct LeafWait {
  std::shared_ptr<Context> context;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();

  // False when the task is already cancelled: then it does not suspend.
  template <class P>
  bool enter(std::coroutine_handle<P> h) {
    context = h.promise().context;
    waker->loop = current_loop();
    waker->handle = h;
    if (context && context->cancelled) {
      waker->fired = true;
      waker->by_cancel = true;
      return false;
    }
    return true;
  }
  // Lets cancel() wake the wait; `undo` withdraws it from what it waits for.
  void on_cancel(std::function<void()> undo) {
    if (!context) return;
    auto w = waker;
    context->on_cancel = [w, undo = std::move(undo)] {
      if (w->fired) return;
      w->by_cancel = true;
      if (undo) undo();
      w->fire();
    };
  }
  void leave() {
    if (context) context->on_cancel = nullptr;
    if (waker->by_cancel) throw Cancelled();
  }
};

}  // namespace detail

class Loop {
 public:
  // A loop on the steady clock, or on a virtual clock that starts at 0 and moves only when
  // the loop would otherwise wait for a timer.
  explicit Loop(bool virtual_time = false);
  // Cancels every task still waiting, lets them unwind, then joins the worker threads.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Seconds on the loop's clock.
  double now() const;
  bool virtual_time() const { return virtual_; }

  // Runs `task` to its end on this thread and gives its result or rethrows its failure.
  // Throws std::logic_error when the task waits for something that can never come.
  template <class T>
  T run(Task<T> task);

  // The loop's own operations, for the awaitables below.
  void schedule(std::coroutine_handle<> h);
  std::uint64_t add_timer(double at, std::function<void()> fn);
  void cancel_timer(std::uint64_t id);
  // From any thread: `fn` runs on the loop's thread at its next turn.
  void post(std::function<void()> fn);
  // Starts `fn` on a worker thread that the loop joins before it goes.
  void start_worker(std::function<void()> fn);
  // Contexts of spawned tasks, so that closing the loop can cancel them.
  void track(const std::shared_ptr<Context>& context);

 private:
  void run_until(const bool& done);
  bool step(const bool& done);

  const bool virtual_;
  double virtual_now_ = 0.0;
  const double origin_;
  std::deque<std::coroutine_handle<>> ready_;
  std::multimap<std::pair<double, std::uint64_t>, std::function<void()>> timers_;
  std::map<std::uint64_t, std::pair<double, std::uint64_t>> timer_keys_;
  std::uint64_t next_timer_ = 1;
  std::vector<std::weak_ptr<Context>> tracked_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> posted_;
  int workers_running_ = 0;  // under mutex_
  std::vector<std::thread> workers_;
  Loop* previous_ = nullptr;
};

// The outcome of a spawned task, filled when it ends.
template <class T>
struct SpawnState {
  std::shared_ptr<Context> context = std::make_shared<Context>();
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  std::vector<std::function<void()>> on_done;
};
template <>
struct SpawnState<void> {
  std::shared_ptr<Context> context = std::make_shared<Context>();
  std::exception_ptr error;
  bool done = false;
  std::vector<std::function<void()>> on_done;
};

namespace detail {

template <class T>
Detached drive(Task<T> task, std::shared_ptr<SpawnState<T>> state) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
    } else {
      state->value.emplace(co_await task);
    }
  } catch (...) {
    state->error = std::current_exception();
  }
  state->done = true;
  auto callbacks = std::move(state->on_done);
  for (auto& callback : callbacks) callback();
}

}  // namespace detail

// A task started on the current loop, running in a cancellation context of its own.
template <class T>
class Spawned {
 public:
  explicit Spawned(std::shared_ptr<SpawnState<T>> state) : state_(std::move(state)) {}

  bool done() const { return state_->done; }
  // Asks the task to stop: it unwinds with Cancelled from where it waits, at the loop's
  // next turn. Nothing happens to a task that has ended.
  void cancel() const {
    auto& context = *state_->context;
    if (state_->done || context.cancelled) return;
    context.cancelled = true;
    if (auto wake = std::move(context.on_cancel)) {
      context.on_cancel = nullptr;
      wake();
    }
  }
  // Runs `fn` when the task ends (at once when it has).
  void when_done(std::function<void()> fn) const {
    if (state_->done) {
      fn();
    } else {
      state_->on_done.push_back(std::move(fn));
    }
  }
  // The result of an ended task; rethrows its failure.
  T take() const {
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
  }
  const std::shared_ptr<SpawnState<T>>& state() const { return state_; }

 private:
  std::shared_ptr<SpawnState<T>> state_;
};

// Starts `task` on the current loop (it runs from the loop's next turn).
template <class T>
Spawned<T> spawn(Task<T> task) {
  auto state = std::make_shared<SpawnState<T>>();
  auto driver = detail::drive(std::move(task), state);
  driver.handle.promise().context = state->context;
  Loop* loop = current_loop();
  loop->track(state->context);
  loop->schedule(driver.handle);
  return Spawned<T>(std::move(state));
}

// Waits until `spawned` has ended, or `seconds` have passed when given; true when it ended.
template <class T>
struct EndWait : detail::LeafWait {
  Spawned<T> spawned;
  std::optional<double> seconds;
  std::uint64_t timer = 0;

  bool await_ready() const { return spawned.done(); }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) {
    if (!enter(h)) return false;
    Loop* loop = waker->loop;
    auto w = waker;
    spawned.when_done([w] { w->fire(); });
    if (seconds) {
      timer = loop->add_timer(loop->now() + *seconds, [w] {
        if (!w->fired) w->by_timer = true;
        w->fire();
      });
    }
    const auto id = timer;
    on_cancel([loop, id] {
      if (id) loop->cancel_timer(id);
    });
    return true;
  }
  bool await_resume() {
    if (timer && !waker->by_timer) waker->loop->cancel_timer(timer);
    leave();
    return spawned.done();
  }
};

template <class T>
EndWait<T> ended(const Spawned<T>& spawned, std::optional<double> seconds = std::nullopt) {
  return EndWait<T>{{}, spawned, seconds, 0};
}

// Suspends the task for `seconds` on the loop's clock.
struct Sleep : detail::LeafWait {
  double seconds;
  bool await_ready() const { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) {
    if (!enter(h)) return false;
    Loop* loop = waker->loop;
    auto w = waker;
    const auto id = loop->add_timer(loop->now() + seconds, [w] { w->fire(); });
    on_cancel([loop, id] { loop->cancel_timer(id); });
    return true;
  }
  void await_resume() { leave(); }
};
inline Sleep sleep(double seconds) { return Sleep{{}, seconds}; }

// A counting semaphore whose permits go to the waiters in the order they asked.
class Semaphore {
 public:
  explicit Semaphore(int permits) : permits_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  struct Acquire : detail::LeafWait {
    Semaphore* semaphore;
    bool await_ready() {
      if (semaphore->permits_ > 0 && semaphore->waiters_.empty()) {
        --semaphore->permits_;
        return true;
      }
      return false;
    }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
      if (!enter(h)) return false;
      auto w = waker;
      Semaphore* s = semaphore;
      s->waiters_.push_back(w);
      on_cancel([s, w] {
        for (auto it = s->waiters_.begin(); it != s->waiters_.end(); ++it) {
          if (*it == w) {
            s->waiters_.erase(it);
            break;
          }
        }
      });
      return true;
    }
    void await_resume() { leave(); }
  };

  // Waits for a permit.
  Acquire acquire() { return Acquire{{}, this}; }
  // Gives a permit back: to the first waiter when one waits.
  void release();

 private:
  int permits_;
  std::deque<std::shared_ptr<detail::Waker>> waiters_;
};

// Holds one permit of a semaphore until it goes.
class Permit {
 public:
  explicit Permit(Semaphore& s) : semaphore_(&s) {}
  ~Permit() {
    if (semaphore_) semaphore_->release();
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

 private:
  Semaphore* semaphore_;
};

// Runs `fn` on a worker thread and waits for its result without blocking the loop. A
// cancelled wait leaves the thread to finish on its own; its result is dropped.
template <class T>
struct ThreadWait : detail::LeafWait {
  struct Shared {
    std::optional<T> value;
    std::exception_ptr error;
  };
  std::function<T()> fn;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  bool await_ready() const { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) {
    if (!enter(h)) return false;
    Loop* loop = waker->loop;
    auto s = shared;
    auto w = waker;
    auto work = std::move(fn);
    loop->start_worker([loop, s, w, work] {
      std::optional<T> value;
      std::exception_ptr error;
      try {
        value.emplace(work());
      } catch (...) {
        error = std::current_exception();
      }
      loop->post([s, w, value = std::move(value), error]() mutable {
        if (w->fired) return;  // abandoned
        s->value = std::move(value);
        s->error = error;
        w->fire();
      });
    });
    on_cancel(nullptr);
    return true;
  }
  T await_resume() {
    leave();
    if (shared->error) std::rethrow_exception(shared->error);
    return std::move(*shared->value);
  }
};

template <class F>
auto in_thread(F fn) {
  using T = decltype(fn());
  return ThreadWait<T>{{}, std::function<T()>(std::move(fn))};
}

// `task` within `seconds`: its result, or TimedOut once the time has passed (the task is
// cancelled and left to unwind). Cancelling the waiting task cancels `task` too.
template <class T>
Task<T> with_timeout(Task<T> task, double seconds) {
  Spawned<T> inner = spawn(std::move(task));
  bool finished = false;
  try {
    auto waiting = ended(inner, seconds);
    finished = co_await waiting;
  } catch (const Cancelled&) {
    inner.cancel();
    throw;
  }
  if (!finished) {
    inner.cancel();
    throw TimedOut();
  }
  co_return inner.take();
}

// Indices of spawned tasks in the order they end.
class Completions {
 public:
  template <class T>
  void add(const Spawned<T>& spawned, std::size_t index) {
    ++pending_;
    auto shared = shared_;
    spawned.when_done([shared, index] {
      shared->finished.push_back(index);
      if (auto w = std::move(shared->waiter)) w->fire();
    });
  }
  struct Next : detail::LeafWait {
    Completions* self;
    bool await_ready() const { return !self->shared_->finished.empty(); }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
      if (!enter(h)) return false;
      self->shared_->waiter = waker;
      auto shared = self->shared_;
      on_cancel([shared] { shared->waiter = nullptr; });
      return true;
    }
    std::size_t await_resume() {
      leave();
      auto index = self->shared_->finished.front();
      self->shared_->finished.pop_front();
      --self->pending_;
      return index;
    }
  };
  // The index of the next task to end.
  Next next() { return Next{{}, this}; }
  std::size_t pending() const { return pending_; }

 private:
  struct Shared {
    std::deque<std::size_t> finished;
    std::shared_ptr<detail::Waker> waiter;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::size_t pending_ = 0;
};

template <class T>
T Loop::run(Task<T> task) {
  auto state = std::make_shared<SpawnState<T>>();
  auto driver = detail::drive(std::move(task), state);
  driver.handle.promise().context = state->context;
  track(state->context);
  schedule(driver.handle);
  run_until(state->done);
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<T>) return std::move(*state->value);
}

}  // namespace tessera::recognition::async
