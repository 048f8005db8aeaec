// The catalogue's tracks as the private records and the file measures read them: the
// fields they read, each in the JSON form the catalogue gives its value.
#include <gtest/gtest.h>

#include "tessera/collection_mobile/collection_mobile_internal.hpp"

namespace tessera::collection_mobile {
namespace {

// Compares the dumped text rather than parsed values, so key order and JSON types count too: a
// year written as "2021" in quotes would not match 2021.
TEST(PrivateRecordTracks, EachTrackGivesTheFieldsTheRecordsReadInTheirOwnTypes) {
  base::OrderedMap<manage::CatalogTrack> tracks;
  // Id "2" goes in before "1" so that insertion order differs from sorted order. Genre and comment
  // are filled in so that their absence from the expected text shows they are left out.
  tracks.insert_or_assign("2", manage::CatalogTrack{.id = "2",
                                             .title = "Été",
                                             .artist = "Ann",
                                             .album = "III",
                                             .genre = "Techno",
                                             .label = "Lbl",
                                             .key = "8A",
                                             .comment = "not read",
                                             .year = std::int64_t{2021},
                                             .seconds = std::int64_t{301},
                                             .path = std::string("/m/a.mp3")});
  // Year, seconds and path each hold another type than in track "2": text, a fraction and an
  // integer.
  tracks.insert_or_assign("1", manage::CatalogTrack{.id = "1", .year = std::string("MMXXI"), .seconds = 2.5,
                                             .path = std::int64_t{4}});
  const fiches_mobiles::Tracks out = private_record_tracks(tracks);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.begin()->first, "2");  // catalogue order
  EXPECT_EQ(out.at("2").dump(), R"({"title":"Été","artist":"Ann","album":"III","label":"Lbl","key":"8A",)"
                                R"("year":2021,"seconds":301,"path":"/m/a.mp3"})");
  // Unset text fields keep their keys with empty strings, while 2.5 stays unrounded and the path 4
  // stays an unquoted number.
  EXPECT_EQ(out.at("1").dump(), R"({"title":"","artist":"","album":"","label":"","key":"",)"
                                R"("year":"MMXXI","seconds":2.5,"path":4})");
}

}  // namespace
}  // namespace tessera::collection_mobile
