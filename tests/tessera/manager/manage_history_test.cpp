// The playlist tree, the batch history read from journals, journal summaries, ceilings and
// the resolution of journal names sent by the page.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "tessera/manager/manage_history.hpp"
#include "tessera/rbwrite/rbwrite.hpp"

namespace {

namespace fs = std::filesystem;
namespace manage = tessera::manage;
using nlohmann::ordered_json;
using testing_support::TempDir;

// The name is fixed at "n" and the fifth field, seq, at 0, so a case varies in what the tree is
// built from: id, parent, kind and entry count.
manage::Node node(std::string id, std::string parent, bool folder, std::int64_t count = 0) {
  return manage::Node{std::move(id), "n", std::move(parent), folder, 0, count};
}

// The tree as "id(total)[children]" for compact comparison.
std::string shape(const std::vector<manage::TreeRecord>& records) {
  std::string out;
  for (const auto& r : records) {
    if (!out.empty()) out += " ";
    out += r["id"].get<std::string>() + "(" + std::to_string(r["total"].get<std::int64_t>()) + ")";
    // The JSON array is copied into a vector so that the function can call itself with the same
    // argument type. Brackets appear for a record that has children, so an empty folder prints as
    // "1(0)".
    std::vector<manage::TreeRecord> children(r["children"].begin(), r["children"].end());
    if (!children.empty()) out += "[" + shape(children) + "]";
  }
  return out;
}

// A folder's total is the sum of the playlists below it at any depth, so folder 1 holding
// playlists of 4 (through folder 2) and 5 shows 9. Comparing one string checks nesting, order and
// totals together.
TEST(ManageTree, TotalsOrphansPlaylistsAsParentsAndCycles) {
  struct Case {
    std::string name;
    std::vector<manage::Node> nodes;
    std::string expected;
  };
  // A node stands at the top when its parent is "root" or is not in the catalogue. Node 2 under
  // playlist 1 is neither, since its parent exists but is no folder, so it disappears and adds
  // nothing: the total stays 2, not 7. Nodes 1 and 2 naming each other are likewise unreachable
  // from the top, which leaves only 3.
  const std::vector<Case> cases{
      {"empty catalogue", {}, ""},
      {"empty folder", {node("1", "root", true)}, "1(0)"},
      {"folder with a playlist and an empty subfolder",
       {node("1", "root", true), node("2", "1", false, 12), node("3", "1", true)},
       "1(12)[2(12) 3(0)]"},
      {"nested folders add up",
       {node("1", "root", true), node("2", "1", true), node("3", "2", false, 4), node("4", "1", false, 5)},
       "1(9)[2(4)[3(4)] 4(5)]"},
      {"missing parent stands at the top", {node("7", "404", false, 3)}, "7(3)"},
      {"a playlist named as parent keeps no children", {node("1", "root", false, 2), node("2", "1", false, 5)},
       "1(2)"},
      {"two nodes naming each other are left out", {node("1", "2", true), node("2", "1", true), node("3", "root", false)},
       "3(0)"},
  };
  for (const auto& c : cases) {
    manage::Catalog catalog;
    catalog.nodes = c.nodes;
    EXPECT_EQ(shape(manage::tree(catalog)), c.expected) << c.name;
  }
}

TEST(ManageTree, RecordKeysInOrderAndSpecialPlaylists) {
  manage::Catalog catalog;
  catalog.nodes = {node("100000", "root", false, 1), node("200000", "root", false), node("1000000", "404", false)};
  const auto records = manage::tree(catalog);
  // Stops the test here if a record is absent, as the indexing below would otherwise read past the
  // end.
  ASSERT_EQ(records.size(), 3u);
  // Compared as text, so a key that is moved, added or renamed fails even when the values are
  // right.
  EXPECT_EQ(records[0].dump(),
            R"({"id":"100000","name":"n","parent":"root","is_folder":false,"seq":0,"count":1,"total":1,)"
            R"("children":[],"special":true})");
  EXPECT_TRUE(records[1]["special"].get<bool>());
  // The id 1000000 begins with the digits of 100000, so this holds the mark to whole ids rather
  // than prefixes.
  EXPECT_FALSE(records[2]["special"].get<bool>());
  // A record placed at the top for want of its parent still reports the parent id it was given.
  EXPECT_EQ(records[2]["parent"], "404");
}

// Gives each test its own backup folder. Nothing is created up front: the journal folder appears
// with the first write, so a test can also ask for the history before it exists.
class JournalFolder : public ::testing::Test {
 protected:
  fs::path backup_dir() const { return temp_ / "rekordbox-backups"; }
  fs::path journals() const { return tessera::rbwrite::journal_dir(backup_dir()); }
  void write(const std::string& name, const std::string& text) const {
    fs::create_directories(journals());
    // The stream is a temporary, closed at the end of the statement, so the text is complete on
    // disk before the code under test reads it.
    std::ofstream(journals() / name, std::ios::binary) << text;
  }
  TempDir temp_;
};

// Builds a journal with one change and a fixed backup folder. The explicit array call keeps
// "changements" a list of one object; bare braces around a single key and value would turn into an
// object.
ordered_json journal(std::string kind, std::string state, ordered_json after, ordered_json before = ordered_json::object()) {
  return {{"type", std::move(kind)},
          {"etat", std::move(state)},
          {"sauvegarde", "/b/x"},
          {"avant", std::move(before)},
          {"apres", std::move(after)},
          {"changements", ordered_json::array({{{"table", "djmdPlaylist"}}})}};
}

TEST_F(JournalFolder, HistoryNewestStateFirstThenNameSkippingUnreadable) {
  EXPECT_TRUE(manage::batches(backup_dir()).empty());  // no folder yet
  // The dates in the names disagree with mtime_ns on purpose: this January journal carries the
  // greatest value, 300, and has to come before the March one with 100.
  write("20240101-100000-playlists.json", journal("playlists", "clos", {{"mtime_ns", 300}}).dump());
  write("20240301-100000-informations.json", journal("informations", "clos", {{"mtime_ns", 100}}).dump());
  // An empty "apres" falls back on "avant".
  write("20240201-100000-mytags.json", journal("mytags", "en cours", ordered_json::object(), {{"mtime_ns", 200}}).dump());
  // No fingerprint at all: 0, then by name, greatest first.
  write("20230101-090000-arborescence.json", ordered_json{{"type", "arborescence"}, {"etat", "clos"}}.dump());
  write("20230101-080000-arborescence.json", ordered_json{{"type", "arborescence"}, {"etat", "clos"}}.dump());
  // Three forms of unreadable journal: text cut short, an empty file, and an object that parses
  // but holds no fields. Each is skipped without hiding the readable ones.
  write("20240401-100000-broken.json", R"({"type": "pla)");
  write("20240402-100000-empty.json", "");
  write("20240403-100000-emptyobject.json", "{}");

  const auto entries = manage::batches(backup_dir());
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e["journal"]);
  // The order follows 300, 200, 100, then the two journals at 0, where the greater name, 090000,
  // comes before 080000.
  EXPECT_EQ(names, (std::vector<std::string>{"20240101-100000-playlists.json", "20240201-100000-mytags.json",
                                             "20240301-100000-informations.json", "20230101-090000-arborescence.json",
                                             "20230101-080000-arborescence.json"}));
  // written_at comes from the file name, not from mtime_ns; lines is the number of changes; seen
  // is null while the journal has no such key.
  EXPECT_EQ(entries[0].dump(),
            R"({"journal":"20240101-100000-playlists.json","type":"playlists","state":"clos","seen":null,)"
            R"("pending":false,"lines":1,"written_at":"2024-01-01T10:00:00","backup":"/b/x"})");
  EXPECT_TRUE(entries[1]["pending"].get<bool>());
  // Entry 3 was written with only a type and a state, so its missing change list counts as 0 and
  // its missing backup reads as an empty text.
  EXPECT_EQ(entries[3]["lines"], 0);
  EXPECT_EQ(entries[3]["backup"], "");
}

