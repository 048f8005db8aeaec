// The exact bytes of the catalogue answers (/api/manage/catalog, /tracks, /entries/<id>
// and the My Tag lists of /mytags/propose) on a small library made here: a track with
// every kind of value, one whose columns are NULL, one whose texts are empty, one whose
// columns hold texts, reals and a blob where integers and texts are usual, with the
// energy overlay of a stored estimate and of Mixed In Key's levels. The page reads these
// texts as they are: null, "" and absent members, integer and real forms, key order.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/catalog_forms.hpp"
#include "api/manage_api.hpp"
#include "services/manager.hpp"
#include "api/studio_api.hpp"
#include "support/api_calls.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/studio_input.hpp"
#include "support/temp_dir.hpp"
#include "tessera/analysis/energy_store.hpp"
#include "tessera/sound/anlz.hpp"
#include "tessera/studio/studio.hpp"

namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
namespace sql = base::sql;
using nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Writes the small library behind the CatalogForms tests and returns the path of its database. The
// expected bodies are spelled from these rows, so a value changed here must be changed there too.
// Defaults of the builder show as well: track 1 sets neither bit rate nor length, yet is answered
// with 320 and 300.
fs::path fixture_library(const fs::path& folder) {
  rb::LibraryBuilder builder(folder);
  const base::sql::Null null;
  // Counts held as text, as some libraries hold them.
  builder.add_track({.id = "1", .title = "Énergique", .artist = "DJ A", .genre = "  Deep House \t", .key_name = "8A",
                     .album = "Album", .label = "Label", .bpm_x100 = 12650, .year = 2021,
                     .comment = std::string("8A - Energy 7"), .folder_path = "/m/a.MP3",
                     .play_count = std::string("12"), .rating = 4, .color_id = "3"});
  // Track 2 has NULL wherever it can. The extra columns win over the named fields: play_count is
  // the text "0", but DJPlayCount is NULL, and the answer shows plays as the number 0.
  builder.add_track({.id = "2", .bpm_x100 = std::nullopt, .year = std::nullopt, .comment = std::nullopt,
                     .play_count = std::string("0"),
                     .extra = {{"Title", null}, {"FolderPath", null}, {"ColorID", null}, {"StockDate", null},
                               {"Rating", null}, {"BitRate", null}, {"Length", null}, {"DJPlayCount", null}}});
  // Empty text in a number's place is answered as 0, not as "": plays and year both become 0, and
  // the empty colour becomes "0".
  builder.add_track({.id = "3", .title = "", .comment = std::string(""), .folder_path = "", .play_count = std::string(""),
                     .color_id = "", .extra = {{"ReleaseYear", std::string("")}, {"StockDate", std::string("")}}});
  // Each odd storage type has its own outcome: the blob title reads as "Hi", the year stays the
  // text "MMXXI", 2.5 and 320.5 stay reals, the length "301" becomes the integer 301, the play
  // count stays the text "3", and the stock date loses its time.
  builder.add_track({.id = "4", .genre = "Techno", .comment = std::string("Energy 6 est."), .folder_path = "/m/d.flac",
                     .play_count = std::string("3"),
                     .extra = {{"Title", base::sql::Blob{'H', 'i'}}, {"ReleaseYear", std::string("MMXXI")}, {"Rating", 2.5},
                               {"BitRate", 320.5}, {"Length", std::string("301")},
                               {"StockDate", std::string("2022-01-02 03:04:05")}}});
  builder.add_track({.id = "5", .title = "Mixed", .comment = std::string("Energy 3"), .folder_path = "/m/e.mp3",
                     .play_count = std::string("0")});
  // A deleted track must not show anywhere: the catalogue counts five tracks, and the "all"
  // entries stop at 5.
  builder.add_track({.id = "6", .title = "Effacé", .play_count = std::string("0"), .deleted = true});
  builder.add_playlist({.id = "10", .name = "Dossier", .attribute = 1});
  builder.add_playlist({.id = "11", .name = "Soirée", .parent_id = "10"});
  builder.add_playlist({.id = "12", .name = "Deux"});
  // This playlist with attribute 4 is left out of the tree, which holds just the folder 10 and the
  // playlists 11 and 12.
  builder.add_playlist({.id = "14", .name = "Smart", .attribute = 4});
  // Track 1 stands twice in playlist 11. Repeats are kept everywhere: the playlist counts 3, its
  // entries read 1, 2, 1, and the track lists "11" twice.
  for (const char* t : {"1", "2", "1"}) builder.add_entry({.playlist_id = "11", .content_id = t});
  for (const char* t : {"4", "5"}) builder.add_entry({.playlist_id = "12", .content_id = t});
  // Two cues of different kinds on one track; both are counted, which gives track 1 its "cues":2.
  builder.add_cue({.content_id = "1"});
  builder.add_cue({.content_id = "1", .kind = 1});
  const fs::path db = builder.write();
  auto connection = rb::open_library(db);
  // Attribute 1 makes a column, 0 a value. Row 102 has NULL as Seq and Name, answered as 0 and "";
  // row 103 has a NULL ParentID, answered as parent "root".
  connection.exec(
      "INSERT INTO djmdMyTag (ID, Seq, Name, Attribute, ParentID, rb_local_deleted, created_at, updated_at) VALUES "
      "('100', 1, 'Situation', 1, 'root', 0, 'x', 'x'), ('101', 2, 'Peak Time', 0, '100', 0, 'x', 'x'), "
      "('102', NULL, NULL, 0, '100', 0, 'x', 'x'), ('103', 1, 'Lounge', 0, NULL, 0, 'x', 'x'), "
      "('104', 3, 'Techno', 0, '100', 0, 'x', 'x')");
  // Track 1 gets tag 102 ahead of tag 101, and the answer must keep that order instead of sorting
  // the tags by id.
  connection.exec(
      "INSERT INTO djmdSongMyTag (ID, MyTagID, ContentID, TrackNo, rb_local_deleted, created_at, updated_at) VALUES "
      "('s1', '102', '1', 1, 0, 'x', 'x'), ('s2', '101', '1', 2, 0, 'x', 'x'), ('s3', '103', '4', 1, 0, 'x', 'x')");
  return db;
}

