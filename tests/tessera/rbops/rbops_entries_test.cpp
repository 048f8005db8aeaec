// Playlist entry operations: the storage-free core (apply_ops), the entry batch
// (edit_playlists) and the occurrence order (edit_occurrence_order), each batch run on a
// synthetic library and read back from master.db.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "api/edit_forms.hpp"
#include "rbops_entries_fixture.hpp"

namespace {

namespace forms = api::edit_forms;

using entries_testing::BatchLibrary;
using entries_testing::live_rows;
using entries_testing::message_of;
using entries_testing::numbered;
using entries_testing::Seen;
using entries_testing::target_of;
using nlohmann::ordered_json;
using tessera::rbwrite::WriteRefused;
namespace rbops = tessera::rbops;
namespace rbbatch = tessera::rbbatch;
namespace fs = std::filesystem;

std::vector<std::string> ids(const std::string& s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

// ---------------------------------------------------------------------------
// Storage-free core

TEST(ApplyOps, EachOperationIsJudgedAgainstTheStateTheEarlierOnesLeft) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> contents;  // playlist -> tracks as letters
    // A list of records: braces around one record would copy it with some compilers.
    std::vector<ordered_json> ops;
    std::map<std::string, std::string> final;
    std::vector<std::string> reasons;  // one per record: "" applied, else the reason
    rbops::Unusable unusable = {};
    std::set<std::string> gone = {};
  };
  const auto add = [](const char* t, const char* p) { return ordered_json{{"op", "add"}, {"track", t}, {"playlist", p}}; };
  const auto rm = [](const char* t, const char* p) {
    return ordered_json{{"op", "remove"}, {"track", t}, {"playlist", p}};
  };
  const auto mv = [](const char* t, const char* f, const char* to) {
    return ordered_json{{"op", "move"}, {"track", t}, {"from", f}, {"to", to}};
  };
  const auto place = [](const char* t, const char* p, int pos) {
    return ordered_json{{"op", "place"}, {"track", t}, {"playlist", p}, {"position", pos}};
  };
  const std::string already = "Le morceau est déjà dans la playlist.";
  const std::vector<Case> cases = {
      {"twice the same add", {{"p", "AB"}}, {add("C", "p"), add("C", "p")}, {{"p", "ABC"}}, {"", already}},
      {"remove then add", {{"p", "ABC"}}, {rm("A", "p"), add("A", "p")}, {{"p", "BCA"}}, {"", ""}},
      {"move into itself", {{"p", "AB"}}, {mv("A", "p", "p")}, {{"p", "AB"}},
       {"Le morceau est déjà dans la playlist d'arrivée."}},
      {"place where it is", {{"p", "ABC"}}, {place("B", "p", 2)}, {{"p", "ABC"}}, {""}},
      {"place out of range", {{"p", "ABC"}}, {place("B", "p", 0), place("B", "p", 4), place("A", "p", 3)},
       {{"p", "BCA"}}, {"Position hors de la playlist.", "Position hors de la playlist.", ""}},
      {"gone before already there", {{"p", "AB"}}, {add("A", "p")}, {{"p", "AB"}},
       {"Le morceau n'est plus dans la collection."}, {}, {"A"}},
      {"gone track moves no more but leaves", {{"p", "AB"}, {"q", ""}}, {mv("A", "p", "q"), rm("A", "p")},
       {{"p", "B"}, {"q", ""}}, {"Le morceau n'est plus dans la collection.", ""}, {}, {"A"}},
      {"unusable playlist", {{"p", "AB"}}, {add("C", "p"), mv("A", "p", "x")}, {{"p", "AB"}},
       {"A changé depuis ta décision.", "A changé depuis ta décision."}, {{"p", "A changé depuis ta décision."}}},
      {"both unusable: the reason of from", {}, {mv("A", "x", "y")}, {}, {"raison x"},
       {{"x", "raison x"}, {"y", "raison y"}}},
      {"move then place", {{"p", "AB"}, {"q", "CD"}}, {mv("A", "p", "q"), place("A", "q", 1)},
       {{"p", "B"}, {"q", "ACD"}}, {"", ""}},
      {"not there", {{"p", "AB"}}, {rm("C", "p"), place("C", "p", 1)}, {{"p", "AB"}},
       {"Le morceau n'est plus dans la playlist.", "Le morceau n'est plus dans la playlist."}},
      {"no operation", {{"p", "AB"}}, ordered_json::array(), {{"p", "AB"}}, {}},
  };
  for (const auto& c : cases) {
    rbops::Contents contents;
    for (const auto& [pid, tracks] : c.contents) contents.insert_or_assign(pid, ids(tracks));
    const auto result = rbops::apply_ops(contents, forms::entry_ops(ordered_json(c.ops)), c.unusable, c.gone);
    std::map<std::string, std::string> final;
    for (const auto& [pid, tracks] : result.contents) {
      std::string letters;
      for (const auto& t : tracks) letters += t;
      final[pid] = letters;
    }
    EXPECT_EQ(final, c.final) << c.name;
    std::vector<std::size_t> applied;
    std::vector<rbops::Skipped> skipped;
    ASSERT_EQ(c.reasons.size(), c.ops.size()) << c.name;
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
      if (c.reasons[i].empty()) {
        applied.push_back(i);
      } else {
        skipped.push_back({i, c.reasons[i]});
      }
    }
    EXPECT_EQ(result.applied, applied) << c.name;
    EXPECT_EQ(result.skipped, skipped) << c.name;
    EXPECT_EQ(result.applied.size() + result.skipped.size(), c.ops.size()) << c.name;
  }
}

