// The check pragmas over several tables side by side: "ok" only when every pragma said so;
// a part that fails is a doubt, which the full checks of every table settle, their own
// failure passing as it is; a file the opener cannot open is never sound.
#include "tessera/rbwrite/rbsound.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "page_damage.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
namespace rbsound = tessera::rbsound;

class CheckPragmas : public ::testing::Test {
 protected:
  CheckPragmas() {
    rb::GenerateOptions options;
    options.seed = 3;
    options.tracks = 200;
    options.playlists = 5;
    options.folders = 1;
    options.entries = 300;
    options.histories = 1;
    db_ = rb::generate_library(dir_.path() / "library", options).db;
    // The library is in WAL mode and these connections wait for no lock: the first to read
    // builds the log's index, and the last to close folds the log into the file and removes
    // it, each holding the file alone meanwhile, so a check opening at that instant found it
    // busy. A connection that reads first and stays open to the end makes no check either.
    holder_.emplace(rb::open_library(db_));
    holder_->scalar("SELECT count(*) FROM sqlite_master");
  }
  // Opens the library; the first `failures` openings throw.
  rbsound::Opener opener(int failures) {
    return [this, failures] {
      if (opened_++ < failures) throw std::runtime_error("no connection");
      return rb::open_library(db_);
    };
  }
  void damage_index() {
    auto db = rb::open_library(db_);
    page_damage::mismatch_index(db, "djmd_playlist__seq");
  }

  testing_support::TempDir dir_;
  fs::path db_;
  std::optional<base::sql::Database> holder_;
  std::atomic<int> opened_{0};
};

TEST_F(CheckPragmas, SoundOnlyWhenEveryPragmaSaidOk) {
  const std::vector<std::string> tables{"sqlite_master", "djmdContent", "djmdPlaylist", "agentRegistry"};
  EXPECT_TRUE(rbsound::quick_tables(opener(0), tables, 3));
  EXPECT_TRUE(rbsound::tables_sound(opener(0), tables, 3));
  damage_index();
  // An index that no longer matches its table: the structure is whole, the full check fails.
  EXPECT_TRUE(rbsound::quick_tables(opener(0), tables, 3));
  EXPECT_FALSE(rbsound::tables_sound(opener(0), tables, 3));
  // ...unless the caller proved that table's indexes otherwise: its structure alone is judged.
  EXPECT_TRUE(rbsound::tables_sound(opener(0), tables, 3, {"djmdPlaylist"}));
  EXPECT_TRUE(rbsound::tables_sound(opener(0), {"djmdContent"}, 1));
}

TEST_F(CheckPragmas, AFailedPartIsADoubtTheFullChecksSettle) {
  const std::vector<std::string> tables{"djmdContent", "djmdPlaylist"};
  // Every opening fails: never sound; the full checks' own failure passes.
  EXPECT_FALSE(rbsound::quick_tables(opener(1000), tables, 2));
  opened_ = 0;
  EXPECT_THROW(rbsound::tables_sound(opener(1000), tables, 2), std::runtime_error);
  // The first opening fails, the next ones work: the doubt is settled by the full checks.
  opened_ = 0;
  EXPECT_FALSE(rbsound::quick_tables(opener(1), tables, 1));
  opened_ = 0;
  EXPECT_TRUE(rbsound::tables_sound(opener(1), tables, 1));
  // What is no error of a check at all passes as it is, doubt or not.
  const rbsound::Opener stopped = []() -> base::sql::Database { throw 7; };
  EXPECT_THROW(rbsound::quick_tables(stopped, tables, 2), int);
  EXPECT_THROW(rbsound::tables_sound(stopped, tables, 2), int);
}

// The full check of each table run aside: each table is told by its own check, a check
// that cannot run leaves only its table unproven, a table it was not given is unproven.
TEST_F(CheckPragmas, AProofTellsEachTableByItsOwnFullCheck) {
  damage_index();
  const std::vector<std::string> tables{"djmdContent", "djmdPlaylist", "agentRegistry"};
  struct Case {
    const char* what;
    int failures;  // openings that throw first
    unsigned workers;
    std::set<std::string> proven;
  } cases[] = {
      {"every check runs", 0, 3, {"djmdContent", "agentRegistry"}},
      {"on one thread", 0, 1, {"djmdContent", "agentRegistry"}},
      {"the first opening fails on one thread", 1, 1, {"agentRegistry"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    opened_ = 0;
    rbsound::TableProof proof(opener(c.failures), tables, c.workers);
    // The index out of step with its table passes the structure's check, not the full one.
    for (const auto& table : tables) EXPECT_EQ(proof.proven(table), c.proven.count(table) == 1) << table;
    EXPECT_FALSE(proof.proven("djmdArtist"));
  }
  // No table: nothing proven, and nothing to wait for.
  rbsound::TableProof none(opener(0), {}, 4);
  EXPECT_FALSE(none.proven("djmdContent"));
}

}  // namespace
