#include "desktop/desktop_api.hpp"

#include "base/logging.hpp"

namespace desktop {

using nlohmann::json;

DesktopApi::DesktopApi(std::shared_ptr<WindowKit> kit, DesktopWorld world)
    : kit_(std::move(kit)), spawn_(std::move(world.spawn)), catalogue_(std::move(world.catalogue)) {
  if (!spawn_) spawn_ = spawn_detached;
  if (!catalogue_) {
    catalogue_ = [](Window*, const std::string& url) {
      tessera::logging::get("desktop")->warn("Le panneau du catalogue n'est pas encore disponible ({})", url);
    };
  }
}

void DesktopApi::register_methods(Bridge& bridge) {
  auto self = shared_from_this();
  bridge.add("choose_folder", {}, [self](const json&) { return json(self->choose_folder()); });
  bridge.add("choose_files", {}, [self](const json&) { return json(self->choose_files()); });
  bridge.add("choose_rekordbox_db", {}, [self](const json&) { return json(self->choose_rekordbox_db()); });
  bridge.add("open_quillmarsh", {{"path", json("/")}},
             [self](const json& args) { return json(self->open_quillmarsh(args[0])); });
  bridge.add("open_catalogue_url", {{"url", std::nullopt}},
             [self](const json& args) { return json(self->open_catalogue_url(args[0])); });
  bridge.add("open_external", {{"url", std::nullopt}},
             [self](const json& args) { return json(self->open_external(args[0])); });
}

}  // namespace desktop