TEST(NeedsConfirmation, EmptyingOrLosingMoreThanHalf) {
  struct Case {
    std::string before, after;
    bool asks;
  };
  const std::vector<Case> cases = {
      {"", "", false},     {"", "AB", false},  {"ABC", "", true},  {"ABCD", "AB", false},
      {"ABCD", "A", true}, {"ABC", "AC", false}, {"ABC", "CBAD", false}, {"AB", "B", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rbops::needs_confirmation(ids(c.before), ids(c.after)), c.asks) << c.before << " -> " << c.after;
  }
}

// ---------------------------------------------------------------------------
// Entry batch on a library: tracks 1-4, playlist 10 = 1, 2, 3; 11 = 4; folder 20.

ordered_json seen_default() { return {{"10", {"1", "2", "3"}}, {"11", {"4"}}}; }

TEST(EditPlaylists, MoveDeletesTheSourceRowAndAppendsANewOne) {
  BatchLibrary lib;
  lib.write();
  const ordered_json ops = {{{"op", "move"}, {"track", "1"}, {"from", "10"}, {"to", "11"}, {"note", "gardée"}}};
  const auto result = forms::edit_playlists(ops, seen_default(), {}, target_of(lib));

  EXPECT_EQ(result["appliques"], ops);
  EXPECT_EQ(result["sautes"], ordered_json::array());
  EXPECT_EQ(result["playlists"].dump(), R"({"10":["2","3"],"11":["4","1"]})");
  EXPECT_EQ(result["renumerotees"], 2);
  EXPECT_FALSE(result["sauvegarde"].get<std::string>().empty());
  EXPECT_TRUE(fs::exists(result["journal"].get<std::string>()));
  EXPECT_EQ(live_rows(lib, {"10", "11"}),
            (std::vector<std::vector<Seen>>{numbered({"2", "3"}), numbered({"4", "1"})}));

  auto db = lib.open();
  // A row rekordbox never synced goes for good.
  EXPECT_EQ(std::get<std::int64_t>(*db.scalar("SELECT COUNT(*) FROM djmdSongPlaylist WHERE ID = '101'")), 0);
  const auto fresh = db.query("SELECT ID, UUID, rb_local_deleted, usn FROM djmdSongPlaylist WHERE PlaylistID = '11' "
                              "AND ContentID = '1'");
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(std::get<std::string>(fresh[0][0]).size(), 36u);
  EXPECT_EQ(std::get<std::string>(fresh[0][1]).size(), 36u);
  EXPECT_NE(fresh[0][0], fresh[0][1]);
  EXPECT_EQ(std::get<std::int64_t>(fresh[0][2]), 0);
  EXPECT_TRUE(std::holds_alternative<base::sql::Null>(fresh[0][3]));
  EXPECT_EQ(lib.read_xml(), lib.xml_before);  // entries never touch the playlist list
}

