// The filing tasks' launches, one task of a kind at a time: a running task of the kind is
// given back without starting another, a task of another kind does not count, a finished
// one no longer counts, and a start that fails passes its failure and starts nothing. Task
// threads are held by the test's starter and run when it says.
#include "services/filing_tasks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace tache = tessera::tache;

// Holds the task threads' bodies until the test runs them.
struct HeldThreads {
  std::vector<std::function<void()>> bodies;
  tache::ScopedThreadStarter starter{[this](std::function<void()> body) { bodies.push_back(std::move(body)); }};
  void run_all() {
    auto held = std::move(bodies);
    bodies.clear();
    for (auto& body : held) body();
  }
};

// A start that registers a task of `kind`, counting its calls.
std::function<std::shared_ptr<tache::Tache>()> counted_start(const std::string& kind, int& calls) {
  return [kind, &calls] {
    ++calls;
    return tache::lancer(kind, 1, [](tache::Tache&) { return tache::Result(); });
  };
}

TEST(FilingLaunches, ARunningTaskOfTheKindIsGivenBackUntilItEnds) {
  HeldThreads threads;
  services::FilingLaunches launches;
  const std::string kind = "essai-lancement-seul";
  int calls = 0;
  const auto first = launches.launch_alone(kind, counted_start(kind, calls));
  ASSERT_TRUE(first.started);
  ASSERT_NE(first.task, nullptr);
  EXPECT_EQ(first.task->sorte(), kind);
  EXPECT_EQ(calls, 1);

  const auto second = launches.launch_alone(kind, counted_start(kind, calls));
  EXPECT_FALSE(second.started);
  EXPECT_EQ(second.task, first.task);
  EXPECT_EQ(calls, 1);

  // Another kind runs beside it.
  int other_calls = 0;
  const auto other = launches.launch_alone(kind + "-autre", counted_start(kind + "-autre", other_calls));
  EXPECT_TRUE(other.started);
  EXPECT_EQ(other_calls, 1);

  threads.run_all();
  ASSERT_TRUE(first.task->fini());
  const auto third = launches.launch_alone(kind, counted_start(kind, calls));
  EXPECT_TRUE(third.started);
  EXPECT_NE(third.task, first.task);
  EXPECT_EQ(calls, 2);
  threads.run_all();
}

TEST(FilingLaunches, AStartThatFailsPassesItsFailureAndStartsNothing) {
  HeldThreads threads;
  services::FilingLaunches launches;
  const std::string kind = "essai-lancement-refuse";
  EXPECT_THROW(
      launches.launch_alone(kind, []() -> std::shared_ptr<tache::Tache> { throw std::runtime_error("refusé"); }),
      std::runtime_error);
  EXPECT_EQ(tache::en_cours(kind), nullptr);
  int calls = 0;
  EXPECT_TRUE(launches.launch_alone(kind, counted_start(kind, calls)).started);
  EXPECT_EQ(calls, 1);
  threads.run_all();
}

}  // namespace
