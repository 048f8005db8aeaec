// The transitions of rekordbox's history and the payload of a track for the page.

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "base/rounding.hpp"
#include "tessera/sets/transitions.hpp"

namespace tessera::transitions {
namespace {

// Calls `visit` with every played pair of the history, in history order, without keeping
// them: counting needs no list.
template <class Visit>
void each_pair(const Library& library, Visit&& visit) {
  for (const auto& set : library.sets) {
    // Starts at 1 because each step looks back one track; a set of no track or one track gives no
    // pair.
    for (std::size_t i = 1; i < set.tracks.size(); ++i) {
      const std::string& first = set.tracks[i - 1];
      const std::string& second = set.tracks[i];
      if (first == second) continue;
      const auto position = static_cast<std::int64_t>(i);
      // A break is stored as the index of the track that follows it: a break at 3 drops the pair
      // of tracks 2 and 3, counted from 0, and leaves the pairs around it.
      if (std::find(set.breaks.begin(), set.breaks.end(), position) != set.breaks.end()) continue;
      // The pair only views strings held by the Library, so a visitor may keep it as long as the
      // Library lives.
      visit(PlayedPair{first, second, set.date});
    }
  }
}

// `last` views a date held elsewhere and starts empty, which compares below any date text.
template <class Item>
struct Tally {
  Item item;
  std::int64_t count = 0;
  std::string_view last;
};

// Counts each item with its latest date (the greatest text), ranked by count, then latest
// date, then the order in which the items were first met.
template <class Item>
class Tallier {
 public:
  void add(const Item& item, std::string_view date) {
    // The index offered is the slot a new item is about to get; for an item already known
    // try_emplace changes nothing and `it` leads to its existing slot.
    auto [it, inserted] = index_.try_emplace(item, entries_.size());
    if (inserted) entries_.push_back({item, 0, std::string_view{}});
    // Taken after the push_back, which may move the entries and would leave an earlier reference
    // dangling.
    Tally<Item>& entry = entries_[it->second];
    entry.count += 1;
    // The dates compare as text, which follows the calendar when they are written year, month, day
    // with fixed widths.
    entry.last = std::max(entry.last, date);
  }
  // Callable only on a Tallier given up with std::move: sorting breaks the slots recorded in
  // index_ and the entries are moved out, so nothing may be added afterwards.
  std::vector<Tally<Item>> ranked() && {
    // The entries stand in the order first met, and the stable sort keeps that order for equal
    // count and date.
    std::stable_sort(entries_.begin(), entries_.end(), [](const Tally<Item>& a, const Tally<Item>& b) {
      if (a.count != b.count) return a.count > b.count;
      return a.last > b.last;
    });
    return std::move(entries_);
  }

 private:
  std::map<Item, std::size_t> index_;
  std::vector<Tally<Item>> entries_;
};

// Requires the id to be that of a collection track, since at() throws otherwise. The date is
// copied into the row, which then no longer depends on the Library.
NeighbourRow neighbour_row(const Library& library, const Tally<std::string_view>& entry) {
  return NeighbourRow{track_payload(library, library.tracks.at(entry.item)), entry.count, std::string(entry.last),
                      played_reason(entry.count, entry.last)};
}

}  // namespace

// The tempo is rounded for display only, an exact half going to the even digit (128.25 gives
// 128.2); matching in compatible uses the stored tempo. A key that cannot be read is still shown
// as stored, with no Camelot code beside it.
TrackPayload track_payload(const Library& library, const Track& track) {
  const rekordbox::FileInfo* file = library.files.find(track.id);
  return TrackPayload{track.id,
                      track.title,
                      track.artist,
                      base::round_half_even(track.bpm, 1),
                      track.key,
                      camelot(track.key),
                      track.energy,
                      file ? file->plays : 0,
                      library.paths.contains(track.id)};
}

std::vector<PlayedPair> played_pairs(const Library& library) {
  std::vector<PlayedPair> out;
  each_pair(library, [&](const PlayedPair& pair) { out.push_back(pair); });
  return out;
}

std::string french_date(std::string_view date) {
  const auto first = date.find('-');
  if (first == std::string_view::npos) return std::string(date);
  const std::string_view year = date.substr(0, first);
  const std::string_view rest = date.substr(first + 1);
  const auto second = rest.find('-');
  // `rest` is what follows the year, "05-12" for "2024-05-12". Both "2024-05" and "2024-05-" have
  // no day and come back as they are.
  if (second == std::string_view::npos || second + 1 == rest.size()) return std::string(date);
  const std::string_view month = rest.substr(0, second);
  const std::string_view day = rest.substr(second + 1);
  return std::string(day) + "/" + std::string(month) + "/" + std::string(year);
}

std::string played_reason(std::int64_t count, std::string_view last) {
  const std::string date = french_date(last);
  if (count > 1) return "enchaîné " + std::to_string(count) + " fois, dernière fois le " + date;
  return "enchaîné 1 fois, le " + date;
}

Neighbours played_neighbours(const Library& library, std::string_view track_id) {
  const std::vector<PlayedPair> pairs = played_pairs(library);
  Tallier<std::string_view> after;
  Tallier<std::string_view> before;
  for (const auto& pair : pairs) {
    // The two ends of a pair always differ, so a pair feeds at most one of the lists. In X, T, Y
    // the neighbours of T are Y in `after` and X in `before`.
    if (pair.first == track_id) after.add(pair.second, pair.date);
    if (pair.second == track_id) before.add(pair.first, pair.date);
  }
  Neighbours out;
  for (const auto& entry : std::move(after).ranked()) out.played_after.push_back(neighbour_row(library, entry));
  for (const auto& entry : std::move(before).ranked()) out.played_before.push_back(neighbour_row(library, entry));
  return out;
}

std::vector<TopRow> top_transitions(const Library& library) {
  using Pair = std::pair<std::string_view, std::string_view>;
  Tallier<Pair> tally;
  // The item is the ordered pair, so A then B and B then A are tallied apart.
  each_pair(library, [&](const PlayedPair& pair) { tally.add({pair.first, pair.second}, pair.date); });
  std::vector<TopRow> out;
  for (const auto& entry : std::move(tally).ranked()) {
    if (out.size() == MAX_TOP) break;
    // The ranking goes by falling count, so once one entry is below the minimum all later ones are
    // too, and no row that qualifies is missed.
    if (entry.count < MIN_PAIR_COUNT) continue;
    out.push_back(TopRow{track_payload(library, library.tracks.at(entry.item.first)),
                         track_payload(library, library.tracks.at(entry.item.second)), entry.count,
                         std::string(entry.last), played_reason(entry.count, entry.last)});
  }
  return out;
}

std::int64_t transitions_counted(const Library& library) {
  std::int64_t count = 0;
  // Counts through the same walk as the lists, so repeats and breaks are left out here exactly as
  // they are there.
  each_pair(library, [&](const PlayedPair&) { ++count; });
  return count;
}

}  // namespace tessera::transitions
