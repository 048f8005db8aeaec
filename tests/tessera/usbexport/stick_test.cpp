// The sticks that are plugged in: which volumes hold an export, and what the stick reader
// gives back of an export.pdb, on files written by the toolkit's device-database writer
// and on files built byte by byte for the walk's edge cases.
#include "tessera/usbexport/stick.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/kaitai.hpp"
#include "base/paths.hpp"
#include "support/ordered_keys.hpp"
#include "support/temp_dir.hpp"
#include "tessera/online/log_capture.hpp"
#include "tessera/vendor/pdb_file.hpp"
#include "zadidevi/rekordbox/pdb.hpp"

namespace {

namespace fs = std::filesystem;
namespace pdb = zadidevi::rekordbox::pdb;
namespace usbexport = tessera::usbexport;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::keys_of;
using testing_support::write_file;
using namespace pdb_test;

// Table type numbers as the file header and the page headers store them. The cut-row test further
// down writes the remaining types as plain numbers.
constexpr std::uint32_t kTracks = 0, kGenres = 1, kArtists = 2, kKeys = 5, kTree = 7, kEntries = 8;

// Creates the parent folders, so a test can name a path on a stick that does not exist yet.
// Opening truncates a file already there, which lets a test rewrite the same export.pdb, and the
// temporary stream closes at the end of the statement, so the bytes are on disk before the next
// read.
void write_bytes(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// The content "db" is no valid database, yet the FindDevices tests expect these volumes to be
// listed: finding a volume depends on the file being there, not on parsing it.
void put_stick_file(const fs::path& volume, std::string_view relative) { write_file(volume / relative, "db"); }

std::vector<std::string> names_of(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

// Covers both the kept and the dropped names in one folder. Sorting follows byte values, not a
// locale: '.' (0x2E) comes before 'A' (0x41), then 'a' (0x61), and "les deux" precedes "lien"
// because 'e' is below 'i'.
TEST(FindDevices, ListsTheVolumesHoldingAnExportSortedByCodePoint) {
  TempDir dir;
  const fs::path volumes = dir / "Volumes";
  for (const char* name : {"b", "A", "a", ".cachée"}) put_stick_file(volumes / name, usbexport::PDB_PATH);
  put_stick_file(volumes / "plus seul", usbexport::PLUS_PATH);
  put_stick_file(volumes / "les deux", usbexport::PDB_PATH);
  // A volume with both export kinds must still come out once in the list.
  put_stick_file(volumes / "les deux", usbexport::PLUS_PATH);
  // Neither the dotted folder nor the lower-case one below counts as an export: the folder name
  // has to match PDB_PATH exactly. The dot in ".cachée" is no obstacle, since it belongs to the
  // volume's own name.
  put_stick_file(volumes / "masquée", ".PIONEER/rekordbox/export.pdb");
  put_stick_file(volumes / "casse", "pioneer/rekordbox/export.pdb");
  fs::create_directories(volumes / "vide");
  write_file(volumes / "fichier", "plain file");
  // A link with a missing target counts as a volume without an export, not as an error. The link
  // "lien" below is followed, and is listed under its own name instead of its target's.
  fs::create_symlink(dir / "nowhere", volumes / "lien cassé");
  put_stick_file(dir / "elsewhere", usbexport::PDB_PATH);
  fs::create_directory_symlink(dir / "elsewhere", volumes / "lien");

  EXPECT_EQ(names_of(usbexport::find_devices(volumes)),
            (std::vector<std::string>{".cachée", "A", "a", "b", "les deux", "lien", "plus seul"}));
}

TEST(FindDevices, NothingWithoutAVolumesFolder) {
  TempDir dir;
  fs::create_directories(dir / "empty");
  write_file(dir / "file", "x");
  // An empty folder, a missing one and a plain file in its place all give an empty list and no
  // exception, so a caller needs no check of its own beforehand.
  for (const fs::path& volumes : {dir / "empty", dir / "missing", dir / "file"}) {
    EXPECT_TRUE(usbexport::find_devices(volumes).empty()) << volumes;
  }
}

// A volume whose test fails for another reason than a missing path (here a link whose
// target has a name longer than the system takes) is left out and logged; the others stay.
TEST(FindDevices, AVolumeThatCannotBeExaminedIsSkippedAndLogged) {
  TempDir dir;
  const fs::path volumes = dir / "Volumes";
  put_stick_file(volumes / "KEY", usbexport::PDB_PATH);
  // Creating the link succeeds because the target is merely stored as text. The 300-character name
  // is refused when the link is followed, with an error other than "no such file".
  fs::create_directory_symlink(dir / std::string(300, 'x'), volumes / "BROKEN");
  // The capture has to exist before find_devices runs, or the line logged during the scan would be
  // missed.
  testing_support::LogCapture log;
  EXPECT_EQ(names_of(usbexport::find_devices(volumes)), std::vector<std::string>{"KEY"});
  bool logged = false;
  // One line naming the volume is enough; the wording of the message is left free.
  for (const auto& line : log.lines()) logged |= line.find("BROKEN") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(FindDevices, MountRootsComeFromTheSettingElseTheUsersMediaFolders) {
  {
    // Splitting at the colons gives "/srv/a", "", "/srv/b" and "". The empty pieces are dropped,
    // so a doubled or trailing colon adds no root.
    ScopedEnv roots("USB_ROOTS", "/srv/a::/srv/b:");
    EXPECT_EQ(base::paths::stick_mount_roots(), (std::vector<fs::path>{"/srv/a", "/srv/b"}));
  }
  // An empty setting falls back to the media folders just as an absent one does. The cast is
  // needed because a braced list of a bare nullptr and a string literal has no common type to
  // deduce.
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv roots("USB_ROOTS", unset);
    ScopedEnv user("USER", "dj");
    EXPECT_EQ(base::paths::stick_mount_roots(), (std::vector<fs::path>{"/media/dj", "/run/media/dj"}));
  }
}

// The roots are given as run, absent, media, but the result is ordered by full path, so the media
// volumes come first. The absent root in the middle must not stop the scan of the one after it.
TEST(FindDevices, EveryMountRootIsScannedAndTheListsMerged) {
  TempDir dir;
  put_stick_file(dir / "run" / "B", usbexport::PDB_PATH);
  put_stick_file(dir / "media" / "A", usbexport::PDB_PATH);
  put_stick_file(dir / "media" / "C", usbexport::PLUS_PATH);
  const std::string roots = (dir / "run").string() + ":" + (dir / "absent").string() + ":" + (dir / "media").string();
  ScopedEnv setting("USB_ROOTS", roots.c_str());
  EXPECT_EQ(usbexport::find_devices(),
            (std::vector<fs::path>{dir / "media" / "A", dir / "media" / "C", dir / "run" / "B"}));
}

TEST(StickRecords, APlaylistBuiltWithoutTracksHasAListOfItsOwn) {
  usbexport::UsbPlaylist a{"1", "A", "0", false, 0};
  usbexport::UsbPlaylist b{"2", "B", "0", false, 1};
  a.tracks.push_back("7");
  EXPECT_EQ(a.tracks, std::vector<std::string>{"7"});
  EXPECT_TRUE(b.tracks.empty());
}

// A stick written by the toolkit: names resolved, tempo as a number, entries in order.
struct WrittenStick {
  // Declared before root, whose initializer uses it: members are initialized in declaration order.
  TempDir dir;
  fs::path root = dir / "KEY";

  // Track 10 has its ids resolved and both of its files on the stick. Track 11 names an artist
  // that is not in the table and has neither file, so it exercises the empty names and the two
  // missing lists.
  WrittenStick() {
    pdb::Pdb base;
    base.export_date = "2026-12-18";
    base.artists = {{1, "Ann"}, {2, "Bob \xC3\xA9t\xC3\xA9"}};
    base.keys = {{1, "8A"}};
    base.genres = {{4, "House"}};
    pdb::TrackRow one;
    one.id = 10;
    one.title = "First";
    one.artist_id = 1;
    one.key_id = 1;
    one.genre_id = 4;
    // The row holds the tempo in hundredths: 12800 is read back as 128.0.
    one.tempo = 12800;
    one.file_path = "/Contents/Ann/first.mp3";
    one.analyze_path = "/PIONEER/USBANLZ/P001/0001/ANLZ0000.DAT";
    one.rating = 4;
    one.color_id = 3;
    one.comment = "Peak time";
    one.year = 2019;
    pdb::TrackRow two;
    two.id = 11;
    two.title = "Caf\xC3\xA9";
    two.artist_id = 9;  // no such artist
    two.file_path = "/Contents/Bob/two.mp3";
    two.analyze_path = "/PIONEER/USBANLZ/P001/0002/ANLZ0000.DAT";
    base.tracks = {one, two};
    // The fields here are id, parent, sort order, name, folder flag and entries. UsbPlaylist takes
    // them in another order: id, name, parent, folder flag, sort order, tracks. Playlist 2 holds
    // track 11 twice to show that repeats survive.
    base.playlists = {{1, 0, 0, "Sets", true, {}},
                      {2, 1, 0, "Warm", false, {11, 10, 11}},
                      {3, 0, 1, "Vide", false, {}}};
    const std::string bytes = pdb::write_pdb(base);
    write_bytes(root / usbexport::PDB_PATH, Bytes(bytes.begin(), bytes.end()));
    write_file(root / "Contents/Ann/first.mp3", "audio");
    write_file(root / "PIONEER/USBANLZ/P001/0001/ANLZ0000.DAT", "anlz");
  }
};

TEST(StickReader, ReadsTracksPlaylistsAndNamesOfAWrittenExport) {
  WrittenStick stick;
  const usbexport::UsbLibrary usb = usbexport::read(stick.root);
  EXPECT_EQ(usb.root, stick.root);
  ASSERT_EQ(usb.tracks.size(), 2u);
  // Ids become decimal text, while tempo, rating, colour and year stay numbers. Comparing the
  // double exactly is sound because 128.0 has an exact binary form.
  EXPECT_EQ(usb.tracks.at("10"), (usbexport::UsbTrack{"10", "First", "Ann", "8A", 128.0, "/Contents/Ann/first.mp3",
                                                      "/PIONEER/USBANLZ/P001/0001/ANLZ0000.DAT", "House", 4, 3,
                                                      "Peak time", 2019}));
  const auto& two = usb.tracks.at("11");
  EXPECT_EQ(two.title, "Caf\xC3\xA9");
  // Artist id 9 has no row, and the key and genre ids were never set. Each gives an empty name,
  // and the track itself is kept.
  EXPECT_EQ(two.artist, "");
  EXPECT_EQ(two.key, "");
  EXPECT_EQ(two.genre, "");
  EXPECT_EQ(two.tempo, 0.0);
  ASSERT_EQ(usb.playlists.size(), 3u);
  // Parent "0" marks the top level, for which no playlist row exists. Playlist 2 below has the
  // folder "1" as its parent.
  EXPECT_EQ(usb.playlists.at("1"), (usbexport::UsbPlaylist{"1", "Sets", "0", true, 0, {}}));
  EXPECT_EQ(usb.playlists.at("2"), (usbexport::UsbPlaylist{"2", "Warm", "1", false, 0, {"11", "10", "11"}}));
  EXPECT_TRUE(usb.playlists.at("3").tracks.empty());
  EXPECT_FALSE(usb.has_plus);
  // Track 11 is reported once per list although a playlist holds it twice, because the check goes
  // by tracks and not by playlist entries.
  EXPECT_EQ(usb.missing_files, std::vector<std::string>{"11"});
  EXPECT_EQ(usb.missing_analysis, std::vector<std::string>{"11"});
}

TEST(StickReader, FileChecksCanBeLeftOutButTheOneLibraryTestIsAlwaysMade) {
  WrittenStick stick;
  write_file(stick.root / usbexport::PLUS_PATH, "plus");
  // With false as second argument, track 11's absent files go unreported. An empty list therefore
  // means "nothing missing" only when the checks were asked for.
  const auto usb = usbexport::read(stick.root, false);
  EXPECT_TRUE(usb.missing_files.empty());
  EXPECT_TRUE(usb.missing_analysis.empty());
  EXPECT_TRUE(usb.has_plus);
}

TEST(StickReader, AStickWithoutExportPdbFailsWithTheSystemsError) {
  TempDir dir;
  // A stick with just the PLUS_PATH file is listed by find_devices, yet read needs export.pdb, so
  // a caller has to expect this error for a listed volume.
  put_stick_file(dir / "KEY", usbexport::PLUS_PATH);
  try {
    usbexport::read(dir / "KEY");
    FAIL() << "read a stick without export.pdb";
  } catch (const std::system_error& e) {
    // The code is compared with a portable condition, so the test does not depend on the
    // platform's own error number. The message must also name the file.
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_NE(std::string(e.what()).find("export.pdb"), std::string::npos) << e.what();
  }
}

// Rows built byte by byte.
Bytes track(std::uint32_t id, std::uint32_t artist, std::uint32_t tempo, const std::string& path = "",
            const std::string& analyze = "", const std::string& title = "") {
  // A track row has 21 string slots. Analysis path, title and file path go into slots 14, 17 and
  // 20, and the others hold an empty string so that their offsets still lead to something
  // readable.
  std::vector<Bytes> strings(21, short_string(""));
  strings[14] = short_string(analyze);
  strings[17] = short_string(title);
  strings[20] = short_string(path);
  Bytes row = track_row(id, strings);
  // Patches fixed fields of the finished row at their byte offsets: tempo at 56, artist id at 68.
  // The fixed part has a constant size, so the strings behind it do not move.
  put_u32(row, 56, tempo);
  put_u32(row, 68, artist);
  return row;
}

// A stick whose export.pdb is supplied as raw bytes. A second write replaces the first, so one
// instance can serve several reads.
struct BuiltStick {
  TempDir dir;
  fs::path root = dir / "KEY";
  void write(const Bytes& file) { write_bytes(root / usbexport::PDB_PATH, file); }
  usbexport::UsbLibrary read(bool check = true) { return usbexport::read(root, check); }
};

TEST(StickReader, DuplicateIdsKeepTheFirstPlaceWithTheLaterValues) {
  BuiltStick stick;
  // The row for id 5 comes twice with id 6 in between. The later row replaces the values in place,
  // so the order stays 5, 6 and the title becomes "new". In the tree, 2 stays ahead of 1, which
  // shows that the order is that of first appearance and not of the ids.
  stick.write(build_file({{kTracks, {track(5, 0, 100, "", "", "old"), track(6, 0, 0), track(5, 0, 0, "", "", "new")}},
                          {kTree, {playlist_tree_row(0, 0, 2, false, short_string("b")),
                                   playlist_tree_row(0, 1, 1, false, short_string("a")),
                                   playlist_tree_row(0, 2, 2, false, short_string("b2"))}},
                          {kEntries, {}}}));
  const auto usb = stick.read();
  EXPECT_EQ(keys_of(usb.tracks), (std::vector<std::string>{"5", "6"}));
  EXPECT_EQ(usb.tracks.at("5").title, "new");
  EXPECT_EQ(keys_of(usb.playlists), (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(usb.playlists.at("2").name, "b2");
}

TEST(StickReader, EntriesComeByEntryIndexWithinEachPlaylist) {
  BuiltStick stick;
  // Entry rows are built from entry index, track id and playlist id. For playlist 7 the file order
  // is 30, 10, 21, 22 with indexes 2, 0, 1, 1, which sorts to 10, 21, 22, 30; the sort has to be
  // stable to keep 21 before 22.
  stick.write(build_file({{kTracks, {track(1, 0, 0)}},
                          {kTree, {playlist_tree_row(0, 0, 7, false, short_string("p")),
                                   playlist_tree_row(0, 1, 8, true, short_string("f"))}},
                          {kEntries, {playlist_entry_row(2, 30, 7), playlist_entry_row(0, 10, 7),
                                      playlist_entry_row(1, 21, 7), playlist_entry_row(1, 22, 7),
                                      playlist_entry_row(0, 40, 9), playlist_entry_row(0, 50, 8)}}}));
  const auto usb = stick.read();
  // Same index keeps the walk's order; an unknown playlist is dropped; a folder and an
  // id that is not a track of the stick take their entries all the same.
  EXPECT_EQ(usb.playlists.at("7").tracks, (std::vector<std::string>{"10", "21", "22", "30"}));
  EXPECT_EQ(usb.playlists.at("8").tracks, std::vector<std::string>{"50"});
}

// The slashes have to go before joining, because root / "/Contents/a.mp3" would discard the root
// and test an absolute path of the host.
TEST(StickReader, StoredPathsAreTestedUnderTheRootWithoutTheirLeadingSlashes) {
  BuiltStick stick;
  write_file(stick.root / "Contents/a.mp3", "a");
  write_file(stick.root / "Contents/b.mp3", "b");
  // Lies next to the stick's root, so case 6 points at a file that really exists and fails only
  // because its path leaves the stick.
  write_file(stick.dir / "outside.mp3", "not on the stick");
  struct Case {
    std::uint32_t id;
    std::string path;
    std::string analyze;
    bool file_missing;
    bool analysis_missing;
  };
  // An empty stored path, or one that is empty once its slashes are gone as in case 3, is not
  // reported missing. Case 5 goes through a plain file as if it were a folder, which counts as
  // missing and must not throw. Case 7 uses ".." but stays inside the root, so it is accepted.
  const std::vector<Case> cases = {
      {1, "/Contents/a.mp3", "", false, false},
      {2, "///Contents/b.mp3", "Contents/a.mp3", false, false},
      {3, "/", "/Contents/none.DAT", false, true},
      {4, "/Contents/none.mp3", "/also/none.DAT", true, true},
      {5, "/Contents/a.mp3/under-a-file", "", true, false},
      // A path that climbs out of the stick names nothing on it, even where a file exists.
      {6, "/../outside.mp3", "/Contents/../../outside.mp3", true, true},
      {7, "/Contents/../Contents/a.mp3", "", false, false},
  };
  std::vector<Bytes> rows;
  for (const auto& c : cases) rows.push_back(track(c.id, 0, 0, c.path, c.analyze));
  stick.write(build_file({{kTracks, rows}, {kTree, {}}, {kEntries, {}}}));
  const auto usb = stick.read();
  // The expected lists follow the order of the track rows, since the comparison is sensitive to
  // order.
  std::vector<std::string> files, analysis;
  for (const auto& c : cases) {
    if (c.file_missing) files.push_back(std::to_string(c.id));
    if (c.analysis_missing) analysis.push_back(std::to_string(c.id));
  }
  EXPECT_EQ(usb.missing_files, files);
  EXPECT_EQ(usb.missing_analysis, analysis);
}

TEST(StickReader, MissingNameTablesGiveEmptyNamesButTheThreeMainTablesAreRequired) {
  BuiltStick stick;
  // The track refers to artist 3 while the file has no artists table at all. The empty tree and
  // entries tables are accepted: a required table must be present, not filled.
  stick.write(build_file({{kTracks, {track(1, 3, 0)}}, {kTree, {}}, {kEntries, {}}}));
  EXPECT_EQ(stick.read().tracks.at("1").artist, "");

  const std::vector<std::pair<std::uint32_t, std::string>> required = {
      {kTracks, "'tracks'"}, {kTree, "'playlist_tree'"}, {kEntries, "'playlist_entries'"}};
  for (const auto& [left_out, message] : required) {
    std::vector<TableContent> tables;
    // Builds the file with two of the three required tables, each empty, so the absent one is the
    // sole reason to fail. The error text is just the table's name in quotes.
    for (std::uint32_t type : {kTracks, kTree, kEntries})
      if (type != left_out) tables.push_back({type, {}});
    stick.write(build_file(tables));
    try {
      stick.read();
      ADD_FAILURE() << message;
    } catch (const usbexport::StickError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(StickReader, ArtistKeyAndGenreNamesAreLookedUpByTheirIds) {
  BuiltStick stick;
  // The three ids differ (artist 2, key 5, genre 6), so a lookup in the wrong table or from the
  // wrong field would give an empty name instead of passing by chance.
  Bytes row = track(1, 2, 0);
  put_u32(row, 32, 5);  // key_id
  put_u32(row, 60, 6);  // genre_id
  // The name of a key row starts after eight bytes, two u32 that both hold the id here.
  Bytes key_row(8, 0);
  put_u32(key_row, 0, 5);
  put_u32(key_row, 4, 5);
  // Artist 2 appears twice and the later name wins, as it does for duplicate tracks and playlists.
  stick.write(build_file({{kArtists, {artist_near(2, short_string("old")), artist_near(2, short_string("Ann"))}},
                          {kKeys, {cat(key_row, short_string("11B"))}},
                          {kGenres, {genre_row(6, short_string("Techno"))}},
                          {kTracks, {row}},
                          {kTree, {}},
                          {kEntries, {}}}));
  const auto library = stick.read();
  const auto& t = library.tracks.at("1");
  EXPECT_EQ(t.artist, "Ann");
  EXPECT_EQ(t.key, "11B");
  EXPECT_EQ(t.genre, "Techno");
}

// Files whose tracks chain is laid out by hand: header page 0, then the pages given.
struct Chain {
  // Page number and image. The numbers 0, 20 and 21 are taken by the header and the two pages that
  // file() adds.
  std::vector<std::pair<std::uint32_t, Bytes>> pages;
  // The first and last page as the header states them. They are not derived from pages, so a test
  // can name a last page that the chain never reaches or that the file does not hold.
  std::uint32_t first = 1;
  std::uint32_t last = 1;
  // Adds an empty tree page and an empty entries page, since read refuses a file lacking either
  // table and would otherwise fail before showing anything about the tracks chain.
  Bytes file() const {
    std::vector<std::pair<std::uint32_t, Bytes>> all = pages;
    PageImage tree(20, kTree, 0);
    PageImage entries(21, kEntries, 0);
    all.emplace_back(20, tree.bytes());
    all.emplace_back(21, entries.bytes());
    return file_of(file_header({{kTracks, 30, first, last}, {kTree, 30, 20, 20}, {kEntries, 30, 21, 21}}), all);
  }
};

// The type goes into the page header and also selects the row layout, so passing kEntries gives a
// well-formed page that is wrong only by its place in the tracks chain.
Bytes data_page(std::uint32_t index, std::uint32_t next, std::vector<std::uint32_t> ids, std::uint32_t type = kTracks) {
  PageImage page(index, type, next);
  for (auto id : ids) page.add_row(type == kTracks ? track(id, 0, 0) : playlist_entry_row(0, id, 1));
  return page.bytes();
}
Bytes index_page(std::uint32_t index, std::uint32_t next) {
  PageImage page(index, kTracks, next);
  // These flags make the page one that is not a data page: the walk takes its next link and reads
  // no rows from it.
  page.flags(0x64);
  return page.bytes();
}

TEST(StickReader, TheWalkFollowsTheChainAsTheFormatSays) {
  struct Case {
    std::string name;
    Chain chain;
    std::vector<std::string> ids;
  };
  // Two things end the walk: reaching the header's last page, and a next link of 0. In the first
  // case page 1 is both first and last, so id 9 on page 2 stays unread although page 1 links to
  // it. In the last case page 2 is never reached despite being named as the last.
  const std::vector<Case> cases = {
      {"first page is the last and no data page", {{{1, index_page(1, 2)}, {2, data_page(2, 0, {9})}}, 1, 1}, {}},
      {"a page that is not a data page between two",
       {{{1, data_page(1, 2, {1})}, {2, index_page(2, 3)}, {3, data_page(3, 4, {2})}}, 1, 3},
       {"1", "2"}},
      {"the last page ends the walk whatever its next",
       {{{1, data_page(1, 2, {1})}, {2, data_page(2, 3, {2})}, {3, data_page(3, 0, {3})}}, 1, 2},
       {"1", "2"}},
      {"next page 0 ends the walk before the last",
       {{{1, data_page(1, 0, {1})}, {2, data_page(2, 0, {2})}}, 1, 2},
       {"1"}},
  };
  for (const auto& c : cases) {
    BuiltStick stick;
    stick.write(c.chain.file());
    EXPECT_EQ(keys_of(stick.read().tracks), c.ids) << c.name;
  }
}

TEST(StickReader, AnAbsentRowSlotGivesNothing) {
  BuiltStick stick;
  PageImage page(1, kTracks, 0);
  page.add_row(track(1, 0, 0));
  // The row takes its slot but is marked absent. Reading must go on with the slot after it, so 3
  // still appears.
  page.add_row(track(2, 0, 0), false);
  page.add_row(track(3, 0, 0));
  stick.write(Chain{{{1, page.bytes()}}, 1, 1}.file());
  EXPECT_EQ(keys_of(stick.read().tracks), (std::vector<std::string>{"1", "3"}));
}

TEST(StickReader, DamagedChainsAndTablesEndTheRead) {
  struct Case {
    std::string name;
    Bytes file;
    std::string message;  // a part of the error's message
  };
  // In the first case pages 1 and 2 link to each other and the stated last page 9 never comes, so
  // without remembering the pages passed the walk would not end. The empty message of the third
  // case matches whatever text is thrown. The last file has no table pages, so type 77 is refused
  // from the header's table list before a page is needed.
  const std::vector<Case> cases = {
      {"a chain back to a page it passed",
       Chain{{{1, data_page(1, 2, {1})}, {2, data_page(2, 1, {2})}}, 1, 9}.file(),
       "la chaîne de pages de la table 'tracks' revient à la page 1"},
      {"a page of another table linked into the chain",
       Chain{{{1, data_page(1, 2, {1})}, {2, data_page(2, 0, {2}, kEntries)}}, 1, 2}.file(),
       "une ligne d’un autre type dans la table 'tracks'"},
      {"a page past the end of the file", Chain{{{1, data_page(1, 40, {1})}}, 1, 40}.file(), ""},
      {"a table type without a name",
       file_of(file_header({{0, 1, 1, 1}, {7, 2, 2, 2}, {8, 3, 3, 3}, {77, 4, 4, 4}}), {}),
       "type de table inconnu : 77"},
  };
  for (const auto& c : cases) {
    BuiltStick stick;
    stick.write(c.file);
    try {
      stick.read();
      ADD_FAILURE() << c.name;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(StickReader, ATruncatedFileFailsWithTheParsersError) {
  WrittenStick stick;
  const fs::path file = stick.root / usbexport::PDB_PATH;
  // The file still opens, so the failure comes from the parser and not from the system as it does
  // for an absent file.
  fs::resize_file(file, 100);
  EXPECT_THROW(usbexport::read(stick.root), base::kaitai::KaitaiError);
}

// Reads four bytes, lowest first: 01 02 00 00 gives 1 + 2 * 256 = 513. Widening before the shift
// keeps a high top byte from overflowing a signed int. The caller must make sure that at + 3 is
// inside the buffer.
std::uint32_t le32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

// The error texts the stick list shows for a damaged export.pdb, each the words the reader
// has always given: the stick list passes them on as they are.
TEST(StickReader, DamageIsShownInTheWordsOfTheParser) {
  WrittenStick written;
  const fs::path file = written.root / usbexport::PDB_PATH;
  Bytes bytes;
  {
    // The inner block closes the stream before the cases below rewrite the same file.
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The first page of the artists table (read first), and the title string of the first
  // track row: the tracks table's first page is an index page leading to its data page.
  std::size_t artists_page = 0;
  std::size_t tracks_page = 0;
  // The header stores the number of tables at byte 8 and the table entries from byte 28 on, 16
  // bytes each, with the type first and the first page number 8 bytes in. A page number times 4096
  // is its file offset.
  for (std::uint32_t t = 0; t < le32(bytes, 8); ++t) {
    const std::size_t at = 28 + 16 * t;
    if (le32(bytes, at) == kArtists) artists_page = 4096 * std::size_t{le32(bytes, at + 8)};
    if (le32(bytes, at) == kTracks) tracks_page = 4096 * std::size_t{le32(bytes, at + 8)};
  }
  // Zero can stand for "not found" because page 0 is the header. Stopping here keeps the damage
  // from being written at a wrong place.
  ASSERT_NE(artists_page, 0u);
  ASSERT_NE(tracks_page, 0u);
  // The index page keeps its next page number at byte 12, and the first row of the data page
  // follows the 40-byte page header.
  const std::size_t row = 4096 * std::size_t{le32(bytes, tracks_page + 12)} + 40;
  // The string offsets start at 0x5E in the row, two bytes each, and count from the row's start.
  // The title is string 17, hence 2 * 17 = 34.
  const std::size_t title = row + (std::size_t{bytes[row + 0x5E + 34]} | std::size_t{bytes[row + 0x5E + 35]} << 8);
  // Overwrites bytes in a copy without changing its length, so no other offset moves. The patch
  // has to fit before the end of the file.
  const auto with = [&bytes](std::size_t at, const Bytes& put) {
    Bytes copy = bytes;
    std::copy(put.begin(), put.end(), copy.begin() + static_cast<std::ptrdiff_t>(at));
    return copy;
  };
  // A short string's length is half its kind byte, rounded down, less one: 0x01 gives -1, and 0x07
  // gives 2, so 0xE9 is byte 1 of the text. Kinds 0x40 and 0x90 are followed by a 16-bit length
  // that includes four header bytes: 2 gives -2, 7 gives 3 bytes, which is odd for UTF-16, and 8
  // gives two UTF-16 units.
  const struct Case {
    const char* name;
    Bytes file;
    const char* shown;
  } cases[] = {
      {"a header cut in its third field", Bytes(bytes.begin(), bytes.begin() + 10),
       "requested 4 bytes, but only 2 bytes available"},
      {"a header gap that is not zero", with(24, {1}),
       "/seq/6: at pos 28: validation failed: not equal, expected [00 00 00 00], but got [01 00 00 00]"},
      {"a page gap that is not zero", with(artists_page, {1}),
       "/types/page/seq/0: at pos 4: validation failed: not equal, expected [00 00 00 00], but got [01 00 00 00]"},
      {"a file cut inside the first page read",
       Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(artists_page + 100)),
       "requested 4096 bytes, but only 100 bytes available"},
      {"a string kind of length zero", with(title, {0x01}), "requested invalid -1 amount of bytes"},
      {"a long string shorter than its header", with(title, {0x40, 0x02, 0x00, 0x00}),
       "requested invalid -2 amount of bytes"},
      {"a byte above ASCII", with(title, {0x07, 'a', 0xE9}), "ascii: byte 0xe9 at 1 is not ASCII"},
      {"UTF-16 of an odd length", with(title, {0x90, 0x07, 0x00, 0x00}), "utf-16-le: odd number of bytes (3)"},
      {"a lone high surrogate", with(title, {0x90, 0x08, 0x00, 0x00, 0x00, 0xD8, 'a', 0x00}),
       "utf-16-le: unpaired high surrogate at byte 0"},
      {"a lone low surrogate", with(title, {0x90, 0x08, 0x00, 0x00, 'a', 0x00, 0x00, 0xDC}),
       "utf-16-le: unpaired low surrogate at byte 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the undamaged bytes, so the damages do not add up.
    write_bytes(file, c.file);
    try {
      usbexport::read(written.root);
      ADD_FAILURE() << "read";
    } catch (const base::kaitai::KaitaiError& e) {
      EXPECT_EQ(std::string(e.what()), c.shown);
    }
  }
  // An even kind byte reads as the short string one above it: "First" stored as 0x0D.
  ASSERT_EQ(bytes[title], 0x0D);
  // Half of 0x0C is 6, as is half of 0x0D rounded down, and less one that leaves the five letters
  // of "First".
  write_bytes(file, with(title, {0x0C}));
  EXPECT_EQ(usbexport::read(written.root).tracks.at("10").title, "First");
}

TEST(StickReader, ARowOffsetBeforeThePageIsShownAsAnInvalidPosition) {
  // 8191 slots on an entries page without rows: group 113 ends 28 bytes into the page, its
  // present flags are the page header's row counts (slots 0 to 12), and slot 12 keeps its
  // offset 2 bytes before the page.
  PageImage tracks(1, kTracks, 0);
  PageImage tree(2, kTree, 0);
  PageImage entries(3, kEntries, 0);
  // A group of 16 slots takes 36 bytes counted back from the page's end, so group 113 ends at 4096
  // - 113 * 36 = 28. Its flags lie at 24, where the count 0x1FFF sets thirteen bits. The offset of
  // slot 12 lies at 28 - 6 - 2 * 12 = -2.
  entries.counts(0x1FFF, 0);
  BuiltStick stick;
  stick.write(file_of(file_header({{kTracks, 30, 1, 1}, {kTree, 30, 2, 2}, {kEntries, 30, 3, 3}}),
                      {{1, tracks.bytes()}, {2, tree.bytes()}, {3, entries.bytes()}}));
  try {
    stick.read();
    ADD_FAILURE() << "read";
  } catch (const base::kaitai::InvalidPositionError& e) {
    EXPECT_STREQ(e.what(), "cannot seek to invalid position -2");
  }
}

TEST(StickReader, ARowWhoseFixedPartEndsOnThePagesLastByteIsRead) {
  // The entry's twelve bytes end where the page ends (they overlap its row index, as a
  // damaged page may make them): the whole fixed part is there, so the row is read.
  PageImage tracks(1, kTracks, 0);
  tracks.add_row(track(1, 0, 0));
  PageImage tree(2, kTree, 0);
  PageImage entries(3, kEntries, 0);
  // Row offsets count from the end of the 40-byte page header: 4044 + 40 = 4084, and twelve bytes
  // more reach 4096 exactly. A bounds check that refused equality would fail here.
  entries.place_row(0, 4096 - 40 - 12, {});
  BuiltStick stick;
  stick.write(file_of(file_header({{kTracks, 30, 1, 1}, {kTree, 30, 2, 2}, {kEntries, 30, 3, 3}}),
                      {{1, tracks.bytes()}, {2, tree.bytes()}, {3, entries.bytes()}}));
  // The tree is empty, so the entry belongs to no playlist and leaves no trace in the result. That
  // read returns at all is what shows the row was accepted.
  EXPECT_EQ(keys_of(stick.read().tracks), (std::vector<std::string>{"1"}));
  // One byte further and the entry's playlist id runs past the page.
  entries.place_row(0, 4096 - 40 - 11, {});
  stick.write(file_of(file_header({{kTracks, 30, 1, 1}, {kTree, 30, 2, 2}, {kEntries, 30, 3, 3}}),
                      {{1, tracks.bytes()}, {2, tree.bytes()}, {3, entries.bytes()}}));
  try {
    stick.read();
    ADD_FAILURE() << "read";
  } catch (const base::kaitai::EndOfStreamError& e) {
    EXPECT_STREQ(e.what(), "requested 4 bytes, but only 3 bytes available");
  }
}

TEST(StickReader, TheFirstTypeNumberWithoutANameIsRefused) {
  BuiltStick stick;
  // Type 20 sits right at the edge of the named types, where a check off by one would let it
  // through; the 77 used earlier would not reveal that.
  stick.write(file_of(file_header({{0, 1, 1, 1}, {7, 2, 2, 2}, {8, 3, 3, 3}, {20, 4, 4, 4}}), {}));
  try {
    stick.read();
    ADD_FAILURE() << "read";
  } catch (const usbexport::StickError& e) {
    EXPECT_STREQ(e.what(), "type de table inconnu : 20");
  }
}

TEST(StickReader, ARowCutShortNamesTheFieldItStopsIn) {
  // The tracks chain's only page stores type `type` and one row whose page ends `left`
  // bytes after its start: the row's fixed part is checked field by field in file order
  // before its kind is, and the first field that runs past the page is shown. A track:
  // subtype, shift, five u32, two u16, twelve u32, six u16, colour, rating, two u16, then
  // 21 string offsets.
  const struct Case {
    std::uint32_t type;
    std::size_t left;
    const char* shown;
  } cases[] = {
      {kTracks, 3, "requested 2 bytes, but only 1 bytes available"},
      {kTracks, 9, "requested 4 bytes, but only 1 bytes available"},
      {kTracks, 25, "requested 2 bytes, but only 1 bytes available"},
      {kTracks, 30, "requested 4 bytes, but only 2 bytes available"},
      {kTracks, 77, "requested 2 bytes, but only 1 bytes available"},
      {kTracks, 89, "requested 1 bytes, but only 0 bytes available"},
      {kTracks, 91, "requested 2 bytes, but only 1 bytes available"},
      {kTracks, 135, "requested 2 bytes, but only 1 bytes available"},
      {kGenres, 3, "requested 4 bytes, but only 3 bytes available"},
      {kArtists, 7, "requested 4 bytes, but only 3 bytes available"},
      {3, 21, "requested 1 bytes, but only 0 bytes available"},  // albums
      {3, 15, "requested 4 bytes, but only 3 bytes available"},
      {4, 3, "requested 4 bytes, but only 3 bytes available"},  // labels
      {kKeys, 7, "requested 4 bytes, but only 3 bytes available"},
      {6, 4, "requested 5 bytes, but only 4 bytes available"},  // colours
      {6, 6, "requested 2 bytes, but only 1 bytes available"},
      {kTree, 19, "requested 4 bytes, but only 3 bytes available"},
      {kEntries, 11, "requested 4 bytes, but only 3 bytes available"},
      {11, 3, "requested 4 bytes, but only 3 bytes available"},  // history playlists
      {12, 11, "requested 4 bytes, but only 3 bytes available"},  // history entries
      {13, 3, "requested 4 bytes, but only 3 bytes available"},  // artwork
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.left));
    PageImage tracks(1, c.type, 0);
    // The row starts at page byte 4096 - left, after allowing for the 40-byte header. No row bytes
    // are supplied, since the length check alone decides the outcome.
    tracks.place_row(0, 4096 - 40 - c.left, {});
    BuiltStick stick;
    // The header lists page 1 under tracks whatever type the page itself states, so rows of the
    // other kinds are reached through the tracks chain.
    stick.write(file_of(file_header({{kTracks, 30, 1, 1}, {kTree, 30, 2, 2}, {kEntries, 30, 3, 3}}),
                        {{1, tracks.bytes()}, {2, PageImage(2, kTree, 0).bytes()}, {3, PageImage(3, kEntries, 0).bytes()}}));
    try {
      stick.read();
      ADD_FAILURE() << "read";
    } catch (const base::kaitai::EndOfStreamError& e) {
      EXPECT_STREQ(e.what(), c.shown);
    }
  }
}

}  // namespace
