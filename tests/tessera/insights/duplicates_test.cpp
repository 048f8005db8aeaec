// Groups of copies: which tracks are copies of one recording, the copy kept and its French
// reason, the missing files, and the merge plan.
#include <gtest/gtest.h>

#include "tessera/insights/duplicates.hpp"
#include "tessera/insights/library_maker.hpp"

namespace {

namespace dup = tessera::duplicates;
using insights_testing::Maker;
using insights_testing::TrackSpec;

// Stands in for the check on disk, so no copy counts as missing and the groups depend on the
// tracks alone.
bool always(const std::string&) { return true; }

// Keeps the order of the groups and of the ids in each. The kept copy comes first in its group, so
// comparing these lists checks the ranking as well as the membership.
std::vector<std::vector<std::string>> copies_of(const std::vector<dup::Group>& groups) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : groups) out.push_back(g.copies);
  return out;
}

// "(Original Mix)" and "(Extended Mix)" give no words, which puts such a title with the plain one.
// "((Inner Dub) outer)" gives only the words of the inner bracket, a bracket closed by the other
// sort still counts, and accents and case are folded: "Béyoncé VIP" gives "beyonce" and "vip".
TEST(Duplicates, ExtrasKeepOnlyVersionWordsOfBrackets) {
  struct Case {
    const char* title;
    dup::WordSet expected;
  } cases[] = {
      {"Song (Someone Remix)", {"someone", "remix"}},
      {"Song (Original Mix)", {}},
      {"Song (Extended Mix)", {}},
      {"Song", {}},
      {"", {}},
      {"Song [Someone Remix]", {"someone", "remix"}},
      {"Song (Someone Remix]", {"someone", "remix"}},
      {"Song (feat. Other) [Dub]", {"dub"}},
      {"Song (Remix with Strings)", {}},
      {"Song ((Inner Dub) outer)", {"inner", "dub"}},
      {"Café (Béyoncé VIP)", {"beyonce", "vip"}},
  };
  for (const auto& c : cases) EXPECT_EQ(dup::extras(c.title), c.expected) << c.title;
}

// The limit is inclusive and works both ways: 200 and 202 group, as do 202 and 200, but 200 and
// 203 do not. Two lengths of 0 differ by nothing and still stay apart, because 0 means that the
// length is not known.
TEST(Duplicates, LengthsWithinTwoSecondsGroupAndZeroNever) {
  struct Case {
    std::int64_t first;
    std::int64_t second;
    bool grouped;
  } cases[] = {{200, 202, true}, {200, 203, false}, {202, 200, true}, {0, 0, false}, {200, 0, false}};
  for (const auto& c : cases) {
    // Title and artist are the same in both tracks, so the length alone decides.
    const auto lib = Maker()
                         .track({.id = "1", .title = "Song", .artist = "Alpha", .seconds = c.first})
                         .track({.id = "2", .title = "Song", .artist = "Alpha", .seconds = c.second})
                         .done();
    EXPECT_EQ(dup::find_groups(lib, always).size(), c.grouped ? 1u : 0u) << c.first << " " << c.second;
  }
  // Track 1 takes the maker's default length, with which other tests here do form groups. Track 2
  // has no facts, and that is enough to keep the pair apart.
  const auto no_facts = Maker()
                            .track({.id = "1", .title = "Song", .artist = "Alpha"})
                            .track({.id = "2", .title = "Song", .artist = "Alpha", .facts = false})
                            .done();
  EXPECT_TRUE(dup::find_groups(no_facts, always).empty());
}

// Tracks 5 and 6 are alike in title and artist, yet have no word outside the brackets to be
// grouped by, so they stay out. Tracks 2 and 4 meet although their brackets and the case of their
// artist differ.
TEST(Duplicates, BucketsFollowBaseWordsAndVersionWords) {
  const auto lib = Maker()
                       .track({.id = "1", .title = "Song (Original Mix)", .artist = "Alpha"})
                       .track({.id = "2", .title = "Song (Someone Remix)", .artist = "Alpha"})
                       .track({.id = "3", .title = "Song", .artist = "Alpha"})
                       .track({.id = "4", .title = "Song [Someone Remix]", .artist = "alpha"})
                       .track({.id = "5", .title = "(Only Brackets)", .artist = "Alpha"})
                       .track({.id = "6", .title = "(Only Brackets)", .artist = "Alpha"})
                       .track({.id = "7", .title = "Café", .artist = "Beyoncé"})
                       .track({.id = "8", .title = "CAFE", .artist = "Beyonce"})
                       .done();
  // Groups come in the order of their first track in the collection: 1, then 2, then 7.
  EXPECT_EQ(copies_of(dup::find_groups(lib, always)),
            (std::vector<std::vector<std::string>>{{"1", "3"}, {"2", "4"}, {"7", "8"}}));
}

