/*
 * Checks the entry points read, write and open, together with the safeguards for backups and
 * second libraries, using fake formats in place of real readers and writers. A test builds a
 * FakeFormats, installs its hooks through ScopedFormatHooks for the length of a scope, calls an
 * entry point on a TempDir, and then looks at the recorded calls and options, the libraries kept
 * in `stored` and the files on disk. `at` supplies the clock, the process list and the progress
 * sink, so stamps and refusals don't depend on the host. The fake has to be declared before the
 * scoped hooks, because the hooks hold a pointer to it.
 */
#include "zadidevi/api.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "support/temp_dir.hpp"
#include "zadidevi/errors.hpp"
#include "zadidevi/zadidevi.hpp"

namespace zadidevi {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using Names = std::vector<std::string>;

// In UTC this is 2023-11-14 22:13:20, the source of the 20231114-221320 suffix in the backup names
// expected below. Tests that compare such names create a UtcZone first, since stamps are made in
// local time.
const auto kNoon = std::chrono::system_clock::from_time_t(1700000000);

Track track(std::string id, std::string location) { return Track(std::move(id), std::move(location)); }

Playlist playlist(std::string name, Names ids) {
  Playlist p;
  p.name = std::move(name);
  p.track_ids = std::move(ids);
  return p;
}

// A toy format kept in memory: every fake writer stores the library it was given under
// the path it wrote, every fake reader gives back what was stored there. The calls are
// recorded so that tests can see what the entry points handed over.
struct FakeFormats {
  // Keys are exact paths and differ by format: the file for XML, mixxxdb.sqlite for Mixxx, the
  // `_Serato_` folder for Serato, and the folder itself for a stick. A test that seeds a library
  // for reading must use the same form.
  std::map<fs::path, Library> stored;
  // One line per call in call order: the hook's name, a space, then the path. copy_to_stick
  // records just the file name, and the XML writer adds the key notation at the end. Tests compare
  // whole lines or their beginnings, so a change of wording here breaks them.
  std::vector<std::string> calls;
  MixxxWriteOptions mixxx_options;
  SeratoWriteOptions serato_options;
  const SystemFacts* serato_facts = nullptr;  // the process list the Serato writer was given
  UsbWriteOptions usb_options;
  MixxxReadOptions mixxx_read;
  SeratoReadOptions serato_read;
  bool db_read_grids = false;
  std::vector<std::optional<fs::path>> resolved;  // what the writer's resolver answered per track
  // Makes the Mixxx writer throw after it has recorded its call but before it creates a folder or
  // file, so whatever is on disk afterwards was put there by the entry point.
  bool fail_mixxx = false;

  // Returns a copy, so a change made by the entry point to what it read does not reach the stored
  // library. An unknown path throws NotFound instead of giving an empty library, so a read from
  // the wrong place fails the test.
  Library stored_at(const fs::path& p) const {
    auto it = stored.find(p);
    if (it == stored.end()) throw NotFound("fake: nothing at " + p.string());
    return it->second;
  }

  // Asks about the location and not the recorded file, so it shows what the resolver makes of the
  // library as the writer received it. Clearing first keeps the answers of the last writer call
  // alone, in the order of `lib.tracks`; tests index them by position.
  void note_resolved(const Library& lib, const Resolver& resolve) {
    resolved.clear();
    for (const auto& [id, t] : lib.tracks) resolved.push_back(resolve(t.location));
  }

