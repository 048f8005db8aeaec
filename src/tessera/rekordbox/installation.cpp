#include "tessera/rekordbox/installation.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <system_error>

#include "base/fsutil.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::rekordbox {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPlaylistsFile = "masterPlaylists6.xml";
constexpr std::string_view kShareFolder = "share";
constexpr std::string_view kSettingsFile = "rekordbox3.settings";
constexpr std::string_view kSettingsFolder = "rekordbox6";
constexpr std::string_view kWineDrive = "drive_c";
constexpr std::string_view kDevices = "dosdevices";

// Names as Windows compares them: equal once each letter is upper-cased.
bool same_name(std::string_view a, std::string_view b) { return base::text::upper(a) == base::text::upper(b); }

// `path` made absolute and lexically normal, without a trailing separator.
fs::path normal_absolute(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  if (ec) out = path;
  out = out.lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The prefix above the nearest drive_c folder holding `folder`, or nothing.
fs::path enclosing_prefix(const fs::path& folder) {
  for (fs::path p = folder; p.has_relative_path(); p = p.parent_path()) {
    if (same_name(p.filename().string(), kWineDrive)) return p.parent_path();
  }
  return {};
}

// Whether `name` is a drive link's name in dosdevices: a letter and a colon, either case.
bool drive_link_name(std::string_view name) {
  if (name.size() != 2 || name[1] != ':') return false;
  const char letter = name[0];
  return (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
}

// The prefix whose "dosdevices/<letter>:" `folder` goes through, or nothing: a library
// pinned through the prefix's own link to its drive.
fs::path prefix_through_devices(const fs::path& folder) {
  fs::path before;
  for (auto it = folder.begin(); it != folder.end(); ++it) {
    const auto next = std::next(it);
    if (it->string() == kDevices && next != folder.end() && drive_link_name(next->string())) return before;
    before /= *it;
  }
  return {};
}

// The first prefix with a drive whose folder holds `folder`; "/" (Wine's z:) holds every
// file, so it marks nothing as the prefix's own.
fs::path prefix_linking(const fs::path& folder, const std::vector<fs::path>& known) {
  for (const fs::path& prefix : known) {
    for (const Drive& drive : wine_drives(prefix)) {
      if (drive.folder == drive.folder.root_path()) continue;
      if (base::fsutil::is_within(drive.folder, folder)) return prefix;
    }
  }
  return {};
}

// The prefix a library's folder belongs to (installation_of's order), or nothing.
fs::path prefix_of(const fs::path& folder, const std::function<std::vector<fs::path>()>& known) {
  if (fs::path prefix = enclosing_prefix(folder); !prefix.empty()) return prefix;
  if (fs::path prefix = prefix_through_devices(folder); !prefix.empty()) return prefix;
  const fs::path real = base::fsutil::real_path(folder);
  if (fs::path prefix = enclosing_prefix(real); !prefix.empty()) return prefix;
  return prefix_linking(real, known());
}

// The components of the absolute part of a drive path ("/users/dj/x", backslashes too):
// empty and "." parts dropped, ".." taking back the previous one but never the root.
std::vector<std::string> drive_components(std::string_view rest) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view part = rest.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

// The entry of `folder` whose name Windows takes for `name`: the smallest such name, or
// nothing when none (or the folder cannot be read).
std::optional<std::string> entry_named(const fs::path& folder, const std::string& name) {
  const std::string wanted = base::text::upper(name);
  std::optional<std::string> best;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string candidate = it->path().filename().string();
    if (base::text::upper(candidate) != wanted) continue;
    if (!best || candidate < *best) best = std::move(candidate);
  }
  return best;
}

}  // namespace

std::string joined_paths(const std::vector<fs::path>& paths) {
  std::string out;
  for (const auto& path : paths) {
    if (!out.empty()) out += " ; ";
    out += path.string();
  }
  return out;
}

