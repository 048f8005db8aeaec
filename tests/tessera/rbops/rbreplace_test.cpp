// Replacement of a track by a better file: the refusals of a pair, the carried values, a
// whole batch (entries, history, play count, rating, colour, comment moved; cues left on
// the old track), pairs skipped inside the batch and requests refused before it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/edit_forms.hpp"
#include "rbops_entries_fixture.hpp"
#include "tessera/rbops/rbreplace.hpp"
#include "tessera/rbops/rbops_internal.hpp"

namespace {

namespace forms = api::edit_forms;

using namespace batch_testing;
using entries_testing::live_rows;
using entries_testing::message_of;
using entries_testing::numbered;
using entries_testing::target_of;
namespace tree = tessera::rbops_tree;
using ::testing::HasSubstr;

// Checks how a track's place in the library passes to a better file, from single rules up to a
// full batch. Tables of hand-built rows exercise pair_refusal and carried without any database.
// The batch tests send JSON pairs through transfer_tracks and then read back the result, the rows
// and the journal, while check_transfers is called directly on a library left as it was built.
// ReplaceLibrary gives each of those tests its own freshly written library with hand-picked row
// IDs, so expected values can name exact rows. Changing an ID or a position in that fixture
// therefore changes what several tests expect.
base::sql::Value n(std::int64_t v) { return base::sql::Value(v); }
base::sql::Value t(const char* s) { return base::sql::Value(std::string(s)); }
base::sql::Value nul() { return base::sql::Value(base::sql::Null{}); }

// A djmdContent row as pair_refusal reads it; `changes` override the defaults of an
// analysed, live 300-second track at 320 kbit/s.
rbtx::Row track(const char* id, std::initializer_list<std::pair<std::string, base::sql::Value>> changes = {}) {
  rbtx::Row r = row({{"ID", t(id)},
                     {"rb_local_deleted", n(0)},
                     {"Length", n(300)},
                     {"BitRate", n(320)},
                     {"Analysed", n(1)},
                     {"AnalysisDataPath", t("/PIONEER/USBANLZ/a/ANLZ0000.DAT")}});
  // insert_or_assign is needed because the defaults already hold these columns; a plain insert
  // would keep the default and the case would silently test an ordinary track.
  for (const auto& [c, v] : changes) r.insert_or_assign(c, v);
  return r;
}

TEST(PairRefusal, RefusesInItsOrderAndPassesTheSameVersion) {
  // Spelt out in full, unlike the reasons compared through tree constants, so a change of wording
  // or of the 2-second figure fails here.
  const std::string longer = "Les durées diffèrent de plus de 2 secondes : ce n'est pas la même version.";
  struct Case {
    std::string name;
    // An empty optional stands for a row that was not found, which gives the same reason as a row
    // whose rb_local_deleted is 1.
    std::optional<rbtx::Row> old_row, new_row;
    std::vector<std::string> blocking;
    std::optional<std::string> expected;
  };
  // Lengths may differ by up to 2 seconds inclusive: 247 - 245 = 2 passes, 248 - 245 = 3 is
  // refused. An empty or NULL length counts as 0, so empty against 3 is refused while two empty
  // ones agree. The bit rate is compared only when both sides have one, which is why 0 against 128
  // passes. Analysis needs both a non-zero Analysed and a non-empty path.
  const std::vector<Case> cases = {
      {"same version", track("1"), track("2"), {}, std::nullopt},
      {"old missing", std::nullopt, track("2"), {}, std::string(tree::kOldGoneReason)},
      {"old marked deleted (before the new one is looked at)", track("1", {{"rb_local_deleted", n(1)}}),
       std::nullopt, {}, std::string(tree::kOldGoneReason)},
      {"new missing", track("1"), std::nullopt, {}, std::string(tree::kNewGoneReason)},
      {"new marked deleted", track("1"), track("2", {{"rb_local_deleted", n(1)}}), {}, std::string(tree::kNewGoneReason)},
      {"same ID", track("1"), track("1"), {}, std::string(tree::kSameTrackReason)},
      {"245 and 247 seconds pass", track("1", {{"Length", n(245)}}), track("2", {{"Length", n(247)}}), {},
       std::nullopt},
      {"245 and 248 seconds differ", track("1", {{"Length", n(245)}}), track("2", {{"Length", n(248)}}), {}, longer},
      {"empty length against 3", track("1", {{"Length", t("")}}), track("2", {{"Length", n(3)}}), {}, longer},
      {"both lengths empty", track("1", {{"Length", nul()}}), track("2", {{"Length", t("")}}), {}, std::nullopt},
      {"320 then 256 is reversed", track("1", {{"BitRate", n(320)}}), track("2", {{"BitRate", n(256)}}), {},
       std::string(tree::kLowerBitRateReason)},
      {"256 then 320 passes", track("1", {{"BitRate", n(256)}}), track("2", {{"BitRate", n(320)}}), {},
       std::nullopt},
      {"no old bit rate skips the test", track("1", {{"BitRate", n(0)}}), track("2", {{"BitRate", n(128)}}), {},
       std::nullopt},
      {"no new bit rate skips the test", track("1"), track("2", {{"BitRate", nul()}}), {}, std::nullopt},
      {"not analysed", track("1"), track("2", {{"Analysed", n(0)}}), {}, std::string(tree::kNotAnalysedReason)},
      {"analysed without analysis file", track("1"), track("2", {{"AnalysisDataPath", t("")}}), {},
       std::string(tree::kNotAnalysedReason)},
      {"analysed, analysis file NULL", track("1"), track("2", {{"AnalysisDataPath", nul()}}), {},
       std::string(tree::kNotAnalysedReason)},
      {"analysed left empty", track("1"), track("2", {{"Analysed", t("")}}), {}, std::string(tree::kNotAnalysedReason)},
      {"analysed NULL", track("1"), track("2", {{"Analysed", nul()}}), {}, std::string(tree::kNotAnalysedReason)},
      {"analysed at its lowest value", track("1"), track("2", {{"Analysed", n(1)}}), {}, std::nullopt},
      {"one blocking table", track("1"), track("2"), {"djmdSongMyTag"},
       "L'ancien morceau a des données que le transfert ne traite pas (djmdSongMyTag)."},
      {"several blocking tables", track("1"), track("2"), {"djmdActivity", "djmdSongMyTag"},
       "L'ancien morceau a des données que le transfert ne traite pas (djmdActivity, djmdSongMyTag)."},
  };
  for (const auto& c : cases) {
    // Comparing whole optionals covers both outcomes at once: nullopt means the pair may proceed,
    // and any text must match exactly, including the table names joined by a comma and a space.
    EXPECT_EQ(tree::pair_refusal(c.old_row, c.new_row, c.blocking), c.expected) << c.name;
  }
}

TEST(Carried, SumsPlayCountsAndCarriesOnlyWhatTheOldTrackHas) {
  struct Case {
    std::string name;
    rbtx::Row old_row, new_row;
    // Holds just the columns to be written on the new track; a column left out here keeps the
    // value the new track already has.
    rbtx::Row expected;
  };
  // Play counts are added, while the other columns are replaced by the old track's value when it
  // has one. In the first case 5 + 2 = 7 and rating 4 wins over 1. In the second the old rating 0
  // and colour "0" are absent from the result, so 2 and "6" stay. In the third the text "4" plus
  // an empty count gives the number 4.
  const std::vector<Case> cases = {
      {"everything carried",
       row({{"DJPlayCount", n(5)}, {"Rating", n(4)}, {"ColorID", t("3")}, {"Commnt", t("Bombe")},
            {"StockDate", t("2019-04-02")}}),
       row({{"DJPlayCount", n(2)}, {"Rating", n(1)}, {"ColorID", t("5")}}),
       row({{"DJPlayCount", n(7)}, {"Rating", n(4)}, {"ColorID", t("3")}, {"Commnt", t("Bombe")},
            {"StockDate", t("2019-04-02")}})},
      {"rating and colour 0 keep the new track's",
       row({{"DJPlayCount", n(0)}, {"Rating", n(0)}, {"ColorID", t("0")}, {"Commnt", t("Note")},
            {"StockDate", t("2019-04-02")}}),
       row({{"DJPlayCount", n(3)}, {"Rating", n(2)}, {"ColorID", t("6")}}),
       row({{"DJPlayCount", n(3)}, {"Commnt", t("Note")}, {"StockDate", t("2019-04-02")}})},
      {"empty and NULL values carry nothing; counts held as text or empty",
       row({{"DJPlayCount", t("4")}, {"Rating", nul()}, {"ColorID", t("")}, {"Commnt", t("")}, {"StockDate", nul()}}),
       row({{"DJPlayCount", t("")}}), row({{"DJPlayCount", n(4)}})},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(rbtx::same_row(tree::carried(c.old_row, c.new_row), c.expected))
        << c.name << ": " << rbtx::describe_row(tree::carried(c.old_row, c.new_row));
  }
}

TEST(TransferTracks, RefusesMalformedRequestsAndCeilingsBeforeAnyBatch) {
  testing_support::TempDir dir;
  // The database path does not exist, so a refusal with the expected message shows that the
  // request was judged before the library was needed.
  tessera::rbops::Target nowhere{dir.path() / "absent" / "master.db", dir.path() / "backups", {}};
  // A brace list whose items are all pairs starting with a string becomes a JSON object, hence the
  // explicit ordered_json::array around it wherever a list of pairs is wanted.
  const ordered_json one = {{"old", "1"}, {"new", "2"}};
  struct Case {
    std::string name;
    ordered_json pairs;
    std::int64_t limit;
    std::string expected;
  };
  // The ceiling of 10 applies to the limit itself: 11 is refused even with a single pair. A track
  // may appear once in the whole request, whatever its role: in the last case track 2 is the new
  // one of the first pair and the old one of the second.
  const std::vector<Case> cases = {
      {"limit above the ceiling", ordered_json::array({one}), 11, "Un lot ne dépasse jamais 10 paires."},
      {"more pairs than the limit", ordered_json::array({one, {{"old", "3"}, {"new", "4"}}}), 1,
       "Ce lot compte 2 paires : le plafond est de 1."},
      {"not a list", ordered_json::object(), 1, std::string(tree::kMalformedPairRefusal)},
      {"old missing", ordered_json::array({{{"new", "2"}}}), 1, std::string(tree::kMalformedPairRefusal)},
      {"new as a number", ordered_json::array({{{"old", "1"}, {"new", 2}}}), 1,
       std::string(tree::kMalformedPairRefusal)},
      {"positions not whole numbers",
       ordered_json::array({{{"old", "1"}, {"new", "2"}, {"expected", {{"10", "3"}}}}}), 1,
       std::string(tree::kMalformedPairRefusal)},
      // Positions listed without their playlists, or one bare number, name no playlist to compare.
      {"positions as a list", ordered_json::array({{{"old", "1"}, {"new", "2"}, {"expected", {3}}}}), 1,
       std::string(tree::kMalformedPairRefusal)},
      {"positions as a number", ordered_json::array({{{"old", "1"}, {"new", "2"}, {"expected", 3}}}), 1,
       std::string(tree::kMalformedPairRefusal)},
      {"one track in two pairs", ordered_json::array({one, {{"old", "2"}, {"new", "3"}}}), 2,
       std::string(tree::kSharedTrackRefusal)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of<tessera::rbwrite::WriteRefused>([&] { forms::transfer_tracks(c.pairs, nowhere, c.limit); }),
              c.expected)
        << c.name;
  }
  // No backup folder may appear, since a refused request must leave nothing on disk.
  EXPECT_FALSE(fs::exists(dir.path() / "backups"));
}

// BatchLibrary plus: 5 "Trois (FLAC)", the better file of 3 (analysed, 1411 kbit/s,
// played twice, rating 1, colour 5); 6 "Six" and 7 "Sept" analysed. Track 3 (played 5 times, rating 4,
// colour 3, comment "Bombe", stock date 2019-04-02) stands at 3 in "Set" (10) and at 3 in
// playlist 12 "B" (2, 5, 3, 4), where 5 already stands at 2; it has two played sets and one
// deleted history row, and one cue.
class ReplaceLibrary : public BatchLibrary {
 public:
  ReplaceLibrary() {
    // Track 5 has to satisfy pair_refusal against track 3 for the transfer test to go through:
    // length within 2 seconds, bit rate not lower, Analysed set and an analysis path present.
    builder.add_track({.id = "5", .title = "Trois (FLAC)", .folder_path = "/m/trois.flac", .analysis_path = "/a/5.DAT",
                       .play_count = std::int64_t{2}, .bitrate = 1411, .length = 301, .rating = 1, .color_id = "5",
                       .extra = {{"Analysed", n(1)}}});
    // Track 6 gets no playlist entry here, which lets CheckTransfers use it as an old track that
    // has nothing left to move.
    builder.add_track({.id = "6", .title = "Six", .folder_path = "/m/six.flac", .analysis_path = "/a/6.DAT",
                       .extra = {{"Analysed", n(1)}}});
    builder.add_track({.id = "7", .title = "Sept", .folder_path = "/m/sept.flac", .analysis_path = "/a/7.DAT",
                       .extra = {{"Analysed", n(1)}}});
    builder.add_playlist({.id = "12", .name = "B", .seq = 4});
    builder.add_entry({.playlist_id = "12", .content_id = "2", .track_no = 1, .id = "121"});
    // Track 5 already being in this playlist forces the other path of the transfer: the entry of
    // track 3 is removed instead of being given to 5, and the later entries close the gap.
    builder.add_entry({.playlist_id = "12", .content_id = "5", .track_no = 2, .id = "122"});
    builder.add_entry({.playlist_id = "12", .content_id = "3", .track_no = 3, .id = "123"});
    builder.add_entry({.playlist_id = "12", .content_id = "4", .track_no = 4, .id = "124"});
    const auto h = builder.add_history({.id = "70", .name = "Samedi"});
    builder.add_history_entry({.history_id = h, .content_id = "3", .track_no = 1, .id = "701"});
    builder.add_history_entry({.history_id = h, .content_id = "3", .track_no = 2, .id = "702"});
    // A deleted row for the same track, there to prove that the transfer moves live history rows
    // and leaves deleted ones alone.
    builder.add_history_entry({.history_id = h, .content_id = "3", .track_no = 3, .deleted = true, .id = "703"});
    builder.add_history_entry({.history_id = h, .content_id = "1", .track_no = 4, .id = "704"});
    write();
    // The remaining values are set by SQL on the written file, so this must come after write().
    auto db = open();
    db.run("UPDATE djmdContent SET DJPlayCount = 5, Rating = 4, ColorID = '3', Commnt = 'Bombe', "
           "StockDate = '2019-04-02' WHERE ID = '3'");
    db.run("INSERT INTO djmdCue (ID, ContentID, InMsec, Kind, rb_local_deleted, created_at, updated_at) VALUES "
           "('900', '3', 1000, 1, 0, '2024-03-01 10:00:00.000 +00:00', '2024-03-01 10:00:00.000 +00:00')");
    // Taken last so that the hash covers the statements above; the skip test compares the final
    // file with such a hash. The local db hides the member function of the same name, hence
    // this->.
    db_sha_before = sha256_of(this->db());
  }
  std::vector<std::string> history_of(const std::string& track) const {
    std::vector<std::string> out;
    auto db = open();
    // There is no filter on rb_local_deleted, so deleted rows are listed too and the tests can see
    // which track they still belong to.
    for (const auto& r : db.query("SELECT ID FROM djmdSongHistory WHERE ContentID = ? ORDER BY ID", {base::sql::Value(track)}))
      out.push_back(tessera::rbops::cell_text(r[0]));
    return out;
  }
};

TEST(TransferTracks, MovesEntriesAndHistoryAndCarriesValuesOntoTheNewTrack) {
  ReplaceLibrary lib;
  // The expected positions match the library as built, 3 in both playlists, otherwise the pair
  // would be skipped as stale. The note is a key the transfer has no use for, and it must come
  // back unchanged.
  const ordered_json pair = {{"old", "3"}, {"new", "5"}, {"expected", {{"10", 3}, {"12", 3}}}, {"note", "à garder"}};
  const auto result = forms::transfer_tracks(ordered_json::array({pair}), target_of(lib));

  // An applied pair is the request's own object with the results appended. ordered_json also
  // compares the order of keys, so they are added here in the order the result lists them.
  ordered_json applied = pair;
  applied["playlists"] = {"10", "12"};
  // Counts history rows, not distinct sets: rows 701 and 702 both belong to history 70 and still
  // give 2, while the deleted 703 is left out.
  applied["sets"] = 2;
  applied["lectures"] = 7;
  applied["reperes_restes_sur_l_ancien"] = 1;
  // In playlist 10 track 5 takes over position 3. In 12 it keeps its own position 2, because the
  // old track's entry at 3 is dropped.
  applied["positions"] = {{"10", 3}, {"12", 2}};
  EXPECT_EQ(result.at("appliques"), ordered_json::array({applied}));
  EXPECT_EQ(result.at("sautes"), ordered_json::array());
  EXPECT_NE(result.at("sauvegarde"), "");
  EXPECT_NE(result.at("journal"), "");

  // Set: the same entry row now holds 5; B: the old entry is gone, 4 moved up one place.
  EXPECT_EQ(live_rows(lib, {"10", "12"}),
            (std::vector<std::vector<entries_testing::Seen>>{numbered({"1", "2", "5"}), numbered({"2", "5", "4"})}));
  // Entry 103 keeps its ID and changes only its ContentID, so the playlist row is reused rather
  // than deleted and inserted again.
  EXPECT_EQ(tessera::rbops::cell_text(lib.cell("djmdSongPlaylist", "103", "ContentID")), "5");
  EXPECT_EQ(lib.history_of("5"), (std::vector<std::string>{"701", "702"}));
  EXPECT_EQ(lib.history_of("3"), (std::vector<std::string>{"703"}));  // the deleted row stays
  struct Cell {
    std::string track, column;
    base::sql::Value expected;
  };
  // Track 3 keeps its play count of 5 and stays live: the transfer copies values from it and does
  // not delete it.
  const std::vector<Cell> cells = {
      {"5", "DJPlayCount", n(7)},  {"5", "Rating", n(4)},           {"5", "ColorID", t("3")},
      {"5", "Commnt", t("Bombe")}, {"5", "StockDate", t("2019-04-02")}, {"3", "DJPlayCount", n(5)},
      {"3", "rb_local_deleted", n(0)},
  };
  for (const auto& c : cells) {
    EXPECT_TRUE(rbtx::same_value(lib.cell("djmdContent", c.track, c.column), c.expected)) << c.track << " " << c.column;
  }
  EXPECT_EQ(tessera::rbops::cell_text(lib.cell("djmdCue", "900", "ContentID")), "3");

  // The journal notes every row change, in order, and no change of masterPlaylists6.xml.
  const auto journal = BatchLibrary::read_journal(result.at("journal").get<std::string>());
  std::vector<std::string> changes;
  for (const auto& c : journal.at("changements"))
    changes.push_back(c.at("op").get<std::string>() + " " + c.at("table").get<std::string>() + " " +
                      c.at("key").get<std::string>());
  // Order matters in this comparison: playlist entries first, with the delete of 123 before 124
  // moves from 4 to 3, then history, then the new track's row, and the update counter last.
  EXPECT_EQ(changes, (std::vector<std::string>{
                         "update djmdSongPlaylist 103", "delete djmdSongPlaylist 123", "update djmdSongPlaylist 124",
                         "update djmdSongHistory 701", "update djmdSongHistory 702", "update djmdContent 5",
                         "update agentRegistry localUpdateCount"}));
  EXPECT_TRUE(journal.at("xml").empty()) << journal.at("xml").dump();
  EXPECT_EQ(lib.read_xml(), lib.xml_before);
}

TEST(CheckTransfers, ComparesTheCommittedPositionsAndPlayCount) {
  ReplaceLibrary lib;
  auto db = lib.open();
  // As the library stands, track 3 is at 3 in 10 and 12, track 5 at 2 in 12 with 2 plays.
  const auto record = [](std::map<std::string, std::int64_t> positions, std::int64_t plays) {
    tree::Transferred done;
    for (const auto& [pid, no] : positions) done.positions.insert_or_assign(pid, no);
    done.plays = plays;
    return std::vector<tree::Transferred>{done};
  };
  const auto pair = [](const char* old_id, const char* new_id) {
    return std::vector<tree::TransferPair>{{old_id, new_id}};
  };
  struct Case {
    std::string name;
    std::vector<tree::TransferPair> pairs;
    std::vector<tree::Transferred> applied;
    bool passes;
  };
  // Each failing case departs from the passing one in a single respect. The second keeps the right
  // plan for track 5 but names track 3 as old, which still has entries in 10 and 12. The fourth
  // plans no playlist at all, so the entry of 5 in 12 is one too many.
  const std::vector<Case> cases = {
      {"old track without entries, new as planned", pair("6", "5"), record({{"12", 2}}, 2), true},
      {"old track still in playlists", pair("3", "5"), record({{"12", 2}}, 2), false},
      {"new track elsewhere than planned", pair("6", "5"), record({{"12", 1}}, 2), false},
      {"new track in one playlist more than planned", pair("6", "5"), record({}, 2), false},
      {"play count other than planned", pair("6", "5"), record({{"12", 2}}, 7), false},
  };
  for (const auto& c : cases) {
    if (c.passes) {
      EXPECT_NO_THROW(tree::detail::check_transfers(db, c.pairs, c.applied)) << c.name;
    } else {
      // Every kind of mismatch gives the same message, so the case name is what tells which
      // comparison failed.
      EXPECT_EQ(message_of<rbtx::Mismatch>([&] { tree::detail::check_transfers(db, c.pairs, c.applied); }),
                tree::kTransferCheckFailed)
          << c.name;
    }
  }
}

TEST(TransferTracks, SkipsRefusedAndChangedPairsWithoutWritingThem) {
  ReplaceLibrary lib;
  {
    auto db = lib.open();
    // One tag row on track 1 is enough to make djmdSongMyTag a blocking table for it.
    db.run("INSERT INTO djmdSongMyTag (ID, MyTagID, ContentID, TrackNo, rb_local_deleted, created_at, updated_at) "
           "VALUES ('800', '1', '1', 1, 0, '2024-03-01 10:00:00.000 +00:00', '2024-03-01 10:00:00.000 +00:00')");
  }
  // The hash from the constructor no longer fits after this insert; without a new one the final
  // comparison would fail although the batch wrote nothing.
  lib.db_sha_before = sha256_of(lib.db());
  struct Case {
    ordered_json pair;
    std::string reason;
  };
  // Two ways to be stale: the second pair leaves out playlist 12, where track 3 also stands, and
  // the third puts track 2 at 5 in playlist 12 while it stands at 1. The last pair has neither
  // track, and the old one is reported first.
  const std::vector<Case> cases = {
      {{{"old", "1"}, {"new", "6"}, {"expected", {{"10", 1}}}},
       "L'ancien morceau a des données que le transfert ne traite pas (djmdSongMyTag)."},
      {{{"old", "3"}, {"new", "5"}, {"expected", {{"10", 3}}}}, std::string(tessera::rbops::STALE)},
      {{{"old", "2"}, {"new", "7"}, {"expected", {{"10", 2}, {"12", 5}}}}, std::string(tessera::rbops::STALE)},
      {{{"old", "4"}, {"new", "99"}}, std::string(tree::kNewGoneReason)},
      // A null "expected" gives no positions to compare, as a missing one does.
      {{{"old", "97"}, {"new", "98"}, {"expected", nullptr}}, std::string(tree::kOldGoneReason)},
  };
  ordered_json pairs = ordered_json::array(), skipped = ordered_json::array();
  for (const auto& c : cases) {
    pairs.push_back(c.pair);
    // A skipped pair comes back as it was sent, with the reason appended, and the list keeps the
    // order of the request.
    ordered_json s = c.pair;
    s["raison"] = c.reason;
    skipped.push_back(s);
  }
  // The limit is passed as 5 to admit all five pairs; a lower one would refuse the whole request
  // instead of skipping pairs one by one.
  const auto result = forms::transfer_tracks(pairs, target_of(lib), 5);
  // With nothing applied, the backup and journal paths are empty strings rather than missing keys.
  EXPECT_EQ(result, (ordered_json{{"appliques", ordered_json::array()},
                                  {"sautes", skipped},
                                  {"sauvegarde", ""},
                                  {"journal", ""}}));
  EXPECT_EQ(sha256_of(lib.db()), lib.db_sha_before);
}

TEST(TransferTracks, AnOldTrackTwiceInAPlaylistIsAlwaysStale) {
  ReplaceLibrary lib;
  {
    auto db = lib.open();
    // Track 3 now stands at 3 and at 4 in playlist 10. The request can give just one position per
    // playlist, so even the correct 3 cannot describe both entries and the pair is skipped.
    db.run("INSERT INTO djmdSongPlaylist (ID, PlaylistID, ContentID, TrackNo, rb_local_deleted, created_at, "
           "updated_at) VALUES ('104', '10', '3', 4, 0, '2024-03-01 10:00:00.000 +00:00', "
           "'2024-03-01 10:00:00.000 +00:00')");
  }
  const auto result = forms::transfer_tracks(
      ordered_json::array({{{"old", "3"}, {"new", "5"}, {"expected", {{"10", 3}, {"12", 3}}}}}), target_of(lib));
  // ASSERT stops the test here if the list is empty, since indexing element 0 below would then be
  // undefined.
  ASSERT_EQ(result.at("sautes").size(), 1u);
  EXPECT_EQ(result.at("sautes")[0].at("raison"), tessera::rbops::STALE);
  // History is checked as well, to show that a stale playlist holds back the whole pair and not
  // just its entries.
  EXPECT_EQ(lib.history_of("3"), (std::vector<std::string>{"701", "702", "703"}));
}

}  // namespace
