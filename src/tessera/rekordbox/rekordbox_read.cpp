#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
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

playlists::TrackMap read_tracks(base::sql::Database& db) {
  // Gathered first so that the map is sized once: growing it row by row re-links every
  // entry at each doubling.
  std::vector<playlists::Track> rows;
  content::Reader row(db, {Column::kId, Column::kTitle, Column::kArtist, Column::kGenre, Column::kBpm,
                           Column::kReleaseYear, Column::kComment, Column::kKey});
  while (row.step()) {
    playlists::Track& t = rows.emplace_back();
    t.id = row.text(Column::kId);
    t.title = text_or_empty(row, Column::kTitle);
    t.artist = text_or_empty(row, Column::kArtist);
    t.genre = stripped(text_or_empty(row, Column::kGenre));
    t.bpm = row.real(Column::kBpm) / kBpmScale;
    t.year = static_cast<int>(row.integer(Column::kReleaseYear));
    t.energy = row.is_null(Column::kComment) ? 0 : playlists::energy_from_comment(row.view(Column::kComment));
    t.key = text_or_empty(row, Column::kKey);
  }
  playlists::TrackMap tracks;
  tracks.reserve(rows.size());
  for (auto& t : rows) {
    const std::string id = t.id;
    tracks.insert_or_assign(id, std::move(t));
  }
  return tracks;
}

// `column` of each track row of `rows` that has one, by track id.
base::OrderedMap<std::string> read_track_texts(base::sql::Database& db, Column column, content::Rows rows,
                                               std::size_t expected) {
  base::OrderedMap<std::string> out;
  out.reserve(expected);
  content::Reader row(db, {Column::kId, column}, rows);
  while (row.step()) {
    std::string value = text_or_empty(row, column);
    if (value.empty()) continue;
    out.insert_or_assign(row.text(Column::kId), std::move(value));
  }
  return out;
}

base::OrderedMap<std::string> read_paths(base::sql::Database& db, std::size_t expected) {
  return read_track_texts(db, Column::kFolderPath, content::Rows::kLive, expected);
}