  // The lambdas capture `this`, so this object must outlive the hooks and stay where it is while
  // they are installed. The open hooks are left unset, as the editing test brings its own.
  FormatHooks hooks() {
    FormatHooks h;
    h.read_mixxx = [this](const fs::path& p, const MixxxReadOptions& o, const Resolver&, const Progress& progress) {
      calls.push_back("read_mixxx " + p.string());
      mixxx_read = o;
      progress("fake mixxx reading");
      // Accepts the database file or its folder. The comparison is case-sensitive: "x.sqlite" is
      // looked up as it stands, while "x.SQLITE" is treated as a folder and looked up as
      // "x.SQLITE/mixxxdb.sqlite".
      return stored_at(p.extension() == ".sqlite" ? p : p / "mixxxdb.sqlite");
    };
    h.read_rekordbox_xml = [this](const fs::path& p) {
      calls.push_back("read_rekordbox_xml " + p.string());
      return stored_at(p);
    };
    h.read_rekordbox_db = [this](const fs::path& p, const Progress&, bool grids) {
      calls.push_back("read_rekordbox_db " + p.string());
      db_read_grids = grids;
      return stored_at(p);
    };
    h.read_rekordbox_usb = [this](const fs::path& p, const Progress&) {
      calls.push_back("read_rekordbox_usb " + p.string());
      return stored_at(p);
    };
    h.read_serato = [this](const fs::path& p, const SeratoReadOptions& o, const Resolver&, const Progress&) {
      calls.push_back("read_serato " + p.string());
      serato_read = o;
      // The path may be the volume folder or something inside it, so find_serato_dir first brings
      // it to the `_Serato_` folder under which write_serato stores.
      return stored_at(find_serato_dir(p));
    };
    h.write_rekordbox_xml = [this](const Library& lib, const fs::path& file, const RekordboxWriteOptions& o) {
      calls.push_back("write_rekordbox_xml " + file.string() + " " + std::string(keys::to_string(o.key_notation)));
      // A real file is written as well as the entry in `stored`, because backups and existence
      // checks work on the disk. The track count in the text tells one write from the next: one
      // track gives "<DJ_PLAYLISTS> 1".
      write_file(file, "<DJ_PLAYLISTS> " + std::to_string(lib.tracks.size()));
      stored.insert_or_assign(file, lib);
      // The fixed warning lets tests check where the writer's own lines land among those added by
      // the entry point.
      return XmlWriteResult{{file}, {"xml writer says hi"}};
    };
    h.write_mixxx = [this](const Library& lib, const fs::path& folder, const MixxxWriteOptions& o,
                           const Resolver& resolve, const Progress&) {
      calls.push_back("write_mixxx " + folder.string());
      mixxx_options = o;
      note_resolved(lib, resolve);
      // Thrown after the options and resolver answers are noted, so those can still be inspected
      // following a failure.
      if (fail_mixxx) throw std::runtime_error("mixxx writer broke");
      fs::create_directories(folder);
      write_file(folder / "mixxxdb.sqlite", "new database of " + std::to_string(lib.tracks.size()));
      // The key is built from the folder handed in, which for a Mixxx target is a temporary one.
      // Tests therefore check the final database on disk and not through `stored`.
      stored.insert_or_assign(folder / "mixxxdb.sqlite", lib);
      MixxxWriteResult r;
      r.files = {folder / "mixxxdb.sqlite"};
      r.warnings = {"mixxx writer says hi"};
      return r;
    };
    h.write_serato = [this](const Library& lib, const fs::path& folder, const SeratoWriteOptions& o,
                            const Resolver& resolve, const Progress&, const SystemFacts& facts) {
      calls.push_back("write_serato " + folder.string());
      // Keeps just the address, which a test compares with the one it passed in; nothing is read
      // through it.
      serato_facts = &facts;
      serato_options = o;
      note_resolved(lib, resolve);
      write_file(folder / "_Serato_/database V2", "serato of " + std::to_string(lib.tracks.size()));
      stored.insert_or_assign(folder / "_Serato_", lib);
      SeratoWriteResult r;
      r.files = {folder / "_Serato_/database V2"};
      // Reported as 3 whatever the options say. A write without file_tags would thus show the tags
      // line if the entry point went by this count alone.
      r.tags_written = 3;
      r.warnings = {"serato writer says hi"};
      return r;
    };
    h.write_rekordbox_usb = [this](const Library& lib, const fs::path& folder, const UsbWriteOptions& o,
                                   const Resolver& resolve, const Progress&) {
      calls.push_back("write_rekordbox_usb " + folder.string());
      usb_options = o;
      note_resolved(lib, resolve);
      write_file(folder / "PIONEER/rekordbox/export.pdb", "pdb");
      // Builds what a reader would find on the stick: new ids and locations below its Contents
      // folder, so "1" becomes "rbusb:1". Storing this instead of `lib` lets a test see that the
      // import XML comes from reading the stick back and not from the library passed to write.
      Library on_stick("stick");
      for (const auto& [id, t] : lib.tracks)
        on_stick.add_track(track("rbusb:" + id, folder.string() + "/Contents/" + t.filename()));
      stored.insert_or_assign(folder, on_stick);
      UsbWriteResult r;
      r.files = {folder / "PIONEER/rekordbox/export.pdb"};
      r.tracks = static_cast<std::int64_t>(lib.tracks.size());
      // Five different counts, so that two of them swapped in the summary line would change its
      // text.
      r.copied = 1;
      r.transcoded = 2;
      r.reused = 3;
      r.measured = 4;
      r.placeholders = 5;
      r.warnings = {"stick writer says hi"};
      return r;
    };
    h.copy_to_stick = [this](const fs::path& file, const Track& t, const fs::path& drive) {
      calls.push_back("copy_to_stick " + file.filename().string());
      const std::string rel = "/Contents/" + (t.artist.empty() ? "Unknown Artist" : t.artist) + "/" + file.filename().string();
      // Joined as strings because `rel` starts with a slash: the path operator `/` would take it
      // as absolute and drop the drive. "/Volumes/KEY" and "/Contents/Unknown Artist/a.mp3" give
      // "/Volumes/KEY/Contents/Unknown Artist/a.mp3".
      const fs::path dest = drive.string() + rel;
      std::error_code ec;
      // A file of the same size at the destination counts as already copied; contents are not
      // compared. The false tells the caller that nothing was copied, which keeps the file out of
      // the count of copied tracks.
      if (fs::exists(dest) && fs::file_size(dest) == fs::file_size(file)) return std::make_pair(rel, false);
      fs::create_directories(dest.parent_path());
      fs::copy_file(file, dest);
      return std::make_pair(rel, true);
    };
    return h;
  }
};

// A time zone fixed for the test, so that stamps are known.
struct UtcZone {
  testing_support::ScopedEnv tz{"TZ", "UTC"};
  // The member is initialised before this body runs, so tzset already finds TZ set to UTC.
  UtcZone() { tzset(); }
  ~UtcZone() { tzset(); }
};

// A process list of the test's own: a DJ program started elsewhere on the host changes nothing.
class FakeProcesses : public SystemFacts {
 public:
  std::vector<ProcessInfo> list;
  // Says that the process list can be had, so an empty `list` means that nothing is running and
  // not that the answer is unknown.
  bool available() const override { return true; }
  std::vector<ProcessInfo> processes() const override { return list; }
  std::vector<fs::path> open_files(long) const override { return {}; }
  std::vector<Partition> partitions() const override { return {}; }
};

// Builds the arguments for a write at a fixed moment. The clock captures `when` by value, so it
// gives the same time however often it is asked, and the stamps of one write agree.
WriteArgs at(std::chrono::system_clock::time_point when, bool merge = false, Progress progress = quiet) {
  // Static because WriteArgs holds a bare pointer to it, which has to stay valid after this
  // function returns.
  static const FakeProcesses nothing_running;
  WriteArgs a;
  a.facts = &nothing_running;
  a.clock = [when] { return when; };
  a.merge = merge;
  a.progress = std::move(progress);
  return a;
}

// ---------------------------------------------------------------------------------------

TEST(EntrySurface, PublicNamesAndRecordDefaults) {
  // The count is written out, so adding or removing a public name means changing it here too.
  EXPECT_EQ(kPublicNames.size(), 29u);
  EXPECT_EQ(std::count(kPublicNames.begin(), kPublicNames.end(), "Progress"), 0);
  EXPECT_TRUE(std::is_sorted(kPublicNames.begin(), kPublicNames.end(),
                             [](std::string_view a, std::string_view b) {
                               // Names with a capital first letter come before lower-case ones,
                               // and within each group the order is alphabetical: "Track" before
                               // "open", although t follows o. Reading s[0] needs a name that is
                               // not empty.
                               auto lower = [](std::string_view s) { return s[0] >= 'a'; };
                               return lower(a) == lower(b) ? a < b : !lower(a) && lower(b);
                             }));

  const MixxxOptions m;
  EXPECT_EQ(m.key_notation, KeyNotation::MUSICAL);
  EXPECT_FALSE(m.playlists_as_crates);
  EXPECT_TRUE(m.memory_cues_to_hot_cues);
  EXPECT_TRUE(m.overwrite_existing);
  EXPECT_FALSE(m.base);
  SeratoOptions s;
  s.key_notation = KeyNotation::CAMELOT;
  s.file_tags = true;
  EXPECT_EQ(s.key_notation, KeyNotation::CAMELOT);
  EXPECT_TRUE(s.file_tags);
  EXPECT_EQ(s.max_hot_cues, 8);
  EXPECT_TRUE(s.memory_cues_to_hot_cues);
  EXPECT_TRUE(s.copy_missing);
  EXPECT_FALSE(s.base);
  const RekordboxUsbOptions u;
  EXPECT_TRUE(u.copy_missing && u.waveforms && u.transcode && u.xml);
  EXPECT_EQ(u.device_name, "");
  EXPECT_EQ(u.onelibrary, OneLibraryMode::AUTO);
  EXPECT_EQ(u.xml_root, "");
  const RekordboxXmlOptions x;
  EXPECT_EQ(x.key_notation, KeyNotation::CAMELOT);
  // Checked when the test is compiled: if the two names stop meaning one type, this no longer
  // builds.
  static_assert(std::is_same_v<RekordboxXmlOptions, RekordboxWriteOptions>);

  WriteResult a, b;
  a.warnings.push_back("x");
  EXPECT_TRUE(b.warnings.empty() && b.files.empty() && b.summary.empty());
}

TEST(Stamp, LocalTimeToTheSecond) {
  UtcZone utc;
  // 1700000000 is 19675 whole days of 86400 seconds plus 80000 seconds; 80000 is 22 hours, 13
  // minutes and 20 seconds, which gives 221320. The zero below checks that months, days and hours
  // are padded with zeros.
  EXPECT_EQ(safeguards::stamp(kNoon), "20231114-221320");
  EXPECT_EQ(safeguards::stamp(std::chrono::system_clock::from_time_t(0)), "19700101-000000");
}

// ---------------------------------------------------------------------------------------
// Reading.

TEST(Read, RefusedForAFormatWithoutReader) {
  // With an empty hook set no format has a reader or writer for the rest of the scope.
  ScopedFormatHooks none{FormatHooks{}};
  const std::vector<std::pair<Source, std::string>> cases{
      {Mixxx("/x"), "mixxx"},         {RekordboxXml("/x.xml"), "rekordbox_xml"}, {RekordboxDb("/x"), "rekordbox_db"},
      {RekordboxUsb("/x"), "rekordbox_usb"}, {Serato("/x"), "serato"}};
  for (const auto& [source, name] : cases) {
    try {
      read(source);
      FAIL() << name;
    } catch (const FormatUnavailable& e) {
      // None of the paths exists, so the exact message also shows that the lack of a reader is
      // reported before the path is looked at.
      EXPECT_EQ(std::string(e.what()), "no reader for " + name + " libraries is available in this build");
    }
  }
}

// Six tracks cover the ways a location can resolve, and one read per format checks which options
// arrive. Tracks 1 and 2 share an existing file, 3 has a drive letter, 4 names a folder, and 5 and
// 6 name nothing on disk; just the first two get a file.
TEST(Read, HandsOverTheDescriptorAndResolvesEveryTrack) {
  TempDir dir;
  write_file(dir / "music/a.mp3", "a");
  // A folder named like an audio file: existing is not enough, a location must lead to a regular
  // file to resolve.
  fs::create_directories(dir / "music/folder.mp3");
  FakeFormats fake;
  Library lib("fake");
  Track a = track("1", (dir / "music/a.mp3").string());
  // A file value that comes from the reader must be replaced by what the location resolves to
  // here.
  a.file = "/stale/value.mp3";
  // The markers are given out of order. At 120 beats per minute a beat lasts 500 ms, so 32 beats
  // after 1000 ms is 17000 ms; the later marker sits at 17001.5, just 1.5 ms off. It adds nothing
  // to the first marker, and read is expected to sort the two and drop it.
  a.grid = {TempoMarker(1000.0 + 32 * 500.0 + 1.5, 120.0, 1),
            TempoMarker(1000.0, 120.0, 1)};
  lib.add_track(a);
  lib.add_track(track("2", (dir / "music/a.mp3").string()));
  // The rest of the path exists on this machine, but the drive letter must not be stripped to make
  // it fit.
  lib.add_track(track("3", "C:" + (dir / "music/a.mp3").string()));
  lib.add_track(track("4", (dir / "music/folder.mp3").string()));
  lib.add_track(track("5", (dir / "music/missing.mp3").string()));
  Track kept_grid = track("6", "/nowhere");
  // Here the second marker is 3 ms away from the 16000 ms that the first one predicts. That is too
  // far to be dropped, so both stay; together with track 1 this puts the tolerance between 1.5 and
  // 3 ms.
  kept_grid.grid = {TempoMarker(0, 120, 1),
                    TempoMarker(32 * 500.0 + 3.0, 120, 1)};
  lib.add_track(kept_grid);
  fake.stored[dir / "lib.xml"] = lib;
  fake.stored[dir / "mixxxdb.sqlite"] = lib;
  fake.stored[dir / "_Serato_"] = lib;
  fake.stored[dir / "master.db"] = lib;
  // The Serato source below names the parent folder, so `_Serato_` has to be on disk for
  // find_serato_dir to lead to the stored key.
  write_file(dir / "_Serato_/database V2", "x");
  ScopedFormatHooks hooks(fake.hooks());

  Names progress;
  ReadArgs args;
  args.progress = [&](const std::string& m) { progress.push_back(m); };
  const Library got = read(RekordboxXml(dir / "lib.xml"), PathMap(), args);
  EXPECT_TRUE(progress.empty());  // the XML reader takes no progress
  const std::vector<std::optional<fs::path>> files{dir / "music/a.mp3", dir / "music/a.mp3", std::nullopt,
                                                   std::nullopt, std::nullopt, std::nullopt};
  std::size_t i = 0;
  // Relies on the tracks coming back in the order they were added, which is the order of `files`.
  for (const auto& [id, t] : got.tracks) EXPECT_EQ(t.file, files[i++]) << id;
  EXPECT_EQ(got.tracks.at("1").grid, (std::vector<TempoMarker>{TempoMarker(1000.0, 120.0)}));
  EXPECT_EQ(got.tracks.at("6").grid.size(), 2u);

  read(Mixxx(dir.path(), Mp3Decoder::CORE_AUDIO), std::nullopt, args);
  EXPECT_EQ(fake.mixxx_read.mp3_decoder, Mp3Decoder::CORE_AUDIO);
  EXPECT_FALSE(fake.mixxx_read.include_hidden_playlists);
  // The comparison is with the full list, so it also shows that read adds no progress line of its
  // own for Mixxx.
  EXPECT_EQ(progress, Names{"fake mixxx reading"});

  ReadArgs no_tags;
  no_tags.file_tags = false;
  read(Serato(dir.path(), "/Volumes/K"), std::nullopt, no_tags);
  EXPECT_EQ(fake.serato_read.volume_root, "/Volumes/K");
  EXPECT_FALSE(fake.serato_read.read_file_tags);
  read(RekordboxDb(dir / "master.db"), std::nullopt, no_tags);
  // For the rekordbox database the file_tags switch decides whether beat grids are read. Without
  // arguments it is on, as the next read checks.
  EXPECT_FALSE(fake.db_read_grids);
  read(RekordboxDb(dir / "master.db"));
  EXPECT_TRUE(fake.db_read_grids);
}

TEST(Read, ThroughAPathMap) {
  TempDir dir;
  write_file(dir / "here/Music/a.mp3", "a");
  FakeFormats fake;
  Library lib("fake");
  lib.add_track(track("1", "C:\\Users\\ann\\Music\\a.mp3"));
  fake.stored[dir / "c.xml"] = lib;
  ScopedFormatHooks hooks(fake.hooks());
  // Each pair is the path on this machine first, then the path in the library. Reading goes from
  // the second to the first, so the Windows prefix becomes `here` and the backslashes in the
  // remainder become slashes, giving here/Music/a.mp3.
  const PathMap map(std::vector<std::pair<std::string, std::string>>{{(dir / "here").string(), "C:\\Users\\ann"}});
  EXPECT_EQ(read(RekordboxXml(dir / "c.xml"), map).tracks.at("1").file, dir / "here/Music/a.mp3");
  // Without the map the same Windows location resolves to nothing, so the result above is owed to
  // the map alone.
  EXPECT_EQ(read(RekordboxXml(dir / "c.xml")).tracks.at("1").file, std::nullopt);
}

// ---------------------------------------------------------------------------------------
// Writing: refusals.

TEST(Write, RefusalsBeforeAnythingIsWritten) {
  TempDir dir;
  FakeFormats fake;
  {
    ScopedFormatHooks hooks(fake.hooks());
    try {
      // Merging is switched on to show that the refusal comes even before the target is read; the
      // empty call list at the end would otherwise hold a read.
      write(Library("x"), RekordboxDb(dir / "master.db"), {}, std::nullopt, at(kNoon, true));
      FAIL();
    } catch (const InvalidValue& e) {
      EXPECT_STREQ(e.what(), "write() can't replace Rekordbox's own library; use open() to edit it in place");
    }
    // The options must belong to the target's format. Serato options for a Mixxx target are an
    // error, not something to ignore.
    EXPECT_THROW(write(Library("x"), Mixxx(dir.path()), SeratoOptions{}), TypeError);
  }
  ScopedFormatHooks none{FormatHooks{}};
  try {
    write(Library("x"), Serato(dir.path()), {});
    FAIL();
  } catch (const FormatUnavailable& e) {
    EXPECT_STREQ(e.what(), "no writer for serato libraries is available in this build");
  }
  // Covers the three refusals above together: no file or folder was made and no hook was called.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_TRUE(fake.calls.empty());
}

TEST(Write, SecondLibraryOnADriveIsRefused) {
  UtcZone utc;
  struct Case {
    const char* what;
    std::string existing;
    Source target;
    std::string message;  // "" when accepted; "@" stands for the drive
  };
  TempDir dir;
  const fs::path drive = dir / "drive";
  // The first and third cases pair two kinds of library and are refused; the second replaces a
  // stick export with another of the same kind and is accepted. In the third the Serato folder
  // lies elsewhere, so the refusal must come from looking at the volume root and not at the folder
  // being written.
  const Case cases[] = {
      {"stick over Serato", "_Serato_/database V2", RekordboxUsb(drive),
       "@ already has a serato library; putting a second library on a drive can break the first."},
      {"stick over stick", "PIONEER/rekordbox/export.pdb", RekordboxUsb(drive), ""},
      {"Serato drive holding a OneLibrary export", ".PIONEER/rekordbox/exportLibrary.db",
       Serato(dir / "lib", drive.string()),
       "@ already has a rekordbox_usb library; putting a second library on a drive can break the first."},
  };
  for (const auto& c : cases) {
    // The cases share one TempDir, so what an earlier one left behind has to go before the next
    // library is planted.
    fs::remove_all(drive);
    fs::remove_all(dir / "lib");
    write_file(drive / c.existing, "x");
    FakeFormats fake;
    ScopedFormatHooks hooks(fake.hooks());
    RekordboxUsbOptions no_xml;
    no_xml.xml = false;
    // Stick options fit a stick target alone, so the Serato case gets the default WriteOptions,
    // which writes accept for other targets too.
    const WriteOptions options = std::holds_alternative<RekordboxUsb>(c.target) ? WriteOptions(no_xml) : WriteOptions();
    Library lib("x");
    write_file(dir / "elsewhere/a.mp3", "a");
    // The track's file lies outside the drive. In the Serato case it would be copied there if the
    // refusal came too late, which is what the check on Contents below looks for.
    Track t = track("1", (dir / "elsewhere/a.mp3").string());
    t.file = dir / "elsewhere/a.mp3";
    lib.add_track(t);
    if (c.message.empty()) {
      EXPECT_NO_THROW(write(lib, c.target, options, std::nullopt, at(kNoon))) << c.what;
      continue;
    }
    std::string message = c.message;
    message.replace(0, 1, drive.string());
    try {
      write(lib, c.target, options, std::nullopt, at(kNoon));
      FAIL() << c.what;
    } catch (const InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), message) << c.what;
    }
    // rfind with position 0 asks whether the line starts with "write_"; npos means it doesn't.
    // Reads are allowed before a refusal, writes are not.
    for (const auto& call : fake.calls) EXPECT_EQ(call.rfind("write_", 0), std::string::npos) << c.what << call;
    EXPECT_FALSE(fs::exists(drive / "Contents")) << c.what;
  }
}

