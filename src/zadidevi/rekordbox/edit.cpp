/*
 * Edits a rekordbox library in place: lists tracks and playlists, adds a track, replaces or
 * deletes a playlist, and saves with an optional backup. It opens master.db itself, not a private
 * copy as the reader does, and works through that one handle until it is closed. Rows are put in
 * Seq or TrackNo order here and become model objects whose track ids carry a prefix, which is
 * stripped when ids come back in. Changes stay staged until save commits them, so closing or
 * destroying the editor before that drops them.
 */
#include "zadidevi/rekordbox/edit.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/fsutil.hpp"
#include "base/rounding.hpp"
#include "base/text.hpp"
#include "zadidevi/api.hpp"
#include "zadidevi/audiofile.hpp"
#include "zadidevi/rekordbox/db.hpp"

namespace zadidevi::rekordbox::edit {

namespace fs = std::filesystem;
namespace sql = base::sql;
using masterdb::MasterDb;
using masterdb::PlaylistRow;

namespace {

// Must equal the prefix the reader in db.cpp puts on its ids, so that a track read there can be
// passed to set_playlist here.
constexpr std::string_view kTrackPrefix = "rbdb:";
constexpr std::size_t kYearDigits = 4;

// NULL, 0, "" and a value with no integer reading count as 0, so a row without a Seq or TrackNo
// sorts level with position 0.
std::int64_t number_or_zero(const masterdb::Value& value, std::string_view what) {
  if (!masterdb::is_set(value)) return 0;
  return masterdb::to_int(value, what).value_or(0);
}

// Copies a file's contents, permission bits and access and modification times: the
// backup shows the files as they were.
void copy_with_times(const fs::path& from, const fs::path& to) {
  // With no overwrite option, a target that already exists is an error and is not replaced.
  fs::copy_file(from, to, fs::copy_options::none);
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), from.string());
  fs::permissions(to, static_cast<fs::perms>(st.st_mode & 07777));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Times are set last because writing the contents gives the new file a fresh modification time.
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
    throw std::system_error(errno, std::generic_category(), to.string());
}

// Accepts both forms of an id: "rbdb:42" and "42" each give "42", the form the database rows use.
std::string without_prefix(std::string id) {
  if (id.rfind(kTrackPrefix, 0) == 0) id.erase(0, kTrackPrefix.size());
  return id;
}

}  // namespace

bool is_running(const SystemFacts& facts) { return masterdb::rekordbox_pid(facts) != 0; }

RekordboxEditor::RekordboxEditor(const fs::path& path, PathMap map, World world)
    : Editor(std::move(map)), db_path_(db::find_master_db(path)), world_(std::move(world)) {
  // Uses the members, not the parameters: `world` has been moved from by now, and `path` may name
  // only a folder, which find_master_db has resolved to the file.
  db_ = std::make_unique<MasterDb>(db_path_, base::fsutil::parent_folder(db_path_), MasterDb::Mode::EDIT, world_);
}

RekordboxEditor::~RekordboxEditor() {
  try {
    // An exception leaving a destructor would end the process, so whatever close throws is caught
    // here.
    close();
  } catch (...) {
    // Closing drops staged changes; a failure to say so at destruction changes nothing.
  }
}

// ---------------------------------------------------------------------------------------
// Reading.

Track RekordboxEditor::track(const masterdb::ContentRow& row) {
  using Column = masterdb::ContentRow::Column;
  Track t(std::string(kTrackPrefix) + std::string(row.id()), std::string(row.text(Column::kFolderPath).value_or("")));
  t.title = row.text(Column::kTitle).value_or("");
  t.artist = row.text(Column::kArtist).value_or("");
  // Location keeps the path as rekordbox stores it; file is what the path map finds for it on this
  // machine.
  t.file = paths.find(t.location);
  return t;
}

