// The ranking of a new file's proposals: the blend with the cloud service's playlists, the
// service's facts standing in for the file's, and its refusals kept in the row.
#include "tessera/intake/ranking.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "base/fsutil.hpp"
#include "support/temp_dir.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/intake/intake.hpp"

namespace {

using namespace tessera;
using playlists::Track;

// Five target playlists of one folder, each holding one track like the new one (Deep a
// second one), and two more targets outside any folder that hold none.
rekordbox::Library crates() {
  // Playlists 1 to 5 name "10", the Crates folder, as their parent, while 6 and 7 name "root".
  // That is why a proposal for one of the first five reports the folder "Crates" and one for Loose
  // reports an empty folder.
  rekordbox::Library library;
  library.playlists = {{"10", "Crates", "root", true, 0, 0}, {"1", "Deep", "10", false, 1, 0},
                       {"2", "Peak", "10", false, 2, 0},     {"3", "Warm", "10", false, 3, 0},
                       {"4", "Dub", "10", false, 4, 0},      {"5", "Late", "10", false, 5, 0},
                       {"6", "Loose", "root", false, 6, 0}, {"7", "Night", "root", false, 7, 0}};
  int n = 0;
  // The list names the playlist of t0, t1 and so on in turn: t0 and t1 go to playlist 1, t2 to 2,
  // t3 to 3, t4 to 4 and t5 to 5. The counter gives each track its own id, which must be the same
  // key in tracks and memberships.
  for (const char* playlist : {"1", "1", "2", "3", "4", "5"}) {
    const std::string id = "t" + std::to_string(n++);
    // Artist, genre, tempo 124.0 and key 8A repeat the values that the fixture's row() gives the
    // new file, so these tracks differ from it by title and not by sound.
    library.tracks.insert_or_assign(id, Track{id, "Title " + id, "Artist", "House", 124.0, 6, 2020, "8A"});
    library.memberships.insert_or_assign(id, std::vector<std::string>{playlist});
  }
  return library;
}

// The folder "10" is left out, since a file is proposed for playlists only. The size of seven is
// itself checked, through the targets handed to the cloud query.
const std::set<std::string> kTargets{"1", "2", "3", "4", "5", "6", "7"};

class Ranking : public ::testing::Test {
 protected:
  // The corrections file holds an empty list before any test calls row(), so no earlier correction
  // weighs on the proposals. The members are built before this body runs, which makes dir_ usable
  // here although it is declared further down.
  Ranking() { base::fsutil::write_atomically(corrections(), "[]"); }
  std::filesystem::path corrections() const { return dir_ / "rangement-corrections.json"; }

  // A readable new file's row with its local proposals.
  intake::Row row(const std::string& genre = "House") const {
    intake::Row r;
    r.path = "/in/new.mp3";
    r.artist = "Artist";
    r.title = "Fresh";
    r.genre = genre;
    r.bpm = 124.0;
    r.bpm_source = "fichier";
    r.key = "8A";
    r.key_source = "fichier";
    r.known = false;
    // Computed last, because the proposals are drawn from the row itself: a field set after this
    // call would have no part in them. An empty genre passed to row() therefore also changes what
    // the local side has to go on.
    r.suggestions = intake::proposer_playlists(r, library_, kTargets, corrections());
    return r;
  }
  // Without an argument the query is empty, which stands for having no cloud service. The pair is
  // the lowest score of a sure first proposal, 0.45, and its lead over the second, 1.5.
  intake::ranking::World world(intake::ranking::CloudQuery cloud = {}) const {
    return intake::ranking::World{std::move(cloud), [] { return std::make_pair(0.45, 1.5); }};
  }

