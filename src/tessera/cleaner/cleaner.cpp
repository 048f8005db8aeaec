/*
 * Proposes clean values for titles, file names, other tag fields, comments and years, with French
 * notes telling what changed. Titles run through a fixed series of substitutions that share one
 * note list; what is cut usually leaves a blank, and tidy then collapses blanks and trims
 * separators. The order matters, because several patterns are anchored to the start or end of what
 * earlier steps leave. Fields take a shorter series, while comments and years are judged whole.
 * The patterns are compiled once, on first use.
 */
#include "tessera/cleaner/cleaner.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>

#include "tessera/cleaner/cleaner_regex.hpp"
#include "tessera/cleaner/remix.hpp"
#include "base/local_time.hpp"
#include "base/text.hpp"

namespace tessera::cleaner {
namespace {

// Notes, in French as the page shows them.
constexpr std::string_view kNoteUnderscores = "underscores remplacés par des espaces";
constexpr std::string_view kNoteSymbols = "symboles retirés";
constexpr std::string_view kNoteWebsite = "site web retiré";
constexpr std::string_view kNoteAnnotation = "tonalité ou énergie retirée";
constexpr std::string_view kNoteMention = "mention retirée";
constexpr std::string_view kNoteSquareToRound = "crochets remplacés par des parenthèses";
constexpr std::string_view kNoteFeat = "« feat. » harmonisé";
constexpr std::string_view kNoteVersion = "version mise entre parenthèses";
constexpr std::string_view kNoteTrackNumber = "numéro de piste retiré";
constexpr std::string_view kNoteCopyNumber = "numéro de copie retiré";
constexpr std::string_view kNoteKeyTempo = "tonalité/tempo retirés du nom";
constexpr std::string_view kNoteTempo = "tempo retiré du nom";
constexpr std::string_view kNoteAdvert = "publicité retirée";
constexpr std::string_view kNoteYearReduced = "année ramenée à quatre chiffres";
constexpr std::string_view kNoteYearRemoved = "année invalide retirée";

// The notes a text that the later steps would empty keeps with its first-step form.
constexpr std::array<std::string_view, 3> kFallbackNotePrefixes{"site web", "underscores", "symboles"};

// What tidy trims: blank, tab, - – — _ , | ~ :
constexpr std::u32string_view kEdgeSeparators = U" \t-\u2013\u2014_,|~:";

// These three fragments hold bare alternatives or are spliced into longer patterns, so each list
// must sit inside a group of its own there.
constexpr std::string_view kBareTlds = R"(com|net|org|ru|info|biz|xyz|club|site|online|co\.uk)";
constexpr std::string_view kJunkWords =
    R"(free\s*(?:download|dl)|download|official(?:\s+(?:music\s+)?(?:video|audio|visuali[sz]er))?|music\s+video|lyrics?(?:\s+video)?|visuali[sz]er|out\s+now|premiere|exclusive|promo|preview|snippet|hq|hd|4k|\d{3}\s?k(?:bps)?|kbps)";
constexpr std::string_view kKey = R"((?:1[0-2]|[1-9])[AB])";

// Keywords go in unescaped, each followed by "|". The fixed tail closes the list, so it never ends
// in an empty alternative, which would match anywhere.
std::string version_words() {
  std::string out;
  for (const auto& k : remix::REMIX_KEYWORDS) {
    out += k;
    out += '|';
  }
  return out + "feat|ft|featuring|with";
}

// Filled by position in patterns(): all fields have the same type, so the compiler does not notice
// two expressions in the wrong order.
struct Patterns {
  // A bare domain counts only with a listed ending, and not right after "@", a dot or a word
  // character, so the domain of an e-mail address is left alone.
  base::Regex url;
  // The content excludes brackets, so only the innermost pair of a nest matches. The opening and
  // closing marks need not be of the same kind.
  base::Regex bracket;
  base::Regex version_word;
  // Anchored at both ends: the whole content must be junk words, so "official video hd" matches
  // and "promo mix" does not.
  base::Regex junk_bracket;
  // Narrower than the bracket list, as it applies to open text: "download" or "lyrics" alone is
  // kept there.
  base::Regex loose_junk;
  // A key goes only beside a separator at the start or end, or before an energy mark: "Title - 8A"
  // loses it, "Title 8A Mix" does not.
  base::Regex dj_annotation;
  base::Regex working_title;
  // Needs a blank before the version words, so a title that is only "Extended Mix" stays as it is.
  base::Regex bare_version;
  base::Regex glued_version;
  base::Regex feat;
  // One or two digits only: "(1)" goes, "(128)" stays.
  base::Regex download_copy;
  // After a closing bracket 70 to 199 counts as a tempo, after a letter only 100 to 199: "Song
  // 128" loses its number, "Song 99" keeps it.
  base::Regex trailing_tempo;
  base::Regex trailing_key_tempo;
  // Without a leading zero or a side letter, a separator is required: "01 Song" and "7. Song" lose
  // their number, "7 Song" does not.
  base::Regex track_number;
  // Exactly four digits in a row: "2005-12-31" offers 2005, "20051231" nothing.
  base::Regex year;
  base::Regex spaces;
};

const Patterns& patterns() {
  static const Patterns p = [] {
    const std::string tlds(kBareTlds);
    const std::string junk(kJunkWords);
    const std::string key(kKey);
    return Patterns{
        compile(R"(https?://\S+|\bwww\.[\w-]+(?:\.[\w-]+)+(?:/\S*)?|(?<![\w.@])[\w-]+(?:\.[\w-]+)*\.(?:)" + tlds +
                    R"()(?![\w.])(?:/\S*)?)",
                true),
        compile(R"(([\(\[])([^\(\)\[\]]*)[\)\]])", false),
        compile(R"(\b(?:)" + version_words() + R"()\b)", true),
        compile(R"(^\s*(?:)" + junk + R"()(?:[\s\-|:!.]+(?:)" + junk + R"())*\s*$)", true),
        compile(
            R"(\bfree\s*(?:download|dl)\b|\bofficial\s+(?:music\s+)?(?:video|audio)\b|\bout\s+now\b|\b\d{3}\s?kbps\b|\bHQ\b|^\s*premiere\s*[:|\-])",
            true),
        compile(R"((?:(?<=\s)[-–|]\s+)?\b)" + key + R"(\s+[-–|]\s+energy\s*\d{1,2}\b|(?:(?<=\s)[-–|]\s+)\b)" + key +
                    R"(\b(?=\s*$)|^\s*)" + key + R"(\s+[-–|]\s+(?:\d{2,3}\s+[-–|]\s+)?|^\s*\d{2,3}\s*[-–|]\s*)" + key +
                    R"(\s+[-–|]\s+|(?:(?<=\s)[-–|]\s+)?\benergy\s*\d{1,2}\b|[\(\[]?\b\d{2,3}\s?bpm\b[\)\]]?)",
                true),
        compile(R"(\bfinal\s+master\b|\bmaster(?:ed)?\s+final\b)", true),
        compile(
            R"((?:\s+-\s+|\s+)((?:extended|original|radio|club|dub|vocal|instrumental|short|main)\s+(?:mix|edit|version))$)",
            true),
        compile(R"(\b(extended|original|radio|club|dub|vocal|instrumental)(mix|edit|version)\b)", true),
        compile(R"((?<=[\s(])(?:featuring|feat|ft)\b\.?(?=\s))", true),
        compile(R"(\s*\(\d{1,2}\)$)", false),
        compile(R"((?<=[\)\]])\s+(?:[7-9]\d|1\d{2})$|(?<=[a-zA-Z])\s+1\d{2}$)", false),
        compile(
            R"([\s\-–_]+[\[\(]?(?:(?:1[0-2]|[1-9])[ABab]|[A-G][#b]?(?:m|min|maj)?)[\]\)]?[\s\-–_]+(?:[7-9]\d|1\d{2})(?:\s*bpm)?$|[\s\-–_]*[\[\(](?:1[0-2]|[1-9])[ABab][\]\)]$|\s[\-–]\s*(?:1[0-2]|[1-9])[ABab]$|[\s\-–_]+(?:[7-9]\d|1\d{2})\s*bpm$)",
            true),
        compile(R"(^(?:0\d+\s*[.\-)]?\s+|\d{1,2}\s*[.\-)]\s+|[A-D]\d\s*[.\-)]\s+))", false),
        compile(R"((?<!\d)(\d{4})(?!\d))", false),
        compile(R"(\s+)", false),
    };
  }();
  return p;
}

using Notes = std::vector<std::string>;

// One pass of substitution: every match replaced by what `make` gives for it.
std::string substitute(const base::Regex& re, std::string_view text, const std::function<std::string(const base::Regex::Match&)>& make) {
  const auto matches = re.find_all(text);
  if (matches.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& m : matches) {
    out.append(text.substr(at, m.begin() - at));
    out += make(m);
    at = m.end();
  }
  out.append(text.substr(at));
  return out;
}

// Replaces in one pass, without looking again at what it inserted. `from` must not be empty: it
// would be found at the same place each time and the loop would not end.
std::string replace_text(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    const auto found = text.find(from, at);
    if (found == std::string_view::npos) break;
    out.append(text.substr(at, found - at));
    out += to;
    at = found + from.size();
  }
  out.append(text.substr(at));
  return out;
}

// Blanks are collapsed first, so removing a single one inside each parenthesis is enough. "Song  (
// Extended Mix ) -" becomes "Song (Extended Mix)".
std::string tidy(std::string_view text) {
  std::string s = patterns().spaces.replace_all(text, " ");
  s = replace_text(s, "( ", "(");
  s = replace_text(s, " )", ")");
  return base::text::strip_chars(s, kEdgeSeparators);
}

std::string note_with(std::string_view label, std::string_view removed) {
  std::string note(label);
  note += " (";
  note += removed;
  note += ')';
  return note;
}

// Adds one note per match, quoting the removed text without its outer separators.
std::string recording(const base::Regex& re, std::string_view replacement, std::string_view text, Notes& notes,
                      std::string_view label) {
  return substitute(re, text, [&](const base::Regex::Match& m) {
    notes.push_back(note_with(label, tidy(m.str())));
    return std::string(replacement);
  });
}

// Unassigned, surrogate, other-symbol (most emoji), modifier-symbol and private-use code points.
// Currency and mathematical signs such as "$" and "+" are in other categories and stay.
bool removed_category(char32_t cp) {
  const auto cat = base::text::category(cp);
  return cat == "Cn" || cat == "Cs" || cat == "So" || cat == "Sk" || cat == "Co";
}

std::string normalised(std::string_view input, Notes& notes) {
  // Later comparison is with the composed form, so composing accents alone gives no note.
  const std::string composed = base::text::nfc(input);
  std::string s = replace_text(replace_text(composed, "%20", " "), "_", " ");
  if (s != composed) notes.emplace_back(kNoteUnderscores);
  // In plain ASCII only "^" and "`" (modifier symbols) are of a removed category.
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && s.find_first_of("^`") == std::string::npos) return s;
  std::u32string kept;
  bool dropped = false;
  for (char32_t cp : base::text::to_u32(s)) {
    if (removed_category(cp)) {
      dropped = true;
    } else {
      kept += cp;
    }
  }
  if (!dropped) return s;
  notes.emplace_back(kNoteSymbols);
  return base::text::to_utf8(kept);
}

