/*
 * Sums a playlist up as a profile and picks out the members that have stopped fitting it. Both
 * start from the membership map and treat a zero tempo, energy or year as unknown, outside the
 * medians. For removals, the tracks' values become axes (a median and a far limit) and genre
 * counts; tracks that pass the play, age and event tests are measured against these, and the gaps
 * found supply reasons, score and rank. Dates are compared as plain strings, which orders them as
 * long as they are ISO texts of equal width. Nothing is kept between calls.
 */
#include "tessera/insights/pruning.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/rounding.hpp"
#include "base/text.hpp"
#include "tessera/insights/duplicates.hpp"

namespace tessera::pruning {

namespace {

using rekordbox::FileInfo;

// Takes its own copy because sorting reorders it. Needs at least one value, as n / 2 - 1 would
// wrap round on an empty list; the callers check that first. An even count averages the middle
// two: 120, 124, 126 and 130 give 125.
double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Zero stands for unknown and is dropped, so untagged tracks do not pull the median down. Halves
// go to the even neighbour: 124 and 125 give 124.5, hence 124.
std::optional<std::int64_t> rounded_median(const std::vector<const Track*>& tracks, double (*value)(const Track&)) {
  std::vector<double> known;
  for (const Track* t : tracks) {
    const double v = value(*t);
    if (v != 0.0) known.push_back(v);
  }
  if (known.empty()) return std::nullopt;
  return base::round_half_even(median_of(std::move(known)));
}

const FileInfo* file_of(const Library& library, std::string_view id) { return library.files.find(id); }

std::string whole(double x) { return std::to_string(base::round_half_even(x)); }

// White-space separated words of a case-folded text.
std::set<std::string> split_words(std::string_view folded) {
  std::set<std::string> out;
  std::string current;
  for (const char32_t cp : base::text::to_u32(folded)) {
    if (base::text::is_space(cp)) {
      if (!current.empty()) out.insert(current);
      current.clear();
    } else {
      current += base::text::to_utf8(cp);
    }
  }
  // The last word may have no space after it to close it.
  if (!current.empty()) out.insert(current);
  return out;
}

}  // namespace

std::int64_t GenreCounts::count(std::string_view folded) const {
  const std::int64_t* c = counts_.find(folded);
  return c ? *c : 0;
}

std::int64_t GenreCounts::total() const {
  std::int64_t sum = 0;
  for (const auto& [key, c] : counts_) sum += c;
  return sum;
}

std::vector<std::string> GenreCounts::most_common(std::size_t n) const {
  // Sorts a copy, since the counts must keep their own order; the stable sort then leaves equal
  // counts in that order.
  std::vector<std::pair<std::string, std::int64_t>> entries(counts_.begin(), counts_.end());
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < entries.size() && i < n; ++i) out.push_back(entries[i].first);
  return out;
}

std::string months_ago(std::string_view today, int months) {
  const int year = std::stoi(std::string(today.substr(0, 4)));
  const int month = std::stoi(std::string(today.substr(5, 2)));
  const int day = std::stoi(std::string(today.substr(8, 2)));
  // Counting in months lets a step back cross year ends by itself: "2025-01-31" less 1 month gives
  // 24299, which is year 2024 with remainder 11, so month 12, and "2024-12-28" after the day cap.
  const int total = year * 12 + (month - 1) - months;
  // Integer division cuts toward zero, so a negative total is rounded down by hand to keep the
  // month within 1 to 12: a total of -1 gives year -1, month 12.
  const int y = total >= 0 ? total / 12 : -((-total + 11) / 12);
  const int m = total - y * 12 + 1;
  // Padding keeps the result comparable as text: an unpadded "2024-3-05" would sort after
  // "2024-12-01".
  const auto padded = [](int value, std::size_t width) {
    std::string digits = std::to_string(value);
    return std::string(digits.size() < width ? width - digits.size() : 0, '0') + digits;
  };
  return padded(y, 4) + "-" + padded(m, 2) + "-" + padded(std::min(day, SAVED_DAY), 2);
}

