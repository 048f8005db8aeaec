// The /api/health routes over a generated library: the overview and pages, the checkup
// reused for less than a minute on a fake monotonic clock and computed again for a new
// snapshot or other sorting playlists, offsets, unknown checks and an unreadable library.
#include "api/health_api.hpp"
#include "api/insights_api_fixture.hpp"
#include "services/collection.hpp"

#include <sys/stat.h>

#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;
using insights_testing::json;

class HealthRoutes : public insights_testing::RoutesFixture {
 protected:
  HealthRoutes() {
    lib_.builder.add_track({.id = "5", .title = "Alpha - Sunrise", .folder_path = "/m/5.mp3"});
    lib_.write();
    auto w = world();
    w.monotonic = [this] { return clock_; };
    w.exists = [this](const std::string& path) {
      ++file_tests_;
      return path != "/m/un.mp3";
    };
    w.excluded = [this] { return excluded_; };
    // The refresh of an old checkup runs before the request ends, so counts are exact.
    w.aside = [](std::function<void()> work) { work(); };
    app_.mount(api::health_bp(w));
  }
  // Each checkup asks about the five tracks' files once.
  int checkups() const { return file_tests_ / 5; }

  double clock_ = 1000.0;
  int file_tests_ = 0;
  std::vector<std::string> excluded_ = {""};
};

TEST_F(HealthRoutes, OverviewCountsEachCheck) {
  const auto [status, answer] = call("GET", "/api/health");
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["track_count"], 5);
  ASSERT_EQ(answer["checks"].size(), 9u);
  std::map<std::string, int> counts;
  for (const auto& c : answer["checks"]) counts[c["id"]] = c["count"];
  EXPECT_EQ(counts["missing"], 1);
  EXPECT_EQ(counts["no_artist"], 5);
  EXPECT_EQ(counts["no_playlist"], 1);
  EXPECT_EQ(counts["no_sorting"], 5);  // only Dedans is a sorting playlist, and it is empty
  EXPECT_EQ(answer["checks"][6]["recoverable"], 1);
  EXPECT_FALSE(answer["checks"][0].contains("recoverable"));
}

TEST_F(HealthRoutes, CheckupIsReusedForLessThanAMinute) {
  call("GET", "/api/health");
  EXPECT_EQ(checkups(), 1);
  clock_ += 10;
  call("GET", "/api/health/missing");
  EXPECT_EQ(checkups(), 1);
  clock_ += 49.9;
  call("GET", "/api/health");
  EXPECT_EQ(checkups(), 1);
  clock_ = 1060.0;  // exactly 60 s after the first checkup
  call("GET", "/api/health");
  EXPECT_EQ(checkups(), 2);
  excluded_ = {"", "Dossier"};  // Dedans is no sorting playlist any more
  call("GET", "/api/health");
  EXPECT_EQ(checkups(), 3);
  // A change of master.db is a new snapshot.
  lib_.builder.then_in_wal("UPDATE djmdContent SET Title = 'Autre' WHERE ID = '2'");
  call("GET", "/api/health");
  EXPECT_EQ(checkups(), 4);
}

// Another program's change is checked aside while the kept checkup answers; the overview
// after that shows the new checkup, wherever it lies in memory against the one the kept
// overview was rendered for.
TEST_F(HealthRoutes, EachChangeOfTheLibraryShowsOnceItsCheckupHasRun) {
  for (int n = 1; n <= 8; ++n) {
    const bool gone = n % 2 == 0;
    lib_.builder.then_in_wal(std::string("UPDATE djmdContent SET FolderPath = '") +
                             (gone ? "/m/un.mp3" : "/m/ailleurs.mp3") + "' WHERE ID = '1'");
    call("GET", "/api/health");
    const auto answer = call("GET", "/api/health").second;
    std::map<std::string, int> counts;
    for (const auto& c : answer["checks"]) counts[c["id"]] = c["count"];
    EXPECT_EQ(counts["missing"], gone ? 1 : 0) << n;
  }
}

