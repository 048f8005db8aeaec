// Track id -> position of the track in a collection's map, for the passes over the
// playlist entries (six times as many rows as tracks). rekordbox's ids are decimal numbers:
// they sit in one flat table that a lookup reads without touching the tracks themselves;
// any other id goes through a string map.
// Callers: the library reader and the collection catalogue, once their tracks are read.
// Thread-safety: immutable once built; lookups may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ordered_map.hpp"

namespace tessera::rekordbox {

// The text of a canonical decimal number (no sign, no leading zero, at most 19 digits)
// names exactly one number and is the only text that names it; nothing for any other text.
inline std::optional<std::uint64_t> canonical_number(std::string_view s) {
  if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

class TrackIndex {
 public:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  // The positions of the keys of `tracks`, in its order.
  template <class Track>
  explicit TrackIndex(const base::OrderedMap<Track>& tracks) {
    // At most three quarters full: a probe rarely leaves the cache line of its first bucket,
    // and the table stays small enough for the caches.
    std::size_t capacity = 16;
    while (capacity * 3 < tracks.size() * 4) capacity *= 2;
    buckets_.assign(capacity, Bucket{0, kNone});
    mask_ = capacity - 1;
    std::uint32_t slot = 0;
    for (const auto& [id, track] : tracks) {
      if (const auto n = canonical_number(id)) {
        std::size_t i = home(*n);
        while (buckets_[i].slot != kNone) i = (i + 1) & mask_;
        buckets_[i] = Bucket{*n, slot};
      } else {
        others_.emplace(id, slot);
      }
      ++slot;
    }
  }

  // The position of the track `id`; kNone when the map has none.
  std::uint32_t find(std::string_view id) const {
    if (const auto n = canonical_number(id)) return find_number(*n);
    const auto it = others_.find(std::string(id));
    return it == others_.end() ? kNone : it->second;
  }

  // find(id) for an id whose canonical_number is `n`. Callers that look many ids up ask
  // for their buckets with fetch_ahead first, so that the misses overlap.
  std::uint32_t find_number(std::uint64_t n) const {
    for (std::size_t i = home(n);; i = (i + 1) & mask_) {
      const Bucket& b = buckets_[i];
      if (b.slot == kNone || b.number == n) return b.slot;
    }
  }
  void fetch_ahead(std::uint64_t n) const { __builtin_prefetch(&buckets_[home(n)]); }

 private:
  struct Bucket {
    std::uint64_t number;
    std::uint32_t slot;
  };
  std::size_t home(std::uint64_t n) const {
    return static_cast<std::size_t>((n * 0x9e3779b97f4a7c15ull) >> 32) & mask_;
  }
  std::vector<Bucket> buckets_;
  std::size_t mask_ = 0;
  std::unordered_map<std::string, std::uint32_t> others_;
};

}  // namespace tessera::rekordbox
