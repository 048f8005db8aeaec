// Playlist membership changes (change_playlists) and the shortcuts of rbwrite built on
// them, run on synthetic libraries and read back from master.db.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "api/edit_forms.hpp"
#include "tessera/rekordbox/facts.hpp"
#include "tessera/rbops/rbwrite_shortcuts.hpp"
#include "rbops_entries_fixture.hpp"
#include "base/paths.hpp"
#include "tessera/rbwrite/rbwrite.hpp"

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

// Ends the refusals for playlists and tracks below. The one for a running Rekordbox does not carry
// it, so it is not added everywhere.
const std::string kSuffix = " Rien n'a été modifié.";

// Library: tracks 1-6 (6 deleted); 10 = 1, 2, 3; 11 = 4; folder 20; 12 = 1, 2, 5 numbered
// 1, 2, 5; 13 = 1, 2, 1; 14 deleted.
void add_rows(BatchLibrary& lib) {
  // Only fills the builder: the caller must call write() afterwards, which lets a test add rows of
  // its own first.
  lib.builder.add_track({.id = "5", .title = "Cinq"});
  lib.builder.add_track({.id = "6", .title = "Parti", .deleted = true});
  lib.builder.add_playlist({.id = "12", .name = "Trous", .seq = 4});
  lib.builder.add_playlist({.id = "13", .name = "Double", .seq = 5});
  lib.builder.add_playlist({.id = "14", .name = "Partie", .seq = 6, .deleted = true});
  lib.builder.add_entry({.playlist_id = "12", .content_id = "1", .track_no = 1});
  lib.builder.add_entry({.playlist_id = "12", .content_id = "2", .track_no = 2});
  // Leaves the numbers 3 and 4 unused, so that adding to a playlist with a gap can be tested.
  lib.builder.add_entry({.playlist_id = "12", .content_id = "5", .track_no = 5});
  lib.builder.add_entry({.playlist_id = "13", .content_id = "1", .track_no = 1});
  lib.builder.add_entry({.playlist_id = "13", .content_id = "2", .track_no = 2});
  // Track 1 is here twice, to show that removal takes every occurrence and that adding a track
  // already present does nothing.
  lib.builder.add_entry({.playlist_id = "13", .content_id = "1", .track_no = 3});
}

TEST(ChangePlaylists, AddsAfterTheEntriesAndRemovesEveryOccurrence) {
  struct Case {
    std::string name;
    // A nullptr stands for a member that the caller left out, as opposed to an empty object.
    ordered_json add, remove;
    std::string pid;
    std::vector<std::string> final;
    // Kept as JSON texts because comparing dumps also checks the order of the playlists and the
    // tracks.
    std::string added, removed;  // the result's members as JSON
  };
  // Removal comes before adding: in playlist 10, taking out 1 and adding it again turns 1, 2, 3
  // into 2, 3 and then 2, 3, 1, and the track is listed on both sides. A track named twice counts
  // once. Track 9 is not in playlist 10, so it is missing from the result instead of causing a
  // refusal.
  const std::vector<Case> cases = {
      {"remove B, add E", {{"10", {"4"}}}, {{"10", {"2"}}}, "10", {"1", "3", "4"}, R"({"10":["4"]})",
       R"({"10":["2"]})"},
      {"after a gap", {{"12", {"3"}}}, nullptr, "12", {"1", "2", "5", "3"}, R"({"12":["3"]})", "{}"},
      {"repeated add counts once", {{"11", {"1", "1", "2"}}}, nullptr, "11", {"4", "1", "2"},
       R"({"11":["1","2"]})", "{}"},
      {"twice present, removed", nullptr, {{"13", {"1", "1"}}}, "13", {"2"}, "{}", R"({"13":["1"]})"},
      {"added and removed", {{"10", {"1"}}}, {{"10", {"1"}}}, "10", {"2", "3", "1"}, R"({"10":["1"]})",
       R"({"10":["1"]})"},
      {"only losing entries", nullptr, {{"10", {"1", "9"}}}, "10", {"2", "3"}, "{}", R"({"10":["1"]})"},
  };
  for (const auto& c : cases) {
    // A new library for each case, since these batches do write and the next case needs the
    // starting rows.
    BatchLibrary lib;
    add_rows(lib);
    lib.write();
    const auto result = forms::change_playlists(c.add, c.remove, target_of(lib));
    // live_rows gives one list for each playlist asked for, hence the first.
    EXPECT_EQ(live_rows(lib, {c.pid})[0], numbered(c.final)) << c.name;
    EXPECT_EQ(result["added"].dump(), c.added) << c.name;
    EXPECT_EQ(result["removed"].dump(), c.removed) << c.name;
    std::vector<std::string> keys;
    for (const auto& [k, v] : result.items()) keys.push_back(k);
    // Callers see the members in this order, and ordered_json keeps it, so a reordering shows up
    // here.
    EXPECT_EQ(keys, (std::vector<std::string>{"added", "removed", "backup", "journal"})) << c.name;
    EXPECT_FALSE(result["backup"].get<std::string>().empty()) << c.name;
    EXPECT_TRUE(fs::exists(result["journal"].get<std::string>())) << c.name;
    // Changing what a playlist contains must leave the XML file alone.
    EXPECT_EQ(lib.read_xml(), lib.xml_before) << c.name;
  }
}