base::OrderedMap<std::string> read_analysis_paths(base::sql::Database& db, std::size_t expected) {
  return read_track_texts(db, Column::kAnalysisDataPath, content::Rows::kLiveAnalysed, expected);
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

// One pass over the entries gives both the memberships and the counts, so they cannot
// disagree. The pass only records (track, playlist) positions; the sets are built after
// it at their exact sizes.
Entries read_entries(base::sql::Database& db, const playlists::TrackMap& tracks) {
  const TrackIndex index(tracks);
  Entries out;
  std::vector<std::string> playlist_ids;
  struct Pair {
    std::uint32_t track;
    std::uint32_t playlist;
  };
  std::vector<Pair> pairs;
  std::vector<std::uint32_t> per_track(tracks.size(), 0);
  std::vector<std::uint32_t> first_met;  // tracks in the order the entries first named them
  std::vector<std::string> first_ids;    // and their ids, kept so the tracks need not be read again

  // Entries are counted a batch at a time: at 100,000 tracks the index and the counters
  // outgrow the caches, and a batch's look-ups, fetched ahead, wait for memory together
  // instead of one after another. The batch keeps the entries' order.
  constexpr std::size_t kBatch = 64;
  struct Pending {
    std::uint64_t number;  // canonical_number of the id, or its place in `other_ids`
    bool by_number;
    std::uint32_t track;  // kNone until looked up
    std::uint32_t playlist;
  };
  std::vector<Pending> batch;
  batch.reserve(kBatch);
  std::vector<std::string> other_ids;
  const auto count_batch = [&] {
    for (Pending& p : batch) {
      if (!p.by_number) continue;
      p.track = index.find_number(p.number);
      if (p.track != TrackIndex::kNone) __builtin_prefetch(&per_track[p.track]);
    }
    for (const Pending& p : batch) {
      if (p.track == TrackIndex::kNone) continue;
      if (per_track[p.track]++ == 0) {
        first_met.push_back(p.track);
        // A canonical number is the only text that names it: the id as the entry gave it.
        first_ids.push_back(p.by_number ? std::to_string(p.number) : std::move(other_ids[p.number]));
      }
      ++out.counts[p.playlist];
      pairs.push_back({p.track, p.playlist});
    }
    batch.clear();
    other_ids.clear();
  };

  auto st = db.prepare(kEntriesSql);
  // Entries come grouped by playlist in practice: the last playlist found is reused.
  std::string last_playlist;
  std::uint32_t last = TrackIndex::kNone;
  while (st.step()) {
    // Read in place: most entries name a track and a playlist already met.
    const std::string_view content = st.column_view(1);
    Pending entry{0, false, TrackIndex::kNone, 0};
    if (const auto n = canonical_number(content)) {
      index.fetch_ahead(*n);
      entry.number = *n;
      entry.by_number = true;
    } else {
      entry.track = index.find(content);
      if (entry.track == TrackIndex::kNone) continue;
      entry.number = other_ids.size();
      other_ids.emplace_back(content);
    }
    const std::string_view playlist = st.column_view(0);
    if (last == TrackIndex::kNone || playlist != last_playlist) {
      const auto next = static_cast<std::uint32_t>(playlist_ids.size());
      const auto [it, fresh] = out.playlist_index.try_emplace(std::string(playlist), next);
      if (fresh) {
        playlist_ids.emplace_back(playlist);
        out.counts.push_back(0);
      }
      last = it->second;
      last_playlist.assign(playlist);
    }
    entry.playlist = last;
    batch.push_back(entry);
    if (batch.size() == kBatch) count_batch();
  }
  count_batch();

  // Entries grouped by track, each group in entry order.
  std::vector<std::size_t> start(per_track.size() + 1, 0);
  for (std::size_t t = 0; t < per_track.size(); ++t) start[t + 1] = start[t] + per_track[t];
  std::vector<std::uint32_t> grouped(pairs.size());
  {
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (const Pair& p : pairs) grouped[next[p.track]++] = p.playlist;
  }
  std::vector<std::uint32_t> seen_by(playlist_ids.size(), TrackIndex::kNone);  // last track that named it
  out.memberships.reserve(first_met.size());
  for (std::size_t k = 0; k < first_met.size(); ++k) {
    const std::uint32_t track = first_met[k];
    playlists::PlaylistIds ids;
    ids.reserve(per_track[track]);
    for (std::size_t i = start[track]; i < start[track + 1]; ++i) {
      const std::uint32_t p = grouped[i];
      if (seen_by[p] == track) continue;  // a track entered twice in one playlist
      seen_by[p] = track;
      ids.push_back(playlist_ids[p]);
    }
    out.memberships.insert_or_assign(first_ids[k], std::move(ids));
  }
  return out;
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

base::OrderedMap<FileInfo> read_files(base::sql::Database& db, std::size_t expected) {
  base::OrderedMap<FileInfo> out;
  out.reserve(expected);
  content::Reader row(db, {Column::kId, Column::kPlayCount, Column::kBitRate, Column::kCreatedAt, Column::kLength});
  while (row.step()) {
    FileInfo f;
    f.plays = play_count(row, Column::kPlayCount);
    f.bitrate = row.integer(Column::kBitRate);
    // Time stamps are texts: cut in place rather than copied whole first.
    f.added = row.kind(Column::kCreatedAt) == base::sql::Statement::Kind::kText
                  ? base::text::first_code_points(row.view(Column::kCreatedAt).substr(0, 4 * kDateLength), kDateLength)
                  : base::text::first_code_points(text_or_empty(row, Column::kCreatedAt), kDateLength);
    f.seconds = row.integer(Column::kLength);
    out.insert_or_assign(row.text(Column::kId), std::move(f));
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
  if (error.code == base::sql::kNotADatabase) {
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

Library load_library(base::sql::Database& connection) {
  Library library;
  library.tracks = read_tracks(connection);
  const std::size_t size = library.tracks.size();
  library.paths = read_paths(connection, size);
  Entries entries = read_entries(connection, library.tracks);
  library.playlists = read_playlists(connection, entries);
  library.files = read_files(connection, size);
  library.analysis = read_analysis_paths(connection, size);
  library.memberships = std::move(entries.memberships);
  library.sets = played_sets(connection, library.tracks);
  return library;
}

Library load_library_side_by_side(base::sql::Database& connection, const std::function<base::sql::Database()>& open) {
  Library library;
  library.tracks = read_tracks(connection);
  const std::size_t size = library.tracks.size();
  // In load_library's order: the first of them is the failure it would meet first.
  std::array<std::exception_ptr, 5> failures;
  Entries entries;
  std::vector<std::thread> parts;
  auto part = [&](std::size_t slot, std::function<void(base::sql::Database&)> work) {
    parts.emplace_back([&failures, &open, slot, work = std::move(work)] {
      try {
        base::sql::Database own = open();
        work(own);
      } catch (...) {
        failures[slot] = std::current_exception();
      }
    });
  };
  try {
    part(0, [&](base::sql::Database& db) { library.paths = read_paths(db, size); });
    part(1, [&](base::sql::Database& db) {
      entries = read_entries(db, library.tracks);
      library.playlists = read_playlists(db, entries);
    });
    part(2, [&](base::sql::Database& db) { library.files = read_files(db, size); });
    part(3, [&](base::sql::Database& db) { library.analysis = read_analysis_paths(db, size); });
    library.sets = played_sets(connection, library.tracks);
  } catch (...) {
    failures[4] = std::current_exception();
  }
  for (auto& thread : parts) thread.join();
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  library.memberships = std::move(entries.memberships);
  return library;
}

Library read_library(const fs::path& path, const fs::path& workdir) {
  // Only the private copy is ever opened: rekordbox may be writing the live file.
  const fs::path copy = snapshot(path, workdir);
  const std::string key = master_db_key();
  try {
    base::sql::Database db = base::sql::Database::open(base::sql::Database::file_uri(copy));
    // The copy has the library's salt: its key is derived once for the process, not at every
    // reading of the collection.
    db.key_file(key, copy);
    Library library = load_library(db);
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
