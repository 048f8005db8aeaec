#include "tessera/rekordbox/playlists.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <utility>


#include "base/hashing.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"

namespace tessera::playlists {
namespace {

using base::Hasher;

// The white space is written out rather than \s so that it is exactly the set of
// base::text::is_space (PCRE2's \s leaves out U+001C..U+001F, which every other text rule
// of the system counts as blanks).
const base::Regex& energy_re() {
  static const base::Regex re(
      "energy[\\t\\n\\x{0B}\\f\\r\\x{1C}-\\x{1F} \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}"
      "\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]*(\\d{1,2})",
      base::Regex::kIgnoreCase);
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
  return base::text::casefold(a) == base::text::casefold(b);
}

struct Neighbour {
  double score;
  const std::string* id;
  const Track* track;
  const PlaylistIds* held;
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

// Keeps `best` a heap whose front is the weakest of the best NEIGHBOURS seen so far.
void keep_best(std::vector<Neighbour>& best, const Neighbour& next) {
  if (best.size() < NEIGHBOURS) {
    best.push_back(next);
    std::push_heap(best.begin(), best.end(), ranks_before);
  } else if (ranks_before(next, best.front())) {
    std::pop_heap(best.begin(), best.end(), ranks_before);
    best.back() = next;
    std::push_heap(best.begin(), best.end(), ranks_before);
  }
}

// The vote of the neighbours kept by keep_best (a heap) for the targets holding them.
std::vector<Suggestion> credit(std::vector<Neighbour> best, const std::set<std::string>& targets,
                               const std::set<std::string>& already_in, std::optional<std::size_t> limite) {
  std::sort_heap(best.begin(), best.end(), ranks_before);
  std::erase_if(best, [](const Neighbour& n) { return !(n.score > 0.0); });

  std::vector<Credit> credits;  // in the order first credited
  for (const Neighbour& n : best) {
    const std::string& title = n.track->title;
    for (const std::string& pid : *n.held) {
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

// Full case folding; ASCII texts (nearly every genre and artist) skip the library call.
std::string folded(const std::string& s) {
  if (!is_ascii(s)) return base::text::casefold(s);
  std::string out = s;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// closeness(diff, spread) for the whole-number differences of energies and years, which
// repeat across a scan: worked out once per difference within kSpan, the same values.
class WholeCloseness {
 public:
  explicit WholeCloseness(double spread) : spread_(spread) {
    for (int d = -kSpan; d <= kSpan; ++d) table_[static_cast<std::size_t>(d + kSpan)] = closeness(d, spread);
  }
  double operator()(int diff) const {
    if (diff < -kSpan || diff > kSpan) return closeness(diff, spread_);
    return table_[static_cast<std::size_t>(diff + kSpan)];
  }

 private:
  static constexpr int kSpan = 256;
  double spread_;
  std::array<double, 2 * kSpan + 1> table_{};
};

const WholeCloseness& energy_closeness() {
  static const WholeCloseness table(ENERGY_SPREAD);
  return table;
}

const WholeCloseness& year_closeness() {
  static const WholeCloseness table(YEAR_SPREAD);
  return table;
}

const PlaylistIds& no_playlists() {
  static const PlaylistIds none;
  return none;
}

}  // namespace

int energy_from_comment(std::string_view comment) {
  const auto match = energy_re().search(comment);
  if (!match) return 0;
  // One or two decimal digits always parse.
  return static_cast<int>(base::text::parse_digits(match->str(1)).value_or(0));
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
    if (id == track.id) continue;
    const PlaylistIds* held = memberships.find(id);
    if (!in_any_target(held, targets)) continue;
    keep_best(best, Neighbour{similarity(track, candidate), &id, &candidate, held});
  }
  return credit(std::move(best), targets, already_in, limite);
}

// ---------------------------------------------------------------------------
// Prepared collection

PreparedLibrary::PreparedLibrary(const TrackMap& tracks, const MembershipMap& memberships,
                                 std::shared_ptr<const void> owner)
    : owner_(std::move(owner)) {
  // A collection names each genre and artist on many tracks: a text met before as written
  // takes its number again without being folded again.
  std::unordered_map<std::string_view, std::uint32_t> genre_as_written, artist_as_written;
  const auto number_text = [](std::unordered_map<std::string, std::uint32_t>& numbers,
                              std::unordered_map<std::string_view, std::uint32_t>& as_written, const std::string& text) {
    if (text.empty()) return std::uint32_t{0};
    if (const auto known = as_written.find(text); known != as_written.end()) return known->second;
    const auto next = static_cast<std::uint32_t>(numbers.size() + 1);
    const std::uint32_t number = numbers.emplace(folded(text), next).first->second;
    as_written.emplace(text, number);
    return number;
  };
  tracks_.reserve(tracks.size());
  memberships_.reserve(tracks.size());
  playlist_numbers_.reserve(tracks.size());
  genre_of_.reserve(tracks.size());
  artist_of_.reserve(tracks.size());
  position_.reserve(tracks.size());
  for (const auto& [id, track] : tracks) {
    position_.emplace(std::string_view(id), static_cast<std::uint32_t>(tracks_.size()));
    tracks_.push_back(&track);
    const PlaylistIds* held = memberships.find(id);
    memberships_.push_back(held);
    std::vector<std::uint32_t> numbers;
    if (held != nullptr) {
      numbers.reserve(held->size());
      for (const std::string& pid : *held) {
        const auto next = static_cast<std::uint32_t>(playlist_ids_.size());
        const auto [it, added] = playlist_number_.emplace(std::string_view(pid), next);
        if (added) playlist_ids_.push_back(pid);
        numbers.push_back(it->second);
      }
    }
    playlist_numbers_.push_back(std::move(numbers));
    genre_of_.push_back(number_text(genres_, genre_as_written, track.genre));
    artist_of_.push_back(number_text(artists_, artist_as_written, track.artist));
  }
}

const PlaylistIds& PreparedLibrary::memberships(std::size_t position) const {
  const PlaylistIds* held = memberships_[position];
  return held != nullptr ? *held : no_playlists();
}

std::optional<std::size_t> PreparedLibrary::position(std::string_view id) const {
  const auto it = position_.find(id);
  if (it == position_.end()) return std::nullopt;
  return it->second;
}

std::uint32_t PreparedLibrary::genre_number(const std::string& genre) const {
  if (genre.empty()) return 0;
  const auto it = genres_.find(folded(genre));
  return it != genres_.end() ? it->second : kUnknownText;
}

std::uint32_t PreparedLibrary::artist_number(const std::string& artist) const {
  if (artist.empty()) return 0;
  const auto it = artists_.find(folded(artist));
  return it != artists_.end() ? it->second : kUnknownText;
}

PreparedTargets::PreparedTargets(std::shared_ptr<const PreparedLibrary> library, std::set<std::string> targets)
    : library_(std::move(library)), targets_(std::move(targets)) {
  const PreparedLibrary& lib = *library_;
  is_target_.reserve(lib.playlist_ids_.size());
  for (const std::string& pid : lib.playlist_ids_) is_target_.push_back(targets_.count(pid) != 0 ? 1 : 0);
  in_target_.assign(lib.size(), 0);
  for (std::size_t pos = 0; pos < lib.size(); ++pos) {
    const auto& numbers = lib.playlist_numbers_[pos];
    if (std::none_of(numbers.begin(), numbers.end(), [&](std::uint32_t n) { return is_target_[n] != 0; })) continue;
    in_target_[pos] = 1;
    const Track& track = lib.track(pos);
    voters_.push_back(static_cast<std::uint32_t>(pos));
    bpm_.push_back(track.bpm);
    energy_.push_back(track.energy);
    year_.push_back(track.year);
    genre_.push_back(lib.genre_of_[pos]);
    artist_.push_back(lib.artist_of_[pos]);
  }
}

bool PreparedTargets::in_target(std::string_view id) const {
  const auto pos = library_->position(id);
  return pos && in_target(*pos);
}

std::vector<Suggestion> suggest(const Track& track, const PreparedTargets& prepared,
                                const std::set<std::string>& already_in, std::optional<std::size_t> limite) {
  const PreparedLibrary& lib = *prepared.library_;
  const std::uint32_t genre = lib.genre_number(track.genre);
  const std::uint32_t artist = lib.artist_number(track.artist);
  const auto own = lib.position(track.id);
  const auto self = own ? static_cast<std::uint32_t>(*own) : UINT32_MAX;
  const WholeCloseness& energy_close = energy_closeness();
  const WholeCloseness& year_close = year_closeness();

  constexpr double kBestOfTheRest = WEIGHTS.bpm + WEIGHTS.energy + WEIGHTS.year;
  constexpr double kMargin = 1e-9;
  std::vector<Neighbour> best;
  best.reserve(NEIGHBOURS + 1);
  const std::size_t count = prepared.voters_.size();
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint32_t pos = prepared.voters_[k];
    if (pos == self) continue;
    // The parts and their order of addition are those of `similarity`, so that the sums,
    // and the ties between them, are the same to the last bit.
    const bool same_genre = genre != 0 && prepared.genre_[k] == genre;
    const bool same_artist = artist != 0 && prepared.artist_[k] == artist;
    // Once the heap is full most tracks cannot enter even with every other part at its
    // best: they are passed over before anything else is worked out (the margin is far
    // above the rounding of the sums, so no track that could enter is passed over).
    if (best.size() == NEIGHBOURS && (same_genre ? WEIGHTS.genre : 0.0) + kBestOfTheRest +
                                             (same_artist ? WEIGHTS.artist : 0.0) + kMargin <
                                         best.front().score) {
      continue;
    }
    const double bpm = prepared.bpm_[k];
    const int energy = prepared.energy_[k];
    const int year = prepared.year_[k];
    const double energy_part = track.energy != 0 && energy != 0 ? WEIGHTS.energy * energy_close(track.energy - energy) : 0.0;
    const double year_part = track.year != 0 && year != 0 ? WEIGHTS.year * year_close(track.year - year) : 0.0;
    const bool has_bpm = track.bpm != 0.0 && bpm != 0.0;
    if (best.size() == NEIGHBOURS) {
      // The tempo's exponential is the dearest part: not for a track that cannot enter
      // even with a perfect tempo.
      const double bound = (same_genre ? WEIGHTS.genre : 0.0) + (has_bpm ? WEIGHTS.bpm : 0.0) + energy_part +
                           year_part + (same_artist ? WEIGHTS.artist : 0.0);
      if (bound + kMargin < best.front().score) continue;
    }
    double score = 0.0;
    if (same_genre) score += WEIGHTS.genre;
    if (has_bpm) score += WEIGHTS.bpm * closeness(tempo_distance(track.bpm, bpm), BPM_SPREAD);
    if (track.energy != 0 && energy != 0) score += energy_part;
    if (track.year != 0 && year != 0) score += year_part;
    if (same_artist) score += WEIGHTS.artist;
    if (best.size() == NEIGHBOURS && score < best.front().score) continue;  // cannot enter
    const Track& candidate = lib.track(pos);
    keep_best(best, Neighbour{score, &candidate.id, &candidate, &lib.memberships(pos)});
  }
  return credit(std::move(best), prepared.targets_, already_in, limite);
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