TEST(ChangePlaylists, NothingToDoWritesNothing) {
  struct Case {
    std::string name;
    ordered_json add, remove;
    std::string added, removed;
  };
  // What counts is the final content, not the request. Taking 3 off the end of 1, 2, 3 and adding
  // it again gives 1, 2, 3, so nothing is written, but the answer still names it on both sides.
  // Track 1 is twice in playlist 13, and adding it neither appends a third entry nor tidies the
  // double.
  const std::vector<Case> cases = {
      {"both absent", nullptr, nullptr, "{}", "{}"},
      {"both empty", ordered_json::object(), ordered_json::object(), "{}", "{}"},
      {"already there", {{"10", {"2"}}}, nullptr, "{}", "{}"},
      {"not there", nullptr, {{"10", {"4"}}}, "{}", "{}"},
      {"twice present and added", {{"13", {"1"}}}, nullptr, "{}", "{}"},
      // The last entry taken out and put back: same content, yet listed under both.
      {"last removed and added again", {{"10", {"3"}}}, {{"10", {"3"}}}, R"({"10":["3"]})", R"({"10":["3"]})"},
      {"an empty list", {{"11", ordered_json::array()}}, nullptr, "{}", "{}"},
  };
  // Shared by all the cases, because none of them may alter it; the hash after the loop would show
  // if one did.
  BatchLibrary lib;
  add_rows(lib);
  lib.write();
  for (const auto& c : cases) {
    const auto result = forms::change_playlists(c.add, c.remove, target_of(lib));
    // The whole answer is compared, so the empty backup and journal are checked together with the
    // two lists.
    EXPECT_EQ(result.dump(), R"({"added":)" + c.added + R"(,"removed":)" + c.removed +
                                 R"(,"backup":"","journal":""})")
        << c.name;
  }
  EXPECT_EQ(batch_testing::sha256_of(lib.db()), lib.db_sha_before);
  EXPECT_TRUE(lib.backup_names().empty());
}

TEST(ChangePlaylists, RefusesTheWholeBatch) {
  struct Case {
    std::string name;
    ordered_json add, remove;
    std::string refusal;
  };
  const std::string playlist = "Une playlist n'existe plus, ou n'est pas une playlist ordinaire." + kSuffix;
  const std::string track = "Un des morceaux n'est plus dans la collection Rekordbox." + kSuffix;
  const std::string malformed = std::string(rbops::kMalformedMembershipRefusal);
  // Many cases pair a valid addition to playlist 10 with a bad part, so that the unchanged hash
  // proves the valid part was not written either. Playlist 100000 is refused even with an empty
  // list: the kind of playlist is checked whether or not there is anything to add. Track IDs must
  // be texts, so a number 4 is malformed even though track "4" exists.
  const std::vector<Case> cases = {
      {"special", {{"10", {"4"}}, {"100000", ordered_json::array()}}, nullptr, playlist},
      {"special in remove", {{"10", {"4"}}}, {{"200000", {"1"}}}, playlist},
      {"missing", {{"10", {"4"}}, {"999", {"1"}}}, nullptr, playlist},
      {"deleted", {{"10", {"4"}}, {"14", {"1"}}}, nullptr, playlist},
      {"folder", {{"10", {"4"}}, {"20", {"1"}}}, nullptr, playlist},
      {"deleted track", {{"10", {"4"}}, {"11", {"6"}}}, nullptr, track},
      {"missing track", {{"10", {"4", "77"}}}, nullptr, track},
      {"numeric track id", {{"10", {4}}}, nullptr, malformed},
      {"not a list", {{"10", "4"}}, nullptr, malformed},
      {"not a mapping", ordered_json::array({"10"}), nullptr, malformed},
      {"numeric id in remove", nullptr, {{"10", {1}}}, malformed},
  };
  BatchLibrary lib;
  add_rows(lib);
  lib.write();
  for (const auto& c : cases) {
    // The exact text is compared, as the user gets to read it.
    EXPECT_EQ(message_of<WriteRefused>([&] { forms::change_playlists(c.add, c.remove, target_of(lib)); }), c.refusal)
        << c.name;
  }
  EXPECT_EQ(batch_testing::sha256_of(lib.db()), lib.db_sha_before);
  // Refused inside the batch or before it: no backup and no journal are left behind.
  EXPECT_TRUE(lib.backup_names().empty());
  // Other files may remain in the journal folder; what must not exist is a .json journal, which
  // would suggest a batch that can be undone.
  for (const auto& name : lib.journal_names()) EXPECT_FALSE(name.ends_with(".json")) << name;
  EXPECT_EQ(lib.read_xml(), lib.xml_before);
}

