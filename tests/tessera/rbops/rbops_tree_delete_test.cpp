// Deletion of a playlist or folder subtree, on synthetic libraries: rows removed or marked,
// entries gone, tracks kept, sibling ranks closed, masterPlaylists6.xml untouched, refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "api/edit_forms.hpp"
#include "rbops_entries_fixture.hpp"
#include "tessera/rbops/rbops_tree.hpp"
#include "tessera/rbops/rbops_internal.hpp"

namespace {

namespace forms = api::edit_forms;

using batch_testing::BatchLibrary;
using batch_testing::ordered_json;
using entries_testing::message_of;
using entries_testing::target_of;
namespace rbops = tessera::rbops;
namespace rbbatch = tessera::rbbatch;
namespace sql = base::sql;
namespace tree = tessera::rbops_tree;

// Follows a refusal raised once the batch has begun. Refusals of the request's own form come
// without it, as the last two refusal cases show. The leading space joins the two sentences.
constexpr const char* kAbandoned = " Rien n'a été modifié.";

// Opens its own connection on each call, so it sees what the operation has committed. The query
// must return one integer, as count(*) does; std::get throws on another type.
std::int64_t count(const BatchLibrary& lib, const std::string& sql_text, const std::vector<base::sql::Value>& params = {}) {
  auto db = lib.open();
  return std::get<std::int64_t>(*db.scalar(sql_text, params));
}

// ID -> (ParentID, Seq, rb_local_deleted) of every djmdPlaylist row.
std::map<std::string, std::tuple<std::string, std::int64_t, std::int64_t>> playlist_rows(const BatchLibrary& lib) {
  auto db = lib.open();
  std::map<std::string, std::tuple<std::string, std::int64_t, std::int64_t>> out;
  // Marked rows are read too. An id absent from the map was therefore really removed, while a
  // marked one is still there with 1 as its last value.
  for (const auto& r : db.query("SELECT ID, ParentID, Seq, rb_local_deleted FROM djmdPlaylist")) {
    out[rbops::cell_text(r[0])] = {rbops::cell_text(r[1]), std::get<std::int64_t>(r[2]),
                                   std::get<std::int64_t>(r[3])};
  }
  return out;
}

// BatchLibrary plus, in folder 20: playlist 22 "Deux" (track 4), folder 23 holding
// playlist 24 (tracks 2, 2), and a cloud filter row for playlist 10.
class DeletionLibrary : public BatchLibrary {
 public:
  // The additions go through the builder, so they reach the database only when the test calls
  // write(). A test can still add its own playlists between construction and write().
  DeletionLibrary() {
    builder.add_playlist({.id = "22", .name = "Deux", .parent_id = "20", .seq = 2});
    builder.add_playlist({.id = "23", .name = "Sous", .parent_id = "20", .attribute = 1, .seq = 3});
    builder.add_playlist({.id = "24", .name = "Profonde", .parent_id = "23", .seq = 1});
    builder.add_entry({.playlist_id = "22", .content_id = "4", .track_no = 1, .id = "221"});
    // The same track stands twice in playlist 24, so a content comparison that dropped repeats
    // would not match.
    builder.add_entry({.playlist_id = "24", .content_id = "2", .track_no = 1, .id = "241"});
    builder.add_entry({.playlist_id = "24", .content_id = "2", .track_no = 2, .id = "242"});
    builder.add_entry({.playlist_id = "21", .content_id = "1", .track_no = 1, .id = "211"});
  }
  // The cloud filter table is missing from the synthetic schema; libraries that used the
  // cloud have it.
  void add_cloud_filter(const std::string& playlist) {
    // Needs the database on disk, so write() must have run first.
    auto db = open();
    db.run(
        "CREATE TABLE IF NOT EXISTS djmdCloudFilterPlaylist (ID VARCHAR(255) PRIMARY KEY, PlaylistUUID "
        "VARCHAR(255), Seq INTEGER, ParentID VARCHAR(255), UUID VARCHAR(255), rb_data_status INTEGER DEFAULT 0, "
        "rb_local_data_status INTEGER DEFAULT 0, rb_local_deleted TINYINT(1) DEFAULT 0, rb_local_synced TINYINT(1) "
        "DEFAULT 0, usn BIGINT DEFAULT NULL, rb_local_usn BIGINT DEFAULT NULL, created_at DATETIME NOT NULL, "
        "updated_at DATETIME NOT NULL)");
    // The filter row is tied to its playlist by PlaylistUUID, copied from the playlist's own row,
    // and not by ID. Its id is the playlist's with a c in front, c10 for playlist 10. An unknown
    // playlist inserts nothing.
    db.run(
        "INSERT INTO djmdCloudFilterPlaylist (ID, PlaylistUUID, Seq, UUID, created_at, updated_at) SELECT 'c' || ID, "
        "UUID, 0, 'u' || ID, created_at, updated_at FROM djmdPlaylist WHERE ID = ?",
        {base::sql::Value(playlist)});
    // The table and row just added changed the file, so the reference hash is taken again. The
    // this-> is needed because the local connection hides the method of the same name.
    db_sha_before = batch_testing::sha256_of(this->db());
  }
};

ordered_json folder_content() {
  // The content the user is supposed to have seen under folder 20: every node of the subtree with
  // its track ids in order. Folders need an explicit empty array, since empty braces would give a
  // JSON null.
  return {{"20", ordered_json::array()}, {"21", {"1"}}, {"22", {"4"}}, {"23", ordered_json::array()},
          {"24", {"2", "2"}}};
}

TEST(DeletePlaylist, APlaylistWithItsEntriesAndCloudRowGoesAndSiblingsMoveUp) {
  DeletionLibrary lib;
  lib.write();
  lib.add_cloud_filter("10");
  // The second argument repeats the tracks in the order the user saw them. A plain playlist needs
  // no confirmation, so false is enough here.
  const auto result = forms::delete_playlist("10", {{"10", {"1", "2", "3"}}}, false, target_of(lib));

  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  // ordered_json keeps insertion order, so this fixes the order of the keys in the answer as well
  // as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"appliques", "sautes", "supprimees", "dossiers", "vivants", "sauvegarde",
                                            "journal"}));
  EXPECT_EQ(result["appliques"],
            ordered_json::array({{{"playlist", "10"}, {"contenu", {{"10", {"1", "2", "3"}}}}}}));
  EXPECT_EQ(result["sautes"], ordered_json::array());
  EXPECT_EQ(result["supprimees"], ordered_json::array({"10"}));
  EXPECT_EQ(result["dossiers"], ordered_json::array({"root"}));
  // The same 4 as the live djmdContent rows counted further down: deleting a playlist takes no
  // track with it.
  EXPECT_EQ(result["vivants"], 4);

  const auto rows = playlist_rows(lib);
  EXPECT_EQ(rows.count("10"), 0u);  // never synced: removed, not marked
  // The gap left by rank 1 is closed: 11 goes from 2 to 1 and 20 from 3 to 2.
  EXPECT_EQ(rows.at("11"), std::make_tuple(std::string("root"), std::int64_t{1}, std::int64_t{0}));
  EXPECT_EQ(rows.at("20"), std::make_tuple(std::string("root"), std::int64_t{2}, std::int64_t{0}));
  EXPECT_EQ(count(lib, "SELECT count(*) FROM djmdSongPlaylist WHERE PlaylistID = '10'"), 0);
  EXPECT_EQ(count(lib, "SELECT count(*) FROM djmdCloudFilterPlaylist"), 0);
  EXPECT_EQ(count(lib, "SELECT count(*) FROM djmdContent WHERE rb_local_deleted = 0"), 4);
  // The entries of playlists outside the deleted one must keep both their tracks and their
  // numbers.
  EXPECT_EQ(entries_testing::live_rows(lib, {"11", "21", "24"}),
            (std::vector<std::vector<entries_testing::Seen>>{entries_testing::numbered({"4"}),
                                                             entries_testing::numbered({"1"}),
                                                             entries_testing::numbered({"2", "2"})}));
  EXPECT_EQ(lib.read_xml(), lib.xml_before);  // the file keeps the line; rekordbox drops it
  const auto journal = BatchLibrary::read_journal(result["journal"].get<std::string>());
  // The file was not changed, so the journal has no line to put back on undo.
  EXPECT_EQ(journal["xml"], ordered_json::array());
}

