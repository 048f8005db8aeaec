/*
 * Checks that node_timestamps pairs decimal node ids with their timestamps in file order, and
 * refuses text without NODE lines or without the closing PLAYLISTS line.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formats/rekordbox/rbxml.hpp"

namespace formats::rekordbox::rbxml {
namespace {

TEST(PlaylistFileTimestamps, GivesEachNodesDecimalIdAndTimestampInFileOrder) {
  const std::string raw =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<MASTER_PLAYLIST Version=\"1.0.0\">\r\n  <PLAYLISTS>\r\n"
      "    <NODE Id=\"1F\" ParentId=\"0\" Attribute=\"1\" Timestamp=\"1709287200000\" Lib_Type=\"0\" CheckType=\"0\"/>\r\n"
      "    <NODE Id=\"A\" ParentId=\"1F\" Attribute=\"0\" Timestamp=\"99999999999999999999\" Lib_Type=\"0\" "
      "CheckType=\"0\"/>\r\n"
      "  </PLAYLISTS>\r\n</MASTER_PLAYLIST>\r\n";
  using Stamps = std::vector<std::pair<std::string, std::optional<std::int64_t>>>;
  // 99999999999999999999 exceeds the largest int64, 9223372036854775807, so that node keeps its
  // place with an empty timestamp instead of causing a refusal.
  EXPECT_EQ(node_timestamps(raw), (Stamps{{"31", 1709287200000}, {"10", std::nullopt}}));
  EXPECT_THROW(node_timestamps("<PLAYLISTS>\n</PLAYLISTS>\n"), XmlRefused);
  EXPECT_THROW(node_timestamps(raw.substr(0, raw.find("  </PLAYLISTS>"))), XmlRefused);
}

}  // namespace
}  // namespace formats::rekordbox::rbxml
