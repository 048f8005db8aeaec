#include "tessera/lexicon/lexicon_reader.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <functional>
#include <future>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "base/jsontext.hpp"
#include "base/paths.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"

namespace tessera::lexicon {
namespace {

using base::sql::Statement;

constexpr int kBusyMilliseconds = 2000;

// The first 32 hexadecimal characters of the SHA-256 of the uuid's text.
std::string library_identity(std::string_view uuid) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(uuid.data(), uuid.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 indisponible");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 16; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

// Null, an empty text and a numeric zero count as empty.
bool is_empty(const Statement& st, int i) {
  switch (st.column_kind(i)) {
    case Statement::Kind::kNull: return true;
    case Statement::Kind::kInteger: return st.column_int(i) == 0;
    case Statement::Kind::kReal: return st.column_double(i) == 0.0;
    case Statement::Kind::kText:
    case Statement::Kind::kBlob: return st.column_bytes(i).empty();
  }
  return true;
}

Scalar scalar(const Statement& st, int i) {
  switch (st.column_kind(i)) {
    case Statement::Kind::kNull: return std::monostate{};
    case Statement::Kind::kInteger: return st.column_int(i);
    case Statement::Kind::kReal: return st.column_double(i);
    case Statement::Kind::kText: return st.column_text(i);
    case Statement::Kind::kBlob: return std::string(st.column_bytes(i));
  }
  return std::monostate{};
}

// A stored text, "" when empty.
std::string text_or_empty(const Statement& st, int i) { return is_empty(st, i) ? std::string() : st.column_text(i); }
// A stored value, the whole number 0 when empty.
Scalar value_or_zero(const Statement& st, int i) { return is_empty(st, i) ? Scalar{std::int64_t{0}} : scalar(st, i); }

// The decimal text of a row id as an id suffix: integers as such, anything else as its
// stored text.
std::string row_text(const Statement& st, int i) { return st.column_text(i); }

// data's rekordbox.trackId as text: a number in decimal, a text as is.
std::string origin_text(const Statement& st, int i) {
  switch (st.column_kind(i)) {
    case Statement::Kind::kNull: return {};
    case Statement::Kind::kReal: return base::jsontext::float_repr(st.column_double(i));
    default: return st.column_text(i);
  }
}

// Lexicon's type code as text (a whole number 2 and the text "2" agree); nothing for null.
std::optional<std::string> type_text(const Statement& st, int i) {
  if (st.column_kind(i) == Statement::Kind::kNull) return std::nullopt;
  return st.column_text(i);
}

bool position_follows(const Scalar& previous, const Scalar& position) {
  const auto number = [](const Scalar& v) -> std::optional<double> {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&v)) return *d;
    return std::nullopt;
  };
  if (const auto* p = std::get_if<std::int64_t>(&previous)) {
    if (const auto* q = std::get_if<std::int64_t>(&position)) return *q == *p + 1;
  }
  const auto p = number(previous);
  const auto q = number(position);
  return p && q && *q == *p + 1.0;
}

// The library's identity from the uuid of its Database row.
std::string read_identity(base::sql::Database& db) {
  auto st = db.prepare("SELECT uuid FROM Database LIMIT 1");
  if (!st.step() || is_empty(st, 0) || st.column_kind(0) == Statement::Kind::kNull) {
    throw LexiconUnavailable(std::string(kNoIdentity));
  }
  const std::string uuid = st.column_text(0);
  if (uuid.empty()) throw LexiconUnavailable(std::string(kNoIdentity));
  return library_identity(uuid);
}

// Tracks by Lexicon's integer row id, ascending as the query returns them: the entry
// pass then builds no text id to find one, and the table costs no allocation per track.
class RowIndex {
 public:
  void add(std::int64_t row, LexiconTrack* track) {
    if (rows_.empty() || rows_.back().first < row) rows_.emplace_back(row, track);
  }
  // The position of `row` in the table, none when no track has it.
  std::optional<std::size_t> find(std::int64_t row) const {
    const auto it = std::lower_bound(rows_.begin(), rows_.end(), row,
                                     [](const auto& entry, std::int64_t value) { return entry.first < value; });
    if (it == rows_.end() || it->first != row) return std::nullopt;
    return static_cast<std::size_t>(it - rows_.begin());
  }
  LexiconTrack* track_at(std::size_t i) const { return rows_[i].second; }
  std::size_t size() const { return rows_.size(); }

