// The kept answer when a build fails or meets another request, over a plain number: a
// first build that fails fails its request, and the next request (or one that waited for
// it) builds again instead of waiting for ever; a rebuild aside that fails is reported and
// leaves the kept answer served and the way open to the next rebuild, as does a rebuild
// that could not be started; a change met while the kept answer is judged starts no second
// rebuild. Rebuilds wait in the test's aside seam until the test runs them. The log line
// of a failed rebuild, with and without a message. After a write of the application, the
// next request waits for a build begun after it, never for one begun before.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "services/kept_answer.hpp"
#include "tessera/online/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using Kept = services::KeptAnswer<int>;

// Long enough never to end a sound run; only a request that never meets the build it
// should wait for reaches it.
constexpr auto kPatience = 30s;
using Pointer = Kept::Pointer;

std::string message_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  }
}

class KeptAnswerFailures : public ::testing::Test {
 protected:
  Kept::Aside aside() {
    return [this](std::function<void()> work) { asides_.push_back(std::move(work)); };
  }
  Kept::Failed failed() {
    return [this](std::exception_ptr failure) { failures_.push_back(message_of(failure)); };
  }
  // A build of `value` that notes the kept answer it was handed.
  Kept::Build answering(int value) {
    return [this, value](const Pointer& kept) {
      handed_.push_back(kept);
      return std::make_shared<const int>(value);
    };
  }
  static Kept::Build failing(const std::string& message) {
    return [message](const Pointer&) -> Pointer { throw std::runtime_error(message); };
  }
  // A request that would wait for a build nobody ends fails instead of hanging the test.
  static Kept::Waiting never_waits() {
    return [] { throw std::logic_error("waits for a build that never ends"); };
  }
  Pointer get(bool fresh, const Kept::Build& build) {
    return kept_.get([fresh](const int&) { return fresh; }, build, aside(), failed(), never_waits());
  }
  // Runs the rebuild waiting in the seam at `index` on a thread of its own.
  void run_aside(std::size_t index) { std::thread(asides_.at(index)).join(); }

  Kept kept_;
  std::vector<std::function<void()>> asides_;
  std::vector<std::string> failures_;
  std::vector<Pointer> handed_;
};

TEST_F(KeptAnswerFailures, AFirstBuildThatFailsFailsItsRequestAndTheNextBuildsAgain) {
  try {
    get(true, failing("Bibliothèque illisible."));
    ADD_FAILURE() << "the request answered without an answer";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Bibliothèque illisible.");
  }
  EXPECT_EQ(kept_.kept(), nullptr);
  EXPECT_TRUE(failures_.empty());  // the request's own failure, not a rebuild's
  const Pointer built = get(true, answering(7));
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(*built, 7);
  EXPECT_EQ(kept_.kept(), built);
  EXPECT_EQ(handed_, std::vector<Pointer>{nullptr});
  EXPECT_TRUE(asides_.empty());
}

TEST_F(KeptAnswerFailures, RequestsThatWaitedForAFirstBuildThatFailedTakeTheNextOne) {
  std::promise<void> entered;
  std::promise<void> end;
  std::shared_future<void> ended = end.get_future().share();
  auto first = std::async(std::launch::async, [&] {
    return kept_.get([](const int&) { return true; },
                     [&](const Pointer&) -> Pointer {
                       entered.set_value();
                       ended.wait();
                       throw std::runtime_error("Bibliothèque illisible.");
                     },
                     aside(), failed());
  });
  if (entered.get_future().wait_for(kPatience) != std::future_status::ready) {
    end.set_value();
    first.wait();
    FAIL() << "the first request did not build";
  }
  // Two more requests meet it: one as the routes ask, without a hook, and one that says
  // when it waits. Whichever builds next, the other takes its answer.
  const auto nine = [](const Pointer&) { return std::make_shared<const int>(9); };
  auto second = std::async(std::launch::async, [&] {
    return kept_.get([](const int&) { return true; }, nine, aside(), failed());
  });
  std::promise<void> waits;
  auto third = std::async(std::launch::async, [&] {
    return kept_.get([](const int&) { return true; }, nine, aside(), failed(), [&] { waits.set_value(); });
  });
  // It meets the first build, and waits for its end.
  const bool met = waits.get_future().wait_for(kPatience) == std::future_status::ready;
  end.set_value();
  ASSERT_TRUE(met) << "the third request did not wait for the first build";
  EXPECT_THROW(first.get(), std::runtime_error);
  const Pointer answer = second.get();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(*answer, 9);
  EXPECT_EQ(third.get(), answer);
  EXPECT_EQ(kept_.kept(), answer);
}