std::vector<fs::path> wine_users(const fs::path& prefix) {
  std::vector<fs::path> users;
  std::error_code ec;
  for (fs::directory_iterator it(prefix / kWineDrive / "users", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type;
    if (it->is_directory(type)) users.push_back(it->path());
  }
  std::sort(users.begin(), users.end());
  if (users.size() > kMaxWineUsers) users.resize(kMaxWineUsers);
  return users;
}

std::vector<Drive> wine_drives(const fs::path& prefix) {
  const fs::path devices = prefix / kDevices;
  std::vector<fs::path> links;
  std::error_code ec;
  for (fs::directory_iterator it(devices, ec), end; !ec && it != end; it.increment(ec)) links.push_back(it->path());
  // Both spellings of one letter can stand in the folder: "C:" is taken before "c:"
  // whatever the directory's order.
  std::sort(links.begin(), links.end());
  std::vector<Drive> drives;
  for (const fs::path& link : links) {
    const std::string name = link.filename().string();
    if (!drive_link_name(name)) continue;
    const char letter = name[0];
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(link, link_ec);
    if (link_ec || target.empty()) continue;
    const char upper = static_cast<char>(letter >= 'a' ? letter - 'a' + 'A' : letter);
    drives.push_back({upper, normal_absolute(target.is_absolute() ? target : devices / target)});
  }
  std::stable_sort(drives.begin(), drives.end(), [](const Drive& a, const Drive& b) { return a.letter < b.letter; });
  drives.erase(std::unique(drives.begin(), drives.end(),
                           [](const Drive& a, const Drive& b) { return a.letter == b.letter; }),
               drives.end());
  return drives;
}

fs::path linked_file(const fs::path& path) {
  fs::path current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(current, ec)) || ec) return current;
    const fs::path target = fs::read_symlink(current, ec);
    if (ec || target.empty()) return current;
    // ".." in a relative target climbs from where the link's folder really is.
    current = target.is_absolute()
                  ? target
                  : base::fsutil::real_path(base::fsutil::parent_folder(current) / target.parent_path()) / target.filename();
  }
  return current;
}

namespace {

Installation make_installation(const fs::path& db, const std::function<std::vector<fs::path>()>& known_prefixes) {
  Installation out;
  // rekordbox writes the file a link names, and its list file and share folder lie beside
  // that file, not beside the link.
  out.database = linked_file(db);
  const fs::path folder = base::fsutil::parent_folder(out.database);
  out.playlists = folder / kPlaylistsFile;
  out.share = folder / kShareFolder;

  const fs::path where = normal_absolute(folder);
  out.wine_prefix = prefix_of(where, known_prefixes);
  if (!out.wine_prefix.empty()) out.drives = wine_drives(out.wine_prefix);

  // The settings belong to the rekordbox program rather than to the library: on macOS they
  // stay in the user's Application Support whatever folder the library was pinned to, and
  // rekordbox for Windows keeps them in the roaming folder of the prefix's user. A copy
  // beside master.db serves a library pinned in a folder of its own.
  std::vector<fs::path>& places = out.settings_places;
  const fs::path pioneer = where.parent_path();
  const bool shaped = same_name(where.filename().string(), "rekordbox") && same_name(pioneer.filename().string(), "Pioneer");
  if (shaped) {
    if (same_name(pioneer.parent_path().filename().string(), "Library")) {
      places.push_back(pioneer.parent_path() / "Application Support" / "Pioneer" / kSettingsFolder / kSettingsFile);
    } else {
      places.push_back(pioneer / kSettingsFolder / kSettingsFile);
    }
  }
  if (!out.wine_prefix.empty()) {
    if (!shaped) {
      for (const fs::path& user : wine_users(out.wine_prefix)) {
        places.push_back(user / "AppData" / "Roaming" / "Pioneer" / kSettingsFolder / kSettingsFile);
      }
    }
  } else {
    places.push_back(base::paths::home() / "Library" / "Application Support" / "Pioneer" / kSettingsFolder / kSettingsFile);
  }
  places.push_back(folder / kSettingsFile);
  // A library in the user's macOS folder names the user's macOS place twice: once is enough.
  for (auto it = places.begin(); it != places.end(); ++it) places.erase(std::remove(std::next(it), places.end(), *it), places.end());
  const auto found = std::find_if(places.begin(), places.end(), regular_file);
  out.settings = found != places.end() ? *found : places.front();
  return out;
}

}  // namespace

Installation installation_of(const fs::path& db, const std::vector<fs::path>& known_prefixes) {
  return make_installation(db, [&known_prefixes] { return known_prefixes; });
}