// ---------------------------------------------------------------------------------------
// Writing rekordbox XML.

TEST(Write, RekordboxXmlTargets) {
  UtcZone utc;
  TempDir dir;
  FakeFormats fake;
  ScopedFormatHooks hooks(fake.hooks());
  Library lib("mine");
  lib.add_track(track("1", "/not/here.mp3"));
  lib.warnings = {"library warning"};

  // A target that ends in .xml, in upper or lower case, is the file itself; another name is taken
  // as a folder that receives rekordbox.xml.
  const struct {
    fs::path target;
    fs::path file;
  } cases[] = {
      {dir / "new/deeper", dir / "new/deeper/rekordbox.xml"},
      {dir / "Export.XML", dir / "Export.XML"},
  };
  for (const auto& c : cases) {
    const WriteResult first = write(lib, RekordboxXml(c.target), {}, std::nullopt, at(kNoon));
    EXPECT_EQ(first.files, std::vector<fs::path>{c.file});
    EXPECT_EQ(first.warnings, (Names{"library warning", "xml writer says hi"}));  // no missing-files line
    EXPECT_TRUE(fs::is_regular_file(c.file));

    // One second later, so the backup's stamp ends in 221321 and can be told from the time of the
    // first write.
    const WriteResult second = write(lib, RekordboxXml(c.target), {}, std::nullopt, at(kNoon + std::chrono::seconds(1)));
    const std::string backup_name = c.file.filename().string() + ".zadidevi-20231114-221321";
    // The order is part of the result: the library's own warnings, then the backup line, then what
    // the writer reports.
    EXPECT_EQ(second.warnings,
              (Names{"library warning", "Backed up the previous file to " + backup_name + ".", "xml writer says hi"}));
    EXPECT_EQ(read_file(c.file.parent_path() / backup_name), "<DJ_PLAYLISTS> 1");
    EXPECT_EQ(second.files, std::vector<fs::path>{c.file});
    const Summary& s = second.summary;
    EXPECT_EQ(s.at("tracks"), 1);
  }
}

