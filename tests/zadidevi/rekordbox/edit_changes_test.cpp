// The in-place editor's changes: tracks added, playlists set and deleted, with the rows,
// playlist-file nodes and journal numbers they leave after save.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/regex.hpp"
#include "formats/rekordbox/rbxml.hpp"
#include "support/audio.hpp"
#include "zadidevi/audiofile.hpp"
#include "zadidevi/rekordbox/edit.hpp"
#include "zadidevi/rekordbox/edit_fixture.hpp"

namespace zadidevi::rekordbox::edit::testing {
namespace {

using testing_support::read_file;
using testing_support::write_file;
using base::sql::Null;
using base::sql::Value;
using Names = std::vector<std::string>;
using Row = std::vector<Value>;

// Three overloads, so that expected rows can be written with plain literals. Without the one for
// int, a literal 0 could turn into a 64-bit number or into a null text pointer, and the call would
// not compile.
Value v(std::int64_t i) { return Value{i}; }
Value v(int i) { return Value{std::int64_t{i}}; }

// TrackFields by key ("title", "artist", "album", "genre", "year").
TrackFields fields(std::initializer_list<std::pair<std::string_view, std::string>> values) {
  TrackFields f;
  for (const auto& [key, value] : values) {
    // Picks the member to fill by its key. There is no check for unknown keys: anything but the
    // first four names ends up in the year.
    auto& slot = key == "title" ? f.title : key == "artist" ? f.artist : key == "album" ? f.album
                                        : key == "genre"  ? f.genre
                                                          : f.year;
    slot = value;
  }
  return f;
}
Value v(const char* s) { return Value{std::string(s)}; }

class EditorChanges : public EditLibrary {
 protected:
  // A file that is no audio: no tags, no stream facts.
  fs::path junk(const std::string& name) {
    // The text includes the name, so files with names of different length also differ in size.
    // Each call writes the file anew under the files folder, which several tests map to another
    // place with a PathMap.
    const fs::path p = dir_ / "files" / name;
    write_file(p, "not really audio " + name);
    return p;
  }
  std::string local_date() {
    // The date columns hold the local calendar day while created_at is in UTC. The expected day is
    // computed from the test's clock, because it depends on the time zone of the machine.
    const std::time_t t = std::chrono::system_clock::to_time_t(now_);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    return buf;
  }
};

// ---------------------------------------------------------------------------------------
// Tracks.

TEST_F(EditorChanges, AddsAFileAsATrackWithRekordboxsBookkeeping) {
  now_ = moment(0);  // a time on a whole second still writes its three zeros
  const fs::path file = junk("Track 01.mp3");
  // Ann's change number is read before the edit, so that the test can show later that reusing the
  // artist left the row untouched.
  const Value ann_usn = rows("SELECT rb_local_usn FROM djmdArtist WHERE Name = 'Ann'")[0][0];
  // Files under the test's folder are stored as if they lay in /Volumes/Music. The returned track
  // has both: location is the stored path and file is the path on this disk.
  auto editor = open(PathMap({{(dir_ / "files").string(), "/Volumes/Music"}}));
  const Track added = editor->add_track(file, fields({{"artist", "Ann"}, {"year", "2019-05-03"}}));
  EXPECT_EQ(added.id.rfind("rbdb:", 0), 0u);
  EXPECT_EQ(added.location, "/Volumes/Music/Track 01.mp3");
  EXPECT_EQ(added.title, "Track 01");
  EXPECT_EQ(added.artist, "Ann");
  EXPECT_EQ(added.file, file);
  // The new track is visible in the editor before anything is saved, and stands at the end of the
  // list.
  EXPECT_EQ(editor->tracks().back().id, added.id);
  editor->save(false);

  // Cuts off the five characters of "rbdb:"; the database itself holds the bare id.
  const std::string id = added.id.substr(5);
  // The checks below go by position in this list, from c[0] for Title to c[22] for GenreID, so a
  // column added in the middle shifts the ones after it. The LEFT JOIN keeps the row even if no
  // artist is linked.
  const auto r = rows(
      "SELECT c.Title, c.ReleaseYear, c.Length, c.FolderPath, c.FileNameL, c.FileSize, c.FileType, c.HotCueAutoLoad, "
      "c.ContentLink, c.DateCreated, c.StockDate, c.DeviceID, c.MasterDBID, c.MasterSongID, c.UUID, c.rb_file_id, "
      "c.created_at, c.rb_local_deleted, c.usn, c.rb_local_usn, a.Name, c.AlbumID, c.GenreID "
      "FROM djmdContent c LEFT JOIN djmdArtist a ON a.ID = c.ArtistID WHERE c.ID = ?",
      {id});
  ASSERT_EQ(r.size(), 1u);
  const Row& c = r[0];
  const auto device = rows("SELECT ID, MasterDBID FROM djmdDevice")[0];
  // ContentLink is compared with the change number of the TRACK menu row, read from the library
  // rather than written here as a constant.
  const auto menu = rows("SELECT rb_local_usn FROM djmdMenuItems WHERE Name = 'TRACK'")[0][0];
  EXPECT_EQ(c[0], v("Track 01"));
  // Only the year is kept of the date "2019-05-03".
  EXPECT_EQ(c[1], v(2019));
  EXPECT_EQ(c[2], v(0));  // an MP3 without frames has stream facts of 0, written as they are
  EXPECT_EQ(c[3], v("/Volumes/Music/Track 01.mp3"));
  EXPECT_EQ(c[4], v("Track 01.mp3"));
  EXPECT_EQ(c[5], v(static_cast<std::int64_t>(fs::file_size(file))));
  EXPECT_EQ(c[6], v(1));
  EXPECT_EQ(c[7], v("on"));
  EXPECT_EQ(c[8], menu);
  EXPECT_EQ(c[9], Value{local_date()});
  EXPECT_EQ(c[10], Value{local_date()});
  EXPECT_EQ(c[11], device[0]);
  EXPECT_EQ(c[12], device[1]);
  // The track was made in this library, so its MasterSongID is its own id.
  EXPECT_EQ(c[13], Value{id});
  // The version 4 form of a UUID: the third group starts with 4 and the fourth with 8, 9, a or b,
  // whatever was drawn.
  EXPECT_TRUE(base::Regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}").fullmatch(text(c[14])));
  EXPECT_GE(std::stoll(text(c[15])), 100);
  EXPECT_GE(std::stoll(id), 100);
  // Ids stay below 2^28, because they are taken from the upper 28 bits of a 32-bit draw.
  EXPECT_LT(std::stoll(id), 1LL << 28);
  EXPECT_EQ(c[16], v("2023-11-14 22:13:20.000 +00:00"));
  EXPECT_EQ(c[17], v(0));
  EXPECT_EQ(c[18], Value{Null{}});
  EXPECT_EQ(c[20], v("Ann"));
  EXPECT_EQ(c[21], Value{Null{}});
  // Journal: the content row, then its FolderPath; the existing artist is reused as it is.
  EXPECT_EQ(counter(), 1002);
  // Two journal entries were made for one new track, counting up from 1000. The row carries the
  // later number, 1002.
  EXPECT_EQ(c[19], v(1002));
  EXPECT_EQ(rows("SELECT rb_local_usn FROM djmdArtist WHERE Name = 'Ann'")[0][0], ann_usn);
  // The other bookkeeping columns rekordbox reads of a row it did not make: unsynced, live.
  EXPECT_EQ(rows("SELECT rb_data_status, rb_local_data_status, rb_local_synced, updated_at FROM djmdContent "
                 "WHERE ID = ?",
                 {id})[0],
            (Row{v(0), v(0), v(0), v("2023-11-14 22:13:20.000 +00:00")}));
}

TEST_F(EditorChanges, TakesTitleAndYearFromFieldsOrTheFileName) {
  // A missing or empty title falls back to the file name without its last extension, so "a.b.mp3"
  // gives "a.b". A year is stored if it is a number, even a short one like 98; "abcd" and an empty
  // text give NULL. File types ignore the case of the extension.
  struct Case {
    std::string file;
    TrackFields fields;
    Value title, year, file_type, length;
  } cases[] = {
      {"Track 02.mp3", {}, v("Track 02"), Value{Null{}}, v(1), v(0)},
      {"a.b.mp3", fields({{"title", ""}}), v("a.b"), Value{Null{}}, v(1), v(0)},
      {"x.mp3", fields({{"title", "Named"}, {"year", "98"}}), v("Named"), v(98), v(1), v(0)},
      {"y.mp3", fields({{"year", "abcd"}}), v("y"), Value{Null{}}, v(1), v(0)},
      {"z.Mp3", fields({{"year", ""}}), v("z"), Value{Null{}}, v(1), v(0)},
      {"w.wav", {}, v("w"), Value{Null{}}, v(11), v(0)},
      {"f.FLAC", {}, v("f"), Value{Null{}}, v(5), Value{Null{}}},  // no stream facts at all
      // Every other name of the file-type table.
      {"p.mp4", {}, v("p"), Value{Null{}}, v(3), Value{Null{}}},
      {"m.m4a", {}, v("m"), Value{Null{}}, v(4), Value{Null{}}},
      {"c.AAC", {}, v("c"), Value{Null{}}, v(4), Value{Null{}}},
      {"l.alac", {}, v("l"), Value{Null{}}, v(6), Value{Null{}}},
      {"i.aiff", {}, v("i"), Value{Null{}}, v(12), v(0)},
      {"j.Aif", {}, v("j"), Value{Null{}}, v(12), v(0)},
      {"n.invalid", {}, v("n"), Value{Null{}}, v(0), Value{Null{}}},
      {"o.video", {}, v("o"), Value{Null{}}, v(16), Value{Null{}}},
  };
  auto editor = open();
  std::vector<std::string> ids;
  // All files are added through one editor and saved together, so each row also has to keep its
  // own values among the others.
  for (const auto& c : cases) ids.push_back(editor->add_track(junk(c.file), c.fields).id.substr(5));
  editor->save(false);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto r = rows("SELECT Title, ReleaseYear, FileType, Length FROM djmdContent WHERE ID = ?", {ids[i]});
    // Length tells two cases apart: 0 where the stream facts were read as zero and NULL where
    // there were none, as for "f.FLAC".
    EXPECT_EQ(r[0], (Row{cases[i].title, cases[i].year, cases[i].file_type, cases[i].length})) << cases[i].file;
  }
}

TEST_F(EditorChanges, RefusesFilesAlreadyThereOrOfAnotherTypeAndStagesNothing) {
  // With the mapping below, this file is stored as /Music/one.mp3, a path the library already has.
  // The match is made on the mapped path, but the message shows the path on disk.
  write_file(dir_ / "files" / "one.mp3", "x");
  auto editor = open(PathMap({{(dir_ / "files").string(), "/Music"}}));
  // Two cases bring a new artist or genre along with a file type that is refused. Name rows must
  // not outlive the refusal, which the journal check in the loop and the queries at the end look
  // at.
  struct Case {
    fs::path file;
    TrackFields fields;
    std::string message;
  } cases[] = {
      {dir_ / "files" / "one.mp3", {}, (dir_ / "files" / "one.mp3").string() + " is already in the library"},
      {junk("song.ogg"), fields({{"artist", "New artist"}}), "Invalid file type: .ogg"},
      {junk("noext"), fields({{"genre", "New genre"}}), "Invalid file type: "},
      {junk(".mp3"), {}, "Invalid file type: "},  // a hidden file's name, not an extension
  };
  for (const auto& c : cases) {
    try {
      editor->add_track(c.file, c.fields);
      ADD_FAILURE() << c.file;
    } catch (const InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(editor->database().journal_size(), 0u) << "the new name rows went with the refusal";
  }
  // A file that does not exist ends in a filesystem error and not in InvalidValue, so callers can
  // tell it from a refused file.
  EXPECT_THROW(editor->add_track(dir_ / "files" / "missing.mp3"), fs::filesystem_error);
  editor->save(false);
  EXPECT_TRUE(rows("SELECT ID FROM djmdArtist WHERE Name = 'New artist'").empty());
  EXPECT_TRUE(rows("SELECT ID FROM djmdGenre WHERE Name = 'New genre'").empty());
  // The counter still stands at its starting value: saving after nothing but refusals uses up no
  // change number.
  EXPECT_EQ(counter(), 1000);
}

class EditorWithDeletedPath : public EditorChanges {
  void customise(rb::LibraryBuilder& b) override {
    // A deleted row still occupies its path, so adding the same file again is refused.
    b.add_track({.id = "50", .folder_path = (dir_ / "files" / "gone.mp3").string(), .deleted = true});
    // The second row holds the same kind of path written with backslashes. It must be recognised
    // when the file is given with forward slashes.
    std::string windows = (dir_ / "files" / "back.mp3").string();
    std::replace(windows.begin(), windows.end(), '/', '\\');
    b.add_track({.id = "51", .folder_path = windows});
  }
};

TEST_F(EditorWithDeletedPath, StoredPathsOfAnyRowAndFormAreRefused) {
  // The mapping would store these files under /Elsewhere, a path neither row has. The refusal
  // therefore comes from comparing the file's own path, with a message unlike that of the mapped
  // match.
  auto editor = open(PathMap({{(dir_ / "files").string(), "/Elsewhere"}}));
  for (const std::string name : {"gone.mp3", "back.mp3"}) {
    const fs::path file = junk(name);
    try {
      editor->add_track(file);
      ADD_FAILURE() << name;
    } catch (const InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), "Track with path '" + file.string() + "' already exists in database");
    }
  }
}

