// The mount table's escapes decoded as bytes, by the one decoder that the toolkit's drive
// list and the stick export's volume checks share: a stick named "Clé" with a space.
#include "base/mount_table.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"
#include "tessera/usbexport/volumes.hpp"
#include "zadidevi/devices.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

TEST(MountTableEscapes, OctalEscapesAreBytes) {
  const struct {
    std::string field, bytes;
  } cases[] = {
      {"/media/dj/Cl\\303\\251\\040USB", "/media/dj/Cl\xC3\xA9 USB"},  // "Clé USB" in UTF-8
      {"/media/a\\040b", "/media/a b"},
      {"\\011\\012\\134", "\t\n\\"},
      {"\\000x", std::string("\0x", 2)},
      {"\\377", "\xFF"},
      // Not escapes the kernel writes: copied as they stand.
      {"\\400", "\\400"},
      {"\\777", "\\777"},
      {"\\08a", "\\08a"},
      {"\\89", "\\89"},
      {"end\\04", "end\\04"},
      {"\\", "\\"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::mount_table::unescape(c.field), c.bytes) << c.field;
}

TEST(MountTableEscapes, TheDriveListAndTheVolumeChecksReadTheSameMountPoint) {
  TempDir dir;
  const std::string point = "/media/dj/Cl\xC3\xA9 USB";
  write_file(dir / "mounts", "/dev/sdb1 /media/dj/Cl\\303\\251\\040USB vfat rw,relatime 0 0\n");
  const auto lines = zadidevi::devices::mounts(dir / "mounts");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].mountpoint.string(), point);
  EXPECT_EQ(lines[0].device, "/dev/sdb1");

  const auto facts =
      tessera::usbexport::volume_facts(point, {.mount_table = dir / "mounts", .sys_block = dir / "none"});
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->mount_point.string(), point);
  EXPECT_EQ(facts->fstype, "vfat");
}

}  // namespace
