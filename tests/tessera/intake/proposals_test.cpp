// The probe track of an intake row and the playlists proposed for it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fsutil.hpp"
#include "support/temp_dir.hpp"
#include "tessera/filing/rangement_classement.hpp"
#include "tessera/intake/intake.hpp"

namespace {

using namespace tessera;
using Json = nlohmann::ordered_json;
using playlists::Track;

struct Member {
  Track track;
  std::vector<std::string> playlists;
};

// The playlist tree is the same for each test: "1" sits inside the folder Crates, "2" and "3" sit
// at the root. Only the tracks and their memberships vary. Track ids must differ, since a repeated
// id replaces the earlier track.
rekordbox::Library collection(const std::vector<Member>& members) {
  rekordbox::Library library;
  library.playlists = {{"10", "Crates", "root", true, 0, 0},
                       {"1", "Deep", "10", false, 1, 0},
                       {"2", "Peak", "root", false, 2, 0},
                       {"3", "Archive", "root", false, 3, 0}};
  for (const auto& member : members) {
    library.tracks.insert_or_assign(member.track.id, member.track);
    library.memberships.insert_or_assign(member.track.id, member.playlists);
  }
  return library;
}

// Energy, year and the default genre match those of row(), so that tempo and key are what sets a
// neighbour apart from the probe.
Track track(const std::string& id, double bpm, const std::string& key = "", const std::string& genre = "House") {
  return Track{id, "Title " + id, "Artist " + id, genre, bpm, 6, 2020, key};
}

intake::Row row(double bpm, const std::string& key, const std::string& genre = "House") {
  intake::Row r;
  r.path = "/music/a.mp3";
  r.title = "Fresh";
  r.artist = "Someone";
  r.genre = genre;
  r.year = 2020;
  r.energy = 6;
  r.bpm = bpm;
  r.key = key;
  return r;
}

// A corrections file that holds nothing: the stored corrections are never read.
class Corrections {
 public:
  // The file is written even without records, as an empty list. The directory member is ready by
  // then, because members are constructed before the constructor body runs.
  explicit Corrections(const std::vector<Json>& records = {}) {
    Json list = Json::array();
    for (const auto& record : records) list.push_back(record);
    base::fsutil::write_atomically(file(), list.dump());
  }
  std::filesystem::path file() const { return dir_ / "rangement-corrections.json"; }

