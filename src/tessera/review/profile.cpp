// The profile card of one playlist.
#include <algorithm>
#include <ctime>
#include <map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/local_time.hpp"
#include "base/ordered_map.hpp"
#include "base/rounding.hpp"
#include "base/text.hpp"
#include "tessera/insights/pruning.hpp"
#include "tessera/review/review.hpp"

namespace tessera::review {

namespace {

using nlohmann::ordered_json;
using playlists::Track;

// How many keys and styles the card names.
inline constexpr std::size_t kShownTexts = 8;

// "YYYY-MM-DD" of the first day of today's month one year earlier.
std::string year_ago_mark(std::string_view today) {
  // The size test on the next line guards substr(5, 2), which throws on a text shorter than five
  // characters. "2024-03-17" gives "2023-03-01".
  const auto year = base::text::parse_int(today.substr(0, 4));
  if (today.size() < 7 || !year) throw std::invalid_argument("date invalide : " + std::string(today));
  return std::to_string(*year - 1) + "-" + std::string(today.substr(5, 2)) + "-01";
}

// The `limit` most frequent texts with their counts, highest first, ties in the order the
// texts first came.
ordered_json most_common(const base::OrderedMap<std::int64_t>& counts, std::size_t limit) {
  std::vector<std::pair<std::string, std::int64_t>> ranked;
  ranked.reserve(counts.size());
  for (const auto& [name, count] : counts) ranked.emplace_back(name, count);
  // The stable sort is what keeps equal counts in first-come order; std::sort could swap them.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // ordered_json keeps insertion order, so the ranking survives in the object; a plain json would
  // sort the names.
  ordered_json out = ordered_json::object();
  for (std::size_t i = 0; i < ranked.size() && i < limit; ++i) out[ranked[i].first] = ranked[i].second;
  return out;
}

// Sums the whole map, including the texts most_common cuts off, so the card's "renseignes" figures
// cover more than the names it shows.
std::int64_t total(const base::OrderedMap<std::int64_t>& counts) {
  std::int64_t sum = 0;
  for (const auto& [name, count] : counts) sum += count;
  return sum;
}

// Zero stands for a missing tempo, energy or year and becomes null, while an empty style stays an
// empty text. The gaps start at the third reason, so a candidate with two or fewer has an empty
// list.
ordered_json outlier(const pruning::Candidate& candidate) {
  const Track& t = candidate.track;
  ordered_json gaps = ordered_json::array();
  for (std::size_t i = 2; i < candidate.reasons.size(); ++i) gaps.push_back(candidate.reasons[i]);
  return {{"tempo", t.bpm != 0.0 ? ordered_json(base::round_half_even(t.bpm)) : ordered_json(nullptr)},
          {"energie", t.energy != 0 ? ordered_json(t.energy) : ordered_json(nullptr)},
          {"annee", t.year != 0 ? ordered_json(t.year) : ordered_json(nullptr)},
          {"style", t.genre},
          {"ecarts", std::move(gaps)}};
}

}  // namespace

// The base is built first and copies the id; the member may then take the string by move.
UnknownPlaylist::UnknownPlaylist(std::string playlist_id)
    : std::out_of_range(playlist_id), playlist_id_(std::move(playlist_id)) {}

// Takes a copy because it sorts. For 120, 124, 125 and 128 the median is 124.5, which rounds to
// the even 124.
ordered_json spread(std::vector<double> values) {
  if (values.empty()) return ordered_json::object();
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
  return {{"min", base::round_half_even(values.front())},
          {"mediane", base::round_half_even(median)},
          {"max", base::round_half_even(values.back())},
          {"renseignes", n}};
}

// The edges must ascend. With 1, 3, 5, 7, 9 a value of 3 falls under "3-5", 9 under "9+", and 0 is
// skipped.
ordered_json buckets(const std::vector<std::int64_t>& values, std::span<const std::int64_t> edges) {
  std::map<std::string, std::int64_t> counts;  // text order of the labels
  for (const std::int64_t v : values) {
    if (edges.empty() || v < edges.front()) continue;  // below the scale: no label holds it
    // The open top label is the default; the loop replaces it when a closed interval holds the
    // value.
    std::string label = std::to_string(edges.back()) + "+";
    for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
      if (edges[i] <= v && v < edges[i + 1]) {
        label = std::to_string(edges[i]) + "-" + std::to_string(edges[i + 1]);
        break;
      }
    }
    ++counts[label];
  }
  ordered_json out = ordered_json::object();
  for (const auto& [label, count] : counts) out[label] = count;
  return out;
}

// After sorting, the largest step between neighbours shows a hole in the tempo range that the
// minimum, median and maximum can hide.
std::optional<double> tempo_gaps(std::vector<double> bpms) {
  if (bpms.size() < 3) return std::nullopt;
  std::sort(bpms.begin(), bpms.end());
  double largest = 0.0;
  for (std::size_t i = 0; i + 1 < bpms.size(); ++i) {
    largest = std::max(largest, playlists::tempo_distance(bpms[i], bpms[i + 1]));
  }
  return base::round_half_even(largest, 1);
}

