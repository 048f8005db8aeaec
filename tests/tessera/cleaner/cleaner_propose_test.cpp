// The artist and title proposal: splitting "artist - title", choosing between tags and
// file name, repeated artists, versions put in parentheses, the doubt flag, and the
// file names a proposal gives.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tessera/cleaner/cleaner.hpp"
#include "base/text.hpp"

namespace {

namespace detail = tessera::cleaner::detail;
using tessera::cleaner::file_name_for;
using tessera::cleaner::Proposal;
using tessera::cleaner::propose;

// A split needs a hyphen, en dash or em dash with a blank on both sides and a name before it:
// "Mara Lind -Blue Hour" and " - Blue Hour" come back whole as the title, leading blank included,
// with an empty artist.
TEST(SplitArtistTitle, SplitsAtTheFirstDashUnlessItIntroducesAVersion) {
  struct Case {
    std::string text;
    std::string artist;
    std::string title;
  };
  // The version check looks at the text after the dash. "Kai Remix" keeps "Blue Hour - Kai Remix"
  // in one piece, but "Kai Remix (Edit)" and a bare "Original Mix" do not prevent the split. With
  // two dashes, what follows the first is "Blue Hour - Kai Remix", so the artist is still taken
  // off.
  const std::vector<Case> cases = {
      {"Mara Lind - Blue Hour", "Mara Lind", "Blue Hour"},
      {"Mara Lind \u2013 Blue Hour", "Mara Lind", "Blue Hour"},
      {"Mara Lind \u2014 Blue Hour", "Mara Lind", "Blue Hour"},
      {"Blue Hour - Kai Remix", "", "Blue Hour - Kai Remix"},
      {"Mara Lind - Blue Hour - Kai Remix", "Mara Lind", "Blue Hour - Kai Remix"},
      {"Blue Hour - Kai Remix (Edit)", "Blue Hour", "Kai Remix (Edit)"},
      {"Blue Hour - Original Mix", "Blue Hour", "Original Mix"},
      {"Mara Lind -Blue Hour", "", "Mara Lind -Blue Hour"},
      {" - Blue Hour", "", " - Blue Hour"},
      {"A - B - C", "A", "B - C"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detail::split_artist_title(c.text), std::make_pair(c.artist, c.title));
  }
}

// Words are compared as sets, without case, and underscores and hyphens separate them. "a b c d"
// and "a b x y z" share 2 of the smaller set's 4 words, which is enough; "a b c d" and "a x y"
// share 1 of 3, which is not. A text without words agrees with nothing, not even with itself.
TEST(Agree, NeedsHalfOfTheSmallerWordSet) {
  struct Case {
    std::string first;
    std::string second;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"a b c d", "a b x y z", true},
      {"a b c d", "a x y", false},
      {"Mara LIND", "mara_lind", true},
      {"Mara Lind", "mara-lind", true},
      {"--- ***", "--- ***", false},
      {"", "a", false},
      {"\u00c9t\u00e9 2", "\u00e9t\u00e9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " | " + c.second);
    EXPECT_EQ(detail::agree(c.first, c.second), c.expected);
  }
}

// The tags win unless they lack something the file name can give. An empty title tag takes the
// file's title and keeps its own artist if there is one; a tag title that only adds a working word
// such as "test" gives way to the file's. A stem like "Track 07", "07" or blanks is no evidence
// against the tags, whereas "Track Seven" is compared and raises a doubt.
TEST(Choose, WeighsTagsAgainstTheFileName) {
  struct Case {
    std::string label;
    detail::Named tags;
    detail::Named name;
    std::string stem;
    // The last member of the expected choice is the doubt flag. It goes with the disagreement
    // note, whichever side supplied the names.
    detail::Choice expected;
  };
  const std::string from_name = "titre et artiste repris du nom de fichier";
  const std::string disagree = "étiquettes et nom de fichier en désaccord : à vérifier";
  // The notes show whose names were used: "t" marks those of the tags and "n" those of the file
  // name. On agreement "n" is dropped with the unused name; when a missing artist lets the file
  // name win a disagreement, "t" is dropped instead. An empty title tag keeps both, in the order
  // "t", from_name, "n".
  const std::vector<Case> cases = {
      {"empty title tag", {"Kai", "", {"t"}}, {"Mara", "Blue Hour", {"n"}}, "Mara - Blue Hour",
       {"Kai", "Blue Hour", {"t", from_name, "n"}, false}},
      {"empty title and artist tags", {"", "", {}}, {"Mara", "Blue Hour", {}}, "Kai - Other",
       {"Mara", "Blue Hour", {from_name}, false}},
      {"working label", {"Mara Lind", "Blue Hour test", {}}, {"Mara Lind", "Blue Hour", {}}, "Mara Lind - Blue Hour",
       {"Mara Lind", "Blue Hour", {from_name, "étiquette de travail ignorée"}, false}},
      {"uninformative stem", {"Mara Lind", "Blue Hour", {"t"}}, {"Kai", "Other", {}}, "Track 07",
       {"Mara Lind", "Blue Hour", {"t"}, false}},
      {"empty stem", {"Mara Lind", "Blue Hour", {}}, {"", "", {}}, "  ", {"Mara Lind", "Blue Hour", {}, false}},
      {"digits stem", {"Mara Lind", "Blue Hour", {}}, {"", "07", {}}, "07", {"Mara Lind", "Blue Hour", {}, false}},
      {"word stem", {"Mara Lind", "Blue Hour", {}}, {"", "Track Seven", {}}, "Track Seven",
       {"Mara Lind", "Blue Hour", {disagree}, true}},
      {"agreement", {"Mara Lind", "Blue Hour", {"t"}}, {"Mara", "Blue Hour Edit", {"n"}}, "Mara - Blue Hour Edit",
       {"Mara Lind", "Blue Hour", {"t"}, false}},
      {"disagreement", {"Mara Lind", "Blue Hour", {"t"}}, {"Kai", "Other Song", {"n"}}, "Kai - Other Song",
       {"Mara Lind", "Blue Hour", {"t", disagree}, true}},
      {"disagreement without artist", {"", "Blue Hour", {"t"}}, {"Kai", "Other Song", {"n"}}, "Kai - Other Song",
       {"Kai", "Other Song", {from_name, "n", disagree}, true}},
      {"working label in both", {"Mara", "Blue test", {}}, {"Mara", "Blue test", {}}, "Mara - Blue test",
       {"Mara", "Blue test", {}, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(detail::choose(c.tags, c.name, c.stem), c.expected);
  }
}

// These rows run the whole path: clean the texts, split them, choose between tags and stem, then
// tidy the title. "01 - Mara_Lind - Blue Hour" loses its underscores and its "01" before it is
// split, and the note on the source comes ahead of those cleaning notes.
TEST(Propose, GivesArtistTitleNotesAndDoubt) {
  struct Case {
    std::string artist;
    std::string title;
    std::string stem;
    Proposal expected;
  };
  // An artist still missing at the end raises the doubt flag, even when the title is known. A lone
  // "Original" after a dash is not put in parentheses, unlike "Extended Mix".
  const std::vector<Case> cases = {
      {"Mara Lind", "mara lind - Blue Hour", "Mara Lind - Blue Hour",
       {"Mara Lind", "Blue Hour", {"artiste répété retiré du titre"}, false}},
      // The tag's square brackets are already round once the title is cleaned.
      {"Mara Lind", "Blue Hour [Kai Remix]", "Mara Lind - Blue Hour",
       {"Mara Lind", "Blue Hour (Kai Remix)", {"crochets remplacés par des parenthèses"}, false}},
      {"Mara Lind", "Blue Hour - Kai Remix", "Mara Lind - Blue Hour",
       {"Mara Lind", "Blue Hour (Kai Remix)", {"version mise entre parenthèses"}, false}},
      {"Mara Lind", "Blue Hour (Kai Remix)", "Mara Lind - Blue Hour", {"Mara Lind", "Blue Hour (Kai Remix)", {}, false}},
      {"Mara Lind", "Blue Hour - Extended Mix", "Mara Lind - Blue Hour",
       {"Mara Lind", "Blue Hour (Extended Mix)", {"version mise entre parenthèses"}, false}},
      {"Mara Lind", "Blue Hour - Original", "Mara Lind - Blue Hour", {"Mara Lind", "Blue Hour - Original", {}, false}},
      {"", "Mara Lind - Blue Hour", "", {"Mara Lind", "Blue Hour", {"artiste extrait du titre"}, false}},
      {"", "Blue Hour", "07", {"", "Blue Hour", {"artiste inconnu : à identifier"}, true}},
      {"", "", "01 - Mara_Lind - Blue Hour",
       {"Mara Lind",
        "Blue Hour",
        {"titre et artiste repris du nom de fichier", "underscores remplacés par des espaces",
         "numéro de piste retiré (01)"},
        false}},
      {"Mara Lind", "Blue Hour test", "Mara Lind - Blue Hour",
       {"Mara Lind", "Blue Hour", {"titre et artiste repris du nom de fichier", "étiquette de travail ignorée"}, false}},
      {"Mara Lind", "Blue Hour", "Kai - Other Song",
       {"Mara Lind", "Blue Hour", {"étiquettes et nom de fichier en désaccord : à vérifier"}, true}},
      // The same note from the artist and the title appears once, at its first place.
      {"Mara_Lind", "Blue_Hour", "Mara Lind - Blue Hour",
       {"Mara Lind", "Blue Hour", {"underscores remplacés par des espaces"}, false}},
      {"\u2605", "\u2605", "",
       {"", "", {"symboles retirés", "titre et artiste repris du nom de fichier", "artiste inconnu : à identifier"},
        true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.artist + " | " + c.title + " | " + c.stem);
    EXPECT_EQ(propose(c.artist, c.title, c.stem), c.expected);
  }
}

// An empty result means that no name can be built: this happens when the title is empty or holds
// nothing but blanks and full stops, even with an artist. An empty artist merely drops the " - "
// part.
TEST(FileNameFor, BuildsASafeNameOfAtMostTwoHundredCharacters) {
  struct Case {
    std::string artist;
    std::string title;
    std::string extension;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Nova/Ash", "Dawn: Part *Two*", ".mp3", "Nova-Ash - Dawn - Part Two.mp3"},
      {"Kai", "", ".mp3", ""},
      {"Kai", " ... ", ".mp3", ""},
      {"", "Blue Hour", ".flac", "Blue Hour.flac"},
      {"Kai\t\x01", "What?\n <Now> |\"x\"|\\", ".m4a", "Kai - What Now x.m4a"},
      {".Kai.", "  Blue   Hour.  ", ".mp3", "Kai - Blue Hour.mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(file_name_for(c.artist, c.title, c.extension), c.expected);
  }
}

TEST(FileNameFor, CutsLongNamesOnCharactersAndTrimsTheCut) {
  const std::string title(300, 'a');
  const auto name = file_name_for("Kai", title, ".mp3");
  // The limit includes the extension: 200 less the 4 characters of ".mp3" leaves 196, here "Kai -
  // " and 190 letters.
  EXPECT_EQ(base::text::length(name), 200u);
  EXPECT_EQ(name.substr(name.size() - 4), ".mp3");

  // The cut falls on "... " so the blank and the full stops go: shorter than 200.
  const std::string dotted = std::string(192, 'b') + "... " + std::string(50, 'c');
  // The 192 letters and "... " fill the 196 places exactly, so trimming after the cut leaves 192,
  // and the whole name has 196 characters.
  const auto cut = file_name_for("", dotted, ".mp3");
  EXPECT_EQ(cut, std::string(192, 'b') + ".mp3");

  // Characters, not bytes: 300 accented letters keep 196 of them.
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "\u00e9";
  const auto wide = file_name_for("", accented, ".mp3");
  EXPECT_EQ(base::text::length(wide), 200u);
}

}  // namespace