  testing_support::TempDir dir_;
  rekordbox::Library library_ = crates();
};

TEST_F(Ranking, PersonalEditionBlendsTheLocalProposalsAlone) {
  intake::Row r = row();
  ASSERT_EQ(r.suggestions->size(), 3u);
  // Copied as a string before ranking, because rank() rewrites the proposals and a reference into
  // them could end up on another one.
  const std::string best = r.suggestions->front().playlist_id;
  intake::ranking::rank(r, library_, kTargets, world());
  EXPECT_FALSE(r.cloud);
  EXPECT_FALSE(r.cloud_error);
  ASSERT_EQ(r.suggestions->size(), 3u);
  EXPECT_EQ(r.suggestions->front().playlist_id, best);
  EXPECT_EQ(r.playlist_id, best);
  EXPECT_EQ(r.proposed, best);
  for (const auto& s : *r.suggestions) {
    ASSERT_TRUE(s.blend) << s.playlist_id;
    EXPECT_EQ(s.blend->tracks, 0);
    EXPECT_EQ(s.blend->example, "");
    EXPECT_EQ(s.blend->score, s.share) << s.playlist_id;  // no service: the share alone
    EXPECT_EQ(s.folder, "Crates");
  }
  ASSERT_TRUE(r.verdict);
  // Either verdict passes here, since the shares depend on the local scoring; the next test pins
  // each outcome down with thresholds of its own.
  EXPECT_TRUE(*r.verdict == intake::ranking::VERDICT_SURE || *r.verdict == intake::ranking::VERDICT_CHECK);
  EXPECT_EQ(r.bpm_source, "fichier");
}

TEST_F(Ranking, TheVerdictFollowsTheLowestScoreAndTheLeadInThatOrder) {
  // The local first proposal's share is below one and at least the second one's.
  struct Case {
    std::pair<double, double> thresholds;  // lowest score of a sure first, its lead over the second
    std::string_view verdict;
  };
  // Without a service the score is the share. In {0.0, 1.0} any share reaches 0 and a lead of 1 is
  // met even by a tie, so the first is sure. In {1.0, 0.0} a share below one misses the lowest
  // score. In {0.0, 100.0} only the lead fails. Swapping the two thresholds would turn the first
  // two verdicts round.
  const Case cases[] = {
      {{0.0, 1.0}, intake::ranking::VERDICT_SURE},
      {{1.0, 0.0}, intake::ranking::VERDICT_CHECK},
      {{0.0, 100.0}, intake::ranking::VERDICT_CHECK},
  };
  for (const auto& c : cases) {
    intake::Row r = row();
    // The second case rests on this: a share of exactly 1.0 would reach its lowest score and make
    // the proposal sure.
    ASSERT_LT(r.suggestions->front().share, 1.0);
    const auto thresholds = c.thresholds;
    intake::ranking::rank(r, library_, kTargets, intake::ranking::World{{}, [thresholds] { return thresholds; }});
    ASSERT_TRUE(r.verdict);
    EXPECT_EQ(*r.verdict, c.verdict) << c.thresholds.first << " " << c.thresholds.second;
  }
}

TEST_F(Ranking, AnUnrecognisedTrackLendsOnlyItsPlaylists) {
  intake::CloudTrack record;
  // Tempo, key and energy below all differ from the row's 124.0, 8A and 0, so one fact taken from
  // an unrecognised record would show.
  record.recognised = false;
  record.bpm = 99.0;
  record.key = "1A";
  record.energy = 3;
  record.style = "Techno";
  record.playlists = {{"6", "Loose", 3, 7, "A \u2013 T"}};
  // The genre is left empty so that the style "Techno" would have room to come in; that it stays
  // empty is then due to the missing recognition, not to a genre already there.
  intake::Row r = row("");
  intake::ranking::rank(r, library_, kTargets,
                        world([&](const std::string&, const std::string&, const playlists::MembershipMap&,
                                  const std::set<std::string>&, const std::map<std::string, std::string>&) {
                          return record;
                        }));
  ASSERT_TRUE(r.cloud);
  EXPECT_FALSE(r.cloud->recognised);
  EXPECT_EQ(r.bpm, 124.0);
  EXPECT_EQ(r.bpm_source, "fichier");
  EXPECT_EQ(r.key, "8A");
  EXPECT_EQ(r.energy, 0);
  EXPECT_EQ(r.genre, "");
  ASSERT_TRUE(r.suggestions);
  // Playlist 6 holds no track in the library, so its presence can only come from the service's
  // record.
  EXPECT_TRUE(std::any_of(r.suggestions->begin(), r.suggestions->end(),
                          [](const intake::Suggestion& s) { return s.playlist_id == "6"; }));
}

// Four proposals at most stay, the first one proposed: three local ones with none, one, two
// or three more that only the service names.
TEST_F(Ranking, AtMostFourProposalsStayAndTheFirstIsProposed) {
  // Built once and copied in each round, so every round ranks the same untouched local proposals.
  const intake::Row base = row();
  ASSERT_EQ(base.suggestions->size(), 3u);
  std::vector<std::string> others;  // the targets no local proposal holds
  for (const auto& id : kTargets) {
    if (std::none_of(base.suggestions->begin(), base.suggestions->end(),
                     [&id](const intake::Suggestion& s) { return s.playlist_id == id; }))
      others.push_back(id);
  }
  // Seven targets less three proposals leave four, enough for the indices 0 to 2 used below.
  ASSERT_GE(others.size(), 3u);
  for (std::size_t added = 0; added <= 3; ++added) {
    intake::CloudTrack record;
    record.recognised = false;
    for (std::size_t i = 0; i < added; ++i) record.playlists.push_back({others[i], "P" + others[i], 1, 1, ""});
    intake::Row r = base;
    intake::ranking::rank(r, library_, kTargets,
                          world([&](const std::string&, const std::string&, const playlists::MembershipMap&,
                                    const std::set<std::string>&, const std::map<std::string, std::string>&) {
                            return record;
                          }));
    ASSERT_TRUE(r.suggestions) << added;
    // With 0, 1, 2 and 3 added the candidates number 3, 4, 5 and 6, and the sizes expected are 3,
    // 4, 4 and 4.
    EXPECT_EQ(r.suggestions->size(), std::min<std::size_t>(3 + added, 4)) << added;
    EXPECT_EQ(r.playlist_id, r.suggestions->front().playlist_id) << added;
    EXPECT_EQ(r.proposed, r.playlist_id) << added;
  }
}

TEST_F(Ranking, RefusalsOfTheServiceStayInTheRow) {
  struct Case {
    std::function<intake::CloudTrack()> answer;
    const char* error;
  };
  // The account error's own message reaches the row unchanged, while another exception is reported
  // by its type name: "down" must not appear. The return types are spelled out because a lambda
  // that only throws would be deduced as void and would not fit the function type.
  const std::vector<Case> cases = {
      {[]() -> intake::CloudTrack { throw compte::CompteErreur("Connecte-toi."); }, "Connecte-toi."},
      {[]() -> intake::CloudTrack { throw std::runtime_error("down"); }, "Quillmarsh n'a pas répondu (runtime_error)."},
  };
  for (const auto& c : cases) {
    intake::Row r = row();
    intake::ranking::rank(r, library_, kTargets,
                          world([&c](const std::string&, const std::string&, const playlists::MembershipMap&,
                                     const std::set<std::string>&, const std::map<std::string, std::string>&) {
                            return c.answer();
                          }));
    EXPECT_EQ(r.cloud_error, c.error);
    EXPECT_FALSE(r.cloud) << c.error;
    EXPECT_TRUE(r.verdict) << c.error;
    // A failed query costs only the service's share of the ranking: the three local proposals and
    // a verdict remain.
    EXPECT_EQ(r.suggestions->size(), 3u) << c.error;
  }
}

TEST_F(Ranking, RecognisedTrackLendsItsFactsAndItsPlaylists) {
  intake::CloudTrack record;
  record.recognised = true;
  record.id = 55;
  record.bpm = 122.0;
  record.key = "9A";
  record.energy = 8;
  record.style = "Deep House";
  // Three local proposals and these two make five, so one has to go. Loose, with 3 tracks in 7
  // sets against 1 and 1 for Night, is the one looked up below and must survive the cut.
  record.playlists = {{"6", "Loose", 3, 7, "A \u2013 T"}, {"7", "Night", 1, 1, ""}};
  std::string asked;
  intake::Row r = row("");
  intake::ranking::rank(r, library_, kTargets,
                        world([&](const std::string& artist, const std::string& title, const playlists::MembershipMap&,
                                  const std::set<std::string>& targets, const std::map<std::string, std::string>& names) {
                          // Records what the query was given, to be compared once rank() has
                          // returned. The at() call throws if the names lack playlist 6.
                          asked = artist + "/" + title + "/" + std::to_string(targets.size()) + "/" + names.at("6");
                          return record;
                        }));
  EXPECT_EQ(asked, "Artist/Fresh/7/Loose");
  ASSERT_TRUE(r.cloud);
  EXPECT_EQ(r.cloud->id, 55);
  EXPECT_TRUE(r.cloud->playlists.empty());  // the row keeps the record less its playlists
  // The file had a tempo and a key of its own; a recognised track's values replace them, and each
  // source field changes along with its value.
  EXPECT_EQ(r.bpm, 122.0);
  EXPECT_EQ(r.bpm_source, "Quillmarsh");
  EXPECT_EQ(r.key, "9A");
  EXPECT_EQ(r.key_source, "Quillmarsh");
  EXPECT_EQ(r.energy, 8);
  EXPECT_EQ(r.energy_source, "Quillmarsh");
  EXPECT_EQ(r.genre, "Deep House");  // the file had none
  EXPECT_EQ(r.genre_confidence, "sûre");
  EXPECT_EQ(r.genre_source, "Quillmarsh");
  // Three local proposals and two of the service's: four are kept, the first one proposed.
  ASSERT_EQ(r.suggestions->size(), 4u);
  EXPECT_EQ(r.playlist_id, r.suggestions->front().playlist_id);
  EXPECT_EQ(r.proposed, r.playlist_id);
  // The service's playlist comes in, named, with its folder and no neighbours of its own.
  const auto service = std::find_if(r.suggestions->begin(), r.suggestions->end(),
                                    [](const intake::Suggestion& s) { return s.playlist_id == "6"; });
  // Stops the test before the iterator is dereferenced, should the playlist be absent.
  ASSERT_NE(service, r.suggestions->end());
  EXPECT_EQ(service->name, "Loose");
  EXPECT_EQ(service->folder, "");
  EXPECT_EQ(service->share, 0.0);
  EXPECT_EQ(service->neighbours, 0u);
  EXPECT_FALSE(service->neighbourhood);
  ASSERT_TRUE(service->blend);
  EXPECT_EQ(service->blend->tracks, 3);
  EXPECT_EQ(service->blend->sets, 7);
  EXPECT_EQ(service->blend->example, "A \u2013 T");
  // The local share is zero, so a score above zero can only come from the service's tracks and
  // sets.
  EXPECT_GT(service->blend->score, 0.0);

  // A genre the file has is kept; nothing the service lacks is taken.
  intake::CloudTrack bare;
  // Only recognition and a style are set. The row's tempo and key must outlast a record that
  // brings none, and their sources must still name the file.
  bare.recognised = true;
  bare.style = "Techno";
  intake::Row tagged = row("House");
  intake::ranking::rank(tagged, library_, kTargets,
                        world([&](const std::string&, const std::string&, const playlists::MembershipMap&,
                                  const std::set<std::string>&, const std::map<std::string, std::string>&) {
                          return bare;
                        }));
  EXPECT_EQ(tagged.genre, "House");
  EXPECT_FALSE(tagged.genre_source);
  EXPECT_EQ(tagged.bpm_source, "fichier");
  EXPECT_EQ(tagged.key, "8A");
}

}  // namespace
