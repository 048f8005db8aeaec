// The energy store's own stamp form, written out here as the tests expect it: a test that
// called the store's clock would only restate it.
#pragma once

#include <ctime>
#include <string>

namespace energy_store_testing {

// The clock's second in UTC, as the store writes it.
inline std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buffer;
}

}  // namespace energy_store_testing
