/*
 * Turns a `Pdb` into a SQLCipher database and reads such a database back into a `Pdb`. Writing
 * fetches the passphrase, builds the file under a temporary name, fills every table in one
 * transaction and renames the result over the target. Reading copies the file to a scratch folder,
 * opens the copy with the same passphrase, and collects tracks, names, playlists and the property
 * row through queries whose columns are looked up by name. The two directions share one convention
 * for references: id 0 means no row, is stored as NULL for a track's links, and comes back as 0.
 */
#include "zadidevi/rekordbox/onelibrary.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/fsutil.hpp"
#include "base/sqlite.hpp"
#include "zadidevi/rekordbox/pdb_format.hpp"

namespace zadidevi::rekordbox::onelibrary {

namespace fs = std::filesystem;
namespace sql = base::sql;
using pdb::Pdb;

namespace {

// The table names and columns public notes give for this database; the types are ours.
constexpr std::string_view kSchema = R"(
CREATE TABLE property (deviceName TEXT PRIMARY KEY, dbVersion TEXT, numberOfContents INTEGER,
  createdDate TEXT, backGroundColorType INTEGER, myTagMasterDBID INTEGER);
CREATE TABLE artist (artist_id INTEGER PRIMARY KEY, name TEXT, nameForSearch TEXT);
CREATE TABLE album (album_id INTEGER PRIMARY KEY, name TEXT, artist_id INTEGER, image_id INTEGER,
  isComplation INTEGER, nameForSearch TEXT);
CREATE TABLE genre (genre_id INTEGER PRIMARY KEY, name TEXT);
CREATE TABLE label (label_id INTEGER PRIMARY KEY, name TEXT);
CREATE TABLE "key" (key_id INTEGER PRIMARY KEY, name TEXT);
CREATE TABLE color (color_id INTEGER PRIMARY KEY, name TEXT);
CREATE TABLE image (image_id INTEGER PRIMARY KEY, path TEXT);
CREATE TABLE content (content_id INTEGER PRIMARY KEY, title TEXT, titleForSearch TEXT, subtitle TEXT,
  bpmx100 INTEGER, length INTEGER, trackNo INTEGER, discNo INTEGER, artist_id_artist INTEGER,
  artist_id_remixer INTEGER, artist_id_originalArtist INTEGER, artist_id_composer INTEGER,
  album_id INTEGER, genre_id INTEGER, label_id INTEGER, key_id INTEGER, color_id INTEGER,
  image_id INTEGER, djComment TEXT, rating INTEGER, releaseYear INTEGER, releaseDate TEXT,
  dateAdded TEXT, path TEXT, fileName TEXT, fileSize INTEGER, fileType INTEGER, bitrate INTEGER,
  bitDepth INTEGER, samplingRate INTEGER, isrc TEXT, djPlayCount INTEGER,
  isHotCueAutoLoadOn INTEGER, masterDbId INTEGER, masterContentId INTEGER,
  analysisDataFilePath TEXT);
CREATE TABLE playlist (playlist_id INTEGER PRIMARY KEY, sequenceNo INTEGER, name TEXT,
  image_id INTEGER, attribute INTEGER, playlist_id_parent INTEGER);
CREATE TABLE playlist_content (playlist_id INTEGER, content_id INTEGER, sequenceNo INTEGER);
)";
constexpr std::string_view kDbVersion = "1000";
// The playlist attribute of a folder.
constexpr std::int64_t kFolderAttribute = 1;

// Both the writer and the reader call this first, so a missing key throws before a file is
// created, copied or removed.
std::string passphrase() {
  auto key = onelibrary_key();
  if (!key) throw KeyMissing("no OneLibrary key: the setting " + std::string(kKeySetting) + " is not set");
  return *key;
}

// SQLite integers are signed 64-bit, so a 32-bit id or size passes through this cast unchanged.
base::sql::Value number(std::uint64_t value) { return static_cast<std::int64_t>(value); }
// A link to no row is stored as NULL, as a database of foreign keys expects.
base::sql::Value link(std::uint32_t id) { return id == 0 ? base::sql::Value{base::sql::Null{}} : base::sql::Value{std::int64_t{id}}; }

// Takes what follows the last slash: "/Contents/a.mp3" gives "a.mp3", a path without a slash is
// returned whole, and one ending in a slash gives an empty name.
std::string file_name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The rows of one table of two columns (an id and a name).
void insert_named(base::sql::Database& db, std::string_view table, const std::vector<pdb::NamedRow>& rows) {
  // A table name cannot be bound as a parameter, so it is spliced into the SQL and must be a
  // literal of the caller, already quoted where it is an SQL keyword. There is no column list: the
  // two values follow the column order in kSchema.
  base::sql::Statement insert = db.prepare("INSERT INTO " + std::string(table) + " VALUES (?, ?)");
  for (const auto& row : rows) {
    insert.bind_all({number(row.id), row.name});
    insert.step();
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
    // insert loop here ends its turn this way.
    insert.reset();
  }
}

// The tables the tracks point to: genres, labels, keys, the eight colours, artists,
// albums and images.
void insert_names(base::sql::Database& db, const Pdb& base) {
  insert_named(db, "genre", base.genres);
  insert_named(db, "label", base.labels);
  insert_named(db, "\"key\"", base.keys);
  std::vector<pdb::NamedRow> colors;
  for (std::size_t i = 0; i < pdb::format::kColorNames.size(); ++i) {
    // Ids start at 1 because 0 means no colour: index 0 becomes id 1 (Pink) and index 7 becomes id
    // 8 (Purple). `base.colors` is not consulted.
    colors.push_back({static_cast<std::uint32_t>(i + 1), std::string(pdb::format::kColorNames[i])});
  }
  insert_named(db, "color", colors);
  {
    base::sql::Statement insert = db.prepare("INSERT INTO artist VALUES (?, ?, ?)");
    for (const auto& artist : base.artists) {
      // The name goes in twice, the second time as nameForSearch; no separate search form is
      // derived.
      insert.bind_all({number(artist.id), artist.name, artist.name});
      insert.step();
      insert.reset();
    }
  }
  {
    // The fixed NULL and 0 fill image_id and isComplation, so the last parameter is nameForSearch.
    base::sql::Statement insert = db.prepare("INSERT INTO album VALUES (?, ?, ?, NULL, 0, ?)");
    for (const auto& album : base.albums) {
      insert.bind_all({number(album.id), album.name, link(album.artist_id), album.name});
      insert.step();
      insert.reset();
    }
  }
  base::sql::Statement insert = db.prepare("INSERT INTO image VALUES (?, ?)");
  for (const auto& art : base.artwork) {
    insert.bind_all({number(art.id), art.path});
    insert.step();
    insert.reset();
  }
}

// The values of a track's content row, in the order of the insert's columns.
std::vector<base::sql::Value> content_values(const pdb::TrackRow& t) {
  // Values are matched to columns by position alone. Two swapped links would still insert without
  // an error, so a change here needs the same change in the column list of insert_tracks. The
  // second `title` fills titleForSearch; a duration of 245 becomes a length of 245000.
  return {number(t.id),
          t.title,
          t.title,
          t.mix_name,
          number(t.tempo),
          number(std::uint64_t{t.duration} * 1000),  // milliseconds here, seconds in export.pdb
          number(t.track_number),
          number(t.disc_number),
          link(t.artist_id),
          link(t.remixer_id),
          link(t.original_artist_id),
          link(t.composer_id),
          link(t.album_id),
          link(t.genre_id),
          link(t.label_id),
          link(t.key_id),
          link(t.color_id),
          link(t.artwork_id),
          t.comment,
          number(t.rating),
          number(t.year),
          t.release_date,
          t.date_added,
          t.file_path,
          file_name_of(t.file_path),
          number(t.file_size),
          number(t.file_type),
          number(t.bitrate),
          number(t.sample_depth),
          number(t.sample_rate),
          t.isrc,
          number(t.play_count),
          number(t.autoload_hot_cues ? 1 : 0),
          number(t.master_db_id),
          number(t.master_content_id),
          t.analyze_path};
}

// The columns are named here, so their order in kSchema does not matter, but the 36 names,
// placeholders and values of content_values must stay in step. A repeated track id breaks the
// primary key and makes the whole write fail.
void insert_tracks(base::sql::Database& db, const Pdb& base) {
  base::sql::Statement insert = db.prepare(
      "INSERT INTO content (content_id, title, titleForSearch, subtitle, bpmx100, length, trackNo, discNo, "
      "artist_id_artist, artist_id_remixer, artist_id_originalArtist, artist_id_composer, album_id, genre_id, "
      "label_id, key_id, color_id, image_id, djComment, rating, releaseYear, releaseDate, dateAdded, path, "
      "fileName, fileSize, fileType, bitrate, bitDepth, samplingRate, isrc, djPlayCount, isHotCueAutoLoadOn, "
      "masterDbId, masterContentId, analysisDataFilePath) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (const auto& t : base.tracks) {
    insert.bind_all(content_values(t));
    insert.step();
    insert.reset();
  }
}

// The playlist tree and each playlist's entries, numbered from 1. Throws PdbError for a
// folder that holds tracks.
void insert_playlists(base::sql::Database& db, const Pdb& base) {
  base::sql::Statement node = db.prepare("INSERT INTO playlist VALUES (?, ?, ?, NULL, ?, ?)");
  base::sql::Statement entry = db.prepare("INSERT INTO playlist_content VALUES (?, ?, ?)");
  for (const auto& p : base.playlists) {
    // Checked before the node is inserted; the exception leaves the transaction uncommitted, and
    // write_onelibrary then deletes the partial file.
    if (p.is_folder && !p.track_ids.empty()) {
      throw pdb::PdbError("folder " + std::to_string(p.id) + " (" + p.name + ") holds tracks");
    }
    // The parent goes through number() and not link(), so a node at the root stores 0 in
    // playlist_id_parent, not NULL. The reader turns either into 0.
    node.bind_all(
        {number(p.id), number(p.order), p.name, std::int64_t{p.is_folder ? kFolderAttribute : 0}, number(p.parent)});
    node.step();
    node.reset();
    for (std::size_t i = 0; i < p.track_ids.size(); ++i) {
      // playlist_content has no primary key, so a track may appear twice: track_ids {7, 7, 3}
      // become entries 1, 2 and 3.
      entry.bind_all({number(p.id), number(p.track_ids[i]), number(i + 1)});
      entry.step();
      entry.reset();
    }
  }
}

// The schema declares no foreign keys, so SQLite does not require the names to exist before the
// tracks, or the tracks before the playlists.
void insert_all(base::sql::Database& db, const Pdb& base) {
  insert_names(db, base);
  insert_tracks(db, base);
  insert_playlists(db, base);
  // The master database id is taken from the first track alone; with no tracks it is NULL. The
  // fixed 0 is backGroundColorType.
  db.run("INSERT INTO property VALUES (?, ?, ?, ?, 0, ?)",
         {base.device_name, std::string(kDbVersion), number(base.tracks.size()), base.export_date,
          base.tracks.empty() ? base::sql::Value{base::sql::Null{}} : number(base.tracks.front().master_db_id)});
}

// The columns of a query's answer by the names its SELECT gives them: each value is taken
// by name, so that a column added to or moved in the SELECT cannot shift the others.
class Columns {
 public:
  // The names are known once the statement is prepared, so the map is built once per query, before
  // the first step. If two columns share a name, emplace keeps the first.
  explicit Columns(const base::sql::Statement& rows) {
    for (int i = 0; i < rows.column_count(); ++i) at_.emplace(rows.column_name(i), i);
  }
  // Throws std::logic_error for a name the SELECT does not give.
  int operator[](std::string_view name) const {
    const auto it = at_.find(name);
    if (it == at_.end()) throw std::logic_error("exportLibrary.db: column " + std::string(name) + " is not selected");
    return it->second;
  }

