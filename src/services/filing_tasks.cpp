#include "services/filing_tasks.hpp"

#include <mutex>

namespace services {

FilingLaunch launch_alone(const std::string& sorte,
                          const std::function<std::shared_ptr<tessera::tache::Tache>()>& start) {
  static std::mutex lock;
  const std::lock_guard<std::mutex> guard(lock);
  if (auto running = tessera::tache::en_cours(sorte)) return {std::move(running), false};
  return {start(), true};
}

}  // namespace services
