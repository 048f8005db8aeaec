/*
 * Hooks a collection's own-write note into a batch or restore world, taken by value and handed
 * back.
 */
#include "services/own_writes.hpp"

#include <utility>

#include "services/collection.hpp"

namespace services {

tessera::rbbatch::World noting_own_writes(tessera::rbbatch::World world, std::shared_ptr<Collection> collection) {
  // With a null collection `written` stays empty, so the lambda never calls through null.
  if (!world.written && collection) world.written = [collection = std::move(collection)] { collection->note_own_write(); };
  return world;
}

tessera::historique::World noting_own_writes(tessera::historique::World world, std::shared_ptr<Collection> collection) {
  if (!world.written && collection) world.written = [collection = std::move(collection)] { collection->note_own_write(); };
  return world;
}

}  // namespace services