 private:
  // The transparent comparator lets find() take a string_view without building a std::string for
  // every lookup.
  std::map<std::string, int, std::less<>> at_;
};

// One row of a query with its columns by name; a NULL reads as 0 or "".
struct NamedRow {
  // Both members are references to the statement and map inside each_row, so a NamedRow shows
  // whichever row is current and must not outlive the callback.
  const base::sql::Statement& rows;
  const Columns& columns;

  bool is_null(std::string_view name) const { return rows.is_null(columns[name]); }
  std::int64_t number(std::string_view name) const { return rows.column_int(columns[name]); }
  // The reverse of link(): NULL becomes 0. Larger or negative values keep only their low 32 bits,
  // so -1 reads as 4294967295.
  std::uint32_t id(std::string_view name) const {
    return is_null(name) ? 0 : static_cast<std::uint32_t>(number(name));
  }
  std::string text(std::string_view name) const {
    return is_null(name) ? std::string() : rows.column_text(columns[name]);
  }
};

// Steps through the answer of `sql_text`, giving `each` every row with its columns by name.
template <class Each>
void each_row(base::sql::Database& db, std::string_view sql_text, Each&& each) {
  // The statement lives until this function returns or `each` throws; callbacks copy out what they
  // need, since the next step replaces the row.
  base::sql::Statement rows = db.prepare(sql_text);
  const Columns columns(rows);
  while (rows.step()) each(NamedRow{rows, columns});
}

}  // namespace

