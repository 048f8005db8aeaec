// The reliability measure: its reproducible sample (against CPython's shuffle), the
// library key (against SHA-1 values of Python's JSON text), one predicted case, the
// summary and calibration on synthetic cases, the stored file, and the measure itself in
// the calling thread and in worker processes, with workers that crash, hang, answer amiss, fail or
// cannot start, and with a cancellation.
#include "tessera/filing/rangement_fiabilite.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include "fiabilite_support.hpp"
#include "support/temp_dir.hpp"
#include "tessera/online/log_capture.hpp"
#include "base/rounding.hpp"
#include "tessera/core/tache.hpp"
#include "tessera/filing/soundsuggest.hpp"
#include "tessera/rekordbox/playlists.hpp"

namespace {

namespace rg = tessera::rangement;
using fiabilite_support::generate;
using rg::Json;
using rg::SampledTrack;
using testing_support::TempDir;

// The log's lines about a worker lost with its chunk.
std::vector<std::string> lost_worker_lines(const testing_support::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    if (line.find("Processus de mesure perdu") != std::string::npos) out.push_back(line);
  }
  return out;
}

// No child of this test process is left, running or as a zombie.
bool no_children() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// No wait of the pool runs out by itself: a worker is lost only by what it does (its end,
// its answer), or when a test lets the clock run out on the one it made hang.
rg::World untimed(rg::World w, const fiabilite_support::StillClock& clock = {}) {
  w.now = clock.now();
  return w;
}

rg::World worker_world(std::vector<std::string> fault = {}, const fiabilite_support::StillClock& clock = {}) {
  rg::World w = untimed({}, clock);
  if (fault.empty()) {
    w.worker_argv = {TESSERA_WORKER_PATH, "--worker", "fiabilite"};
  } else {
    w.worker_argv = {TESSERA_FAULT_WORKER_PATH, "--worker", "fiabilite"};
    for (auto& f : fault) w.worker_argv.push_back(std::move(f));
  }
  return w;
}

// The summary without the members that depend on the clock or the process count.
Json stable(Json summary) {
  for (const char* key : {"quand", "duree_s", "processus"}) summary.erase(key);
  return summary;
}

TEST(Fiabilite, SampleIsCPythonsShuffleSeededWithTheCount) {
  const auto g = generate(25, 4, 7);
  // random.seed(25); random.shuffle(list(range(25))) in CPython.
  const std::vector<int> perm = {23, 7, 17, 2, 4, 10, 13, 5, 3, 11, 24, 14, 16, 22, 19, 21, 18, 8, 1, 15, 20, 9, 6, 0, 12};
  std::vector<std::string> expected;
  for (int i : perm) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "t%05d", i);
    expected.emplace_back(buf);
  }
  EXPECT_EQ(rg::echantillon(g.library, g.targets), expected);  // the 7 loose tracks never come
  EXPECT_EQ(rg::echantillon(g.library, g.targets, 5), std::vector<std::string>(expected.begin(), expected.begin() + 5));
  EXPECT_EQ(rg::echantillon(generate(1000).library, generate(1000).targets).size(), rg::ECHANTILLON);
  EXPECT_NE(rg::echantillon(generate(26).library, generate(26).targets)[0], expected[0]);  // one more track, new order
}

TEST(Fiabilite, KeyIsTheShortSha1OfTheJsonText) {
  const tessera::rekordbox::Signature sig = {{1700000000123456789, 4096}, {1700000000999, 0}};
  EXPECT_EQ(rg::cle(sig, {"a", "9", "10"}), "1436c0f275b8033d");
  EXPECT_EQ(rg::cle(std::nullopt, {}), "34e22dbb0d56ae63");
  EXPECT_EQ(rg::cle(tessera::rekordbox::Signature{{5, 6}}, {"é"}), "50753b269605f979");
  tessera::rekordbox::Signature changed = sig;
  changed[1].second = 1;
  EXPECT_NE(rg::cle(changed, {"a", "9", "10"}), rg::cle(sig, {"a", "9", "10"}));
}

