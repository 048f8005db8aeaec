/*
 * Builds a description of each drive below a set of roots and, separately, names the processes
 * that hold one. list_drives gathers candidates in order: the mount table, or the partitions of
 * SystemFacts where that table does not exist, then folders found by wildcard. They meet in one
 * map keyed by path, which removes duplicates, lets the folder search skip what is already known
 * and gives the final order. drive fills in a Drive from the file system and calls libraries for
 * its contents. drive_users reads the proc folder and turns to SystemFacts only where there is
 * none, collecting its findings by process id.
 */
#include "zadidevi/devices.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/fsutil.hpp"
#include "base/mount_table.hpp"
#include "base/text.hpp"
#include "zadidevi/model.hpp"

namespace zadidevi::devices {
namespace fs = std::filesystem;

namespace {

// Mount types that list_drives passes over, matched as the mount table spells them. tmpfs is
// absent, so a tmpfs mount below a root is listed.
const std::set<std::string, std::less<>> kVirtual{"autofs", "binfmt_misc", "cgroup",  "cgroup2", "debugfs",
                                                  "devpts", "devtmpfs",    "fusectl", "mqueue",  "overlay",
                                                  "proc",   "pstore",      "securityfs", "sysfs", "tracefs"};
// Types that earn no file-system note in drive; matched after lower-casing.
const std::set<std::string, std::less<>> kOldPlayerOk{"fat", "fat32", "msdos", "vfat"};
constexpr std::string_view kPartitionPrefix = "/Volumes/";

constexpr std::string_view kNotWritable =
    "Not writable here: check USB_MOUNT_MODE and that the container runs as your user.";
constexpr std::string_view kNtfs =
    "NTFS: rekordbox won't write to it, macOS only reads it, and no player reads it. Use exFAT (laptop only) or FAT32.";
constexpr std::string_view kFuse =
    "A FUSE filesystem (often exFAT or NTFS): if it's NTFS, reformat it; exFAT is fine on a laptop, but "
    "CDJ-2000NXS2 and older players only read FAT32.";
constexpr std::string_view kExfat =
    "exFAT: fine on a laptop (DDJ-400/FLX4) and the CDJ-3000, but CDJ-2000NXS2 and older players only read FAT32.";
constexpr std::string_view kOtherTail =
    ": Windows and macOS laptops may not read it, and players only read FAT32 (the CDJ-3000 also reads exFAT).";

// The text of a path without a trailing separator (the root stays "/").
std::string normal_text(const fs::path& path) {
  // "." and ".." are removed by text alone: "/media/usb/../sd/" becomes "/media/sd/", and the loop
  // then drops the last "/".
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

using base::fsutil::is_folder;

// True when `ancestor` is a proper ancestor of `path`, component by component.
bool proper_ancestor(const fs::path& ancestor, const fs::path& path) {
  auto a = ancestor.lexically_normal();
  auto p = path.lexically_normal();
  std::vector<fs::path> ac, pc;
  // A trailing separator yields an empty last component; dropping it lets "/media/" count as an
  // ancestor of "/media/usb".
  for (const auto& c : a) if (!c.empty()) ac.push_back(c);
  for (const auto& c : p) if (!c.empty()) pc.push_back(c);
  if (pc.size() <= ac.size()) return false;
  return std::equal(ac.begin(), ac.end(), pc.begin());
}

bool at_or_below(const fs::path& ancestor, const fs::path& path) {
  return ancestor.lexically_normal() == path.lexically_normal() || proper_ancestor(ancestor, path);
}

// Folder entries matching "*" (depth 1) or "*/*" (depth 2), sorted by path. Names with a
// leading dot are kept: whether a folder is hidden is is_hidden's call (".mixxx" is not).
// Throws std::filesystem_error when a listing fails.
std::vector<fs::path> wildcard(const fs::path& root, int depth) {
  std::vector<fs::path> level{root};
  for (int d = 0; d < depth; ++d) {
    std::vector<fs::path> next;
    for (const auto& folder : level) {
      // The root is listed unchecked, so a missing root throws; below it, plain files are passed
      // over. Each pass replaces the level, so depth 2 returns second-level entries only.
      if (d > 0 && !is_folder(folder)) continue;
      for (const auto& entry : fs::directory_iterator(folder)) {
        next.push_back(entry.path());
      }
    }
    level = std::move(next);
  }
  std::sort(level.begin(), level.end(), [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
  return level;
}

// A name matches when it contains one of DJ_PROGRAMS in any letter case, so "rekordboxAgent"
// counts too. The entries of DJ_PROGRAMS must stay lower-case for this.
bool contains_dj_program(const std::string& name) {
  const std::string lowered = base::text::lower(name);
  for (auto program : DJ_PROGRAMS) {
    if (lowered.find(program) != std::string::npos) return true;
  }
  return false;
}

// For root "/media/usb", "/media/usb/Music/a.mp3" gives "Music/a.mp3" and the root itself gives
// ".".
std::string relative_text(const fs::path& target, const fs::path& root) {
  const fs::path rel = target.lexically_normal().lexically_relative(root.lexically_normal());
  const std::string text = rel.generic_string();
  return text.empty() ? "." : text;
}

}  // namespace

nlohmann::ordered_json Drive::as_dict() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["path"] = path;
  out["label"] = label;
  out["fstype"] = fstype;
  out["device"] = device;
  out["total_bytes"] = total_bytes;
  out["free_bytes"] = free_bytes;
  out["writable"] = writable;
  auto libs = nlohmann::ordered_json::array();
  for (const auto& entry : libraries) {
    nlohmann::ordered_json one = nlohmann::ordered_json::object();
    for (const auto& [key, value] : entry) one[key] = value;
    libs.push_back(std::move(one));
  }
  out["libraries"] = std::move(libs);
  out["notes"] = notes;
  return out;
}

std::vector<fs::path> usb_roots() {
  const char* value = std::getenv("USB_ROOTS");
  std::vector<fs::path> roots;
  if (value && *value) {
    // A value of ":" alone leaves no roots at all; the defaults apply only to an unset or empty
    // variable.
    std::string_view rest(value);
    while (true) {
      const std::size_t colon = rest.find(':');
      const std::string_view item = rest.substr(0, colon);
      if (!item.empty()) roots.emplace_back(std::string(item));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  } else {
    for (auto root : DEFAULT_ROOTS) roots.emplace_back(std::string(root));
  }
  return roots;
}

std::vector<MountLine> mounts(const fs::path& mounts_file) {
  std::ifstream in(mounts_file);
  if (!in || is_folder(mounts_file)) return {};
  std::vector<MountLine> lines;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string device, mountpoint, fstype;
    if (!(fields >> device >> mountpoint >> fstype)) continue;
    // Unescaping comes after the split: the table writes a space as "\040", and decoding it
    // earlier would break such a mount point into two fields.
    lines.push_back(MountLine{base::mount_table::unescape(device),
                              fs::path(base::mount_table::unescape(mountpoint)), fstype});
  }
  return lines;
}

Drive drive(const fs::path& path, std::string_view fstype, std::string_view device) {
  Drive d;
  d.path = normal_text(path);
  const fs::path normal(d.path);
  d.label = normal.has_filename() ? normal.filename().string() : normal.root_path().string();
  if (d.label.empty()) d.label = d.path;
  d.fstype = base::text::lower(fstype);
  d.device = std::string(device);
  struct statvfs st {};
  // When the query fails both sizes keep their default 0, and the drive is still reported.
  if (::statvfs(d.path.c_str(), &st) == 0) {
    // statvfs counts blocks in units of f_frsize, so 1000 blocks of 4096 bytes give 4096000. The
    // casts come before the product so that it is computed in 64 bits.
    d.total_bytes = static_cast<std::int64_t>(st.f_blocks) * static_cast<std::int64_t>(st.f_frsize);
    // f_bavail is the space open to ordinary users, without the blocks reserved for root.
    d.free_bytes = static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
  }
  d.writable = ::access(d.path.c_str(), W_OK) == 0;
  d.libraries = libraries(path);
  if (!d.writable) d.notes.emplace_back(kNotWritable);
  const std::string& t = d.fstype;
  // At most one file-system note is added: ext4 gets "Formatted ext4" with the general tail, while
  // FAT types, tmpfs and an empty type get none.
  if (t == "ntfs" || t == "ntfs3") {
    d.notes.emplace_back(kNtfs);
  } else if (t == "fuseblk") {
    d.notes.emplace_back(kFuse);
  } else if (t == "exfat") {
    d.notes.emplace_back(kExfat);
  } else if (!t.empty() && !kOldPlayerOk.count(t) && t != "tmpfs") {
    d.notes.push_back("Formatted " + t + std::string(kOtherTail));
  }
  return d;
}

std::vector<Drive> native_drives(const SystemFacts& facts) {
  std::vector<Drive> drives;
  if (!facts.available()) return drives;
  for (const auto& partition : facts.partitions()) {
    if (partition.mountpoint.rfind(kPartitionPrefix, 0) != 0) continue;
    if (!is_folder(partition.mountpoint)) continue;
    drives.push_back(drive(partition.mountpoint, partition.fstype, partition.device));
  }
  return drives;
}

std::vector<Drive> list_drives(const std::optional<std::vector<fs::path>>& given, const fs::path& mounts_file,
                               const SystemFacts& facts) {
  std::vector<fs::path> roots;
  for (const auto& root : given ? *given : usb_roots()) {
    std::error_code ec;
    // Links are resolved so that the roots can be compared with the mount points, which the kernel
    // lists as real paths. A root that cannot be resolved drops out.
    const fs::path resolved = fs::canonical(fs::absolute(root, ec), ec);
    if (!ec && fs::exists(resolved, ec)) roots.push_back(resolved);
  }

  std::map<std::string, Drive> drives;
  std::error_code ec;
  if (!fs::exists(mounts_file, ec)) {
    for (auto& d : native_drives(facts)) drives[d.path] = std::move(d);
  }
  for (const auto& m : mounts(mounts_file)) {
    if (kVirtual.count(m.fstype)) continue;
    const bool below_root =
        std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) { return proper_ancestor(r, m.mountpoint); });
    if (!below_root || !is_folder(m.mountpoint)) continue;
    Drive d = drive(m.mountpoint, m.fstype, m.device);
    // A later line for the same mount point replaces the earlier one, as the later mount covers
    // the folder.
    drives[d.path] = std::move(d);
  }
  for (const auto& root : roots) {
    // Depth 1 goes first, so that a library folder found there rules out its subfolders at depth
    // 2: once "/media/usb" is known, "/media/usb/backup" is inside it.
    for (int depth : {1, 2}) {
      std::vector<fs::path> candidates;
      try {
        candidates = wildcard(root, depth);
      } catch (const fs::filesystem_error&) {
        continue;
      }
      for (const auto& candidate : candidates) {
        const std::string text = candidate.string();
        if (drives.count(text) || !is_folder(candidate) || is_hidden(candidate, root)) continue;
        const bool inside = std::any_of(drives.begin(), drives.end(), [&](const auto& kv) {
          // The size test keeps the index valid, and the "/" test keeps "/media/usb2" from
          // counting as inside "/media/usb".
          return text.size() > kv.first.size() && text.compare(0, kv.first.size(), kv.first) == 0 &&
                 text[kv.first.size()] == '/';
        });
        if (inside || libraries(candidate).empty()) continue;
        // No type or device is passed for a folder found this way, so it gets no file-system note.
        drives[text] = drive(candidate);
      }
    }
  }
  std::vector<Drive> out;
  out.reserve(drives.size());
  for (auto& [key, d] : drives) out.push_back(std::move(d));
  return out;
}

std::vector<LibraryEntry> libraries(const fs::path& given) {
  // Entries name the folder in the drive's own text form ("/media/usb", not "/media/usb/").
  const fs::path path(normal_text(given));
  std::vector<LibraryEntry> found;
  for (auto folder : kStickFolders) {
    const fs::path base = path / std::string(folder) / std::string(kRekordboxFolder);
    bool hit = false;
    for (auto db : kStickDatabases) hit = hit || base::fsutil::is_file(base / std::string(db));
    if (hit) {
      LibraryEntry entry;
      entry["format"] = std::string(to_string(Format::REKORDBOX_USB));
      entry["path"] = path.string();
      found.push_back(std::move(entry));
      break;
    }
  }
  if (base::fsutil::is_file(path / std::string(kSeratoFolder) / std::string(kSeratoDatabase))) {
    LibraryEntry entry;
    entry["format"] = std::string(to_string(Format::SERATO));
    entry["path"] = (path / std::string(kSeratoFolder)).string();
    // The drive itself, without the prefix test of zadidevi::serato_root: "/srv/usb" stays
    // "/srv/usb" here, where that function gives "/".
    entry["serato_root"] = path.string();
    found.push_back(std::move(entry));
  }
  return found;
}

std::vector<std::string> drive_users(const fs::path& root_given, const fs::path& proc_root,
                                     const SystemFacts& facts) {
  std::error_code ec;
  // weakly_canonical resolves links as far as the path exists, because the link targets under
  // /proc are resolved paths too.
  const fs::path root = fs::weakly_canonical(fs::absolute(root_given), ec);
  std::map<long, std::string> found;
  const long self = static_cast<long>(::getpid());

  if (is_folder(proc_root)) {
    // A failure to list /proc itself reaches the caller.
    for (const auto& entry : fs::directory_iterator(proc_root)) {
      const auto id = proc_pid(entry.path());
      if (!id || *id == self) continue;
      const long pid = *id;
      const auto comm = proc_comm(entry.path());
      if (!comm) continue;
      const std::string& name = *comm;
      if (contains_dj_program(name)) {
        found.emplace(pid, name + " (running)");
        continue;
      }
      // The working directory goes first: a shell standing in the drive's root is reported as
      // having "." open, even if it holds no file there.
      std::vector<fs::path> links{entry.path() / "cwd"};
      std::error_code list_ec;
      fs::directory_iterator fds(entry.path() / "fd", list_ec);
      // A process that ends while its descriptors are listed is passed over, not raised.
      for (; !list_ec && fds != fs::directory_iterator(); fds.increment(list_ec)) links.push_back(fds->path());
      // This also covers processes whose descriptors may not be listed; their working directory is
      // then not looked at either.
      if (list_ec) continue;
      for (const auto& link : links) {
        std::error_code link_ec;
        // Descriptors of sockets and pipes read as text such as "pipe:[4711]", a relative path
        // that cannot lie below an absolute root.
        const fs::path target = fs::read_symlink(link, link_ec);
        if (link_ec) continue;
        if (at_or_below(root, target)) {
          found.emplace(pid, name + " (has " + relative_text(target, root) + " open)");
          break;
        }
      }
    }
  } else {
    if (!facts.available()) return {};
    for (const auto& process : facts.processes()) {
      // "?" takes the place of an absent or empty name, so that the process can still be reported
      // by its open files.
      const std::string name = process.name && !process.name->empty() ? *process.name : "?";
      if (process.pid == self) continue;
      if (contains_dj_program(name)) {
        found.emplace(process.pid, name + " (running)");
        continue;
      }
      std::vector<fs::path> files;
      try {
        // A process that denies access or has just ended is passed over; other failures reach the
        // caller.
        files = facts.open_files(process.pid);
      } catch (const AccessDenied&) {
        continue;
      } catch (const NoSuchProcess&) {
        continue;
      }
      for (const auto& file : files) {
        if (proper_ancestor(root, file)) {
          found.emplace(process.pid, name + " (has " + relative_text(file, root) + " open)");
          break;
        }
      }
    }
  }
  std::vector<std::string> lines;
  for (const auto& [pid, text] : found) lines.push_back(text + ", process " + std::to_string(pid));
  return lines;
}

}  // namespace zadidevi::devices
