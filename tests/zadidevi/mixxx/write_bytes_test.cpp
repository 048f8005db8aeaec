// The bytes of the Mixxx database the writer makes, pinned by digest: a new database, a
// copy of it with tracks overwritten and added, and a copy whose tracks are kept. Mixxx
// reads these files; a change to any row, cue, beat grid or crate changes a digest below.
// Playlists are written as crates, which carry no time of day, so that the bytes do not
// depend on when the test runs; a track without a date takes the time of its insertion
// from the schema, so those are pinned by their rows, that time left out.
#include "zadidevi/mixxx/write.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "base/sqlite.hpp"
#include "support/digest.hpp"
#include "support/temp_dir.hpp"
#include "zadidevi/keys.hpp"
#include "zadidevi/mixxx/database.hpp"

namespace zadidevi::mixxx {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::text_digest;

struct PinnedLibrary {
  TempDir dir;
  Library library;

  explicit PinnedLibrary(bool all_dated) {
    for (int i = 0; i < 30; ++i) {
      Track t("m" + std::to_string(i), "/music/" + std::string(i % 3 == 0 ? "deep/" : "") + "Track " +
                                           std::to_string(i) + (i % 4 == 1 ? ".flac" : ".mp3"));
      t.title = "Track " + std::to_string(i);
      t.artist = i % 2 ? "Âme" : "Dixon";
      t.album = i % 3 ? "Live" : "";
      t.album_artist = i % 5 == 0 ? "Various" : "";
      t.year = std::to_string(2000 + i);
      t.genre = i % 2 ? "House" : "Techno";
      if (i % 3 != 2) t.track_number = i % 4;
      t.comment = "comment " + std::to_string(i);
      t.composer = i % 7 == 0 ? "Someone" : "";
      t.grouping = i % 6 == 0 ? "Group" : "";
      t.duration_s = i % 8 == 0 ? 0.0 : 200.0 + i * 1.5;
      t.sample_rate = i % 9 == 4 ? 0 : i % 2 ? 48000 : 44100;
      t.bitrate = 320 - i;
      t.file_size = 1000000 + i;
      t.bpm = i % 10 == 3 ? 0.0 : 120.0 + i * 0.25;
      t.bpm_locked = i % 4 == 0;
      t.key = keys::parse_key(std::string_view(std::to_string(1 + i % 12) + (i % 2 ? "A" : "B")));
      if (i % 11 == 5) t.key.reset();
      t.rating = i % 6;
      if (i % 3 != 1) t.colour = 0x102030 * (i % 5);
      t.play_count = i % 4;
      if (all_dated || i % 2 == 0)
        t.date_added =
            Date{std::chrono::year{2021}, std::chrono::month{1 + static_cast<unsigned>(i) % 12}, std::chrono::day{3}};
      if (i % 3 == 0) t.grid = {TempoMarker(25.0 + i, t.bpm == 0.0 ? 124.0 : t.bpm, 1)};
      if (i % 3 == 1) t.grid = {TempoMarker(12.5, 122.0, 2), TempoMarker(60000.0 + i, 126.0, 1)};
      if (i == 14) t.grid = {TempoMarker(0.0, 0.0, 1)};  // a tempo of 0: the grid is left out
      t.cues = {Cue(CueRole::MAIN, 100.0 + i),
                Cue(CueRole::CUE, 1000.0 + i, std::nullopt, i % 8, "Drop",
                    i % 2 ? std::optional<int>(0x28E214) : std::nullopt),
                Cue(CueRole::CUE, 1002.0 + i, std::nullopt, std::nullopt, "Duplicate"),
                Cue(CueRole::CUE, 5000.0, std::nullopt, std::nullopt, "Memory"),
                Cue(CueRole::LOOP, 8000.0, 8000.0 + 1875.0 * (1 + i % 3), (i + 4) % 8, "Loop"),
                Cue(CueRole::LOOP, 9000.0, 9500.0),
                Cue(CueRole::INTRO, 0.0, 15000.0),
                Cue(CueRole::OUTRO, 180000.0)};
      library.add_track(std::move(t));
    }
    // Two files that exist: their facts (probed or not) stand in for the track's own. Each
    // lies in a folder of its own: the hash of a folder's listing (LibraryHashes) follows the
    // order in which the file system lists the folder, which differs between file systems.
    testing_support::write_file(dir / "local/Track 1.flac", "not really a FLAC file");
    testing_support::write_file(dir / "local/two/Track 2.mp3", "not really an MP3 file");
    Playlist crates =
        Playlist::folder("Crates", {Playlist{"Warm", std::vector<std::string>{"m1", "m0", "m1", "gone"}}});
    crates.children[0].is_crate = true;
    library.playlists = Playlist::folder(
        "ROOT", {crates, Playlist::folder("Sets", {Playlist{"Peak", std::vector<std::string>{"m5", "m6", "m7"}}}),
                 Playlist{"Empty", std::vector<std::string>{}}});
  }

  Resolver resolver() const {
    return [local = dir / "local"](const std::string& location) -> std::optional<fs::path> {
      if (location == "/music/Track 1.flac") return local / "Track 1.flac";
      if (location == "/music/Track 2.mp3") return local / "two" / "Track 2.mp3";
      return std::nullopt;
    };
  }