TEST_F(EditorChanges, ReusesNameRowsAndAddsNewOnesOnce) {
  auto editor = open();
  const auto a = editor->add_track(junk("a.mp3"), fields({{"artist", "Bob"}, {"album", "Album"}, {"genre", "House"}}));
  const auto b = editor->add_track(junk("b.mp3"), fields({{"artist", "Newcomer"}, {"album", "Album"}}));
  const auto c = editor->add_track(junk("c.mp3"), fields({{"artist", "Newcomer"}}));
  editor->save(false);
  // "Newcomer" is used by two tracks before the save, so the second use has to find the row that
  // is so far only staged.
  EXPECT_EQ(rows("SELECT count(*) FROM djmdArtist WHERE Name = 'Newcomer'")[0][0], v(1));
  EXPECT_EQ(rows("SELECT count(*) FROM djmdAlbum WHERE Name = 'Album'")[0][0], v(1));
  const auto artist_of = [&](const Track& t) {
    // Compares the linked ids and not only the names, since two rows with the same name would
    // otherwise look alike.
    return rows("SELECT ArtistID FROM djmdContent WHERE ID = ?", {t.id.substr(5)})[0][0];
  };
  EXPECT_EQ(artist_of(a), rows("SELECT ID FROM djmdArtist WHERE Name = 'Bob'")[0][0]);
  EXPECT_EQ(artist_of(b), artist_of(c));
  // Of a reused or new album only the name is given, so album artist and compilation stay NULL.
  // The UUID's 36 characters are 32 hex digits and 4 hyphens.
  const auto album = rows("SELECT AlbumArtistID, ImagePath, Compilation, SearchStr, UUID FROM djmdAlbum WHERE Name = 'Album'")[0];
  EXPECT_EQ(album[0], Value{Null{}});
  EXPECT_EQ(album[2], Value{Null{}});
  EXPECT_EQ(text(album[4]).size(), 36u);
}

