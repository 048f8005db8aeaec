/*
 * Writes small track libraries to a rekordbox USB stick in a temporary folder and checks what
 * lands there, mostly by reading it back. A typical test builds a Fixture, runs
 * usb::write_rekordbox_usb with the substitutes from fake_world, then looks at the audio under
 * Contents, the databases and analysis files under PIONEER, and the counts and warnings of the
 * result. Other tests alter the stick between a write and the next read or write, to pin down
 * fallback, reuse and replacement. Settings reach the code through environment variables, so each
 * ScopedEnv has to be alive before the write and until the last read that depends on it.
 */
#include "zadidevi/rekordbox/usb.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "zadidevi/keys.hpp"
#include "zadidevi/rekordbox/anlz.hpp"
#include "zadidevi/rekordbox/db.hpp"
#include "zadidevi/rekordbox/onelibrary.hpp"
#include "zadidevi/rekordbox/pdb.hpp"
#include "zadidevi/rekordbox/register.hpp"
#include "zadidevi/zadidevi.hpp"

namespace {

using namespace zadidevi;
using namespace zadidevi::rekordbox;
using testing_support::ScopedEnv;
using testing_support::TempDir;
namespace fs = std::filesystem;

// Neither the options nor read_onelibrary take a key as an argument, so tests put this value in
// the environment through ScopedEnv. The same value has to be in force for the write and for the
// read that follows.
constexpr const char* kPlusKey = "passphrase of the stick's device library";

// Builds a World whose date is fixed and whose conversion and measuring need no external program,
// so results are the same on each run. If `measured` is given, it collects the paths passed to
// measure; it is held as a plain pointer and must outlive the returned World.
usb::World fake_world(std::vector<std::string>* measured = nullptr) {
  usb::World world;
  world.today = [] { return std::string("2025-07-01"); };
  world.to_mp3 = [](const fs::path& in, const fs::path& out) {
    // The prefix marks a converted file: "audio bytes of Three" becomes "MP3 of audio bytes of
    // Three", so a test can tell a conversion from a plain copy by content alone.
    testing_support::write_file(out, "MP3 of " + testing_support::read_file(in));
  };
  // The writer may call measure from several workers, so the pushes to the shared vector need a
  // lock. It sits behind a shared_ptr because a mutex cannot be copied, while the closure that
  // captures it can, and all copies then share one lock.
  auto lock = std::make_shared<std::mutex>();
  world.measure = [measured, lock](const std::string& path) -> std::variant<waveform::Waveforms, std::string> {
    if (measured) {
      const std::lock_guard<std::mutex> hold(*lock);
      measured->push_back(path);
    }
    // Failure is chosen by path: a track titled "broken" gets the file broken.mp3 from
    // Fixture::add, and that name is kept on the stick. The search covers the whole path, folders
    // included.
    if (path.find("broken") != std::string::npos) return std::string("ProcessFailed: ffmpeg could not decode");
    return waveform::placeholder(3.0);
  };
  return world;
}

// A library of three tracks with their audio files and an empty folder to serve as the stick. The
// tracks differ in what the writer must handle: `a` has full metadata, `b` has no album, and `c`
// has neither artist nor album and is in a format that must be converted.
struct Fixture {
  // Has to stay the first member: the two paths below are initialised from it, and members are
  // initialised in order of declaration.
  TempDir dir;
  fs::path music = dir / "music";
  fs::path stick = dir / "stick";
  Library library;

  Fixture() {
    fs::create_directories(stick);
    add("a", "One", "Âme", "Live", "mp3", 124.0, 0xFF0000);
    add("b", "Two", "Dixon", "", "flac", 120.5, std::nullopt);
    add("c", "Three", "", "", "ogg", 90.0, std::nullopt);
    Track* a = library.tracks.find("a");
    a->key = keys::parse_key(std::string_view("8A"));
    // One beat marker at 50 ms and 124 BPM; the tests that read the stick back look for this tempo
    // in the first marker of the grid.
    a->grid = {TempoMarker(50.0, 124.0, 1)};
    // Three kinds of cue point: hot cues in slots 0 and 5, and one without a slot. Slot 5 matters
    // because it does not fit in the .DAT file, so it only survives if the .EXT file is written
    // and read as well.
    a->cues = {Cue(CueRole::CUE, 1000.0, std::nullopt, 0, "Drop", 0x28E214),
               Cue(CueRole::CUE, 2000.0, std::nullopt, 5, "Late", 0x305AFF),
               Cue(CueRole::CUE, 3000.0)};
    a->comment = "Peak";
    a->year = "2019";
    a->rating = 4;
    // The lists cover the awkward cases: "Warm" names `b` twice, "Empty" has no tracks but is
    // still a list and not a folder, and "All" names "gone", an id no track has.
    library.playlists = Playlist::folder(
        "ROOT", {Playlist::folder("Sets", {Playlist{"Warm", std::vector<std::string>{"b", "a", "b"}},
                                           Playlist{"Empty", std::vector<std::string>{}}}),
                 Playlist{"All", std::vector<std::string>{"a", "b", "c", "gone"}}});
  }

