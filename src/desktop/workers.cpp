/*
 * Keeps a mutex-guarded map from kind to routine, which register_worker fills and run_worker
 * searches before calling what it finds.
 */
#include "desktop/workers.hpp"

#include <map>
#include <mutex>

namespace desktop {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, WorkerRoutine> routines;
};

// Built on first use, so a registration during another file's static initialisation finds it
// ready.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void register_worker(const std::string& kind, WorkerRoutine routine) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.routines[kind] = std::move(routine);
}

int run_worker(const std::string& kind, const std::vector<std::string>& args, std::ostream& err) {
  // Copied under the lock but called after its release, so a long routine blocks no registration.
  WorkerRoutine routine;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.routines.find(kind); it != r.routines.end()) routine = it->second;
  }
  if (!routine) {
    err << "Processus de travail inconnu : « " << kind << " »" << std::endl;
    return 2;
  }
  return routine(args);
}

}  // namespace desktop