// Memberships run from a track to its playlists, so finding one playlist's tracks takes a walk
// over the whole map. An id without a track record is passed over.
std::vector<const Track*> members(const Library& library, std::string_view playlist_id) {
  std::vector<const Track*> out;
  for (const auto& [track_id, held] : library.memberships) {
    if (std::find(held.begin(), held.end(), playlist_id) == held.end()) continue;
    if (const Track* t = library.tracks.find(track_id)) out.push_back(t);
  }
  return out;
}

// Either source is enough. Ids from sets go in without a lookup, so the result may name tracks the
// library does not hold: test ids against it rather than use its size as a track count.
Played played_ids(const Library& library) {
  Played out;
  for (const auto& [id, info] : library.files) {
    if (info.plays != 0) out.insert(id);
  }
  for (const auto& set : library.sets) out.insert(set.tracks.begin(), set.tracks.end());
  return out;
}

std::int64_t old_count(const Library& library, std::string_view today) {
  const std::string cutoff = months_ago(today, OLD_MONTHS);
  std::int64_t n = 0;
  for (const auto& [id, info] : library.files) {
    // An empty date sorts before the cutoff and would count as old without the first test.
    if (!info.added.empty() && info.added <= cutoff) ++n;
  }
  return n;
}

// The floor stops a very uniform playlist from marking small differences as far. With the tempo
// floor of 8, a median distance of 1 gives max(8, 3) = 8, and one of 4 gives 12.
std::optional<Axis> axis(std::vector<double> values, const Distance& distance, double floor) {
  if (values.size() < MIN_TRACKS) return std::nullopt;
  // Passes a copy, because the values are read again below to measure their distances.
  const double median = median_of(values);
  std::vector<double> distances;
  distances.reserve(values.size());
  for (const double v : values) distances.push_back(distance(v, median));
  return Axis{median, std::max(floor, SPREAD_FACTOR * median_of(std::move(distances)))};
}

double plain_distance(double first, double second) { return std::abs(first - second); }

GenreCounts genres(const std::vector<const Track*>& tracks) {
  GenreCounts out;
  for (const Track* t : tracks) {
    if (!t->genre.empty()) out.add(base::text::casefold(t->genre));
  }
  return out;
}

Profile profile(const Library& library, const std::string& playlist_id, std::string_view today, const Played* played) {
  const auto found = std::find_if(library.playlists.begin(), library.playlists.end(),
                                  [&](const rekordbox::Playlist& p) { return p.id == playlist_id; });
  if (found == library.playlists.end()) throw std::out_of_range("no playlist " + playlist_id);
  const auto tracks = members(library, playlist_id);
  // Declared outside the test because played may point at it until the function returns.
  Played own;
  if (played == nullptr) {
    own = played_ids(library);
    played = &own;
  }
  std::int64_t heard = 0;
  for (const Track* t : tracks) heard += played->count(t->id) != 0 ? 1 : 0;
  const std::string recent_from = months_ago(today, RECENT_MONTHS);

  Profile out;
  out.id = playlist_id;
  out.name = found->name;
  out.folder = library.folder_of(playlist_id);
  out.count = static_cast<std::int64_t>(tracks.size());
  out.bpm_median = rounded_median(tracks, [](const Track& t) { return t.bpm; });
  out.energy_median = rounded_median(tracks, [](const Track& t) { return static_cast<double>(t.energy); });
  out.year_median = rounded_median(tracks, [](const Track& t) { return static_cast<double>(t.year); });
  base::OrderedMap<std::string> spelling;
  for (const Track* t : tracks) {
    // Genres are counted case-folded but shown as written, the last spelling met winning. The
    // filter and the key must stay the same as in genres, or the at() lookup below could miss a
    // key.
    if (!t->genre.empty()) spelling.insert_or_assign(base::text::casefold(t->genre), t->genre);
  }
  if (out.count > BIG_PLAYLIST) out.flags.emplace_back(FLAG_BIG);
  if (out.count > 0 && heard == 0) out.flags.emplace_back(FLAG_NO_PLAY);
  for (const auto& key : genres(tracks).most_common(TOP_GENRES)) out.genres.push_back(spelling.at(key));
  out.played = heard;
  out.played_share = tracks.empty() ? 0.0 : base::round_half_even(static_cast<double>(heard) / static_cast<double>(tracks.size()), 2);
  std::unordered_set<std::string> ids;
  for (const Track* t : tracks) ids.insert(t->id);
  for (const auto& set : library.sets) {
    // Testing the date first saves searching sets that cannot improve the result. An undated set
    // is skipped too, since an empty date is not later than the empty start value.
    if (set.date <= out.last_played) continue;
    if (std::any_of(set.tracks.begin(), set.tracks.end(), [&](const std::string& id) { return ids.count(id) != 0; })) {
      out.last_played = set.date;
    }
  }
  for (const auto& id : ids) {
    const FileInfo* f = file_of(library, id);
    // A file added exactly on the limit counts as recent here, while old_count and
    // candidates_among take a file on their own limit as old.
    if (f != nullptr && !f->added.empty() && f->added >= recent_from) ++out.recent;
  }
  return out;
}

