// The set studio's index cache on sources the test counts: one build per revision, the
// least recently used index going first, and a source that moves during a build.
#include "services/studio_indexes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using tessera::studio::Rule;
using tessera::studio::TrackInput;

// Sources whose revisions the test sets, counting the reads of their tracks.
struct CountedSources {
  // Read with operator[], so a source the test never named has an empty revision rather than
  // failing.
  std::map<std::string, std::string> revisions;
  std::vector<std::pair<std::string, std::string>> reads;
  // Runs inside a read of tracks, which lets a test move a revision while an index is being built.
  // Left empty, it does nothing.
  std::function<void()> during_read;

  // The lambdas hold a pointer to this object, so it must outlive the source it returns. Each call
  // gives a new source over the same state, which is why a revision set between two calls to
  // index_of is seen by the next.
  services::StudioIndexes::Source source() {
    return {[this](const std::string& name) { return revisions[name]; },
            [this](const std::string& name, const std::string& playlist) {
              // Noted before the hook runs, so the read is counted even when the build is then
              // refused.
              reads.emplace_back(name, playlist);
              if (during_read) during_read();
              TrackInput track;
              track.id = name + playlist;
              track.title = "T";
              return std::vector<TrackInput>{track};
            }};
  }
};

// An empty playlist is passed on as it is and makes a key of its own: ("rekordbox", "") and
// ("rekordbox", "p") are indexed separately.
Rule rule_of(std::string source, std::string playlist = "") {
  Rule rule;
  rule.source = std::move(source);
  rule.playlist = std::move(playlist);
  return rule;
}

TEST(StudioIndexes, OneBuildPerRevisionOfEachSourceAndPlaylist) {
  CountedSources sources{{{"rekordbox", "r1"}, {"lexicon", "l1"}}, {}, {}};
  services::StudioIndexes cache;
  const auto first = cache.index_of(rule_of("rekordbox"), sources.source());
  EXPECT_EQ(first.first, "r1");
  // The same rule at the same revision gets the index already made, so the count of builds stays
  // at 1.
  EXPECT_EQ(cache.index_of(rule_of("rekordbox"), sources.source()).second, first.second);
  EXPECT_EQ(cache.built(), 1u);

  cache.index_of(rule_of("rekordbox", "p"), sources.source());
  cache.index_of(rule_of("lexicon"), sources.source());
  EXPECT_EQ(cache.built(), 3u);
  EXPECT_EQ(cache.size(), 3u);

  // Only the revision moves, the rule staying the same: that alone must force a new build.
  sources.revisions["rekordbox"] = "r2";
  const auto moved = cache.index_of(rule_of("rekordbox"), sources.source());
  EXPECT_EQ(moved.first, "r2");
  EXPECT_NE(moved.second, first.second);
  EXPECT_EQ(cache.size(), 3u);  // the stale index gave its place
  // Five calls, four reads: the second call was answered from the cache. The move to "r2" did not
  // read playlist "p" again, since nobody asked for it.
  EXPECT_EQ(sources.reads, (std::vector<std::pair<std::string, std::string>>{
                               {"rekordbox", ""}, {"rekordbox", "p"}, {"lexicon", ""}, {"rekordbox", ""}}));
}

TEST(StudioIndexes, TheLeastRecentlyUsedIndexGoesFirst) {
  CountedSources sources{{{"rekordbox", "r1"}}, {}, {}};
  services::StudioIndexes cache;
  for (const char* playlist : {"a", "b", "c"}) cache.index_of(rule_of("rekordbox", playlist), sources.source());
  // The steps below rest on this bound: with room for a fourth index, "d" would push nothing out.
  ASSERT_EQ(services::kMaxIndexes, 3u);
  cache.index_of(rule_of("rekordbox", "a"), sources.source());  // used again: "b" is now the oldest
  cache.index_of(rule_of("rekordbox", "d"), sources.source());
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.built(), 4u);
  // The survivors are asked for before "b", because building "b" again pushes out another index
  // and would spoil this check.
  for (const char* kept : {"a", "c", "d"}) cache.index_of(rule_of("rekordbox", kept), sources.source());
  EXPECT_EQ(cache.built(), 4u);
  // "b" was dropped to make room for "d", so it costs a fifth build.
  cache.index_of(rule_of("rekordbox", "b"), sources.source());
  EXPECT_EQ(cache.built(), 5u);
}

TEST(StudioIndexes, ASourceThatMovesDuringTheBuildIsRefusedAndNothingIsKept) {
  CountedSources sources{{{"rekordbox", "r1"}}, {}, {}};
  services::StudioIndexes cache;
  // The revision is "r1" when the build starts and "r2" once the tracks have been read, so the
  // index could not be filed truthfully under either.
  sources.during_read = [&] { sources.revisions["rekordbox"] = "r2"; };
  try {
    cache.index_of(rule_of("rekordbox"), sources.source());
    FAIL() << "an index of a moving source was kept";
  } catch (const tessera::studio::Invalid& e) {
    EXPECT_EQ(std::string(e.what()), services::kChangedWhileIndexing);
  }
  EXPECT_EQ(cache.size(), 0u);
  // The revision stays at "r2" from now on, so the same rule is accepted on the next try.
  sources.during_read = nullptr;
  EXPECT_EQ(cache.index_of(rule_of("rekordbox"), sources.source()).first, "r2");
  EXPECT_EQ(cache.size(), 1u);
  // The refused build counts too: `built` tells the builds made, `size` the indexes kept.
  EXPECT_EQ(cache.built(), 2u);
}

}  // namespace
