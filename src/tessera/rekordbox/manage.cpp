#include "tessera/rekordbox/manage.hpp"

#include "tessera/rekordbox/installation.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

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

// Positions of the two lists in a track record, which track_record lays out in this order:
// the entries and the My Tags fill them in place without searching the keys.
constexpr std::size_t kPlaylistsMember = 21;
constexpr std::size_t kMyTagsMember = 22;
// Threads that make the track records and fill their "playlists" lists.
constexpr std::size_t kFillThreads = 4;

Record& member_at(Record& record, std::size_t position) {
  auto& members = record.get_ref<Record::object_t&>();
  return std::next(members.begin(), static_cast<std::ptrdiff_t>(position))->second;
}

// The cells of one row of the track query, read off the statement so that its record can
// be made away from it.
struct TrackCells {
  std::array<sql::Value, kCues + 1> cells;  // by TrackColumn; the tempo's is left empty
  double bpm = 0.0;
};

TrackCells track_cells(const sql::Statement& st) {
  TrackCells row;
  for (int c = kId; c <= kCues; ++c) {
    if (c != kBpm) row.cells[static_cast<std::size_t>(c)] = st.column(c);
  }
  // SQLite's own numeric reading of the column, so a tempo stored as text still counts.
  row.bpm = st.is_null(kBpm) ? 0.0 : st.column_double(kBpm) / BPM_SCALE;
  return row;
}

Record track_record(TrackCells row) {
  const auto take = [&row](TrackColumn c) { return std::move(row.cells[static_cast<std::size_t>(c)]); };
  const std::string id = as_text(take(kId));
  const sql::Value genre = take(kGenre);
  const sql::Value comment = take(kComment);
  const sql::Value path = take(kPath);
  const std::string comment_text = text_or(comment, "");
  Record r = Record::object();
  // Members are appended rather than assigned by name: the keys are new and fixed, and
  // each assignment would search those already there.
  auto& members = r.get_ref<Record::object_t&>();
  members.reserve(kTrackKeys);
  const auto add = [&members](const char* key, Record value) { members.emplace_back(key, std::move(value)); };
  add("id", id);
  add("title", or_default(take(kTitle), ""));
  add("artist", or_default(take(kArtist), ""));
  add("album", or_default(take(kAlbum), ""));
  if (const auto* s = std::get_if<std::string>(&genre))
    add("genre", text::strip(*s));
  else
    add("genre", or_default(genre, ""));
  add("label", or_default(take(kLabel), ""));
  add("bpm", row.bpm);
  add("key", or_default(take(kKey), ""));
  add("comment", or_default(comment, ""));
  add("energy", playlists::energy_from_comment(comment_text));
  add("year", or_default(take(kYear), 0));
  add("rating", or_default(take(kRating), 0));
  add("color", text_or(take(kColor), "0"));
  add("plays", or_default(take(kPlays), 0));
  add("bitrate", or_default(take(kBitrate), 0));
  add("seconds", or_default(take(kSeconds), 0));
  add("added", text::first_code_points(text_or(take(kCreated), ""), kDateLength));
  add("path", or_default(path, ""));
  add("format", format_of(text_or(path, "")));
  add("stock", text::first_code_points(text_or(take(kStock), ""), kDateLength));
  add("cues", or_default(take(kCues), 0));
  add("playlists", Record::array());
  add("mytags", Record::array());
  return r;
}

