// Which playlists are ticked as filing targets by default: the name-based reasons on the
// names DJs give their playlists and folders, the folder path beside each playlist, and
// the order in which the reasons win over one another.
#include "tessera/filing/rangement.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using tessera::rangement::chemin;
using tessera::rangement::PETITE;
using tessera::rangement::pre_cocher;
using tessera::rangement::raison_exclusion;
using tessera::rekordbox::Library;
using tessera::rekordbox::Playlist;

// The last two numbers are both zero for a folder; the final one is the slot that playlist() fills
// with its track count. An entry lands at the top level unless the case names a parent id.
Playlist folder(std::string id, std::string name, std::string parent = "root") {
  return Playlist{std::move(id), std::move(name), std::move(parent), true, 0, 0};
}

// The default of 10 tracks lies above the PETITE limit of 5, so a case that gives no count cannot
// be decided by size, and its verdict rests on names, folders and events.
Playlist playlist(std::string id, std::string name, std::string parent = "root", std::int64_t count = 10) {
  return Playlist{std::move(id), std::move(name), std::move(parent), false, 0, count};
}

// Only the list of playlists is filled. Tracks and memberships stay empty, so the size verdicts
// tested below come from the count stored on each playlist, not from counting its members.
Library make_library(std::vector<Playlist> playlists) {
  Library library;
  library.playlists = std::move(playlists);
  return library;
}

// A chain of folders "D1" (outermost) .. "D<n>", each inside the previous one, and the
// playlist "p" inside the innermost; folder k is named names[k-1] when given, else "Dk".
Library deep_library(std::size_t n, const std::vector<std::string>& names = {}) {
  // Entries are pushed outermost first, so each parent stands before its child. With n = 0 the
  // loop does not run and "p" sits directly under "root".
  std::vector<Playlist> playlists;
  std::string parent = "root";
  for (std::size_t k = 1; k <= n; ++k) {
    const std::string id = "d" + std::to_string(k);
    // The test k <= names.size() comes before names[k - 1] is read, so a list shorter than n is
    // allowed: deep_library(3) names its folders D1, D2 and D3, while a list of one name changes
    // D1 alone.
    playlists.push_back(folder(id, k <= names.size() ? names[k - 1] : "D" + std::to_string(k), parent));
    // The parent moves on only after the push; set earlier, each folder would become its own
    // parent. Folder d1 hangs under root, d2 under d1, and after the loop the variable holds the
    // innermost id for the playlist.
    parent = id;
  }
  playlists.push_back(playlist("p", "Peak Time", parent));
  return make_library(std::move(playlists));
}

// Both ends are included: names_from(6, 25) gives twenty names, D6 to D25. A start above the end
// gives an empty list.
std::vector<std::string> names_from(std::size_t from, std::size_t to) {
  std::vector<std::string> names;
  for (std::size_t k = from; k <= to; ++k) names.push_back("D" + std::to_string(k));
  return names;
}

using Entry = std::tuple<std::string, bool, std::string>;  // id, ticked, raison

// Copying the map into a vector in iteration order makes the comparisons below check the order of
// the entries as well as their content, and leaves out nothing the map holds.
std::vector<Entry> entries_of(const base::OrderedMap<tessera::rangement::PreSelection>& map) {
  std::vector<Entry> out;
  for (const auto& [id, preselection] : map) out.emplace_back(id, preselection.ticked, preselection.raison);
  return out;
}

