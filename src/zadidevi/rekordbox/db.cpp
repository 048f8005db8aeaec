#include "zadidevi/rekordbox/db.hpp"

#include <algorithm>
#include <iostream>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "base/ordered_map.hpp"
#include "zadidevi/colours.hpp"
#include "zadidevi/errors.hpp"
#include "zadidevi/grid.hpp"
#include "zadidevi/keys.hpp"
#include "zadidevi/rekordbox/anlz.hpp"
#include "zadidevi/rekordbox/xml.hpp"

namespace zadidevi::rekordbox::db {

namespace fs = std::filesystem;
namespace sql = base::sql;
using masterdb::Value;
using Column = formats::rekordbox::content::Column;

namespace {

constexpr std::string_view kDbName = "master.db";
constexpr std::string_view kShareFolder = "share";
constexpr std::string_view kTrackPrefix = "rbdb:";
constexpr std::size_t kGridProgressEvery = 500;
constexpr double kBpmScale = 100.0;
constexpr int kMaxRating = 5;

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A number column read "or-default": NULL, 0 and "" give the default.
std::int64_t int_or(const Value& value, std::string_view what, std::int64_t fallback = 0) {
  if (!masterdb::is_set(value)) return fallback;
  return masterdb::to_int(value, what).value_or(fallback);
}

// int_or of a djmdContent column, the text naming it in an error ("content <id> <column>")
// made only when the value is not a plain integer.
std::int64_t content_int_or(const Value& value, std::string_view id, std::string_view column,
                            std::int64_t fallback = 0) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i != 0 ? *i : fallback;
  if (!masterdb::is_set(value)) return fallback;
  return int_or(value, "content " + std::string(id) + " " + std::string(column), fallback);
}

// masterdb::to_real of a djmdContent column, named as content_int_or names it.
std::optional<double> content_real(const Value& value, std::string_view id, std::string_view column) {
  if (const auto* d = std::get_if<double>(&value)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  return masterdb::to_real(value, "content " + std::string(id) + " " + std::string(column));
}

int narrow(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

std::string text_or_empty(const std::optional<std::string>& text) { return text.value_or(std::string()); }

// True when `path` still lies inside `folder` once its "." and ".." parts are resolved:
// a stored AnalysisDataPath may not climb out of the share folder. Links inside the share
// folder are the user's own and are followed.
bool lies_within(const fs::path& path, const fs::path& folder) {
  const fs::path p = path.lexically_normal();
  const fs::path f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return pi != p.end() && *pi != "..";
}

// The stored AnalysisDataPath relative to the share folder, whatever slashes lead or end it.
fs::path analysis_file(const fs::path& share, std::string_view stored) {
  const std::size_t first = stored.find_first_not_of("/\\");
  if (first == std::string_view::npos) return share;
  const std::size_t last = stored.find_last_not_of("/\\");
  return share / std::string(stored.substr(first, last - first + 1));
}

// The playlist tree of the rows, in Seq order within each parent.
struct TreeRows {
  struct Node {
    Playlist playlist;
    std::vector<std::size_t> children;
  };
  std::vector<Node> nodes;
  std::vector<std::size_t> top;
};

// The node `index`, `depth` levels below the root (1 at the top), with what lies below it.
Playlist materialise(TreeRows& tree, std::size_t index, std::size_t depth, std::unordered_set<std::size_t>& seen,
                     const fs::path& db_path) {
  if (depth > base::nesting::kMaxDepth) throw_too_deep(db_path.string(), "playlist folders");
  Playlist out = std::move(tree.nodes[index].playlist);
  for (const std::size_t child : tree.nodes[index].children) {
    if (seen.insert(child).second) out.children.push_back(materialise(tree, child, depth + 1, seen, db_path));
  }
  return out;
}

}  // namespace

fs::path find_master_db(const fs::path& path) {
  if (is_file(path)) return path;
  for (const fs::path& candidate : {path / kDbName, path / "rekordbox" / kDbName}) {
    if (is_file(candidate)) return candidate;
  }
  throw NotFound("no Rekordbox master.db at " + path.string());
}

namespace {

// A toolkit read may be the first work of a process after another one died copying (a tool,
// the stick export): the copies that no living process holds go before a new one is made.
const char* after_sweep(const char* prefix) {
  base::fsutil::remove_stale_scratch();
  return prefix;
}

}  // namespace

PrivateCopy::PrivateCopy(const fs::path& db_path) : folder_(after_sweep("zadidevi-masterdb-")) {
  const auto copy = [](const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to);
    // The contents only: a read-only source must not make a read-only copy.
    fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);
  };
  copy(db_path, folder_.path() / kDbName);
  const fs::path source = base::fsutil::parent_folder(db_path);
  for (const std::string_view name : COPIED) {
    if (is_file(source / name)) copy(source / name, folder_.path() / name);
  }
  db_.emplace(folder_.path() / kDbName, folder_.path(), masterdb::MasterDb::Mode::READ);
}

