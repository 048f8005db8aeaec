/*
 * Finds where a track fits by letting its nearest sound neighbours vote, and turns folder or
 * playlist names into music styles. Both votes skip neighbours that sit in no target playlist,
 * stop after k counted ones and weigh each by its similarity above a floor. suggest_among gives
 * that weight to the playlists themselves, and suggest only fetches the neighbours for it.
 * guess_style gathers the weight by folder, picks the heaviest, then has style_of_folder read a
 * style from its name.
 */
#include "tessera/filing/soundsuggest.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "base/blanks.hpp"
#include "base/ordered_map.hpp"
#include "base/rounding.hpp"
#include "base/text.hpp"

namespace tessera::soundsuggest {
namespace {

// `word` is compared with a case-folded name whose "_" became blanks, so an entry with a capital
// or an underscore would never match.
struct StyleWord {
  std::string word;
  std::string style;
};

const std::vector<StyleWord>& style_words() {
  static const std::vector<StyleWord> words = {
      {"deep house", "Deep House"},
      {"tech house", "Tech House"},
      {"afro house", "Afro House"},
      {"disco house", "Disco House"},
      {"techno", "Techno"},
      {"house", "House"},
      {"melodic techno", "Melodic House & Techno"},
      {"melodic house", "Melodic House & Techno"},
      {"progressive house", "Progressive House"},
      {"trance", "Trance"},
      {"drum & bass", "Drum & Bass"},
      {"dnb", "Drum & Bass"},
      {"uk garage", "UK Garage"},
      {"garage", "UK Garage"},
      {"hip hop", "Hip Hop"},
      {"hip-hop", "Hip Hop"},
      {"rnb", "R&B"},
      {"r&b", "R&B"},
      {"reggaeton", "Reggaeton"},
      {"latin", "Latin"},
      {"funk", "Funk"},
      {"disco", "Disco"},
      {"nu disco", "Nu Disco"},
      {"soul", "Soul"},
      {"minimal", "Minimal / Deep Tech"},
      {"electro", "Electro"},
      {"indie dance", "Indie Dance"},
      {"bass house", "Bass House"},
      {"amapiano", "Amapiano"},
      {"dancehall", "Dancehall"},
      {"pop", "Pop"},
      {"rock", "Rock"},
  };
  return words;
}

// Longest word first, equal lengths in table order.
const std::vector<StyleWord>& tried_order() {
  // Sorts a copy once, on first use. Longest first matters because short words sit inside longer
  // ones: "house" tried early would claim every "deep house" folder.
  static const std::vector<StyleWord> order = [] {
    auto words = style_words();
    std::stable_sort(words.begin(), words.end(), [](const StyleWord& a, const StyleWord& b) {
      return base::text::length(a.word) > base::text::length(b.word);
    });
    return words;
  }();
  return order;
}

bool is_word_char(char32_t cp) {
  if (cp == U'_') return true;
  const auto cat = base::text::category(cp);
  return !cat.empty() && (cat[0] == 'L' || cat[0] == 'N');
}

// Looks past a rejected hit for a later one that stands alone. "pop" in "popcorn pop" fails at 0,
// where "c" follows, and passes at 8; "electropop" yields neither "electro" nor "pop".
bool whole_word_in(const std::u32string& haystack, const std::u32string& word) {
  for (std::size_t at = haystack.find(word); at != std::u32string::npos; at = haystack.find(word, at + 1)) {
    const bool start_ok = at == 0 || !is_word_char(haystack[at - 1]);
    const std::size_t end = at + word.size();
    const bool end_ok = end == haystack.size() || !is_word_char(haystack[end]);
    if (start_ok && end_ok) return true;
  }
  return false;
}

// 0.95 weighs about 0.10; 0.85 or less weighs 0, yet such a neighbour still uses up one of the k
// places.
double weight_of(double similarity) { return std::max(0.0, similarity - MIN_SIMILARITY); }

// The neighbour's target playlists, in membership order.
std::vector<std::string> target_playlists_of(const rekordbox::Library& library, const std::set<std::string>& targets,
                                             const std::string& track_id) {
  std::vector<std::string> out;
  if (const auto* ids = library.memberships.find(track_id)) {
    for (const auto& id : *ids) {
      // A track listed twice in one playlist must give it one vote, not two.
      if (targets.count(id) && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    }
  }
  return out;
}

}  // namespace

std::string style_of_folder(std::string_view name) {
  std::string folded = base::text::casefold(name);
  std::replace(folded.begin(), folded.end(), '_', ' ');
  const std::string normal = base::text::collapse_blanks(folded);
  for (const auto& w : style_words()) {
    if (w.word == normal) return w.style;
  }
  // Code points rather than bytes, so that an accented letter beside a word is seen as one letter
  // by is_word_char.
  const std::u32string haystack = base::text::to_u32(normal);
  // "Afro_House 2" arrives as "afro house 2" and gives "Afro House", since that word is tried
  // before "house".
  for (const auto& w : tried_order()) {
    if (whole_word_in(haystack, base::text::to_u32(w.word))) return w.style;
  }
  return {};
}

std::vector<SoundSuggestion> suggest(const anlz::SoundIndex& index, const rekordbox::Library& library,
                                     const std::set<std::string>& targets, const std::string& track_id, std::size_t k,
                                     const std::set<std::string>& already_in, std::optional<std::size_t> limite) {
  if (!index.contains(track_id)) return {};
  // Neighbours outside the targets are skipped, so three times k are asked for: 45 for k = 15. If
  // fewer than k of them qualify, the vote goes ahead with those.
  return suggest_among(index.neighbours(track_id, 3 * k), library, targets, k, already_in, limite);
}

std::vector<SoundSuggestion> suggest_among(const std::vector<std::pair<std::string, double>>& neighbours,
                                           const rekordbox::Library& library, const std::set<std::string>& targets,
                                           std::size_t k, const std::set<std::string>& already_in,
                                           std::optional<std::size_t> limite) {
  struct Vote {
    double vote = 0.0;
    std::vector<double> similarities;
    std::vector<std::string> examples;
  };
  base::OrderedMap<Vote> votes;  // first met first
  std::size_t counted = 0;
  for (const auto& [neighbour, similarity] : neighbours) {
    const auto playlists = target_playlists_of(library, targets, neighbour);
    if (playlists.empty()) continue;
    ++counted;
    const double w = weight_of(similarity);
    const auto* track = library.tracks.find(neighbour);
    const std::string title = track ? track->title : neighbour;
    // Each playlist gets the full weight, not a split one; shares still add up to 1 because the
    // total sums these same votes.
    for (const auto& id : playlists) {
      Vote& v = votes[id];
      v.vote += w;
      v.similarities.push_back(similarity);
      v.examples.push_back(title);
    }
    if (counted >= k) break;
  }
  double total = 0.0;
  for (const auto& [id, v] : votes) total += v.vote;
  // Weights are never negative, so a zero total means that nothing weighed; leaving here also
  // keeps the shares from dividing by zero.
  if (total == 0.0) return {};

  // These pointers reach into `votes`, which must not change from here on.
  std::vector<const std::pair<std::string, Vote>*> order;
  for (const auto& entry : votes) order.push_back(&entry);
  // Equal votes keep the order in which the playlists were first met.
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->second.vote > b->second.vote; });