// Applies the same filter as the reader's read_tracks: rows marked deleted or without a path are
// skipped. Rows are copied out because the callback only lends a reference.
std::vector<masterdb::ContentRow> RekordboxEditor::contents() {
  std::vector<masterdb::ContentRow> out;
  db_->for_each_content([&](const masterdb::ContentRow& row) {
    using Column = masterdb::ContentRow::Column;
    if (!masterdb::is_set(row[Column::kDeleted]) && !row.text(Column::kFolderPath).value_or("").empty())
      out.push_back(row);
  });
  return out;
}

std::vector<Track> RekordboxEditor::tracks() {
  std::vector<Track> out;
  for (const auto& row : contents()) out.push_back(track(row));
  return out;
}

// Sorts (Seq, index) pairs and moves each row out once afterwards. Seq values 2, NULL, 1 give the
// pairs (2,0), (0,1), (1,2) and so the row order 1, 2, 0. The sort is stable, so rows with equal
// Seq keep the order the database gave.
std::vector<PlaylistRow> RekordboxEditor::children(std::string_view parent_id) {
  std::vector<PlaylistRow> rows = db_->get_playlist(parent_id);
  std::vector<std::pair<std::int64_t, std::size_t>> order;
  for (std::size_t i = 0; i < rows.size(); ++i) order.emplace_back(number_or_zero(rows[i].seq, "djmdPlaylist Seq"), i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PlaylistRow> out;
  out.reserve(rows.size());
  for (const auto& [seq, i] : order) out.push_back(std::move(rows[i]));
  return out;
}

// Walks down one name per level from the root. Among siblings with the same name the first in Seq
// order wins, and an empty path finds nothing. The row may be of any kind, so a caller that needs
// a folder or a playlist must check Attribute itself.
std::optional<PlaylistRow> RekordboxEditor::find(const PlaylistPath& path) {
  std::optional<PlaylistRow> current;
  for (const std::string& name : path) {
    std::optional<PlaylistRow> next;
    for (auto& row : children(current ? current->id : std::string(masterdb::ROOT))) {
      if (row.name.value_or("") == name) {
        next = std::move(row);
        break;
      }
    }
    if (!next) return std::nullopt;
    current = std::move(next);
  }
  return current;
}

Playlist RekordboxEditor::playlists() {
  // One pass over the song rows groups them by playlist, which spares a query per playlist during
  // the descent.
  std::unordered_map<std::string, std::vector<std::pair<std::int64_t, std::string>>> entries;
  db_->for_each_song([&](const masterdb::SongRow& row) {
    entries[row.playlist_id.value_or("")].emplace_back(number_or_zero(row.track_no, "djmdSongPlaylist TrackNo"),
                                                       std::string(kTrackPrefix) + row.content_id.value_or(""));
  });
  // Each folder is filled once: a row that is its own ancestor ends the descent.
  std::unordered_set<std::string> filled;
  // `folder` lies `depth` levels below the root.
  std::function<void(Playlist&, const std::string&, std::size_t)> build =
      [&](Playlist& folder, const std::string& parent_id, std::size_t depth) {
        if (!filled.insert(parent_id).second) return;
        const std::vector<PlaylistRow> rows = children(parent_id);
        // The root is depth 0, so rows found here would lie at depth + 1. A folder at exactly
        // kMaxDepth is accepted as long as it is empty.
        if (depth >= base::nesting::kMaxDepth && !rows.empty())
          throw_too_deep(db_path_.string(), "playlist folders");
        for (const PlaylistRow& row : rows) {
          const std::int64_t attribute = number_or_zero(row.attribute, "djmdPlaylist Attribute");
          if (attribute == masterdb::FOLDER) {
            Playlist child = Playlist::folder(row.name.value_or(""));
            build(child, row.id, depth + 1);
            folder.children.push_back(std::move(child));
          } else if (attribute == masterdb::PLAYLIST) {
            auto& group = entries[row.id];
            // Pairs compare by TrackNo first and then by id text, so entries sharing a TrackNo
            // come out in id order.
            std::stable_sort(group.begin(), group.end());
            Playlist child;
            child.name = row.name.value_or("");
            // Gives a playlist without entries an empty list instead of no list at all.
            child.track_ids.emplace();
            for (const auto& [position, id] : group) child.track_ids->push_back(id);
            folder.children.push_back(std::move(child));
          }
        }
      };
  Playlist root = Playlist::folder("ROOT");
  build(root, std::string(masterdb::ROOT), 0);
  return root;
}

// ---------------------------------------------------------------------------------------
// Changing.

Track RekordboxEditor::add_track(const fs::path& file, const TrackFields& fields) {
  if (track_at(file)) throw InvalidValue(file.string() + " is already in the library");
  std::map<std::string, std::string> texts = audiofile::basic_tags(file);
  // A given field replaces the file's tag even when it is empty. An empty title then falls back to
  // the file name, and an empty artist leaves ArtistID unset.
  for (const auto& [key, field] : {std::pair{"title", &fields.title}, {"artist", &fields.artist},
                                   {"album", &fields.album}, {"genre", &fields.genre}, {"year", &fields.year}}) {
    if (*field) texts[key] = **field;
  }
  const auto text = [&](const char* key) {
    const auto it = texts.find(key);
    return it == texts.end() ? std::string() : it->second;
  };

  std::string id;
  db_->atomically([&] {
    masterdb::Columns columns;
    const std::string title = text("title");
    columns.emplace_back("Title", title.empty() ? file.stem().string() : title);
    if (const auto info = audiofile::probe(file)) {
      columns.emplace_back("Length", base::round_half_even(info->duration_s));
      columns.emplace_back("BitRate", std::int64_t{info->bitrate});
      columns.emplace_back("SampleRate", std::int64_t{info->sample_rate});
    }
    // A tag of "2021-03-14" is cut to "2021" and stored as a number, while "c. 1998" becomes "c.
    // 1" and is stored as NULL. The cut also keeps stoll within range.
    const std::string year = base::text::first_code_points(text("year"), kYearDigits);
    if (!year.empty()) {
      const bool digits = std::all_of(year.begin(), year.end(), [](char c) { return c >= '0' && c <= '9'; });
      columns.emplace_back("ReleaseYear", digits ? masterdb::Value{std::stoll(year)} : masterdb::Value{base::sql::Null{}});
    }
    for (const auto& [key, table, column] :
         {std::tuple{"artist", masterdb::NameTable::ARTIST, "ArtistID"},
          {"album", masterdb::NameTable::ALBUM, "AlbumID"},
          {"genre", masterdb::NameTable::GENRE, "GenreID"}}) {
      const std::string name = text(key);
      if (name.empty()) continue;
      // An existing artist, album or genre row is reused; a new one is added only when the name is
      // not found.
      const auto existing = db_->find_name(table, name);
      columns.emplace_back(column, existing ? *existing : db_->add_name(table, name));
    }
    id = db_->add_content(file, columns);
    // Replaces the path of the new row with the form the path map gives for rekordbox, which
    // track() later maps back to a file.
    db_->set_column("djmdContent", id, "FolderPath", paths.to_app(file));
  });
  // Reads the row back, so the returned track shows what was stored and not what was asked for.
  return track(*db_->get_content(id));
}

// Makes missing folders and the playlist, then replaces the entries as a whole if they differ from
// the wanted ones. The result is true only when entries were rewritten.
bool RekordboxEditor::set_playlist(const PlaylistPath& path, const std::vector<TrackRef>& tracks) {
  if (path.empty()) throw InvalidValue("a playlist needs a name");
  std::vector<std::string> wanted;
  wanted.reserve(tracks.size());
  for (const TrackRef& ref : tracks)
    wanted.push_back(without_prefix(std::holds_alternative<Track>(ref) ? std::get<Track>(ref).id : std::get<std::string>(ref)));

  bool changed = false;
  db_->atomically([&] {
    std::optional<PlaylistRow> parent;
    // Visits each name but the last: for A/B/C it finds or creates A and then B inside it, and C
    // is left to be the playlist. With a single name the loop does not run and parent stays empty,
    // meaning the top level.
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      std::optional<PlaylistRow> folder;
      for (auto& row : children(parent ? parent->id : std::string(masterdb::ROOT))) {
        if (row.name.value_or("") == path[i]) {
          folder = std::move(row);
          break;
        }
      }
      if (!folder) {
        folder = db_->create_playlist_folder(path[i], parent);
      } else if (number_or_zero(folder->attribute, "djmdPlaylist Attribute") != masterdb::FOLDER) {
        throw InvalidValue(repr_quoted(path[i]) + " is a playlist, not a folder");
      }
      parent = std::move(folder);
    }
    std::optional<PlaylistRow> playlist = find(path);
    if (!playlist) {
      playlist = db_->create_playlist(path.back(), parent);
    } else if (number_or_zero(playlist->attribute, "djmdPlaylist Attribute") != masterdb::PLAYLIST) {
      throw InvalidValue(to_string(path) + " is not an ordinary playlist");
    }

    std::vector<masterdb::SongRow> current = db_->get_playlist_songs(playlist->id);
    std::vector<std::pair<std::int64_t, std::size_t>> order;
    for (std::size_t i = 0; i < current.size(); ++i)
      order.emplace_back(number_or_zero(current[i].track_no, "djmdSongPlaylist TrackNo"), i);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> held;
    for (const auto& [no, i] : order) held.push_back(current[i].content_id.value_or(""));
    // Order and repeats both count: held 1, 2 against wanted 2, 1 is a difference and leads to a
    // rewrite.
    if (held == wanted) return;

    // Every wanted track is checked before an entry is removed, so an unknown id leaves
    // the playlist as it was.
    std::unordered_set<std::string> known;
    for (const std::string& id : wanted) {
      // A track may appear in the list more than once; it is looked up once but still added for
      // each appearance.
      if (known.count(id) != 0) continue;
      if (!db_->get_content(id)) throw InvalidValue("no track with ID " + id + " in the library");
      known.insert(id);
    }
    for (const auto& [no, i] : order) db_->remove_from_playlist(*playlist, current[i]);
    for (const std::string& id : wanted) db_->add_to_playlist(*playlist, id);
    changed = true;
  });
  return changed;
}

