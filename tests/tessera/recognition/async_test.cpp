/*
 * Checks the coroutine loop mostly by its clock. Loop(true) runs on virtual time, so sleeping
 * costs no real time and the tests can assert exact readings of now(). A coroutine goes into
 * Loop::run, and the test then looks at its result or exception, at what the tasks recorded, and
 * at what happens to a task still suspended when its loop is destroyed.
 */
#include "tessera/recognition/async.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace tessera::recognition::async;

Task<int> after(double seconds, int value, std::vector<std::string>* log = nullptr) {
  co_await tessera::recognition::async::sleep(seconds);
  if (log) log->push_back("woke " + std::to_string(value));
  co_return value;
}

Task<int> limited(double work, double limit) {
  auto task = with_timeout(after(work, 7), limit);
  co_return co_await task;
}

TEST(Loop, ATimeLimitCancelsTheWaitingTaskWithoutMovingTheClockFurther) {
  Loop loop(true);
  EXPECT_EQ(loop.run(limited(5, 10)), 7);
  EXPECT_DOUBLE_EQ(loop.now(), 5);
  Loop other(true);
  EXPECT_THROW(other.run(limited(1000, 45)), TimedOut);
  // The cancelled sleep left no timer behind: the clock stopped at the limit.
  EXPECT_DOUBLE_EQ(other.now(), 45);
}

Task<std::vector<int>> queue_up(Semaphore* s, std::vector<int>* order) {
  std::vector<Spawned<int>> tasks;
  for (int i = 0; i < 4; ++i) {
    // The lambda captures nothing and takes its state as parameters: these are copied into the
    // coroutine frame, while captures would stay in a temporary closure that is gone when the task
    // resumes.
    tasks.push_back(spawn([](Semaphore* sem, std::vector<int>* o, int id) -> Task<int> {
      co_await sem->acquire();
      // Permit gives back at scope end what acquire() obtained, so it spans the sleep. With one
      // permit the four 1 s sleeps run in turn and the clock ends at 4.
      Permit permit(*sem);
      o->push_back(id);
      co_await tessera::recognition::async::sleep(1);
      co_return id;
    }(s, order, i)));
  }
  std::vector<int> out;
  for (auto& t : tasks) {
    auto waiting = ended(t);
    co_await waiting;
    out.push_back(t.take());
  }
  co_return out;
}

TEST(Semaphore, PermitsGoFirstComeFirstServed) {
  Loop loop(true);
  Semaphore s(1);
  std::vector<int> order;
  EXPECT_EQ(loop.run(queue_up(&s, &order)), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_DOUBLE_EQ(loop.now(), 4);
}

Task<int> from_thread() {
  auto waiting = in_thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 42;
  });
  co_return co_await waiting;
}

TEST(Loop, AWorkerThreadsResultComesBackOnTheLoop) {
  Loop loop(true);
  EXPECT_EQ(loop.run(from_thread()), 42);
  EXPECT_DOUBLE_EQ(loop.now(), 0);  // a virtual clock waits for workers, it does not jump
}

TEST(Loop, ClosingTheLoopUnwindsTasksStillWaiting) {
  std::vector<std::string> log;
  bool unwound = false;
  {
    Loop loop(true);
    auto forever = [](bool* flag) -> Task<int> {
      struct Mark {
        bool* f;
        ~Mark() { *f = true; }
      } mark{flag};
      co_await tessera::recognition::async::sleep(1e9);
      co_return 0;
    };
    loop.run([](Task<int> t) -> Task<int> {
      auto s = spawn(std::move(t));
      (void)s;
      co_return 1;
    }(forever(&unwound)));
    // run() returned while the spawned task was still asleep, so its frame and Mark are alive
    // until the loop is destroyed.
    EXPECT_FALSE(unwound);
  }
  EXPECT_TRUE(unwound);
}

}  // namespace
