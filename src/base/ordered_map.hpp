// A map from text keys that walks its entries in the order they were inserted, as the
// collection model and the stored answers need (tie-breaks and JSON member order follow
// insertion). Lookups are hashed. Entries are never removed; an entry keeps its address
// while others are added.
// Thread-safety: as a standard container: concurrent reads are safe, writes are not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

template <class V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  using const_iterator = typename std::deque<value_type>::const_iterator;

  OrderedMap() = default;
  // The index holds positions, not addresses: a copy takes it as it is, without hashing again.
  OrderedMap(const OrderedMap& other) = default;
  OrderedMap(OrderedMap&& other) noexcept = default;
  OrderedMap& operator=(const OrderedMap& other) = default;
  OrderedMap& operator=(OrderedMap&& other) noexcept = default;

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  bool contains(std::string_view key) const { return locate(key, hash_of(key)) != kAbsent; }
  const V* find(std::string_view key) const {
    const std::size_t at = locate(key, hash_of(key));
    return at == kAbsent ? nullptr : &items_[at].second;
  }
  V* find(std::string_view key) {
    const std::size_t at = locate(key, hash_of(key));
    return at == kAbsent ? nullptr : &items_[at].second;
  }
  const V& at(std::string_view key) const {
    if (const V* v = find(key)) return *v;
    throw std::out_of_range("OrderedMap: no key " + std::string(key));
  }
  // The value under `key`, inserted default-constructed at the end when absent.
  V& operator[](const std::string& key) {
    const std::uint32_t h = hash_of(key);
    if (const std::size_t at = locate(key, h); at != kAbsent) return items_[at].second;
    return append(key, h, V{});
  }
  // Inserts at the end when absent; an existing key keeps its place and gets `value`. The
  // value is taken by reference, not by value: a key that lies inside the value being
  // moved (`insert_or_assign(track.id, std::move(track))`) is read before the move.
  template <class M = V>
  V& insert_or_assign(const std::string& key, M&& value) {
    const std::uint32_t h = hash_of(key);
    if (const std::size_t at = locate(key, h); at != kAbsent) return items_[at].second = std::forward<M>(value);
    return append(key, h, std::forward<M>(value));
  }
  // Inserts at the end when absent; returns false (and changes nothing, `value` included)
  // when present.
  template <class M = V>
  bool emplace(const std::string& key, M&& value) {
    const std::uint32_t h = hash_of(key);
    if (locate(key, h) != kAbsent) return false;
    append(key, h, std::forward<M>(value));
    return true;
  }
  // Sizes the index for `n` entries, so that filling it never rebuilds the index.
  void reserve(std::size_t n) {
    if (!fits(n)) rebuild(n);
  }

  bool operator==(const OrderedMap& other) const { return items_ == other.items_; }

 private:
  static constexpr std::size_t kAbsent = std::numeric_limits<std::size_t>::max();

  // One bucket of the open-addressing index: 32 bits of the key's hash, which choose the
  // home bucket and spare most key comparisons, and the entry's position plus one (0: free).
  // Eight bytes each, so a probe rarely leaves the cache line of its home bucket.
  struct Slot {
    std::uint32_t hash;
    std::uint32_t position;
  };

  static std::uint32_t hash_of(std::string_view key) {
    const std::uint64_t h = std::hash<std::string_view>{}(key);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
  }

  // At most half full: probes stay short even for keys that are absent.
  bool fits(std::size_t n) const { return n * 2 <= slots_.size(); }

  std::size_t locate(std::string_view key, std::uint32_t h) const {
    if (slots_.empty()) return kAbsent;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.position == 0) return kAbsent;
      if (s.hash == h && items_[s.position - 1].first == key) return s.position - 1;
    }
  }

  void place(Slot slot) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = slot.hash & mask;
    while (slots_[i].position != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }

  // A larger index for `n` entries, filled from the kept hashes: no key is read again.
  void rebuild(std::size_t n) {
    std::size_t capacity = 16;
    while (capacity < n * 2) capacity *= 2;
    std::vector<Slot> old(capacity, Slot{0, 0});
    old.swap(slots_);  // a failed allocation leaves the index as it was
    for (const Slot& s : old) {
      if (s.position != 0) place(s);
    }
  }

  // The pair's key is made before its value, so a key inside `value` is copied whole.
  template <class M>
  V& append(const std::string& key, std::uint32_t h, M&& value) {
    if (items_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) throw std::length_error("OrderedMap: too many entries");
    if (!fits(items_.size() + 1)) rebuild(2 * (items_.size() + 1));
    items_.emplace_back(key, std::forward<M>(value));
    place(Slot{h, static_cast<std::uint32_t>(items_.size())});
    return items_.back().second;
  }

  std::deque<value_type> items_;  // entries keep their addresses as the map grows
  std::vector<Slot> slots_;       // empty or a power of two in size
};

}  // namespace base
