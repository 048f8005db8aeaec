/*
 * Builds a profile for targeted playlists: track count, median tempo, energy and year, and leading
 * genres. The memberships are walked first to gather each target's tracks, then the library's
 * playlists, so profiles come out in the library's order. The two helpers each reduce one
 * playlist's values. Tracks are gathered as pointers, so the library must not change during the
 * call.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessera/rekordbox/rekordbox.hpp"
#include "base/rounding.hpp"

namespace tessera::rekordbox {
namespace {

using playlists::Track;

// The median rounded half to even; none for no value.
std::optional<std::int64_t> rounded_median(std::vector<double> values) {
  // With no values, mid would be 0 and values[mid - 1] out of range.
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  const double median = values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
  return base::round_half_even(median);
}

// The three most frequent non-empty genres as "Genre (n)"; equal counts keep the order of
// first appearance.
std::vector<std::string> main_genres(const std::vector<const Track*>& tracks) {
  std::vector<std::pair<std::string, std::size_t>> counts;  // in order of first appearance
  std::unordered_map<std::string, std::size_t> position;
  for (const Track* t : tracks) {
    if (t->genre.empty()) continue;
    // The index passed is where a new genre will land in counts; a known genre keeps its own.
    // House, Techno, House gives places 0, 1, 0.
    const auto [it, added] = position.emplace(t->genre, counts.size());
    if (added) counts.emplace_back(t->genre, 0);
    ++counts[it->second].second;
  }
  // Sorting makes the places in position stale, so it must follow all counting.
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < std::min<std::size_t>(3, counts.size()); ++i) {
    out.push_back(counts[i].first + " (" + std::to_string(counts[i].second) + ")");
  }
  return out;
}

}  // namespace

std::vector<PlaylistProfile> playlist_profiles(const Library& library, const std::set<std::string>& targets) {
  std::unordered_map<std::string, std::vector<const Track*>> gathered;
  for (const auto& [track_id, held] : library.memberships) {
    const Track* track = library.tracks.find(track_id);
    if (track == nullptr) continue;  // only collection tracks are counted
    for (const std::string& pid : held) {
      if (targets.count(pid) == 0) continue;
      // One track's playlists are handled together, so checking the last entry is enough.
      auto& list = gathered[pid];
      // A playlist named twice for one track still holds it once.
      if (list.empty() || list.back() != track) list.push_back(track);
    }
  }

  std::vector<PlaylistProfile> profiles;
  // Built once here, whereas Library::folder_of would rebuild the index for each playlist.
  const PlaylistIndex index(library);
  for (const Playlist& playlist : library.playlists) {
    const auto found = gathered.find(playlist.id);
    // A target without any collection track gets no profile.
    if (found == gathered.end()) continue;
    const std::vector<const Track*>& tracks = found->second;
    std::vector<double> bpms, energies, years;
    for (const Track* t : tracks) {
      // Zero means unknown: 124, 0, 126 gives 125, not 124. The track still counts in the size.
      if (t->bpm != 0.0) bpms.push_back(t->bpm);
      if (t->energy != 0) energies.push_back(t->energy);
      if (t->year != 0) years.push_back(t->year);
    }
    profiles.push_back(PlaylistProfile{playlist.id, playlist.name, index.folder_of(playlist.id), tracks.size(),
                                       rounded_median(std::move(bpms)), rounded_median(std::move(energies)),
                                       rounded_median(std::move(years)), main_genres(tracks)});
  }
  return profiles;
}

}  // namespace tessera::rekordbox
