// What a track title says about its version: the version labels of a title (in brackets,
// or after a dash at the end), whether the chosen label names another version of the
// music or only the ordinary recording ("Original Mix", "Radio Edit"...), the remixer's
// name and the title without the label.
// Callers: the text cleaning rules (their version-word pattern comes from
// REMIX_KEYWORDS), the artist and title proposal, the cleaner's lookup, title matching,
// metadata lookup, listening identification and the mix analysis.
// Thread-safety: pure functions over tables and patterns built once; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/mix/models.hpp"

namespace tessera::remix {

using models::RemixInfo;

// The version keywords, in the order the patterns list them.
inline constexpr std::array<std::string_view, 16> REMIX_KEYWORDS{
    "remix", "mix",     "edit",   "bootleg",   "mashup", "vip",     "rework",   "refix",
    "flip",  "remake",  "rearrange", "dub",    "version", "cover",  "acoustic", "live"};

// Labels that name the ordinary recording rather than another version; compared after
// lower-casing and collapsing white space.
inline constexpr std::array<std::string_view, 9> SAME_RECORDING_LABELS{
    "original",     "original mix", "original version", "extended", "extended mix",
    "extended version", "radio edit", "radio mix",      "radio version"};

// The version of `title`: the first bracketed label that is no same-recording label
// (else the first bracketed one), else a label after a final dash, else none (then the
// base title is the whole title, untouched). An empty title gives the default record.
// Never throws for any text (invalid UTF-8 included).
RemixInfo parse_remix(std::string_view title);

// Every bracketed label of `title` (trimmed), in order; without one, the label after a
// final dash alone; else nothing.
std::vector<std::string> version_labels(std::string_view title);

// True when `label`, lower-cased with its white space collapsed, is a same-recording label.
bool is_same_recording(std::string_view label);

// The text ahead of the label's first whole-word keyword, trimmed of blanks and quotes
// (' and "); empty when the keyword comes first or there is none.
std::string extract_remixer(std::string_view label);

}  // namespace tessera::remix
