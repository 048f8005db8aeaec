/*
 * Scans the mount table for the volume mounted at a folder, then looks up that volume's device in
 * the sysfs block tree. Both the wanted path and each table entry are brought to one normal form
 * before they are compared. The disk lookup comes after the scan, so it runs once, for the mount
 * that won.
 */
#include "tessera/usbexport/volumes.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/mount_table.hpp"

namespace tessera::usbexport {

namespace fs = std::filesystem;

namespace {

// Compares whole items between commas, so "errors=remount-ro" does not count as "ro".
bool has_option(const std::string& options, std::string_view wanted) {
  std::string_view rest(options);
  while (true) {
    const auto comma = rest.find(',');
    if (rest.substr(0, comma) == wanted) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

// The /sys/block folder of the disk that holds `device`: the device itself when it is a
// whole disk, else the disk that lists it as a partition.
std::optional<fs::path> disk_folder(const std::string& device, const fs::path& sys_block) {
  std::error_code ec;
  fs::path node(device);
  if (const fs::path resolved = fs::canonical(node, ec); !ec) node = resolved;
  const fs::path name = node.filename();
  if (name.empty()) return std::nullopt;
  if (fs::exists(sys_block / name, ec)) return sys_block / name;
  // For "sdb1" there is no sdb1 folder at this level, but sdb/sdb1 exists, so the sdb folder is
  // returned; a listing error ends as not found.
  for (fs::directory_iterator it(sys_block, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code inner;
    if (fs::exists(it->path() / name, inner)) return it->path();
  }
  return std::nullopt;
}

bool removable_disk(const std::string& device, const fs::path& sys_block) {
  const auto disk = disk_folder(device, sys_block);
  if (!disk) return false;
  std::ifstream flag(*disk / "removable");
  std::string value;
  if (flag >> value && value == "1") return true;
  // USB disks that call themselves fixed (many card readers and SSDs) are still external.
  std::error_code ec;
  // Entries of /sys/block are links into the device tree, whose text names the buses on the way;
  // an entry that is no link answers false.
  const fs::path link = fs::read_symlink(*disk, ec);
  return !ec && link.string().find("/usb") != std::string::npos;
}

// The path's normal form without a trailing separator.
fs::path normal(const fs::path& path) {
  // "/media/x/" becomes "/media/x", while "/" has no relative part and stays as it is.
  fs::path out = path.lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

}  // namespace

bool player_file_system(const std::string& fstype) { return fstype == "vfat" || fstype == "msdos" || fstype == "exfat"; }

std::optional<VolumeFacts> volume_facts(const fs::path& mount_point, const VolumeWorld& world) {
  std::ifstream in(world.mount_table);
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), world.mount_table.string());
  const fs::path wanted = normal(mount_point);
  std::optional<VolumeFacts> found;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string device, point, fstype, options;
    if (!(fields >> device >> point >> fstype >> options)) continue;
    if (normal(base::mount_table::unescape(point)) != wanted) continue;
    found = VolumeFacts{wanted, base::mount_table::unescape(device), fstype, has_option(options, "ro"), false};
  }
  // getline stops on a read error just as it does at the end, so without this check a half-read
  // table would pass for a whole one.
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), world.mount_table.string());
  if (found) found->removable = removable_disk(found->device, world.sys_block);
  return found;
}

}  // namespace tessera::usbexport
