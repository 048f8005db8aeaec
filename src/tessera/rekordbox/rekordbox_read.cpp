#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "formats/rekordbox/content.hpp"
#include "formats/rekordbox/master_key.hpp"
#include "tessera/rekordbox/cells.hpp"
#include "tessera/rekordbox/playlists.hpp"
#include "tessera/rekordbox/read_side_by_side.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/rekordbox/installation.hpp"
#include "tessera/rekordbox/row_ranges.hpp"
#include "tessera/rekordbox/track_index.hpp"
#include "base/paths.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"

namespace tessera::rekordbox {
namespace {

namespace fs = std::filesystem;
namespace content = formats::rekordbox::content;
using content::Column;

// djmdPlaylist.Attribute of the rows the collection shows; other kinds (smart playlists)
// are left out.
constexpr std::int64_t kPlaylistAttribute = 0;
constexpr std::int64_t kFolderAttribute = 1;
// djmdContent.BPM holds hundredths of a beat per minute.
constexpr double kBpmScale = 100.0;
// Time stamps begin with their date, YYYY-MM-DD.
constexpr std::size_t kDateLength = 10;

constexpr const char* kEntriesSql =
    "SELECT PlaylistID, ContentID FROM djmdSongPlaylist WHERE rb_local_deleted = 0";
// The entries of one range of row ids, in the order of kEntriesSql's reading by row id.
constexpr const char* kEntryRangeSql =
    "SELECT PlaylistID, ContentID FROM djmdSongPlaylist WHERE rb_local_deleted = 0 AND rowid BETWEEN ?1 AND ?2 "
    "ORDER BY rowid";
constexpr const char* kPlaysSql =
    "SELECT HistoryID, ContentID, TrackNo FROM djmdSongHistory WHERE rb_local_deleted = 0 "
    "ORDER BY HistoryID, TrackNo";
constexpr const char* kHistoriesSql =
    "SELECT ID, Name, DateCreated FROM djmdHistory WHERE rb_local_deleted = 0 AND Attribute = 0 "
    "ORDER BY DateCreated, ID";

std::string playlists_sql() {
  return "SELECT ID, Name, ParentID, Attribute, Seq FROM djmdPlaylist WHERE rb_local_deleted = 0 "
         "AND Attribute IN (" +
         std::to_string(kPlaylistAttribute) + ", " + std::to_string(kFolderAttribute) + ") ORDER BY Seq";
}

// Ids and names are compared as text whatever storage class a library gave them: SQLite
// writes an integer id 12 as the text "12", and a null as the empty text.
std::string text_of(const base::sql::Statement& st, int column) { return st.column_text(column); }

// A null, empty or zero value counts as absent: the text "0" is a value, the number 0 none.
std::string text_or_empty(base::sql::Value v) {
  if (is_null_or_zero(v)) return {};
  return cell_text(std::move(v), RealText::kShortest, BlobText::kBytes);
}
std::string text_or_empty(const base::sql::Statement& st, int column) { return text_or_empty(st.column(column)); }
std::string text_or_empty(const content::Reader& row, Column column) { return text_or_empty(row.value(column)); }

// DJPlayCount is declared as text but libraries hold integers too. A text that is no
// number counts as never played rather than making the whole collection unreadable.
std::int64_t play_count(const content::Reader& row, Column column) {
  const base::sql::Value v = row.value(column);
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&v)) return base::text::parse_int(*s).value_or(0);
  return 0;
}

// Trimmed genre; most names have no blank at either end, and a printable ASCII byte
// at both ends proves it without decoding the text.
std::string stripped(std::string s) {
  const auto plain = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x80;
  };
  if (s.empty() || (plain(s.front()) && plain(s.back()))) return s;
  return base::text::strip(s);
}

// A track's file facts from its row.
FileInfo file_info(const content::Reader& row) {
  FileInfo f;
  f.plays = play_count(row, Column::kPlayCount);
  f.bitrate = row.integer(Column::kBitRate);
  // Time stamps are texts: cut in place rather than copied whole first.
  f.added = row.kind(Column::kCreatedAt) == base::sql::Statement::Kind::kText
                ? base::text::first_code_points(row.view(Column::kCreatedAt).substr(0, 4 * kDateLength), kDateLength)
                : base::text::first_code_points(text_or_empty(row, Column::kCreatedAt), kDateLength);
  f.seconds = row.integer(Column::kLength);
  return f;
}

