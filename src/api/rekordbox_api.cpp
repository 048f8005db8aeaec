#include "api/rekordbox_api.hpp"

#include <nlohmann/json.hpp>

#include "api/edit_forms.hpp"
#include "services/last_write.hpp"
#include "tessera/rbops/rbops.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/rbwrite/rbwrite.hpp"

namespace api {
using nlohmann::ordered_json;

namespace rekordbox_api {

ordered_json write_playlists(const ordered_json& add, const ordered_json& remove, const World& world) {
  tessera::rbops::Target target;
  target.db = world.database ? world.database() : tessera::rekordbox::REKORDBOX_DB();
  target.backup_dir = world.backup_dir ? world.backup_dir() : tessera::rbwrite::BACKUP_DIR();
  target.world = world.batch_world;
  ordered_json result = edit_forms::change_playlists(add, remove, target);
  const std::string backup = result.value("backup", std::string());
  if (!backup.empty()) services::record_last_write(backup, target.db);
  return result;
}

}  // namespace rekordbox_api

}  // namespace api