Installation installation_of(const fs::path& db) {
  // The prefixes are listed only for a library that no path ties to one.
  return make_installation(db, [] { return base::paths::wine_prefixes(); });
}

const Installation& INSTALLATION() {
  static const Installation installation = installation_of(REKORDBOX_DB());
  return installation;
}

bool drive_path(std::string_view stored) {
  return stored.size() >= 3 && drive_link_name(stored.substr(0, 2)) && (stored[2] == '/' || stored[2] == '\\');
}

bool windows_path(std::string_view stored) {
  return drive_path(stored) || stored.starts_with("\\\\");
}

std::string track_file(std::string_view stored, const Installation& installation) {
  // "\\?\C:\x" and "\\.\C:\x" name the file "C:\x" names.
  std::string_view windows = stored;
  const auto separator = [](char c) { return c == '/' || c == '\\'; };
  if (windows.size() >= 4 && separator(windows[0]) && separator(windows[1]) && (windows[2] == '?' || windows[2] == '.') &&
      separator(windows[3])) {
    windows.remove_prefix(4);
  }
  // "C:music\x.mp3" (and "C:" alone) is relative to the drive's current folder, which
  // only the program that stored it knew.
  if (installation.drives.empty() || !drive_path(windows)) return std::string(stored);
  const char letter = windows[0];
  const std::string_view rest = windows.substr(2);
  const char upper = static_cast<char>(letter >= 'a' ? letter - 'a' + 'A' : letter);
  const auto drive = std::find_if(installation.drives.begin(), installation.drives.end(),
                                  [upper](const Drive& d) { return d.letter == upper; });
  if (drive == installation.drives.end()) return std::string(stored);

  const std::vector<std::string> parts = drive_components(rest);
  fs::path exact = drive->folder;
  for (const auto& part : parts) exact /= part;
  if (present(exact)) return exact.string();
  // The library was written by a program for which "Music" and "music" are one folder.
  fs::path found = drive->folder;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (present(found / parts[i])) {
      found /= parts[i];
    } else if (const auto name = entry_named(found, parts[i])) {
      found /= *name;
    } else {
      for (std::size_t j = i; j < parts.size(); ++j) found /= parts[j];
      break;
    }
  }
  return found.string();
}

std::string file_key(std::string_view stored, const Installation& installation, bool look_at_disk) {
  const std::string file = track_file(stored, installation);
  // A NUL byte would cut the path short and make it another file.
  if (!file.starts_with('/') || file.find('\0') != std::string::npos) return "text:" + std::string(stored);
  struct stat st {};
  if (look_at_disk && ::stat(file.c_str(), &st) == 0) {
    return "file:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  return "path:" + normal_absolute(file).string();
}

bool program_opens(const fs::path& file, const Installation& installation) {
  return installation.wine_prefix.empty() || drive_path(stored_path(file, installation));
}

std::string unreachable_text(const fs::path& place, const Installation& installation) {
  return "Rekordbox sous Wine ne pourrait pas ouvrir " + place.string() + " : aucun lecteur du préfixe Wine " +
         installation.wine_prefix.string() +
         " n'y mène. Ajoute-lui un lecteur qui y mène (winecfg, onglet Lecteurs), ou range tes morceaux dans un "
         "dossier d'un de ses lecteurs, puis réessaie.";
}

std::string stored_path(const fs::path& file, const Installation& installation) {
  if (installation.drives.empty()) return file.string();
  const fs::path path = normal_absolute(file);
  const Drive* best = nullptr;
  std::size_t best_depth = 0;
  std::vector<std::string> best_rest;
  for (const Drive& drive : installation.drives) {
    auto p = path.begin();
    std::size_t depth = 0;
    bool inside = true;
    for (auto f = drive.folder.begin(); f != drive.folder.end(); ++f, ++p, ++depth) {
      if (p == path.end() || *p != *f) {
        inside = false;
        break;
      }
    }
    if (!inside || (best != nullptr && depth <= best_depth)) continue;
    best = &drive;
    best_depth = depth;
    best_rest.clear();
    for (; p != path.end(); ++p) best_rest.push_back(p->string());
  }
  if (best == nullptr) return file.string();
  std::string out{best->letter, ':'};
  for (const auto& part : best_rest) out += "/" + part;
  if (best_rest.empty()) out += "/";
  return out;
}

}  // namespace tessera::rekordbox