std::optional<std::string> onelibrary_key() {
  // A string_view promises no terminating zero, which getenv needs; the temporary string lasts
  // until the call is over.
  const char* key = std::getenv(std::string(kKeySetting).c_str());
  // An empty passphrase would make SQLCipher write a plain database.
  if (key == nullptr || *key == '\0') return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate the pointer from
  // getenv.
  return std::string(key);
}

void write_onelibrary(const Pdb& base, const fs::path& target) {
  const std::string key = passphrase();
  // += appends to the file name without a separator, giving "exportLibrary.db.partial" in the same
  // folder, so the final rename stays within one file system.
  fs::path building = target;
  building += ".partial";
  const auto clear = [&] {
    // Removal errors are swallowed: this also runs in the catch block, where a new exception would
    // replace the one that explains the failure.
    std::error_code ignored;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      fs::path part = building;
      part += suffix;
      fs::remove(part, ignored);
    }
  };
  // A partial file left by an interrupted run would already contain tables, and the CREATE TABLE
  // statements would fail on it.
  clear();
  try {
    {
      // The inner block ends the transaction and then closes the connection before the rename, so
      // the file is moved only once SQLite has let go of it.
      base::sql::Database db = base::sql::Database::open(building.string(), base::sql::OpenMode::kReadWriteCreate);
      // SQLCipher needs the key before the first statement that touches the database; here that is
      // the start of the transaction.
      db.key_unchecked(key);
      base::sql::Transaction transaction(db);
      db.exec(kSchema);
      insert_all(db, base);
      transaction.commit();
    }
    fs::rename(building, target);
  } catch (...) {
    clear();
    throw;
  }
}

