// Removal of tracks from the collection: the refusals (before and inside the batch), the
// marks on tracks and their entries, the renumbering, STALE skips and the closing check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/edit_forms.hpp"
#include "tessera/rbwrite/rbbatch_fixture.hpp"
#include "tessera/rbops/rbops_internal.hpp"

namespace {

namespace forms = api::edit_forms;

using namespace batch_testing;
namespace rbops = tessera::rbops;

// Holds both stamps and the closing parenthesis, so each INSERT below ends with it and must list
// created_at and updated_at as its last two columns.
constexpr const char* kStamps = "'2024-03-01 10:00:00.000 +00:00', '2024-03-01 10:00:00.000 +00:00')";

// BatchLibrary (playlist 10 holds 1, 2, 3 as 101-103; 11 holds 4 as 111; 21 is empty) plus:
// 5 twice in 21 (211, 212) and once in 11 (112); 6 only in playlist 30, marked deleted
// (entry 301); 7 a sampler sound (its sampler row marked deleted); 8 a streaming track;
// 9 with a live djmdCue row; 10 with a contentCue row of 2 cues; 11 carrying a My Tag;
// 12 played three times, in a played set; 13 already removed; 20-24 four entries each
// in playlists 40-43.
class RemovalLibrary : public BatchLibrary {
 public:
  // Sets up one track for each rule of removal, so that a test can trip a single rule by naming a
  // single track. Rows the builder is not used for follow by SQL, and the hash is taken after
  // them.
  RemovalLibrary() {
    builder.add_track({.id = "5", .title = "Cinq"});
    builder.add_track({.id = "6", .title = "Six"});
    builder.add_track({.id = "7", .title = "Sept"});
    builder.add_track({.id = "8", .title = "Huit", .service_id = 4});
    builder.add_track({.id = "9", .title = "Neuf"});
    builder.add_track({.id = "10", .title = "Dix"});
    builder.add_track({.id = "11", .title = "Onze"});
    builder.add_track({.id = "12", .title = "Douze", .play_count = std::int64_t{3}});
    builder.add_track({.id = "13", .title = "Treize", .deleted = true});
    builder.add_entry({.playlist_id = "21", .content_id = "5", .track_no = 1, .id = "211"});
    builder.add_entry({.playlist_id = "21", .content_id = "5", .track_no = 2, .id = "212"});
    builder.add_entry({.playlist_id = "11", .content_id = "5", .track_no = 2, .id = "112"});
    // Only the playlist is marked deleted; entry 301 itself stays live. A removal of track 6
    // therefore has to look at the playlist, not just at the entry, to know that there is nothing
    // to mark.
    builder.add_playlist({.id = "30", .name = "Ancienne", .seq = 4, .deleted = true});
    builder.add_entry({.playlist_id = "30", .content_id = "6", .track_no = 1, .id = "301"});
    builder.add_history({.id = "60", .name = "Soirée"});
    builder.add_history_entry({.history_id = "60", .content_id = "12", .id = "601"});
    for (int p = 40; p <= 43; ++p) builder.add_playlist({.id = std::to_string(p), .name = "P" + std::to_string(p)});
    // Five tracks in four playlists give 20 entries. With the five track rows, removing them all
    // changes 25 lines, just over the 20 that need a confirmation.
    for (int t = 20; t <= 24; ++t) {
      builder.add_track({.id = std::to_string(t), .title = "T" + std::to_string(t)});
      for (int p = 40; p <= 43; ++p)
        builder.add_entry({.playlist_id = std::to_string(p), .content_id = std::to_string(t)});
    }
    builder.write();
    {
      // Scoped so that the connection is closed before the hash below and before a test starts a
      // batch.
      auto db = open();
      db.run(std::string("INSERT INTO djmdSongSampler (ID, ContentID, rb_local_deleted, created_at, updated_at) "
                         "VALUES ('S1', '7', 1, ") + kStamps);
      db.run(std::string("INSERT INTO djmdCue (ID, ContentID, created_at, updated_at) VALUES ('C1', '9', ") + kStamps);
      // This cue of track 10 is marked deleted, so it does not count as a live one. The refusal of
      // track 10 then has to come from the contentCue row, whose count is 2.
      db.run(std::string("INSERT INTO djmdCue (ID, ContentID, rb_local_deleted, created_at, updated_at) "
                         "VALUES ('C2', '10', 1, ") + kStamps);
      db.run(std::string("INSERT INTO contentCue (ID, ContentID, rb_cue_count, created_at, updated_at) "
                         "VALUES ('CC1', '10', 2, ") + kStamps);
      db.run(std::string("INSERT INTO djmdMyTag (ID, Name, Attribute, created_at, updated_at) VALUES ('M1', 'Chaud', 0, ") +
             kStamps);
      db.run(std::string("INSERT INTO djmdSongMyTag (ID, MyTagID, ContentID, TrackNo, created_at, updated_at) "
                         "VALUES ('SM1', 'M1', '11', 1, ") + kStamps);
    }
    db_sha_before = sha256_of(db());
  }
  rbops::Target target() const { return {db(), backups, world}; }
  // Uses a connection of its own that closes on return, so it can be called right before a batch.
  std::int64_t live_tracks() const {
    auto db = open();
    return std::get<std::int64_t>(*db.scalar("SELECT COUNT(*) FROM djmdContent WHERE rb_local_deleted = 0"));
  }
};

// Turns a refusal into its text so that a table can compare it. A call that goes through gives
// "(accepted)", which matches none of the expected refusals, so a missing refusal fails the
// comparison. Exceptions of other types are not caught and fail the test.
std::string refusal_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const rbops::WriteRefused& e) {
    return e.what();
  }
  return "(accepted)";
}

