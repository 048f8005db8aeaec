// The drives on which the toolkit can find or put a DJ library (USB sticks for Pioneer DJ
// players in practice): their folders, sizes, writability, the libraries at their top and
// advice on their file systems; the processes that hold a drive. The mount table and the
// process list are read afresh at every call; nothing is kept.
// Nothing here raises for a missing or unreadable file: it counts as "not there". Only a
// failure of the process list itself reaches the caller of drive_users.
// Thread-safety: no state; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zadidevi/detect.hpp"
#include "zadidevi/system_facts.hpp"

namespace zadidevi::devices {

// Roots below which drives are sought when USB_ROOTS is unset or empty.
inline constexpr std::array<std::string_view, 4> DEFAULT_ROOTS{"/media", "/run/media", "/mnt", "/Volumes"};
inline constexpr std::string_view kMountsFile = "/proc/self/mounts";
// Programs whose running process is always reported as holding a drive.
inline constexpr std::array<std::string_view, 2> DJ_PROGRAMS{"rekordbox", "serato"};

struct Drive {
  std::string path;   // normal form, no trailing separator
  std::string label;  // last component, or the root
  std::string fstype; // lower-cased; empty when unknown
  std::string device;
  std::int64_t total_bytes = 0;
  std::int64_t free_bytes = 0;
  bool writable = false;
  std::vector<LibraryEntry> libraries;
  std::vector<std::string> notes;

  // The nine fields as a map, in declaration order.
  nlohmann::ordered_json as_dict() const;
  bool operator==(const Drive&) const = default;
};

// The roots: USB_ROOTS split at ":" (empty items dropped), or DEFAULT_ROOTS when unset or empty.
std::vector<std::filesystem::path> usb_roots();

// The drives below `roots` (usb_roots() when absent): mount-table entries strictly below a
// root, then folders one or two levels below a root that hold a library; without a mount
// table, the partitions `facts` lists under "/Volumes/". Sorted by path (code points).
std::vector<Drive> list_drives(const std::optional<std::vector<std::filesystem::path>>& roots = std::nullopt,
                               const std::filesystem::path& mounts_file = std::filesystem::path(kMountsFile),
                               const SystemFacts& facts = system_facts());

// One drive's facts and advice notes.
Drive drive(const std::filesystem::path& path, std::string_view fstype = "", std::string_view device = "");

struct MountLine {
  std::string device;
  std::filesystem::path mountpoint;
  std::string fstype;
};
// The usable lines of a mount table (at least three fields), in file order, device and
// mount point unescaped (base::mount_table::unescape); empty when the file cannot be read.
std::vector<MountLine> mounts(const std::filesystem::path& mounts_file);
// The partitions mounted under "/Volumes/" that exist as folders.
std::vector<Drive> native_drives(const SystemFacts& facts = system_facts());

// The rekordbox export and the Serato library at the top of `path`, rekordbox first.
std::vector<LibraryEntry> libraries(const std::filesystem::path& path);

// The processes that use the drive mounted at `root`, as readable lines ("rekordbox
// (running), process 12", "cp (has Music/a.mp3 open), process 40"), by process id. On a
// host with a /proc folder (`proc_root`) it is read there; elsewhere `facts` is asked.
std::vector<std::string> drive_users(const std::filesystem::path& root,
                                     const std::filesystem::path& proc_root = "/proc",
                                     const SystemFacts& facts = system_facts());

}  // namespace zadidevi::devices