TEST_F(EditorChanges, ReadsTagsAndStreamFactsOfRealAudio) {
  // The audio files here are made by ffmpeg; without it the test is skipped rather than failed.
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const fs::path tagged = dir_ / "files" / "tagged.mp3";
  fs::create_directories(tagged.parent_path());
  testing_support::run_ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=2", "-metadata", "title=Tagged title", "-metadata",
                               "artist=Tag Artist", "-metadata", "date=2011", "-ar", "44100", "-b:a", "192k",
                               tagged.string()});
  // Two halves that round in different directions: 180.5 gives 180 and 181.5 gives 182. Halves go
  // to the even number, so rounding them always up or cutting them off would fail one of the two.
  struct Case {
    double seconds;
    std::int64_t length;
  } lengths[] = {{180.5, 180}, {181.5, 182}};
  auto editor = open();
  // Only the genre is given. Title, artist and year have to come from the file's tags and stand
  // beside it in the same row.
  const auto track = editor->add_track(tagged, fields({{"genre", "Techno"}}));
  std::vector<std::string> ids;
  for (const auto& c : lengths) {
    const fs::path wav = dir_ / "files" / (std::to_string(c.length) + ".wav");
    testing_support::make_tone(wav, 440.0, c.seconds, 0.3, {.rate = 8000, .channels = 1, .codec_args = {}});
    ids.push_back(editor->add_track(wav).id.substr(5));
  }
  editor->save(false);
  const auto r = rows("SELECT c.Title, a.Name, c.ReleaseYear, c.BitRate, c.SampleRate, g.Name FROM djmdContent c "
                      "JOIN djmdArtist a ON a.ID = c.ArtistID JOIN djmdGenre g ON g.ID = c.GenreID WHERE c.ID = ?",
                      {track.id.substr(5)})[0];
  EXPECT_EQ(r[0], v("Tagged title"));
  EXPECT_EQ(r[1], v("Tag Artist"));
  EXPECT_EQ(r[2], v(2011));
  const auto facts = audiofile::probe(tagged);
  ASSERT_TRUE(facts);
  // The stored bit rate has to equal what the probe reports, in kilobits per second. That number
  // is only near the 192 asked for, because it is measured from the encoded file.
  EXPECT_EQ(r[3], v(static_cast<std::int64_t>(facts->bitrate)));
  EXPECT_NEAR(static_cast<double>(facts->bitrate), 192.0, 4.0);
  EXPECT_EQ(r[4], v(44100));
  EXPECT_EQ(r[5], v("Techno"));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(rows("SELECT Length FROM djmdContent WHERE ID = ?", {ids[i]})[0][0], v(lengths[i].length));
  }
}