TEST(EditPlaylists, RenumbersWhatChangesAndNothingElse) {
  struct Case {
    std::string name;
    ordered_json ops;
    std::vector<std::string> final;
    std::int64_t renumbered;
  };
  const std::vector<Case> cases = {
      {"remove the first", {{{"op", "remove"}, {"track", "1"}, {"playlist", "10"}}}, {"2", "3"}, 2},
      {"add at the end", {{{"op", "add"}, {"track", "4"}, {"playlist", "10"}}}, {"1", "2", "3", "4"}, 0},
      {"place the last first", {{{"op", "place"}, {"track", "3"}, {"playlist", "10"}, {"position", 1}}},
       {"3", "1", "2"}, 3},
  };
  for (const auto& c : cases) {
    BatchLibrary lib;
    lib.write();
    const auto result = forms::edit_playlists(c.ops, seen_default(), {}, target_of(lib));
    EXPECT_EQ(result["renumerotees"], c.renumbered) << c.name;
    EXPECT_EQ(live_rows(lib, {"10"})[0], numbered(c.final)) << c.name;
  }
}

TEST(EditPlaylists, AGapCloses) {
  BatchLibrary lib;
  lib.builder.add_playlist({.id = "12", .name = "Trous", .seq = 4});
  lib.builder.add_entry({.playlist_id = "12", .content_id = "1", .track_no = 1});
  lib.builder.add_entry({.playlist_id = "12", .content_id = "2", .track_no = 2});
  lib.builder.add_entry({.playlist_id = "12", .content_id = "3", .track_no = 4});
  lib.write();
  const auto result = forms::edit_playlists({{{"op", "add"}, {"track", "4"}, {"playlist", "12"}}},
                                            {{"12", {"1", "2", "3"}}}, {}, target_of(lib));
  EXPECT_EQ(result["renumerotees"], 1);
  EXPECT_EQ(live_rows(lib, {"12"})[0], numbered({"1", "2", "3", "4"}));
}

TEST(EditPlaylists, SkipsWhatChangedOrMayNotBeEditedAndWritesNothing) {
  BatchLibrary lib;
  lib.builder.add_track({.id = "5", .title = "Parti", .deleted = true});
  lib.builder.add_playlist({.id = "40", .name = "Double", .seq = 4});
  lib.builder.add_playlist({.id = "41", .name = "Partie", .seq = 5, .deleted = true});
  lib.builder.add_entry({.playlist_id = "40", .content_id = "2"});
  lib.builder.add_entry({.playlist_id = "40", .content_id = "2"});
  lib.write();
  struct Case {
    ordered_json op;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{{"op", "add"}, {"track", "1"}, {"playlist", "100000"}}, "Playlist interne de Rekordbox : on n'y touche pas."},
      {{{"op", "add"}, {"track", "1"}, {"playlist", "20"}}, "Ce n'est pas une playlist ordinaire."},
      {{{"op", "add"}, {"track", "1"}, {"playlist", "999"}}, "La playlist n'existe plus."},
      {{{"op", "add"}, {"track", "1"}, {"playlist", "41"}}, "La playlist n'existe plus."},
      {{{"op", "add"}, {"track", "4"}, {"playlist", "10"}}, "A changé depuis ta décision."},
      {{{"op", "add"}, {"track", "1"}, {"playlist", "21"}}, "A changé depuis ta décision."},
      {{{"op", "add"}, {"track", "1"}, {"playlist", "40"}},
       "La playlist contient un morceau en double : laissée telle quelle."},
      {{{"op", "add"}, {"track", "5"}, {"playlist", "11"}}, "Le morceau n'est plus dans la collection."},
  };
  ordered_json ops = ordered_json::array();
  for (const auto& c : cases) ops.push_back(c.op);
  // 10 seen in another order; 21 absent from what was seen; 40 seen as it is.
  const ordered_json seen = {{"10", {"2", "1", "3"}}, {"11", {"4"}}, {"40", {"2", "2"}}};
  const auto result = forms::edit_playlists(ops, seen, {.limit = 10}, target_of(lib));

  ASSERT_EQ(result["sautes"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ordered_json expected = cases[i].op;
    expected["raison"] = cases[i].reason;
    EXPECT_EQ(result["sautes"][i], expected) << i;
  }
  EXPECT_EQ(result["appliques"], ordered_json::array());
  EXPECT_EQ(result["playlists"], ordered_json::object());
  EXPECT_EQ(result["renumerotees"], 0);
  EXPECT_EQ(result["sauvegarde"], "");
  EXPECT_EQ(result["journal"], "");
  EXPECT_EQ(batch_testing::sha256_of(lib.db()), lib.db_sha_before);
  EXPECT_TRUE(lib.backup_names().empty());
}

