// Event playlists: the recordings the DJ filed in several event playlists, proposed for the
// next event with how often they were played, grouped into the moments of an event night by
// energy (by tempo without one); the count of event playlists by kind and the playlists a
// proposal may be added to.
// Callers: the event routes, with the event playlists of the rekordbox web API.
// Thread-safety: pure functions over an immutable Library.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::events {

inline constexpr std::string_view KIND_WEDDING = "mariage";
inline constexpr std::string_view KIND_ALL = "tous";
inline constexpr std::string_view KINDS[] = {KIND_WEDDING, KIND_ALL};
inline constexpr std::int64_t MIN_EVENTS = 2;
inline constexpr int COCKTAIL_MAX_ENERGY = 5;
inline constexpr int OPENING_MAX_ENERGY = 6;
inline constexpr int CORE_MAX_ENERGY = 7;
inline constexpr int COCKTAIL_BELOW_BPM = 100;
inline constexpr int OPENING_BELOW_BPM = 118;
inline constexpr int CORE_BELOW_BPM = 128;

struct Moment {
  std::string key;
  std::string label;
  double max_energy;
  double below_bpm;
  std::string rule;
};
const Moment& COCKTAIL();
const Moment& OPENING();
const Moment& CORE();
const Moment& PEAK();
const Moment& UNPLACED();

const Moment& moment_of(const playlists::Track& track);

// The event playlists considered for a kind, in the library's order: in `event_ids`, not
// folders, not empty, and for any kind but KIND_ALL named with mariage or wedding (any case).
std::vector<const rekordbox::Playlist*> prepared_events(const rekordbox::Library& library,
                                                        const std::set<std::string>& event_ids,
                                                        std::string_view kind = KIND_ALL);

struct Summary {
  std::vector<std::pair<std::string, std::int64_t>> kinds;  // kind -> considered playlists
  std::vector<std::string> names;                           // those of KIND_ALL
};
Summary summary(const rekordbox::Library& library, const std::set<std::string>& event_ids);

struct Destination {
  std::string playlist_id;
  std::string name;
  std::string folder;
  std::int64_t count = 0;
};
// The event playlists (empty ones first), by case-folded name within each group.
std::vector<Destination> destinations(const rekordbox::Library& library, const std::set<std::string>& event_ids);

// The key that puts copies of one recording together.
std::pair<std::string, std::string> version_key(const playlists::Track& track);

struct Row {
  playlists::Track track;  // the chosen copy
  std::vector<std::string> event_names;
  std::int64_t plays = 0;
  std::int64_t sets = 0;
  std::int64_t copies = 0;
  bool playable = false;
  std::int64_t events() const { return static_cast<std::int64_t>(event_names.size()); }
};
Row make_row(const rekordbox::Library& library, const std::vector<std::string>& copies,
             const std::vector<const rekordbox::Playlist*>& events);

struct MomentGroup {
  const Moment* moment;
  std::vector<Row> tracks;
};
struct Proposal {
  std::string kind;
  std::int64_t min_events = MIN_EVENTS;
  std::int64_t event_count = 0;
  std::int64_t total = 0;
  std::vector<MomentGroup> moments;
};
Proposal propose_event(const rekordbox::Library& library, const std::set<std::string>& event_ids, std::string_view kind,
                       std::int64_t min_events = MIN_EVENTS);

}  // namespace tessera::events
