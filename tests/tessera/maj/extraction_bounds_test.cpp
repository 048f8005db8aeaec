// The update package's extraction bounds, on zips the test writes with libzip: the number
// of entries, and the unpacked total measured against the size the signed manifest
// declares.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "support/temp_dir.hpp"
#include "tessera/maj/maj_test_support.hpp"
#include "tessera/maj/manifeste.hpp"
#include "tessera/maj/paquet.hpp"

namespace tessera::maj {
namespace {

namespace fs = std::filesystem;
using maj_testing::app_entries;
using maj_testing::make_zip;
using maj_testing::ZipEntry;
using nlohmann::json;
using testing_support::TempDir;

constexpr const char* kRefused = "Paquet impossible à décompresser.";

std::string refusal(const std::function<void()>& action) {
  try {
    action();
  } catch (const MajRefusee& e) {
    return e.what();
  }
  return "<accepted>";
}

std::vector<ZipEntry> empty_files(std::size_t count) {
  std::vector<ZipEntry> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) entries.push_back({"f" + std::to_string(i), ""});
  return entries;
}

std::size_t entries_in(const fs::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(folder)) ++n;
  return n;
}

TEST(ExtractionBounds, TheNumberOfEntriesIsBoundedBeforeAnythingIsWritten) {
  TempDir dir;
  const struct {
    std::size_t entries;
    std::uint64_t bound;
    bool accepted;
  } cases[] = {{3, 3, true}, {4, 3, false}, {1, 1, true}, {2, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.entries) + " entries, at most " + std::to_string(c.bound));
    const fs::path zip = dir / "paquet.zip";
    make_zip(zip, empty_files(c.entries));
    const fs::path dest = dir / ("dest-" + std::to_string(c.entries) + "-" + std::to_string(c.bound));
    fs::create_directories(dest);
    EXPECT_EQ(refusal([&] { extract(zip, dest, 1000, c.bound); }), c.accepted ? "<accepted>" : kRefused);
    EXPECT_EQ(entries_in(dest), c.accepted ? c.entries : 0u);
  }
  // The bound the updater uses: one entry more than a zip holds without its 64-bit
  // extension is refused, and nothing of it is written.
  static_assert(kMaxEntries == 65'535);
  const fs::path zip = dir / "many.zip";
  make_zip(zip, empty_files(kMaxEntries + 1));
  fs::create_directories(dir / "many");
  EXPECT_EQ(refusal([&] { extract(zip, dir / "many", 1000); }), kRefused);
  EXPECT_EQ(entries_in(dir / "many"), 0u);
}

// Sets every uncompressed size the zip records for its entries (local header and central
// directory) to `size`, as a package made to pass the bound before it is unpacked would.
void lie_about_sizes(const fs::path& zip, std::uint32_t size) {
  std::string bytes = testing_support::read_file(zip);
  auto put32 = [&](std::size_t at) {
    for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  };
  for (std::size_t at = bytes.find("PK\x03\x04"); at != std::string::npos; at = bytes.find("PK\x03\x04", at + 4)) put32(at + 22);
  for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4)) put32(at + 24);
  base::fsutil::write_atomically(zip, bytes);
}

TEST(ExtractionBounds, SizesTheCentralDirectoryUnderstatesAreMeasuredAsTheBytesArrive) {
  TempDir dir;
  const fs::path zip = dir / "paquet.zip";
  make_zip(zip, {{"Q/", ""}, {"Q/big", std::string(300'000, '\0')}});
  lie_about_sizes(zip, 100);
  fs::create_directories(dir / "out");
  EXPECT_EQ(refusal([&] { extract(zip, dir / "out", 1000); }), kRefused);
  // The bytes past the bound never reach the disk.
  std::error_code ec;
  const auto written = fs::file_size(dir / "out" / "Q" / "big", ec);
  EXPECT_LE(ec ? 0 : written, 1000u);
}

TEST(ExtractionBounds, ThePackageUnpacksToAtMostFourTimesTheSizeItsManifestDeclares) {
  TempDir dir;
  const std::string id = "app.quillmarsh.test";
  std::uint64_t app_bytes = 0;
  for (const auto& e : app_entries("Quillmarsh", "2.1")) app_bytes += e.content.size();
  const std::uint64_t declared = 1000;  // far below the largest package a manifest may declare
  const struct {
    std::string name;
    std::uint64_t unpacked;
    std::optional<std::uint64_t> taille;
    std::string outcome;
  } cases[] = {
      {"four times the declared size", 4000, declared, "<accepted>"},
      {"one byte more", 4001, declared, kRefused},
      {"a larger declared size allows it", 4001, declared + 1, "<accepted>"},
      {"no declared size", 4000, std::nullopt, kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = app_entries("Quillmarsh", "2.1");
    // Zeros compress to almost nothing: the zip stays far smaller than what it unpacks to.
    entries.push_back({"Quillmarsh/static/pad.bin", std::string(c.unpacked - app_bytes, '\0')});
    const fs::path zip = dir / "paquet.zip";
    make_zip(zip, entries);
    ASSERT_LT(fs::file_size(zip), c.unpacked / 2);
    json manifest{{"version", "2.1"}, {"sha256", base::fsutil::sha256_file(zip)}};
    if (c.taille) manifest["taille"] = *c.taille;
    EXPECT_EQ(refusal([&] { preparer(announced_package(manifest), zip, dir / "maj", id); }), c.outcome);
    EXPECT_EQ(fs::exists(dir / "maj" / "extrait" / "Quillmarsh" / "static" / "pad.bin"), c.outcome == "<accepted>");
  }
}

}  // namespace
}  // namespace tessera::maj