  std::vector<SoundSuggestion> out;
  for (const auto* entry : order) {
    const auto& [id, v] = *entry;
    // Skipped only after the total is summed: with 0.3 for a playlist already holding the track
    // and 0.1 for another, the other shows 0.25, not 1.
    if (already_in.count(id)) continue;
    if (limite && v.vote / total < MIN_SHARE / 2) continue;
    double sum = 0.0;
    for (double s : v.similarities) sum += s;
    std::vector<std::string> examples(v.examples.begin(),
                                      v.examples.begin() + static_cast<std::ptrdiff_t>(std::min(MAX_EXAMPLES, v.examples.size())));
    out.push_back(SoundSuggestion{id, base::round_half_even(v.vote / total, 3), std::move(examples),
                                  base::round_half_even(sum / static_cast<double>(v.similarities.size()), 3)});
    if (limite && out.size() >= *limite) break;
  }
  return out;
}

std::optional<StyleGuess> guess_style(const anlz::SoundIndex& index, const rekordbox::Library& library,
                                      const std::set<std::string>& targets, const std::string& track_id, std::size_t k) {
  if (!index.contains(track_id)) return std::nullopt;
  const rekordbox::PlaylistIndex playlists(library);
  std::unordered_map<std::string, std::string> first_name;
  // emplace keeps the first name when an id occurs twice.
  for (const auto& p : library.playlists) first_name.emplace(p.id, p.name);

  base::OrderedMap<double> votes;
  std::size_t counted = 0;
  for (const auto& [neighbour, similarity] : index.neighbours(track_id, 3 * k)) {
    const auto ids = target_playlists_of(library, targets, neighbour);
    if (ids.empty()) continue;
    ++counted;
    std::vector<std::string> families;
    for (const auto& id : ids) {
      std::string family = playlists.folder_of(id);
      // A playlist outside any folder is a family of its own, under its own name. Families are
      // keyed by name, so folders of the same name pool their votes.
      if (family.empty()) {
        const auto it = first_name.find(id);
        family = it == first_name.end() ? std::string() : it->second;
      }
      if (std::find(families.begin(), families.end(), family) == families.end()) families.push_back(family);
    }
    // Split between the families so that each neighbour weighs once: 0.95 across two folders gives
    // each about 0.05.
    const double share = weight_of(similarity) / static_cast<double>(families.size());
    for (const auto& f : families) votes[f] += share;
    if (counted >= k) break;
  }
  double total = 0.0;
  for (const auto& [f, v] : votes) total += v;
  if (total == 0.0) return std::nullopt;
  const std::pair<std::string, double>* best = nullptr;
  for (const auto& entry : votes) {
    // The strict comparison leaves a tie to the family met first.
    if (!best || entry.second > best->second) best = &entry;
  }
  // Only the winner is read for a style; if its name holds none, the runner-up is not tried.
  const std::string style = style_of_folder(best->first);
  const double share = best->second / total;
  // Both thresholds test the unrounded share: 0.396 is refused although it would round to 0.4, and
  // 0.596 is returned as 0.6 but stays "estimation".
  if (style.empty() || share < MIN_SHARE) return std::nullopt;
  return StyleGuess{style, best->first, base::round_half_even(share, 2), counted,
                    share >= PROBABLE_SHARE ? "probable" : "estimation"};
}

}  // namespace tessera::soundsuggest
