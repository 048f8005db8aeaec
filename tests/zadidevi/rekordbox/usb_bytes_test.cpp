// The bytes the stick writer leaves on a stick, as the players and rekordbox read them,
// pinned by digest: export.pdb, exportExt.pdb, every analysis file, the audio placed under
// Contents, and the rows of exportLibrary.db. A change to any of them, however small,
// changes a digest below; so does a change to what the stick reader makes of the stick.
#include "zadidevi/rekordbox/usb.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "base/sqlite.hpp"
#include "support/digest.hpp"
#include "support/temp_dir.hpp"
#include "zadidevi/library_text.hpp"
#include "zadidevi/colours.hpp"
#include "zadidevi/keys.hpp"
#include "zadidevi/rekordbox/db.hpp"
#include "zadidevi/rekordbox/onelibrary.hpp"

namespace {

using namespace zadidevi;
using namespace zadidevi::rekordbox;
using testing_support::library_text;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::text_digest;
namespace fs = std::filesystem;
namespace sql = base::sql;

// Both sides use this one value: the tests put it in the environment for the writer, and
// onelibrary_rows opens the database with it.
constexpr const char* kPlusKey = "passphrase of the pinned stick";

// A measured track whose columns differ from one another, made without floating-point
// library calls so that every build and machine measures the same.
waveform::Measured measures(std::size_t columns, std::uint32_t seed) {
  waveform::Measured m;
  std::uint32_t x = seed * 2654435761u + 1;
  // A small generator in 32-bit unsigned arithmetic, where overflow wraps by definition. The shift
  // is applied before the mask, so 16 bits from the middle of x are scaled to the range 0 to 1,
  // both ends included.
  const auto next = [&x] {
    x = x * 1664525u + 1013904223u;
    return static_cast<double>(x >> 8 & 0xFFFF) / 65535.0;
  };
  for (std::size_t i = 0; i < columns; ++i) {
    const double peak = 0.05 + 0.9 * next();
    m.peak.push_back(peak);
    m.white.push_back(peak * next());
    // Values in braces are evaluated from left to right, so the order of the three draws is fixed.
    // In a function call's arguments the order would be up to the compiler, and the digests with
    // it.
    m.bands.push_back({peak * next(), peak * next() * 0.7, peak * next() * 0.4});
    m.sumsq.push_back(peak * peak * 30.0 * next());
    // Every seventh column has no samples, which brings the empty column into the pinned bytes;
    // the others alternate between 73 and 74 by the parity of i.
    m.samples.push_back(i % 7 == 6 ? 0 : 73 + static_cast<std::int64_t>(i % 2));
  }
  m.frames = static_cast<std::int64_t>(columns) * 74;
  return m;
}

// Replaces the parts of an export that depend on the machine: the date, the conversion to MP3 and
// the measuring of audio. Words in the file names choose the failures, so a track's title decides
// its path through the writer.
usb::World pinned_world() {
  usb::World world;
  world.today = [] { return std::string("2025-07-01"); };
  world.to_mp3 = [](const fs::path& in, const fs::path& out) {
    // Only track 13 has this word in its name. It is an opus file, so it needs the conversion that
    // fails here.
    if (in.stem().string().find("unconvertible") != std::string::npos) throw std::runtime_error("no audio stream");
    testing_support::write_file(out, "MP3 of " + testing_support::read_file(in));
  };
  world.measure = [](const std::string& path) -> std::variant<waveform::Waveforms, std::string> {
    const std::string name = fs::path(path).filename().string();
    // Measuring can fail in two ways, and the writer has to cope with both: track 9 gets an error
    // text returned, track 11 an exception.
    if (name.find("broken") != std::string::npos) return std::string("ProcessFailed: ffmpeg could not decode");
    if (name.find("thrown") != std::string::npos) throw std::runtime_error("decoder gone");
    // The multiplication and the remainder come before the addition, so the number of columns lies
    // between 50 and 1949. "Track 0.mp3" has 11 characters: 11 * 389 = 4279, remainder 479, so 529
    // columns with seed 11. Names of equal length get equal waveforms.
    return waveform::analyze(measures(50 + name.size() * 389 % 1900, static_cast<std::uint32_t>(name.size())));
  };
  return world;
}

// Forty tracks that reach every branch of the writer: formats played as they are,
// converted or left out, audio already on the stick, copied or found through the resolver,
// cues of every kind, grids, keys, colours, texts past the row limit, the collection's ids.
struct PinnedStick {
  // Must stay the first member, since music and stick are built from it.
  TempDir dir;
  fs::path music = dir / "music";
  fs::path stick = dir / "stick";
  Library library;