TEST(Fiabilite, ACaseHoldsBothRankings) {
  const auto g = generate(40, 4);
  const rg::Context context{&g.library, g.targets, g.index.get()};
  const auto cases = rg::predire(context, {"t00005"});
  ASSERT_EQ(cases.size(), 1U);
  const SampledTrack& c = cases[0];
  EXPECT_EQ(c.id, "t00005");
  EXPECT_EQ(c.vraies, std::vector<std::string>{"P1"});
  ASSERT_FALSE(c.vm.empty());
  EXPECT_EQ(c.vm.begin()->first, "P1");
  EXPECT_EQ(c.mtop.front(), "P1");
  EXPECT_EQ(c.s1, base::round_half_even(c.vm.begin()->second, 3));
  ASSERT_FALSE(c.vs.empty());
  EXPECT_EQ(c.vs.begin()->first, "P1");
  EXPECT_DOUBLE_EQ(c.vs.begin()->second, 1.0);

  const rg::Context without{&g.library, g.targets, nullptr};
  EXPECT_TRUE(rg::predire(without, {"t00005"})[0].vs.empty());

  // Both rankings' shares go to the workers and the summary at four decimals, half to
  // even: every sampled case's shares are the suggestions' own, rounded so, and some
  // metadata shares had more decimals to lose.
  std::size_t rounded_away = 0;
  for (const auto& one : rg::predire(context, rg::echantillon(g.library, g.targets))) {
    const auto& track = g.library.tracks.at(one.id);
    for (const auto& s : tessera::playlists::suggest(track, g.library.tracks, g.library.memberships,
                                                                g.targets, {}, std::nullopt)) {
      EXPECT_EQ(one.vm.at(s.playlist_id), base::round_half_even(s.share, 4)) << one.id;
      rounded_away += s.share != base::round_half_even(s.share, 4) ? 1U : 0U;
    }
    for (const auto& s : tessera::soundsuggest::suggest(*g.index, g.library, g.targets, one.id,
                                                        tessera::soundsuggest::NEIGHBOURS, {}, std::nullopt)) {
      EXPECT_EQ(one.vs.at(s.playlist_id), base::round_half_even(s.share, 4)) << one.id;
    }
  }
  EXPECT_GT(rounded_away, 0U);
  // A track whose neighbours vote for nothing: no other filed track in any target.
  const auto lone = generate(1, 1);
  const auto empty = rg::predire(rg::Context{&lone.library, lone.targets, nullptr}, {"t00000"})[0];
  EXPECT_TRUE(empty.vm.empty());
  EXPECT_TRUE(empty.mtop.empty());
  EXPECT_EQ(empty.s1, 0.0);
  EXPECT_EQ(empty.s2, 0.0);
}

SampledTrack sure_case(double s1, double s2, bool right) {
  SampledTrack c;
  c.id = "x";
  c.vraies = {"A"};
  c.mtop = {right ? "A" : "B"};
  c.s1 = s1;
  c.s2 = s2;
  return c;
}

