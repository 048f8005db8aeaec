// Hashes of records made of several fields. Thread-safety: a value type.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace base {

// Order-sensitive combination, so that swapping two texts between fields changes the hash.
class Hasher {
 public:
  template <class T>
  Hasher& add(const T& value) {
    mix(std::hash<T>{}(value));
    return *this;
  }
  template <class T>
  Hasher& add(const std::vector<T>& values) {
    mix(values.size());
    for (const auto& value : values) add(value);
    return *this;
  }
  std::size_t value() const { return seed_; }

 private:
  void mix(std::size_t h) { seed_ ^= h + 0x9e3779b97f4a7c15ULL + (seed_ << 6) + (seed_ >> 2); }
  std::size_t seed_ = 0;
};

}  // namespace base