// Runs work(begin, end) over contiguous shares of [0, count) on up to kFillThreads threads,
// the caller's among them. Rethrows the failure of the earliest share that failed, which
// holds the failure a walk in order would have met first.
void in_shares(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work) {
  const std::size_t shares =
      std::max<std::size_t>(1, std::min<std::size_t>({kFillThreads, std::max(1u, std::thread::hardware_concurrency()), count}));
  const std::size_t size = (count + shares - 1) / std::max<std::size_t>(1, shares);
  std::vector<std::exception_ptr> failures(shares);
  const auto run = [&](std::size_t share) {
    try {
      work(std::min(count, share * size), std::min(count, (share + 1) * size));
    } catch (...) {
      failures[share] = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  try {
    for (std::size_t share = 1; share < shares; ++share) helpers.emplace_back(run, share);
  } catch (...) {
    for (auto& helper : helpers) helper.join();
    throw;
  }
  run(0);
  for (auto& helper : helpers) helper.join();
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

void read_my_tags(sql::Database& db, Catalog& catalog) {
  auto songs = db.prepare(kSongTagsSql);
  while (songs.step()) {
    if (Record* track = catalog.tracks.find(as_text(songs.column(0))))
      member_at(*track, kMyTagsMember).push_back(as_text(songs.column(1)));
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

namespace {

// The live entries as the entries query gives them. They come grouped by playlist, so a
// playlist id is kept once per run of its rows; the tracks are held in blocks, which grow
// without moving what they hold.
struct EntryRows {
  std::vector<std::pair<std::string, std::size_t>> runs;  // playlist id, rows in the run
  std::deque<std::string> tracks;
};

EntryRows read_entry_rows(sql::Database& db) {
  EntryRows rows;
  auto st = db.prepare(kEntriesSql);
  while (st.step()) {
    std::string playlist = as_text(st.column(0));
    if (rows.runs.empty() || rows.runs.back().first != playlist) rows.runs.emplace_back(std::move(playlist), 0);
    ++rows.runs.back().second;
    rows.tracks.push_back(as_text(st.column(1)));
  }
  return rows;
}

void read_tracks(sql::Database& connection, Catalog& catalog) {
  {
    // The statement is stepped on this thread; the records, each a tree of small
    // allocations, are made on a few threads a batch of rows at a time, then laid into the
    // map in the rows' order.
    constexpr std::size_t kBatch = 4096;
    auto st = connection.prepare(kTracksSql);
    std::vector<TrackCells> rows;
    std::vector<Record> records;
    rows.reserve(kBatch);
    bool more = true;
    while (more) {
      rows.clear();
      while (rows.size() < kBatch && (more = st.step())) rows.push_back(track_cells(st));
      records.assign(rows.size(), Record());
      in_shares(rows.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) records[i] = track_record(std::move(rows[i]));
      });
      for (Record& record : records) {
        const std::string id = record["id"].get<std::string>();
        catalog.tracks.insert_or_assign(id, std::move(record));
      }
    }
  }

  // My Tags are an extra: a library without their tables, or with damaged ones, still
  // gives its whole collection.
  try {
    read_my_tags(connection, catalog);
  } catch (const std::exception&) {
    catalog.mytags.clear();
  }
}

// Everything after the tracks and their My Tags, the entries being already read.
void complete(sql::Database& connection, Catalog& catalog, EntryRows rows) {
  // The record of every entry's track, kept beside `entries` in the same order, so that
  // the "playlists" lists need no second search. Rows come grouped by playlist: the
  // current playlist's sequences are looked up once per playlist, not once per row.
  OrderedMap<std::vector<Record*>> playlists_of;  // records of the entries, by playlist
  {
    auto track = rows.tracks.begin();
    for (const auto& [playlist, count] : rows.runs) {
      std::vector<std::string>* held = nullptr;
      std::vector<Record*>* sequences = nullptr;
      for (std::size_t i = 0; i < count; ++i, ++track) {
        Record* record = catalog.tracks.find(*track);
        if (record == nullptr) continue;
        // A playlist is entered at its first entry of a live track, as the rows name it.
        if (held == nullptr) {
          held = &catalog.entries[playlist];
          sequences = &playlists_of[playlist];
        }
        held->push_back(std::move(*track));
        sequences->push_back(record);
      }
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

  // Each track's list only grows from its own entries: the tracks are shared out between a
  // few threads by address, and each walks all the entries in order for its own tracks.
  const auto fill = [&](std::size_t share, std::size_t shares) {
    auto sequences = playlists_of.begin();
    for (const auto& entry : catalog.entries) {
      for (Record* record : sequences->second) {
        const auto address = reinterpret_cast<std::uintptr_t>(record);
        if ((address * 0x9e3779b97f4a7c15ull >> 32) % shares != share) continue;
        member_at(*record, kPlaylistsMember).push_back(entry.first);
      }
      ++sequences;
    }
  };
  const std::size_t shares = std::min<std::size_t>(kFillThreads, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> helpers;
  std::exception_ptr failure;
  std::mutex failure_lock;
  const auto guarded = [&](std::size_t share) {
    try {
      fill(share, shares);
    } catch (...) {
      const std::lock_guard hold(failure_lock);
      if (!failure) failure = std::current_exception();
    }
  };
  try {
    for (std::size_t share = 1; share < shares; ++share) helpers.emplace_back(guarded, share);
  } catch (...) {
    for (auto& helper : helpers) helper.join();
    throw;
  }
  guarded(0);
  for (auto& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);

  if (const auto counter = connection.scalar(kCounterSql, {std::string(rekordbox::COUNTER)})) {
    if (const auto* n = std::get_if<std::int64_t>(&*counter)) catalog.counter = *n;
  }

  std::vector<std::string> versions;
  for (auto& row : connection.query(kVersionsSql)) versions.push_back(as_text(std::move(row[0])));
  catalog.write_refusal = rekordbox::version_refusal(versions);
}

// load_catalog with the entries read on a second connection to the same file, from
// `open`, while the tracks are read on `connection`: the two longest queries overlap.
// Fails as load_catalog does, the tracks' failure first; a failed opening fails too.
Catalog load_catalog_side_by_side(sql::Database& connection, const std::function<sql::Database()>& open) {
  Catalog catalog;
  EntryRows rows;
  std::exception_ptr entries_failure;
  std::thread entries([&] {
    try {
      sql::Database own = open();
      rows = read_entry_rows(own);
    } catch (...) {
      entries_failure = std::current_exception();
    }
  });
  try {
    read_tracks(connection, catalog);
  } catch (...) {
    entries.join();
    throw;
  }
  entries.join();
  if (entries_failure) std::rethrow_exception(entries_failure);
  complete(connection, catalog, std::move(rows));
  return catalog;
}

}  // namespace

Catalog load_catalog(sql::Database& connection) {
  Catalog catalog;
  read_tracks(connection, catalog);
  complete(connection, catalog, read_entry_rows(connection));
  return catalog;
}

Catalog read_catalog(const fs::path& path, const fs::path& workdir) {
  // Only the private copy is ever opened: rekordbox may be writing the live file.
  const fs::path copy = rekordbox::snapshot(path, workdir);
  const std::string key = rekordbox::master_db_key();
  try {
    // An ordinary read-write open of the private copy; the connection closes on every way out.
    sql::Database db = sql::Database::open(sql::Database::file_uri(copy), sql::OpenMode::kReadWrite);
    // Keyed through the derivation kept for the process: the copy has the library's salt,
    // which a new copy after a change keeps.
    db.key_file(key, copy);
    // The copy is private to this call: a second connection may read it alongside.
    Catalog catalog = load_catalog_side_by_side(db, [&copy, &key] {
      sql::Database reader = sql::Database::open(sql::Database::file_uri(copy), sql::OpenMode::kReadOnly);
      reader.key_file(key, copy);
      return reader;
    });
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
