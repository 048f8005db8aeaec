/*
 * Proposes target playlists for a new file from its row and the collection. proposer_playlists
 * builds a probe track with sonde, has playlists::suggest compare it with the library, and
 * completes each suggestion with a name, a folder, a rounded share and facts about its neighbours.
 * adjusted then applies the recorded corrections, which may bring in further playlists, so the
 * filter on the targets comes last. The probe is rebuilt on each call, so a call made after the
 * row's tempo or key has changed uses the new values.
 */
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/rounding.hpp"
#include "tessera/filing/rangement_classement.hpp"
#include "tessera/intake/intake.hpp"
#include "tessera/sets/mashup.hpp"

namespace tessera::intake {

namespace {

// The tempo and key facts of the neighbours a metadata suggestion was made from.
Neighbourhood neighbourhood_of(const playlists::Track& probe, const std::vector<const playlists::Track*>& neighbours) {
  Neighbourhood facts;
  std::vector<double> gaps;
  if (probe.bpm != 0.0) {
    for (const auto* track : neighbours) {
      if (track->bpm != 0.0) gaps.push_back(std::abs(track->bpm - probe.bpm));
    }
    std::sort(gaps.begin(), gaps.end());
  }
  // Index size / 2 is the middle gap, or the upper of the two middle ones. A probe at 128 with
  // neighbours at 127, 126, 131 and 0 has gaps 1, 2, 3 and gives 2.0; gaps 1, 2, 3, 6 would give
  // 3.0.
  if (!gaps.empty()) facts.tempo_gap = base::round_half_even(gaps[gaps.size() / 2], 1);
  std::int64_t related = 0;
  if (!probe.key.empty()) {
    for (const auto* track : neighbours) {
      if (track->key.empty()) continue;
      ++facts.known_keys;
      if (mashup::key_relation(probe.key, track->key)) ++related;
    }
  }
  // Zero related keys out of three known is a finding and is stored as 0. With no key to compare,
  // on the probe or on the neighbours, the member stays empty.
  if (facts.known_keys != 0) facts.related_keys = related;
  return facts;
}

// The suggestions reshaped by the corrections (rangement::ajuster, which changes the
// share and "appris" of items keyed by playlist id, and may bring in new ones).
std::vector<Suggestion> adjusted(const std::vector<Suggestion>& proposals, const playlists::Track& probe,
                                 const std::vector<rangement::Correction>& corrections,
                                 const std::unordered_map<std::string, std::string>& names) {
  std::vector<rangement::SuggestionItem> items;
  std::unordered_map<std::string, const Suggestion*> by_id;
  for (const auto& proposal : proposals) {
    items.push_back({proposal.playlist_id, proposal.name, proposal.share, proposal.learned});
    by_id[proposal.playlist_id] = &proposal;  // reshaped, the last one of an id is kept
  }
  const auto reshaped = rangement::ajuster(items, probe, corrections, &names);
  if (reshaped == items) return proposals;
  std::vector<Suggestion> out;
  for (const auto& item : reshaped) {
    Suggestion suggestion;
    // A playlist already proposed keeps its folder, examples and neighbour facts, and only its
    // share and learned count can change. One brought in by the corrections has just an id, a
    // name, a share and perhaps a learned count.
    if (const auto found = by_id.find(item.playlist_id); found != by_id.end()) {
      suggestion = *found->second;
    } else {
      suggestion.playlist_id = item.playlist_id;
      suggestion.name = item.name;
    }
    suggestion.share = item.share;
    if (item.appris) suggestion.learned = *item.appris;
    out.push_back(std::move(suggestion));
  }
  return out;
}

}  // namespace

playlists::Track sonde(const Row& row) {
  playlists::Track probe;
  // The row carries no collection id, so the probe's id is made from its path.
  probe.id = "new:" + row.path;
  probe.title = row.title;
  probe.artist = row.artist;
  probe.genre = row.genre;
  probe.bpm = row.bpm;
  probe.energy = row.energy;
  probe.year = row.year;
  probe.key = row.key;
  return probe;
}

std::vector<Suggestion> proposer_playlists(const Row& row, const rekordbox::Library& library,
                                           const std::set<std::string>& targets,
                                           const std::optional<std::filesystem::path>& corrections) {
  const playlists::Track probe = sonde(row);
  std::unordered_map<std::string, std::string> names;
  for (const auto& playlist : library.playlists) names[playlist.id] = playlist.name;
  const rekordbox::PlaylistIndex index(library);

  std::vector<Suggestion> proposals;
  for (const auto& suggestion : playlists::suggest(probe, library.tracks, library.memberships, targets)) {
    std::vector<const playlists::Track*> neighbours;
    for (const auto& id : suggestion.neighbours) {
      // Ids the library does not hold are dropped, so the neighbour count below can be smaller
      // than the list in the suggestion.
      if (const auto* track = library.tracks.find(id)) neighbours.push_back(track);
    }
    const auto name = names.find(suggestion.playlist_id);
    Suggestion proposal;
    proposal.playlist_id = suggestion.playlist_id;
    proposal.name = name != names.end() ? name->second : suggestion.playlist_id;
    proposal.folder = index.folder_of(suggestion.playlist_id);
    // Rounded before adjusted runs, so the corrections start from the two-decimal share: 0.426
    // goes in as 0.43.
    proposal.share = base::round_half_even(suggestion.share, 2);
    proposal.examples = suggestion.examples;
    proposal.neighbours = neighbours.size();
    proposal.neighbourhood = neighbourhood_of(probe, neighbours);
    proposals.push_back(std::move(proposal));
  }

  std::vector<Suggestion> kept;
  // adjusted returns a list of its own, so its elements can be moved from without touching
  // `proposals`.
  for (auto& proposal : adjusted(proposals, probe, rangement::corrections_of(rangement::lire_corrections(corrections)), names)) {
    if (targets.contains(proposal.playlist_id)) kept.push_back(std::move(proposal));
  }
  return kept;
}

}  // namespace tessera::intake
