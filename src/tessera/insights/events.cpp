/*
 * Turns a library snapshot and a set of event playlist ids into a proposal for the next event, and
 * into the counts and destinations shown around it. prepared_events picks the playlists that
 * count, and both summary and propose_event go through it, so their numbers agree. propose_event
 * gathers the tracks of those playlists, merges copies of a recording by version_key, turns each
 * group into a row with make_row, then ranks the rows and splits them by moment. The moments are
 * static objects compared by address, so they must not be copied on the way.
 */
#include "tessera/insights/events.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_set>

#include "base/text.hpp"
#include "tessera/cleaner/cleaner.hpp"

namespace tessera::events {

namespace {

using rekordbox::Library;
using rekordbox::Playlist;

// Serves as PEAK's ceiling for both energy and tempo, so the scans in moment_of end there for any
// energy or finite tempo the earlier moments turned down.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

std::string n(int value) { return std::to_string(value); }

// Matches the word anywhere in the name and in any case: "Soirée MARIAGE plage" passes.
bool wedding_name(std::string_view name) {
  const std::string lowered = base::text::lower(name);
  return lowered.find("mariage") != std::string::npos || lowered.find("wedding") != std::string::npos;
}

}  // namespace

const Moment& COCKTAIL() {
  // The rule text is built from the same constants as the thresholds, so changing one keeps both
  // in step; here it reads energy 4 or less, or energy 5 under 118 BPM.
  static const Moment m{"accueil", "Accueil / cocktail", COCKTAIL_MAX_ENERGY, COCKTAIL_BELOW_BPM,
                        "énergie " + n(COCKTAIL_MAX_ENERGY - 1) + " ou moins, ou énergie " + n(COCKTAIL_MAX_ENERGY) +
                            " sous " + n(OPENING_BELOW_BPM) + " BPM ; sans énergie connue, moins de " +
                            n(COCKTAIL_BELOW_BPM) + " BPM"};
  return m;
}
const Moment& OPENING() {
  static const Moment m{"ouverture", "Ouverture de bal", OPENING_MAX_ENERGY, OPENING_BELOW_BPM,
                        "énergie " + n(OPENING_MAX_ENERGY) + ", ou énergie " + n(COCKTAIL_MAX_ENERGY) + " à " +
                            n(OPENING_BELOW_BPM) + " BPM et plus ; sans énergie connue, de " + n(COCKTAIL_BELOW_BPM) +
                            " à " + n(OPENING_BELOW_BPM - 1) + " BPM"};
  return m;
}
const Moment& CORE() {
  static const Moment m{"coeur", "Cœur de soirée", CORE_MAX_ENERGY, CORE_BELOW_BPM,
                        "énergie " + n(CORE_MAX_ENERGY) + " ; sans énergie connue, de " + n(OPENING_BELOW_BPM) + " à " +
                            n(CORE_BELOW_BPM - 1) + " BPM"};
  return m;
}
const Moment& PEAK() {
  static const Moment m{"peak", "Peak", kInfinity, kInfinity,
                        "énergie " + n(CORE_MAX_ENERGY + 1) + " ou plus ; sans énergie connue, " + n(CORE_BELOW_BPM) +
                            " BPM ou plus"};
  return m;
}
const Moment& UNPLACED() {
  // The zero ceilings are not used for placing: moment_of leaves this moment out of its scan and
  // returns it when nothing else applies.
  static const Moment m{"sans_repere", "Sans repère", 0, 0, "ni énergie ni tempo connus : à placer toi-même"};
  return m;
}

// Energy decides first and tempo is the fallback when energy is 0, which stands for unknown. A
// track with energy 0 at 128 BPM goes to PEAK, while one with energy 6 goes to OPENING whatever
// its tempo.
const Moment& moment_of(const playlists::Track& track) {
  const Moment* moments[] = {&COCKTAIL(), &OPENING(), &CORE(), &PEAK()};
  if (track.energy != 0) {
    // Energy 5 is the one level split by tempo: at 117 BPM, or with no tempo, it stays in
    // COCKTAIL, and at 118 it moves to OPENING. This must come before the scan, which would stop
    // at COCKTAIL.
    if (track.energy == COCKTAIL_MAX_ENERGY && track.bpm >= OPENING_BELOW_BPM) return OPENING();
    // The first ceiling that fits wins, so the array must stay in ascending order. Energy 7 fails
    // 5 and 6, then meets CORE.
    for (const Moment* m : moments) {
      if (m->max_energy >= track.energy) return *m;
    }
  }
  if (track.bpm != 0.0) {
    for (const Moment* m : moments) {
      // The tempo bound is exclusive, unlike the energy one: 100 BPM is not under COCKTAIL's 100
      // and falls to OPENING.
      if (m->below_bpm > track.bpm) return *m;
    }
  }
  return UNPLACED();
}

// The pointers lead into library.playlists, so the library must outlive the result and stay
// unchanged.
std::vector<const Playlist*> prepared_events(const Library& library, const std::set<std::string>& event_ids,
                                             std::string_view kind) {
  std::vector<const Playlist*> out;
  for (const auto& p : library.playlists) {
    if (event_ids.count(p.id) == 0 || p.is_folder || p.count <= 0) continue;
    if (kind != KIND_ALL && !wedding_name(p.name)) continue;
    out.push_back(&p);
  }
  return out;
}

Summary summary(const Library& library, const std::set<std::string>& event_ids) {
  Summary out;
  for (const auto kind : KINDS) {
    out.kinds.emplace_back(kind, static_cast<std::int64_t>(prepared_events(library, event_ids, kind).size()));
  }
  for (const Playlist* p : prepared_events(library, event_ids, KIND_ALL)) out.names.push_back(p->name);
  return out;
}

std::vector<Destination> destinations(const Library& library, const std::set<std::string>& event_ids) {
  // The flag sorts false before true, which is what puts empty playlists first.
  std::vector<std::pair<std::pair<bool, std::string>, const Playlist*>> keyed;
  for (const auto& p : library.playlists) {
    if (event_ids.count(p.id) != 0 && !p.is_folder) keyed.push_back({{p.count > 0, base::text::casefold(p.name)}, &p});
  }
  // Compares the keys alone, so playlists with equal keys keep the library's order instead of
  // being ordered by pointer value.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const rekordbox::PlaylistIndex index(library);
  std::vector<Destination> out;
  for (const auto& [key, p] : keyed) out.push_back({p->id, p->name, index.folder_of(p->id), p->count});
  return out;
}

std::pair<std::string, std::string> version_key(const playlists::Track& track) {
  const auto proposal = cleaner::propose(track.artist, track.title, "");
  if (!proposal.artist.empty() && !proposal.title.empty()) {
    return {base::text::casefold(proposal.artist), base::text::casefold(proposal.title)};
  }
  // Without both an artist and a title there is nothing reliable to group on, so the track's own
  // id becomes the key and keeps it from merging with other such tracks.
  return {std::string(), track.id};
}

// Plays, sets and event names are totals over all the copies, while the displayed track is a
// single chosen one. `copies` must not be empty, and the chosen id must exist in library.tracks.
Row make_row(const Library& library, const std::vector<std::string>& copies, const std::vector<const Playlist*>& events) {
  const auto plays_of = [&](const std::string& id) {
    const auto* f = library.files.find(id);
    return f ? f->plays : std::int64_t{0};
  };
  const std::string* chosen = &copies.front();
  for (const auto& id : copies) {
    // The best copy has the most plays, then a known path, then the greatest id. With 3 plays
    // each, a copy with a path beats one without; the id makes the choice independent of the order
    // of `copies`.
    const auto key = std::make_tuple(plays_of(id), library.paths.contains(id), std::string_view(id));
    const auto best = std::make_tuple(plays_of(*chosen), library.paths.contains(*chosen), std::string_view(*chosen));
    if (key > best) chosen = &id;
  }
  // Union of the playlists holding any copy, so two copies in the same event playlist count as one
  // event, and copies in two different ones count as two.
  std::unordered_set<std::string> held;
  std::unordered_set<std::string> copy_set(copies.begin(), copies.end());
  for (const auto& id : copies) {
    if (const auto* m = library.memberships.find(id)) held.insert(m->begin(), m->end());
  }
  Row row;
  row.track = library.tracks.at(*chosen);
  for (const Playlist* p : events) {
    if (held.count(p->id) != 0) row.event_names.push_back(p->name);
  }
  for (const auto& id : copies) row.plays += plays_of(id);
  // A set counts once even when several copies were played in it.
  for (const auto& set : library.sets) {
    if (std::any_of(set.tracks.begin(), set.tracks.end(), [&](const std::string& t) { return copy_set.count(t) != 0; })) {
      ++row.sets;
    }
  }
  row.copies = static_cast<std::int64_t>(copies.size());
  // Tells only that a path is recorded for the chosen copy; the disk is not consulted.
  row.playable = library.paths.contains(*chosen);
  return row;
}

Proposal propose_event(const Library& library, const std::set<std::string>& event_ids, std::string_view kind,
                       std::int64_t min_events) {
  const auto considered = prepared_events(library, event_ids, kind);
  std::unordered_set<std::string> considered_ids;
  for (const Playlist* p : considered) considered_ids.insert(p->id);

  // Maps a version key to its index in `recordings`. An index stays valid when the vector grows,
  // where a pointer to an element might not.
  std::map<std::pair<std::string, std::string>, std::size_t> slot;
  std::vector<std::vector<std::string>> recordings;
  for (const auto& [track_id, held] : library.memberships) {
    // A copy held by none of the considered playlists is dropped here, so its plays and sets do
    // not reach the row.
    if (std::none_of(held.begin(), held.end(), [&](const std::string& p) { return considered_ids.count(p) != 0; })) continue;
    const auto* track = library.tracks.find(track_id);
    if (track == nullptr) continue;
    // For a new key the stored size is the index of the group the next line appends; for a known
    // key the stored index is left as it was.
    const auto [it, fresh] = slot.try_emplace(version_key(*track), recordings.size());
    if (fresh) recordings.emplace_back();
    recordings[it->second].push_back(track_id);
  }
  std::vector<Row> rows;
  for (const auto& copies : recordings) {
    Row row = make_row(library, copies, considered);
    if (row.events() >= min_events) rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    // Negated counts sort descending while the title sorts ascending: 3 events with 10 plays comes
    // before 3 events with 4 plays, and both before 2 events with 50.
    return std::make_tuple(-a.events(), -a.plays, -a.sets, base::text::casefold(a.track.title)) <
           std::make_tuple(-b.events(), -b.plays, -b.sets, base::text::casefold(b.track.title));
  });
  Proposal out;
  out.kind = std::string(kind);
  out.min_events = min_events;
  out.event_count = static_cast<std::int64_t>(considered.size());
  out.total = static_cast<std::int64_t>(rows.size());
  const Moment* order[] = {&COCKTAIL(), &OPENING(), &CORE(), &PEAK(), &UNPLACED()};
  for (const Moment* m : order) {
    MomentGroup group{m, {}};
    for (const auto& row : rows) {
      // Works by address because each moment function returns the same static object on every
      // call. Each row fits exactly one of the five, so the group sizes add up to `total`, and the
      // ranking holds inside each group.
      if (&moment_of(row.track) == m) group.tracks.push_back(row);
    }
    if (!group.tracks.empty()) out.moments.push_back(std::move(group));
  }
  return out;
}

}  // namespace tessera::events
