// The prepared collection gives the suggestions of the direct scan, to the last bit: same
// playlists, same shares, same examples and neighbours, on a generated collection full of
// ties, case variants, non-ASCII texts, missing facts and tracks in no target.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tessera/rekordbox/playlists.hpp"

namespace {

using tessera::playlists::MembershipMap;
using tessera::playlists::PlaylistIds;
using tessera::playlists::PreparedLibrary;
using tessera::playlists::PreparedTargets;
using tessera::playlists::Suggestion;
using tessera::playlists::Track;
using tessera::playlists::TrackMap;

struct Collection {
  TrackMap tracks;
  MembershipMap memberships;
  std::set<std::string> targets;
};

// A seeded collection: genres and artists in several letter cases (some fold only fully:
// "Straße" and "STRASSE"), tempos at half and double, energies and years with gaps, exact
// copies of tracks (equal scores broken by id), tracks held twice by one playlist and
// tracks in no playlist, playlists in and out of the targets.
Collection generate(unsigned seed, int track_count, int playlist_count) {
  const std::vector<std::string> genres = {"House",  "house",  "HOUSE", "Techno", "Électro", "ÉLECTRO",
                                           "Straße", "STRASSE", "Disco", "",       "",        "Deep House"};
  const std::vector<std::string> artists = {"Daft Punk", "daft punk", "Åsa",  "ÅSA", "DJ Σίσυφος",
                                            "dj σίσυφοσ", "Moodymann", "",     "",    "Kerri Chandler"};
  std::mt19937 random(seed);
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  const auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };

  Collection c;
  std::vector<std::string> playlists;
  for (int p = 0; p < playlist_count; ++p) {
    playlists.push_back("p" + std::to_string(p));
    if (p % 3 != 0) c.targets.insert(playlists.back());
  }
  c.targets.insert("gone");  // a target that holds nothing
  Track previous{"", ""};
  for (int i = 0; i < track_count; ++i) {
    Track t{std::to_string(1000 + i), "Titre " + std::to_string(i)};
    if (i > 0 && chance(8)) {
      t = previous;  // the same facts under another id: ties
      t.id = std::to_string(1000 + i);
      t.title = "Copie " + std::to_string(i);
    } else {
      t.genre = genres[pick(genres.size())];
      t.artist = artists[pick(artists.size())];
      const double base = chance(15) ? 0.0 : 90.0 + static_cast<double>(pick(60)) + (chance(30) ? 0.5 : 0.0);
      t.bpm = chance(10) ? base * 2 : base;
      t.energy = chance(20) ? 0 : (chance(3) ? 99 : static_cast<int>(1 + pick(10)));
      t.year = chance(20) ? 0 : static_cast<int>(1975 + pick(50));
      t.key = "8A";
    }
    previous = t;
    c.tracks.emplace(t.id, t);
    if (chance(15)) continue;  // in no playlist
    PlaylistIds held;
    const std::size_t count = 1 + pick(3);
    for (std::size_t k = 0; k < count; ++k) held.push_back(playlists[pick(playlists.size())]);
    if (chance(5)) held.push_back(held.front());  // held twice
    c.memberships.emplace(t.id, std::move(held));
  }
  // A membership of a track the collection does not hold.
  c.memberships.emplace("9999999", PlaylistIds{"p1"});
  return c;
}

std::string describe(const std::vector<Suggestion>& list) {
  std::string out;
  for (const auto& s : list) out += s.playlist_id + ":" + std::to_string(s.share) + " ";
  return out;
}

TEST(PreparedSuggest, GivesTheDirectScanResultForEveryTrack) {
  struct Case {
    unsigned seed;
    int tracks;
    int playlists;
  };
  for (const Case& c : {Case{1, 600, 12}, Case{7, 1500, 40}, Case{42, 300, 3}}) {
    const Collection lib = generate(c.seed, c.tracks, c.playlists);
    const auto prepared = std::make_shared<const PreparedLibrary>(lib.tracks, lib.memberships);
    const PreparedTargets targets(prepared, lib.targets);
    std::size_t non_empty = 0;
    for (const auto& [id, track] : lib.tracks) {
      std::set<std::string> already;
      if (const auto* held = lib.memberships.find(id)) already.insert(held->begin(), held->end());
      for (const std::optional<std::size_t> limite : {std::optional<std::size_t>{}, std::optional<std::size_t>{3}}) {
        const auto direct = tessera::playlists::suggest(track, lib.tracks, lib.memberships, lib.targets, already, limite);
        const auto fast = tessera::playlists::suggest(track, targets, already, limite);
        ASSERT_EQ(fast, direct) << "seed " << c.seed << ", track " << id << ": " << describe(fast) << "| "
                                << describe(direct);
        if (!direct.empty()) ++non_empty;
      }
    }
    // The comparison is worth something only when most tracks get suggestions.
    EXPECT_GT(non_empty, lib.tracks.size());
  }
}