  PinnedStick() {
    fs::create_directories(stick);
    const std::vector<std::string> artists = {"Âme", "Dixon", "", "Kerri Chandler", "Motor City Drum Ensemble"};
    const std::vector<std::string> albums = {"Live", "", "Rej", "Late Night Tales"};
    const std::vector<std::string> extensions = {"mp3", "flac", "wav", "m4a", "aiff", "mp3", "aac", "mp3"};
    for (int i = 0; i < 40; ++i) {
      // Tracks 7 and 13 leave the cycle of eight extensions to bring in ogg and opus.
      const std::string ext = i == 7 ? "ogg" : i == 13 ? "opus" : extensions[static_cast<std::size_t>(i) % 8];
      std::string title = "Track " + std::to_string(i);
      if (i == 9) title = "broken " + title;
      if (i == 11) title = "thrown " + title;
      if (i == 13) title = "unconvertible " + title;
      Track& t = add(std::to_string(i), title, artists[static_cast<std::size_t>(i) % 5],
                     albums[static_cast<std::size_t>(i) % 4], ext);
      t.album_artist = i % 6 == 0 ? "Various" : "";
      t.genre = i % 3 == 0 ? "House" : i % 3 == 1 ? "Techno" : "";
      t.label = i % 4 == 0 ? "Innervisions" : "";
      t.remixer = i % 5 == 0 ? "Dixon" : "";
      t.composer = i % 7 == 0 ? "Âme" : "";
      t.comment = i % 2 == 0 ? "Peak " + std::to_string(i) : "";
      // Every ninth year is text that is not a number, to pin what the writer makes of it.
      t.year = i % 9 == 0 ? "19xx" : std::to_string(1990 + i);
      if (i % 3 != 0) t.track_number = i % 12;
      t.duration_s = 3.0 + i * 0.25;
      t.sample_rate = i % 5 == 0 ? 48000 : 44100;
      t.bitrate = i % 4 == 0 ? 0 : 320;
      t.bpm = 118.0 + i * 0.37;
      t.key = keys::parse_key(std::string_view(std::to_string(1 + i % 12) + (i % 2 ? "A" : "B")));
      t.rating = i % 8;
      if (i % 4 != 3) t.colour = colours::REKORDBOX_TRACK_COLOURS[static_cast<std::size_t>(i) % 8].first;
      t.play_count = i * 1000;
      const auto n = static_cast<unsigned>(i);
      // Every fifth track has no date. The day stays within 1 to 28, so each month and day pair is
      // a valid date.
      if (i % 5 != 4)
        t.date_added =
            Date{std::chrono::year{2020 + i % 5}, std::chrono::month{1 + n % 12}, std::chrono::day{1 + n % 28}};
      if (i % 2 == 0) t.grid = {TempoMarker(40.0 + i, t.bpm, 1 + i % 4)};
      // These are odd tracks, so no grid from the line above is overwritten. Even tracks have one
      // marker, these have two with a change of tempo, and the remaining odd tracks have no grid.
      if (i % 6 == 1) t.grid = {TempoMarker(10.0, t.bpm, 1), TempoMarker(1500.0, t.bpm + 2.0, 3)};
      // The numbered cue and the numbered loop never share a number, because i and i + 3 differ
      // modulo 8. The other two have no number, and the last loop has no name or colour either.
      t.cues = {Cue(CueRole::CUE, 1000.0 + i, std::nullopt, i % 8, "Drop", 0x28E214),
                Cue(CueRole::CUE, 2000.0, std::nullopt, std::nullopt, "Memory"),
                Cue(CueRole::LOOP, 2500.0, 2900.0 + i, (i + 3) % 8, "Loop", 0x305AFF),
                Cue(CueRole::LOOP, 2600.0, 2700.0)};
      // Tracks 0, 10, 20 and 30 carry collection ids. Track 0 comes first but its library id is
      // unusable, so the first usable one is on track 10.
      if (i % 10 == 0) {
        t.extra[std::string(db::MASTER_CONTENT_ID)] = std::to_string(9000 + i);
        t.extra[std::string(db::MASTER_DB_ID)] = i == 0 ? "not a number" : "123456789";
      }
    }
    // The title and artist end in a letter outside ASCII while the album is plain ASCII, so long
    // texts of both sorts are pinned.
    Track& overlong = *library.tracks.find("17");
    overlong.title = std::string(300, 't') + "é";
    overlong.artist = std::string(130, 'a') + "é";
    overlong.album = std::string(400, 'b');
    // Already on the stick: played from where it lies.
    Track& on_stick = *library.tracks.find("20");
    // The original is removed, so the audio can only come from the place on the stick.
    fs::remove(*on_stick.file);
    on_stick.file = stick / "Music/on the stick.mp3";
    testing_support::write_file(*on_stick.file, "audio bytes already on the stick");
    // Found only through the resolver; and one found nowhere.
    library.tracks.find("21")->file.reset();
    // Neither this path nor the resolver leads to a file, so the track has no audio to export.
    library.tracks.find("22")->file = music / "gone.mp3";
    // A same-sized file already at the copy's place is kept.
    testing_support::write_file(stick / "Contents/Dixon/Rej/Track 26.wav", "AUDIO BYTES OF Track 26");

    // Warm lists track 1 twice and out of order, along with track 22, which has no audio, and an
    // id that is not in the library. The empty playlist, the empty folder and the nested folder
    // pin how the tree itself is stored.
    library.playlists = Playlist::folder(
        "ROOT", {Playlist::folder("Sets", {Playlist{"Warm", std::vector<std::string>{"1", "0", "1", "22", "gone"}},
                                           Playlist{"Empty", std::vector<std::string>{}},
                                           Playlist::folder("Deeper", {Playlist{"Late", ids(30, 40)}})}),
                 Playlist{"All", ids(0, 40)}, Playlist::folder("Nothing")});
  }

