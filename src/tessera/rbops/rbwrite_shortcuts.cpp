/*
 * Reads the ordered track ids of one playlist and offers short forms for adding tracks to
 * playlists or removing them. The read works on a scratch clone and starts no batch. The writing
 * forms meet in change_playlists, which packs the paths and the world into a Target and hands it
 * to rbops::change_playlists.
 */
#include "tessera/rbops/rbwrite_shortcuts.hpp"

#include <variant>

#include "tessera/rbwrite/rbbatch.hpp"
#include "base/fsutil.hpp"
#include "tessera/rbops/rbops_internal.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::rbwrite {

std::vector<std::string> playlist_entries(const std::filesystem::path& db, std::string_view playlist_id) {
  // A private clone: no lock on the live file, and a batch may run beside this read.
  base::fsutil::ScratchDir scratch("tessera-playlist-");
  const auto copy = scratch.path() / db.filename();
  working_copy(db, copy, base::fsutil::scratch_root());
  base::fsutil::make_private(copy);
  std::vector<std::string> out;
  {
    // The inner block closes the connection before the scratch directory and the clone in it go
    // away.
    base::sql::Database connection = open_database(copy, OpenAs::kReadWrite);
    const auto rows = connection.query(
        "SELECT ContentID FROM djmdSongPlaylist WHERE PlaylistID = ? AND rb_local_deleted = 0 ORDER BY TrackNo",
        {base::sql::Value(std::string(playlist_id))});
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(rbops::cell_text(r[0]));
  }
  return out;
}

rbops::MembershipResult change_playlists(const rbops::Tracklists& add, const rbops::Tracklists& remove,
                                         const std::filesystem::path& db, const std::filesystem::path& backup_dir,
                                         const rbbatch::World& world) {
  // Only db, backup_dir and world are set here; any other Target field keeps its default.
  rbops::Target target;
  target.db = db;
  target.backup_dir = backup_dir;
  target.world = world;
  return rbops::change_playlists(add, remove, target);
}

rbops::MembershipResult add_to_playlists(const rbops::Tracklists& assignments, const std::filesystem::path& db,
                                         const std::filesystem::path& backup_dir, const rbbatch::World& world) {
  // The empty second argument means that nothing is removed.
  return change_playlists(assignments, {}, db, backup_dir, world);
}

rbops::MembershipResult remove_from_playlists(const rbops::Tracklists& removals, const std::filesystem::path& db,
                                              const std::filesystem::path& backup_dir, const rbbatch::World& world) {
  return change_playlists({}, removals, db, backup_dir, world);
}

}  // namespace tessera::rbwrite
