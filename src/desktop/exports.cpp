// The file exports of DesktopApi: the studio set as M3U8 and the catalogue's tracklists,
// saved where the user chooses in the save dialog.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "desktop/constants.hpp"
#include "desktop/desktop_api.hpp"
#include "tessera/studio/studio.hpp"

namespace desktop {
namespace {

using nlohmann::json;


// Creates its files with mode 0600, readable and writable by the owner alone. O_EXCL makes the
// creation fail when the path already exists, so an existing file or link is never written
// through.
struct OwnerOnlyOps final : base::fsutil::FileOps {
  void write_new(const std::filesystem::path& path, std::string_view data) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
    std::size_t done = 0;
    // A write may take only part of the data, so the loop goes on from `done`; one interrupted by
    // a signal is tried again.
    while (done < data.size()) {
      const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Kept before close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "cannot write " + path.string());
      }
      done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot close " + path.string());
  }
};

// UTF-8 bytes of the form 10xxxxxx follow the first byte of a character: in "é" (C3 A9), A9 is one
// and C3 is not.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts code points by their first bytes, so "été" is 3 although it takes 5 bytes.
std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text)
    if (!is_continuation(c)) ++n;
  return n;
}

// Cuts only where a character starts, so none is split: with count 2, "été" stops at byte 3, the
// start of the last "é", and gives "ét". A shorter text comes back whole.
std::string first_chars(const std::string& text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

// The last path component of `nom` (a trailing "/" ignored), stripped of white space.
std::string base_name(const json& nom) {
  std::string text = base::jsontext::text_or_json(nom);
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (const auto slash = text.rfind('/'); slash != std::string::npos) text.erase(0, slash + 1);
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// The save dialog of the main window. Nothing when the user cancels.
std::optional<std::filesystem::path> ask_target(const WindowKit& kit, std::string suggested, std::string filter) {
  const auto windows = kit.windows();
  // An exception rather than an empty answer, which callers read as a cancelled dialog.
  if (windows.empty()) throw std::runtime_error("Aucune fenêtre ouverte pour choisir où enregistrer.");
  DialogRequest request;
  request.kind = DialogKind::save;
  request.save_filename = std::move(suggested);
  request.file_types = {std::move(filter)};
  const auto chosen = windows.front()->file_dialog(request);
  if (chosen.empty() || chosen.front().empty()) return std::nullopt;
  return std::filesystem::path(chosen.front());
}

// Points into TRACKLIST_FORMATS, so the caller owns nothing; null for an unknown key or a value
// that is not a string. The match is exact, case included.
const TracklistFormat* tracklist_format(const json& format) {
  if (!format.is_string()) return nullptr;
  const auto& key = format.get_ref<const std::string&>();
  for (const auto& f : TRACKLIST_FORMATS)
    if (f.key == key) return &f;
  return nullptr;
}

// Both exports are flushed before the rename: a tracklist is the user's work as much as a set.
constexpr base::fsutil::AtomicOptions kExportWrite{
    .durable = true, .create_parents = false, .remove_temp_on_failure = true};

}  // namespace

base::fsutil::FileOps& owner_only_ops() {
  static OwnerOnlyOps ops;
  return ops;
}

std::string suggested_set_file(const json& nom) {
  auto name = base_name(nom);
  if (name.empty()) name = DEFAULT_SET_NAME;
  return name + ".m3u8";
}

std::string suggested_tracklist_file(const json& nom, std::string_view format_key) {
  auto name = base_name(nom);
  // base_name has already removed the slashes; "Set 12:30" becomes "Set 12-30".
  for (auto& c : name)
    if (c == ':') c = '-';
  // The limit applies to the name alone; the dot and the extension come on top of it.
  name = first_chars(name, TRACKLIST_NAME_MAX_CHARS);
  if (name.empty()) name = DEFAULT_TRACKLIST_NAME;
  return name + "." + std::string(format_key);
}

json DesktopApi::enregistrer_m3u_studio(const json& token, const json& nom) const {
  try {
    // The set is built before the dialog opens, so a refused token is answered without asking for
    // a place.
    const std::string bytes = m3u_(base::jsontext::text_or_json(token));
    const auto target = ask_target(*kit_, suggested_set_file(nom), std::string(M3U8_FILE_TYPES));
    if (!target) return {{"saved", false}};
    base::fsutil::write_atomically(*target, bytes, kExportWrite, *file_ops_);
    return {{"saved", true}};
  } catch (const tessera::studio::Invalid& e) {
    return {{"error", e.what()}};
  } catch (const std::system_error& e) {
    return {{"error", e.what()}};
  }
}

json DesktopApi::exporter_tracklist_catalogue(const json& nom, const json& format, const json& texte) const {
  const TracklistFormat* chosen = tracklist_format(format);
  // The order matters: get_ref throws on a value that is not a string, so the type is tested
  // first. The length is in characters, not bytes, and a text of exactly TRACKLIST_MAX_CHARS
  // passes.
  if (chosen == nullptr || !texte.is_string() || count_chars(texte.get_ref<const std::string&>()) > TRACKLIST_MAX_CHARS)
    return {{"error", INVALID_TRACKLIST}};
  const std::string filter = std::string(chosen->label) + " (*." + std::string(chosen->key) + ")";
  const auto target = ask_target(*kit_, suggested_tracklist_file(nom, chosen->key), filter);
  if (!target) return {{"annule", true}};
  try {
    base::fsutil::write_atomically(*target, texte.get_ref<const std::string&>(), kExportWrite, *file_ops_);
  } catch (const std::system_error& e) {
    return {{"error", e.what()}};
  }
  // Only the file's name goes back to the page, not its folder.
  return {{"fichier", target->filename().string()}};
}

}  // namespace desktop
