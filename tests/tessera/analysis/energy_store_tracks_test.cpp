// The energy store over the catalogue's own tracks: what an estimate records of a track
// (its id, its tempo, its path), and what the overlay sets on the tracks it completes.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "tessera/analysis/energy_store.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = tessera::energy_store;
using store::Json;
using tessera::manage::Cell;
using tessera::manage::CatalogTrack;
using testing_support::TempDir;

// A non-empty document is what matters here, since an empty model is refused before the estimator
// runs.
std::shared_ptr<const tessera::energy_mik::Model> stub_model() {
  auto m = std::make_shared<tessera::energy_mik::Model>();
  m->doc = {{"kind", "krr"}, {"trained_on", {{"tracks", 3}}}};
  return m;
}

// Here compute is given a catalogue track instead of JSON. The id goes into "rb" as it is, and a
// NaN or infinite tempo becomes 0.0 on the way to the estimator while the estimate still goes
// through.
TEST(EnergyStoreTracks, AnEstimateRecordsTheTracksIdAndReachesTheModelWithItsTempo) {
  TempDir dir;
  struct Case {
    std::string id;
    double bpm;
    std::string rb;
    double tempo;
  };
  const std::vector<Case> cases = {
      {"42", 126.5, "42", 126.5},
      {"", 124.0, "", 124.0},
      {"7", std::numeric_limits<double>::quiet_NaN(), "7", 0.0},
      {"8", std::numeric_limits<double>::infinity(), "8", 0.0},
      {"9", 0.0, "9", 0.0},
  };
  for (const auto& c : cases) {
    // No case expects -1, so an estimator that was never called cannot be mistaken for one given
    // 0.0.
    double tempo = -1.0;
    const store::Estimator estimator = [&](const fs::path& path, double bpm,
                                           std::shared_ptr<const tessera::energy_mik::Model>) {
      EXPECT_EQ(path, fs::path("/m/a.mp3"));
      tempo = bpm;
      tessera::energy_mik::Estimate e;
      e.energy = 6;
      e.value = 6.25;
      e.low = 5;
      e.high = 7;
      return e;
    };
    // Designated initialisers must follow the order in which the struct declares its members; the
    // fields left out keep their defaults.
    CatalogTrack track{.id = c.id, .bpm = c.bpm, .path = std::string("/m/a.mp3")};
    const Json entry = store::compute(track, stub_model(), dir / "s.json", estimator);
    EXPECT_EQ(entry["rb"], c.rb) << c.id;
    EXPECT_EQ(tempo, c.tempo) << c.id;
    EXPECT_EQ(entry["energy"], 6);
    EXPECT_EQ(store::load(dir / "s.json")["tracks"][store::key("/m/a.mp3")], entry);
  }
}

// The path cell holds an integer, so there is nothing to open. The estimator throws logic_error,
// the base of the invalid_argument expected, so reaching it would fail the test and not pass by
// accident.
TEST(EnergyStoreTracks, AnEstimateNeedsAPathThatIsAText) {
  TempDir dir;
  const store::Estimator never = [](const fs::path&, double, std::shared_ptr<const tessera::energy_mik::Model>)
      -> tessera::energy_mik::Estimate { throw std::logic_error("no estimate without a path"); };
  CatalogTrack track{.id = "1", .path = std::int64_t{12}};
  EXPECT_THROW(store::compute(track, stub_model(), dir / "s.json", never), std::invalid_argument);
  EXPECT_FALSE(fs::exists(dir / "s.json"));
}

// Without a model (none given, an empty one, and no shipped file) a catalogue track's
// estimate is refused in French before its audio or the store is touched.
TEST(EnergyStoreTracks, AnEstimateWithoutAModelIsRefusedBeforeAnything) {
  TempDir dir;
  testing_support::ScopedEnv setting("TESSERA_ENERGY_MIK_MODEL", (dir / "none.json").c_str());
  // An AudioError handler cannot catch this logic_error, so an estimator called by mistake ends
  // the test as a failure.
  const store::Estimator never = [](const fs::path&, double, std::shared_ptr<const tessera::energy_mik::Model>)
      -> tessera::energy_mik::Estimate { throw std::logic_error("no estimate without a model"); };
  const CatalogTrack track{.id = "1", .bpm = 124.0, .path = std::string("/m/a.mp3")};
  // A null pointer and a default-built model are two ways of having none, and both must meet the
  // same refusal.
  for (auto model : {std::shared_ptr<const tessera::energy_mik::Model>(),
                     std::make_shared<const tessera::energy_mik::Model>()}) {
    try {
      store::compute(track, model, dir / "s.json", never);
      // Unlike FAIL, this does not return, so the second model is still tried.
      ADD_FAILURE() << "an estimate without a model";
    } catch (const tessera::energy_mik::AudioError& e) {
      EXPECT_STREQ(e.what(), "modèle d'énergie absent");
    }
  }
  EXPECT_FALSE(fs::exists(dir / "s.json"));
}

// Shows the order of the sources. A level from the other program, in the comment or in its
// database, wins over the store; the store wins over an estimate mark in the comment; the mark
// alone names a source but sets no level.
TEST(EnergyStoreTracks, TheOverlaySetsEnergyBoundsAndSource) {
  struct Case {
    const char* name;
    Cell comment;
    Cell path;
    std::int64_t energy;
    std::optional<std::int64_t> low, high;
    std::optional<std::string> source;
  };
  // The first and third rows share the stored path, and only the comment decides. The first keeps
  // energy 0 and gets no bounds, while the third takes 5, 4 and 6 from the store despite the 6 in
  // its comment.
  const std::vector<Case> cases = {
      {"Mixed In Key's mark", std::string("8A - Energy 7"), std::string("/m/stored.mp3"), 0, {}, {}, "Mixed In Key"},
      {"Mixed In Key's level", std::string("Deep"), std::string("/m/mik.mp3"), 6, {}, {}, "Mixed In Key"},
      {"the store", std::string("Energy 6 est."), std::string("/m/stored.mp3"), 5, 4, 6, "calcul Mira Bel"},
      {"an estimate mark", std::string("Energy 6 est."), std::string("/m/none.mp3"), 0, {}, {}, "estimée"},
      {"our estimate mark", std::string("Energy 6 est. Mira Bel"), std::string("/m/none.mp3"), 0, {}, {},
       "calcul Mira Bel"},
      {"nothing", std::string("Deep"), std::int64_t{3}, 0, {}, {}, std::nullopt},
  };
  const Json data = {{"version", 1}, {"tracks", {{store::key("/m/stored.mp3"), {{"energy", 5}, {"low", 4}, {"high", 6}}}}}};
  store::MikEnergies mik;
  // The database level 6.5 is expected on the track as the integer 6.
  mik.insert_or_assign("/m/mik.mp3", 6.5);
  store::Tracks tracks;
  // Tracks are filed under the case name, not the path, so rows with the same path stay separate.
  for (const auto& c : cases) tracks.insert_or_assign(c.name, CatalogTrack{.id = c.name, .comment = c.comment, .path = c.path});
  // The result counts just the one track filled from the store; the track given its level by the
  // database is not included.
  EXPECT_EQ(store::overlay(tracks, &data, &mik), 1);
  for (const auto& c : cases) {
    const CatalogTrack& t = tracks.at(c.name);
    EXPECT_EQ(t.energy, c.energy) << c.name;
    EXPECT_EQ(t.energy_low, c.low) << c.name;
    EXPECT_EQ(t.energy_high, c.high) << c.name;
    EXPECT_EQ(t.energy_source, c.source) << c.name;
  }
}

}  // namespace
