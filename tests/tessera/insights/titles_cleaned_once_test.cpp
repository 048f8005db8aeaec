// The grouping cleans each title tag once for every track that carries it, and finds the
// words of each file stem once per worker: a proposal from a title cleaned beforehand is the
// proposal from the tag, and each track sharing a title tag or a stem is still compared by
// what its own artist and file make of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessera/cleaner/cleaner.hpp"
#include "tessera/cleaner/remix.hpp"
#include "tessera/insights/duplicates.hpp"
#include "tessera/insights/library_maker.hpp"

namespace {

namespace cleaner = tessera::cleaner;
namespace dup = tessera::duplicates;
using insights_testing::Maker;

TEST(TitlesCleanedOnce, TheProposalFromACleanedTitleIsTheProposalFromItsTag) {
  struct Tags {
    std::string artist;
    std::string title;
  };
  const std::vector<Tags> tracks = {
      {"Mara Lind", "Night Drive (Kai Remix)"},             // proposed as cleaned
      {"Mara Lind", "Mara Lind - Night (Kai Remix)"},       // the artist taken off the title
      {"", "Alpha - Song (Beta Remix)"},                    // the artist taken from the title
      {"Mara Lind", "Night Drive - Kai Remix"},             // the label moved into brackets
      {"Mara Lind", "www.promo.com Song [Free Download]"},  // notes from the cleaning
      {"Mara Lind", "Mara Lind"},
      {"", ""},
  };
  for (const auto& t : tracks) {
    const cleaner::CleanedTitle title = cleaner::clean_title(t.title);
    EXPECT_EQ(title.cleaning, cleaner::explain(t.title)) << t.title;
    EXPECT_EQ(title.version, tessera::remix::parse_remix(title.cleaning.value)) << t.title;
    tessera::remix::RemixInfo version{.is_remix = true, .remix_label = "stale", .remixer = "stale", .base_title = "stale"};
    const cleaner::Proposal proposal = cleaner::propose(cleaner::explain(t.artist), title, "", version);
    EXPECT_EQ(proposal, cleaner::propose(t.artist, t.title, "")) << t.title;
    EXPECT_EQ(version, tessera::remix::parse_remix(proposal.title)) << t.title << " -> " << proposal.title;
  }
  // The title taken off its artist names its own version, not the cleaned tag's.
  tessera::remix::RemixInfo version;
  const auto proposal =
      cleaner::propose(cleaner::explain("Mara Lind"), cleaner::clean_title("Mara Lind - Night (Kai Remix)"), "", version);
  EXPECT_EQ(proposal.title, "Night (Kai Remix)");
  EXPECT_EQ(version.base_title, "Night");
}

TEST(TitlesCleanedOnce, TracksSharingATitleTagAreComparedByTheirOwnProposals) {
  Maker m;
  m.track({.id = "1", .title = "Mara Lind - Night (Kai Remix)", .artist = "Mara Lind", .seconds = 300});
  m.track({.id = "2", .title = "Mara Lind - Night (Kai Remix)", .artist = "Other", .seconds = 300});
  m.track({.id = "3", .title = "Night (Kai Remix)", .artist = "Mara Lind", .seconds = 301});
  m.track({.id = "4", .title = "Mara Lind - Night (Kai Remix)", .artist = "Other", .seconds = 299});
  const auto library = m.done();
  EXPECT_EQ(dup::identity(library, "1").title, "Night (Kai Remix)");
  EXPECT_EQ(dup::identity(library, "1").base, (dup::WordSet{"night"}));
  EXPECT_EQ(dup::identity(library, "2").base, (dup::WordSet{"lind", "mara", "night"}));
  EXPECT_EQ(dup::identity(library, "1").extras, (dup::WordSet{"kai", "remix"}));
  std::vector<std::vector<std::string>> copies;
  for (const auto& g : dup::find_groups(library, [](const std::string&) { return true; })) copies.push_back(g.copies);
  EXPECT_EQ(copies, (std::vector<std::vector<std::string>>{{"1", "3"}, {"2", "4"}}));
}

TEST(TitlesCleanedOnce, EachTrackOfAStemMetBeforeTakesItsWords) {
  // Both tracks of artist Alpha are named after Beta: the second takes the stem's words found
  // for the first, and Beta's track is a copy of both.
  Maker m;
  m.track({.id = "1", .title = "Song", .artist = "Alpha", .seconds = 300, .path = "/a/Beta - Song.mp3"});
  m.track({.id = "2", .title = "Song", .artist = "Alpha", .seconds = 300, .path = "/b/Beta - Song.flac"});
  m.track({.id = "3", .title = "Song", .artist = "Beta", .seconds = 301, .path = "/c/Song.mp3"});
  m.track({.id = "4", .title = "Song", .artist = "Gamma", .seconds = 300, .path = "/d/Song.mp3"});
  const auto library = m.done();
  EXPECT_EQ(dup::identity(library, "2").mentions, (dup::WordSet{"alpha", "beta"}));
  std::vector<std::vector<std::string>> copies;
  for (const auto& g : dup::find_groups(library, [](const std::string&) { return true; })) copies.push_back(g.copies);
  EXPECT_EQ(copies, (std::vector<std::vector<std::string>>{{"1", "2", "3"}}));
}

}  // namespace
