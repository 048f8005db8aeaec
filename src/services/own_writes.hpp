// The application's own writes of the library in use, told to its collection: the batch
// and restore worlds of the routes and services that write, given the collection's note
// (services::note_own_write) unless a caller gave its own.
// Callers: every place that runs a batch or a restore for the user (the playlist write,
// the intake's import, the collection manager's routes, the studio's publication, the
// filing undo and the backup restores).
// Thread-safety: plain functions; the note itself may be taken from any thread.
#pragma once

#include "tessera/rbwrite/historique.hpp"
#include "tessera/rbwrite/rbbatch.hpp"

namespace services {

// `world` with its `written` set to note_own_write when it has none.
tessera::rbbatch::World noting_own_writes(tessera::rbbatch::World world);
tessera::historique::World noting_own_writes(tessera::historique::World world);

}  // namespace services