// Gathers lists and counters in one pass over the members, adds the pruning's candidates, then
// writes the card. The playlist is looked up before the date is parsed, so an unknown id is
// reported even when `today` is malformed.
ordered_json profile(const Library& library, const std::string& playlist_id, const std::set<std::string>& events,
                     std::optional<std::string_view> today) {
  const std::string day = today ? std::string(*today) : base::local_time::today();
  const auto record = std::find_if(library.playlists.begin(), library.playlists.end(),
                                   [&](const rekordbox::Playlist& p) { return p.id == playlist_id; });
  if (record == library.playlists.end()) throw UnknownPlaylist(playlist_id);
  const std::vector<const Track*> members = pruning::members(library, playlist_id);

  // Stands in for a track without an entry in library.files. `facts` refers to it without a copy,
  // so it is declared outside the loop.
  const rekordbox::FileInfo no_facts{};
  std::vector<double> tempos, energies, years;
  base::OrderedMap<std::int64_t> keys, styles;
  std::int64_t played = 0, recent = 0, low_quality = 0, shared = 0;
  const std::string mark = year_ago_mark(day);
  for (const Track* t : members) {
    // Zeros stay out of the lists, where they would pull down the minimum and median; the list
    // sizes later give the missing counts.
    if (t->bpm != 0.0) tempos.push_back(t->bpm);
    if (t->energy != 0) energies.push_back(t->energy);
    if (t->year != 0) years.push_back(t->year);
    if (!t->key.empty()) ++keys[t->key];
    if (!t->genre.empty()) ++styles[t->genre];
    const auto* found = library.files.find(t->id);
    const rekordbox::FileInfo& facts = found != nullptr ? *found : no_facts;
    if (facts.plays != 0) ++played;
    // A comparison of texts, which follows date order as long as both sides start with year, month
    // and day.
    if (!facts.added.empty() && facts.added >= mark) ++recent;
    // A bitrate of 0 is left out as unknown; 319 counts as low and 320 does not.
    if (facts.bitrate > 0 && facts.bitrate < 320) ++low_quality;
    // The set drops repeated ids and holds views into the library's own strings. The profiled
    // playlist is not excluded, so when it is listed and is no event, one other playlist is enough
    // to count the track as shared.
    std::unordered_set<std::string_view> holders;
    if (const auto* held = library.memberships.find(t->id)) {
      for (const auto& id : *held) {
        if (events.count(id) == 0) holders.insert(id);
      }
    }
    if (holders.size() > 1) ++shared;
  }

  ordered_json outliers = ordered_json::array();
  for (const auto& candidate : pruning::candidates(library, playlist_id, events, day)) {
    if (outliers.size() == MAX_OUTLIERS) break;
    outliers.push_back(outlier(candidate));
  }

  // Rounding comes before the bucketing: 127.5 becomes 128 and falls under "128-132", not
  // "124-128".
  const auto whole = [](const std::vector<double>& values) {
    std::vector<std::int64_t> out;
    out.reserve(values.size());
    for (const double v : values) out.push_back(base::round_half_even(v));
    return out;
  };
  const auto count = static_cast<std::int64_t>(members.size());
  const auto gap = tempo_gaps(tempos);
  const std::int64_t keyed = total(keys);
  const std::int64_t styled = total(styles);
  // Insertion order is the order of the card's members, and so of the text build_request sends to
  // the model.
  ordered_json card = ordered_json::object();
  card["nom"] = record->name;
  card["dossier"] = library.folder_of(playlist_id);
  card["effectif"] = count;
  card["tempo"] = spread(tempos);
  card["tempo_repartition"] = buckets(whole(tempos), TEMPO_EDGES);
  card["tempo_ecart_max_entre_voisins"] = gap ? ordered_json(*gap) : ordered_json(nullptr);
  card["energie"] = spread(energies);
  card["energie_repartition"] = buckets(whole(energies), ENERGY_EDGES);
  card["annees"] = spread(years);
  card["annees_repartition"] = buckets(whole(years), YEAR_EDGES);
  card["tonalites"] = most_common(keys, kShownTexts);
  card["tonalites_renseignees"] = keyed;
  card["styles"] = most_common(styles, kShownTexts);
  card["styles_renseignes"] = styled;
  // A track with a genre adds exactly one to the styles, so the difference is the tracks without
  // one: 40 members and 37 styled give 3.
  card["sans_style"] = count - styled;
  card["sans_energie"] = count - static_cast<std::int64_t>(energies.size());
  card["sans_annee"] = count - static_cast<std::int64_t>(years.size());
  card["lus_au_moins_une_fois"] = played;
  card["jamais_lus"] = count - played;
  card["ajoutes_depuis_un_an"] = recent;
  card["basse_qualite"] = low_quality;
  card["dans_plusieurs_playlists"] = shared;
  card["loin_du_coeur"] = std::move(outliers);
  return card;
}

}  // namespace tessera::review
