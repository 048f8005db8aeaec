// What the My Tag proposals read besides the records: the outro bars of the analysis files
// of energetic enough tracks (only when the build-down rule is asked), and the one filing
// folder of the target playlists holding a track.
#include "tessera/filing/mytags_inputs.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/sound/anlz.hpp"
#include "tessera/sound/pssi_fixture.hpp"

namespace {

namespace mt = tessera::mytags;
using testing_support::TempDir;

constexpr const char* kAnalysis = "/PIONEER/USBANLZ/P01/0000A/ANLZ0000.DAT";

class MyTagInputs : public ::testing::Test {
 protected:
  MyTagInputs() {
    // An outro from beat 97 to the end at 161: 64 beats, 16 bars.
    const pssi_fixture::Section section{.end_beat = 161, .entries = {{1, 1}, {97, 10}}};
    testing_support::write_file(tessera::anlz::anlz_path(kAnalysis, ".EXT", share.path()),
                                pssi_fixture::ext_file(section.bytes()));
    for (const char* id : {"1", "2", "4"}) library.analysis.insert_or_assign(id, kAnalysis);
    library.playlists = {{.id = "f", .name = "Techno", .parent_id = "root", .is_folder = true},
                         {.id = "p1", .name = "Warm", .parent_id = "f"},
                         {.id = "p2", .name = "Solo", .parent_id = "root"},
                         {.id = "p3", .name = "Autre", .parent_id = "f"}};
    library.memberships.insert_or_assign("1", tessera::playlists::PlaylistIds{"p1", "p3"});
    library.memberships.insert_or_assign("2", tessera::playlists::PlaylistIds{"p2", "x"});
    library.memberships.insert_or_assign("3", tessera::playlists::PlaylistIds{"p1", "p2"});
    for (const auto& [id, energy] : {std::pair{"1", 7}, {"2", 6}, {"3", 9}, {"4", 5}}) {
      tessera::manage::CatalogTrack track;
      track.id = id;
      track.energy = energy;
      tracks.insert_or_assign(id, track);
    }
  }

  TempDir share;
  tessera::rekordbox::Library library;
  base::OrderedMap<tessera::manage::CatalogTrack> tracks;
  const std::set<std::string> targets{"p1", "p2", "p3"};
};

TEST_F(MyTagInputs, OutrosOfAnalysedTracksFromTheBuildDownEnergyOn) {
  struct Case {
    std::set<std::string> rules;
    std::unordered_map<std::string, std::int64_t> outro_bars;
  };
  const std::vector<Case> cases = {
      // Track 3 has no analysis file; track 2 is at BUILD_MIN exactly, track 4 under it.
      {{}, {{"1", 16}, {"2", 16}}},
      {{"builddown", "peak"}, {{"1", 16}, {"2", 16}}},
      {{"peak"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules.size());
    const auto inputs = mt::inputs_for(tracks, c.rules, library, nullptr, share.path(), targets);
    EXPECT_EQ(inputs.outro_bars, c.outro_bars);
    EXPECT_EQ(inputs.rules, c.rules);
    EXPECT_TRUE(inputs.vocal.empty());  // no sound index
  }
}

TEST_F(MyTagInputs, TheFilingFolderIsTheOneFolderOfTheTargetsHoldingTheTrack) {
  const auto inputs = mt::inputs_for(tracks, {"folder"}, library, nullptr, share.path(), targets);
  // Track 1 sits in two targets of one folder; track 2's top-level playlist is its own
  // folder and "x" is no target; track 3's targets lie in two folders.
  const std::unordered_map<std::string, std::string> expected{{"1", "Techno"}, {"2", "Solo"}};
  EXPECT_EQ(inputs.folders, expected);
  const auto fewer = mt::inputs_for(tracks, {"folder"}, library, nullptr, share.path(), {"p2"});
  EXPECT_EQ(fewer.folders, (std::unordered_map<std::string, std::string>{{"2", "Solo"}, {"3", "Solo"}}));
}

}  // namespace
