/*
 * Settles the library and backup folder, runs the membership change on them, then records the
 * backup it left, if there is one.
 */
#include "services/playlist_write.hpp"

#include "services/last_write.hpp"
#include "services/own_writes.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace services {

namespace {

tessera::rbops::Target target_of(const PlaylistWriteWorld& world) {
  tessera::rbops::Target target;
  target.db = world.database ? world.database() : tessera::rekordbox::REKORDBOX_DB();
  target.backup_dir = world.backup_dir ? world.backup_dir() : tessera::rbwrite::BACKUP_DIR();
  // `world` is const, so the note goes into a copy of `batch_world` and the caller's own stays as
  // it was.
  target.world = noting_own_writes(world.batch_world, world.collection);
  return target;
}

}  // namespace

tessera::rbops::MembershipResult write_memberships(const tessera::rbops::Tracklists& add,
                                                   const tessera::rbops::Tracklists& remove,
                                                   const PlaylistWriteWorld& world) {
  // Resolved once: `database` could answer differently on a second call, and the backup must be
  // recorded against the library the batch changed.
  const tessera::rbops::Target target = target_of(world);
  tessera::rbops::MembershipResult result = tessera::rbops::change_playlists(add, remove, target);
  // A batch that changed something (it left a backup) is the one the filing undo takes back.
  if (!result.backup.empty()) record_last_write(result.backup, target.db);
  return result;
}

}  // namespace services
