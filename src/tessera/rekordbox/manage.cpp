#include "tessera/rekordbox/manage.hpp"

#include "tessera/rekordbox/installation.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "formats/rekordbox/content.hpp"
#include "tessera/rekordbox/cells.hpp"
#include "tessera/rekordbox/playlists.hpp"
#include "tessera/rekordbox/facts.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/rekordbox/track_index.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"

namespace tessera::manage {
namespace {

namespace fs = std::filesystem;
namespace content = formats::rekordbox::content;
using content::Column;

// Time stamps begin with their date, YYYY-MM-DD.
constexpr std::size_t kDateLength = 10;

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

// The columns of the track rows that make a track, each at its slot in TrackCells.
constexpr std::array kTrackColumns{
    Column::kId,         Column::kTitle,     Column::kArtist,  Column::kAlbum,     Column::kGenre,
    Column::kLabel,      Column::kBpm,       Column::kKey,     Column::kComment,   Column::kReleaseYear,
    Column::kRating,     Column::kColorId,   Column::kPlayCount, Column::kBitRate, Column::kLength,
    Column::kCreatedAt,  Column::kFolderPath, Column::kStockDate, Column::kCues,
};

// Evaluated at compile time only: a column the track rows do not read does not compile.
consteval std::size_t slot_of(Column column) {
  for (std::size_t i = 0; i < kTrackColumns.size(); ++i) {
    if (kTrackColumns[i] == column) return i;
  }
  throw std::logic_error("a column the track rows do not read");
}

using rekordbox::BlobText;
using rekordbox::cell_text;
using rekordbox::RealText;

// The value converted to text: integers in decimal, texts as stored; NULL gives "".
std::string as_text(base::sql::Value v) { return cell_text(std::move(v), RealText::kShortest, BlobText::kBytes); }

// The value as the database typed it, a blob as the text of its bytes; NULL, the number 0,
// the empty text and the empty blob count as missing and take the caller's default.
Cell cell_or(base::sql::Value v, Cell fallback) {
  if (rekordbox::is_null_zero_or_empty(v)) return fallback;
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
  const auto& b = std::get<base::sql::Blob>(v);
  return std::string(b.begin(), b.end());
}

Cell text_cell(base::sql::Value v) { return cell_or(std::move(v), std::string()); }
Cell number_cell(base::sql::Value v) { return cell_or(std::move(v), std::int64_t{0}); }

std::string text_or(base::sql::Value v, std::string_view fallback) {
  return rekordbox::is_null_zero_or_empty(v) ? std::string(fallback) : as_text(std::move(v));
}

// Threads that make the tracks.
constexpr std::size_t kFillThreads = 4;

// The cells of one row of the track query, read off the statement so that its track can
// be made away from it.
struct TrackCells {
  std::array<base::sql::Value, kTrackColumns.size()> cells;  // by slot_of; the tempo's is left empty
  double bpm = 0.0;
};

TrackCells track_cells(const content::Reader& st) {
  TrackCells row;
  for (std::size_t i = 0; i < kTrackColumns.size(); ++i) {
    const Column c = kTrackColumns[i];
    if (c == Column::kBpm) continue;
    // Only the date of a time stamp is kept: a text one is cut where it lies, and cutting
    // it again gives the same text.
    if ((c == Column::kCreatedAt || c == Column::kStockDate) && st.kind(c) == base::sql::Statement::Kind::kText) {
      row.cells[i] = base::text::first_code_points(st.view(c), kDateLength);
      continue;
    }
    row.cells[i] = st.value(c);
  }
  // SQLite's own numeric reading of the column, so a tempo stored as text still counts.
  row.bpm = st.is_null(Column::kBpm) ? 0.0 : st.real(Column::kBpm) / BPM_SCALE;
  return row;
}

CatalogTrack track_of(TrackCells row) {
  const auto take = [&row](std::size_t slot) { return std::move(row.cells[slot]); };
  CatalogTrack t;
  t.id = as_text(take(slot_of(Column::kId)));
  t.title = text_cell(take(slot_of(Column::kTitle)));
  t.artist = text_cell(take(slot_of(Column::kArtist)));
  t.album = text_cell(take(slot_of(Column::kAlbum)));
  base::sql::Value genre = take(slot_of(Column::kGenre));
  if (const auto* s = std::get_if<std::string>(&genre))
    t.genre = base::text::strip(*s);
  else
    t.genre = text_cell(std::move(genre));
  t.label = text_cell(take(slot_of(Column::kLabel)));
  t.bpm = row.bpm;
  t.key = text_cell(take(slot_of(Column::kKey)));
  base::sql::Value comment = take(slot_of(Column::kComment));
  // A stored text is its own text form: the mark is read from it before it moves.
  if (const auto* s = std::get_if<std::string>(&comment))
    t.energy = playlists::energy_from_comment(*s);
  else
    t.energy = playlists::energy_from_comment(text_or(comment, ""));
  t.comment = text_cell(std::move(comment));
  t.year = number_cell(take(slot_of(Column::kReleaseYear)));
  t.rating = number_cell(take(slot_of(Column::kRating)));
  t.color = text_or(take(slot_of(Column::kColorId)), "0");
  t.plays = number_cell(take(slot_of(Column::kPlayCount)));
  t.bitrate = number_cell(take(slot_of(Column::kBitRate)));
  t.seconds = number_cell(take(slot_of(Column::kLength)));
  t.added = base::text::first_code_points(text_or(take(slot_of(Column::kCreatedAt)), ""), kDateLength);
  base::sql::Value path = take(slot_of(Column::kFolderPath));
  t.format = format_of(text_or(path, ""));
  t.path = text_cell(std::move(path));
  t.stock = base::text::first_code_points(text_or(take(slot_of(Column::kStockDate)), ""), kDateLength);
  // count(*) always gives an integer.
  const base::sql::Value cues = take(slot_of(Column::kCues));
  if (const auto* n = std::get_if<std::int64_t>(&cues)) t.cues = *n;
  return t;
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

void read_my_tags(base::sql::Database& db, Catalog& catalog) {
  auto songs = db.prepare(kSongTagsSql);
  while (songs.step()) {
    if (CatalogTrack* track = catalog.tracks.find(as_text(songs.column(0)))) track->mytags.push_back(as_text(songs.column(1)));
  }
  std::vector<MyTag> tags;
  auto st = db.prepare(kMyTagsSql);
  while (st.step()) {
    MyTag tag;
    tag.id = as_text(st.column(0));
    tag.name = text_cell(st.column(1));
    tag.parent = text_or(st.column(2), ROOT);
    tag.is_column = !st.is_null(3) && st.column_int(3) == MYTAG_COLUMN;
    tag.seq = number_cell(st.column(4));
    tags.push_back(std::move(tag));
  }
  catalog.mytags = std::move(tags);
}

}  // namespace

const std::string& text_of(const Cell& cell) {
  static const std::string kNone;
  const auto* text = std::get_if<std::string>(&cell);
  return text ? *text : kNone;
}

double number_of(const Cell& cell) {
  if (const auto* n = std::get_if<std::int64_t>(&cell)) return static_cast<double>(*n);
  if (const auto* d = std::get_if<double>(&cell)) return *d;
  return 0.0;
}

const Cell* cell_named(const CatalogTrack& track, std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, Cell CatalogTrack::*>, 13> kCells{{
      {"title", &CatalogTrack::title},
      {"artist", &CatalogTrack::artist},
      {"album", &CatalogTrack::album},
      {"genre", &CatalogTrack::genre},
      {"label", &CatalogTrack::label},
      {"key", &CatalogTrack::key},
      {"comment", &CatalogTrack::comment},
      {"year", &CatalogTrack::year},
      {"rating", &CatalogTrack::rating},
      {"plays", &CatalogTrack::plays},
      {"bitrate", &CatalogTrack::bitrate},
      {"seconds", &CatalogTrack::seconds},
      {"path", &CatalogTrack::path},
  }};
  for (const auto& [named, member] : kCells) {
    if (named == name) return &(track.*member);
  }
  return nullptr;
}

base::OrderedMap<std::vector<std::string>> Catalog::memberships() const {
  base::OrderedMap<std::vector<std::string>> out;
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
  return base::text::lower(name.substr(dot + 1));
}

namespace {

// The live entries as the entries query gives them. They come grouped by playlist, so a
// playlist id is kept once per run of its rows; the tracks are held in blocks, which grow
// without moving what they hold.
struct EntryRows {
  std::vector<std::pair<std::string, std::size_t>> runs;  // playlist id, rows in the run
  std::deque<std::string> tracks;
};

// A column as as_text gives it. A text is read where it lies and an integer in SQLite's
// decimal form, which is as_text's: the entries of a large library need no value each.
std::string_view id_view(const base::sql::Statement& st, int column, std::string& other) {
  const auto kind = st.column_kind(column);
  if (kind == base::sql::Statement::Kind::kText || kind == base::sql::Statement::Kind::kInteger) return st.column_view(column);
  other = as_text(st.column(column));
  return other;
}

// Steps the entries query, handing its rows on in batches of at most `batch` rows. A
// playlist's run may be cut between two batches: each then holds a run of its own.
template <class Deliver>
void step_entry_rows(base::sql::Database& db, std::size_t batch, Deliver&& deliver) {
  EntryRows rows;
  auto st = db.prepare(kEntriesSql);
  std::string other;
  while (st.step()) {
    const std::string_view playlist = id_view(st, 0, other);
    if (rows.runs.empty() || rows.runs.back().first != playlist) rows.runs.emplace_back(std::string(playlist), 0);
    ++rows.runs.back().second;
    rows.tracks.emplace_back(id_view(st, 1, other));
    if (rows.tracks.size() == batch) {
      deliver(std::move(rows));
      rows = EntryRows();
    }
  }
  if (!rows.tracks.empty()) deliver(std::move(rows));
}

EntryRows read_entry_rows(base::sql::Database& db) {
  EntryRows all;
  step_entry_rows(db, std::numeric_limits<std::size_t>::max(), [&all](EntryRows rows) { all = std::move(rows); });
  return all;
}

// The catalogue's tracks by their position in its map.
using Positions = std::vector<CatalogTrack*>;

// Batches of rows handed from the thread that steps a statement to the one that uses them.
template <class Batch>
class Batches {
 public:
  void push(Batch rows) {
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back(std::move(rows));
    }
    ready_.notify_one();
  }
  void close() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_one();
  }
  // The next batch, or nothing once closed and drained.
  std::optional<Batch> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    Batch rows = std::move(queue_.front());
    queue_.pop_front();
    return rows;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Batch> queue_;
  bool closed_ = false;
};

using RowBatches = Batches<std::vector<TrackCells>>;

// The entries laid against the tracks, a batch of rows at a time: each entry of a live
// track goes into the catalogue's `entries`, with its track's position kept beside it in
// the same order, so that the playlist lists need no second search, and how many entries
// each track has. Rows come grouped by playlist: the current playlist's lists are looked
// up once per run, not once per row.
class EntryLayer {
 public:
  EntryLayer(Catalog& catalog, std::size_t tracks) : catalog_(catalog), index_(catalog.tracks), counts_(tracks, 0) {}

