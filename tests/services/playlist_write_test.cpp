// The one write of playlist memberships: the batch on the library the world names, and the
// last write it leaves for the filing undo: recorded when the batch changed something,
// the record left as it was when it changed nothing or was refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "services/last_write.hpp"
#include "services/playlist_write.hpp"
#include "support/api_calls.hpp"
#include "tessera/rbwrite/rbbatch_fixture.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace {

namespace fs = std::filesystem;
using batch_testing::BatchLibrary;
using nlohmann::json;
using tessera::rbops::Tracklists;

// Runs the real batch over a BatchLibrary written for each test. The world's seams point back into
// that library, so a test reads the resulting playlists and the saved record straight from disk.
class PlaylistWrite : public ::testing::Test {
 protected:
  // The library is written before a test can call the service. Both lambdas capture the fixture
  // and ask lib_ for its paths on each call, while batch_world is assigned here once, so a later
  // change to lib_.world would not reach world_.
  PlaylistWrite() {
    lib_.write();
    world_.database = [this] { return lib_.db(); };
    world_.backup_dir = [this] { return lib_.backups; };
    world_.batch_world = lib_.world;
  }
  std::vector<std::string> entries_of(const std::string& playlist) {
    return testing_support::entries_of(lib_.open(), playlist);
  }
  // The raw text of the record, so that a comparison before and after also catches a rewrite with
  // equal content but another layout.
  static std::string record() { return testing_support::read_file(services::LAST_WRITE_FILE()); }

  // Declared before world_, so it is built first and destroyed last: the world's lambdas reach
  // into it.
  BatchLibrary lib_;
  services::PlaylistWriteWorld world_;
};

TEST_F(PlaylistWrite, AWriteThatChangedSomethingIsTheLastWrite) {
  // Playlist "10" is asked to lose "2" and "4" but does not hold "4", so `removed` names only "2".
  // The result reports what changed, not what was asked, and additions go after the entries
  // already there: "11" reads 4, 1, 2.
  const auto result = services::write_memberships({{"11", {"1", "2"}}, {"21", {"3"}}}, {{"10", {"2", "4"}}}, world_);
  EXPECT_EQ(result.added, (Tracklists{{"11", {"1", "2"}}, {"21", {"3"}}}));
  EXPECT_EQ(result.removed, (Tracklists{{"10", {"2"}}}));
  EXPECT_EQ(entries_of("10"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(entries_of("11"), (std::vector<std::string>{"4", "1", "2"}));
  ASSERT_FALSE(result.backup.empty());
  EXPECT_EQ(fs::path(result.backup).parent_path(), lib_.backups);

  const auto last = services::last_write();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->backup, result.backup);
  // The signature of the library written, after the write.
  EXPECT_EQ(json::parse(last->signature), json::parse(tessera::rekordbox::signature_text(lib_.db())));
}

TEST_F(PlaylistWrite, AWriteThatChangesNothingOrIsRefusedLeavesTheRecordAsItWas) {
  // A first write that really changes something leaves a record to compare with; its backup path
  // being filled proves that it did. It also puts "1" in "11", which the final check counts on.
  ASSERT_FALSE(services::write_memberships({{"11", {"1"}}}, {}, world_).backup.empty());
  const std::string before = record();
  struct Case {
    const char* name;
    Tracklists add, remove;
    bool refused;
  };
  // The first two cases are accepted but have no effect: "10" already holds "1" and "2", and "11"
  // has no "3". The other three must throw before anything is recorded.
  const std::vector<Case> cases = {
      {"tracks already there, removals of absent ones", {{"10", {"1", "2"}}}, {{"11", {"3"}}}, false},
      {"nothing asked", {}, {}, false},
      {"an unknown playlist", {{"99", {"1"}}}, {}, true},
      {"a folder", {{"20", {"1"}}}, {}, true},
      {"a track no longer in the collection", {{"11", {"77"}}}, {}, true},
  };
  for (const auto& c : cases) {
    if (c.refused) {
      EXPECT_THROW(services::write_memberships(c.add, c.remove, world_), tessera::rbwrite::WriteRefused) << c.name;
    } else {
      // An accepted write with no effect returns normally; the empty backup path is how a caller
      // tells it from one that changed the library.
      const auto result = services::write_memberships(c.add, c.remove, world_);
      EXPECT_TRUE(result.added.empty() && result.removed.empty() && result.backup.empty()) << c.name;
    }
    // Checked after each case, refused or not, so a failure names the first case that touched the
    // record.
    EXPECT_EQ(record(), before) << c.name;
  }
  // Only the first write shows: "4" was there, "1" was added, and the refused "77" left no trace.
  EXPECT_EQ(entries_of("11"), (std::vector<std::string>{"4", "1"}));
}

}  // namespace
