/*
 * These tests drive background tasks from creation to removal: counters and progress figures,
 * cancellation, results and failures, lookup by id or kind, pruning, and the worker count and
 * thread priority that go with them. A work launched by lancer normally runs on a thread of its
 * own, so a test polls fini() through wait_finished before it reads the result or the error.
 * Cancelling only raises a flag, and the work notices it at its next call to avancer. Launched
 * tasks stay in a registry shared by the tests of the process, so lookups by kind use kinds of
 * their own and the pruning tests first wait until every registered task has ended.
 */
#include "tessera/core/tache.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace tessera::tache {
namespace {

using namespace std::chrono_literals;

// Waits for the end of a task's work, polling; false when it has not ended in time.
bool wait_finished(const Tache& t, std::chrono::milliseconds limit = testing_support::kPatience) {
  // The steady clock cannot be set back or forward, so a change of the system time neither
  // shortens nor extends the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!t.fini()) {
    // The deadline is looked at only after fini() has said no, so a task that has already ended
    // gives true even with a limit of zero.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Waits until `condition` holds; false when it does not in time.
template <typename F>
bool wait_until(F condition, std::chrono::milliseconds limit = testing_support::kPatience) {
  // The condition runs on the calling thread, at least once and then about every millisecond, so
  // it must be cheap and free to repeat.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A work that runs until its task is cancelled, reporting an empty step each millisecond.
Result until_cancelled(Tache& t) {
  for (;;) {
    // A step of 0 leaves the counter alone but still checks for cancellation. The Annulee it
    // throws is the only way out of this loop, so a test that launches this work has to cancel the
    // task, or wait_registry_finished would later run out of time.
    t.avancer(0);
    std::this_thread::sleep_for(1ms);
  }
}

// The result is empty, so the task ends almost at once with neither value nor error.
Result nothing(Tache&) { return {}; }

// A record of the kind a task gives back, to see that it comes back whole and typed.
struct Counted {
  int count = 0;
  std::string name;
  bool operator==(const Counted&) const = default;
};

// The result of a task as type T; fails the test when it holds nothing or another type.
template <typename T>
T result_as(const Tache& t) {
  // The local copy keeps the value alive while the pointer from any_cast points into it; the value
  // is copied out before the copy goes.
  const Result r = t.resultat();
  const T* value = std::any_cast<T>(&r);
  // A fatal assertion needs a function that returns void, so the failure is only recorded here and
  // T{} is returned. T must therefore be default constructible.
  EXPECT_NE(value, nullptr) << (r.has_value() ? r.type().name() : "empty");
  return value != nullptr ? *value : T{};
}

// Capital letters are refused: an id is exactly twelve lower-case hexadecimal digits.
bool is_hex12(const std::string& s) {
  return s.size() == 12 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// ---- Progress figures ----

TEST(Progress, FiguresFollowCountersAndElapsedTime) {
  struct Case {
    std::int64_t fait, total;
    bool fini;
    double elapsed;
    std::int64_t percent;
    double elapsed_s;
    std::optional<std::int64_t> remaining_s;
  };
  // The remaining time is elapsed / fait * (total - fait), rounded to whole seconds: 2 of 3 steps
  // in 1.26 s leaves 1.26 / 2 * 1 = 0.63, shown as 1. Exact halves go to the even neighbour, in
  // the percentage as well as in the seconds.
  const Case cases[] = {
      {0, 0, false, 3.0, 0, 3.0, std::nullopt},      // no total: 0 while running
      {0, 0, true, 3.0, 100, 3.0, std::nullopt},     // ... and 100 once finished
      {5, 0, true, 3.0, 100, 3.0, std::nullopt},
      {1, 8, false, 0.5, 12, 0.5, std::nullopt},     // 12.5 -> 12
      {3, 8, false, 2.0, 38, 2.0, 3},                // 37.5 -> 38; 2 / 3 * 5 = 3.3
      {12, 10, false, 2.0, 120, 2.0, std::nullopt},  // not clamped; nothing left to tell
      {0, 10, false, 30.0, 0, 30.0, std::nullopt},   // no step done yet
      {10, 10, false, 30.0, 100, 30.0, std::nullopt},
      {4, 10, false, 0.99, 40, 1.0, std::nullopt},   // first second: no estimate
      {4, 10, false, 10.0, 40, 10.0, 15},            // 10 / 4 * 6
      {1, 2, false, 2.5, 50, 2.5, 2},                // 2.5 -> 2
      {1, 2, false, 3.5, 50, 3.5, 4},                // 3.5 -> 4
      {1, 3, false, 0.25, 33, 0.2, std::nullopt},    // 0.25 -> 0.2 (exact half, to even)
      {1, 3, false, 0.35, 33, 0.3, std::nullopt},    // 0.35 is just below the half
      {2, 3, false, 1.26, 67, 1.3, 1},
      {-2, 10, false, 5.0, -20, 5.0, std::nullopt},  // a negative step count is kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fait << "/" << c.total << " fini=" << c.fini << " ecoule=" << c.elapsed);
    const Progress p = progress(c.fait, c.total, c.fini, c.elapsed);
    EXPECT_EQ(p.percent, c.percent);
    // Tenths such as 0.3 have no exact binary form, so the comparison allows a few units in the
    // last place.
    EXPECT_DOUBLE_EQ(p.elapsed_s, c.elapsed_s);
    // An absent estimate equals only another absent one, so a 0 in its place would fail the row.
    EXPECT_EQ(p.remaining_s, c.remaining_s);
  }
}

// ---- The task itself ----

TEST(Tache, NewTaskStartsEmptyAndRaisesNegativeTotalToZero) {
  // Built directly rather than through lancer, the task has no work and no thread; only its
  // starting values are read.
  const Tache t("mesure", -5, "Préparation");
  EXPECT_TRUE(is_hex12(t.id())) << t.id();
  EXPECT_EQ(t.sorte(), "mesure");
  // The constructor raises -5 to 0, whereas avancer keeps a negative total as it is given.
  EXPECT_EQ(t.total(), 0);
  EXPECT_EQ(t.fait(), 0);
  EXPECT_EQ(t.etape(), "Préparation");
  EXPECT_FALSE(t.fini());
  EXPECT_FALSE(t.annulee());
  EXPECT_EQ(t.erreur(), "");
  EXPECT_FALSE(t.resultat().has_value());
  EXPECT_NE(Tache("mesure", 1).id(), t.id());
}

TEST(Tache, EtatReadsEveryField) {
  Tache t("restauration", 8);
  t.avancer(3, "Copie");
  const State etat = t.etat();
  EXPECT_EQ(etat.id, t.id());
  EXPECT_EQ(etat.sorte, "restauration");
  EXPECT_EQ(etat.total, 8);
  EXPECT_EQ(etat.fait, 3);
  EXPECT_EQ(etat.etape, "Copie");
  // 3 of 8 is 37.5 percent, which goes to the even 38.
  EXPECT_EQ(etat.progress.percent, 38);
  EXPECT_GE(etat.progress.elapsed_s, 0.0);
  EXPECT_FALSE(etat.progress.remaining_s);  // first second
  EXPECT_FALSE(etat.fini);
  EXPECT_FALSE(etat.annulee);
  EXPECT_EQ(etat.erreur, "");
  EXPECT_FALSE(etat.resultat.has_value());
  t.annuler();
  EXPECT_TRUE(t.etat().annulee);
}

TEST(Tache, AvancerChangesOnlyWhatItIsGiven) {
  struct Case {
    const char* name;
    std::function<void(Tache&)> call;
    std::int64_t fait, total;
    std::string etape;
  };
  // The step count is added to the counter, while a label or a total replaces the old one. An
  // absent label keeps "début", but an empty string is a label like another and clears it.
  const Case cases[] = {
      {"default step", [](Tache& t) { t.avancer(); }, 1, 10, "début"},
      {"n 0 with a label", [](Tache& t) { t.avancer(0, "Analyse"); }, 0, 10, "Analyse"},
      {"empty label", [](Tache& t) { t.avancer(1, ""); }, 1, 10, ""},
      {"total 0", [](Tache& t) { t.avancer(1, std::nullopt, 0); }, 1, 0, "début"},
      {"negative total kept", [](Tache& t) { t.avancer(1, std::nullopt, -3); }, 1, -3, "début"},
      {"beyond total", [](Tache& t) { t.avancer(25); }, 25, 10, "début"},
      {"negative n", [](Tache& t) { t.avancer(-2); }, -2, 10, "début"},
      {"everything", [](Tache& t) { t.avancer(4, "Fin", 40); }, 4, 40, "Fin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new task, since the call changes it and the expected values start from 0 of
    // 10.
    Tache t("s", 10, "début");
    c.call(t);
    EXPECT_EQ(t.fait(), c.fait);
    EXPECT_EQ(t.total(), c.total);
    EXPECT_EQ(t.etape(), c.etape);
  }
}

TEST(Tache, AvancerOnCancelledTaskThrowsAndChangesNothing) {
  Tache t("s", 10, "avant");
  t.avancer(2);
  t.annuler();
  t.annuler();  // a second call has no further effect
  EXPECT_TRUE(t.annulee());
  // The cancellation check comes before any change: the counter stays at 2 instead of going to 7,
  // and the label and total given with the call are dropped too.
  EXPECT_THROW(t.avancer(5, "après", 99), Annulee);
  EXPECT_EQ(t.fait(), 2);
  EXPECT_EQ(t.total(), 10);
  EXPECT_EQ(t.etape(), "avant");
  // The exception carries no text of its own; the message "Annulé." shown for a cancelled task is
  // set when the task ends.
  EXPECT_STREQ(Annulee().what(), "");
}

TEST(Tache, ConcurrentStepsAreNeverLost) {
  Tache t("s", 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&t] {
      for (int k = 0; k < 2000; ++k) t.avancer(1);
    });
  }
  for (auto& f : threads) f.join();
  // Four threads of 2000 steps make 8000. An unguarded read and write of the counter could lose
  // steps and leave a smaller sum.
  EXPECT_EQ(t.fait(), 8000);
}

// ---- Running tasks ----

TEST(Lancer, CompletedWorkStoresItsResult) {
  auto t = lancer("test-ok", 3, [](Tache& task) {
    task.avancer(1, "un");
    task.avancer(2, "trois");
    return Result(Counted{3, "Fête"});
  }, "départ");
  // Nothing below holds until the work has ended, so the test stops here if it has not.
  ASSERT_TRUE(wait_finished(*t));
  EXPECT_EQ(t->erreur(), "");
  EXPECT_EQ(result_as<Counted>(*t), (Counted{3, "Fête"}));
  const State etat = t->etat();
  EXPECT_TRUE(etat.fini);
  EXPECT_EQ(etat.fait, 3);
  EXPECT_EQ(etat.etape, "trois");
  EXPECT_EQ(etat.progress.percent, 100);
  ASSERT_NE(std::any_cast<Counted>(&etat.resultat), nullptr);
  EXPECT_EQ(std::any_cast<Counted>(etat.resultat).name, "Fête");
  // A finished task can still be found by its id, and the lookup gives the very same object, not a
  // copy.
  EXPECT_EQ(trouver(t->id()), t);
}

TEST(Lancer, ZeroTotalShowsHundredPercentOnceFinished) {
  // This holds the work open so that the running state can be read first. The work uses it by
  // reference, so the test waits for the end of the task before leaving the scope.
  std::atomic<bool> release{false};
  auto t = lancer("test-total-nul", -5, [&](Tache&) {
    while (!release) std::this_thread::sleep_for(1ms);
    return Result();
  });
  EXPECT_EQ(t->etat().total, 0);
  // With a total of 0 there is no ratio to compute, so only the end of the task moves the figure,
  // from 0 straight to 100.
  EXPECT_EQ(t->etat().progress.percent, 0);
  release = true;
  ASSERT_TRUE(wait_finished(*t));
  EXPECT_EQ(t->etat().progress.percent, 100);
  EXPECT_FALSE(t->etat().progress.remaining_s);
}

TEST(Lancer, WorkFailuresEndInErreur) {
  // The type is local to the test body, so its full name carries several enclosing scopes; the
  // error text is expected to hold only the last part.
  struct SilentError : std::runtime_error {
    SilentError() : std::runtime_error("") {}
  };
  struct Case {
    const char* name;
    Work travail;
    std::string erreur;
  };
  // A failure never leaves the task's thread: it becomes the text in erreur(). The message comes
  // first, then the bare type name if it is empty, then a fixed text for a thrown value that is no
  // exception. Annulee gives "Annulé." even if nobody called annuler.
  const Case cases[] = {
      {"French refusal reaches the page",
       [](Tache&) -> Result { throw std::runtime_error("Une mesure est déjà en cours."); },
       "Une mesure est déjà en cours."},
      {"empty message gives the type name",
       [](Tache&) -> Result { throw SilentError(); }, "SilentError"},
      {"standard type without message",
       [](Tache&) -> Result { throw std::out_of_range(""); }, "out_of_range"},
      {"not an exception", [](Tache&) -> Result { throw 42; }, "Erreur inconnue."},
      {"Annulee raised by the work", [](Tache&) -> Result { throw Annulee(); }, "Annulé."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = lancer("test-echec", 1, c.travail);
    ASSERT_TRUE(wait_finished(*t));
    EXPECT_EQ(t->erreur(), c.erreur);
    EXPECT_FALSE(t->resultat().has_value());
  }
}

TEST(Lancer, CancellingRunningTaskEndsItAsCancelled) {
  auto t = lancer("test-annuler", 0, [](Tache& task) -> Result {
    for (;;) {
      task.avancer(1);
      std::this_thread::sleep_for(1ms);
    }
  });
  // Waiting for a first step makes sure that the cancellation reaches a work already under way.
  ASSERT_TRUE(wait_until([&] { return t->fait() > 0; }));
  // The next avancer throws Annulee inside the work, which does not catch it, and so the endless
  // loop ends.
  t->annuler();
  ASSERT_TRUE(wait_finished(*t));
  const State etat = t->etat();
  EXPECT_EQ(etat.erreur, "Annulé.");
  EXPECT_FALSE(etat.resultat.has_value());
  EXPECT_TRUE(etat.fini);
  EXPECT_TRUE(etat.annulee);
}

TEST(Lancer, WorkThatNeverChecksCompletesWithAnnuleeTrue) {
  std::atomic<bool> release{false};
  auto t = lancer("test-sourd", 1, [&](Tache&) {
    while (!release) std::this_thread::sleep_for(1ms);
    return Result(std::string("fini quand même"));
  });
  // The work is still held by release, so the flag is raised before it can end. As it never calls
  // avancer, nothing throws: it runs to its return and its result is kept.
  t->annuler();
  release = true;
  ASSERT_TRUE(wait_finished(*t));
  EXPECT_EQ(t->erreur(), "");
  EXPECT_EQ(result_as<std::string>(*t), "fini quand même");
  EXPECT_TRUE(t->annulee());
}

TEST(Lancer, CancellingFinishedTaskChangesOnlyAnnulee) {
  auto t = lancer("test-fini", 2, [](Tache& task) {
    task.avancer(2, "fin");
    return Result(7);
  });
  ASSERT_TRUE(wait_finished(*t));
  // The state is a snapshot, so it still shows annulee as false after the call below.
  const State before = t->etat();
  t->annuler();
  const State after = t->etat();
  EXPECT_FALSE(before.annulee);
  EXPECT_TRUE(after.annulee);
  for (const State* e : {&before, &after}) {
    SCOPED_TRACE(e == &before ? "before" : "after");
    EXPECT_EQ(e->id, t->id());
    EXPECT_EQ(e->total, 2);
    EXPECT_EQ(e->fait, 2);
    EXPECT_EQ(e->etape, "fin");
    EXPECT_EQ(e->progress.percent, 100);
    EXPECT_FALSE(e->progress.remaining_s);
    EXPECT_TRUE(e->fini);
    EXPECT_EQ(e->erreur, "");
    ASSERT_NE(std::any_cast<int>(&e->resultat), nullptr);
    EXPECT_EQ(std::any_cast<int>(e->resultat), 7);
  }
}

TEST(Lancer, ElapsedTimeKeepsGrowingAfterTheEnd) {
  auto t = lancer("test-ecoule", 0, nothing);
  ASSERT_TRUE(wait_finished(*t));
  // Elapsed time runs up to the moment of reading and does not stop with the work, so a finished
  // task read at 0.04 s shows 0.0 and read again at 0.19 s shows 0.2.
  const double first_value = t->etat().progress.elapsed_s;
  // 150 ms is more than one rounding step of 0.1 s.
  std::this_thread::sleep_for(150ms);
  const double second = t->etat().progress.elapsed_s;
  EXPECT_GT(second, first_value);
}

TEST(Lancer, ThreadBearsKindAndIdAndRunsAtBackgroundPriority) {
  // Names and priorities belong to the thread that asks, so the work reads them itself and hands
  // them back as its result.
  struct Seen {
    std::string name;
    std::string system_name;
    bool idle = false;
    // The system call also gives -1 when it fails, so neither a failure nor an unset field can
    // pass for the expected value.
    long io_priority = -1;
  };
  auto t = lancer("mesure", 0, [](Tache&) {
    char system_name[16] = {};
    pthread_getname_np(pthread_self(), system_name, sizeof system_name);
    // Who 1 is the calling thread; the class is above the 13 bits of the level.
    return Result(Seen{thread_name(), system_name, sched_getscheduler(0) == SCHED_IDLE, ::syscall(SYS_ioprio_get, 1, 0)});
  });
  ASSERT_TRUE(wait_finished(*t));
  ASSERT_EQ(t->erreur(), "");
  const std::string expected = "mesure-" + t->id();
  const Seen seen = result_as<Seen>(*t);
  EXPECT_EQ(seen.name, expected);
  // Linux keeps 15 characters of a thread name and a closing null. "mesure-" and the id make 19,
  // so the system name ends after the eighth digit of the id, while thread_name() gives it whole.
  EXPECT_EQ(seen.system_name, expected.substr(0, 15));
  EXPECT_TRUE(seen.idle);
  EXPECT_EQ(seen.io_priority, 3 << 13);  // the idle class, level 0
  EXPECT_EQ(thread_name(), "");  // the test's own thread is no task thread
}

TEST(Lancer, ThreadKeepsTheStartersPriorityWhenAsked) {
  const auto policy_of = [](Tache&) { return Result(sched_getscheduler(0)); };
  auto kept = lancer("test-priorite", 0, policy_of, "", Priority::kUnchanged);
  auto lowered = lancer("test-priorite", 0, policy_of);
  ASSERT_TRUE(wait_finished(*kept));
  ASSERT_TRUE(wait_finished(*lowered));
  // An unchanged thread inherits the policy of the one that called lancer, so the test compares it
  // with its own policy instead of a fixed value.
  EXPECT_EQ(result_as<int>(*kept), sched_getscheduler(0));
  EXPECT_EQ(result_as<int>(*lowered), SCHED_IDLE);
}

TEST(Lancer, ThreadThatCannotStartEndsAsFailed) {
  // While this object lives, lancer starts threads through the given function. It throws the error
  // std::thread gives when the system has no thread to spare.
  ScopedThreadStarter failing([](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  bool called = false;
  auto t = lancer("test-sans-fil", 5, [&](Tache&) {
    called = true;
    return Result();
  });
  // The failure does not reach the caller: lancer still returns a task, already ended, with the
  // reason in erreur().
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->fini());
  EXPECT_FALSE(called);
  // Searching backwards from position 0 can only match at the start, so this tests the prefix; the
  // next check wants a reason after it.
  EXPECT_EQ(t->erreur().rfind("Impossible de démarrer la tâche : ", 0), 0u) << t->erreur();
  EXPECT_GT(t->erreur().size(), std::string("Impossible de démarrer la tâche : ").size());
  // The failed task is registered like any other, but being finished it does not count as running.
  EXPECT_EQ(trouver(t->id()), t);
  EXPECT_EQ(en_cours("test-sans-fil"), nullptr);
}

TEST(Lancer, ScopedStarterRestoresTheRealOne) {
  {
    // The inner scope ends the replacement, so the launch after it must again get a real thread.
    int starts = 0;
    ScopedThreadStarter counting([&](std::function<void()> body) {
      ++starts;
      // Joined, so the task has ended when lancer returns; never run on the test's own
      // thread, which the body would move to background priority.
      std::thread(std::move(body)).join();
    });
    auto t = lancer("test-synchrone", 0, nothing);
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(t->fini());
  }
  auto t = lancer("test-reel", 0, [](Tache&) { return Result(thread_name()); });
  ASSERT_TRUE(wait_finished(*t));
  EXPECT_EQ(result_as<std::string>(*t), "test-reel-" + t->id());
}

// ---- Finding tasks ----

TEST(Trouver, UnknownIdGivesNothing) {
  EXPECT_EQ(trouver("000000000000"), nullptr);
  EXPECT_EQ(trouver(""), nullptr);
}

TEST(EnCours, GivesFirstRunningTaskOfTheKind) {
  // This ended task stays in the registry ahead of the others, so en_cours has to pass over it.
  auto finished = lancer("test-en-cours", 0, nothing);
  ASSERT_TRUE(wait_finished(*finished));
  EXPECT_EQ(en_cours("test-en-cours"), nullptr);

  auto first = lancer("test-en-cours", 0, until_cancelled);
  auto second = lancer("test-en-cours", 0, until_cancelled);
  auto other = lancer("test-autre-sorte", 0, until_cancelled);
  // Two tasks of the kind are running, and the one launched first is given; once it ends, the
  // second takes its place.
  EXPECT_EQ(en_cours("test-en-cours"), first);
  EXPECT_EQ(en_cours("test-autre-sorte"), other);
  EXPECT_EQ(en_cours("test-aucune"), nullptr);

  first->annuler();
  ASSERT_TRUE(wait_finished(*first));
  EXPECT_EQ(en_cours("test-en-cours"), second);

  // Both are ended here because a running task is never pruned and would upset the tests that
  // follow.
  second->annuler();
  other->annuler();
  ASSERT_TRUE(wait_finished(*second));
  ASSERT_TRUE(wait_finished(*other));
  EXPECT_EQ(en_cours("test-en-cours"), nullptr);
}

// ---- Pruning ----

// Every task left by earlier tests must have ended, so that only this test's tasks
// decide what the pruning keeps.
void wait_registry_finished() {
  ASSERT_TRUE(wait_until([] {
    const auto all = registered_tasks();
    return std::all_of(all.begin(), all.end(), [](const auto& t) { return t->fini(); });
  }));
}

// The ids come out in registry order, so comparing the lists also checks the order of launch.
std::vector<std::string> ids(const std::vector<std::shared_ptr<Tache>>& task_list) {
  std::vector<std::string> out;
  for (const auto& t : task_list) out.push_back(t->id());
  return out;
}

TEST(Prune, KeepsTheTwentyMostRecentFinishedTasks) {
  wait_registry_finished();
  std::vector<std::shared_ptr<Tache>> created;
  for (int i = 0; i < 25; ++i) {
    created.push_back(lancer("test-elagage", 0, nothing));
    ASSERT_TRUE(wait_finished(*created.back()));
  }
  auto last = lancer("test-elagage", 0, nothing);
  ASSERT_TRUE(wait_finished(*last));

  std::vector<std::string> expected_ids;
  // Pruning takes place at a launch and counts only the tasks finished by then. At the last launch
  // the 20 newest of created, indexes 5 to 24, remain, and the new task comes on top, which makes
  // 21.
  for (std::size_t i = 5; i < created.size(); ++i) expected_ids.push_back(created[i]->id());
  expected_ids.push_back(last->id());
  EXPECT_EQ(ids(registered_tasks()), expected_ids);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(trouver(created[i]->id()), nullptr);
  EXPECT_EQ(trouver(created[5]->id()), created[5]);
}

TEST(Prune, NeverDropsARunningTask) {
  wait_registry_finished();
  auto old = lancer("test-elagage-long", 0, until_cancelled);
  std::vector<std::shared_ptr<Tache>> created;
  for (int i = 0; i < 24; ++i) {
    created.push_back(lancer("test-elagage", 0, nothing));
    ASSERT_TRUE(wait_finished(*created.back()));
  }
  // The pruning is over when lancer returns, so the checks need not wait for this task to end.
  auto last = lancer("test-elagage", 0, nothing);

  // The running task is the oldest and does not count towards the twenty. Of the 24 finished ones
  // the first 4 go, leaving 1 + 20 + 1 = 22.
  std::vector<std::string> expected_ids{old->id()};
  for (std::size_t i = 4; i < created.size(); ++i) expected_ids.push_back(created[i]->id());
  expected_ids.push_back(last->id());
  EXPECT_EQ(ids(registered_tasks()), expected_ids);
  EXPECT_EQ(registered_tasks().size(), 22u);
  EXPECT_EQ(trouver(old->id()), old);

  old->annuler();
  ASSERT_TRUE(wait_finished(*old));
  ASSERT_TRUE(wait_finished(*last));
}

// ---- Worker count and background priority ----

TEST(Coeurs, CountFollowsProcessorsMemoryAndCap) {
  constexpr std::uint64_t G = GO;
  struct Case {
    long processors;
    std::uint64_t memory;
    const char* cap_text;
    int expected;
  };
  // Without a cap, 10 processors and 8 G give 4 workers. A cap of "2" lowers that, while "12"
  // cannot raise it. Blanks around the number and a plus sign are accepted; text that is not a
  // whole number of at least 1 is ignored and leaves 4.
  const Case cases[] = {
      {8, 16 * G, nullptr, 4},
      {10, 8 * G, nullptr, 4},   // memory allows 4
      {4, 3 * G, nullptr, 1},    // memory allows 1
      {1, 64 * G, nullptr, 1},   // one processor
      {64, 0, nullptr, 1},       // memory unknown
      {0, 16 * G, nullptr, 1},   // processors unknown
      {-1, 16 * G, nullptr, 1},
      {16, 1 * G, nullptr, 1},   // less than one share still gives one worker
      {10, 8 * G, "2", 2},
      {10, 8 * G, " 3 ", 3},
      {10, 8 * G, "\t+3\n", 3},
      {10, 8 * G, "12", 4},      // the cap only lowers
      {10, 8 * G, "0", 4},
      {10, 8 * G, "-3", 4},
      {10, 8 * G, "2.5", 4},
      {10, 8 * G, "", 4},
      {10, 8 * G, "deux", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.processors << " processors, " << c.memory
                                    << " bytes, cap " << (c.cap_text ? c.cap_text : "unset"));
    EXPECT_EQ(cores_for(c.processors, c.memory, c.cap_text), c.expected);
  }
}

TEST(Coeurs, ReadsTheCapAtEachCall) {
  {
    testing_support::ScopedEnv cap("QUILLMARSH_COEURS", "1");
    // The cap can only lower the count and the count is at least 1, so this holds on any machine.
    EXPECT_EQ(coeurs(), 1);
  }
  {
    testing_support::ScopedEnv cap("QUILLMARSH_COEURS", nullptr);
    // Without a cap the count depends on the machine, so only the lower bound can be checked.
    EXPECT_GE(coeurs(), 1);
  }
}

TEST(BassePriorite, MovesOnlyTheCallingThreadToBackground) {
  int before = -1, after = -1, again = -1;
  // The call changes the thread that makes it, so it runs on a thread of its own. The plain
  // variables are read only after the join.
  std::thread thread([&] {
    before = sched_getscheduler(0);
    basse_priorite();
    after = sched_getscheduler(0);
    // A second call on a thread already in the background leaves it there.
    basse_priorite();
    again = sched_getscheduler(0);
  });
  thread.join();
  EXPECT_EQ(before, SCHED_OTHER);
  EXPECT_EQ(after, SCHED_IDLE);
  EXPECT_EQ(again, SCHED_IDLE);
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

}  // namespace
}  // namespace tessera::tache