// The new location is worked out from the track's file, not from its old location: with `local`
// mapped to a Windows folder, local/Music/a.mp3 becomes that folder followed by \Music\a.mp3. The
// mapping is done on a copy, and the caller's library must compare equal to what it was before.
TEST(Write, LocationsAreMappedInTheWrittenCopyOnly) {
  UtcZone utc;
  TempDir dir;
  write_file(dir / "local/Music/a.mp3", "a");
  FakeFormats fake;
  ScopedFormatHooks hooks(fake.hooks());
  Library lib("mine");
  Track t = track("1", "/as/read/a.mp3");
  t.file = dir / "local/Music/a.mp3";
  lib.add_track(t);
  const Library before = lib;
  const PathMap map(std::vector<std::pair<std::string, std::string>>{{(dir / "local").string(), "D:\\ann"}});
  write(lib, RekordboxXml(dir / "out.xml"), {}, map, at(kNoon));
  EXPECT_EQ(fake.stored.at(dir / "out.xml").tracks.at("1").location, "D:\\ann\\Music\\a.mp3");
  EXPECT_EQ(lib, before);
  EXPECT_EQ(lib.tracks.at("1").location, "/as/read/a.mp3");
}

// ---------------------------------------------------------------------------------------
// Writing Mixxx.

// A small SQLite database holding `text` in its only row, and the text of such a file.
void make_sqlite(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  base::sql::Database db = base::sql::Database::open(path.string());
  db.exec("CREATE TABLE t (x TEXT)");
  db.run("INSERT INTO t VALUES (?)", {text});
}

std::string sqlite_text(const fs::path& path) {
  // Opened read-only so that looking at a database cannot change it. This works on files from
  // make_sqlite and their backups; what the fake Mixxx writer leaves is plain text, so tests look
  // at that with read_file.
  base::sql::Database db = base::sql::Database::open(path.string(), base::sql::OpenMode::kReadOnly);
  // The dereference needs a row, which make_sqlite puts in, and std::get throws if the value is
  // not text.
  return std::get<std::string>(*db.scalar("SELECT x FROM t"));
}

TEST(Write, MixxxReplacementKeepsABackupAndGoesThroughOneRename) {
  UtcZone utc;
  TempDir dir;
  make_sqlite(dir / "mixxxdb.sqlite", "old database");
  FakeFormats fake;
  ScopedFormatHooks hooks(fake.hooks());
  Library lib("mine");
  lib.add_track(track("1", "/not/here/a.mp3"));
  lib.add_track(track("2", "/not/here/b.mp3"));
  MixxxOptions options;
  // A base applies when the target has no database yet. Here one exists, so it becomes the base
  // itself and this path, which is not on disk, must not be used.
  options.base = dir / "ignored-base.sqlite";
  options.playlists_as_crates = true;
  const WriteResult r = write(lib, Mixxx(dir.path(), Mp3Decoder::FFMPEG), options, std::nullopt, at(kNoon));

  EXPECT_EQ(r.files, std::vector<fs::path>{dir / "mixxxdb.sqlite"});
  // The backup line comes first, then the writer's warnings, then the count of tracks without a
  // file. Neither location exists here, hence 2 of 2.
  EXPECT_EQ(r.warnings, (Names{"Backed up mixxxdb.sqlite to mixxxdb.sqlite.zadidevi-20231114-221320.",
                               "mixxx writer says hi", "2 of 2 track file(s) were not found on this machine."}));
  EXPECT_EQ(sqlite_text(dir / "mixxxdb.sqlite.zadidevi-20231114-221320"), "old database");
  EXPECT_EQ(read_file(dir / "mixxxdb.sqlite"), "new database of 2");
  EXPECT_EQ(fake.mixxx_options.base_database, dir / "mixxxdb.sqlite");
  // True because a database is being replaced; the test of target names expects false where
  // nothing exists yet.
  EXPECT_TRUE(fake.mixxx_options.replace_playlists);
  EXPECT_TRUE(fake.mixxx_options.playlists_as_crates);
  EXPECT_EQ(fake.mixxx_options.mp3_decoder, Mp3Decoder::FFMPEG);
  std::vector<std::string> left;
  // Directory order is unspecified, hence the sort. Comparing the complete list also shows that
  // neither the temporary folder nor a side file of SQLite is left behind.
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (Names{"mixxxdb.sqlite", "mixxxdb.sqlite.zadidevi-20231114-221320"}));
}

