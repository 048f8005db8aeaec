// The studio's process-wide object: what it stores for a kept set and hands back, and the
// running program's defaults behind every seam left empty.
#include "services/studio.hpp"

#include <gtest/gtest.h>

namespace {

tessera::studio::StudioTrack track_of(const std::string& id) {
  tessera::studio::StudioTrack track;
  track.id = id;
  track.title = "Titre " + id;
  return track;
}

TEST(StudioState, AKeptSetIsStoredWithWhatItWasBuiltFrom) {
  services::StudioWorld world;
  world.database = [] { return std::filesystem::path("/nulle/part/master.db"); };
  services::Studio studio(world);
  tessera::studio::Rule rule;
  rule.source = "lexicon";
  rule.playlist = "p1";
  services::SavedLink saved{"s1", {"Mon set", "{}", "[]"}};
  std::lock_guard hold(studio.lock());
  const auto kept = studio.keep(rule, 7, {track_of("2"), track_of("1")}, "rev-1", saved);
  EXPECT_EQ(kept.token.size(), 32u);
  EXPECT_EQ(kept.total, 7);
  ASSERT_TRUE(kept.tracks);
  ASSERT_EQ(kept.tracks->size(), 2u);
  EXPECT_EQ((*kept.tracks)[0].id, "2");
  EXPECT_EQ((*kept.tracks)[1].id, "1");
  const auto session = studio.snapshot(kept.token);
  EXPECT_EQ(session->source, "lexicon");
  EXPECT_EQ(session->rule.playlist, "p1");
  EXPECT_EQ(session->total, 7);
  EXPECT_EQ(session->revision, "rev-1");
  EXPECT_EQ(session->tracks, kept.tracks) << "the answer shows the very list stored";
  ASSERT_TRUE(session->saved);
  EXPECT_EQ(session->saved->id, "s1");
  EXPECT_EQ(session->saved->content, saved.content);
  // A second set gets its own token and leaves the first as it was.
  const auto other = studio.keep(rule, 0, {}, "rev-2");
  EXPECT_NE(other.token, kept.token);
  EXPECT_FALSE(studio.snapshot(other.token)->saved);
  EXPECT_EQ(studio.snapshot(kept.token)->revision, "rev-1");
}

TEST(StudioState, EverySeamLeftEmptyIsFilledAndAGivenOneIsKept) {
  services::StudioWorld given;
  given.lexicon.signature = [] { return std::string("lexique-donne"); };
  given.cloud_after = [](const std::string&, const std::string&) {
    return std::vector<tessera::studio::CloudRow>{{"Titre", "", "Artiste"}};
  };
  const services::Studio studio(given);
  const auto& w = studio.world();
  EXPECT_TRUE(w.database && w.backup_dir && w.store && w.catalog && w.library && w.limit);
  // The routes call these without a check of their own.
  EXPECT_TRUE(w.lexicon.signature && w.lexicon.tracks && w.lexicon.sessions && w.lexicon.resolve);
  EXPECT_EQ(w.lexicon.signature(), "lexique-donne");
  ASSERT_TRUE(w.cloud_after);
  EXPECT_EQ(w.cloud_after("a", "b").size(), 1u);
  EXPECT_EQ(w.store().filename(), "studio-playlists.sqlite3");
}

}  // namespace
