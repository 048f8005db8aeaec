// Whether a text found online names a track of the collection: the online place record
// Source, the normalised words of artist and title texts, the version a title names, the
// main artist of a credit, the query sent to search services, and the score of one online
// candidate against a track.
// Callers: the searches and the source finder (searches.hpp), the release lookups
// (lookup.hpp, catalogs.hpp), and the features that match tracks found online (listening
// identification, mix analysis, duplicates, owned tracks).
// Thread-safety: a Source is a value; every function is pure over patterns compiled once,
// callable from any thread at the same time.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "tessera/cleaner/remix.hpp"

namespace tessera::sources {

// One online place where a track can be heard or bought.
struct Source {
  std::string provider;  // "beatport", "soundcloud", "deezer", "apple"...
  std::string title;
  std::string artist;
  std::string url;
  std::string preview_url{};  // empty when the service gives none
  std::int64_t duration = 0;  // whole seconds; 0 when unknown
  double score = 0.0;         // 0.0 to 1.0, see score_candidate
  bool playable = true;

  auto operator<=>(const Source&) const = default;
};

// The lowest candidate score callers accept (a score equal to it passes).
inline constexpr double MIN_SCORE = 0.6;
// The longest candidate accepted, in seconds.
inline constexpr std::int64_t MAX_TRACK_SECONDS = 900;

// A set of normalised words: lower case, accents and other combining marks removed.
using WordSet = std::set<std::string>;

// The words of a text: NFKD, combining marks dropped, lower-cased, runs of letters and
// digits (the underscore and every other character separate words).
WordSet words(std::string_view text);

// The words that name the version of a title (its version labels less the original,
// extended and radio fillers); empty for a title that names no particular version.
WordSet version_signature(std::string_view title);

// True when both titles name the same version (equal signatures).
bool same_version(std::string_view first_title, std::string_view second_title);

// The title without its version label, bracketed parts and featuring tail, trimmed.
std::string base_title(std::string_view title);

// The words of base_title.
WordSet base_title_words(std::string_view title);
// The same, for a caller that holds `version`, remix::parse_remix(title), already.
WordSet base_title_words(std::string_view title, const remix::RemixInfo& version);

// The first artist of a credit (split at the first ",", "&", " feat", " ft", " x ",
// " vs"), trimmed; empty for an empty credit.
std::string main_artist(std::string_view artist);

// The query sent to search services: main artist, base title and, when the title names a
// particular version, its version label, joined by single blanks.
std::string search_query(std::string_view artist, std::string_view title);

// How well `candidate` (its title, artist and duration) names the track (artist, title):
// 0.0 when a gate refuses it (too long, another version, a missing title word, an altered
// form, no artist word for a plain version, an unexplained word outside brackets), else
// 0.6 + 0.4 x the artist match less 0.08 per unexplained bracketed word (at most 0.4),
// rounded to three decimals. Never throws.
double score_candidate(std::string_view artist, std::string_view title, const Source& candidate);

}  // namespace tessera::sources