TEST(Fiabilite, CalibrationPicksTheWidestPreciseCandidate) {
  EXPECT_EQ(rg::CANDIDATS().size(), 27U);
  EXPECT_EQ(rg::CANDIDATS().front(), (std::pair<double, double>{0.35, 1.5}));
  EXPECT_EQ(rg::CANDIDATS()[9], (std::pair<double, double>{0.35, 2.0}));
  EXPECT_EQ(rg::CANDIDATS().back(), (std::pair<double, double>{0.75, 2.5}));

  struct Case {
    const char* what;
    std::vector<SampledTrack> cas;
    rg::Calibration expected;
  };
  std::vector<SampledTrack> fourteen(14, sure_case(0.9, 0.0, true));
  std::vector<SampledTrack> nine_in_ten;
  for (int i = 0; i < 20; ++i) nine_in_ten.push_back(sure_case(0.9, 0.0, i % 10 != 0));  // 18 of 20: 0.9 exactly
  std::vector<SampledTrack> mixed = nine_in_ten;
  // Ten more right cases at 0.5 with a second at 0.3: sure at threshold <= 0.5 under lead
  // 1.5, not under 2.0 (0.5 < 0.6); plus wrong cases at 0.4 that only threshold 0.35/0.40 take.
  for (int i = 0; i < 10; ++i) mixed.push_back(sure_case(0.5, 0.3, true));
  for (int i = 0; i < 3; ++i) mixed.push_back(sure_case(0.4, 0.0, false));
  const std::vector<SampledTrack> fifteen(15, sure_case(0.9, 0.0, true));
  const std::vector<SampledTrack> sixteen(16, sure_case(0.9, 0.0, true));
  std::vector<SampledTrack> short_of_precision;  // 17 right of 19: 0.895
  for (int i = 0; i < 19; ++i) short_of_precision.push_back(sure_case(0.9, 0.0, i < 17));
  const std::vector<Case> cases = {
      {"nothing", {}, {0.8, 2.5, std::nullopt, 0.0}},
      {"below the floor of 15", fourteen, {0.8, 2.5, std::nullopt, 0.0}},
      {"15 sure cases qualify", fifteen, {0.35, 1.5, 1.0, 1.0}},
      {"16 sure cases qualify", sixteen, {0.35, 1.5, 1.0, 1.0}},
      {"precision just short of 0.9", short_of_precision, {0.8, 2.5, std::nullopt, 0.0}},
      {"precision exactly 0.9 qualifies", nine_in_ten, {0.35, 1.5, 0.9, 1.0}},
      // 0.35 and 0.40 take all 33 cases, 28 right (0.848); 0.45 and 0.5 take 30, 28 right
      // (0.933); from 0.55 only the 20 at 0.9.
      {"most sure cases", mixed, {0.45, 1.5, 0.933, 0.909}},
  };
  for (const auto& c : cases) EXPECT_EQ(rg::calibrer(c.cas), c.expected) << c.what;

  std::vector<SampledTrack> precise_only_high = nine_in_ten;
  for (int i = 0; i < 5; ++i) precise_only_high.push_back(sure_case(0.4, 0.0, false));
  // 0.35/0.40 take 25 (18 right: 0.72); from 0.45 on, the 20 cases at 0.9 (0.9).
  EXPECT_EQ(rg::calibrer(precise_only_high), (rg::Calibration{0.45, 1.5, 0.9, 0.8}));
  std::vector<SampledTrack> lead_matters;
  for (int i = 0; i < 20; ++i) lead_matters.push_back(sure_case(0.6, 0.35, i < 18));
  // Lead 1.5 takes them all (0.6 >= 0.525); lead 2.0 none.
  EXPECT_EQ(rg::calibrer(lead_matters), (rg::Calibration{0.35, 1.5, 0.9, 1.0}));

  // Thresholds and leads are reached at their exact values: a share of 0.6 is sure at the
  // threshold 0.6 and at twice a second share of 0.3, not at 2.5 times it. Sixteen such
  // cases, all right, and sixteen wrong ones at 0.55 that only thresholds up to 0.55 take:
  // from 0.6 under leads 1.5 and 2.0 the sixteen right ones qualify; the earliest pair
  // covering them all is 0.6 under 1.5. Wrong cases of 0.55 with no second share are
  // the ones lead 2.5 would keep.
  std::vector<SampledTrack> at_value;
  for (int i = 0; i < 16; ++i) at_value.push_back(sure_case(0.6, 0.3, true));
  for (int i = 0; i < 16; ++i) at_value.push_back(sure_case(0.55, 0.0, false));
  EXPECT_EQ(rg::calibrer(at_value), (rg::Calibration{0.6, 1.5, 1.0, 0.5}));
  std::vector<SampledTrack> lead_at_value;
  for (int i = 0; i < 16; ++i) lead_at_value.push_back(sure_case(0.6, 0.3, true));
  for (int i = 0; i < 16; ++i) lead_at_value.push_back(sure_case(0.6, 0.35, false));  // only lead 1.5 takes these
  EXPECT_EQ(rg::calibrer(lead_at_value), (rg::Calibration{0.35, 2.0, 1.0, 0.5}));
}

SampledTrack summary_case(std::vector<std::string> vraies, std::vector<std::pair<std::string, double>> vm) {
  SampledTrack c;
  c.id = "c";
  c.vraies = std::move(vraies);
  for (const auto& [id, share] : vm) c.vm.insert_or_assign(id, share);
  for (std::size_t i = 0; i < vm.size() && i < 3; ++i) c.mtop.push_back(vm[i].first);
  c.s1 = vm.empty() ? 0.0 : vm[0].second;
  c.s2 = vm.size() < 2 ? 0.0 : vm[1].second;
  return c;
}

