/*
 * Checks the in-memory model of a music library: the texts of its enums, path helpers that treat
 * Windows and POSIX spellings alike on any host, values derived from tracks and cues, the playlist
 * tree, and selecting, merging and counting on a Library. Inputs come from the small builders
 * playlist, track and sample_tree, and expected trees are built with them too and compared with
 * ==. The later tests therefore lean on the equality rules the Records tests pin down, above all
 * that a track's extra and file do not count. Many tests are tables, where a new rule needs only a
 * new row.
 */
#include "zadidevi/model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "support/temp_dir.hpp"

namespace zadidevi {
namespace {

using Names = std::vector<std::string>;

// Gives a playlist and never a folder, even without ids; folders come from Playlist::folder. Graft
// and walk treat the two differently, so the choice of builder matters.
Playlist playlist(std::string name, Names ids = {}, bool crate = false) {
  Playlist p;
  p.name = std::move(name);
  p.track_ids = std::move(ids);
  p.is_crate = crate;
  return p;
}

// ROOT: folder A (playlist p1, folder B (playlist p2)), playlist p3, empty folder C.
Playlist sample_tree() {
  // Playlist p2 lists "9", which sample_library has no track for, and track "4" of that library is
  // in no playlist. Both gaps are used by the select and merge tests.
  return Playlist::folder(
      "ROOT", {Playlist::folder("A", {playlist("p1", {"1"}), Playlist::folder("B", {playlist("p2", {"2", "9"})})}),
               playlist("p3", {"3"}), Playlist::folder("C")});
}

// A size of 0 means unknown, and merged never matches a track of unknown size with another one
// unless it can read the size from a local file.
Track track(std::string id, std::string location, std::int64_t size = 0) {
  Track t(std::move(id), std::move(location));
  t.file_size = size;
  return t;
}

TEST(ModelEnums, MembersStandForTheirTexts) {
  const std::vector<std::pair<Format, std::string>> formats{{Format::MIXXX, "mixxx"},
                                                            {Format::REKORDBOX_XML, "rekordbox_xml"},
                                                            {Format::REKORDBOX_DB, "rekordbox_db"},
                                                            {Format::REKORDBOX_USB, "rekordbox_usb"},
                                                            {Format::SERATO, "serato"}};
  // Makes a format added to kFormats without a row here fail at once; the loop then checks the
  // order as well.
  ASSERT_EQ(formats.size(), kFormats.size());
  for (std::size_t i = 0; i < formats.size(); ++i) {
    EXPECT_EQ(kFormats[i], formats[i].first);
    EXPECT_EQ(to_string(formats[i].first), formats[i].second);
    // A Format can be compared directly with its text, without to_string.
    EXPECT_TRUE(formats[i].first == formats[i].second);
    EXPECT_EQ(format_from_text(formats[i].second), formats[i].first);
  }
  // Texts are matched with case, and an unknown text gives no value rather than some default.
  EXPECT_EQ(format_from_text("Serato"), std::nullopt);

  const std::vector<std::pair<CueRole, std::string>> roles{
      {CueRole::CUE, "cue"},     {CueRole::LOOP, "loop"},       {CueRole::MAIN, "main"},
      {CueRole::INTRO, "intro"}, {CueRole::OUTRO, "outro"},     {CueRole::FADE_IN, "fade_in"},
      {CueRole::FADE_OUT, "fade_out"}};
  for (const auto& [role, text] : roles) {
    EXPECT_EQ(to_string(role), text);
    EXPECT_EQ(cue_role_from_text(text), role);
  }
  EXPECT_EQ(cue_role_from_text("hot"), std::nullopt);
}

TEST(LocationTexts, IsWindowsPath) {
  // A path counts as Windows if its second character is a colon, whatever the first is, or if it
  // starts with two backslashes. Characters are counted, not bytes: "é:x" qualifies although é
  // takes two bytes in UTF-8. Two forward slashes or a lone leading backslash are not enough.
  const struct {
    std::string path;
    bool windows;
  } cases[] = {
      {"C:\\Music\\a.mp3", true}, {"C:/Music/a.mp3", true}, {"C:", true},          {"1:x", true},
      {"\\\\server\\share\\a", true}, {"é:x", true},        {"/Users/ann/a.mp3", false}, {"", false},
      {"C", false},               {"//server/share/a", false}, {"Music\\a.mp3", false}, {"\\a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_windows_path(c.path), c.windows) << c.path;
}

TEST(LocationTexts, PathName) {
  // The separators depend on the kind of path. After a drive or a share both slashes separate, and
  // the drive or share itself has no name. Elsewhere a backslash is an ordinary character, so
  // "we\\ird.mp3" stays whole. Trailing separators and "." parts are skipped, but ".." is kept as
  // a name.
  const struct {
    std::string path;
    std::string name;
  } cases[] = {
      {"C:\\Music\\Track.mp3", "Track.mp3"},
      {"C:/Music/Track.mp3", "Track.mp3"},
      {"C:", ""},
      {"C:\\", ""},
      {"\\\\server\\share", ""},
      {"\\\\server\\share\\", ""},
      {"\\\\server", ""},
      {"\\\\server\\share\\dir\\x.wav", "x.wav"},
      {"C:\\Music\\Album\\", "Album"},
      {"/Users/ann/Music/", "Music"},
      {"/Users/ann/we\\ird.mp3", "we\\ird.mp3"},
      {"Music\\Album\\a.mp3", "Music\\Album\\a.mp3"},
      {"/a/./b/.", "b"},
      {"/a/..", ".."},
      {"", ""},
      {"/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(path_name(c.path), c.name) << c.path;
}

TEST(LocationTexts, NormalisePath) {
  // Only the separators change. Case, doubled slashes and ".." stay as they are, so two spellings
  // of one file can still differ after this.
  const struct {
    std::string path;
    std::string normal;
  } cases[] = {
      {"C:\\Music\\Track.MP3", "C:/Music/Track.MP3"},
      {"/Users/ann//a/../b.mp3", "/Users/ann//a/../b.mp3"},
      {"\\\\srv\\x", "//srv/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_path(c.path), c.normal) << c.path;
}

TEST(TrackDerived, Extension) {
  // The text after the last dot of the file name, in lower case. The dot of "dir.d" belongs to a
  // directory and does not count, a trailing dot gives nothing, and ".hidden" is taken as an
  // extension with no name before it.
  const struct {
    std::string location;
    std::string extension;
  } cases[] = {
      {"/m/Song.MP3", "mp3"}, {"/m/archive.tar.gz", "gz"}, {"/m/README", ""},     {"/m/trailing.", ""},
      {"/m/.hidden", "hidden"}, {"/m/dir.d/file", ""},      {"C:\\M\\x.FlAc", "flac"},
  };
  for (const auto& c : cases) EXPECT_EQ(track("t", c.location).extension(), c.extension) << c.location;
}

TEST(TrackDerived, DisplayName) {
  // The artist is shown only together with a title; without a title the file name stands alone,
  // even if the artist is known. A title of two spaces is not empty and is shown as it is.
  const struct {
    std::string artist, title, location, shown;
  } cases[] = {
      {"Ann", "Song", "/m/f.mp3", "Ann - Song"}, {"", "Song", "/m/f.mp3", "Song"},
      {"Ann", "", "/m/f.mp3", "f.mp3"},          {"", "", "/m/f.mp3", "f.mp3"},
      {"", "", "", ""},                           {"", "  ", "/m/f.mp3", "  "},
  };
  for (const auto& c : cases) {
    Track t = track("t", c.location);
    t.artist = c.artist;
    t.title = c.title;
    EXPECT_EQ(t.display_name(), c.shown);
  }
}

TEST(TrackDerived, HotCuesBySlotKeepTheirOrderAndAreTheTracksOwn) {
  Track t = track("t", "/m/a.mp3");
  // Slot 3 is used twice to show that cues of one slot keep their order in the track. The loop has
  // a slot and so counts as hot; the first cue has none and is left out.
  t.cues = {Cue(CueRole::CUE, 1.0),
            Cue(CueRole::CUE, 2.0, std::nullopt, 3),
            Cue(CueRole::LOOP, 3.0, 4.0, 0),
            Cue(CueRole::CUE, 5.0, std::nullopt, 3)};
  auto hot = t.hot_cues();
  ASSERT_EQ(hot.size(), 3u);
  EXPECT_EQ(hot[0]->position_ms, 3.0);
  EXPECT_EQ(hot[1]->position_ms, 2.0);
  EXPECT_EQ(hot[2]->position_ms, 5.0);
  // The result holds pointers into the track's own cues, so a change made through them reaches the
  // track. They would dangle once t.cues reallocates.
  hot[0]->name = "drop";
  EXPECT_EQ(t.cues[2].name, "drop");
  EXPECT_TRUE(track("u", "/x").hot_cues().empty());
}

TEST(CueDerived, LoopAndHot) {
  // Being hot depends on having a slot, and slot 0 is one. Being a loop depends on the role alone:
  // a LOOP without an end is still a loop, and a CUE with an end is not.
  EXPECT_TRUE((Cue(CueRole::CUE, 0, std::nullopt, 0)).is_hot());
  EXPECT_FALSE((Cue(CueRole::CUE, 0)).is_hot());
  EXPECT_TRUE((Cue(CueRole::LOOP, 0)).is_loop());
  EXPECT_FALSE((Cue(CueRole::CUE, 0, 10.0)).is_loop());
}

TEST(Records, EqualityLeavesOutExtraAndFile) {
  Track a = track("rb:1", "/m/a.mp3");
  a.cues.push_back(Cue(CueRole::CUE, 10.0, std::nullopt, std::nullopt, "", 0xFF0000));
  // A full copy, so the fields changed next are the only differences. The colour of a cue is
  // changed last to show that nested records do take part in the comparison.
  Track b = a;
  b.extra["anlz"] = "/PIONEER/USBANLZ/P000/0001/ANLZ0000.DAT";
  b.file = "/tmp/elsewhere.mp3";
  EXPECT_EQ(a, b);
  b.cues[0].colour = 0x00FF00;
  EXPECT_NE(a, b);

  // Using Key in an unordered_map needs a hash that agrees with its equality: two separately built
  // keys must find the same entry, and the mode must tell A minor from A major.
  std::unordered_map<Key, std::string> names{{Key(9, true), "A minor"}};
  EXPECT_EQ(Key(9, true), Key(9, true));
  EXPECT_NE(Key(9, true), Key(9, false));
  EXPECT_EQ(names.at(Key(9, true)), "A minor");
  EXPECT_EQ(names.count(Key(0, false)), 0u);
}

TEST(Records, DefaultsAreFreshForEveryRecord) {
  // Records must not share their empty lists: filling one may not show up in another of the same
  // type.
  Track a = track("1", "/a"), b = track("2", "/b");
  a.cues.push_back(Cue(CueRole::MAIN, 0));
  EXPECT_TRUE(b.cues.empty());
  Library one, two;
  one.warnings.push_back("x");
  one.playlists.children.push_back(playlist("p"));
  EXPECT_TRUE(two.warnings.empty());
  EXPECT_TRUE(two.playlists.children.empty());
  EXPECT_EQ(two.playlists.name, "ROOT");
  EXPECT_TRUE(two.playlists.is_folder());
  // A marker made without a beat number stands on the first beat of the bar.
  const TempoMarker m(12.5, 128.0);
  EXPECT_EQ(m.beat, 1);
}

TEST(Records, TextualFormNamesEveryFieldButExtraAndFile) {
  // The single quote in the path makes the printed form switch to double quotes, while texts
  // without one are printed in single quotes.
  Track t = track("rb:1", "/m/a'b.mp3");
  t.key = Key(2, false);
  t.extra["anlz"] = "secret-path";
  t.file = "/local/file.mp3";
  t.grid.push_back(TempoMarker(0.0, 120.0, 1));
  const std::string text = to_string(t);
  // Searching backwards from position 0 can only match at the start, so this checks a prefix
  // without searching the rest of the text.
  EXPECT_EQ(text.rfind("Track(id='rb:1', location=\"/m/a'b.mp3\", title=''", 0), 0u) << text;
  EXPECT_NE(text.find("key=Key(tonic=2, minor=False)"), std::string::npos);
  EXPECT_NE(text.find("grid=[TempoMarker(position_ms=0.0, bpm=120.0, beat=1)]"), std::string::npos);
  EXPECT_EQ(text.find("secret-path"), std::string::npos);
  EXPECT_EQ(text.find("/local/file.mp3"), std::string::npos);
  EXPECT_EQ(to_string(Cue(CueRole::LOOP, 1.5, 2.0, 1)),
            "Cue(role='loop', position_ms=1.5, end_ms=2.0, slot=1, name='', colour=None, locked=False)");
}

// Every field of a track set, none to its default.
Track full_track() {
  Track t("rb:1", "/m/a.mp3");
  t.title = "T";
  t.artist = "Ar";
  t.album = "Al";
  t.album_artist = "AA";
  t.genre = "G";
  t.composer = "Co";
  t.grouping = "Gr";
  t.comment = "Cm";
  t.label = "L";
  t.remixer = "R";
  t.year = "2019";
  t.track_number = 4;
  t.duration_s = 301.5;
  t.sample_rate = 44100;
  t.bitrate = 320;
  // Larger than 2^32, about 4.29 thousand million, so a size cut to 32 bits would show up in the
  // printed text.
  t.file_size = 9876543210;
  t.bpm = 128.25;
  t.bpm_locked = true;
  t.key = Key(9, true);
  t.rating = 3;
  t.colour = 0xFF0000;
  t.play_count = 12;
  t.date_added = Date{std::chrono::year(2021), std::chrono::month(3), std::chrono::day(4)};
  t.cues.push_back(Cue(CueRole::CUE, 10.0, std::nullopt, 0));
  t.grid.push_back(TempoMarker(5.0, 128.25, 2));
  return t;
}

TEST(Records, EachFieldButExtraAndFileTellsTwoTracksApartAndIsPrinted) {
  const Track a = full_track();
  // Fields are printed in a fixed order, the colour in decimal (0xFF0000 is 16711680), absent
  // values as None and the date as year-month-day.
  EXPECT_EQ(to_string(a),
            "Track(id='rb:1', location='/m/a.mp3', title='T', artist='Ar', album='Al', album_artist='AA', genre='G', "
            "composer='Co', grouping='Gr', comment='Cm', label='L', remixer='R', year='2019', track_number=4, "
            "duration_s=301.5, sample_rate=44100, bitrate=320, file_size=9876543210, bpm=128.25, bpm_locked=True, "
            "key=Key(tonic=9, minor=True), rating=3, colour=16711680, play_count=12, date_added=2021-03-04, "
            "cues=[Cue(role='cue', position_ms=10.0, end_ms=None, slot=0, name='', colour=None, locked=False)], "
            "grid=[TempoMarker(position_ms=5.0, bpm=128.25, beat=2)])");
  const struct Case {
    // A plain function pointer is enough, since the lambdas below capture nothing. Each one puts a
    // single field to another value, mostly its empty one.
    const char* field;
    void (*change)(Track&);
  } cases[] = {
      {"id", [](Track& t) { t.id = "rb:2"; }},
      {"location", [](Track& t) { t.location = "/m/b.mp3"; }},
      {"title", [](Track& t) { t.title.clear(); }},
      {"artist", [](Track& t) { t.artist.clear(); }},
      {"album", [](Track& t) { t.album.clear(); }},
      {"album_artist", [](Track& t) { t.album_artist.clear(); }},
      {"genre", [](Track& t) { t.genre.clear(); }},
      {"composer", [](Track& t) { t.composer.clear(); }},
      {"grouping", [](Track& t) { t.grouping.clear(); }},
      {"comment", [](Track& t) { t.comment.clear(); }},
      {"label", [](Track& t) { t.label.clear(); }},
      {"remixer", [](Track& t) { t.remixer.clear(); }},
      {"year", [](Track& t) { t.year.clear(); }},
      {"track_number", [](Track& t) { t.track_number.reset(); }},
      {"duration_s", [](Track& t) { t.duration_s = 0.0; }},
      {"sample_rate", [](Track& t) { t.sample_rate = 0; }},
      {"bitrate", [](Track& t) { t.bitrate = 0; }},
      {"file_size", [](Track& t) { t.file_size = 0; }},
      {"bpm", [](Track& t) { t.bpm = 0.0; }},
      {"bpm_locked", [](Track& t) { t.bpm_locked = false; }},
      {"key", [](Track& t) { t.key.reset(); }},
      {"rating", [](Track& t) { t.rating = 0; }},
      {"colour", [](Track& t) { t.colour.reset(); }},
      {"play_count", [](Track& t) { t.play_count = 0; }},
      {"date_added", [](Track& t) { t.date_added.reset(); }},
      {"cues", [](Track& t) { t.cues.clear(); }},
      {"grid", [](Track& t) { t.grid.clear(); }},
  };
  // Ties the table to the list of fields the model itself reports: a field added there without a
  // row here fails, instead of being left untested.
  EXPECT_EQ(std::size(cases), std::tuple_size_v<decltype(Track::fields())>);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    Track b = a;
    c.change(b);
    // Each change starts from a new copy of the full track, so one field alone has to tell the two
    // apart, in the comparison and in the printed text.
    EXPECT_FALSE(a == b);
    EXPECT_NE(to_string(a), to_string(b));
  }
}

TEST(PlaylistTree, WalkCountAndPaths) {
  const Playlist root = sample_tree();
  // Gives the folder names above each playlist together with a pointer into the tree, so root has
  // to outlive the pairs. The walk goes depth first in child order: the playlist inside B comes
  // before p3. The root's own name is in no path.
  const auto pairs = root.walk_all();
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].first, Names{"A"});
  EXPECT_EQ(pairs[0].second->name, "p1");
  EXPECT_EQ(pairs[1].first, (Names{"A", "B"}));
  EXPECT_EQ(pairs[1].second->name, "p2");
  EXPECT_EQ(pairs[2].first, Names{});
  EXPECT_EQ(pairs[2].second->name, "p3");
  EXPECT_EQ(root.count(), 3u);

  Library lib("test");
  lib.playlists = root;
  EXPECT_EQ(lib.playlist_paths(), (Names{"A / p1", "A / B / p2", "p3"}));

  // The names passed in stand in front of the path in place of the starting folder's own: p1 is
  // found under "X", not under "X" and "A".
  const auto from_a = root.children[0].walk_all({"X"});
  ASSERT_EQ(from_a.size(), 2u);
  EXPECT_EQ(from_a[0].first, Names{"X"});
  EXPECT_EQ(from_a[1].first, (Names{"X", "B"}));

  // A visitor can stop the walk.
  int seen = 0;
  // Returning false ends the walk. The first call gives 1 < 2 and goes on, the second gives 2 < 2
  // and stops, so p3 is never visited.
  root.walk([&](const Names&, const Playlist&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

TEST(PlaylistTree, EmptyPlaylistIsNoFolderAndPlaylistChildrenAreNotWalked) {
  Playlist p = playlist("empty");
  // A playlist is not supposed to have children, but nothing prevents it. The walk looks at the
  // kind of node, not at whether children exist, so the inner one is neither counted nor listed.
  p.children.push_back(playlist("hidden-inside"));
  const Playlist root = Playlist::folder("ROOT", {p});
  EXPECT_FALSE(p.is_folder());
  EXPECT_EQ(root.count(), 1u);
  Library lib;
  lib.playlists = root;
  EXPECT_EQ(lib.playlist_paths(), Names{"empty"});
}

TEST(PlaylistTree, FolderFactory) {
  const Playlist empty = Playlist::folder("F");
  EXPECT_TRUE(empty.is_folder());
  EXPECT_FALSE(empty.is_crate);
  EXPECT_TRUE(empty.children.empty());
  const Playlist one = Playlist::folder("F", {playlist("x")});
  ASSERT_EQ(one.children.size(), 1u);
  EXPECT_EQ(one.children[0].name, "x");
}

TEST(PlaylistTree, Graft) {
  struct Case {
    const char* what;
    Playlist receiver;
    Playlist node;
    Playlist expected;
  };
  // A node matches only a child of the same kind and of exactly the same name. A matching playlist
  // is replaced where it stands, a matching folder is merged child by child, and anything else is
  // added at the end. A new folder is merged the same way into an empty one: of two playlists "x"
  // with "1" and then "2", the second replaces the first.
  const Case cases[] = {
      {"folder with two same-named playlists: a new folder holding the second",
       Playlist::folder("ROOT"),
       Playlist::folder("A", {playlist("x", {"1"}), playlist("x", {"2"})}),
       Playlist::folder("ROOT", {Playlist::folder("A", {playlist("x", {"2"})})})},
      {"playlist replaces the same-named playlist in place, not the folder",
       Playlist::folder("F", {playlist("Techno"), playlist("House", {"1"}), Playlist::folder("House")}),
       playlist("House", {"9"}),
       Playlist::folder("F", {playlist("Techno"), playlist("House", {"9"}), Playlist::folder("House")})},
      {"names compare with case",
       Playlist::folder("F", {playlist("House")}),
       playlist("house"),
       Playlist::folder("F", {playlist("House"), playlist("house")})},
      {"a crate replaces a playlist of the same name",
       Playlist::folder("F", {playlist("Deep", {"1"})}),
       playlist("Deep", {"2"}, true),
       Playlist::folder("F", {playlist("Deep", {"2"}, true)})},
      {"folders merge child by child",
       Playlist::folder("ROOT", {Playlist::folder("A", {playlist("keep", {"1"}), playlist("x", {"1"})})}),
       Playlist::folder("A", {playlist("x", {"2"}), Playlist::folder("N")}),
       Playlist::folder("ROOT", {Playlist::folder("A", {playlist("keep", {"1"}), playlist("x", {"2"}),
                                                        Playlist::folder("N")})})},
      {"a folder beside a same-named playlist",
       Playlist::folder("ROOT", {playlist("A")}),
       Playlist::folder("A"),
       Playlist::folder("ROOT", {playlist("A"), Playlist::folder("A")})},
  };
  for (const auto& c : cases) {
    // Grafting changes the receiver in place, so it works on a copy of the constant case.
    Playlist receiver = c.receiver;
    receiver.graft(c.node);
    EXPECT_EQ(receiver, c.expected) << c.what;
  }
}

TEST(LibraryTracks, FirstTrackUnderAnIdWins) {
  Library lib("x");
  Track first = track("rb:1", "/m/a.mp3");
  first.title = "first";
  // The call returns the track that is stored, not the one passed in. For an id already taken that
  // is the earlier track, so a caller cannot assume its own data went in.
  Track& stored = lib.add_track(first);
  EXPECT_EQ(stored.title, "first");
  Track second = track("rb:1", "/m/b.mp3");
  second.title = "second";
  EXPECT_EQ(lib.add_track(second).title, "first");
  EXPECT_EQ(lib.tracks.size(), 1u);
  lib.add_track(track("rb:0", "/m/c.mp3"));
  std::vector<std::string> order;
  // Iteration follows the order of adding; sorted by id, "rb:0" would come first.
  for (const auto& [id, t] : lib.tracks) order.push_back(id);
  EXPECT_EQ(order, (Names{"rb:1", "rb:0"}));
}

Library sample_library() {
  Library lib("sample");
  // These tracks have no size, so in the merge tests none of them can be taken for a track of the
  // other library.
  for (const char* id : {"1", "2", "3", "4"}) lib.add_track(track(id, std::string("/m/") + id + ".mp3"));
  lib.playlists = sample_tree();
  lib.warnings = {"w1"};
  return lib;
}

TEST(LibrarySelect, KeepsChosenPlaylistsAndTheirTracks) {
  const Library lib = sample_library();
  struct Case {
    Names paths;
    Playlist root;
    Names tracks;
  };
  // A path must match a playlist in full, with " / " between its parts; the path of a folder
  // chooses nothing. The result follows the order of the library, not of the request: asking for
  // p3 and then p1 still gives p1 first. Folders left without a playlist vanish, as C does even
  // when each playlist is chosen. The unknown id "9" stays in p2, but brings no track.
  const Case cases[] = {
      {{"A / B / p2"},
       Playlist::folder("ROOT", {Playlist::folder("A", {Playlist::folder("B", {playlist("p2", {"2", "9"})})})}),
       {"2"}},
      {{"A / B"}, Playlist::folder("ROOT"), {}},
      {{"nothing"}, Playlist::folder("ROOT"), {}},
      {{"A/p1"}, Playlist::folder("ROOT"), {}},
      {{"p3", "A / p1"},
       Playlist::folder("ROOT", {Playlist::folder("A", {playlist("p1", {"1"})}), playlist("p3", {"3"})}),
       {"1", "3"}},
      {lib.playlist_paths(),
       Playlist::folder("ROOT", {Playlist::folder("A", {playlist("p1", {"1"}), Playlist::folder("B", {playlist("p2", {"2", "9"})})}),
                                 playlist("p3", {"3"})}),
       {"1", "2", "3"}},
  };
  for (const auto& c : cases) {
    const Library out = lib.select(c.paths);
    EXPECT_EQ(out.playlists, c.root) << testing::PrintToString(c.paths);
    Names ids;
    for (const auto& [id, t] : out.tracks) ids.push_back(id);
    EXPECT_EQ(ids, c.tracks) << testing::PrintToString(c.paths);
    EXPECT_EQ(out.source, "sample");
    EXPECT_EQ(out.warnings, Names{"w1"});
  }
  // An empty choice means the whole library, including the empty folder C and track "4", which
  // choosing each path by name would leave out.
  EXPECT_EQ(lib.select({}), lib);
  EXPECT_EQ(lib, sample_library());  // the receiver is unchanged
}

TEST(LibraryMerge, SameFileStandsForTheReceiversTrack) {
  Library mine("mine");
  mine.add_track(track("1", "/m/Song.MP3", 5000));
  Library other("other");
  // Same file name apart from case and same size, so it counts as the same file although the
  // directories and even the kind of path differ.
  Track theirs = track("9", "C:\\Music\\song.mp3", 5000);
  theirs.cues.push_back(Cue(CueRole::CUE, 1.0, std::nullopt, 0));
  other.add_track(theirs);
  other.playlists.children.push_back(playlist("Set", {"9", "9", "missing"}));
  other.warnings = {"w-other"};
  mine.warnings = {"w-mine"};

  const Library out = mine.merged(other);
  ASSERT_EQ(out.tracks.size(), 1u);
  // The receiver's track stays as it is: the cue of the matching track is not carried over.
  EXPECT_TRUE(out.tracks.at("1").cues.empty());
  ASSERT_EQ(out.playlists.children.size(), 1u);
  // Ids are translated to the receiver's track and repeats are kept, so "9" twice becomes "1"
  // twice. The id without a track is dropped.
  EXPECT_EQ(out.playlists.children[0].track_ids, (Names{"1", "1"}));
  EXPECT_EQ(out.warnings, (Names{"w-mine", "w-other"}));
  EXPECT_EQ(out.source, "mine");
}

TEST(LibraryMerge, TakenIdsGetPlusSigns) {
  Library mine("mine");
  mine.add_track(track("1", "/m/a.mp3", 10));
  mine.add_track(track("+1", "/m/b.mp3", 20));
  Library other("other");
  // The names and sizes all differ, so no tracks match and only the ids collide.
  other.add_track(track("1", "/m/c.mp3", 30));
  other.add_track(track("++1", "/m/d.mp3", 40));
  other.playlists.children.push_back(playlist("P", {"1", "++1"}));
  const Library out = mine.merged(other);
  Names ids;
  for (const auto& [id, t] : out.tracks) ids.push_back(id);
  // "1" becomes "++1"; other's own "++1" then finds it taken and becomes "+++1".
  EXPECT_EQ(ids, (Names{"1", "+1", "++1", "+++1"}));
  // The new id went to the track that was added first, and the playlist below has to follow both
  // changes.
  EXPECT_EQ(out.tracks.at("++1").location, "/m/c.mp3");
  EXPECT_EQ(out.playlists.children[0].track_ids, (Names{"++1", "+++1"}));
}

TEST(LibraryMerge, UnknownSizesNeverMatch) {
  testing_support::TempDir dir;
  // The file is 321 bytes long, the size that the matching track below claims. It has to exist
  // while merged runs, because the size is read then.
  testing_support::write_file(dir / "on-disk.mp3", std::string(321, 'x'));
  struct Case {
    const char* what;
    Track mine;
    Track theirs;
    std::size_t tracks;
  };
  Track with_file = track("1", "/elsewhere/On-Disk.mp3");
  with_file.file = dir / "on-disk.mp3";
  // Has a local file that was never written, so its size cannot be found out.
  Track gone = track("1", "/m/Same.mp3");
  gone.file = dir / "gone.mp3";
  // Two equal names are not enough: an unknown size never matches, not even another unknown one. A
  // missing size is first looked up in the local file, which lets the fourth pair match at 321
  // bytes.
  const Case cases[] = {
      {"both sizes unknown: two different files", track("1", "/m/Same.mp3"), track("2", "/n/same.mp3"), 2},
      {"one size unknown", track("1", "/m/Same.mp3", 100), track("2", "/n/same.mp3"), 2},
      {"file that cannot be read counts as unknown", gone, track("2", "/n/same.mp3"), 2},
      {"size read from the local file", with_file, track("2", "/n/on-disk.mp3", 321), 1},
      {"sizes differ", track("1", "/m/a.mp3", 1), track("2", "/m/a.mp3", 2), 2},
  };
  for (const auto& c : cases) {
    Library mine("m"), other("o");
    mine.add_track(c.mine);
    other.add_track(c.theirs);
    EXPECT_EQ(mine.merged(other).tracks.size(), c.tracks) << c.what;
  }
}

TEST(LibraryMerge, TreeAndInputsUnchanged) {
  Library mine = sample_library();
  Library other("other");
  other.add_track(track("7", "/m/7.mp3", 7));
  // Aims at each way trees can meet: a playlist replaced inside a shared folder, a new subfolder,
  // a playlist replaced at the top with an unknown id in it, and a new empty folder.
  other.playlists.children = {Playlist::folder("A", {playlist("p1", {"7"}), Playlist::folder("New")}),
                              playlist("p3", {"7", "nope"}), Playlist::folder("Empty")};
  const Library mine_before = mine, other_before = other;
  Library out = mine.merged(other);
  // The unknown id "nope" is dropped from the incoming p3, but "9" stays in the receiver's own p2:
  // only the incoming lists are filtered. Replaced playlists keep their places and new folders go
  // to the end.
  const Playlist expected = Playlist::folder(
      "ROOT", {Playlist::folder("A", {playlist("p1", {"7"}), Playlist::folder("B", {playlist("p2", {"2", "9"})}),
                                      Playlist::folder("New")}),
               playlist("p3", {"7"}), Playlist::folder("C"), Playlist::folder("Empty")});
  EXPECT_EQ(out.playlists, expected);
  EXPECT_EQ(mine, mine_before);
  EXPECT_EQ(other, other_before);
  // The result shares nothing with its inputs.
  out.tracks.find("1")->title = "changed";
  EXPECT_EQ(mine.tracks.at("1").title, "");
}

TEST(LibrarySummary, FiveCountsInOrder) {
  Library empty;
  const Summary none = empty.summary();
  // Copied into a vector so that the order of the counts is compared as well as their names.
  std::vector<std::pair<std::string, std::int64_t>> got(none.begin(), none.end());
  const std::vector<std::pair<std::string, std::int64_t>> zero{
      {"tracks", 0}, {"playlists", 0}, {"hot_cues", 0}, {"memory_cues", 0}, {"gridded", 0}};
  EXPECT_EQ(got, zero);

  Library lib = sample_library();
  Track* t = lib.tracks.find("1");
  // A cue counts as hot if it has a slot, whatever its role, and as a memory cue otherwise. This
  // track gives two hot cues and one memory cue; the INTRO of track 2 is the second memory cue.
  t->cues = {Cue(CueRole::CUE, 0, std::nullopt, 0),
             Cue(CueRole::LOOP, 0, 1, 1),
             Cue(CueRole::MAIN, 0)};
  t->grid = {TempoMarker(0, 120)};
  lib.tracks.find("2")->cues = {Cue(CueRole::INTRO, 3)};
  const Summary s = lib.summary();
  got.assign(s.begin(), s.end());
  // The three playlists do not include the folders, and tracks in no playlist still count.
  const std::vector<std::pair<std::string, std::int64_t>> want{
      {"tracks", 4}, {"playlists", 3}, {"hot_cues", 2}, {"memory_cues", 2}, {"gridded", 1}};
  EXPECT_EQ(got, want);
}

TEST(LibraryEquality, TrackOrderDoesNotMatter) {
  Library a("s"), b("s");
  a.add_track(track("1", "/a"));
  a.add_track(track("2", "/b"));
  b.add_track(track("2", "/b"));
  b.add_track(track("1", "/a"));
  // Libraries keep the order in which tracks were added, but equality looks only at which track is
  // under which id. The warnings do count, as the next lines show.
  EXPECT_EQ(a, b);
  b.warnings.push_back("w");
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zadidevi
