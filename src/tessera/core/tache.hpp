// tache (polled background tasks): long work that an HTTP request starts and answers at
// once, after which the page polls the task's `etat` and may cancel it. `lancer` registers
// a task and runs its work on a detached thread of its own, named after its kind and id
// and moved to background priority first (unless the caller keeps the priority it runs
// at, for work the user sits waiting for); `trouver` and `en_cours` find tasks again. The
// module also decides how many parallel workers a heavy job may use (`coeurs`) and moves a
// thread to background priority (`basse_priorite`).
// Callers: the filing routes (reliability measurement, backup restoration) and their work,
// the intake's scans (at the starter's priority).
// Thread-safety: every function and every member of Tache may be called from any thread.
// The registry lock guards the registry only and is never held while work runs; a task's
// fields are atomics or guarded by the task's own small mutex, held for one access.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessera::tache {

// How many of the most recent tasks the pruning in `lancer` always spares.
inline constexpr std::size_t MAX_TACHES = 20;
// One gibibyte; a heavy worker's memory share is two of them.
inline constexpr std::uint64_t GO = 1073741824;

// Thrown by `avancer` once the task has been cancelled; the task's thread turns it into
// the error "Annulé.". Carries no message of its own (what() is empty).
class Annulee : public std::exception {
 public:
  const char* what() const noexcept override;
};

// Progress figures shown by `etat`, computed from the counters and the elapsed time.
struct Progress {
  std::int64_t percent = 0;                 // not clamped: 12 of 10 done is 120
  double elapsed_s = 0.0;                   // rounded to one decimal, halves to even
  std::optional<std::int64_t> remaining_s;  // estimated seconds left, when it can be told
};

// The figures for `fait` of `total` done after `elapsed` seconds. "pourcent" is
// 100 x fait / total rounded half to even, or, when total is 0, 100 once finished and 0
// before. "reste_s" is given only when 0 < fait < total and at least one second has
// passed: elapsed / fait x (total - fait), rounded half to even.
Progress progress(std::int64_t fait, std::int64_t total, bool fini, double elapsed);

class Tache;
// What a task's work gives back: a record of the task's own kind (a restoration's
// outcome, a measurement's summary), or nothing (empty). The registry serves every kind,
// so it holds the record without knowing its type; whoever speaks a task's state knows the
// kinds it launched and reads the record back with std::any_cast.
using Result = std::any;
// The work of a task: called once on the task's thread with the task, returns its result.
using Work = std::function<Result(Tache&)>;

// A task's state as the page polls it, read field after field (see Tache::etat).
struct State {
  std::string id;
  std::string sorte;
  std::int64_t total = 0;
  std::int64_t fait = 0;
  std::string etape;
  Progress progress;
  bool fini = false;
  bool annulee = false;
  std::string erreur;  // empty, "Annulé." or the text of the work's failure
  Result resultat;     // empty until the work has completed, and after a failure
};

// The priority a task's thread runs at: background (basse_priorite before the work), or
// that of the thread that starts it, for work whose rows the user watches arrive.
enum class Priority { kBackground, kUnchanged };

// One background task: progress counters, step label, start time, cancellation flag and,
// once the work has ended, its result or its error. Held by std::shared_ptr (registry,
// caller, thread); a task pruned from the registry lives on while anyone holds it.
class Tache {
 public:
  // A task of kind `sorte`; a negative `total` counts as 0. Its id is the first 12
  // hexadecimal digits of a random UUID and its start is taken now. Registers nothing.
  Tache(std::string sorte, std::int64_t total, std::string etape = "");
  ~Tache();
  Tache(const Tache&) = delete;
  Tache& operator=(const Tache&) = delete;

  const std::string& id() const { return id_; }
  const std::string& sorte() const { return sorte_; }
  std::int64_t total() const { return total_.load(); }
  std::int64_t fait() const { return fait_.load(); }
  std::string etape() const;
  std::chrono::steady_clock::time_point debut() const { return debut_; }
  // True once the work has ended, whatever the outcome; never goes back. A caller that
  // sees it true also sees the final `erreur` and `resultat`.
  bool fini() const { return fini_.load(std::memory_order_acquire); }
  // Empty, "Annulé." or the text of the work's failure.
  std::string erreur() const;
  // The work's return value, empty until the work has completed (and after a failure).
  Result resultat() const;

  // Reports progress from inside the work: adds `n` to `fait` (any integer, not bounded
  // by total), replaces the label when `etape` is given (an empty one too) and the total
  // when `total` is given (0 and negative values kept as they are).
  // Throws Annulee, changing nothing, once the task has been cancelled.
  void avancer(std::int64_t n = 1, std::optional<std::string> etape = std::nullopt,
               std::optional<std::int64_t> total = std::nullopt);
  // Sets the cancellation flag, for good. The work stops at its next `avancer` or when it
  // reads `annulee`; a finished task only shows the flag.
  void annuler() { annuler_.store(true); }
  bool annulee() const { return annuler_.load(); }

