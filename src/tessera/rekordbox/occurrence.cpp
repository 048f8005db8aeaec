/*
 * Compares two orderings of track ids and lists the remove, place and add operations that separate
 * them. Entries are first keyed by track and occurrence number, so repeated tracks stay distinct.
 * The longest set of shared keys already in the same relative order is kept, and only the other
 * keys yield operations, removals first.
 */
#include "tessera/rekordbox/occurrence.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace tessera::occurrence {

// Occurrences count from 1: A, B, A gives (A,1), (B,1), (A,2), so no key repeats within a list.
std::vector<Key> numeroter(const std::vector<std::string>& ordre) {
  std::unordered_map<std::string, std::int64_t> counts;
  std::vector<Key> out;
  out.reserve(ordre.size());
  for (const auto& track : ordre) out.emplace_back(track, ++counts[track]);
  return out;
}

// Finds a longest increasing subsequence of old positions read in the new order. Old A B C and new
// C A B give 2, 0, 1, so A and B are kept.
std::set<Key> conservees(const std::vector<Key>& avant, const std::vector<Key>& apres) {
  std::map<Key, std::int64_t> index;
  for (std::size_t i = 0; i < avant.size(); ++i) index.emplace(avant[i], static_cast<std::int64_t>(i));
  std::vector<const Key*> common;
  std::vector<std::int64_t> old_index;
  for (const auto& key : apres) {
    auto it = index.find(key);
    if (it == index.end()) continue;
    common.push_back(&key);
    old_index.push_back(it->second);
  }
  // Slot k holds the smallest old position ending an increasing run of length k + 1; the values
  // stay sorted, which the binary search needs.
  std::vector<std::int64_t> tail_values;
  std::vector<std::int64_t> tail_members;
  std::vector<std::int64_t> predecessors;
  predecessors.reserve(common.size());
  for (std::size_t i = 0; i < common.size(); ++i) {
    const std::int64_t v = old_index[i];
    const auto k = static_cast<std::size_t>(
        std::lower_bound(tail_values.begin(), tail_values.end(), v) - tail_values.begin());
    // Recorded now because later keys may overwrite that slot; -1 marks the start of a run.
    predecessors.push_back(k > 0 ? tail_members[k - 1] : -1);
    if (k == tail_values.size()) {
      tail_values.push_back(v);
      tail_members.push_back(static_cast<std::int64_t>(i));
    } else {
      tail_values[k] = v;
      tail_members[k] = static_cast<std::int64_t>(i);
    }
  }
  std::set<Key> kept;
  // Walks back from the end of the longest run; with no common key it starts at -1 and keeps
  // nothing.
  for (std::int64_t member = tail_members.empty() ? -1 : tail_members.back(); member >= 0;
       member = predecessors[static_cast<std::size_t>(member)]) {
    kept.insert(*common[static_cast<std::size_t>(member)]);
  }
  return kept;
}

std::vector<Difference> differences(const std::string& pid, const std::vector<std::string>& avant,
                                    const std::vector<std::string>& apres) {
  const auto a = numeroter(avant);
  const auto b = numeroter(apres);
  const std::set<Key> in_a(a.begin(), a.end());
  const std::set<Key> in_b(b.begin(), b.end());
  const auto kept = conservees(a, b);
  std::vector<Difference> ops;
  for (const auto& key : a) {
    if (in_b.count(key)) continue;
    ops.push_back({"remove", pid, key.first, key.second, std::nullopt});
  }
  // Positions are 1-based in the new list: for A B C to C A B, only C is placed, at 1.
  for (std::size_t p = 0; p < b.size(); ++p) {
    const auto& key = b[p];
    if (kept.count(key)) continue;
    ops.push_back({in_a.count(key) ? "place" : "add", pid, key.first, key.second, static_cast<std::int64_t>(p + 1)});
  }
  return ops;
}

}  // namespace tessera::occurrence
