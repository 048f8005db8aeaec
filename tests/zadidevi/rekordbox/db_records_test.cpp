// What the master.db reader makes of a seeded library with every awkward case the fixture
// plants (deleted rows, smart playlists, a parent loop, a write-ahead log, cues, beat grids
// readable or not), pinned by the digest of its text: any change to a track, a cue, a grid,
// the tree, a warning or the progress lines changes it.
#include "zadidevi/rekordbox/db.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/digest.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "zadidevi/library_text.hpp"

namespace zadidevi::rekordbox::db {
namespace {

namespace rb = testing_support::rekordbox;
using testing_support::ScopedEnv;
using testing_support::TempDir;

TEST(MasterDbRecords, AGeneratedLibraryReadsToTheSameRecords) {
  TempDir dir;
  ScopedEnv key("REKORDBOX_MASTER_DB_KEY", rb::kTestKey);
  rb::GenerateOptions options;
  options.tracks = 1100;
  options.playlists = 30;
  options.folders = 4;
  options.entries = 2500;
  options.deleted_rows = true;
  options.smart_playlists = true;
  options.special_playlists = true;
  options.parent_loop = true;
  options.wal_side_file = true;
  options.cues_per_track = 6;
  options.analysis_files = true;
  options.broken_analysis = true;
  options.streaming_tracks = true;
  const auto generated = rb::generate_library(dir / "rekordbox", options);
  std::string progress;
  const Library library = read_rekordbox_db(generated.db, [&](const std::string& m) { progress += m + "\n"; });
  const std::string text = testing_support::library_text(library, dir.path()) + progress;
  EXPECT_EQ(testing_support::text_digest(text, dir / "digest.txt"),
            "10a69092bb2e8e3a71b672263f357359a2f171778964ecd2b4155cf528993487")
      << text.substr(0, 4000);

  const Library without_grids = read_rekordbox_db(generated.db, quiet, false);
  const std::string plain = testing_support::library_text(without_grids, dir.path());
  EXPECT_EQ(testing_support::text_digest(plain, dir / "digest.txt"),
            "ee13dc03a08dba9d9db806071de23e96c09863664530425818f982c23d531872")
      << plain.substr(0, 4000);
}

}  // namespace
}  // namespace zadidevi::rekordbox::db
