// The neighbours of many tracks found in one pass over the vectors are those found one
// track at a time: the same tracks, the same scores to the last bit and the same order,
// among equal scores too, whatever the size of the index against the blocks it is read in.
// Ids asked again are answered from what the index kept, as a search of their own. The
// sound suggestions made from neighbours found beforehand are those made from the index.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tessera/filing/soundsuggest.hpp"
#include "tessera/sound/anlz.hpp"

namespace {

using tessera::anlz::EMBEDDING_DIM;
using tessera::anlz::Matrix;
using tessera::anlz::SoundIndex;

struct Case {
  const char* name;
  int rows;
  int distinct;        // rows repeat the first `distinct` vectors: equal scores everywhere
  bool zero_rows;      // every seventh row is all zeros: a score of 0 for every query
  bool nan_row;        // row 3 holds a NaN: scores that order after every number
  bool repeated_id;    // row 5 takes the id of row 4
  std::size_t count;
};

std::string id_of(int row) { return "t" + std::to_string(row); }

SoundIndex make_index(const Case& c) {
  std::mt19937 random(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Matrix distinct(c.distinct, EMBEDDING_DIM);
  for (int r = 0; r < c.distinct; ++r) {
    for (int i = 0; i < EMBEDDING_DIM; ++i) distinct(r, i) = normal(random);
    distinct.row(r).normalize();
  }
  Matrix vectors(c.rows, EMBEDDING_DIM);
  std::vector<std::string> ids;
  for (int r = 0; r < c.rows; ++r) {
    vectors.row(r) = distinct.row(r % c.distinct);
    if (c.zero_rows && r % 7 == 6) vectors.row(r).setZero();
    ids.push_back(id_of(r));
  }
  if (c.nan_row && c.rows > 3) vectors(3, 0) = std::numeric_limits<float>::quiet_NaN();
  if (c.repeated_id && c.rows > 5) ids[5] = ids[4];
  return SoundIndex(std::move(ids), std::move(vectors), {}, {});
}

// Scores compared bit for bit; NaN equals NaN.
bool same(const std::vector<std::pair<std::string, double>>& a, const std::vector<std::pair<std::string, double>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first) return false;
    const bool both_nan = std::isnan(a[i].second) && std::isnan(b[i].second);
    if (!both_nan && a[i].second != b[i].second) return false;
  }
  return true;
}

TEST(NeighboursOfEach, EqualsOneSearchPerTrack) {
  const Case cases[] = {
      {"one row", 1, 1, false, false, false, 5},
      {"two rows", 2, 2, false, false, false, 5},
      {"every row asked for", 40, 40, false, false, false, 100},
      {"ties everywhere", 300, 6, false, false, false, 45},
      {"ties past the first slice", 300, 3, false, false, false, 150},
      {"zero vectors", 200, 200, true, false, false, 30},
      {"a NaN row", 120, 120, false, true, false, 30},
      {"a repeated id", 120, 10, false, false, true, 30},
      {"one row past a block", 257, 257, false, false, false, 45},
      {"two rows past a block", 258, 258, false, false, false, 45},
      {"many blocks and groups", 1100, 1100, true, false, false, 45},
      {"nothing asked", 50, 50, false, false, false, 0},
  };
  for (const Case& c : cases) {
    const SoundIndex index = make_index(c);
    // More ids than one group takes, the unknown and the repeated ones among them.
    std::vector<std::string> asked{"unknown"};
    for (int r = 0; r < c.rows; r += std::max(1, c.rows / 37)) asked.push_back(id_of(r));
    asked.push_back(id_of(c.rows - 1));
    asked.push_back(id_of(0));
    if (c.repeated_id) asked.push_back(id_of(4));
    const auto together = index.neighbours_of_each(asked, c.count);
    ASSERT_EQ(together.size(), asked.size()) << c.name;
    for (std::size_t k = 0; k < asked.size(); ++k) {
      const auto alone = index.neighbours(asked[k], c.count);
      EXPECT_TRUE(same(together[k], alone)) << c.name << ", track " << asked[k];
    }
    EXPECT_TRUE(together.front().empty()) << c.name;  // an id the index lacks
  }
}

