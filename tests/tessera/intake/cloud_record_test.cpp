// The cloud client's record of a new track read into the ranking's record: each member
// by its name, other kinds as none, texts given as other values as their JSON text.
#include "tessera/intake/cloud_record.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

namespace intake = tessera::intake;
using Json = nlohmann::ordered_json;

TEST(CloudRecord, TheCloudClientsRecordIsReadAsTheBlendReadsIt) {
  const Json record = {{"reconnu", true}, {"id", 55},     {"lien", "https://q/55"}, {"style", "Deep House"},
                       {"djs", 4},        {"bpm", 122.0}, {"cle", "8A"},            {"energie", 7},
                       {"cover", ""},
                       {"playlists", Json::array({Json{{"playlist_id", "11"}, {"name", "House"}, {"morceaux", 2},
                                                       {"sets", 5}, {"exemple", "A \u2013 T"}}})}};
  EXPECT_EQ(intake::cloud_track_of(record),
            (intake::CloudTrack{true, 55, "https://q/55", "Deep House", 4, 122.0, "8A", 7, "",
                                {{"11", "House", 2, 5, "A \u2013 T"}}}));
  EXPECT_EQ(intake::cloud_track_of(Json{{"reconnu", false}}), intake::CloudTrack{});
  // Texts of another kind read as their JSON text, as the blend reads them; nothing throws.
  const auto odd = intake::cloud_track_of(Json{{"reconnu", 1}, {"style", 42}, {"cle", nullptr}, {"bpm", "x"}});
  EXPECT_FALSE(odd.recognised);
  EXPECT_EQ(odd.style, "42");
  EXPECT_EQ(odd.key, "");
  EXPECT_EQ(odd.bpm, 0.0);
  EXPECT_EQ(intake::cloud_track_of(Json("no record")), intake::CloudTrack{});
}

}  // namespace