// Most rows break a later rule as well as the expected one, so a change in the order of the checks
// shows up. The removed track, for instance, comes with a sampler count and a cue count of 1 and
// must still be refused as already removed.
TEST(RemovalRefusal, FirstMatchWins) {
  const auto track = [](std::initializer_list<std::pair<std::string, base::sql::Value>> cells) {
    return std::optional<rbtx::Row>(row(cells));
  };
  // The two integers also serve as cell values. In the last case a NULL ServiceID is accepted just
  // as 0 is in the cues case, so neither counts as streaming.
  const base::sql::Value zero(std::int64_t{0}), one(std::int64_t{1});
  struct Case {
    std::string name;
    std::optional<rbtx::Row> row;
    std::int64_t sampler;
    std::int64_t cues;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"no row", std::nullopt, 1, 1, std::string(rbops::kNotInCollectionRefusal)},
      {"removed, before the sampler", track({{"rb_local_deleted", one}}), 1, 1,
       std::string(rbops::kAlreadyRemovedRefusal)},
      {"sampler, before streaming", track({{"rb_local_deleted", zero}, {"ServiceID", one}}), 1, 0,
       std::string(rbops::kSamplerRefusal)},
      {"streaming, before cues", track({{"rb_local_deleted", zero}, {"ServiceID", base::sql::Value(std::int64_t{4})}}), 0,
       2, std::string(rbops::kStreamingRefusal)},
      {"cues", track({{"rb_local_deleted", zero}, {"ServiceID", zero}}), 0, 1, std::string(rbops::kCuesRefusal)},
      {"nothing", track({{"rb_local_deleted", zero}, {"ServiceID", base::sql::Value(base::sql::Null{})}}), 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rbops::removal_refusal(c.row, c.sampler, c.cues), c.refusal);
  }
}