 private:
  std::vector<std::pair<std::int64_t, LexiconTrack*>> rows_;
};

// The track a link's column names: by its integer row id, else by its text id.
LexiconTrack* linked_track(const Statement& st, int column, const RowIndex& rows, const std::string& track_prefix,
                    std::string& id, Snapshot& snap) {
  LexiconTrack* t = nullptr;
  if (st.column_kind(column) == Statement::Kind::kInteger) {
    if (const auto i = rows.find(st.column_int(column))) t = rows.track_at(*i);
  }
  if (!t) {
    id.assign(track_prefix).append(st.column_view(column));
    t = snap.tracks.find(id);
  }
  return t;
}

// The tracks that are not archived, by ascending row id.
RowIndex read_tracks(base::sql::Database& db, const std::string& track_prefix, Snapshot& snap) {
  RowIndex rows;
  auto st = db.prepare(
      "SELECT id, title, artist, genre, bpm, energy, key, location, albumTitle, label, year, "
      "duration, rating, comment, streamingService, "
      "CASE WHEN json_valid(data) THEN json_extract(data, '$.rekordbox.trackId') END "
      "FROM Track WHERE archived IS NULL OR archived = 0 ORDER BY id");
  while (st.step()) {
    LexiconTrack t;
    t.id = track_prefix + row_text(st, 0);
    t.lexicon_id = scalar(st, 0);
    t.title = text_or_empty(st, 1);
    t.artist = text_or_empty(st, 2);
    t.genre = text_or_empty(st, 3);
    t.rekordbox_origin_id = origin_text(st, 15);
    t.key = text_or_empty(st, 6);
    t.bpm = value_or_zero(st, 4);
    t.energy = value_or_zero(st, 5);
    if (is_empty(st, 14) && !is_empty(st, 7)) {
      std::string location = st.column_text(7);
      if (location.front() == '/') t.path = std::move(location);
    }
    t.album = text_or_empty(st, 8);
    t.label = text_or_empty(st, 9);
    t.year = value_or_zero(st, 10);
    t.seconds = value_or_zero(st, 11);
    t.rating = value_or_zero(st, 12);
    t.comment = text_or_empty(st, 13);
    const auto* row = std::get_if<std::int64_t>(&t.lexicon_id);
    const std::int64_t row_id = row ? *row : 0;
    const std::string id = t.id;
    // Row ids are unique, so this only ever appends.
    LexiconTrack& stored = snap.tracks.insert_or_assign(id, std::move(t));
    if (row) rows.add(row_id, &stored);
  }
  return rows;
}

// Each track's tags, in category position, tag position and tag id order.
void read_tags(base::sql::Database& db, const RowIndex& rows, const std::string& track_prefix, Snapshot& snap) {
  auto st = db.prepare(
      "SELECT LinkTagTrack.trackId, Tag.label FROM LinkTagTrack "
      "JOIN Tag ON Tag.id = LinkTagTrack.tagId "
      "JOIN TagCategory ON TagCategory.id = Tag.categoryId "
      "ORDER BY TagCategory.position, Tag.position, Tag.id");
  std::string id;
  while (st.step()) {
    if (st.column_kind(1) == Statement::Kind::kNull) continue;
    std::string label = st.column_text(1);
    if (label.empty()) continue;
    if (LexiconTrack* t = linked_track(st, 0, rows, track_prefix, id, snap)) t->tags.push_back(std::move(label));
  }
}

// Every playlist row, by parent, position and id, each with an empty track order.
void read_playlists(base::sql::Database& db, const std::string& playlist_prefix, Snapshot& snap) {
  auto st =
      db.prepare("SELECT id, name, parentId, position, type, smartlist FROM Playlist ORDER BY parentId, position, id");
  while (st.step()) {
    Playlist p;
    p.id = playlist_prefix + row_text(st, 0);
    p.name = text_or_empty(st, 1);
    if (st.column_kind(2) != Statement::Kind::kNull) p.parent_id = playlist_prefix + row_text(st, 2);
    p.order = scalar(st, 3);
    const auto type = type_text(st, 4);
    const bool smart_set = !is_empty(st, 5);
    p.is_folder = type == "1";
    p.is_smart = smart_set || type == "3";
    p.readable = type == "2" && !smart_set;
    std::string id = p.id;
    snap.order.emplace(id, {});
    snap.playlists.emplace(id, std::move(p));
  }
}

// One entry of a playlist, its track found.
struct Link {
  Playlist* playlist;
  std::vector<std::string>* order;
  LexiconTrack* track;
};

// The links of the known playlists to known tracks, grouped by playlist in entry order;
// `readable_entries` counts, per row of `rows`, its entries in readable playlists.
std::vector<Link> read_links(base::sql::Database& db, const RowIndex& rows, const std::string& track_prefix,
                             const std::string& playlist_prefix, Snapshot& snap,
                             std::vector<std::uint32_t>& readable_entries) {
  std::vector<Link> links;
  auto st = db.prepare("SELECT playlistId, trackId FROM LinkTrackPlaylist ORDER BY playlistId, position, id");
  std::string pid;
  std::string tid;
  Playlist* playlist = nullptr;
  std::vector<std::string>* order = nullptr;
  while (st.step()) {
    const auto raw_pid = st.column_view(0);
    // Entries come grouped by playlist: look each playlist up once per run.
    if (!playlist || pid.size() != playlist_prefix.size() + raw_pid.size() ||
        std::string_view(pid).substr(playlist_prefix.size()) != raw_pid) {
      pid.assign(playlist_prefix).append(raw_pid);
      playlist = snap.playlists.find(pid);
      order = snap.order.find(pid);
      if (!playlist) {
        pid.clear();
        continue;
      }
    }
    if (!playlist) continue;
    LexiconTrack* t = nullptr;
    if (st.column_kind(1) == Statement::Kind::kInteger) {
      if (const auto i = rows.find(st.column_int(1))) {
        t = rows.track_at(*i);
        if (playlist->readable) ++readable_entries[*i];
      }
    }
    if (!t) {
      tid.assign(track_prefix).append(st.column_view(1));
      t = snap.tracks.find(tid);
      if (!t) continue;
    }
    links.push_back({playlist, order, t});
  }
  return links;
}

// The track order and the count of every playlist, from the links. The links are
// gathered first so that every track order is sized once: growing them entry by entry was
// a large share of the read.
void lay_orders(const std::vector<Link>& links) {
  for (std::size_t first = 0; first < links.size();) {
    std::size_t last = first;
    while (last < links.size() && links[last].order == links[first].order) ++last;
    links[first].order->reserve(links[first].order->size() + (last - first));
    for (; first < last; ++first) {
      links[first].order->push_back(links[first].track->id);
      ++links[first].playlist->count;
    }
  }
}

// The names of the readable playlists on each track, one per entry, each list sized once.
void lay_track_playlists(const std::vector<Link>& links, const RowIndex& rows,
                         const std::vector<std::uint32_t>& readable_entries) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (readable_entries[i]) rows.track_at(i)->playlists.reserve(readable_entries[i]);
  }
  for (const Link& link : links) {
    if (link.playlist->readable) link.track->playlists.push_back(link.playlist->name);
  }
}