// The weight is the distance in units of the far limit, capped so that one extreme value cannot
// dominate the score. With a year median of 2015 and a limit of 8, 2007 is no gap, 1999 weighs 16
// / 8 = 2, and 1975 would weigh 5 but is held at 3. The limit must be above zero, which the floors
// given to axis ensure.
std::optional<Gap> measure_gap(std::string_view label, std::string_view unit, double value, const std::optional<Axis>& axis,
                               const Distance& distance) {
  if (value == 0.0 || !axis) return std::nullopt;
  const double gap = distance(value, axis->median);
  if (gap <= axis->far) return std::nullopt;
  std::string text = std::string(label) + " " + whole(value) + std::string(unit) + ", loin de la médiane de la playlist (" +
                     whole(axis->median) + std::string(unit) + ")";
  return Gap{std::move(text), std::min(gap / axis->far, MAX_GAP_WEIGHT)};
}

std::optional<Gap> genre_gap(const Track& track, const GenreCounts& genres) {
  const std::int64_t tagged = genres.total();
  if (track.genre.empty() || tagged < static_cast<std::int64_t>(MIN_TRACKS)) return std::nullopt;
  const std::string folded = base::text::casefold(track.genre);
  const auto words = split_words(folded);
  // A genre made up entirely of vague words says nothing about style. This also holds for a genre
  // of white space alone, as it has no words and all_of is true on an empty set.
  if (std::all_of(words.begin(), words.end(), [](const std::string& w) { return VAGUE_GENRE_WORDS.count(w) != 0; })) {
    return std::nullopt;
  }
  const std::int64_t same = genres.count(folded);
  // The share is taken over tagged tracks, not the whole playlist. One track in 20 is 0.05 and not
  // rare; one in 21 is about 0.048 and is.
  if (static_cast<double>(same) / static_cast<double>(tagged) >= GENRE_RARE_SHARE) return std::nullopt;
  return Gap{"Style « " + track.genre + " » : " + std::to_string(same) + " morceau" + (same > 1 ? "x" : "") + " sur " +
                 std::to_string(tagged) + " dans cette playlist",
             1.0};
}

std::vector<Gap> gaps(const Track& track, const Axes& axes, const GenreCounts& genres) {
  std::vector<Gap> measured;
  if (auto g = measure_gap("Tempo", " BPM", track.bpm, axes.bpm, playlists::tempo_distance)) measured.push_back(*g);
  if (auto g = measure_gap("Énergie", "", track.energy, axes.energy, plain_distance)) measured.push_back(*g);
  std::vector<Gap> labels;
  if (auto g = measure_gap("Année", "", track.year, axes.year, plain_distance)) labels.push_back(*g);
  if (auto g = genre_gap(track, genres)) labels.push_back(*g);
  // Year and style are weak evidence: either one alone proposes nothing, but both together do, and
  // a tempo or energy gap suffices without them.
  if (measured.empty() && labels.size() < MIN_LABEL_GAPS) return {};
  measured.insert(measured.end(), labels.begin(), labels.end());
  return measured;
}

// Splits at each dash and turns the parts round: "2024-03-05" becomes "05/03/2024". The parts are
// not checked to be numbers.
std::string french_date(std::string_view iso) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto dash = iso.find('-', start);
    parts.emplace_back(iso.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() != 3) throw std::invalid_argument("date sans trois parties : " + std::string(iso));
  return parts[2] + "/" + parts[1] + "/" + parts[0];
}

std::vector<Candidate> candidates(const Library& library, const std::string& playlist_id,
                                  const std::set<std::string>& events, std::string_view today, const Played* played) {
  return candidates_among(library, members(library, playlist_id), events, today, played);
}