TEST(Fiabilite, SummaryOfNoCase) {
  std::vector<SampledTrack> none;
  const auto s = rg::resumer(none, tessera::rekordbox::Library{});
  const Json expected = Json::parse(R"({"morceaux": 0, "justes": 0, "fiabilite": null, "top3": null, "part_infos": 0.5,
    "fiabilite_dossier": null, "fiabilite_nouveaux": null, "duree_s": 0.0, "processus": 1, "seuil": 0.8,
    "avance": 2.5, "precision_sur": null, "part_sure": 0.0, "playlists": []})");
  EXPECT_EQ(stable(s).dump(), stable(expected).dump());
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"quand", "morceaux", "justes", "fiabilite", "top3", "part_infos",
                                            "fiabilite_dossier", "fiabilite_nouveaux", "duree_s", "processus", "seuil",
                                            "avance", "precision_sur", "part_sure", "playlists"}));
}

TEST(Fiabilite, SummaryCountsPerPlaylistAndFolder) {
  tessera::rekordbox::Library library;
  using tessera::rekordbox::Playlist;
  library.playlists = {Playlist{"F1", "Club", "root", true, 0, 0}, Playlist{"F2", "Club", "root", true, 1, 0},
                       Playlist{"A", "Alpha", "F1", false, 0, 9}, Playlist{"B", "Beta", "F2", false, 1, 9},
                       Playlist{"C", "Gamma", "root", false, 2, 9}, Playlist{"D", "Delta", "root", false, 3, 9}};
  std::vector<SampledTrack> cas;
  for (int i = 0; i < 5; ++i) cas.push_back(summary_case({"A", "B"}, {{"B", 0.9}, {"A", 0.1}}));  // right for A and B
  for (int i = 0; i < 4; ++i) cas.push_back(summary_case({"C"}, {{"D", 0.6}, {"C", 0.4}}));       // wrong, C: 4 cases
  cas.push_back(summary_case({"A"}, {{"B", 0.7}, {"C", 0.3}}));  // wrong; B's folder has A's folder's name
  const auto s = rg::resumer(cas, library, 1.25, 3);
  EXPECT_EQ(s["morceaux"], 10);
  EXPECT_EQ(s["justes"], 5);
  EXPECT_EQ(s["fiabilite"], 0.5);
  EXPECT_EQ(s["top3"], 0.9);  // the last case's A is not among B, C
  EXPECT_EQ(s["fiabilite_dossier"], 1.0);  // D and C both at the root; B in a folder named Club
  EXPECT_EQ(s["fiabilite_nouveaux"], 0.5);
  EXPECT_EQ(s["duree_s"], 1.25);
  EXPECT_EQ(s["processus"], 3);
  const Json expected = Json::parse(R"([
    {"playlist_id": "A", "name": "Alpha", "justes": 5, "morceaux": 6, "fiabilite": 0.833},
    {"playlist_id": "B", "name": "Beta", "justes": 5, "morceaux": 5, "fiabilite": 1.0}])");
  EXPECT_EQ(s["playlists"].dump(), expected.dump());
  EXPECT_EQ(cas[0].top, (std::vector<std::string>{"B", "A"}));
}