namespace {

// A copy of `file` and its -wal and -shm companions in `folder`: the reader never opens the
// stick's own files.
fs::path private_copy(const fs::path& file, const fs::path& folder) {
  // SQLite finds the companions by adding the suffix to the database's own name, so their copies
  // are named after the copy, not after `file`.
  const fs::path copy = folder / "exportLibrary.db";
  fs::copy_file(file, copy);
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path companion = file;
    companion += suffix;
    fs::path companion_copy = copy;
    companion_copy += suffix;
    // The -wal file can hold committed changes that are not yet in the main file; without it the
    // copy could read as an older state. Either companion may be absent.
    if (fs::exists(companion)) fs::copy_file(companion, companion_copy);
  }
  return copy;
}

// One row of the content query below as a track row.
pdb::TrackRow track_of(const NamedRow& row) {
  pdb::TrackRow t;
  t.id = row.id("content_id");
  t.title = row.text("title");
  t.mix_name = row.text("subtitle");
  t.tempo = row.id("bpmx100");
  // Milliseconds become whole seconds, rounded down: 245999 gives 245. The division comes before
  // the narrowing to 16 bits, which holds up to 65535 seconds.
  t.duration = static_cast<std::uint16_t>(row.number("length") / 1000);
  t.track_number = row.id("trackNo");
  t.disc_number = static_cast<std::uint16_t>(row.id("discNo"));
  t.artist_id = row.id("artist_id_artist");
  t.remixer_id = row.id("artist_id_remixer");
  t.original_artist_id = row.id("artist_id_originalArtist");
  t.composer_id = row.id("artist_id_composer");
  t.album_id = row.id("album_id");
  t.genre_id = row.id("genre_id");
  t.label_id = row.id("label_id");
  t.key_id = row.id("key_id");
  t.color_id = static_cast<std::uint8_t>(row.id("color_id"));
  t.artwork_id = row.id("image_id");
  t.comment = row.text("djComment");
  t.rating = static_cast<std::uint8_t>(row.id("rating"));
  t.year = static_cast<std::uint16_t>(row.id("releaseYear"));
  t.release_date = row.text("releaseDate");
  t.date_added = row.text("dateAdded");
  t.file_path = row.text("path");
  t.file_size = row.id("fileSize");
  t.file_type = static_cast<std::uint16_t>(row.id("fileType"));
  t.bitrate = row.id("bitrate");
  t.sample_depth = static_cast<std::uint16_t>(row.id("bitDepth"));
  t.sample_rate = row.id("samplingRate");
  t.isrc = row.text("isrc");
  t.play_count = static_cast<std::uint16_t>(row.id("djPlayCount"));
  // NULL gives false here, although a default-constructed TrackRow has this flag set.
  t.autoload_hot_cues = row.id("isHotCueAutoLoadOn") != 0;
  t.master_db_id = row.id("masterDbId");
  t.master_content_id = row.id("masterContentId");
  t.analyze_path = row.text("analysisDataFilePath");
  return t;
}

