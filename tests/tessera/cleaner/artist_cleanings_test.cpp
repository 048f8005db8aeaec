// Proposals for a whole collection clean each artist tag once: the proposals made through
// one ArtistCleanings, artists met again or not, are exactly those made alone, notes of the
// artist's cleaning included; and the empty text, the stem of every track without one, is
// cleaned to itself without a note.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessera/cleaner/cleaner.hpp"
#include "tessera/cleaner/remix.hpp"

namespace {

namespace cleaner = tessera::cleaner;

TEST(ArtistCleanings, ProposalsThroughItAreThoseMadeAlone) {
  struct Tags {
    std::string artist;
    std::string title;
  };
  // In this order through one ArtistCleanings: an artist cleaned with notes, met again with
  // another title; an empty artist whose titles name two different artists; a plain one.
  const std::vector<Tags> tracks = {
      {"Mara_Lind www.promo-site.com", "Blue Hour"},
      {"Mara_Lind www.promo-site.com", "Night Drive [Extended Mix]"},
      {"", "Alpha - Song"},
      {"", "Beta - Song"},
      {"Mara Lind", "Blue Hour (Official Video)"},
      {"Mara_Lind www.promo-site.com", "Blue Hour"},
      {"Alpha", "Song 128 BPM"},
  };
  cleaner::ArtistCleanings artists;
  for (const auto& t : tracks) {
    const auto alone = cleaner::propose(t.artist, t.title, "");
    EXPECT_EQ(cleaner::propose(t.artist, t.title, "", artists), alone) << t.artist << " / " << t.title;
    // The stem still counts: it is not what is kept.
    EXPECT_EQ(cleaner::propose(t.artist, t.title, "Other - Name", artists), cleaner::propose(t.artist, t.title, "Other - Name"))
        << t.artist << " / " << t.title;
  }
  // The artist's own notes come with the kept cleaning, at their place, each time.
  const auto again = cleaner::propose("Mara_Lind www.promo-site.com", "Blue Hour", "", artists);
  EXPECT_EQ(again.artist, "Mara Lind");
  EXPECT_EQ(again.notes, (std::vector<std::string>{"underscores remplacés par des espaces",
                                                   "site web retiré (www.promo-site.com)"}));
  EXPECT_EQ(artists.of("Mara_Lind www.promo-site.com"), cleaner::explain("Mara_Lind www.promo-site.com"));
  EXPECT_EQ(artists.of("Alpha"), cleaner::explain("Alpha"));
}

// A grouping cleans each artist tag once for all its workers and proposes from that
// cleaning: the proposal and its title's version are those made from the tag.
TEST(ArtistCleanings, AProposalFromTheCleanedTagIsTheOneFromTheTag) {
  struct Case {
    const char* artist;
    const char* title;
    const char* stem;
  } cases[] = {
      {"Mara_Lind www.promo-site.com", "Blue Hour", ""},
      {"", "Alpha - Song (Beta Remix)", ""},
      {"", "Song", "Gamma - Song"},
      {"Alpha", "Alpha - Song [Extended Mix]", ""},
      {"Élodie feat. Zoé", "Café Remix", "Other - Name"},
  };
  for (const auto& c : cases) {
    tessera::remix::RemixInfo version;
    const auto made = cleaner::propose(cleaner::explain(c.artist), c.title, c.stem, version);
    const auto alone = cleaner::propose(c.artist, c.title, c.stem);
    EXPECT_EQ(made, alone) << c.artist << " / " << c.title;
    EXPECT_EQ(version, tessera::remix::parse_remix(alone.title)) << c.title;
  }
}

TEST(ArtistCleanings, TheEmptyTextIsCleanedToItself) {
  for (const bool file_name : {false, true}) {
    EXPECT_EQ(cleaner::explain("", file_name), cleaner::Cleaning{}) << file_name;
    EXPECT_EQ(cleaner::clean_text("", file_name), "") << file_name;
  }
}

}  // namespace
