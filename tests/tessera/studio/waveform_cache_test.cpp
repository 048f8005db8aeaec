// The kept waveform overviews: which file versions a kept one holds for, and which one goes
// when the cache is full; then what to play after a track.
#include "tessera/studio/waveform_cache.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "tessera/studio/suggestions.hpp"

namespace {

namespace fs = std::filesystem;
namespace studio = tessera::studio;
namespace waveform = tessera::studio::waveform;
using testing_support::TempDir;
using testing_support::write_file;

// Keys differ only in the inodes the caller gives; the other fields stay fixed, so a miss in a
// test comes from the one part it varied. Without `analysis` the key stands for audio that has no
// analysis file.
waveform::CacheKey cache_key(std::int64_t inode, std::optional<std::int64_t> analysis = std::nullopt) {
  const waveform::FileSignature audio{1, inode, 10, 20};
  if (!analysis) return {audio, std::nullopt};
  return {audio, waveform::FileSignature{1, *analysis, 10, 20}};
}

TEST(WaveformCache, AKeptOverviewHoldsForTheSameVersionsOfBothFilesOnly) {
  waveform::AnswerCache cache(4);
  cache.keep(cache_key(1, 7), {{1, 2}, "rekordbox"});
  EXPECT_EQ(cache.find(cache_key(1, 7)), (waveform::Overview{{1, 2}, "rekordbox"}));
  // An analysis file that appears, goes or is replaced makes the kept overview miss, even though
  // the audio is unchanged.
  EXPECT_FALSE(cache.find(cache_key(1)));
  EXPECT_FALSE(cache.find(cache_key(1, 8)));
  EXPECT_FALSE(cache.find(cache_key(2, 7)));
  // A key already kept keeps its first overview.
  cache.keep(cache_key(1, 7), {{9}, "audio"});
  EXPECT_EQ(cache.find(cache_key(1, 7)), (waveform::Overview{{1, 2}, "rekordbox"}));
}

TEST(WaveformCache, TheLeastRecentlyUsedGoesFirstWhenFull) {
  waveform::AnswerCache cache(2);
  cache.keep(cache_key(1), {{1}, "audio"});
  cache.keep(cache_key(2), {{2}, "audio"});
  ASSERT_TRUE(cache.find(cache_key(1)));  // 2 is now the least recently used
  cache.keep(cache_key(3), {{3}, "audio"});
  // Finding is also a use: these hits refresh 1 and then 3, which leaves 1 the older for the next
  // step. Swapping the two lines would change which key is dropped.
  EXPECT_TRUE(cache.find(cache_key(1)));
  EXPECT_FALSE(cache.find(cache_key(2)));
  EXPECT_TRUE(cache.find(cache_key(3)));
  // 1 is now the least recently used; keeping it again neither refreshes it nor drops another.
  cache.keep(cache_key(1), {{1}, "audio"});
  // Had the second keep of 1 refreshed it, 3 would be dropped here instead of 1.
  cache.keep(cache_key(4), {{4}, "audio"});
  EXPECT_FALSE(cache.find(cache_key(1)));
  EXPECT_TRUE(cache.find(cache_key(3)));
  EXPECT_TRUE(cache.find(cache_key(4)));
}

TEST(WaveformCache, ASignatureChangesWithTheFileAndIsNoneForAnythingButARegularFile) {
  TempDir dir;
  const fs::path file = dir / "a.mp3";
  write_file(file, "abc");
  const auto first = waveform::file_signature(file);
  // The third field is the size in bytes, 3 for "abc".
  EXPECT_EQ(first[2], 3);
  EXPECT_EQ(waveform::signature_if_any(file), first);
  // The new content is one byte longer, so the size alone, 3 against 4, changes the signature
  // whatever the other fields hold.
  write_file(file, "abcd");
  EXPECT_NE(waveform::file_signature(file), first);
  EXPECT_THROW(waveform::file_signature(dir.path()), std::invalid_argument);
  EXPECT_THROW(waveform::file_signature(dir / "missing.mp3"), fs::filesystem_error);
  // The two cases that throw above, a folder and a missing path, both become none here.
  EXPECT_FALSE(waveform::signature_if_any(dir.path()));
  EXPECT_FALSE(waveform::signature_if_any(dir / "missing.mp3"));

  fs::create_symlink(file, dir / "link.mp3");
  // A link counts as the file it leads to, while b.mp3 holds the same four bytes and is still
  // another file: identity is compared, not content. A missing path gives false rather than an
  // exception.
  EXPECT_TRUE(waveform::same_file(file, dir / "link.mp3"));
  write_file(dir / "b.mp3", "abcd");
  EXPECT_FALSE(waveform::same_file(file, dir / "b.mp3"));
  EXPECT_FALSE(waveform::same_file(file, dir / "missing.mp3"));
}

studio::TrackInput collection_track(std::string id, std::string title, std::string artist) {
  studio::TrackInput t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.artist = std::move(artist);
  t.in_playlists = true;
  return t;
}

TEST(SuggestionsAfter, TheHistoryComesFirstThenTheCloudFoundAgainInTheCollection) {
  studio::CollectionIndex index({collection_track("1", "Glow", "Nova"), collection_track("2", "Dusk (Dub)", "Mira"),
                                 collection_track("3", "Twin", "Bo"), collection_track("4", "Twin", "Bo"), collection_track("5", "Rise", "Ana")});
  // The id 9 is not in the collection, so its 4 plays give no suggestion and the list starts with
  // id 1.
  const std::vector<std::pair<std::string, std::int64_t>> counts{{"9", 4}, {"1", 3}, {"5", 1}};
  const std::vector<studio::CloudRow> rows{
      {"Glow", "", "Nova"},      // the history's already: left out
      {"Dusk", "Dub", "mira"},   // found through its remix, case aside
      {"Twin", "", "Bo"},        // two tracks match: none is the local one
      {"Unknown", "", "X"},      // not in the collection
  };
  // The ids in the last argument do not filter: 5 and 2 still come back, with true in their last
  // field.
  const auto got = studio::suggestions_after(counts, rows, index, {"5", "2"});
  // History entries carry their play count and cloud ones have none. A matched cloud row takes the
  // collection's title, "Dusk (Dub)", but keeps its own spelling of the artist, "mira".
  const std::vector<studio::Suggestion> expected{
      {"Glow", "Nova", "1", 3, false},
      {"Rise", "Ana", "5", 1, true},
      {"Dusk (Dub)", "mira", "2", std::nullopt, true},
      {"Twin", "Bo", std::nullopt, std::nullopt, false},
      {"Unknown", "X", std::nullopt, std::nullopt, false},
  };
  EXPECT_EQ(got, expected);
}

TEST(SuggestionsAfter, OnlyTheFirstCloudRowsAreWeighed) {
  studio::CollectionIndex index({collection_track("1", "Glow", "Nova")});
  // These rows fill the limit exactly, so Glow stands one place past it and is not reached, though
  // the collection has it. The equal rows are not merged, or the size below would be smaller.
  std::vector<studio::CloudRow> rows(studio::kMostCloudRows, studio::CloudRow{"Other", "", "X"});
  rows.push_back({"Glow", "", "Nova"});
  const auto got = studio::suggestions_after({}, rows, index, {});
  ASSERT_EQ(got.size(), studio::kMostCloudRows);
  EXPECT_EQ(got.back().title, "Other");
}

}  // namespace