TEST(EditPlaylists, RefusesBadRequestsBeforeTheBatch) {
  BatchLibrary lib;
  lib.write();
  const ordered_json add4 = {{"op", "add"}, {"track", "4"}, {"playlist", "10"}};
  const ordered_json move = {{"op", "move"}, {"track", "1"}, {"from", "10"}, {"to", "11"}};
  const auto many = [](const ordered_json& op, int n) {
    ordered_json out = ordered_json::array();
    for (int i = 0; i < n; ++i) out.push_back(op);
    return out;
  };
  struct Case {
    std::string name;
    ordered_json ops;
    rbops::EntryOptions options;
    std::string refusal;
  };
  const std::string malformed = std::string(rbops::kMalformedOpRefusal);
  const std::vector<Case> cases = {
      {"unknown kind among valid ones", {add4, {{"op", "copy"}, {"track", "1"}, {"playlist", "10"}}}, {},
       "Changement de playlist inconnu."},
      {"missing kind", {{{"track", "1"}, {"playlist", "10"}}}, {}, "Changement de playlist inconnu."},
      // A batch is a list: one change sent bare, or nothing, is not read as a batch.
      {"one change not in a list", ordered_json(add4), {}, malformed},
      {"no list at all", ordered_json(), {}, malformed},
      {"numeric track id", {{{"op", "add"}, {"track", 4}, {"playlist", "10"}}}, {}, malformed},
      {"missing playlist", {{{"op", "remove"}, {"track", "4"}}}, {}, malformed},
      {"move without to", {{{"op", "move"}, {"track", "1"}, {"from", "10"}}}, {}, malformed},
      {"position as text", {{{"op", "place"}, {"track", "1"}, {"playlist", "10"}, {"position", "1"}}}, {}, malformed},
      {"two moves over the default limit", many(move, 2), {}, "Ce lot compte 4 lignes : le plafond est de 3."},
      // The one record in an array: braces around it alone would copy it with some compilers.
      {"a limit above the ceiling", ordered_json::array({add4}), {.limit = 201}, "Un lot ne dépasse jamais 200 lignes."},
      {"eleven moves unconfirmed", many(move, 11), {.limit = 200},
       "Ce lot change 22 lignes : au-dessus de 20, confirme-le expressément."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        message_of<WriteRefused>([&] { forms::edit_playlists(c.ops, seen_default(), c.options, target_of(lib)); }),
        c.refusal)
        << c.name;
  }
  const std::string bad_seen = std::string(rbops::kMalformedExpectedRefusal);
  const ordered_json add1 = ordered_json::array({add4});
  for (const auto& seen : {ordered_json{{"10", {"1", 2, "3"}}}, ordered_json{{"10", "1"}}, ordered_json::array()}) {
    EXPECT_EQ(message_of<WriteRefused>([&] { forms::edit_playlists(add1, seen, {}, target_of(lib)); }), bad_seen)
        << seen.dump();
  }
  EXPECT_TRUE(lib.backup_names().empty());
  EXPECT_TRUE(lib.journal_names().empty());
  EXPECT_EQ(batch_testing::sha256_of(lib.db()), lib.db_sha_before);
}