TEST(RemoveFromCollection, RefusesBeforeTheBatchWhatNeedsNoDatabase) {
  RemovalLibrary lib;
  // Numbers its tracks from 1000, which the library does not hold. If the count were checked only
  // after looking the tracks up, these cases would give the refusal for an unknown track instead.
  const auto tracks_of = [](int n) {
    ordered_json out = ordered_json::object();
    for (int i = 0; i < n; ++i) out[std::to_string(1000 + i)] = ordered_json::array();
    return out;
  };
  struct Case {
    std::string name;
    ordered_json tracks;
    rbops::RemovalOptions options;
    std::string refusal;
  };
  const std::string malformed(rbops::kMalformedRemovalRefusal);
  // The first two cases stop a batch one track above its limit, the default 3 and then 50. The
  // third has a single track and is refused for its options alone, since a limit above 50 is not
  // accepted. The others break the expected shape, an object from track to a list of playlist
  // texts.
  const std::vector<Case> cases = {
      {"three pass the default, four do not", tracks_of(4), {}, "Ce lot compte 4 morceaux : le plafond est de 3."},
      {"51 with limit 50", tracks_of(51), {.limit = 50}, "Ce lot compte 51 morceaux : le plafond est de 50."},
      {"limit 60", tracks_of(1), {.limit = 60}, "Un lot ne dépasse jamais 50 morceaux."},
      {"not an object", ordered_json::array({"1"}), {}, malformed},
      {"playlists not texts", {{"1", ordered_json::array({10})}}, {}, malformed},
      {"playlists not a list", {{"1", "10"}}, {}, malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of([&] { forms::remove_from_collection(c.tracks, c.options, lib.target()); }), c.refusal);
  }
  // Neither a write nor a backup may have happened in any of the cases, so the library must hash
  // as before and the backup list must be empty.
  EXPECT_EQ(sha256_of(lib.db()), lib.db_sha_before);
  EXPECT_TRUE(lib.backup_names().empty());
}

// Each refusal inside the plan stops the whole batch, tracks handled before it included.
TEST(RemoveFromCollection, RefusesTheWholeBatchForATrackThatMayNotGo) {
  RemovalLibrary lib;
  const auto alive = lib.live_tracks();
  // The ending added to a refusal raised once the batch is under way. The refusals of the test
  // above come earlier and do not carry it.
  const std::string nothing = " Rien n'a été modifié.";
  struct Case {
    std::string name;
    ordered_json tracks;
    std::string refusal;
  };
  // In the single-track cases the playlist list is empty, so the rule on the track itself is what
  // speaks. The last case mixes three outcomes: track 1 is in playlist 10, not 11, and would be
  // skipped; track 2 matches and would go; track 8 then refuses everything. Three tracks also stay
  // within the default limit.
  const std::vector<Case> cases = {
      {"unknown track", {{"404", ordered_json::array()}}, std::string(rbops::kNotInCollectionRefusal) + nothing},
      {"already removed", {{"13", ordered_json::array()}}, std::string(rbops::kAlreadyRemovedRefusal) + nothing},
      {"sampler row marked deleted", {{"7", ordered_json::array()}}, std::string(rbops::kSamplerRefusal) + nothing},
      {"streaming", {{"8", ordered_json::array()}}, std::string(rbops::kStreamingRefusal) + nothing},
      {"a live djmdCue row", {{"9", ordered_json::array()}}, std::string(rbops::kCuesRefusal) + nothing},
      {"contentCue counting cues", {{"10", ordered_json::array()}}, std::string(rbops::kCuesRefusal) + nothing},
      {"a live My Tag", {{"11", ordered_json::array()}},
       "Un morceau du lot a des données que le retrait ne traite pas (djmdSongMyTag)." + nothing},
      {"played, unconfirmed", {{"12", ordered_json::array()}}, std::string(rbops::kPlayedRefusal) + nothing},
      {"first track skipped, second refused",
       {{"1", ordered_json::array({"11"})}, {"2", ordered_json::array({"10"})}, {"8", ordered_json::array()}},
       std::string(rbops::kStreamingRefusal) + nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of([&] { forms::remove_from_collection(c.tracks, {}, lib.target()); }), c.refusal);
  }
  // Covers the last case above all: track 2, already planned when track 8 is refused, must not
  // have been marked.
  EXPECT_EQ(sha256_of(lib.db()), lib.db_sha_before);
  EXPECT_EQ(lib.live_tracks(), alive);
}