// Junk is tested before the kind of bracket, so it goes whether or not square brackets are kept.
// Otherwise round ones stay, "[with strings]" becomes "(with strings)", and other square ones are
// cut with their content.
std::string clean_brackets(std::string_view text, Notes& notes, bool keep_square) {
  const auto& p = patterns();
  return substitute(p.bracket, text, [&](const base::Regex::Match& m) -> std::string {
    const std::string content = base::text::strip(m.str(2));
    if (content.empty()) return " ";
    if (p.junk_bracket.search(content)) {
      notes.push_back(note_with(kNoteMention, content));
      return " ";
    }
    if (m.str(1) == "(" || keep_square) return m.str();
    if (p.version_word.contains(content)) {
      notes.emplace_back(kNoteSquareToRound);
      return "(" + content + ")";
    }
    notes.push_back("crochets retirés ([" + content + "])");
    return " ";
  });
}

// First code point upper-case (title form), the rest lower-case.
std::string capitalized(std::string_view word) {
  const std::u32string cps = base::text::to_u32(word);
  if (cps.empty()) return {};
  return base::text::upper(base::text::to_utf8(cps.substr(0, 1))) + base::text::lower(base::text::to_utf8(cps.substr(1)));
}

bool is_cased(char32_t cp) {
  const auto cat = base::text::category(cp);
  return cat == "Lu" || cat == "Ll" || cat == "Lt";
}

