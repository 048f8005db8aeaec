/*
 * Builds the proposal rows for one track. enrich_one makes sure there is an artist, calling
 * guess_name when the track brings none, then asks lookup_info and compares each requested field
 * with the track's own value. guess_name reads the title first, then the file's stem through the
 * cleaner, with titlecase tidying the artist found there. The state shared between threads is the
 * map of answers behind lookups(), which lets a repeated artist and title be answered without the
 * network. Guessed rows survive a miss and unreachable services.
 */
#include "tessera/online/enrich.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "base/regex.hpp"
#include "base/text.hpp"
#include "tessera/cleaner/cleaner.hpp"
#include "tessera/online/lookup.hpp"

namespace tessera::enrich {
namespace {

// Tried in this order, so an earlier entry wins even if a later one stands further left in the
// title. The blanks are part of each separator: a hyphen inside a name does not split it.
constexpr std::string_view kSeparators[] = {" - ", " – ", " — "};
constexpr std::string_view kPrefixSeparators[] = {", ", " - ", " – ", ":"};
// In code points and exclusive: 60 or more before a comma are not taken for an artist.
constexpr std::size_t kMaxArtistPrefix = 60;

const base::Regex& audio_suffix_re() {
  static const base::Regex re("\\.(mp3|wav|aiff?|flac|m4a|ogg|opus)$", base::Regex::kIgnoreCase);
  return re;
}

// A key that is present with an empty optional is a remembered miss; an absent key has not been
// answered yet.
struct Cache {
  std::mutex lock;
  std::map<std::pair<std::string, std::string>, std::optional<TrackInfo>> answers;
};
Cache& lookups() {
  static Cache cache;
  return cache;
}

// Goes by Unicode category (upper-case or title-case letter), so accented and non-Latin capitals
// count too.
bool has_capital(std::string_view word) {
  for (char32_t cp : base::text::to_u32(word)) {
    const auto category = base::text::category(cp);
    if (category == "Lu" || category == "Lt") return true;
  }
  return false;
}

// The text after the first `count` code points, trimmed.
std::string after_code_points(std::string_view s, std::size_t count) {
  // The byte size of those first code points is the offset, so the cut cannot fall inside a UTF-8
  // sequence.
  return base::text::strip(std::string_view(s).substr(base::text::first_code_points(s, count).size()));
}

bool is_year(std::string_view field) { return field == "year"; }

// The whole number a text of ASCII digits forms; 0 for any other text (or one too long).
std::int64_t online_digits(std::string_view s) {
  // Eighteen digits stay below 10^18, which fits a signed 64-bit integer, so the loop cannot
  // overflow.
  if (s.empty() || s.size() > 18) return 0;
  std::int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

World real_world() {
  return World{[](const std::string& artist, const std::string& title) { return lookup::find_info(artist, title); }};
}

std::optional<TrackInfo> lookup_info(const std::string& artist, const std::string& title, const World& world) {
  // The key holds only the folded names, not the world: an answer obtained through one World is
  // also returned to callers that pass another.
  auto key = std::make_pair(base::text::casefold(artist), base::text::casefold(title));
  auto& cache = lookups();
  {
    std::lock_guard guard(cache.lock);
    const auto found = cache.answers.find(key);
    if (found != cache.answers.end()) return found->second;
  }
  auto answer = world.find_info(artist, title);  // no lock while asking online
  std::lock_guard guard(cache.lock);
  cache.answers[key] = std::move(answer);
  // The copy to return is made while the guard still holds the lock; a reference handed out
  // instead could be read during another thread's write.
  return cache.answers[key];
}

// "daft  punk" gives "Daft Punk", while "deadMau5" stays as it is because it already has a
// capital. Working on code points lets an accented first letter be raised whole.
std::string titlecase(std::string_view text) {
  std::string out;
  const std::u32string code_points = base::text::to_u32(text);
  std::size_t i = 0;
  while (i < code_points.size()) {
    while (i < code_points.size() && base::text::is_space(code_points[i])) ++i;
    std::size_t j = i;
    while (j < code_points.size() && !base::text::is_space(code_points[j])) ++j;
    // Reached with an empty word only when white space ends the text; leaving here keeps a
    // trailing blank out of the result.
    if (j == i) break;
    const std::string word = base::text::to_utf8(std::u32string_view(code_points).substr(i, j - i));
    if (!out.empty()) out += ' ';
    if (has_capital(word)) {
      out += word;
    } else {
      out += base::text::upper(base::text::to_utf8(code_points[i]));
      out += base::text::to_utf8(std::u32string_view(code_points).substr(i + 1, j - i - 1));
    }
    i = j;
  }
  return out;
}

// Three steps, the first that fits wins: a separator in the title, the artist from the file's stem
// with that name cut off the front of the title, and last the stem's artist with the title as
// cleaned.
std::pair<std::string, std::string> guess_name(std::string_view title, std::string_view path) {
  const std::string clean = base::text::strip(audio_suffix_re().replace_all(title, ""));
  for (auto separator : kSeparators) {
    // Cuts at the first occurrence: "A - B - C" gives "A" and "B - C". If either side is empty the
    // next separator is tried.
    const auto at = clean.find(separator);
    if (at == std::string::npos) continue;
    std::string left = base::text::strip(std::string_view(clean).substr(0, at));
    std::string right = base::text::strip(std::string_view(clean).substr(at + separator.size()));
    if (!left.empty() && !right.empty()) return {left, right};
  }
  const std::string stem = path.empty() ? std::string() : std::filesystem::path(path).stem().string();
  std::string found_artist;
  if (!stem.empty()) found_artist = cleaner::propose("", "", stem).artist;
  const std::string artist = found_artist.empty() ? std::string() : titlecase(found_artist);
  if (artist.empty()) return {"", clean};

  const std::string lowered = base::text::lower(clean);
  // Two spellings are tried because titlecase collapses white space runs, so a title that repeats
  // the file's wider spacing matches only the raw form. With the artist "Daft Punk", the title
  // "Daft Punk: Aerodynamic" begins with "daft punk:" once lowered and leaves "Aerodynamic".
  for (const std::string& prefix : {base::text::lower(artist), base::text::lower(found_artist)}) {
    if (prefix.empty()) continue;
    for (auto separator : kPrefixSeparators) {
      const std::string head = prefix + std::string(separator);
      // The length is counted in code points since lower-casing can change how many bytes a letter
      // takes.
      if (lowered.rfind(head, 0) == 0) return {artist, after_code_points(clean, base::text::length(head))};
    }
  }
  // No known prefix matched, so a short text before the first comma is taken as another spelling
  // of the artist and dropped, the file's artist being kept. A closing parenthesis before the
  // comma suggests a title such as "Song (Remix), Part 2", which stays whole.
  const auto comma = clean.find(", ");
  if (comma != std::string::npos) {
    const std::string_view first = std::string_view(clean).substr(0, comma);
    const std::string first_trimmed = base::text::strip(first);
    if (!first_trimmed.empty() && base::text::length(first) < kMaxArtistPrefix && first_trimmed.back() != ')') {
      return {artist, base::text::strip(std::string_view(clean).substr(comma + 2))};
    }
  }
  return {artist, clean};
}

Result enrich_one(const EnrichmentTrack& track, const std::vector<std::string>& fields, bool only_empty, bool strict,
                  const World& world) {
  // Names are checked before any guess or request, so an unknown field costs no lookup and the
  // later branches can treat whatever is left as the album.
  for (const auto& field : fields) {
    if (std::find(std::begin(ENRICH_FIELDS), std::end(ENRICH_FIELDS), field) == std::end(ENRICH_FIELDS))
      throw std::invalid_argument("champ inconnu : " + field);
  }
  std::vector<ProposalRow> rows;
  std::string artist = track.artist;
  std::string title = track.title;
  if (artist.empty()) {
    std::tie(artist, title) = guess_name(track.title, track.path);
    const std::string probable(lookup::PROBABLE);
    if (!artist.empty()) {
      rows.push_back({"artist", std::string(), artist, std::string(kGuessedSource), probable, "", true});
      // Also true when guess_name merely dropped an audio ending or outer blanks.
      if (title != track.title)
        rows.push_back({"title", track.title, title, std::string(kGuessedSource), probable, "", true});
    }
  }
  if (artist.empty() || title.empty()) return Result{track.id, false, std::string(kNoArtist)};

  std::optional<TrackInfo> info;
  try {
    // Only ServicesUnreachable is handled here; other exceptions of the lookup pass to the caller.
    info = lookup_info(artist, title, world);
  } catch (const lookup::ServicesUnreachable& unreachable) {
    // The guessed names are facts of our own: they stay proposed whatever the network does.
    if (!rows.empty()) return Result{track.id, true, "", "", "", rows};
    return Result{track.id, false, unreachable.what()};
  }
  if (!info) {
    if (!rows.empty()) return Result{track.id, true, "", "", "", rows};
    return Result{track.id, false, std::string(kNotFound)};
  }
  for (const auto& field : fields) {
    Value found, current;
    bool empty_found = false, empty_current = false;
    if (is_year(field)) {
      // A year that is not plain digits, or is all zeros, becomes 0 and is then skipped as empty.
      const std::int64_t year = online_digits(info->year);
      found = year;
      current = track.year;
      empty_found = year == 0;
      empty_current = track.year == 0;
    } else {
      const std::string& value = field == "genre" ? info->genre : field == "label" ? info->label : info->album;
      const std::string& mine = field == "genre" ? track.genre : field == "label" ? track.label : track.album;
      found = value;
      current = mine;
      empty_found = value.empty();
      empty_current = mine.empty();
    }
    // Both sides hold the same variant alternative, so years compare as numbers and texts exactly,
    // letter case included.
    if (empty_found || found == current || (only_empty && !empty_current)) continue;
    std::string confidence, source, detail;
    if (is_year(field)) {
      confidence = info->year_confidence;
      source = info->year_source;
      // Joins what each source said, for example "Discogs 1998 · Traxsource 2001", so differing
      // years can be weighed by eye.
      for (const auto& [year, name] : info->year_sources) {
        if (!detail.empty()) detail += " · ";
        detail += name + " " + year;
      }
      if (info->year_sources.empty()) detail = info->year_source;
    } else if (field == "genre") {
      confidence = info->genre_confidence;
      source = info->source;
    } else {
      confidence = lookup::PROBABLE;
      source = info->source;
    }
    if (strict && confidence == lookup::APPROXIMATE) continue;
    // A sure value comes ticked for any field; a probable one comes ticked too, unless it is a
    // year, which the user must then tick by hand.
    const bool checked = confidence == lookup::SURE || (confidence == lookup::PROBABLE && !is_year(field));
    rows.push_back({field, current, found, source, confidence, detail, checked});
  }
  // Reached with no rows as well: the track was found but had nothing new to offer. The year's
  // source stands in when the lookup names no general one.
  return Result{track.id, true, "", info->source.empty() ? info->year_source : info->source, info->url, rows};
}

}  // namespace tessera::enrich