TEST(DeletePlaylist, RefusesWhatTheUserDidNotSeeOrMayNotDelete) {
  DeletionLibrary lib;
  // Folders 30 and 31 are ordinary themselves, but each holds a child that may not be deleted: an
  // internal playlist in 30, a smart one with attribute 4 in 31.
  lib.builder.add_playlist({.id = "30", .name = "Avec interne", .attribute = 1, .seq = 4});
  lib.builder.add_playlist({.id = "100000", .name = "Interne", .parent_id = "30", .seq = 1, .in_xml = false});
  lib.builder.add_playlist({.id = "31", .name = "Avec intelligente", .attribute = 1, .seq = 5});
  lib.builder.add_playlist({.id = "32", .name = "Intelligente", .parent_id = "31", .attribute = 4, .seq = 1});
  lib.builder.add_playlist({.id = "33", .name = "Partie", .deleted = true});
  lib.write();
  // The shown content must match node for node. Dropping 24 stands for a playlist the user did not
  // see, and adding 99 for one that is no longer there.
  auto without_24 = folder_content();
  without_24.erase("24");
  auto extra_node = folder_content();
  extra_node["99"] = ordered_json::array();
  const std::string changed = std::string(tree::kContentChangedRefusal) + kAbandoned;
  struct Case {
    std::string name;
    ordered_json id;
    ordered_json expected;
    bool confirm;
    std::string refusal;
  };
  // The cases also fix which refusal comes first. A folder whose content differs is reported as
  // changed even without confirmation, since confirming an outdated view would mean nothing. An
  // internal playlist has one text when it is the target and another when it lies inside the
  // target.
  const std::vector<Case> cases = {
      {"another order", "10", {{"10", {"1", "3", "2"}}}, false, changed},
      {"one track less", "10", {{"10", {"1", "2"}}}, false, changed},
      {"a node less", "20", without_24, true, changed},
      {"a node more", "20", extra_node, true, changed},
      {"a folder changed is reported as changed first", "20", without_24, false, changed},
      {"a folder without confirmation", "20", folder_content(), false,
       std::string(tree::kFolderConfirmRefusal) + kAbandoned},
      {"internal playlist inside", "30", {{"30", ordered_json::array()}, {"100000", ordered_json::array()}}, true,
       std::string(tree::kUntouchableInsideRefusal) + kAbandoned},
      {"smart playlist inside", "31", {{"31", ordered_json::array()}, {"32", ordered_json::array()}}, true,
       std::string(tree::kUntouchableInsideRefusal) + kAbandoned},
      {"internal playlist itself", "100000", {{"100000", ordered_json::array()}}, true,
       std::string(rbops::kSpecialPlaylistRefusal) + kAbandoned},
      {"deleted playlist", "33", {{"33", ordered_json::array()}}, false,
       std::string(rbops::kPlaylistGoneRefusal) + kAbandoned},
      {"unknown playlist", "999", {{"999", ordered_json::array()}}, false,
       std::string(rbops::kPlaylistGoneRefusal) + kAbandoned},
      {"a list of ids", ordered_json::array({"10", "11"}), {{"10", {"1", "2", "3"}}}, false,
       std::string(tree::kOneNodeRefusal)},
      {"content not texts", "10", {{"10", {1, 2, 3}}}, false, std::string(rbops::kMalformedExpectedRefusal)},
  };
  // The cases share one library, which works only because a refusal writes nothing. The hash
  // compared after the loop therefore covers them all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        message_of<rbops::WriteRefused>([&] { forms::delete_playlist(c.id, c.expected, c.confirm, target_of(lib)); }),
        c.refusal);
  }
  EXPECT_EQ(batch_testing::sha256_of(lib.db()), lib.db_sha_before);
  EXPECT_EQ(lib.read_xml(), lib.xml_before);
  // A refused deletion must leave no backup behind either.
  EXPECT_TRUE(lib.backup_names().empty());
}

