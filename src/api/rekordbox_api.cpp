#include "api/rekordbox_api.hpp"

#include <nlohmann/json.hpp>

#include "api/edit_forms.hpp"
#include "services/filing_opinion.hpp"
#include "services/playlist_write.hpp"

namespace api {
using nlohmann::ordered_json;

namespace rekordbox_api {

namespace {

services::PlaylistWriteWorld write_world(const World& world) {
  return {world.database, world.backup_dir, world.batch_world, world.collection};
}

}  // namespace

ordered_json write_playlists(const ordered_json& add, const ordered_json& remove, const World& world) {
  const auto to_add = edit_forms::membership(add);
  const auto to_remove = edit_forms::membership(remove);
  return edit_forms::membership_answer(services::write_memberships(to_add, to_remove, write_world(world)));
}

tessera::rbops::MembershipResult write_memberships(const tessera::rbops::Tracklists& add,
                                                   const tessera::rbops::Tracklists& remove, const World& world) {
  return services::write_memberships(add, remove, write_world(world));
}

ordered_json opinion(const Library& library, const tessera::playlists::Track& track, const World& world) {
  return services::filing_opinion::opinion(library, track, {world.database, world.transport, world.verdicts});
}

}  // namespace rekordbox_api

}  // namespace api