std::optional<int> hot_cue_slot(std::int64_t kind) {
  for (std::size_t slot = 0; slot < HOT_CUE_KINDS.size(); ++slot) {
    if (HOT_CUE_KINDS[slot] == kind && kind != 0) return static_cast<int>(slot);
  }
  return std::nullopt;
}

std::optional<Date> date_of(const Value& value) {
  if (!masterdb::is_set(value)) return std::nullopt;
  const std::string text = std::holds_alternative<std::string>(value) ? std::get<std::string>(value) : base::sql::describe(value);
  return xml::read_date(text);
}

std::vector<TempoMarker> grid_from_anlz(const fs::path& path) {
  return anlz::read_grid(anlz::AnlzFile::parse(base::fsutil::read_file(path)));
}

namespace {

// The track's texts, each the text of its column ("" for NULL).
constexpr std::pair<Column, std::string Track::*> kTextFields[] = {
    {Column::kTitle, &Track::title},     {Column::kArtist, &Track::artist}, {Column::kAlbum, &Track::album},
    {Column::kGenre, &Track::genre},     {Column::kComposer, &Track::composer},
    {Column::kComment, &Track::comment}, {Column::kLabel, &Track::label},   {Column::kRemixer, &Track::remixer},
};

}  // namespace

Track track_of(const masterdb::ContentRow& row) {
  const std::string_view id = row.id();
  const auto integer = [&](Column c, std::string_view name) { return content_int_or(row[c], id, name); };
  Track t(std::string(kTrackPrefix) + std::string(id), std::string(row.text(Column::kFolderPath).value_or("")));
  for (const auto& [column, field] : kTextFields) t.*field = row.text(column).value_or("");
  if (const std::int64_t y = integer(Column::kReleaseYear, "ReleaseYear"); y != 0) t.year = std::to_string(y);
  if (const std::int64_t n = integer(Column::kTrackNo, "TrackNo"); n != 0) t.track_number = narrow(n);
  if (masterdb::is_set(row[Column::kLength]))
    t.duration_s = content_real(row[Column::kLength], id, "Length").value_or(0.0);
  t.sample_rate = narrow(integer(Column::kSampleRate, "SampleRate"));
  t.bitrate = narrow(integer(Column::kBitRate, "BitRate"));
  t.file_size = integer(Column::kFileSize, "FileSize");
  t.play_count = narrow(integer(Column::kPlayCount, "DJPlayCount"));
  if (masterdb::is_set(row[Column::kBpm])) t.bpm = content_real(row[Column::kBpm], id, "BPM").value_or(0.0) / kBpmScale;
  if (const auto key = row.text(Column::kKey)) t.key = keys::parse_key(*key);
  t.rating = narrow(std::clamp<std::int64_t>(integer(Column::kRating, "Rating"), 0, kMaxRating));
  const std::int64_t colour = integer(Column::kColorId, "ColorID");
  if (colour >= 1 && colour <= static_cast<std::int64_t>(TRACK_COLOURS.size()))
    t.colour = TRACK_COLOURS[static_cast<std::size_t>(colour - 1)];
  // rekordbox shows, exports and writes to sticks the day the track joined the
  // collection (StockDate); DateCreated is the file's own date.
  const Value& stock = row[Column::kStockDate];
  t.date_added = masterdb::is_set(stock) ? date_of(stock) : date_of(row[Column::kDateCreated]);
  if (!id.empty()) t.extra[std::string(MASTER_CONTENT_ID)] = std::string(id);
  return t;
}

