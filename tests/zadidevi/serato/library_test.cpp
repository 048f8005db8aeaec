/*
 * Checks how a library is written out as a Serato folder and read back, working in scratch
 * directories. The write tests pass a library, options, a Resolver that turns track locations into
 * files, a progress sink and a SystemFacts to write_serato, then inspect the files it lists and
 * what read_serato makes of them. The reader tests build a folder by hand to pin track matching,
 * crate order and warnings. The last group works on audio files on disk, following cues, grids and
 * colours into the tags and back. Expected vectors are compared whole, so the order of files,
 * fields and warnings is part of what is checked.
 */
#include "zadidevi/serato/library.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/rounding.hpp"
#include "support/temp_dir.hpp"
#include "tessera/tags/tagfiles_fixture.hpp"
#include "zadidevi/offsets.hpp"
#include "zadidevi/serato/tags.hpp"

namespace fs = std::filesystem;
using namespace zadidevi;
using namespace zadidevi::serato;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Stands in for the machine's process, file and partition queries. A test fills the public list
// before passing the object on; open files and partitions stay empty whatever the list holds.
class ScratchFacts : public SystemFacts {
 public:
  std::vector<ProcessInfo> list;
  bool available() const override { return true; }
  std::vector<ProcessInfo> processes() const override { return list; }
  std::vector<fs::path> open_files(long) const override { return {}; }
  std::vector<Partition> partitions() const override { return {}; }
};

// A process list of the test's own in which Serato DJ does not run, whatever runs on the machine.
const SystemFacts& no_serato() {
  // Static storage keeps the returned reference valid after the call, and the const object means
  // no test can add a process that another would then see.
  static const ScratchFacts nothing;
  return nothing;
}

// Resolves no location, so a test using it needs no audio files: track paths such as
// /Volumes/USB/Music/a.mp3 are never expected to exist.
Resolver none() {
  return [](const std::string&) -> std::optional<fs::path> { return std::nullopt; };
}
// Takes the location itself as the path and gives nothing when no such file exists, which is how
// the tag tests produce their missing files.
Resolver existing() {
  return [](const std::string& location) -> std::optional<fs::path> {
    return fs::exists(location) ? std::optional<fs::path>(location) : std::nullopt;
  };
}
// The returned callback holds a reference to the vector, so the vector must outlive every use of
// the Progress.
Progress collect(std::vector<std::string>& into) {
  return [&into](const std::string& message) { into.push_back(message); };
}

// Leaves is_crate alone. Playlists read from a crate file have it set, so expected values built
// with this helper need it switched on before comparing.
Playlist crate(const std::string& name, std::vector<std::string> ids) {
  Playlist p;
  p.name = name;
  p.track_ids = std::move(ids);
  return p;
}

// The root is what gets taken off track locations: with /Volumes/USB, the location
// /Volumes/USB/Music/b.mp3 is stored as Music/b.mp3.
SeratoWriteOptions write_options(const std::string& root = "/Volumes/USB") {
  SeratoWriteOptions o;
  o.volume_root = root;
  return o;
}
// Tags are off unless asked for, so the plain round trips depend on the database and crate files
// alone.
SeratoReadOptions read_options(const std::string& root = "/Volumes/USB", bool tags = false) {
  SeratoReadOptions o;
  o.volume_root = root;
  o.read_file_tags = tags;
  return o;
}

Library sample_library() {
  Library library("test");
  Track a("t1", "/Volumes/USB/Music/a.mp3");
  a.title = "Alpha";
  a.artist = "Ann";
  a.bpm = 128;
  a.key = Key(9, true);
  a.colour = 0x993399;
  a.date_added = Date(std::chrono::year(2024), std::chrono::month(3), std::chrono::day(1));
  library.add_track(a);
  Track b("t2", "/Volumes/USB/Music/b.flac");
  b.title = "Beta";
  b.bpm_locked = true;
  library.add_track(b);
  // Techno carries a repeated id and an id with no track, and House carries an empty folder, so
  // one write covers a duplicate entry, an unknown entry and a folder with nothing to store.
  library.playlists.children = {crate("Techno", {"t1", "t2", "t1", "nope"}),
                                Playlist::folder("House", {crate("Deep", {"t2"}), Playlist::folder("Empty")})};
  return library;
}

}  // namespace

