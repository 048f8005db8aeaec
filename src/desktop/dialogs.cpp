// Native file dialogs: the choosers of DesktopApi.
#include "desktop/constants.hpp"
#include "desktop/desktop_api.hpp"

namespace desktop {
namespace {

DialogRequest request(DialogKind kind, bool allow_multiple, std::vector<std::string> file_types) {
  DialogRequest r;
  r.kind = kind;
  r.allow_multiple = allow_multiple;
  r.file_types = std::move(file_types);
  return r;
}

// The dialog on the first window, or nothing shown and nothing answered without a window.
std::vector<std::string> ask(const WindowKit& kit, const DialogRequest& request) {
  const auto windows = kit.windows();
  if (windows.empty()) return {};
  return windows.front()->file_dialog(request);
}

}  // namespace

std::string DesktopApi::choose_folder() const {
  const auto chosen = ask(*kit_, request(DialogKind::folder, false, {}));
  return chosen.empty() ? std::string() : chosen.front();
}

std::vector<std::string> DesktopApi::choose_files() const {
  return ask(*kit_, request(DialogKind::open, true, {std::string(AUDIO_FILE_TYPES)}));
}

std::string DesktopApi::choose_rekordbox_db() const {
  const auto chosen = ask(*kit_, request(DialogKind::open, false, {std::string(REKORDBOX_DB_FILE_TYPES)}));
  return chosen.empty() ? std::string() : chosen.front();
}

}  // namespace desktop