// What the live track rows give, read in one pass: decrypting the table's pages is the
// dearest part of a reading, and every part below comes from the same rows.
struct TrackRows {
  playlists::TrackMap tracks;
  base::OrderedMap<std::string> paths;     // tracks with a file path
  base::OrderedMap<FileInfo> files;        // every track
  base::OrderedMap<std::string> analysis;  // tracks with an analysis file's path
};

constexpr std::array<Column, 14> kTrackColumns{Column::kId,         Column::kTitle,       Column::kArtist,
                                               Column::kGenre,      Column::kBpm,         Column::kReleaseYear,
                                               Column::kComment,    Column::kKey,         Column::kFolderPath,
                                               Column::kPlayCount,  Column::kBitRate,     Column::kCreatedAt,
                                               Column::kLength,     Column::kAnalysisDataPath};

// One live track row: its track, its file's facts, and its file's and analysis file's
// paths ("" for none).
struct TrackRow {
  playlists::Track track;
  FileInfo file;
  std::string path;
  std::string analysis;
};

// The rows `row` gives, in its order.
std::vector<TrackRow> track_rows(content::Reader& row) {
  std::vector<TrackRow> rows;
  while (row.step()) {
    TrackRow& r = rows.emplace_back();
    playlists::Track& t = r.track;
    t.id = row.text(Column::kId);
    t.title = text_or_empty(row, Column::kTitle);
    t.artist = text_or_empty(row, Column::kArtist);
    t.genre = stripped(text_or_empty(row, Column::kGenre));
    t.bpm = row.real(Column::kBpm) / kBpmScale;
    t.year = static_cast<int>(row.integer(Column::kReleaseYear));
    t.energy = row.is_null(Column::kComment) ? 0 : playlists::energy_from_comment(row.view(Column::kComment));
    t.key = text_or_empty(row, Column::kKey);
    r.file = file_info(row);
    r.path = text_or_empty(row, Column::kFolderPath);
    r.analysis = text_or_empty(row, Column::kAnalysisDataPath);
  }
  return rows;
}

// The maps of `rows`, in their order. Gathered first so that each map is sized once:
// growing it row by row re-links every entry at each doubling.
TrackRows track_maps(std::vector<TrackRow> rows) {
  TrackRows out;
  const auto having = [&rows](std::string TrackRow::*part) {
    return static_cast<std::size_t>(
        std::count_if(rows.begin(), rows.end(), [part](const TrackRow& r) { return !(r.*part).empty(); }));
  };
  out.paths.reserve(having(&TrackRow::path));
  out.analysis.reserve(having(&TrackRow::analysis));
  out.files.reserve(rows.size());
  out.tracks.reserve(rows.size());
  for (TrackRow& r : rows) {
    if (!r.path.empty()) out.paths.insert_or_assign(r.track.id, std::move(r.path));
    if (!r.analysis.empty()) out.analysis.insert_or_assign(r.track.id, std::move(r.analysis));
    out.files.insert_or_assign(r.track.id, r.file);
    const std::string id = r.track.id;
    out.tracks.insert_or_assign(id, std::move(r.track));
  }
  return out;
}

TrackRows read_tracks(base::sql::Database& db) {
  content::Reader row(db, kTrackColumns);
  return track_maps(track_rows(row));
}

// The parts of `read` into `library`.
void take_tracks(Library& library, TrackRows read) {
  library.tracks = std::move(read.tracks);
  library.paths = std::move(read.paths);
  library.files = std::move(read.files);
  library.analysis = std::move(read.analysis);
}

struct Entries {
  playlists::MembershipMap memberships;
  std::unordered_map<std::string, std::uint32_t> playlist_index;  // playlist id -> position in `counts`
  std::vector<std::int64_t> counts;

  std::int64_t count_of(const std::string& playlist_id) const {
    const auto it = playlist_index.find(playlist_id);
    return it == playlist_index.end() ? 0 : counts[it->second];
  }
};

// The entries as the table gives them, in its order: each one's track as a canonical
// number or as a text of `other_ids`, its playlist numbered in the order met. Needs no
// track: it may be read while the tracks are.
struct EntryRows {
  struct Row {
    std::uint64_t number;  // canonical_number of the track id, or its place in `other_ids`
    bool by_number;
    std::uint32_t playlist;
  };
  std::vector<Row> rows;
  std::vector<std::string> other_ids;
  std::vector<std::string> playlist_ids;                          // by number
  std::unordered_map<std::string, std::uint32_t> playlist_index;  // playlist id -> number
};