// ---------------------------------------------------------------------------------------
// Playlists.

// A computer whose clock stands before 1970 (a flat clock battery): the row's stamp is the
// second the moment falls in, counted down, and its thousandths are those past that second;
// at 1970 itself nothing is borrowed. The playlist file's Timestamp holds digits only: such
// a node is stamped 0, and the library opens again (a negative one made it unreadable).
TEST_F(EditorChanges, AClockBefore1970StampsTheSecondItFallsIn) {
  struct Case {
    int ms;  // from 1970-01-01 00:00:00 UTC
    const char* stamp;
    std::int64_t node_stamp;
  };
  // The seconds are rounded down, not towards zero. At -1001 ms the second is -2, which is
  // 23:59:58, with 999 ms on top; at -1000 ms it is exactly -1 with nothing left over.
  const Case cases[] = {
      {-1001, "1969-12-31 23:59:58.999 +00:00", 0}, {-1000, "1969-12-31 23:59:59.000 +00:00", 0},
      {-999, "1969-12-31 23:59:59.001 +00:00", 0},  {-1, "1969-12-31 23:59:59.999 +00:00", 0},
      {0, "1970-01-01 00:00:00.000 +00:00", 0},     {1, "1970-01-01 00:00:00.001 +00:00", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    now_ = std::chrono::system_clock::from_time_t(0) + std::chrono::milliseconds(c.ms);
    // All six cases work on the same library one after another, so each needs a playlist name of
    // its own to be found again.
    const std::string name = "At " + std::to_string(c.ms);
    // Opened anew in each case, so it also has to read the playlist file with the node that the
    // case before left in it.
    auto editor = open();
    editor->set_playlist({name}, {});
    editor->save(false);
    const auto row = rows("SELECT ID, created_at FROM djmdPlaylist WHERE Name = ?", {Value{name}});
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][1], v(c.stamp));
    const auto stamps = formats::rekordbox::rbxml::node_timestamps(read_file(xml_file()));
    // Nodes are matched by id because the playlist file knows no names. The row's id is text here,
    // the same form node_timestamps returns.
    const auto node = std::find_if(stamps.begin(), stamps.end(), [&](const auto& s) { return s.first == text(row[0][0]); });
    ASSERT_NE(node, stamps.end());
    EXPECT_EQ(node->second, std::optional<std::int64_t>(c.node_stamp));
  }
  // Opening once more reads the file with all six stamps in it, and the empty playlist is found
  // with no tracks.
  EXPECT_EQ(open()->playlist({"At -1"})->size(), 0u);
}

