// The /api/lexicon routes through the dispatch over a generated Lexicon main.db and a
// generated rekordbox master.db whose paths name files the test makes: the catalogue, the
// paged and searched track list with each track's rekordbox verdict, the resolution of a
// playlist, and the studio's reading of a Lexicon track beside its JSON form.
#include "api/lexicon_api.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <vector>

#include "app/app.hpp"
#include "services/lexicon_source.hpp"
#include "services/studio_sources.hpp"
#include "support/lexicon_libraries.hpp"
#include "support/studio_input.hpp"
#include "tessera/lexicon/lexicon_reader.hpp"
#include "tessera/studio/studio.hpp"

namespace {

namespace fs = std::filesystem;
namespace lexicon = tessera::lexicon;
using nlohmann::json;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// The libraries of testing_support::LexiconAndRekordbox, the group mounted on their cache.
class LexiconRoutes : public testing_support::LexiconAndRekordbox {
 protected:
  // The base class is built before app_, so the cache exists when the group is mounted on it.
  LexiconRoutes() : app_("test") { app_.mount(api::lexicon_bp(cache)); }

  json get(const std::string& path, int status, std::multimap<std::string, std::string> args = {}) {
    web::Request req;
    req.method = "GET";
    req.path = path;
    req.args = std::move(args);
    const auto r = app_.handle(req);
    // A wrong status is reported without ending the test, and the body is parsed all the same; one
    // that is not JSON throws.
    EXPECT_EQ(r.status, status) << path << " " << r.body;
    return json::parse(r.body);
  }

