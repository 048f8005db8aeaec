#include "services/health_checkup.hpp"

#include <utility>


namespace services {
namespace {

using Pointer = std::shared_ptr<const HealthCheckup>;

// Whether `kept` is the checkup of the collection as it is read now, for the sorting set
// of now, and younger than CACHE_SECONDS. A collection not read yet (being read again) is
// another one. Never waits for a reading.
bool fresh(const KeptCheckup::World& world, const HealthCheckup& kept) {
  const auto library = world.latest();
  if (!library || library != kept.library) return false;
  const auto sorting = world.sorting(library);
  if (kept.sorting != sorting && *kept.sorting != *sorting) return false;
  return world.monotonic() - kept.at < CACHE_SECONDS;
}

// The checkup of the collection and sorting set of now: `kept` again when it turns out to
// be theirs and young, after the collection was read.
Pointer build(const KeptCheckup::World& world, const Pointer& kept) {
  auto library = world.library();
  auto sorting = world.sorting(library);
  if (kept && kept->library == library && (kept->sorting == sorting || *kept->sorting == *sorting) &&
      world.monotonic() - kept->at < CACHE_SECONDS) {
    return kept;
  }
  auto checkup = std::make_shared<HealthCheckup>();
  checkup->report = tessera::health::checkup(*library, *sorting, world.exists);
  checkup->at = world.monotonic();
  checkup->library = std::move(library);
  checkup->sorting = std::move(sorting);
  return checkup;
}

}  // namespace

KeptCheckup::KeptCheckup(World world)
    : world_(std::make_shared<const World>(std::move(world))),
      failed_(logged_failure("health", "Bilan de santé non rafraîchi")) {}

Pointer KeptCheckup::current() const {
  const World& world = *world_;
  return kept_.get([&world](const HealthCheckup& kept) { return fresh(world, kept); },
                   [shared = world_](const Pointer& kept) { return build(*shared, kept); }, world.aside, failed_,
                   world.waiting, world.written);
}

}  // namespace services
