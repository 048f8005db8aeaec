/*
 * Builds an empty SQLite database with a fixed schema and one identity row, then hands back the
 * open connection, through which callers insert tracks one row at a time.
 */
#include "support/lexicon_fixture.hpp"

namespace testing_support {

using base::sql::Null;
using base::sql::Value;

base::sql::Database make_lexicon_db(const std::filesystem::path& path, const std::string& uuid, bool history) {
  auto db = base::sql::Database::open(path.string());
  // Playlist.type has no declared type, so SQLite applies no conversion: an integer 2 stays an
  // integer and a text '2' stays text.
  db.exec(R"(
    CREATE TABLE Database (id INTEGER PRIMARY KEY, uuid TEXT);
    CREATE TABLE Track (id INTEGER PRIMARY KEY, title TEXT, artist TEXT, genre TEXT, bpm REAL,
      energy INTEGER, key TEXT, location TEXT, albumTitle TEXT, label TEXT, year INTEGER,
      duration REAL, rating INTEGER, comment TEXT, streamingService TEXT, data TEXT,
      archived INTEGER);
    CREATE TABLE TagCategory (id INTEGER PRIMARY KEY, label TEXT, position INTEGER);
    CREATE TABLE Tag (id INTEGER PRIMARY KEY, label TEXT, categoryId INTEGER, position INTEGER);
    CREATE TABLE LinkTagTrack (id INTEGER PRIMARY KEY, trackId INTEGER, tagId INTEGER);
    CREATE TABLE Playlist (id INTEGER PRIMARY KEY, name TEXT, parentId INTEGER, position INTEGER,
      type, smartlist TEXT);
    CREATE TABLE LinkTrackPlaylist (id INTEGER PRIMARY KEY, playlistId INTEGER, trackId INTEGER,
      position INTEGER);
  )");
  if (history) {
    db.exec(R"(
      CREATE TABLE HistorySession (id INTEGER PRIMARY KEY, deleted INTEGER);
      CREATE TABLE HistoryTrack (id INTEGER PRIMARY KEY, historyId INTEGER, position INTEGER,
        location TEXT, streamingService TEXT);
    )");
  }
  // The id is left out, so SQLite numbers this first row 1.
  db.run("INSERT INTO Database (uuid) VALUES (?)", {Value(uuid)});
  return db;
}

void add_lexicon_track(base::sql::Database& db, const LexiconTrackRow& row) {
  // An empty string is stored as NULL, so a test that needs a real empty text must insert it with
  // its own SQL.
  const auto text = [](const std::string& s) { return s.empty() ? Value(Null{}) : Value(s); };
  // The id is bound even when 0, so two rows left at the default collide on the primary key. A bpm
  // of 0 becomes NULL, whereas archived keeps its 0.
  db.run(
      "INSERT INTO Track (id, title, artist, genre, bpm, location, streamingService, data, archived) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {Value(row.id), text(row.title), text(row.artist), text(row.genre),
       row.bpm == 0 ? Value(Null{}) : Value(row.bpm), text(row.location), text(row.streaming), text(row.data),
       Value(row.archived)});
}

}  // namespace testing_support
