// The probe track of an intake row and the playlists proposed for it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tessera/intake/intake.hpp"

namespace {

using namespace tessera;
using Json = nlohmann::ordered_json;
using playlists::Track;

struct Member {
  Track track;
  std::vector<std::string> playlists;
};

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

Track track(const std::string& id, double bpm, const std::string& key = "", const std::string& genre = "House") {
  return Track{id, "Title " + id, "Artist " + id, genre, bpm, 6, 2020, key};
}

Json row(double bpm, const std::string& key, const std::string& genre = "House") {
  return Json{{"path", "/music/a.mp3"}, {"title", "Fresh"}, {"artist", "Someone"}, {"genre", genre},
              {"year", 2020},           {"energy", 6},      {"bpm", bpm},          {"key", key}};
}

const std::vector<Json> kNoCorrections{};

TEST(Sonde, RowBecomesProbeTrack) {
  const Track probe = intake::sonde(row(125.0, "8A"));
  EXPECT_EQ(probe, (Track{"new:/music/a.mp3", "Fresh", "Someone", "House", 125.0, 6, 2020, "8A"}));
  const Json blanks = {{"bpm", ""}, {"energy", nullptr}, {"year", 0}, {"title", "Only"}};
  EXPECT_EQ(intake::sonde(blanks), (Track{"new:", "Only", "", "", 0.0, 0, 0, ""}));
  EXPECT_THROW(intake::sonde(Json{{"energy", "high"}}), nlohmann::json::exception);
}

TEST(ProposerPlaylists, TempoGapIsUpperMiddleAndKeysCounted) {
  const auto library = collection({{track("a", 120, "8A"), {"1"}},
                                   {track("b", 124, "9A"), {"1"}},
                                   {track("c", 126, "8B"), {"1"}},
                                   {track("d", 131, "3B"), {"1"}}});
  const auto proposals = intake::proposer_playlists(row(125.0, "8A"), library, {"1", "2"}, kNoCorrections);
  ASSERT_EQ(proposals.size(), 1u);
  const Json& p = proposals[0];
  EXPECT_EQ(p.at("playlist_id"), "1");
  EXPECT_EQ(p.at("name"), "Deep");
  EXPECT_EQ(p.at("folder"), "Crates");
  EXPECT_EQ(p.at("share").get<double>(), 1.0);
  EXPECT_EQ(p.at("examples").size(), 2u);
  EXPECT_EQ(p.at("voisins"), 4);
  EXPECT_EQ(p.at("tempo_ecart").get<double>(), 5.0);
  EXPECT_EQ(p.at("cles_connues"), 4);
  EXPECT_EQ(p.at("cles_proches"), 3);
  EXPECT_FALSE(p.contains("appris"));
}

TEST(ProposerPlaylists, NoTempoOrKeyGivesNoValues) {
  struct Case {
    const char* what;
    Json probe;
    double neighbour_bpm;
    const char* neighbour_key;
  };
  for (const Case& c : {Case{"probe without tempo or key", row(0.0, ""), 122.0, "8A"},
                        Case{"neighbours without tempo or key", row(125.0, "8A"), 0.0, ""}}) {
    const auto library = collection({{track("a", c.neighbour_bpm, c.neighbour_key), {"2"}}});
    const auto proposals = intake::proposer_playlists(c.probe, library, {"2"}, kNoCorrections);
    ASSERT_EQ(proposals.size(), 1u) << c.what;
    EXPECT_TRUE(proposals[0].at("tempo_ecart").is_null()) << c.what;
    EXPECT_TRUE(proposals[0].at("cles_proches").is_null()) << c.what;
    EXPECT_EQ(proposals[0].at("cles_connues"), 0) << c.what;
    EXPECT_EQ(proposals[0].at("folder"), "") << c.what;
  }
}

TEST(ProposerPlaylists, SharesRoundedAndMostVotesFirst) {
  const auto library = collection({{track("a", 125, "8A"), {"1"}},
                                   {track("b", 125, "8A"), {"2"}},
                                   {track("c", 125, "8A"), {"2"}},
                                   {track("d", 125, "8A"), {"3"}}});
  const auto proposals = intake::proposer_playlists(row(125.0, "8A"), library, {"1", "2"}, kNoCorrections);
  ASSERT_EQ(proposals.size(), 2u);
  EXPECT_EQ(proposals[0].at("playlist_id"), "2");
  EXPECT_EQ(proposals[0].at("share").get<double>(), 0.67);
  EXPECT_EQ(proposals[1].at("playlist_id"), "1");
  EXPECT_EQ(proposals[1].at("share").get<double>(), 0.33);
  EXPECT_TRUE(intake::proposer_playlists(row(125.0, "8A"), collection({}), {"1"}, kNoCorrections).empty());
}

Json correction(const Track& past, const std::string& proposed, const std::string& chosen) {
  return Json{{"track", past.to_dict()}, {"proposee", proposed}, {"choisie", chosen}, {"quand", "2026-01-01"}};
}

TEST(ProposerPlaylists, CorrectionsBringInTargetsOnly) {
  const Track past{"old", "Fresh", "Someone", "House", 125.0, 6, 2020, "8A"};
  const auto empty = collection({});
  const auto in_targets =
      intake::proposer_playlists(row(125.0, "8A"), empty, {"1", "2"}, std::vector<Json>{correction(past, "1", "2")});
  ASSERT_EQ(in_targets.size(), 1u);
  EXPECT_EQ(in_targets[0].at("playlist_id"), "2");
  EXPECT_EQ(in_targets[0].at("name"), "Peak");
  EXPECT_TRUE(in_targets[0].at("examples").empty());
  EXPECT_EQ(in_targets[0].at("appris"), 1);
  EXPECT_FALSE(in_targets[0].contains("voisins"));

  const auto library = collection({{track("a", 125, "8A"), {"1"}}});
  const auto outside =
      intake::proposer_playlists(row(125.0, "8A"), library, {"1"}, std::vector<Json>{correction(past, "1", "3")});
  ASSERT_EQ(outside.size(), 1u);
  EXPECT_EQ(outside[0].at("playlist_id"), "1");
}

}  // namespace
