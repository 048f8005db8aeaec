// What the package checks take from a manifest: its digest and version as the manifest
// checks read them, and a size that bounds the extraction only when it is a whole number
// above zero, never beyond the largest package a manifest may announce.
#include "tessera/maj/manifeste.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace tessera::maj {
namespace {

using nlohmann::json;

TEST(AnnouncedPackage, DigestVersionAndSizeAsTheChecksReadThem) {
  const AnnouncedPackage full = announced_package(json{{"sha256", "ab"}, {"version", "2.1"}, {"taille", 1000}});
  EXPECT_EQ(full.sha256, "ab");
  EXPECT_EQ(full.version, "2.1");
  EXPECT_EQ(full.size, 1000u);
  const AnnouncedPackage bare = announced_package(json::object());
  EXPECT_EQ(bare.sha256, "None");
  EXPECT_EQ(bare.version, "None");
  EXPECT_EQ(bare.size, 0u);

  struct Case {
    std::string name;
    json taille;
    std::uint64_t size;
  };
  // The largest package announced is 600 MiB.
  constexpr std::uint64_t largest = 629'145'600;
  const std::vector<Case> cases = {
      {"largest", largest, largest},
      {"beyond the largest, as a signed number", std::int64_t{629'145'601}, largest},
      {"beyond the largest, as an unsigned number", std::uint64_t{1} << 40, largest},
      {"zero", 0, 0},
      {"negative", -1000, 0},
      {"a real", 1000.0, 0},
      {"a text", "1000", 0},
      {"null", nullptr, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(announced_package(json{{"taille", c.taille}}).size, c.size) << c.name;
  }
}

}  // namespace
}  // namespace tessera::maj
