// The grouping parses each proposed title's version once: the version the proposal hands
// back is the one its title reads (its label moved into brackets included), and the base
// words found from it are those found from the title alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessera/cleaner/cleaner.hpp"
#include "tessera/cleaner/remix.hpp"
#include "tessera/online/sources.hpp"

namespace {

namespace cleaner = tessera::cleaner;

TEST(TitleParsedOnce, TheVersionHandedBackIsTheProposedTitles) {
  struct Tags {
    std::string artist;
    std::string title;
  };
  const std::vector<Tags> tracks = {
      {"Mara Lind", "Night Drive - Extended Mix"},            // the cleaning brackets it
      {"Mara Lind", "Night Drive - Mara Remix"},              // the proposal brackets it
      {"Mara Lind", "Night Drive (Extended Mix) - Club Edit"},  // a bracket already names it
      {"", "Alpha - Song (Beta Remix)"},                       // artist taken from the title
      {"Élodie Brûlé", "Café Noir [Dub] feat. Ana"},           // accents, square brackets
      {"Mara Lind", "Blue Hour (Original Mix)"},               // the ordinary recording
      {"Mara Lind", "Remix"},                                  // a keyword alone
      {"DJ Zed", "Track (feat. Ana) (VIP)"},
      {"Mara Lind", "Song (Club Mix] (Live)"},  // moved behind a later version: read again
      {"Mara Lind", ""},
      {"", ""},
  };
  cleaner::ArtistCleanings artists;
  for (const auto& t : tracks) {
    tessera::remix::RemixInfo version{.is_remix = true, .remix_label = "stale", .remixer = "stale", .base_title = "stale"};
    const cleaner::Proposal proposal = cleaner::propose(t.artist, t.title, "", artists, version);
    EXPECT_EQ(proposal, cleaner::propose(t.artist, t.title, "")) << t.title;
    EXPECT_EQ(version, tessera::remix::parse_remix(proposal.title)) << t.title << " -> " << proposal.title;
    EXPECT_EQ(tessera::sources::base_title_words(proposal.title, version),
              tessera::sources::base_title_words(proposal.title))
        << proposal.title;
  }
  // The moved label is read from the title given, not from the tag's.
  tessera::remix::RemixInfo version;
  EXPECT_EQ(cleaner::propose("Mara Lind", "Song (Club Mix] (Live)", "", artists, version).title,
            "Song  (Live) (Club Mix)");
  EXPECT_EQ(version.remix_label, "Live");
  EXPECT_EQ(version.base_title, "Song   (Club Mix)");
}

}  // namespace