TEST(SeratoLibrary, WrittenLibraryReadsBack) {
  TempDir dir;
  SeratoWriteResult result =
      write_serato(sample_library(), dir.path(), write_options(), none(), print_progress, {}, no_serato());
  const fs::path serato = dir / "_Serato_";
  // The database comes first, then the crates in playlist order. A nested crate has its folder's
  // name joined in front with %%, and the folder Empty leaves no file behind.
  EXPECT_EQ(result.files, (std::vector<fs::path>{serato / "database V2", serato / "Subcrates" / "Techno.crate",
                                                 serato / "Subcrates" / "House%%Deep.crate"}));
  // The id "nope" is dropped from the crate without a warning.
  EXPECT_TRUE(result.warnings.empty());
  EXPECT_EQ(result.tags_written, 0);

  Library back = read_serato(dir.path(), read_options(), none());
  EXPECT_EQ(back.source, "Serato library at " + serato.string());
  ASSERT_EQ(back.tracks.size(), 2u);
  // Ids are not stored. The reader numbers the tracks by their place in the database from 1, so t1
  // comes back as serato:1 and t2 as serato:2.
  const Track& a = back.tracks.at("serato:1");
  EXPECT_EQ(a.location, "/Volumes/USB/Music/a.mp3");
  EXPECT_EQ(a.title, "Alpha");
  EXPECT_EQ(a.artist, "Ann");
  EXPECT_EQ(a.bpm, 128.0);
  EXPECT_EQ(a.key, Key(9, true));
  EXPECT_EQ(a.colour, 0x993399);
  EXPECT_EQ(a.date_added, sample_library().tracks.at("t1").date_added);
  EXPECT_TRUE(back.tracks.at("serato:2").bpm_locked);

  // The repeated track survives in its position while the unknown id is gone: t1, t2, t1, nope
  // becomes 1, 2, 1.
  Playlist techno = crate("Techno", {"serato:1", "serato:2", "serato:1"});
  techno.is_crate = true;
  Playlist deep = crate("Deep", {"serato:2"});
  deep.is_crate = true;
  // House now stands before Techno, the reverse of the order written, because the reader sets its
  // own order. The folder is rebuilt from the %% in the file name.
  EXPECT_EQ(back.playlists, Playlist::folder("ROOT", {Playlist::folder("House", {deep}), techno}));
  EXPECT_TRUE(back.warnings.empty());
}

TEST(SeratoLibrary, AnEmptyLibraryWritesOnlyTheVersion) {
  TempDir dir;
  // Neither new nor out exists beforehand, so the writer has to create the whole chain of
  // directories.
  SeratoWriteResult result =
      write_serato(Library("x"), dir / "new" / "out", write_options(), none(), print_progress, {}, no_serato());
  EXPECT_EQ(result.files, std::vector<fs::path>{dir / "new" / "out" / "_Serato_" / "database V2"});
  EXPECT_EQ(read_database(result.files[0]), (std::vector<Field>{Field("vrsn", std::string(DATABASE_VERSION))}));
  // Subcrates is created even when there is no crate to put in it.
  EXPECT_TRUE(fs::is_directory(dir / "new" / "out" / "_Serato_" / "Subcrates"));
}

