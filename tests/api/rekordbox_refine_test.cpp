// Refining one track of the filing screen: names cleaned, release facts looked up online
// (fake services on the loopback), missing genre and year filled in, and the track's row
// made again with them; nothing written. In the public edition the route is reserved.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/rekordbox_api.hpp"
#include "app/app.hpp"
#include "tessera/cleaner/cleaner.hpp"
#include "tessera/online/lookup.hpp"
#include "tessera/online/online_fixture.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/rbwrite/rbbatch_fixture.hpp"
#include "services/collection.hpp"

namespace {

namespace fs = std::filesystem;
using batch_testing::BatchLibrary;
using nlohmann::json;
using tessera::lookup::TrackInfo;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// The batch library's tracks 1-4 sit in playlists at the top (not targets by default).
// Folder 30 "House" holds "Deep" 31 (tracks 5, 6: Deep House of 2011) and "Tech" 32
// (tracks 7, 8: Techno of 1995), all at 124 BPM. Track 9 (Ana, "Song") has neither genre
// nor year, track 12 (Ana, "Other") has both, track 13 has no artist, track 14's names
// are not clean; none is filed.
class Refine : public testing_support::OnlineTest {
 protected:
  Refine() : data_("XDG_DATA_HOME", (home_.path() / "data").c_str()), home_env_("HOME", home_.path().c_str()) {
    auto& b = lib_.builder;
    const auto filed = [&](const char* id, const char* genre, std::int64_t year) {
      b.add_track({.id = id, .title = std::string("Rangé ") + id, .artist = std::string("Artiste ") + id,
                   .genre = genre, .bpm_x100 = 12400, .year = year, .folder_path = std::string("/m/") + id + ".mp3"});
    };
    filed("5", "Deep House", 2011);
    filed("6", "Deep House", 2011);
    filed("7", "Techno", 1995);
    filed("8", "Techno", 1995);
    b.add_track({.id = "9", .title = "Song", .artist = "Ana", .bpm_x100 = 12400, .year = std::nullopt,
                 .folder_path = "/m/9.mp3"});
    b.add_track({.id = "12", .title = "Other", .artist = "Ana", .genre = "Techno", .bpm_x100 = 12400, .year = 1995,
                 .folder_path = "/m/12.mp3"});
    b.add_track({.id = "13", .title = "Sans artiste", .bpm_x100 = 12400, .year = std::nullopt,
                 .folder_path = "/m/13.mp3"});
    b.add_track({.id = "14", .title = "Song_Two [Bo Remix]", .artist = "Ana_Lind", .year = std::nullopt,
                 .folder_path = "/m/14.mp3"});
    b.add_playlist({.id = "30", .name = "House", .attribute = 1, .seq = 4});
    b.add_playlist({.id = "31", .name = "Deep", .parent_id = "30", .seq = 1});
    b.add_playlist({.id = "32", .name = "Tech", .parent_id = "30", .seq = 2});
    b.add_entry({.playlist_id = "31", .content_id = "5", .track_no = 1});
    b.add_entry({.playlist_id = "31", .content_id = "6", .track_no = 2});
    b.add_entry({.playlist_id = "32", .content_id = "7", .track_no = 1});
    b.add_entry({.playlist_id = "32", .content_id = "8", .track_no = 2});
    lib_.write();
    cache_ = std::make_shared<services::LibraryCache>(lib_.db(), home_.path() / "snapshot");
  }

  // The group with the real online lookup, or with `find_info` in its place.
  void mount(std::function<std::optional<TrackInfo>(const std::string&, const std::string&)> find_info = {}) {
    api::rekordbox_api::World world;
    world.database = [this] { return lib_.db(); };
    world.backup_dir = [this] { return lib_.backups; };
    world.library = [cache = cache_] { return cache->get(); };
    world.sound = [index = sound_](const api::Library&) -> std::shared_ptr<const tessera::anlz::SoundIndex> {
      if (!index) throw std::runtime_error("pas d'index");
      return index;
    };
    world.find_info = std::move(find_info);
    app_ = std::make_unique<::web::Application>("test");
    app_->mount(api::rekordbox_bp(world));
  }

  std::pair<int, json> post(const std::string& path, const std::string& body) {
    ::web::Request req;
    req.method = "POST";
    req.path = path;
    req.body = body;
    req.headers.emplace("Content-Type", "application/json");
    const auto r = app_->handle(req);
    return {r.status, json::parse(r.body, nullptr, false)};
  }
  std::pair<int, json> refine(const std::string& body) { return post("/api/rekordbox/refine", body); }

