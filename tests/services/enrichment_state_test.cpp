// The seams of the enrichment jobs and tools: the estimates of a scan take the manager's
// edition, collection, sound index and filing targets unless the caller gives its own,
// and every seam left empty is the running program's.
#include "services/enrichment_state.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "tessera/analysis/mik.hpp"
#include "tessera/enrichment/estimates.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/sound/anlz.hpp"

namespace {

using tessera::anlz::SoundIndex;
using tessera::rekordbox::Library;

// What one side (the manager, or the caller of the enrichment state) answers.
struct SeamAnswers {
  // Has no default, so each side must state it; true for the manager and false for the caller
  // makes a mix-up visible.
  bool publique;
  // Allocated anew for each SeamAnswers: both sides hold an empty library, so only the address
  // tells which side answered.
  std::shared_ptr<const Library> library = std::make_shared<const Library>();
  // One id goes with a matrix of one row. As with the library, the two sides' indexes have equal
  // content and are told apart by pointer.
  std::shared_ptr<const SoundIndex> index = std::make_shared<const SoundIndex>(
      std::vector<std::string>{"1"}, tessera::anlz::Matrix::Zero(1, tessera::anlz::EMBEDDING_DIM), base::OrderedMap<double>{},
      base::OrderedMap<double>{});
  std::set<std::string> targets;
};

TEST(EnrichmentState, TheScanEstimatesTakeTheManagersSeamsUnlessGivenTheirOwn) {
  const SeamAnswers manager_side{.publique = true, .targets = {"21"}};
  const SeamAnswers given_side{.publique = false, .targets = {"35"}};
  for (const bool given : {false, true}) {
    SCOPED_TRACE(given ? "given" : "the manager's");
    services::ManagerWorld world;
    // The lambdas refer to the two sides, which are declared outside the loop and so outlive the
    // manager built in each pass.
    world.publique = [&] { return manager_side.publique; };
    world.current_library = [&] { return manager_side.library; };
    world.sound_index = [&](const Library&) { return manager_side.index; };
    world.targets = [&](const Library&) { return manager_side.targets; };
    auto enrichment = std::make_shared<services::EnrichmentWorld>();
    if (given) {
      // Filled before the Manager is built from the world; in the first pass these four seams stay
      // empty.
      auto& estimates = enrichment->scan.estimates;
      estimates.publique = [&] { return given_side.publique; };
      estimates.library = [&] { return given_side.library; };
      estimates.sound_index = [&](const Library&) { return given_side.index; };
      estimates.targets = [&](const Library&) { return given_side.targets; };
    }
    world.enrichment = enrichment;
    services::Manager manager(world);

    const SeamAnswers& expected = given ? given_side : manager_side;
    const auto& estimates = manager.enrichment().world.scan.estimates;
    // Stops the test when a seam is still empty, before the calls below use it.
    ASSERT_TRUE(estimates.publique && estimates.library && estimates.sound_index && estimates.targets);
    EXPECT_EQ(estimates.publique(), expected.publique);
    EXPECT_EQ(estimates.library(), expected.library);
    // Only fills the parameter: the lambdas of both sides ignore the library they are given.
    const Library library;
    EXPECT_EQ(estimates.sound_index(library), expected.index);
    EXPECT_EQ(estimates.targets(library), expected.targets);
  }
}

TEST(EnrichmentState, EmptySeamsAreTheProgramsOwn) {
  services::Manager manager{services::ManagerWorld{}};
  const auto& w = manager.enrichment().world;
  // These two seams are called and their answers compared with the program's own functions.
  EXPECT_EQ(w.mik_db(), tessera::mik::MIK_DB());
  EXPECT_EQ(w.model_file(), tessera::enrichment::ENERGY_MODEL_FILE());
  // From here on the seams are only checked to be filled; none is called.
  EXPECT_TRUE(w.read_mik);
  EXPECT_TRUE(w.enrich.find_info);
  EXPECT_TRUE(w.features);
  EXPECT_TRUE(w.mik_model);
  EXPECT_TRUE(w.compute_estimate);
}

}  // namespace