  // The task's state, its progress figures computed now. Takes no registry lock; fields
  // are read one after another, so a concurrent `avancer` may show in some and not yet in
  // others.
  State etat() const;

 private:
  friend std::shared_ptr<Tache> lancer(const std::string&, std::int64_t, Work,
                                       const std::string&, Priority);
  // The body of the task's thread.
  static void fil(const std::shared_ptr<Tache>& tache, const Work& travail, Priority priority);
  // Stores the outcome, then sets `fini` as the last write.
  void finish(Result resultat, std::string erreur);

  const std::string id_;
  const std::string sorte_;
  std::atomic<std::int64_t> total_;
  std::atomic<std::int64_t> fait_{0};
  const std::chrono::steady_clock::time_point debut_;
  std::atomic<bool> fini_{false};
  std::atomic<bool> annuler_{false};
  mutable std::mutex fields_;  // guards etape_, erreur_, resultat_
  std::string etape_;
  std::string erreur_;
  Result resultat_;
};

// Creates and registers a task of kind `sorte`, then runs `travail` on a detached thread
// named "<sorte>-<id>" at background priority (at the caller's with kUnchanged); returns
// the task. Before registering, drops the finished tasks older than the MAX_TACHES most
// recent (by start time); a running task is never dropped. Never refuses a second task of
// a kind: ask `en_cours`. When the thread cannot be started the task is returned already
// finished, with "Impossible de démarrer la tâche : <raison>" in `erreur`.
// Errors of the work never escape its thread: they end in `erreur` (its what() text, else
// the name of its type; "Erreur inconnue." for a throw of a non-exception).
std::shared_ptr<Tache> lancer(const std::string& sorte, std::int64_t total, Work travail,
                              const std::string& etape = "", Priority priority = Priority::kBackground);

// The registered task with this id, or null (never registered, or pruned since).
std::shared_ptr<Tache> trouver(const std::string& tache_id);

// The first task in registration order of kind `sorte` that has not finished, or null.
std::shared_ptr<Tache> en_cours(const std::string& sorte);

// A copy of the registry in registration order. For tests and diagnostics only: the
// registry is process-wide, so tests that count tasks look at what others left.
std::vector<std::shared_ptr<Tache>> registered_tasks();

// The full name "<sorte>-<id>" of the calling task thread, or empty on any other thread.
// The system's own thread name keeps only its first 15 bytes (the kernel's limit).
std::string thread_name();

// Starts a thread running `corps`, detached; throws std::system_error when it cannot.
// `lancer` goes through the current starter so that tests can make the start fail.
using ThreadStarter = std::function<void(std::function<void()> body)>;

// Replaces the thread starter for its lifetime (tests only); restores the previous one.
class ScopedThreadStarter {
 public:
  explicit ScopedThreadStarter(ThreadStarter starter);
  ~ScopedThreadStarter();
  ScopedThreadStarter(const ScopedThreadStarter&) = delete;
  ScopedThreadStarter& operator=(const ScopedThreadStarter&) = delete;

 private:
  ThreadStarter previous_;
};

// How many parallel workers a heavy job may use, from `processors` logical processors
// (1 when not positive) and `memory` bytes (0 when unknown): the smaller of half the
// processors and one worker per 2 GO, at least 1; then lowered to the cap `cap_text` when
// it reads as an integer greater than 0 (white space and a sign allowed; null, empty,
// fractions and words count as 0, which changes nothing).
int cores_for(long processors, std::uint64_t memory, const char* cap_text);

// cores_for with this machine's online processors, its physical memory and the variable
// QUILLMARSH_COEURS, read anew at each call. Always positive.
int coeurs();

// Runs work(0, w) .. work(count - 1, w), each index once, on up to `workers` threads, the
// caller's among them; w, from 0 to workers - 1, names the thread (for its scratch space). Indexes are handed out in small runs as threads ask for them, so a
// thread the machine leaves waiting holds back only the run it holds, not a fixed share.
// Every thread stops at its next run after a failure; the first failure is rethrown once
// all have stopped.
void each_index(std::size_t count, std::size_t workers, const std::function<void(std::size_t index, std::size_t worker)>& work);

// Moves the calling thread to background priority for good: the SCHED_IDLE policy and the
// idle I/O class; when the policy cannot be set, raises the thread's niceness by 10
// instead. Failures are ignored; other threads are untouched.
void basse_priorite();

}  // namespace tessera::tache
