/*
 * Runs charger over a map of tracks and checks the three things it affects: the measures it
 * returns, the rows of mesures_locales and the progress events. With the flag true it reads the
 * files whose stored row is missing or no longer matches, stores the results and reports as it
 * goes; with false it only counts those files. A row belongs to one library and one track key, and
 * the file's signature decides whether it still holds. The table comes from
 * fiches_mobiles::initialiser, which therefore has to run before any call.
 */
#include "tessera/mesures_mobiles/cache.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "tessera/fiches_mobiles/credits.hpp"

namespace tessera::mesures_mobiles {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;
using testing_support::TempDir;
using testing_support::write_file;

// Library under which the tests store their rows; one test adds a row for another library to show
// that the two stay apart.
const std::string kLib(64, 'c');

// The order of the members matters: journal opens a file inside dir, so dir has to be built before
// it and destroyed after it. The progress callback captures this and appends to events, which
// tests clear between calls to see one run at a time.
struct CacheFixture : ::testing::Test {
  TempDir dir;
  base::sql::Database journal = base::sql::Database::open((dir / "collection-mobile.sqlite3").string());
  std::vector<ordered_json> events;
  Progress progress = [this](const ordered_json& event) { events.push_back(event); };
  World world;  // no probe: a file the reader does not know yields nothing
  fs::path wav;

  void SetUp() override {
    fiches_mobiles::initialiser(journal);
    // A path where nothing exists, so an ffprobe installed on the machine cannot answer in place
    // of the tag reader.
    world.ffprobe = (dir / "pas-de-ffprobe").string();
    // Skipping from SetUp also skips the test body, including the tests that do not use the WAV.
    if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
    wav = dir / "modele.wav";
    // One second of mono sound at 8000 Hz. ffmpeg writes WAV in 16-bit samples by default, and
    // 8000 x 16 gives the 128 kbps expected below.
    testing_support::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-ar", "8000", wav.string()});
  }