TEST_F(EditorChanges, SetsAPlaylistCreatingItsFoldersWithNodesAndNumbers) {
  now_ = moment(123);
  auto editor = open();
  EXPECT_FALSE(editor->set_playlist({"Sets", "Club", "Deep"}, {}));  // new and empty: nothing to replace
  // The answer says whether the entries changed. Tracks may be given as a prefixed id, a bare id
  // or a Track, and the same track may appear twice.
  EXPECT_TRUE(editor->set_playlist({"Sets", "Club", "Deep"}, {std::string("rbdb:2"), std::string("1"), editor->tracks()[1]}));
  // The same three tracks in other spellings: ids are brought to one form before they are
  // compared. Nothing changes, so the answer is false and no change numbers are used.
  EXPECT_FALSE(editor->set_playlist({"Sets", "Club", "Deep"}, {std::string("2"), std::string("rbdb:1"), std::string("2")}));
  EXPECT_EQ(editor->playlist({"Sets", "Club", "Deep"})->size(), 3u);
  editor->save(false);

  const auto club = rows("SELECT ID, Seq, ParentID, Attribute, Name, created_at, rb_local_usn FROM djmdPlaylist "
                         "WHERE Name = 'Club'")[0];
  const auto deep = rows("SELECT ID, Seq, ParentID, Attribute, Name, created_at, rb_local_usn FROM djmdPlaylist "
                         "WHERE Name = 'Deep'")[0];
  EXPECT_EQ(club[1], v(3));  // after the smart and the ordinary "Peak"
  EXPECT_EQ(club[2], v("100"));
  EXPECT_EQ(club[3], v(1));
  // Seq counts within one folder, so the first playlist in the new "Club" starts at 1 although
  // "Club" itself has 3.
  EXPECT_EQ(deep[1], v(1));
  EXPECT_EQ(deep[2], club[0]);
  EXPECT_EQ(deep[3], v(0));
  EXPECT_EQ(deep[5], v("2023-11-14 22:13:20.123 +00:00"));
  // Club created and named (1001, 1002), Deep likewise (1003, 1004), three entries.
  EXPECT_EQ(club[6], v(1002));
  EXPECT_EQ(deep[6], v(1004));
  // From 1000: two numbers each for "Club" and "Deep" and one for each of the three entries. The
  // call that changed nothing adds none.
  EXPECT_EQ(counter(), 1007);
  const auto entries = rows("SELECT ContentID, TrackNo, rb_local_usn FROM djmdSongPlaylist WHERE PlaylistID = ? "
                            "ORDER BY TrackNo",
                            {deep[0]});
  EXPECT_EQ(entries, (std::vector<Row>{{v("2"), v(1), v(1005)}, {v("1"), v(2), v(1006)}, {v("2"), v(3), v(1007)}}));

  const std::string xml = read_file(xml_file());
  const auto listed = formats::rekordbox::rbxml::node_ids(xml);
  EXPECT_NE(std::find(listed.begin(), listed.end(), text(deep[0])), listed.end());
  const std::string line = *formats::rekordbox::rbxml::node_line(xml, text(deep[0]));
  // The file holds ids in hexadecimal and the time in milliseconds. 1700000000123 is the same
  // moment as the row's created_at, 22:13:20.123.
  EXPECT_EQ(line, "    <NODE Id=\"" + formats::rekordbox::rbxml::hex_id(text(deep[0])) + "\" ParentId=\"" +
                      formats::rekordbox::rbxml::hex_id(text(club[0])) +
                      "\" Attribute=\"0\" Timestamp=\"1700000000123\" Lib_Type=\"0\" CheckType=\"0\"/>\n");
}

TEST_F(EditorChanges, ReplacingEntriesRenumbersAsItGoes) {
  auto editor = open();
  EXPECT_TRUE(editor->set_playlist({"Warm"}, {std::string("3"), std::string("2")}));
  editor->save(false);
  // Entries 9 and 10 at number 1, 5 at 2: removing 9 moves 5 to 1 (a delete and a move
  // entry), then 10 and 5 go with a delete entry each; two entries appended: six numbers.
  EXPECT_EQ(counter(), 1006);
  // The new entries are numbered from 1 without a gap, as if the three old ones had never been
  // there.
  const auto entries = rows("SELECT ContentID, TrackNo FROM djmdSongPlaylist WHERE PlaylistID = '103' ORDER BY TrackNo");
  EXPECT_EQ(entries, (std::vector<Row>{{v("3"), v(1)}, {v("2"), v(2)}}));
}

