// An answer computed over a whole collection snapshot, kept and replaced whole by one
// rebuild at a time. A request that finds the kept answer no longer fresh (the collection
// changed, its inputs changed, it grew old) gets it at once while one rebuild runs aside; a
// request that finds none builds the first itself, and the requests that meet that build
// wait for its end and take its answer (or build again when it failed). After a write the
// application made itself, the next request must show it: a kept answer built before that
// write and no longer fresh is not answered, the request waits for a build begun after the
// write (the one running, or its own), never for more.
// Callers: the route groups whose answers are kept per collection snapshot (health, events,
// duplicates).
// Thread-safety: every member may be called from any thread; the lock is never held while
// an answer is built or judged fresh. A rebuild aside holds the state it needs (shared),
// so it may outlive the object that started it. Beside a rebuild begun before the
// application's write, the build of a request waiting for that write may run: of two
// builds, the answer of the one begun later is kept. `logged_failure` keeps nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  // answer and for the build a request waits for after a write of the application, and is
  // handed to `failed` for a rebuild aside (the kept answer then stays).
  using Build = std::function<Pointer(const Pointer& kept)>;
  // Runs `work` on a thread of its own and returns at once.
  using Aside = std::function<void(std::function<void()> work)>;
  // Given the failure of a rebuild aside, on its thread; what it throws itself is dropped.
  using Failed = std::function<void(std::exception_ptr failure)>;
  // Called once, lock held, when a request starts waiting for a build another one runs:
  // the first answer, or the one begun after a write of the application.
  using Waiting = std::function<void()>;
  // How many writes the application has made itself to the collection so far: a count
  // that only grows, taken once the write is on disk (LibraryCache::own_writes).
  using Written = std::function<std::uint64_t()>;

  // The kept answer when it is fresh or a rebuild runs; else the kept answer, after
  // starting one rebuild aside; with none kept, the one that the running build gives, or
  // the one built here when none runs. When `written` counts a write that the kept answer
  // was built before and the kept answer is not fresh: the answer of a build begun after
  // it, the running one's or the one built here.
  Pointer get(const Fresh& fresh, const Build& build, const Aside& aside, const Failed& failed,
              const Waiting& waiting = {}, const Written& written = {}) const {
    // Counted before anything is looked at: a build begun after this reads the collection
    // as every write counted here left it.
    const std::uint64_t writes = written ? written() : 0;
    Shared& s = *shared_;
    std::unique_lock<std::mutex> guard(s.lock);
    bool waited = false;
    while (!s.answer) {
      if (s.builds == 0) return build_here(guard, build, nullptr, writes);
      if (waiting && !std::exchange(waited, true)) waiting();
      s.settled.wait(guard);
    }
    const Pointer kept = s.answer;
    const bool behind = s.answer_writes < writes;
    const bool building = s.builds > 0;
    guard.unlock();
    if (behind) return after_own_write(guard, kept, fresh, build, waiting, writes);
    if (building || fresh(*kept)) return kept;
    guard.lock();
    // Another request started the rebuild, or one ended, meanwhile.
    if (s.builds > 0 || s.answer != kept) return s.answer;
    begin(writes);
    guard.unlock();
    start_aside(build, aside, failed, kept, writes);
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
    std::uint64_t answer_writes = 0;  // the count of writes its build began after
    int builds = 0;                   // running, here or aside
    // The count the newest running build began after; none when it is unknown (the newest
    // ended before an older one).
    std::optional<std::uint64_t> building_after;
  };

  // Notes a build beginning after `writes`; lock held.
  void begin(std::uint64_t writes) const {
    Shared& s = *shared_;
    ++s.builds;
    if (!s.building_after || *s.building_after < writes) s.building_after = writes;
  }

  // Ends a build begun after `writes`: stores `answer` unless it is none or a build begun
  // later stored one already, and lets the next one start.
  static void settle(Shared& s, Pointer answer, std::uint64_t writes) {
    {
      const std::lock_guard<std::mutex> guard(s.lock);
      if (answer && writes >= s.answer_writes) {
        s.answer = std::move(answer);
        s.answer_writes = writes;
      }
      --s.builds;
      if (s.builds == 0 || s.building_after == writes) s.building_after.reset();
    }
    s.settled.notify_all();
  }

  // Builds here, handed `kept` (a copy: the kept answer may change once the lock, held on
  // entry, is released).
  Pointer build_here(std::unique_lock<std::mutex>& guard, const Build& build, Pointer kept,
                     std::uint64_t writes) const {
    begin(writes);
    guard.unlock();
    Pointer built;
    try {
      built = build(kept);
    } catch (...) {
      settle(*shared_, nullptr, writes);
      throw;
    }
    settle(*shared_, built, writes);
    return built;
  }

  // The answer after a write of the application that `kept` was built before. A fresh
  // kept answer is of the collection as it is now, that write included.
  Pointer after_own_write(std::unique_lock<std::mutex>& guard, const Pointer& kept, const Fresh& fresh,
                          const Build& build, const Waiting& waiting, std::uint64_t writes) const {
    Shared& s = *shared_;
    const bool still = fresh(*kept);
    guard.lock();
    if (still && s.answer == kept && s.answer_writes < writes) s.answer_writes = writes;
    bool waited = false;
    while (s.answer_writes < writes) {
      if (!s.building_after || *s.building_after < writes) return build_here(guard, build, s.answer, writes);
      if (waiting && !std::exchange(waited, true)) waiting();
      s.settled.wait(guard);
    }
    return s.answer;
  }

  void start_aside(const Build& build, const Aside& aside, const Failed& failed, const Pointer& kept,
                   std::uint64_t writes) const {
    try {
      aside([shared = shared_, build, failed, kept, writes] {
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
        settle(*shared, std::move(built), writes);
      });
    } catch (...) {
      // No rebuild started: the next request tries again.
      settle(*shared_, nullptr, writes);
    }
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace services
