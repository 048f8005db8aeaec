/*
 * Decides how well a store's candidate matches a wanted track, and builds the query sent to the
 * stores. Titles and artists are reduced to sets of normalised words, so order, case, accents and
 * punctuation do not count. score_candidate first rejects candidates on version, title and
 * unexpected words, then weighs the artist match against a penalty for extra words. The word sets,
 * signatures and base titles it compares come from the smaller functions above it, which keep no
 * state beyond constant tables.
 */
#include "tessera/online/sources.hpp"

#include <algorithm>
#include <array>

#include "base/regex.hpp"
#include "base/rounding.hpp"
#include "base/text.hpp"
#include "tessera/cleaner/remix.hpp"

namespace tessera::sources {
namespace {

const base::Regex& word_re() {
  static const base::Regex re("[^\\W_]+");
  return re;
}
// Only ever applied to lower-cased text, so no flag.
const base::Regex& version_filler_phrases_re() {
  static const base::Regex re("\\b(original mix|extended mix|extended version|radio edit|radio mix)\\b");
  return re;
}
// Runs from an opening bracket to the first closing one of either kind, so nested brackets are not
// matched as pairs.
const base::Regex& any_bracket_re() {
  static const base::Regex re("[\\(\\[][^\\)\\]]*[\\)\\]]");
  return re;
}
const base::Regex& feat_tail_re() {
  static const base::Regex re("\\s(?:feat|ft|featuring)\\.?\\s.*$", base::Regex::kIgnoreCase);
  return re;
}
// " x " needs its spaces, so a name that merely contains the letter is not cut.
const base::Regex& artist_split_re() {
  static const base::Regex re(",|&| feat\\.?\\s| ft\\.?\\s| x | vs\\.? ", base::Regex::kIgnoreCase);
  return re;
}
// Needs white space after the dash: "Artist - Title" is split, "lo-fi" is not.
const base::Regex& credit_separator_re() {
  static const base::Regex re("\\s*[-–—]\\s+");
  return re;
}
const base::Regex& feat_bracket_re() {
  static const base::Regex re("[\\(\\[]\\s*(?:feat|ft|featuring|with)\\b[^\\)\\]]*[\\)\\]]", base::Regex::kIgnoreCase);
  return re;
}

// version_signature drops these words wherever they stand, but the generic ones only when nothing
// else is left.
constexpr std::array<std::string_view, 3> kVersionFillerWords{"extended", "original", "radio"};
constexpr std::array<std::string_view, 3> kGenericVersionWords{"edit", "mix", "version"};

constexpr double kTitleWeight = 0.6;
constexpr double kArtistWeight = 0.4;
constexpr double kExtraWordPenalty = 0.08;
constexpr double kMaxExtraPenalty = 0.4;

const WordSet& altered_version_words() {
  static const WordSet set{"8d",      "acapella", "acoustic", "bootleg",   "cover",  "dub",    "flip",
                           "instrumental", "karaoke", "live", "mashup", "nightcore", "refix", "remake",
                           "remix",   "reverb",   "rework",   "slowed",    "sped",   "vip"};
  return set;
}

const WordSet& stopwords() {
  static const WordSet set{"a",       "and",       "audio",  "beatport", "clip",       "dl",     "download", "feat",
                           "featuring", "free",    "ft",     "hq",       "itunes",     "now",    "official", "on",
                           "out",     "premiere",  "preview", "remaster", "remastered", "snippet", "soundcloud",
                           "spotify", "the",       "video",  "vs",       "with",       "x",      "youtube"};
  return set;
}

bool contains(const WordSet& set, std::string_view word) { return set.find(std::string(word)) != set.end(); }

// The words of a plain ASCII text, as words() finds them: its normal forms change nothing
// and its word characters other than "_" are the letters and the digits.
WordSet ascii_words(std::string_view text) {
  WordSet out;
  std::string word;
  for (const char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      word += c;
    } else if (c >= 'A' && c <= 'Z') {
      word += static_cast<char>(c - 'A' + 'a');
    } else if (!word.empty()) {
      out.insert(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.insert(std::move(word));
  return out;
}

}  // namespace

WordSet words(std::string_view text) {
  WordSet out;
  if (text.empty()) return out;
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return ascii_words(text);
  }
  // Decomposing and then dropping the combining marks removes accents, so "Café" and "Cafe" give
  // the same word.
  std::u32string kept;
  for (char32_t cp : base::text::to_u32(base::text::nfkd(text))) {
    if (base::text::combining_class(cp) == 0) kept.push_back(cp);
  }
  const std::string lowered = base::text::lower(base::text::to_utf8(kept));
  for (const auto& match : word_re().find_all(lowered)) out.insert(match.str());
  return out;
}

// The words that set a version apart, empty for the plain track. For a label "Original Mix" the
// phrase is removed and nothing stays; "Extended Club Mix" loses "extended" and keeps club and
// mix, since club is not generic.
WordSet version_signature(std::string_view title) {
  WordSet signature;
  for (const auto& label : remix::version_labels(title)) {
    const std::string cleared = version_filler_phrases_re().replace_all(base::text::lower(label), " ");
    signature.merge(words(cleared));
  }
  for (auto filler : kVersionFillerWords) signature.erase(std::string(filler));
  const bool only_generic = std::all_of(signature.begin(), signature.end(), [](const std::string& word) {
    return std::find(kGenericVersionWords.begin(), kGenericVersionWords.end(), word) != kGenericVersionWords.end();
  });
  if (only_generic) signature.clear();
  return signature;
}

bool same_version(std::string_view first_title, std::string_view second_title) {
  return version_signature(first_title) == version_signature(second_title);
}

namespace {

// Brackets go before the featuring tail, whose pattern runs to the end of the text. When the
// parsed base title is empty, the whole title is used instead.
std::string base_title_of(std::string_view title, const remix::RemixInfo& version) {
  std::string base = version.base_title;
  if (base.empty()) base = std::string(title);
  base = any_bracket_re().replace_all(base, " ");
  if (auto tail = feat_tail_re().search(base)) base.erase(tail->begin(), tail->end() - tail->begin());
  return base::text::strip(base);
}

}  // namespace

std::string base_title(std::string_view title) { return base_title_of(title, remix::parse_remix(title)); }

WordSet base_title_words(std::string_view title) { return words(base_title(title)); }

// Takes a title already parsed, to save a second parse_remix.
WordSet base_title_words(std::string_view title, const remix::RemixInfo& version) {
  return words(base_title_of(title, version));
}

std::string main_artist(std::string_view artist) {
  if (artist.empty()) return {};
  const auto split = artist_split_re().search(artist);
  return base::text::strip(split ? artist.substr(0, split->begin()) : artist);
}

std::string search_query(std::string_view artist, std::string_view title) {
  std::string label;
  // The label joins the query only for a real version; "Original Mix" would only narrow the
  // search.
  if (!version_signature(title).empty()) label = remix::parse_remix(title).remix_label;
  std::string query;
  for (const std::string& part : {main_artist(artist), base_title(title), label}) {
    if (part.empty()) continue;
    if (!query.empty()) query += ' ';
    query += part;
  }
  return query;
}

// Returns 0.0 as soon as one test fails, otherwise a score between 0.2 and 1.0. With half of the
// artist words found and two extra words it is 0.6 + 0.4 x 0.5 - 0.16 = 0.64.
double score_candidate(std::string_view artist, std::string_view title, const Source& candidate) {
  if (candidate.duration > MAX_TRACK_SECONDS) return 0.0;

  const WordSet wanted_version = version_signature(title);
  if (wanted_version != version_signature(candidate.title)) return 0.0;

  const WordSet title_words = base_title_words(title);
  const WordSet candidate_title_words = words(candidate.title);
  if (title_words.empty()) return 0.0;
  for (const auto& word : title_words) {
    if (!contains(candidate_title_words, word)) return 0.0;
  }

  const WordSet searched_title_words = words(title);
  // Catches words such as "karaoke" or "slowed" anywhere in the candidate's title, even where no
  // version label was recognised.
  for (const auto& word : candidate_title_words) {
    if (contains(altered_version_words(), word) && !contains(searched_title_words, word)) return 0.0;
  }

  // Title and artist words together, because an upload may name the artist only in its title.
  WordSet candidate_words = candidate_title_words;
  candidate_words.merge(words(candidate.artist));

  const WordSet artist_words = words(main_artist(artist));
  double artist_ratio = 0.0;
  if (!artist_words.empty()) {
    const auto found = std::count_if(artist_words.begin(), artist_words.end(),
                                     [&](const std::string& word) { return contains(candidate_words, word); });
    artist_ratio = static_cast<double>(found) / static_cast<double>(artist_words.size());
  }
  // With no artist word found, only a matching, non-empty version signature keeps the candidate
  // alive.
  if (artist_ratio == 0.0 && wanted_version.empty()) return 0.0;

  // Uses the full artist credit, not just the main artist, so the names of guests are not counted
  // as extra words.
  WordSet expected = searched_title_words;
  expected.merge(words(artist));
  expected.insert(stopwords().begin(), stopwords().end());
  expected.insert(kVersionFillerWords.begin(), kVersionFillerWords.end());
  expected.insert(kGenericVersionWords.begin(), kGenericVersionWords.end());

  std::string_view credited_title = candidate.title;
  // Skips what precedes the first separator, so an artist or label named in front of the title is
  // not judged as part of it.
  if (auto separator = credit_separator_re().search(candidate.title)) credited_title.remove_prefix(separator->end());

  // Outside brackets one unexpected word is enough to reject: it suggests another track.
  for (const auto& word : words(any_bracket_re().replace_all(credited_title, " "))) {
    if (!contains(expected, word)) return 0.0;
  }

  std::size_t extras = 0;
  // Featuring credits in brackets are removed first and cost nothing. Other unexpected words cost
  // 0.08 each, and from the fifth on the penalty stays at 0.4.
  for (const auto& word : words(feat_bracket_re().replace_all(credited_title, " "))) {
    if (!contains(expected, word)) ++extras;
  }
  const double penalty = std::min(kMaxExtraPenalty, kExtraWordPenalty * static_cast<double>(extras));
  return std::max(0.0, base::round_half_even(kTitleWeight + kArtistWeight * artist_ratio - penalty, 3));
}

}  // namespace tessera::sources
