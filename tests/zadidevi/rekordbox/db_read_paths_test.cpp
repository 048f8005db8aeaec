// The master.db reader's short ways through its rows give what the long ones gave: a
// number column read without building its name names the track and the column when it
// holds no number, a cue reaches its own track when the rows of several tracks alternate,
// and an entry its own playlist when the entries of several playlists alternate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "zadidevi/errors.hpp"
#include "zadidevi/rekordbox/db.hpp"

namespace zadidevi::rekordbox::db {
namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using Names = std::vector<std::string>;

// Gives each test its own folder and database. Members are built in the order they are declared,
// so dir_ has to stay ahead of tmp_ and builder_, whose initialisers use it.
class ReadPaths : public testing::Test {
 protected:
  // Writes the database and reads it at once, so rows have to be added to builder_ before this
  // call.
  Library read() { return read_rekordbox_db(builder_.write(), quiet, false); }

  TempDir dir_;
  // No read here passes a key, so the reader has to get it from the environment.
  ScopedEnv key_{"REKORDBOX_MASTER_DB_KEY", rb::kTestKey};
  // The comma expression creates the folder before TMPDIR names it. The temporary path behind
  // c_str() lives until tmp_ has been constructed.
  ScopedEnv tmp_{"TMPDIR", (fs::create_directories(dir_ / "tmp"), (dir_ / "tmp").c_str())};
  rb::LibraryBuilder builder_{dir_ / "rekordbox"};
};

// One value put in one column of djmdContent. Expected text covers both outcomes, so good and bad
// values share one table and one comparison.
struct NumberCase {
  std::string column;
  rb::Cell stored;
  std::string expected;  // the field as read, or the error's text
};

// The field a case reads, as text.
std::string field(const Track& t, const std::string& column) {
  if (column == "ReleaseYear") return t.year;
  // An absent number becomes "none", which keeps it apart from a stored 0.
  if (column == "TrackNo") return t.track_number ? std::to_string(*t.track_number) : "none";
  if (column == "SampleRate") return std::to_string(t.sample_rate);
  if (column == "BitRate") return std::to_string(t.bitrate);
  if (column == "FileSize") return std::to_string(t.file_size);
  if (column == "Rating") return std::to_string(t.rating);
  if (column == "ColorID") return t.colour ? std::to_string(*t.colour) : "none";
  // std::to_string prints six decimals for a double, so 300 seconds is expected as "300.000000".
  if (column == "Length") return std::to_string(t.duration_s);
  if (column == "BPM") return std::to_string(t.bpm);
  if (column == "DJPlayCount") return std::to_string(t.play_count);
  // Matches no expected text, so a column added to the table but not here makes its case fail.
  return "?";
}

// Values are also converted on the way: 2019.7 loses its fraction, year 0 becomes empty and track
// number 0 absent, a rating of 9 is held to 5, and a BPM of 12850 is hundredths, giving 128.5.
TEST_F(ReadPaths, NumberColumnsReadAsBeforeAndNameTrackAndColumnWhenNotNumbers) {
  const std::vector<NumberCase> cases = {
      {"ReleaseYear", std::int64_t{2019}, "2019"},
      {"ReleaseYear", 2019.7, "2019"},
      {"ReleaseYear", std::int64_t{0}, ""},
      {"ReleaseYear", std::string("abc"), "content 7 ReleaseYear is not a whole number: 'abc'"},
      {"TrackNo", std::int64_t{0}, "none"},
      {"TrackNo", std::int64_t{4}, "4"},
      {"TrackNo", std::string("x4"), "content 7 TrackNo is not a whole number: 'x4'"},
      {"SampleRate", std::string("fast"), "content 7 SampleRate is not a whole number: 'fast'"},
      {"BitRate", std::string("high"), "content 7 BitRate is not a whole number: 'high'"},
      {"FileSize", std::int64_t{123456789012}, "123456789012"},
      {"FileSize", std::string("big"), "content 7 FileSize is not a whole number: 'big'"},
      {"Rating", std::int64_t{9}, "5"},
      {"Rating", std::string("top"), "content 7 Rating is not a whole number: 'top'"},
      {"ColorID", std::int64_t{1}, std::to_string(TRACK_COLOURS[0])},
      {"ColorID", std::string("abc"), "content 7 ColorID is not a whole number: 'abc'"},
      {"Length", std::int64_t{300}, "300.000000"},
      {"Length", 200.5, "200.500000"},
      {"Length", std::string("long"), "content 7 Length is not a number: 'long'"},
      {"BPM", std::int64_t{12850}, "128.500000"},
      {"BPM", 12000.0, "120.000000"},
      {"BPM", std::string("fast"), "content 7 BPM is not a number: 'fast'"},
      {"DJPlayCount", std::string("many"), "content 7 DJPlayCount is not a whole number: 'many'"},
  };
  builder_.add_track({.id = "7"});
  const fs::path db = builder_.write();
  // One track, one column changed at a time and set back after.
  auto conn = base::sql::Database::open(db.string(), base::sql::OpenMode::kReadWrite);
  // The test changes the same file the reader opens, under the key the fixture sets, so the
  // builder need not write a new database for each case.
  conn.key_file(rb::kTestKey, db);
  for (const NumberCase& c : cases) {
    // The old value is kept for the reset below. A column name cannot be a bound parameter, so it
    // is joined into the statement; the names come from the table above.
    const base::sql::Value before = *conn.scalar("SELECT " + c.column + " FROM djmdContent WHERE ID = '7'");
    conn.run("UPDATE djmdContent SET " + c.column + " = ? WHERE ID = '7'", {c.stored});
    std::string got;
    try {
      // The whole library is read again for each case, and tracks are keyed by "rbdb:" and the
      // row's ID.
      got = field(read_rekordbox_db(db, quiet, false).tracks.at("rbdb:7"), c.column);
    } catch (const InvalidValue& e) {
      // The error text takes the place of the value, so a case that should fail but reads
      // something shows up as a mismatch. Other exceptions are not caught and fail the test.
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.column << " " << base::sql::describe(c.stored);
    // Without the reset a bad value would stay in the row and make the later cases fail on the
    // wrong column.
    conn.run("UPDATE djmdContent SET " + c.column + " = ? WHERE ID = '7'", {before});
  }
}

TEST_F(ReadPaths, CuesOfAlternatingTracksReachTheirOwnTrack) {
  builder_.add_track({.id = "1"});
  builder_.add_track({.id = "2"});
  builder_.add_track({.id = "3", .deleted = true});
  // Rows without a usable track stand between good ones: after the two for 99 comes one for track
  // 1, and after the deleted track 3 one for track 2. A lookup remembered from the row before must
  // not be used for them.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"1", "a"}, {"2", "b"}, {"1", "c"}, {"99", "no track"}, {"99", "no track again"},
      {"1", "d"}, {"3", "deleted track"}, {"2", "e"}, {"2", "f"}};
  // Gives the cues rising times, 1000 for the first row and 9000 for the last, so ordering by time
  // or by row expects the same names.
  std::int64_t at = 0;
  for (const auto& [content, comment] : rows)
    builder_.add_cue({.content_id = content, .in_msec = 1000 * ++at, .comment = comment});
  const Library lib = read();
  // at() throws if the track is missing, so a lost track cannot pass as one without cues.
  const auto names = [&](const std::string& id) {
    Names out;
    for (const Cue& cue : lib.tracks.at(id).cues) out.push_back(cue.name);
    return out;
  };
  EXPECT_EQ(names("rbdb:1"), (Names{"a", "c", "d"}));
  EXPECT_EQ(names("rbdb:2"), (Names{"b", "e", "f"}));
}

TEST_F(ReadPaths, EntriesOfAlternatingPlaylistsReachTheirOwnPlaylist) {
  for (const char* id : {"1", "2", "3"}) builder_.add_track({.id = id});
  builder_.add_track({.id = "4", .deleted = true});
  builder_.add_playlist({.id = "100", .name = "P", .seq = 1});
  builder_.add_playlist({.id = "101", .name = "Q", .seq = 2});
  builder_.add_entry({.playlist_id = "100", .content_id = "1", .track_no = 1});
  // Added before the entry with track_no 1, so this playlist comes out right only if track_no
  // decides the order, not the order of insertion.
  builder_.add_entry({.playlist_id = "101", .content_id = "2", .track_no = 2});
  builder_.add_entry({.playlist_id = "100", .content_id = "4", .track_no = 2});  // a deleted track
  builder_.add_entry({.playlist_id = "100", .content_id = "3", .track_no = 3});
  builder_.add_entry({.playlist_id = "101", .content_id = "99", .track_no = 1});  // no such track
  // Shares track_no 1 with the entry above, whose track does not exist, and must still be kept.
  builder_.add_entry({.playlist_id = "101", .content_id = "3", .track_no = 1});
  builder_.add_entry({.playlist_id = "100", .content_id = "2", .track_no = 4});
  const Library lib = read();
  // Stops the test here if a playlist is missing, since the lines below index both children.
  ASSERT_EQ(lib.playlists.children.size(), 2u);
  // The dropped entry at track_no 2 leaves no gap: positions 1, 3 and 4 become three neighbouring
  // ids.
  EXPECT_EQ(lib.playlists.children[0].track_ids, (Names{"rbdb:1", "rbdb:3", "rbdb:2"}));
  EXPECT_EQ(lib.playlists.children[1].track_ids, (Names{"rbdb:3", "rbdb:2"}));
}

}  // namespace
}  // namespace zadidevi::rekordbox::db
