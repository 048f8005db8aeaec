// The kept health checkup under concurrent requests: the kept one is answered at once while
// one refresh runs aside, whether it grew old, the library changed (and is being read
// again) or the sorting set changed; the first checkup is computed once for every request
// that meets it; at most one checkup runs at a time; and the DJ's saved playlist choice
// starts the refresh of the sorting set at once although that set is shared between
// requests. A checkup is held inside the world's file test, a reading of the library
// inside the world's reading, each behind a gate.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "api/health_api.hpp"
#include "api/insights_api_fixture.hpp"
#include "base/fsutil.hpp"
#include "services/filing_settings.hpp"
#include "services/health_checkup.hpp"

namespace {

using insights_testing::json;
using namespace std::chrono_literals;

// Long enough never to end a sound run; only a request that waits for a held checkup
// reaches it.
constexpr auto kPatience = 30s;

class Gate {
 public:
  void close() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Called inside a checkup: counts the threads in it and waits while the gate is closed.
  void pass() {
    std::unique_lock<std::mutex> hold(lock_);
    const auto me = std::this_thread::get_id();
    if (me != last_) {
      ++checkups_entered_;
      last_ = me;
    }
    ++inside_;
    most_inside_ = std::max(most_inside_, inside_);
    changed_.notify_all();
    changed_.wait(hold, [this] { return open_; });
    --inside_;
  }
  // Waits until `n` checkup threads have entered; false past kPatience.
  bool entered(int n) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, kPatience, [&] { return checkups_entered_ >= n; });
  }
  int most_inside() {
    std::lock_guard<std::mutex> hold(lock_);
    return most_inside_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = true;
  int inside_ = 0;
  int most_inside_ = 0;
  int checkups_entered_ = 0;
  std::thread::id last_{};
};

