// The arithmetic of the filing ranking: blending, the folder guard, corrections.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "base/rounding.hpp"
#include "tessera/filing/rangement_classement.hpp"

namespace tessera::rangement {
// Measured once, by comparing two made-up tracks that differ only in id, so the maximum follows
// the similarity's weights when they change. poids divides by it.
double SIM_MAX() {
  static const double value = [] {
    const Track a{"a", "", "x", "g", 120.0, 5, 2000, ""};
    const Track b{"b", "", "x", "g", 120.0, 5, 2000, ""};
    return playlists::similarity(a, b);
  }();
  return value;
}

std::unordered_map<std::string, std::string> dossiers(const rekordbox::Library& library) {
  std::unordered_map<std::string, const rekordbox::Playlist*> by_id;
  // The whole index is built first because a playlist may be listed before its parent. The
  // pointers lead into library.playlists, which stays untouched here.
  for (const auto& p : library.playlists) by_id[p.id] = &p;
  std::unordered_map<std::string, std::string> out;
  for (const auto& p : library.playlists) {
    const auto it = by_id.find(p.parent_id);
    out[p.id] = it == by_id.end() ? std::string() : it->second->name;
  }
  return out;
}

// Unknown ids give "" just as root playlists do, so the folder guard of classement counts them all
// as one folder.
FolderOf folder_lookup(const std::unordered_map<std::string, std::string>& map) {
  return [&map](const std::string& id) {
    const auto it = map.find(id);
    return it == map.end() ? std::string() : it->second;
  };
}

// Reads back what snapshot_of writes, so the field names of the two must stay the same. An
// optional field that is present but null still throws, since contains looks only at the key.
Track track_of(const Json& d) {
  Track t{d.at("id").get<std::string>(), d.at("title").get<std::string>()};
  if (d.contains("artist")) t.artist = d["artist"].get<std::string>();
  if (d.contains("genre")) t.genre = d["genre"].get<std::string>();
  if (d.contains("bpm")) t.bpm = d["bpm"].get<double>();
  if (d.contains("energy")) t.energy = d["energy"].get<int>();
  if (d.contains("year")) t.year = d["year"].get<int>();
  if (d.contains("key")) t.key = d["key"].get<std::string>();
  return t;
}

Json snapshot_of(const Track& track) {
  Json out = Json::object();
  out["id"] = track.id;
  out["title"] = track.title;
  out["artist"] = track.artist;
  out["genre"] = track.genre;
  out["bpm"] = track.bpm;
  out["energy"] = track.energy;
  out["year"] = track.year;
  out["key"] = track.key;
  return out;
}

// With a maximum of 9.0, a similarity of 4.5 is 0.5 relative and weighs 0.25, while 3.6 is 0.4,
// below PROCHE, and weighs 0. The same id weighs 1.0 even when the track's metadata has changed
// since the snapshot.
double poids(const Track& track, const Correction& correction) {
  const Track& other = correction.track;
  if (other.id == track.id) return 1.0;
  const double relative = playlists::similarity(track, other) / SIM_MAX();
  if (relative < PROCHE) return 0.0;
  return base::round_half_even(relative * relative, 3);
}

// Works on a copy of the suggestions held by id, applies the corrections from heaviest to
// lightest, then rescales and sorts. Effects add up: two corrections that chose the same playlist
// push it twice.
std::vector<SuggestionItem> ajuster(const std::vector<SuggestionItem>& suggestions, const Track& track,
                                    const std::vector<Correction>& corrections,
                                    const std::unordered_map<std::string, std::string>* noms) {
  if (corrections.empty()) return suggestions;
  std::vector<std::pair<double, const Correction*>> weighed;
  weighed.reserve(corrections.size());
  for (const auto& c : corrections) weighed.emplace_back(poids(track, c), &c);
  // Stable, so among equal weights the earlier corrections in the list survive the cut to
  // VOISINES.
  std::stable_sort(weighed.begin(), weighed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (weighed.size() > VOISINES) weighed.resize(VOISINES);
  std::erase_if(weighed, [](const auto& p) { return !(p.first > 0.0); });
  if (weighed.empty()) return suggestions;

  base::OrderedMap<SuggestionItem> entries;
  for (const auto& s : suggestions) entries.insert_or_assign(s.playlist_id, s);

  for (const auto& [w, correction] : weighed) {
    const std::string& choisie = correction->choisie;
    SuggestionItem* chosen = entries.find(choisie);
    if (!chosen) {
      SuggestionItem fresh{choisie, choisie, 0.0, std::nullopt};
      if (noms) {
        if (const auto it = noms->find(choisie); it != noms->end()) fresh.name = it->second;
      }
      // The pointer is taken anew from the insertion, and the refused playlist is looked up only
      // after it, so neither depends on where entries lay before the map grew.
      chosen = &entries.insert_or_assign(choisie, std::move(fresh));
    }
    // Take A at 0.5 and B at 0.2, and a correction of weight 1 from A to B: B rises to 0.8 and A
    // falls to 0.5 x 0.65 = 0.325. The cap keeps one share from passing 1.
    chosen->share = std::min(1.0, chosen->share + POUSSEE * w);
    chosen->appris = chosen->appris.value_or(0) + 1;

    if (!correction->proposee.empty()) {
      // A refused playlist that is not among the entries is ignored, not added.
      if (SuggestionItem* refused = entries.find(correction->proposee)) {
        refused->share = refused->share * (1.0 - FREIN * w);
        refused->appris = refused->appris.value_or(0) + 1;
      }
    }
  }

  std::vector<SuggestionItem> out;
  out.reserve(entries.size());
  double total = 0.0;
  for (const auto& [id, item] : entries) {
    total += item.share;
    out.push_back(item);
  }
  // In that example the total is 1.125, so the shares become 0.711 and 0.289. A total of 1 or less
  // leaves them unscaled and unrounded.
  if (total > 1.0) {
    for (auto& item : out) item.share = base::round_half_even(item.share / total, 3);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SuggestionItem& a, const SuggestionItem& b) { return a.share > b.share; });
  return out;
}

Ranking classement(const Scores& vm, const Scores& vs, double part_infos, const FolderOf& dossier_de) {
  Ranking ranking;
  if (!vm.empty() && !vs.empty()) {
    Scores both;
    // Gathers the union of the ids; the zeros are placeholders. A playlist missing from one side
    // scores 0 there: at a part of 0.5, one with only 0.6 in sound gets 0.3.
    for (const auto& [id, share] : vm) both.emplace(id, 0.0);
    for (const auto& [id, share] : vs) both.emplace(id, 0.0);
    for (const auto& [id, unused] : both) {
      const double* m = vm.find(id);
      const double* s = vs.find(id);
      ranking.emplace_back(id, part_infos * (m ? *m : 0.0) + (1.0 - part_infos) * (s ? *s : 0.0));
    }
  } else {
    for (const auto& pair : vm.empty() ? vs : vm) ranking.push_back(pair);
  }
  // Breaking ties by id fixes the order completely, so the result does not depend on the order of
  // the scores.
  std::sort(ranking.begin(), ranking.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });

