// Facts about a mounted volume, the Linux stand-in for macOS's `diskutil info`: whether a
// folder is a mount point, its file system, whether it is mounted read-only (both from
// the mount table) and whether its disk is removable (from /sys/block). Called by the
// desktop bridge's exporter_cle_usb before it lets an export write to a stick.
// Thread-safety: no state; the files are read afresh at each call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tessera::usbexport {

// Where the facts are read; tests point both at files of their own.
struct VolumeWorld {
  std::filesystem::path mount_table = "/proc/self/mounts";
  std::filesystem::path sys_block = "/sys/block";
};

struct VolumeFacts {
  std::filesystem::path mount_point;
  std::string device;        // as the mount table names it ("/dev/sdb1")
  std::string fstype;        // as the mount table names it ("vfat", "exfat", "ext4"...)
  bool read_only = false;    // "ro" among the mount options
  bool removable = false;    // the disk's /sys/block/<disk>/removable is 1, or it hangs on a USB bus
  bool operator==(const VolumeFacts&) const = default;
};

// The facts of the volume mounted exactly at `mount_point` (the last mount there wins, as
// it hides the earlier ones); nothing when no volume is mounted there. Throws
// std::system_error when the mount table cannot be read (the answer would be a guess).
std::optional<VolumeFacts> volume_facts(const std::filesystem::path& mount_point, const VolumeWorld& world = {});

// Whether the players can read the file system: FAT (Linux calls it "vfat" or "msdos")
// or exFAT.
bool player_file_system(const std::string& fstype);

}  // namespace tessera::usbexport
