/*
 * Reads version labels out of titles with patterns built from REMIX_KEYWORDS. A bracketed label
 * takes priority, and a label after a final dash is tried when no bracket matches. parse_remix
 * settles on one label and passes it to remix_info, which removes it from the title and, unless it
 * names the ordinary recording, extracts the remixer; version_labels returns the labels without
 * judging them.
 */
#include "tessera/cleaner/remix.hpp"

#include <algorithm>

#include "tessera/cleaner/cleaner_regex.hpp"
#include "base/blanks.hpp"
#include "base/text.hpp"

namespace tessera::remix {
namespace {

// The callers put \b on both sides of this list, so "mix" does not match inside "mixtape".
std::string keyword_alternation() {
  std::string out;
  for (const auto& k : REMIX_KEYWORDS) {
    if (!out.empty()) out += '|';
    out += k;  // none of the keywords holds a character the pattern language reads
  }
  return out;
}

struct Patterns {
  // Group 1 is the label without its brackets, and likewise the text after the dash in `suffix`;
  // in `remixer` it is the text ahead of the keyword.
  base::Regex bracket;
  base::Regex suffix;
  base::Regex remixer;
};

const Patterns& patterns() {
  static const Patterns p = [] {
    const std::string kw = keyword_alternation();
    return Patterns{
        cleaner::compile(R"([\(\[]([^\)\]]*\b(?:)" + kw + R"()\b[^\)\]]*)[\)\]])", true),
        cleaner::compile(R"(\s[-–—]\s([^-–—]*\b(?:)" + kw + R"()\b[^-–—]*)$)", true),
        cleaner::compile(R"(^(.*?)\s*\b(?:)" + kw + R"()\b)", true),
    };
  }();
  return p;
}

// Blank, hyphen-minus, en dash and em dash: what the base title loses at its ends.
constexpr std::u32string_view kBaseEdges = U" -\u2013\u2014";
constexpr std::u32string_view kRemixerEdges = U" '\"";

// `start` and `end` are byte offsets of the whole match, brackets or dash included. An
// ordinary-recording label is still cut from the base title, but is not reported as a remix.
RemixInfo remix_info(std::string_view title, const std::string& label, std::size_t start, std::size_t end) {
  std::string base(title.substr(0, start));
  base.append(title.substr(end));
  base = base::text::strip_chars(base, kBaseEdges);
  if (is_same_recording(label)) return RemixInfo{.base_title = std::move(base)};
  return RemixInfo{.is_remix = true, .remix_label = label, .remixer = extract_remixer(label), .base_title = std::move(base)};
}

}  // namespace

bool is_same_recording(std::string_view label) {
  const std::string joined = base::text::collapse_blanks(base::text::lower(label));
  return std::find(SAME_RECORDING_LABELS.begin(), SAME_RECORDING_LABELS.end(), joined) != SAME_RECORDING_LABELS.end();
}

// The lazy group stops at the first keyword: "Bob Edit Remix" gives "Bob", and "VIP Mix" gives an
// empty name.
std::string extract_remixer(std::string_view label) {
  const std::string trimmed = base::text::strip(label);
  const auto m = patterns().remixer.search(trimmed);
  if (!m) return {};
  return base::text::strip_chars(m->str(1), kRemixerEdges);
}

RemixInfo parse_remix(std::string_view title) {
  if (title.empty()) return {};
  const auto& p = patterns();
  const auto brackets = p.bracket.find_all(title);
  const base::Regex::Match* chosen = nullptr;
  std::string chosen_label;
  // "Blue (Original Mix) (Bob Remix)" passes over the first label and chooses the second, which
  // leaves the base title "Blue (Original Mix)".
  for (const auto& m : brackets) {
    std::string label = base::text::strip(m.str(1));
    if (!is_same_recording(label)) {
      chosen = &m;
      chosen_label = std::move(label);
      break;
    }
  }
  // Every bracket names the ordinary recording, so the first is used just to shorten the title:
  // "Blue (Extended Mix)" has the base "Blue".
  if (chosen == nullptr && !brackets.empty()) {
    chosen = &brackets.front();
    chosen_label = base::text::strip(chosen->str(1));
  }
  if (chosen != nullptr) return remix_info(title, chosen_label, chosen->begin(), chosen->end());
  if (const auto m = p.suffix.search(title)) return remix_info(title, base::text::strip(m->str(1)), m->begin(), title.size());
  return RemixInfo{.base_title = std::string(title)};
}

// Unlike parse_remix, this keeps labels such as "Original Mix".
std::vector<std::string> version_labels(std::string_view title) {
  const auto& p = patterns();
  std::vector<std::string> labels;
  for (const auto& m : p.bracket.find_all(title)) labels.push_back(base::text::strip(m.str(1)));
  if (!labels.empty()) return labels;
  if (const auto m = p.suffix.search(title)) labels.push_back(base::text::strip(m->str(1)));
  return labels;
}

}  // namespace tessera::remix
