/*
 * Asks the registry for a running task first and calls `start` only when it has none, both within
 * one critical section.
 */
#include "services/filing_tasks.hpp"

namespace services {

FilingLaunch FilingLaunches::launch_alone(const std::string& sorte,
                                          const std::function<std::shared_ptr<tessera::tache::Tache>()>& start) {
  const std::lock_guard<std::mutex> guard(lock_);
  if (auto running = tessera::tache::en_cours(sorte)) return {std::move(running), false};
  return {start(), true};
}

}  // namespace services