  // The row of the suggestion page for `id` (which must be unsorted).
  json page_row(const std::string& id) {
    const auto [status, page] = post("/api/rekordbox/suggest", R"({"limit": 200})");
    EXPECT_EQ(status, 200) << page.dump();
    for (const auto& row : page["rows"]) {
      if (row["id"] == id) return row;
    }
    ADD_FAILURE() << "no row " << id;
    return json();
  }

  std::size_t online_requests() const {
    return deezer.total() + itunes.total() + musicbrainz.total() + discogs.total() + web.total() +
           extractor_calls().size();
  }

  // iTunes knows Ana's "Song": Deep House, 2011; MusicBrainz agrees on the year.
  void serve_song() {
    itunes.answer("/search", R"js({"results": [{"trackName": "Song", "artistName": "Ana",
        "releaseDate": "2011-01-01", "collectionName": "Album", "primaryGenreName": "Deep House"}]})js");
    deezer.answer("/search", R"js({"data": []})js");
    musicbrainz.answer("/ws/2/recording", R"js({"recordings": [{"title": "Song", "artist-credit": [{"name": "Ana"}],
        "first-release-date": "2011-03-01"}]})js");
    discogs.answer("/database/search", R"js({"results": []})js");
  }

  std::shared_ptr<const tessera::anlz::SoundIndex> sound_;  // none: the index cannot be had
  TempDir home_;
  ScopedEnv data_;
  ScopedEnv home_env_;
  BatchLibrary lib_;
  std::shared_ptr<services::LibraryCache> cache_;
  std::unique_ptr<::web::Application> app_;
};

std::vector<std::string> proposed(const json& row) {
  std::vector<std::string> ids;
  for (const auto& s : row["suggestions"]) ids.push_back(s["playlist_id"].get<std::string>());
  return ids;
}

TEST_F(Refine, FillsTheMissingGenreAndYearFromTheServicesAndRanksAgain) {
  serve_song();
  mount();
  const json before = page_row("9");
  ASSERT_EQ(before["weak"], true);  // tempo only
  const auto signature = tessera::rekordbox::signature_text(lib_.db());

  const auto [status, answer] = refine(R"({"id": "9"})");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(answer["found"], true);
  EXPECT_EQ(answer["source"], "iTunes");
  const json& row = answer["row"];
  EXPECT_EQ(row["id"], "9");
  EXPECT_EQ(row["title"], "Song");
  EXPECT_EQ(row["artist"], "Ana");
  EXPECT_EQ(row["genre"], "Deep House");
  EXPECT_EQ(row["year"], 2011);
  EXPECT_EQ(row["bpm"], 124.0);
  EXPECT_EQ(row["weak"], false);
  EXPECT_EQ(row["playable"], true);
  EXPECT_FALSE(row.contains("sur"));
  // Deep now leads clearly where both playlists tied on tempo alone.
  ASSERT_EQ(before["suggestions"].size(), 2u);
  EXPECT_EQ(before["suggestions"][0]["share"], before["suggestions"][1]["share"]);
  ASSERT_EQ(proposed(row), (std::vector<std::string>{"31", "32"}));
  EXPECT_GT(row["suggestions"][0]["share"].get<double>(), 0.9);

  EXPECT_EQ(itunes.count("/search"), 1u);
  // Nothing written: the library and the next page are as they were.
  EXPECT_EQ(tessera::rekordbox::signature_text(lib_.db()), signature);
  EXPECT_EQ(page_row("9"), before);
}

// The row of a refined track is the row a track holding these facts gets on the page.
TEST_F(Refine, TheRefinedRowIsThePageRowOfATrackWithTheseFacts) {
  mount([](const std::string&, const std::string&) {
    return std::optional<TrackInfo>(TrackInfo{"", "1995", "", "Techno", "Discogs", ""});
  });
  const json refined = refine(R"({"id": 9})").second;
  ASSERT_EQ(refined["found"], true);
  // Track 12 is Ana's other track with exactly these facts, and is unsorted too.
  json expected = page_row("12");
  json row = refined["row"];
  for (const char* field : {"id", "title"}) {
    row.erase(field);
    expected.erase(field);
  }
  expected.erase("sur");
  EXPECT_EQ(row, expected);
  EXPECT_EQ(proposed(refined["row"]), (std::vector<std::string>{"32", "31"}));
}