void read_tracks(base::sql::Database& db, Pdb& base) {
  // Where content_id is the INTEGER PRIMARY KEY, as in kSchema, it is the rowid itself, so tracks
  // arrive by ascending id. fileName and titleForSearch are not selected, since a TrackRow has no
  // field for them.
  each_row(db,
           "SELECT content_id, title, subtitle, bpmx100, length, trackNo, discNo, artist_id_artist, "
           "artist_id_remixer, artist_id_originalArtist, artist_id_composer, album_id, genre_id, label_id, key_id, "
           "color_id, image_id, djComment, rating, releaseYear, releaseDate, dateAdded, path, fileSize, fileType, "
           "bitrate, bitDepth, samplingRate, isrc, djPlayCount, isHotCueAutoLoadOn, masterDbId, masterContentId, "
           "analysisDataFilePath FROM content ORDER BY rowid",
           [&base](const NamedRow& row) { base.tracks.push_back(track_of(row)); });
}

// The tables the tracks point to, in stored order.
void read_names(base::sql::Database& db, Pdb& base) {
  const auto named = [&db](std::string_view sql_text, std::vector<pdb::NamedRow>& out) {
    // Each query renames its own id column to "id", which lets one callback serve all five tables.
    each_row(db, sql_text, [&out](const NamedRow& row) { out.push_back({row.id("id"), row.text("name")}); });
  };
  named("SELECT artist_id AS id, name FROM artist ORDER BY rowid", base.artists);
  named("SELECT genre_id AS id, name FROM genre ORDER BY rowid", base.genres);
  named("SELECT label_id AS id, name FROM label ORDER BY rowid", base.labels);
  named("SELECT key_id AS id, name FROM \"key\" ORDER BY rowid", base.keys);
  named("SELECT color_id AS id, name FROM color ORDER BY rowid", base.colors);
  each_row(db, "SELECT album_id, artist_id, name FROM album ORDER BY rowid", [&base](const NamedRow& row) {
    base.albums.push_back({row.id("album_id"), row.id("artist_id"), row.text("name")});
  });
  each_row(db, "SELECT image_id, path FROM image ORDER BY rowid", [&base](const NamedRow& row) {
    base.artwork.push_back({row.id("image_id"), row.text("path")});
  });
}