TEST(RemoveFromCollection, MarksTracksAndEntriesAndRenumbersThePlaylists) {
  RemovalLibrary lib;
  const auto alive = lib.live_tracks();
  // The list given for a track is what the user saw, with one item for each entry. It is matched
  // without regard to order but with repeats: track 5 is in 21 twice, so 21 appears twice.
  const ordered_json tracks = {
      {"2", ordered_json::array({"10"})},              // position 2 of 3 in playlist 10
      {"1", ordered_json::array({"11"})},              // the user saw another playlist: STALE
      {"5", ordered_json::array({"21", "11", "21"})},  // twice in 21, once in 11, any order
      {"6", ordered_json::array()},                    // its only entry is in a deleted playlist
  };
  // Four tracks need a limit above the default 3.
  const auto result = forms::remove_from_collection(tracks, {.limit = 50}, lib.target());
  // Lines: track 2 and entry 102 make 2, track 5 and its three entries 4, track 6 alone 1, so 7.
  // One renumbering: entry 103 moves from 3 to 2 in playlist 10, while in 11 the removed entry was
  // the last and 21 ends up empty. Three tracks leave the collection, and the playlists of track 5
  // come back sorted.
  const ordered_json expected_report = {
      {"appliques", ordered_json::array({{{"track", "2"}, {"playlists", {"10"}}},
                                         {{"track", "5"}, {"playlists", {"11", "21", "21"}}},
                                         {{"track", "6"}, {"playlists", ordered_json::array()}}})},
      {"sautes", ordered_json::array({{{"track", "1"}, {"raison", rbops::STALE}}})},
      {"lignes", 2 + 4 + 1},
      {"renumerotees", 1},
      {"playlists", {"10", "11", "21"}},
      {"vivants", alive - 3},
  };
  // The backup and journal paths differ from run to run, so they are taken out before the
  // comparison of the whole report.
  ordered_json report = result;
  report.erase("sauvegarde");
  report.erase("journal");
  EXPECT_EQ(report, expected_report);
  EXPECT_NE(result["sauvegarde"], "");

  {
    auto db = lib.open();
    struct Mark {
      const char* table;
      const char* id;
      std::int64_t deleted;
    };
    // The zeros matter as much as the ones: track 1 was skipped, 301 lies in a deleted playlist,
    // and 111 is the neighbour of the removed 112.
    const std::vector<Mark> marks = {
        {"djmdContent", "2", 1},      {"djmdContent", "5", 1},      {"djmdContent", "6", 1},
        {"djmdContent", "1", 0},      {"djmdSongPlaylist", "102", 1}, {"djmdSongPlaylist", "112", 1},
        {"djmdSongPlaylist", "211", 1}, {"djmdSongPlaylist", "212", 1}, {"djmdSongPlaylist", "301", 0},
        {"djmdSongPlaylist", "111", 0},
    };
    for (const auto& m : marks) {
      SCOPED_TRACE(std::string(m.table) + " " + m.id);
      const auto r = rbtx::read_row(db, m.table, text(m.id));
      ASSERT_TRUE(r);  // marked, never deleted from its table
      EXPECT_EQ(*r->find("rb_local_deleted"), base::sql::Value(m.deleted));
      // The status is checked on marked rows alone, as the others keep whatever the fixture gave
      // them.
      if (m.deleted) {
        EXPECT_EQ(*r->find("rb_data_status"), base::sql::Value(rbtx::DELETED_FRESH));
      }
    }
    // Of the seven entries these playlists held, three remain live. Numbers must run from 1
    // without a gap, so track 3 now follows track 1 at 2.
    const auto numbers = db.query(
        "SELECT PlaylistID, ContentID, TrackNo FROM djmdSongPlaylist WHERE rb_local_deleted = 0 AND PlaylistID IN "
        "('10', '11', '21') ORDER BY PlaylistID, TrackNo");
    ASSERT_EQ(numbers.size(), 3u);
    EXPECT_EQ(numbers[0], (std::vector<base::sql::Value>{text("10"), text("1"), base::sql::Value(std::int64_t{1})}));
    EXPECT_EQ(numbers[1], (std::vector<base::sql::Value>{text("10"), text("3"), base::sql::Value(std::int64_t{2})}));
    EXPECT_EQ(numbers[2], (std::vector<base::sql::Value>{text("11"), text("4"), base::sql::Value(std::int64_t{1})}));
  }  // the connection closes: the batch engine refuses a library with an open side file

  // A second removal of the same track is refused.
  EXPECT_EQ(refusal_of([&] {
              forms::remove_from_collection({{"2", ordered_json::array()}}, {}, lib.target());
            }),
            std::string(rbops::kAlreadyRemovedRefusal) + " Rien n'a été modifié.");
}