TEST(Write, MixxxWriterFailureLeavesTheDatabaseAndNoTemporaryFolder) {
  UtcZone utc;
  TempDir dir;
  make_sqlite(dir / "mixxxdb.sqlite", "old database");
  FakeFormats fake;
  fake.fail_mixxx = true;
  ScopedFormatHooks hooks(fake.hooks());
  // The writer's own exception has to come out unchanged, after the temporary folder has been
  // cleared away. The backup is made before the writer runs, so it stays.
  EXPECT_THROW(write(Library("x"), Mixxx(dir / "mixxxdb.sqlite"), {}, std::nullopt, at(kNoon)), std::runtime_error);
  EXPECT_EQ(sqlite_text(dir / "mixxxdb.sqlite"), "old database");
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    ++entries;
    EXPECT_EQ(e.path().filename().string().find("tmp"), std::string::npos) << e.path();
  }
  EXPECT_EQ(entries, 2u);  // the database and its backup
}

TEST(Write, MixxxTargetNames) {
  UtcZone utc;
  struct Case {
    std::string target;
    std::string file;
    std::string writer_folder_name;  // the folder the writer was given, by its name's start
  };
  // A name ending in lower-case .sqlite is the database file; others are folders that receive
  // mixxxdb.sqlite, even "Lib.SQLITE", as the match is case-sensitive. For other/name.sqlite the
  // writer still produces mixxxdb.sqlite in its temporary folder, and the result is moved to the
  // name asked for.
  const Case cases[] = {
      {"lib", "lib/mixxxdb.sqlite", ".zadidevi-tmp-"},
      {"Lib.SQLITE", "Lib.SQLITE/mixxxdb.sqlite", ".zadidevi-tmp-"},
      {"other/name.sqlite", "other/name.sqlite", ".zadidevi-tmp-"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FakeFormats fake;
    ScopedFormatHooks hooks(fake.hooks());
    const WriteResult r = write(Library("x"), Mixxx(dir / c.target), {}, std::nullopt, at(kNoon));
    EXPECT_EQ(r.files, std::vector<fs::path>{dir / c.file}) << c.target;
    EXPECT_TRUE(fs::is_regular_file(dir / c.file)) << c.target;
    ASSERT_EQ(fake.calls.size(), 1u);
    // Cuts off the hook's name and the space to get back the folder the writer was given.
    const fs::path given = fake.calls[0].substr(std::string("write_mixxx ").size());
    EXPECT_EQ(given.filename().string().rfind(c.writer_folder_name, 0), 0u) << given;
    EXPECT_FALSE(fake.mixxx_options.replace_playlists);
    // Recursive because the temporary folder may have been made at a deeper level, such as inside
    // `other`.
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      EXPECT_EQ(e.path().string().find(".zadidevi-tmp-"), std::string::npos) << e.path();
  }
}

TEST(Write, MixxxReplacementIsRefusedWhileMixxxRuns) {
  UtcZone utc;
  TempDir dir;
  make_sqlite(dir / "mixxxdb.sqlite", "old database");
  FakeFormats fake;
  ScopedFormatHooks hooks(fake.hooks());
  FakeProcesses running;
  // An unrelated program comes first, so the search has to go through the list and match by name.
  running.list = {{1, "bash"}, {2, "mixxx"}};
  WriteArgs args = at(kNoon);
  args.facts = &running;
  try {
    write(Library("x"), Mixxx(dir.path()), {}, std::nullopt, args);
    FAIL() << "written";
  } catch (const MixxxRunning& e) {
    EXPECT_STREQ(e.what(), "close Mixxx before saving changes to its library");
  }
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(sqlite_text(dir / "mixxxdb.sqlite"), "old database");
  // One entry means that not even a backup was made: the check for a running Mixxx comes before
  // the first change to the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // A new target is not refused: there is nothing of Mixxx's to replace.
  EXPECT_NO_THROW(write(Library("x"), Mixxx(dir / "new"), {}, std::nullopt, args));
}

TEST(Write, MixxxBackupNeverOverwrites) {
  UtcZone utc;
  TempDir dir;
  make_sqlite(dir / "mixxxdb.sqlite", "old database");
  write_file(dir / "mixxxdb.sqlite.zadidevi-20231114-221320", "an earlier backup");
  FakeFormats fake;
  ScopedFormatHooks hooks(fake.hooks());
  // The name of the second is taken: the backup takes the next one, and the write goes on.
  const WriteResult r = write(Library("x"), Mixxx(dir.path()), {}, std::nullopt, at(kNoon));
  // The earlier file keeps its contents, so the suffix "-2" is added to the new backup and the old
  // one is not renamed.
  EXPECT_EQ(read_file(dir / "mixxxdb.sqlite.zadidevi-20231114-221320"), "an earlier backup");
  EXPECT_EQ(sqlite_text(dir / "mixxxdb.sqlite.zadidevi-20231114-221320-2"), "old database");
  EXPECT_EQ(read_file(dir / "mixxxdb.sqlite"), "new database of 0");
  EXPECT_EQ(r.warnings[0], "Backed up mixxxdb.sqlite to mixxxdb.sqlite.zadidevi-20231114-221320-2.");
}

// Track 1 has a recorded file and so counts as found, though nothing is there now. Tracks 2 and 3
// have none, so their locations are looked up on disk, and just the absent one adds to the count:
// 1 of 3.
TEST(Write, ResolverAnswersAndMissingFiles) {
  UtcZone utc;
  TempDir dir;
  write_file(dir / "present.mp3", "p");
  FakeFormats fake;
  ScopedFormatHooks hooks(fake.hooks());
  Library lib("x");
  Track recorded = track("1", "/stored/gone.mp3");
  recorded.file = dir / "gone-now.mp3";  // recorded but no longer there: still trusted
  lib.add_track(recorded);
  lib.add_track(track("2", (dir / "present.mp3").string()));
  lib.add_track(track("3", (dir / "absent.mp3").string()));
  const WriteResult r = write(lib, Mixxx(dir / "out"), {}, std::nullopt, at(kNoon));
  // The written copy holds the recorded file's own path as location (empty map).
  EXPECT_EQ(fake.resolved, (std::vector<std::optional<fs::path>>{dir / "gone-now.mp3", dir / "present.mp3", std::nullopt}));
  EXPECT_EQ(r.warnings.back(), "1 of 3 track file(s) were not found on this machine.");
}

// ---------------------------------------------------------------------------------------
// Writing Serato.

TEST(Write, SeratoFolderFromEveryFormOfThePath) {
  UtcZone utc;
  TempDir dir;
  write_file(dir / "vol/_Serato_/database V2", "old");
  write_file(dir / "vol/_Serato_/Subcrates/a.crate", "crate");
  // The database file, the `_Serato_` folder and the volume folder must lead to the same place.
  // The writer is given the volume folder in each case and adds `_Serato_` itself.
  const fs::path forms[] = {dir / "vol/_Serato_/database V2", dir / "vol/_Serato_", dir / "vol"};
  int second = 0;
  for (const auto& form : forms) {
    FakeFormats fake;
    ScopedFormatHooks hooks(fake.hooks());
    // Moves the clock on by a second per round, so each backup gets a stamp of its own and no name
    // needs a "-2".
    const auto when = kNoon + std::chrono::seconds(second++);
    const std::string stamp = safeguards::stamp(when);
    const WriteResult r = write(Library("x"), Serato(form), {}, std::nullopt, at(when));
    EXPECT_EQ(fake.calls, Names{"write_serato " + (dir / "vol").string()}) << form;
    // The database already there becomes the base for the new one.
    EXPECT_EQ(fake.serato_options.base_database, dir / "vol/_Serato_/database V2");
    EXPECT_EQ(fake.serato_options.volume_root, "/");
    // The database and the Subcrates folder are backed up separately. Subcrates turns up again in
    // later rounds although the fake writer doesn't recreate it, which shows that a backup copies
    // the folder and doesn't move it.
    EXPECT_EQ(r.warnings, (Names{"Backed up database V2 to database V2.zadidevi-" + stamp + ".",
                                 "Backed up Subcrates to Subcrates.zadidevi-" + stamp + ".", "serato writer says hi"}));
    EXPECT_EQ(read_file(dir / ("vol/_Serato_/Subcrates.zadidevi-" + stamp) / "a.crate"), "crate");
  }
}

TEST(Write, SeratoNewLibraryAndTagsLine) {
  UtcZone utc;
  TempDir dir;
  fs::create_directories(dir / "empty");
  FakeFormats fake;
  ScopedFormatHooks hooks(fake.hooks());
  SeratoOptions options;
  options.file_tags = true;
  // With no database in the target folder, the base from the options is the one that reaches the
  // writer.
  options.base = dir / "base V2";
  Library lib("x");
  lib.warnings = {"own"};
  const WriteArgs args = at(kNoon);
  const WriteResult r = write(lib, Serato(dir / "empty", ""), options, std::nullopt, args);
  EXPECT_EQ(fake.calls, Names{"write_serato " + (dir / "empty").string()});
  // Compares addresses: the writer has to ask the very object the caller passed in, or its own
  // check could see other processes than the entry point did.
  EXPECT_EQ(fake.serato_facts, args.facts) << "the writer asks another process list than the one given";
  EXPECT_EQ(fake.serato_options.base_database, dir / "base V2");
  EXPECT_EQ(fake.serato_options.volume_root, "/");
  EXPECT_TRUE(fake.serato_options.write_file_tags);
  // The tags line stands ahead of the library's own warnings, which in turn come before the
  // writer's.
  EXPECT_EQ(r.warnings, (Names{"Serato tags written to 3 audio file(s).", "own", "serato writer says hi"}));
  EXPECT_TRUE(fs::is_regular_file(dir / "empty/_Serato_/database V2"));
}

TEST(Write, SeratoTwiceInOneSecondKeepsBothBackupsAndWritesTwice) {
  UtcZone utc;
  TempDir dir;
  write_file(dir / "_Serato_/database V2", "before");
  FakeFormats fake;
  ScopedFormatHooks hooks(fake.hooks());
  Library lib("x");
  write(lib, Serato(dir.path()), {}, std::nullopt, at(kNoon));
  // Read between the two writes, because the second replaces the file. It holds "serato of 0",
  // which the "-2" backup must contain later.
  const std::string after_first = read_file(dir / "_Serato_/database V2");
  lib.add_track(track("1", "/x.mp3"));
  // The second within the same second: its backup takes the next name, its library is written.
  const WriteResult second = write(lib, Serato(dir.path()), {}, std::nullopt, at(kNoon));
  const std::string stamp = safeguards::stamp(kNoon);
  EXPECT_EQ(read_file(dir / "_Serato_/database V2"), "serato of 1");
  EXPECT_EQ(read_file(dir / ("_Serato_/database V2.zadidevi-" + stamp)), "before");
  EXPECT_EQ(read_file(dir / ("_Serato_/database V2.zadidevi-" + stamp + "-2")), after_first);
  EXPECT_EQ(second.warnings[0], "Backed up database V2 to database V2.zadidevi-" + stamp + "-2.");
  // Both writes reached the writer; the clash of names affects the backup alone.
  EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "write_serato " + dir.path().string()), 2);
}

