// The item the track addition takes for a ledger row: what the entry would give as a
// request, but a tempo it lacks reads 0 and its bit depth is never read.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/intake.hpp"

namespace {

using Json = nlohmann::ordered_json;
using tessera::rbadd::Reading;

tessera::intake::PendingRow row_of(Json entry) {
  tessera::intake::PendingRow row;
  row.entry = std::move(entry);
  return row;
}

TEST(NewTrackItem, IsTheEntryAsARequestGivesItWithItsTempoAtZeroWhenNone) {
  const Json entry = {{"path", "/m/a.mp3"}, {"playlist_id", "1"}, {"title", "T"},         {"artist", nullptr},
                      {"genre", 5},         {"bpm", 124.5},       {"year", nullptr},      {"seconds", "401"},
                      {"bitrate", 320.7},   {"bit_depth", 24},    {"label", "pas repris"}};
  const auto item = services::new_track_item(row_of(entry));
  EXPECT_EQ(item.path, "/m/a.mp3");
  EXPECT_EQ(item.playlist_id, "1");
  EXPECT_EQ(item.title, "T");
  EXPECT_EQ(item.artist, "");
  EXPECT_EQ(item.genre, "5");
  EXPECT_EQ(item.bpm.value, 124.5);
  EXPECT_EQ(item.year.value, std::nullopt);
  EXPECT_EQ(item.seconds.value, 401);
  EXPECT_EQ(item.bitrate.value, 320);
  EXPECT_EQ(item.bit_depth.value, std::nullopt);  // the ledger keeps none
  EXPECT_TRUE(item.bit_depth.readable);

  struct Case {
    const char* what;
    Json bpm;  // discarded: the member is absent
    std::optional<double> value;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"absent", Json(Json::value_t::discarded), 0.0, true},
      {"null", nullptr, 0.0, true},
      {"zero", 0, 0.0, true},
      {"blank text", " ", std::nullopt, true},
      {"a decimal text", "128.5", 128.5, true},
      {"a text that is no number", "vite", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json given = {{"path", "/m/a.mp3"}, {"playlist_id", "1"}, {"title", "T"}};
    if (!c.bpm.is_discarded()) given["bpm"] = c.bpm;
    const auto read = services::new_track_item(row_of(given)).bpm;
    EXPECT_EQ(read.value, c.value);
    EXPECT_EQ(read.readable, c.readable);
  }
}

}  // namespace