TEST(Duplicates, MembershipNeedsAgreementWithEveryMember) {
  // A matches B and C (lengths within 2 s of both) but B and C are 4 s apart.
  const auto lib = Maker()
                       .track({.id = "A", .title = "Song", .artist = "Alpha", .seconds = 202})
                       .track({.id = "B", .title = "Song", .artist = "Alpha", .seconds = 200})
                       .track({.id = "C", .title = "Song", .artist = "Alpha", .seconds = 204})
                       .done();
  // B comes before C and joins A first (202 - 200 = 2). C then agrees with A (204 - 202 = 2) but
  // not with B (204 - 200 = 4), and a track left alone makes no group.
  EXPECT_EQ(copies_of(dup::find_groups(lib, always)), (std::vector<std::vector<std::string>>{{"A", "B"}}));
}

TEST(Duplicates, ATrackTakenByAGroupIsInNoOther) {
  // B joins A's group; C, within 2 s of B but 4 s from A, is a copy of B alone and stays out.
  const auto lib = Maker()
                       .track({.id = "A", .title = "Song", .artist = "Alpha", .seconds = 200})
                       .track({.id = "B", .title = "Song", .artist = "Alpha", .seconds = 202})
                       .track({.id = "C", .title = "Song", .artist = "Alpha", .seconds = 204})
                       .done();
  // Being a copy does not carry along a chain: 200, 202 and 204 are each 2 s from the next, but
  // the ends are too far apart. B is already taken, so no second group {B, C} appears.
  EXPECT_EQ(copies_of(dup::find_groups(lib, always)), (std::vector<std::vector<std::string>>{{"A", "B"}}));
}

// Sharing one artist is enough for "Alpha & Beta" and "Alpha". Tracks 3 and 4 name nobody, and two
// unknown artists do not count as the same one, so equal titles and lengths do not group them.
TEST(Duplicates, ArtistsMustNameEachOther) {
  const auto lib = Maker()
                       .track({.id = "1", .title = "Song", .artist = "Alpha & Beta"})
                       .track({.id = "2", .title = "Song", .artist = "Alpha"})
                       .track({.id = "3", .title = "Tune"})
                       .track({.id = "4", .title = "Tune"})
                       .track({.id = "5", .title = "Other", .artist = "Gamma"})
                       .track({.id = "6", .title = "Other", .artist = "Delta"})
                       // No artist tag: the file name lends one only when its title covers the tag title.
                       .track({.id = "7", .title = "Night Drive", .path = "/m/Omega - Night Drive.mp3"})
                       .track({.id = "8", .title = "Night Drive", .artist = "Omega"})
                       .track({.id = "9", .title = "Low Tide", .path = "/m/Omega - Something Else.mp3"})
                       .track({.id = "10", .title = "Low Tide", .artist = "Omega"})
                       .done();
  // Copy 9's file name mentions Omega, which is enough for 10's artist to be named.
  EXPECT_EQ(copies_of(dup::find_groups(lib, always)),
            (std::vector<std::vector<std::string>>{{"1", "2"}, {"7", "8"}, {"9", "10"}}));
  // The file's title "Night Drive" covers the tag's, so the part before the dash is taken as the
  // artist.
  EXPECT_EQ(dup::identity(lib, "7").lead, (dup::WordSet{"omega"}));
  // "Something Else" does not cover "Low Tide", so the file lends no artist. Its words are still
  // kept as mentions, and it is through "omega" there that track 10 finds its artist named.
  EXPECT_TRUE(dup::identity(lib, "9").lead.empty());
  EXPECT_EQ(dup::identity(lib, "9").mentions, (dup::WordSet{"omega", "something", "else"}));
}

