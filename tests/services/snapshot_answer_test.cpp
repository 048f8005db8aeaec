// The answer kept per collection snapshot: made once from the snapshot read, given again
// while the collection read is that snapshot; when another one is read, the kept answer is
// given while one rebuild waits aside, and that rebuild keeps the kept answer, making
// nothing, when it reads the kept snapshot again (the collection was only being read
// again). Rebuilds wait in the test's aside seam until the test runs them.
#include "services/snapshot_answer.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using tessera::rekordbox::Library;
using PerSnapshot = services::SnapshotAnswer<int>;

class KeptPerSnapshot : public ::testing::Test {
 protected:
  KeptPerSnapshot()
      : reads_(std::make_shared<const services::SnapshotReads>(services::SnapshotReads{
            [this] {
              ++readings_;
              return read_;
            },
            [this] { return latest_; }, [this](std::function<void()> work) { asides_.push_back(std::move(work)); }})) {}

  // The answer, made as the number of snapshots made so far.
  PerSnapshot::Pointer get() {
    return answer_.get(
        reads_,
        [this](const std::shared_ptr<const Library>& library) {
          made_from_.push_back(library);
          return static_cast<int>(made_from_.size());
        },
        [](std::exception_ptr) { ADD_FAILURE() << "no rebuild fails here"; });
  }
  void run_asides() {
    for (auto& work : asides_) std::thread(work).join();
    asides_.clear();
  }

  std::shared_ptr<const Library> first_ = std::make_shared<const Library>();
  std::shared_ptr<const Library> second_ = std::make_shared<const Library>();
  std::shared_ptr<const Library> read_ = first_;    // what a reading gives
  std::shared_ptr<const Library> latest_ = first_;  // the collection already read, or none
  int readings_ = 0;
  std::vector<std::shared_ptr<const Library>> made_from_;
  std::vector<std::function<void()>> asides_;
  std::shared_ptr<const services::SnapshotReads> reads_;
  PerSnapshot answer_;
};

TEST_F(KeptPerSnapshot, TheSameSnapshotIsMadeOnceAndAChangedOneAnsweredTheKeptWhileOneRebuildRuns) {
  const auto first = get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->library, first_);
  EXPECT_EQ(first->value, 1);
  EXPECT_EQ(get(), first);
  EXPECT_EQ(readings_, 1);
  EXPECT_TRUE(asides_.empty());

  read_ = latest_ = second_;
  EXPECT_EQ(get(), first);
  EXPECT_EQ(get(), first);
  ASSERT_EQ(asides_.size(), 1u);
  EXPECT_EQ(readings_, 1);
  run_asides();
  const auto second = get();
  EXPECT_EQ(second->library, second_);
  EXPECT_EQ(second->value, 2);
  EXPECT_EQ(made_from_, (std::vector<std::shared_ptr<const Library>>{first_, second_}));
  EXPECT_TRUE(asides_.empty());
}

TEST_F(KeptPerSnapshot, ARebuildThatReadsTheKeptSnapshotAgainKeepsItsAnswer) {
  const auto first = get();
  latest_ = nullptr;  // being read again
  EXPECT_EQ(get(), first);
  ASSERT_EQ(asides_.size(), 1u);
  run_asides();
  EXPECT_EQ(readings_, 2);
  latest_ = first_;
  EXPECT_EQ(get(), first);
  EXPECT_EQ(made_from_.size(), 1u);
  EXPECT_TRUE(asides_.empty());
}

}  // namespace