TEST(NeighboursOfEach, EqualScoresKeepTheirOrder) {
  // Every row repeats one of two vectors: a query meets long runs of equal scores, and the
  // order among them is the one partial sorting gives in a search of its own.
  const Case c{"two vectors", 600, 2, false, false, false, 45};
  const SoundIndex index = make_index(c);
  const std::vector<std::string> asked{id_of(0), id_of(1), id_of(598), id_of(599)};
  const auto together = index.neighbours_of_each(asked, c.count);
  for (std::size_t k = 0; k < asked.size(); ++k) {
    const auto alone = index.neighbours(asked[k], c.count);
    ASSERT_EQ(together[k].size(), alone.size());
    for (std::size_t i = 0; i < alone.size(); ++i) EXPECT_EQ(together[k][i].first, alone[i].first) << asked[k] << " " << i;
  }
}

// The index keeps what it found: ids asked again, alone or among new ones, with the same
// count or another, and past the most it keeps, are answered as a search of their own.
TEST(NeighboursOfEach, IdsAskedAgainAreAnsweredAsASearchOfTheirOwn) {
  const Case c{"kept", 60, 60, false, false, false, 10};
  const SoundIndex index = make_index(c);
  const auto check = [&index](const std::vector<std::string>& asked, std::size_t count) {
    const auto together = index.neighbours_of_each(asked, count);
    ASSERT_EQ(together.size(), asked.size());
    for (std::size_t k = 0; k < asked.size(); ++k) {
      EXPECT_TRUE(same(together[k], index.neighbours(asked[k], count))) << asked[k] << " by " << count;
    }
  };
  check({id_of(1), id_of(2), id_of(3)}, 5);
  check({id_of(2), id_of(7), id_of(1), id_of(2)}, 5);  // kept ones among new ones, one twice
  check({id_of(1), id_of(2)}, 3);                      // the same ids for fewer neighbours
  check({id_of(1), id_of(2)}, 5);
  // More ids and counts asked than the index keeps: what it kept goes, the answers stay.
  static_assert(tessera::anlz::REMEMBERED_NEIGHBOURS < 60 * 70);
  std::vector<std::string> every;
  for (int r = 0; r < c.rows; ++r) every.push_back(id_of(r));
  for (std::size_t count = 1; count <= 70; ++count) check(every, count);
  check({id_of(1), id_of(2), id_of(3)}, 5);
}

TEST(SuggestAmong, EqualsTheSuggestionsOfTheIndex) {
  // Tracks in three playlists by vector; the suggestions from neighbours found together
  // equal those the index gives track by track, with and without a cap.
  const Case c{"filed", 400, 25, false, false, false, 45};
  const SoundIndex index = make_index(c);
  tessera::rekordbox::Library library;
  for (int r = 0; r < c.rows; ++r) {
    library.tracks.insert_or_assign(id_of(r), tessera::playlists::Track{id_of(r), "Title " + id_of(r)});
    if (r % 4 != 0) library.memberships.insert_or_assign(id_of(r), tessera::playlists::PlaylistIds{"P" + std::to_string(r % 3)});
  }
  const std::set<std::string> targets{"P0", "P1"};
  std::vector<std::string> asked;
  for (int r = 0; r < c.rows; r += 13) asked.push_back(id_of(r));
  const auto heard = index.neighbours_of_each(asked, 3 * tessera::soundsuggest::NEIGHBOURS);
  for (std::size_t k = 0; k < asked.size(); ++k) {
    for (const auto limite : {std::optional<std::size_t>(3), std::optional<std::size_t>()}) {
      const auto from_index = tessera::soundsuggest::suggest(index, library, targets, asked[k],
                                                             tessera::soundsuggest::NEIGHBOURS, {"P1"}, limite);
      const auto among = tessera::soundsuggest::suggest_among(heard[k], library, targets,
                                                              tessera::soundsuggest::NEIGHBOURS, {"P1"}, limite);
      EXPECT_EQ(among, from_index) << asked[k];
    }
  }
}

}  // namespace