class HealthRefresh : public insights_testing::RoutesFixture {
 protected:
  HealthRefresh() {
    lib_.builder.add_track({.id = "5", .title = "Alpha - Sunrise", .folder_path = "/m/5.mp3"});
    lib_.write();
    auto w = world();
    auto read = w.library;
    w.library = [this, read] {
      reading_.pass();
      return read();
    };
    w.latest = [this, cache = cache_] {
      if (at_latest_) at_latest_();
      return latest_unknown_ ? nullptr : cache->if_read();
    };
    w.monotonic = [this] { return clock_.load(); };
    w.exists = [this](const std::string& path) {
      ++file_tests_;
      gate_.pass();
      return !all_missing_ && path != "/m/un.mp3";
    };
    w.excluded = [this] {
      std::lock_guard<std::mutex> hold(excluded_lock_);
      return excluded_;
    };
    w.waiting = [this] {
      {
        std::lock_guard<std::mutex> hold(waiting_lock_);
        ++waiting_;
      }
      waiting_changed_.notify_all();
    };
    w.aside = [this](std::function<void()> work) {
      ++asides_;
      std::lock_guard<std::mutex> hold(threads_lock_);
      threads_.emplace_back(std::move(work));
    };
    app_.mount(api::health_bp(w));
  }
  ~HealthRefresh() override {
    gate_.open();
    reading_.open();
    join_asides();
  }
  void join_asides() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> hold(threads_lock_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  int missing_count(const json& overview) {
    for (const auto& c : overview["checks"]) {
      if (c["id"] == "missing") return c["count"];
    }
    return -1;
  }
  // The overview, asked on a thread of its own: nothing when it did not come within
  // kPatience (the gate is then opened so that the test can end).
  std::optional<json> overview_in_time() {
    auto asked = std::async(std::launch::async, [this] { return call("GET", "/api/health"); });
    if (asked.wait_for(kPatience) != std::future_status::ready) {
      gate_.open();
      reading_.open();
      asked.wait();
      return std::nullopt;
    }
    auto [status, answer] = asked.get();
    EXPECT_EQ(status, 200) << answer.dump();
    return answer;
  }
  void exclude(std::vector<std::string> excluded) {
    std::lock_guard<std::mutex> hold(excluded_lock_);
    excluded_ = std::move(excluded);
  }
  // Waits until `n` requests wait for the first checkup another one computes; false past
  // kPatience.
  bool waiting(int n) {
    std::unique_lock<std::mutex> hold(waiting_lock_);
    return waiting_changed_.wait_for(hold, kPatience, [&] { return waiting_ >= n; });
  }
  // Each checkup asks about the five tracks' files once.
  int checkups() const { return file_tests_ / 5; }

  // The library changed by another program: a new snapshot on the next reading.
  void change_library() {
    auto db = lib_.open();
    db.run("UPDATE djmdContent SET Title = 'Autre' WHERE ID = '2'");
  }

  Gate gate_;
  Gate reading_;
  // Called by each request as it looks at the library, before it judges the checkup.
  std::function<void()> at_latest_;
  std::atomic<double> clock_{1000.0};
  std::atomic<int> file_tests_{0};
  std::atomic<int> asides_{0};
  std::atomic<bool> all_missing_{false};
  // The collection looks unread to the requests (as while its file is read again), though
  // the reading then gives the same snapshot.
  std::atomic<bool> latest_unknown_{false};
  std::mutex excluded_lock_;
  std::vector<std::string> excluded_ = {""};
  std::mutex threads_lock_;
  std::vector<std::thread> threads_;
  std::mutex waiting_lock_;
  std::condition_variable waiting_changed_;
  int waiting_ = 0;  // requests that waited for a first checkup
};

TEST_F(HealthRefresh, AnOldCheckupIsAnsweredWhileOneRefreshRunsAside) {
  const auto first = overview_in_time();
  ASSERT_TRUE(first);
  EXPECT_EQ(missing_count(*first), 1);
  EXPECT_EQ(asides_, 0);

  // The next checkup would find every file missing, and is held inside.
  all_missing_ = true;
  gate_.close();
  clock_ = 1060.0;
  const auto during = overview_in_time();
  ASSERT_TRUE(during) << "a request waited for the refresh";
  EXPECT_EQ(*during, *first);  // the previous report, byte for byte
  ASSERT_TRUE(gate_.entered(1));
  EXPECT_EQ(asides_, 1);
  // Still old and still refreshing: no second refresh starts.
  clock_ = 1090.0;
  const auto again = overview_in_time();
  ASSERT_TRUE(again) << "a request waited for the refresh";
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(asides_, 1);

  gate_.open();
  join_asides();
  const auto after = overview_in_time();
  ASSERT_TRUE(after);
  EXPECT_EQ(missing_count(*after), 5);
  EXPECT_EQ(checkups(), 2);
  EXPECT_EQ(asides_, 1);  // the refreshed checkup is fresh (stamped when it ended)
  EXPECT_EQ(gate_.most_inside(), 1);
}

TEST_F(HealthRefresh, AFirstCheckupIsComputedOnceForConcurrentRequests) {
  gate_.close();
  constexpr int kRequests = 8;
  std::vector<std::future<std::pair<int, json>>> asked;
  for (int i = 0; i < kRequests; ++i) {
    asked.push_back(std::async(std::launch::async, [this] { return call("GET", "/api/health"); }));
  }
  ASSERT_TRUE(gate_.entered(1));
  // Every other request meets the running checkup before it ends.
  EXPECT_TRUE(waiting(kRequests - 1));
  gate_.open();
  std::optional<json> common;
  for (auto& f : asked) {
    auto [status, answer] = f.get();
    EXPECT_EQ(status, 200);
    if (!common) common = answer;
    EXPECT_EQ(answer, *common);
  }
  EXPECT_EQ(checkups(), 1);
  EXPECT_EQ(asides_, 0);
  EXPECT_EQ(gate_.most_inside(), 1);
}

TEST_F(HealthRefresh, ANewSortingSetIsAnsweredTheKeptCheckupWhileItsOwnIsComputed) {
  const auto first = overview_in_time();
  ASSERT_TRUE(first);
  gate_.close();
  all_missing_ = true;       // what the new set's checkup finds, to tell it from the kept one
  exclude({"", "Dossier"});  // Dedans is no sorting playlist any more: a set without checkup
  const auto during = overview_in_time();
  ASSERT_TRUE(during) << "a request waited for the new sorting set's checkup";
  EXPECT_EQ(*during, *first);
  ASSERT_TRUE(gate_.entered(1));
  EXPECT_EQ(asides_, 1);
  EXPECT_EQ(checkups(), 1);  // nothing but the first checkup has ended
  gate_.open();
  join_asides();
  const auto after = overview_in_time();
  ASSERT_TRUE(after);
  EXPECT_EQ(missing_count(*after), 5);
  EXPECT_EQ(checkups(), 2);
  EXPECT_EQ(asides_, 1);
  EXPECT_EQ(gate_.most_inside(), 1);
}

// After a batch, or rekordbox, changed the library: the kept checkup is answered while the
// library is read again and while the next checkup runs, by every concurrent request, and
// exactly one refresh runs.
TEST_F(HealthRefresh, AChangedLibraryIsAnsweredTheKeptCheckupWhileOneRefreshReadsItAndChecksIt) {
  const auto first = overview_in_time();
  ASSERT_TRUE(first);
  EXPECT_EQ(missing_count(*first), 1);
  all_missing_ = true;
  reading_.close();
  gate_.close();
  change_library();
  constexpr int kRequests = 8;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::future<std::pair<int, json>>> asked;
    for (int i = 0; i < kRequests; ++i) {
      asked.push_back(std::async(std::launch::async, [this] { return call("GET", "/api/health"); }));
    }
    for (auto& f : asked) {
      ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready) << "a request waited for the new checkup";
      const auto [status, answer] = f.get();
      EXPECT_EQ(status, 200);
      EXPECT_EQ(answer, *first);
    }
    // The first round meets the reading held (the first checkup's reading was the first),
    // the second the checkup held.
    if (round == 0) {
      ASSERT_TRUE(reading_.entered(2));
      reading_.open();
    } else {
      ASSERT_TRUE(gate_.entered(2));
    }
  }
  EXPECT_EQ(asides_, 1);
  gate_.open();
  join_asides();
  const auto after = overview_in_time();
  ASSERT_TRUE(after);
  EXPECT_EQ(missing_count(*after), 5);
  EXPECT_EQ(checkups(), 2);
  EXPECT_EQ(asides_, 1);
  EXPECT_EQ(gate_.most_inside(), 1);
}