EntryRows scan_entries(base::sql::Statement& st) {
  EntryRows out;
  // Entries come grouped by playlist in practice: the last playlist found is reused.
  std::string last_playlist;
  std::uint32_t last = TrackIndex::kNone;
  while (st.step()) {
    // Read in place: most entries name a track and a playlist already met.
    const std::string_view content = st.column_view(1);
    EntryRows::Row entry{0, false, 0};
    if (const auto n = canonical_number(content)) {
      entry.number = *n;
      entry.by_number = true;
    } else {
      entry.number = out.other_ids.size();
      out.other_ids.emplace_back(content);
    }
    const std::string_view playlist = st.column_view(0);
    if (last == TrackIndex::kNone || playlist != last_playlist) {
      const auto next = static_cast<std::uint32_t>(out.playlist_ids.size());
      const auto [it, fresh] = out.playlist_index.try_emplace(std::string(playlist), next);
      if (fresh) out.playlist_ids.emplace_back(playlist);
      last = it->second;
      last_playlist.assign(playlist);
    }
    entry.playlist = last;
    out.rows.push_back(entry);
  }
  return out;
}

EntryRows scan_entries(base::sql::Database& db) {
  auto st = db.prepare(kEntriesSql);
  return scan_entries(st);
}

// The entries of ranges scanned one after another, as one scan of them all gives them:
// playlists numbered in the order first met, the other ids in the order found.
EntryRows joined(std::vector<EntryRows> parts) {
  if (parts.size() == 1) return std::move(parts.front());
  EntryRows out;
  std::size_t count = 0;
  for (const EntryRows& part : parts) count += part.rows.size();
  out.rows.reserve(count);
  for (EntryRows& part : parts) {
    const std::size_t others = out.other_ids.size();
    std::vector<std::uint32_t> number(part.playlist_ids.size(), TrackIndex::kNone);  // the part's -> the whole's
    for (EntryRows::Row entry : part.rows) {
      if (!entry.by_number) entry.number += others;
      std::uint32_t& playlist = number[entry.playlist];
      if (playlist == TrackIndex::kNone) {
        const auto next = static_cast<std::uint32_t>(out.playlist_ids.size());
        const auto [it, fresh] = out.playlist_index.try_emplace(part.playlist_ids[entry.playlist], next);
        if (fresh) out.playlist_ids.push_back(part.playlist_ids[entry.playlist]);
        playlist = it->second;
      }
      entry.playlist = playlist;
      out.rows.push_back(entry);
    }
    for (std::string& id : part.other_ids) out.other_ids.push_back(std::move(id));
  }
  return out;
}

