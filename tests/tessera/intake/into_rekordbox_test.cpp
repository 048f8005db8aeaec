// The ledger's entries on their way into rekordbox: the import XML kept in line with the
// ledger, the rows the track addition takes, and what finishing the filing does.
#include "tessera/intake/into_rekordbox.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "tessera/intake/import_xml.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using namespace tessera;
using Json = nlohmann::ordered_json;

const intake::PlaceOf kNoWine = [] { return rekordbox::Installation{}; };

Json ledger_row(const std::string& path, const std::string& playlist_id) {
  return Json{{"path", path}, {"playlist_id", playlist_id}, {"title", "T " + path}};
}

TEST(IntoRekordbox, DroppingEntriesRewritesTheXmlFromWhatIsLeftAndRemovesItWithTheLast) {
  TempDir dir;
  const fs::path ledger = dir / "nouveaux-morceaux.json";
  const fs::path xml = dir / std::string(intake::XML_NAME);
  intake::write_ledger(ledger, {ledger_row("/m/a.mp3", "1"), ledger_row("/m/b.mp3", "2")});
  int asked = 0;
  const intake::PlaceOf place = [&] {
    ++asked;
    return rekordbox::Installation{};
  };

  const auto left = intake::drop_entries(ledger, {"/m/a.mp3"}, xml, place);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["path"], "/m/b.mp3");
  EXPECT_EQ(intake::read_ledger(ledger), left);
  EXPECT_EQ(read_file(xml), intake::rekordbox_xml(intake::import_tracks(left)));
  EXPECT_EQ(asked, 1);

  EXPECT_TRUE(intake::drop_entries(ledger, {"/m/b.mp3"}, xml, place).empty());
  EXPECT_FALSE(fs::exists(xml));
  // Nothing written: the installation is not asked for.
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(intake::read_ledger(ledger).empty());
}

TEST(IntoRekordbox, RewritingTheXmlFollowsTheWholeLedgerAndLeavesItAloneWhenEmpty) {
  TempDir dir;
  const fs::path ledger = dir / "nouveaux-morceaux.json";
  const fs::path xml = dir / std::string(intake::XML_NAME);
  intake::write_ledger(ledger, {ledger_row("/m/a.mp3", "1"), ledger_row("/m/b.mp3", "2")});
  const auto entries = intake::rewrite_xml(ledger, xml, kNoWine);
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(read_file(xml), intake::rekordbox_xml(intake::import_tracks(entries)));

  intake::write_ledger(ledger, {});
  EXPECT_TRUE(intake::rewrite_xml(ledger, xml, kNoWine).empty());
  EXPECT_EQ(read_file(xml), intake::rekordbox_xml(intake::import_tracks(entries)));
}

TEST(IntoRekordbox, NewTracksAreThePendingRowsRekordboxCanTake) {
  const auto pending = [](std::string path, std::string playlist, bool in_rekordbox, bool file_exists) {
    Json r = ledger_row(path, playlist);
    r["in_rekordbox"] = in_rekordbox;
    r["file_exists"] = file_exists;
    return r;
  };
  const std::vector<Json> rows{
      pending("/m/a.mp3", "1", false, true),  // taken
      pending("/m/b.mp3", "1", true, true),   // already in rekordbox
      pending("/m/c.mp3", "1", false, false), // file gone
      pending("/m/d.mp3", "9", false, true),  // playlist gone
      pending("/m/e.mp3", "2", false, true),  // taken
  };
  const auto paths = [](const Json& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item["path"].get<std::string>());
    return out;
  };
  EXPECT_EQ(paths(intake::new_tracks(rows, {"1", "2"}, {})), (std::vector<std::string>{"/m/a.mp3", "/m/e.mp3"}));
  EXPECT_EQ(paths(intake::new_tracks(rows, {"1", "2"}, {"/m/e.mp3", "/m/b.mp3"})),
            (std::vector<std::string>{"/m/e.mp3"}));
}

TEST(IntoRekordbox, ANewTrackHasEveryMemberTheAdditionReads) {
  Json r = ledger_row("/m/a.mp3", "1");
  r["in_rekordbox"] = false;
  r["file_exists"] = true;
  r["artist"] = nullptr;
  r["bpm"] = 124.5;
  r["year"] = nullptr;
  r["label"] = "not taken";
  const auto items = intake::new_tracks({r}, {"1"}, {});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].dump(),
            R"({"path":"/m/a.mp3","playlist_id":"1","title":"T /m/a.mp3","artist":"","genre":"","key":"",)"
            R"("comment":"","year":0,"bpm":124.5,"seconds":0,"bitrate":0,"sample_rate":0})");
}

TEST(IntoRekordbox, FinishingSortsTheRowsIntoFinishedToAddAndWaiting) {
  const auto pending = [](std::string path, std::string playlist, Json track_id, bool in_rekordbox, bool filed) {
    Json r = ledger_row(path, playlist);
    r["track_id"] = std::move(track_id);
    r["in_rekordbox"] = in_rekordbox;
    r["already_filed"] = filed;
    return r;
  };
  const std::vector<Json> rows{
      pending("/m/a.mp3", "2", "11", true, false),  // to add to 2
      pending("/m/b.mp3", "1", "12", true, true),   // already filed
      pending("/m/c.mp3", "1", 13, true, false),    // to add to 1, its id a number
      pending("/m/d.mp3", "9", "14", true, false),  // playlist gone
      pending("/m/e.mp3", "1", "", false, false),   // waiting for rekordbox
      pending("/m/f.mp3", "2", "16", true, false),  // to add to 2
  };
  const auto finishing = intake::finishing(rows, {{"1", "Deep"}, {"2", "Peak"}});
  EXPECT_EQ(finishing.finished, (std::set<std::string>{"/m/b.mp3"}));
  using Entry = std::pair<std::string, std::vector<std::string>>;
  EXPECT_EQ(std::vector<Entry>(finishing.additions.begin(), finishing.additions.end()),
            (std::vector<Entry>{{"2", {"11", "16"}}, {"1", {"13"}}}));
  EXPECT_EQ(finishing.waiting, 1u);

  std::set<std::string> finished = finishing.finished;
  // What the write added: one of playlist 2's, and playlist 1's, whose row holds its id
  // as a number.
  intake::add_finished(finished, rows, {{"2", {"16"}}, {"1", {"13"}}});
  EXPECT_EQ(finished, (std::set<std::string>{"/m/b.mp3", "/m/c.mp3", "/m/f.mp3"}));
}

}  // namespace
