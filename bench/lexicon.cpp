// Lexicon's library at the size of a large collection: the read of main.db against
// iterating the rows of its seven queries, and a searched track page once cached.
// Usage: bench_lexicon WORK_FOLDER [RUNS]
#include <nlohmann/json.hpp>

#include <cstdio>

#include "api/lexicon_api.hpp"
#include "base/sqlite.hpp"
#include "bench_support.hpp"
#include "tessera/lexicon/lexicon_reader.hpp"

namespace {

namespace sql = tessera::sql;
using sql::Value;

constexpr int kTracks = 50'000;
constexpr int kPlaylists = 2'000;
constexpr int kEntries = 300'000;
constexpr int kHistory = 50'000;
constexpr int kSessions = 500;

void generate(const std::filesystem::path& path) {
  auto db = sql::Database::open(path.string());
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
  sql::Transaction tx(db);
  static const char* const kGenres[] = {"Deep House", "Techno", "Disco", "Tech House", "Ambient", "Garage"};
  {
    auto st = db.prepare(
        "INSERT INTO Track (id, title, artist, genre, bpm, energy, key, location, year, duration, rating, data, "
        "archived) VALUES (?, ?, ?, ?, ?, ?, '8A', ?, 2020, 300.5, 3, ?, 0)");
    for (int i = 1; i <= kTracks; ++i) {
      st.bind_all({Value(std::int64_t{i}), Value("Title " + std::to_string(i)),
                   Value("Artist " + std::to_string(i % 3000)), Value(std::string(kGenres[i % 6])),
                   Value(118.0 + i % 20), Value(std::int64_t{i % 10}),
                   Value("/Users/dj/Music/Folder " + std::to_string(i % 400) + "/Track " + std::to_string(i) + ".mp3"),
                   Value(R"({"rekordbox":{"trackId":)" + std::to_string(i + 1000) + "}}")});
      st.step();
      st.reset();
    }
  }
  db.exec("INSERT INTO TagCategory (id, position) VALUES (1, 1), (2, 2)");
  for (int t = 1; t <= 40; ++t) {
    db.run("INSERT INTO Tag (id, label, categoryId, position) VALUES (?, ?, ?, ?)",
           {Value(std::int64_t{t}), Value("Tag " + std::to_string(t)), Value(std::int64_t{1 + t % 2}),
            Value(std::int64_t{t})});
  }
  {
    auto st = db.prepare("INSERT INTO LinkTagTrack (trackId, tagId) VALUES (?, ?)");
    for (int i = 1; i <= kTracks; i += 2) {
      st.bind_all({Value(std::int64_t{i}), Value(std::int64_t{1 + i % 40})});
      st.step();
      st.reset();
    }
  }
  {
    auto st = db.prepare("INSERT INTO Playlist (id, name, parentId, position, type) VALUES (?, ?, ?, ?, ?)");
    for (int p = 1; p <= kPlaylists; ++p) {
      const bool folder = p <= 50;
      st.bind_all({Value(std::int64_t{p}), Value("List " + std::to_string(p)),
                   folder ? Value(sql::Null{}) : Value(std::int64_t{1 + p % 50}), Value(std::int64_t{p}),
                   Value(std::int64_t{folder ? 1 : 2})});
      st.step();
      st.reset();
    }
  }
  {
    auto st = db.prepare("INSERT INTO LinkTrackPlaylist (playlistId, trackId, position) VALUES (?, ?, ?)");
    for (int e = 0; e < kEntries; ++e) {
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
      const auto track = 1 + (std::int64_t{h} * 104729) % kTracks;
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
  const auto start = std::chrono::steady_clock::now();
  auto db = sql::Database::open(sql::Database::file_uri(path, "mode=ro"), sql::OpenMode::kReadOnly);
  db.exec("BEGIN");
  std::size_t bytes = 0;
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
      for (int c = 0; c < st.column_count(); ++c) bytes += st.column_view(c).size();
    }
  }
  if (bytes == 0) std::fprintf(stderr, "no rows\n");
  return bench::seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = bench::parse_work_args(argc, argv, 5);
  std::filesystem::create_directories(args.folder);
  const auto db = args.folder / "lexicon-main.db";
  if (!std::filesystem::exists(db)) generate(db);

  std::vector<double> reads;
  std::vector<double> rows;
  for (int r = 0; r < args.runs; ++r) {
    auto start = std::chrono::steady_clock::now();
    const auto snap = tessera::lexicon::read(db);
    reads.push_back(bench::seconds_since(start));
    rows.push_back(iterate_queries(db));
  }

  api::lexicon_api::World world;
  world.database_path = [db] { return db; };
  world.current_library = []() -> std::shared_ptr<const tessera::rekordbox::Library> {
    throw tessera::rekordbox::RekordboxUnavailable("absent");
  };
  web::Application app("bench");
  app.mount(api::lexicon_bp(std::make_shared<api::lexicon_api::LexiconCache>(world)));
  const auto page = [&app] {
    web::Request req;
    req.method = "GET";
    req.path = "/api/lexicon/tracks";
    req.args = {{"q", "house"}, {"limit", "200"}};
    return app.handle(req);
  };
  const auto first = page();  // reads the library and folds its texts
  std::vector<double> searches;
  for (int r = 0; r < std::max(args.runs, 10); ++r) {
    const auto start = std::chrono::steady_clock::now();
    const auto answer = page();
    searches.push_back(bench::seconds_since(start));
    if (answer.status != 200) std::fprintf(stderr, "status %d\n", answer.status);
  }
  const auto total = nlohmann::json::parse(first.body)["total"].get<int>();
  std::printf("lexicon read (%d tracks, %d playlists, %d entries, %d history rows): %.0f ms median, "
              "seven queries' rows alone %.0f ms (ratio %.2f, target < 1 s and < 2x)\n",
              kTracks, kPlaylists, kEntries, kHistory, bench::median(reads) * 1000, bench::median(rows) * 1000,
              bench::median(reads) / bench::median(rows));
  std::printf("lexicon /api/lexicon/tracks?q=house cached (%d matches, page of 200): %.1f ms median (target < 50 ms)\n",
              total, bench::median(searches) * 1000);
  return 0;
}
