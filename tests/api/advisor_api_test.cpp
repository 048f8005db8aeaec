// The /api/advisor routes and the advisor's background thread over a generated library:
// the first overview, a refresh during a pass giving exactly one more, ignore and unignore
// with their file, a failing rule keeping the last cards, an unreadable library, and the
// hourly pass, due only once more than an hour has gone.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "api/advisor_api.hpp"
#include "api/insights_api_fixture.hpp"
#include "base/fsutil.hpp"
#include "services/collection.hpp"
#include "tessera/sound/anlz.hpp"
#include "tessera/sound/anlz_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using insights_testing::json;

using testing_support::eventually;

// Holds each pass of the advice until the test lets it go. Shared with the service, which
// may outlive the fixture's own members.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int released = 0;
  int finished = 0;
  bool open = false;
  bool failing = false;
  // The service's clock: the system's until a test gives the values of its reads in turn
  // (the last one stays). Each pass notes how many reads came before it.
  std::vector<double> clock;
  int clock_reads = 0;
  std::vector<int> reads_before_pass;
};

class AdvisorRoutes : public insights_testing::RoutesFixture {
 protected:
  AdvisorRoutes() {
    lib_.write();
    ignored_ = home_.path() / "support" / "advisor-ignored.json";
    api::advisor_api::World w;
    w.insights = world();
    w.insights.now = [gate = gate_] {
      std::lock_guard<std::mutex> guard(gate->mutex);
      ++gate->clock_reads;
      if (gate->clock.empty())
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      return gate->clock[std::min(static_cast<std::size_t>(gate->clock_reads), gate->clock.size()) - 1];
    };
    w.ignored = [this] { return ignored_; };
    w.advise = [gate = gate_](const api::Library& library, const std::set<std::string>& sorting,
                      const std::set<std::string>& events, const std::string& today,
                      const tessera::advisor::Exists& exists, const tessera::anlz::SoundIndex* sound) {
      {
        std::unique_lock<std::mutex> guard(gate->mutex);
        ++gate->started;
        gate->reads_before_pass.push_back(gate->clock_reads);
        gate->changed.notify_all();
        gate->changed.wait(guard, [&] { return gate->open || gate->released >= gate->started; });
        if (gate->failing) throw std::runtime_error("règle cassée");
      }
      auto cards = tessera::advisor::advise(library, sorting, events, today, exists, sound);
      std::lock_guard<std::mutex> guard(gate->mutex);
      ++gate->finished;
      return cards;
    };
    w.poll_seconds = 3600.0;  // only wake-ups start a check
    app_.mount(api::advisor_bp(w));
  }
  ~AdvisorRoutes() override { release_all(); }