  web::Application app_;
};

TEST_F(LexiconRoutes, EveryTrackCarriesItsVerdict) {
  const auto page = get("/api/lexicon/tracks", 200);
  EXPECT_EQ(page["total"], 9);
  EXPECT_EQ(page["offset"], 0);
  // Without arguments the page starts at 0 and holds up to 40 rows, so the nine tracks fit on one
  // page.
  EXPECT_EQ(page["limit"], 40);
  struct Expected {
    json rekordbox_id;
    std::string match;
  };
  // Position i stands for the track whose id ends in i + 1: the third entry, the ambiguous one, is
  // t3. A null id goes with the ambiguous and unmatched verdicts, so a doubtful match never names
  // one of its candidates.
  const std::vector<Expected> expected = {
      {"101", "path"},          {"103", "path"},       {nullptr, "ambiguous"}, {"104", "file_identity"},
      {"105", "file_identity"}, {nullptr, "unmatched"}, {nullptr, "unmatched"}, {nullptr, "unmatched"},
      {"106", "path"},
  };
  // Stops the test on a wrong size, since the loop indexes both lists with the same i.
  ASSERT_EQ(page["tracks"].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& row = page["tracks"][i];
    EXPECT_EQ(row["id"], lid() + "-t" + std::to_string(i + 1));
    EXPECT_EQ(row["rekordbox_id"], expected[i].rekordbox_id) << i + 1;
    EXPECT_EQ(row["match"], expected[i].match) << i + 1;
  }
  const auto& first = page["tracks"][0];
  EXPECT_EQ(first.size(), 20u) << "the 18 members of the record and the verdict";
  // The tempo of this track has to stay an integer in the JSON, not turn into a floating-point
  // number of the same value.
  EXPECT_TRUE(first["bpm"].is_number_integer());
  // The track is in Set twice and the name is repeated, once for each entry, rather than merged.
  EXPECT_EQ(first["playlists"], json::array({"Set", "Set"}));
}

TEST_F(LexiconRoutes, FileIdentityComparesTheFilesOfTheSameName) {
  // Track 6's path does not exist; give it a real one reaching A/same.mp3 through the link
  // of another letter case: one same-named candidate (106) is the file, the other is not.
  const auto m = dir / "music";
  // The link gives A/same.mp3 a second path, so the texts of the two paths differ while the file
  // is the same. That is what makes the verdict file_identity and not path.
  fs::create_directory_symlink(m / "A", m / "a-link");
  auto db = base::sql::Database::open(lex_db.string());
  db.run("UPDATE Track SET location = ? WHERE id = 6", {base::sql::Value((m / "a-link/same.mp3").string())});
  // Offset 5 with limit 1 picks the sixth row, track 6, which the unmodified libraries leave
  // unmatched.
  const auto rows = get("/api/lexicon/tracks", 200, {{"offset", "5"}, {"limit", "1"}})["tracks"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["rekordbox_id"], "106");
  EXPECT_EQ(rows[0]["match"], "file_identity");
}

TEST_F(LexiconRoutes, PagingIsCheckedBeforeLexiconIsRead) {
  struct Case {
    std::multimap<std::string, std::string> args;
    int status;
    std::string error;
  };
  // A value that is no number gets kBadPaging, and a number out of bounds gets kPageRange. The
  // limit runs from 1 to 200, so 0 and 201 are refused; an empty limit is an error, not the
  // default. Blanks and a plus sign are accepted, so " +200 " reads as 200.
  const std::vector<Case> cases = {
      {{{"limit", "0"}}, 400, std::string(api::kPageRange)},
      {{{"limit", "201"}}, 400, std::string(api::kPageRange)},
      {{{"offset", "-1"}}, 400, std::string(api::kPageRange)},
      {{{"offset", "abc"}}, 400, std::string(api::kBadPaging)},
      {{{"limit", ""}}, 400, std::string(api::kBadPaging)},
      {{{"limit", "1"}}, 200, ""},
      {{{"limit", " +200 "}}, 200, ""},
  };
  for (const auto& c : cases) {
    const auto body = get("/api/lexicon/tracks", c.status, c.args);
    // The accepted cases carry no error to compare, only their status, which get() has already
    // checked.
    if (c.status == 400) {
      EXPECT_EQ(body["error"], c.error);
    }
  }
  // Two of the seven cases are accepted, yet there is one read: the second page is served from the
  // cache. The five refusals add none, which shows that the paging is checked first.
  EXPECT_EQ(reads, 1) << "only the accepted pages read Lexicon, once for its signature";
  EXPECT_EQ(get("/api/lexicon/tracks", 200, {{"limit", "1"}})["tracks"].size(), 1u);
  // An offset equal to the total is past the last row but still valid: the page is empty and the
  // total stays 9.
  const auto beyond = get("/api/lexicon/tracks", 200, {{"offset", "9"}});
  EXPECT_TRUE(beyond["tracks"].empty());
  EXPECT_EQ(beyond["total"], 9);
}

TEST_F(LexiconRoutes, SearchAndPlaylistFilterTheList) {
  // The search ignores letter case and the blanks around the text, so "  HOUSE " finds the same
  // four tracks as "house" would.
  const auto house = get("/api/lexicon/tracks", 200, {{"q", "  HOUSE "}});
  std::vector<std::string> ids;
  for (const auto& row : house["tracks"]) ids.push_back(row["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{lid() + "-t1", lid() + "-t4", lid() + "-t6", lid() + "-t9"}));
  EXPECT_EQ(house["total"], 4);
  // A search of blanks and an empty playlist both mean no filter, so all nine tracks come back.
  EXPECT_EQ(get("/api/lexicon/tracks", 200, {{"q", "   "}})["total"], 9);
  EXPECT_EQ(get("/api/lexicon/tracks", 200, {{"playlist", ""}})["total"], 9);

  // The two filters combine: the playlist holds five entries and the search keeps one of them.
  const auto set = get("/api/lexicon/tracks", 200, {{"playlist", lid() + "-p2"}, {"q", "dup"}});
  EXPECT_EQ(set["total"], 1);
  EXPECT_EQ(set["tracks"][0]["id"], lid() + "-t3");
  // The total counts entries, not distinct tracks: t1 is in this playlist twice and counts twice.
  EXPECT_EQ(get("/api/lexicon/tracks", 200, {{"playlist", lid() + "-p2"}})["total"], 5);
  // A folder and a smart playlist are known but cannot be listed, so both answer 422, each with
  // its own message, instead of an empty page.
  EXPECT_EQ(get("/api/lexicon/tracks", 422, {{"playlist", lid() + "-p1"}})["error"],
            std::string(lexicon::kPlaylistIsFolder));
  EXPECT_EQ(get("/api/lexicon/tracks", 422, {{"playlist", lid() + "-p3"}})["error"],
            std::string(lexicon::kPlaylistIsSmart));
}

TEST_F(LexiconRoutes, ResolutionOfAPlaylistCountsEveryVerdict) {
  const auto body = get("/api/lexicon/playlist/" + lid() + "-p2/resolve", 200);
  // The ids keep the playlist's order and its repeats, so 101 comes twice. Entries without a
  // single match are left out here and show up only in the counts below.
  EXPECT_EQ(body["track_ids"], json::array({"101", "101", "105"}));
  EXPECT_EQ(body["total"], 5);
  // The three counts add up to the total, 3 + 1 + 1 = 5. A single unmatched or ambiguous entry is
  // enough to make complete false.
  EXPECT_EQ(body["matched"], 3);
  EXPECT_EQ(body["unmatched"], 1);
  EXPECT_EQ(body["ambiguous"], 1);
  EXPECT_EQ(body["complete"], false);
  EXPECT_EQ(body["rekordbox_available"], true);
  EXPECT_EQ(body["name"], "Set");
  EXPECT_EQ(body["folder"], json::array({"Dossier"}));
  EXPECT_EQ(get("/api/lexicon/playlist/" + lid() + "-p3/resolve", 422)["error"], std::string(lexicon::kPlaylistIsSmart));
}

TEST_F(LexiconRoutes, CatalogueListsEveryPlaylistAndCountsNonFolders) {
  const auto body = get("/api/lexicon/catalog", 200);
  EXPECT_EQ(body["available"], true);
  EXPECT_EQ(body["library_id"], lid());
  EXPECT_EQ(body["track_count"], 9);
  // The folder p1 is among the three playlists listed below but is not counted, which leaves p2
  // and p3.
  EXPECT_EQ(body["playlist_count"], 2);
  ASSERT_EQ(body["playlists"].size(), 3u);
  // Compared as a whole object, so a member added to or dropped from the catalogue's entries fails
  // here. The count of 5 includes the repeated track.
  EXPECT_EQ(body["playlists"][2],
            json({{"id", lid() + "-p2"}, {"name", "Set"}, {"parent_id", lid() + "-p1"}, {"order", 0},
                  {"is_folder", false}, {"is_smart", false}, {"readable", true}, {"count", 5}}));
}

TEST_F(LexiconRoutes, AnAbsentLexiconAnswersTheCatalogueAndRefusesTheRest) {
  // Removed before the first request, so the cache has no earlier reading of the library to answer
  // from.
  fs::remove(lex_db);
  // The catalogue answers 200 with available false and the reason, where the track list and the
  // resolution answer 503.
  const auto catalog = get("/api/lexicon/catalog", 200);
  EXPECT_EQ(catalog, json({{"available", false},
                           {"library_id", nullptr},
                           {"track_count", 0},
                           {"playlist_count", 0},
                           {"playlists", json::array()},
                           {"error", std::string(lexicon::kNoLibrary)}}));
  const auto page = get("/api/lexicon/tracks", 503);
  EXPECT_EQ(page["available"], false);
  EXPECT_EQ(page["error"], std::string(lexicon::kNoLibrary));
  get("/api/lexicon/playlist/x-p2/resolve", 503);
  // An empty list of ids throws too: the library has to be readable even when there is nothing to
  // resolve.
  EXPECT_THROW(services::resolve_tracks({}, *cache), lexicon::LexiconUnavailable);
}

TEST_F(LexiconRoutes, AnUnreadableRekordboxLeavesEveryTrackUnavailable) {
  fs::remove(rb_db);
  // Losing rekordbox does not fail the page: Lexicon's tracks are still listed, with a verdict
  // saying that no comparison was possible.
  const auto page = get("/api/lexicon/tracks", 200);
  for (const auto& row : page["tracks"]) {
    EXPECT_EQ(row["rekordbox_id"], nullptr);
    EXPECT_EQ(row["match"], "rekordbox_unavailable");
  }
  const auto r = services::resolve_tracks({lid() + "-t1", lid() + "-t2"}, *cache);
  EXPECT_FALSE(r.rekordbox_available);
  EXPECT_FALSE(r.complete);
  // Both ids count as unmatched, even t1, which matches by path when rekordbox can be read. A
  // caller tells the two situations apart by rekordbox_available.
  EXPECT_EQ(r.unmatched, 2u);
}

// The studio takes a Lexicon track as it takes any source's map: reading the track itself
// gives what reading its JSON form gives.
TEST_F(LexiconRoutes, TheStudioReadsALexiconTrackAsItReadsItsForm) {
  std::vector<lexicon::LexiconTrack> tracks;
  for (const auto& [id, t] : cache->library()->tracks) tracks.push_back(t);
  // This track holds its numbers as text: a tempo with blanks around it and a duration that parses
  // as infinity. The next one holds integers, a negative tempo and an empty energy, so the
  // comparison below covers the other forms a value can take.
  lexicon::LexiconTrack texts;
  texts.id = "x-t98";
  texts.key = "8A";
  texts.bpm = std::string(" 121.5 ");
  texts.energy = 7.0;
  texts.path = "/m/x.mp3";
  texts.seconds = std::string("inf");
  texts.tags = {"Warm", "Peak"};
  texts.playlists = {"Set"};
  lexicon::LexiconTrack numbers;
  numbers.id = "x-t99";
  numbers.bpm = std::int64_t{-3};
  numbers.energy = std::monostate{};
  numbers.seconds = std::int64_t{300};
  tracks.push_back(texts);
  tracks.push_back(numbers);
  // Each track is read twice, directly and through its JSON form, and the two inputs must agree. A
  // field added to one path and not to the other shows up here.
  for (const auto& t : tracks) {
    const auto direct = services::input_of(t);
    const auto through = tessera::studio::track_input(api::lexicon_api::track_json(t));
    testing_support::expect_same_input(direct, through, t.id);
  }
  const auto read = services::input_of(texts);
  // The text " 121.5 " is read as the number 121.5, blanks dropped.
  EXPECT_EQ(read.bpm, 121.5);
  EXPECT_EQ(read.energy, 7.0);
  EXPECT_EQ(read.seconds, 0.0) << "infinity is refused";
  EXPECT_EQ(read.tags, (std::vector<std::string>{"Warm", "Peak"}));
  EXPECT_TRUE(read.in_playlists);
  EXPECT_EQ(services::input_of(numbers).seconds, 300.0);
  EXPECT_FALSE(services::input_of(numbers).in_playlists);
  // The two made tracks were appended after the library's nine, so index 8 is still the library's
  // last.
  EXPECT_EQ(services::input_of(tracks[8]).tags, (std::vector<std::string>{"Warehouse"}));
}

TEST(LexiconGroup, MountedAfterRekordboxInBothEditionsOnTheRealLibrary) {
  for (const char* edition : {"perso", "publique"}) {
    SCOPED_TRACE(edition);
    TempDir root;
    write_file(root / "static/index.html", "<body></body>");
    // The configuration home points into the temporary root, where no Lexicon library exists. With
    // the setting below passed as null, the catalogue has to answer that there is none.
    ScopedEnv config("XDG_CONFIG_HOME", (root / "config").c_str());
    ScopedEnv setting("QUILLMARSH_LEXICON_DB", nullptr);
    app::Options options;
    options.edition = edition;
    options.root = root.path();
    options.mix.library_root = root / "memoire";
    // The options are moved into the application, so they have to be complete before this call.
    const auto web = app::build_app(std::move(options));
    const auto groups = web->application().mounted_groups();
    const auto at = std::find(groups.begin(), groups.end(), "lexicon");
    // Ends the test when the group is missing, before the iterator is used. The next check looks
    // at the group mounted just before it.
    ASSERT_NE(at, groups.end());
    EXPECT_EQ(*(at - 1), "rekordbox");
    web::Request req;
    req.method = "GET";
    req.path = "/api/lexicon/catalog";
    // This request goes through the complete application and carries a Host header, unlike those
    // the fixture sends to its bare one.
    req.headers.emplace("Host", "127.0.0.1:5000");
    const auto answer = web->application().handle(req);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(json::parse(answer.body)["available"], false);
    EXPECT_EQ(json::parse(answer.body)["error"], std::string(lexicon::kNoLibrary));
  }
}

}  // namespace
