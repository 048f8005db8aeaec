// Small Mixxx databases for the tests: our own schema, rows put in by SQL.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "zadidevi/mixxx/schema.hpp"

namespace mixxx_fixture {

namespace sql = base::sql;

// A new database at `path` built from the built-in schema.
inline base::sql::Database make_database(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  return zadidevi::mixxx::create_database(path);
}

// A location row and a library row pointing to it; returns the library id.
inline std::int64_t add_row(base::sql::Database& db, const std::string& location, const std::string& title = "",
                            const std::string& artist = "", std::int64_t deleted = 0) {
  db.run("INSERT INTO track_locations (location, filename, directory, filesize) VALUES (?, '', '', 1000)",
         {location});
  const std::int64_t loc = db.last_insert_rowid();
  db.run("INSERT INTO library (location, title, artist, samplerate, mixxx_deleted) VALUES (?, ?, ?, 44100, ?)",
         {loc, title, artist, deleted});
  return db.last_insert_rowid();
}

inline std::int64_t add_playlist(base::sql::Database& db, const std::string& name, std::int64_t position,
                                 const std::vector<std::int64_t>& tracks, std::int64_t hidden = 0) {
  db.run("INSERT INTO Playlists (name, position, hidden) VALUES (?, ?, ?)", {name, position, hidden});
  const std::int64_t id = db.last_insert_rowid();
  std::int64_t at = 0;
  for (std::int64_t t : tracks)
    db.run("INSERT INTO PlaylistTracks (playlist_id, track_id, position) VALUES (?, ?, ?)", {id, t, ++at});
  return id;
}

inline std::int64_t count(base::sql::Database& db, const std::string& sql_text, const std::vector<base::sql::Value>& params = {}) {
  return std::get<std::int64_t>(*db.scalar(sql_text, params));
}

}  // namespace mixxx_fixture
