// The M3U8 document of a set, the download name and the name rule.
#include <gtest/gtest.h>

#include "tessera/studio/studio_sets.hpp"

namespace {

namespace studio = tessera::studio;

studio::StudioTrack track(std::string artist, std::string title, std::string path, std::int64_t seconds) {
  studio::StudioTrack t;
  t.artist = std::move(artist);
  t.title = std::move(title);
  t.path = std::move(path);
  t.seconds = seconds;
  return t;
}

// The cases fix one rule for each part of a track: a length of 0 is written as -1, an empty artist
// still leaves " - " before the title, and a path keeps its tab.
TEST(StudioM3u, EachTrackGivesItsInfoLineAndItsPath) {
  struct Case {
    studio::StudioTrack track;
    std::string lines;
  };
  // Each line break in a title becomes one space, and \r\n counts as one break. So "x\r\n\ny"
  // followed by U+2028 gives x, two spaces and y, with nothing left at the end.
  const std::vector<Case> cases{
      {track("A", "T", "/m/a.mp3", 372), "#EXTINF:372,A - T\n/m/a.mp3\n"},
      {track("A", "T", "/m/a.mp3", 0), "#EXTINF:-1,A - T\n/m/a.mp3\n"},
      {track("", "T", "/m/a.mp3", 5), "#EXTINF:5, - T\n/m/a.mp3\n"},
      {track("A", "Deux\nlignes", "/m/a.mp3", 5), "#EXTINF:5,A - Deux lignes\n/m/a.mp3\n"},
      {track("A", "x\r\n\ny\xE2\x80\xA8", "/m/a.mp3", 5), "#EXTINF:5,A - x  y\n/m/a.mp3\n"},
      {track("A", "T", "/m/tab\there.mp3", 5), "#EXTINF:5,A - T\n/m/tab\there.mp3\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(studio::m3u_document({c.track}), "#EXTM3U\n" + c.lines) << c.track.title;
  }
  // A set may hold the same track twice, and both places are written, in order.
  const auto twice =
      studio::m3u_document({track("A", "T", "/a", 1), track("B", "U", "/b", 2), track("A", "T", "/a", 1)});
  EXPECT_EQ(twice, "#EXTM3U\n#EXTINF:1,A - T\n/a\n#EXTINF:2,B - U\n/b\n#EXTINF:1,A - T\n/a\n");
}

TEST(StudioM3u, APathThatCannotBeExportedFailsTheWholeDocument) {
  const std::string refusal = "Un morceau n’a pas de chemin local exportable. Vérifie sa localisation.";
  // The length 4 keeps the zero byte inside the last path; without it the literal would end there
  // and give "/a", a path that can be exported.
  for (const std::string& path : {std::string(""), std::string("~/m.mp3"), std::string("m.mp3"), std::string("/a\nb"),
                                  std::string("/a\rb"), std::string("/a\0b", 4)}) {
    try {
      // The first track is good, so the throw shows that one bad path refuses the document rather
      // than being left out.
      studio::m3u_document({track("A", "T", "/ok.mp3", 1), track("A", "T", path, 1)});
      ADD_FAILURE() << "exported " << path;
    } catch (const studio::Invalid& e) {
      EXPECT_EQ(e.what(), refusal);
    }
  }
  EXPECT_THROW(studio::m3u_document({}), studio::Invalid);
}

TEST(StudioNames, DownloadNamesAndTheNameRule) {
  struct Case {
    std::optional<std::string> name;
    std::string expected;
  };
  // A missing or empty name takes the full default, but "\nSoir" gives "Set": only the first line
  // counts, and here it is empty.
  const std::vector<Case> cases{
      {std::nullopt, "Set Quillmarsh"},
      {"", "Set Quillmarsh"},
      {"A/B", "A-B"},
      {"\nSoir", "Set"},
      {"Soir\nNuit", "Soir"},
      {std::string(200, 'x'), std::string(120, 'x')},
      {"Été", "Été"},
  };
  for (const auto& c : cases) EXPECT_EQ(studio::download_name(c.name), c.expected) << c.name.value_or("(none)");

  EXPECT_EQ(studio::checked_name("  Soirée  "), "Soirée");
  EXPECT_EQ(studio::checked_name(std::string(120, 'x')), std::string(120, 'x'));
  // The first name has 121 characters but 118 once trimmed, so the limit of 120 applies before the
  // trim. In the last one the no-break space counts as blank too.
  for (const std::string& refused : {std::string(118, 'x') + "   ", std::string("a\tb"), std::string(" \u00a0 ")}) {
    EXPECT_THROW(studio::checked_name(refused), studio::Invalid) << refused;
  }
  EXPECT_THROW(studio::checked_name(std::nullopt), studio::Invalid);
}

}  // namespace