  // Writes an audio file named after the title and adds a track that points to it. The title
  // therefore has to be usable as a file name, and the file's content tells which track a copy
  // came from.
  void add(const std::string& id, const std::string& title, const std::string& artist, const std::string& album,
           const std::string& ext, double bpm, std::optional<int> colour) {
    const fs::path file = music / (title + "." + ext);
    // Relies on write_file to make the music folder, since the constructor creates only the stick
    // folder.
    testing_support::write_file(file, "audio bytes of " + title);
    Track t(id, file.string());
    t.title = title;
    t.artist = artist;
    t.album = album;
    t.bpm = bpm;
    t.duration_s = 3.0;
    t.colour = colour;
    t.file = file;
    library.add_track(std::move(t));
  }
};

// Finds the first direct child with this name, without descending further, or gives nullptr. The
// pointer leads into `node`, so the tree must outlive it.
const Playlist* child(const Playlist& node, const std::string& name) {
  for (const Playlist& c : node.children) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

TEST(UsbStick, WrittenStickReadsBackThroughEveryReader) {
  ScopedEnv key(std::string(onelibrary::kKeySetting), kPlusKey);
  ScopedEnv on(std::string(usb::kOneLibrarySetting), "on");
  Fixture fx;
  UsbWriteOptions options;
  options.device_name = "Clé";
  options.onelibrary = OneLibraryMode::ON;
  // More than one worker makes the measuring run in parallel, which is what the lock in fake_world
  // is there for.
  options.workers = 3;
  std::vector<std::string> measured;
  const UsbWriteResult result = usb::write_rekordbox_usb(fx.library, fx.stick, options, nullptr, quiet,
                                                         fake_world(&measured));
  EXPECT_EQ(result.tracks, 3);
  // A converted file is counted apart from the copied ones: One.mp3 and Two.flac are copied,
  // Three.ogg is transcoded, which makes up the three tracks.
  EXPECT_EQ(result.copied, 2);
  EXPECT_EQ(result.transcoded, 1);
  EXPECT_EQ(result.measured, 3);
  EXPECT_EQ(result.placeholders, 0);
  EXPECT_EQ(std::set<std::string>(measured.begin(), measured.end()).size(), 3u);  // each once, whatever the thread
  EXPECT_NE(std::find(result.warnings.begin(), result.warnings.end(), std::string(usb::kOneLibraryWritten)),
            result.warnings.end());

  // Audio under Contents, named after artist and album; the OGG file became an MP3.
  EXPECT_EQ(testing_support::read_file(fx.stick / "Contents/Âme/Live/One.mp3"), "audio bytes of One");
  // An empty artist or album becomes a folder called "Unknown Artist" or "Unknown Album", so the
  // depth of the path is the same for each track.
  EXPECT_EQ(testing_support::read_file(fx.stick / "Contents/Dixon/Unknown Album/Two.flac"), "audio bytes of Two");
  EXPECT_EQ(testing_support::read_file(fx.stick / "Contents/Unknown Artist/Unknown Album/Three.mp3"),
            "MP3 of audio bytes of Three");

  // The three readings of the stick agree.
  const fs::path rb = fx.stick / "PIONEER/rekordbox";
  const pdb::Pdb from_pdb = pdb::read_pdb(testing_support::read_file(rb / "export.pdb"));
  const pdb::Pdb from_plus = onelibrary::read_onelibrary(rb / "exportLibrary.db");
  // Both readers return a pdb::Pdb, so one signature can be compared across two quite different
  // file formats.
  EXPECT_EQ(pdb::signature(from_pdb), pdb::signature(from_plus));
  EXPECT_EQ(from_pdb.tracks.size(), 3u);
  EXPECT_EQ(from_pdb.device_name, "Clé");
  EXPECT_EQ(from_pdb.export_date, "2025-07-01");
  EXPECT_EQ(pdb::read_pdb_ext(testing_support::read_file(rb / "exportExt.pdb")), pdb::PdbExt{});
  for (const pdb::TrackRow& t : from_pdb.tracks) {
    // Paths in the rows begin with "/", and joining an absolute path to fx.stick would discard the
    // stick folder. Dropping the first character makes the path relative to the stick.
    EXPECT_TRUE(fs::exists(fx.stick / t.file_path.substr(1))) << t.file_path;
    // A row names one analysis file, and its companions differ from it only in extension. Each of
    // the three must carry the track's audio path.
    for (const char* ext : {".DAT", ".EXT", ".2EX"}) {
      fs::path analysis = fx.stick / t.analyze_path.substr(1);
      analysis.replace_extension(ext);
      const auto parsed = anlz::AnlzFile::parse(testing_support::read_file(analysis));
      EXPECT_EQ(parsed.path(), t.file_path);
    }
  }

  // Reading starts one level below the root on purpose: the reader has to climb from Contents to
  // the folder that holds PIONEER.
  const Library back = usb::read_rekordbox_usb(fx.stick / "Contents", quiet);
  ASSERT_EQ(back.tracks.size(), 3u);
  // Ids read from a stick are "rbusb:" and the row's id. Rows are numbered from 1 in the library's
  // order, so `a`, `b` and `c` come back as 1, 2 and 3.
  const Track& one = back.tracks.at("rbusb:1");
  // The reader reports locations under the canonical path, which may differ from fx.stick where
  // the temporary folder is reached through a symbolic link.
  EXPECT_EQ(one.location, fs::canonical(fx.stick).string() + "/Contents/Âme/Live/One.mp3");
  EXPECT_EQ(one.title, "One");
  EXPECT_EQ(one.artist, "Âme");
  EXPECT_EQ(one.album, "Live");
  EXPECT_EQ(one.bpm, 124.0);
  EXPECT_EQ(one.key, keys::parse_key(std::string_view("8A")));
  EXPECT_EQ(one.colour, 0xFF0000);
  EXPECT_EQ(one.year, "2019");
  EXPECT_EQ(one.rating, 4);
  EXPECT_EQ(one.comment, "Peak");
  ASSERT_EQ(one.cues.size(), 3u);
  EXPECT_EQ(one.cues[0].name, "Drop");
  EXPECT_EQ(one.cues[0].slot, 0);
  EXPECT_EQ(one.cues[1].slot, 5);  // a slot past the .DAT file's three, kept in .EXT
  EXPECT_FALSE(one.cues[2].is_hot());
  ASSERT_FALSE(one.grid.empty());
  EXPECT_EQ(one.grid[0].bpm, 124.0);
  EXPECT_TRUE(back.warnings.empty());

  const Playlist* sets = child(back.playlists, "Sets");
  ASSERT_NE(sets, nullptr);
  EXPECT_TRUE(sets->is_folder());
  const Playlist* warm = child(*sets, "Warm");
  ASSERT_NE(warm, nullptr);
  // Order and repeats must survive: b, a, b becomes 2, 1, 2.
  EXPECT_EQ(*warm->track_ids, (std::vector<std::string>{"rbusb:2", "rbusb:1", "rbusb:2"}));
  // track_ids is optional, so this comparison also demands that it is set. A list that came back
  // without a value, as a folder has, would not equal the empty vector.
  EXPECT_EQ(child(*sets, "Empty")->track_ids, std::vector<std::string>{});
  // The id "gone" leads to no track and drops out of the list without disturbing the others.
  EXPECT_EQ(*child(back.playlists, "All")->track_ids, (std::vector<std::string>{"rbusb:1", "rbusb:2", "rbusb:3"}));
}

TEST(UsbStick, EachPlayableExtensionGetsItsFileTypeCodeInEveryDatabase) {
  ScopedEnv key(std::string(onelibrary::kKeySetting), kPlusKey);
  ScopedEnv on(std::string(usb::kOneLibrarySetting), "on");
  Fixture fx;  // One.mp3, Two.flac, Three.ogg (converted to MP3)
  struct Case {
    std::string extension;  // of the file in the collection
    std::uint16_t file_type;
  };
  // The mixed-case entries check that the code is chosen without regard to case: "AIFF" must give
  // 12 like "aiff", and "Wav" 11 like "wav".
  const std::vector<Case> cases = {
      {"m4a", 4}, {"mp4", 4}, {"aac", 4}, {"wav", 11}, {"aif", 12}, {"aiff", 12}, {"AIFF", 12}, {"Wav", 11},
  };
  // Three.ogg is expected as 1, the same as One.mp3, because the code must describe the file on
  // the stick after conversion and not the one in the collection.
  std::map<std::string, std::uint16_t> expected{{"One", 1}, {"Two", 5}, {"Three", 1}};
  for (const Case& c : cases) {
    const std::string title = "Type " + c.extension;
    fx.add("t-" + c.extension, title, "Types", "", c.extension, 120.0, std::nullopt);
    expected[title] = c.file_type;
  }
  UsbWriteOptions options;
  options.onelibrary = OneLibraryMode::ON;
  usb::write_rekordbox_usb(fx.library, fx.stick, options, nullptr, quiet, fake_world());
  const fs::path rb = fx.stick / "PIONEER/rekordbox";
  // The two databases are read into the same type and held to the same map. Comparing whole maps
  // also catches a missing row or one with an unexpected title.
  for (const pdb::Pdb& base : {pdb::read_pdb(testing_support::read_file(rb / "export.pdb")),
                               onelibrary::read_onelibrary(rb / "exportLibrary.db")}) {
    std::map<std::string, std::uint16_t> got;
    for (const pdb::TrackRow& t : base.tracks) got[t.title] = t.file_type;
    EXPECT_EQ(got, expected);
  }
}

TEST(UsbStick, LeavesOutWhatItCannotPlaceAndSaysSo) {
  ScopedEnv off(std::string(usb::kOneLibrarySetting), nullptr);
  Fixture fx;
  fx.add("d", "Lost", "X", "Y", "mp3", 100.0, std::nullopt);
  // Deleted only after add() has written it, so the track still names a file that is no longer
  // there.
  fs::remove(fx.music / "Lost.mp3");
  usb::World world = fake_world();
  world.to_mp3 = nullptr;  // no converter
  UsbWriteOptions options;
  const UsbWriteResult result = usb::write_rekordbox_usb(fx.library, fx.stick, options, nullptr, quiet, world);
  // Four tracks go in and two come out: Three cannot be converted and Lost has no audio. A track
  // that cannot be placed does not stop the others.
  EXPECT_EQ(result.tracks, 2);
  ASSERT_FALSE(result.warnings.empty());
  const std::string& warning = result.warnings.back();
  EXPECT_NE(warning.find("2 track(s) left out of the stick"), std::string::npos) << warning;
  EXPECT_NE(warning.find("Three (.ogg files do not play on the players)"), std::string::npos) << warning;
  EXPECT_NE(warning.find("X - Lost (audio file not found)"), std::string::npos) << warning;
  // AUTO writes no OneLibrary database.
  EXPECT_FALSE(fs::exists(fx.stick / "PIONEER/rekordbox/exportLibrary.db"));

  UsbWriteOptions no_copy;
  no_copy.copy_missing = false;
  // The expected message is for songs that are not on the stick, which no longer holds for One and
  // Two on fx.stick after the write above. A fresh folder leaves all the songs absent.
  TempDir other;
  const UsbWriteResult none = usb::write_rekordbox_usb(fx.library, other.path(), no_copy, nullptr, quiet, world);
  EXPECT_EQ(none.tracks, 0);
  EXPECT_NE(none.warnings.back().find("not on the stick, and copying is off"), std::string::npos);
}

TEST(UsbStick, WaveformFailuresGivePlaceholdersAndEarlierFilesAreReused) {
  ScopedEnv off(std::string(usb::kOneLibrarySetting), nullptr);
  Fixture fx;
  fx.add("e", "broken", "Z", "W", "mp3", 100.0, std::nullopt);
  UsbWriteOptions options;
  std::vector<std::string> measured;
  const UsbWriteResult first = usb::write_rekordbox_usb(fx.library, fx.stick, options, nullptr, quiet,
                                                        fake_world(&measured));
  EXPECT_EQ(first.placeholders, 1);
  // The failed track counts as a placeholder and not as measured, so four tracks split into three
  // and one.
  EXPECT_EQ(first.measured, 3);
  EXPECT_NE(std::find_if(first.warnings.begin(), first.warnings.end(),
                         [](const std::string& w) {
                           return w.find("Waveform of Z - broken replaced by a placeholder: ProcessFailed") == 0;
                         }),
            first.warnings.end());

  // An earlier file's own frame index stays when its file is reused.
  const pdb::Pdb first_base = pdb::read_pdb(testing_support::read_file(fx.stick / "PIONEER/rekordbox/export.pdb"));
  const fs::path dat_file = fx.stick / first_base.tracks[0].analyze_path.substr(1);
  anlz::AnlzFile dat = anlz::AnlzFile::parse(testing_support::read_file(dat_file));
  // Swaps in a recognisable PVBR section. If the second write built this file anew instead of
  // reusing it, the value 1234 would be gone.
  for (auto& section : dat.sections) {
    if (section.tag == "PVBR") section = anlz::pvbr(1234);
  }
  testing_support::write_file(dat_file, dat.to_bytes());

  // fake_world appends to the vector, so it must be emptied for the check after the second write
  // to say anything about that write.
  measured.clear();
  const UsbWriteResult second = usb::write_rekordbox_usb(fx.library, fx.stick, options, nullptr, quiet,
                                                         fake_world(&measured));
  // All four are reused, including the track whose waveform is only a placeholder: its earlier
  // file counts as complete, so the failing measurement is not tried again.
  EXPECT_EQ(second.reused, 4);
  EXPECT_EQ(second.copied, 0);  // the same files are already there
  EXPECT_TRUE(measured.empty());
  EXPECT_EQ(*anlz::AnlzFile::parse(testing_support::read_file(dat_file)).get("PVBR"), anlz::pvbr(1234));
  // The earlier databases were set aside before the new ones were written.
  EXPECT_TRUE(fs::exists(fx.stick / "PIONEER/rekordbox/export.pdb.old"));
  EXPECT_TRUE(fs::exists(fx.stick / "PIONEER/rekordbox/export.pdb"));
}

TEST(UsbStick, OneLibraryFailureBecomesAWarningAndTheSettingTurnsItOff) {
  ScopedEnv on(std::string(usb::kOneLibrarySetting), "on");
  Fixture fx;
  UsbWriteOptions options;
  options.onelibrary = OneLibraryMode::ON;
  {
    // Confined to this block so that the write after it can run with a key on the same stick.
    // Without a key the OneLibrary part fails, yet the call must return a result with a warning
    // instead of throwing.
    ScopedEnv key(std::string(onelibrary::kKeySetting), nullptr);
    const UsbWriteResult result = usb::write_rekordbox_usb(fx.library, fx.stick, options, nullptr, quiet, fake_world());
    ASSERT_FALSE(result.warnings.empty());
    const auto failed = std::find_if(result.warnings.begin(), result.warnings.end(), [](const std::string& w) {
      // With a start position of 0, rfind can match only at the beginning, so this tests for a
      // prefix.
      return w.rfind(std::string(usb::kOneLibraryFailed), 0) == 0;
    });
    ASSERT_NE(failed, result.warnings.end());
    EXPECT_NE(failed->find("REKORDBOX_ONELIBRARY_KEY"), std::string::npos);
    EXPECT_FALSE(fs::exists(fx.stick / "PIONEER/rekordbox/exportLibrary.db"));
  }
  ScopedEnv key(std::string(onelibrary::kKeySetting), kPlusKey);
  usb::write_rekordbox_usb(fx.library, fx.stick, options, nullptr, quiet, fake_world());
  ASSERT_TRUE(fs::exists(fx.stick / "PIONEER/rekordbox/exportLibrary.db"));
  // The options still ask for OneLibraryMode::ON, so this shows that the environment setting "off"
  // wins over them.
  ScopedEnv off(std::string(usb::kOneLibrarySetting), "off");
  usb::write_rekordbox_usb(fx.library, fx.stick, options, nullptr, quiet, fake_world());
  // Switched off: the earlier file is set aside, never left stale beside the new export.pdb.
  EXPECT_FALSE(fs::exists(fx.stick / "PIONEER/rekordbox/exportLibrary.db"));
  EXPECT_TRUE(fs::exists(fx.stick / "PIONEER/rekordbox/exportLibrary.db.old"));
}

TEST(UsbStick, ReaderFallsBackToOneLibraryAndRefusesAFolderWithoutStick) {
  ScopedEnv key(std::string(onelibrary::kKeySetting), kPlusKey);
  ScopedEnv on(std::string(usb::kOneLibrarySetting), "on");
  Fixture fx;
  UsbWriteOptions options;
  options.onelibrary = OneLibraryMode::ON;
  usb::write_rekordbox_usb(fx.library, fx.stick, options, nullptr, quiet, fake_world());
  // Leaves exportLibrary.db as the only database, which the reader must then use. The ids stay the
  // same as from export.pdb: Two is still "rbusb:2".
  fs::remove(fx.stick / "PIONEER/rekordbox/export.pdb");
  const Library back = usb::read_rekordbox_usb(fx.stick, quiet);
  EXPECT_EQ(back.tracks.size(), 3u);
  EXPECT_EQ(back.tracks.at("rbusb:2").title, "Two");

  TempDir empty;
  // A try block in place of EXPECT_THROW, because the text of the exception is checked too. Any
  // other exception type escapes and fails the test.
  try {
    usb::read_rekordbox_usb(empty.path(), quiet);
    ADD_FAILURE() << "a folder without a stick was read";
  } catch (const NotFound& e) {
    EXPECT_EQ(std::string(e.what()), "no PIONEER/rekordbox/export.pdb at or above " + fs::canonical(empty.path()).string());
  }
}

TEST(UsbStick, OverlongTextsAreCutRatherThanFailingTheExport) {
  ScopedEnv off(std::string(usb::kOneLibrarySetting), nullptr);
  Fixture fx;
  Track* a = fx.library.tracks.find("a");
  a->comment = std::string(3000, 'c');
  a->title = std::string(1000, 'e') + "é";
  a->artist = std::string(2000, 'x');
  const UsbWriteResult result = usb::write_rekordbox_usb(fx.library, fx.stick, UsbWriteOptions{}, nullptr, quiet,
                                                         fake_world());
  EXPECT_EQ(result.tracks, 3);
  EXPECT_NE(std::find_if(result.warnings.begin(), result.warnings.end(),
                         [](const std::string& w) { return w.find("cut to 255 characters") != std::string::npos; }),
            result.warnings.end());
  const pdb::Pdb back = pdb::read_pdb(testing_support::read_file(fx.stick / "PIONEER/rekordbox/export.pdb"));
  EXPECT_EQ(back.tracks[0].comment, std::string(255, 'c'));
  // The title has 1001 characters, so the cut falls well before the final "é" and leaves 255 plain
  // letters.
  EXPECT_EQ(back.tracks[0].title, std::string(255, 'e'));
  EXPECT_EQ(back.artists[0].name, std::string(255, 'x'));
  // Folder names on the stick are cut too, whole characters kept.
  EXPECT_EQ(back.tracks[0].file_path, "/Contents/" + std::string(120, 'x') + "/Live/One.mp3");
}

TEST(UsbStick, MissingAnalysisFilesAreCounted) {
  ScopedEnv off(std::string(usb::kOneLibrarySetting), nullptr);
  Fixture fx;
  usb::write_rekordbox_usb(fx.library, fx.stick, UsbWriteOptions{}, nullptr, quiet, fake_world());
  fs::remove_all(fx.stick / "PIONEER/USBANLZ");
  const Library back = usb::read_rekordbox_usb(fx.stick, quiet);
  // Losing the analysis files costs grids and cues but not the tracks, and it is reported once as
  // a total, not once per track.
  EXPECT_EQ(back.warnings, std::vector<std::string>{"3 track(s) have no analysis file (no grid or cues)."});
}

// A stick another program wrote may keep a track's analysis files away from the folder
// derived from the track's path: its row names them, and that is where they are read.
TEST(UsbStick, AnalysisFilesAreReadWhereTheTrackRowNamesThem) {
  ScopedEnv off(std::string(usb::kOneLibrarySetting), nullptr);
  Fixture fx;
  usb::write_rekordbox_usb(fx.library, fx.stick, UsbWriteOptions{}, nullptr, quiet, fake_world());
  const fs::path pdb_file = fx.stick / "PIONEER/rekordbox/export.pdb";
  pdb::Pdb base = pdb::read_pdb(testing_support::read_file(pdb_file));
  const auto one = std::find_if(base.tracks.begin(), base.tracks.end(), [](const auto& t) { return t.title == "One"; });
  ASSERT_NE(one, base.tracks.end());
  const fs::path derived = fx.stick / one->analyze_path.substr(1);
  const std::string elsewhere = "/PIONEER/USBANLZ/P0ff/00000aaa/ANLZ0000.DAT";
  fs::create_directories((fx.stick / elsewhere.substr(1)).parent_path());
  for (const char* ext : {".DAT", ".EXT", ".2EX"}) {
    // Built afresh for each extension, because replace_extension changes the path in place.
    fs::path from = derived;
    fs::path to = fx.stick / elsewhere.substr(1);
    fs::rename(from.replace_extension(ext), to.replace_extension(ext));
  }
  // `one` points into base.tracks, so this edits the row that write_pdb stores next. The vector
  // must not grow or shrink in between, or the iterator would become invalid.
  one->analyze_path = elsewhere;
  testing_support::write_file(pdb_file, pdb::write_pdb(base));

  const Library back = usb::read_rekordbox_usb(fx.stick, quiet);
  const Track& read = back.tracks.at("rbusb:" + std::to_string(one->id));
  ASSERT_EQ(read.cues.size(), 3u);
  EXPECT_EQ(read.cues[1].slot, 5);  // from the .EXT file beside the named one
  ASSERT_FALSE(read.grid.empty());
  EXPECT_EQ(read.grid[0].bpm, 124.0);
  EXPECT_TRUE(back.warnings.empty());
}

TEST(UsbStick, RegisteredInTheTableOfFormats) {
  FormatHooks none;
  // Starts from an empty table, so the hooks checked below can only come from the registration
  // call that follows.
  ScopedFormatHooks isolated(none);
  register_rekordbox_formats();
  const FormatHooks hooks = format_hooks();
  EXPECT_TRUE(hooks.read_rekordbox_usb);
  EXPECT_TRUE(hooks.write_rekordbox_usb);
  ASSERT_TRUE(hooks.copy_to_stick);
  TempDir dir;
  testing_support::write_file(dir / "in/song.mp3", "12345");
  Track t("x", (dir / "in/song.mp3").string());
  t.artist = "A/B: C?";
  const auto [path, copied] = hooks.copy_to_stick(dir / "in/song.mp3", t, dir / "drive");
  // The characters "/", ":" and "?" each become "_", while the space stays: "A/B: C?" gives "A_B_
  // C_". The returned path is relative to the stick's root and begins with "/".
  EXPECT_EQ(path, "/Contents/A_B_ C_/Unknown Album/song.mp3");
  EXPECT_TRUE(copied);
  // The second call finds the same file in place and reports that nothing was copied.
  EXPECT_FALSE(hooks.copy_to_stick(dir / "in/song.mp3", t, dir / "drive").second);
  EXPECT_FALSE(fs::exists(dir / "drive/Contents/A_B_ C_/Unknown Album/song.mp3.part"));
  // 119 bytes and a two-byte character make 121, one over the limit of 120. Cutting at 120 would
  // split the character, so it is dropped whole and 119 remain.
  t.artist = std::string(119, 'a') + "é";  // the cut falls inside "é"
  // Blanks and dots at the ends are stripped, so this album becomes the folder "Album".
  t.album = " Album. ";
  EXPECT_EQ(hooks.copy_to_stick(dir / "in/song.mp3", t, dir / "drive").first,
            "/Contents/" + std::string(119, 'a') + "/Album/song.mp3");
}

TEST(UsbStick, TheToolkitEntryPointsWriteAndReadAStick) {
  ScopedEnv off(std::string(usb::kOneLibrarySetting), nullptr);
  FormatHooks none;
  ScopedFormatHooks isolated(none);
  // write() and read() below find the stick format through the hooks, which are empty until this
  // call.
  register_rekordbox_formats();
  Fixture fx;
  // Clearing `file` is not enough, as `location` still holds the path; the file itself is deleted
  // as well so that the track really has no audio.
  fx.library.tracks.find("c")->file.reset();  // only the first two keep their audio
  fs::remove(fx.music / "Three.ogg");
  RekordboxUsbOptions options;
  // This entry point takes no World, so fake_world cannot step in, and the fixture's files are
  // plain text that no decoder could measure.
  options.waveforms = false;
  const WriteResult written = write(fx.library, RekordboxUsb(fx.stick), options);
  EXPECT_TRUE(std::find(written.files.begin(), written.files.end(), fx.stick / "PIONEER/rekordbox/export.pdb") !=
              written.files.end());
  const Library back = read(RekordboxUsb(fx.stick));
  ASSERT_EQ(back.tracks.size(), 2u);
  EXPECT_EQ(back.tracks.at("rbusb:1").title, "One");
  // The reader's locations lead to the copied audio, which read() finds on this machine.
  ASSERT_TRUE(back.tracks.at("rbusb:2").file.has_value());
  EXPECT_EQ(testing_support::read_file(*back.tracks.at("rbusb:2").file), "audio bytes of Two");
}

TEST(UsbStick, RealAudioIsConvertedAndMeasured) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  ScopedEnv off(std::string(usb::kOneLibrarySetting), nullptr);
  TempDir dir;
  Library library;
  fs::create_directories(dir / "music");
  const fs::path ogg = testing_support::make_tone(dir / "music/tone.ogg", 440.0, 2.0);
  Track t("t", ogg.string());
  t.title = "Tone";
  t.duration_s = 2.0;
  t.file = ogg;
  library.add_track(std::move(t));
  usb::World world = usb::real_world();
  // Only the date is fixed here; conversion and measuring stay real.
  world.today = [] { return std::string("2025-07-01"); };
  const UsbWriteResult result =
      usb::write_rekordbox_usb(library, dir / "stick", UsbWriteOptions{}, nullptr, quiet, world);
  EXPECT_EQ(result.transcoded, 1);
  EXPECT_EQ(result.measured, 1);
  // The name follows the source file tone.ogg, not the title "Tone".
  const fs::path mp3 = dir / "stick/Contents/Unknown Artist/Unknown Album/tone.mp3";
  ASSERT_TRUE(fs::exists(mp3));
  // An MP3 file with an ID3v2 tag begins with these three letters, so this shows that the file was
  // really converted and not just renamed.
  EXPECT_EQ(testing_support::read_file(mp3).substr(0, 3), "ID3");
  const pdb::Pdb base = pdb::read_pdb(testing_support::read_file(dir / "stick/PIONEER/rekordbox/export.pdb"));
  ASSERT_EQ(base.tracks.size(), 1u);
  EXPECT_EQ(base.tracks[0].file_type, 1);
  // The size stored must be that of the MP3 on the stick, not of the OGG file it was made from.
  EXPECT_EQ(base.tracks[0].file_size, fs::file_size(mp3));
}

}  // namespace

