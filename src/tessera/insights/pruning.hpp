// Playlist pruning: the profile of a sorting playlist (size, median tempo, energy and year,
// main genres, plays, recent tracks, flags) and the tracks that no longer fit it (never
// played, in the collection for over a year, in no event playlist, and far from the
// playlist's medians), with their French reasons; and the playlist to archive into.
// Callers: the pruning routes (overview, detail, move) and the advisor's outlier rule.
// Thread-safety: pure functions over an immutable Library and a date given by the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/ordered_map.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::pruning {

using playlists::Track;
using rekordbox::Library;
using Played = std::unordered_set<std::string>;

inline constexpr std::size_t MIN_TRACKS = 10;
inline constexpr std::int64_t BIG_PLAYLIST = 150;
inline constexpr int OLD_MONTHS = 12;
inline constexpr int RECENT_MONTHS = 12;
inline constexpr double SPREAD_FACTOR = 3.0;
inline constexpr std::size_t TOP_GENRES = 3;
inline constexpr std::string_view FLAG_BIG = "très grosse";
inline constexpr std::string_view FLAG_NO_PLAY = "aucune lecture comptée";
inline constexpr int SAVED_DAY = 28;

inline constexpr std::size_t MAX_CANDIDATES = 30;
inline constexpr std::size_t MIN_LABEL_GAPS = 2;
inline constexpr double BPM_FAR = 8.0;
inline constexpr double ENERGY_FAR = 2.0;
inline constexpr double YEAR_FAR = 8.0;
inline constexpr double MAX_GAP_WEIGHT = 3.0;
inline constexpr double GENRE_RARE_SHARE = 0.05;
inline const std::set<std::string> VAGUE_GENRE_WORDS = {"other", "remix", "edit", "bootleg", "mashup", "remixes"};

// The median of a playlist's known values and the distance beyond which a value is far.
struct Axis {
  double median = 0.0;
  double far = 0.0;
  bool operator==(const Axis&) const = default;
};
using Distance = std::function<double(double value, double median)>;

// Genre counts keyed by the case-folded genre, in first-met order.
class GenreCounts {
 public:
  void add(const std::string& folded) { ++counts_[folded]; }
  std::int64_t count(std::string_view folded) const;
  std::int64_t total() const;
  // The n most common keys, highest count first, ties in first-met order.
  std::vector<std::string> most_common(std::size_t n) const;

 private:
  base::OrderedMap<std::int64_t> counts_;
};

// The date `months` calendar months before `today` ("YYYY-MM-DD"), day capped at 28.
std::string months_ago(std::string_view today, int months);
// The playlist's tracks, each once, in the membership map's order; none for a folder or an unknown id.
std::vector<const Track*> members(const Library& library, std::string_view playlist_id);
// Tracks with a counted play or listed in any played set.
Played played_ids(const Library& library);
// Tracks of the whole collection added on or before the date OLD_MONTHS before today.
std::int64_t old_count(const Library& library, std::string_view today);
// Nothing for fewer than MIN_TRACKS values; else the median and max(floor, 3 x the median distance).
std::optional<Axis> axis(std::vector<double> values, const Distance& distance, double floor);
double plain_distance(double first, double second);
// Genre counts of the tracks that have one (case-folded, untrimmed).
GenreCounts genres(const std::vector<const Track*>& tracks);

struct Profile {
  std::string id;
  std::string name;
  std::string folder;
  std::int64_t count = 0;
  std::optional<std::int64_t> bpm_median{};
  std::optional<std::int64_t> energy_median{};
  std::optional<std::int64_t> year_median{};
  std::vector<std::string> genres{};
  std::int64_t played = 0;
  double played_share = 0.0;
  std::string last_played{};
  std::int64_t recent = 0;
  std::vector<std::string> flags{};
  bool operator==(const Profile&) const = default;
};
// The profile of a playlist or folder of the library; throws std::out_of_range for an id
// that names none. Without `played`, played_ids of the library.
Profile profile(const Library& library, const std::string& playlist_id, std::string_view today,
                const Played* played = nullptr);

// A reason a track is far from its playlist, with its weight.
struct Gap {
  std::string text;
  double weight = 0.0;
  bool operator==(const Gap&) const = default;
};
struct Axes {
  std::optional<Axis> bpm, energy, year;
};
std::optional<Gap> measure_gap(std::string_view label, std::string_view unit, double value, const std::optional<Axis>& axis,
                               const Distance& distance);
std::optional<Gap> genre_gap(const Track& track, const GenreCounts& genres);
// Tempo and energy gaps, then year and style gaps; empty unless a measured gap exists or
// both label gaps do.
std::vector<Gap> gaps(const Track& track, const Axes& axes, const GenreCounts& genres);
// "DD/MM/YYYY" from "YYYY-MM-DD"; throws std::invalid_argument unless there are three parts.
std::string french_date(std::string_view iso);

struct Candidate {
  Track track;
  std::string added;
  bool playable = false;
  std::vector<std::string> reasons;
  std::int64_t gaps = 0;
  double score = 0.0;  // two decimals
  std::int64_t other_playlists = 0;
  bool operator==(const Candidate&) const = default;
};
// The candidates among `tracks`, the playlist's members as `members` gives them (for callers
// that collect the members of many playlists in one walk).
std::vector<Candidate> candidates_among(const Library& library, const std::vector<const Track*>& tracks,
                                        const std::set<std::string>& events, std::string_view today,
                                        const Played* played = nullptr);
// The tracks proposed for removal from a playlist, best first, at most MAX_CANDIDATES.
std::vector<Candidate> candidates(const Library& library, const std::string& playlist_id,
                                  const std::set<std::string>& events, std::string_view today,
                                  const Played* played = nullptr);

// The playlist to archive into: the one named "archive" (trimmed, case-folded), else the
// first name holding "archive" in the order of a backward walk; nothing when none does.
std::optional<std::string> suggested_archive(const Library& library);

}  // namespace tessera::pruning