// Serves the managing routes from a Manager whose world is made of this fixture's members. The
// lambdas capture this and hand out store_ and mik_ as copies, so nothing done to a returned value
// reaches the fixture.
class CatalogForms : public ::testing::Test {
 protected:
  CatalogForms()
      : home_("HOME", temp_.path().c_str()),
        data_("XDG_DATA_HOME", (temp_ / "data").c_str()),
        key_("REKORDBOX_MASTER_DB_KEY", rb::kTestKey),
        app_("test") {
    db_ = fixture_library(temp_ / "rekordbox");
    // Track 4 has "Energy 6 est." in its comment, but the stored estimate decides: the answer
    // gives energy 5 with the range 4 to 6.
    store_["tracks"][tessera::energy_store::key("/m/d.flac")] = {{"energy", 5}, {"low", 4}, {"high", 6}};
    // Track 5 also carries "Energy 3" in its comment, and that is the level answered, not this
    // 6.5.
    mik_.insert_or_assign("/m/e.mp3", 6.5);
    services::ManagerWorld world;
    world.database = [this] { return db_; };
    world.backup_dir = [this] { return temp_ / "backups"; };
    world.workdir = [this] { return temp_ / "work"; };
    world.load_store = [this] { return store_; };
    world.mik = [this] { return mik_; };
    // A fixed process list with init alone keeps the "running" member of the catalogue answer
    // empty, whatever runs on the machine.
    world.processes = [] { return std::string("1 /sbin/init\n"); };
    world.current_library = [this] {
      return std::make_shared<const tessera::rekordbox::Library>(tessera::rekordbox::read_library(db_, temp_ / "lib"));
    };
    world.sound_index = [](const tessera::rekordbox::Library&) -> std::shared_ptr<const tessera::anlz::SoundIndex> {
      return nullptr;
    };
    world.targets = [](const tessera::rekordbox::Library&) { return std::set<std::string>{}; };
    manager_ = std::make_shared<services::Manager>(world);
    app_.mount(api::managing(manager_));
  }

  // Sends one request and returns the raw text of the answer. The status check does not stop the
  // test, so a failing route shows its error body both here and in the caller's comparison.
  std::string body(const std::string& method, const std::string& path, const std::string& request = "") {
    const auto r = testing_support::call(app_, method, path, request);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return r.body;
  }
  // `expected` with "@" standing for the library's signature text as a JSON string.
  std::string signed_text(std::string expected) const {
    // The first "@" of the text is the one replaced, so no other may stand before it. Without any,
    // find gives npos and replace throws out_of_range.
    const auto at = expected.find('@');
    return expected.replace(at, 1, "\"" + manager_->signature_text() + "\"");
  }

