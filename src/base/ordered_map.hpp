// A map from text keys that walks its entries in the order they were inserted, as the
// collection model and the stored answers need (tie-breaks and JSON member order follow
// insertion). Lookups are hashed. Entries are never removed.
// Thread-safety: as a standard container: concurrent reads are safe, writes are not.
#pragma once

#include <cstddef>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tessera {

template <class V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  using const_iterator = typename std::deque<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(const OrderedMap& other) : items_(other.items_) { reindex(); }
  OrderedMap(OrderedMap&& other) noexcept = default;  // deque moves keep element addresses
  OrderedMap& operator=(const OrderedMap& other) {
    if (this != &other) {
      items_ = other.items_;
      reindex();
    }
    return *this;
  }
  OrderedMap& operator=(OrderedMap&& other) noexcept = default;

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  bool contains(std::string_view key) const { return index_.count(key) != 0; }
  const V* find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  V* find(std::string_view key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  const V& at(std::string_view key) const {
    if (const V* v = find(key)) return *v;
    throw std::out_of_range("OrderedMap: no key " + std::string(key));
  }
  // The value under `key`, inserted default-constructed at the end when absent.
  V& operator[](const std::string& key) {
    if (V* v = find(key)) return *v;
    return append(key, V{});
  }
  // Inserts at the end when absent; an existing key keeps its place and gets `value`.
  V& insert_or_assign(const std::string& key, V value) {
    if (V* v = find(key)) return *v = std::move(value);
    return append(key, std::move(value));
  }
  // Inserts at the end when absent; returns false (and changes nothing) when present.
  bool emplace(const std::string& key, V value) {
    if (contains(key)) return false;
    append(key, std::move(value));
    return true;
  }
  void reserve(std::size_t n) { index_.reserve(n); }

  bool operator==(const OrderedMap& other) const { return items_ == other.items_; }

 private:
  V& append(const std::string& key, V value) {
    items_.emplace_back(key, std::move(value));
    index_.emplace(std::string_view(items_.back().first), items_.size() - 1);
    return items_.back().second;
  }
  void reindex() {
    index_.clear();
    index_.reserve(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i) index_.emplace(std::string_view(items_[i].first), i);
  }

  std::deque<value_type> items_;  // stable element addresses: the index views their keys
  std::unordered_map<std::string_view, std::size_t> index_;
};

}  // namespace tessera