  void add(EntryRows rows) {
    auto track = rows.tracks.begin();
    for (const auto& [playlist, count] : rows.runs) {
      std::vector<std::string>* held = nullptr;
      std::vector<std::uint32_t>* sequences = nullptr;
      for (std::size_t i = 0; i < count; ++i, ++track) {
        const std::uint32_t position = index_.find(*track);
        if (position == rekordbox::TrackIndex::kNone) continue;
        // A playlist is entered at its first entry of a live track, as the rows name it.
        if (held == nullptr) {
          held = &catalog_.entries[playlist];
          sequences = &playlists_of_[playlist];
        }
        held->push_back(std::move(*track));
        sequences->push_back(position);
        ++counts_[position];
      }
    }
  }

  // Positions of the entries' tracks, by playlist in the order of `entries`.
  const base::OrderedMap<std::vector<std::uint32_t>>& playlists_of() const { return playlists_of_; }
  const std::vector<std::uint32_t>& counts() const { return counts_; }

 private:
  Catalog& catalog_;
  const rekordbox::TrackIndex index_;
  base::OrderedMap<std::vector<std::uint32_t>> playlists_of_;
  std::vector<std::uint32_t> counts_;
};

// Rows of entries handed on at a time: large enough that a hand-over costs nothing, small
// enough that the last one is laid at once.
constexpr std::size_t kEntryBatch = 8192;

// The tracks and their My Tags. The statement is stepped on the caller's thread; the
// tracks, with their texts to copy and trim, are made on a thread of its own (on a few, a
// batch of rows at a time), laid into the map in the rows' order while the stepping goes
// on. With `entries`, the entries are then stepped on the caller's thread, the connection
// being free, and laid against the tracks on the builder's as they come, so that little
// is left once their last row is read. Fails with the tracks' failure first, then with the
// stepping's, then with the entries'.
Positions read_tracks(base::sql::Database& connection, Catalog& catalog, std::optional<EntryLayer>* entries) {
  Positions positions;
  {
    RowBatches batches;
    Batches<EntryRows> entry_batches;
    std::exception_ptr build_failure;
    std::exception_ptr layer_failure;
    std::thread builder([&] {
      // After a failure the batches are still taken, so the stepping never waits on them.
      while (auto rows = batches.pop()) {
        if (build_failure) continue;
        try {
          std::vector<CatalogTrack> tracks(rows->size());
          in_shares(rows->size(), [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) tracks[i] = track_of(std::move((*rows)[i]));
          });
          for (CatalogTrack& track : tracks) {
            const std::string id = track.id;
            const std::size_t before = catalog.tracks.size();
            CatalogTrack& stored = catalog.tracks.insert_or_assign(id, std::move(track));
            if (catalog.tracks.size() > before) positions.push_back(&stored);
          }
        } catch (...) {
          build_failure = std::current_exception();
        }
      }
      if (entries == nullptr) return;
      try {
        if (!build_failure) entries->emplace(catalog, positions.size());
      } catch (...) {
        layer_failure = std::current_exception();
      }
      while (auto rows = entry_batches.pop()) {
        if (build_failure || layer_failure) continue;
        try {
          (*entries)->add(std::move(*rows));
        } catch (...) {
          layer_failure = std::current_exception();
        }
      }
    });
    std::exception_ptr step_failure;
    try {
      constexpr std::size_t kBatch = 4096;
      content::Reader st(connection, kTrackColumns);
      bool more = true;
      while (more) {
        std::vector<TrackCells> rows;
        rows.reserve(kBatch);
        while (rows.size() < kBatch && (more = st.step())) rows.push_back(track_cells(st));
        if (!rows.empty()) batches.push(std::move(rows));
      }
    } catch (...) {
      step_failure = std::current_exception();
    }
    batches.close();
    std::exception_ptr entries_failure;
    if (!step_failure && entries != nullptr) {
      try {
        step_entry_rows(connection, kEntryBatch, [&entry_batches](EntryRows rows) { entry_batches.push(std::move(rows)); });
      } catch (...) {
        entries_failure = std::current_exception();
      }
    }
    entry_batches.close();
    builder.join();
    // The failure a walk in order would have met first: a row is made before the next is
    // stepped, and the entries are read after the tracks.
    if (build_failure) std::rethrow_exception(build_failure);
    if (step_failure) std::rethrow_exception(step_failure);
    if (entries_failure) std::rethrow_exception(entries_failure);
    if (layer_failure) std::rethrow_exception(layer_failure);
  }

