/*
 * Holds the one shared planner mutex, initialised thread-safely on first use.
 */
#include "tessera/fft.hpp"

namespace tessera::fft {

std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace tessera::fft
