// The keys of a map in the order it walks them, for the tests that pin the order a reader
// kept (first met, file order) rather than only what it holds.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

template <class Map>
std::vector<std::string> keys_of(const Map& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

}  // namespace testing_support
