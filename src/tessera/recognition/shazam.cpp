/*
 * Keeps one process-wide factory behind a mutex and builds clients from a copy of it.
 */
#include "tessera/recognition/shazam.hpp"

#include <mutex>

namespace tessera::recognition {
namespace {

std::mutex& factory_mutex() {
  static std::mutex m;
  return m;
}
ShazamFactory& factory_slot() {
  static ShazamFactory factory;
  return factory;
}

}  // namespace

std::shared_ptr<ShazamClient> make_shazam_client(const RetryOptions& options) {
  ShazamFactory factory;
  {
    std::lock_guard lock(factory_mutex());
    // Copied so that the factory runs outside the lock; one that installs another factory would
    // otherwise deadlock.
    factory = factory_slot();
  }
  if (!factory) throw ShazamUnavailable();
  return factory(options);
}

ShazamFactory install_shazam_factory(ShazamFactory factory) {
  std::lock_guard lock(factory_mutex());
  return std::exchange(factory_slot(), std::move(factory));
}

}  // namespace tessera::recognition
