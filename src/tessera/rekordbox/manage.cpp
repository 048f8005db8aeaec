#include "tessera/rekordbox/manage.hpp"

#include "tessera/rekordbox/installation.hpp"

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "tessera/rekordbox/cells.hpp"
#include "tessera/rekordbox/playlists.hpp"
#include "tessera/rekordbox/facts.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"

namespace tessera::manage {
namespace {

namespace fs = std::filesystem;

// The keys of a track record, "mytags" included: its members are laid out once.
constexpr std::size_t kTrackKeys = 23;
// Time stamps begin with their date, YYYY-MM-DD.
constexpr std::size_t kDateLength = 10;

constexpr const char* kTracksSql =
    "SELECT c.ID, c.Title, a.Name, al.Name, g.Name, l.Name, c.BPM, k.ScaleName, c.Commnt, c.ReleaseYear, "
    "c.Rating, c.ColorID, c.DJPlayCount, c.BitRate, c.Length, c.created_at, c.FolderPath, c.StockDate, "
    "(SELECT count(*) FROM djmdCue q WHERE q.ContentID = c.ID AND q.rb_local_deleted = 0) "
    "FROM djmdContent c "
    "LEFT JOIN djmdArtist a ON a.ID = c.ArtistID "
    "LEFT JOIN djmdAlbum al ON al.ID = c.AlbumID "
    "LEFT JOIN djmdGenre g ON g.ID = c.GenreID "
    "LEFT JOIN djmdLabel l ON l.ID = c.LabelID "
    "LEFT JOIN djmdKey k ON k.ID = c.KeyID "
    "WHERE c.rb_local_deleted = 0";
constexpr const char* kSongTagsSql =
    "SELECT s.ContentID, s.MyTagID FROM djmdSongMyTag s "
    "JOIN djmdMyTag m ON m.ID = s.MyTagID AND m.rb_local_deleted = 0 "
    "WHERE s.rb_local_deleted = 0 ORDER BY s.TrackNo";
constexpr const char* kMyTagsSql =
    "SELECT ID, Name, ParentID, Attribute, Seq FROM djmdMyTag WHERE rb_local_deleted = 0 ORDER BY ParentID, Seq";
constexpr const char* kEntriesSql =
    "SELECT s.PlaylistID, s.ContentID FROM djmdSongPlaylist s "
    "JOIN djmdPlaylist p ON p.ID = s.PlaylistID AND p.rb_local_deleted = 0 "
    "WHERE s.rb_local_deleted = 0 ORDER BY s.PlaylistID, s.TrackNo, s.ID";
constexpr const char* kCounterSql = "SELECT int_1 FROM agentRegistry WHERE registry_id = ?";
constexpr const char* kVersionsSql = "SELECT DBVersion FROM djmdProperty";

std::string nodes_sql() {
  return "SELECT ID, Name, ParentID, Attribute, Seq FROM djmdPlaylist WHERE rb_local_deleted = 0 AND Attribute IN (" +
         std::to_string(PLAYLIST) + ", " + std::to_string(FOLDER) + ") ORDER BY Seq, ID";
}

// Column positions of the track query.
enum TrackColumn : int {
  kId,
  kTitle,
  kArtist,
  kAlbum,
  kGenre,
  kLabel,
  kBpm,
  kKey,
  kComment,
  kYear,
  kRating,
  kColor,
  kPlays,
  kBitrate,
  kSeconds,
  kCreated,
  kPath,
  kStock,
  kCues,
};

using rekordbox::BlobText;
using rekordbox::cell_text;
using rekordbox::RealText;

// The value as the database typed it; a blob as the text of its bytes.
Record as_record(sql::Value v) {
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
  if (auto* b = std::get_if<sql::Blob>(&v)) return std::string(b->begin(), b->end());
  return nullptr;
}

// The value converted to text: integers in decimal, texts as stored; NULL gives "".
std::string as_text(sql::Value v) { return cell_text(std::move(v), RealText::kShortest, BlobText::kBytes); }

// NULL, the number 0, the empty text and the empty blob count as missing and take the
// caller's default.
Record or_default(sql::Value v, Record fallback) {
  return rekordbox::is_null_zero_or_empty(v) ? std::move(fallback) : as_record(std::move(v));
}

std::string text_or(sql::Value v, std::string_view fallback) {
  return rekordbox::is_null_zero_or_empty(v) ? std::string(fallback) : as_text(std::move(v));
}

Record track_record(const sql::Statement& st) {
  const std::string id = as_text(st.column(kId));
  const sql::Value genre = st.column(kGenre);
  const sql::Value comment = st.column(kComment);
  const sql::Value path = st.column(kPath);
  const std::string comment_text = text_or(comment, "");
  Record r = Record::object();
  r.get_ref<Record::object_t&>().reserve(kTrackKeys);
  r["id"] = id;
  r["title"] = or_default(st.column(kTitle), "");
  r["artist"] = or_default(st.column(kArtist), "");
  r["album"] = or_default(st.column(kAlbum), "");
  if (const auto* s = std::get_if<std::string>(&genre))
    r["genre"] = text::strip(*s);
  else
    r["genre"] = or_default(genre, "");
  r["label"] = or_default(st.column(kLabel), "");
  // SQLite's own numeric reading of the column, so a tempo stored as text still counts.
  r["bpm"] = st.is_null(kBpm) ? 0.0 : st.column_double(kBpm) / BPM_SCALE;
  r["key"] = or_default(st.column(kKey), "");
  r["comment"] = or_default(comment, "");
  r["energy"] = playlists::energy_from_comment(comment_text);
  r["year"] = or_default(st.column(kYear), 0);
  r["rating"] = or_default(st.column(kRating), 0);
  r["color"] = text_or(st.column(kColor), "0");
  r["plays"] = or_default(st.column(kPlays), 0);
  r["bitrate"] = or_default(st.column(kBitrate), 0);
  r["seconds"] = or_default(st.column(kSeconds), 0);
  r["added"] = text::first_code_points(text_or(st.column(kCreated), ""), kDateLength);
  r["path"] = or_default(path, "");
  r["format"] = format_of(text_or(path, ""));
  r["stock"] = text::first_code_points(text_or(st.column(kStock), ""), kDateLength);
  r["cues"] = or_default(st.column(kCues), 0);
  r["playlists"] = Record::array();
  return r;
}

void read_my_tags(sql::Database& db, Catalog& catalog) {
  auto songs = db.prepare(kSongTagsSql);
  while (songs.step()) {
    if (Record* track = catalog.tracks.find(as_text(songs.column(0))))
      (*track)["mytags"].push_back(as_text(songs.column(1)));
  }
  std::vector<Record> tags;
  auto st = db.prepare(kMyTagsSql);
  while (st.step()) {
    Record tag = Record::object();
    tag["id"] = as_text(st.column(0));
    tag["name"] = or_default(st.column(1), "");
    tag["parent"] = text_or(st.column(2), ROOT);
    tag["is_column"] = !st.is_null(3) && st.column_int(3) == MYTAG_COLUMN;
    tag["seq"] = or_default(st.column(4), 0);
    tags.push_back(std::move(tag));
  }
  catalog.mytags = std::move(tags);
}

}  // namespace

OrderedMap<std::vector<std::string>> Catalog::memberships() const {
  OrderedMap<std::vector<std::string>> out;
  for (const auto& [playlist, tracks_of] : entries)
    for (const auto& track : tracks_of) out[track].push_back(playlist);
  return out;
}

std::string format_of(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return text::lower(name.substr(dot + 1));
}

Catalog load_catalog(sql::Database& connection) {
  Catalog catalog;
  {
    auto st = connection.prepare(kTracksSql);
    while (st.step()) {
      Record record = track_record(st);
      const std::string id = record["id"].get<std::string>();
      catalog.tracks.insert_or_assign(id, std::move(record));
    }
  }
  for (const auto& track : catalog.tracks) (*catalog.tracks.find(track.first))["mytags"] = Record::array();

  // My Tags are an extra: a library without their tables, or with damaged ones, still
  // gives its whole collection.
  try {
    read_my_tags(connection, catalog);
  } catch (const std::exception&) {
    catalog.mytags.clear();
  }

  // The "playlists" sequence of every entry's track, kept beside `entries` in the same
  // order, so that step 6 needs no second search. Rows come grouped by playlist: the
  // current playlist's sequences are looked up once per playlist, not once per row.
  OrderedMap<std::vector<Record*>> playlists_of;
  {
    auto st = connection.prepare(kEntriesSql);
    std::string current;
    std::vector<std::string>* held = nullptr;
    std::vector<Record*>* sequences = nullptr;
    while (st.step()) {
      std::string track = as_text(st.column(1));
      Record* record = catalog.tracks.find(track);
      if (record == nullptr) continue;
      std::string playlist = as_text(st.column(0));
      if (held == nullptr || playlist != current) {
        held = &catalog.entries[playlist];
        sequences = &playlists_of[playlist];
        current = std::move(playlist);
      }
      held->push_back(std::move(track));
      sequences->push_back(&(*record)["playlists"]);
    }
  }

  {
    auto st = connection.prepare(nodes_sql());
    while (st.step()) {
      Node node;
      node.id = as_text(st.column(0));
      node.name = text_or(st.column(1), "");
      node.parent = text_or(st.column(2), ROOT);
      node.is_folder = !st.is_null(3) && st.column_int(3) == FOLDER;
      node.seq = st.column_int(4);
      const auto* held = catalog.entries.find(node.id);
      node.count = held ? static_cast<std::int64_t>(held->size()) : 0;
      catalog.nodes.push_back(std::move(node));
    }
  }

  auto sequences = playlists_of.begin();
  for (const auto& entry : catalog.entries) {
    for (Record* sequence : sequences->second) sequence->push_back(entry.first);
    ++sequences;
  }

  if (const auto counter = connection.scalar(kCounterSql, {std::string(rekordbox::COUNTER)})) {
    if (const auto* n = std::get_if<std::int64_t>(&*counter)) catalog.counter = *n;
  }

  std::vector<std::string> versions;
  for (auto& row : connection.query(kVersionsSql)) versions.push_back(as_text(std::move(row[0])));
  catalog.write_refusal = rekordbox::version_refusal(versions);
  return catalog;
}

Catalog read_catalog(const fs::path& path, const fs::path& workdir) {
  // Only the private copy is ever opened: rekordbox may be writing the live file.
  const fs::path copy = rekordbox::snapshot(path, workdir);
  const std::string key = rekordbox::master_db_key();
  try {
    // An ordinary read-write open of the private copy; the connection closes on every way out.
    sql::Database db = sql::Database::open(sql::Database::file_uri(copy), sql::OpenMode::kReadWrite);
    db.key(key);
    Catalog catalog = load_catalog(db);
    // "path" is the file the manager's tools open: a Wine library's drive letters go
    // through its prefix.
    if (const rekordbox::Installation place = rekordbox::installation_of(path); !place.drives.empty()) {
      for (const auto& [id, record] : catalog.tracks) {
        Record* r = catalog.tracks.find(id);
        if (const auto* stored = r->at("path").get_ptr<const std::string*>()) {
          r->at("path") = rekordbox::track_file(*stored, place);
        }
      }
    }
    return catalog;
  } catch (const sql::Error& e) {
    std::throw_with_nested(rekordbox::RekordboxUnavailable(std::string("Base Rekordbox illisible : ") + e.what()));
  }
}

}  // namespace tessera::manage
