// The facts of a mounted volume, read from a mount table and a /sys/block tree the tests
// write.
#include "tessera/usbexport/volumes.hpp"

#include <gtest/gtest.h>

#include <system_error>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace usbexport = tessera::usbexport;
using testing_support::TempDir;
using testing_support::write_file;

struct FakeSystem {
  TempDir dir;
  // Built from dir, which therefore has to be declared before it.
  usbexport::VolumeWorld world{dir / "mounts", dir / "sys" / "block"};

  FakeSystem() {
    // Spaces and non-ASCII bytes are written as octal escapes: \303\211 is the UTF-8 form of É and
    // \040 a space, giving "CLÉ USB". TWICE is mounted two times, and the last line has too few
    // fields to describe a mount.
    write_file(world.mount_table,
               "/dev/nvme0n1p2 / ext4 rw,relatime 0 0\n"
               "/dev/sdb1 /media/dj/CL\\303\\211\\040USB vfat rw,nosuid,nodev,uid=1000 0 0\n"
               "/dev/sdc1 /media/dj/LOCKED exfat ro,nosuid 0 0\n"
               "/dev/sdd1 /media/dj/CARD vfat rw 0 0\n"
               "/dev/nvme0n1p3 /media/dj/DATA vfat rw 0 0\n"
               "/dev/sdb1 /media/dj/TWICE ext4 rw 0 0\n"
               "/dev/sdc1 /media/dj/TWICE exfat rw 0 0\n"
               "short line\n");
    write_file(world.sys_block / "sdb" / "removable", "1\n");
    // The partition's folder inside the disk's folder is what links sdb1 to sdb, whose removable
    // flag then applies.
    fs::create_directories(world.sys_block / "sdb" / "sdb1");
    write_file(world.sys_block / "sdc" / "removable", "1\n");
    fs::create_directories(world.sys_block / "sdc" / "sdc1");
    write_file(world.sys_block / "nvme0n1" / "removable", "0\n");
    fs::create_directories(world.sys_block / "nvme0n1" / "nvme0n1p3");
    // A card reader that calls itself fixed, on a USB bus.
    write_file(dir / "devices" / "pci0000:00" / "usb2" / "2-1" / "block" / "sdd" / "removable", "0\n");
    fs::create_directories(dir / "devices" / "pci0000:00" / "usb2" / "2-1" / "block" / "sdd" / "sdd1");
    // The link resolves to a path containing usb2. That is how CARD is expected to be removable
    // although its own flag says 0.
    fs::create_directory_symlink(dir / "devices" / "pci0000:00" / "usb2" / "2-1" / "block" / "sdd",
                                 world.sys_block / "sdd");
  }
};

// A trailing slash does not matter, the later of two mounts on one point wins, and a folder above
// or below a mount point gives no facts.
TEST(VolumeFacts, ReadsTheMountTableAndTheDisksRemovableFlag) {
  FakeSystem sys;
  struct Case {
    fs::path mount_point;
    std::optional<usbexport::VolumeFacts> expected;
  };
  const std::vector<Case> cases = {
      {"/media/dj/CLÉ USB", usbexport::VolumeFacts{"/media/dj/CLÉ USB", "/dev/sdb1", "vfat", false, true}},
      {"/media/dj/CLÉ USB/", usbexport::VolumeFacts{"/media/dj/CLÉ USB", "/dev/sdb1", "vfat", false, true}},
      {"/media/dj/LOCKED", usbexport::VolumeFacts{"/media/dj/LOCKED", "/dev/sdc1", "exfat", true, true}},
      {"/media/dj/CARD", usbexport::VolumeFacts{"/media/dj/CARD", "/dev/sdd1", "vfat", false, true}},
      {"/media/dj/DATA", usbexport::VolumeFacts{"/media/dj/DATA", "/dev/nvme0n1p3", "vfat", false, false}},
      {"/media/dj/TWICE", usbexport::VolumeFacts{"/media/dj/TWICE", "/dev/sdc1", "exfat", false, true}},
      {"/media/dj", std::nullopt},
      {"/media/dj/CLÉ USB/Music", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(usbexport::volume_facts(c.mount_point, sys.world), c.expected) << c.mount_point;
}

// The system's own mount table, read as it stands: /proc is always mounted, as "proc".
TEST(VolumeFacts, TheSystemsMountTableIsRead) {
  // Called without a world, so the real system paths are used.
  const auto proc = usbexport::volume_facts("/proc");
  ASSERT_TRUE(proc.has_value());
  EXPECT_EQ(proc->fstype, "proc");
  EXPECT_FALSE(proc->removable);
  // The folder exists but is not itself a mount point, so existence alone is not enough.
  EXPECT_FALSE(usbexport::volume_facts("/proc/self").has_value());
}

TEST(VolumeFacts, AnUnreadableMountTableIsAnError) {
  FakeSystem sys;
  sys.world.mount_table = sys.dir / "no-such-table";
  // An exception keeps a table that cannot be read apart from a path that is not mounted, which
  // gives an empty result.
  EXPECT_THROW(usbexport::volume_facts("/media/dj/CARD", sys.world), std::system_error);
}

TEST(VolumeFacts, PlayersReadFatAndExfatOnly) {
  for (const char* fs_type : {"vfat", "msdos", "exfat"}) EXPECT_TRUE(usbexport::player_file_system(fs_type));
  // Other names are refused, including close ones such as ntfs3 and the empty string, so an
  // unknown type is never taken as readable.
  for (const char* fs_type : {"ntfs", "ntfs3", "fuseblk", "ext4", "hfsplus", "apfs", ""}) {
    EXPECT_FALSE(usbexport::player_file_system(fs_type)) << fs_type;
  }
}

}  // namespace