  // My Tags are an extra: a library without their tables, or with damaged ones, still
  // gives its whole collection.
  try {
    read_my_tags(connection, catalog);
  } catch (const std::exception&) {
    catalog.mytags.clear();
  }
  return positions;
}

// Everything after the tracks and their My Tags, the entries being already laid.
void complete(base::sql::Database& connection, Catalog& catalog, const Positions& positions, const EntryLayer& layer) {
  const auto& playlists_of = layer.playlists_of();
  const auto& counts = layer.counts();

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

  // Each track lists the playlist of each of its entries, in the order of `entries`; the
  // lists are made at their size.
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i]->playlists.reserve(counts[i]);
  auto sequences = playlists_of.begin();
  for (const auto& entry : catalog.entries) {
    for (const std::uint32_t position : sequences->second) positions[position]->playlists.push_back(entry.first);
    ++sequences;
  }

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
Catalog load_catalog_side_by_side(base::sql::Database& connection, const std::function<base::sql::Database()>& open) {
  Catalog catalog;
  EntryRows rows;
  std::exception_ptr entries_failure;
  std::thread entries([&] {
    try {
      base::sql::Database own = open();
      rows = read_entry_rows(own);
    } catch (...) {
      entries_failure = std::current_exception();
    }
  });
  Positions positions;
  try {
    positions = read_tracks(connection, catalog, nullptr);
  } catch (...) {
    entries.join();
    throw;
  }
  entries.join();
  if (entries_failure) std::rethrow_exception(entries_failure);
  EntryLayer layer(catalog, positions.size());
  layer.add(std::move(rows));
  complete(connection, catalog, positions, layer);
  return catalog;
}

}  // namespace