// Four tracks take four routes: 1 is copied onto the drive, 2 is found there already, 3 lives on
// the drive and keeps its location, and 4 has no file and is left as it was.
TEST(Write, SeratoDrivePlacement) {
  UtcZone utc;
  TempDir dir;
  const fs::path drive = dir / "Volumes/KEY";
  write_file(dir / "home/a.mp3", "aaaa");
  write_file(dir / "home/b.mp3", "bbbb");
  write_file(drive / "Music/on-drive.mp3", "d");
  write_file(drive / "Contents/Unknown Artist/b.mp3", "BBBB");  // same size: reused, not copied
  Library lib("x");
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{{"1", "home/a.mp3"},
                                                                                {"2", "home/b.mp3"}}) {
    Track t = track(id, "/old/" + name);
    // The location points to a place that doesn't exist, so the copy has to start from the
    // recorded file.
    t.file = dir / name;
    lib.add_track(t);
  }
  Track on_drive = track("3", (drive / "Music/on-drive.mp3").string());
  on_drive.file = drive / "Music/on-drive.mp3";
  lib.add_track(on_drive);
  lib.add_track(track("4", "/no/file/here.mp3"));
  const Library before = lib;

  FakeFormats fake;
  ScopedFormatHooks hooks(fake.hooks());
  const WriteResult r = write(lib, Serato(drive, drive.string()), {}, std::nullopt, at(kNoon));
  const Library& written = fake.stored.at(drive / "_Serato_");
  EXPECT_EQ(written.tracks.at("1").location, drive.string() + "/Contents/Unknown Artist/a.mp3");
  // The file is changed along with the location. Otherwise the written copy would still point to
  // the source outside the drive.
  EXPECT_EQ(written.tracks.at("1").file, fs::path(drive.string() + "/Contents/Unknown Artist/a.mp3"));
  EXPECT_EQ(written.tracks.at("2").location, drive.string() + "/Contents/Unknown Artist/b.mp3");
  EXPECT_EQ(written.tracks.at("3").location, (drive / "Music/on-drive.mp3").string());
  EXPECT_EQ(written.tracks.at("4").location, "/no/file/here.mp3");
  EXPECT_EQ(read_file(drive / "Contents/Unknown Artist/a.mp3"), "aaaa");
  // Says 1 and not 2, because the reused track was not copied. Track 4 is the one counted as not
  // found.
  EXPECT_EQ(r.warnings, (Names{"Copied 1 track(s) onto " + drive.string() + ".", "serato writer says hi",
                               "1 of 4 track file(s) were not found on this machine."}));
  // The resolver has to answer with the copy on the drive, so that the writer works on that file
  // and not on the original.
  EXPECT_EQ(fake.resolved[0], fs::path(drive.string() + "/Contents/Unknown Artist/a.mp3"));
  EXPECT_EQ(fake.serato_options.volume_root, drive.string());
  // Placement works on a copy of the library, so the caller's tracks keep their old locations and
  // files.
  EXPECT_EQ(lib, before);
  EXPECT_EQ(lib.tracks.at("1").file, dir / "home/a.mp3");

  // The system drive, or copy_missing off: nothing is copied.
  for (const auto& [root, copy] : std::vector<std::pair<std::string, bool>>{{"/", true}, {drive.string(), false}}) {
    FakeFormats quiet_fake;
    // Takes the place of the outer hooks during each round, so these calls are recorded in the new
    // fake and not mixed with those above.
    ScopedFormatHooks h(quiet_fake.hooks());
    SeratoOptions options;
    options.copy_missing = copy;
    // The bool becomes "1" or "0", so the rounds write to other1 and other0. In the second, the
    // drive already holds the Serato library written above; being of the same kind, it is no
    // reason to refuse.
    write(lib, Serato(dir / ("other" + std::to_string(copy)), root), options, std::nullopt,
          at(kNoon + std::chrono::seconds(5)));
    EXPECT_EQ(std::count_if(quiet_fake.calls.begin(), quiet_fake.calls.end(),
                            [](const std::string& c) { return c.rfind("copy_to_stick", 0) == 0; }),
              0);
  }
}