// Track 5 has two entries in playlist 21, but the request names 21 once. Comparing the lists as
// sets would let this through; the count has to match as well. With its one track skipped, the
// batch makes no backup and no journal.
TEST(RemoveFromCollection, EntriesSeenOtherwiseSkipTheTrackAndWriteNothing) {
  RemovalLibrary lib;
  const auto result = forms::remove_from_collection({{"5", ordered_json::array({"11", "21"})}}, {}, lib.target());
  EXPECT_EQ(result["appliques"], ordered_json::array());
  EXPECT_EQ(result["sautes"], ordered_json::array({{{"track", "5"}, {"raison", rbops::STALE}}}));
  EXPECT_EQ(result["sauvegarde"], "");
  EXPECT_EQ(result["journal"], "");
  EXPECT_EQ(sha256_of(lib.db()), lib.db_sha_before);
}

TEST(RemoveFromCollection, PlayedTracksAndLargeBatchesNeedTheirConfirmation) {
  RemovalLibrary lib;
  ordered_json five = ordered_json::object();
  for (int t = 20; t <= 24; ++t) five[std::to_string(t)] = {"40", "41", "42", "43"};
  // The limit of 50 lets five tracks pass, so the count of lines is what refuses: 5 tracks and 20
  // entries make 25. Entries are only known once the plan has read the library, hence the ending
  // saying nothing was modified.
  EXPECT_EQ(refusal_of([&] { forms::remove_from_collection(five, {.limit = 50}, lib.target()); }),
            "Ce lot change 25 lignes : au-dessus de 20, confirme-le expressément. Rien n'a été modifié.");
  EXPECT_EQ(sha256_of(lib.db()), lib.db_sha_before);

  // Track 12 was played and is in no playlist, so it adds a single line, 25 + 1 = 26. The batch
  // now needs both confirmations at once.
  five["12"] = ordered_json::array();
  const auto result =
      forms::remove_from_collection(five, {.limit = 50, .confirm_played = true, .confirm_large = true}, lib.target());
  EXPECT_EQ(result["lignes"], 26);
  EXPECT_EQ(result["appliques"].size(), 6u);
  EXPECT_EQ(result["playlists"], ordered_json({"40", "41", "42", "43"}));
  auto db = lib.open();
  EXPECT_EQ(*db.scalar("SELECT COUNT(*) FROM djmdSongPlaylist WHERE rb_local_deleted = 0 AND PlaylistID IN "
                       "('40', '41', '42', '43')"),
            base::sql::Value(std::int64_t{0}));
  // The played set keeps its row of the removed track.
  EXPECT_EQ(*db.scalar("SELECT rb_local_deleted FROM djmdSongHistory WHERE ID = '601'"), base::sql::Value(std::int64_t{0}));
  EXPECT_EQ(*db.scalar("SELECT rb_local_deleted FROM djmdContent WHERE ID = '12'"), base::sql::Value(std::int64_t{1}));
}