// The entries scanned, of the tracks of `tracks`: one pass gives both the memberships and
// the counts, so they cannot disagree. The pass only records (track, playlist) positions;
// the sets are built after it at their exact sizes.
Entries resolve_entries(EntryRows scanned, const playlists::TrackMap& tracks) {
  const TrackIndex index(tracks);
  Entries out;
  out.playlist_index = std::move(scanned.playlist_index);
  out.counts.assign(scanned.playlist_ids.size(), 0);
  struct Pair {
    std::uint32_t track;
    std::uint32_t playlist;
  };
  std::vector<Pair> pairs;
  pairs.reserve(scanned.rows.size());
  std::vector<std::uint32_t> per_track(tracks.size(), 0);
  std::vector<std::uint32_t> first_met;  // tracks in the order the entries first named them
  std::vector<std::string> first_ids;    // and their ids, kept so the tracks need not be read again

  // Entries are counted a batch at a time: at 100,000 tracks the index and the counters
  // outgrow the caches, and a batch's look-ups, fetched ahead, wait for memory together
  // instead of one after another. The batch keeps the entries' order.
  constexpr std::size_t kBatch = 64;
  std::array<std::uint32_t, kBatch> found{};
  for (std::size_t from = 0; from < scanned.rows.size(); from += kBatch) {
    const std::size_t to = std::min(scanned.rows.size(), from + kBatch);
    for (std::size_t i = from; i < to; ++i) {
      if (scanned.rows[i].by_number) index.fetch_ahead(scanned.rows[i].number);
    }
    for (std::size_t i = from; i < to; ++i) {
      const EntryRows::Row& e = scanned.rows[i];
      const std::uint32_t track = e.by_number ? index.find_number(e.number) : index.find(scanned.other_ids[e.number]);
      found[i - from] = track;
      if (track != TrackIndex::kNone) __builtin_prefetch(&per_track[track]);
    }
    for (std::size_t i = from; i < to; ++i) {
      const EntryRows::Row& e = scanned.rows[i];
      const std::uint32_t track = found[i - from];
      if (track == TrackIndex::kNone) continue;
      if (per_track[track]++ == 0) {
        first_met.push_back(track);
        // A canonical number is the only text that names it: the id as the entry gave it.
        first_ids.push_back(e.by_number ? std::to_string(e.number) : std::move(scanned.other_ids[e.number]));
      }
      ++out.counts[e.playlist];
      pairs.push_back({track, e.playlist});
    }
  }

  // Entries grouped by track, each group in entry order.
  std::vector<std::size_t> start(per_track.size() + 1, 0);
  for (std::size_t t = 0; t < per_track.size(); ++t) start[t + 1] = start[t] + per_track[t];
  std::vector<std::uint32_t> grouped(pairs.size());
  {
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (const Pair& p : pairs) grouped[next[p.track]++] = p.playlist;
  }
  std::vector<std::uint32_t> seen_by(scanned.playlist_ids.size(), TrackIndex::kNone);  // last track that named it
  out.memberships.reserve(first_met.size());
  for (std::size_t k = 0; k < first_met.size(); ++k) {
    const std::uint32_t track = first_met[k];
    playlists::PlaylistIds ids;
    ids.reserve(per_track[track]);
    for (std::size_t i = start[track]; i < start[track + 1]; ++i) {
      const std::uint32_t p = grouped[i];
      if (seen_by[p] == track) continue;  // a track entered twice in one playlist
      seen_by[p] = track;
      ids.push_back(scanned.playlist_ids[p]);
    }
    out.memberships.insert_or_assign(first_ids[k], std::move(ids));
  }
  return out;
}

Entries read_entries(base::sql::Database& db, const playlists::TrackMap& tracks) {
  return resolve_entries(scan_entries(db), tracks);
}

std::vector<Playlist> read_playlists(base::sql::Database& db, const Entries& entries) {
  std::vector<Playlist> out;
  auto st = db.prepare(playlists_sql());
  while (st.step()) {
    Playlist p;
    p.id = text_of(st, 0);
    p.name = text_or_empty(st, 1);
    p.parent_id = text_or_empty(st, 2);
    p.is_folder = st.column_int(3) == kFolderAttribute;
    p.order = st.column_int(4);
    p.count = entries.count_of(p.id);
    out.push_back(std::move(p));
  }
  return out;
}

// A break sits before a kept play whose number does not follow the previous kept one:
// a play of a track gone from the collection, or a gap in the numbering, lies between.
std::vector<PlayedSet> played_sets(base::sql::Database& db, const playlists::TrackMap& tracks) {
  struct Kept {
    std::vector<std::string> tracks;
    std::vector<std::int64_t> breaks;
    std::int64_t last = 0;
  };
  std::unordered_map<std::string, Kept> kept;
  {
    auto st = db.prepare(kPlaysSql);
    std::string last_history;
    Kept* current = nullptr;
    while (st.step()) {
      // Read in place: a play of a track gone from the collection costs no copy.
      if (!tracks.contains(st.column_view(1))) continue;
      std::string content = text_of(st, 1);
      std::string history = text_of(st, 0);
      if (current == nullptr || history != last_history) {
        current = &kept[history];
        last_history = std::move(history);
      }
      const std::int64_t number = st.column_int(2);  // a null play number reads as 0
      if (!current->tracks.empty() && number != current->last + 1) {
        current->breaks.push_back(static_cast<std::int64_t>(current->tracks.size()));
      }
      current->tracks.push_back(std::move(content));
      current->last = number;
    }
  }
  std::vector<PlayedSet> out;
  auto st = db.prepare(kHistoriesSql);
  while (st.step()) {
    std::string id = text_of(st, 0);
    const auto found = kept.find(id);
    if (found == kept.end()) continue;
    out.push_back(PlayedSet{std::move(id), text_or_empty(st, 1), base::text::first_code_points(text_or_empty(st, 2), kDateLength),
                            std::move(found->second.tracks), std::move(found->second.breaks)});
  }
  return out;
}

using Opener = std::function<base::sql::Database()>;