TEST(RaisonExclusion, ArchivePartyAndDateWordsAsWholeWordsInAnyCase) {
  struct Case {
    std::string nom;
    std::string raison;
  };
  // An empty reason means that nothing matched. When a name fits several groups the table shows
  // which wins: "Archive 2019 soirée" fits all three and gives archive. "Événements 2023" gives
  // date because that spelling with two acute accents is no party word, as the row without the
  // year shows, whereas "Évènements" is one. "Summer2019" and "2019_x" fail because a letter or
  // underscore touching the year removes the word boundary.
  const std::vector<Case> cases = {
      {"Old School", "archive"},
      {"À trier", "archive"},
      {"a trier", "archive"},
      {"ÀTRIER", "archive"},
      {"A\x1ctrier", "archive"},        // a separator Python counts as white space
      {"A\u180etrier", ""},             // Mongolian vowel separator: no white space for Python
      {"USB Export", "archive"},
      {"Rekordbox XML", "archive"},
      {"rekordboxxml", "archive"},
      {"Importés", "archive"},
      {"IMPORTES", "archive"},
      {"Import", ""},
      {"Imports", ""},
      {"Tempo", ""},
      {"Archives", "archive"},
      {"Archive 2019 soirée", "archive"},
      {"Party Hits", "soirée"},
      {"Fête", "soirée"},
      {"Warm Up", "soirée"},
      {"Warmup", "soirée"},
      {"Warm\x1fUp", "soirée"},
      {"Live", "soirée"},
      {"Setlist", "soirée"},
      {"Évènements", "soirée"},
      {"Evenement", "soirée"},
      {"Anniversaire Léa", "soirée"},
      {"Warm-up", ""},
      {"Événements", ""},
      {"Événements 2023", "date"},
      {"SOIRÉES", "soirée"},
      {"ÉVÈNEMENT", "soirée"},
      {"BAPTÊME", "soirée"},
      {"2019", "date"},
      {"12.05", "date"},
      {"3/4/21", "date"},
      {"12-05-2023", "date"},
      {"Mai", "date"},
      {"Mars", "date"},
      {"Dec", "date"},
      {"DÉC", "date"},
      {"Best of 1999", "date"},
      {"2100", ""},
      {"1990s", ""},
      {"Summer2019", ""},
      {"2019_x", ""},
      {"2019\u00b2", ""},         // a superscript digit is a word character: no boundary
      {"\u0662\u0660\u0661\u0669", ""},  // a year in Arabic-Indic digits is no 19xx or 20xx
      {"Techno 128", ""},
      {"123.456", ""},
      {"Deep House", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The trace adds the name to a failure message, since the check itself would print only the
    // two reasons.
    SCOPED_TRACE(c.nom);
    EXPECT_EQ(raison_exclusion(c.nom), c.raison);
  }
}

TEST(RaisonExclusion, NullNameGivesNoReason) {
  // A default-constructed view has a null data pointer and length zero. The "" row in the table
  // above has length zero too, but points at a real character, so the two cover different inputs.
  const std::string_view null_name;
  // This checks the premise of the test: with a non-null pointer the next line would only repeat
  // the empty-name case.
  ASSERT_EQ(null_name.data(), nullptr);
  EXPECT_EQ(raison_exclusion(null_name), "");
}

// The result is always a list, and an empty one stands for several situations alike: a playlist at
// the root, an id that is not found, and a parent id that matches no entry.
TEST(Chemin, FoldersAboveThePlaylistOutermostFirst) {
  struct Case {
    std::string label;
    Library library;
    std::string id;
    std::vector<std::string> names;
  };
  // The row with 25 folders expects D6 to D25: the limit drops the five outermost names and keeps
  // the ones nearest the playlist. In the last row the folder "a" appears before and after the
  // playlist, and the later entry supplies the name, so the lookup cannot stop at the first match.
  const std::vector<Case> cases = {
      {"root playlist", make_library({playlist("p", "Peak Time")}), "p", {}},
      {"unknown id", make_library({playlist("p", "Peak Time")}), "zz", {}},
      {"empty library", make_library({}), "p", {}},
      {"parent not among the playlists", make_library({playlist("p", "Peak Time", "42")}), "p", {}},
      {"three folders deep", deep_library(3, {"Techno", "Soirées", "Peak"}), "p", {"Techno", "Soirées", "Peak"}},
      {"a folder's own path", deep_library(3), "d3", {"D1", "D2"}},
      {"twenty folders deep", deep_library(20), "p", names_from(1, 20)},
      {"deeper than twenty: the nearest", deep_library(25), "p", names_from(6, 25)},
      {"later of a repeated id wins",
       make_library({folder("a", "Ancien"), playlist("p", "X", "a"), folder("a", "Nouveau")}), "p", {"Nouveau"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(chemin(c.library, c.id), c.names);
  }
}

// Without a limit on the number of steps, parent ids that form a circle would keep the climb going
// for ever. The same limit of twenty that trims deep trees ends it here.
TEST(Chemin, LoopingParentIdsStopAfterTwentyNames) {
  const Library library =
      make_library({folder("a", "A", "b"), folder("b", "B", "a"), playlist("p", "Peak Time", "a")});
  std::vector<std::string> expected;
  // The climb from "p" meets A, then B, then A again, until it has twenty names. Outermost first,
  // that list is turned round, so it starts with B and ends with A, the direct parent: ten pairs
  // of B and A.
  for (int k = 0; k < 10; ++k) {
    expected.push_back("B");
    expected.push_back("A");
  }
  EXPECT_EQ(chemin(library, "p"), expected);

  // The shortest circle is a folder that is its own parent; each step finds the same name again.
  const Library self_parent = make_library({folder("a", "Moi", "a"), playlist("p", "Peak Time", "a")});
  EXPECT_EQ(chemin(self_parent, "p"), std::vector<std::string>(20, "Moi"));
}

// Each row sets reasons against one another. An event beats a set-aside folder, and a set-aside
// folder beats both a small count and an archive name. The name tests run folder by folder from
// the outermost to the playlist itself, and each name is tried against archive, party and date
// words before the next one is looked at.
TEST(PreCocher, ReasonsAndTheirPrecedence) {
  struct Case {
    std::string label;
    Library library;
    std::set<std::string> events;
    std::vector<std::string> set_aside;
    std::vector<Entry> expected;
  };
  // Two rows are easy to misread. In "outermost folder first", 2019 gives date although the inner
  // folder is called Archives, because the order of the folders counts before the order of the
  // word groups. In "the empty name excludes root playlists", a playlist whose parent is no folder
  // in the list has an empty folder name, so "" matches playlists 1, 2 and 6, while 3 and 4 sit
  // inside House and escape it.
  const std::vector<Case> cases = {
      {"folders only", make_library({folder("f1", "Techno"), folder("f2", "House", "f1")}), {}, {}, {}},
      {"empty library", make_library({}), {"1"}, {""}, {}},
      {"4 tracks versus 5",
       make_library({playlist("1", "Deep House", "root", 4), playlist("2", "Deep House", "root", 5),
                     playlist("3", "Deep House", "root", 0)}),
       {},
       {},
       {{"1", false, "< 5 morceaux"}, {"2", true, ""}, {"3", false, "< 5 morceaux"}}},
      {"5 tracks go on to the name tests", make_library({playlist("1", "Archives", "root", 5)}), {}, {},
       {{"1", false, "archive"}}},
      {"event inside an excluded folder",
       make_library({folder("f", "Vieux"), playlist("1", "Techno", "f", 2)}), {"1"}, {"Vieux"},
       {{"1", false, "évènement"}}},
      {"event beats a small archive", make_library({playlist("1", "Archives", "root", 1)}), {"1"}, {},
       {{"1", false, "évènement"}}},
      {"small playlist in an excluded folder",
       make_library({folder("f", "Vieux"), playlist("1", "Techno", "f", 2)}), {}, {"Vieux"},
       {{"1", false, "dossier écarté"}}},
      {"excluded folder beats an archive name",
       make_library({folder("f", "Vieux"), playlist("1", "Archives", "f")}), {}, {"Vieux"},
       {{"1", false, "dossier écarté"}}},
      {"excluded folder names are matched exactly",
       make_library({folder("f", "Vieux"), playlist("1", "Techno", "f")}), {}, {"vieux", "Vieux "},
       {{"1", true, ""}}},
      {"only the direct parent counts as excluded",
       make_library({folder("f", "Vieux"), folder("g", "Techno", "f"), playlist("1", "Peak", "g")}), {}, {"Vieux"},
       {{"1", true, ""}}},
      {"the empty name excludes root playlists",
       make_library({playlist("1", "Techno"), playlist("2", "Radio", "root", 1), folder("f", "House"),
                     playlist("3", "Deep", "f"), playlist("4", "Archives", "f"), playlist("5", "Soirée"),
                     playlist("6", "Orpheline", "")}),
       {"5"},
       {""},
       {{"1", false, "dossier écarté"},
        {"2", false, "dossier écarté"},
        {"3", true, ""},
        {"4", false, "archive"},
        {"5", false, "évènement"},
        {"6", false, "dossier écarté"}}},
      {"folder tested before the playlist's own name",
       make_library({folder("f", "Archives"), playlist("1", "2019 Summer", "f")}), {}, {},
       {{"1", false, "archive"}}},
      {"outermost folder first",
       make_library({folder("f", "2019"), folder("g", "Archives", "f"), playlist("1", "Party", "g")}), {}, {},
       {{"1", false, "date"}}},
      {"a folder above the parent counts",
       make_library({folder("f", "Soirées"), folder("g", "Techno", "f"), playlist("1", "Peak", "g")}), {}, {},
       {{"1", false, "soirée"}}},
      {"archive words beat party words in one name", make_library({playlist("1", "Archive 2019 soirée")}), {}, {},
       {{"1", false, "archive"}}},
      {"party words beat dates in one name", make_library({playlist("1", "Soirée 12.05")}), {}, {},
       {{"1", false, "soirée"}}},
      {"the playlist's own name", make_library({folder("f", "Techno"), playlist("1", "Mai", "f")}), {}, {},
       {{"1", false, "date"}}},
      {"events that name a folder change nothing",
       make_library({folder("f", "Techno"), playlist("1", "Peak", "f")}), {"f"}, {}, {{"1", true, ""}}},
      {"map order follows the playlists, folders have no entry",
       make_library({playlist("9", "Techno"), folder("f", "House"), playlist("3", "Deep", "f"),
                     playlist("7", "Minimal"), folder("g", "Vieux", "f"), playlist("1", "Acid", "g")}),
       {},
       {},
       {{"9", true, ""}, {"3", true, ""}, {"7", true, ""}, {"1", true, ""}}},
      {"a repeated id keeps its first place and the later verdict",
       make_library({playlist("1", "Techno"), playlist("2", "House"), playlist("1", "Techno", "root", 2)}), {}, {},
       {{"1", false, "< 5 morceaux"}, {"2", true, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Equality of the vectors also fails on a missing, extra or misplaced entry, which is how the
    // rows about order and repeated ids do their work.
    EXPECT_EQ(entries_of(pre_cocher(c.library, c.events, c.set_aside)), c.expected);
  }
}

// The name tests have the same reach as chemin. With 20 folders "Archives" is the twentieth above
// the playlist and still counts; with 21 it is one step too far, and the playlist is ticked.
TEST(PreCocher, NameTestsSeeOnlyTheTwentyNearestFolders) {
  struct Case {
    std::size_t depth;  // folders above the playlist; the outermost is "Archives"
    std::vector<Entry> expected;
  };
  const std::vector<Case> cases = {
      {20, {{"p", false, "archive"}}},
      {21, {{"p", true, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    // The depth must be at least 1, since the next line writes to the first element, which
    // deep_library uses for the outermost folder.
    std::vector<std::string> names(c.depth, "Techno");
    names[0] = "Archives";
    EXPECT_EQ(entries_of(pre_cocher(deep_library(c.depth, names), {})), c.expected);
  }
}

TEST(PreCocher, SmallReasonFollowsTheThreshold) {
  // The reason text spells out the number 5, so a change of the threshold has to be noticed here
  // and matched in the text.
  EXPECT_EQ(PETITE, 5);
  // PETITE - 1 is the largest count that is still small, and it follows the constant if that
  // moves.
  const auto map = pre_cocher(make_library({playlist("1", "Techno", "root", PETITE - 1)}), {});
  EXPECT_EQ(map.at("1"), (tessera::rangement::PreSelection{false, "< 5 morceaux"}));
}

TEST(PreCocher, SameAnswerFromSeveralThreadsAtOnce) {
  const Library library = make_library({folder("f", "Soirées"), playlist("1", "Peak", "f"), playlist("2", "Techno"),
                                        playlist("3", "Mai 2019"), playlist("4", "Old School")});
  const std::vector<Entry> expected = {
      {"1", false, "soirée"}, {"2", true, ""}, {"3", false, "date"}, {"4", false, "archive"}};
  // All four slots exist before a thread starts. Growing the vector while threads write to it
  // could move the slots under them.
  std::vector<std::vector<Entry>> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing its own copy while the
    // thread runs. The rest is captured by reference: the library is only read, and each thread
    // writes to its own slot alone.
    threads.emplace_back([&, i] { seen[i] = entries_of(pre_cocher(library, {})); });
  }
  // Joining comes before the results are read, so the writes are finished by then. It is also
  // required because destroying a thread that is still joinable ends the program.
  for (auto& t : threads) t.join();
  for (const auto& v : seen) EXPECT_EQ(v, expected);
}

}  // namespace
