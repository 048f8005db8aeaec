/*
 * Checks how raw recognition hits become a tracklist: whether two hits name the same track, how
 * runs of hits merge into entries, and how declared tracks are read from a mix's metadata. The
 * three parts are tested separately with hand-written values, without audio or network. Declared
 * tracks then lend their titles to the merged entries by nearness in time.
 */
#include "tessera/recognition/tracklist.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tessera/recognition/analyzer.hpp"

namespace {

using tessera::models::DeclaredTrack;
using tessera::models::RecognitionHit;
using namespace tessera::recognition;

// Title and artist are filled from the key when left empty, so hits with different keys differ in
// title too. A hit without a match has to be built directly instead.
RecognitionHit hit(std::int64_t offset, const std::string& key, const std::string& title = "",
                   const std::string& artist = "") {
  return RecognitionHit{.offset = offset, .key = key, .title = title.empty() ? "Title " + key : title,
                        .artist = artist.empty() ? "Artist " + key : artist, .engine = "shazam"};
}

TEST(SameTrack, KeysElseTitleAndFirstArtist) {
  struct Case {
    std::string name;
    RecognitionHit a, b;
    bool expected;
  };
  // Different keys force the comparison down to title and artist. "(Remix)" against "(Remix)" is
  // false although the texts are equal, because no word is left once the version words are
  // dropped.
  const std::vector<Case> cases{
      {"same key", hit(0, "k", "X", "Y"), hit(9, "k", "Z", "W"), true},
      {"two empty keys", RecognitionHit{.offset = 0}, RecognitionHit{.offset = 5}, true},
      {"version words and featuring dropped", hit(0, "k1", "Song (Extended Mix)", "Alpha feat. Beta"),
       hit(1, "k2", "Song", "Alpha"), true},
      {"accents and case", hit(0, "k1", "Café Noir", "Élan"), hit(1, "k2", "cafe noir", "ELAN"), true},
      {"other artist", hit(0, "k1", "Song", "Alpha"), hit(1, "k2", "Song", "Gamma"), false},
      {"no title words: no identity", hit(0, "k1", "(Remix)", "Alpha"), hit(1, "k2", "(Remix)", "Alpha"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(tracklist::same_track(c.a, c.b), c.expected) << c.name;
}

TEST(BuildTracklist, MergesRunsWithinTheGapAndMatchesDeclaredLines) {
  // Spacing 30: hits of one track stay together while at most 60 s apart.
  const std::vector<RecognitionHit> hits{hit(0, "a"), hit(30, "a"), RecognitionHit{.offset = 60}, hit(90, "a"),
                                         hit(120, "b"), hit(240, "b"), hit(270, "c", "Song (Big Remix)", "Gamma")};
  const std::vector<DeclaredTrack> declared{{.start = 5, .title = "Declared A"},
                                            {.start = 200, .title = "Declared B1"},
                                            {.start = 250, .title = "Declared B2"}};
  // The miss at 60 neither splits nor counts in the run of a: 90 - 30 is exactly the 60 s allowed.
  const auto entries = tracklist::build_tracklist(hits, 30, declared);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].index, 1);
  EXPECT_EQ(entries[0].start, 0);
  // The last hit at 90 plus the 12 s a sample lasts.
  EXPECT_EQ(entries[0].end, 102);
  EXPECT_EQ(entries[0].hit_count, 3);
  EXPECT_EQ(entries[0].declared_title, "Declared A");
  EXPECT_EQ(entries[1].start, 120);
  EXPECT_EQ(entries[1].end, 132);
  EXPECT_EQ(entries[1].declared_title, "Declared B1");  // 80 s away, within 90
  EXPECT_EQ(entries[2].start, 240);                     // 120 s after 120: a new entry
  EXPECT_EQ(entries[2].declared_title, "Declared B2");  // the nearest of two within 90 s
  EXPECT_EQ(entries[3].index, 4);
  EXPECT_TRUE(entries[3].remix.is_remix);
  EXPECT_EQ(entries[3].remix.remix_label, "Big Remix");
  EXPECT_EQ(entries[3].declared_title, "Declared B2");
}

TEST(MixFacts, DeclaredTracksComeFromChaptersElseTheDescription) {
  using nlohmann::json;
  // The description holds a line that would parse as a track, so finding just two tracks shows
  // that chapters win.
  const json with_chapters{{"title", "Set"},
                           {"duration", 3600.7},
                           {"webpage_url", "https://site/x"},
                           {"id", "x1"},
                           {"extractor_key", "Youtube"},
                           {"chapters",
                            {{{"start_time", 0.0}, {"end_time", 181.5}, {"title", "Alpha - Song"}},
                             {{"start_time", 181.5}, {"end_time", 400.0}, {"title", "Intro"}}}},
                           {"description", "00:00 ignored - line"}};
  const auto meta = analyzer::metadata_from_info("https://asked", with_chapters);
  EXPECT_EQ(meta.url, "https://asked");
  EXPECT_EQ(meta.duration, 3600);
  EXPECT_EQ(meta.extractor, "Youtube");
  ASSERT_EQ(meta.declared_tracks.size(), 2u);
  // Times are cut to whole seconds (181.5 gives 181) and "Alpha - Song" is split into artist and
  // title. Without a dash, as in "Intro", the artist stays empty.
  EXPECT_EQ(meta.declared_tracks[0], (DeclaredTrack{0, "Song", "chapters", "Alpha", 181}));
  EXPECT_EQ(meta.declared_tracks[1], (DeclaredTrack{181, "Intro", "chapters", "", 400}));

  // A line needs both a time and a text: "12:30" alone is dropped. 1:02:03 is 3600 + 120 + 3 =
  // 3723.
  const auto described = analyzer::declared_from_description(
      "Tracklist:\n01. [00:00] Alpha - Song\n1:02:03 - Beta - Other (Remix)\nno time here\n12:30\n");
  ASSERT_EQ(described.size(), 2u);
  EXPECT_EQ(described[0].start, 0);
  EXPECT_EQ(described[0].artist, "Alpha");
  EXPECT_EQ(described[0].title, "Song");
  EXPECT_EQ(described[1].start, 3723);
  EXPECT_EQ(described[1].artist, "Beta");
  EXPECT_EQ(described[1].title, "Other (Remix)");
  EXPECT_EQ(described[1].source, "description");
}

}  // namespace
