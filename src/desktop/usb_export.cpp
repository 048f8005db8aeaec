// The USB stick export of DesktopApi: what to export, where, the checks of the target and
// the last confirmation; the export itself is the USB export service's.
#include <nlohmann/json.hpp>

#include "desktop/constants.hpp"
#include "desktop/desktop_api.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A page value's truth, as the page's language has it.
bool truth(const json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();
}

// The first path the first window's dialog answers; nothing when cancelled or no window.
std::optional<fs::path> ask_one(const WindowKit& kit, const DialogRequest& request) {
  const auto windows = kit.windows();
  if (windows.empty()) return std::nullopt;
  const auto chosen = windows.front()->file_dialog(request);
  if (chosen.empty() || chosen.front().empty()) return std::nullopt;
  return fs::path(chosen.front());
}

// The path's normal form without a trailing separator.
fs::path normal(const fs::path& path) {
  fs::path out = path.lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// Whether `root` lies directly in one of the mount roots (each taken with its links
// resolved, as the root is).
bool directly_in_a_mount_root(const fs::path& root, const std::vector<fs::path>& mount_roots) {
  const fs::path parent = root.parent_path();
  if (parent == root) return false;  // "/" has no folder above it
  for (const auto& mount_root : mount_roots) {
    std::error_code ec;
    const fs::path resolved = normal(fs::weakly_canonical(fs::absolute(mount_root), ec));
    if (!ec && resolved == parent) return true;
  }
  return false;
}

}  // namespace

std::string usb_mount_refusal(const std::vector<fs::path>& mount_roots) {
  if (mount_roots.empty()) return std::string(USB_MOUNT_REFUSAL_START.substr(0, USB_MOUNT_REFUSAL_START.find(" dans "))) + ".";
  std::string text(USB_MOUNT_REFUSAL_START);
  for (std::size_t i = 0; i < mount_roots.size(); ++i) {
    if (i > 0) text += i + 1 == mount_roots.size() ? " ou " : ", ";
    text += mount_roots[i].string();
  }
  return text + ".";
}

json DesktopApi::exporter_cle_usb(const json& collection) const {
  fs::path source;
  if (truth(collection)) {
    source = rekordbox_db_();
  } else {
    DialogRequest request;
    request.kind = DialogKind::open;
    request.file_types = {std::string(XML_COLLECTION_FILE_TYPES)};
    const auto chosen = ask_one(*kit_, request);
    if (!chosen) return json::object();
    source = *chosen;
  }

  const auto mount_roots = mount_roots_();
  DialogRequest folder;
  folder.kind = DialogKind::folder;
  for (const auto& root : mount_roots) {
    std::error_code ec;
    if (fs::is_directory(root, ec)) {
      folder.directory = root;
      break;
    }
  }
  if (folder.directory.empty() && !mount_roots.empty()) folder.directory = mount_roots.front();
  const auto chosen = ask_one(*kit_, folder);
  if (!chosen) return json::object();

  std::error_code ec;
  const fs::path root = normal(fs::weakly_canonical(fs::absolute(*chosen), ec));
  if (ec || !directly_in_a_mount_root(root, mount_roots)) return {{"error", usb_mount_refusal(mount_roots)}};
  const auto facts = tessera::usbexport::volume_facts(root, volumes_);
  if (!facts) return {{"error", usb_mount_refusal(mount_roots)}};
  if (!tessera::usbexport::player_file_system(facts->fstype) || facts->read_only || !facts->removable) {
    return {{"error", USB_VOLUME_REFUSAL}};
  }

  const auto windows = kit_->windows();
  if (windows.empty()) return json::object();
  const std::string message = std::string(USB_CONFIRM_START) + root.filename().string() +
                              std::string(USB_CONFIRM_MIDDLE) + source.filename().string() +
                              std::string(USB_CONFIRM_END);
  if (!windows.front()->confirm(std::string(USB_CONFIRM_TITLE), message)) return json::object();

  try {
    const auto summary = export_stick_(source, root);
    return {{"morceaux", summary.morceaux}, {"playlists", summary.playlists}, {"avis", summary.warnings}};
  } catch (const std::exception& e) {
    return {{"error", e.what()}};
  }
}

}  // namespace desktop
