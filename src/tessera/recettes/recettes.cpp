/*
 * Turns a correction request into new text for one field of a track. A request body passes through
 * read_request, which parses it, then regle, which checks recipe, field and parameters and returns
 * a Rule, while selection resolves the request's scope into track ids. modifier then computes the
 * new text of a single value from the parts of that Rule; it checks nothing itself, so regle has
 * to come first. Refusals are thrown as InvalidValue with a French message. The recipe table
 * behind RECETTES drives the validation, the dispatch by id and the description that
 * catalogue_json returns, and nothing here writes to the catalogue.
 */
#include "tessera/recettes/recettes.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_set>

#include "tessera/cleaner/cleaner.hpp"
#include "base/blanks.hpp"
#include "base/jsontext.hpp"
#include "base/text.hpp"

namespace tessera::recettes {
namespace {

// One text covers each way read_request can refuse a body: wrong content type, too deep nesting,
// bad JSON, or a root that is not an object.
constexpr std::string_view kUnreadableRequest = "La demande de correction est illisible.";
constexpr std::string_view kIncompatible = "Choisis une recette et un champ compatibles.";
constexpr std::string_view kUnknownParameters = "Paramètres de recette inconnus.";
constexpr std::string_view kUnknownCaseMode = "Choisis une casse proposée.";
constexpr std::string_view kEmptyGenre = "Indique le genre retenu.";
// Used when a body names no scope at all as well as when it names several.
constexpr std::string_view kAmbiguousScope = "Choisis la sélection, une playlist ou toute la collection.";
// Shared by three refusals in selection: a list that is not an array, one that is too long, and an
// id the catalogue does not hold.
constexpr std::string_view kTrackUnavailable =
    "La sélection comporte un morceau indisponible. Actualise la collection.";
constexpr std::string_view kPlaylistUnavailable = "Cette playlist est indisponible.";
constexpr std::string_view kBadCollection = "Choisis la collection à parcourir.";

// Seuil above which an application needs the user's confirmation (rbops::LARGE_BATCH).
constexpr std::int64_t kConfirmationThreshold = 20;

// Unconditional full case mappings that are not one code point to one (Unicode's
// SpecialCasing, without the language- and context-dependent rows): code point, lower,
// title, upper.
struct SpecialCase {
  char32_t cp;
  // The views point at string literals, which live as long as the program, so a row can be used
  // without copying its text.
  std::u32string_view lower;
  std::u32string_view title;
  std::u32string_view upper;
};
// The rows are not sorted by code point, so a binary search would miss entries. Some capitals have
// a row of their own because their upper form is two code points: U+1F88 becomes U+1F08 U+0399.
// The eight-digit escapes have a fixed length, so neighbouring code points cannot run together.
constexpr SpecialCase kSpecialCases[] = {
    {0x00DF, U"\U000000DF", U"\U00000053\U00000073", U"\U00000053\U00000053"},
    {0x0130, U"\U00000069\U00000307", U"\U00000130", U"\U00000130"},
    {0xFB00, U"\U0000FB00", U"\U00000046\U00000066", U"\U00000046\U00000046"},
    {0xFB01, U"\U0000FB01", U"\U00000046\U00000069", U"\U00000046\U00000049"},
    {0xFB02, U"\U0000FB02", U"\U00000046\U0000006C", U"\U00000046\U0000004C"},
    {0xFB03, U"\U0000FB03", U"\U00000046\U00000066\U00000069", U"\U00000046\U00000046\U00000049"},
    {0xFB04, U"\U0000FB04", U"\U00000046\U00000066\U0000006C", U"\U00000046\U00000046\U0000004C"},
    {0xFB05, U"\U0000FB05", U"\U00000053\U00000074", U"\U00000053\U00000054"},
    {0xFB06, U"\U0000FB06", U"\U00000053\U00000074", U"\U00000053\U00000054"},
    {0x0587, U"\U00000587", U"\U00000535\U00000582", U"\U00000535\U00000552"},
    {0xFB13, U"\U0000FB13", U"\U00000544\U00000576", U"\U00000544\U00000546"},
    {0xFB14, U"\U0000FB14", U"\U00000544\U00000565", U"\U00000544\U00000535"},
    {0xFB15, U"\U0000FB15", U"\U00000544\U0000056B", U"\U00000544\U0000053B"},
    {0xFB16, U"\U0000FB16", U"\U0000054E\U00000576", U"\U0000054E\U00000546"},
    {0xFB17, U"\U0000FB17", U"\U00000544\U0000056D", U"\U00000544\U0000053D"},
    {0x0149, U"\U00000149", U"\U000002BC\U0000004E", U"\U000002BC\U0000004E"},
    {0x0390, U"\U00000390", U"\U00000399\U00000308\U00000301", U"\U00000399\U00000308\U00000301"},
    {0x03B0, U"\U000003B0", U"\U000003A5\U00000308\U00000301", U"\U000003A5\U00000308\U00000301"},
    {0x01F0, U"\U000001F0", U"\U0000004A\U0000030C", U"\U0000004A\U0000030C"},
    {0x1E96, U"\U00001E96", U"\U00000048\U00000331", U"\U00000048\U00000331"},
    {0x1E97, U"\U00001E97", U"\U00000054\U00000308", U"\U00000054\U00000308"},
    {0x1E98, U"\U00001E98", U"\U00000057\U0000030A", U"\U00000057\U0000030A"},
    {0x1E99, U"\U00001E99", U"\U00000059\U0000030A", U"\U00000059\U0000030A"},
    {0x1E9A, U"\U00001E9A", U"\U00000041\U000002BE", U"\U00000041\U000002BE"},
    {0x1F50, U"\U00001F50", U"\U000003A5\U00000313", U"\U000003A5\U00000313"},
    {0x1F52, U"\U00001F52", U"\U000003A5\U00000313\U00000300", U"\U000003A5\U00000313\U00000300"},
    {0x1F54, U"\U00001F54", U"\U000003A5\U00000313\U00000301", U"\U000003A5\U00000313\U00000301"},
    {0x1F56, U"\U00001F56", U"\U000003A5\U00000313\U00000342", U"\U000003A5\U00000313\U00000342"},
    {0x1FB6, U"\U00001FB6", U"\U00000391\U00000342", U"\U00000391\U00000342"},
    {0x1FC6, U"\U00001FC6", U"\U00000397\U00000342", U"\U00000397\U00000342"},
    {0x1FD2, U"\U00001FD2", U"\U00000399\U00000308\U00000300", U"\U00000399\U00000308\U00000300"},
    {0x1FD3, U"\U00001FD3", U"\U00000399\U00000308\U00000301", U"\U00000399\U00000308\U00000301"},
    {0x1FD6, U"\U00001FD6", U"\U00000399\U00000342", U"\U00000399\U00000342"},
    {0x1FD7, U"\U00001FD7", U"\U00000399\U00000308\U00000342", U"\U00000399\U00000308\U00000342"},
    {0x1FE2, U"\U00001FE2", U"\U000003A5\U00000308\U00000300", U"\U000003A5\U00000308\U00000300"},
    {0x1FE3, U"\U00001FE3", U"\U000003A5\U00000308\U00000301", U"\U000003A5\U00000308\U00000301"},
    {0x1FE4, U"\U00001FE4", U"\U000003A1\U00000313", U"\U000003A1\U00000313"},
    {0x1FE6, U"\U00001FE6", U"\U000003A5\U00000342", U"\U000003A5\U00000342"},
    {0x1FE7, U"\U00001FE7", U"\U000003A5\U00000308\U00000342", U"\U000003A5\U00000308\U00000342"},
    {0x1FF6, U"\U00001FF6", U"\U000003A9\U00000342", U"\U000003A9\U00000342"},
    {0x1F80, U"\U00001F80", U"\U00001F88", U"\U00001F08\U00000399"},
    {0x1F81, U"\U00001F81", U"\U00001F89", U"\U00001F09\U00000399"},
    {0x1F82, U"\U00001F82", U"\U00001F8A", U"\U00001F0A\U00000399"},
    {0x1F83, U"\U00001F83", U"\U00001F8B", U"\U00001F0B\U00000399"},
    {0x1F84, U"\U00001F84", U"\U00001F8C", U"\U00001F0C\U00000399"},
    {0x1F85, U"\U00001F85", U"\U00001F8D", U"\U00001F0D\U00000399"},
    {0x1F86, U"\U00001F86", U"\U00001F8E", U"\U00001F0E\U00000399"},
    {0x1F87, U"\U00001F87", U"\U00001F8F", U"\U00001F0F\U00000399"},
    {0x1F88, U"\U00001F80", U"\U00001F88", U"\U00001F08\U00000399"},
    {0x1F89, U"\U00001F81", U"\U00001F89", U"\U00001F09\U00000399"},
    {0x1F8A, U"\U00001F82", U"\U00001F8A", U"\U00001F0A\U00000399"},
    {0x1F8B, U"\U00001F83", U"\U00001F8B", U"\U00001F0B\U00000399"},
    {0x1F8C, U"\U00001F84", U"\U00001F8C", U"\U00001F0C\U00000399"},
    {0x1F8D, U"\U00001F85", U"\U00001F8D", U"\U00001F0D\U00000399"},
    {0x1F8E, U"\U00001F86", U"\U00001F8E", U"\U00001F0E\U00000399"},
    {0x1F8F, U"\U00001F87", U"\U00001F8F", U"\U00001F0F\U00000399"},
    {0x1F90, U"\U00001F90", U"\U00001F98", U"\U00001F28\U00000399"},
    {0x1F91, U"\U00001F91", U"\U00001F99", U"\U00001F29\U00000399"},
    {0x1F92, U"\U00001F92", U"\U00001F9A", U"\U00001F2A\U00000399"},
    {0x1F93, U"\U00001F93", U"\U00001F9B", U"\U00001F2B\U00000399"},
    {0x1F94, U"\U00001F94", U"\U00001F9C", U"\U00001F2C\U00000399"},
    {0x1F95, U"\U00001F95", U"\U00001F9D", U"\U00001F2D\U00000399"},
    {0x1F96, U"\U00001F96", U"\U00001F9E", U"\U00001F2E\U00000399"},
    {0x1F97, U"\U00001F97", U"\U00001F9F", U"\U00001F2F\U00000399"},
    {0x1F98, U"\U00001F90", U"\U00001F98", U"\U00001F28\U00000399"},
    {0x1F99, U"\U00001F91", U"\U00001F99", U"\U00001F29\U00000399"},
    {0x1F9A, U"\U00001F92", U"\U00001F9A", U"\U00001F2A\U00000399"},
    {0x1F9B, U"\U00001F93", U"\U00001F9B", U"\U00001F2B\U00000399"},
    {0x1F9C, U"\U00001F94", U"\U00001F9C", U"\U00001F2C\U00000399"},
    {0x1F9D, U"\U00001F95", U"\U00001F9D", U"\U00001F2D\U00000399"},
    {0x1F9E, U"\U00001F96", U"\U00001F9E", U"\U00001F2E\U00000399"},
    {0x1F9F, U"\U00001F97", U"\U00001F9F", U"\U00001F2F\U00000399"},
    {0x1FA0, U"\U00001FA0", U"\U00001FA8", U"\U00001F68\U00000399"},
    {0x1FA1, U"\U00001FA1", U"\U00001FA9", U"\U00001F69\U00000399"},
    {0x1FA2, U"\U00001FA2", U"\U00001FAA", U"\U00001F6A\U00000399"},
    {0x1FA3, U"\U00001FA3", U"\U00001FAB", U"\U00001F6B\U00000399"},
    {0x1FA4, U"\U00001FA4", U"\U00001FAC", U"\U00001F6C\U00000399"},
    {0x1FA5, U"\U00001FA5", U"\U00001FAD", U"\U00001F6D\U00000399"},
    {0x1FA6, U"\U00001FA6", U"\U00001FAE", U"\U00001F6E\U00000399"},
    {0x1FA7, U"\U00001FA7", U"\U00001FAF", U"\U00001F6F\U00000399"},
    {0x1FA8, U"\U00001FA0", U"\U00001FA8", U"\U00001F68\U00000399"},
    {0x1FA9, U"\U00001FA1", U"\U00001FA9", U"\U00001F69\U00000399"},
    {0x1FAA, U"\U00001FA2", U"\U00001FAA", U"\U00001F6A\U00000399"},
    {0x1FAB, U"\U00001FA3", U"\U00001FAB", U"\U00001F6B\U00000399"},
    {0x1FAC, U"\U00001FA4", U"\U00001FAC", U"\U00001F6C\U00000399"},
    {0x1FAD, U"\U00001FA5", U"\U00001FAD", U"\U00001F6D\U00000399"},
    {0x1FAE, U"\U00001FA6", U"\U00001FAE", U"\U00001F6E\U00000399"},
    {0x1FAF, U"\U00001FA7", U"\U00001FAF", U"\U00001F6F\U00000399"},
    {0x1FB3, U"\U00001FB3", U"\U00001FBC", U"\U00000391\U00000399"},
    {0x1FBC, U"\U00001FB3", U"\U00001FBC", U"\U00000391\U00000399"},
    {0x1FC3, U"\U00001FC3", U"\U00001FCC", U"\U00000397\U00000399"},
    {0x1FCC, U"\U00001FC3", U"\U00001FCC", U"\U00000397\U00000399"},
    {0x1FF3, U"\U00001FF3", U"\U00001FFC", U"\U000003A9\U00000399"},
    {0x1FFC, U"\U00001FF3", U"\U00001FFC", U"\U000003A9\U00000399"},
    {0x1FB2, U"\U00001FB2", U"\U00001FBA\U00000345", U"\U00001FBA\U00000399"},
    {0x1FB4, U"\U00001FB4", U"\U00000386\U00000345", U"\U00000386\U00000399"},
    {0x1FC2, U"\U00001FC2", U"\U00001FCA\U00000345", U"\U00001FCA\U00000399"},
    {0x1FC4, U"\U00001FC4", U"\U00000389\U00000345", U"\U00000389\U00000399"},
    {0x1FF2, U"\U00001FF2", U"\U00001FFA\U00000345", U"\U00001FFA\U00000399"},
    {0x1FF4, U"\U00001FF4", U"\U0000038F\U00000345", U"\U0000038F\U00000399"},
    {0x1FB7, U"\U00001FB7", U"\U00000391\U00000342\U00000345", U"\U00000391\U00000342\U00000399"},
    {0x1FC7, U"\U00001FC7", U"\U00000397\U00000342\U00000345", U"\U00000397\U00000342\U00000399"},
    {0x1FF7, U"\U00001FF7", U"\U000003A9\U00000342\U00000345", U"\U000003A9\U00000342\U00000399"},
};

// Returns a pointer into the constant table, or nullptr when the character has no row and the
// caller must fall back on the one-to-one mapping.
const SpecialCase* special_case(char32_t cp) {
  for (const auto& s : kSpecialCases)
    if (s.cp == cp) return &s;
  return nullptr;
}

// The base mappings work on UTF-8, so the text makes a round trip through it.
std::u32string simple(std::u32string_view one, bool upper) {
  return base::text::to_u32(upper ? base::text::upper(base::text::to_utf8(one)) : base::text::lower(base::text::to_utf8(one)));
}

// Keeps just the first code point of the result, so a mapping that expands has to be looked up in
// kSpecialCases first, as lower_at, upper_at and title_at do.
char32_t simple_upper(char32_t cp) { return simple(std::u32string(1, cp), true)[0]; }
char32_t simple_lower(char32_t cp) { return simple(std::u32string(1, cp), false)[0]; }

// Title forms that differ from the upper-case ones: the Latin digraphs, and Georgian
// letters that stay as they are.
char32_t simple_title(char32_t cp) {
  // The three forms of a digraph share one title form: U+01C4, U+01C5 and U+01C6 all give U+01C5,
  // where only the first of the two letters is a capital.
  if (cp >= 0x01C4 && cp <= 0x01C6) return 0x01C5;
  if (cp >= 0x01C7 && cp <= 0x01C9) return 0x01C8;
  if (cp >= 0x01CA && cp <= 0x01CC) return 0x01CB;
  if (cp >= 0x01F1 && cp <= 0x01F3) return 0x01F2;
  // Two ranges, because U+10FB and U+10FC between them take the ordinary path. Without this test
  // simple_upper could turn the first letter of a Georgian word into a capital form that title
  // case does not use.
  if ((cp >= 0x10D0 && cp <= 0x10FA) || (cp >= 0x10FD && cp <= 0x10FF)) return cp;
  return simple_upper(cp);
}

bool is_cased(char32_t cp) {
  // The category settles ordinary letters cheaply. Other characters, such as Roman numerals or
  // circled letters, count as cased when one of the mappings changes them.
  const auto cat = base::text::category(cp);
  if (cat == "Lu" || cat == "Ll" || cat == "Lt") return true;
  return simple_upper(cp) != cp || simple_lower(cp) != cp;
}

// Characters a word's case ignores (the final-sigma rule looks through them).
bool is_case_ignorable(char32_t cp) {
  // Combining marks, format characters, modifier letters and modifier symbols are skipped by
  // category; the punctuation that can stand inside a word, such as an apostrophe or a middle dot,
  // is listed one by one below.
  const auto cat = base::text::category(cp);
  if (cat == "Mn" || cat == "Me" || cat == "Cf" || cat == "Lm" || cat == "Sk") return true;
  return cp == U'\'' || cp == U'.' || cp == U':' || cp == 0x00B7 || cp == 0x2018 || cp == 0x2019 || cp == 0x2024 ||
         cp == 0x2027 || cp == 0x00AD;
}

// Capital sigma lower-cases to the final form after a cased letter and before none.
bool final_sigma(const std::u32string& s, std::size_t i) {
  std::size_t j = i;
  bool before = false;
  // Testing j before the decrement keeps the unsigned index from wrapping at the start of the
  // text; when only ignorable characters precede, before stays false.
  while (j > 0) {
    --j;
    if (is_case_ignorable(s[j])) continue;
    before = is_cased(s[j]);
    break;
  }
  // A sigma that starts a word or stands alone takes the ordinary form, whatever follows.
  if (!before) return false;
  for (std::size_t k = i + 1; k < s.size(); ++k) {
    if (is_case_ignorable(s[k])) continue;
    // The first character that is not ignorable decides: a letter means the word goes on, a space
    // or a digit means it has ended.
    return !is_cased(s[k]);
  }
  // The end of the text ends the word too.
  return true;
}

// Takes the whole text and an index rather than one character, because the form of a sigma depends
// on its neighbours. s has to be the source text, not the output under construction.
void lower_at(const std::u32string& s, std::size_t i, std::u32string& out) {
  const char32_t cp = s[i];
  if (cp == 0x03A3) {
    out += final_sigma(s, i) ? char32_t{0x03C2} : char32_t{0x03C3};
    return;
  }
  if (const auto* sc = special_case(cp)) {
    // May add more than one code point: U+0130 becomes a plain i followed by the combining dot
    // U+0307.
    out += sc->lower;
    return;
  }
  out += simple_lower(cp);
}

// Needs no context, unlike lower_at, but can lengthen the text: ß gives SS and the ligature U+FB01
// gives FI.
void upper_at(char32_t cp, std::u32string& out) {
  if (const auto* sc = special_case(cp)) {
    out += sc->upper;
    return;
  }
  out += simple_upper(cp);
}

// Differs from upper_at where just the first letter of an expansion is a capital: ß gives Ss, not
// SS.
void title_at(char32_t cp, std::u32string& out) {
  if (const auto* sc = special_case(cp)) {
    out += sc->title;
    return;
  }
  out += simple_title(cp);
}

using base::jsontext::text_member;

// substr stops at the end of s, so a value shorter than the prefix compares unequal instead of
// throwing. An empty prefix matches everything.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  // The size test has to come first: the unsigned subtraction would wrap for a value shorter than
  // the suffix, and substr would throw.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Reduces each run of blanks to one space but leaves line breaks in place, so a comment keeps its
// lines: "a \t b", a newline and "  c" become "a b", the same newline and " c".
std::string spaces_in_comment(std::string_view value) {
  std::u32string out;
  bool in_run = false;
  for (char32_t cp : base::text::to_u32(value)) {
    // Line breaks are spaces for is_space as well, so they are excluded by name. They take the
    // other branch, which also ends the run, so blanks on either side of a break are reduced
    // separately.
    if (base::text::is_space(cp) && cp != U'\n' && cp != U'\r') {
      if (!in_run) out += U' ';
      in_run = true;
    } else {
      out += cp;
      in_run = false;
    }
  }
  // Strips only spaces and tabs at the two ends of the whole text; a leading or trailing line
  // break survives.
  return base::text::strip_chars(base::text::to_utf8(out), U" \t");
}

std::string collapse_spaces(std::string_view value) { return base::text::collapse_blanks(value); }

// Removes the mention at most once at each end, by exact comparison, and trims blanks only on a
// side where it was found. With the mention "[X]", "[X] Titre [X]" becomes "Titre [X]" and then
// "Titre".
std::string promo(std::string value, const std::string& mention) {
  if (mention.empty()) return value;
  if (starts_with(value, mention)) value = base::text::lstrip(std::string_view(value).substr(mention.size()));
  // Tests the value already shortened by the line above, so a value that is nothing but the
  // mention is empty by now and is not cut twice.
  if (ends_with(value, mention)) value = base::text::rstrip(std::string_view(value).substr(0, value.size() - mention.size()));
  return value;
}

std::string remplacer(std::string_view value, const std::string& from, const std::string& to) {
  // An empty search text would be found at every position without moving at forward, and the loop
  // would never end.
  if (from.empty()) return std::string(value);
  std::string out;
  std::size_t at = 0;
  while (true) {
    const auto found = value.find(from, at);
    if (found == std::string_view::npos) break;
    out.append(value.substr(at, found - at));
    out += to;
    // Resumes after the match in the source, so matches do not overlap and inserted text is not
    // searched again: replacing "aa" by "b" in "aaa" gives "ba".
    at = found + from.size();
  }
  out.append(value.substr(at));
  return out;
}

// The pointer refers to the static table in RECETTES and stays valid for the rest of the program;
// nullptr means an unknown id.
const Recipe* recipe_of(std::string_view id) {
  for (const auto& r : RECETTES())
    if (r.id == id) return &r;
  return nullptr;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The members of the body that name the scope of a selection.
constexpr std::array<std::string_view, 3> kScopes{"pistes", "playlist", "collection"};

}  // namespace

// Built once, on the first call, and constant afterwards. The ids are matched as text in regle and
// modifier, so a new row also needs its branch in modifier, which otherwise returns the value
// unchanged. The last member of each parameter says whether it must be filled in; only the
// replacement of "remplacer" may be empty, which deletes the text found.
const std::vector<Recipe>& RECETTES() {
  static const std::vector<Recipe> table = {
      {"espaces", "Uniformiser les espaces", {"title", "artist", "genre", "comment"}, {}},
      {"casse", "Changer la casse", {"title", "comment"}, {{"mode", "Casse", true}}},
      {"numerotation", "Retirer le numéro de piste en début de titre", {"title"}, {}},
      {"promo", "Retirer une mention promotionnelle en début ou fin", {"title", "artist", "genre", "comment"},
       {{"texte", "Mention exacte", true}}},
      {"genre", "Regrouper deux libellés de genre", {"genre"},
       {{"de", "Genre actuel", true}, {"vers", "Genre retenu", true}}},
      {"prefixe", "Ajouter un préfixe", {"title", "artist", "genre", "comment"}, {{"texte", "Préfixe", true}}},
      {"suffixe", "Ajouter un suffixe", {"title", "artist", "genre", "comment"}, {{"texte", "Suffixe", true}}},
      {"remplacer", "Rechercher et remplacer du texte exact", {"title", "artist", "genre", "comment"},
       {{"de", "Texte à retrouver", true}, {"vers", "Remplacement", false}}},
      {"nettoyage", "Nettoyer avec les règles Quillmarsh", {"title", "artist", "comment"}, {}},
  };
  return table;
}

std::string upper_case(std::string_view s) {
  std::u32string out;
  for (char32_t cp : base::text::to_u32(s)) upper_at(cp, out);
  return base::text::to_utf8(out);
}

// Reads neighbours from the untouched source cps, so the final-sigma test does not depend on
// letters already lowered.
std::string lower_case(std::string_view s) {
  const std::u32string cps = base::text::to_u32(s);
  std::u32string out;
  for (std::size_t i = 0; i < cps.size(); ++i) lower_at(cps, i, out);
  return base::text::to_utf8(out);
}

// Gives a capital to each letter that does not follow another cased character, and lowers the
// rest. An apostrophe or a digit therefore starts a new word: "l'été" becomes "L'Été" and "2nd"
// becomes "2Nd".
std::string titre(std::string_view s) {
  const std::u32string cps = base::text::to_u32(s);
  std::u32string out;
  bool previous_cased = false;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (previous_cased) {
      lower_at(cps, i, out);
    } else {
      title_at(cps[i], out);
    }
    // Judged on the source character, since one source character can produce several in out.
    previous_cased = is_cased(cps[i]);
  }
  return base::text::to_utf8(out);
}

// Accepts a request only if its recipe exists, applies to the given field and has acceptable
// parameters; the first check that fails throws. The Rule carries the parameters as they were
// sent: an optional one left out is not added.
Rule regle(const json& body) {
  const auto recipe_it = body.find("recette");
  const auto field_it = body.find("champ");
  const Recipe* recipe =
      recipe_it != body.end() && recipe_it->is_string() ? recipe_of(recipe_it->get<std::string>()) : nullptr;
  // The null test comes first because the later ones read recipe->champs.
  if (recipe == nullptr || field_it == body.end() || !field_it->is_string() ||
      std::find(recipe->champs.begin(), recipe->champs.end(), field_it->get<std::string>()) == recipe->champs.end())
    throw InvalidValue(std::string(kIncompatible));

  const auto params_it = body.find("params");
  // Absent parameters count as an empty object, whereas an explicit null is not an object and is
  // refused below.
  const json params = params_it != body.end() ? *params_it : json::object();
  if (!params.is_object()) throw InvalidValue(std::string(kUnknownParameters));
  // Undeclared keys are refused rather than ignored, so a misspelt name does not pass unnoticed.
  for (const auto& [key, value] : params.items()) {
    const auto& given = key;  // clang 14 lets no lambda capture a structured binding
    const bool declared = std::any_of(recipe->parameters.begin(), recipe->parameters.end(),
                                      [&](const Parameter& p) { return p.id == given; });
    if (!declared) throw InvalidValue(std::string(kUnknownParameters));
  }
  for (const auto& p : recipe->parameters) {
    const auto it = params.find(std::string(p.id));
    // An absent parameter is checked as an empty text: a required one then fails with the message
    // naming its field, and an optional one passes.
    const json value = it != params.end() ? *it : json("");
    bool ok = value.is_string();
    if (ok) {
      // get_ref throws for a value of another type, hence the is_string test kept in ok before it.
      const auto& s = value.get_ref<const std::string&>();
      ok = base::text::length(s) <= kMaxParameterLength && !has_nul(s) && !(p.required && s.empty());
    }
    if (!ok) throw InvalidValue("Vérifie le champ « " + std::string(p.nom) + " ».");
  }
  // The loop above only proves that the mode is a non-empty text; here it must also be one of the
  // listed modes.
  if (recipe->id == "casse" &&
      std::find(kCaseModes.begin(), kCaseModes.end(), text_member(params, "mode")) == kCaseModes.end())
    throw InvalidValue(std::string(kUnknownCaseMode));
  // A genre made of blanks passes the required test, but modifier strips it and would replace the
  // genre with an empty text.
  if (recipe->id == "genre" && base::text::strip(text_member(params, "vers")).empty()) throw InvalidValue(std::string(kEmptyGenre));
  return Rule{std::string(recipe->id), field_it->get<std::string>(), params};
}

// Pure function of its arguments, chosen by recipe id. A recipe or mode it does not know returns
// the value unchanged instead of failing.
std::string modifier(std::string_view recipe, std::string_view champ, std::string_view valeur, const json& params) {
  // Comments may hold several lines, so they take the variant that keeps line breaks.
  if (recipe == "espaces") return champ == "comment" ? spaces_in_comment(valeur) : collapse_spaces(valeur);
  if (recipe == "casse") {
    const std::string mode = text_member(params, "mode");
    if (mode == "majuscules") return upper_case(valeur);
    if (mode == "minuscules") return lower_case(valeur);
    if (mode == "titre") return titre(valeur);
    return std::string(valeur);
  }
  if (recipe == "numerotation") {
    // Cuts out the matched range and joins what stands on either side; without a match the value
    // comes back as it was.
    const auto m = cleaner::TRACK_NUMBER_RE().search(valeur);
    if (!m) return std::string(valeur);
    return std::string(valeur.substr(0, m->begin())) + std::string(valeur.substr(m->end()));
  }
  if (recipe == "nettoyage")
    return champ == "comment" ? cleaner::clean_comment(valeur).value : cleaner::clean_field(valeur).value;
  if (recipe == "promo") return promo(std::string(valeur), text_member(params, "texte"));
  if (recipe == "genre") {
    // Compares without regard to case or outer blanks, so " TECHNO " matches "Techno". A match is
    // replaced by the stripped new label; a value that does not match keeps its own blanks.
    if (base::text::casefold(base::text::strip(valeur)) == base::text::casefold(base::text::strip(text_member(params, "de"))))
      return base::text::strip(text_member(params, "vers"));
    return std::string(valeur);
  }
  if (recipe == "prefixe") {
    const std::string prefixe = text_member(params, "texte");
    // An empty field stays empty, and a prefix already present is not added again, so applying the
    // recipe twice gives the same result as once.
    if (valeur.empty() || starts_with(valeur, prefixe)) return std::string(valeur);
    return prefixe + std::string(valeur);
  }
  if (recipe == "suffixe") {
    const std::string suffixe = text_member(params, "texte");
    // Same two exceptions as for the prefix, tested at the end of the value.
    if (valeur.empty() || ends_with(valeur, suffixe)) return std::string(valeur);
    return std::string(valeur) + suffixe;
  }
  if (recipe == "remplacer") return remplacer(valeur, text_member(params, "de"), text_member(params, "vers"));
  return std::string(valeur);
}

// Resolves the one scope a body names into track ids, in the order of the list sent, of the
// playlist, or of the catalogue's own iteration.
std::vector<std::string> selection(const json& body, const Catalogue& catalogue) {
  const auto present = std::count_if(kScopes.begin(), kScopes.end(),
                                     [&](std::string_view k) { return body.contains(std::string(k)); });
  // Counts the keys present, whatever their values: an empty "pistes" beside a false "collection"
  // is still two scopes and is refused.
  if (present != 1) throw InvalidValue(std::string(kAmbiguousScope));

  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto keep = [&](const std::string& id) {
    // Keeps the first occurrence and its place: a, b, a gives a, b.
    if (seen.insert(id).second) out.push_back(id);
  };
  if (const auto it = body.find("pistes"); it != body.end()) {
    // The size is checked before any element is looked up, so an oversized list costs no catalogue
    // search.
    if (!it->is_array() || it->size() > MAX_PISTES) throw InvalidValue(std::string(kTrackUnavailable));
    // All ids are checked before any is kept: one unknown id refuses the whole selection instead
    // of shortening it silently.
    for (const auto& id : *it) {
      if (!id.is_string() || !catalogue.tracks.contains(id.get_ref<const std::string&>()))
        throw InvalidValue(std::string(kTrackUnavailable));
    }
    for (const auto& id : *it) keep(id.get<std::string>());
    return out;
  }
  if (const auto it = body.find("playlist"); it != body.end()) {
    // A folder shares the list of nodes with the playlists but is not accepted as one. The
    // is_string test guards the get_ref inside the lambda.
    const bool known = it->is_string() && std::any_of(catalogue.nodes.begin(), catalogue.nodes.end(), [&](const Node& n) {
                         return !n.is_folder && n.id == it->get_ref<const std::string&>();
                       });
    if (!known) throw InvalidValue(std::string(kPlaylistUnavailable));
    // A known playlist without an entry gives an empty selection, not an error.
    if (const auto e = catalogue.entries.find(it->get<std::string>()); e != catalogue.entries.end())
      for (const auto& id : e->second) keep(id);
    return out;
  }
  // The iterator can be used without a test against end: exactly one scope is present and the
  // other two have returned above. A fourth entry in kScopes would need its own branch before this
  // line.
  const auto it = body.find("collection");
  // Only a literal true selects everything; false, 1 or "true" are refused.
  if (!it->is_boolean() || !it->get<bool>()) throw InvalidValue(std::string(kBadCollection));
  out.reserve(catalogue.tracks.size());
  for (const auto& [id, record] : catalogue.tracks) out.push_back(id);
  return out;
}

// Describes the recipes for a client, with keys in the order written here because ordered_json
// keeps insertion order. limite is passed through unchanged.
ordered_json catalogue_json(std::int64_t limite) {
  ordered_json recettes = ordered_json::array();
  for (const auto& r : RECETTES()) {
    ordered_json champs = ordered_json::array();
    for (const auto& c : r.champs) champs.push_back(c);
    ordered_json parameters = ordered_json::array();
    // nlohmann turns the braces into an object because each element is a pair that starts with a
    // string.
    for (const auto& p : r.parameters) parameters.push_back({{"id", p.id}, {"nom", p.nom}, {"requis", p.required}});
    recettes.push_back({{"id", r.id}, {"nom", r.nom}, {"champs", champs}, {"parametres", parameters}});
  }
  return {{"limite", limite}, {"seuil_confirmation", kConfirmationThreshold}, {"recettes", recettes}};
}

namespace {

// Builds the DOM as nlohmann's own parser does, except that an integer literal too large
// for 64 bits stays an integer (the extreme value of its sign) instead of becoming a float.
class RequestSax {
 public:
  // With false the DOM builder records a parse error instead of throwing it, to be read through
  // failed(). It fills result by reference, so result must outlive this object.
  explicit RequestSax(json& result) : dom_(result, false) {}
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const std::string& lexeme) {
    // The parser also calls this for integers that do not fit in 64 bits; the missing point and
    // exponent tell them apart from real floats. So 18446744073709551616 becomes
    // 18446744073709551615, and -9223372036854775809 becomes -9223372036854775808. A check for an
    // integer type still holds afterwards, and a range check sees an extreme value.
    if (lexeme.find_first_of(".eE") == std::string::npos) {
      if (!lexeme.empty() && lexeme[0] == '-') return dom_.number_integer(std::numeric_limits<std::int64_t>::min());
      return dom_.number_unsigned(std::numeric_limits<std::uint64_t>::max());
    }
    return dom_.number_float(v, lexeme);
  }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(std::string& k) { return dom_.key(k); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  // A template so that the library's exception reaches dom_ with the type the parser gave it.
  template <class E>
  bool parse_error(std::size_t position, const std::string& token, const E& e) {
    return dom_.parse_error(position, token, e);
  }
  bool failed() const { return dom_.is_errored(); }

 private:
  // Comes from the library's detail namespace, which is not public interface, so an upgrade of
  // nlohmann may require changes here.
  nlohmann::detail::json_sax_dom_parser<json> dom_;
};

}  // namespace

// Returns a JSON object or throws InvalidValue; callers can look up members without testing the
// root again. Content type and nesting depth are checked on the raw input, before the parser
// builds anything.
json read_request(std::string_view content_type, std::string_view body) {
  if (!base::jsontext::is_json_content_type(content_type) || !base::jsontext::nesting_within(body))
    throw InvalidValue(std::string(kUnreadableRequest));
  json result;
  RequestSax sax(result);
  bool ok = false;
  try {
    // The last argument makes the parse strict: text left over after the first JSON value is an
    // error.
    ok = json::sax_parse(body, &sax, json::input_format_t::json, true);
  } catch (const json::exception&) {
    // The builder can still throw for reasons other than syntax, and that must end in the same
    // refusal as any other unreadable body.
    ok = false;
  }
  // result may be partly filled after an error, so it is returned only once all three tests pass.
  if (!ok || sax.failed() || !result.is_object()) throw InvalidValue(std::string(kUnreadableRequest));
  return result;
}

}  // namespace tessera::recettes
