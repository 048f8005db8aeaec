// Lexicon's library at the size of a large collection: the read of main.db against
// iterating the rows of its seven queries, a searched track page once cached, and the
// publication of a set of 10,000 tracks to a Local API served on 127.0.0.1.
// Usage: bench_lexicon WORK_FOLDER [RUNS]
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "api/lexicon_api.hpp"
#include "api/lexicon_live.hpp"
#include "base/sqlite.hpp"
#include "bench_support.hpp"
#include "tessera/lexicon/lexicon_reader.hpp"

// After the project's headers, as elsewhere.
#include <httplib.h>

namespace {

namespace sql = base::sql;
using base::sql::Value;

// Changing one of these counts has no effect on a database that is already there: main calls
// generate only when lexicon-main.db is absent from the work folder, so the old file has to be
// removed first. The counts are also printed with the results.
constexpr int kTracks = 50'000;
constexpr int kPlaylists = 2'000;
constexpr int kEntries = 300'000;
constexpr int kHistory = 50'000;
constexpr int kSessions = 500;

// The rows come from arithmetic on the loop counters, with no random source, so two generated
// databases hold the same library and their timings can be compared. The CREATE TABLE statements
// need a new file; main checks for that before the call.
void generate(const std::filesystem::path& path) {
  auto db = base::sql::Database::open(path.string());
  // Playlist.type is declared without a type, so SQLite applies no conversion to it and keeps the
  // integers bound below as they are.
  db.exec(R"(
    CREATE TABLE Database (id INTEGER PRIMARY KEY, uuid TEXT);
    CREATE TABLE Track (id INTEGER PRIMARY KEY, title TEXT, artist TEXT, genre TEXT, bpm REAL,
      energy INTEGER, key TEXT, location TEXT, albumTitle TEXT, label TEXT, year INTEGER,
      duration REAL, rating INTEGER, comment TEXT, streamingService TEXT, data TEXT, archived INTEGER);
    CREATE TABLE TagCategory (id INTEGER PRIMARY KEY, label TEXT, position INTEGER);
    CREATE TABLE Tag (id INTEGER PRIMARY KEY, label TEXT, categoryId INTEGER, position INTEGER);
    CREATE TABLE LinkTagTrack (id INTEGER PRIMARY KEY, trackId INTEGER, tagId INTEGER);
    CREATE TABLE Playlist (id INTEGER PRIMARY KEY, name TEXT, parentId INTEGER, position INTEGER,
      type, smartlist TEXT);
    CREATE TABLE LinkTrackPlaylist (id INTEGER PRIMARY KEY, playlistId INTEGER, trackId INTEGER, position INTEGER);
    CREATE TABLE HistorySession (id INTEGER PRIMARY KEY, deleted INTEGER);
    CREATE TABLE HistoryTrack (id INTEGER PRIMARY KEY, historyId INTEGER, position INTEGER,
      location TEXT, streamingService TEXT);
    INSERT INTO Database (uuid) VALUES ('bench-library');
  )");
  // More than 400,000 rows follow. Outside a transaction SQLite would commit after every insert,
  // which would make the generation far slower.
  base::sql::Transaction tx(db);
  // Two of the six names contain "house", the word that main searches for, so 16,666 of the 50,000
  // tracks carry it in their genre.
  static const char* const kGenres[] = {"Deep House", "Techno", "Disco", "Tech House", "Ambient", "Garage"};
  {
    // The literal 0 for archived lets these rows through the "archived IS NULL OR archived = 0"
    // filter of the track query. The columns left out, such as albumTitle and comment, stay NULL.
    auto st = db.prepare(
        "INSERT INTO Track (id, title, artist, genre, bpm, energy, key, location, year, duration, rating, data, "
        "archived) VALUES (?, ?, ?, ?, ?, ?, '8A', ?, 2020, 300.5, 3, ?, 0)");
    for (int i = 1; i <= kTracks; ++i) {
      // Track 7, for instance, gets "Artist 7", Techno (7 % 6 = 1), 125 BPM, energy 7, folder 7
      // and the rekordbox trackId 1007. The id sits inside a JSON text, so the track query has to
      // parse that text in each row.
      st.bind_all({Value(std::int64_t{i}), Value("Title " + std::to_string(i)),
                   Value("Artist " + std::to_string(i % 3000)), Value(std::string(kGenres[i % 6])),
                   Value(118.0 + i % 20), Value(std::int64_t{i % 10}),
                   Value("/Users/dj/Music/Folder " + std::to_string(i % 400) + "/Track " + std::to_string(i) + ".mp3"),
                   Value(R"({"rekordbox":{"trackId":)" + std::to_string(i + 1000) + "}}")});
      st.step();
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset has to come before the next bind_all.
      st.reset();
    }
  }
  db.exec("INSERT INTO TagCategory (id, position) VALUES (1, 1), (2, 2)");
  // Odd tags go to category 2 and even ones to category 1, twenty in each: tag 3 gives 1 + 3 % 2 =
  // 2.
  for (int t = 1; t <= 40; ++t) {
    db.run("INSERT INTO Tag (id, label, categoryId, position) VALUES (?, ?, ?, ?)",
           {Value(std::int64_t{t}), Value("Tag " + std::to_string(t)), Value(std::int64_t{1 + t % 2}),
            Value(std::int64_t{t})});
  }
  {
    auto st = db.prepare("INSERT INTO LinkTagTrack (trackId, tagId) VALUES (?, ?)");
    // The step of 2 tags the odd tracks, one tag each, and leaves the other half with none. As i
    // is odd, 1 + i % 40 is even: track 39 gets tag 40 and track 41 gets tag 2.
    for (int i = 1; i <= kTracks; i += 2) {
      st.bind_all({Value(std::int64_t{i}), Value(std::int64_t{1 + i % 40})});
      st.step();
      st.reset();
    }
  }
  {
    auto st = db.prepare("INSERT INTO Playlist (id, name, parentId, position, type) VALUES (?, ?, ?, ?, ?)");
    for (int p = 1; p <= kPlaylists; ++p) {
      // The first 50 rows are folders at the root, with a NULL parent and type 1. The 1,950 others
      // are type 2, and their parent 1 + p % 50 stays within 1 to 50, so it is always one of those
      // folders: list 51 goes under folder 2, list 100 under folder 1.
      const bool folder = p <= 50;
      st.bind_all({Value(std::int64_t{p}), Value("List " + std::to_string(p)),
                   folder ? Value(base::sql::Null{}) : Value(std::int64_t{1 + p % 50}), Value(std::int64_t{p}),
                   Value(std::int64_t{folder ? 1 : 2})});
      st.step();
      st.reset();
    }
  }
  {
    auto st = db.prepare("INSERT INTO LinkTrackPlaylist (playlistId, trackId, position) VALUES (?, ?, ?)");
    for (int e = 0; e < kEntries; ++e) {
      // Entries are dealt in turn to lists 51 to 2000, never to a folder: entry 1950 comes back to
      // list 51 at position 1. The product needs 64 bits, since 299,999 * 7919 exceeds the range
      // of an int. The multiplier shares no factor with 50,000, so neighbouring entries fall on
      // distant tracks and no list of about 154 entries holds a track twice.
      st.bind_all({Value(std::int64_t{51 + e % (kPlaylists - 50)}), Value(std::int64_t{1 + (std::int64_t{e} * 7919) % kTracks}),
                   Value(std::int64_t{e / (kPlaylists - 50)})});
      st.step();
      st.reset();
    }
  }
  {
    for (int s = 1; s <= kSessions; ++s) db.run("INSERT INTO HistorySession (id, deleted) VALUES (?, 0)", {Value(std::int64_t{s})});
    auto st = db.prepare("INSERT INTO HistoryTrack (historyId, position, location) VALUES (?, ?, ?)");
    for (int h = 0; h < kHistory; ++h) {
      // The multiplier shares no factor with kTracks either, so the 50,000 plays cover every track
      // exactly once in scattered order. The product passes the range of an int here too.
      const auto track = 1 + (std::int64_t{h} * 104729) % kTracks;
      // HistoryTrack has no track id: the location is its one link to a track, so this text must
      // be built exactly as in the Track insert above. Play 500 goes to session 1 at position 2.
      st.bind_all({Value(std::int64_t{1 + h % kSessions}), Value(std::int64_t{h / kSessions + 1}),
                   Value("/Users/dj/Music/Folder " + std::to_string(track % 400) + "/Track " +
                         std::to_string(track) + ".mp3")});
      st.step();
      st.reset();
    }
  }
  tx.commit();
}

// The rows of the reader's seven queries, stepped through and touched, nothing built.
double iterate_queries(const std::filesystem::path& path) {
  // The clock starts before the open because the read it is compared with is given a path and has
  // to open the database too.
  const auto start = std::chrono::steady_clock::now();
  auto db = base::sql::Database::open(base::sql::Database::file_uri(path, "mode=ro"), base::sql::OpenMode::kReadOnly);
  // One transaction puts the seven queries on the same snapshot of the database and spares a read
  // lock for each.
  db.exec("BEGIN");
  std::size_t bytes = 0;
  // These texts have to follow the reader's own queries, otherwise the ratio printed by main
  // compares different work. The json_valid test matters because json_extract raises an error on
  // malformed JSON; the CASE gives NULL for such a row.
  for (const char* q : {
           "SELECT uuid FROM Database LIMIT 1",
           "SELECT id, title, artist, genre, bpm, energy, key, location, albumTitle, label, year, duration, rating, "
           "comment, streamingService, CASE WHEN json_valid(data) THEN json_extract(data, '$.rekordbox.trackId') END "
           "FROM Track WHERE archived IS NULL OR archived = 0 ORDER BY id",
           "SELECT LinkTagTrack.trackId, Tag.label FROM LinkTagTrack JOIN Tag ON Tag.id = LinkTagTrack.tagId "
           "JOIN TagCategory ON TagCategory.id = Tag.categoryId ORDER BY TagCategory.position, Tag.position, Tag.id",
           "SELECT id, name, parentId, position, type, smartlist FROM Playlist ORDER BY parentId, position, id",
           "SELECT playlistId, trackId FROM LinkTrackPlaylist ORDER BY playlistId, position, id",
           "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('HistorySession', 'HistoryTrack')",
           "SELECT HistoryTrack.historyId, HistoryTrack.position, HistoryTrack.location, "
           "HistoryTrack.streamingService FROM HistoryTrack JOIN HistorySession ON HistorySession.id = "
           "HistoryTrack.historyId WHERE HistorySession.deleted = 0 ORDER BY HistoryTrack.historyId, "
           "HistoryTrack.position, HistoryTrack.id"}) {
    auto st = db.prepare(q);
    while (st.step()) {
      // Asking for the view of each column makes SQLite deliver the value, text conversion of
      // numbers included, so the loop pays for the data and not just for the steps.
      for (int c = 0; c < st.column_count(); ++c) bytes += st.column_view(c).size();
    }
  }
  if (bytes == 0) {
    std::fprintf(stderr, "lexicon: no rows\n");
    std::exit(1);
  }
  return bench::seconds_since(start);
}

// A Local API that answers searches from the snapshot's own locations and keeps
// playlists, as Lexicon would, on a port the system gives.
class LocalApi {
 public:
  // The locations are copied into the server's own map, so the snapshot is not needed once the
  // constructor returns. The constructor returns with the port bound and the server running.
  explicit LocalApi(const tessera::lexicon::Snapshot& snapshot) {
    for (const auto& [id, t] : snapshot.tracks) {
      // Tracks whose lexicon_id is not an integer are left out, since the search looks locations
      // up by number.
      if (const auto* n = std::get_if<std::int64_t>(&t.lexicon_id)) locations_[*n] = t.path;
    }
    // The handlers take this lambda by copy because they run long after the constructor's locals
    // are gone.
    const auto reply = [](httplib::Response& res, const nlohmann::json& data) {
      res.set_content(nlohmann::json{{"data", data}}.dump(), "application/json");
    };
    // This handler takes no lock: locations_ is filled before the server thread starts and does
    // not change afterwards.
    server_.Get("/v1/search/tracks", [this, reply](const httplib::Request& req, httplib::Response& res) {
      nlohmann::json tracks = nlohmann::json::array();
      const auto numbers = req.get_param_value("filter[id]");
      // With "12,7" the first turn reads 12 and moves start to 3; the second finds no comma, takes
      // the size 4 as the end, reads 7 and sets start to 5, which ends the loop.
      for (std::size_t start = 0; start <= numbers.size();) {
        const auto comma = std::min(numbers.find(',', start), numbers.size());
        const auto id = std::stoll(numbers.substr(start, comma - start));
        tracks.push_back({{"id", id}, {"location", locations_.at(id)}});
        start = comma + 1;
      }
      reply(res, {{"tracks", tracks}});
    });
    // httplib serves requests from several threads, so the handlers that touch playlists_ hold the
    // lock. No route removes a playlist, so size + 1 is always a new id.
    server_.Post("/v1/playlist", [this, reply](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard hold(lock_);
      const auto body = nlohmann::json::parse(req.body);
      const auto id = static_cast<std::int64_t>(playlists_.size() + 1);
      playlists_[id] = {{"id", id}, {"name", body["name"]}, {"type", body["type"]}, {"trackIds", nlohmann::json::array()}};
      reply(res, {{"id", id}});
    });
    server_.Get("/v1/playlist", [this, reply](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard hold(lock_);
      reply(res, {{"playlist", playlists_.at(std::stoll(req.get_param_value("id")))}});
    });
    server_.Patch("/v1/playlist-tracks", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard hold(lock_);
      const auto body = nlohmann::json::parse(req.body);
      // The list is replaced, not extended: a second call for the same playlist would drop the
      // tracks of the first.
      playlists_.at(body["id"].get<std::int64_t>())["trackIds"] = body["trackIds"];
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until stop is called, hence the thread. The wait below keeps the
    // constructor from returning before the server runs.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~LocalApi() {
    // stop makes the listening call return; the join must follow it, because destroying a thread
    // that is still joinable ends the program.
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex lock_;
  std::map<std::int64_t, std::string> locations_;
  std::map<std::int64_t, nlohmann::json> playlists_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto args = bench::parse_work_args(argc, argv, 5);
  std::filesystem::create_directories(args.folder);
  const auto db = args.folder / "lexicon-main.db";
  if (!std::filesystem::exists(db)) generate(db);

  std::vector<double> reads;
  std::vector<double> rows;
  // The full read and the bare rows alternate, so a passing load on the machine weighs on both
  // sides of the ratio.
  for (int r = 0; r < args.runs; ++r) {
    auto start = std::chrono::steady_clock::now();
    const auto snap = tessera::lexicon::read(db);
    reads.push_back(bench::seconds_since(start));
    rows.push_back(iterate_queries(db));
  }

  services::LexiconWorld world;
  world.database_path = [db] { return db; };
  // The benchmark runs without a rekordbox library and says so by throwing. The return type has to
  // be written out, since a lambda that only throws would be deduced as returning void.
  world.current_library = []() -> std::shared_ptr<const tessera::rekordbox::Library> {
    throw tessera::rekordbox::RekordboxUnavailable("absent");
  };
  web::Application app("bench");
  app.mount(api::lexicon_bp(std::make_shared<services::LexiconCache>(world)));
  const auto page = [&app] {
    web::Request req;
    req.method = "GET";
    req.path = "/api/lexicon/tracks";
    req.args = {{"q", "house"}, {"limit", "200"}};
    return app.handle(req);
  };
  const auto first = page();  // reads the library and folds its texts
  std::vector<double> searches;
  // A cached search is short, so at least ten samples are taken even when fewer runs are asked
  // for.
  for (int r = 0; r < std::max(args.runs, 10); ++r) {
    const auto start = std::chrono::steady_clock::now();
    const auto answer = page();
    searches.push_back(bench::seconds_since(start));
    // An error could come back faster than a real page and flatter the median, so any status but
    // 200 ends the benchmark.
    if (answer.status != 200) {
      std::fprintf(stderr, "lexicon: the search answered status %d\n", answer.status);
      return 1;
    }
  }
  // Publishing 10,000 distinct tracks: 100 searches, then create, read, add, read.
  auto cache = std::make_shared<services::LexiconCache>(world);
  LocalApi lexicon(*cache->library());
  namespace live = tessera::lexicon::live;
namespace routes = api::lexicon_live;
  live::World live_world;
  auto store = std::make_shared<tessera::compte::MemoryTrousseau>();
  // The port is known only once LocalApi is built, so the credential is written after it.
  // LocalApi's handlers do not look at the token.
  store->ecrire(live::CREDENTIAL, R"({"port": )" + std::to_string(lexicon.port()) + R"(, "token": "bench"})");
  live_world.keychain = store;
  live_world.receipts = [folder = args.folder] { return folder / "exports-lexicon"; };
  live_world.track_refs = [cache](const std::vector<std::string>& ids) { return services::studio_track_refs(ids, *cache); };
  std::vector<std::string> set;
  for (const auto& [id, t] : cache->library()->tracks) {
    // The set stops at the route's own limit; a smaller library would be published whole.
    if (set.size() == routes::kMaxSetTracks) break;
    set.push_back(id);
  }
  std::vector<double> publications;
  for (int r = 0; r < args.runs; ++r) {
    // The run number and the process id keep request ids distinct within this process and from
    // those of earlier ones, whose exports-lexicon folder may still be in the work folder.
    const nlohmann::json body{{"name", "Bench"}, {"ids", set}, {"requestId", "bench-" + std::to_string(r) + "-" + std::to_string(::getpid())}};
    const auto start = std::chrono::steady_clock::now();
    const auto answer = routes::publish(live_world, body);
    publications.push_back(bench::seconds_since(start));
    if (answer["count"] != set.size()) {
      std::fprintf(stderr, "lexicon: publication incomplete\n");
      return 1;
    }
  }

  const auto total = nlohmann::json::parse(first.body)["total"].get<int>();
  std::printf("lexicon read (%d tracks, %d playlists, %d entries, %d history rows): %.0f ms median, "
              "seven queries' rows alone %.0f ms (ratio %.2f, target < 1 s and < 2x)\n",
              kTracks, kPlaylists, kEntries, kHistory, bench::median(reads) * 1000, bench::median(rows) * 1000,
              bench::median(reads) / bench::median(rows));
  std::printf("lexicon /api/lexicon/tracks?q=house cached (%d matches, page of 200): %.1f ms median (target < 50 ms)\n",
              total, bench::median(searches) * 1000);
  // The publication is reported without a call to bench::target, so its time alone cannot fail the
  // benchmark.
  std::printf("lexicon publication of %zu tracks to a local API on 127.0.0.1 (100 searches, 4 calls): %.0f ms median\n",
              set.size(), bench::median(publications) * 1000);
  char what[128];
  std::snprintf(what, sizeof what, "lexicon read %.0f ms, %.2fx its queries' rows (target < 1 s and < 2x)",
                bench::median(reads) * 1000, bench::median(reads) / bench::median(rows));
  // Both limits must hold: with rows at 0.3 s, a read of 0.5 s passes while one of 0.7 s misses,
  // although it stays under a second.
  bench::target(bench::median(reads) < 1.0 && bench::median(reads) < 2.0 * bench::median(rows), what);
  std::snprintf(what, sizeof what, "lexicon cached search %.1f ms (target < 50 ms)", bench::median(searches) * 1000);
  bench::target(bench::median(searches) < 0.050, what);
  return bench::exit_status();
}