TEST(DeletePlaylist, AConfirmedFolderGoesWholeChildrenFirst) {
  DeletionLibrary lib;
  lib.write();
  const auto result = forms::delete_playlist("20", folder_content(), true, target_of(lib));
  // The answer starts with the requested folder, whereas the journal below removes it last.
  EXPECT_EQ(result["supprimees"], ordered_json::array({"20", "21", "22", "23", "24"}));
  EXPECT_EQ(result["dossiers"], ordered_json::array({"root"}));
  const auto rows = playlist_rows(lib);
  // Seven playlists less the five of the subtree. Folder 20 held the last rank, so 10 and 11 keep
  // theirs.
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.at("10"), std::make_tuple(std::string("root"), std::int64_t{1}, std::int64_t{0}));
  EXPECT_EQ(rows.at("11"), std::make_tuple(std::string("root"), std::int64_t{2}, std::int64_t{0}));
  EXPECT_EQ(count(lib, "SELECT count(*) FROM djmdSongPlaylist WHERE PlaylistID IN ('21', '22', '24')"), 0);
  EXPECT_EQ(count(lib, "SELECT count(*) FROM djmdContent WHERE rb_local_deleted = 0"), 4);
  EXPECT_EQ(lib.read_xml(), lib.xml_before);

  // The journal removes the deepest rows first and the requested folder last.
  const auto journal = BatchLibrary::read_journal(result["journal"].get<std::string>());
  std::vector<std::string> removed;
  // The journal may hold other kinds of change, so only the removals are picked out, in the order
  // they were recorded.
  for (const auto& change : journal["changements"]) {
    if (change["op"] == "delete") removed.push_back(change["table"].get<std::string>() + ":" +
                                                    change["key"].get<std::string>());
  }
  // A playlist's entries go before the playlist, and children before their folder. Siblings go
  // from the last rank to the first: 23 with its child 24, then 22, then 21.
  EXPECT_EQ(removed, (std::vector<std::string>{"djmdSongPlaylist:241", "djmdSongPlaylist:242", "djmdPlaylist:24",
                                               "djmdPlaylist:23", "djmdSongPlaylist:221", "djmdPlaylist:22",
                                               "djmdSongPlaylist:211", "djmdPlaylist:21", "djmdPlaylist:20"}));
}