  void release_one() {
    std::lock_guard<std::mutex> guard(gate_->mutex);
    ++gate_->released;
    gate_->changed.notify_all();
  }
  void release_all() {
    std::lock_guard<std::mutex> guard(gate_->mutex);
    gate_->open = true;
    gate_->changed.notify_all();
  }
  void fail() {
    std::lock_guard<std::mutex> guard(gate_->mutex);
    gate_->failing = true;
  }
  int started() {
    std::lock_guard<std::mutex> guard(gate_->mutex);
    return gate_->started;
  }
  int finished() {
    std::lock_guard<std::mutex> guard(gate_->mutex);
    return gate_->finished;
  }
  json overview() { return call("GET", "/api/advisor").second; }
  void set_clock(std::vector<double> reads) {
    std::lock_guard<std::mutex> guard(gate_->mutex);
    gate_->clock = std::move(reads);
  }
  std::vector<int> reads_before_pass() {
    std::lock_guard<std::mutex> guard(gate_->mutex);
    return gate_->reads_before_pass;
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  fs::path ignored_;
};

TEST_F(AdvisorRoutes, FirstOverviewAnswersTheInitialStateWhileThePassRuns) {
  const auto first = overview();
  EXPECT_EQ(first["advice"], json::array());
  EXPECT_EQ(first["computed_at"], 0.0);
  EXPECT_EQ(first["error"], "");
  EXPECT_EQ(first["fresh"], false);
  EXPECT_EQ(first["ignored"], 0);
  ASSERT_EQ(first["summary"].size(), 12u);
  for (const auto& e : first["summary"]) EXPECT_EQ(e["count"], 0);
  ASSERT_TRUE(eventually([&] { return started() == 1; }));
  EXPECT_EQ(overview()["busy"], true);

  release_all();
  ASSERT_TRUE(eventually([&] { return overview()["busy"] == false && finished() == 1; }));
  const auto done = overview();
  EXPECT_EQ(done["fresh"], true);
  EXPECT_GT(done["computed_at"].get<double>(), 0.0);
  ASSERT_EQ(done["advice"].size(), 1u);
  EXPECT_EQ(done["advice"][0]["title"], "« Dedans » : 0 morceau");
  EXPECT_EQ(done["summary"][6]["count"], 1);
}

TEST_F(AdvisorRoutes, ARefreshDuringAPassGivesExactlyOneMore) {
  overview();
  ASSERT_TRUE(eventually([&] { return started() == 1; }));
  EXPECT_EQ(call("POST", "/api/advisor/refresh").second, json({{"queued", true}}));
  EXPECT_EQ(call("POST", "/api/advisor/refresh").second, json({{"queued", true}}));
  release_one();
  ASSERT_TRUE(eventually([&] { return started() == 2; }));
  release_one();
  ASSERT_TRUE(eventually([&] { return finished() == 2 && overview()["busy"] == false; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(started(), 2);
}

// Every overview wakes the thread for a check, which reads the clock once when nothing else
// made the advice stale. The first pass notes its end at 1000; the check exactly an hour
// later keeps the advice, the next one, half a second past the hour, computes again.
TEST_F(AdvisorRoutes, TheAdviceIsComputedAgainOnlyPastAnHour) {
  set_clock({1000.0, 4600.0, 4600.5});
  release_all();
  overview();
  ASSERT_TRUE(eventually([&] { return finished() == 1; }));
  ASSERT_TRUE(eventually([&] {
    overview();
    return finished() == 2 && overview()["busy"] == false;
  }));
  EXPECT_EQ(reads_before_pass(), (std::vector<int>{0, 3}));
  EXPECT_EQ(overview()["computed_at"], 4600.5);
}

TEST_F(AdvisorRoutes, IgnoreHidesACardUntilUnignore) {
  release_all();
  overview();
  ASSERT_TRUE(eventually([&] { return finished() == 1 && overview()["busy"] == false; }));
  const std::string id = overview()["advice"][0]["id"];
  EXPECT_EQ(call("POST", "/api/advisor/ignore", json({{"id", id}}).dump()).second, json({{"ignored", 1}}));
  EXPECT_EQ(call("POST", "/api/advisor/ignore", json({{"id", id}}).dump()).second, json({{"ignored", 1}}));
  EXPECT_EQ(call("POST", "/api/advisor/ignore", R"({"id": "anything-else"})").second, json({{"ignored", 2}}));
  EXPECT_EQ(base::fsutil::read_file(ignored_), "[\"anything-else\", \"" + id + "\"]");
  const auto hidden = overview();
  EXPECT_EQ(hidden["advice"], json::array());
  EXPECT_EQ(hidden["summary"][6]["count"], 0);
  EXPECT_EQ(hidden["ignored"], 2);

  for (const auto& [body, type] :
       {std::pair{R"({"id": ""})", "application/json"}, std::pair{R"({"id": 3})", "application/json"},
        std::pair{R"({})", "application/json"}, std::pair{"", ""}}) {
    const auto [status, answer] = call("POST", "/api/advisor/ignore", body, type);
    EXPECT_EQ(status, 400) << body;
    EXPECT_EQ(answer, json({{"error", std::string(api::kUnknownAdvice)}}));
  }
  const auto plain_status = call("POST", "/api/advisor/ignore", R"({"id": "x"})", "text/plain").first;
  EXPECT_EQ(plain_status, 415);
  EXPECT_EQ(overview()["ignored"], 2);

  EXPECT_EQ(call("POST", "/api/advisor/unignore").second, json({{"ignored", 0}}));
  EXPECT_EQ(base::fsutil::read_file(ignored_), "[]");
  EXPECT_EQ(overview()["advice"].size(), 1u);

  base::fsutil::write_atomically(ignored_, "{broken");
  EXPECT_EQ(overview()["ignored"], 0);
  EXPECT_EQ(call("POST", "/api/advisor/ignore", R"({"id": "a"})").second, json({{"ignored", 1}}));
}

TEST_F(AdvisorRoutes, FailuresKeepTheLastCards) {
  release_all();
  overview();
  ASSERT_TRUE(eventually([&] { return finished() == 1 && overview()["busy"] == false; }));
  fail();
  call("POST", "/api/advisor/refresh");
  ASSERT_TRUE(eventually([&] { return overview()["error"] != ""; }));
  auto answer = overview();
  EXPECT_EQ(answer["error"], "Le conseiller a échoué : runtime_error");
  EXPECT_EQ(answer["busy"], false);  // nothing made the advice stale again
  EXPECT_EQ(answer["advice"].size(), 1u);

  fs::remove(lib_.db());
  call("POST", "/api/advisor/refresh");
  ASSERT_TRUE(eventually([&] { return overview()["error"] == std::string(services::kRekordboxMissing); }));
  answer = overview();
  EXPECT_EQ(answer["advice"].size(), 1u);
  EXPECT_EQ(answer["fresh"], false);
}

}  // namespace

namespace {

// Without master.db nor its log, the initial state is fresh: nothing has changed since no
// library was read; the first pass reports the missing library and no card.
TEST_F(AdvisorRoutes, WithoutALibraryTheFirstOverviewIsFreshAndThePassSaysWhy) {
  fs::remove(lib_.db());
  release_all();
  EXPECT_EQ(overview()["fresh"], true);
  ASSERT_TRUE(eventually([&] { return overview()["error"] == std::string(services::kRekordboxMissing); }));
  const auto answer = overview();
  EXPECT_EQ(answer["advice"], json::array());
  EXPECT_EQ(answer["fresh"], true);
  EXPECT_EQ(answer["busy"], false);  // the signature is still none: no pass follows
  EXPECT_EQ(started(), 0);
  EXPECT_EQ(call("POST", "/api/advisor/refresh").second, json({{"queued", true}}));
}

// The advisor as the application mounts it, given its collection and library alone: the
// sound twins it proposes come from the analysis files of the library it reads, through
// the collection's own sound index.
class MountedAdvisor : public insights_testing::RoutesFixture {
 protected:
  static std::string stored(const std::string& id) { return "/PIONEER/USBANLZ/P001/0000000" + id + "/ANLZ0000.DAT"; }
  // A fingerprint along the first axis: two tracks that hold it sound the same.
  static void fingerprint_of(const std::string& id) {
    using namespace anlz_fixture;
    std::vector<Value> d6(64, real(0.0));
    d6[0] = real(2.0);
    testing_support::write_file(tessera::anlz::anlz_path(stored(id), ".3EX"),
                                fingerprint({{text("d6"), array(d6)}, {text("d12"), real(0.3)}, {text("d4"), real(300.0)}}));
  }
};

TEST_F(MountedAdvisor, TheSoundTwinsComeFromTheLibrarysAnalysisFiles) {
  lib_.builder.add_track({.id = "5", .title = "Cinq", .artist = "Alpha", .folder_path = "/m/cinq.mp3",
                          .analysis_path = stored("5"), .play_count = std::int64_t{4}});
  lib_.builder.add_track({.id = "6", .title = "Six", .artist = "Beta", .folder_path = "/m/six.mp3",
                          .analysis_path = stored("6")});
  lib_.write();
  fingerprint_of("5");
  fingerprint_of("6");
  api::advisor_api::World w;
  w.insights.collection = std::make_shared<services::Collection>(lib_.db());
  w.insights.database = [this] { return lib_.db(); };
  w.ignored = [this] { return home_.path() / "support" / "advisor-ignored.json"; };
  w.poll_seconds = 3600.0;
  app_.mount(api::advisor_bp(w));
  json done;
  ASSERT_TRUE(eventually([&] {
    done = call("GET", "/api/advisor").second;
    return done["busy"] == false && done["computed_at"].get<double>() > 0.0;
  }));
  EXPECT_EQ(done["error"], "");
  json twins = json::array();
  for (const auto& card : done["advice"])
    if (card["rule"] == "sound_twins") twins.push_back(card);
  ASSERT_EQ(twins.size(), 1u) << done.dump();
  EXPECT_EQ(twins[0]["track_ids"], json::array({"5", "6"}));
  EXPECT_EQ(twins[0]["title"], "Alpha – Cinq ≈ Beta – Six");
  EXPECT_EQ(twins[0]["action"], json::parse(R"({"type": "merge", "keep": "5", "others": ["6"], "filed": 0})"));
  EXPECT_EQ(done["summary"][1]["rule"], "sound_twins");
  EXPECT_EQ(done["summary"][1]["count"], 1);
}

}  // namespace