// Playlists of equal reliability: the one of more cases first, then the first met.
TEST(Fiabilite, SummaryListsEqualRatesByCaseCountThenFirstMet) {
  tessera::rekordbox::Library library;
  using tessera::rekordbox::Playlist;
  library.playlists = {Playlist{"E", "Epsilon", "root", false, 0, 9}, Playlist{"F", "Phi", "root", false, 1, 9},
                       Playlist{"G", "Gamma", "root", false, 2, 9}};
  std::vector<SampledTrack> cas;
  for (int i = 0; i < 5; ++i) cas.push_back(summary_case({"E"}, {{"E", 0.9}}));  // E: 5 of 5
  for (int i = 0; i < 6; ++i) cas.push_back(summary_case({"F"}, {{"F", 0.9}}));  // F: 6 of 6
  for (int i = 0; i < 5; ++i) cas.push_back(summary_case({"G"}, {{"G", 0.9}}));  // G: 5 of 5
  const auto s = rg::resumer(cas, library);
  std::vector<std::string> order;
  for (const auto& row : s["playlists"]) order.push_back(row["playlist_id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"F", "E", "G"}));
}

TEST(Fiabilite, StoredMeasureAndItsReaders) {
  TempDir dir;
  const auto file = dir / "f.json";
  EXPECT_EQ(rg::lire_fiabilite(file), Json::object());
  EXPECT_EQ(rg::seuils(file), (std::pair<double, double>{0.45, 1.5}));
  EXPECT_EQ(rg::part_infos(file), 0.5);

  std::vector<SampledTrack> none;
  Json summary = rg::resumer(none, tessera::rekordbox::Library{});
  summary["playlists"] = Json::array({Json{{"playlist_id", "p"}, {"name", "Été"}}});
  rg::ecrire_fiabilite(summary, "0123456789abcdef", file);
  const std::string text = testing_support::read_file(file);
  EXPECT_NE(text.find("\"name\": \"Été\"}], \"cle\": \"0123456789abcdef\"}"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("{\"quand\": ", 0), 0U);
  EXPECT_EQ(rg::lire_fiabilite(file)["cle"], "0123456789abcdef");
  EXPECT_EQ(rg::seuils(file), (std::pair<double, double>{0.8, 2.5}));

  struct Case {
    std::string content;
    std::pair<double, double> seuils;
    double part;
  };
  const std::vector<Case> cases = {
      {R"({"seuil": 0.5, "avance": 2, "part_infos": 0.3})", {0.5, 2.0}, 0.3},
      {R"({"seuil": 0.5, "avance": "2", "part_infos": 0.75})", {0.45, 1.5}, 0.5},
      {R"({"seuil": 0.5, "part_infos": 0.7})", {0.45, 1.5}, 0.7},
      {R"({"part_infos": "0.4"})", {0.45, 1.5}, 0.5},
      {R"({"part_infos": 0.29999999})", {0.45, 1.5}, 0.5},
      {R"({"part_infos": 0.3})", {0.45, 1.5}, 0.3},
      {R"({"part_infos": 0.7})", {0.45, 1.5}, 0.7},
      {R"({"part_infos": 0.70000001})", {0.45, 1.5}, 0.5},
      {R"({"seuil": 1, "avance": 3, "part_infos": 1})", {1.0, 3.0}, 0.5},
      {R"([1, 2])", {0.45, 1.5}, 0.5},
      {"{\"seuil\": 0.5", {0.45, 1.5}, 0.5},
  };
  for (const auto& c : cases) {
    testing_support::write_file(file, c.content);
    EXPECT_EQ(rg::seuils(file), c.seuils) << c.content;
    EXPECT_EQ(rg::part_infos(file), c.part) << c.content;
  }
}

// A stored measure that is not a JSON object (cut short, or JSON of another shape) reads as
// none and is set aside, whole, before the next measure is written.
TEST(Fiabilite, ADamagedStoredMeasureIsSetAside) {
  for (const std::string damaged : {"{\"quand\": 1, \"morc", "[1, 2]", "\"seuil\""}) {
    TempDir dir;
    const auto file = dir / "f.json";
    testing_support::write_file(file, damaged);
    EXPECT_EQ(rg::lire_fiabilite(file), Json::object()) << damaged;
    rg::ecrire_fiabilite(Json{{"morceaux", 0}}, "k", file);
    EXPECT_EQ(rg::lire_fiabilite(file).dump(), R"({"morceaux":0,"cle":"k"})") << damaged;
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename().string().rfind("f.json.abime-", 0) == 0) aside.push_back(testing_support::read_file(e.path()));
    }
    EXPECT_EQ(aside, (std::vector<std::string>{damaged})) << damaged;
  }
}

TEST(Fiabilite, SequentialMeasureFindsTheKnownAnswers) {
  const auto g = generate(25, 4, 5);
  tessera::tache::Tache t("fiabilite", 300, "préparation");
  const auto s = rg::mesurer(g.library, g.targets, g.index.get(), &t, 1);
  EXPECT_EQ(s["morceaux"], 25);
  EXPECT_EQ(s["justes"], 25);
  EXPECT_EQ(s["fiabilite"], 1.0);
  EXPECT_EQ(s["processus"], 1);
  EXPECT_EQ(t.total(), 25);
  EXPECT_EQ(t.fait(), 25);
  EXPECT_EQ(t.etape(), "morceaux mis de côté un à un");
  EXPECT_TRUE(no_children());
}

TEST(Fiabilite, WorkerProcessesGiveTheSameMeasure) {
  const auto g = generate(120, 5, 10);
  const auto alone = rg::mesurer(g.library, g.targets, g.index.get(), nullptr, 1, 60);
  // The small worker program, and the application's own worker mode.
  for (const char* program : {TESSERA_WORKER_PATH, TESSERA_APP_PATH}) {
    rg::World w = untimed({});
    w.worker_argv = {program, "--worker", "fiabilite"};
    tessera::tache::Tache t("fiabilite", 300);
    const auto pooled = rg::mesurer(g.library, g.targets, g.index.get(), &t, 3, 60, w);
    EXPECT_EQ(pooled["processus"], 3) << program;
    EXPECT_EQ(stable(pooled).dump(), stable(alone).dump()) << program;
    EXPECT_EQ(t.fait(), 60) << program;
    EXPECT_TRUE(no_children()) << program;
  }
}

// Chunks come back in the order their workers finish; the measure is the one of the sample
// in its own order all the same (ties among playlists keep their first-seen order).
TEST(Fiabilite, AChunkThatComesBackLastCountsInItsPlaceInTheSample) {
  const auto g = generate(60, 4);
  const auto alone = rg::mesurer(g.library, g.targets, g.index.get(), nullptr, 1, 60);
  const auto sample = rg::echantillon(g.library, g.targets, 60);
  TempDir dir;
  // Each chunk in turn is held until all the others came back.
  for (std::size_t first = 0; first < sample.size(); first += rg::PAR_LOT) {
    const auto release = dir / ("rendu-" + std::to_string(first));
    rg::World w = worker_world({"--held-on", sample[first], release.string()});
    tessera::tache::Tache t("fiabilite", 300);
    const std::jthread releaser([&](const std::stop_token& stop) {
      while (t.fait() < 50 && !stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      testing_support::write_file(release, "");
    });
    const auto pooled = rg::mesurer(g.library, g.targets, g.index.get(), &t, 3, 60, w);
    EXPECT_EQ(t.fait(), 60) << first;
    EXPECT_EQ(pooled["processus"], 3) << first;
    EXPECT_EQ(stable(pooled).dump(), stable(alone).dump()) << first;
    EXPECT_TRUE(no_children()) << first;
  }
}

TEST(Fiabilite, NoWorkerStartsSoTheMeasureRunsHere) {
  const auto g = generate(30, 3);
  const auto alone = rg::mesurer(g.library, g.targets, g.index.get(), nullptr, 1);
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"/nonexistent/quillmarsh-worker"}, std::vector<std::string>{"/bin/true"}}) {
    rg::World w = untimed({});
    w.worker_argv = argv;
    tessera::tache::Tache t("fiabilite", 300);
    const auto s = rg::mesurer(g.library, g.targets, g.index.get(), &t, 4, rg::ECHANTILLON, w);
    EXPECT_EQ(s["processus"], 1) << argv[0];
    EXPECT_EQ(stable(s).dump(), stable(alone).dump());
    EXPECT_EQ(t.fait(), 30);  // counted once, after starting again from 0
    EXPECT_TRUE(no_children());
  }
}