TEST(DeletePlaylist, EmptyFolderAndLastChild) {
  DeletionLibrary lib;
  lib.builder.add_playlist({.id = "40", .name = "Vide", .attribute = 1, .seq = 4});
  lib.write();
  // A folder needs the confirmation even when it is empty, so true is passed here.
  const auto empty = forms::delete_playlist("40", {{"40", ordered_json::array()}}, true, target_of(lib));
  EXPECT_EQ(empty["supprimees"], ordered_json::array({"40"}));
  // 24 is the only child of 23: nothing moves up, the check passes.
  const auto last = forms::delete_playlist("24", {{"24", {"2", "2"}}}, false, target_of(lib));
  // The folder named is the parent that lost a child, here 23, although nothing is left in it to
  // renumber.
  EXPECT_EQ(last["dossiers"], ordered_json::array({"23"}));
  const auto rows = playlist_rows(lib);
  EXPECT_EQ(rows.count("40"), 0u);
  EXPECT_EQ(rows.count("24"), 0u);
  // Emptying 23 does not delete it or move it: it keeps rank 3 in folder 20, and 20 keeps rank 3
  // in root because 40 stood behind it.
  EXPECT_EQ(rows.at("23"), std::make_tuple(std::string("20"), std::int64_t{3}, std::int64_t{0}));
  EXPECT_EQ(rows.at("20"), std::make_tuple(std::string("root"), std::int64_t{3}, std::int64_t{0}));
}

TEST(DeletePlaylist, SyncedRowsAreMarkedAndTheMiddleSiblingLeavesNoGap) {
  DeletionLibrary lib;
  // Marks the library's rows as already known to the cloud, which makes the deletion keep them as
  // marked rows instead of removing them.
  lib.builder.mark_cloud_synced(true);
  lib.builder.set_setting("EnableLibrarySync", "0");  // the engine refuses while the cloud syncs
  lib.write();
  const auto result = forms::delete_playlist("22", {{"22", {"4"}}}, false, target_of(lib));
  EXPECT_EQ(result["supprimees"], ordered_json::array({"22"}));
  // The row stays with its deletion flag set and status 258, the value that deleted_mark derives
  // from 257. Its entry 221 is marked too.
  EXPECT_EQ(lib.cell("djmdPlaylist", "22", "rb_local_deleted"), base::sql::Value(std::int64_t{1}));
  EXPECT_EQ(lib.cell("djmdPlaylist", "22", "rb_data_status"), base::sql::Value(std::int64_t{258}));
  EXPECT_EQ(lib.cell("djmdSongPlaylist", "221", "rb_local_deleted"), base::sql::Value(std::int64_t{1}));
  const auto rows = playlist_rows(lib);
  // The marked playlist 22 no longer counts among its siblings, so 23 follows 21 directly although
  // the row of 22 is still in the table.
  EXPECT_EQ(std::get<1>(rows.at("21")), 1);
  EXPECT_EQ(std::get<1>(rows.at("23")), 2);  // was 3
  EXPECT_EQ(lib.read_xml(), lib.xml_before);
}

TEST(DeletePlaylist, UndoPutsTheSubtreeBack) {
  DeletionLibrary lib;
  lib.write();
  const auto before = playlist_rows(lib);
  // The playlist map says nothing about tracks, so the entries are captured apart. Without this,
  // an undo that brought back empty playlists would pass.
  const auto entries_before = entries_testing::live_rows(lib, {"21", "22", "24"});
  const auto done = forms::delete_playlist("20", folder_content(), true, target_of(lib));
  // The deletion's answer gives the path of its journal, and undo works from that. An empty list
  // of skipped items means that no recorded change was left out.
  const auto undone = rbbatch::undo(done["journal"].get<std::string>(), lib.db(), lib.backups, lib.world);
  EXPECT_EQ(undone["sautes"], ordered_json::array());
  EXPECT_EQ(playlist_rows(lib), before);
  EXPECT_EQ(entries_testing::live_rows(lib, {"21", "22", "24"}), entries_before);
  EXPECT_EQ(lib.read_xml(), lib.xml_before);
}

}  // namespace
