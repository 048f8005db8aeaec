#include "api/rekordbox_api.hpp"

#include <nlohmann/json.hpp>

#include "api/edit_forms.hpp"
#include "services/filing_opinion.hpp"
#include "services/last_write.hpp"
#include "tessera/rbops/rbops.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/rbwrite/rbwrite.hpp"

namespace api {
using nlohmann::ordered_json;

namespace rekordbox_api {

namespace {

tessera::rbops::Target target_of(const World& world) {
  tessera::rbops::Target target;
  target.db = world.database ? world.database() : tessera::rekordbox::REKORDBOX_DB();
  target.backup_dir = world.backup_dir ? world.backup_dir() : tessera::rbwrite::BACKUP_DIR();
  target.world = world.batch_world;
  return target;
}

// A batch that changed something (it left a backup) is the one the filing undo takes back.
void remember(const std::string& backup, const std::filesystem::path& db) {
  if (!backup.empty()) services::record_last_write(backup, db);
}

}  // namespace

ordered_json write_playlists(const ordered_json& add, const ordered_json& remove, const World& world) {
  const tessera::rbops::Target target = target_of(world);
  ordered_json result = edit_forms::change_playlists(add, remove, target);
  remember(result.value("backup", std::string()), target.db);
  return result;
}

tessera::rbops::MembershipResult write_memberships(const tessera::rbops::Tracklists& add,
                                                   const tessera::rbops::Tracklists& remove, const World& world) {
  const tessera::rbops::Target target = target_of(world);
  tessera::rbops::MembershipResult result = tessera::rbops::change_playlists(add, remove, target);
  remember(result.backup, target.db);
  return result;
}

ordered_json opinion(const Library& library, const tessera::playlists::Track& track, const World& world) {
  return services::filing_opinion::opinion(library, track, {world.database, world.transport, world.verdicts});
}

}  // namespace rekordbox_api

}  // namespace api