TEST(ChangePlaylists, AMissingTrackOnlyRemovedIsNoRefusal) {
  BatchLibrary lib;
  add_rows(lib);
  lib.write();
  // Track 77 does not exist and 6 is deleted. Adding either would refuse the batch, but removing
  // needs no live track, and as neither is in playlist 10 the list of removed tracks stays empty.
  // The addition to playlist 11 goes through all the same.
  const auto result = forms::change_playlists({{"11", {"5"}}}, {{"10", {"77", "6"}}}, target_of(lib));
  EXPECT_EQ(result["added"].dump(), R"({"11":["5"]})");
  EXPECT_EQ(result["removed"].dump(), "{}");
  EXPECT_EQ(live_rows(lib, {"10", "11"}),
            (std::vector<std::vector<Seen>>{numbered({"1", "2", "3"}), numbered({"4", "5"})}));
}

TEST(ChangePlaylists, UndoPutsThePreviousRowsBack) {
  BatchLibrary lib;
  add_rows(lib);
  lib.write();
  // The order of this list is the order of the results of live_rows, so it has to match the
  // expected lists below.
  const std::vector<std::string> pids = {"10", "11", "12"};
  const auto before = live_rows(lib, pids);
  // Playlist 12 is changed both ways: 1, 2, 5 loses 1 and gains 4 at the end, giving 2, 5, 4. One
  // journal therefore has to restore removed entries and take out added ones in the same playlist.
  const auto done =
      forms::change_playlists({{"11", {"1", "2"}}, {"12", {"4"}}}, {{"10", {"1"}}, {"12", {"1"}}}, target_of(lib));
  EXPECT_EQ(live_rows(lib, pids), (std::vector<std::vector<Seen>>{numbered({"2", "3"}), numbered({"4", "1", "2"}),
                                                                   numbered({"2", "5", "4"})}));
  const auto undone = rbbatch::undo(done["journal"].get<std::string>(), lib.db(), lib.backups, lib.world);
  // Nothing skipped means that each row was still as the batch had left it.
  EXPECT_EQ(undone["sautes"], ordered_json::array());
  EXPECT_EQ(live_rows(lib, pids), before);
}

// ---------------------------------------------------------------------------
// Shortcuts of rbwrite, on the real world (the disk has room) with the library's settings
// at rekordbox's place under the test's HOME, but for the process list: the test's own, so
// that a rekordbox running on the machine changes nothing.

class Shortcuts : public ::testing::Test {
 protected:
  void SetUp() override {
    add_rows(lib);
    lib.builder.add_playlist({.id = "15", .name = "Effacés", .seq = 7});
    // The single entry of playlist 15 is marked deleted, so the playlist exists but must read as
    // empty. It is added before write(), which is when the builder's rows reach the disk.
    lib.builder.add_entry({.playlist_id = "15", .content_id = "1", .deleted = true});
    lib.write();
    const fs::path settings = tessera::rekordbox::SETTINGS();
    fs::create_directories(settings.parent_path());
    // Overwrites because SetUp runs before each test of the fixture, and the copy made for an
    // earlier one may still be there.
    fs::copy_file(lib.builder.settings_path(), settings, fs::copy_options::overwrite_existing);
    // Captures this and returns the member at each call, so a test can set running after SetUp and
    // the next batch sees it.
    world.processes = [this] { return running; };
  }
  BatchLibrary lib;
  std::string running;  // the process listing the batches see
  rbbatch::World world;
};