  // n tracks "1".."n", each with its own copy of the WAV.
  Tracks copies(std::size_t n) {
    Tracks tracks;
    for (std::size_t i = 1; i <= n; ++i) {
      const fs::path file = dir / ("t" + std::to_string(i) + ".wav");
      // Each track gets a file of its own, hence a signature of its own. Overwriting lets a second
      // call in the same test reuse the names t1.wav, t2.wav and so on.
      fs::copy_file(wav, file, fs::copy_options::overwrite_existing);
      tracks.insert_or_assign(std::to_string(i), ordered_json{{"title", "x"}, {"path", file.string()}});
    }
    return tracks;
  }
  std::int64_t rows() { return std::get<std::int64_t>(*journal.scalar("SELECT count(*) FROM mesures_locales")); }
  std::vector<std::int64_t> faits() {
    std::vector<std::int64_t> out;
    for (const auto& e : events) out.push_back(e["fait"].get<std::int64_t>());
    return out;
  }
};

TEST_F(CacheFixture, RealRunsReadInGroupsOf250AndThenReadNothing) {
  struct Case {
    std::size_t files;
    std::vector<std::int64_t> faits;
  };
  // 250 files fill exactly one group: a report at 0, then one at 250, with no empty group after
  // it. One file more opens a second group, which adds the report at 251.
  for (const Case& c : {Case{250, {0, 250}}, Case{251, {0, 250, 251}}}) {
    SCOPED_TRACE(c.files);
    // Without this the second case would find the first case's rows and could read fewer files
    // than it expects to report.
    journal.exec("DELETE FROM mesures_locales");
    events.clear();
    const Tracks tracks = copies(c.files);
    const auto [mesures, count] = charger(journal, kLib, tracks, true, progress, world);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(mesures.size(), c.files);
    EXPECT_EQ(rows(), static_cast<std::int64_t>(c.files));
    EXPECT_EQ(faits(), c.faits);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().dump(), R"({"phase":"envoi","fait":)" + std::to_string(c.files) + R"(,"total":)" +
                                        std::to_string(c.files) + R"(,"nom":"Lecture des tags des fichiers sur l'ordinateur"})");
    EXPECT_EQ(mesures.at("1"), (ordered_json{{"duree_fichier", 1.0}, {"frequence_hz", 8000}, {"canaux", 1},
                                             {"debit_kbps", 128}, {"format_fichier", "WAV"}}));
    // Stored as JSON text with ", " and ": ", keys in their order.
    EXPECT_EQ(journal.scalar("SELECT mesures FROM mesures_locales WHERE cle='1'"),
              base::sql::Value(std::string(R"({"duree_fichier": 1.0, "frequence_hz": 8000, "canaux": 1, "debit_kbps": 128, "format_fichier": "WAV"})")));

    // Nothing changed: everything comes from the cache, with no report.
    events.clear();
    // The same tracks with untouched files: the signatures match, so there is nothing to read, and
    // not even the opening report at 0 is sent.
    const auto again = charger(journal, kLib, tracks, true, progress, world);
    EXPECT_EQ(again.first, mesures);
    EXPECT_EQ(again.second, 0u);
    EXPECT_TRUE(events.empty());
  }
}

TEST_F(CacheFixture, PreviewCountsWithoutReadingOrWriting) {
  Tracks tracks = copies(3);
  ASSERT_EQ(charger(journal, kLib, tracks, true, nullptr, world).first.size(), 3u);
  // Track 2 rewritten, track 4 new, track 5 without path, track 6 without file.
  fs::remove(dir / "t2.wav");
  // The new copy has the same bytes, but its file status differs. The stored row is outdated by
  // the signature, not by a comparison of the sound.
  fs::copy_file(wav, dir / "t2.wav");
  fs::copy_file(wav, dir / "t4.wav");
  tracks.insert_or_assign("4", ordered_json{{"path", (dir / "t4.wav").string()}});
  tracks.insert_or_assign("5", ordered_json{{"path", ""}});
  tracks.insert_or_assign("6", ordered_json{{"path", (dir / "absent.wav").string()}});
  const std::string before = std::get<std::string>(*journal.scalar("SELECT signature FROM mesures_locales WHERE cle='2'"));

  const auto [mesures, count] = charger(journal, kLib, tracks, false, progress, world);
  // Tracks 2 and 4 are the two that need reading. Track 5 has no path and track 6 no file, so
  // neither is counted as work to do.
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(mesures.contains("1"));
  EXPECT_TRUE(mesures.contains("3"));
  // The old measures of a changed file are left out rather than returned as if current.
  EXPECT_FALSE(mesures.contains("2"));
  EXPECT_FALSE(mesures.contains("4"));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(rows(), 3);

  // The real run reads the two, replaces the row of the rewritten file, creates the new one.
  const auto real = charger(journal, kLib, tracks, true, progress, world);
  EXPECT_EQ(real.second, 0u);
  EXPECT_EQ(real.first.size(), 4u);
  EXPECT_EQ(rows(), 4);
  EXPECT_NE(std::get<std::string>(*journal.scalar("SELECT signature FROM mesures_locales WHERE cle='2'")), before);
  // The preview sent no event, so these come from the real run alone. Its total is the two files
  // to read, not the six tracks.
  EXPECT_EQ(faits(), (std::vector<std::int64_t>{0, 2}));
}

TEST_F(CacheFixture, FileWithoutMeasuresIsStoredAsNullAndNotReadAgain) {
  write_file(dir / "bruit.bin", std::string(1000, 'z'));
  Tracks tracks;
  tracks.insert_or_assign("9", ordered_json{{"path", (dir / "bruit.bin").string()}});
  // Another library's row of the same key plays no part.
  journal.run("INSERT INTO mesures_locales VALUES (?,?,?,?)",
              {std::string("autre"), std::string("9"), std::string("x"), std::string("{}")});
  const auto first = charger(journal, kLib, tracks, true, progress, world);
  EXPECT_TRUE(first.first.empty());
  // The null test is done in SQL, where it yields 1, so a stored text such as "null" would not
  // pass for a missing value.
  EXPECT_EQ(journal.scalar("SELECT mesures IS NULL FROM mesures_locales WHERE bibliotheque=?", {kLib}),
            base::sql::Value(std::int64_t{1}));
  events.clear();
  // A null row with a matching signature is an answer in itself: the file was read and had nothing
  // to give, so it is not counted as waiting.
  EXPECT_EQ(charger(journal, kLib, tracks, false, progress, world).second, 0u);
  const auto second = charger(journal, kLib, tracks, true, progress, world);
  EXPECT_TRUE(second.first.empty());
  EXPECT_TRUE(events.empty());
}

TEST_F(CacheFixture, SameFileUnderTwoKeysIsStoredUnderBoth) {
  Tracks tracks;
  tracks.insert_or_assign("1", ordered_json{{"path", wav.string()}});
  tracks.insert_or_assign("2", ordered_json{{"path", wav.string()}});
  const auto [mesures, count] = charger(journal, kLib, tracks, true, nullptr, world);
  EXPECT_EQ(mesures.size(), 2u);
  // Rows go by track key and not by path, so one file gives two rows and either track can be found
  // later on its own.
  EXPECT_EQ(rows(), 2);
}

TEST_F(CacheFixture, FileChangedDuringItsReadIsNeitherStoredNorReturned) {
  // A probe that writes to the file it reads: the signature moves under the reader.
  const fs::path probe = dir / "ffprobe-qui-ecrit";
  // The loop leaves the last argument in f, which is the input file; "${f#file:}" removes the
  // prefix that may stand before the path. The script then appends a line to that file and fails,
  // so the signature taken before the read no longer matches the one after it.
  write_file(probe, "#!/bin/sh\nfor a; do f=\"$a\"; done\necho x >> \"${f#file:}\"\nexit 1\n");
  fs::permissions(probe, fs::perms::owner_all);
  world.ffprobe = probe.string();
  write_file(dir / "mouvant.bin", std::string(1000, 'z'));
  Tracks tracks;
  tracks.insert_or_assign("7", ordered_json{{"path", (dir / "mouvant.bin").string()}});
  const auto [mesures, count] = charger(journal, kLib, tracks, true, progress, world);
  EXPECT_TRUE(mesures.empty());
  EXPECT_EQ(rows(), 0);
  // The file still counts as done in the progress, although nothing was kept of it.
  EXPECT_EQ(faits(), (std::vector<std::int64_t>{0, 1}));
}

TEST_F(CacheFixture, DamagedStoredTextIsReadAgainAndReplaced) {
  Tracks tracks = copies(1);
  const auto first = charger(journal, kLib, tracks, true, nullptr, world);
  ASSERT_EQ(first.first.size(), 1u);
  // Two kinds of damage: text that is not JSON, and JSON that is a list where an object of
  // measures belongs.
  for (const std::string damage : {"{pas du json", "[1, 2]"}) {
    SCOPED_TRACE(damage);
    // The signature stays as it was, so it is the text alone that makes the row unusable.
    journal.run("UPDATE mesures_locales SET mesures=?", {damage});
    // The preview sees the damage but does not repair it; the real run after it still finds the
    // file to read.
    EXPECT_EQ(charger(journal, kLib, tracks, false, nullptr, world).second, 1u);
    const auto again = charger(journal, kLib, tracks, true, nullptr, world);
    EXPECT_EQ(again.first, first.first);
    EXPECT_EQ(journal.scalar("SELECT mesures FROM mesures_locales"),
              base::sql::Value(std::string(R"({"duree_fichier": 1.0, "frequence_hz": 8000, "canaux": 1, "debit_kbps": 128, "format_fichier": "WAV"})")));
  }
}

TEST_F(CacheFixture, ProgressErrorEndsTheCallAfterTheWorkersStop) {
  Tracks tracks = copies(300);
  int calls = 0;
  const Progress failing = [&](const ordered_json&) {
    // The first call is the report at 0 and the second the one at 250, sent once the first group
    // is stored. The exception reaches the caller, and the last 50 of the 300 files get no row.
    if (++calls == 2) throw std::runtime_error("arrêt");
  };
  EXPECT_THROW(charger(journal, kLib, tracks, true, failing, world), std::runtime_error);
  // The first group was committed before its report failed.
  EXPECT_EQ(rows(), 250);
}

}  // namespace
}  // namespace tessera::mesures_mobiles