TEST_F(Refine, KeepsTheTracksOwnFactsAndNamesTheSource) {
  struct Case {
    std::string what;
    std::string id;
    TrackInfo found;
    std::string genre;
    int year;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"own facts kept", "12", {"", "2011", "", "Deep House", "Beatport", ""}, "Techno", 1995, "Beatport"},
      {"four digits", "9", {"", "2011", "", "", "Deezer", ""}, "", 2011, "Deezer"},
      {"empty year", "9", {"", "", "", "House", "Deezer", ""}, "House", 0, "Deezer"},
      {"year not digits", "9", {"", "20x1", "", "", "iTunes", ""}, "", 0, "iTunes"},
      {"signed year", "9", {"", "-2011", "", "", "iTunes", ""}, "", 0, "iTunes"},
      {"year too long for a number", "9", {"", "99999999999999999999", "", "", "iTunes", ""}, "", 0, "iTunes"},
      {"year source", "9", {"", "1999", "", "", "", "", "MusicBrainz"}, "", 1999, "MusicBrainz"},
      {"no source at all", "9", {"", "1999", "", "", "", ""}, "", 1999, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mount([&](const std::string&, const std::string&) { return std::optional<TrackInfo>(c.found); });
    const auto [status, answer] = refine(json({{"id", c.id}}).dump());
    ASSERT_EQ(status, 200);
    EXPECT_EQ(answer["found"], true);
    EXPECT_EQ(answer["source"], c.source);
    EXPECT_EQ(answer["row"]["genre"], c.genre);
    EXPECT_EQ(answer["row"]["year"], c.year);
  }
}

TEST_F(Refine, LooksUpUnderTheCleanedNamesButShowsTheTracksOwn) {
  const auto cleaned = tessera::cleaner::propose("Ana_Lind", "Song_Two [Bo Remix]", "");
  ASSERT_FALSE(cleaned.artist.empty());
  ASSERT_FALSE(cleaned.title.empty());
  ASSERT_TRUE(cleaned.artist != "Ana_Lind" || cleaned.title != "Song_Two [Bo Remix]");
  std::vector<std::pair<std::string, std::string>> asked;
  mount([&](const std::string& artist, const std::string& title) {
    asked.emplace_back(artist, title);
    return std::optional<TrackInfo>(TrackInfo{"", "2011", "", "Deep House", "Beatport", ""});
  });
  const auto answer = refine(R"({"id": "14"})").second;
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{cleaned.artist, cleaned.title}}));
  EXPECT_EQ(answer["row"]["artist"], "Ana_Lind");
  EXPECT_EQ(answer["row"]["title"], "Song_Two [Bo Remix]");
  EXPECT_EQ(answer["row"]["genre"], "Deep House");
}

TEST_F(Refine, NothingFoundOrNothingToAskAnswersTheRowAsItIs) {
  mount();
  const json unrefined = page_row("9");
  json expected_row = unrefined;
  expected_row.erase("sur");
  // Every service answers 404: none could be asked, which is no "not found"; the row
  // worked out locally still comes, beside why the online part failed.
  auto [status, answer] = refine(R"({"id": "9"})");
  EXPECT_EQ(status, 502);
  EXPECT_EQ(answer, json({{"error", std::string(tessera::lookup::kServicesUnreachable)}, {"found", false},
                          {"row", expected_row}}));
  // The services answer, and nothing matches.
  itunes.answer("/search", R"js({"results": []})js");
  deezer.answer("/search", R"js({"data": []})js");
  musicbrainz.answer("/ws/2/recording", R"js({"recordings": []})js");
  discogs.answer("/database/search", R"js({"results": []})js");
  std::tie(status, answer) = refine(R"({"id": "9"})");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(answer, json({{"found", false}, {"row", expected_row}}));
  EXPECT_GT(online_requests(), 0u);

  // No artist after cleaning: no service is asked at all.
  const std::size_t asked = online_requests();
  std::tie(status, answer) = refine(R"({"id": "13"})");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(answer["found"], false);
  EXPECT_EQ(answer["row"]["id"], "13");
  EXPECT_EQ(answer["row"]["genre"], "");
  EXPECT_EQ(answer["row"]["year"], 0);
  EXPECT_EQ(online_requests(), asked);
}