// Each letter after a cased letter lower-case, every other one upper-case.
std::string title_cased(std::string_view s) {
  std::string out;
  bool previous_cased = false;
  for (char32_t cp : base::text::to_u32(s)) {
    const std::string one = base::text::to_utf8(cp);
    out += previous_cased ? base::text::lower(one) : base::text::upper(one);
    // Judged on the original character: after a blank, digit or apostrophe the next letter is
    // upper-case.
    previous_cased = is_cased(cp);
  }
  return out;
}

std::string url_removed(std::string_view text, Notes& notes) {
  return recording(patterns().url, " ", normalised(text, notes), notes, kNoteWebsite);
}

// Compares beginnings because a note may go on with the removed text; rewording those labels means
// changing the prefixes too.
bool kept_on_fallback(std::string_view note) {
  for (const auto& prefix : kFallbackNotePrefixes)
    if (note.substr(0, prefix.size()) == prefix) return true;
  return false;
}

std::int64_t next_year() {
  return static_cast<std::int64_t>(static_cast<int>(base::local_time::date(std::chrono::system_clock::now()).year())) + 1;
}

}  // namespace

const base::Regex& TRACK_NUMBER_RE() { return patterns().track_number; }

Cleaning explain(std::string_view input, bool is_file_name) {
  // Nothing to clean: every step below leaves the empty text as it is, without a note.
  // Proposals ask it for the file stem of every track without one.
  if (input.empty()) return {};
  const auto& p = patterns();
  Notes notes;
  std::string s = url_removed(input, notes);
  const std::string first_step = s;
  s = recording(p.dj_annotation, " ", s, notes, kNoteAnnotation);
  s = recording(p.working_title, " ", s, notes, kNoteMention);
  // Splitting "ExtendedMix" here gives the later version step the blank it looks for.
  s = substitute(p.glued_version, s,
                 [](const base::Regex::Match& m) { return capitalized(m.str(1)) + " " + capitalized(m.str(2)); });
  // Runs before the loose junk step, which would otherwise empty "(free download)" and leave its
  // parentheses behind.
  s = clean_brackets(s, notes, false);
  s = recording(p.loose_junk, " ", s, notes, kNoteMention);
  {
    std::string harmonised = p.feat.replace_all(s, "feat.");
    if (harmonised != s) notes.emplace_back(kNoteFeat);
    s = std::move(harmonised);
  }
  // The version pattern is anchored to the end, so a trailing blank or dash must go first.
  s = tidy(s);
  {
    std::string versioned =
        substitute(p.bare_version, s, [](const base::Regex::Match& m) { return " (" + title_cased(m.str(1)) + ")"; });
    if (versioned != s) notes.emplace_back(kNoteVersion);
    s = std::move(versioned);
  }
  if (is_file_name) {
    // Each cut is tidied so that the next anchored pattern meets the real edge. "01 - Song - 8A -
    // 128 (1)" loses "01 - ", then " (1)", and only then does " - 8A - 128" stand at the end,
    // leaving "Song".
    s = tidy(recording(p.track_number, "", s, notes, kNoteTrackNumber));
    s = tidy(recording(p.download_copy, "", s, notes, kNoteCopyNumber));
    s = tidy(recording(p.trailing_key_tempo, "", s, notes, kNoteKeyTempo));
    s = tidy(recording(p.trailing_tempo, "", s, notes, kNoteTempo));
  }
  // A title made only of junk, such as "out now", comes back in its first-step form, without the
  // notes of the undone steps. If that form is empty too, as for a lone web address, the empty
  // value and all its notes are returned.
  if (s.empty()) {
    std::string fallback = tidy(first_step);
    if (!fallback.empty()) {
      Notes kept;
      for (auto& n : notes)
        if (kept_on_fallback(n)) kept.push_back(std::move(n));
      return Cleaning{std::move(fallback), std::move(kept)};
    }
  }
  return Cleaning{std::move(s), std::move(notes)};
}

