// mytags (My Tag proposals): which of the user's existing My Tags suit a track, by seven
// fixed rules over its vocal share, energy, outro length, genre and filing folder, and
// the count of proposals per rule and tag shown beside them. Tags are matched by a
// normalised name; nothing is created or written.
// Callers: the collection manager's My Tag proposal route.
// Thread-safety: pure functions over their arguments; the tables are constant.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ordered_map.hpp"
#include "tessera/rekordbox/manage.hpp"

namespace tessera::mytags {

inline constexpr double VOCAL_MIN = 0.65;
inline constexpr int PEAK_MIN = 8;
inline constexpr int BUILD_MIN = 6;
inline constexpr int LOUNGE_MAX = 4;
inline constexpr std::int64_t LONG_OUTRO_BARS = 16;

// Rule key -> the label shown to the user, in rule order.
const std::vector<std::pair<std::string, std::string>>& RULES();
// The label of a rule key; empty for an unknown key.
std::string label_of(std::string_view rule);

// One proposed tag for one track.
struct Proposal {
  std::string track;
  std::string tag;       // the My Tag's id
  std::string tag_name;  // its name as stored
  std::string column;    // the name of its column entry, or ""
  std::string rule;      // a key of RULES
  std::string detail;    // the evidence shown to the user
  bool operator==(const Proposal&) const = default;
};

// The form tag names and words are matched in: case-folded, every run of white space,
// "_", "-", "/" or "&" made one blank, trimmed.
std::string norm(std::string_view text);

// What propose reads besides the tracks and the My Tag list; absent entries are unknown.
struct Inputs {
  std::unordered_map<std::string, double> vocal;              // track id -> vocal share 0..1
  std::unordered_map<std::string, std::int64_t> outro_bars{};  // track id -> whole bars (absent: 0)
  std::unordered_map<std::string, std::string> folders{};     // track id -> filing folder name
  std::set<std::string> rules{};                               // empty: every rule
};

// The proposals for `tracks` (id -> catalogue track: its energy, genre text and My Tags
// read), in track order and, per track, rule order: vocal tags, one of peak/build/lounge,
// builddown, genre, folder. `mytags` is the catalogue's My Tag list (a name that is no text
// matches as ""). A tag the track already carries is never proposed. Never throws.
std::vector<Proposal> propose(const base::OrderedMap<manage::CatalogTrack>& tracks, const std::vector<manage::MyTag>& mytags,
                              const Inputs& inputs);

// How many proposals one rule made of one tag.
struct SummaryRow {
  std::string rule;
  std::string label;  // label_of(rule)
  std::string tag;
  std::string tag_name;
  std::int64_t count = 0;
  bool operator==(const SummaryRow&) const = default;
};

// One row per distinct (rule, tag, tag_name), the highest count first, ties in order of
// first appearance.
std::vector<SummaryRow> summary(const std::vector<Proposal>& proposals);

}  // namespace tessera::mytags
