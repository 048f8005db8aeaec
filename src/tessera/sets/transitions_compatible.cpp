// Compatible next tracks and the title search of the collection.

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "base/rounding.hpp"
#include "base/text.hpp"
#include "tessera/sets/transitions.hpp"

namespace tessera::transitions {
namespace {

inline constexpr std::string_view kArrow = " \u2192 ";
inline constexpr std::string_view kNoteEnd = " pour ce morceau : impossible de proposer des compatibles.";

// Same key first, then a neighbour; every other relation (the relative keys) after them.
int relation_rank(std::string_view relation) {
  if (relation == SAME) return 0;
  if (relation == NEIGHBOUR) return 1;
  return 2;
}

// Smaller first, element by element: energies comparable, relation, tempo gap, energy gap,
// more plays, title by character code.
using SortKey = std::tuple<bool, int, double, std::int64_t, std::int64_t, std::string_view>;

// Owns no text and no track: `track` and the title in `key` point into the Library, and `relation`
// views one of the constant relation texts. A Match is therefore cheap to move while sorting, but
// must not outlive the Library.
struct Match {
  SortKey key;
  std::string_view relation;
  const Track* track;
};

// A track without file facts counts as never played rather than being an error.
std::int64_t plays_of(const Library& library, const std::string& id) {
  const rekordbox::FileInfo* file = library.files.find(id);
  return file ? file->plays : 0;
}

// Null stands for a track with no entry in the memberships, which is thus in no playlist.
bool in_any(const playlists::PlaylistIds* held, const std::set<std::string>& playlists) {
  if (held == nullptr) return false;
  return std::any_of(held->begin(), held->end(), [&](const std::string& id) { return playlists.count(id) != 0; });
}

// The candidate tracks in collection order and the scope they come from.
std::pair<std::vector<const Track*>, std::string_view> pool(const Library& library, const Track& source,
                                                            const std::set<std::string>& sorting,
                                                            bool whole_collection) {
  // Of the `sorting` playlists, only those that hold the source itself; another track becomes a
  // candidate by being in at least one of them.
  std::set<std::string> shared;
  if (const auto* held = library.memberships.find(source.id)) {
    for (const auto& id : *held)
      if (sorting.count(id)) shared.insert(id);
  }
  std::vector<const Track*> out;
  // With no shared playlist the pool would be empty, so it widens to the whole collection, and the
  // scope returned tells the page that it did.
  const bool everything = whole_collection || shared.empty();
  // Walking the tracks in collection order matters: the stable sort in compatible leaves equal
  // matches in this order.
  for (const auto& [id, track] : library.tracks)
    if (everything || in_any(library.memberships.find(id), shared)) out.push_back(&track);
  return {std::move(out), everything ? SCOPE_COLLECTION : SCOPE_PLAYLISTS};
}

std::optional<Match> match(const Library& library, const Track& source, const Track& other) {
  const auto relation = key_relation(source.key, other.key);
  // A missing relation covers both an unreadable key and two readable keys that do not go
  // together. The source has to be excluded by id, since it would otherwise match itself
  // perfectly.
  if (other.id == source.id || !relation || other.bpm == 0) return std::nullopt;
  const double tempo_gap = std::fabs(other.bpm - source.bpm);
  const bool energy_known = source.energy != 0 && other.energy != 0;
  // When either energy is unset the gap counts as 0, so the track passes the energy test below;
  // `!energy_known` then ranks it after every match whose energies could be compared.
  const std::int64_t energy_gap = energy_known ? std::abs(std::int64_t{other.energy} - source.energy) : 0;
  // The margin depends on the source's tempo, so the test is not symmetric: from 125 the margin is
  // 5 and 130.1 is refused, while from 130.1 it is 5.204 and 125 is accepted.
  if (tempo_gap > source.bpm * BPM_TOLERANCE) return std::nullopt;
  if (energy_gap > ENERGY_TOLERANCE) return std::nullopt;
  // The tuple sorts upwards, so plays are negated to put the most played first: 40 plays become
  // -40, ahead of -3.
  return Match{SortKey{!energy_known, relation_rank(*relation), tempo_gap, energy_gap, -plays_of(library, other.id),
                       other.title},
               *relation, &other};
}

std::string whole_bpm(double bpm) { return std::to_string(base::round_half_even(bpm)); }

std::string compatible_reason(const Track& source, const Track& other, std::string_view relation) {
  const std::string start = camelot(source.key).value_or("");
  const std::string end = camelot(other.key).value_or("");
  std::string out(relation);
  out += " " + start;
  // The same key is written once, as in "même tonalité 8A", and only a change of key gets the
  // arrow.
  if (end != start) out += std::string(kArrow) + end;
  out += ", " + whole_bpm(source.bpm) + std::string(kArrow) + whole_bpm(other.bpm) + " BPM, ";
  if (source.energy != 0 && other.energy != 0)
    out += "énergie " + std::to_string(source.energy) + std::string(kArrow) + std::to_string(other.energy);
  else
    out += "énergie inconnue";
  return out;
}

// The words of a folded text, split at every run of white space of any kind.
std::vector<std::string> words_of(std::string_view folded) {
  std::vector<std::string> words;
  std::u32string current;
  // Works on code points, not bytes, so that white space outside ASCII also separates words.
  for (char32_t cp : base::text::to_u32(folded)) {
    if (base::text::is_space(cp)) {
      if (!current.empty()) words.push_back(base::text::to_utf8(current));
      current.clear();
    } else {
      current.push_back(cp);
    }
  }
  // The last word has no white space after it to close it, so it is added here.
  if (!current.empty()) words.push_back(base::text::to_utf8(current));
  return words;
}

}  // namespace

Compatible compatible(const Library& library, std::string_view track_id, const std::set<std::string>& sorting,
                      bool whole_collection) {
  // Throws std::out_of_range for an unknown id before any other work. The matches keep referring
  // to tracks of `library`, never to copies.
  const Track& source = library.tracks.at(track_id);
  auto [candidates, scope] = pool(library, source, sorting, whole_collection);
  Compatible out;
  out.scope = std::string(scope);

  std::vector<std::string> missing;
  if (!camelot(source.key)) missing.emplace_back("tonalité inconnue");
  if (source.bpm == 0) missing.emplace_back("tempo inconnu");
  // Without a key or a tempo nothing can be compared, so the answer is the scope and a note, with
  // no rows and a total of 0. Both missing give "Tonalité inconnue et tempo inconnu pour ce
  // morceau...".
  if (!missing.empty()) {
    std::string labels = missing.front();
    if (missing.size() > 1) labels += " et " + missing[1];
    // Every label starts with a letter of ASCII, so its first byte is the letter.
    labels[0] = static_cast<char>(labels[0] - 'a' + 'A');
    out.note = labels + std::string(kNoteEnd);
    return out;
  }

  std::vector<Match> matches;
  for (const Track* other : candidates)
    if (auto m = match(library, source, *other)) matches.push_back(*m);
  // Only the key is compared; ties stay in collection order because the sort is stable and the
  // pool was filled in that order.
  std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.key < b.key; });
  // Taken before the cut below, so 45 matches give a total of 45 with 30 rows.
  out.total = static_cast<std::int64_t>(matches.size());
  for (std::size_t i = 0; i < matches.size() && i < MAX_COMPATIBLE; ++i) {
    const Track& other = *matches[i].track;
    out.compatible.push_back(CompatibleRow{track_payload(library, other), std::string(matches[i].relation),
                                           compatible_reason(source, other, matches[i].relation)});
  }
  return out;
}