TEST(EditPlaylists, TwentyLinesNeedNoConfirmation) {
  BatchLibrary lib;
  lib.write();
  // Ten moves of the same track: the first applies, the others are skipped.
  ordered_json ops = ordered_json::array();
  for (int i = 0; i < 10; ++i) ops.push_back({{"op", "move"}, {"track", "1"}, {"from", "10"}, {"to", "11"}});
  const auto result = forms::edit_playlists(ops, seen_default(), {.limit = 200}, target_of(lib));
  EXPECT_EQ(result["appliques"].size(), 1u);
  EXPECT_EQ(result["sautes"].size(), 9u);
  EXPECT_EQ(live_rows(lib, {"11"})[0], numbered({"4", "1"}));
}

TEST(EditPlaylists, EmptyingOrLosingMoreThanHalfAsksFirst) {
  struct Case {
    std::string name;
    std::vector<std::string> removed;  // from playlist 12 = 1, 2, 3, 4
    bool confirm;
    std::string refusal;  // empty: written
  };
  const std::vector<Case> cases = {
      {"exactly half", {"1", "2"}, false, ""},
      {"more than half", {"1", "2", "3"}, false,
       "Ce lot ferait passer une playlist de 4 à 1 morceaux : confirme-le expressément. Rien n'a été modifié."},
      {"emptied", {"1", "2", "3", "4"}, false,
       "Ce lot ferait passer une playlist de 4 à 0 morceaux : confirme-le expressément. Rien n'a été modifié."},
      {"emptied, confirmed", {"1", "2", "3", "4"}, true, ""},
  };
  for (const auto& c : cases) {
    BatchLibrary lib;
    lib.builder.add_playlist({.id = "12", .name = "Quatre", .seq = 4});
    for (const char* t : {"1", "2", "3", "4"}) lib.builder.add_entry({.playlist_id = "12", .content_id = t});
    lib.write();
    ordered_json ops = ordered_json::array();
    for (const auto& t : c.removed) ops.push_back({{"op", "remove"}, {"track", t}, {"playlist", "12"}});
    const ordered_json seen = {{"12", {"1", "2", "3", "4"}}};
    const rbops::EntryOptions options{.limit = 4, .confirm_emptying = c.confirm};
    if (c.refusal.empty()) {
      forms::edit_playlists(ops, seen, options, target_of(lib));
      std::vector<std::string> left;
      for (const char* t : {"1", "2", "3", "4"}) {
        if (std::find(c.removed.begin(), c.removed.end(), t) == c.removed.end()) left.push_back(t);
      }
      EXPECT_EQ(live_rows(lib, {"12"})[0], numbered(left)) << c.name;
    } else {
      EXPECT_EQ(message_of<WriteRefused>([&] { forms::edit_playlists(ops, seen, options, target_of(lib)); }), c.refusal)
          << c.name;
      EXPECT_EQ(batch_testing::sha256_of(lib.db()), lib.db_sha_before) << c.name;
    }
  }
}

TEST(EditPlaylists, ASecondPlaylistNeedingConfirmationStopsTheFirstToo) {
  BatchLibrary lib;
  lib.write();
  // 10 gains a track (no confirmation), 11 is emptied (confirmation).
  const ordered_json ops = {{{"op", "add"}, {"track", "4"}, {"playlist", "10"}},
                            {{"op", "remove"}, {"track", "4"}, {"playlist", "11"}}};
  EXPECT_EQ(message_of<WriteRefused>([&] { forms::edit_playlists(ops, seen_default(), {}, target_of(lib)); }),
            "Ce lot ferait passer une playlist de 1 à 0 morceaux : confirme-le expressément. Rien n'a été modifié.");
  EXPECT_EQ(live_rows(lib, {"10", "11"}),
            (std::vector<std::vector<Seen>>{numbered({"1", "2", "3"}), numbered({"4"})}));
}