TEST_F(HealthRoutes, RowsReadOffsetsOfDigits) {
  struct Case {
    std::string query;
    int status;
    int offset;
  } cases[] = {{"", 200, 0},          {"?offset=007", 200, 7},    {"?offset=%D9%A1", 200, 1},
               {"?offset=-1", 400, 0}, {"?offset=", 400, 0},      {"?offset=1.5", 400, 0},
               {"?offset=+3", 400, 0}, {"?offset=99999999999999999999999", 200, -1}};
  for (const auto& c : cases) {
    std::string path = "/api/health/no_artist" + c.query;
    if (c.query == "?offset=%D9%A1") path = "/api/health/no_artist?offset=\u0661";
    const auto [status, answer] = call("GET", path);
    EXPECT_EQ(status, c.status) << c.query;
    if (c.status == 400) {
      EXPECT_EQ(answer, json({{"error", std::string(api::kBadOffset)}}));
    } else {
      if (c.offset >= 0) {
        EXPECT_EQ(answer["offset"], c.offset) << c.query;
      }
      EXPECT_EQ(answer["total"], 5);
      const std::size_t expected = c.offset < 0 || c.offset > 5 ? 0u : static_cast<std::size_t>(5 - c.offset);
      EXPECT_EQ(answer["rows"].size(), expected) << c.query;
    }
  }
  const auto first = call("GET", "/api/health/no_artist").second["rows"][0];
  EXPECT_EQ(first["id"], "5");
  EXPECT_EQ(first["proposed_artist"], "Alpha");
  EXPECT_EQ(first["proposed_title"], "Sunrise");
  EXPECT_EQ(first["format"], "mp3");
  const auto missing = call("GET", "/api/health/missing").second["rows"][0];
  EXPECT_EQ(missing, json({{"id", "1"}, {"title", "Un"}, {"artist", ""}, {"plays", 0}, {"bitrate", 320},
                           {"format", "mp3"}, {"playlists", {"Set"}}, {"playable", false}}));
}

TEST_F(HealthRoutes, UnknownChecksAndAnUnreadableLibrary) {
  fs::remove(lib_.db());
  auto [status, answer] = call("GET", "/api/health/nothing");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(answer, json({{"error", std::string(api::kUnknownCheck)}}));
  EXPECT_EQ(call("GET", "/api/health/missing?offset=x").first, 400);
  for (const char* path : {"/api/health", "/api/health/missing"}) {
    std::tie(status, answer) = call("GET", path);
    EXPECT_EQ(status, 503);
    EXPECT_EQ(answer, json({{"error", std::string(services::kRekordboxMissing)}}));
  }
}

// Mounted as the application mounts it, with no existence test of its own: a track is
// missing when nothing is at its path, so a folder, a FIFO or a link to a file is found
// and only the path with nothing behind it (or a dangling link) is missing.
class MountedHealth : public insights_testing::RoutesFixture {
 protected:
  MountedHealth() {
    const fs::path disk = home_.path() / "disque";
    fs::create_directories(disk / "dossier.mp3");
    std::ofstream(disk / "vrai.mp3") << "son";
    fs::create_symlink(disk / "vrai.mp3", disk / "lien.mp3");
    fs::create_symlink(disk / "parti.mp3", disk / "lien-mort.mp3");
    EXPECT_EQ(::mkfifo((disk / "tube.mp3").c_str(), 0600), 0);
    const auto at = [&](const char* name) { return (disk / name).string(); };
    lib_.builder.add_track({.id = "5", .title = "Dossier", .folder_path = at("dossier.mp3")});
    lib_.builder.add_track({.id = "6", .title = "Vrai", .folder_path = at("vrai.mp3")});
    lib_.builder.add_track({.id = "7", .title = "Lien", .folder_path = at("lien.mp3")});
    lib_.builder.add_track({.id = "8", .title = "Lien mort", .folder_path = at("lien-mort.mp3")});
    lib_.builder.add_track({.id = "9", .title = "Tube", .folder_path = at("tube.mp3")});
    lib_.builder.add_track({.id = "10", .title = "Parti", .folder_path = at("parti.mp3")});
    lib_.write();
    auto w = world();
    w.exists = nullptr;
    w.aside = [](std::function<void()> work) { work(); };
    app_.mount(api::health_bp(w));
  }
};

TEST_F(MountedHealth, OnlyAPathWithNothingBehindItIsMissing) {
  const auto [status, answer] = call("GET", "/api/health/missing");
  ASSERT_EQ(status, 200) << answer.dump();
  std::set<std::string> ids;
  for (const auto& row : answer["rows"]) ids.insert(row["id"].get<std::string>());
  // The batch library's own four tracks name /m/..., which is not on this disk.
  EXPECT_EQ(ids, (std::set<std::string>{"1", "2", "3", "4", "8", "10"}));
  EXPECT_EQ(answer["total"], 6);
}

}  // namespace