TEST_F(KeptAnswerFailures, ARebuildThatFailsIsReportedAndTheKeptAnswerStaysWithTheWayOpen) {
  const Pointer first = get(true, answering(1));
  EXPECT_EQ(get(false, failing("Lecture interrompue.")), first);
  ASSERT_EQ(asides_.size(), 1u);
  EXPECT_EQ(get(false, answering(5)), first);  // a rebuild runs: none more
  EXPECT_EQ(asides_.size(), 1u);
  run_aside(0);
  EXPECT_EQ(failures_, std::vector<std::string>{"Lecture interrompue."});
  EXPECT_EQ(kept_.kept(), first);
  EXPECT_EQ(get(true, answering(6)), first);
  // The next stale request starts the next rebuild, handed the kept answer.
  EXPECT_EQ(get(false, answering(2)), first);
  ASSERT_EQ(asides_.size(), 2u);
  run_aside(1);
  ASSERT_NE(kept_.kept(), nullptr);
  EXPECT_EQ(*kept_.kept(), 2);
  EXPECT_EQ(*get(true, answering(8)), 2);
  EXPECT_EQ(handed_, (std::vector<Pointer>{nullptr, first}));
}

TEST_F(KeptAnswerFailures, AReportThatFailsItselfStillOpensTheWay) {
  const Pointer first = get(true, answering(1));
  EXPECT_EQ(kept_.get([](const int&) { return false; }, failing("Lecture interrompue."), aside(),
                      [](std::exception_ptr) { throw std::runtime_error("journal plein"); }, never_waits()),
            first);
  ASSERT_EQ(asides_.size(), 1u);
  EXPECT_NO_THROW(asides_[0]());
  EXPECT_EQ(get(false, answering(2)), first);
  ASSERT_EQ(asides_.size(), 2u);
  run_aside(1);
  EXPECT_EQ(*kept_.kept(), 2);
}

TEST_F(KeptAnswerFailures, ARebuildThatCannotStartLeavesTheKeptAnswerAndTheWayOpen) {
  const Pointer first = get(true, answering(1));
  const Kept::Aside no_thread = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  EXPECT_EQ(kept_.get([](const int&) { return false; }, answering(2), no_thread, failed(), never_waits()), first);
  EXPECT_EQ(get(false, answering(3)), first);
  ASSERT_EQ(asides_.size(), 1u);
  run_aside(0);
  EXPECT_EQ(*kept_.kept(), 3);
  EXPECT_TRUE(failures_.empty());
}

TEST_F(KeptAnswerFailures, AJudgementThatFailsFailsItsRequestAndKeepsTheAnswer) {
  const Pointer first = get(true, answering(1));
  EXPECT_THROW(kept_.get([](const int&) -> bool { throw std::runtime_error("dossier disparu"); }, answering(2),
                         aside(), failed(), never_waits()),
               std::runtime_error);
  EXPECT_EQ(kept_.kept(), first);
  EXPECT_TRUE(asides_.empty());
  EXPECT_EQ(get(false, answering(3)), first);  // nothing holds the way
  EXPECT_EQ(asides_.size(), 1u);
}

// Another request meets the stale answer while this one judges it (the judging runs
// without the lock): the rebuild it started is the only one.
TEST_F(KeptAnswerFailures, ARebuildStartedWhileTheAnswerIsJudgedIsTheOnlyOne) {
  const Pointer first = get(true, answering(1));
  Pointer inner;
  const Pointer outer = kept_.get(
      [&](const int&) {
        inner = get(false, answering(2));
        return false;
      },
      answering(3), aside(), failed(), never_waits());
  EXPECT_EQ(outer, first);
  EXPECT_EQ(inner, first);
  ASSERT_EQ(asides_.size(), 1u);
  run_aside(0);
  EXPECT_EQ(*kept_.kept(), 2);
}

TEST_F(KeptAnswerFailures, ARebuildEndedWhileTheAnswerIsJudgedIsAnswered) {
  const Pointer first = get(true, answering(1));
  const Pointer outer = kept_.get(
      [&](const int&) {
        get(false, answering(2));
        run_aside(0);
        return false;
      },
      answering(3), aside(), failed(), never_waits());
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(*outer, 2);
  EXPECT_EQ(asides_.size(), 1u);
  EXPECT_EQ(kept_.kept(), outer);
}

// After a write of the application itself (counted by the world's `written`), a kept answer
// built before it and no longer fresh is never answered: the request waits for a build begun
// after the write, the one another request runs or its own, and never for one begun before.
class KeptAnswerAfterOwnWrite : public KeptAnswerFailures {
 protected:
  Kept::Written written() {
    return [this] { return writes_.load(); };
  }
  Pointer get(bool fresh, const Kept::Build& build) {
    return kept_.get([fresh](const int&) { return fresh; }, build, aside(), failed(), never_waits(), written());
  }

  std::atomic<std::uint64_t> writes_{0};
};

TEST_F(KeptAnswerAfterOwnWrite, AStaleAnswerBuiltBeforeTheWriteIsNotAnsweredTheNextBuildIs) {
  const Pointer first = get(true, answering(1));
  writes_ = 1;
  const Pointer after = get(false, answering(2));
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(*after, 2);
  EXPECT_TRUE(asides_.empty());  // built by the request itself, handed the kept answer
  EXPECT_EQ(handed_, (std::vector<Pointer>{nullptr, first}));
  EXPECT_EQ(kept_.kept(), after);
  // Built after the write: a stale one is answered at once again while one rebuild runs.
  EXPECT_EQ(get(false, answering(3)), after);
  EXPECT_EQ(asides_.size(), 1u);
}