TEST(SeratoLibrary, MergingIntoABaseDatabase) {
  TempDir dir;
  const fs::path base = dir / "base" / "database V2";
  fs::create_directories(base.parent_path());
  const Field untouched("otrk", std::vector<Field>{Field("pfil", "Other/x.mp3"), Field("bmis", Value(true))});
  const Field earlier("otrk", std::vector<Field>{Field("pfil", "music/a.mp3"), Field("tsng", "first copy")});
  // Two records name the same path once case and the kind of slash are ignored: music/a.mp3 and
  // Music\A.MP3. One record belongs to no library track and one has no path at all, so the merge
  // has to carry both along unchanged.
  write_database(base, {Field("vrsn", std::string(DATABASE_VERSION)), untouched, earlier,
                        Field("otrk", std::vector<Field>{Field("pfil", "Music\\A.MP3"), Field("talb", "Kept"),
                                                         Field("tlen", "3:00"), Field("utpc", 7),
                                                         Field("bmis", Value(true))}),
                        Field("otrk", std::vector<Field>{Field("tsng", "no path")})});
  Library library("x");
  Track a("t1", "/Volumes/USB/Music/a.mp3");
  a.title = "New title";
  library.add_track(a);
  Track b("t2", "/Volumes/USB/Music/b.mp3");
  library.add_track(b);
  // Same path as t1 apart from case, so it has to land in the record t1 was merged into and not
  // make a new one.
  Track a_again("t3", "/Volumes/USB/MUSIC/A.mp3");
  a_again.artist = "Second";
  library.add_track(a_again);
  SeratoWriteOptions options = write_options();
  options.base_database = base;
  write_serato(library, dir / "out", options, none(), print_progress, {}, no_serato());
  auto db = read_database(dir / "out" / "_Serato_" / "database V2");
  // Five base fields plus one appended record for b.mp3; t1 and t3 add none.
  ASSERT_EQ(db.size(), 6u);
  EXPECT_EQ(db[1], untouched);
  // When several base records match a track, the last one takes the merge and the earlier ones
  // stay as they were.
  EXPECT_EQ(db[2], earlier);
  // The second track of the same path merged over the first: its fields first.
  EXPECT_EQ(db[3], Field("otrk", std::vector<Field>{Field("ttyp", "mp3"), Field("pfil", "MUSIC/A.mp3"),
                                                    Field("tart", "Second"), Field("bmis", Value(false)),
                                                    Field("bbgl", Value(false)), Field("tsng", "New title"),
                                                    Field("talb", "Kept"), Field("tlen", "3:00"), Field("utpc", 7)}));
  // Merged and untouched records keep their base positions, so the record without a path is still
  // at index 4 and the new track follows at the end.
  EXPECT_EQ(db[4], Field("otrk", std::vector<Field>{Field("tsng", "no path")}));
  EXPECT_EQ(*as_text(db[5].get("pfil")), "Music/b.mp3");
}

TEST(SeratoLibrary, AMalformedBaseStopsBeforeAnyFile) {
  TempDir dir;
  // Four bytes hold a field's tag and nothing after it, which is enough to make the base
  // unreadable.
  write_file(dir / "bad", "vrsn");
  SeratoWriteOptions options = write_options();
  options.base_database = dir / "bad";
  EXPECT_THROW(write_serato(Library("x"), dir / "out", options, none(), print_progress, {}, no_serato()),
               SeratoFileError);
  EXPECT_FALSE(fs::exists(dir / "out" / "_Serato_" / "database V2"));
  // A base that is missing surfaces as a filesystem error, distinct from the SeratoFileError for
  // one that is there but malformed.
  options.base_database = dir / "missing";
  EXPECT_THROW(write_serato(Library("x"), dir / "out", options, none(), print_progress, {}, no_serato()),
               fs::filesystem_error);
}

TEST(SeratoLibrary, PlaylistsSharingACrateFileAreBothKept) {
  TempDir dir;
  Library library = sample_library();
  // Slash and colon both turn into a hyphen, so the first two names meet at A-B. The third differs
  // from them in case alone, and would overwrite them on a file system that ignores case.
  library.playlists.children = {crate("A/B", {"t1"}), crate("A:B", {"t2"}), crate("a-b", {"t1", "t2"})};
  SeratoWriteResult result =
      write_serato(library, dir.path(), write_options(), none(), print_progress, {}, no_serato());
  const fs::path crates = dir / "_Serato_" / "Subcrates";
  // The number counts up across the whole clash: A-B, then (2), then (3) with the third playlist's
  // own spelling kept. Each renamed file brings one warning, hence two.
  EXPECT_EQ(result.files, (std::vector<fs::path>{dir / "_Serato_" / "database V2", crates / "A-B.crate",
                                                 crates / "A-B (2).crate", crates / "a-b (3).crate"}));
  ASSERT_EQ(result.warnings.size(), 2u);
  EXPECT_EQ(result.warnings[0],
            "Playlists A/B and A:B would share the crate file A-B.crate; the second was written as A-B (2).crate.");
  Library back = read_serato(dir.path(), read_options(), none());
  EXPECT_EQ(back.playlists.children.size(), 3u);
}

TEST(SeratoLibrary, NothingIsWrittenWhileSeratoRuns) {
  TempDir dir;
  ScratchFacts facts;
  facts.list = {ProcessInfo{12, std::string("Serato DJ Pro")}};
  // A try block is used so that the message can be checked as well as the type; reaching
  // ADD_FAILURE means the write went ahead.
  try {
    write_serato(sample_library(), dir / "out", write_options(), none(), print_progress, {}, facts);
    ADD_FAILURE() << "accepted";
  } catch (const SeratoRunning& e) {
    EXPECT_STREQ(e.what(), "close Serato before writing its library");
  }
  // The process check has to come before any directory is made, since even the output folder must
  // not appear.
  EXPECT_FALSE(fs::exists(dir / "out"));
  // A name that merely contains "serato" does not count as the running application.
  facts.list = {ProcessInfo{12, std::string("serato-helper")}};
  EXPECT_NO_THROW(write_serato(sample_library(), dir / "out", write_options(), none(), print_progress, {}, facts));
}