TEST_F(JournalFolder, SeenMarkIsShownAsItsTime) {
  auto record = journal("playlists", "clos", {{"mtime_ns", 1}});
  record[std::string(tessera::rbwrite::SEEN_KEY)] = "2024-05-01T10:00:00Z";
  write("20240101-100000-playlists.json", record.dump());
  EXPECT_EQ(manage::batches(backup_dir()).at(0)["seen"], "2024-05-01T10:00:00Z");
}

TEST(ManageHistory, WrittenAtReadsTheBackupStamp) {
  struct Case {
    std::string name, expected;
  };
  // The name is cut by position: eight characters, a hyphen, then six. Seven characters of date or
  // four of time give an empty text, and what follows the time, such as "-2-playlists", plays no
  // part. Digits are not required, as the last case shows: "abcdefgh" and "ijklmn" are split in
  // the same places.
  const std::vector<Case> cases{
      {"20240315-093012-playlists.json", "2024-03-15T09:30:12"},
      {"20240315-093012-2-playlists.json", "2024-03-15T09:30:12"},
      {"20240315-093012.json", "2024-03-15T09:30:12"},
      {"2024031-093012-playlists.json", ""},
      {"20240315-0930-playlists.json", ""},
      {"20240315", ""},
      {"abcdefgh-ijklmn-x.json", "abcd-ef-ghTij:kl:mn"},
  };
  for (const auto& c : cases) EXPECT_EQ(manage::written_at(c.name), c.expected) << c.name;
}

