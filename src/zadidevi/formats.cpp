/*
 * Locates Serato folders and rekordbox stick roots on disk, turns a file's location into a path
 * relative to a folder, and holds the process-wide table of format hooks. The finders probe for
 * database files and throw NotFound when none turns up, while stick_path answers nothing instead
 * of throwing. The two hook functions reach the table only under its mutex.
 */
#include "zadidevi/formats.hpp"

#include <mutex>
#include <system_error>

#include "base/fsutil.hpp"
#include "zadidevi/detect.hpp"
#include "zadidevi/errors.hpp"

namespace zadidevi {

namespace fs = std::filesystem;

namespace {

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}

// Being built on first use, the table does not depend on the order in which static objects of
// other source files are initialised.
FormatHooks& hooks_table() {
  static FormatHooks table;
  return table;
}

using base::fsutil::is_file;

}  // namespace

void quiet(const std::string&) {}

std::string_view to_string(OneLibraryMode mode) {
  switch (mode) {
    case OneLibraryMode::ON:
      return "on";
    case OneLibraryMode::OFF:
      return "off";
    default:
      return "auto";
  }
}

fs::path find_serato_dir(const fs::path& path) {
  if (path.filename() == DATABASE_FILE && is_file(path)) return path.parent_path();
  if (is_file(path / DATABASE_FILE)) return path;
  if (is_file(path / kSeratoFolder / DATABASE_FILE)) return path / kSeratoFolder;
  throw NotFound("no Serato '" + std::string(DATABASE_FILE) + "' found at " + path.string());
}

fs::path find_stick_root(const fs::path& path) {
  const fs::path start = base::fsutil::real_path(path);
  for (fs::path cur = start;; cur = cur.parent_path()) {
    for (auto folder : kStickFolders)
      for (auto db : kStickDatabases)
        if (is_file(cur / folder / kRekordboxFolder / db)) return cur;
    // The file-system root is its own parent, so the climb ends here once the root itself has been
    // probed.
    if (cur == cur.parent_path() || cur.empty()) break;
  }
  throw NotFound("no PIONEER/rekordbox/export.pdb at or above " + start.string());
}

std::optional<std::string> stick_path(const fs::path& file, const fs::path& folder) {
  try {
    const fs::path f = base::fsutil::real_path(file), root = base::fsutil::real_path(folder);
    auto fi = f.begin();
    // Whole components are compared, so /media/usb2/a.mp3 does not count as below /media/usb.
    for (auto ri = root.begin(); ri != root.end(); ++ri, ++fi) {
      if (ri->empty()) continue;  // a trailing separator of the folder
      if (fi == f.end() || *fi != *ri) return std::nullopt;
    }
    std::string out;
    for (; fi != f.end(); ++fi) {
      out += '/';
      out += fi->string();
    }
    // Nothing is left over when the file is the folder itself.
    return out.empty() ? std::optional<std::string>() : out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

FormatHooks format_hooks() {
  std::lock_guard lock(hooks_mutex());
  return hooks_table();
}

void set_format_hooks(FormatHooks hooks) {
  std::lock_guard lock(hooks_mutex());
  hooks_table() = std::move(hooks);
}

}  // namespace zadidevi
