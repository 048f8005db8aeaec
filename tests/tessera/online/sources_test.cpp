// Title matching and candidate scoring: the tables of words, version signatures, main
// artists, queries and scores that every online match rests on.
#include "tessera/online/sources.hpp"

#include <gtest/gtest.h>

namespace tessera::sources {
namespace {

// words() splits at whatever is neither letter nor digit, so the apostrophe in Don't and the
// underscore in I_am both separate. It lowers case, strips accents and unfolds compatibility
// characters: the single-character ligature and the superscript in the fire case come out as plain
// letters and the digit 2. Letters with no such decomposition stay as they are, which is why ß
// does not become ss and Æ becomes æ, not ae.
TEST(Words, NormalisesAccentsCaseAndSeparators) {
  struct Case {
    std::string text;
    WordSet expected;
  };
  // The literals with a stray byte are written in two pieces because a hex escape takes in each
  // hex digit that follows it: without the break, the B of Bar would be read as part of \x80.
  const Case cases[] = {
      {"Rêve de Café", {"reve", "de", "cafe"}},
      {"Don't Stop", {"don", "t", "stop"}},
      {"Lünar Fëst", {"lunar", "fest"}},
      {"I_am", {"i", "am"}},
      {"ﬁre²", {"fire2"}},
      {"Straße", {"straße"}},
      {"ÆTHER", {"æther"}},
      {"Title 2", {"title", "2"}},
      {"", {}},
      {"!?... -- ()", {}},
      // A stray byte that is no character splits words as a separator does, in plain
      // ASCII text and beside accented letters alike.
      {"Deep\x80" "House_MIX", {"deep", "house", "mix"}},
      {"Caf\xc3\xa9\x80" "Bar", {"cafe", "bar"}},
  };
  for (const auto& c : cases) EXPECT_EQ(words(c.text), c.expected) << c.text;
}

// The signature is the set of words that set one version apart from the plain track, so an empty
// set means the ordinary version. Generic labels drop out as a whole: mix goes along with original
// or extended but stays after club or a name, so (Someone Extended Mix) gives {someone} while
// (Someone Mix) gives {someone, mix}. A label may stand in round or square brackets or after a
// dash, and a featured guest is no version.
TEST(VersionSignature, KeepsOnlyTheWordsOfAnotherVersion) {
  struct Case {
    std::string title;
    WordSet expected;
  };
  const Case cases[] = {
      {"Title", {}},
      {"Title (Original Mix)", {}},
      {"Title (Extended Mix)", {}},
      {"Title (Radio Edit)", {}},
      {"Title (Original Version)", {}},
      {"Title (Edit)", {}},
      {"Title (Club Mix)", {"club", "mix"}},
      {"Title (Dub)", {"dub"}},
      {"Title (Live)", {"live"}},
      {"Title (Someone Remix)", {"someone", "remix"}},
      {"Title - Someone Remix", {"someone", "remix"}},
      {"Title [Someone Remix] (Extended Mix)", {"someone", "remix"}},
      {"Title (Someone Extended Mix)", {"someone"}},
      {"Title (Someone Mix)", {"someone", "mix"}},
      {"Title (feat. Guest)", {}},
      {"Title (Instrumental)", {}},
      {"Title (Original Mix) [Someone Remix]", {"someone", "remix"}},
  };
  for (const auto& c : cases) EXPECT_EQ(version_signature(c.title), c.expected) << c.title;
}

// Two titles are the same version when their signatures are equal sets. Extended Mix and Radio
// Edit both reduce to the empty set and match. Someone Extended Mix and Someone Mix differ by the
// word mix, so they do not.
TEST(SameVersion, ComparesSignatures) {
  struct Case {
    std::string first;
    std::string second;
    bool same;
  };
  const Case cases[] = {
      {"Title (Extended Mix)", "Title (Radio Edit)", true},
      {"Title (Someone Remix)", "Title - Someone Remix", true},
      {"title (someone remix)", "TITLE (SOMEONE REMIX)", true},
      {"Title (Club Mix)", "Title", false},
      {"Title (Someone Extended Mix)", "Title (Someone Mix)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_version(c.first, c.second), c.same) << c.first << " / " << c.second;
}

// The title is cut at its first bracket or at a featuring word, and the text before the cut keeps
// its case and accents. The featuring word needs white space on both sides: Titleft. and
// feat.Guest stay whole, and so does featured, which merely begins like one. A title that is
// nothing but a bracket gives an empty string.
TEST(BaseTitle, DropsLabelBracketsAndFeaturing) {
  struct Case {
    std::string title;
    std::string expected;
  };
  const Case cases[] = {
      {"Title (Someone Remix)", "Title"},
      {"Title (feat. Guest) [Club Mix]", "Title"},
      {"Title [Someone Remix] (Extended Mix)", "Title"},
      {"Title feat. Guest", "Title"},
      {"Title Featuring Guest", "Title"},
      {"Rêve de Café (Someone Remix)", "Rêve de Café"},
      {"(Remix)", ""},
      {"Title ft Guest", "Title"},
      {"Titleft. Guest", "Titleft. Guest"},
      // Any white space around the word, not only a blank.
      {"Title\tfeat.\tGuest", "Title"},
      {"Title\nft\nGuest", "Title"},
      {"Title featuring\tGuest", "Title"},
      {"Title feat.Guest", "Title feat.Guest"},
      {"Title featured Guest", "Title featured Guest"},
  };
  for (const auto& c : cases) EXPECT_EQ(base_title(c.title), c.expected) << c.title;
  // The word form cuts first and normalises afterwards, so the words of the label never reach the
  // set.
  EXPECT_EQ(base_title_words("Rêve de Café (Someone Remix)"), (WordSet{"reve", "de", "cafe"}));
}

// The credit is cut at whichever separator comes first in the text and the rest is trimmed. A
// comma or an ampersand cuts even without blanks, while the word separators need room around them.
// The spelled-out Featuring is not a separator here, although base_title does cut at it. A credit
// that starts with a separator leaves an empty artist.
TEST(MainArtist, SplitsAtTheFirstSeparatorOnly) {
  struct Case {
    std::string credit;
    std::string expected;
  };
  const Case cases[] = {
      {"Artist A, Artist B", "Artist A"},
      {"Artist A & Artist B", "Artist A"},
      {"A&B, C", "A"},
      {"Artist A feat. Guest", "Artist A"},
      {"Artist A feat Guest", "Artist A"},
      {"Artist A ft Guest", "Artist A"},
      {"Artist A x Artist B", "Artist A"},
      {"Artist A X Artist B", "Artist A"},
      {"Artist A vs. Artist B", "Artist A"},
      {"Artist A vs Artist B", "Artist A"},
      {"Artist A feat.Guest", "Artist A feat.Guest"},
      {"Artist A feat.\tGuest", "Artist A"},
      {"Artist A ft\tGuest", "Artist A"},
      {"Artist A x\tArtist B", "Artist A x\tArtist B"},  // " x " and " vs " take blanks only
      {"Artist A vs.\tArtist B", "Artist A vs.\tArtist B"},
      {"Artist A vs.Artist B", "Artist A vs.Artist B"},
      {"Artist A xArtist B", "Artist A xArtist B"},
      {"Artist A Featuring Guest", "Artist A Featuring Guest"},
      {"Artist A and Artist B", "Artist A and Artist B"},
      {"Brixlow", "Brixlow"},
      {"  Artist A  ", "Artist A"},
      {" & B", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(main_artist(c.credit), c.expected) << c.credit;
}

// The query joins the main artist, the base title and the version label with single blanks, and an
// empty part leaves no stray blank. Accents and case survive, unlike in words(). Generic labels
// and guests are left out: (feat. Guest) [Club Mix] adds just Club Mix.
TEST(SearchQuery, JoinsArtistBaseTitleAndVersionLabel) {
  struct Case {
    std::string artist;
    std::string title;
    std::string expected;
  };
  const Case cases[] = {
      {"Artist A & Artist B", "Title (Someone Remix)", "Artist A Title Someone Remix"},
      {"Artist", "Title (Original Mix)", "Artist Title"},
      {"Artist feat. Guest", "Title (feat. Guest) [Club Mix]", "Artist Title Club Mix"},
      {"Artist", "Title - Someone Remix", "Artist Title Someone Remix"},
      {"Artist", "Title [Someone Remix] (Extended Mix)", "Artist Title Someone Remix"},
      {"Artist", "Title (Edit)", "Artist Title"},
      {"Artist", "Rêve de Café (Someone Remix)", "Artist Rêve de Café Someone Remix"},
      {"", "Title", "Title"},
      {"Artist", "", "Artist"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(search_query(c.artist, c.title), c.expected) << c.artist << " | " << c.title;
}

TEST(SourceRecord, Defaults) {
  // Four initialisers are enough for a source; the fields after them take the defaults checked
  // below.
  const Source source{"deezer", "Title", "Artist", "https://example.test/t"};
  EXPECT_EQ(source.preview_url, "");
  EXPECT_EQ(source.duration, 0);
  EXPECT_EQ(source.score, 0.0);
  EXPECT_TRUE(source.playable);
  Source changed = source;
  changed.score = 0.8;
  // Equality takes the score into account, so a scored copy no longer equals the source it was
  // made from.
  EXPECT_NE(changed, source);
}

// A score of 0 refuses the candidate outright; the other values grade how well it fits. The artist
// may be found in the candidate's artist field or before the dash in its title.
TEST(ScoreCandidate, WorkedExamples) {
  struct Case {
    std::string artist;
    std::string title;
    std::string candidate_title;
    std::string candidate_artist;
    std::int64_t duration;
    double expected;
  };
  // The figures fit a cost of 0.08 for each distinct extra word in brackets, with at most 0.4
  // taken off: Lyric gives 0.92, Lyric and Visualizer 0.84, and six words stop at 0.6 instead of
  // falling to 0.52. One of the two words of DJ Artist found gives 0.8. An unmatched artist scores
  // 0.6 if both titles carry the same named remix, else 0. A duration of 900 is still accepted,
  // 901 is not, and 0 does not count against the candidate.
  const Case cases[] = {
      {"Artist A", "Title", "Title", "Artist A", 240, 1.0},
      {"Artist A", "Title", "Title", "Artist A", 900, 1.0},
      {"Artist A", "Title", "Title", "Artist A", 901, 0.0},
      {"Artist A", "Title", "Artist A - Title (Official Video)", "Artist A Official", 240, 1.0},
      {"Artist A", "Title", "Artist A - Title", "Uploader", 240, 1.0},
      {"Artist A", "Title", "Someone - Title", "Uploader", 240, 0.0},
      {"Artist A", "Title", "Title", "Somebody Else", 240, 0.0},
      {"DJ Artist", "Title", "Title", "Artist", 240, 0.8},
      {"Artist A & Artist B", "Title", "Title", "Artist A", 240, 1.0},
      {"Artist A", "Title", "Title (Lyric Video)", "Artist A", 240, 0.92},
      {"Artist A", "Title", "Title (Lyric Video) (Visualizer)", "Artist A", 240, 0.84},
      {"Artist A", "Title", "Title (one two three four five six)", "Artist A", 240, 0.6},
      {"Artist A", "Title", "Title (feat. Guest)", "Artist A", 240, 1.0},
      {"Artist A", "Title", "Title feat. Guest", "Artist A", 240, 0.0},
      {"Artist A feat. Guest", "Title", "Title feat. Guest", "Artist A", 240, 1.0},
      {"Artist A", "Title", "Title Part 2", "Artist A", 240, 0.0},
      {"Artist A", "Title", "Title (Someone Remix)", "Artist A", 240, 0.0},
      {"Artist A", "Title", "Title (Live)", "Artist A", 240, 0.0},
      {"Artist A", "Title (Original Mix)", "Title (Extended Mix)", "Artist A", 240, 1.0},
      {"Artist A", "Title (Someone Remix)", "Title (Someone Remix)", "Someone", 240, 0.6},
      {"Artist A", "Title", "Title (Slowed + Reverb)", "Artist A", 240, 0.0},
      {"Artist A", "Title (Acoustic)", "Title (Acoustic)", "Artist A", 240, 1.0},
      {"Artist A", "Title", "My Title", "Artist A", 240, 0.0},
      {"Artist A", "My Title", "Title", "Artist A", 240, 0.0},
      {"Artist A", "", "Title", "Artist A", 240, 0.0},
      // Edge cases: a bracket-only searched title; an empty artist with and without a
      // version; a dashed version label; a repeated extra word; case and accents.
      {"Artist A", "(Remix)", "Title (Remix)", "Artist A", 240, 0.0},
      {"", "Title", "Title", "Artist A", 240, 0.0},
      {"", "Title (Someone Remix)", "Title (Someone Remix)", "Someone", 240, 0.6},
      {"Artist A", "Title", "Artist A - Title - Someone Remix", "Artist A", 240, 0.0},
      {"Artist A", "Title", "Title (Lyric Lyric) [Lyric]", "Artist A", 240, 0.92},
      {"Artist A", "Title", "TITLE", "ARTIST A", 240, 1.0},
      {"Artist A", "Rêve", "REVE", "ÂRTIST A", 240, 1.0},
      {"Artist A", "Title", "Title", "Artist A", 0, 1.0},
  };
  for (const auto& c : cases) {
    Source candidate{"test", c.candidate_title, c.candidate_artist, ""};
    // The initialisers above stop before the duration, which would otherwise stay 0 and never
    // exercise the length limit.
    candidate.duration = c.duration;
    // The comparison allows a few units in the last place, so a score reached by decimal steps
    // such as 0.08 still equals the written value.
    EXPECT_DOUBLE_EQ(score_candidate(c.artist, c.title, candidate), c.expected)
        << c.artist << " | " << c.title << " vs " << c.candidate_title << " by " << c.candidate_artist;
  }
}

TEST(ScoreCandidate, EveryWordOfTheAlteredAndExpectedListsCounts) {
  // Before the dash a word passes the foreign-word gate: only the altered-form gate stops it.
  for (const char* word : {"8d", "acapella", "acoustic", "bootleg", "cover", "dub", "flip", "instrumental", "karaoke",
                           "live", "mashup", "nightcore", "refix", "remake", "remix", "reverb", "rework", "slowed",
                           "sped", "vip"}) {
    // The uploader's name matches nothing, so the artist has to be found before the dash, next to
    // the word under test.
    const Source candidate{"test", std::string("Artist A ") + word + " - Title", "Uploader", ""};
    EXPECT_DOUBLE_EQ(score_candidate("Artist A", "Title", candidate), 0.0) << word;
  }
  // The counter-example: an ordinary word in the same place scores 1.0, so the zeros above come
  // from the listed words and not from the shape of the title.
  EXPECT_DOUBLE_EQ(score_candidate("Artist A", "Title", Source{"test", "Artist A Summer - Title", "Uploader", ""}), 1.0);
  // After it, a word that needs no explanation costs nothing, in or out of brackets.
  for (const char* word : {"a", "and", "audio", "beatport", "clip", "dl", "download", "feat", "featuring", "free",
                           "ft", "hq", "itunes", "now", "official", "on", "out", "premiere", "preview", "remaster",
                           "remastered", "snippet", "soundcloud", "spotify", "the", "video", "vs", "with", "x",
                           "youtube", "extended", "original", "radio", "edit", "mix", "version"}) {
    // There is no dash and no bracket here, so the word stands in the title proper, where an
    // unexplained word brings the score to 0.
    const Source candidate{"test", std::string("Title ") + word, "Artist A", ""};
    EXPECT_DOUBLE_EQ(score_candidate("Artist A", "Title", candidate), 1.0) << word;
  }
  // The counter-example to the loop: Summer is neither in the searched title nor in the free list,
  // so the candidate is refused.
  EXPECT_DOUBLE_EQ(score_candidate("Artist A", "Title", Source{"test", "Title Summer", "Artist A", ""}), 0.0);
}

TEST(ScoreCandidate, WordsBeforeTheDashCountForTitleAndArtistOnly) {
  // "Guest" before the dash is neither a foreign word nor an extra; after it, it would be.
  const Source before{"test", "Artist A Guest - Title", "Uploader", ""};
  EXPECT_DOUBLE_EQ(score_candidate("Artist A", "Title", before), 1.0);
  const Source after{"test", "Artist A - Title Guest", "Uploader", ""};
  EXPECT_DOUBLE_EQ(score_candidate("Artist A", "Title", after), 0.0);
}

}  // namespace
}  // namespace tessera::sources