// ---------------------------------------------------------------------------------------
// Writing a stick.

TEST(Write, StickSummaryFirstAndImportXmlLast) {
  // Checks the order in which a stick is finished: the writer first, then rekordbox.xml, made by
  // reading the stick back. That file is listed last in the result and its writing is the last
  // call.
  UtcZone utc;
  TempDir dir;
  const fs::path stick = dir / "stick";
  FakeFormats fake;
  ScopedFormatHooks hooks(fake.hooks());
  Library lib("x");
  lib.add_track(track("1", "/missing/a.mp3"));
  lib.warnings = {"own"};
  RekordboxUsbOptions options;
  options.device_name = "KEY";
  options.onelibrary = OneLibraryMode::ON;
  // Spaces alone count as no root, so no location in the import file is changed.
  options.xml_root = "   ";
  Names progress;
  const WriteResult r = write(lib, RekordboxUsb(stick), options, std::nullopt,
                              at(kNoon, false, [&](const std::string& m) { progress.push_back(m); }));
  EXPECT_EQ(r.files, (std::vector<fs::path>{stick / "PIONEER/rekordbox/export.pdb", stick / "rekordbox.xml"}));
  // The fake's counts appear in the order copied 1, converted 2, reused 3, measured 4 and
  // placeholders 5. What the XML writer reports is left out: "xml writer says hi" is not in the
  // list.
  EXPECT_EQ(r.warnings,
            (Names{"1 track(s) on the stick: 1 copied, 2 converted to MP3; waveforms 3 reused, 4 measured, 5 placeholders.",
                   "own", "stick writer says hi", "1 of 1 track file(s) were not found on this machine."}));
  EXPECT_EQ(fake.usb_options.device_name, "KEY");
  EXPECT_EQ(fake.usb_options.onelibrary, OneLibraryMode::ON);
  EXPECT_EQ(fake.usb_options.workers, 0);
  EXPECT_EQ(progress, Names{"Writing rekordbox.xml for importing into rekordbox"});
  // Blank xml_root: the stick's own path stays in the import file.
  const fs::path root = fs::weakly_canonical(stick);
  EXPECT_EQ(fake.stored.at(root / "rekordbox.xml").tracks.at("rbusb:1").location, stick.string() + "/Contents/a.mp3");
  // The XML writer receives the canonical path, whereas the result lists the path as the caller
  // gave it. The last word is the default key notation of the XML options.
  EXPECT_EQ(fake.calls.back(), "write_rekordbox_xml " + (root / "rekordbox.xml").string() + " camelot");
}

TEST(Write, StickImportXmlSeesTheStickFromAnotherComputer) {
  UtcZone utc;
  TempDir dir;
  FakeFormats fake;
  ScopedFormatHooks hooks(fake.hooks());
  Library lib("x");
  lib.add_track(track("1", "/m/a.mp3"));
  RekordboxUsbOptions options;
  // The spaces around the root are trimmed before it replaces the stick's own path, so the
  // folder's /Contents/a.mp3 is written as /Volumes/KEY/Contents/a.mp3.
  options.xml_root = "  /Volumes/KEY ";
  write(lib, RekordboxUsb(dir.path()), options, std::nullopt, at(kNoon));
  const fs::path root = fs::weakly_canonical(dir.path());
  EXPECT_EQ(fake.stored.at(root / "rekordbox.xml").tracks.at("rbusb:1").location, "/Volumes/KEY/Contents/a.mp3");
}

// ---------------------------------------------------------------------------------------
// Merging with what is there.

TEST(Write, MergeReadsTheTargetFirst) {
  UtcZone utc;
  TempDir dir;
  FakeFormats fake;
  ScopedFormatHooks hooks(fake.hooks());
  Library first("first");
  first.add_track(track("1", "/m/a.mp3"));
  first.playlists.children.push_back(playlist("Old", {"1"}));
  write(first, RekordboxXml(dir / "c.xml"), {}, std::nullopt, at(kNoon));

  Library second("second");
  // Uses the id "1" again for a different file, so that merging has to keep two tracks apart that
  // share an id.
  second.add_track(track("1", "/m/b.mp3"));
  second.playlists.children.push_back(playlist("New", {"1"}));
  Names progress;
  const WriteResult r = write(second, RekordboxXml(dir / "c.xml"), {}, std::nullopt,
                              at(kNoon + std::chrono::seconds(1), true, [&](const std::string& m) { progress.push_back(m); }));
  EXPECT_EQ(progress, Names{"Reading what's there already"});
  EXPECT_EQ(r.summary.at("tracks"), 2);
  EXPECT_EQ(r.summary.at("playlists"), 2);
  const Library& written = fake.stored.at(dir / "c.xml");
  // The library already at the target comes first, so "New" is the second playlist. Its track was
  // renamed from "1" to "+1" to avoid the clash, and the playlist has to follow or it would list
  // the other library's track.
  EXPECT_EQ(written.playlists.children[1].track_ids, (Names{"+1"}));

  // Nothing at the target: nothing read, no progress line.
  progress.clear();
  write(second, RekordboxXml(dir / "fresh.xml"), {}, std::nullopt,
        at(kNoon, true, [&](const std::string& m) { progress.push_back(m); }));
  EXPECT_TRUE(progress.empty());
  // Without a target the merge turns into a plain write. The reader must not be called, since for
  // a path it doesn't know the fake would throw NotFound.
  EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "read_rekordbox_xml " + (dir / "fresh.xml").string()), 0);
}

// ---------------------------------------------------------------------------------------
// Safeguards one by one.

TEST(Safeguards, Backup) {
  TempDir dir;
  EXPECT_EQ(safeguards::backup(dir / "missing", "20240101-000000"), std::nullopt);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // A link whose target doesn't exist is treated like a file that isn't there: no backup and no
  // error.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(safeguards::backup(dir / "dangling", "20240101-000000"), std::nullopt);

  write_file(dir / "rekordbox.xml", "xml");
  fs::permissions(dir / "rekordbox.xml", fs::perms::owner_read | fs::perms::owner_write);
  // Set a day back, so that a copy carrying the time of copying would be noticed.
  const auto old_time = fs::last_write_time(dir / "rekordbox.xml") - std::chrono::hours(24);
  fs::last_write_time(dir / "rekordbox.xml", old_time);
  const auto copy = safeguards::backup(dir / "rekordbox.xml", "20240101-000000");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->filename(), "rekordbox.xml.zadidevi-20240101-000000");
  EXPECT_EQ(read_file(*copy), "xml");
  EXPECT_EQ(read_file(dir / "rekordbox.xml"), "xml");
  EXPECT_EQ(fs::status(*copy).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::last_write_time(*copy), old_time);
  // A second backup within the second gets the next name; the first stays as it was.
  write_file(dir / "rekordbox.xml", "xml 2");
  const auto second = safeguards::backup(dir / "rekordbox.xml", "20240101-000000");
  ASSERT_TRUE(second);
  // The first copy is checked again below: a taken name leads to the next number and not to an
  // overwrite.
  EXPECT_EQ(second->filename(), "rekordbox.xml.zadidevi-20240101-000000-2");
  EXPECT_EQ(read_file(*second), "xml 2");
  EXPECT_EQ(read_file(*copy), "xml");

  write_file(dir / "Subcrates/a.crate", "a");
  write_file(dir / "Subcrates/deep/b.crate", "b");
  const auto folder = safeguards::backup(dir / "Subcrates", "20240101-000000");
  ASSERT_TRUE(folder);
  // Folders are copied with everything below them, and the original stays in place.
  EXPECT_EQ(read_file(*folder / "deep/b.crate"), "b");
  EXPECT_EQ(read_file(dir / "Subcrates/a.crate"), "a");
}

