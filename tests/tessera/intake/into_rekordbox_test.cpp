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

// An entry the steps never made (members of other kinds, one they do not know) stays in
// the file byte for byte when another leaves it.
TEST(IntoRekordbox, TheEntriesLeftKeepTheirBytes) {
  TempDir dir;
  const fs::path ledger = dir / "nouveaux-morceaux.json";
  const fs::path xml = dir / std::string(intake::XML_NAME);
  const std::string kept =
      " {\n"
      "  \"path\": \"/m/é.mp3\",\n"
      "  \"year\": \"1999\",\n"
      "  \"bpm\": null,\n"
      "  \"seconds\": 401.0,\n"
      "  \"autre\": {\n"
      "   \"a\": [\n"
      "    1\n"
      "   ]\n"
      "  }\n"
      " }";
  testing_support::write_file(ledger, "[\n" + kept + ",\n {\n  \"path\": \"/m/b.mp3\"\n }\n]");
  ASSERT_EQ(intake::drop_entries(ledger, {"/m/b.mp3"}, xml, kNoWine).size(), 1u);
  EXPECT_EQ(read_file(ledger), "[\n" + kept + "\n]");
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

// A row of pending_state for the ledger row of `path`.
intake::PendingRow pending_row(const std::string& path, const std::string& playlist_id) {
  intake::PendingRow row;
  row.entry = ledger_row(path, playlist_id);
  row.path = path;
  row.playlist_id = playlist_id;
  return row;
}

TEST(IntoRekordbox, NewTracksAreThePendingRowsRekordboxCanTake) {
  const auto pending = [](std::string path, std::string playlist, bool in_rekordbox, bool file_exists) {
    auto r = pending_row(path, playlist);
    r.in_rekordbox = in_rekordbox;
    r.file_exists = file_exists;
    return r;
  };
  const std::vector<intake::PendingRow> rows{
      pending("/m/a.mp3", "1", false, true),  // taken
      pending("/m/b.mp3", "1", true, true),   // already in rekordbox
      pending("/m/c.mp3", "1", false, false), // file gone
      pending("/m/d.mp3", "9", false, true),  // playlist gone
      pending("/m/e.mp3", "2", false, true),  // taken
  };
  const auto paths = [](const std::vector<intake::PendingRow>& taken) {
    std::vector<std::string> out;
    for (const auto& row : taken) out.push_back(row.path);
    return out;
  };
  EXPECT_EQ(paths(intake::new_tracks(rows, {"1", "2"}, {})), (std::vector<std::string>{"/m/a.mp3", "/m/e.mp3"}));
  EXPECT_EQ(paths(intake::new_tracks(rows, {"1", "2"}, {"/m/e.mp3", "/m/b.mp3"})),
            (std::vector<std::string>{"/m/e.mp3"}));
  // The rows whole, their entries with them.
  EXPECT_EQ(intake::new_tracks(rows, {"2"}, {}), std::vector<intake::PendingRow>{rows[4]});
}

TEST(IntoRekordbox, FinishingSortsTheRowsIntoFinishedToAddAndWaiting) {
  const auto pending = [](std::string path, std::string playlist, std::string track_id, bool in_rekordbox, bool filed) {
    auto r = pending_row(path, playlist);
    r.track_id = std::move(track_id);
    r.in_rekordbox = in_rekordbox;
    r.already_filed = filed;
    return r;
  };
  const std::vector<intake::PendingRow> rows{
      pending("/m/a.mp3", "2", "11", true, false),  // to add to 2
      pending("/m/b.mp3", "1", "12", true, true),   // already filed
      pending("/m/c.mp3", "1", "13", true, false),  // to add to 1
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
  // What the write added: one of playlist 2's, and playlist 1's.
  intake::add_finished(finished, rows, {{"2", {"16"}}, {"1", {"13"}}});
  EXPECT_EQ(finished, (std::set<std::string>{"/m/b.mp3", "/m/c.mp3", "/m/f.mp3"}));
}

}  // namespace