// A refined copy (facts the collection has in another case, or not at all) and a track the
// collection does not hold rank the same both ways; the copy is still left out as itself.
TEST(PreparedSuggest, GivesTheDirectScanResultForTracksOutsideTheCollection) {
  const Collection lib = generate(3, 800, 10);
  const auto prepared = std::make_shared<const PreparedLibrary>(lib.tracks, lib.memberships);
  const PreparedTargets targets(prepared, lib.targets);
  const Track& first = lib.tracks.begin()->second;
  struct Case {
    std::string what;
    Track track;
  };
  const std::vector<Case> cases = {
      {"genre in another case", Track{first.id, first.title, first.artist, "DEEP HOUSE", 124.0, 7, 2004, ""}},
      {"genre folded only fully", Track{first.id, first.title, "daft PUNK", "strasse", 0.0, 0, 1999, ""}},
      {"texts no track has", Track{first.id, first.title, "Inconnu", "Gabber", 180.0, 9, 0, ""}},
      {"not in the collection", Track{"nouveau", "Nouveau", "Åsa", "House", 123.0, 6, 2010, ""}},
      {"no facts at all", Track{"vide", "Vide"}},
  };
  for (const Case& c : cases) {
    const auto direct = tessera::playlists::suggest(c.track, lib.tracks, lib.memberships, lib.targets, {}, std::nullopt);
    const auto fast = tessera::playlists::suggest(c.track, targets, {}, std::nullopt);
    EXPECT_EQ(fast, direct) << c.what;
    for (const auto& s : fast) {
      EXPECT_EQ(std::count(s.neighbours.begin(), s.neighbours.end(), c.track.id), 0) << c.what;
    }
  }
}

TEST(PreparedSuggest, TellsPositionsMembershipsAndTargetTracks) {
  TrackMap tracks;
  MembershipMap memberships;
  for (const char* id : {"10", "20", "30", "40"}) tracks.emplace(id, Track{id, std::string("T") + id});
  memberships.emplace("20", PlaylistIds{"a", "b"});
  memberships.emplace("30", PlaylistIds{"c"});
  memberships.emplace("40", PlaylistIds{"b"});
  const auto prepared = std::make_shared<const PreparedLibrary>(tracks, memberships);
  ASSERT_EQ(prepared->size(), 4u);
  EXPECT_EQ(prepared->track(2).id, "30");
  EXPECT_EQ(prepared->position("40"), std::optional<std::size_t>(3));
  EXPECT_EQ(prepared->position("50"), std::nullopt);
  EXPECT_TRUE(prepared->memberships(0).empty());
  EXPECT_EQ(prepared->memberships(1), (PlaylistIds{"a", "b"}));

  const PreparedTargets targets(prepared, {"b", "z"});
  EXPECT_EQ(targets.targets(), (std::set<std::string>{"b", "z"}));
  const std::vector<bool> expected = {false, true, false, true};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(targets.in_target(i), expected[i]) << i;
  EXPECT_TRUE(targets.in_target(std::string_view("40")));
  EXPECT_FALSE(targets.in_target(std::string_view("30")));
  EXPECT_FALSE(targets.in_target(std::string_view("50")));
}

// The prepared form may outlive the caller's own handle on the collection it was made from.
TEST(PreparedSuggest, KeepsItsOwnerAlive) {
  auto lib = std::make_shared<Collection>(generate(5, 200, 6));
  const Track probe = lib->tracks.begin()->second;
  const auto expected = tessera::playlists::suggest(probe, lib->tracks, lib->memberships, lib->targets);
  auto prepared = std::make_shared<const PreparedLibrary>(lib->tracks, lib->memberships, lib);
  const PreparedTargets targets(std::move(prepared), lib->targets);
  std::weak_ptr<Collection> watch = lib;
  lib.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(tessera::playlists::suggest(probe, targets), expected);
}

}  // namespace
