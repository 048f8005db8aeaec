// The correction memory as the ranking and the routes read it back: what one recording
// leaves in the file, byte for byte, and how damaged or concurrent use is survived.
#include "tessera/filing/rangement_classement.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/jsontext.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace rg = tessera::rangement;
using rg::Json;
using rg::Track;
using testing_support::TempDir;

// The tests record corrections with rg::noter, then look at the result through lire_corrections,
// corrections_of or the raw bytes of the file. What passes from one call to the next is the JSON
// file, so most tests give each case a fresh TempDir; the last one uses the default path and
// clears it afterwards. The tracks made here differ only in id and title, which lets replacement,
// order and loss be followed by id.
Track track(const std::string& id, const std::string& title = "Titre") {
  return Track{id, title, "Artiste", "House", 124.0, 7, 2019, "8A"};
}

// Gives "id>choice" in file order, so one comparison checks which records survived and where they
// stand. The fields are read unchecked, which relies on lire_corrections having dropped records
// without them.
std::vector<std::string> chosen_ids(const std::vector<Json>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r["track"]["id"].get<std::string>() + ">" + r["choisie"].get<std::string>());
  return out;
}

TEST(Corrections, FollowingTheProposalRecordsNothing) {
  TempDir dir;
  const auto file = dir / "c.json";
  // A correction needs a choice that is not empty and differs from the proposal. Otherwise noter
  // returns false and does not even create the file.
  EXPECT_FALSE(rg::noter(track("1"), "A", "A", file));
  EXPECT_FALSE(rg::noter(track("1"), "A", "", file));
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(Corrections, OneRecordIsWrittenInTheStoredForm) {
  TempDir dir;
  const auto file = dir / "sub" / "c.json";  // the folder is made on the way
  // An empty proposal is still recorded, since the choice "B" differs from it.
  ASSERT_TRUE(rg::noter(track("7", "Été à Zürich — 夏"), "", "B", file));
  const auto records = rg::lire_corrections(file);
  ASSERT_EQ(records.size(), 1U);
  // The value of quand is set by noter and cannot be known beforehand, so it is read back and
  // spliced into the expected text; the lower bound further down catches a zero.
  const auto quand = records[0]["quand"].get<std::int64_t>();
  // The comparison is by bytes: the order of the keys, the space after each colon and comma, the
  // decimal in 124.0 and the unescaped accents all count.
  const std::string expected =
      "[{\"track\": {\"id\": \"7\", \"title\": \"Été à Zürich — 夏\", \"artist\": \"Artiste\", \"genre\": \"House\", "
      "\"bpm\": 124.0, \"energy\": 7, \"year\": 2019, \"key\": \"8A\"}, \"proposee\": \"\", \"choisie\": \"B\", "
      "\"quand\": " +
      std::to_string(quand) + "}]";
  EXPECT_EQ(testing_support::read_file(file), expected);
  EXPECT_GT(quand, 1700000000);
  EXPECT_EQ(rg::track_of(records[0]["track"]), track("7", "Été à Zürich — 夏"));
}

// What the ranking takes of the stored records: the track back as it was noted, the
// proposal only when it is a text; a record it cannot take fails the reading.
TEST(Corrections, TheRankingReadsEachStoredRecordAsACorrection) {
  TempDir dir;
  const auto file = dir / "c.json";
  ASSERT_TRUE(rg::noter(track("1"), "A", "B", file));
  ASSERT_TRUE(rg::noter(track("2", "Deux"), "", "C", file));
  EXPECT_EQ(rg::corrections_of(rg::lire_corrections(file)),
            (std::vector<rg::Correction>{{track("1"), "A", "B"}, {track("2", "Deux"), "", "C"}}));

  const Json snapshot = rg::snapshot_of(track("3"));
  struct Case {
    const char* what;
    Json record;
    std::optional<rg::Correction> expected;  // none: the reading throws
  };
  // A missing or non-text proposal becomes an empty one, but the choice must be a text and the
  // track must have its title. This is stricter than lire_corrections, which asks only for a track
  // id and a choice.
  const std::vector<Case> cases = {
      {"no proposal", {{"track", snapshot}, {"choisie", "B"}}, rg::Correction{track("3"), "", "B"}},
      {"a proposal that is no text", {{"track", snapshot}, {"proposee", 4}, {"choisie", "B"}},
       rg::Correction{track("3"), "", "B"}},
      {"a choice that is no text", {{"track", snapshot}, {"choisie", 5}}, std::nullopt},
      {"a track without a title", {{"track", {{"id", "3"}}}, {"choisie", "B"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.expected) {
      EXPECT_EQ(rg::corrections_of({c.record}), std::vector<rg::Correction>{*c.expected});
    } else {
      // The base class of the library's exceptions is expected, so a wrong type and a missing key
      // both satisfy the check.
      EXPECT_THROW(rg::corrections_of({c.record}), nlohmann::json::exception);
    }
  }
}

TEST(Corrections, ALaterCorrectionOfTheSameTrackReplacesTheEarlier) {
  TempDir dir;
  const auto file = dir / "c.json";
  ASSERT_TRUE(rg::noter(track("1"), "A", "B", file));
  ASSERT_TRUE(rg::noter(track("2"), "A", "C", file));
  ASSERT_TRUE(rg::noter(track("1"), "B", "D", file));
  // The track id alone decides what is replaced. The new record goes to the end instead of taking
  // the old place, so a corrected track counts as recent when the capacity pushes out the oldest.
  EXPECT_EQ(chosen_ids(rg::lire_corrections(file)), (std::vector<std::string>{"2>C", "1>D"}));
}

TEST(Corrections, TheOldestGoPastTheCapacity) {
  // The memory holds 300 corrections, the capacity the routes show: noting the 300th keeps
  // them all, the 301st pushes out the oldest. The memory before it is written in the form
  // noter leaves, so that the rule is met by one noting instead of three hundred.
  for (const std::size_t noted : {300u, 301u}) {
    TempDir dir;
    const auto file = dir / "c.json";
    Json before = Json::array();
    // Writes one record fewer than noted, with ids from "0" up: 299 records in the first pass and
    // 300 in the second.
    for (std::size_t i = 0; i + 1 < noted; ++i) {
      before.push_back(Json{{"track", rg::snapshot_of(track(std::to_string(i)))},
                            {"proposee", "A"},
                            {"choisie", "B"},
                            {"quand", 1700000000}});
    }
    testing_support::write_file(file, base::jsontext::dump(before, base::jsontext::stored_utf8()));
    // Makes sure the reader accepts the prepared records; if it dropped them, the checks after the
    // noting would say nothing about the capacity.
    ASSERT_EQ(rg::lire_corrections(file).size(), noted - 1);
    ASSERT_TRUE(rg::noter(track(std::to_string(noted - 1)), "A", "B", file));
    const auto records = rg::lire_corrections(file);
    ASSERT_EQ(records.size(), 300u) << noted;
    // With 300 noted the front is still "0"; with 301 it is "1", so exactly the oldest has gone.
    EXPECT_EQ(records.front()["track"]["id"], std::to_string(noted - 300)) << noted;
    EXPECT_EQ(records.back()["track"]["id"], std::to_string(noted - 1)) << noted;
  }
}

TEST(Corrections, DamagedOrForeignContentReadsAsEmpty) {
  struct Case {
    std::string content;
    std::vector<std::string> expected;
  };
  // The first four contents read as empty as a whole: an object, null, a cut array and a byte that
  // is not valid UTF-8. In the last, the array is sound and its elements are judged one by one, so
  // only the record with both a choice and a track id remains.
  const std::vector<Case> cases = {
      {"{\"a\": 1}", {}},
      {"null", {}},
      {"[1, 2", {}},
      {std::string("[\"\xff\"]"), {}},
      {"[1, \"x\", null, {\"choisie\": \"\", \"track\": {\"id\": \"1\"}}, {\"choisie\": \"B\"},"
       " {\"choisie\": \"B\", \"track\": {}}, {\"choisie\": \"C\", \"track\": {\"id\": \"9\"}}]",
       {"9>C"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    testing_support::write_file(dir / "c.json", c.content);
    EXPECT_EQ(chosen_ids(rg::lire_corrections(dir / "c.json")), c.expected) << c.content;
  }
}

TEST(Corrections, WellFormedRecordsSurviveTheNextRecordingAlone) {
  TempDir dir;
  const auto file = dir / "c.json";
  testing_support::write_file(file, "[1, {\"choisie\": \"C\", \"track\": {\"id\": \"9\", \"title\": \"t\"}}, {}]");
  ASSERT_TRUE(rg::noter(track("1"), "A", "B", file));
  // The file is parsed directly because lire_corrections would filter the malformed elements
  // itself and hide any that had been written back. Of the three old elements one stays, and the
  // new record makes two.
  const auto doc = Json::parse(testing_support::read_file(file));
  ASSERT_EQ(doc.size(), 2U);
  EXPECT_EQ(doc[0]["choisie"], "C");
  EXPECT_EQ(doc[1]["choisie"], "B");
}

TEST(Corrections, ADamagedFileIsSetAsideBeforeTheNextRecording) {
  TempDir dir;
  const auto file = dir / "c.json";
  testing_support::write_file(file, "[{\"choisie\": \"B\", \"track\": {\"id\": \"1\"}");  // cut short
  // Noting succeeds despite the unreadable file: the memory starts again with this record alone,
  // and the old bytes are kept in a file beside it.
  ASSERT_TRUE(rg::noter(track("2"), "A", "C", file));
  EXPECT_EQ(chosen_ids(rg::lire_corrections(file)), (std::vector<std::string>{"2>C"}));
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const auto name = e.path().filename().string();
    // The name has a varying part after "abime-", so the folder is searched; rfind from position 0
    // tests for the prefix only.
    if (name.rfind("c.json.abime-", 0) == 0) aside.push_back(testing_support::read_file(e.path()));
  }
  EXPECT_EQ(aside, (std::vector<std::string>{"[{\"choisie\": \"B\", \"track\": {\"id\": \"1\"}"}));
}

TEST(Corrections, ClearingForgetsAndNeverFailsOnAnEmptyMemory) {
  TempDir dir;
  const auto file = dir / "c.json";
  // No file exists yet at this point, and clearing must accept that.
  EXPECT_NO_THROW(rg::effacer_corrections(file));
  ASSERT_TRUE(rg::noter(track("1"), "A", "B", file));
  rg::effacer_corrections(file);
  EXPECT_TRUE(rg::lire_corrections(file).empty());
  // Clearing removes the file itself; it does not leave an empty array behind.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(Corrections, SimultaneousRecordingsAreAllKept) {
  TempDir dir;
  const auto file = dir / "c.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&file, t] {
      // The ids never meet across threads (0 to 9, 100 to 109, up to 309), so no record replaces
      // another, and 40 stays below the capacity of 300. A recording keeps the earlier records and
      // adds its own, so without mutual exclusion one thread could overwrite what another had just
      // added.
      for (int i = 0; i < 10; ++i) rg::noter(track(std::to_string(t * 100 + i)), "A", "B", file);
    });
  }
  // The threads use file by reference and must end before it is destroyed; joining also ensures
  // that the count comes after the last recording.
  for (auto& th : threads) th.join();
  EXPECT_EQ(rg::lire_corrections(file).size(), 40U);
}

TEST(Corrections, TheDefaultFileLiesInTheApplicationFolder) {
  EXPECT_EQ(rg::CORRECTIONS_FILE().filename(), "rangement-corrections.json");
  ASSERT_TRUE(rg::noter(track("1"), "", "B"));
  // A count of one requires the default memory to be empty beforehand, so the clearing that
  // follows also prepares the next run.
  EXPECT_EQ(rg::lire_corrections().size(), 1U);
  rg::effacer_corrections();
  EXPECT_TRUE(rg::lire_corrections().empty());
}

}  // namespace