std::optional<Cue> cue_of(const masterdb::CueRow& row) {
  const auto in = masterdb::to_int(row.in_msec, "djmdCue InMsec");
  if (!in || *in < 0) return std::nullopt;
  const auto out = masterdb::to_int(row.out_msec, "djmdCue OutMsec");
  Cue cue;
  cue.position_ms = static_cast<double>(*in);
  if (out && *out > *in) cue.end_ms = static_cast<double>(*out);
  cue.role = cue.end_ms ? CueRole::LOOP : CueRole::CUE;
  cue.slot = hot_cue_slot(int_or(row.kind, "djmdCue Kind"));
  cue.name = text_or_empty(row.comment);
  if (cue.slot) {
    const std::int64_t index = int_or(row.color_table_index, "djmdCue ColorTableIndex");
    if (index >= 1 && index <= static_cast<std::int64_t>(colours::REKORDBOX_CUE_COLOURS.size()))
      cue.colour = colours::REKORDBOX_CUE_COLOURS[static_cast<std::size_t>(index - 1)];
  }
  return cue;
}

void print_line(const std::string& message) { std::cout << message << std::endl; }

namespace {

// The library id of a content-linked row, built in one buffer reused row after row.
class TrackKey {
 public:
  const std::string& operator()(const std::optional<std::string>& content_id) {
    key_.resize(kTrackPrefix.size());
    if (content_id) key_ += *content_id;
    return key_;
  }