TEST(EditPlaylists, PlaylistsAreWrittenInTextOrderOfTheirIds) {
  BatchLibrary lib;
  lib.builder.add_playlist({.id = "1200", .name = "Mille", .seq = 4});
  lib.builder.add_playlist({.id = "300", .name = "Trois cents", .seq = 5});
  lib.write();
  const ordered_json ops = {{{"op", "add"}, {"track", "1"}, {"playlist", "300"}},
                            {{"op", "add"}, {"track", "2"}, {"playlist", "1200"}}};
  const auto result =
      forms::edit_playlists(ops, {{"300", ordered_json::array()}, {"1200", ordered_json::array()}}, {}, target_of(lib));
  EXPECT_EQ(result["playlists"].dump(), R"({"1200":["2"],"300":["1"]})");
  const auto journal = BatchLibrary::read_journal(result["journal"].get<std::string>());
  std::vector<std::string> order;
  for (const auto& change : journal["changements"]) {
    if (change["table"] == "djmdSongPlaylist") order.push_back(change["new"]["PlaylistID"].get<std::string>());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"1200", "300"}));
}

TEST(EditPlaylists, UndoPutsThePreviousRowsBack) {
  BatchLibrary lib;
  lib.builder.add_entry({.playlist_id = "11", .content_id = "2", .extra = {{"usn", std::int64_t{7}},
                                                                          {"rb_local_synced", std::int64_t{1}},
                                                                          {"rb_data_status", std::int64_t{256}}}});
  lib.write();
  const auto before = live_rows(lib, {"10", "11"});
  const ordered_json ops = {{{"op", "move"}, {"track", "1"}, {"from", "10"}, {"to", "11"}},
                            {{"op", "remove"}, {"track", "2"}, {"playlist", "11"}}};
  const auto done =
      forms::edit_playlists(ops, {{"10", {"1", "2", "3"}}, {"11", {"4", "2"}}}, {.limit = 3}, target_of(lib));
  EXPECT_EQ(live_rows(lib, {"10", "11"}), (std::vector<std::vector<Seen>>{numbered({"2", "3"}), numbered({"4", "1"})}));
  {
    // The entry rekordbox synchronised stays in its table, marked deleted.
    auto db = lib.open();
    const auto marked = db.query("SELECT rb_local_deleted, rb_data_status FROM djmdSongPlaylist WHERE "
                                 "PlaylistID = '11' AND ContentID = '2'");
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(std::get<std::int64_t>(marked[0][0]), 1);
    EXPECT_EQ(std::get<std::int64_t>(marked[0][1]), 258);
  }
  const auto undone = rbbatch::undo(done["journal"].get<std::string>(), lib.db(), lib.backups, lib.world);
  EXPECT_EQ(undone["sautes"], ordered_json::array());
  EXPECT_EQ(live_rows(lib, {"10", "11"}), before);
  auto db = lib.open();
  EXPECT_EQ(std::get<std::int64_t>(*db.scalar("SELECT COUNT(*) FROM djmdSongPlaylist WHERE ID = '101' AND "
                                              "rb_local_deleted = 0 AND TrackNo = 1")),
            1);
}

TEST(CheckPlaylists, RefusesAnyOtherContentOrderOrNumbering) {
  BatchLibrary lib;
  lib.builder.add_playlist({.id = "12", .name = "Trous", .seq = 4});
  lib.builder.add_entry({.playlist_id = "12", .content_id = "1", .track_no = 1});
  lib.builder.add_entry({.playlist_id = "12", .content_id = "2", .track_no = 3});
  lib.write();
  struct Case {
    ordered_json playlists;
    bool passes;
  };
  const std::vector<Case> cases = {
      {{{"10", {"1", "2", "3"}}, {"11", {"4"}}}, true},
      {ordered_json::object(), true},
      {{{"10", {"1", "3", "2"}}}, false},
      {{{"10", {"1", "2"}}}, false},
      {{{"10", {"1", "2", "3", "4"}}}, false},
      {{{"11", ordered_json::array()}}, false},
      {{{"999", ordered_json::array()}}, true},
      {{{"12", {"1", "2"}}}, false},  // numbered 1, 3
  };
  auto db = lib.open();
  for (const auto& c : cases) {
    rbops::Contents playlists;
    for (const auto& [pid, tracks] : c.playlists.items()) {
      playlists.insert_or_assign(pid, tracks.get<std::vector<std::string>>());
    }
    if (c.passes) {
      EXPECT_NO_THROW(rbops::check_playlists(db, playlists)) << c.playlists.dump();
    } else {
      EXPECT_EQ(message_of<tessera::rbtx::Mismatch>([&] { rbops::check_playlists(db, playlists); }),
                "Une playlist n'a pas le contenu ou l'ordre attendu.")
          << c.playlists.dump();
    }
  }
}