  // Declared first because the members below are initialised from its path; for the same reason
  // the folder is removed only after they have been destroyed.
  TempDir temp_;
  ScopedEnv home_, data_, key_;
  fs::path db_;
  ordered_json store_ = ordered_json{{"version", 1}, {"tracks", ordered_json::object()}};
  tessera::energy_store::MikEnergies mik_;
  std::shared_ptr<services::Manager> manager_;
  web::Application app_;
};

// Over HTTP the keys come sorted and letters beyond ASCII are escaped, unlike the dumps of the
// record tests below. For track 1, BPM 12650 is answered as 126.5, the blanks around the genre are
// gone, and ".MP3" gives the format "mp3".
TEST_F(CatalogForms, TracksAnswerKeepsEveryValueFormByteForByte) {
  EXPECT_EQ(body("GET", "/api/manage/tracks"), signed_text(
      R"({"signature":@,"tracks":[{"added":"2024-03-01","album":"Album","artist":"DJ A","bitrate":320,)"
      R"("bpm":126.5,"color":"3","comment":"8A - Energy 7","cues":2,"energy":7,"energy_source":"Mixed In Key",)"
      R"("format":"mp3","genre":"Deep House","id":"1","key":"8A","label":"Label","mytags":["102",)"
      R"("101"],"path":"/m/a.MP3","playlists":["11","11"],"plays":"12","rating":4,"seconds":300,)"
      R"("stock":"2024-03-01","title":"\u00c9nergique","year":2021},{"added":"2024-03-01","album":"",)"
      R"("artist":"","bitrate":0,"bpm":0.0,"color":"0","comment":"","cues":0,"energy":0,"format":"",)"
      R"("genre":"","id":"2","key":"","label":"","mytags":[],"path":"","playlists":["11"],"plays":0,)"
      R"("rating":0,"seconds":0,"stock":"","title":"","year":0},{"added":"2024-03-01","album":"",)"
      R"("artist":"","bitrate":320,"bpm":128.0,"color":"0","comment":"","cues":0,"energy":0,"format":"",)"
      R"("genre":"","id":"3","key":"","label":"","mytags":[],"path":"","playlists":[],"plays":0,)"
      R"("rating":0,"seconds":300,"stock":"","title":"","year":0},{"added":"2024-03-01","album":"",)"
      R"("artist":"","bitrate":320.5,"bpm":128.0,"color":"0","comment":"Energy 6 est.","cues":0,)"
      R"("energy":5,"energy_high":6,"energy_low":4,"energy_source":"calcul Mira Bel","format":"flac",)"
      R"("genre":"Techno","id":"4","key":"","label":"","mytags":["103"],"path":"/m/d.flac","playlists":["12"],)"
      R"("plays":"3","rating":2.5,"seconds":301,"stock":"2022-01-02","title":"Hi","year":"MMXXI"},)"
      R"({"added":"2024-03-01","album":"","artist":"","bitrate":320,"bpm":128.0,"color":"0","comment":"Energy 3",)"
      R"("cues":0,"energy":3,"energy_source":"Mixed In Key","format":"mp3","genre":"","id":"5",)"
      R"("key":"","label":"","mytags":[],"path":"/m/e.mp3","playlists":["12"],"plays":"0","rating":0,)"
      R"("seconds":300,"stock":"2024-03-01","title":"Mixed","year":2020}]})" "\n"));
}

