/*
 * Checks the library model and the playlist profiles on small libraries written out by hand. The
 * builders below fill in records, `make_library` turns tracks paired with their playlists into a
 * `Library`, and the tests hand that library to `folder_of` or `playlist_profiles`. The tests
 * share no state: each case builds or reads its own library, and the expected values are literals
 * worked out from the facts given. The tables cover rounding, ties, missing facts, and ids that
 * have no record.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::rekordbox {
namespace {

using playlists::PlaylistIds;
using playlists::Track;

// The default parent "root" has no record in the libraries built here, so a playlist left at the
// default counts as being in no folder.
Playlist playlist(std::string id, std::string name, std::string parent = "root", std::int64_t order = 0) {
  return Playlist{id, name, parent, false, order};
}
// Differs from `playlist` only by the fourth field, the flag that marks the record as a folder.
Playlist folder(std::string id, std::string name, std::string parent = "root", std::int64_t order = 0) {
  return Playlist{id, name, parent, true, order};
}

// A library built by hand: the tracks in the order given, each with the playlists that
// hold it.
struct Filed {
  Track track;
  // Left empty when an entry gives only a track, which puts that track in no playlist.
  PlaylistIds held{};
};
// A track in no playlist gets no membership entry at all, rather than an empty one. Ids must
// differ within `filed`: a repeated id replaces the earlier track and, if it holds playlists, the
// earlier membership too.
Library make_library(std::vector<Playlist> lists, const std::vector<Filed>& filed) {
  Library lib{std::move(lists), {}, {}};
  for (const auto& f : filed) {
    lib.tracks.insert_or_assign(f.track.id, f.track);
    if (!f.held.empty()) lib.memberships.insert_or_assign(f.track.id, f.held);
  }
  return lib;
}

// These four builders each set one fact and leave the others at zero or empty, which the profiles
// read as missing. The fields are positional (id, title, artist, genre, tempo, energy, year), so
// reordering `Track` would silently move a number to another fact.
Track with_bpm(std::string id, double bpm) { return Track{id, "Titre", "", "", bpm}; }
Track with_energy(std::string id, int energy) { return Track{id, "Titre", "", "", 0.0, energy}; }
Track with_year(std::string id, int year) { return Track{id, "Titre", "", "", 0.0, 0, year}; }
Track with_genre(std::string id, std::string genre) { return Track{id, "Titre", "", genre}; }

// ---------------------------------------------------------------------------
// folder_of

TEST(FolderOf, NamesOnlyTheDirectParent) {
  // One record per way a parent can fail or mislead: a parent id with no record, a folder with an
  // empty name, two records sharing the id "dup", two folders that hold each other, and an empty
  // parent.
  const Library lib{{
                        folder("A", "Dossier A"),
                        folder("B", "Dossier B", "A"),
                        playlist("p", "Dans B", "B"),
                        playlist("top", "En haut"),
                        playlist("orphan", "Orpheline", "gone"),
                        folder("blank", ""),
                        playlist("q", "Dans sans nom", "blank"),
                        folder("dup", "Ancien nom"),
                        folder("dup", "Nouveau nom"),
                        playlist("r", "Dans dup", "dup"),
                        folder("c1", "Cycle un", "c2"),
                        folder("c2", "Cycle deux", "c1"),
                        playlist("none", "Sans parent", ""),
                    },
                    {},
                    {}};
  struct Case {
    std::string id;
    std::string expected;
  };
  // The answer is one step up and no further: "p" gives "Dossier B", not "Dossier A", and so the
  // cycle c1/c2 ends at once with the other folder's name. For "dup" the later record wins. An id
  // without a record, such as "smart", gives an empty text, the same answer as for a playlist at
  // the top.
  const std::vector<Case> cases = {
      {"p", "Dossier B"},      {"B", "Dossier A"},   {"A", ""},        {"top", ""},
      {"orphan", ""},          {"q", ""},            {"r", "Nouveau nom"},
      {"c1", "Cycle deux"},    {"c2", "Cycle un"},   {"none", ""},     {"smart", ""},
      {"", ""},                {"root", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lib.folder_of(c.id), c.expected) << c.id;
}

TEST(LibraryModel, DefaultsAndEquality) {
  // Only the first three members are given, so the four checked next must start out empty without
  // being named.
  const Library lib{{playlist("1", "Une")}, {}, {}};
  EXPECT_TRUE(lib.paths.empty());
  EXPECT_TRUE(lib.files.empty());
  EXPECT_TRUE(lib.sets.empty());
  EXPECT_TRUE(lib.analysis.empty());
  EXPECT_EQ(playlist("1", "Une", "root", 3), playlist("1", "Une", "root", 3));
  // Same id, name, parent and order: the folder flag alone must make the two records unequal.
  EXPECT_NE(playlist("1", "Une"), folder("1", "Une"));
}

// ---------------------------------------------------------------------------
// Profiles

TEST(PlaylistProfiles, GivesEachFact) {
  const Library lib = make_library(
      {folder("f", "Soir\u00e9es"), playlist("p", "Chaud", "f")},
      {
          {Track{"1", "Un", "A", "House", 120.0, 6, 2019}, {"p"}},
          {Track{"2", "Deux", "B", "Disco", 125.0, 7, 2021}, {"p"}},
      });
  // The tempo median is (120 + 125) / 2 = 122.5, given as 122; the energies 6 and 7 give 6.5, then
  // 6; the years 2019 and 2021 meet exactly at 2020. The genres tie at one track each and stay in
  // the order of the tracks.
  const std::vector<PlaylistProfile> expected = {
      {"p", "Chaud", "Soir\u00e9es", 2, 122, 6, 2020, {"House (1)", "Disco (1)"}}};
  EXPECT_EQ(playlist_profiles(lib, {"p"}), expected);
}

TEST(PlaylistProfiles, MediansRoundHalfToEven) {
  struct Case {
    std::string name;
    std::vector<Track> tracks;
    // A pointer to member lets one table check the three medians through the same loop.
    std::optional<std::int64_t> PlaylistProfile::*member;
    std::optional<std::int64_t> expected;
  };
  // A half goes to the even neighbour, so 122.5 falls to 122 while 123.5 rises to 124; likewise
  // 6.5 gives 6, 7.5 gives 8 and 2002.5 gives 2002. Other fractions round to the nearest: the
  // middle of 90.4, 128.6 and 140 gives 129. A zero is a missing fact: 0, 100 and 110 give 105,
  // where counting the zero would give 100. With no fact left the median is empty, not zero.
  const std::vector<Case> cases = {
      {"tempos 120 and 125", {with_bpm("1", 120.0), with_bpm("2", 125.0)}, &PlaylistProfile::bpm_median, 122},
      {"tempos 123 and 124", {with_bpm("1", 123.0), with_bpm("2", 124.0)}, &PlaylistProfile::bpm_median, 124},
      {"odd count takes the middle", {with_bpm("1", 140.0), with_bpm("2", 90.4), with_bpm("3", 128.6)},
       &PlaylistProfile::bpm_median, 129},
      {"a zero tempo is left out", {with_bpm("1", 0.0), with_bpm("2", 100.0), with_bpm("3", 110.0)},
       &PlaylistProfile::bpm_median, 105},
      {"no tempo at all", {with_bpm("1", 0.0), with_bpm("2", 0.0)}, &PlaylistProfile::bpm_median, std::nullopt},
      {"energies 6 and 7", {with_energy("1", 6), with_energy("2", 7)}, &PlaylistProfile::energy_median, 6},
      {"energies 5, 6 and 9", {with_energy("1", 9), with_energy("2", 5), with_energy("3", 6)},
       &PlaylistProfile::energy_median, 6},
      {"energies 7 and 8", {with_energy("1", 7), with_energy("2", 8)}, &PlaylistProfile::energy_median, 8},
      {"no energy", {with_energy("1", 0)}, &PlaylistProfile::energy_median, std::nullopt},
      {"years 2001 and 2004", {with_year("1", 2001), with_year("2", 2004)}, &PlaylistProfile::year_median, 2002},
      {"years with a zero", {with_year("1", 0), with_year("2", 1999)}, &PlaylistProfile::year_median, 1999},
      {"no year", {with_year("1", 0)}, &PlaylistProfile::year_median, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<Filed> filed;
    for (const auto& t : c.tracks) filed.push_back({t, {"p"}});
    const auto profiles = playlist_profiles(make_library({playlist("p", "Liste")}, filed), {"p"});
    ASSERT_EQ(profiles.size(), 1u) << c.name;
    // Tracks without the fact still count here: two tracks with no tempo give a count of 2 beside
    // an empty median.
    EXPECT_EQ(profiles[0].tracks, c.tracks.size()) << c.name;
    EXPECT_EQ(profiles[0].*c.member, c.expected) << c.name;
  }
}

TEST(PlaylistProfiles, MainGenresAreTheThreeMostFrequent) {
  struct Case {
    std::string name;
    std::vector<std::string> genres;
    std::vector<std::string> expected;
  };
  // Genres sort by count, then by first appearance, and the list stops at three: in the first case
  // Funk ties with Techno and Disco but comes last, so it is cut. In the last case Jazz (3) and
  // Soul (2) pass Disco, which still beats Funk at one each. Letter case separates genres, so
  // "House" and "house" are counted apart.
  const std::vector<Case> cases = {
      {"ties keep first appearance", {"House", "Techno", "House", "Disco", "Funk"},
       {"House (2)", "Techno (1)", "Disco (1)"}},
      {"exact text", {"House", "house", "house"}, {"house (2)", "House (1)"}},
      {"empty genres ignored", {"", "Funk", ""}, {"Funk (1)"}},
      {"no genre", {"", ""}, {}},
      {"later genre overtakes", {"Disco", "Funk", "Soul", "Jazz", "Jazz", "Soul", "Jazz"},
       {"Jazz (3)", "Soul (2)", "Disco (1)"}},
  };
  for (const auto& c : cases) {
    std::vector<Filed> filed;
    for (std::size_t i = 0; i < c.genres.size(); ++i) {
      // The index serves as id, because `make_library` would replace a track whose id came twice
      // and lose its genre from the count.
      filed.push_back({with_genre(std::to_string(i), c.genres[i]), {"p"}});
    }
    const auto profiles = playlist_profiles(make_library({playlist("p", "Liste")}, filed), {"p"});
    ASSERT_EQ(profiles.size(), 1u) << c.name;
    EXPECT_EQ(profiles[0].main_genres, c.expected) << c.name;
  }
}

TEST(PlaylistProfiles, OnlyTargetPlaylistsHoldingTracksGetAProfile) {
  struct Case {
    std::string name;
    std::set<std::string> targets;
    std::vector<std::string> expected;
  };
  // "smart" is named by entries but has no playlist record; "vide" holds nothing.
  const Library lib = make_library(
      {playlist("20", "Vingt", "root", 1), folder("dos", "Dossier", "root", 2), playlist("3", "Trois", "dos", 3),
       playlist("vide", "Vide", "root", 4), playlist("hors", "Hors cible", "root", 5)},
      {
          {with_bpm("a", 120.0), {"3", "20", "smart"}},
          {with_bpm("b", 124.0), {"3", "hors"}},
          {with_bpm("c", 0.0)},
      });
  // A target yields a profile only if it is a playlist record, not a folder, and holds at least
  // one track. The other targets are passed over without an error or an empty profile.
  const std::vector<Case> cases = {
      {"playlist order, not target order", {"3", "20"}, {"20", "3"}},
      {"folder, empty and unknown ids", {"dos", "vide", "inconnue"}, {}},
      {"smart playlist", {"smart"}, {}},
      {"empty targets", {}, {}},
      {"one target among others", {"3"}, {"3"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& p : playlist_profiles(lib, c.targets)) ids.push_back(p.id);
    EXPECT_EQ(ids, c.expected) << c.name;
  }
  const auto both = playlist_profiles(lib, {"3", "20"});
  ASSERT_EQ(both.size(), 2u);
  // A track in two target playlists counts in both.
  EXPECT_EQ(both[0].tracks, 1u);
  // Track "a" is in both playlists and "b" only in "3", so "20" has the tempo 120 alone, while "3"
  // has 120 and 124, hence 122. That "b" is also in "hors" changes nothing, since "hors" is no
  // target.
  EXPECT_EQ(both[0].bpm_median, 120);
  EXPECT_EQ(both[1].tracks, 2u);
  EXPECT_EQ(both[1].bpm_median, 122);
  EXPECT_EQ(both[1].folder, "Dossier");
  EXPECT_EQ(both[0].folder, "");
  EXPECT_TRUE(playlist_profiles(lib, {}).empty());
}

TEST(PlaylistProfiles, CountsEachCollectionTrackOncePerPlaylist) {
  // Track "a" names the playlist twice but counts once; "b" counts as a track, yet its zero tempo
  // stays out of the median. The result is 2 tracks and a median of 100.
  Library lib = make_library({playlist("p", "Liste")}, {
                                                           {with_bpm("a", 100.0), {"p", "p"}},
                                                           {with_bpm("b", 0.0), {"p"}},
                                                       });
  // An entry whose track is not in the collection is not counted.
  lib.memberships.insert_or_assign("absent", {"p"});
  const auto profiles = playlist_profiles(lib, {"p"});
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].tracks, 2u);
  EXPECT_EQ(profiles[0].bpm_median, 100);
}

}  // namespace
}  // namespace tessera::rekordbox
