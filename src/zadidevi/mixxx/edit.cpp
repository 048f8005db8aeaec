/*
 * Edits a Mixxx library database in place through one SQLite connection. The editing methods do
 * their writes through change, which opens the pending transaction when there is none and wraps
 * each edit in a savepoint, so a failed edit is undone alone while earlier ones stay pending.
 * Reads use the same connection and so see unsaved edits. save commits, after the optional backup,
 * and leaves the editor open for more edits; close rolls back, and from then on any method that
 * needs db throws.
 */
#include "zadidevi/mixxx/edit.hpp"

#include <charconv>
#include <ctime>
#include <system_error>
#include <unordered_map>

#include "base/local_time.hpp"
#include "zadidevi/api.hpp"
#include "zadidevi/audiofile.hpp"
#include "zadidevi/mixxx/database.hpp"
#include "zadidevi/mixxx/write.hpp"
#include "zadidevi/processes.hpp"

namespace zadidevi::mixxx {

namespace fs = std::filesystem;
namespace sql = base::sql;

// Uses the real system facts when none were given. The pointer is not owned, so what it points at
// must outlive this World.
const SystemFacts& World::process_facts() const { return facts ? *facts : system_facts(); }
std::chrono::system_clock::time_point World::now() const {
  return clock ? clock() : std::chrono::system_clock::now();
}

std::string playlist_name(const PlaylistPath& path) {
  if (path.empty()) throw InvalidValue("a playlist needs a name");
  return to_string(path);
}

namespace {

// The column order is fixed by track_of, which reads columns 0 to 3. The inner join leaves out
// library rows without a location row. Callers append their own WHERE clause, hence the trailing
// space.
constexpr std::string_view kTrackColumns =
    "SELECT l.id, tl.location, l.title, l.artist FROM library l JOIN track_locations tl ON tl.id = l.location ";

// Playlist and backup stamps use local time, while library's datetime_added uses UTC with a
// literal .000Z ending. That UTC text is 24 characters long, so it fits in buf with its
// terminator.
std::string format_time(std::chrono::system_clock::time_point at, const char* format, bool utc) {
  if (!utc) return base::local_time::format(at, format);
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char buf[48];
  std::strftime(buf, sizeof buf, format, &parts);
  return buf;
}

// Expects a row selected with kTrackColumns. A NULL title or artist becomes an empty text, and
// file is left for the caller to set.
Track track_of(base::sql::Statement& row) {
  Track t(track_id(row.column_int(0)), row.column_text(1));
  t.title = row.is_null(2) ? "" : row.column_text(2);
  t.artist = row.is_null(3) ? "" : row.column_text(3);
  return t;
}

// The library id of a set_playlist item: one leading "mixxx:" removed, then a whole number.
std::int64_t item_number(const std::string& item) {
  std::string_view text = item;
  if (text.starts_with(kIdPrefix)) text.remove_prefix(kIdPrefix.size());
  std::int64_t n = 0;
  // from_chars stops at the first character that does not belong to the number, so the end check
  // refuses trailing text: "mixxx:12" and "12" both give 12, while "12a" stops early and is
  // refused. A number too large for 64 bits is refused through ec.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    throw InvalidValue(item + " is not a Mixxx track id");
  return n;
}

// Locations that the same_location rule may equate with another text: Windows drive or
// network paths, and texts opening with two separators of either kind.
constexpr std::string_view kWindowsLike =
    "(substr(tl.location, 2, 1) = ':' OR (substr(tl.location, 1, 1) IN ('/', '\\') AND "
    "substr(tl.location, 2, 1) IN ('/', '\\')))";

}  // namespace

MixxxEditor::MixxxEditor(const fs::path& path, PathMap map, World world)
    : Editor(std::move(map)), db_path_(find_database(path)), world_(std::move(world)) {
  db_.emplace(base::sql::Database::open(db_path_.string(), base::sql::OpenMode::kReadWrite));
  // Without this wait, SQLite would report a busy error at once whenever another connection holds
  // a conflicting lock.
  db_->busy_timeout(kBusyTimeoutMs);
}

MixxxEditor::~MixxxEditor() {
  // An exception that leaves a destructor ends the program, so none may pass this block.
  try {
    close();
  } catch (...) {
    // Closing drops pending work; a failure to roll back leaves nothing to save either.
  }
}

// Reads and edits reach the connection through here, so use after close meets an exception instead
// of an empty optional.
base::sql::Database& MixxxEditor::db() {
  if (!db_) throw base::sql::Error(21, 21, "Cannot operate on a closed database.");  // SQLITE_MISUSE
  return *db_;
}

// Returns what body returns. Releasing the savepoint only folds the edit into the outer
// transaction; nothing is committed until save.
template <class Body>
auto MixxxEditor::change(Body&& body) {
  base::sql::Database& d = db();
  // DEFERRED takes no lock until a statement needs one. An open transaction is reused because
  // SQLite does not nest BEGIN.
  if (!d.in_transaction()) d.exec("BEGIN DEFERRED");
  d.exec("SAVEPOINT mixxx_edit");
  try {
    auto result = body(d);
    d.exec("RELEASE mixxx_edit");
    return result;
  } catch (...) {
    if (d.in_transaction()) {
      try {
        // ROLLBACK TO undoes the work but leaves the savepoint on SQLite's stack, so the RELEASE
        // is still needed to take it off. Earlier edits in the outer transaction survive both.
        d.exec("ROLLBACK TO mixxx_edit");
        d.exec("RELEASE mixxx_edit");
      } catch (const base::sql::Error&) {
        // SQLite already ended the transaction on its own (I/O error, full disk).
      }
    }
    throw;
  }
}

std::vector<Track> MixxxEditor::tracks() {
  base::sql::Statement rows = db().prepare(std::string(kTrackColumns) + "WHERE l.mixxx_deleted = 0");
  std::vector<Track> out;
  while (rows.step()) {
    Track t = track_of(rows);
    t.file = paths.find(t.location);
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<Track> MixxxEditor::track_at(const fs::path& file) {
  const std::string stored = paths.to_app(file);
  base::sql::Database& d = db();
  base::sql::Statement exact = d.prepare(std::string(kTrackColumns) + "WHERE l.mixxx_deleted = 0 AND tl.location = ?");
  exact.bind(1, stored);
  if (exact.step()) {
    Track t = track_of(exact);
    t.file = paths.find(t.location);
    return t;
  }
  // Windows-style locations match without regard to case or slash direction; a text that
  // is neither Windows-style nor opens with two separators can equal none of them.
  const bool two_separators = stored.size() >= 2 && (stored[0] == '/' || stored[0] == '\\') &&
                              (stored[1] == '/' || stored[1] == '\\');
  if (!is_windows_path(stored) && !two_separators) return std::nullopt;
  base::sql::Statement windows = d.prepare(std::string(kTrackColumns) + "WHERE l.mixxx_deleted = 0 AND " +
                                     std::string(kWindowsLike));
  while (windows.step()) {
    const std::string_view location = windows.column_view(1);
    // The SQL filter also lets through texts that merely open with two separators. When neither
    // side is a Windows path the pair is skipped, so such texts can match only through the exact
    // lookup above.
    if (!is_windows_path(location) && !is_windows_path(stored)) continue;
    if (!same_location(location, stored)) continue;
    Track t = track_of(windows);
    t.file = paths.find(t.location);
    return t;
  }
  return std::nullopt;
}

Track MixxxEditor::add_track(const fs::path& file, const TrackFields& fields) {
  // Only visible tracks count as present; one marked deleted passes this check and is brought back
  // through restore.
  if (track_at(file)) throw InvalidValue(file.string() + " is already in the library");
  const std::string location = paths.to_app(file);

  std::optional<std::int64_t> location_id;
  std::optional<std::int64_t> library_id;
  {
    // The left join finds a location row even when no library row uses it. SQLite sorts NULL below
    // every number, so the descending order puts a real library id first, the highest one when
    // several share the location.
    base::sql::Statement find = db().prepare(
        "SELECT tl.id, l.id FROM track_locations tl LEFT JOIN library l ON l.location = tl.id "
        "WHERE tl.location = ? ORDER BY l.id DESC LIMIT 1");
    find.bind(1, location);
    if (find.step()) {
      location_id = find.column_int(0);
      if (!find.is_null(1)) library_id = find.column_int(1);
    }
  }
  if (library_id) return restore(*library_id, file, fields);

  std::map<std::string, std::string> tags = audiofile::basic_tags(file);
  const std::pair<const char*, const std::optional<std::string>*> given[] = {
      {"title", &fields.title}, {"artist", &fields.artist}, {"album", &fields.album},
      {"genre", &fields.genre}, {"year", &fields.year}};
  // A field that is set wins over the file's own tag even when it is empty; an empty title then
  // falls back to the file name below.
  for (const auto& [name, value] : given)
    if (*value) tags[name] = **value;
  const std::optional<audiofile::AudioInfo> info = audiofile::probe(file);
  // When probe gives nothing, the size comes from the file system, which throws for a missing file
  // before any row is written.
  const std::int64_t size = info ? info->file_size : static_cast<std::int64_t>(fs::file_size(file));
  auto tag = [&](const char* name) {
    auto it = tags.find(name);
    return it == tags.end() ? std::string() : it->second;
  };
  std::string title = tag("title");
  if (title.empty()) title = file.stem().string();
  const std::string filename = path_name(location);
  std::string extension;
  // Only the last dot counts: "Set.01.MP3" ends up as "mp3", and a name without a dot leaves the
  // extension empty.
  if (const auto dot = filename.rfind('.'); dot != std::string::npos) extension = filename.substr(dot + 1);
  for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string now = format_time(world_.now(), "%Y-%m-%dT%H:%M:%S.000Z", true);

  return change([&](base::sql::Database& d) {
    std::int64_t loc = 0;
    if (location_id) {
      // A location row without a library row is reused, so the same location text is not inserted
      // twice.
      d.run("UPDATE track_locations SET filesize = ?, fs_deleted = 0 WHERE id = ?", {size, *location_id});
      loc = *location_id;
    } else {
      // Takes the file name and the separator before it off the location. For "/music/a.mp3" cut
      // is 6 of 12 characters, which leaves "/music"; for "/a.mp3" cut equals the whole length, so
      // the directory is "/".
      const std::size_t cut = filename.size() + 1;
      const std::string directory = cut >= location.size() ? "/" : location.substr(0, location.size() - cut);
      d.run("INSERT INTO track_locations (location, filename, directory, filesize, fs_deleted, needs_verification) "
            "VALUES (?, ?, ?, ?, 0, 0)",
            {location, filename, directory, size});
      // Must be read before the library insert, which replaces the connection's last row id.
      loc = d.last_insert_rowid();
    }
    d.run("INSERT INTO library (location, title, artist, album, genre, year, duration, bitrate, samplerate, "
          "channels, filetype, datetime_added, mixxx_deleted, header_parsed) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {loc, title, tag("artist"), tag("album"), tag("genre"), tag("year"), info ? info->duration_s : 0.0,
           std::int64_t{info ? info->bitrate : 0}, std::int64_t{info ? info->sample_rate : 0},
           std::int64_t{info && info->channels != 0 ? info->channels : 2}, extension, now, std::int64_t{0},
           std::int64_t{0}});
    Track t(track_id(d.last_insert_rowid()), location);
    t.title = title;
    t.artist = tag("artist");
    t.file = file;
    return t;
  });
}

// Reuses the existing library row and its id, so playlist entries that refer to that id show the
// track again.
Track MixxxEditor::restore(std::int64_t library_id, const fs::path& file, const TrackFields& fields) {
  return change([&](base::sql::Database& d) {
    std::string sql_text = "UPDATE library SET mixxx_deleted = 0";
    std::vector<base::sql::Value> params;
    const std::pair<const char*, const std::optional<std::string>*> given[] = {
        {"title", &fields.title}, {"artist", &fields.artist}, {"album", &fields.album},
        {"genre", &fields.genre}, {"year", &fields.year}};
    for (const auto& [name, value] : given)
      if (*value) {
        // Column names come from the fixed list above, and values are bound in the order of their
        // placeholders. With only title set the text becomes "UPDATE library SET mixxx_deleted =
        // 0, title = ? WHERE id = ?", with the title and then the id as parameters.
        sql_text += std::string(", ") + name + " = ?";
        params.emplace_back(**value);
      }
    params.emplace_back(library_id);
    d.run(sql_text + " WHERE id = ?", params);
    d.run("UPDATE track_locations SET fs_deleted = 0 WHERE id = (SELECT location FROM library WHERE id = ?)",
          {library_id});
    base::sql::Statement back = d.prepare(std::string(kTrackColumns) + "WHERE l.id = ?");
    back.bind(1, library_id);
    // Throwing inside the body makes change undo both updates.
    if (!back.step()) throw InvalidValue("no track with ID " + std::to_string(library_id) + " in the library");
    Track t = track_of(back);
    t.file = file;
    return t;
  });
}

Playlist MixxxEditor::playlists() {
  Playlist root = Playlist::folder("ROOT");
  const auto rows = db().query("SELECT id, name FROM Playlists WHERE hidden = 0 ORDER BY position, name");
  for (const auto& row : rows) {
    Playlist node;
    node.name = text_of(row[1]);
    // These ids come straight from PlaylistTracks, so the id of a track marked deleted can appear
    // here, while playlist leaves it out.
    node.track_ids = track_ids(integer_of(row[0]).value_or(0));
    root.children.push_back(std::move(node));
  }
  return root;
}

std::vector<std::string> MixxxEditor::track_ids(std::int64_t playlist_id) {
  base::sql::Statement rows = db().prepare("SELECT track_id FROM PlaylistTracks WHERE playlist_id = ? ORDER BY position");
  rows.bind(1, playlist_id);
  std::vector<std::string> ids;
  while (rows.step()) ids.push_back(track_id(rows.column_int(0)));
  return ids;
}

// Hidden playlists are not found, so set_playlist creates a new visible one beside a hidden one of
// the same name.
std::optional<std::int64_t> MixxxEditor::find_playlist(const std::string& name) {
  const auto id = db().scalar("SELECT id FROM Playlists WHERE name = ? AND hidden = 0", {name});
  if (!id) return std::nullopt;
  return integer_of(*id);
}

std::optional<std::vector<Track>> MixxxEditor::playlist(const PlaylistPath& path) {
  const auto pid = find_playlist(playlist_name(path));
  if (!pid) return std::nullopt;
  std::unordered_map<std::string, Track> by_id;
  for (auto& t : tracks()) by_id.emplace(t.id, std::move(t));
  std::vector<Track> out;
  // Tracks are copied out of the map, not moved, because a playlist may hold the same track twice.
  // Ids without a visible track are passed over.
  for (const auto& id : track_ids(*pid))
    if (auto it = by_id.find(id); it != by_id.end()) out.push_back(it->second);
  return out;
}

bool MixxxEditor::set_playlist(const PlaylistPath& path, const std::vector<TrackRef>& tracks) {
  const std::string name = playlist_name(path);
  std::vector<std::string> wanted;
  for (const auto& item : tracks)
    wanted.push_back(std::holds_alternative<Track>(item) ? std::get<Track>(item).id : std::get<std::string>(item));
  // Every item is checked before anything changes: a refused one empties nothing.
  std::vector<std::int64_t> numbers;
  {
    base::sql::Statement exists = db().prepare("SELECT 1 FROM library WHERE id = ?");
    for (const auto& item : wanted) {
      numbers.push_back(item_number(item));
      exists.bind(1, numbers.back());
      const bool found = exists.step();
      // SQLite refuses new bindings on a statement that was stepped and not reset, so the reset
      // comes before the next round, and before the throw as well.
      exists.reset(true);
      if (!found) throw InvalidValue("no track with ID " + item + " in the library");
    }
  }
  const std::string now = format_time(world_.now(), "%Y-%m-%dT%H:%M:%S", false);
  auto pid = find_playlist(name);
  // Returning before change means that an equal list opens no transaction and keeps its
  // date_modified.
  if (pid && track_ids(*pid) == wanted) return false;
  return change([&](base::sql::Database& d) {
    if (!pid) {
      // Hidden playlists count in the maximum too. An empty table gives 0 + 1, so the first
      // playlist takes position 1.
      const auto position = integer_of(*d.scalar("SELECT COALESCE(MAX(position), 0) + 1 FROM Playlists"));
      d.run("INSERT INTO Playlists (name, position, hidden, date_created, date_modified) VALUES (?, ?, 0, ?, ?)",
            {name, position.value_or(1), now, now});
      pid = d.last_insert_rowid();
    }
    // The whole list is written anew instead of being patched. Positions restart at 1 and follow
    // numbers, so a track given twice gets two rows.
    d.run("DELETE FROM PlaylistTracks WHERE playlist_id = ?", {*pid});
    base::sql::Statement insert = d.prepare(
        "INSERT INTO PlaylistTracks (playlist_id, track_id, position, pl_datetime_added) VALUES (?, ?, ?, ?)");
    std::int64_t at = 0;
    for (std::int64_t n : numbers) {
      insert.bind(1, *pid).bind(2, n).bind(3, ++at).bind(4, now);
      insert.step();
      insert.reset(true);
    }
    d.run("UPDATE Playlists SET date_modified = ? WHERE id = ?", {now, *pid});
    return true;
  });
}

// An instr result of 1 means that the name begins with the given text. Unlike LIKE, instr does not
// ignore letter case or treat % and _ as wildcards. Deleting "House" also takes "House / Deep".
bool MixxxEditor::delete_playlist(const PlaylistPath& path) {
  const std::string name = playlist_name(path);
  // A case-sensitive prefix: deleting "House" keeps "HOUSE / Deep" and "Housework".
  const auto rows = db().query(
      "SELECT id FROM Playlists WHERE hidden = 0 AND (name = ? OR instr(name, ?) = 1)",
      {name, name + std::string(kNameSeparator)});
  if (rows.empty()) return false;
  return change([&](base::sql::Database& d) {
    for (const auto& row : rows) {
      // The entries go together with their playlist, so none are left pointing at an id that no
      // longer exists.
      d.run("DELETE FROM PlaylistTracks WHERE playlist_id = ?", {row[0]});
      d.run("DELETE FROM Playlists WHERE id = ?", {row[0]});
    }
    return true;
  });
}

// The order matters: the Mixxx check comes before any copy, and the backup before the commit, so a
// failure in either leaves the edits pending and a later save can try again.
std::optional<fs::path> MixxxEditor::save(bool backup) {
  base::sql::Database& d = db();
  if (processes::mixxx_running(world_.process_facts())) throw MixxxRunning(std::string(kMixxxRunningMessage));
  std::optional<fs::path> copy;
  if (backup) {
    // A backup is never overwritten: a second save within the same second gets the next name.
    const fs::path target = safeguards::claim_backup(db_path_, format_time(world_.now(), "%Y%m%d-%H%M%S", false),
                                                     safeguards::BackupKind::FILE);
    std::error_code ec;
    try {
      // A separate connection sees only committed data, so the copy holds the state before the
      // pending edits.
      base::sql::Database source = base::sql::Database::open(db_path_.string(), base::sql::OpenMode::kReadOnly);
      source.busy_timeout(kBusyTimeoutMs);
      base::sql::Database to = base::sql::Database::open(target.string(), base::sql::OpenMode::kReadWriteCreate);
      to.busy_timeout(kBusyTimeoutMs);
      base::sql::backup(source, to);
    } catch (...) {
      // Stack unwinding has already closed both connections here. This form of remove reports
      // failure through ec, so the original exception is the one that goes on.
      fs::remove(target, ec);  // a half-made copy is no backup
      throw;
    }
    copy = target;
  }
  // With no edit pending there may be no transaction, and COMMIT would then fail.
  if (d.in_transaction()) d.exec("COMMIT");
  return copy;
}

void MixxxEditor::close() {
  if (!db_) return;
  // A moved-from optional still counts as holding a value, so the reset is what marks the editor
  // closed. It comes before the rollback, so the editor is closed even if ROLLBACK throws.
  std::optional<base::sql::Database> closing = std::move(db_);
  db_.reset();
  if (closing->in_transaction()) closing->exec("ROLLBACK");
}

}  // namespace zadidevi::mixxx