TEST_F(CatalogForms, CatalogAnswerKeepsTheMyTagRecordsByteForByte) {
  // The tags follow their stored ParentID, with NULL first, and then Seq: 103, then 102, 101 and
  // 104 under column 100, and last the column itself, whose parent is "root". A folder's total
  // adds up what lies below it: "Dossier" has count 0 and total 3.
  EXPECT_EQ(body("GET", "/api/manage/catalog"), signed_text(
      R"({"counter":157,"limits":{"ajout-morceaux":200,"arborescence":10,"informations":200,"mytags":200,)"
      R"("playlists":200,"retrait-collection":50,"suppression-playlist":1},"mytags":[{"id":"103",)"
      R"("is_column":false,"name":"Lounge","parent":"root","seq":1},{"id":"102","is_column":false,)"
      R"("name":"","parent":"100","seq":0},{"id":"101","is_column":false,"name":"Peak Time","parent":"100",)"
      R"("seq":2},{"id":"104","is_column":false,"name":"Techno","parent":"100","seq":3},{"id":"100",)"
      R"("is_column":true,"name":"Situation","parent":"root","seq":1}],"pending":[],"running":[],)"
      R"("signature":@,"track_count":5,"tree":[{"children":[{"children":[],"count":3,"id":"11",)"
      R"("is_folder":false,"name":"Soir\u00e9e","parent":"10","seq":1,"special":false,"total":3}],)"
      R"("count":0,"id":"10","is_folder":true,"name":"Dossier","parent":"root","seq":1,"special":false,)"
      R"("total":3},{"children":[],"count":2,"id":"12","is_folder":false,"name":"Deux","parent":"root",)"
      R"("seq":2,"special":false,"total":2}],"write_refusal":null})" "\n"));
}

TEST_F(CatalogForms, EntriesAnswersListTrackIds) {
  struct Case {
    std::string id;
    std::string expected;
  };
  // "all" and "none" are not playlist ids: the first lists every track that is not deleted, the
  // second those in no playlist, which is track 3 alone. A folder answers an empty list.
  for (const auto& c : std::vector<Case>{{"11", R"({"tracks":["1","2","1"]})" "\n"},
                                         {"12", R"({"tracks":["4","5"]})" "\n"},
                                         {"10", R"({"tracks":[]})" "\n"},
                                         {"all", R"({"tracks":["1","2","3","4","5"]})" "\n"},
                                         {"none", R"({"tracks":["3"]})" "\n"}}) {
    EXPECT_EQ(body("GET", "/api/manage/entries/" + c.id), c.expected) << c.id;
  }
}

TEST_F(CatalogForms, MyTagProposalsListTheColumnsAndValuesByteForByte) {
  // Track 4 matches the value Techno by its genre, and track 5 matches Lounge because its energy 3
  // is within the limit of 4. Track 1, with energy 7 and Deep House, gets no proposal. Lounge
  // stands under no column, so its "column" is empty.
  EXPECT_EQ(body("POST", "/api/manage/mytags/propose", R"({"ids": ["1", "4", "5"]})"), 
      R"({"columns":[{"id":"100","is_column":true,"name":"Situation","parent":"root","seq":1}],)"
      R"("proposals":[{"column":"Situation","detail":"Techno","rule":"genre","tag":"104","tag_name":"Techno",)"
      R"("track":"4"},{"column":"","detail":"\u00e9nergie 3","rule":"lounge","tag":"103","tag_name":"Lounge",)"
      R"("track":"5"}],"summary":[{"count":1,"label":"Style du morceau","rule":"genre","tag":"104",)"
      R"("tag_name":"Techno"},{"count":1,"label":"\u00c9nergie \u2264 4","rule":"lounge","tag":"103",)"
      R"("tag_name":"Lounge"}],"values":[{"id":"103","is_column":false,"name":"Lounge","parent":"root",)"
      R"("seq":1},{"id":"102","is_column":false,"name":"","parent":"100","seq":0},{"id":"101",)"
      R"("is_column":false,"name":"Peak Time","parent":"100","seq":2},{"id":"104","is_column":false,)"
      R"("name":"Techno","parent":"100","seq":3}]})" "\n");
}

TEST(CatalogFormsOfRecords, ATrackKeepsItsMemberOrderAndItsValueTypes) {
  // The fields left unset show what an empty record gives: "" for texts, 0 for counts and the text
  // "0" for the colour. Those that are set keep their type, so the title stays the number 42.
  tessera::manage::CatalogTrack t;
  t.id = "7";
  t.title = std::int64_t{42};
  t.year = std::string("MMXXI");
  t.rating = 2.5;
  t.bpm = 128.0;
  t.playlists = {"10", "10"};
  EXPECT_EQ(api::catalog_forms::track_json(t).dump(),
            R"({"id":"7","title":42,"artist":"","album":"","genre":"","label":"","bpm":128.0,"key":"","comment":"",)"
            R"("energy":0,"year":"MMXXI","rating":2.5,"color":"0","plays":0,"bitrate":0,"seconds":0,"added":"",)"
            R"("path":"","format":"","stock":"","cues":0,"playlists":["10","10"],"mytags":[]})");
  // The overlay's members follow, each only once set.
  struct Case {
    std::optional<std::int64_t> low, high;
    std::optional<std::string> source;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, R"("mytags":[]})"},
      {std::nullopt, std::nullopt, "Mixed In Key", R"("mytags":[],"energy_source":"Mixed In Key"})"},
      {4, 6, "calcul Mira Bel", R"("mytags":[],"energy_low":4,"energy_high":6,"energy_source":"calcul Mira Bel"})"},
  };
  // The same track serves all rows, so each row assigns all three fields, empty ones included;
  // otherwise values of an earlier row would remain.
  for (const auto& c : cases) {
    t.energy_low = c.low;
    t.energy_high = c.high;
    t.energy_source = c.source;
    const std::string text = api::catalog_forms::track_json(t).dump();
    // Comparing the end of the text from "mytags" on shows both that the overlay comes last and
    // that an unset member leaves no null behind.
    EXPECT_EQ(text.substr(text.size() - c.tail.size()), c.tail);
  }
}