TEST_F(KeptAnswerAfterOwnWrite, AFreshAnswerAfterTheWriteIsAnsweredAndCountsAsBuiltAfterIt) {
  const Pointer first = get(true, answering(1));
  writes_ = 1;
  EXPECT_EQ(get(true, failing("pas de calcul")), first);
  EXPECT_EQ(handed_, std::vector<Pointer>{nullptr});
  // Found fresh after the write, the kept answer stands for it: the next stale request is
  // answered at once while one rebuild runs aside.
  EXPECT_EQ(get(false, answering(2)), first);
  EXPECT_EQ(asides_.size(), 1u);
}

TEST_F(KeptAnswerAfterOwnWrite, ARebuildBegunBeforeTheWriteIsNotWaitedForAndNeverReplacesTheNewerAnswer) {
  get(true, answering(1));
  EXPECT_EQ(*get(false, answering(2)), 1);
  ASSERT_EQ(asides_.size(), 1u);  // begun before the write, waiting in its seam
  writes_ = 1;
  const Pointer after = get(false, answering(3));
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(*after, 3);
  run_aside(0);  // ends last: the answer of the build begun later stays
  EXPECT_EQ(kept_.kept(), after);
  EXPECT_EQ(*get(true, answering(4)), 3);
}

TEST_F(KeptAnswerAfterOwnWrite, ARequestMeetingTheBuildBegunAfterTheWriteWaitsForItAlone) {
  get(true, answering(1));
  writes_ = 1;
  std::promise<void> entered;
  std::promise<void> end;
  std::shared_future<void> ended = end.get_future().share();
  auto building = std::async(std::launch::async, [&] {
    return get(false, [&](const Pointer&) {
      entered.set_value();
      ended.wait();
      return std::make_shared<const int>(5);
    });
  });
  if (entered.get_future().wait_for(kPatience) != std::future_status::ready) {
    end.set_value();
    building.wait();
    FAIL() << "the first request after the write did not build";
  }
  std::promise<void> waits;
  auto second = std::async(std::launch::async, [&] {
    return kept_.get([](const int&) { return false; }, failing("a second build"), aside(), failed(),
                     [&] { waits.set_value(); }, written());
  });
  const bool met = waits.get_future().wait_for(kPatience) == std::future_status::ready;
  end.set_value();
  ASSERT_TRUE(met) << "the second request did not wait for the build begun after the write";
  const Pointer answer = building.get();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(*answer, 5);
  EXPECT_EQ(second.get(), answer);
  EXPECT_TRUE(asides_.empty());
}

TEST_F(KeptAnswerAfterOwnWrite, AWriteMetDuringTheFirstBuildIsShownByTheRequestThatWaited) {
  std::promise<void> entered;
  std::promise<void> end;
  std::shared_future<void> ended = end.get_future().share();
  auto first = std::async(std::launch::async, [&] {
    return get(true, [&](const Pointer&) {
      entered.set_value();
      ended.wait();
      return std::make_shared<const int>(1);
    });
  });
  if (entered.get_future().wait_for(kPatience) != std::future_status::ready) {
    end.set_value();
    first.wait();
    FAIL() << "the first request did not build";
  }
  writes_ = 1;  // the first build read the collection before this write
  std::promise<void> waits;
  auto second = std::async(std::launch::async, [&] {
    return kept_.get([](const int&) { return false; }, answering(2), aside(), failed(), [&] { waits.set_value(); },
                     written());
  });
  const bool met = waits.get_future().wait_for(kPatience) == std::future_status::ready;
  end.set_value();
  ASSERT_TRUE(met) << "the second request did not wait for the first build";
  EXPECT_EQ(*first.get(), 1);
  const Pointer answer = second.get();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(*answer, 2);
  EXPECT_EQ(kept_.kept(), answer);
}

TEST_F(KeptAnswerAfterOwnWrite, ABuildAfterTheWriteThatFailsFailsItsRequestAndTheNextBuildsAgain) {
  const Pointer first = get(true, answering(1));
  writes_ = 1;
  EXPECT_THROW(get(false, failing("Bibliothèque illisible.")), std::runtime_error);
  EXPECT_EQ(kept_.kept(), first);
  EXPECT_TRUE(failures_.empty());  // the request's own failure, not a rebuild's
  const Pointer after = get(false, answering(6));
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(*after, 6);
  EXPECT_TRUE(asides_.empty());
}

// The same failure function serves every rebuild: each failure is its own line, on the
// logger named, with the failure's message when it has one.
TEST(LoggedFailure, EachFailureIsOneLineOnItsLoggerWithItsMessage) {
  const testing_support::LogCapture log;
  const auto failed = services::logged_failure("health", "Bilan de santé non rafraîchi");
  failed(std::make_exception_ptr(std::runtime_error("Lecture interrompue.")));
  failed(std::make_exception_ptr(7));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"health: Bilan de santé non rafraîchi : Lecture interrompue.",
                                                   "health: Bilan de santé non rafraîchi."}));
}

}  // namespace
