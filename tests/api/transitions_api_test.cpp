// The /api/transitions routes through the dispatch: search, top transitions, one track
// with its neighbours and compatible tracks in the DJ's sorting playlists or the whole
// collection, the answers for an unknown track and an unreadable collection, and the
// group's place among the application's groups.
#include "api/transitions_api.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <memory>

#include "api/rekordbox_api.hpp"
#include "api/transitions_forms.hpp"
#include "app/app.hpp"
#include "base/jsontext.hpp"
#include "support/temp_dir.hpp"
#include "tessera/sets/transitions.hpp"
#include "tessera/sets/sets_fixture.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "services/collection.hpp"
#include "services/filing_settings.hpp"

namespace {

using nlohmann::json;
using sets_testing::LibraryBuilder;
using testing_support::TempDir;

// Folder F1 holds House; Top sits at the top of the tree; Events holds Gig; Archive holds Old.
LibraryBuilder collection() {
  LibraryBuilder b;
  // A playlist names its parent by id, and the last argument marks a folder. A folder has to be
  // referred to by its id here, while the excluded folders further down are given by name.
  b.playlist("f1", "F1", "root", true)
      .playlist("p1", "House", "f1")
      .playlist("p2", "Top", "root")
      .playlist("f2", "Events", "root", true)
      .playlist("p3", "Gig", "f2")
      .playlist("f3", "Archive", "root", true)
      .playlist("p4", "Old", "f3");
  // House is the only sorting playlist S belongs to, since Top does not count as one. The default
  // compatible tracks of S are therefore looked for in House alone.
  b.track({"S", "Source", "Ana", 124.0, 6, "8A", 3, true, {"p1", "p2"}});
  b.track({"a", "Alpha", "Bo", 125.0, 6, "9A", 0, true, {"p1"}});
  b.track({"b", "Beta", "Cy", 124.0, 6, "8A", 0, true, {"p2"}});   // only at the top of the tree
  b.track({"c", "Gamma", "Di", 124.0, 6, "8A", 0, true, {"p4"}});  // in a sorting playlist without S
  // In Top and Gig only, this track has no sorting playlist, which is what sends its answer to the
  // whole collection.
  b.track({"t", "Lone", "Ed", 124.0, 6, "8A", 0, false, {"p2", "p3"}});
  // This id and the next are also the last path segments of two routes. If the track route took
  // those paths first, it would answer with these tracks instead of the search or the top list.
  b.track({"search", "Déjà Vu", "Fa", 124.0, 6, "8A"});
  b.track({"top", "Top", "Gi", 124.0, 6, "8A"});
  b.played("2024-02-17", {"S", "a", "S", "a"});
  // The break at position 2 falls just before t: b to S counts, S to t does not. With the three
  // pairs of the other session, four transitions are counted.
  b.played("2023-11-03", {"b", "S", "t"}, {2});
  return b;
}

// Mounts the group on a bare application and calls its dispatch directly, with no server or
// socket. Query arguments go in through args, not in the path.
struct Routes {
  explicit Routes(api::transitions_api::World world) : app("test") { app.mount(api::transitions_bp(std::move(world))); }
  web::Response get(const std::string& path, std::multimap<std::string, std::string> args = {}) {
    web::Request req;
    req.method = "GET";
    req.path = path;
    req.args = std::move(args);
    return app.handle(req);
  }
  // EXPECT is used because a gtest ASSERT cannot return from a function that yields a value. The
  // path and body are printed on a wrong status, and a body that is not JSON makes the parse
  // throw, which fails the test.
  json get_json(const std::string& path, int status, std::multimap<std::string, std::string> args = {}) {
    const auto r = get(path, std::move(args));
    EXPECT_EQ(r.status, status) << path << " " << r.body;
    EXPECT_EQ(r.content_type, "application/json");
    return json::parse(r.body);
  }
  web::Application app;
};

// The library is built from the builder once, so later changes to the builder do not reach it.
// When a counter is given, it goes up by one each time the excluded folders are asked for; only
// its address is kept, so it must outlive the returned World.
api::transitions_api::World world_of(const LibraryBuilder& b, std::atomic<int>* settings_reads = nullptr) {
  auto library = std::make_shared<const tessera::rekordbox::Library>(b.get());
  api::transitions_api::World w;
  w.current_library = [library] { return library; };
  w.excluded_folders = [settings_reads] {
    if (settings_reads) ++*settings_reads;
    return services::DEFAULT_EXCLUDED_FOLDERS;
  };
  return w;
}

std::vector<std::string> ids(const json& rows) {
  std::vector<std::string> out;
  // Track rows carry their own id, while a row of the top list holds two tracks and is known here
  // by its first. Each row must have one of the two shapes.
  for (const auto& row : rows) out.push_back(row.contains("id") ? row["id"] : row["first"]["id"]);
  return out;
}

// A track's payload and a neighbour row keep their members in the order the page reads them.
TEST(TransitionsForms, PayloadAndNeighbourMembersInPageOrder) {
  namespace tr = tessera::transitions;
  using api::transitions_api::form_of;
  LibraryBuilder b;
  // 128.25 and 128.75 lie exactly between two tenths and go to the even one: 128.2 here, 128.8 for
  // the next track. The next one's play count of -1 comes out as 0.
  b.track({"1", "Déjà Vu", "Ana", 128.25, 7, "Am", 12, true});
  b.track({"2", "B", "", 128.75, 0, "", -1, false});
  // "08b" is kept as written in "key" and normalised to "8B" in "camelot". The members left out
  // here come out as 0 plays and playable.
  b.track({"4", "D", "", 0.0, 0, "08b"});
  // The ordered JSON type keeps members as they were inserted, whereas the plain one would sort
  // them and hide a change of order. Accented letters are left unescaped in this text.
  const auto text = [](const nlohmann::ordered_json& j) {
    return base::jsontext::dump(j, base::jsontext::stored_utf8());
  };
  EXPECT_EQ(text(form_of(tr::track_payload(b.get(), b.get().tracks.at("1")))),
            R"({"id": "1", "title": "Déjà Vu", "artist": "Ana", "bpm": 128.2, "key": "Am", "camelot": "8A", )"
            R"("energy": 7, "plays": 12, "playable": true})");
  EXPECT_EQ(text(form_of(tr::track_payload(b.get(), b.get().tracks.at("2")))),
            R"({"id": "2", "title": "B", "artist": "", "bpm": 128.8, "key": "", "camelot": null, )"
            R"("energy": 0, "plays": 0, "playable": false})");
  // The row is put together by hand, without any history. Its form must be the track's own members
  // followed by count, last and reason, with the stored date 2024-01-02 turned into 02/01/2024 in
  // the reason.
  const tr::NeighbourRow row{tr::track_payload(b.get(), b.get().tracks.at("4")), 2, "2024-01-02",
                             tr::played_reason(2, "2024-01-02")};
  EXPECT_EQ(text(form_of(row)),
            R"({"id": "4", "title": "D", "artist": "", "bpm": 0.0, "key": "08b", "camelot": "8B", "energy": 0, )"
            R"("plays": 0, "playable": true, "count": 2, "last": "2024-01-02", )"
            R"("reason": "enchaîné 2 fois, dernière fois le 02/01/2024"})");
}

TEST(TransitionsApi, OneTrackWithNeighboursAndCompatibleTracksByScope) {
  // Declared before the routes, which keep its address, so that it is destroyed after them.
  std::atomic<int> reads = 0;
  Routes r(world_of(collection(), &reads));
  const json answer = r.get_json("/api/transitions/S", 200);
  EXPECT_EQ(answer["track"], json::parse(R"({"id": "S", "title": "Source", "artist": "Ana", "bpm": 124.0, )"
                                         R"("key": "8A", "camelot": "8A", "energy": 6, "plays": 3, "playable": true})"));
  // The two S to a transitions make one row with count 2, not two rows.
  EXPECT_EQ(ids(answer["played_after"]), (std::vector<std::string>{"a"}));
  EXPECT_EQ(answer["played_after"][0]["count"], 2);
  EXPECT_EQ(answer["played_after"][0]["reason"], "enchaîné 2 fois, dernière fois le 17/02/2024");
  EXPECT_EQ(ids(answer["played_before"]), (std::vector<std::string>{"a", "b"}));
  // The transition S then t crosses a break in the history: not counted.
  EXPECT_EQ(r.get_json("/api/transitions/t", 200)["played_before"], json::array());
  // Sorting playlists: House and Old (Top is at the top of the tree, Gig under Events).
  EXPECT_EQ(ids(answer["compatible"]), (std::vector<std::string>{"a"}));
  // Only a is left: it shares House with S, and 9A is next to 8A. Tracks b and c have the very key
  // of S but share no sorting playlist with it.
  EXPECT_EQ(answer["compatible"][0]["relation"], "tonalité voisine");
  EXPECT_EQ(answer["compatible"][0]["reason"], "tonalité voisine 8A → 9A, 124 → 125 BPM, énergie 6 → 6");
  EXPECT_EQ(answer["compatible_scope"], "playlists");
  EXPECT_EQ(answer["compatible_note"], "");
  EXPECT_EQ(answer["compatible_total"], 1);
  // With the exact number of members checked, one added to the answer fails here even if the
  // others are right.
  EXPECT_EQ(answer.size(), 7u);

  // An absent scope and an empty one are different requests, hence the optional.
  struct Case {
    std::optional<std::string> scope;
    std::string expected;
    std::size_t count;
  };
  // The whole collection gives the 6 tracks other than S. The value is matched with its case, so
  // "Collection" falls back to the playlists like an empty or absent one, and gives 1.
  const std::vector<Case> cases = {
      {"collection", "collection", 6}, {"Collection", "playlists", 1}, {"playlists", "playlists", 1},
      {"", "playlists", 1},            {std::nullopt, "playlists", 1},
  };
  for (const auto& c : cases) {
    std::multimap<std::string, std::string> args;
    if (c.scope) args.emplace("scope", *c.scope);
    const json got = r.get_json("/api/transitions/S", 200, args);
    EXPECT_EQ(got["compatible_scope"], c.expected) << c.scope.value_or("<none>");
    EXPECT_EQ(got["compatible"].size(), c.count) << c.scope.value_or("<none>");
  }

  // A track only in the top-level and event playlists is in no sorting playlist.
  const json lone = r.get_json("/api/transitions/t", 200);
  // No scope was asked for: the route widens to the collection by itself and reports the scope it
  // really used.
  EXPECT_EQ(lone["compatible_scope"], "collection");
  EXPECT_EQ(lone["track"]["playable"], false);

  // An unknown id: 404, and the settings behind the sorting playlists are not read.
  const int before = reads;
  // The counter was noted just before this request, so a single read of the excluded folders would
  // show. The id must be looked up before the sorting playlists are worked out.
  const auto missing = r.get("/api/transitions/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body), json({{"error", "Ce morceau n'est pas dans la collection Rekordbox."}}));
  EXPECT_EQ(reads, before);
}

TEST(TransitionsApi, SearchAndTopAreNeverTrackIds) {
  Routes r(world_of(collection()));
  // A search without a query is answered 200 with an empty list, not as an error.
  EXPECT_EQ(r.get_json("/api/transitions/search", 200), json({{"results", json::array()}}));
  // "DEJA" finds "Déjà Vu": neither case nor accents matter. The single member checked below shows
  // that this is the search answer and not the track whose id is "search".
  const json found = r.get_json("/api/transitions/search", 200, {{"q", "DEJA"}});
  EXPECT_EQ(ids(found["results"]), (std::vector<std::string>{"search"}));
  EXPECT_EQ(found.size(), 1u);
  // A one-letter query finds nothing, although titles such as Alpha contain that letter.
  EXPECT_EQ(ids(r.get_json("/api/transitions/search", 200, {{"q", "a"}})["results"]), std::vector<std::string>{});

  const json top = r.get_json("/api/transitions/top", 200);
  // Only S to a reaches the minimum of 2; a to S and b to S were played once each. They still
  // count in the total of 4 checked below.
  EXPECT_EQ(ids(top["transitions"]), (std::vector<std::string>{"S"}));
  EXPECT_EQ(top["transitions"][0]["second"]["id"], "a");
  EXPECT_EQ(top["transitions"][0]["count"], 2);
  EXPECT_EQ(top["transitions"][0]["last"], "2024-02-17");
  EXPECT_EQ(top["sets"], 2);
  EXPECT_EQ(top["transitions_counted"], 4);
  EXPECT_EQ(top["min_count"], 2);

  // A collection with a track but no history still answers 200, with the same members and zero
  // counts. The final newline is a separate ordinary literal because a raw string would keep the
  // backslash.
  LibraryBuilder empty;
  empty.tracks({"x"});
  Routes bare(world_of(empty));
  EXPECT_EQ(bare.get("/api/transitions/top").body,
            R"({"min_count":2,"sets":0,"transitions":[],"transitions_counted":0})"
            "\n");
}

TEST(TransitionsApi, TheUsersExcludedFoldersTakeEffectAtTheNextRequest) {
  api::transitions_api::World world = world_of(collection());
  world.excluded_folders = {};  // the rekordbox web API's own, from the settings file
  Routes r(std::move(world));
  // This first request goes through the default folders. The same mounted routes then serve the
  // request made after the save, so a list read once at mounting would fail the test.
  EXPECT_EQ(r.get_json("/api/transitions/S", 200)["compatible_scope"], "playlists");
  // With F1 excluded, House no longer sorts: S shares no sorting playlist with anyone.
  services::save_settings({{"excluded_folders", {"", "F1", "Events"}}});
  const json after = r.get_json("/api/transitions/S", 200);
  EXPECT_EQ(after["compatible_scope"], "collection");
  // Same key first, titles by character code, then the neighbour.
  EXPECT_EQ(ids(after["compatible"]), (std::vector<std::string>{"b", "search", "c", "t", "top", "a"}));
  // The settings file is shared with the other tests of the process, so the defaults are put back.
  // The EXPECT checks above do not stop the test, so a mismatch still reaches this line.
  services::save_settings({{"excluded_folders", services::DEFAULT_EXCLUDED_FOLDERS}});
}

TEST(TransitionsApi, AnUnreadableCollectionAnswers503OnEveryRoute) {
  TempDir dir;
  // The database path leads into a directory that was never created. The cache is captured by
  // reference below, so it must stay declared before the routes that use it.
  services::LibraryCache cache(dir / "absent" / "master.db", dir / "work");
  api::transitions_api::World world;
  world.current_library = [&cache] { return cache.get(); };
  Routes r(std::move(world));
  // Even the path with a track id must give 503 rather than 404: without a collection, nothing can
  // be said about an id.
  for (const char* path : {"/api/transitions/search", "/api/transitions/top", "/api/transitions/S"}) {
    const auto answer = r.get(path);
    EXPECT_EQ(answer.status, 503) << path;
    EXPECT_EQ(json::parse(answer.body), json({{"error", std::string(services::kRekordboxMissing)}})) << path;
  }
  api::transitions_api::World broken = world_of(collection());
  // The return type has to be written out: a lambda that only throws would be deduced to return
  // void and would not fit the callback. The text of the exception must reach the answer's "error"
  // unchanged.
  broken.current_library = []() -> std::shared_ptr<const tessera::rekordbox::Library> {
    throw tessera::rekordbox::RekordboxUnavailable("Base Rekordbox illisible : file is not a database");
  };
  Routes unreadable(std::move(broken));
  EXPECT_EQ(unreadable.get_json("/api/transitions/top", 503)["error"], "Base Rekordbox illisible : file is not a database");
}

TEST(TransitionsApi, MountedLastOfTheGroupsOfBothEditions) {
  for (const std::string edition : {"perso", "publique"}) {
    SCOPED_TRACE(edition);
    TempDir root;
    testing_support::write_file(root / "static/index.html", "<body></body>");
    app::Options options;
    options.edition = edition;
    options.root = root.path();
    options.mix.library_root = root / "memoire";
    const auto web = app::build_app(std::move(options));
    const auto groups = web->application().mounted_groups();
    const auto at = std::find(groups.begin(), groups.end(), "transitions");
    ASSERT_NE(at, groups.end());
    // The distance to the end includes the group itself: 1 means it is the last one mounted, 5
    // that four groups follow it. The ASSERT above matters, since a group not found would give a
    // distance of 0.
    EXPECT_EQ(groups.end() - at, edition == "perso" ? 5 : 1);
    // The real collection of this test home does not exist.
    web::Request req;
    req.method = "GET";
    req.path = "/api/transitions/top";
    req.headers.emplace("Host", "127.0.0.1:5000");
    const auto answer = web->application().handle(req);
    EXPECT_EQ(answer.status, 503);
    // The expected text is built from the database path in use at run time, since that path
    // depends on where the test runs.
    EXPECT_EQ(json::parse(answer.body)["error"], tessera::rekordbox::missing_library_text(tessera::rekordbox::REKORDBOX_DB()));
  }
}

}  // namespace
