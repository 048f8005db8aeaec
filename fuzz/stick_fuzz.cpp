// Feeds arbitrary bytes to the stick reader as the stick-state route uses it: the bytes
// become a stick's export.pdb, `read` walks every table it needs through the parser (which
// stands on the device-database reader), and `compare` sets the result against an empty
// collection. No input may crash, hang or read outside its buffer; only errors (the
// parser's, the reader's, the system's) may leave.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "tessera/usbexport/compare.hpp"
#include "tessera/usbexport/stick.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& stick_root() {
  static const fs::path root = [] {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path folder = base / ("stick-fuzz-" + std::to_string(::getpid())) / "KEY";
    fs::create_directories(folder / "PIONEER" / "rekordbox");
    return folder;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& root = stick_root();
  {
    std::ofstream out(root / tessera::usbexport::PDB_PATH, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    const auto usb = tessera::usbexport::read(root, true);
    (void)tessera::usbexport::compare(usb, tessera::manage::Catalog{});
  } catch (const std::exception&) {
  }
  return 0;
}