// ---------------------------------------------------------------------------
// Occurrence order: playlist 40 = 1, 2, 1 (entries 401, 402, 403).

class OccurrenceOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.builder.add_track({.id = "5", .title = "Parti", .deleted = true});
    lib.builder.add_playlist({.id = "40", .name = "Répétitions", .seq = 4});
    lib.builder.add_entry({.playlist_id = "40", .content_id = "1", .track_no = 1, .id = "401"});
    lib.builder.add_entry({.playlist_id = "40", .content_id = "2", .track_no = 2, .id = "402"});
    lib.builder.add_entry({.playlist_id = "40", .content_id = "1", .track_no = 3, .id = "403"});
    lib.builder.add_playlist({.id = "41", .name = "Quatre", .seq = 5});
    for (const char* t : {"1", "2", "3", "4"}) lib.builder.add_entry({.playlist_id = "41", .content_id = t});
    lib.write();
  }
  std::int64_t number_of(const char* id) {
    return std::get<std::int64_t>(lib.cell("djmdSongPlaylist", id, "TrackNo"));
  }
  BatchLibrary lib;
};

TEST_F(OccurrenceOrder, AReorderKeepsEveryEntry) {
  const auto result = forms::edit_occurrence_order("40", {"1", "2", "1"}, {"2", "1", "1"}, {}, target_of(lib));
  EXPECT_EQ(result["appliques"].dump(),
            R"([{"op":"place","playlist":"40","track":"2","occurrence":1,"position":1}])");
  EXPECT_EQ(result["sautes"], ordered_json::array());
  EXPECT_EQ(result["playlists"].dump(), R"({"40":["2","1","1"]})");
  EXPECT_EQ(result["renumerotees"], 2);  // the second "1" was already third
  EXPECT_EQ(number_of("402"), 1);
  EXPECT_EQ(number_of("401"), 2);
  EXPECT_EQ(number_of("403"), 3);
  auto db = lib.open();
  EXPECT_EQ(std::get<std::int64_t>(*db.scalar("SELECT COUNT(*) FROM djmdSongPlaylist WHERE PlaylistID = '40'")), 3);
}

TEST_F(OccurrenceOrder, AddsAndRemovesOccurrences) {
  const auto result = forms::edit_occurrence_order("40", {"1", "2", "1"}, {"1", "2", "1", "3"}, {}, target_of(lib));
  EXPECT_EQ(result["renumerotees"], 0);
  EXPECT_EQ(live_rows(lib, {"40"})[0], numbered({"1", "2", "1", "3"}));
  const auto second = forms::edit_occurrence_order("40", {"1", "2", "1", "3"}, {"1", "1", "3"}, {}, target_of(lib));
  EXPECT_EQ(second["appliques"].size(), 1u);
  EXPECT_EQ(live_rows(lib, {"40"})[0], numbered({"1", "1", "3"}));
  auto db = lib.open();
  EXPECT_EQ(std::get<std::int64_t>(*db.scalar("SELECT COUNT(*) FROM djmdSongPlaylist WHERE ID = '402'")), 0);
  EXPECT_EQ(number_of("403"), 2);
}

TEST_F(OccurrenceOrder, NothingToDoWritesNothing) {
  // Already in the wanted order, even though the user saw something else.
  const auto result = forms::edit_occurrence_order("40", {"2", "2"}, {"1", "2", "1"}, {}, target_of(lib));
  EXPECT_EQ(result["appliques"], ordered_json::array());
  EXPECT_EQ(result["renumerotees"], 0);
  EXPECT_EQ(result["sauvegarde"], "");
  EXPECT_EQ(result["journal"], "");
  EXPECT_EQ(batch_testing::sha256_of(lib.db()), lib.db_sha_before);
}