std::string fold(std::string_view value) {
  std::u32string kept;
  // The decomposition has to come before the filter: it splits an accented letter into its base
  // and a combining mark, and only then can the mark be dropped alone.
  for (char32_t cp : base::text::to_u32(base::text::nfd(base::text::casefold(value))))
    if (base::text::combining_class(cp) == 0) kept.push_back(cp);
  return base::text::to_utf8(kept);
}

std::vector<TrackPayload> search(const Library& library, std::string_view query) {
  const std::vector<std::string> words = words_of(fold(query));
  std::size_t characters = 0;
  for (const auto& word : words) characters += base::text::length(word);
  // The length is summed over all words, so "a b" is long enough. This also stops a blank query,
  // whose empty word list would make all_of true for every track.
  if (characters < MIN_QUERY_LENGTH) return {};

  struct Hit {
    std::int64_t plays;
    std::string title;
    const Track* track;
  };
  std::vector<Hit> found;
  for (const auto& [id, track] : library.tracks) {
    // The words hold no white space, so the blank between artist and title keeps a word from
    // matching across the end of one and the start of the other.
    const std::string haystack = fold(track.artist + " " + track.title);
    const bool all = std::all_of(words.begin(), words.end(),
                                 [&](const std::string& word) { return haystack.find(word) != std::string::npos; });
    // The folded title is kept with the hit so that the sort does not fold it again at every
    // comparison.
    if (all) found.push_back(Hit{plays_of(library, id), fold(track.title), &track});
  }
  std::stable_sort(found.begin(), found.end(), [](const Hit& a, const Hit& b) {
    if (a.plays != b.plays) return a.plays > b.plays;
    // Comparing UTF-8 bytes gives the same order as comparing character codes.
    return a.title < b.title;
  });
  std::vector<TrackPayload> out;
  for (std::size_t i = 0; i < found.size() && i < MAX_SEARCH; ++i)
    out.push_back(track_payload(library, *found[i].track));
  return out;
}

}  // namespace tessera::transitions
