// Owned-track matching: statuses and sureness for the same title in its versions and by
// other artists, the order of matches, the index cache, and the wishlist's list operations.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tessera/insights/library_maker.hpp"
#include "tessera/insights/owned.hpp"

namespace {

namespace owned = tessera::owned;
using insights_testing::Maker;
using nlohmann::ordered_json;

// One question put to a collection: the artist and title asked for, then the expected answer. The
// ids are compared in order, so they check ranking as well as content.
struct Case {
  std::vector<std::pair<std::string, std::string>> collection;  // artist, title of tracks 1, 2...
  std::string artist;
  std::string title;
  std::string status;
  bool sure;
  std::vector<std::string> ids;
};

// Numbers the tracks from 1 in the order given, which is what the expected ids refer to. Each pair
// is artist first, then title.
owned::Index index_of(const std::vector<std::pair<std::string, std::string>>& tracks) {
  Maker m;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    m.track({.id = std::to_string(i + 1), .title = tracks[i].second, .artist = tracks[i].first});
  }
  return owned::build_index(m.done());
}

TEST(Owned, CheckTellsVersionsAndSureness) {
  // An extended mix, a radio edit or a featured guest leaves the title the same, while a remix or
  // a remaster makes another version. Case and accents do not matter. A match is unsure when an
  // artist is blank on either side, or when only the remix agrees and the artist differs. Any
  // artist joined by "&" counts, but one credited after "feat." does not. A title with no words
  // left, such as "(...)", is missing and sure. At most three matches come back, as the last case
  // shows.
  const Case cases[] = {
      {{{"Alpha", "Sunrise (Extended Mix)"}}, "alpha", "Sunrise", "exact", true, {"1"}},
      {{{"Alpha", "Sunrise (Extended Mix)"}}, "Alpha", "Sunrise (Radio Edit)", "exact", true, {"1"}},
      {{{"Alpha", "Sunrise (Extended Mix)"}}, "Alpha", "Sunrise (Beta Remix)", "other_version", true, {"1"}},
      {{{"Gamma", "Sunrise (Beta Remix)"}}, "Alpha", "Sunrise (Beta Remix)", "exact", false, {"1"}},
      {{{"Gamma", "Sunrise"}}, "Alpha", "Sunrise", "missing", true, {}},
      {{{"Gamma", "Sunrise"}, {"Delta", "Sunrise (Dub)"}}, "", "Sunrise", "exact", false, {"1"}},
      {{{"", "Sunrise"}}, "Alpha", "Sunrise", "exact", false, {"1"}},
      {{{"Alpha", "Sunrise"}}, "", "Alpha - Sunrise", "exact", true, {"1"}},
      {{{"Alpha", "Sunrise"}}, "Alpha", "Sunrise (2020 Remaster)", "other_version", true, {"1"}},
      {{{"Alpha", "Sunrise"}}, "Alpha", "Sunrise (feat. Delta)", "exact", true, {"1"}},
      {{{"Alpha", "Sunrise"}}, "Alpha", "Sunrise Boulevard", "missing", true, {}},
      {{{"Alpha", "Café del Mar"}}, "Alpha", "cafe del mar", "exact", true, {"1"}},
      {{{"Alpha", "Sunrise"}}, "Alpha", "", "missing", true, {}},
      {{{"Alpha", "Sunrise"}}, "Alpha", "(...)", "missing", true, {}},
      {{{"Alpha & Beta", "Sunrise"}}, "Beta", "Sunrise", "exact", true, {"1"}},
      {{{"Alpha feat. Gamma", "Sunrise"}}, "Gamma", "Sunrise", "missing", true, {}},
      // One exact match that is not sure wins over another version that is.
      {{{"Gamma", "Sunrise (Beta Remix)"}, {"Alpha", "Sunrise"}}, "Alpha", "Sunrise (Beta Remix)", "exact", false, {"1"}},
      // Five exact matches, the last two sure: those first, then the first of the others.
      {{{"", "Sunrise"}, {"", "Sunrise"}, {"", "Sunrise"}, {"Alpha", "Sunrise"}, {"Alpha", "Sunrise"}},
       "Alpha",
       "Sunrise",
       "exact",
       true,
       {"4", "5", "1"}},
  };
  for (const auto& c : cases) {
    const auto result = owned::check(index_of(c.collection), c.artist, c.title);
    std::vector<std::string> ids;
    for (const auto& m : result.matches) ids.push_back(m.id);
    EXPECT_EQ(result.status, c.status) << c.artist << " / " << c.title;
    EXPECT_EQ(result.sure, c.sure) << c.artist << " / " << c.title;
    EXPECT_EQ(ids, c.ids) << c.artist << " / " << c.title;
  }
}

