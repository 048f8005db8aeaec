// The health check spread over connections finds what one integrity check finds.
#include "tessera/rbwrite/rbhealth.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
namespace rbhealth = tessera::rbhealth;
namespace sql = tessera::sql;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// The lines of one PRAGMA integrity_check of the whole file, "ok" left out.
std::set<std::string> single_check(const fs::path& db) {
  sql::Database connection = rb::open_library(db);
  std::set<std::string> lines;
  for (const auto& row : connection.query("PRAGMA integrity_check")) {
    const std::string line = std::get<std::string>(row.at(0));
    if (line != "ok") lines.insert(line);
  }
  return lines;
}

// Rewrites the schema behind SQLite's back, as a damaged file would hold it.
void rewrite_schema(const fs::path& db, const std::string& statement) {
  sql::Database connection = rb::open_library(db);
  connection.exec("PRAGMA writable_schema = ON");
  connection.exec(statement);
  connection.exec("PRAGMA writable_schema = OFF");
}

TEST(Rbhealth, SameVerdictAndFaultsAsOneIntegrityCheck) {
  TempDir dir;
  ScopedEnv key("REKORDBOX_MASTER_DB_KEY", rb::kTestKey);
  rb::GenerateOptions options;
  options.tracks = 300;
  options.playlists = 12;
  options.entries = 900;
  const fs::path source = rb::generate_library(dir / "library", options).db;

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    bool healthy;
  };
  const Case cases[] = {
      {"healthy", [](const fs::path&) {}, true},
      // Index entries in another order than the index declares: only a check of the
      // table's indexes sees it.
      {"index out of its order",
       [](const fs::path& db) {
         rewrite_schema(db, "UPDATE sqlite_master SET sql = replace(sql, '(`PlaylistID`, `ID`)', "
                            "'(`PlaylistID` DESC, `ID`)') WHERE name = 'djmd_song_playlist__playlist_i_d__i_d'");
       },
       false},
      // An index declared unique over repeated values.
      {"repeated values in a unique index",
       [](const fs::path& db) {
         rewrite_schema(db, "UPDATE sqlite_master SET sql = replace(sql, 'CREATE INDEX', 'CREATE UNIQUE INDEX') "
                            "WHERE name = 'djmd_song_playlist_rb_local_deleted'");
       },
       false},
      // A table forgotten by the schema: its pages are used by nothing, which only the
      // page accounting of the whole file sees.
      {"pages used by nothing",
       [](const fs::path& db) {
         rewrite_schema(db, "DELETE FROM sqlite_master WHERE tbl_name = 'djmdCue'");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path db = dir / (std::string(c.name) + ".db");
    fs::copy_file(source, db);
    c.damage(db);
    const std::set<std::string> expected = single_check(db);
    EXPECT_EQ(expected.empty(), c.healthy);
    for (const int workers : {1, 3}) {
      const auto found = rbhealth::faults(db, workers);
      EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected) << workers << " workers";
      EXPECT_EQ(std::set<std::string>(found.begin(), found.end()).size(), found.size());
    }
  }
}

TEST(Rbhealth, MissingFileFailsInsteadOfPassing) {
  TempDir dir;
  ScopedEnv key("REKORDBOX_MASTER_DB_KEY", rb::kTestKey);
  EXPECT_THROW(rbhealth::faults(dir / "absent.db", 2), sql::Error);
}

}  // namespace