std::string clean_text(std::string_view text, bool is_file_name) { return explain(text, is_file_name).value; }

// Square brackets stay unless their content is junk, and there is no fallback: a field of junk
// alone comes out empty, with its notes.
Cleaning clean_field(std::string_view input) {
  const auto& p = patterns();
  Notes notes;
  std::string s = url_removed(input, notes);
  s = clean_brackets(s, notes, true);
  s = recording(p.loose_junk, " ", s, notes, kNoteMention);
  return Cleaning{tidy(s), std::move(notes)};
}

Cleaning clean_comment(std::string_view input) {
  const auto& p = patterns();
  std::string s = base::text::strip(input);
  if (s.empty()) return {};
  // All or nothing: one address or advert anywhere empties the whole comment, while a bare junk
  // word does so only when nothing else is there.
  if (p.url.contains(s) || p.loose_junk.contains(s) || p.junk_bracket.search(s))
    return Cleaning{"", {std::string(kNoteAdvert)}};
  return Cleaning{std::move(s), {}};
}

Cleaning clean_year(std::string_view input, std::optional<std::int64_t> latest) {
  const std::string s = base::text::strip(input);
  const std::int64_t last = latest ? *latest : next_year();
  std::string found;
  // The first year within bounds wins, both bounds included; later ones are not looked at.
  for (const auto& m : patterns().year.find_all(s)) {
    const auto v = base::text::parse_digits(m.str(1));
    if (v && *v >= EARLIEST_YEAR && *v <= last) {
      found = m.str(1);
      break;
    }
  }
  // An empty input also ends here, equal to the empty `found`, so it gets no note.
  if (found == s) return Cleaning{std::move(found), {}};
  if (!found.empty()) return Cleaning{std::move(found), {std::string(kNoteYearReduced)}};
  return Cleaning{"", {std::string(kNoteYearRemoved)}};
}

}  // namespace tessera::cleaner