// The same file name must give the same artist in a folder, at the root, or with no slash at all.
// "Oz" checks that an artist of two letters is not dropped.
TEST(Duplicates, TheFileNameLendsItsArtistWhereverItsFolderEnds) {
  struct Case {
    const char* path;
    dup::WordSet lead;
  } cases[] = {
      {"/m/Omega - Night Drive.mp3", {"omega"}},
      {"/Omega - Night Drive.mp3", {"omega"}},
      {"Omega - Night Drive.mp3", {"omega"}},  // a bare file name, no folder at all
      {"/m/Oz - Night Drive.mp3", {"oz"}},
  };
  for (const auto& c : cases) {
    const auto lib = Maker().track({.id = "1", .title = "Night Drive", .path = c.path}).done();
    EXPECT_EQ(dup::identity(lib, "1").lead, c.lead) << c.path;
  }
}

// Each row lets one criterion decide. A file on disk beats even 9 plays to none; when both files
// are missing, that criterion settles nothing and the plays decide, 4 to 1. An unknown bitrate (0)
// loses to a known one, and an empty date loses to a real one although it would sort before it as
// text.
TEST(Duplicates, RankDecidesTheKeptCopyAndItsReason) {
  struct Case {
    TrackSpec first;
    TrackSpec second;
    std::vector<std::string> missing_paths;
    std::string keep;
    std::string reason;
  } cases[] = {
      {{.id = "1", .plays = 9}, {.id = "2"}, {"/m/1.mp3"}, "2",
       "son fichier est présent sur le disque, pas celui de l'autre copie"},
      {{.id = "1", .plays = 2}, {.id = "2", .plays = 5}, {}, "2",
       "le plus de lectures comptées par Rekordbox (5 contre 2)"},
      {{.id = "1", .bitrate = 128}, {.id = "2", .bitrate = 320}, {}, "2", "meilleur débit (320 kbit/s contre 128)"},
      {{.id = "1", .bitrate = 0}, {.id = "2", .bitrate = 256}, {}, "2", "meilleur débit (256 kbit/s contre inconnu)"},
      {{.id = "1", .added = "2021-05-01"}, {.id = "2", .added = "2019-02-03"}, {}, "2",
       "la plus ancienne dans la collection (ajoutée le 2019-02-03)"},
      {{.id = "1", .added = ""}, {.id = "2", .added = "2019-02-03"}, {}, "2",
       "la plus ancienne dans la collection (ajoutée le 2019-02-03)"},
      {{.id = "1"}, {.id = "2"}, {}, "1", "copies équivalentes : rien ne les départage, c'est la première trouvée"},
      {{.id = "1", .plays = 1}, {.id = "2", .plays = 4}, {"/m/1.mp3", "/m/2.mp3"}, "2",
       "le plus de lectures comptées par Rekordbox (4 contre 1)"},
  };
  for (auto& c : cases) {
    // Filled in here so that the rows show only what differs. Without a common title and artist
    // the two tracks would not form the group whose ranking is tested.
    for (auto* spec : {&c.first, &c.second}) {
      spec->title = "Song";
      spec->artist = "Alpha";
    }
    const auto lib = Maker().track(c.first).track(c.second).done();
    // A path exists unless the row lists it. The listed paths are those the maker gives by
    // default, "/m/" and the id.
    const auto exists = [&](const std::string& path) {
      return std::find(c.missing_paths.begin(), c.missing_paths.end(), path) == c.missing_paths.end();
    };
    const auto groups = dup::find_groups(lib, exists);
    // Stops the test here when there is no group, since the lines below read the first one.
    ASSERT_EQ(groups.size(), 1u) << c.reason;
    EXPECT_EQ(groups[0].keep, c.keep) << c.reason;
    EXPECT_EQ(groups[0].copies.front(), c.keep);
    EXPECT_EQ(groups[0].reason, c.reason);
    // The kept copy is counted too when its file is missing: the last row has 2 missing files for
    // 2 copies.
    EXPECT_EQ(groups[0].missing.size(), c.missing_paths.size()) << c.reason;
  }
}