  Track& add(const std::string& id, const std::string& title, const std::string& artist, const std::string& album,
             const std::string& ext) {
    const fs::path file = music / (title + "." + ext);
    // The content depends on the title alone. For track 26 it has the length of the capitalised
    // text already on the stick, so only the content can tell whether that file was kept.
    testing_support::write_file(file, "audio bytes of " + title);
    Track t(id, "/collection/" + title + "." + ext);
    t.title = title;
    t.artist = artist;
    t.album = album;
    t.file = file;
    // Returns the track as stored in the library, so that the constructor fills in the remaining
    // fields in place.
    return library.add_track(std::move(t));
  }

  // The end is not included: ids(30, 40) gives 30 to 39.
  static std::vector<std::string> ids(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
    return out;
  }

  Resolver resolver() const {
    // Answers for track 21 only. The music folder is captured by value, so the returned function
    // does not refer back to the fixture.
    return [dir = music](const std::string& location) -> std::optional<fs::path> {
      if (location == "/collection/Track 21.mp3") return dir / "Track 21.mp3";
      return std::nullopt;
    };
  }

  UsbWriteResult write(int workers) {
    UsbWriteOptions options;
    options.device_name = "Clé";
    options.onelibrary = OneLibraryMode::ON;
    options.workers = workers;
    return usb::write_rekordbox_usb(library, stick, options, resolver(), quiet, pinned_world());
  }