TEST_F(OccurrenceOrder, Refusals) {
  struct Case {
    std::string name, pid;
    std::vector<std::string> expected, final;
    rbops::OrderOptions options;
    std::string refusal;
  };
  const std::string suffix = " Rien n'a été modifié.";
  const std::vector<Case> cases = {
      {"changed since", "40", {"1", "2"}, {"2", "1"}, {}, "A changé depuis ta décision." + suffix},
      {"more than half goes", "40", {"1", "2", "1"}, {"1"}, {}, "Confirme le retrait des occurrences de cette playlist." + suffix},
      {"emptied", "40", {"1", "2", "1"}, {}, {}, "Confirme le retrait des occurrences de cette playlist." + suffix},
      {"gone track added", "40", {"1", "2", "1"}, {"1", "2", "1", "5"}, {},
       "Un morceau à ajouter n’est plus présent dans la collection." + suffix},
      {"folder", "20", {}, {"1"}, {}, "Ce n'est pas une playlist ordinaire." + suffix},
      {"special", "100000", {}, {"1"}, {}, "Playlist interne de Rekordbox : on n'y touche pas." + suffix},
      {"missing", "999", {}, {"1"}, {}, "La playlist n'existe plus." + suffix},
      {"six operations", "40", {"1", "2", "1"}, {"3", "4", "5", "6", "1"}, {},
       "Ce lot compte 6 changements d’ordre : le plafond est de 3."},
      {"limit above the ceiling", "40", {"1", "2", "1"}, {"2", "1", "1"}, {.limit = 250},
       "Un lot ne dépasse jamais 200 changements d’ordre."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of<WriteRefused>(
                  [&] { forms::edit_occurrence_order(c.pid, c.expected, c.final, c.options, target_of(lib)); }),
              c.refusal)
        << c.name;
  }
  EXPECT_EQ(batch_testing::sha256_of(lib.db()), lib.db_sha_before);
}

TEST_F(OccurrenceOrder, ExactlyHalfPassesAndConfirmationLetsMorePass) {
  const auto half = forms::edit_occurrence_order("41", {"1", "2", "3", "4"}, {"1", "2"}, {}, target_of(lib));
  EXPECT_EQ(half["appliques"].size(), 2u);
  EXPECT_EQ(live_rows(lib, {"41"})[0], numbered({"1", "2"}));
  rbops::OrderOptions confirmed;
  confirmed.confirm_emptying = true;
  forms::edit_occurrence_order("41", {"1", "2"}, {}, confirmed, target_of(lib));
  EXPECT_TRUE(live_rows(lib, {"41"})[0].empty());
}

TEST_F(OccurrenceOrder, ASnapshotConfirmedRunsBeyondTheCeiling) {
  std::vector<std::string> final = {"1", "2", "1"};
  for (int i = 0; i < 21; ++i) final.push_back("3");  // 21 "add" records
  struct Case {
    rbops::OrderOptions options;
    std::string refusal;  // empty: runs
  };
  const std::vector<Case> cases = {
      {{.limit = 30}, "Ce lot change 21 lignes : au-dessus de 20, confirme-le expressément."},
      {{.limit = 250, .confirm_large = true, .confirmed_snapshot = true},
       "Un lot ne dépasse jamais 21 changements d’ordre."},
      {{.limit = 21, .confirm_large = true, .confirmed_snapshot = true}, ""},
  };
  for (const auto& c : cases) {
    if (c.refusal.empty()) {
      const auto result = forms::edit_occurrence_order("40", {"1", "2", "1"}, final, c.options, target_of(lib));
      EXPECT_EQ(result["appliques"].size(), 21u);
      EXPECT_EQ(live_rows(lib, {"40"})[0], numbered(final));
    } else {
      EXPECT_EQ(message_of<WriteRefused>([&] {
                  forms::edit_occurrence_order("40", {"1", "2", "1"}, final, c.options, target_of(lib));
                }),
                c.refusal);
    }
  }
}

}  // namespace
