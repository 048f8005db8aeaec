// The one write of playlist memberships every feature goes through: the tracks to add to
// and remove from playlists, as one verified, backed-up write batch on the library in use;
// a write that changed something becomes the last write (services/last_write.hpp) that the
// filing undo can take back, and every write is told to the collection in use
// (services/own_writes.hpp) unless the world tells someone else.
// Callers: the filing's apply (services/filing_actions.hpp), the intake's finishing, the
// insights' writes (events, pruning, duplicates).
// Thread-safety: no state of its own; the batch serialises writes to one library, the
// last-write record is replaced atomically.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "tessera/rbops/rbops.hpp"
#include "tessera/rbwrite/rbbatch.hpp"

namespace services {

class Collection;

// What the write reaches; empty members are the running program's.
struct PlaylistWriteWorld {
  std::function<std::filesystem::path()> database;    // REKORDBOX_DB
  std::function<std::filesystem::path()> backup_dir;  // BACKUP_DIR
  tessera::rbbatch::World batch_world{};              // the write batch's seams
  // The collection the write is told to (noting_own_writes); null: a batch world that
  // tells someone else of its own.
  std::shared_ptr<Collection> collection{};
};

// Adds `add` and removes `remove` (playlist id -> track ids) as one batch and, when the
// batch left a backup, records it as the last write with the library's signature after it.
// Throws rbwrite::WriteRefused and whatever the batch throws; nothing is recorded then.
tessera::rbops::MembershipResult write_memberships(const tessera::rbops::Tracklists& add,
                                                   const tessera::rbops::Tracklists& remove,
                                                   const PlaylistWriteWorld& world = {});

}  // namespace services