// Track 3 is in P and Q, track 2 in Q alone. Its place in the folder F must not count, or the two
// would tie at 2 and the reason could not say "2 contre 1".
TEST(Duplicates, MorePlaylistsWinAndAnEmptyPathIsMissing) {
  const auto lib = Maker()
                       .track({.id = "1", .title = "Song", .artist = "Alpha", .path = ""})
                       .track({.id = "2", .title = "Song", .artist = "Alpha"})
                       .track({.id = "3", .title = "Song", .artist = "Alpha"})
                       .folder("F", "Dossier")
                       .playlist("P", "Deep", "F")
                       .playlist("Q", "Tech", "F")
                       .put("P", {"3"})
                       .put("Q", {"3", "2"})
                       .put("F", {"2"})
                       .done();
  std::vector<std::string> asked;
  const auto groups = dup::find_groups(lib, [&](const std::string& path) {
    asked.push_back(path);
    // A path that is not empty always passes, whatever the disk holds. For the empty one the
    // answer is that of regular_file_exists alone, which must be false for track 1 to be missing.
    return dup::regular_file_exists(path) || !path.empty();
  });
  ASSERT_EQ(groups.size(), 1u);
  // Copies come by rank, not in the collection's order, so the one without a file is last.
  EXPECT_EQ(groups[0].copies, (std::vector<std::string>{"3", "2", "1"}));
  EXPECT_EQ(groups[0].missing, (std::vector<std::string>{"1"}));
  EXPECT_EQ(groups[0].reason, "déjà dans le plus de playlists (2 contre 1)");
  // Each copy is asked about once, in the collection's order, and the empty path is passed on like
  // the others.
  EXPECT_EQ(asked, (std::vector<std::string>{"", "/m/2.mp3", "/m/3.mp3"}));
}

TEST(Duplicates, PlaylistsOfLeavesOutFoldersAndUnknownIds) {
  const auto lib = Maker()
                       .track({.id = "1", .title = "Song"})
                       .track({.id = "2", .title = "Song"})
                       .folder("F", "Dossier")
                       .playlist("P", "Deep", "F")
                       .put("P", {"1"})
                       .put("F", {"1", "2"})
                       .put("gone", {"2"})
                       .done();
  // Track 1 is also in the folder F, which is left out. Track 2 is only in F and in "gone", an id
  // no playlist was declared with, so it has none; an unknown track gives an empty set too.
  EXPECT_EQ(dup::playlists_of(lib, "1"), (std::set<std::string>{"P"}));
  EXPECT_TRUE(dup::playlists_of(lib, "2").empty());
  EXPECT_TRUE(dup::playlists_of(lib, "unknown").empty());
}

TEST(Duplicates, MergePlanMovesPlacesOntoTheKeptCopy) {
  const auto lib = Maker()
                       .track({.id = "k", .title = "Song"})
                       .track({.id = "a", .title = "Song"})
                       .track({.id = "b", .title = "Song"})
                       .playlist("P1", "Un")
                       .playlist("P2", "Deux")
                       .playlist("P3", "Trois")
                       .put("P1", {"k", "a"})
                       .put("P2", {"a", "b"})
                       .put("P3", {"b"})
                       .done();
  // The order of the copies matters: b's playlists P2 and P3 come first, then P1, which only a
  // brings. The unknown id adds nothing.
  const auto plan = dup::merge_plan(lib, "k", {"b", "a", "unknown"});
  // Copied into vectors so that the order of the playlists is compared as well as their contents.
  std::vector<std::pair<std::string, std::vector<std::string>>> additions(plan.additions.begin(), plan.additions.end());
  std::vector<std::pair<std::string, std::vector<std::string>>> removals(plan.removals.begin(), plan.removals.end());
  using Entries = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // P1 already holds k, so k is added only to P2 and P3; a still leaves P1.
  EXPECT_EQ(additions, (Entries{{"P2", {"k"}}, {"P3", {"k"}}}));
  EXPECT_EQ(removals, (Entries{{"P2", {"b", "a"}}, {"P3", {"b"}}, {"P1", {"a"}}}));
}

// Neither an empty library nor two different titles by one artist may give a group, not even a
// group of one track.
TEST(Duplicates, EmptyCollectionsHaveNoGroups) {
  EXPECT_TRUE(dup::find_groups(Maker().done(), always).empty());
  const auto lib = Maker().track({.id = "1", .title = "One", .artist = "A"}).track({.id = "2", .title = "Two", .artist = "A"}).done();
  EXPECT_TRUE(dup::find_groups(lib, always).empty());
}

}  // namespace