// The refinement ranks by the track's facts alone: with a sound index the page proposes Deep
// by sound as well, the refined row by its metadata only.
TEST_F(Refine, TheRefinedRowRanksByMetadataAloneEvenBesideASoundIndex) {
  sound_ = [] {
    tessera::anlz::Matrix vectors(3, tessera::anlz::EMBEDDING_DIM);
    vectors.setZero();
    for (Eigen::Index i = 0; i < 3; ++i) {  // 9, then Deep's 5 and 6, 0.1 radian apart
      vectors(i, 0) = static_cast<float>(std::cos(0.1 * static_cast<double>(i)));
      vectors(i, 1) = static_cast<float>(std::sin(0.1 * static_cast<double>(i)));
    }
    return std::make_shared<const tessera::anlz::SoundIndex>(std::vector<std::string>{"9", "5", "6"}, vectors,
                                                             base::OrderedMap<double>{}, base::OrderedMap<double>{});
  }();
  mount([](const std::string&, const std::string&) { return std::optional<TrackInfo>(); });
  const auto sources_of = [](const json& row, const std::string& playlist) {
    for (const auto& s : row["suggestions"]) {
      if (s["playlist_id"] == playlist) return s["sources"];
    }
    return json();
  };
  EXPECT_EQ(sources_of(page_row("9"), "31"), json({"informations", "son"}));
  const auto [status, answer] = refine(R"({"id": "9"})");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(answer["found"], false);
  EXPECT_EQ(sources_of(answer["row"], "31"), json({"informations"}));
  EXPECT_EQ(sources_of(answer["row"], "32"), json({"informations"}));
  EXPECT_FALSE(answer["row"]["suggestions"][0].contains("sound_share"));
}

// The lookup needs both names: a track without an artist is never asked about, even of
// a lookup that would find it, while one with both names is.
TEST_F(Refine, OnlyATrackWithBothNamesIsLookedUp) {
  std::vector<std::pair<std::string, std::string>> asked;
  mount([&](const std::string& artist, const std::string& title) {
    asked.emplace_back(artist, title);
    TrackInfo info;
    info.genre = "House";
    info.year = "2001";
    info.source = "iTunes";
    return std::optional<TrackInfo>(info);
  });
  struct Case {
    const char* id;
    bool found;
    std::size_t lookups;
  };
  for (const Case& c : {Case{"13", false, 0}, Case{"9", true, 1}}) {
    asked.clear();
    const auto [status, answer] = refine(std::string(R"({"id": ")") + c.id + R"("})");
    EXPECT_EQ(status, 200) << c.id;
    EXPECT_EQ(answer["found"], c.found) << c.id << ' ' << answer.dump();
    EXPECT_EQ(asked.size(), c.lookups) << c.id;
  }
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"Ana", "Song"}}));
}

TEST_F(Refine, UnknownTracksAndUnusableBodiesAreNotFound) {
  int asked = 0;
  mount([&](const std::string&, const std::string&) {
    ++asked;
    return std::optional<TrackInfo>();
  });
  for (const std::string body : {R"({"id": "404"})", R"({})", R"({"id": ""})", R"({"id": 0})", R"({"id": null})",
                                 R"([])", R"(pas du json)", R"({"id": 9.0})", ""}) {
    const auto [status, answer] = refine(body);
    EXPECT_EQ(status, 404) << body;
    EXPECT_EQ(answer, json({{"error", "Morceau introuvable dans Rekordbox."}})) << body;
  }
  EXPECT_EQ(asked, 0);
}

TEST_F(Refine, AnUnavailableLibraryAnswers503) {
  mount([](const std::string&, const std::string&) { return std::optional<TrackInfo>(); });
  fs::remove(lib_.db());
  const auto [status, answer] = refine(R"({"id": "9"})");
  EXPECT_EQ(status, 503);
  EXPECT_EQ(answer["error"], std::string(services::kRekordboxMissing));
}

// The public edition answers the reserved route before it runs: nothing leaves the process.
TEST_F(Refine, IsReservedInThePublicEdition) {
  serve_song();
  TempDir root;
  testing_support::write_file(root / "static/index.html", "<html><body></body></html>");
  app::Options options;
  options.edition = "publique";
  options.root = root.path();
  options.mix.library_root = root / "memoire";
  const auto site = app::build_app(std::move(options));
  ::web::Request req;
  req.method = "POST";
  req.path = "/api/rekordbox/refine";
  req.body = R"({"id": "9"})";
  req.headers.emplace("Content-Type", "application/json");
  req.headers.emplace("Host", "127.0.0.1:5000");
  const auto r = site->application().handle(req);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(json::parse(r.body)["error"], std::string(app::kMessageReserve));
  EXPECT_EQ(online_requests(), 0u);
}

}  // namespace