// Hands made-up reports to the closing check, on a library that no batch has touched, to see each
// of its rules fail apart from the others.
TEST(CheckRemovals, RefusesAWrongCountOrABrokenNumbering) {
  RemovalLibrary lib;
  auto db = lib.open();
  const auto alive = std::get<std::int64_t>(*db.scalar("SELECT COUNT(*) FROM djmdContent WHERE rb_local_deleted = 0"));
  // Entry 111 is the only one in playlist 11, so its numbering now starts at 5 instead of 1.
  // Playlist 10 stays at 1, 2, 3 and serves as the sound one; the count of live tracks is
  // unaffected.
  db.run("UPDATE djmdSongPlaylist SET TrackNo = 5 WHERE ID = '111'");
  struct Case {
    std::string name;
    rbops::RemovalResult report;
    std::optional<std::string> mismatch;
  };
  // Fills only the fields set here: the applied tracks, without their playlists, the expected live
  // count and the playlists to check.
  const auto report = [](std::vector<std::string> applied, std::int64_t live, std::vector<std::string> playlists) {
    rbops::RemovalResult out;
    for (auto& track : applied) out.applied.push_back({std::move(track), {}});
    out.playlists = std::move(playlists);
    out.alive = live;
    return out;
  };
  // Track 13 is already marked, so reporting it as applied with the true count passes. Track 1 is
  // reported with the true count too, yet it is still live: the count alone would not catch it.
  // Playlist 11 is looked at because the report names it.
  const std::vector<Case> cases = {
      {"as the collection stands", report({"13"}, alive, {"10"}), std::nullopt},
      {"one track more", report({}, alive + 1, {}), std::string(rbops::kCollectionCheckFailed)},
      {"an applied track still live", report({"1"}, alive, {}), std::string(rbops::kCollectionCheckFailed)},
      {"a playlist numbered 5", report({}, alive, {"10", "11"}), std::string(rbops::kNumberingCheckFailed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> got;
    try {
      rbops::detail::check_removals(db, c.report);
    } catch (const rbops::Mismatch& e) {
      got = e.what();
    }
    // With no exception got stays nullopt, so this line covers the passing case too.
    EXPECT_EQ(got, c.mismatch);
  }
}

// A removal is undone from its journal: the track and its entries live again, the
// playlist numbered as before.
TEST(RemoveFromCollection, UndoBringsTheTrackAndItsEntriesBack) {
  RemovalLibrary lib;
  // Dereferences the row without a check, which suits rows that a removal marks but leaves in
  // their table. The connection closes on return, ahead of the batch and the undo.
  const auto read = [&lib](const char* table, const char* id) {
    auto db = lib.open();
    return *rbtx::read_row(db, table, text(id));
  };
  struct Kept {
    const char* table;
    const char* id;
    rbtx::Row before;
  };
  // One row for each kind of change: the track, its entry 102, and entry 103 of track 3, which is
  // not removed but moves up a place.
  std::vector<Kept> rows = {{"djmdContent", "2", {}}, {"djmdSongPlaylist", "102", {}}, {"djmdSongPlaylist", "103", {}}};
  for (auto& r : rows) r.before = read(r.table, r.id);
  const auto done = forms::remove_from_collection({{"2", ordered_json::array({"10"})}}, {}, lib.target());
  // Makes sure entry 103 really was renumbered, so that finding it unchanged at the end proves the
  // undo restored its number.
  ASSERT_EQ(done["renumerotees"], 1);

  const auto undone = rbbatch::undo(done["journal"].get<std::string>(), lib.db(), lib.backups, lib.world);
  EXPECT_EQ(undone["sautes"], ordered_json::array());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    EXPECT_TRUE(rbtx::same_row(read(r.table, r.id), r.before));
  }
}

}  // namespace
