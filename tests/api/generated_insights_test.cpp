// The generator's planted copies and event playlists, read back and seen by the duplicate
// groups, the event playlists and the event proposals.
#include <gtest/gtest.h>

#include "api/rekordbox_api.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/insights/duplicates.hpp"
#include "tessera/insights/events.hpp"
#include "services/filing_settings.hpp"

namespace {

namespace rb = testing_support::rekordbox;

TEST(GeneratedInsights, PlantedCopiesGroupAndEventPlaylistsAreEvents) {
  testing_support::TempDir dir;
  testing_support::ScopedEnv key("REKORDBOX_MASTER_DB_KEY", rb::kTestKey);
  rb::GenerateOptions o;
  o.tracks = 300;
  o.playlists = 12;
  o.entries = 400;
  o.duplicate_percent = 10;
  o.event_playlists = 4;
  const auto made = rb::generate_library(dir.path() / "lib", o);
  ASSERT_GE(made.planted_copies.size(), 10u);
  ASSERT_EQ(made.event_playlist_ids.size(), 4u);
  const auto library = tessera::rekordbox::read_library(made.db, dir.path() / "snapshot");

  const auto groups = tessera::duplicates::find_groups(library, [](const std::string&) { return true; });
  std::size_t grouped = 0;
  for (const auto& [original, copy] : made.planted_copies) {
    const auto& t = library.tracks.at(original);
    for (const auto& g : groups) {
      const bool both = std::find(g.copies.begin(), g.copies.end(), original) != g.copies.end() &&
                        std::find(g.copies.begin(), g.copies.end(), copy) != g.copies.end();
      if (both) ++grouped;
    }
    EXPECT_EQ(library.tracks.at(copy).title, t.title);
  }
  // An original without an artist is never grouped; nearly all others are.
  EXPECT_GE(grouped * 10, made.planted_copies.size() * 8);

  const auto events = services::event_playlists(library);
  for (const auto& id : made.event_playlist_ids) EXPECT_EQ(events.count(id), 1u) << id;
  const auto proposal = tessera::events::propose_event(library, events, "tous", 2);
  EXPECT_GT(proposal.total, 0);
}

// The same seed with no copies and no events gives the very same rows as before they existed.
TEST(GeneratedInsights, WithoutThemTheLibraryIsUnchanged) {
  testing_support::TempDir dir;
  rb::GenerateOptions plain;
  plain.tracks = 50;
  rb::GenerateOptions more = plain;
  more.duplicate_percent = 20;
  more.event_playlists = 2;
  const auto a = rb::generate_library(dir.path() / "a", plain);
  const auto b = rb::generate_library(dir.path() / "b", more);
  std::vector<std::string> first(b.track_ids.begin(), b.track_ids.begin() + static_cast<std::ptrdiff_t>(a.track_ids.size()));
  EXPECT_EQ(first, a.track_ids);
  EXPECT_GT(b.track_ids.size(), a.track_ids.size());
}

}  // namespace