// The playlist tree, a later row of the same id replacing an earlier one, entries in
// sequence order (none for a folder or an unknown playlist), sorted by parent, order and id.
void read_playlists(base::sql::Database& db, Pdb& base) {
  // Maps a playlist id to its index in `base.playlists`. Indices survive the vector's growth,
  // where pointers would not, but the final sort moves the nodes, so nothing may use this map
  // after it.
  std::unordered_map<std::uint32_t, std::size_t> node_at;
  each_row(db, "SELECT playlist_id, playlist_id_parent, sequenceNo, name, attribute FROM playlist ORDER BY rowid",
           [&](const NamedRow& row) {
             pdb::PlaylistNode node;
             node.id = row.id("playlist_id");
             node.parent = row.id("playlist_id_parent");
             node.order = row.id("sequenceNo");
             node.name = row.text("name");
             // Only the folder value makes a folder; NULL or another attribute is read as a
             // playlist.
             node.is_folder = !row.is_null("attribute") && row.number("attribute") == kFolderAttribute;
             // The size before the push is the index the new node will get. For a known id the map
             // is left alone and the new row takes over the earlier one's place.
             const auto [it, added] = node_at.try_emplace(node.id, base.playlists.size());
             if (added) {
               base.playlists.push_back(std::move(node));
             } else {
               base.playlists[it->second] = std::move(node);
             }
           });
  // Entries with equal sequence numbers fall back to rowid, which keeps the result the same from
  // one reading to the next.
  each_row(db, "SELECT playlist_id, content_id FROM playlist_content ORDER BY playlist_id, sequenceNo, rowid",
           [&](const NamedRow& row) {
             const auto found = node_at.find(row.id("playlist_id"));
             if (found == node_at.end()) return;
             pdb::PlaylistNode& node = base.playlists[found->second];
             if (!node.is_folder) node.track_ids.push_back(row.id("content_id"));
           });
  // Runs last because the entries above are attached by index. Siblings with equal order are
  // separated by id: (parent 0, order 2, id 5) comes before (0, 2, 9), and both before (3, 0, 1).
  std::stable_sort(base.playlists.begin(), base.playlists.end(), [](const auto& a, const auto& b) {
    return std::tie(a.parent, a.order, a.id) < std::tie(b.parent, b.order, b.id);
  });
}

}  // namespace

Pdb read_onelibrary(const fs::path& file) {
  const std::string key = passphrase();
  // Declared before the connection and therefore destroyed after it, so the database is closed
  // before the scratch folder goes.
  base::fsutil::ScratchDir scratch("onelibrary-");
  const fs::path copy = private_copy(file, scratch.path());

  Pdb base;
  base::sql::Database db = base::sql::Database::open(copy.string(), base::sql::OpenMode::kReadWrite);
  // The key must be set before the first query, as the pages cannot be decrypted without it.
  db.key_file(key, copy);
  db.cache_whole_file(copy);
  read_tracks(db, base);
  read_names(db, base);
  read_playlists(db, base);
  // An empty property table is no error: the callback does not run, and both strings stay empty.
  each_row(db, "SELECT deviceName, createdDate FROM property LIMIT 1", [&base](const NamedRow& row) {
    base.device_name = row.text("deviceName");
    base.export_date = row.text("createdDate");
  });
  return base;
}

}  // namespace zadidevi::rekordbox::onelibrary