// Runs work(i, connection) for each i below `count`: 0 on `first` in this thread, each
// other on a connection of its own that `open` gives, on a thread of its own (or after 0
// here, when no thread can be had). Rethrows the failure of the lowest i once every part
// has ended.
void each_part(std::size_t count, base::sql::Database& first, const Opener& open,
               const std::function<void(std::size_t, base::sql::Database&)>& work) {
  std::vector<std::exception_ptr> failures(count);
  const auto attempt = [&](std::size_t i, base::sql::Database& connection) {
    try {
      work(i, connection);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  const auto run = [&](std::size_t i) {
    try {
      base::sql::Database own = open();
      attempt(i, own);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  std::vector<std::size_t> here;
  for (std::size_t i = 1; i < count; ++i) {
    try {
      threads.emplace_back(run, i);
    } catch (const std::system_error&) {
      here.push_back(i);
    }
  }
  attempt(0, first);
  for (const std::size_t i : here) run(i);
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

// The live track rows, in the order one reading on `db` gives them: read in ranges side by
// side when the plan allows, else whole on `db`.
std::vector<TrackRow> read_track_rows(base::sql::Database& db, const Opener& open, const ReadParts& parts) {
  const auto plan = plan_ranges(db, content::query(kTrackColumns, content::Rows::kLive), "djmdContent", "c",
                                parts.tracks, parts.least, true);
  if (plan) {
    std::vector<std::vector<TrackRow>> read(plan->ranges.size());
    each_part(read.size(), db, open, [&](std::size_t i, base::sql::Database& own) {
      content::Reader row(own, kTrackColumns, plan->ranges[i]);
      read[i] = track_rows(row);
    });
    try {
      return in_statement_order(*plan, std::move(read));
    } catch (const std::length_error&) {
      // Rows the plan did not count: the reading whole says what the collection is.
    }
  }
  content::Reader row(db, kTrackColumns);
  return track_rows(row);
}

// scan_entries of `db`, in ranges side by side when the plan allows.
EntryRows scan_entries(base::sql::Database& db, const Opener& open, const ReadParts& parts) {
  const auto plan = plan_ranges(db, kEntriesSql, "djmdSongPlaylist", "djmdSongPlaylist", parts.entries, parts.least, false);
  if (!plan) return scan_entries(db);
  std::vector<EntryRows> read(plan->ranges.size());
  each_part(read.size(), db, open, [&](std::size_t i, base::sql::Database& own) {
    auto st = own.prepare(kEntryRangeSql);
    st.bind(1, base::sql::Value(plan->ranges[i].first));
    st.bind(2, base::sql::Value(plan->ranges[i].last));
    read[i] = scan_entries(st);
  });
  return joined(std::move(read));
}

}  // namespace

std::string master_db_key() {
  auto key = formats::rekordbox::rbkey::master_db_key();
  if (!key) {
    throw RekordboxUnavailable("Base Rekordbox illisible : la clé de la base n'est pas réglée (" +
                               std::string(formats::rekordbox::rbkey::kSetting) + ").");
  }
  return std::move(*key);
}

std::string unreadable_library_text(const base::sql::Error& error, const fs::path& db, const fs::path& copy) {
  constexpr std::string_view kUnreadable = "Base Rekordbox illisible : ";
  // An empty file opens as a new, empty database: its first query fails for want of
  // rekordbox's tables, which says nothing to the user that the key's text does not.
  const auto empty = [](const fs::path& file) {
    std::error_code ec;
    return !file.empty() && fs::file_size(file, ec) == 0 && !ec;
  };
  if (error.code == base::sql::kNotADatabase || empty(db) || empty(copy)) {
    // SQLCipher's own words name the private copy, which the user has never heard of.
    return std::string(kUnreadable) + "la clé du réglage " + std::string(formats::rekordbox::rbkey::kSetting) +
           " n'ouvre pas " + db.string() +
           " (ou ce fichier n'est pas une base Rekordbox). Vérifie cette clé, dans l'environnement ou dans " +
           (base::paths::app_support_dir() / ".env").string() + ", puis relance l'application.";
  }
  std::string text = error.what();
  const std::string copy_text = copy.string();
  if (!copy_text.empty()) {
    for (auto at = text.find(copy_text); at != std::string::npos; at = text.find(copy_text, at + db.string().size())) {
      text.replace(at, copy_text.size(), db.string());
    }
  }
  return std::string(kUnreadable) + text;
}

std::string read_only_library_text(const fs::path& db) {
  return "Base Rekordbox en lecture seule : " + db.string() +
         " ne peut pas être modifiée (droits du fichier ou de son dossier, ou disque monté en lecture seule). "
         "Rends-la modifiable, puis réessaie.";
}

std::optional<base::sql::Error> sql_error_in(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const base::sql::Error& e) {
    return e;
  } catch (const std::nested_exception& nested) {
    if (nested.nested_ptr()) return sql_error_in(nested.nested_ptr());
  } catch (...) {
  }
  return std::nullopt;
}

Library load_library(base::sql::Database& connection) {
  Library library;
  take_tracks(library, read_tracks(connection));
  Entries entries = read_entries(connection, library.tracks);
  library.playlists = read_playlists(connection, entries);
  library.memberships = std::move(entries.memberships);
  library.sets = played_sets(connection, library.tracks);
  return library;
}

Library load_library_side_by_side(base::sql::Database& connection, const std::function<base::sql::Database()>& open,
                                  const ReadParts& in_parts) {
  Library library;
  // In load_library's order: the first of them is the failure it would meet first.
  enum Part : std::size_t { kTracks, kEntries, kSets, kParts };
  std::array<std::exception_ptr, kParts> failures;
  Entries entries;
  std::vector<std::thread> parts;
  auto part = [&](Part slot, std::function<void(base::sql::Database&)> work) {
    parts.emplace_back([&failures, &open, slot, work = std::move(work)] {
      try {
        base::sql::Database own = open();
        work(own);
      } catch (...) {
        failures[slot] = std::current_exception();
      }
    });
  };
  // The entries need no track to be scanned: they are read while the tracks are, and
  // looked up once the tracks are known.
  std::promise<bool> tracks_read;
  std::shared_future<bool> tracks_known = tracks_read.get_future().share();
  try {
    part(kEntries, [&](base::sql::Database& db) {
      EntryRows scanned = scan_entries(db, open, in_parts);
      if (!tracks_known.get()) return;
      entries = resolve_entries(std::move(scanned), library.tracks);
      library.playlists = read_playlists(db, entries);
    });
  } catch (...) {
    failures[kEntries] = std::current_exception();
  }
  try {
    take_tracks(library, track_maps(read_track_rows(connection, open, in_parts)));
    tracks_read.set_value(true);
  } catch (...) {
    failures[kTracks] = std::current_exception();
    tracks_read.set_value(false);
  }
  if (!failures[kTracks]) {
    try {
      library.sets = played_sets(connection, library.tracks);
    } catch (...) {
      failures[kSets] = std::current_exception();
    }
  }
  for (auto& thread : parts) thread.join();
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  library.memberships = std::move(entries.memberships);
  return library;
}

Library read_library(const fs::path& path, const fs::path& workdir) {
  // The key is derived from the salt at the head of the live file (the copy's own) while
  // the copy is made; a derivation that cannot be made here is left to the opening.
  auto derived = std::async(std::launch::async, [&path] {
    try {
      if (const auto salt = base::sql::read_salt(path)) base::sql::process_key(master_db_key(), *salt);
    } catch (...) {
    }
  });
  // Only the private copy is ever opened: rekordbox may be writing the live file.
  const fs::path copy = snapshot(path, workdir);
  derived.wait();
  const std::string key = master_db_key();
  try {
    // Each connection is keyed with the key its passphrase derives once per salt, as the
    // catalogue's are, rather than deriving it again at every opening.
    const auto open = [&copy, &key] {
      base::sql::Database db = base::sql::Database::open(base::sql::Database::file_uri(copy));
      db.key_file(key, copy);
      return db;
    };
    base::sql::Database db = open();
    // The copy is private to this reading: its parts may be read side by side.
    Library library = load_library_side_by_side(db, open, kCollectionParts);
    // Features open the tracks' files from these paths: a Wine library stores them with
    // drive letters, which name files here only through its prefix.
    if (const Installation place = installation_of(path); !place.drives.empty()) {
      base::OrderedMap<std::string> files;
      for (const auto& [id, stored] : library.paths) files.insert_or_assign(id, track_file(stored, place));
      library.paths = std::move(files);
    }
    return library;
  } catch (const base::sql::Error& e) {
    std::throw_with_nested(RekordboxUnavailable(unreadable_library_text(e, path, copy)));
  }
}

}  // namespace tessera::rekordbox