// The axes and genre counts are built from the full list before any track is judged, so tracks
// that are later ruled out still shape the medians.
std::vector<Candidate> candidates_among(const Library& library, const std::vector<const Track*>& tracks,
                                        const std::set<std::string>& events, std::string_view today,
                                        const Played* played) {
  if (tracks.size() < MIN_TRACKS) return {};
  Played own;
  if (played == nullptr) {
    own = played_ids(library);
    played = &own;
  }
  const std::string old_before = months_ago(today, OLD_MONTHS);
  // An axis needs MIN_TRACKS known values, not just that many tracks; with fewer it stays empty
  // and measure_gap reports nothing for it.
  const auto known = [&](double (*value)(const Track&)) {
    std::vector<double> out;
    for (const Track* t : tracks) {
      if (value(*t) != 0.0) out.push_back(value(*t));
    }
    return out;
  };
  Axes axes;
  axes.bpm = axis(known([](const Track& t) { return t.bpm; }), playlists::tempo_distance, BPM_FAR);
  axes.energy = axis(known([](const Track& t) { return static_cast<double>(t.energy); }), plain_distance, ENERGY_FAR);
  axes.year = axis(known([](const Track& t) { return static_cast<double>(t.year); }), plain_distance, YEAR_FAR);
  const GenreCounts counts = genres(tracks);

  std::vector<Candidate> found;
  for (const Track* t : tracks) {
    const FileInfo* f = file_of(library, t->id);
    const std::string added = f ? f->added : std::string();
    // A track without a file record has an empty date here and is left out, because its age cannot
    // be shown.
    if (played->count(t->id) != 0 || added.empty() || added > old_before) continue;
    const auto* held = library.memberships.find(t->id);
    // Belonging to one event playlist is enough to protect a track, however far it lies from the
    // medians.
    if (held != nullptr &&
        std::any_of(held->begin(), held->end(), [&](const std::string& id) { return events.count(id) != 0; })) {
      continue;
    }
    const auto track_gaps = gaps(*t, axes, counts);
    if (track_gaps.empty()) continue;
    Candidate c{*t, added, library.paths.contains(t->id), {}, static_cast<std::int64_t>(track_gaps.size()), 0.0, 0};
    c.reasons.emplace_back("Aucune lecture comptée par Rekordbox, et absent des sets enregistrés");
    c.reasons.push_back("Dans la collection depuis le " + french_date(added) + " (plus de " + std::to_string(OLD_MONTHS) +
                        " mois)");
    double sum = 0.0;
    for (const auto& g : track_gaps) {
      c.reasons.push_back(g.text);
      sum += g.weight;
    }
    c.score = base::round_half_even(sum, 2);
    // One is taken off for the playlist being pruned.
    c.other_playlists = static_cast<std::int64_t>(duplicates::playlists_of(library, t->id).size()) - 1;
    found.push_back(std::move(c));
  }
  // The number of gaps outranks their size: two gaps weighing 1.0 each come before a single one
  // weighing 3.0. Titles settle equal scores, and the stable sort keeps member order after that.
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    if (a.gaps != b.gaps) return a.gaps > b.gaps;
    if (a.score != b.score) return a.score > b.score;
    return a.track.title < b.track.title;
  });
  // Cut after sorting, so the best ones remain.
  if (found.size() > MAX_CANDIDATES) found.resize(MAX_CANDIDATES);
  return found;
}

std::optional<std::string> suggested_archive(const Library& library) {
  base::OrderedMap<std::string> names;
  for (auto it = library.playlists.rbegin(); it != library.playlists.rend(); ++it) {
    // Walking backward while overwriting means that, of several playlists with the same folded
    // name, the one earliest in the library keeps its id.
    if (!it->is_folder) names.insert_or_assign(base::text::casefold(base::text::strip(it->name)), it->id);
  }
  if (const std::string* exact = names.find("archive")) return *exact;
  // Reached when no name is exactly "archive"; a name such as "Archives 2023" matches here.
  for (const auto& [key, id] : names) {
    if (key.find("archive") != std::string::npos) return id;
  }
  return std::nullopt;
}

}  // namespace tessera::pruning