 private:
  // Each object has its own directory, which it owns: keep the object alive for as long as the
  // path from file() is in use.
  testing_support::TempDir dir_;
};

TEST(Sonde, RowBecomesProbeTrack) {
  const Track probe = intake::sonde(row(125.0, "8A"));
  // The probe's id is "new:" followed by the path, which tells it apart from the collection's own
  // ids used here. A row without a path gives just "new:", and unset numbers stay 0.
  EXPECT_EQ(probe, (Track{"new:/music/a.mp3", "Fresh", "Someone", "House", 125.0, 6, 2020, "8A"}));
  intake::Row blank;
  blank.title = "Only";
  EXPECT_EQ(intake::sonde(blank), (Track{"new:", "Only", "", "", 0.0, 0, 0, ""}));
}

TEST(ProposerPlaylists, TempoGapIsUpperMiddleAndKeysCounted) {
  const auto library = collection({{track("a", 120, "8A"), {"1"}},
                                   {track("b", 124, "9A"), {"1"}},
                                   {track("c", 126, "8B"), {"1"}},
                                   {track("d", 131, "3B"), {"1"}}});
  const Corrections none;
  const auto proposals = intake::proposer_playlists(row(125.0, "8A"), library, {"1", "2"}, none.file());
  ASSERT_EQ(proposals.size(), 1u);
  const intake::Suggestion& p = proposals[0];
  EXPECT_EQ(p.playlist_id, "1");
  EXPECT_EQ(p.name, "Deep");
  EXPECT_EQ(p.folder, "Crates");
  EXPECT_EQ(p.share, 1.0);
  // Examples stop at two although four neighbours took part.
  EXPECT_EQ(p.examples.size(), 2u);
  EXPECT_EQ(p.neighbours, 4u);
  ASSERT_TRUE(p.neighbourhood);
  // The gaps to 125 are 5, 1, 1 and 6, or 1, 1, 5, 6 in order. With an even count the upper of the
  // two middle values is taken, 5, not their mean of 3.
  EXPECT_EQ(p.neighbourhood->tempo_gap, 5.0);
  EXPECT_EQ(p.neighbourhood->known_keys, 4);
  // Against 8A, the same key, its neighbour 9A and its counterpart 8B are related; 3B is known but
  // unrelated.
  EXPECT_EQ(p.neighbourhood->related_keys, 3);
  EXPECT_FALSE(p.learned);
  EXPECT_FALSE(p.blend);
}

TEST(ProposerPlaylists, NoTempoOrKeyGivesNoValues) {
  struct Case {
    const char* what;
    intake::Row probe;
    double neighbour_bpm;
    const char* neighbour_key;
  };
  const Corrections none;
  // A tempo of 0 and an empty key mean unknown. Either side lacking them leaves the gap and the
  // related count without a value, rather than 0, which would read as a perfect tempo match. In
  // the first case the neighbour does have a key, yet known_keys is 0, as there is nothing to
  // compare it with.
  for (const Case& c : {Case{"probe without tempo or key", row(0.0, ""), 122.0, "8A"},
                        Case{"neighbours without tempo or key", row(125.0, "8A"), 0.0, ""}}) {
    const auto library = collection({{track("a", c.neighbour_bpm, c.neighbour_key), {"2"}}});
    const auto proposals = intake::proposer_playlists(c.probe, library, {"2"}, none.file());
    ASSERT_EQ(proposals.size(), 1u) << c.what;
    ASSERT_TRUE(proposals[0].neighbourhood) << c.what;
    EXPECT_FALSE(proposals[0].neighbourhood->tempo_gap) << c.what;
    EXPECT_FALSE(proposals[0].neighbourhood->related_keys) << c.what;
    EXPECT_EQ(proposals[0].neighbourhood->known_keys, 0) << c.what;
    // Playlist 2 sits at the root, so its folder is an empty text, not a missing value.
    EXPECT_EQ(proposals[0].folder, "") << c.what;
  }
}

TEST(ProposerPlaylists, SharesRoundedAndMostVotesFirst) {
  const auto library = collection({{track("a", 125, "8A"), {"1"}},
                                   {track("b", 125, "8A"), {"2"}},
                                   {track("c", 125, "8A"), {"2"}},
                                   {track("d", 125, "8A"), {"3"}}});
  const Corrections none;
  const auto proposals = intake::proposer_playlists(row(125.0, "8A"), library, {"1", "2"}, none.file());
  ASSERT_EQ(proposals.size(), 2u);
  EXPECT_EQ(proposals[0].playlist_id, "2");
  // Track d votes for playlist 3, which is no target, so its vote leaves the total: 2 of 3 gives
  // 0.67 and 1 of 3 gives 0.33. Counting it would give 0.5 and 0.25. Playlist 2 comes first on
  // votes although the targets list it second.
  EXPECT_EQ(proposals[0].share, 0.67);
  EXPECT_EQ(proposals[1].playlist_id, "1");
  EXPECT_EQ(proposals[1].share, 0.33);
  EXPECT_TRUE(intake::proposer_playlists(row(125.0, "8A"), collection({}), {"1"}, none.file()).empty());
}

Json correction(const Track& past, const std::string& proposed, const std::string& chosen) {
  return Json{{"track", tessera::rangement::snapshot_of(past)}, {"proposee", proposed}, {"choisie", chosen}, {"quand", "2026-01-01"}};
}

TEST(ProposerPlaylists, CorrectionsBringInTargetsOnly) {
  // Apart from its id this track equals the probe, so the correction bears on it as closely as it
  // can.
  const Track past{"old", "Fresh", "Someone", "House", 125.0, 6, 2020, "8A"};
  const auto empty = collection({});
  // The collection is empty, so only the correction can bring in playlist 2. Neighbours,
  // neighbourhood and folder then have no value at all.
  const Corrections to_peak(std::vector<Json>{correction(past, "1", "2")});
  const auto in_targets = intake::proposer_playlists(row(125.0, "8A"), empty, {"1", "2"}, to_peak.file());
  ASSERT_EQ(in_targets.size(), 1u);
  EXPECT_EQ(in_targets[0].playlist_id, "2");
  EXPECT_EQ(in_targets[0].name, "Peak");
  EXPECT_TRUE(in_targets[0].examples.empty());
  EXPECT_EQ(in_targets[0].learned, 1);
  EXPECT_FALSE(in_targets[0].neighbours);
  EXPECT_FALSE(in_targets[0].neighbourhood);
  EXPECT_FALSE(in_targets[0].folder);

  const auto library = collection({{track("a", 125, "8A"), {"1"}}});
  // The chosen playlist 3 is not among the targets and must not be proposed, but the correction
  // still counts against playlist 1, which it turned down.
  const Corrections to_archive(std::vector<Json>{correction(past, "1", "3")});
  const auto outside = intake::proposer_playlists(row(125.0, "8A"), library, {"1"}, to_archive.file());
  ASSERT_EQ(outside.size(), 1u);
  EXPECT_EQ(outside[0].playlist_id, "1");
  // Braked by the correction, and counted so.
  EXPECT_EQ(outside[0].learned, 1);
  // The only neighbour is in playlist 1, so without the correction its share would be the full
  // 1.0.
  EXPECT_LT(outside[0].share, 1.0);
}

}  // namespace
