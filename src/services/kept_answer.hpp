// An answer computed over a whole collection snapshot, kept and replaced whole by one
// rebuild at a time. A request that finds the kept answer no longer fresh (the collection
// changed, its inputs changed, it grew old) gets it at once while one rebuild runs aside; a
// request that finds none builds the first itself, and the requests that meet that build
// wait for its end and take its answer (or build again when it failed).
// Callers: the route groups whose answers are kept per collection snapshot (health, events,
// duplicates).
// Thread-safety: every member may be called from any thread; the lock is never held while
// an answer is built or judged fresh. A rebuild aside holds the state it needs (shared),
// so it may outlive the object that started it. `logged_failure` keeps nothing.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace services {

// A `Failed` of KeptAnswer that logs the failure of a rebuild aside on `logger` as
// "<what> : <its message>", or "<what>." when it carries none; both texts must live as long
// as the function (literals).
std::function<void(std::exception_ptr failure)> logged_failure(const char* logger, const char* what);

template <class Answer>
class KeptAnswer {
 public:
  using Pointer = std::shared_ptr<const Answer>;
  // Whether the kept answer still answers for the world as it is now. May throw: the
  // request then fails with it, the kept answer left as it is.
  using Fresh = std::function<bool(const Answer& kept)>;
  // Computes the next answer, given the kept one (none for the first); may return the kept
  // one when it is found fresh after all. Its failure is the request's for the first
  // answer, and is handed to `failed` for a rebuild aside (the kept answer then stays).
  using Build = std::function<Pointer(const Pointer& kept)>;
  // Runs `work` on a thread of its own and returns at once.
  using Aside = std::function<void(std::function<void()> work)>;
  // Given the failure of a rebuild aside, on its thread; what it throws itself is dropped.
  using Failed = std::function<void(std::exception_ptr failure)>;
  // Called once, lock held, when a request starts waiting for the first answer another one
  // builds.
  using Waiting = std::function<void()>;

  // The kept answer when it is fresh or a rebuild runs; else the kept answer, after
  // starting one rebuild aside; with none kept, the one that the running build gives, or
  // the one built here when none runs.
  Pointer get(const Fresh& fresh, const Build& build, const Aside& aside, const Failed& failed,
              const Waiting& waiting = {}) const {
    Shared& s = *shared_;
    std::unique_lock<std::mutex> guard(s.lock);
    bool waited = false;
    while (!s.answer) {
      if (!s.building) {
        s.building = true;
        guard.unlock();
        return build_here(build);
      }
      if (waiting && !std::exchange(waited, true)) waiting();
      s.settled.wait(guard);
    }
    const Pointer kept = s.answer;
    const bool building = s.building;
    guard.unlock();
    if (building || fresh(*kept)) return kept;
    guard.lock();
    // Another request started the rebuild, or one ended, meanwhile.
    if (s.building || s.answer != kept) return s.answer;
    s.building = true;
    guard.unlock();
    start_aside(build, aside, failed, kept);
    return kept;
  }

  // The kept answer, or nothing before the first.
  Pointer kept() const {
    const std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->answer;
  }

 private:
  struct Shared {
    std::mutex lock;
    std::condition_variable settled;  // a build ended, stored or failed
    Pointer answer;
    bool building = false;  // at most one build at a time, here or aside
  };

  // Ends a build: stores `answer` unless it is none, and lets the next one start.
  static void settle(Shared& s, Pointer answer) {
    {
      const std::lock_guard<std::mutex> guard(s.lock);
      if (answer) s.answer = std::move(answer);
      s.building = false;
    }
    s.settled.notify_all();
  }

  Pointer build_here(const Build& build) const {
    Pointer built;
    try {
      built = build(nullptr);
    } catch (...) {
      settle(*shared_, nullptr);
      throw;
    }
    settle(*shared_, built);
    return built;
  }

  void start_aside(const Build& build, const Aside& aside, const Failed& failed, const Pointer& kept) const {
    try {
      aside([shared = shared_, build, failed, kept] {
        Pointer built;
        try {
          built = build(kept);
        } catch (...) {
          // The report's own failure has nowhere to go on this thread, and must not keep
          // the next rebuild from starting.
          try {
            if (failed) failed(std::current_exception());
          } catch (...) {
          }
        }
        settle(*shared, std::move(built));
      });
    } catch (...) {
      // No rebuild started: the next request tries again.
      settle(*shared_, nullptr);
    }
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace services