// Two requests that find the checkup old at the same moment start one refresh between them.
TEST_F(HealthRefresh, TwoRequestsFindingTheCheckupOldAtOnceStartOneRefresh) {
  ASSERT_TRUE(overview_in_time());
  gate_.close();
  clock_ = 1060.0;
  // Each of the next two requests waits here for the other: both judge the checkup old
  // before either starts a refresh.
  std::mutex lock;
  std::condition_variable met;
  int arrived = 0;
  at_latest_ = [&] {
    std::unique_lock<std::mutex> hold(lock);
    if (++arrived > 2) return;
    met.notify_all();
    met.wait_for(hold, kPatience, [&] { return arrived >= 2; });
  };
  auto one = std::async(std::launch::async, [this] { return call("GET", "/api/health"); });
  auto two = std::async(std::launch::async, [this] { return call("GET", "/api/health"); });
  ASSERT_EQ(one.wait_for(kPatience), std::future_status::ready);
  ASSERT_EQ(two.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(one.get().first, 200);
  EXPECT_EQ(two.get().first, 200);
  EXPECT_EQ(arrived, 2);
  EXPECT_EQ(asides_, 1);
  at_latest_ = nullptr;
  gate_.open();
  join_asides();
  EXPECT_EQ(checkups(), 2);
}

TEST_F(HealthRefresh, TheSavedPlaylistChoiceChangesTheSortingSetAtOnce) {
  ASSERT_TRUE(overview_in_time());
  ASSERT_TRUE(overview_in_time());
  EXPECT_EQ(checkups(), 1);
  const auto settings = services::SETTINGS_FILE();
  std::filesystem::create_directories(settings.parent_path());
  struct Case {
    const char* text;
    int checkups;
  } cases[] = {
      {R"({"choix_fait": true, "playlists": {"21": false}})", 2},  // no sorting playlist left
      {R"({"choix_fait": true, "playlists": {"21": false}})", 2},  // the same bytes: kept
      {R"({"choix_fait": true, "playlists": {"21": true}})", 3},   // Dedans again
      {R"({"choix_fait": false})", 3},                             // the default set, {Dedans}, is kept
  };
  for (const auto& c : cases) {
    base::fsutil::write_atomically(settings, c.text);
    // The first request after the choice starts the refresh; the next one is answered by it.
    ASSERT_TRUE(overview_in_time());
    join_asides();
    EXPECT_EQ(checkups(), c.checkups) << c.text;
  }
}

// A refresh whose reading gives the snapshot of the kept checkup again keeps that checkup
// while it is young and its sorting set the same, even when the set was made anew; at its
// age limit it is computed again.
TEST_F(HealthRefresh, ARefreshFindingTheKeptSnapshotAgainKeepsItsCheckupWhileYoung) {
  ASSERT_TRUE(overview_in_time());
  EXPECT_EQ(checkups(), 1);
  latest_unknown_ = true;
  const auto settings = services::SETTINGS_FILE();
  std::filesystem::create_directories(settings.parent_path());
  struct Case {
    const char* what;
    const char* settings;  // written before the request, when given
    double clock;
    int checkups;  // computed so far
  } cases[] = {
      {"same snapshot, same set", nullptr, 1000.0, 1},
      {"same snapshot, the same set made anew", R"({"choix_fait": false})", 1000.0, 1},
      {"same snapshot, just young", nullptr, 1000.0 + services::CACHE_SECONDS - 1.0, 1},
      {"same snapshot, at the age limit", nullptr, 1000.0 + services::CACHE_SECONDS, 2},
  };
  int asides = asides_;
  for (const auto& c : cases) {
    if (c.settings) base::fsutil::write_atomically(settings, c.settings);
    clock_ = c.clock;
    ASSERT_TRUE(overview_in_time()) << c.what;
    join_asides();
    EXPECT_EQ(asides_, ++asides) << c.what;  // each request found the checkup not fresh
    EXPECT_EQ(checkups(), c.checkups) << c.what;
  }
}

}  // namespace