TEST(SeratoReader, CratesWarningsAndOrder) {
  TempDir dir;
  const fs::path serato = dir / "_Serato_";
  fs::create_directories(serato / "Subcrates");
  fs::create_directories(serato / "SmartCrates");
  // The second and third tracks differ only in case. Both remain in the library, but a crate entry
  // for that path can point to just one of them.
  write_database(serato / "database V2",
                 {Field("vrsn", std::string(DATABASE_VERSION)),
                  Field("otrk", std::vector<Field>{Field("pfil", "Music/a.mp3")}),
                  Field("otrk", std::vector<Field>{Field("pfil", "Music/b.mp3")}),
                  Field("otrk", std::vector<Field>{Field("pfil", "music/B.mp3")})});
  write_crate(serato / "Subcrates" / "zeta.crate", crate_fields({"MUSIC\\A.MP3"}));
  // One crate mixes an entry that matches with two that do not, so the crate is kept with what was
  // found and each lost path gets its own warning.
  write_crate(serato / "Subcrates" / "Alpha.crate", crate_fields({"Music/b.mp3", "gone/x.mp3", "gone/y.mp3"}));
  write_file(serato / "Subcrates" / "beta.crate", "not a crate");
  write_crate(serato / "Subcrates" / "gamma.crate", crate_fields({}));
  write_file(serato / "SmartCrates" / "one.scrate", "");
  write_file(serato / "SmartCrates" / "two.scrate", "");
  // The path of the database file is accepted here, where other tests pass the directory that
  // holds _Serato_.
  Library library = read_serato(serato / "database V2", read_options("/"), none());
  EXPECT_EQ(library.tracks.size(), 3u);
  std::vector<std::string> names;
  for (const Playlist& p : library.playlists.children) names.push_back(p.name);
  // The unreadable beta is left out and the empty gamma stays as an empty playlist. The order does
  // not follow that of creation, which began with zeta.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "gamma", "zeta"}));
  // Music/b.mp3 is spelled exactly like track 2, yet resolves to serato:3: among paths equal apart
  // from case, the later record wins.
  EXPECT_EQ(*library.playlists.children[0].track_ids, std::vector<std::string>{"serato:3"});
  EXPECT_EQ(*library.playlists.children[2].track_ids, std::vector<std::string>{"serato:1"});
  ASSERT_EQ(library.warnings.size(), 4u);
  EXPECT_EQ(library.warnings[0], "Crate Alpha: track not in database: gone/x.mp3");
  EXPECT_EQ(library.warnings[1], "Crate Alpha: track not in database: gone/y.mp3");
  // Asking rfind for a match at position 0 tests for a prefix; the parser's own detail after it is
  // left open.
  EXPECT_EQ(library.warnings[2].rfind("Skipped crate beta.crate: beta.crate: ", 0), 0u) << library.warnings[2];
  EXPECT_EQ(library.warnings[3], "2 smart crate(s) not converted (their rules have no equivalent).");
}

TEST(SeratoReader, NoLibraryNoCrates) {
  TempDir dir;
  EXPECT_THROW(read_serato(dir.path(), read_options(), none()), NotFound);
  // A folder with a database but no Subcrates directory is a valid library without playlists, not
  // an error.
  fs::create_directories(dir / "_Serato_");
  write_database(dir / "_Serato_" / "database V2", {Field("vrsn", std::string(DATABASE_VERSION))});
  Library library = read_serato(dir.path(), read_options(), none());
  EXPECT_EQ(library.playlists, Playlist::folder("ROOT"));
  EXPECT_TRUE(library.warnings.empty());
}

TEST(SeratoReader, TagProgressAndSummaries) {
  Library library("x");
  for (int i = 0; i < 450; ++i) library.add_track(Track("serato:" + std::to_string(i), "/m/" + std::to_string(i) + ".mp3"));
  std::vector<std::string> messages;
  read_file_tags(library, none(), collect(messages));
  // Progress is reported at each 200 tracks, found or not, with no closing message for the
  // remaining 50. The 450 missing files are gathered into one warning.
  EXPECT_EQ(messages, (std::vector<std::string>{"Reading Serato tags 200/450", "Reading Serato tags 400/450"}));
  EXPECT_EQ(library.warnings,
            std::vector<std::string>{"450 track file(s) not found, so their cues and beat grids could not be read."});
}

