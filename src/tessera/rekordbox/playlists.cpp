#include "tessera/rekordbox/playlists.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/hashing.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"

namespace tessera::playlists {
namespace {

using tessera::Hasher;

// The white space is written out rather than \s so that it is exactly the set of
// text::is_space (PCRE2's \s leaves out U+001C..U+001F, which every other text rule
// of the system counts as blanks).
const Regex& energy_re() {
  static const Regex re(
      "energy[\\t\\n\\x{0B}\\f\\r\\x{1C}-\\x{1F} \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}"
      "\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]*(\\d{1,2})",
      Regex::kIgnoreCase);
  return re;
}

// Equal after full case folding; the byte-equal and empty cases skip the folding, which
// the suggestion scan would otherwise pay once per candidate.
bool is_ascii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool same_folded(const std::string& a, const std::string& b) {
  if (a == b) return true;
  if (a.empty() || b.empty()) return false;  // folding never empties a non-empty text
  // Full case folding of ASCII is A-Z to a-z; a suggestion compares every track of the
  // collection, so two ASCII texts are compared without building folded copies. A
  // non-ASCII text may fold to ASCII ("ß" to "ss"): those take the full folding.
  if (is_ascii(a) && is_ascii(b)) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
             return lower(x) == lower(y);
           });
  }
  return text::casefold(a) == text::casefold(b);
}

struct Neighbour {
  double score;
  const std::string* id;
};

// Higher score first; between equal scores the greater id (byte order of UTF-8 is code
// point order).
bool ranks_before(const Neighbour& a, const Neighbour& b) {
  if (a.score != b.score) return a.score > b.score;
  return *a.id > *b.id;
}

bool in_any_target(const PlaylistIds* held, const std::set<std::string>& targets) {
  if (held == nullptr) return false;
  return std::any_of(held->begin(), held->end(), [&](const std::string& pid) { return targets.count(pid) != 0; });
}

struct Credit {
  std::string playlist_id;
  double vote = 0.0;
  std::vector<const std::string*> titles;
  std::vector<const std::string*> members;
};

}  // namespace

nlohmann::ordered_json Track::to_dict() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["title"] = title;
  out["artist"] = artist;
  out["genre"] = genre;
  out["bpm"] = bpm;
  out["energy"] = energy;
  out["year"] = year;
  out["key"] = key;
  return out;
}

int energy_from_comment(std::string_view comment) {
  const auto match = energy_re().search(comment);
  if (!match) return 0;
  // One or two decimal digits always parse.
  return static_cast<int>(text::parse_digits(match->str(1)).value_or(0));
}

double closeness(double distance, double spread) {
  const double ratio = distance / spread;
  return std::exp(-(ratio * ratio));
}

double tempo_distance(double first, double second) {
  return std::min({std::abs(first - second), std::abs(first - 2 * second), std::abs(2 * first - second)});
}

double similarity(const Track& first, const Track& second) {
  double score = 0.0;
  if (!first.genre.empty() && !second.genre.empty() && same_folded(first.genre, second.genre)) {
    score += WEIGHTS.genre;
  }
  if (first.bpm != 0.0 && second.bpm != 0.0) {
    score += WEIGHTS.bpm * closeness(tempo_distance(first.bpm, second.bpm), BPM_SPREAD);
  }
  if (first.energy != 0 && second.energy != 0) {
    score += WEIGHTS.energy * closeness(first.energy - second.energy, ENERGY_SPREAD);
  }
  if (first.year != 0 && second.year != 0) {
    score += WEIGHTS.year * closeness(first.year - second.year, YEAR_SPREAD);
  }
  if (!first.artist.empty() && same_folded(first.artist, second.artist)) {
    score += WEIGHTS.artist;
  }
  return score;
}

std::vector<Suggestion> suggest(const Track& track, const TrackMap& library, const MembershipMap& memberships,
                                const std::set<std::string>& targets, const std::set<std::string>& already_in,
                                std::optional<std::size_t> limite) {
  // A heap whose front is the weakest of the best NEIGHBOURS seen so far.
  std::vector<Neighbour> best;
  best.reserve(NEIGHBOURS + 1);
  for (const auto& [id, candidate] : library) {
    if (id == track.id || !in_any_target(memberships.find(id), targets)) continue;
    const Neighbour next{similarity(track, candidate), &id};
    if (best.size() < NEIGHBOURS) {
      best.push_back(next);
      std::push_heap(best.begin(), best.end(), ranks_before);
    } else if (ranks_before(next, best.front())) {
      std::pop_heap(best.begin(), best.end(), ranks_before);
      best.back() = next;
      std::push_heap(best.begin(), best.end(), ranks_before);
    }
  }
  std::sort_heap(best.begin(), best.end(), ranks_before);
  std::erase_if(best, [](const Neighbour& n) { return !(n.score > 0.0); });

  std::vector<Credit> credits;  // in the order first credited
  for (const Neighbour& n : best) {
    const std::string& title = library.at(*n.id).title;
    for (const std::string& pid : memberships.at(*n.id)) {
      if (targets.count(pid) == 0) continue;
      auto it = std::find_if(credits.begin(), credits.end(), [&](const Credit& c) { return c.playlist_id == pid; });
      if (it == credits.end()) {
        credits.push_back(Credit{pid, 0.0, {}, {}});
        it = std::prev(credits.end());
      }
      it->vote += n.score * n.score;
      it->titles.push_back(&title);
      it->members.push_back(n.id);
    }
  }

  double total = 0.0;
  for (const Credit& c : credits) total += c.vote;
  if (total == 0.0) return {};

  std::stable_sort(credits.begin(), credits.end(), [](const Credit& a, const Credit& b) { return a.vote > b.vote; });
  std::erase_if(credits, [&](const Credit& c) { return already_in.count(c.playlist_id) != 0; });

  const std::size_t count = std::min(credits.size(), limite.value_or(credits.size()));
  std::vector<Suggestion> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Credit& c = credits[i];
    Suggestion s{c.playlist_id, c.vote / total, {}, {}};
    for (std::size_t k = 0; k < std::min(MAX_EXAMPLES, c.titles.size()); ++k) s.examples.push_back(*c.titles[k]);
    for (const std::string* member : c.members) s.neighbours.push_back(*member);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tessera::playlists

std::size_t std::hash<tessera::playlists::Track>::operator()(const tessera::playlists::Track& t) const noexcept {
  return tessera::playlists::Hasher()
      .add(t.id).add(t.title).add(t.artist).add(t.genre).add(t.bpm).add(t.energy).add(t.year).add(t.key)
      .value();
}

std::size_t std::hash<tessera::playlists::Suggestion>::operator()(
    const tessera::playlists::Suggestion& s) const noexcept {
  return tessera::playlists::Hasher().add(s.playlist_id).add(s.share).add(s.examples).add(s.neighbours).value();
}