// Deletes whatever row the path leads to, folders included, since Attribute is not checked. The
// deletion is staged like other changes until save.
bool RekordboxEditor::delete_playlist(const PlaylistPath& path) {
  const auto node = find(path);
  if (!node) return false;
  db_->delete_playlist(*node);
  return true;
}

// ---------------------------------------------------------------------------------------
// Saving and closing.

std::optional<fs::path> RekordboxEditor::save(bool backup) {
  // Checked before the backup folder is claimed, so a refused save leaves no folder behind and the
  // changes remain staged.
  if (is_running(world_.process_facts())) throw RekordboxRunning("close rekordbox before saving changes to its library");
  std::optional<fs::path> folder;
  if (backup) {
    const fs::path library = base::fsutil::parent_folder(db_path_);
    // A second save within the same second gets the next name: its change is never lost to one.
    folder = safeguards::claim_backup(library / db_path_.filename(), safeguards::stamp(world_.now()),
                                      safeguards::BackupKind::FOLDER);
    try {
      for (const std::string_view name : BACKED_UP) {
        std::error_code ec;
        // Files that do not exist are skipped, so the backup holds only those present.
        if (fs::is_regular_file(library / name, ec)) copy_with_times(library / name, *folder / name);
      }
    } catch (...) {
      std::error_code ec;
      // The error code overload keeps a failed removal from throwing in place of the copy error
      // that is rethrown next.
      fs::remove_all(*folder, ec);  // a half-made copy is no backup
      throw;
    }
  }
  // Must follow the backup: the copies then hold the library as it was before these changes, and a
  // failed copy leaves by the throw above with nothing committed.
  db_->commit();
  return folder;
}

void RekordboxEditor::close() {
  // db_ stays set after closing, so an explicit close followed by destruction calls
  // MasterDb::close twice.
  if (db_) db_->close();
}

}  // namespace zadidevi::rekordbox::edit