// `work` on a thread of its own; run here when no thread can be had.
std::future<void> aside(const std::function<void()>& work) {
  try {
    return std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    work();
    return {};
  }
}

bool has_history_tables(base::sql::Database& db) {
  int history_tables = 0;
  auto st =
      db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('HistorySession', 'HistoryTrack')");
  while (st.step()) ++history_tables;
  return history_tables == 2;
}

// The sessions that are not deleted, by ascending id: each play the track whose location
// it names exactly (none when no track or several hold it), a gap where positions jump.
void read_history(base::sql::Database& db, Snapshot& snap) {
  std::unordered_map<std::string_view, const std::string*> location_index;
  location_index.reserve(snap.tracks.size());
  for (const auto& [id, t] : snap.tracks) {
    if (t.path.empty()) continue;
    auto [it, fresh] = location_index.emplace(t.path, &t.id);
    if (!fresh) it->second = nullptr;  // a location shared by several tracks names none
  }
  auto st = db.prepare(
      "SELECT HistoryTrack.historyId, HistoryTrack.position, HistoryTrack.location, "
      "HistoryTrack.streamingService FROM HistoryTrack "
      "JOIN HistorySession ON HistorySession.id = HistoryTrack.historyId "
      "WHERE HistorySession.deleted = 0 "
      "ORDER BY HistoryTrack.historyId, HistoryTrack.position, HistoryTrack.id");
  std::unordered_map<std::string, std::size_t> session_index;
  std::vector<Scalar> previous;
  while (st.step()) {
    const std::string session = st.column_text(0);
    auto [it, fresh] = session_index.emplace(session, snap.sessions.size());
    if (fresh) {
      snap.sessions.emplace_back();
      previous.emplace_back();
    }
    auto& list = snap.sessions[it->second];
    const Scalar position = scalar(st, 1);
    if (!list.empty() && !position_follows(previous[it->second], position)) list.emplace_back(std::nullopt);
    HistoryEntry entry;
    if (is_empty(st, 3) && st.column_kind(2) != Statement::Kind::kNull) {
      const auto found = location_index.find(st.column_view(2));
      if (found != location_index.end() && found->second) entry = *found->second;
    }
    list.push_back(std::move(entry));
    previous[it->second] = position;
  }
}