  // Every file under the stick with its digest, one line each in path order.
  std::string files() const {
    // The directory iterator gives no fixed order, so the lines are collected and sorted before
    // they are joined.
    std::vector<std::string> lines;
    for (const auto& entry : fs::recursive_directory_iterator(stick)) {
      if (!entry.is_regular_file()) continue;
      const std::string relative = entry.path().lexically_relative(stick).generic_string();
      // The OneLibrary database is encrypted with a salt of its own each time: its rows are pinned instead.
      if (relative.find("exportLibrary.db") != std::string::npos) continue;
      lines.push_back(relative + " " + base::fsutil::sha256_file(entry.path()));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
  }

  // Every row of every table of exportLibrary.db, in stored order, with the schema.
  std::string onelibrary_rows() const {
    base::sql::Database db =
        base::sql::Database::open((stick / "PIONEER/rekordbox/exportLibrary.db").string(), base::sql::OpenMode::kReadOnly);
    // The key has to be given before the first query, because the schema is encrypted too.
    db.key(kPlusKey);
    std::string out;
    for (const auto& index : db.query("SELECT name, sql FROM sqlite_master WHERE type = 'index' ORDER BY name")) {
      // SQLite stores NULL as the sql of an index it makes by itself, so the value goes through
      // describe rather than being taken as a string.
      out += base::sql::describe(index[0]) + ": " + base::sql::describe(index[1]) + "\n";
    }
    for (const auto& table : db.query("SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
      const std::string name = std::get<std::string>(table[0]);
      out += name + ": " + std::get<std::string>(table[1]) + "\n";
      // Without an explicit order SQLite may return rows as it likes, and the digest would not be
      // stable.
      for (const auto& row : db.query("SELECT * FROM \"" + name + "\" ORDER BY rowid")) {
        for (const auto& value : row) out += " " + base::sql::describe(value);
        out += "\n";
      }
    }
    return out;
  }

  // What the result tells its caller, paths from the stick root.
  std::string result_text(const UsbWriteResult& result) const {
    std::string out = "tracks " + std::to_string(result.tracks) + " copied " + std::to_string(result.copied) +
                      " transcoded " + std::to_string(result.transcoded) + " measured " +
                      std::to_string(result.measured) + " reused " + std::to_string(result.reused) + " placeholders " +
                      std::to_string(result.placeholders) + "\n";
    // Paths are made relative because the temporary folder has a different name on each run.
    for (const auto& file : result.files) out += file.lexically_relative(stick).generic_string() + "\n";
    for (const auto& warning : result.warnings) out += warning + "\n";
    return out;
  }
};

TEST(UsbStickBytes, AWholeExportWritesTheSameBytesAsBefore) {
  ScopedEnv key(std::string(onelibrary::kKeySetting), kPlusKey);
  ScopedEnv on(std::string(usb::kOneLibrarySetting), "on");
  PinnedStick fx;
  const UsbWriteResult result = fx.write(3);
  // Of the forty tracks two are left out: 13, whose conversion fails, and 22, whose audio is not
  // found. The failed measurements of 9 and 11 do not cost them their place.
  EXPECT_EQ(result.tracks, 38);
  EXPECT_EQ(result.reused, 0);
  // Lies beside the stick folder, not in it, so it never appears among the files being listed.
  const fs::path scratch = fx.dir / "digest.txt";
  const std::string files = fx.files();
  const fs::path rb = fx.stick / "PIONEER/rekordbox";
  EXPECT_EQ(base::fsutil::sha256_file(rb / "export.pdb"),
            "f1bb21bc83260fa1141c9f9dc644949f0adda111f055e7c0cb735e96a1878b06")
      << files;
  EXPECT_EQ(base::fsutil::sha256_file(rb / "exportExt.pdb"),
            "f57852f42edad02462763c2e652908fcf1a6f782cbd6346c586d10062c6ee4e6")
      << files;
  EXPECT_EQ(text_digest(files, scratch), "b1e1e7ddbfe1488720f48657353dff693ba1f1feeebdd13f7e0732bf0dba3948") << files;
  EXPECT_EQ(text_digest(fx.onelibrary_rows(), scratch),
            "44202ef082a68fb03caf1b66ada57c05db03f60ebfae739fd183164da6e2c842")
      << fx.onelibrary_rows();
  EXPECT_EQ(text_digest(fx.result_text(result), scratch),
            "3fb40da9403693562d07f5b44e41cfce5236c79385973164c5af55e4317047a7")
      << fx.result_text(result);

  // Read back, from export.pdb and from exportLibrary.db alone.
  const std::string from_pdb = library_text(usb::read_rekordbox_usb(fx.stick, quiet), fx.stick);
  EXPECT_EQ(text_digest(from_pdb, scratch), "ea3e4b4c0759472ec40996b7436ffa61e75a2b8ab46295bd7faf0101b64f0ccd")
      << from_pdb;
  // With export.pdb gone the reader has only exportLibrary.db to go by, and the same text must
  // come out: both databases have to describe the same library. The removal comes last because the
  // digests above need the file.
  fs::remove(rb / "export.pdb");
  EXPECT_EQ(library_text(usb::read_rekordbox_usb(fx.stick, quiet), fx.stick), from_pdb);
}

TEST(UsbStickBytes, ASecondExportOverTheFirstReusesItsWaveformsByteForByte) {
  ScopedEnv key(std::string(onelibrary::kKeySetting), kPlusKey);
  ScopedEnv on(std::string(usb::kOneLibrarySetting), "on");
  PinnedStick fx;
  // This first export only fills the stick, so that the second has earlier waveforms to find.
  fx.write(1);
  // A track that changed place since: its earlier files are not its own any more.
  fs::rename(fx.music / "Track 3.m4a", fx.music / "Track 3 moved.m4a");
  // The track's file has to follow the rename, since the resolver does not know track 3 and the
  // track would otherwise drop out of the export.
  fx.library.tracks.find("3")->file = fx.music / "Track 3 moved.m4a";
  const UsbWriteResult result = fx.write(0);
  // Only shows that reuse happens at all; the exact count is part of the result text pinned below.
  EXPECT_GT(result.reused, 0);
  const fs::path scratch = fx.dir / "digest.txt";
  const std::string files = fx.files();
  // The expected values differ from those of the first test because this stick has been exported
  // to twice, with track 3 moved in between.
  EXPECT_EQ(text_digest(files, scratch), "586fefa29eee815e3b975c2b0b96ab237ac2d6327c0ca88bd2eeb4520e8a6609") << files;
  EXPECT_EQ(text_digest(fx.onelibrary_rows(), scratch),
            "c27d28469bb9547c2ba673b7f40fb4c40684889712fda31d0896ebe0c0c818cb")
      << fx.onelibrary_rows();
  EXPECT_EQ(text_digest(fx.result_text(result), scratch),
            "bcb3600eb73a03c53c882cdb76bf041e59600980b80c592dae193366ad472070")
      << fx.result_text(result);
}

}  // namespace