  if (dossier_de && ranking.size() >= 2) {
    base::OrderedMap<double> sums;  // first met in ranking order
    std::vector<std::string> folder_of(ranking.size());
    for (std::size_t i = 0; i < ranking.size(); ++i) {
      folder_of[i] = dossier_de(ranking[i].first);
      sums[folder_of[i]] += ranking[i].second;
    }
    const std::string* best = nullptr;
    double best_sum = 0.0;
    for (const auto& [folder, sum] : sums) {
      // The strict comparison leaves a tie to the folder met first, the one whose best playlist
      // ranks higher.
      if (!best || sum > best_sum) {
        best = &folder;
        best_sum = sum;
      }
    }
    // The search ends because the best folder came from this same list, and it lands on that
    // folder's highest pair because the ranking is sorted.
    std::size_t head = 0;
    while (folder_of[head] != *best) ++head;
    // With A at 0.30 in one folder and B and C at 0.25 each in another, the second folder sums to
    // 0.50, and B passes 2/3 of 0.30 = 0.20, so B moves to the front. The others keep their order,
    // but the scores are then no longer strictly descending.
    if (head > 0 && ranking[head].second >= GARDE_DOSSIER * ranking[0].second) {
      std::rotate(ranking.begin(), ranking.begin() + static_cast<std::ptrdiff_t>(head),
                  ranking.begin() + static_cast<std::ptrdiff_t>(head) + 1);
    }
  }
  return ranking;
}

int justes(const std::vector<SampledTrack>& cas, double part, const FolderOf& dossier_de) {
  int count = 0;
  for (const auto& c : cas) {
    // With one ranking only, classement ignores the part, so such a case could not tell the
    // candidates apart.
    if (c.vm.empty() || c.vs.empty()) continue;
    const auto ranking = classement(c.vm, c.vs, part, dossier_de);
    const auto is_true = [&c](const std::string& id) {
      return std::find(c.vraies.begin(), c.vraies.end(), id) != c.vraies.end();
    };
    if (is_true(ranking.front().first)) ++count;
    // A right first choice is counted again here, which makes its 2 points; the break stops
    // further right choices from adding more.
    for (std::size_t i = 0; i < ranking.size() && i < 3; ++i) {
      if (is_true(ranking[i].first)) {
        ++count;
        break;
      }
    }
  }
  return count;
}

double apprendre_part(const std::vector<SampledTrack>& cas, const FolderOf& dossier_de) {
  const bool mixed =
      std::any_of(cas.begin(), cas.end(), [](const SampledTrack& c) { return !c.vm.empty() && !c.vs.empty(); });
  if (!mixed) return PART_INFOS_DEFAUT;
  double best = PARTS[0];
  // Below any possible count, so the first candidate is always taken and sets the distance.
  int best_count = -1;
  double best_distance = 0.0;
  for (double p : PARTS) {
    const int count = justes(cas, p, dossier_de);
    const double distance = std::fabs(p - PART_INFOS_DEFAUT);
    // If 0.3 and 0.6 score the same, 0.6 wins, being 0.1 from the default against 0.2. At equal
    // distance the earlier candidate stays.
    if (count > best_count || (count == best_count && distance < best_distance)) {
      best = p;
      best_count = count;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace tessera::rangement