std::shared_ptr<const Snapshot> build_snapshot(base::sql::Database& db) {
  auto snap = std::make_shared<Snapshot>();
  snap->library_id = read_identity(db);
  const std::string track_prefix = snap->library_id + "-t";
  const std::string playlist_prefix = snap->library_id + "-p";
  const RowIndex rows = read_tracks(db, track_prefix, *snap);
  read_tags(db, rows, track_prefix, *snap);
  read_playlists(db, playlist_prefix, *snap);
  std::vector<std::uint32_t> readable_entries(rows.size(), 0);
  const std::vector<Link> links = read_links(db, rows, track_prefix, playlist_prefix, *snap, readable_entries);
  // The entries are laid out on two threads beside the history's query, which reads only
  // the tracks' ids and paths: one writes the track orders and the playlists' counts, the
  // other the tracks' lists of playlists; neither writes what the other or the history reads.
  std::future<void> orders = aside([&] { lay_orders(links); });
  std::future<void> memberships;
  try {
    memberships = aside([&] { lay_track_playlists(links, rows, readable_entries); });
    if (has_history_tables(db)) read_history(db, *snap);
  } catch (...) {
    if (orders.valid()) orders.wait();
    if (memberships.valid()) memberships.wait();
    throw;
  }
  const auto joined = [](std::future<void>& work) {
    if (work.valid()) work.get();
  };
  try {
    joined(orders);
  } catch (...) {
    if (memberships.valid()) memberships.wait();
    throw;
  }
  joined(memberships);
  return snap;
}

std::optional<Stamp> stamp(const std::filesystem::path& file) {
  struct stat s {};
  if (::stat(file.c_str(), &s) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "stat " + file.string());
  }
  Stamp out;
  out.device = static_cast<std::uint64_t>(s.st_dev);
  out.inode = static_cast<std::uint64_t>(s.st_ino);
  out.size = static_cast<std::int64_t>(s.st_size);
  out.modified_ns = static_cast<std::int64_t>(s.st_mtim.tv_sec) * 1'000'000'000 + s.st_mtim.tv_nsec;
  out.changed_ns = static_cast<std::int64_t>(s.st_ctim.tv_sec) * 1'000'000'000 + s.st_ctim.tv_nsec;
  return out;
}

}  // namespace

const Playlist& Snapshot::playlist(std::string_view pid) const {
  const Playlist* p = playlists.find(pid);
  if (!p) throw LexiconSelection(std::string(kPlaylistAbsent));
  if (p->is_folder) throw LexiconSelection(std::string(kPlaylistIsFolder));
  if (p->is_smart) throw LexiconSelection(std::string(kPlaylistIsSmart));
  if (!p->readable) throw LexiconSelection(std::string(kPlaylistUnordered));
  return *p;
}

std::vector<std::string> Snapshot::parents(std::string_view pid) const {
  std::unordered_set<std::string> visited{std::string(pid)};
  std::vector<std::string> names;
  const Playlist& start = playlists.at(pid);
  std::optional<std::string> current = start.parent_id;
  while (current) {
    const Playlist* p = playlists.find(*current);
    if (!p || !visited.insert(*current).second) throw LexiconSelection(std::string(kPathIncomplete));
    names.push_back(p->name);
    current = p->parent_id;
  }
  return {names.rbegin(), names.rend()};
}

std::filesystem::path database_path() { return base::paths::lexicon_database(); }

Signature signature(const std::filesystem::path& db) {
  Signature out;
  out.path = db.string();
  out.database = stamp(db);
  out.wal = stamp(std::filesystem::path(db.string() + "-wal"));
  return out;
}

std::shared_ptr<const Snapshot> read(const std::filesystem::path& db) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(db, ec)) throw LexiconUnavailable(std::string(kNoLibrary));
  try {
    auto conn = base::sql::Database::open(base::sql::Database::file_uri(std::filesystem::absolute(db), "mode=ro"),
                                    base::sql::OpenMode::kReadOnly);
    conn.busy_timeout(kBusyMilliseconds);
    conn.exec("PRAGMA query_only=ON");
    // One read transaction: every query sees the same committed state. It ends, without
    // a commit, when the connection closes.
    conn.exec("BEGIN");
    return build_snapshot(conn);
  } catch (const LexiconUnavailable&) {
    throw;
  } catch (const base::sql::Error&) {
    std::throw_with_nested(LexiconUnavailable(std::string(kReadFailed)));
  }
}

std::string path_key(std::string_view path) {
  if (path.empty() || path.front() != '/') return {};
  // Exactly two leading slashes are kept, as POSIX leaves their meaning to the system.
  const bool two = path.size() >= 2 && path[1] == '/' && (path.size() == 2 || path[2] != '/');
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    const auto part = path.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = two ? "//" : "/";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return base::text::nfc(out);
}

}  // namespace tessera::lexicon