// A worker that crashes, hangs, or answers with a frame out of place or that does not
// decode loses its chunk and is replaced; the measure goes on.
TEST(Fiabilite, AWorkerThatCrashesHangsOrAnswersAmissLosesOnlyItsChunk) {
  const auto g = generate(60, 4);
  const auto sample = rg::echantillon(g.library, g.targets);
  const std::string victim = sample[25];  // in the third chunk
  for (const std::string mode : {"--crash-on", "--hang-on", "--ready-on", "--garble-on"}) {
    const fiabilite_support::StillClock clock;
    const rg::World w = worker_world({mode, victim}, clock);
    tessera::tache::Tache t("fiabilite", 300);
    testing_support::LogCapture log;
    // The hung worker's wait runs out once every other chunk is answered: then no healthy
    // worker is waited on, however slow the machine.
    const std::jthread timer([&](const std::stop_token& stop) {
      if (mode != "--hang-on") return;
      while (t.fait() < 50 && !stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      clock.run_out();
    });
    const auto s = rg::mesurer(g.library, g.targets, g.index.get(), &t, 2, rg::ECHANTILLON, w);
    EXPECT_EQ(s["morceaux"], 50) << mode;  // the ten tracks of the lost chunk are left out
    EXPECT_EQ(s["justes"], 50) << mode;
    EXPECT_EQ(t.fait(), 60) << mode;
    EXPECT_TRUE(no_children()) << mode;
    // The user's log says which worker loss left tracks out, and how many.
    EXPECT_EQ(lost_worker_lines(log),
              std::vector<std::string>{"tessera.rangement: Processus de mesure perdu : morceaux 10 non mesurés"})
        << mode;
  }
}

// A library without sound analysis is measured by the workers as it is here: they are told
// that no sound index comes.
TEST(Fiabilite, WorkersMeasureALibraryWithoutSoundIndex) {
  const auto g = generate(60, 4);
  const auto alone = rg::mesurer(g.library, g.targets, nullptr, nullptr, 1, 60);
  tessera::tache::Tache t("fiabilite", 300);
  const auto pooled = rg::mesurer(g.library, g.targets, nullptr, &t, 3, 60, worker_world());
  EXPECT_EQ(pooled["processus"], 3);
  EXPECT_EQ(stable(pooled).dump(), stable(alone).dump());
  EXPECT_TRUE(no_children());
}

// The workers predict at the idle priority when the measure asks it (the application always
// does), so that the DJ's own work goes first; otherwise at the priority they were started with.
// A measure run here lowers its calling thread for good: after one in the same process the
// two cases cannot differ (each test runs in a process of its own under ctest).
TEST(Fiabilite, WorkersRunAtTheIdlePriorityTheMeasureAsks) {
  const auto g = generate(30, 3);
  const std::string victim = rg::echantillon(g.library, g.targets)[0];
  for (const bool background : {true, false}) {
    SCOPED_TRACE(background);
    rg::World w = worker_world({"--tell-policy-on", victim});
    w.background = background;
    try {
      rg::mesurer(g.library, g.targets, g.index.get(), nullptr, 2, rg::ECHANTILLON, w);
      ADD_FAILURE() << "no worker told its policy";
    } catch (const std::runtime_error& e) {
      const int expected = background ? SCHED_IDLE : ::sched_getscheduler(0);
      EXPECT_EQ(std::string(e.what()), "ordonnancement " + std::to_string(expected));
    }
    EXPECT_TRUE(no_children());
  }
}

TEST(Fiabilite, AWorkersOwnFailureEndsTheMeasure) {
  const auto g = generate(40, 4);
  const std::string victim = rg::echantillon(g.library, g.targets)[3];
  try {
    rg::mesurer(g.library, g.targets, g.index.get(), nullptr, 2, rg::ECHANTILLON, worker_world({"--fail-on", victim}));
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "prédiction impossible pour " + victim);
  }
  EXPECT_TRUE(no_children());
}

TEST(Fiabilite, CancellationKillsTheWorkers) {
  const auto g = generate(60, 4);
  const std::string victim = rg::echantillon(g.library, g.targets)[55];  // the last chunk hangs
  tessera::tache::Tache t("fiabilite", 300);
  testing_support::LogCapture log;
  std::thread canceller([&t] {
    while (t.fait() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    t.annuler();
  });
  EXPECT_THROW(rg::mesurer(g.library, g.targets, g.index.get(), &t, 2, rg::ECHANTILLON,
                           worker_world({"--hang-on", victim})),
               tessera::tache::Annulee);
  canceller.join();
  EXPECT_TRUE(no_children());
  // Workers killed by the stop are not reported as lost.
  EXPECT_EQ(lost_worker_lines(log), std::vector<std::string>{});
}

}  // namespace
