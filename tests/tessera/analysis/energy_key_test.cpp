// The key under which the energy overlay matches a track's path: plain ASCII paths take
// a shorter route than others, and both must give the key the Unicode route gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessera/analysis/energy_store.hpp"

namespace {

TEST(EnergyKey, AsciiAndUnicodePathsKeyAlike) {
  struct Case {
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"/Music/House/ABC Track.MP3", "/music/house/abc track.mp3"},
      {"/music/a/", "/music/a"},
      {"/music/a//", "/music/a"},
      {"C:/Z[]{}~_@.WAV", "c:/z[]{}~_@.wav"},
      {"/Música/Été.mp3", "/música/été.mp3"},
      {"/Musique/E\xCC\x81t\xC3\xA9.mp3", "/musique/été.mp3"},  // decomposed É composes first
      {"/Straße/X.mp3", "/strasse/x.mp3"},                     // full folding
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tessera::energy_store::key(c.path), c.expected) << c.path;
}

}  // namespace