TEST(ManageHistory, LimitsPerKind) {
  // The folder does not exist, so these limits have to come out without anything being read from
  // it.
  const fs::path anywhere = "/nonexistent";
  EXPECT_EQ(manage::limit_for("suppression-playlist", anywhere), 1);
  EXPECT_EQ(manage::limit_for("retrait-collection", anywhere), 50);
  EXPECT_EQ(manage::limit_for("arborescence", anywhere), 10);
  for (const char* kind : {"playlists", "informations", "mytags", "ajout-morceaux"}) {
    EXPECT_EQ(manage::limit_for(kind, anywhere), 200) << kind;
  }
  // The three kinds checked singly and the four at 200 make seven, so a kind added to the table
  // fails here until it is covered above.
  EXPECT_EQ(manage::LIMITS.size(), 7u);
  // An unknown kind is an error, not a default limit.
  EXPECT_THROW(manage::limit_for("inconnu", anywhere), std::out_of_range);
}

TEST_F(JournalFolder, JournalPathRefusesEveryNameThatCouldLeadElsewhere) {
  write("20240101-100000-playlists.json", "{}");
  // This file does exist in the journal folder, so its refusal below comes from the ".." in its
  // name and not from absence. The folder "dir.json" does the same for a good name that is not a
  // file.
  write("a..b.json", "{}");
  fs::create_directories(journals() / "dir.json");
  std::ofstream(backup_dir().parent_path() / "outside.json") << "{}";
  EXPECT_EQ(manage::journal_path("20240101-100000-playlists.json", backup_dir()),
            journals() / "20240101-100000-playlists.json");
  for (const char* refused : {"", "../outside.json", "..\\outside.json", "sub/x.json", "a..b.json",
                              "20240101-100000-playlists", "missing.json", "dir.json"}) {
    EXPECT_FALSE(manage::journal_path(refused, backup_dir()).has_value()) << refused;
  }
}

// Tables are listed in the order of their first change. Alphabetical order would put djmdPlaylist
// first, but it comes second here with a count of 1 after 3.
TEST_F(JournalFolder, SummaryCountsTablesInFirstOrderAndRefusesBadJournals) {
  ordered_json record{{"type", "playlists"},
                      {"etat", "clos"},
                      {"sauvegarde", "/b/20240101-100000"},
                      {"changements",
                       {{{"table", "djmdSongPlaylist"}}, {{"table", "djmdPlaylist"}}, {{"table", "djmdSongPlaylist"}},
                        {{"table", "djmdSongPlaylist"}}}}};
  write("ok.json", record.dump());
  EXPECT_EQ(manage::journal_summary(journals() / "ok.json").dump(),
            R"({"type":"playlists","state":"clos","seen":null,)"
            R"("tables":{"djmdSongPlaylist":3,"djmdPlaylist":1},"backup":"/b/20240101-100000"})");

  // This one is valid JSON, yet a change without a table cannot be counted. The history skips what
  // it cannot read; the summary of one named journal throws instead.
  write("notable.json", R"({"changements": [{"ligne": 1}]})");
  write("notjson.json", "{");
  // The byte e9 alone is not valid UTF-8, so the file fails as text although its JSON structure is
  // complete.
  write("latin1.json", "{\"type\": \"\xe9\"}");
  for (const char* bad : {"notable.json", "notjson.json", "latin1.json", "missing.json"}) {
    EXPECT_THROW(manage::journal_summary(journals() / bad), manage::UnreadableJournal) << bad;
  }
}

}  // namespace
