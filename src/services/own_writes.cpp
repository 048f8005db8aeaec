#include "services/own_writes.hpp"

#include <utility>

#include "services/collection.hpp"

namespace services {

tessera::rbbatch::World noting_own_writes(tessera::rbbatch::World world) {
  if (!world.written) world.written = [] { note_own_write(); };
  return world;
}

tessera::historique::World noting_own_writes(tessera::historique::World world) {
  if (!world.written) world.written = [] { note_own_write(); };
  return world;
}

}  // namespace services