TEST(Owned, MatchesCarryTheCleanedTextsAndTitlesLoseARepeatedCredit) {
  // Beta is already credited as an artist, so the "Beta - " prefix is dropped from the title
  // before it is indexed.
  const auto index = index_of({{"Alpha & Beta", "Beta - Sunrise"}});
  const auto result = owned::check(index, "Alpha", "Sunrise");
  ASSERT_EQ(result.matches.size(), 1u);
  EXPECT_EQ(result.matches[0], (owned::Match{"1", "Alpha & Beta", "Sunrise"}));
  // The key holds the words of the cleaned title; if "beta" stayed in it, asking for plain
  // "Sunrise" would look up a different word set.
  EXPECT_EQ(index.begin()->first, (owned::WordSet{"sunrise"}));
}

TEST(Owned, IndexCacheBuildsOncePerSnapshotObject) {
  int builds = 0;
  owned::IndexCache cache([&](const tessera::rekordbox::Library& lib) {
    ++builds;
    return owned::build_index(lib);
  });
  const auto first = std::make_shared<const tessera::rekordbox::Library>(Maker().track({.id = "1", .title = "A"}).done());
  // Same content in another object: the cache goes by the object's identity and does not compare
  // libraries.
  const auto equal = std::make_shared<const tessera::rekordbox::Library>(*first);
  cache.get(first);
  cache.get(first);
  EXPECT_EQ(builds, 1);
  cache.get(equal);
  EXPECT_EQ(builds, 2);
  // Going back to the first snapshot builds again, since the cache keeps only the latest one.
  cache.get(first);
  EXPECT_EQ(builds, 3);
}

TEST(Owned, WishlistItemsAreIdentifiedByFoldedArtistAndTitle) {
  const ordered_json items = ordered_json::parse(
      R"([{"artist": "Alpha", "title": "sunrise", "mix": "Dub", "added": "2025-01-01", "note": "x"}])");
  // The mix is not part of an item's identity. Adding it again with another mix and date returns
  // the list untouched, so the first entry keeps its mix, date and note.
  EXPECT_EQ(owned::with_item(items, "  alpha ", "SUNRISE", "Other", "2025-03-31"), items);
  // The sharp s folds to "ss", so this title becomes "sunssrise", differs from "sunrise" and is
  // added as a second item.
  EXPECT_EQ(owned::with_item(items, "ALPHA\t", "Sun\u00DFrise", "", "d").size(), 2u);
  const auto added = owned::with_item(items, " Alpha ", " Sunrise (Beta Remix) ", " Club ", "2025-03-31");
  ASSERT_EQ(added.size(), 2u);
  // Comparing the dumped text also fixes the order of the fields, which comparing parsed values by
  // name would not show. Artist, title and mix are stored trimmed, with their case kept.
  EXPECT_EQ(added[1].dump(), R"j({"artist":"Alpha","title":"Sunrise (Beta Remix)","mix":"Club","added":"2025-03-31"})j");
  // Folding turns the sharp s into "ss", trims the ends and reduces inner runs of spaces to one.
  EXPECT_EQ(owned::item_key("Straße", " A  b "), owned::item_key("STRASSE", "a b"));

  const ordered_json twice = ordered_json::parse(
      R"([{"artist": "A", "title": "T", "mix": "", "added": ""}, {"artist": "b", "title": "u", "mix": "", "added": ""},
          {"artist": "a ", "title": " t", "mix": "", "added": ""}])");
  // Removes each entry with that identity, here both the first and the third, which differ only in
  // case and blanks.
  const auto removed = owned::without_item(twice, "A", "T");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["artist"], "b");
  EXPECT_EQ(owned::without_item(twice, "Z", "Z"), twice);
}

}  // namespace
