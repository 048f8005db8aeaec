#include "services/filing_suggestions.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/rounding.hpp"
#include "services/filing_settings.hpp"
#include "services/collection.hpp"
#include "tessera/core/tache.hpp"
#include "tessera/filing/rangement.hpp"
#include "tessera/filing/rangement_classement.hpp"
#include "tessera/filing/rangement_fiabilite.hpp"
#include "tessera/filing/soundsuggest.hpp"

namespace services {

namespace {

namespace rangement = tessera::rangement;

std::unordered_map<std::string, std::string> names_of(const Library& library) {
  std::unordered_map<std::string, std::string> names;
  for (const auto& p : library.playlists) names.insert_or_assign(p.id, p.name);
  return names;
}

// The record of one fused proposal: its name, folder, share, up to four example titles
// (the metadata ones first), the rankings that proposed it and its sound share.
Proposal fused_record(const Page& page, const rangement::Fused& f, const std::vector<tessera::playlists::Suggestion>& by_meta,
                      const std::vector<tessera::soundsuggest::SoundSuggestion>& by_sound) {
  const auto found = page.names.find(f.playlist_id);
  const std::string& name = found != page.names.end() ? found->second : f.playlist_id;
  std::vector<std::string> titles;
  const auto meta = std::find_if(by_meta.begin(), by_meta.end(), [&](const auto& s) { return s.playlist_id == f.playlist_id; });
  const auto sound = std::find_if(by_sound.begin(), by_sound.end(), [&](const auto& s) { return s.playlist_id == f.playlist_id; });
  if (meta != by_meta.end()) titles.insert(titles.end(), meta->examples.begin(), meta->examples.end());
  if (sound != by_sound.end()) titles.insert(titles.end(), sound->examples.begin(), sound->examples.end());
  std::vector<std::string> kept;
  for (const auto& title : titles) {
    if (kept.size() == 4) break;
    if (std::find(kept.begin(), kept.end(), title) == kept.end()) kept.push_back(title);
  }
  Proposal item;
  item.playlist_id = f.playlist_id;
  item.name = name;
  item.folder = page.playlist_index.folder_of(f.playlist_id);
  item.share = base::round_half_even(f.score, 3);
  item.examples = std::move(kept);
  item.sources.assign(f.sources.begin(), f.sources.end());
  if (sound != by_sound.end()) item.sound_share = sound->share;
  return item;
}

// A playlist that only the corrections brought, as ajuster made its item.
Proposal learned_record(const Page& page, const rangement::SuggestionItem& light) {
  Proposal item;
  item.playlist_id = light.playlist_id;
  item.name = light.name;
  item.folder = page.playlist_index.folder_of(light.playlist_id);
  return item;
}

// `heard`: the track's sound neighbours when the caller found them already, else null.
std::vector<Proposal> combined_suggestions(const Page& page, const tessera::playlists::Track& track,
                                  const std::set<std::string>& already, const Neighbours* heard) {
  const auto by_meta = tessera::playlists::suggest(track, page.prepared, already, std::nullopt);
  std::vector<tessera::soundsuggest::SoundSuggestion> by_sound;
  if (page.index != nullptr && heard != nullptr) {
    by_sound = tessera::soundsuggest::suggest_among(*heard, page.library, page.prepared.targets(),
                                                    tessera::soundsuggest::NEIGHBOURS, already, std::nullopt);
  } else if (page.index != nullptr) {
    by_sound = tessera::soundsuggest::suggest(*page.index, page.library, page.prepared.targets(), track.id,
                                              tessera::soundsuggest::NEIGHBOURS, already, std::nullopt);
  }
  const auto fused = rangement::fusionner(by_meta, by_sound, page.share_of_metadata,
                                          rangement::folder_lookup(page.folders));
  // Three proposals at most are shown, out of every playlist met. The corrections reshape
  // the list from each entry's id and share alone, so the rest of a record (name, folder,
  // examples) is made only for the entries shown, as it would have been for all.
  std::vector<rangement::SuggestionItem> items;
  items.reserve(fused.size());
  std::unordered_map<std::string_view, std::size_t> fused_at;  // fusionner gives each id once
  for (std::size_t i = 0; i < fused.size(); ++i) {
    items.push_back({fused[i].playlist_id, "", base::round_half_even(fused[i].score, 3), std::nullopt});
    fused_at.emplace(fused[i].playlist_id, i);
  }
  const auto adjusted = rangement::ajuster(items, track, page.corrections, &page.names);
  std::vector<Proposal> out;
  for (const auto& light : adjusted) {
    const std::string& id = light.playlist_id;
    if (page.prepared.targets().count(id) == 0 || already.count(id) != 0) continue;
    const auto at = fused_at.find(id);
    Proposal item = at != fused_at.end() ? fused_record(page, fused[at->second], by_meta, by_sound)
                                         : learned_record(page, light);
    item.share = light.share;
    item.appris = light.appris.value_or(0);
    if (item.appris != 0) item.sources.emplace_back("tes corrections");
    out.push_back(std::move(item));
    if (out.size() == 3) break;
  }
  return out;
}

// Runs work(0) .. work(count - 1) on up to tache::coeurs() threads (the caller's among
// them), each index once; rethrows the first failure once all have stopped.
void in_parallel(std::size_t count, const std::function<void(std::size_t)>& work) {
  tessera::tache::each_index(count, static_cast<std::size_t>(std::max(1, tessera::tache::coeurs())),
                             [&](std::size_t i, std::size_t) { work(i); });
}

}  // namespace

SnapshotParts snapshot_parts(const std::shared_ptr<const Library>& library, const SoundOf& sound,
                             const PreparedOf& prepared) {
  using Index = std::shared_ptr<const tessera::anlz::SoundIndex>;
  auto indexed = std::async(std::launch::async, [&sound, &library]() -> Index {
    try {
      return sound(*library);
    } catch (const std::exception&) {
      return nullptr;  // the page is answered from the metadata and the corrections alone
    }
  });
  SnapshotParts parts;
  // Should preparing fail, the future waits for the index's thread as it goes.
  parts.prepared = prepared(library);
  parts.index = indexed.get();
  return parts;
}

// Proposals are made among the playlists a filing may write into: an event playlist that
// the settings make a target still counts for the listing, but applying would refuse it,
// so it is never proposed.
Page make_page(const std::shared_ptr<const Library>& library,
               std::shared_ptr<const tessera::playlists::PreparedLibrary> prepared, const std::set<std::string>& targets,
               const tessera::anlz::SoundIndex* index) {
  std::set<std::string> proposable = targets;
  for (const auto& id : event_playlists(*library)) proposable.erase(id);
  return Page{*library,
              tessera::playlists::PreparedTargets(std::move(prepared), std::move(proposable)),
              index,
              rangement::corrections_of(rangement::lire_corrections()),
              rangement::part_infos(),
              names_of(*library),
              rangement::dossiers(*library),
              tessera::rekordbox::PlaylistIndex(*library)};
}


RowFacts row_facts(const Page& page, const tessera::playlists::Track& track, const Neighbours* heard) {
  std::set<std::string> already;
  if (const auto* held = page.library.memberships.find(track.id)) already.insert(held->begin(), held->end());
  std::vector<std::string> names;
  for (const auto& id : already) {
    const auto found = page.names.find(id);
    names.push_back(found != page.names.end() ? found->second : id);
  }
  std::sort(names.begin(), names.end());
  const int known = (!track.genre.empty() ? 1 : 0) + (track.bpm != 0.0 ? 1 : 0) + (track.energy != 0 ? 1 : 0) +
                    (track.year != 0 ? 1 : 0);
  RowFacts facts;
  facts.playable = page.library.paths.contains(track.id);
  facts.playlists = std::move(names);
  facts.suggestions = combined_suggestions(page, track, already, heard);
  facts.weak = known <= FEW_FACTS;
  return facts;
}

std::vector<const tessera::playlists::Track*> listed_tracks(const Library& library,
                                                           const std::shared_ptr<const tessera::playlists::PreparedLibrary>& prepared,
                                                           const std::set<std::string>& targets,
                                                           const std::string& source) {
  const tessera::rekordbox::PlaylistIndex playlist_index(library);
  std::vector<const tessera::playlists::Track*> listed;
  if (source == UNSORTED_SOURCE) {
    const tessera::playlists::PreparedTargets filed(prepared, targets);
    for (std::size_t i = 0; i < prepared->size(); ++i) {
      if (!filed.in_target(i)) listed.push_back(&prepared->track(i));
    }
  } else if (const auto* playlist = playlist_index.find(source); playlist != nullptr && !playlist->is_folder) {
    for (const auto& [id, held] : library.memberships) {
      if (std::find(held.begin(), held.end(), source) == held.end()) continue;
      // A membership of a track the collection does not hold has no row to show.
      if (const auto* track = library.tracks.find(id)) listed.push_back(track);
    }
  }
  return listed;
}

std::vector<Row> suggestion_rows(const Page& page, const std::vector<const tessera::playlists::Track*>& listed,
                                 std::size_t first, std::size_t last) {
  // Named one by one: clang 14 lets no lambda capture a structured binding.
  const auto thresholds = rangement::seuils();
  const double threshold = thresholds.first;
  const double lead = thresholds.second;
  std::vector<Row> computed(last - first);
  // Rows go to the threads in runs: the sound neighbours of a run's rows are found in one
  // pass over the vectors, not one pass each, and runs are short enough that a thread the
  // machine leaves waiting holds back few rows.
  constexpr std::size_t kRun = 8;
  in_parallel((computed.size() + kRun - 1) / kRun, [&](std::size_t run) {
    const std::size_t from = run * kRun;
    const std::size_t to = std::min(computed.size(), from + kRun);
    std::vector<Neighbours> heard;
    if (page.index != nullptr) {
      std::vector<std::string> ids;
      for (std::size_t i = from; i < to; ++i) ids.push_back(listed[first + i]->id);
      heard = page.index->neighbours_of_each(ids, 3 * tessera::soundsuggest::NEIGHBOURS);
    }
    for (std::size_t i = from; i < to; ++i) {
      const auto* track = listed[first + i];
      RowFacts facts = row_facts(page, *track, heard.empty() ? nullptr : &heard[i - from]);
      const bool sure = sure_proposal(facts.suggestions, threshold, lead);
      computed[i] = Row{track, std::move(facts), sure};
    }
  });
  return computed;
}

// The best proposal clears the calibrated threshold and leads the second one enough.
bool sure_proposal(const std::vector<Proposal>& suggestions, double threshold, double lead) {
  if (suggestions.empty()) return false;
  struct Scored {
    double score;
    double share;
  };
  std::vector<Scored> scored;
  for (const auto& s : suggestions) scored.push_back({base::round_half_even(s.share, 3), s.share});
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.share > b.share;
  });
  if (scored.front().score < threshold) return false;
  return scored.size() == 1 || scored.front().score >= lead * scored[1].score;
}

}  // namespace services
