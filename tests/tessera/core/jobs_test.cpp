/*
 * Exercises a job's event log, the streams that read it, the store that hands out jobs, and the
 * server-sent event text made from them. A stream is pulled item by item: it gives events by index
 * from a chosen start, an item without index when a wait brings nothing to hand out, and nothing
 * more once the job is finished and read. Tests on one thread pull with a short heartbeat. Those
 * that need a blocked reader use Reader with a very long one, so that only a wake-up can explain
 * an item arriving in time.
 */
#include "tessera/core/jobs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "support/eventually.hpp"

namespace tessera::jobs {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Short enough to keep tests fast, long enough to be a real wait.
constexpr double kShortHeartbeat = 0.05;
// Long enough that a reader which gets an item before it has only been woken up: beyond
// every wait of these tests.
constexpr double kLongHeartbeat = 600.0;
constexpr std::chrono::milliseconds kDeadline = testing_support::kPatience;

// n is the event's own index wherever events are added in order from 0, so an item can be checked
// against the index it carries.
ordered_json event_of(int n) { return ordered_json{{"type", "progress"}, {"n", n}}; }

// Events get the indices 0 to count - 1. Without finish(), a stream that has read them all gives
// heartbeats instead of ending.
std::shared_ptr<Job> job_with(int count, bool finished) {
  auto job = std::make_shared<Job>("abcdef012345");
  for (int i = 0; i < count; ++i) job->add(event_of(i));
  if (finished) job->finish();
  return job;
}

bool is_hex12(const std::string& s) {
  return s.size() == 12 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Pulls a stream to its end on the calling thread, keeping heartbeats as index -1.
std::vector<long> indices_to_end(Stream s) {
  // This returns only once the job is finished: on a running one, heartbeats would keep the loop
  // going.
  std::vector<long> out;
  while (auto item = s.next()) out.push_back(item->index ? static_cast<long>(*item->index) : -1);
  return out;
}

// Pulls a stream of `job` on a thread of its own and records what it hands out. Finishes
// the job when it goes, so that a failed test never leaves its reader waiting.
class Reader {
 public:
  // The stream is created in the capture, on the constructing thread, so its start is settled
  // before the new thread runs. The lambda is mutable because pulling changes the stream it owns.
  Reader(std::shared_ptr<Job> job, std::int64_t since, double heartbeat)
      : job_(std::move(job)),
        thread_([this, s = job_->stream(since, heartbeat)]() mutable { read_all(s); }) {}
  // Finishing comes before the join: the other way round, a reader waiting on the long heartbeat
  // would hold the join for up to ten minutes. Tests that have already finished the job are
  // unaffected, as a second finish() does no harm.
  ~Reader() {
    job_->finish();
    thread_.join();
  }

  // Waits until `n` items have come (true) or the deadline passed (false).
  bool wait_items(std::size_t n, std::chrono::milliseconds deadline = kDeadline) {
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, deadline, [&] { return items_.size() >= n; });
  }
  // Once this is true the list of items no longer changes, because the thread returns right after
  // setting the flag.
  bool wait_finished() {
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, kDeadline, [&] { return finished_; });
  }
  // True once the reader has asked for its `n`-th item (counting from 1).
  bool wait_asked(std::size_t n) {
    // The count goes up just before next() is called, so this shows that the reader is about to
    // wait, not that it already does. Tests therefore pause a little longer or repeat their
    // wake-up.
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, kDeadline, [&] { return asked_ >= n; });
  }
  // Returns a copy made under the lock, since the thread may still be appending.
  std::vector<Item> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  void read_all(Stream& s) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        ++asked_;
      }
      cond_.notify_all();
      // Called without the lock: next() can block for a whole heartbeat, and the test thread must
      // be able to look at the counters meanwhile.
      auto item = s.next();
      {
        std::lock_guard lock(mutex_);
        if (!item) {
          finished_ = true;
        } else {
          // Moving the contents out leaves the optional itself engaged, so the test for the end
          // below still tells an item from the end.
          items_.push_back(std::move(*item));
        }
      }
      cond_.notify_all();
      if (!item) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Item> items_;
  std::size_t asked_ = 0;
  bool finished_ = false;
  std::shared_ptr<Job> job_;
  // Declared last because members are initialised in this order: the thread starts at once and
  // uses the mutex, the condition and the lists, which must exist by then.
  std::thread thread_;
};