  MixxxWriteResult write(const fs::path& out, const MixxxWriteOptions& options) {
    return write_mixxx(library, out, options, resolver());
  }
};

std::string result_text(const MixxxWriteResult& result) {
  std::string out = "added " + std::to_string(result.added) + " updated " + std::to_string(result.updated) + "\n";
  for (const auto& file : result.files) out += file.filename().string() + "\n";
  for (const auto& warning : result.warnings) out += warning + "\n";
  return out;
}

// Every row of every table in stored order, with the schema; a time of insertion the
// schema gave ("YYYY-MM-DD HH:MM:SS") reads "<now>".
std::string rows_text(const fs::path& db_path) {
  namespace sql = base::sql;
  base::sql::Database db = base::sql::Database::open(db_path.string(), base::sql::OpenMode::kReadOnly);
  std::string out;
  for (const auto& entry : db.query("SELECT type, name, sql FROM sqlite_master ORDER BY type, name")) {
    for (const auto& value : entry) out += base::sql::describe(value) + " ";
    out += "\n";
  }
  for (const auto& table : db.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    const std::string name = std::get<std::string>(table[0]);
    for (const auto& row : db.query("SELECT * FROM \"" + name + "\" ORDER BY rowid")) {
      for (const auto& value : row) {
        const auto* text = std::get_if<std::string>(&value);
        const bool now = text && text->size() == 19 && (*text)[10] == ' ' && (*text)[4] == '-';
        out += " " + (now ? std::string("<now>") : base::sql::describe(value));
      }
      out += "\n";
    }
  }
  return out;
}

// Writes a new database, one over a copy of it (the tracks of the same locations
// overwritten, one added) and one over a copy keeping the tracks there; calls `check`
// with each database's name, path and result.
void write_three(PinnedLibrary& fx,
                 const std::function<void(const std::string&, const fs::path&, const MixxxWriteResult&)>& check) {
  MixxxWriteOptions options;
  options.playlists_as_crates = true;
  const MixxxWriteResult fresh = fx.write(fx.dir / "new", options);
  EXPECT_EQ(fresh.added, 30);
  check("new", fx.dir / "new" / kDatabaseFile, fresh);

  for (int i = 0; i < 30; ++i) {
    Track& track = *fx.library.tracks.find("m" + std::to_string(i));
    track.title += " (edit)";
    track.cues.pop_back();
  }
  Track extra("m30", "/music/New.mp3");
  extra.title = "New";
  extra.sample_rate = 44100;
  extra.grid = {TempoMarker(5.0, 128.0, 1)};
  extra.date_added = Date{std::chrono::year{2022}, std::chrono::month{2}, std::chrono::day{2}};
  fx.library.add_track(std::move(extra));
  options.base_database = fx.dir / "new";
  options.memory_cues_to_hot_cues = false;
  options.key_notation = KeyNotation::CAMELOT;
  const MixxxWriteResult over = fx.write(fx.dir / "over", options);
  EXPECT_EQ(over.updated, 30);
  EXPECT_EQ(over.added, 1);
  check("over", fx.dir / "over" / kDatabaseFile, over);

  options.overwrite_existing = false;
  const MixxxWriteResult kept = fx.write(fx.dir / "kept", options);
  EXPECT_EQ(kept.updated, 0);
  EXPECT_EQ(kept.added, 1);
  check("kept", fx.dir / "kept" / kDatabaseFile, kept);
}

TEST(MixxxWriteBytes, DatedTracksGiveTheSameFileBytes) {
  PinnedLibrary fx(true);
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {"new",
       {"f6110f2c4d7d81d48792643b44c85a13e1e0944ac4e5432d5c52ff876030c7bb",
        "be6e8dacbae6ff1c66dfe76678bb5226211a9f1ba9c52732848629cad91c36d9"}},
      {"over",
       {"1048d438df15769fa1012615f4e090516ca69ce62c8cdb8d8f11a4e196bb5de5",
        "30240df0b5d5ff7f400301a25689b5e8843639223b0ee99df57568e4f476c4b5"}},
      {"kept",
       {"5d997ab68a3196c750c082691f0e416bb115c63c26cc0a583425b8e84c9882e3",
        "0a05dc4ae740d90f9963a5bd4408b84048f470705e7a11648ac5e2494c0363a9"}}};
  write_three(fx, [&](const std::string& name, const fs::path& db, const MixxxWriteResult& result) {
    EXPECT_EQ(base::fsutil::sha256_file(db), expected.at(name).first) << name;
    EXPECT_EQ(text_digest(result_text(result), fx.dir / "digest.txt"), expected.at(name).second) << name << "\n"
                                                                                                 << result_text(result);
  });
}

TEST(MixxxWriteBytes, UndatedTracksGiveTheSameRows) {
  PinnedLibrary fx(false);
  const std::map<std::string, std::string> expected = {
      {"new", "c666f8f803174f51b510ce475482ede4918d986d79bafa1a1bcc8d650693d596"},
      {"over", "84b1b52f18c09327f9eecfb16120daaf2897b9ee4e64287d386834a22f5b5b9b"},
      {"kept", "03f7a9ed2d559bed356f9f3c77daa3c83504df25be151970434e28d993fbb16b"}};
  write_three(fx, [&](const std::string& name, const fs::path& db, const MixxxWriteResult&) {
    const std::string rows = rows_text(db);
    EXPECT_EQ(text_digest(rows, fx.dir / "digest.txt"), expected.at(name)) << name << "\n" << rows.substr(0, 3000);
  });
}

}  // namespace
}  // namespace zadidevi::mixxx