namespace {

// A stick holding only an export.pdb of `count` tracks without analysis files, years 0 and
// then 1, 2, ...
fs::path bare_stick(const fs::path& folder, std::uint32_t count) {
  pdb::Pdb base;
  base.export_date = "2025-07-01";
  for (std::uint32_t id = 1; id <= count; ++id) {
    pdb::TrackRow row;
    row.id = id;
    row.title = "T" + std::to_string(id);
    row.file_path = "/Contents/t" + std::to_string(id) + ".mp3";
    // Ids start at 1 and years at 0, so the first track covers the year that means "none" and the
    // second the smallest real one.
    row.year = static_cast<std::uint16_t>(id - 1);
    base.tracks.push_back(row);
  }
  testing_support::write_file(folder / "PIONEER" / "rekordbox" / "export.pdb", pdb::write_pdb(base));
  return folder;
}

TEST(UsbStick, ReadingReportsEveryFiveHundredTracksAndCountsTracksWithoutAnalysis) {
  TempDir dir;
  // Progress comes at each multiple of 500: 499 tracks stay just below the first report, and 1000
  // give exactly two, the second on the last track.
  const struct Case {
    std::uint32_t tracks;
    std::vector<std::string> progress;
    std::string warning;
  } cases[] = {
      {1, {}, "1 track(s) have no analysis file (no grid or cues)."},
      {499, {}, "499 track(s) have no analysis file (no grid or cues)."},
      {1000, {"Reading tracks 500/1000", "Reading tracks 1000/1000"},
       "1000 track(s) have no analysis file (no grid or cues)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tracks);
    std::vector<std::string> progress;
    // Each case gets a folder of its own, named after its count, so that no stick is read with
    // another's database.
    const Library back = usb::read_rekordbox_usb(bare_stick(dir / std::to_string(c.tracks), c.tracks),
                                                 [&](const std::string& line) { progress.push_back(line); });
    EXPECT_EQ(progress, c.progress);
    EXPECT_EQ(back.warnings, std::vector<std::string>{c.warning});
    ASSERT_EQ(back.tracks.size(), c.tracks);
    // A stored year of 0 is no year.
    EXPECT_EQ(back.tracks.find("rbusb:1") ? back.tracks.find("rbusb:1")->year : "missing", "");
    if (c.tracks > 1) {
      EXPECT_EQ(back.tracks.find("rbusb:2") ? back.tracks.find("rbusb:2")->year : "missing", "1");
    }
  }
}

}  // namespace

namespace {

// Finds a row by title, so tests need not rely on row order. The reference leads into `base`,
// which must outlive it. A missing title throws, which ends the test with a message.
const pdb::TrackRow& row_titled(const pdb::Pdb& base, const std::string& title) {
  const auto it = std::find_if(base.tracks.begin(), base.tracks.end(),
                               [&](const pdb::TrackRow& r) { return r.title == title; });
  if (it == base.tracks.end()) throw std::runtime_error("no row titled " + title);
  return *it;
}

TEST(UsbStick, LongFileNamesKeepTheirExtensionAndNumbersAreHeldToTheirFields) {
  ScopedEnv off(std::string(usb::kOneLibrarySetting), nullptr);
  Fixture fx;
  Track* b = fx.library.tracks.find("b");
  const fs::path long_file = fx.music / (std::string(200, 'n') + ".flac");
  testing_support::write_file(long_file, "audio bytes of a long name");
  // Both fields have to change together, or the track would still point to Two.flac through one of
  // them.
  b->location = long_file.string();
  b->file = long_file;
  b->year = "0";
  fx.library.tracks.find("c")->year = "-3";
  Track* a = fx.library.tracks.find("a");
  a->extra[std::string(db::MASTER_CONTENT_ID)] = "77";
  a->extra[std::string(db::MASTER_DB_ID)] = "1";
  usb::write_rekordbox_usb(fx.library, fx.stick, UsbWriteOptions{}, nullptr, quiet, fake_world());
  const pdb::Pdb back = pdb::read_pdb(testing_support::read_file(fx.stick / "PIONEER/rekordbox/export.pdb"));
  // Names are cut to 120 bytes, the file's extension kept.
  EXPECT_EQ(row_titled(back, "Two").file_path, "/Contents/Dixon/Unknown Album/" + std::string(115, 'n') + ".flac");
  EXPECT_EQ(row_titled(back, "One").year, 2019);
  EXPECT_EQ(row_titled(back, "Two").year, 0);
  // The year "-3" does not fit the unsigned field and is stored as 0 instead of wrapping round to
  // a large number.
  EXPECT_EQ(row_titled(back, "Three").year, 0);
  EXPECT_EQ(row_titled(back, "One").master_content_id, 77u);
  EXPECT_EQ(row_titled(back, "One").master_db_id, 1u);
  // A track without these ids in `extra` gets 0 in both fields.
  EXPECT_EQ(row_titled(back, "Two").master_content_id, 0u);
  EXPECT_EQ(row_titled(back, "Two").master_db_id, 0u);
  const pdb::PdbExt ext = pdb::read_pdb_ext(testing_support::read_file(fx.stick / "PIONEER/rekordbox/exportExt.pdb"));
  EXPECT_EQ(ext.master_db_id, 1u);
}

// What a player is told of a number the collection does not know: a sample rate of 0 (or a
// negative one) and a year that is no number ("", "nineties") are 0, "unknown", never 1.
TEST(UsbStick, UnknownSampleRatesAndYearsAreWrittenAsZero) {
  ScopedEnv off(std::string(usb::kOneLibrarySetting), nullptr);
  struct Case {
    int sample_rate;
    const char* year;
    std::uint32_t stored_rate;
    std::uint16_t stored_year;
  };
  // The third case matters as much as the unknown ones: a rate or year of 1 is a value and must be
  // stored as 1, so that 0 alone means unknown.
  const Case cases[] = {{0, "", 0, 0}, {-1, "nineties", 0, 0}, {1, "1", 1, 1}, {44100, "2019", 44100, 2019}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample_rate);
    Fixture fx;
    Track* a = fx.library.tracks.find("a");
    a->sample_rate = c.sample_rate;
    a->year = c.year;
    usb::write_rekordbox_usb(fx.library, fx.stick, UsbWriteOptions{}, nullptr, quiet, fake_world());
    const pdb::Pdb back = pdb::read_pdb(testing_support::read_file(fx.stick / "PIONEER/rekordbox/export.pdb"));
    EXPECT_EQ(row_titled(back, "One").sample_rate, c.stored_rate);
    EXPECT_EQ(row_titled(back, "One").year, c.stored_year);
  }
}

// A player is told the day a track was added as "YYYY-MM-DD" or not at all: a date that is
// no day of the calendar (a 30 February, a month 13, as a converted library may carry) is
// stored as none rather than as a text no player reads.
TEST(UsbStick, ADateAddedThatIsNoDayOfTheCalendarIsStoredAsNone) {
  ScopedEnv off(std::string(usb::kOneLibrarySetting), nullptr);
  using namespace std::chrono;
  struct Case {
    std::optional<Date> added;
    const char* stored;
  };
  // The chrono types accept impossible dates without complaint, so the writer has to check them.
  // 2024-02-29 is valid in a leap year, and 2023-01-05 shows that month and day are padded to two
  // digits.
  const Case cases[] = {{std::nullopt, ""},
                        {2023y / February / 30d, ""},
                        {Date{2023y, month(13), 1d}, ""},
                        {2024y / February / 29d, "2024-02-29"},
                        {2023y / January / 5d, "2023-01-05"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Fixture fx;
    fx.library.tracks.find("a")->date_added = c.added;
    usb::write_rekordbox_usb(fx.library, fx.stick, UsbWriteOptions{}, nullptr, quiet, fake_world());
    const pdb::Pdb back = pdb::read_pdb(testing_support::read_file(fx.stick / "PIONEER/rekordbox/export.pdb"));
    EXPECT_EQ(row_titled(back, "One").date_added, c.stored);
  }
}

// An earlier analysis file is reused only whole: when it lacks one of the waveforms a player
// draws, the track is measured again and its new files carry every one.
TEST(UsbStick, AnEarlierAnalysisFileThatLacksAWaveformIsMeasuredAgain) {
  ScopedEnv off(std::string(usb::kOneLibrarySetting), nullptr);
  const std::pair<const char*, const char*> lacking[] = {{".DAT", "PWAV"}, {".DAT", "PWV2"}, {".EXT", "PWV3"},
                                                         {".EXT", "PWV5"}, {".EXT", "PWV4"}, {".2EX", "PWV7"},
                                                         {".2EX", "PWV6"}, {".2EX", "PWVC"}};
  for (const auto& [file, tag] : lacking) {
    SCOPED_TRACE(tag);
    Fixture fx;
    usb::write_rekordbox_usb(fx.library, fx.stick, UsbWriteOptions{}, nullptr, quiet, fake_world());
    const pdb::Pdb base = pdb::read_pdb(testing_support::read_file(fx.stick / "PIONEER/rekordbox/export.pdb"));
    const fs::path dat_file = fx.stick / row_titled(base, "One").analyze_path.substr(1);
    // Works on a copy of the path, since replace_extension would otherwise alter the original.
    const fs::path earlier = fs::path(dat_file).replace_extension(file);
    anlz::AnlzFile parsed = anlz::AnlzFile::parse(testing_support::read_file(earlier));
    // Takes out a single section and leaves a file that still parses, so the only reason to reject
    // it is the absent waveform.
    std::erase_if(parsed.sections, [tag = std::string_view(tag)](const anlz::Section& s) { return s.tag == tag; });
    testing_support::write_file(earlier, parsed.to_bytes());

    std::vector<std::string> measured;
    usb::write_rekordbox_usb(fx.library, fx.stick, UsbWriteOptions{}, nullptr, quiet, fake_world(&measured));
    // Exactly one path is expected: the other two tracks keep their files. It is the path on the
    // stick, so measuring reads the copy and not the source in the collection.
    EXPECT_EQ(measured, std::vector<std::string>{(fx.stick / row_titled(base, "One").file_path.substr(1)).string()});
    EXPECT_NE(anlz::AnlzFile::parse(testing_support::read_file(earlier)).get(tag), nullptr);
  }
}

// A file already on the stick under the track's name is kept only when it has the track's
// size: a track whose file changed since (its tags rewritten) is copied again.
TEST(UsbStick, AFileOnTheStickOfAnotherSizeIsReplacedByTheTracks) {
  ScopedEnv off(std::string(usb::kOneLibrarySetting), nullptr);
  Fixture fx;
  usb::write_rekordbox_usb(fx.library, fx.stick, UsbWriteOptions{}, nullptr, quiet, fake_world());
  const pdb::Pdb base = pdb::read_pdb(testing_support::read_file(fx.stick / "PIONEER/rekordbox/export.pdb"));
  const fs::path on_stick = fx.stick / row_titled(base, "Two").file_path.substr(1);
  const fs::path source = fx.music / "Two.flac";
  // The text grows from 18 to 32 bytes, so the size on the stick no longer matches the track's
  // file.
  testing_support::write_file(source, "audio bytes of Two, tagged again");
  const UsbWriteResult again = usb::write_rekordbox_usb(fx.library, fx.stick, UsbWriteOptions{}, nullptr, quiet, fake_world());
  // Only Two is copied again; One is unchanged and stays as it is.
  EXPECT_EQ(again.copied, 1);
  EXPECT_EQ(testing_support::read_file(on_stick), "audio bytes of Two, tagged again");
}

// A copy that cannot be put in place (a folder stands where the file goes) fails and leaves
// no part file on the stick.
TEST(UsbStick, ACopyThatCannotBePutInPlaceLeavesNoPartFile) {
  TempDir dir;
  testing_support::write_file(dir / "in/song.mp3", "12345");
  Track t("x", (dir / "in/song.mp3").string());
  t.artist = "A";
  t.album = "B";
  // Writing a file below it makes song.mp3 a folder with something in it, and a file cannot be
  // renamed over that.
  testing_support::write_file(dir / "drive/Contents/A/B/song.mp3/inside", "a folder of that name");
  EXPECT_THROW(usb::copy_to_stick(dir / "in/song.mp3", t, dir / "drive"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir / "drive/Contents/A/B/song.mp3.part"));
}

// A row's texts are held to 255 code points, a folder name on the stick to 120 bytes: each
// limit at its value, one past it, and a character of two bytes across it.
TEST(UsbStick, TextsAndNamesAreCutOnlyPastTheirLimits) {
  ScopedEnv off(std::string(usb::kOneLibrarySetting), nullptr);
  // One code point in two bytes, which sets the limit counted in characters apart from the one
  // counted in bytes.
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string what, comment, artist;
    std::string stored_comment, folder;
    // In the third case 254 letters and "é" are 255 characters in 256 bytes, so the comment stays
    // whole, while the artist's 121 bytes lose the "é" as a folder name. An ending counts as an
    // extension up to 8 bytes with its dot: ".abcdefg" is kept after 112 letters, but ".abcdefgh"
    // is cut off like other text.
    bool warned;
  } cases[] = {
      {"at both limits", std::string(255, 'c'), std::string(120, 'x'), std::string(255, 'c'), std::string(120, 'x'),
       false},
      {"one past each", std::string(256, 'c'), std::string(121, 'x'), std::string(255, 'c'), std::string(120, 'x'),
       true},
      {"255 characters in 256 bytes", std::string(254, 'c') + e_acute, std::string(119, 'x') + e_acute,
       std::string(254, 'c') + e_acute, std::string(119, 'x'), false},
      {"a short extension kept", "Peak", std::string(200, 'x') + ".abcdefg", "Peak", std::string(112, 'x') + ".abcdefg",
       false},
      {"a longer one is no extension", "Peak", std::string(200, 'x') + ".abcdefgh", "Peak", std::string(120, 'x'),
       false},
      {"blanks and dots at the ends", "Peak", "  Live. . ", "Peak", "Live", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fx;
    Track* a = fx.library.tracks.find("a");
    a->comment = c.comment;
    a->artist = c.artist;
    const UsbWriteResult result =
        usb::write_rekordbox_usb(fx.library, fx.stick, UsbWriteOptions{}, nullptr, quiet, fake_world());
    const bool warned = std::any_of(result.warnings.begin(), result.warnings.end(), [&](const std::string& w) {
      return w == "Texts of " + a->artist + " - One cut to 255 characters for the players' database.";
    });
    // Only a cut in the database texts gives this warning. The third case shortens just the folder
    // name and must stay silent.
    EXPECT_EQ(warned, c.warned);
    const pdb::Pdb back = pdb::read_pdb(testing_support::read_file(fx.stick / "PIONEER/rekordbox/export.pdb"));
    EXPECT_EQ(row_titled(back, "One").comment, c.stored_comment);
    EXPECT_EQ(row_titled(back, "One").file_path, "/Contents/" + c.folder + "/Live/One.mp3");
    EXPECT_TRUE(fs::is_regular_file(fx.stick / "Contents" / c.folder / "Live" / "One.mp3"));
  }
}

// exportExt.pdb names one collection: that of the first track, in the library's order, that
// carries a collection id.
TEST(UsbStick, TheStickNamesTheCollectionOfTheFirstTrackThatCarriesOne) {
  ScopedEnv off(std::string(usb::kOneLibrarySetting), nullptr);
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> ids;  // track, collection id
    std::uint32_t named;
  } cases[] = {
      {"two collections", {{"a", "7"}, {"b", "9"}}, 7},
      {"the first without one", {{"b", "5"}, {"c", "6"}}, 5},
      {"none", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fx;
    for (const auto& [track, id] : c.ids) fx.library.tracks.find(track)->extra[std::string(db::MASTER_DB_ID)] = id;
    usb::write_rekordbox_usb(fx.library, fx.stick, UsbWriteOptions{}, nullptr, quiet, fake_world());
    const pdb::PdbExt ext =
        pdb::read_pdb_ext(testing_support::read_file(fx.stick / "PIONEER/rekordbox/exportExt.pdb"));
    EXPECT_EQ(ext.master_db_id, c.named);
  }
}

}  // namespace
