/*
 * Hands the playlist write and the filing opinion over to the application's services, passing each
 * the seams it takes out of World; no default is filled in here, so an empty member reaches the
 * service empty.
 */
#include "api/rekordbox_api.hpp"

#include <nlohmann/json.hpp>

#include "services/filing_opinion.hpp"
#include "services/playlist_write.hpp"

namespace api {
using nlohmann::ordered_json;

namespace rekordbox_api {

namespace {

services::PlaylistWriteWorld write_world(const World& world) {
  // Filled by position, so the order must follow the members of PlaylistWriteWorld.
  return {world.database, world.backup_dir, world.batch_world, world.collection};
}

}  // namespace

tessera::rbops::MembershipResult write_memberships(const tessera::rbops::Tracklists& add,
                                                   const tessera::rbops::Tracklists& remove, const World& world) {
  return services::write_memberships(add, remove, write_world(world));
}

ordered_json opinion(const Library& library, const tessera::playlists::Track& track, const World& world) {
  return services::filing_opinion::opinion(library, track, {world.database, world.transport, world.verdicts});
}

}  // namespace rekordbox_api

}  // namespace api