// Base for the tests that write into generated audio files; the scratch directory dir_ is
// inherited.
class SeratoTagPass : public tagfiles_fixture::AudioTest<::testing::Test> {};

TEST_F(SeratoTagPass, MarksGoIntoTheFilesShiftedAndComeBack) {
  const fs::path music = dir_.path() / "Music";
  const fs::path mp3 = tagfiles_fixture::fresh_audio(music, "a", ".mp3");
  const fs::path flac = tagfiles_fixture::fresh_audio(music, "b", ".flac");
  const double offset = offsets::serato_offset_ms(mp3, "mp3");
  ASSERT_GT(offset, 20.0);  // ffmpeg's MP3 carries a LAME header

  Library library("x");
  Track a("t1", mp3.string());
  a.cues = {Cue(CueRole::CUE, 1000, std::nullopt, 0, "drop"), Cue(CueRole::LOOP, 2000, 4000.0)};
  a.grid = {TempoMarker(0, 120)};
  library.add_track(a);
  Track b("t2", flac.string());
  b.cues = {Cue(CueRole::CUE, 1000, std::nullopt, 1)};
  b.colour = 0x993399;
  library.add_track(b);
  Track c("t3", (music / "missing.mp3").string());
  c.title = "Gone";
  c.grid = {TempoMarker(0, 120)};
  library.add_track(c);
  Track d("t4", (music / "plain.mp3").string());  // colour only: never looked for
  d.colour = 0x993399;
  library.add_track(d);

  SeratoWriteOptions options = write_options("/");
  options.write_file_tags = true;
  std::vector<std::string> messages;
  // Starting at -1 tells a step callback that was never called from one that was called with zero.
  std::int64_t steps = -1, ticks = 0;
  SeratoWriteResult result =
      write_serato(library, dir_.path(), options, existing(), collect(messages),
                   StepCounter{[&](std::int64_t n) { steps = n; }, [&] { ++ticks; }}, no_serato());
  EXPECT_EQ(result.tags_written, 2);
  // Only the track Gone is counted. The plain.mp3 track is missing too, but has neither cues nor a
  // grid to lose.
  EXPECT_EQ(result.warnings,
            std::vector<std::string>{"1 track file(s) not found; their cues and grids were not written (e.g. Gone)."});
  EXPECT_EQ(messages, std::vector<std::string>{"Writing Serato tags into 4 audio file(s)"});
  EXPECT_EQ(steps, 4);
  // Each of the four tracks ticks once, including the missing one and the one with a colour alone,
  // so the counter ends at the announced total.
  EXPECT_EQ(ticks, 4);

  // Stored later by the MP3's offset; the library's own track did not move.
  EXPECT_EQ(read_tags(mp3).markers.cues.at(0).position_ms, base::round_half_even(1000 + offset));
  EXPECT_EQ(library.tracks.at("t1").cues[0].position_ms, 1000);
  EXPECT_EQ(read_tags(flac).markers.cues.at(0).position_ms, 1000);

  Library back = read_serato(dir_.path(), read_options("/", true), existing());
  const Track& ra = back.tracks.at("serato:1");
  ASSERT_EQ(ra.cues.size(), 2u);
  // Cue positions are stored as whole milliseconds, so adding the offset, rounding and subtracting
  // it again can be off by up to half a millisecond. The grid is stored as fractional seconds and
  // allows a tighter bound.
  EXPECT_NEAR(ra.cues[0].position_ms, 1000, 0.5);
  EXPECT_EQ(ra.cues[0].name, "drop");
  EXPECT_NEAR(*ra.cues[1].end_ms, 4000, 0.5);
  ASSERT_EQ(ra.grid.size(), 1u);
  EXPECT_NEAR(ra.grid[0].position_ms, 0, 0.01);
  EXPECT_EQ(back.tracks.at("serato:2").colour, 0x993399);
  // Reading looks for every track's file, so missing.mp3 and plain.mp3 both count here, against
  // one in the write.
  EXPECT_EQ(back.warnings,
            std::vector<std::string>{"2 track file(s) not found, so their cues and beat grids could not be read."});
}