TEST_F(Shortcuts, PlaylistEntriesReadsLiveEntriesInOrder) {
  struct Case {
    std::string pid;
    std::vector<std::string> tracks;
  };
  // A playlist with deleted entries alone and an unknown ID both give an empty list, not an error,
  // so the caller cannot tell them apart by the answer. The double in playlist 13 is kept.
  for (const auto& c : std::vector<Case>{{"10", {"1", "2", "3"}}, {"12", {"1", "2", "5"}}, {"13", {"1", "2", "1"}},
                                         {"15", {}}, {"999", {}}}) {
    EXPECT_EQ(tessera::rbwrite::playlist_entries(lib.db(), c.pid), c.tracks) << c.pid;
  }
  // Reading must leave the library's file identical to the byte.
  EXPECT_EQ(batch_testing::sha256_of(lib.db()), lib.db_sha_before);
}

TEST_F(Shortcuts, TwoReadsAtOnceEachUseTheirOwnCopy) {
  std::vector<std::string> first, second;
  // Each thread fills a vector of its own, and both are joined before the results are read, so the
  // one thing shared is the library file. The two playlists differ, so a mixed-up copy would show
  // in the answers.
  std::thread a([&] { first = tessera::rbwrite::playlist_entries(lib.db(), "10"); });
  std::thread b([&] { second = tessera::rbwrite::playlist_entries(lib.db(), "13"); });
  a.join();
  b.join();
  EXPECT_EQ(first, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(second, (std::vector<std::string>{"1", "2", "1"}));
  // Nothing is left beside the library.
  EXPECT_EQ(BatchLibrary::names_in(lib.db().parent_path()),
            (std::vector<std::string>{"master.db", "masterPlaylists6.xml", "rekordbox3.settings"}));
}

TEST_F(Shortcuts, AddNeverRemovesAndRemoveNeverAdds) {
  // The steps in this test build on one another: playlist 10 goes from 1, 2, 3 to 1, 2, 3, 4, then
  // to 2, 3, 4, and loses 2 at the end. membership_answer turns the shortcut's result into the
  // same JSON that the form gives.
  const auto added =
      forms::membership_answer(tessera::rbwrite::add_to_playlists({{"10", {"4"}}}, lib.db(), lib.backups, world));
  EXPECT_EQ(added["added"].dump(), R"({"10":["4"]})");
  EXPECT_EQ(added["removed"].dump(), "{}");
  EXPECT_EQ(tessera::rbwrite::playlist_entries(lib.db(), "10"), (std::vector<std::string>{"1", "2", "3", "4"}));
  const auto removed = forms::membership_answer(
      tessera::rbwrite::remove_from_playlists({{"10", {"1"}}, {"11", {"4"}}}, lib.db(), lib.backups, world));
  EXPECT_EQ(removed["added"].dump(), "{}");
  EXPECT_EQ(removed["removed"].dump(), R"({"10":["1"],"11":["4"]})");
  // Playlist 11 had a single track, so removing it leaves an empty list, while the playlist itself
  // can still take track 1 in the next step.
  EXPECT_EQ(live_rows(lib, {"10", "11"}),
            (std::vector<std::vector<Seen>>{numbered({"2", "3", "4"}), std::vector<Seen>{}}));
  const auto both = forms::membership_answer(
      tessera::rbwrite::change_playlists({{"11", {"1"}}}, {{"10", {"2"}}}, lib.db(), lib.backups, world));
  EXPECT_EQ(both["added"].dump(), R"({"11":["1"]})");
  EXPECT_EQ(both["removed"].dump(), R"({"10":["2"]})");
  // Two empty maps are accepted and answered like a batch with nothing to do, without backup or
  // journal.
  EXPECT_EQ(forms::membership_answer(tessera::rbwrite::change_playlists({}, {}, lib.db(), lib.backups, world)).dump(),
            R"({"added":{},"removed":{},"backup":"","journal":""})");
}

TEST_F(Shortcuts, RefusalsPassThroughUnchanged) {
  // Playlist 20 is a folder. The shortcut must hand on the refusal with its type and text, as
  // callers of the underlying function get it.
  EXPECT_EQ(message_of<WriteRefused>([&] {
              tessera::rbwrite::add_to_playlists({{"20", {"1"}}}, lib.db(), lib.backups, world);
            }),
            "Une playlist n'existe plus, ou n'est pas une playlist ordinaire." + kSuffix);
  // The batch asks the process list of the world it is given.
  running = "41 /opt/rekordbox/rekordbox\n";
  // The request itself is valid, since playlist 10 holds track 1, so the process listing is what
  // refuses it.
  EXPECT_EQ(message_of<WriteRefused>([&] {
              tessera::rbwrite::remove_from_playlists({{"10", {"1"}}}, lib.db(), lib.backups, world);
            }),
            "Fermez Rekordbox avant de ranger dans Rekordbox.");
  EXPECT_EQ(batch_testing::sha256_of(lib.db()), lib.db_sha_before);
}

}  // namespace