 private:
  std::string key_{kTrackPrefix};
};

// A playlist's entries: (TrackNo, track id) by the playlist's id.
using Members = std::unordered_map<std::string, std::vector<std::pair<std::int64_t, std::string>>>;

// The live tracks that have a path, each carrying the library's id; answers the analysis
// file of every track whose row names one.
base::OrderedMap<fs::path> read_tracks(masterdb::MasterDb& db, const fs::path& share, Library& library) {
  base::OrderedMap<fs::path> analysis;
  const std::optional<std::string> library_id = db.database_id();
  db.for_each_content([&](const masterdb::ContentRow& row) {
    if (masterdb::is_set(row[Column::kDeleted]) || row.text(Column::kFolderPath).value_or("").empty()) return;
    Track track = track_of(row);
    if (library_id) track.extra[std::string(MASTER_DB_ID)] = *library_id;
    const Track& stored = library.add_track(std::move(track));
    if (const auto anlz = row.text(Column::kAnalysisDataPath); anlz && !anlz->empty())
      analysis.insert_or_assign(stored.id, analysis_file(share, *anlz));
  });
  return analysis;
}

// The live cues of the tracks read.
void read_cues(masterdb::MasterDb& db, TrackKey& track_id, Library& library) {
  // A track's cues mostly follow one another: its look-up serves the rows after it. An
  // absent ContentID names the same track as an empty one.
  std::optional<std::string> last_content;
  Track* last_track = nullptr;
  db.for_each_cue([&](const masterdb::CueRow& row) {
    const std::string_view content = row.content_id ? std::string_view(*row.content_id) : std::string_view();
    if (!last_content || content != *last_content) {
      last_track = library.tracks.find(track_id(row.content_id));
      last_content = std::string(content);
    }
    if (!last_track || masterdb::is_set(row.deleted)) return;
    if (auto cue = cue_of(row)) last_track->cues.push_back(std::move(*cue));
  });
}

// The entries of every playlist that name a track read.
Members read_members(masterdb::MasterDb& db, TrackKey& track_id, const Library& library) {
  // The ids of the tracks read, apart from the tracks themselves: a look-up per entry then
  // stays within a small table instead of reaching into each track.
  std::unordered_set<std::string> read;
  read.reserve(library.tracks.size());
  for (const auto& [id, track] : library.tracks) read.insert(id);
  Members members;
  std::optional<std::string> last_playlist;
  std::vector<std::pair<std::int64_t, std::string>>* entries = nullptr;
  db.for_each_song([&](const masterdb::SongRow& row) {
    const std::string& id = track_id(row.content_id);
    if (!read.contains(id)) return;
    const std::string_view playlist = row.playlist_id ? std::string_view(*row.playlist_id) : std::string_view();
    if (!last_playlist || playlist != *last_playlist) {
      entries = &members[std::string(playlist)];
      last_playlist = std::string(playlist);
    }
    entries->emplace_back(int_or(row.track_no, "djmdSongPlaylist TrackNo"), id);
  });
  return members;
}

// The playlist rows as a tree, siblings in Seq order: folders, and playlists with their
// entries in TrackNo order. Smart playlists are counted in `smart` and left out, as are
// rows of any other kind; a row whose parent is unknown lies at the top.
TreeRows playlist_rows(masterdb::MasterDb& db, Members& members, std::int64_t& smart) {
  std::vector<masterdb::PlaylistRow> rows;
  db.for_each_playlist([&](const masterdb::PlaylistRow& row) { rows.push_back(row); });
  std::vector<std::pair<std::int64_t, std::size_t>> order;  // (Seq, row index): a stable sort by Seq
  for (std::size_t i = 0; i < rows.size(); ++i) order.emplace_back(int_or(rows[i].seq, "djmdPlaylist Seq"), i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  TreeRows tree;
  std::unordered_map<std::string, std::size_t> by_id;
  std::vector<std::optional<std::size_t>> node_of(rows.size());
  for (const auto& [seq, i] : order) {
    const masterdb::PlaylistRow& row = rows[i];
    const std::int64_t attribute = int_or(row.attribute, "djmdPlaylist Attribute");
    Playlist node;
    if (attribute == SMART) {
      ++smart;
      continue;
    } else if (attribute == FOLDER) {
      node = Playlist::folder(text_or_empty(row.name));
    } else if (attribute == PLAYLIST) {
      node.name = text_or_empty(row.name);
      auto& entries = members[row.id];
      std::stable_sort(entries.begin(), entries.end());
      std::vector<std::string> ids;
      ids.reserve(entries.size());
      for (auto& [position, id] : entries) ids.push_back(id);
      node.track_ids = std::move(ids);
    } else {
      continue;
    }
    node_of[i] = tree.nodes.size();
    by_id.emplace(row.id, tree.nodes.size());
    tree.nodes.push_back({std::move(node), {}});
  }
  for (const auto& [seq, i] : order) {
    if (!node_of[i]) continue;
    const auto parent = by_id.find(rows[i].parent_id.value_or(""));
    (parent == by_id.end() ? tree.top : tree.nodes[parent->second].children).push_back(*node_of[i]);
  }
  return tree;
}

// Each analysis file's beat grid on its track. A file that cannot be read, or whose
// stored path climbs out of the share folder, leaves its track without a grid and is
// counted in a warning.
void read_beat_grids(const base::OrderedMap<fs::path>& analysis, const fs::path& share, const Progress& progress,
                     Library& library) {
  std::size_t n = 0, unreadable = 0;
  for (const auto& [id, file] : analysis) {
    if (++n % kGridProgressEvery == 0)
      progress("Reading beat grids " + std::to_string(n) + "/" + std::to_string(analysis.size()));
    Track& track = *library.tracks.find(id);
    try {
      // A stored path that climbs out of the share folder is not followed.
      if (!lies_within(file, share)) throw std::system_error(std::make_error_code(std::errc::permission_denied));
      track.grid = grid_from_anlz(file);
      track.extra["anlz"] = file.string();
    } catch (const std::system_error&) {
      ++unreadable;
    } catch (const anlz::InvalidData&) {
      ++unreadable;
    } catch (const anlz::FieldError&) {
      ++unreadable;
    } catch (const std::domain_error&) {  // the grid fit, grid::TempoError among them
      ++unreadable;
    } catch (const std::out_of_range&) {
      ++unreadable;
    } catch (const std::invalid_argument&) {
      ++unreadable;
    }
  }
  if (unreadable > 0) {
    library.warnings.push_back(std::to_string(unreadable) + " track(s) have no readable analysis file under " +
                               share.string() + ", so no beat grid.");
  }
}

}  // namespace

Library read_rekordbox_db(const fs::path& path, const Progress& progress, bool read_grids) {
  const fs::path db_path = find_master_db(path);
  const fs::path share = base::fsutil::parent_folder(db_path) / kShareFolder;
  Library library("Rekordbox library at " + db_path.string());
  base::OrderedMap<fs::path> analysis;
  std::int64_t smart = 0;
  {
    PrivateCopy copy(db_path);
    masterdb::MasterDb& db = copy.db();
    analysis = read_tracks(db, share, library);
    TrackKey track_id;
    read_cues(db, track_id, library);
    Members members = read_members(db, track_id, library);
    TreeRows tree = playlist_rows(db, members, smart);
    // From the top level down, each node once: rows whose parents form a loop are never
    // reached and the walk always ends.
    std::unordered_set<std::size_t> seen;
    for (const std::size_t top : tree.top) {
      if (seen.insert(top).second) library.playlists.children.push_back(materialise(tree, top, 1, seen, db_path));
    }
  }

  if (smart > 0) library.warnings.push_back(std::to_string(smart) + " intelligent playlist(s) not converted.");
  if (read_grids) read_beat_grids(analysis, share, progress, library);
  return library;
}

}  // namespace zadidevi::rekordbox::db
