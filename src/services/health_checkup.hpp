// The health checkup kept for the collection: one checkup, with the snapshot and sorting
// playlists it was computed for, reused while it is less than CACHE_SECONDS old on a
// monotonic clock. When it grew old, the collection changed (or is being read again) or the
// sorting set changed, it is still answered while one checkup computes its successor aside,
// the collection read there: no request waits for a new checkup, unless the collection
// changed by a write of the application itself: the next request then waits for the
// checkup of what that write left. The first checkup is computed once, by the request that
// finds none; the requests meeting it wait for it.
// Callers: the route group "health" keeps one (api/health_api.cpp).
// Thread-safety: `current` may be called from any thread; one lock, never held through a
// checkup or a reading of the collection (see KeptAnswer); one checkup runs at a time, but
// for the one a request waits for after a write of the application, which may run beside
// one begun before that write. A request only looks at the collection already read
// (`latest`), never waiting for a read but after such a write. A checkup aside holds the
// world it needs, so it may outlive the object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "services/kept_answer.hpp"
#include "tessera/insights/health.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace services {

inline constexpr double CACHE_SECONDS = 60.0;

// One computed checkup with what it was computed for; replaced whole, never changed.
struct HealthCheckup {
  // The snapshot is held with its checkup: comparing pointers is only sound while it lives.
  std::shared_ptr<const tessera::rekordbox::Library> library;
  std::shared_ptr<const std::set<std::string>> sorting;  // the sorting playlists (World::sorting)
  tessera::health::Checkup report;
  double at = 0.0;  // when it was computed, on `monotonic`
};

class KeptCheckup {
 public:
  // Where the checkup reaches the world; none of them may be empty but `waiting`.
  struct World {
    // The collection as it is now, read when it changed; throws what the reading throws.
    std::function<std::shared_ptr<const tessera::rekordbox::Library>()> library;
    // The collection when it is read and current, else nothing, never waiting for a
    // reading; throws what the reading throws when there is no collection at all.
    std::function<std::shared_ptr<const tessera::rekordbox::Library>()> latest;
    // The sorting playlists of a snapshot, shared between calls while nothing they depend on
    // changed (Collection::filing_playlists for the filing's excluded folders).
    std::function<std::shared_ptr<const std::set<std::string>>(const std::shared_ptr<const tessera::rekordbox::Library>&)>
        sorting;
    std::function<double()> monotonic;                   // seconds of a clock that never goes back
    tessera::health::Exists exists;                      // a file at that path
    // Runs `work` on a thread of its own and returns at once.
    std::function<void(std::function<void()> work)> aside;
    // Called as a request starts waiting for a checkup another request computes (the
    // first one, or the one after a write of the application).
    std::function<void()> waiting;
    // How many writes the application made itself to the collection so far
    // (LibraryCache::own_writes); empty: none ever.
    std::function<std::uint64_t()> written;
  };

  explicit KeptCheckup(World world);

  // The checkup to answer with: the kept one while it is fresh, or while one refresh runs
  // aside (its failure logged, the kept one staying); the first one built here, or the one
  // another request builds; after a write of the application that the kept one was computed
  // before, the one computed after it, here or by another request. Throws what `latest`
  // throws, and, for the first checkup and the one a request waits for, what the reading
  // and the checkup throw.
  std::shared_ptr<const HealthCheckup> current() const;

 private:
  std::shared_ptr<const World> world_;
  KeptAnswer<HealthCheckup> kept_;
  KeptAnswer<HealthCheckup>::Failed failed_;
};

}  // namespace services