Catalog load_catalog(base::sql::Database& connection) {
  Catalog catalog;
  // The entries are stepped while the last tracks are made, and laid as they come.
  std::optional<EntryLayer> layer;
  const Positions positions = read_tracks(connection, catalog, &layer);
  complete(connection, catalog, positions, *layer);
  return catalog;
}

Catalog read_catalog(const fs::path& path, const fs::path& workdir) {
  // Only the private copy is ever opened: rekordbox may be writing the live file.
  const fs::path copy = rekordbox::snapshot(path, workdir);
  const std::string key = rekordbox::master_db_key();
  try {
    // An ordinary read-write open of the private copy; the connection closes on every way out.
    base::sql::Database db = base::sql::Database::open(base::sql::Database::file_uri(copy), base::sql::OpenMode::kReadWrite);
    // Keyed through the derivation kept for the process: the copy has the library's salt,
    // which a new copy after a change keeps.
    db.key_file(key, copy);
    // The copy is private to this call: a second connection may read it alongside.
    Catalog catalog = load_catalog_side_by_side(db, [&copy, &key] {
      base::sql::Database reader = base::sql::Database::open(base::sql::Database::file_uri(copy), base::sql::OpenMode::kReadOnly);
      reader.key_file(key, copy);
      return reader;
    });
    // "path" is the file the manager's tools open: a Wine library's drive letters go
    // through its prefix.
    if (const rekordbox::Installation place = rekordbox::installation_of(path); !place.drives.empty()) {
      for (const auto& [id, record] : catalog.tracks) {
        if (auto* stored = std::get_if<std::string>(&catalog.tracks.find(id)->path)) {
          *stored = rekordbox::track_file(*stored, place);
        }
      }
    }
    return catalog;
  } catch (const base::sql::Error& e) {
    std::throw_with_nested(rekordbox::RekordboxUnavailable(rekordbox::unreadable_library_text(e, path, copy)));
  }
}

}  // namespace tessera::manage