TEST(CatalogFormsOfRecords, AMyTagKeepsItsMembersInOrder) {
  const tessera::manage::MyTag tag{"101", std::string("Peak Time"), "100", false, std::int64_t{2}};
  EXPECT_EQ(api::catalog_forms::mytag_json(tag).dump(),
            R"({"id":"101","name":"Peak Time","parent":"100","is_column":false,"seq":2})");
  // Name and Seq may hold numbers of either kind, as the database does not force their type; 5 and
  // 1.5 must come out unquoted.
  const tessera::manage::MyTag column{"100", std::int64_t{5}, "root", true, 1.5};
  EXPECT_EQ(api::catalog_forms::mytag_json(column).dump(),
            R"({"id":"100","name":5,"parent":"root","is_column":true,"seq":1.5})");
}

TEST(CatalogFormsOfRecords, AMyTagSummaryKeepsItsRowsAndMembersInOrder) {
  const std::vector<tessera::mytags::SummaryRow> rows = {{"peak", "Énergie ≥ 8", "A", "a", 2},
                                                         {"genre", "Style du morceau", "C", "c", 1}};
  EXPECT_EQ(api::catalog_forms::mytag_summary_json(rows).dump(),
            R"([{"rule":"peak","label":"Énergie ≥ 8","tag":"A","tag_name":"a","count":2},)"
            R"({"rule":"genre","label":"Style du morceau","tag":"C","tag_name":"c","count":1}])");
  // Without rows the summary is an empty list, not null.
  EXPECT_EQ(api::catalog_forms::mytag_summary_json({}).dump(), "[]");
}

// The studio takes a catalogue track as it takes any source's map: reading the track
// itself gives what reading its JSON form gives.
TEST(CatalogFormsOfRecords, TheStudioReadsATrackAsItReadsItsForm) {
  std::vector<tessera::manage::CatalogTrack> tracks(4);
  tracks[0] = {.id = "1", .title = "T", .artist = "A", .genre = "House", .bpm = 126.5, .key = "8A", .energy = 7,
               .seconds = std::int64_t{300}, .path = std::string("/m/a.mp3"), .playlists = {"10"}};
  // The awkward values of this track must be read alike by both ways: a number as title and as
  // path, a negative tempo, and seconds as text with blanks around it, which give 301.5.
  tracks[1] = {.id = "2", .title = std::int64_t{5}, .bpm = -3.0, .seconds = std::string(" 301.5 "),
               .path = std::int64_t{4}};
  // The infinite tempo reaches the second reading because track_json's result is passed on as a
  // JSON value; written out as text it would turn into null.
  tracks[2] = {.id = "3", .bpm = std::numeric_limits<double>::infinity(), .seconds = 2.5,
               .energy_source = std::string("calcul Mira Bel")};
  tracks[3] = {.id = "4", .seconds = std::string("inf"), .playlists = {"1", "2"}};
  for (const auto& t : tracks) {
    const auto direct = services::input_of(t);
    // Both sides start from the same record, and the comparison is labelled with its id, so a
    // conversion changed in only one of the two readers names the track it broke.
    const auto through = tessera::studio::track_input(api::catalog_forms::track_json(t));
    testing_support::expect_same_input(direct, through, t.id);
  }
  EXPECT_EQ(services::input_of(tracks[1]).seconds, 301.5);
  EXPECT_TRUE(services::input_of(tracks[3]).in_playlists);
}

}  // namespace