TEST(Safeguards, HasLibrary) {
  TempDir dir;
  write_file(dir / "stick/.PIONEER/rekordbox/exportLibrary.db", "x");
  write_file(dir / "ser/_Serato_/database V2", "x");
  write_file(dir / "ser2/database V2", "x");
  write_file(dir / "mx/mixxxdb.sqlite", "x");
  write_file(dir / "mx/other.sqlite", "x");
  write_file(dir / "xmls/other.xml", "x");
  write_file(dir / "xml2/rekordbox.xml", "x");
  write_file(dir / "db/master.db", "x");
  // A Mixxx or XML source counts if the named file exists, or if the named folder holds a file
  // with the default name; other.xml in a folder is not enough. For Serato the folder is expected,
  // so the database file itself gives false. A rekordbox database gives false even when it exists,
  // in keeping with write refusing it as a target.
  const std::vector<std::pair<Source, bool>> cases{
      {RekordboxUsb(dir / "stick"), true},
      {RekordboxUsb(dir / "ser"), false},
      {Serato(dir / "ser"), true},
      {Serato(dir / "ser2"), true},
      {Serato(dir / "ser/_Serato_/database V2"), false},
      {Mixxx(dir / "mx"), true},
      {Mixxx(dir / "mx/other.sqlite"), true},
      {Mixxx(dir / "mx/absent.sqlite"), false},
      {RekordboxXml(dir / "xmls"), false},
      {RekordboxXml(dir / "xml2"), true},
      {RekordboxXml(dir / "xmls/other.xml"), true},
      {RekordboxDb(dir / "db"), false},
      {RekordboxDb(dir / "db/master.db"), false},
  };
  for (const auto& [source, expected] : cases) EXPECT_EQ(safeguards::has_library(source), expected) << source;
}

TEST(Safeguards, RefuseSecondLibraryLooksOnlyAtExistingFolders) {
  // A drive that isn't there holds no library, so there is nothing to refuse and no error about
  // the path.
  EXPECT_NO_THROW(safeguards::refuse_second_library("/nonexistent/drive", RekordboxUsb("/x")));
  TempDir dir;
  write_file(dir / "_Serato_/database V2", "x");
  write_file(dir / "PIONEER/rekordbox/export.pdb", "x");
  try {
    // Just the kind of the target matters: its path "/x" doesn't exist, and what is found on the
    // drive decides. Both other kinds are named in one message, separated by a comma.
    safeguards::refuse_second_library(dir.path(), Mixxx("/x"));
    FAIL() << "two libraries of other kinds were accepted";
  } catch (const InvalidValue& e) {
    EXPECT_EQ(std::string(e.what()), dir.path().string() +
                                         " already has a rekordbox_usb, serato library; putting a second library on "
                                         "a drive can break the first.");
  }
  fs::remove_all(dir / "PIONEER");
  // With the stick export gone, what remains is of the target's own kind, and replacing that is
  // allowed.
  EXPECT_NO_THROW(safeguards::refuse_second_library(dir.path(), Serato("/x")));
}

// ---------------------------------------------------------------------------------------
// Opening for editing.

class NullEditor : public Editor {
 public:
  // Passes the map on to Editor, where the test finds it as `paths`, and keeps the label and the
  // process list so that the test can see which hook ran and with what.
  NullEditor(PathMap path_map, std::string label, const SystemFacts* process_facts)
      : Editor(std::move(path_map)), where(std::move(label)), facts(process_facts) {}
  // The overrides exist to make the class complete; the test just opens editors and looks at their
  // fields.
  std::vector<Track> tracks() override { return {}; }
  Track add_track(const fs::path&, const TrackFields&) override { return track("x", "/x"); }
  Playlist playlists() override { return Playlist::folder("ROOT"); }
  bool set_playlist(const PlaylistPath&, const std::vector<TrackRef>&) override { return false; }
  bool delete_playlist(const PlaylistPath&) override { return false; }
  std::optional<fs::path> save(bool) override { return std::nullopt; }
  void close() override {}
  std::string where;
  // Not owned. It is null when open is called without OpenArgs.
  const SystemFacts* facts;
};

TEST(Open, DispatchAndRefusals) {
  FormatHooks h;
  h.open_rekordbox = [](const fs::path& p, const PathMap& m, const SystemFacts* f) {
    return std::make_unique<NullEditor>(m, "rekordbox " + p.string(), f);
  };
  h.open_mixxx = [](const fs::path& p, const PathMap& m, const SystemFacts* f) {
    return std::make_unique<NullEditor>(m, "mixxx " + p.string(), f);
  };
  // Of the three hooks this one alone also takes the volume root, which ends up in the label.
  h.open_serato = [](const fs::path& p, const std::string& root, const PathMap& m, const SystemFacts* f) {
    return std::make_unique<NullEditor>(m, "serato " + p.string() + " " + root, f);
  };
  ScopedFormatHooks hooks(h);
  const PathMap map(std::vector<std::pair<std::string, std::string>>{{"/home/ann", "C:\\Users\\ann"}});
  const std::vector<std::pair<Source, std::string>> cases{
      {RekordboxDb("/lib"), "rekordbox /lib"},
      {Mixxx("/m", Mp3Decoder::FFMPEG), "mixxx /m"},
      {Serato("/s"), "serato /s /"},
      {Serato("/Volumes/K/_Serato_", "/Volumes/K"), "serato /Volumes/K/_Serato_ /Volumes/K"},
  };
  const FakeProcesses processes;
  for (const auto& [source, where] : cases) {
    auto editor = open(source, map);
    EXPECT_EQ(dynamic_cast<NullEditor&>(*editor).where, where);
    // open passes on null when no process list is given and doesn't put one of its own in its
    // place; the choice is left to the editor.
    EXPECT_EQ(dynamic_cast<NullEditor&>(*editor).facts, nullptr) << where;
    EXPECT_EQ(editor->paths, map);
    // Leaving out the map must give an empty one, not the map of the call before.
    EXPECT_EQ(open(source)->paths, PathMap());
    // The process list given reaches the editor, whose save asks it.
    EXPECT_EQ(dynamic_cast<NullEditor&>(*open(source, map, OpenArgs{&processes})).facts, &processes) << where;
  }
  for (const auto& [source, name] : std::vector<std::pair<Source, std::string>>{{RekordboxXml("/c.xml"), "rekordbox_xml"},
                                                                                 {RekordboxUsb("/k"), "rekordbox_usb"}}) {
    try {
      open(source);
      FAIL() << name;
    } catch (const InvalidValue& e) {
      // InvalidValue and not FormatUnavailable, although no open hook exists for these two: the
      // format as such can't be edited in place, whatever hooks are installed.
      EXPECT_EQ(std::string(e.what()), name + " libraries are written whole with write(), not opened");
    }
  }
  // Replaces the hooks installed above for the remainder of the test, so Mixxx, which opened
  // before, now lacks an editor.
  ScopedFormatHooks none{FormatHooks{}};
  EXPECT_THROW(open(Mixxx("/m")), FormatUnavailable);
}

}  // namespace
}  // namespace zadidevi
