// The playlist tree operations and their batch, on synthetic libraries: rows and ranks in
// master.db, the exact bytes of masterPlaylists6.xml, refusals, skips, creation ids, undo.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "api/edit_forms.hpp"
#include "rbops_entries_fixture.hpp"
#include "tessera/rbops/rbops_tree.hpp"
#include "formats/rekordbox/rbxml.hpp"
#include "tessera/rbops/rbops_internal.hpp"
#include "base/regex.hpp"

namespace {

namespace forms = api::edit_forms;

using batch_testing::BatchLibrary;
using batch_testing::ordered_json;
using entries_testing::message_of;
using entries_testing::target_of;
namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
namespace rbops = tessera::rbops;
namespace rbbatch = tessera::rbbatch;
namespace sql = base::sql;
namespace tree = tessera::rbops_tree;

// Added to refusals raised inside the batch, after which the work already done is dropped.
// Refusals found while reading the request do not carry it.
constexpr const char* kAbandoned = " Rien n'a été modifié.";
// Timestamp of the fixture's NODE lines: its default stamp 2024-03-01 10:00:00 UTC.
constexpr const char* kFixtureMillis = "1709287200000";

// Milliseconds since the epoch, the unit of the Timestamp attribute. Tests read it just before and
// just after an operation to bracket the time written in the file.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One NODE line exactly as it must stand in the file, with its four spaces, its attribute order
// and its line end. Ids are given in decimal and written in hexadecimal.
std::string node(const std::string& id, const std::string& parent, int attribute, const std::string& millis) {
  return "    <NODE Id=\"" + formats::rekordbox::rbxml::hex_id(id) + "\" ParentId=\"" + formats::rekordbox::rbxml::hex_id(parent) +
         "\" Attribute=\"" + std::to_string(attribute) + "\" Timestamp=\"" + millis +
         "\" Lib_Type=\"0\" CheckType=\"0\"/>\n";
}

// The whole file the fixture writes around these NODE lines.
std::string playlists_file(const std::vector<std::string>& nodes) {
  // The tests compare the whole text, so a change in the header, the spacing or a neighbouring
  // line fails as surely as a wrong NODE line.
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<MASTER_PLAYLIST Version=\"1.0.0\" AutomaticSync=\"0\">\n"
      "  <PRODUCT Name=\"rekordbox\" Version=\"6.8.5\" Company=\"AlphaTheta\"/>\n"
      "  <PLAYLISTS>\n";
  for (const auto& n : nodes) out += n;
  return out + "  </PLAYLISTS>\n</MASTER_PLAYLIST>\n";
}

// BatchLibrary's four lines: 10, 11, folder 20, 21 in 20.
std::vector<std::string> fixture_nodes() {
  // The order matters: tests replace element 0 when playlist 10 moves, and push new lines at the
  // end.
  return {node("10", "root", 0, kFixtureMillis), node("11", "root", 0, kFixtureMillis),
          node("20", "root", 1, kFixtureMillis), node("21", "20", 0, kFixtureMillis)};
}

// The Timestamp of a playlist's line, checked to lie within [from, to].
std::string written_millis(const std::string& xml, const std::string& id, std::int64_t from, std::int64_t to) {
  // The time of writing cannot be known beforehand. It is read back from the line and checked
  // against the bracket, then the caller puts it into the expected line, so that the rest can be
  // compared byte for byte.
  const auto line = formats::rekordbox::rbxml::node_line(xml, id);
  if (!line) {
    // ADD_FAILURE does not stop the test. The empty text returned gives an expected line that does
    // not match, and the comparison that follows shows the whole file.
    ADD_FAILURE() << "no line for " << id;
    return {};
  }
  // 11 is the length of the attribute name with its equals sign and opening quote. The value runs
  // from there to the next quote.
  const auto at = line->find("Timestamp=\"") + 11;
  const std::string millis = line->substr(at, line->find('"', at) - at);
  // Both ends are included, as an operation may finish within the millisecond in which it began.
  EXPECT_GE(std::stoll(millis), from);
  EXPECT_LE(std::stoll(millis), to);
  return millis;
}

// A live or marked djmdPlaylist row as the user's tree shows it.
struct Node {
  std::string name;
  std::string parent;
  std::int64_t seq;
  std::int64_t attribute;
  std::int64_t deleted;
  // Compares all five fields, so a test that compares whole maps also notices a sibling whose rank
  // or name changed by mistake.
  bool operator==(const Node&) const = default;
};
// GoogleTest finds this function because it is in the same namespace as Node, and uses it to print
// the fields when a comparison fails.
void PrintTo(const Node& n, std::ostream* os) {
  *os << "{" << n.name << ", parent " << n.parent << ", seq " << n.seq << ", attr " << n.attribute << ", del "
      << n.deleted << "}";
}

// Gives -1 for a Null or another type instead of throwing. No expected rank, attribute or flag is
// negative, so such a cell shows up as a plain difference.
std::int64_t as_int(const base::sql::Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  return -1;
}

// Reads deleted rows as well, so a playlist that should have disappeared cannot hide behind its
// mark.
std::map<std::string, Node> tree_rows(const BatchLibrary& lib) {
  auto db = lib.open();
  std::map<std::string, Node> out;
  for (const auto& r : db.query("SELECT ID, Name, ParentID, Seq, Attribute, rb_local_deleted FROM djmdPlaylist")) {
    out[rbops::cell_text(r[0])] = {rbops::cell_text(r[1]), rbops::cell_text(r[2]), as_int(r[3]), as_int(r[4]),
                                   as_int(r[5])};
  }
  return out;
}

// The tree before an operation: name, parent, rank, attribute, deletion flag. Tests copy it and
// change only what they expect to move, so untouched rows are checked too.
std::map<std::string, Node> fixture_rows() {
  return {{"10", {"Set", "root", 1, 0, 0}},
          {"11", {"Chill", "root", 2, 0, 0}},
          {"20", {"Dossier", "root", 3, 1, 0}},
          {"21", {"Dedans", "20", 1, 0, 0}}};
}

// Leaves out the folder and tracks keys, so it asks for an empty playlist. The parent is root
// unless given.
ordered_json create_op(const std::string& name, const std::string& parent = "root") {
  return {{"op", "create"}, {"name", name}, {"parent", parent}};
}
// The expected name is the one the user saw. When the row holds another, the rename is skipped as
// stale.
ordered_json rename_op(const std::string& id, const std::string& name, const std::string& expected) {
  return {{"op", "rename"}, {"playlist", id}, {"name", name}, {"expected_name", expected}};
}
// The expected parent plays the same part for a move: it must be the folder that holds the
// playlist when this operation's turn comes.
ordered_json move_op(const std::string& id, const std::string& parent, const std::string& expected) {
  return {{"op", "move"}, {"playlist", id}, {"parent", parent}, {"expected_parent", expected}};
}
ordered_json relist_op(const std::string& id) { return {{"op", "relist"}, {"playlist", id}}; }

// Without this, a batch accepts one operation, so tests with several must raise the limit.
tree::TreeOptions limit(std::int64_t n) { return tree::TreeOptions{.limit = n}; }

// ---------------------------------------------------------------------------
// Pure rules

TEST(TreeOpRefusal, FirstFailingRuleGivesTheText) {
  const std::string unknown(tree::kUnknownTreeOpRefusal), tracks(tree::kSetTracksRefusal),
      empty(tree::kEmptyNameRefusal), control(tree::kControlNameRefusal), malformed(tree::kMalformedTreeOpRefusal);
  ordered_json four_hundred = ordered_json::array();
  // Exactly 400 distinct ids, the largest list accepted. The copy below adds one more to cross the
  // boundary, and the ids are distinct so that the rule on repeats does not answer instead.
  for (int i = 1; i <= 400; ++i) four_hundred.push_back(std::to_string(i));
  ordered_json too_many = four_hundred;
  too_many.push_back("401");
  struct Case {
    std::string name;
    ordered_json op;
    std::optional<std::string> refusal;
  };
  // Each case breaks one rule, and a few show the order: the operation's name, then the tracks,
  // then the playlist's name, then the remaining fields. A rename with tracks and no name is
  // refused for its tracks. Surrounding white space goes before control characters are looked for,
  // so line ends around Set pass while one inside the name does not.
  const std::vector<Case> cases = {
      {"no op", {{"name", "x"}}, unknown},
      {"unknown op", {{"op", "delete"}, {"playlist", "10"}}, unknown},
      {"not an object", ordered_json::array({"create"}), unknown},
      {"tracks on a rename, before the name", {{"op", "rename"}, {"playlist", "10"}, {"tracks", {"1"}}}, tracks},
      {"tracks on a folder", {{"op", "create"}, {"name", "F"}, {"folder", true}, {"tracks", {"1"}}}, tracks},
      {"no track", {{"op", "create"}, {"name", "S"}, {"tracks", ordered_json::array()}}, tracks},
      {"401 tracks", {{"op", "create"}, {"name", "S"}, {"tracks", too_many}}, tracks},
      {"400 tracks pass", {{"op", "create"}, {"name", "S"}, {"tracks", four_hundred}}, std::nullopt},
      {"empty text", {{"op", "create"}, {"name", "S"}, {"tracks", {"1", ""}}}, tracks},
      {"a number", {{"op", "create"}, {"name", "S"}, {"tracks", {"1", 2}}}, tracks},
      {"a repeat", {{"op", "create"}, {"name", "S"}, {"tracks", {"1", "2", "1"}}}, tracks},
      {"tracks not a list", {{"op", "create"}, {"name", "S"}, {"tracks", "1"}}, tracks},
      {"blank name", {{"op", "create"}, {"name", "  \t "}}, empty},
      {"no name", {{"op", "rename"}, {"playlist", "10"}}, empty},
      {"name not a text", {{"op", "create"}, {"name", 12}}, empty},
      {"line break inside", {{"op", "create"}, {"name", "Set\ndu soir"}}, control},
      {"escape inside", {{"op", "rename"}, {"playlist", "10"}, {"name", "Set\x1b[31m"}}, control},
      {"not UTF-8", {{"op", "create"}, {"name", std::string("Caf\xe9")}}, control},
      {"surrounding line ends are white space", {{"op", "create"}, {"name", "\n Set \r\n"}}, std::nullopt},
      {"move without parent", {{"op", "move"}, {"playlist", "10"}}, malformed},
      {"relist without playlist", {{"op", "relist"}}, malformed},
      {"playlist a number", {{"op", "relist"}, {"playlist", 10}}, malformed},
      {"expected_parent null", {{"op", "move"}, {"playlist", "10"}, {"parent", "20"}, {"expected_parent", nullptr}},
       malformed},
      {"create with defaults", {{"op", "create"}, {"name", "S"}}, std::nullopt},
      {"move without expected_parent is judged inside",
       {{"op", "move"}, {"playlist", "10"}, {"parent", "20"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The JSON goes through forms::tree_op first. That conversion must let wrong types through to
    // the rule, or these cases would throw instead of giving a text.
    EXPECT_EQ(tree::tree_op_refusal(forms::tree_op(c.op)), c.refusal);
  }
}

TEST(NextSeq, LastPlusOneWithoutFillingGaps) {
  struct Case {
    std::vector<std::int64_t> seqs;
    std::int64_t expected;
  };
  // The result is the largest rank plus one, not the number of ranks plus one: 1, 2, 5 gives 6 and
  // not 4. The order of the input does not matter, and an empty folder starts at 1.
  const std::vector<Case> cases = {{{}, 1}, {{1}, 2}, {{1, 2, 5}, 6}, {{5, 2, 1}, 6}, {{0}, 1}};
  for (const auto& c : cases) EXPECT_EQ(tree::next_seq(c.seqs), c.expected);
}

TEST(IsInside, WalksUpAndEndsOnLoops) {
  // Each id points to its parent. X and Y point to each other, a loop that a walk towards root
  // would never leave by itself.
  const std::map<std::string, std::string> parents = {
      {"A", "root"}, {"B", "A"}, {"C", "B"}, {"D", "root"}, {"X", "Y"}, {"Y", "X"}};
  struct Case {
    std::string node;
    std::string folder;
    bool inside;
  };
  // The question is whether the destination folder is the node or lies below it. From C the walk
  // goes to B, then A, so A cannot move into C. From A it reaches root without meeting B. Starting
  // at X, it must stop when the loop comes round and answer no for A.
  const std::vector<Case> cases = {
      {"A", "A", true},   {"A", "B", true},     {"A", "C", true},  {"B", "A", false},
      {"A", "D", false},  {"A", "root", false}, {"A", "X", false}, {"X", "Y", true},
      {"Z", "Z", true},  // an id without parent entry is still itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node + " in " + c.folder);
    EXPECT_EQ(tree::is_inside(parents, c.node, c.folder), c.inside);
  }
}

// ---------------------------------------------------------------------------
// Create

TEST(TreeCreate, AddsRowsRanksAndLinesAndNothingElse) {
  BatchLibrary lib;
  lib.write();
  // Checks the helpers against the real fixture file first. Otherwise a wrong helper would look
  // like an error of the batch in the comparison at the end.
  ASSERT_EQ(lib.xml_before, playlists_file(fixture_nodes()));
  // The bracket opens before the batch and closes right after it, so each Timestamp it writes must
  // lie in between.
  const auto from = now_ms();
  const auto result = forms::edit_playlist_tree(
      ordered_json::array({create_op("  Nouveau set  "),
                           {{"op", "create"}, {"name", "Sous-dossier"}, {"parent", "20"}, {"folder", true}},
                           {{"op", "create"}, {"name", "Sélection"}, {"tracks", {"3", "1"}}, {"note", "gardée"}}}),
      limit(3), target_of(lib));
  const auto to = now_ms();

  // ASSERT rather than EXPECT, because the lines below index into this list.
  ASSERT_EQ(result["appliques"].size(), 3u);
  EXPECT_EQ(result["sautes"], ordered_json::array());
  EXPECT_EQ(result["dossiers"], ordered_json::array({"20", "root"}));
  // A key that the operation does not know comes back unchanged in the applied item.
  EXPECT_EQ(result["appliques"][2]["note"], "gardée");
  const std::string top = result["appliques"][0]["id"], folder = result["appliques"][1]["id"],
                    filled = result["appliques"][2]["id"];
  // The answer repeats the name as it was sent, with its spaces, while the row below holds the
  // trimmed one.
  EXPECT_EQ(result["appliques"][0]["name"], "  Nouveau set  ");

  auto expected_rows = fixture_rows();
  // Root ends at rank 3, so the first new playlist gets 4 and the third operation 5: it already
  // counts the row created earlier in the same batch. Folder 20 held one child, so the new folder
  // gets 2.
  expected_rows[top] = {"Nouveau set", "root", 4, 0, 0};
  expected_rows[folder] = {"Sous-dossier", "20", 2, 1, 0};
  expected_rows[filled] = {"Sélection", "root", 5, 0, 0};
  EXPECT_EQ(tree_rows(lib), expected_rows);
  // The entries follow the order of the given tracks, 3 then 1, numbered from 1.
  EXPECT_EQ(entries_testing::live_rows(lib, {filled})[0], entries_testing::numbered({"3", "1"}));

  // New ids are fresh (>= 300000) and the rows carry a version-4 UUID and no image.
  auto db = lib.open();
  for (const auto& id : {top, folder, filled}) {
    EXPECT_GE(std::stoll(id), 300000);
    const auto r = db.query("SELECT UUID, ImagePath, SmartList FROM djmdPlaylist WHERE ID = ?", {base::sql::Value(id)});
    // The fixed 4 opens the third group and 8, 9, a or b the fourth, as a version 4 UUID requires.
    EXPECT_TRUE(base::Regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
                    .contains(rbops::cell_text(r[0][0])));
    EXPECT_TRUE(std::holds_alternative<base::sql::Null>(r[0][1]));
    EXPECT_TRUE(std::holds_alternative<base::sql::Null>(r[0][2]));
  }

  const std::string xml = lib.read_xml();
  auto nodes = fixture_nodes();
  // New lines go at the end of the list in the order of the operations, even the one for a child
  // of folder 20. The parent is given by the attribute, not by the position.
  nodes.push_back(node(top, "root", 0, written_millis(xml, top, from, to)));
  nodes.push_back(node(folder, "20", 1, written_millis(xml, folder, from, to)));
  nodes.push_back(node(filled, "root", 0, written_millis(xml, filled, from, to)));
  EXPECT_EQ(xml, playlists_file(nodes));
}

// Through a plan of its own: the tree batch's closing check would refuse the gapped folder
// itself (its ranks do not follow each other before the batch either).
TEST(TreeCreate, FolderWithGapsGetsTheRankAfterTheLargest) {
  BatchLibrary lib;
  // Folder 20 now holds ranks 1, 2 and 5.
  lib.builder.add_playlist({.id = "22", .name = "Deux", .parent_id = "20", .seq = 2});
  lib.builder.add_playlist({.id = "23", .name = "Cinq", .parent_id = "20", .seq = 5});
  lib.write();
  std::string id;
  // The plan calls create directly and returns an outcome with the new file text and the record of
  // its one changed line. The id is kept in an outer variable, since it is drawn only while the
  // batch runs.
  const auto plan = [&](tessera::rbtx::Tx& tx) {
    const auto done = tree::detail::create(tx, forms::tree_op(create_op("Six", "20")), lib.xml_before, false);
    // EXPECT and not ASSERT: ASSERT returns without a value, which a lambda that gives back an
    // Outcome does not allow.
    EXPECT_FALSE(done.reason.has_value());
    id = done.id.value_or("");
    rbbatch::Outcome outcome;
    outcome.xml = done.xml;
    outcome.xml_ops = std::vector<tessera::rbdiff::XmlOp>{tessera::rbdiff::xml_op(id, lib.xml_before, *done.xml)};
    return outcome;
  };
  rbbatch::run(rbbatch::kKindTree, plan, lib.db(), lib.backups, lib.options());
  // The rank follows the largest, 5 + 1 = 6. The free places 3 and 4 stay free, and playlist 23 is
  // not renumbered.
  EXPECT_EQ(tree_rows(lib).at(id), (Node{"Six", "20", 6, 0, 0}));
  EXPECT_EQ(tree_rows(lib).at("23").seq, 5);
}

TEST(TreeCreate, UnusableDestinationsAreSkipped) {
  BatchLibrary lib;
  lib.builder.add_playlist({.id = "30", .name = "Supprimé", .attribute = 1, .deleted = true});
  lib.builder.add_playlist({.id = "100000", .name = "Interne", .attribute = 1, .in_xml = false});
  lib.write();
  // A plain playlist, a deleted folder, an internal folder and an unknown id. They are skipped
  // with one and the same reason.
  const std::vector<std::string> destinations = {"10", "30", "100000", "999"};
  ordered_json ops = ordered_json::array();
  for (const auto& d : destinations) ops.push_back(create_op("Nouveau", d));
  // Skipped operations count against the limit as well, since the size is judged before the batch
  // runs.
  const auto result = forms::edit_playlist_tree(ops, limit(4), target_of(lib));
  EXPECT_EQ(result["appliques"], ordered_json::array());
  ASSERT_EQ(result["sautes"].size(), destinations.size());
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    // The skipped items come in the order of the operations and keep their own fields, which lets
    // the caller tell which one failed.
    EXPECT_EQ(result["sautes"][i]["parent"], destinations[i]);
    EXPECT_EQ(result["sautes"][i]["raison"], tree::kFolderGoneReason);
  }
  EXPECT_EQ(result["sauvegarde"], "");  // a batch without change leaves nothing behind
  EXPECT_EQ(batch_testing::sha256_of(lib.db()), lib.db_sha_before);
  EXPECT_EQ(lib.read_xml(), lib.xml_before);
}

TEST(TreeCreate, ATrackGoneAbandonsTheWholeBatch) {
  BatchLibrary lib;
  lib.builder.add_track({.id = "5", .title = "Parti", .folder_path = "/m/parti.mp3", .deleted = true});
  lib.write();
  // 5 is a deleted track and 77 was never there; both count as gone.
  for (const std::string gone : {"5", "77"}) {
    SCOPED_TRACE(gone);
    const auto message = message_of<rbops::WriteRefused>([&] {
      // The rename in front is valid and would apply alone. It must disappear with the rest: a
      // missing track abandons the batch, where an unusable folder only skips one operation.
      forms::edit_playlist_tree(ordered_json::array({rename_op("10", "Autre", "Set"),
                                                     {{"op", "create"}, {"name", "S"}, {"tracks", {"1", gone}}}}),
                                limit(2), target_of(lib));
    });
    EXPECT_EQ(message, std::string(tree::kTrackLeftRefusal) + kAbandoned);
    EXPECT_EQ(batch_testing::sha256_of(lib.db()), lib.db_sha_before);
    EXPECT_EQ(lib.read_xml(), lib.xml_before);
  }
}

TEST(TreeCreate, CloudRowCarriesThePlaylistUuid) {
  BatchLibrary lib;
  lib.write();
  // The synthetic schema has no cloud filter table: the batch is abandoned, nothing written.
  EXPECT_EQ(message_of<rbops::WriteRefused>([&] {
              forms::edit_playlist_tree(ordered_json::array({create_op("Nuage")}), tree::TreeOptions{.cloud_row = true},
                                        target_of(lib));
            }),
            std::string("Table inconnue de la base Rekordbox : djmdCloudFilterPlaylist.") + kAbandoned);
  EXPECT_EQ(batch_testing::sha256_of(lib.db()), lib.db_sha_before);
  // From here the table exists, and the same creation that was just refused goes through on the
  // same library.
  lib.open().run(
      "CREATE TABLE djmdCloudFilterPlaylist (ID VARCHAR(255) PRIMARY KEY, PlaylistUUID VARCHAR(255), Seq INTEGER, "
      "ParentID VARCHAR(255), UUID VARCHAR(255), rb_data_status INTEGER DEFAULT 0, rb_local_data_status INTEGER "
      "DEFAULT 0, rb_local_deleted TINYINT(1) DEFAULT 0, rb_local_synced TINYINT(1) DEFAULT 0, usn BIGINT DEFAULT "
      "NULL, rb_local_usn BIGINT DEFAULT NULL, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL)");
  const auto result = forms::edit_playlist_tree(ordered_json::array({create_op("Nuage")}),
                                                tree::TreeOptions{.cloud_row = true}, target_of(lib));
  const std::string id = result["appliques"][0]["id"];
  auto db = lib.open();
  const auto uuid = *db.scalar("SELECT UUID FROM djmdPlaylist WHERE ID = ?", {base::sql::Value(id)});
  const auto rows = db.query(
      "SELECT PlaylistUUID, Seq, ParentID, UUID, rb_local_deleted FROM djmdCloudFilterPlaylist", {});
  ASSERT_EQ(rows.size(), 1u);
  // The cloud row points to its playlist by UUID, so this must be the very value stored in
  // djmdPlaylist.
  EXPECT_EQ(rows[0][0], uuid);
  EXPECT_EQ(rows[0][1], base::sql::Value(std::int64_t{0}));
  EXPECT_TRUE(std::holds_alternative<base::sql::Null>(rows[0][2]));
  // The row also has a UUID of its own. The same value in both columns would mean that one
  // identifier had been used for two things.
  EXPECT_NE(rows[0][3], uuid);
  EXPECT_EQ(rbops::cell_text(rows[0][3]).size(), 36u);
  EXPECT_EQ(rows[0][4], base::sql::Value(std::int64_t{0}));
}

// ---------------------------------------------------------------------------
// Without masterPlaylists6.xml

TEST(TreeBatch, WithoutTheFileOnlyTheDatabaseChanges) {
  BatchLibrary lib;
  lib.write();
  // Removed after write(), so the database is complete and only the file is absent.
  fs::remove(lib.xml());
  const auto result = forms::edit_playlist_tree(
      ordered_json::array({create_op("Hors liste"), move_op("10", "20", "root"), relist_op("11")}), limit(3),
      target_of(lib));
  ASSERT_EQ(result["appliques"].size(), 2u);
  // Creating and moving need only the database and still apply. Putting a line back makes no sense
  // without a file, so only the relist is skipped.
  ASSERT_EQ(result["sautes"].size(), 1u);
  EXPECT_EQ(result["sautes"][0]["raison"], tree::kNoXmlReason);
  // The batch must not create the file on its own.
  EXPECT_FALSE(fs::exists(lib.xml()));
  const std::string id = result["appliques"][0]["id"];
  auto expected_rows = fixture_rows();
  // The creation comes first and takes rank 4 in root. Then 10 leaves for folder 20, where it
  // follows 21 at rank 2, and root closes up: 11 becomes 1, 20 becomes 2 and the new playlist 3.
  expected_rows["10"] = {"Set", "20", 2, 0, 0};
  expected_rows["11"].seq = 1;
  expected_rows["20"].seq = 2;
  expected_rows[id] = {"Hors liste", "root", 3, 0, 0};
  EXPECT_EQ(tree_rows(lib), expected_rows);
  const auto journal = BatchLibrary::read_journal(result["journal"].get<std::string>());
  EXPECT_EQ(journal["xml"], ordered_json::array());
}

// ---------------------------------------------------------------------------
// Rename

TEST(TreeRename, AppliesOrSkipsAndNeverTouchesTheFile) {
  BatchLibrary lib;
  lib.builder.add_playlist({.id = "100000", .name = "Interne", .in_xml = false});
  lib.write();
  // Only the first rename applies. The others show a name that has changed, no expected name at
  // all, a name that is the same once trimmed, an internal playlist and an unknown one.
  const auto result =
      forms::edit_playlist_tree(ordered_json::array({rename_op("10", " Set du soir ", "Set"),
                                                     rename_op("11", "Autre", "Ancien nom"),
                                                     {{"op", "rename"}, {"playlist", "21"}, {"name", "Sans attente"}},
                                                     rename_op("20", " Dossier ", "Dossier"),
                                                     rename_op("100000", "Pirate", "Interne"),
                                                     rename_op("999", "Fantôme", "Fantôme")}),
                                limit(6), target_of(lib));
  ASSERT_EQ(result["appliques"].size(), 1u);
  EXPECT_EQ(result["appliques"][0]["id"], "10");
  EXPECT_EQ(result["dossiers"], ordered_json::array({"root"}));
  // A missing expected name is treated as stale, like a wrong one: a rename never applies without
  // saying what it replaces.
  const std::vector<std::string> reasons = {std::string(rbops::STALE), std::string(rbops::STALE),
                                            std::string(tree::kSameNameReason),
                                            std::string(rbops::kSpecialPlaylistRefusal),
                                            std::string(rbops::kPlaylistGoneRefusal)};
  ASSERT_EQ(result["sautes"].size(), reasons.size());
  for (std::size_t i = 0; i < reasons.size(); ++i) EXPECT_EQ(result["sautes"][i]["raison"], reasons[i]);

  auto expected_rows = fixture_rows();
  expected_rows["10"].name = "Set du soir";
  // The internal playlist was added without a rank and stands behind the three of the fixture. The
  // refused rename must leave it as it was.
  expected_rows["100000"] = {"Interne", "root", 4, 0, 0};
  EXPECT_EQ(tree_rows(lib), expected_rows);
  // A NODE line holds no name, so a rename has nothing to change in the file.
  EXPECT_EQ(lib.read_xml(), lib.xml_before);
  const auto journal = BatchLibrary::read_journal(result["journal"].get<std::string>());
  EXPECT_EQ(journal["xml"], ordered_json::array());
}

// ---------------------------------------------------------------------------
// Move

TEST(TreeMove, IntoAFolderClosesTheGapAndRewritesOneLine) {
  BatchLibrary lib;
  lib.write();
  const auto from = now_ms();
  // Default options are enough, as the batch holds a single operation.
  const auto result = forms::edit_playlist_tree(ordered_json::array({move_op("10", "20", "root")}), {}, target_of(lib));
  const auto to = now_ms();
  EXPECT_EQ(result["appliques"][0]["id"], "10");
  // Both folders are named, the one that received the playlist and the one that lost it, because
  // ranks changed in each.
  EXPECT_EQ(result["dossiers"], ordered_json::array({"20", "root"}));
  auto expected_rows = fixture_rows();
  // 10 goes behind 21 at rank 2. In root, 11 moves from 2 to 1 and 20 from 3 to 2.
  expected_rows["10"] = {"Set", "20", 2, 0, 0};
  expected_rows["11"].seq = 1;
  expected_rows["20"].seq = 2;
  EXPECT_EQ(tree_rows(lib), expected_rows);

  const std::string xml = lib.read_xml();
  auto nodes = fixture_nodes();
  // The line is rewritten where it stands, with a new parent and time, and does not go to the end
  // of the list.
  nodes[0] = node("10", "20", 0, written_millis(xml, "10", from, to));
  EXPECT_EQ(xml, playlists_file(nodes));
  const auto journal = BatchLibrary::read_journal(result["journal"].get<std::string>());
  // Three rows changed in the database but one line in the file: 11 and 20 changed only their
  // rank, which a NODE line does not carry.
  ASSERT_EQ(journal["xml"].size(), 1u);
  EXPECT_EQ(journal["xml"][0]["playlist"], "10");
  // Old and new are kept as whole lines with their indent and line end, which lets an undo put
  // back the exact bytes.
  EXPECT_EQ(journal["xml"][0]["avant"], fixture_nodes()[0]);
  EXPECT_EQ(journal["xml"][0]["apres"], nodes[0]);
}

TEST(TreeMove, CyclesStaleAndUnusableAreSkipped) {
  BatchLibrary lib;
  // A chain of folders, 31 in 30 and 32 in 31, with playlist 33 at the bottom. 33 is in the
  // database but has no line in the file.
  lib.builder.add_playlist({.id = "30", .name = "A", .attribute = 1, .seq = 4});
  lib.builder.add_playlist({.id = "31", .name = "B", .parent_id = "30", .attribute = 1, .seq = 1});
  lib.builder.add_playlist({.id = "32", .name = "C", .parent_id = "31", .attribute = 1, .seq = 1});
  lib.builder.add_playlist({.id = "33", .name = "Perdue", .parent_id = "32", .seq = 1, .in_xml = false});
  lib.write();
  struct Case {
    ordered_json op;
    std::string reason;
  };
  const std::string cycle(tree::kCycleReason);
  // 30 may go neither into itself nor into a folder below it. Moving 21 to 20, where it already
  // is, gives two reasons: the same folder when the expected parent is right, stale when it is
  // wrong. 33 cannot move because there is no line to rewrite.
  const std::vector<Case> cases = {
      {move_op("30", "31", "root"), cycle},
      {move_op("30", "32", "root"), cycle},
      {move_op("30", "30", "root"), cycle},
      {move_op("21", "20", "20"), std::string(tree::kSameFolderReason)},
      {move_op("21", "20", "root"), std::string(rbops::STALE)},  // stale before "already there"
      {{{"op", "move"}, {"playlist", "11"}, {"parent", "20"}}, std::string(rbops::STALE)},
      {move_op("11", "10", "root"), std::string(tree::kFolderGoneReason)},
      {move_op("33", "root", "32"), std::string(tree::kNotListedReason)},
  };
  ordered_json ops = ordered_json::array();
  for (const auto& c : cases) ops.push_back(c.op);
  // The operations share one batch. As none applies, each one is judged against the same tree, and
  // the cases do not affect one another.
  const auto result = forms::edit_playlist_tree(ops, limit(8), target_of(lib));
  EXPECT_EQ(result["appliques"], ordered_json::array());
  ASSERT_EQ(result["sautes"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].op.dump());
    EXPECT_EQ(result["sautes"][i]["raison"], cases[i].reason);
  }
  EXPECT_EQ(batch_testing::sha256_of(lib.db()), lib.db_sha_before);
  EXPECT_EQ(lib.read_xml(), lib.xml_before);
}

TEST(TreeMove, UpToTheGrandparentAndOutOfTheMiddleKeepsRanksConsecutive) {
  BatchLibrary lib;
  lib.builder.add_playlist({.id = "40", .name = "Quatre", .attribute = 1, .seq = 4});
  // Folder 40 gets playlists 41 to 44 at ranks 1 to 4, and below them folder 50 at rank 5 with 51
  // inside.
  for (int i = 1; i <= 4; ++i) {
    lib.builder.add_playlist(
        {.id = std::to_string(40 + i), .name = "P" + std::to_string(i), .parent_id = "40", .seq = i});
  }
  lib.builder.add_playlist({.id = "50", .name = "Sous", .parent_id = "40", .attribute = 1, .seq = 5});
  lib.builder.add_playlist({.id = "51", .name = "Profonde", .parent_id = "50", .seq = 1});
  lib.write();
  const auto result = forms::edit_playlist_tree(
      ordered_json::array({move_op("42", "root", "40"), move_op("51", "40", "50")}), limit(2), target_of(lib));
  ASSERT_EQ(result["appliques"].size(), 2u);
  // 50 is listed although it is now empty, since it lost its only child.
  EXPECT_EQ(result["dossiers"], ordered_json::array({"40", "50", "root"}));
  const auto rows = tree_rows(lib);
  // Taking 42 out of the middle brings 43 from 3 to 2, 44 from 4 to 3 and 50 from 5 to 4.
  EXPECT_EQ(rows.at("41").seq, 1);
  EXPECT_EQ(rows.at("43").seq, 2);
  EXPECT_EQ(rows.at("44").seq, 3);
  EXPECT_EQ(rows.at("50").seq, 4);
  // The second move sees the result of the first. With 42 gone, the largest rank in 40 is 4, so 51
  // gets 5 and not 6.
  EXPECT_EQ(rows.at("51"), (Node{"Profonde", "40", 5, 0, 0}));
  // Root held 10, 11, 20 and 40, so 42 comes fifth.
  EXPECT_EQ(rows.at("42"), (Node{"P2", "root", 5, 0, 0}));
}

TEST(TreeMove, TwoMovesOfOnePlaylistGiveOneRecordAndPassTheCheck) {
  BatchLibrary lib;
  lib.write();
  const auto from = now_ms();
  // The second move expects folder 20 as parent, where the first one put the playlist. Expected
  // values are compared with the state inside the batch, not with the state before it.
  const auto result = forms::edit_playlist_tree(
      ordered_json::array({move_op("10", "20", "root"), move_op("10", "root", "20")}), limit(2), target_of(lib));
  const auto to = now_ms();
  ASSERT_EQ(result["appliques"].size(), 2u);
  auto expected_rows = fixture_rows();
  // The playlist returns to root but not to its old rank: 11 and 20 closed up to 1 and 2, so it
  // comes back as third.
  expected_rows["10"] = {"Set", "root", 3, 0, 0};
  expected_rows["11"].seq = 1;
  expected_rows["20"].seq = 2;
  EXPECT_EQ(tree_rows(lib), expected_rows);
  const std::string xml = lib.read_xml();
  auto nodes = fixture_nodes();
  // The parent is root again, so only the time differs from the fixture's line.
  nodes[0] = node("10", "root", 0, written_millis(xml, "10", from, to));
  EXPECT_EQ(xml, playlists_file(nodes));
  const auto journal = BatchLibrary::read_journal(result["journal"].get<std::string>());
  // The two rewrites are merged into one record, from the line before the batch to the line after
  // it. The state in between, under folder 20, is not recorded.
  ASSERT_EQ(journal["xml"].size(), 1u);
  EXPECT_EQ(journal["xml"][0]["avant"], fixture_nodes()[0]);
  EXPECT_EQ(journal["xml"][0]["apres"], nodes[0]);
}

// ---------------------------------------------------------------------------
// Relist

TEST(TreeRelist, PutsBackMissingLinesAndRefusesInternalOnes) {
  BatchLibrary lib;
  lib.builder.add_playlist({.id = "60", .name = "Oubliée", .parent_id = "20", .seq = 2, .in_xml = false});
  lib.builder.add_playlist(
      {.id = "61", .name = "Sans parent", .seq = 4, .in_xml = false, .extra = {{"ParentID", base::sql::Value(std::string())}}});
  lib.builder.add_playlist({.id = "100000", .name = "Interne", .attribute = 1, .seq = 5, .in_xml = false});
  // 62 is deleted, and 63 has an attribute that is none of the usual kinds. Neither may come back
  // into the file, but for different reasons.
  lib.builder.add_playlist({.id = "62", .name = "Partie", .deleted = true, .in_xml = false});
  lib.builder.add_playlist({.id = "63", .name = "Bizarre", .attribute = 7, .seq = 6, .in_xml = false});
  lib.write();
  const auto from = now_ms();
  // Two of the seven apply. 10 already has its line, 100000 is internal, and 62 and 999 share one
  // reason, as a deleted row and an unknown one are equally gone.
  const auto result = forms::edit_playlist_tree(
      ordered_json::array({relist_op("60"), relist_op("61"), relist_op("10"), relist_op("100000"), relist_op("62"),
                           relist_op("63"), relist_op("999")}),
      limit(7), target_of(lib));
  const auto to = now_ms();
  ASSERT_EQ(result["appliques"].size(), 2u);
  const std::vector<std::string> reasons = {
      std::string(tree::kAlreadyListedReason), std::string(rbops::kSpecialPlaylistRefusal),
      std::string(tree::kRelistGoneReason), std::string(rbops::kNotOrdinaryRefusal),
      std::string(tree::kRelistGoneReason)};
  ASSERT_EQ(result["sautes"].size(), reasons.size());
  for (std::size_t i = 0; i < reasons.size(); ++i) EXPECT_EQ(result["sautes"][i]["raison"], reasons[i]);

  const std::string xml = lib.read_xml();
  auto nodes = fixture_nodes();
  // The line takes its parent and attribute from the database row and goes to the end of the list.
  nodes.push_back(node("60", "20", 0, written_millis(xml, "60", from, to)));
  nodes.push_back(node("61", "root", 0, written_millis(xml, "61", from, to)));
  EXPECT_EQ(xml, playlists_file(nodes));
  // A relist changes no visible column, yet it renews updated_at on the row it applies to. The two
  // skipped playlists below keep the fixture's stamp.
  EXPECT_NE(lib.cell("djmdPlaylist", "60", "updated_at"), base::sql::Value(std::string(rb::kDefaultStamp)));
  EXPECT_EQ(lib.cell("djmdPlaylist", "10", "updated_at"), base::sql::Value(std::string(rb::kDefaultStamp)));
  EXPECT_EQ(lib.cell("djmdPlaylist", "100000", "updated_at"), base::sql::Value(std::string(rb::kDefaultStamp)));
}

// ---------------------------------------------------------------------------
// The batch: refusals before it, creation ids, verification, undo

TEST(TreeBatch, RefusalsBeforeTheBatchLeaveNoBackup) {
  BatchLibrary lib;
  lib.write();
  ordered_json eleven = ordered_json::array();
  // One more than the hard ceiling of 10.
  for (int i = 0; i < 11; ++i) eleven.push_back(create_op("S" + std::to_string(i)));
  struct Case {
    std::string name;
    ordered_json ops;
    std::int64_t limit;
    std::string refusal;
  };
  // None of these texts ends with the sentence about nothing being modified, since they come
  // before the batch starts. A limit of 11 is refused even for one operation, and one bad name
  // refuses the valid creations around it instead of being skipped.
  const std::vector<Case> cases = {
      {"two with the default limit", ordered_json::array({create_op("A"), create_op("B")}), 1,
       "Ce lot compte 2 playlists : le plafond est de 1."},
      {"eleven with limit 10", eleven, 10, "Ce lot compte 11 playlists : le plafond est de 10."},
      {"limit 11", ordered_json::array({create_op("A")}), 11, "Un lot ne dépasse jamais 10 playlists."},
      {"one malformed among valid ones",
       ordered_json::array({create_op("A"), {{"op", "create"}, {"name", " "}}, create_op("B")}), 3,
       std::string(tree::kEmptyNameRefusal)},
      {"a control character", ordered_json::array({rename_op("10", "Set\tdu soir", "Set")}), 1,
       std::string(tree::kControlNameRefusal)},
      {"not a list", ordered_json::object(), 1, std::string(tree::kMalformedTreeOpRefusal)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        message_of<rbops::WriteRefused>([&] { forms::edit_playlist_tree(c.ops, limit(c.limit), target_of(lib)); }),
        c.refusal);
  }
  // No backup and no journal: the request is refused before either is made.
  EXPECT_TRUE(lib.backup_names().empty());
  EXPECT_TRUE(lib.journal_names().empty());
  EXPECT_EQ(batch_testing::sha256_of(lib.db()), lib.db_sha_before);
}

TEST(TreeBatch, ACreationIdCreatesAtMostOnce) {
  BatchLibrary lib;
  lib.write();
  const std::string creation = "5b1e7f0c-93a2-4c55-8e1d-1f0a2b3c4d5e";
  // The caller chooses this id and sends it again when it does not know whether its first request
  // went through.
  const tree::TreeOptions options{.creation_uuid = creation};
  const auto first =
      forms::edit_playlist_tree(ordered_json::array({create_op("Set du téléphone")}), options, target_of(lib));
  ASSERT_EQ(first["appliques"].size(), 1u);
  const std::string id = first["appliques"][0]["id"];
  // The state after the first call becomes the reference. The second call must leave both files
  // exactly like this.
  const std::string xml_after_first = lib.read_xml();
  const std::string sha_after_first = batch_testing::sha256_of(lib.db());

  // The same request again creates nothing. It answers with the id of the playlist made the first
  // time, and the empty backup path shows that nothing was written.
  const auto second =
      forms::edit_playlist_tree(ordered_json::array({create_op("Set du téléphone")}), options, target_of(lib));
  EXPECT_EQ(second["appliques"], ordered_json::array());
  EXPECT_EQ(second["sautes"], ordered_json::array());
  EXPECT_EQ(second["dossiers"], ordered_json::array());
  EXPECT_EQ(second["deja_cree"], id);
  EXPECT_EQ(second["sauvegarde"], "");
  EXPECT_EQ(batch_testing::sha256_of(lib.db()), sha_after_first);
  EXPECT_EQ(lib.read_xml(), xml_after_first);
  {
    auto db = lib.open();
    // The creation id is stored as the UUID of the playlist, which is how a repeated request is
    // recognised.
    EXPECT_EQ(*db.scalar("SELECT count(*) FROM djmdPlaylist WHERE UUID = ?", {base::sql::Value(creation)}),
              base::sql::Value(std::int64_t{1}));
  }

  // Reserved to one create.
  for (const auto& ops : {ordered_json::array({create_op("A"), create_op("B")}),
                          ordered_json::array({rename_op("10", "Autre", "Set")})}) {
    // The limit is 2 so that the size rule cannot answer first. Two creations could not share one
    // id, and a rename creates nothing.
    EXPECT_EQ(message_of<rbops::WriteRefused>([&] {
                forms::edit_playlist_tree(ops, tree::TreeOptions{.limit = 2, .creation_uuid = creation},
                                          target_of(lib));
              }),
              std::string(tree::kCreationIdSingleRefusal) + kAbandoned);
  }

  // Deleted in rekordbox: never created again under this id.
  lib.open().run("UPDATE djmdPlaylist SET rb_local_deleted = 1 WHERE ID = ?", {base::sql::Value(id)});
  // The deleted row still holds the UUID. The id is therefore known but spent, and a late repeat
  // of the request cannot bring back a playlist the user has removed.
  EXPECT_EQ(message_of<rbops::WriteRefused>([&] {
              forms::edit_playlist_tree(ordered_json::array({create_op("Set du téléphone")}), options, target_of(lib));
            }),
            std::string(tree::kCreationIdSpentRefusal) + kAbandoned);
}

TEST(TreeBatch, StaleRenameThenValidMoveAppliesTheMove) {
  BatchLibrary lib;
  lib.write();
  // A stale operation is only skipped. The one behind it is judged on its own and still applies.
  const auto result = forms::edit_playlist_tree(
      ordered_json::array({rename_op("11", "Autre", "Pas ça"), move_op("11", "20", "root")}), limit(2), target_of(lib));
  ASSERT_EQ(result["sautes"].size(), 1u);
  EXPECT_EQ(result["sautes"][0]["op"], "rename");
  EXPECT_EQ(result["sautes"][0]["raison"], rbops::STALE);
  ASSERT_EQ(result["appliques"].size(), 1u);
  EXPECT_EQ(result["appliques"][0]["op"], "move");
  // The name is still Chill, as the rename did not go through, and rank 2 follows 21 in folder 20.
  EXPECT_EQ(tree_rows(lib).at("11"), (Node{"Chill", "20", 2, 0, 0}));
}

TEST(CheckTree, RanksMustFollowEachOther) {
  BatchLibrary lib;
  lib.builder.add_playlist({.id = "70", .name = "Bon", .attribute = 1, .seq = 4});
  // Ranks 2, 3, 4: they follow each other but do not start at 1, and that must pass.
  for (int i = 2; i <= 4; ++i) {
    lib.builder.add_playlist({.id = std::to_string(70 + i), .name = "B", .parent_id = "70", .seq = i});
  }
  // 80 has a gap, 1 then 3. 90 has the rank 2 twice. 95 is empty and so has nothing that could be
  // wrong.
  lib.builder.add_playlist({.id = "80", .name = "Troué", .attribute = 1, .seq = 5});
  lib.builder.add_playlist({.id = "81", .name = "T1", .parent_id = "80", .seq = 1});
  lib.builder.add_playlist({.id = "83", .name = "T3", .parent_id = "80", .seq = 3});
  lib.builder.add_playlist({.id = "90", .name = "Double", .attribute = 1, .seq = 6});
  lib.builder.add_playlist({.id = "91", .name = "D1", .parent_id = "90", .seq = 1});
  lib.builder.add_playlist({.id = "92", .name = "D2", .parent_id = "90", .seq = 2});
  lib.builder.add_playlist({.id = "93", .name = "D2bis", .parent_id = "90", .seq = 2});
  lib.builder.add_playlist({.id = "95", .name = "Vide", .attribute = 1, .seq = 7});
  lib.write();
  auto db = lib.open();
  struct Case {
    std::string folder;
    bool passes;
  };
  // Root passes too, as the folders added here take ranks 4 to 7 behind the fixture's three.
  for (const Case& c : std::vector<Case>{{"70", true}, {"80", false}, {"90", false}, {"95", true}, {"root", true}}) {
    SCOPED_TRACE(c.folder);
    if (c.passes) {
      // An empty list of applied operations leaves only the rank check.
      EXPECT_NO_THROW(tree::detail::check_tree(db, {c.folder}, {}));
    } else {
      EXPECT_EQ(message_of<rbops::Mismatch>([&] { tree::detail::check_tree(db, {c.folder}, {}); }),
                tree::kRanksCheckFailed);
    }
  }
  // An applied item whose row holds another name or folder fails.
  std::vector<tree::detail::AppliedTreeOp> renamed{
      {"10", forms::tree_op({{"op", "rename"}, {"playlist", "10"}, {"name", " Set "}})}};
  // The expected name is trimmed before it is compared, so Set with spaces around it matches the
  // stored Set. No folder is given, which leaves the ranks out of this check.
  EXPECT_NO_THROW(tree::detail::check_tree(db, {}, renamed));
  // The row still says Set, so an operation that claims another name is caught, with a text of its
  // own and not the one for ranks.
  renamed[0].op.name = std::string("Autre");
  EXPECT_EQ(message_of<rbops::Mismatch>([&] { tree::detail::check_tree(db, {}, renamed); }), tree::kTreeCheckFailed);
}

TEST(TreeBatch, UndoPutsRowsAndLinesBack) {
  BatchLibrary lib;
  lib.write();
  const auto before = tree_rows(lib);
  // One creation, one move and one rename, so the undo has to remove a row, restore ranks in two
  // folders, put back a name and repair the file.
  const auto done =
      forms::edit_playlist_tree(ordered_json::array({create_op("Éphémère", "20"), move_op("10", "20", "root"),
                                                     rename_op("11", "Calme", "Chill")}),
                                limit(3), target_of(lib));
  ASSERT_EQ(done["appliques"].size(), 3u);
  const std::string created = done["appliques"][0]["id"];
  // Makes sure the batch did change the file; otherwise the last comparison would hold without any
  // undo.
  EXPECT_NE(lib.read_xml(), lib.xml_before);

  const auto undone = rbbatch::undo(done["journal"].get<std::string>(), lib.db(), lib.backups, lib.world);
  EXPECT_EQ(undone["sautes"], ordered_json::array());
  EXPECT_EQ(tree_rows(lib), before);  // the created row is gone, the others hold their old values
  // Byte for byte, so the moved line has its old Timestamp back and the created line is gone.
  EXPECT_EQ(lib.read_xml(), lib.xml_before);
}

}  // namespace