// Leaves time for a reader that has asked for an item to reach its wait.
void let_it_wait() { std::this_thread::sleep_for(50ms); }

// ---- Job ----

TEST(Job, NewJobIsRunningWithNoEvents) {
  const double before = wall_clock_now();
  auto job = std::make_shared<Job>("0123456789ab");
  const double after = wall_clock_now();
  EXPECT_EQ(job->id(), "0123456789ab");
  EXPECT_GE(job->created(), before);
  EXPECT_LE(job->created(), after);
  EXPECT_FALSE(job->done());
  EXPECT_EQ(job->size(), 0u);
  job->finish();
  // A second finish() is allowed and changes nothing.
  job->finish();
  EXPECT_TRUE(job->done());
}

TEST(Stream, FinishedJobHandsOutEverythingFromSinceThenEnds) {
  struct Case {
    const char* name;
    int evenements;
    std::int64_t since;
    std::vector<long> expected;
  };
  // Indices are positions in the job's whole log, not counted from the start asked for: starting
  // at 1 with three events gives 1 and 2. A negative start counts as 0, and one at or past the end
  // gives nothing, up to the largest 64-bit value.
  const Case cases[] = {
      {"from the start", 3, 0, {0, 1, 2}},
      {"negative since starts at 0", 2, -3, {0, 1}},
      {"from the middle", 3, 1, {1, 2}},
      {"since at the end", 3, 3, {}},
      {"since far beyond the end", 3, 10, {}},
      {"no events at all", 0, 0, {}},
      {"largest since", 2, std::numeric_limits<std::int64_t>::max(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = job_with(c.evenements, true);
    Stream s = job->stream(c.since, kShortHeartbeat);
    std::vector<long> seen;
    while (auto item = s.next()) {
      ASSERT_TRUE(item->index.has_value()) << "no heartbeat on a finished job";
      EXPECT_EQ(item->event, event_of(static_cast<int>(*item->index)));
      seen.push_back(static_cast<long>(*item->index));
    }
    EXPECT_EQ(seen, c.expected);
    EXPECT_FALSE(s.next().has_value()) << "an ended stream stays ended";
  }
}

TEST(Stream, RunningJobWithoutNewsGivesOneHeartbeatPerWait) {
  auto job = job_with(1, false);
  Stream s = job->stream(0, kShortHeartbeat);
  auto first = s.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->index, 0u);

  // Two in a row show that a heartbeat neither ends the stream nor happens just once.
  for (int i = 0; i < 2; ++i) {
    auto heartbeat_item = s.next();
    ASSERT_TRUE(heartbeat_item);
    EXPECT_FALSE(heartbeat_item->index.has_value());
    EXPECT_TRUE(heartbeat_item->event.is_null());
  }

  // Index 1 comes next, so the heartbeats in between did not move the stream's position.
  job->add(event_of(1));
  auto next_item = s.next();
  ASSERT_TRUE(next_item);
  EXPECT_EQ(next_item->index, 1u);
  EXPECT_EQ(next_item->event, event_of(1));
  job->finish();
  EXPECT_FALSE(s.next().has_value());
}

TEST(Stream, EventsAddedWhileHandingOutComeNextWithoutHeartbeat) {
  auto job = job_with(2, false);
  Stream s = job->stream(0, kShortHeartbeat);
  ASSERT_EQ(s.next()->index, 0u);  // the pass copied 0 and 1
  job->add(event_of(2));
  job->add(event_of(3));
  // Still from the first copy. Events 2 and 3, added since, have to wait for the next pass.
  ASSERT_EQ(s.next()->index, 1u);
  job->add(event_of(4));
  job->finish();
  // The list has no -1: events that are already there are handed out without a wait, and finishing
  // the job does not cut off those not yet read.
  EXPECT_EQ(indices_to_end(std::move(s)), (std::vector<long>{2, 3, 4}));
}

TEST(Stream, EventAddedAfterFinishReachesStreamsNotYetEnded) {
  auto job = job_with(1, true);
  Stream finished = job->stream(0, kShortHeartbeat);
  ASSERT_EQ(finished.next()->index, 0u);
  ASSERT_FALSE(finished.next().has_value());
  // The log still accepts events after finish(). A stream that has already ended stays ended,
  // while one opened later sees the late event.
  job->add(event_of(1));
  EXPECT_FALSE(finished.next().has_value());
  EXPECT_EQ(indices_to_end(job->stream(0, kShortHeartbeat)), (std::vector<long>{0, 1}));
  EXPECT_EQ(indices_to_end(job->stream(1, kShortHeartbeat)), (std::vector<long>{1}));
}

TEST(Stream, FinishWakesWaitingReaderWhichEnds) {
  auto job = job_with(2, false);
  // Two events and a start of 2 leave nothing to read, so the reader blocks at once. With a
  // heartbeat of 600 seconds, only finish() can end it before the deadline.
  Reader reader(job, 2, kLongHeartbeat);
  ASSERT_TRUE(reader.wait_asked(1));
  let_it_wait();
  job->finish();
  ASSERT_TRUE(reader.wait_finished());
  EXPECT_TRUE(reader.items().empty());
}

TEST(Stream, SinceBeyondRunningJobWaitsForItsOwnEvents) {
  constexpr int kSince = 1000;
  auto job = job_with(1, false);
  Reader reader(job, kSince, kLongHeartbeat);
  // An event before the reader's start wakes it with nothing it can see: a heartbeat. One
  // added before the reader began to wait wakes nobody, so events come until one does.
  int added = 1;
  while (added < kSince && !reader.wait_items(1, 100ms)) job->add(event_of(added++));
  ASSERT_TRUE(reader.wait_items(1)) << "no event woke the reader";
  while (added < kSince) job->add(event_of(added++));
  job->add(event_of(kSince));
  job->finish();
  ASSERT_TRUE(reader.wait_finished());

  std::vector<Item> seen;
  // Heartbeats are left out because their number depends on how often the reader happened to be
  // waiting when an event came.
  for (const auto& item : reader.items()) {
    if (item.index) seen.push_back(item);
  }
  EXPECT_FALSE(reader.items()[0].index.has_value());
  // One event out of the 1001 in the log: those numbered 0 to 999 lie before the start and are
  // never handed out.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].index, static_cast<std::size_t>(kSince));
  EXPECT_EQ(seen[0].event, event_of(kSince));
}

TEST(Stream, TwoStreamsFollowOneJobEachFromItsOwnStart) {
  auto job = std::make_shared<Job>("0123456789ab");
  Reader from_start(job, 0, kShortHeartbeat);
  Reader from_five(job, 5, kShortHeartbeat);
  std::thread producer([&] {
    for (int i = 0; i < 20; ++i) {
      job->add(event_of(i));
      // A short pause after every fourth event lets the readers catch up and wait, so they meet
      // both single events and batches.
      if (i % 4 == 0) std::this_thread::sleep_for(1ms);
    }
    job->finish();
  });
  producer.join();
  ASSERT_TRUE(from_start.wait_finished());
  ASSERT_TRUE(from_five.wait_finished());

  const auto events_of = [](const std::vector<Item>& items) {
    std::vector<long> out;
    for (const auto& item : items) {
      if (!item.index) continue;  // heartbeats may come while the producer pauses
      EXPECT_EQ(item.event, event_of(static_cast<int>(*item.index)));
      out.push_back(static_cast<long>(*item.index));
    }
    return out;
  };
  // The second reader skips the first five of twenty events, which leaves 15, numbered 5 to 19.
  std::vector<long> all(20), from5(15);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<long>(i);
  for (std::size_t i = 0; i < from5.size(); ++i) from5[i] = static_cast<long>(i + 5);
  EXPECT_EQ(events_of(from_start.items()), all);
  EXPECT_EQ(events_of(from_five.items()), from5);
}

// ---- JobStore ----

TEST(JobStore, CreateRegistersRunningJobUnderShortId) {
  JobStore store;
  const double before = wall_clock_now();
  auto job = store.create();
  const double after = wall_clock_now();
  EXPECT_TRUE(is_hex12(job->id())) << job->id();
  EXPECT_FALSE(job->done());
  EXPECT_GE(job->created(), before);
  EXPECT_LE(job->created(), after);
  // The store returns the very same job and not a copy, so events added through one pointer are
  // seen through the other.
  EXPECT_EQ(store.get(job->id()), job);
  auto other = store.create();
  EXPECT_NE(other->id(), job->id());
  EXPECT_EQ(store.get(job->id()), job);
}

TEST(JobStore, GetNeverIssuedIdGivesNull) {
  JobStore store;
  store.create();
  EXPECT_EQ(store.get("ffffffffffff"), nullptr);
  EXPECT_EQ(store.get(""), nullptr);
}

TEST(JobStore, CreateDropsOnlyOldFinishedJobs) {
  struct Case {
    const char* name;
    bool finished;
    double age;
    bool kept;
  };
  // The limit is six hours, 21600 seconds, and a job of exactly that age is kept; half a second
  // more and it goes. A running job stays however old it is, because its work still needs
  // somewhere to report.
  const Case cases[] = {
      {"finished, recent", true, 10.0, true},
      {"finished, exactly six hours", true, 21600.0, true},
      {"finished, just over six hours", true, 21600.5, false},
      {"finished, days ago", true, 3 * 86400.0, false},
      {"running, days ago", false, 3 * 86400.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double now = 1'700'000'000.0;
    // The clock reads now by reference, so adding to that variable ages the job without any real
    // waiting.
    JobStore store([&] { return now; });
    auto old_job = store.create();
    EXPECT_EQ(old_job->created(), now);
    if (c.finished) old_job->finish();
    now += c.age;
    // Looking up an expired job still finds it. Cleaning up is part of create(), so this check has
    // to come before the next one.
    EXPECT_EQ(store.get(old_job->id()), old_job) << "nothing is dropped without a create";
    auto new_job = store.create();
    EXPECT_EQ(store.get(old_job->id()) != nullptr, c.kept);
    EXPECT_EQ(store.get(new_job->id()), new_job);
  }
}

TEST(JobStore, StreamOfDroppedJobRunsToItsEnd) {
  double now = 1'700'000'000.0;
  JobStore store([&] { return now; });
  auto job = store.create();
  job->add(event_of(0));
  Stream s = job->stream(0, kShortHeartbeat);
  ASSERT_EQ(s.next()->index, 0u);
  job->add(event_of(1));
  job->finish();
  // Seven hours are 25200 seconds, past the limit of 21600, so the next create() drops the
  // finished job.
  now += 7 * 3600.0;
  store.create();
  ASSERT_EQ(store.get(job->id()), nullptr);
  // Dropping a job only takes it out of the store: a stream opened earlier still delivers the
  // event it had not read and then ends.
  EXPECT_EQ(indices_to_end(std::move(s)), (std::vector<long>{1}));
}

TEST(JobStore, WakeAllGivesWaitingReadersAHeartbeatAtOnce) {
  JobStore store;
  auto job = store.create();
  Reader reader(job, 0, kLongHeartbeat);
  ASSERT_TRUE(reader.wait_asked(1));
  // A wake before the reader began to wait wakes nobody: wake until one does.
  ASSERT_TRUE(testing_support::eventually([&] {
    if (reader.wait_items(1, 10ms)) return true;
    store.wake_all();
    return false;
  }));
  EXPECT_FALSE(reader.items()[0].index.has_value());
  // The reader has taken its heartbeat and come back for more, so a wake-up does not end the
  // stream.
  ASSERT_TRUE(reader.wait_asked(2));
  job->finish();
  ASSERT_TRUE(reader.wait_finished());
  EXPECT_EQ(reader.items().size(), 1u);
}

// ---- Server-sent events ----

TEST(Sse, EventTextIsExact) {
  struct Case {
    std::size_t index;
    ordered_json event;
    std::string text;
  };
  // The text has a space after each colon and comma, members in their given order and accented
  // letters unescaped. A line break inside a string must appear as backslash and n: a real one
  // would end the data line and split the message.
  const Case cases[] = {
      {0, ordered_json{{"type", "progress"}, {"done", 3}, {"total", 12}},
       "id: 0\ndata: {\"type\": \"progress\", \"done\": 3, \"total\": 12}\n\n"},
      {17, ordered_json{{"titre", "Café Noir — Été"}, {"bpm", 124.5}},
       "id: 17\ndata: {\"titre\": \"Café Noir — Été\", \"bpm\": 124.5}\n\n"},
      {3, ordered_json{{"type", "error"}, {"message", "ligne 1\nligne 2"}},
       "id: 3\ndata: {\"type\": \"error\", \"message\": \"ligne 1\\nligne 2\"}\n\n"},
      {42, ordered_json{{"pistes", {1, 2}}, {"vide", nullptr}, {"ok", true}},
       "id: 42\ndata: {\"pistes\": [1, 2], \"vide\": null, \"ok\": true}\n\n"},
      {5, ordered_json::object(), "id: 5\ndata: {}\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sse_event(c.index, c.event), c.text);
  }
}

// The body a page receives for a job's stream, built as the event route builds it.
std::string corps(Stream s) {
  // The end message is not an item of the stream: it is appended once next() has nothing left, so
  // a page can tell a finished job from a lost connection.
  std::string out;
  while (auto item = s.next()) {
    out += item->index ? sse_event(*item->index, item->event) : std::string(kSsePing);
  }
  out += kSseEnd;
  return out;
}

TEST(Sse, BodyOfFinishedJobEndsWithTheEndMessage) {
  struct Case {
    const char* name;
    int evenements;
    std::int64_t since;
    std::string text;
  };
  const Case cases[] = {
      {"from index 1", 2, 1,
       "id: 1\ndata: {\"type\": \"progress\", \"n\": 1}\n\n"
       "event: end\ndata: {}\n\n"},
      {"since beyond the end", 2, 5, "event: end\ndata: {}\n\n"},
      {"no events", 0, 0, "event: end\ndata: {}\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With nothing left to send, the body is still not empty: the end message comes alone.
    EXPECT_EQ(corps(job_with(c.evenements, true)->stream(c.since, kShortHeartbeat)), c.text);
  }
}

TEST(Sse, HeartbeatIsACommentLine) {
  auto job = job_with(0, false);
  Stream s = job->stream(0, kShortHeartbeat);
  auto item = s.next();
  ASSERT_TRUE(item);
  ASSERT_FALSE(item->index.has_value());
  // A line that starts with a colon is a comment in server-sent events, so browsers ignore it
  // while the connection still carries traffic. The blank line closes the block.
  EXPECT_EQ(kSsePing, ": ping\n\n");
  job->finish();
  EXPECT_EQ(corps(std::move(s)), "event: end\ndata: {}\n\n");
}

TEST(Sse, SinceIsReadAsAnIntegerWithZeroForAnythingElse) {
  struct Case {
    const char* text;
    std::size_t expected;
  };
  // Blanks around the number and a plus sign are accepted. Negative numbers become 0, as does text
  // that is not wholly an integer, such as "2.5", "1e3" or "12 3". A number too large for 64 bits
  // is held at the maximum instead of wrapping round, and a stream started there has no events to
  // give.
  const Case cases[] = {
      {"", 0},        {"0", 0},      {"5", 5},        {" 7 ", 7},    {"+3", 3},
      {"-2", 0},      {"2.5", 0},    {"abc", 0},      {"1e3", 0},    {"  ", 0},
      {"12 3", 0},
      {"99999999999999999999999", static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())},
      {"-99999999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_since(c.text), c.expected);
  }
}

}  // namespace
}  // namespace tessera::jobs
