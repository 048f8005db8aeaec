/*
 * Writes a library's playlists and crates into a Mixxx database, flattening the playlist tree into
 * joined names. mixxx_playlists first loads the names in use and the highest position. For each
 * node it then empties the crate or playlist of that name, or creates one under a name from
 * unique_name, and inserts the members. It begins and commits no transaction, so making the whole
 * write atomic is up to the caller.
 */
#include <ctime>

#include "base/local_time.hpp"
#include "base/text.hpp"
#include "zadidevi/mixxx/database.hpp"
#include "zadidevi/mixxx/write.hpp"

namespace zadidevi::mixxx {

namespace sql = base::sql;

// taken must hold lower-cased names and gains the result, so names that differ only in case clash.
// With "house" taken, "House" becomes "House (2)" and the next "House" becomes "House (3)"; the
// caller's spelling is kept.
std::string unique_name(const std::string& name, std::set<std::string>& taken) {
  std::string candidate = name;
  for (int n = 2; taken.count(base::text::lower(candidate)) != 0; ++n)
    candidate = name + " (" + std::to_string(n) + ")";
  taken.insert(base::text::lower(candidate));
  return candidate;
}

// The text carries no zone mark, so it has to be read as local time.
std::string local_now_text() {
  return base::local_time::format(std::chrono::system_clock::now(), "%Y-%m-%dT%H:%M:%S");
}

namespace {

// Lower-cased names of one table; rows without a name take none.
std::set<std::string> taken_names(base::sql::Database& db, const std::string& query) {
  std::set<std::string> taken;
  base::sql::Statement names = db.prepare(query);
  while (names.step())
    if (!names.is_null(0)) taken.insert(base::text::lower(names.column_text(0)));
  return taken;
}

// find must take one parameter and select the id as its first column. It is reset before the
// return so that the same statement can be bound again for the next node.
std::optional<std::int64_t> first_id(base::sql::Statement& find, const std::string& name) {
  find.bind(1, name);
  std::optional<std::int64_t> id;
  if (find.step()) id = find.column_int(0);
  find.reset(true);
  return id;
}

}  // namespace

void mixxx_playlists(base::sql::Database& db, const std::unordered_map<std::string, std::int64_t>& ids,
                     const Library& library, const MixxxWriteOptions& options, const std::string& now) {
  // Hidden playlists are in this set although find_playlist skips them, so a new playlist avoids
  // their names too.
  std::set<std::string> taken_playlists = taken_names(db, "SELECT name FROM Playlists");
  std::set<std::string> taken_crates = taken_names(db, "SELECT name FROM crates");
  // Starts at the highest position in use, or 0 for an empty table, and is raised before each
  // insert, so new playlists come after the existing ones.
  std::int64_t position = integer_of(*db.scalar("SELECT COALESCE(MAX(position), 0) FROM Playlists")).value_or(0);

  base::sql::Statement find_crate = db.prepare("SELECT id FROM crates WHERE name = ?");
  base::sql::Statement empty_crate = db.prepare("DELETE FROM crate_tracks WHERE crate_id = ?");
  base::sql::Statement new_crate = db.prepare("INSERT INTO crates (name) VALUES (?)");
  base::sql::Statement crate_member = db.prepare("INSERT OR IGNORE INTO crate_tracks (crate_id, track_id) VALUES (?, ?)");
  base::sql::Statement find_playlist = db.prepare("SELECT id FROM Playlists WHERE name = ? AND hidden = 0");
  OwnedRows entries(db, "PlaylistTracks", "playlist_id");
  base::sql::Statement touch_playlist = db.prepare("UPDATE Playlists SET date_modified = ? WHERE id = ?");
  base::sql::Statement new_playlist = db.prepare(
      "INSERT INTO Playlists (name, position, hidden, date_created, date_modified)\nVALUES (?, ?, 0, ?, ?)");
  base::sql::Statement playlist_member = db.prepare(
      "INSERT INTO PlaylistTracks (playlist_id, track_id, position, pl_datetime_added) VALUES (?, ?, ?, ?)");
  auto run = [](base::sql::Statement& s) {
    s.step();
    s.reset(true);
  };

  for (const auto& [parents, node] : library.playlists.walk_all()) {
    std::string full;
    for (const std::string& parent : parents) {
      // "Crates" is where the reader gathers Mixxx's crates: not part of their names.
      if (node->is_crate && parent == "Crates") continue;
      // Parents "Sets" and "Live" with a node "Deep" give "Sets / Live / Deep", while a crate
      // directly under "Crates" keeps just its own name.
      full += parent;
      full += kNameSeparator;
    }
    full += node->name;
    // Ids that have no entry in ids are left out; the order and the repeats of the others are
    // kept.
    std::vector<std::int64_t> members;
    for (const std::string& id : *node->track_ids)
      if (auto it = ids.find(id); it != ids.end()) members.push_back(it->second);

    if (node->is_crate || options.playlists_as_crates) {
      std::int64_t crate = 0;
      const auto found = first_id(find_crate, full);
      // Without replace_playlists an existing crate keeps its tracks, and the new one gets a
      // numbered name such as "House (2)".
      if (found && options.replace_playlists) {
        crate = *found;
        empty_crate.bind(1, crate);
        run(empty_crate);
      } else {
        new_crate.bind(1, unique_name(full, taken_crates));
        run(new_crate);
        crate = db.last_insert_rowid();
      }
      for (std::int64_t member : members) {
        // No position is stored, so the order of members is not recorded for a crate. OR IGNORE
        // passes over a row that would break a uniqueness rule of the table.
        crate_member.bind(1, crate).bind(2, member);
        run(crate_member);
      }
    } else {
      std::int64_t playlist = 0;
      const auto found = first_id(find_playlist, full);
      if (found && options.replace_playlists) {
        playlist = *found;
        entries.remove(playlist);
        // Only date_modified changes; a reused playlist keeps its id, position and date_created.
        touch_playlist.bind(1, now).bind(2, playlist);
        run(touch_playlist);
      } else {
        ++position;
        new_playlist.bind(1, unique_name(full, taken_playlists)).bind(2, position).bind(3, now).bind(4, now);
        run(new_playlist);
        playlist = db.last_insert_rowid();
      }
      std::int64_t at = 0;
      for (std::int64_t member : members) {
        // Entries are numbered from 1 in member order, starting again for each playlist.
        playlist_member.bind(1, playlist).bind(2, member).bind(3, ++at).bind(4, now);
        run(playlist_member);
        // The row id is read straight after the insert, since another insert on this connection
        // would replace it.
        entries.added(playlist, db.last_insert_rowid());
      }
    }
  }
}

}  // namespace zadidevi::mixxx