TEST_F(SeratoTagPass, FilesKeepTheirOwnMarksWhereTheTrackHasNone) {
  const fs::path file = tagfiles_fixture::fresh_audio(dir_.path(), "a", ".flac");
  Markers2 first;
  first.cues = {SeratoCue{2, 5000, 0xCC0000, "file's"}};
  write_tags(file, first, {GridMarker{0.25, 100.0, std::nullopt}});

  Library library("x");
  Track only_grid("t1", file.string());
  only_grid.grid = {TempoMarker(500, 120)};
  library.add_track(only_grid);
  SeratoWriteOptions options = write_options("/");
  SeratoWriteResult first_result;
  write_file_tags(library, options, existing(), first_result, [](const std::string&) {});
  SeratoTrackTags kept = read_tags(file);
  EXPECT_EQ(kept.markers.cues, first.cues);
  // The track's grid replaced the file's 100 BPM marker, with 500 ms becoming 0.5 s, while the
  // file's cue in slot 2 stayed because the track had no cues to offer.
  EXPECT_EQ(kept.grid, (std::vector<GridMarker>{GridMarker{0.5, 120.0, std::nullopt}}));

  Library cues_only("y");
  Track cue_track("t1", file.string());
  cue_track.cues = {Cue(CueRole::CUE, 100, std::nullopt, 0)};
  cues_only.add_track(cue_track);
  SeratoWriteResult result;
  write_file_tags(cues_only, options, existing(), result, [](const std::string&) {});
  EXPECT_EQ(read_tags(file).grid, kept.grid);

  // With replace_marks the track's lack of a grid is taken literally, and the grid kept a moment
  // ago is removed.
  options.replace_marks = true;
  write_file_tags(cues_only, options, existing(), result, [](const std::string&) {});
  EXPECT_TRUE(read_tags(file).grid.empty());
  // The same result object went through two calls, so the count adds up and is not reset by each
  // pass.
  EXPECT_EQ(result.tags_written, 2);
}

TEST_F(SeratoTagPass, ProgressWithoutCounterAndPerTrackWarnings) {
  Library library("x");
  const fs::path opus = dir_.path() / "a.opus";
  write_file(opus, "x");
  Track a("t0", opus.string());
  a.artist = "Artist";
  a.title = "Title";
  a.cues = {Cue(CueRole::CUE, 1)};
  library.add_track(a);
  const fs::path broken = dir_.path() / "broken.mp3";
  write_file(broken, "no audio here");
  Track b("t1", broken.string());
  b.cues = {Cue(CueRole::CUE, 1)};
  // Ten loops are more than there are slots, which feeds the summary warning even though this file
  // cannot be written at all.
  for (int i = 0; i < 10; ++i) b.cues.push_back(Cue(CueRole::LOOP, 100.0 * i, 100.0 * i + 50));
  library.add_track(b);
  const fs::path far = tagfiles_fixture::fresh_audio(dir_.path(), "far", ".wav");
  Track c("t2", far.string());
  c.cues = {Cue(CueRole::CUE, 17000000.0, std::nullopt, 0)};  // beyond the 24 bits of Markers_
  library.add_track(c);
  // 117 more tracks bring the total to 120. They have no marks, so their missing file raises no
  // warning, yet they count towards the progress at 50 and 100.
  for (int i = 3; i < 120; ++i) library.add_track(Track("t" + std::to_string(i), "/nowhere.mp3"));
  std::vector<std::string> messages;
  SeratoWriteResult result;
  write_file_tags(library, write_options("/"), existing(), result, collect(messages));
  EXPECT_EQ(messages, (std::vector<std::string>{"Writing Serato tags into 120 audio file(s)", "Writing Serato tags 50/120",
                                                "Writing Serato tags 100/120"}));
  // Faults in single files are recorded in track order and the pass carries on; the summary about
  // slots comes last. A track without artist and title is named by its file.
  ASSERT_EQ(result.warnings.size(), 4u);
  EXPECT_EQ(result.warnings[0], "Artist - Title: Serato tags not supported for this file type");
  EXPECT_EQ(result.warnings[1].rfind("broken.mp3: could not write tags: ", 0), 0u) << result.warnings[1];
  EXPECT_EQ(result.warnings[2].rfind("far.wav: could not write tags: position 17000000 ms", 0), 0u) << result.warnings[2];
  EXPECT_EQ(result.warnings[3], "1 track(s) had more cues or loops than Serato has slots; extras were left out.");
  EXPECT_EQ(result.tags_written, 0);
}
