// The application's own writes of the library in use, told to its collection: the batch
// and restore worlds of the routes and services that write, given the note of the
// collection they write (Collection::note_own_write) unless a caller gave its own.
// Callers: every place that runs a batch or a restore for the user (the playlist write,
// the intake's import, the collection manager's routes, the studio's publication, the
// filing undo and the backup restores).
// Thread-safety: plain functions; the note itself may be taken from any thread.
#pragma once

#include <memory>

#include "tessera/rbwrite/historique.hpp"
#include "tessera/rbwrite/rbbatch.hpp"

namespace services {

class Collection;

// `world` with its `written` set to the note of `collection` when it has none and a
// collection is given; the world keeps the collection alive.
tessera::rbbatch::World noting_own_writes(tessera::rbbatch::World world, std::shared_ptr<Collection> collection);
tessera::historique::World noting_own_writes(tessera::historique::World world, std::shared_ptr<Collection> collection);

}  // namespace services