TEST_F(EditorChanges, RefusesBadPathsAndUnknownTracksBeforeWritingAnything) {
  auto editor = open();
  // Paths and tracks are checked before the first write. "It's" does not exist yet and would be a
  // new folder, but the unknown track stops it from being made. Only one "rbdb:" is taken off an
  // id, so "rbdb:rbdb:1" looks for a track called "rbdb:1".
  struct Case {
    PlaylistPath path;
    std::vector<TrackRef> tracks;
    std::string message;
  } cases[] = {
      {{}, {}, "a playlist needs a name"},
      {{"Warm", "Inner"}, {}, "'Warm' is a playlist, not a folder"},
      {{"Sets", "Peak", "Inner"}, {}, "'Peak' is a playlist, not a folder"},
      {{"It's", "Warm"}, {std::string("rbdb:rbdb:1")}, "no track with ID rbdb:1 in the library"},
      {{"Sets"}, {}, "Sets is not an ordinary playlist"},
      {{"Warm"}, {std::string("1"), std::string("nope")}, "no track with ID nope in the library"},
  };
  for (const auto& c : cases) {
    try {
      editor->set_playlist(c.path, c.tracks);
      ADD_FAILURE() << to_string(c.path);
    } catch (const InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // An empty journal after each case shows that no row was staged, neither a folder on the way
    // nor a part of the entries.
    EXPECT_EQ(editor->database().journal_size(), 0u) << to_string(c.path);
  }
  // The smart "Peak" comes first among the siblings: the path names it.
  try {
    editor->set_playlist({"Sets", "Peak"}, {});
    ADD_FAILURE();
  } catch (const InvalidValue& e) {
    EXPECT_EQ(std::string(e.what()), "Sets / Peak is not an ordinary playlist");
  }
  EXPECT_FALSE(editor->find({"It's"}));
  // "Warm" still has its old tracks, even though one of the cases gave it a valid track ahead of
  // the unknown one.
  EXPECT_EQ(editor->playlists().children[1].track_ids, (Names{"rbdb:10", "rbdb:9", "rbdb:5"}));
}

TEST_F(EditorChanges, DeletesNodesWithEverythingBelowThem) {
  now_ = moment(500);
  auto editor = open();
  // A path that leads to nothing, and the empty path, are answered with false and not with an
  // exception. The empty path in particular must not be taken for the root, which would delete the
  // whole tree.
  EXPECT_FALSE(editor->delete_playlist({"Nope"}));
  EXPECT_FALSE(editor->delete_playlist({}));
  EXPECT_TRUE(editor->delete_playlist({"Sets"}));
  EXPECT_EQ(editor->playlists().children.size(), 2u);
  editor->save(false);
  for (const char* id : {"100", "101", "102"})
    EXPECT_TRUE(rows("SELECT ID FROM djmdPlaylist WHERE ID = ?", {std::string(id)}).empty()) << id;
  // The entries go with their playlists; left behind, they would point to ids that no longer
  // exist.
  EXPECT_TRUE(rows("SELECT ID FROM djmdSongPlaylist WHERE PlaylistID IN ('101', '102')").empty());
  // The later siblings moved up a place and carry the second delete entry's number.
  EXPECT_EQ(rows("SELECT ID, Seq, updated_at, rb_local_usn FROM djmdPlaylist ORDER BY ID"),
            (std::vector<Row>{{v("103"), v(1), v("2023-11-14 22:13:20.500 +00:00"), v(1002)},
                              {v("104"), v(1), v("2023-11-14 22:13:20.500 +00:00"), v(1002)}}));
  EXPECT_EQ(counter(), 1002);  // the ids below, then the siblings and the node
  // The playlist file has lost the same three nodes as the table. Both sides have to agree, as a
  // row without its node makes a later deletion fail.
  const auto listed = formats::rekordbox::rbxml::node_ids(read_file(xml_file()));
  EXPECT_EQ(listed, (Names{"103", "104"}));
}

TEST_F(EditorChanges, DeletingAPlaylistAloneMakesOneEntry) {
  auto editor = open();
  EXPECT_TRUE(editor->delete_playlist({"Sets", "Peak"}));  // the smart one goes
  editor->save(false);
  EXPECT_EQ(counter(), 1001);
  EXPECT_TRUE(rows("SELECT ID FROM djmdPlaylist WHERE ID = '102'").empty());
  // The ordinary "Peak" moves from 2 to 1 to close the gap. The move shares the change number of
  // the deletion, which is why the counter rises by one only.
  EXPECT_EQ(rows("SELECT Seq FROM djmdPlaylist WHERE ID = '101'")[0][0], v(1));
}

TEST_F(EditorChanges, DeletingAFolderWithOneChildCountsTheChildInAnEntryOfItsOwn) {
  auto editor = open();
  editor->set_playlist({"Box", "Only"}, {});
  editor->save(false);
  // Read after the first save, because creating the folder and the playlist uses numbers too; only
  // those of the deletion are to be counted.
  const auto before = counter();
  EXPECT_TRUE(editor->delete_playlist({"Box"}));
  editor->save(false);
  EXPECT_EQ(counter(), before + 2);  // the child below, then the siblings and the folder
  EXPECT_TRUE(rows("SELECT ID FROM djmdPlaylist WHERE Name IN ('Box', 'Only')").empty());
}

class EditorWithMissingNode : public EditorChanges {
  void customise(rb::LibraryBuilder& b) override {
    // in_xml leaves the node out of the playlist file while the row is in the database, so the two
    // sides disagree about playlist 105.
    b.add_playlist({.id = "105", .name = "Unlisted", .parent_id = "100", .attribute = 0, .seq = 3, .in_xml = false});
  }
};

TEST_F(EditorWithMissingNode, AMissingNodeRefusesTheWholeDeletion) {
  auto editor = open();
  try {
    editor->delete_playlist({"Sets"});
    FAIL();
  } catch (const InvalidValue& e) {
    // The id appears in both forms, as stored in the table and as written in the playlist file:
    // 105 is 69 in hexadecimal.
    EXPECT_EQ(std::string(e.what()), "Playlist with ID 105 (69) not found.");
  }
  EXPECT_EQ(editor->database().journal_size(), 0u);
  // The folder named in the path has its own node; it is a child that lacks one. Even so the
  // folder has to stay, with its other children, and the editor goes on showing three nodes at the
  // top.
  EXPECT_EQ(editor->playlists().children.size(), 3u);
  editor->save(false);
  // The five playlists of the fixture and the one added here are all still in the table after the
  // save.
  EXPECT_EQ(rows("SELECT count(*) FROM djmdPlaylist")[0][0], v(6));
  EXPECT_EQ(counter(), 1000);
}

TEST_F(EditorChanges, ANodeAlreadyInThePlaylistFileRefusesTheNewPlaylist) {
  // Every draw gives 0x12345670, so the new playlist's id is 0x1234567 = 19088743.
  draws_ = [] { return std::uint32_t{0x12345670}; };
  const std::string xml = read_file(xml_file());
  // Puts a node with the coming id into the file only. The table has no such playlist, so the
  // drawn id counts as free there, and the clash shows up when the node is to be added.
  write_file(xml_file(), formats::rekordbox::rbxml::add_node(xml, "19088743", "root", 0, 1700000000000));
  auto editor = open();
  try {
    editor->set_playlist({"New"}, {});
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_EQ(std::string(e.what()), "Playlist with ID 19088743 (1234567) exists.");
  }
  // The row was refused together with its node: neither the editor's tree nor the journal knows
  // the new playlist.
  EXPECT_FALSE(editor->find({"New"}));
  EXPECT_EQ(editor->database().journal_size(), 0u);
}

TEST_F(EditorChanges, GivesUpDrawingIdsAfterAMillionTakenOnes) {
  std::size_t draws = 0;
  draws_ = [&] {
    ++draws;
    // The id sits in the upper 28 bits of a draw, so 99 has to be shifted by four. Each draw gives
    // the same id, which is too small, and the search can never succeed.
    return std::uint32_t{99u << 4};  // 99: below the smallest id
  };
  auto editor = open();
  // Set back after opening, so that draws made while the library was opened are not counted.
  draws = 0;
  try {
    editor->set_playlist({"New"}, {});
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_EQ(std::string(e.what()), "Could not generate unused ID");
  }
  // After exactly this many attempts the search ends with an exception; without a limit this test
  // would never return.
  EXPECT_EQ(draws, 1000000u);
  EXPECT_EQ(editor->database().journal_size(), 0u);
}

TEST_F(EditorChanges, TheRowLayerRefusesWhatItCannotWriteAndStagesNothing) {
  auto editor = open();
  masterdb::MasterDb& db = editor->database();
  // Finds a row by walking over all playlists and copies it out, so it can be used after the walk.
  // The id has to exist, because the optional is opened without a check.
  const auto node = [&](const std::string& id) {
    std::optional<masterdb::PlaylistRow> found;
    db.for_each_playlist([&](const masterdb::PlaylistRow& row) {
      if (row.id == id) found = row;
    });
    return *found;
  };
  const masterdb::PlaylistRow sets = node("100"), warm = node("103");
  const fs::path file = junk("fine.mp3");
  // These calls go straight to the row layer, past the checks the editor makes first. Table and
  // column names become part of the SQL text, where they cannot be bound like values, so anything
  // that is not a plain name is refused. A name with a single quote in it is shown in double
  // quotes.
  struct Case {
    std::string name;
    std::function<void()> write;
    std::string message;
  } cases[] = {
      {"a playlist under a playlist", [&] { db.create_playlist("Inner", warm); }, "Parent is not a folder"},
      {"a folder under a playlist", [&] { db.create_playlist_folder("Inner", warm); }, "Parent is not a folder"},
      {"an entry in a folder", [&] { db.add_to_playlist(sets, "1"); }, "Playlist must be a normal playlist"},
      {"an entry of no track", [&] { db.add_to_playlist(warm, "999"); }, "no track with ID 999 in the library"},
      {"a name already there", [&] { db.add_name(masterdb::NameTable::ARTIST, "Ann"); },
       "Artist 'Ann' already exists in database"},
      {"a column name that is SQL",
       [&] { db.set_column("djmdContent", "1", "Title` = 'x', `Rating", Value{std::string("y")}); },
       "not a column name: \"Title` = 'x', `Rating\""},
      {"a table name that is SQL", [&] { db.set_column("djmdContent; --", "1", "Title", Value{std::string("y")}); },
       "not a column name: 'djmdContent; --'"},
      {"an empty column name", [&] { db.set_column("djmdContent", "1", "", Value{std::string("y")}); },
       "not a column name: ''"},
      {"a new track's column name with a blank", [&] { db.add_content(file, {{"Release Year", v(1)}}); },
       "not a column name: 'Release Year'"},
  };
  for (const auto& c : cases) {
    try {
      c.write();
      ADD_FAILURE() << c.name;
    } catch (const InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
    // Each case must leave nothing staged, since the next one goes on with the same open database.
    EXPECT_EQ(db.journal_size(), 0u) << c.name;
  }
  editor->save(false);
  EXPECT_EQ(counter(), 1000);
  EXPECT_EQ(rows("SELECT Title FROM djmdContent WHERE ID = '1'")[0][0], v("One"));
  // The refused column stopped the whole new track, not just that one value.
  EXPECT_TRUE(rows("SELECT ID FROM djmdContent WHERE FileNameL = 'fine.mp3'").empty());
}

// A playlist rekordbox has put in its bin keeps its row until the next sync: the row layer
// says so, whichever way the row is reached, and says a live row is not.
class EditorWithBinnedPlaylist : public EditorChanges {
  void customise(rb::LibraryBuilder& b) override {
    // Marked as deleted but with a node and a place in folder 100, beside the live playlists 101
    // and 102.
    b.add_playlist({.id = "106", .name = "Binned", .parent_id = "100", .seq = 3, .deleted = true});
  }
};

TEST_F(EditorWithBinnedPlaylist, TheRowLayerTellsADeletedPlaylistFromALiveOne) {
  auto editor = open();
  masterdb::MasterDb& db = editor->database();
  const auto by_walk = [&](const std::string& id) {
    std::optional<masterdb::PlaylistRow> found;
    db.for_each_playlist([&](const masterdb::PlaylistRow& row) {
      if (row.id == id) found = row;
    });
    return found;
  };
  // The second way to a row: the children of one folder, asked for by its id. It returns deleted
  // children as well, so callers have to look at the mark themselves.
  const auto by_parent = [&](const std::string& id) {
    std::optional<masterdb::PlaylistRow> found;
    for (const auto& row : db.get_playlist("100")) {
      if (row.id == id) found = row;
    }
    return found;
  };
  // Both ways go through the same checks, so a mark that is filled in by only one of the two reads
  // is noticed; the index in the messages tells which.
  const std::function<std::optional<masterdb::PlaylistRow>(const std::string&)> reads[] = {by_walk, by_parent};
  for (std::size_t i = 0; i < std::size(reads); ++i) {
    const auto binned = reads[i]("106");
    const auto live = reads[i]("101");
    ASSERT_TRUE(binned && live) << i;
    // The mark is the value of the column as stored, 1 or 0, and is compared as a number.
    EXPECT_EQ(binned->deleted, v(1)) << i;
    EXPECT_EQ(live->deleted, v(0)) << i;
    EXPECT_EQ(binned->name, "Binned") << i;
    EXPECT_EQ(binned->seq, v(3)) << i;
  }
}

TEST_F(EditorChanges, DrawsIdsFromOneHundredUpAndSkipsTakenOnes) {
  // Draws hold the id in their upper 28 bits: 99 is too small, 100 the smallest id of all;
  // playlists 100 to 104 are taken.
  std::vector<std::uint32_t> drawn{99, 100, 300, 99, 100, 104, 105};
  std::size_t next = 0;
  // Hands out the prepared ids shifted into the upper 28 bits. When the list is used up, one fixed
  // large value follows, so further draws, such as those for UUIDs, still get an answer.
  draws_ = [&] { return next < drawn.size() ? drawn[next++] << 4 : std::uint32_t{0x7654321} << 4; };
  auto editor = open();
  const Track track = editor->add_track(junk("first.mp3"));
  // 99 is below the smallest id, so 100 is taken. Playlist 100 already exists, but ids only have
  // to be unique within their own table. The next draw, 300, becomes the rb_file_id.
  EXPECT_EQ(track.id, "rbdb:100");
  // Goes back to the second 99 in the list, however many draws the first track used after its 300.
  // For the playlist, 99 is too small and 100 and 104 are taken, which leaves 105.
  next = 3;
  editor->set_playlist({"Fresh"}, {});
  editor->save(false);
  EXPECT_EQ(rows("SELECT rb_file_id FROM djmdContent WHERE ID = '100'")[0][0], v("300"));
  EXPECT_EQ(rows("SELECT ID FROM djmdPlaylist WHERE Name = 'Fresh'")[0][0], v("105"));
}

TEST_F(EditorChanges, ANewRowsUuidIsItsFourDrawsInVersion4Form) {
  // The playlist's id is drawn first (0x100 = 256), then the sixteen bytes of its UUID; the
  // version and variant bits are set over what was drawn.
  std::vector<std::uint32_t> drawn{0x00001000, 0x00112233, 0x44556677, 0x4899AABB, 0xCCDDEEFF};
  std::size_t next = 0;
  draws_ = [&] { return next < drawn.size() ? drawn[next++] : std::uint32_t{0x7654321} << 4; };
  auto editor = open();
  // Called on the row layer, with no parent and so at the top level. The first draw, 0x1000, loses
  // its lowest four bits and gives 0x100, which is 256.
  EXPECT_EQ(editor->database().create_playlist("Fresh", std::nullopt).id, "256");
  editor->save(false);
  // Two bytes differ from the draws: 0x66 became 0x46, since its upper half holds the version 4,
  // and 0x48 became 0x88, since its top two bits are set to 10. The other bits are as drawn.
  EXPECT_EQ(rows("SELECT UUID FROM djmdPlaylist WHERE ID = '256'")[0][0], v("00112233-4455-4677-8899-aabbccddeeff"));
}

TEST_F(EditorChanges, ANewTracksPathColumnsAreStoredWithForwardSlashes) {
  auto editor = open();
  const fs::path file = junk("paths.mp3");
  // Three of these columns hold paths and one holds a comment. The backslashes are turned only in
  // the paths; in the comment they are the user's own text and stay.
  const std::string id = editor->database().add_content(
      file, {{"OrgFolderPath", v("C:\\Music\\paths.mp3")},
             {"rb_LocalFolderPath", v("D:\\Local\\paths.mp3")},
             {"AnalysisDataPath", v("\\PIONEER\\USBANLZ\\P01\\ANLZ0000.DAT")},
             {"Commnt", v("back\\slash")}});
  editor->save(false);
  EXPECT_EQ(rows("SELECT OrgFolderPath, rb_LocalFolderPath, AnalysisDataPath, Commnt FROM djmdContent WHERE ID = ?",
                 {id})[0],
            (Row{v("C:/Music/paths.mp3"), v("D:/Local/paths.mp3"), v("/PIONEER/USBANLZ/P01/ANLZ0000.DAT"),
                 v("back\\slash")}));
}

TEST_F(EditorChanges, ChangesAreSeenAtOnceAndGoneAfterClose) {
  auto editor = open();
  const auto t = editor->add_track(junk("x.mp3"));
  editor->set_playlist({"Fresh"}, {t});
  editor->delete_playlist({"Solo"});
  // Staged changes can be read back before any save, and the new playlist returns the very track
  // that add_track gave out.
  EXPECT_EQ(*editor->playlist({"Fresh"}), std::vector<Track>{t});
  EXPECT_FALSE(editor->find({"Solo"}));
  // Read while the changes are staged and compared after close, to show that closing without a
  // save does not write the playlist file.
  const std::string xml = read_file(xml_file());
  editor->close();
  EXPECT_EQ(read_file(xml_file()), xml);
  EXPECT_TRUE(rows("SELECT ID FROM djmdContent WHERE ID = ?", {t.id.substr(5)}).empty());
  // "Solo" is playlist 104. It had vanished from the editor, but its row was never removed from
  // the database.
  EXPECT_EQ(rows("SELECT count(*) FROM djmdPlaylist WHERE ID = '104'")[0][0], v(1));
}

}  // namespace
}  // namespace zadidevi::rekordbox::edit::testing
