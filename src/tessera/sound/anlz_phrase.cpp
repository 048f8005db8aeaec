// Where a track's analysis files lie, and the phrase structure of its .EXT file.
#include <cstring>
#include <exception>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tessera/sound/anlz.hpp"
#include "base/jsontext.hpp"
#include "formats/rekordbox/anlz.hpp"
#include "tessera/rekordbox/installation.hpp"
#include "base/rounding.hpp"

namespace tessera::anlz {
namespace {

namespace fs = std::filesystem;

// Phrase-kind names by mood. Moods 2 and 3 share one table; mood 1 has no kind 4.
const std::map<int, std::string> kKindsHigh{{1, "intro"}, {2, "montée"}, {3, "descente"}, {5, "refrain"}, {6, "outro"}};
const std::map<int, std::string> kKindsMidLow{{1, "intro"},   {2, "couplet"}, {3, "couplet"}, {4, "couplet"},
                                              {5, "couplet"}, {6, "couplet"}, {7, "couplet"}, {8, "pont"},
                                              {9, "refrain"}, {10, "outro"}};

// The accepted bounds; they also bound the work of parsing a damaged file.
constexpr std::size_t kMinEntrySize = 16;
// With the count limit below, a section makes the loop step over at most 4000 × 64 = 256,000 bytes
// of entries.
constexpr std::size_t kMaxEntrySize = 64;
constexpr std::size_t kMaxEntries = 4000;

// Every mood other than 1 falls to the second table, so the caller must have checked the mood
// first, as parse_section does against MOODS.
const std::map<int, std::string>& kinds_of(int mood) { return mood == 1 ? kKindsHigh : kKindsMidLow; }

// A kind without a name is kept under its number rather than refused: mood 1 with kind 4 gives
// "phrase 4".
std::string kind_name(int mood, int kind) {
  const auto& table = kinds_of(mood);
  const auto it = table.find(kind);
  return it != table.end() ? it->second : "phrase " + std::to_string(kind);
}

// Floor division by 4, toward negative infinity as bars of a negative length are counted.
std::int64_t bars_of(std::int64_t beats) {
  // C++ division truncates toward zero, so a negative length with a remainder needs one step down:
  // -5 / 4 gives -1 and becomes -2, while -4 gives exactly -1 and stays.
  std::int64_t q = beats / 4;
  if (beats % 4 != 0 && beats < 0) --q;
  return q;
}

// The structure in a section as stored, `section` beginning at its tag.
std::optional<Structure> parse_section(std::string_view section) {
  namespace reader = ::formats::rekordbox::anlz;
  const auto header = reader::phrase_header(section);
  if (!header) return std::nullopt;
  const int mood = header->mood;
  const auto end_beat = static_cast<std::int64_t>(header->end_beat);
  // Must come before MOODS.at below, which would throw for an unknown mood.
  if (!MOODS.contains(mood)) return std::nullopt;
  if (header->entry_size < kMinEntrySize || header->entry_size > kMaxEntrySize) return std::nullopt;
  if (header->count > kMaxEntries) return std::nullopt;

  // 64-bit offsets: a 32-bit start near its maximum cannot wrap around into the data.
  std::vector<std::pair<std::int64_t, int>> pairs;
  pairs.reserve(header->count);
  for (std::uint64_t i = 0; i < header->count; ++i) {
    // The stride is the entry size stated in the header: with a start of 32 and a size of 24,
    // entry 2 is read at 80.
    const auto entry = reader::phrase_entry(section, std::uint64_t{header->entries_start} + i * header->entry_size);
    // An unreadable entry ends the list but keeps those before it; the last one kept then runs to
    // end_beat.
    if (!entry) break;
    pairs.emplace_back(static_cast<std::int64_t>(entry->beat), static_cast<int>(entry->kind));
  }
  if (pairs.empty()) return std::nullopt;

  Structure structure;
  structure.mood = MOODS.at(mood);
  structure.end_beat = end_beat;
  structure.phrases.reserve(pairs.size());
  for (std::size_t n = 0; n < pairs.size(); ++n) {
    // Entries store only their start, so each phrase ends where the next begins: starts 1, 33 and
    // 65 with end_beat 97 give 1–33, 33–65 and 65–97. Ascending order is not checked, so a length
    // can be negative.
    const std::int64_t next = n + 1 < pairs.size() ? pairs[n + 1].first : end_beat;
    structure.phrases.push_back(Phrase{kind_name(mood, pairs[n].second), pairs[n].first, next});
  }
  return structure;
}

}  // namespace

// The root is taken at the first call and kept for the life of the process.
const fs::path& SHARE_ROOT() {
  static const fs::path root = rekordbox::INSTALLATION().share;
  return root;
}

// Leading slashes are removed because appending an absolute path with /= would replace the root.
// For "/a/b.DAT" and ".EXT" the result is root/a/b.EXT. Nothing here touches the disk or confines
// ".."; analysis_file does both.
fs::path anlz_path(std::string_view analysis_data_path, std::string_view suffix, const fs::path& root) {
  const std::size_t start = analysis_data_path.find_first_not_of('/');
  const fs::path relative(start == std::string_view::npos ? std::string_view() : analysis_data_path.substr(start));
  fs::path result = root;
  // Empty and "." components are dropped, as a path's own parsing drops them; ".." stays.
  for (const auto& part : relative)
    if (!part.empty() && part != ".") result /= part;
  while (result.has_relative_path() && result.filename().empty()) result = result.parent_path();
  result.replace_extension(fs::path(suffix));
  return result;
}

std::optional<fs::path> analysis_file(std::string_view analysis_data_path, std::string_view suffix, const fs::path& root) {
  std::error_code ec;
  // canonical resolves links and ".." and fails when the path does not exist, so the containment
  // test below judges the real location.
  const fs::path resolved = fs::canonical(anlz_path(analysis_data_path, suffix, root), ec);
  if (ec || !base::fsutil::is_within(root, resolved)) return std::nullopt;
  if (!fs::is_regular_file(resolved, ec) || ec) return std::nullopt;
  return resolved;
}

std::int64_t Structure::intro_beats() const {
  if (phrases.empty() || phrases.front().kind != "intro") return 0;
  return phrases.front().end_beat - phrases.front().beat;
}

// Measured to the structure's own end_beat, which parse_section also gives the last phrase as its
// end.
std::int64_t Structure::outro_beats() const {
  if (phrases.empty() || phrases.back().kind != "outro") return 0;
  return end_beat - phrases.back().beat;
}

// Returns 0 when there is no refrain; summarize takes that as "none".
std::int64_t Structure::first_chorus_beat() const {
  for (const auto& phrase : phrases)
    if (phrase.kind == "refrain") return phrase.beat;
  return 0;
}

std::optional<Structure> parse_pssi(std::string_view data) {
  namespace reader = ::formats::rekordbox::anlz;
  const auto found = reader::find_tag(data, reader::layout::kPhraseTag);
  if (!found) return std::nullopt;
  const std::string_view section = data.substr(*found);
  const auto header = reader::phrase_header(section);
  if (!header) return std::nullopt;
  // An unknown mood is taken as the sign of a masked section. It is unmasked once and parsed
  // again, and parse_section refuses it if the mood is still unknown.
  if (MOODS.contains(header->mood)) return parse_section(section);
  const std::string unmasked = reader::unmask_phrase(section);
  return parse_section(unmasked);
}

std::optional<Structure> read_structure(const fs::path& ext_path) {
  std::string bytes;
  try {
    bytes = base::fsutil::read_file(ext_path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return parse_pssi(bytes);
}

double seconds_of(std::int64_t beats, double bpm) {
  // Without a tempo the times come out as 0.0 instead of a division by zero.
  if (bpm == 0.0) return 0.0;
  return base::round_half_even(static_cast<double>(beats * 60) / bpm, 1);
}

StructureSummary summarize(const Structure& structure, double bpm) {
  StructureSummary summary;
  const std::int64_t intro = structure.intro_beats();
  const std::int64_t outro = structure.outro_beats();
  const std::int64_t chorus = structure.first_chorus_beat();
  summary.mood = structure.mood;
  summary.intro_beats = intro;
  summary.intro_seconds = seconds_of(intro, bpm);
  summary.intro_bars = bars_of(intro);
  summary.outro_beats = outro;
  summary.outro_seconds = seconds_of(outro, bpm);
  summary.outro_bars = bars_of(outro);
  // Beats count from 1, so a position loses one beat before conversion while a length does not: a
  // refrain at beat 65 at 128 bpm starts at 64 × 60 / 128 = 30.0 seconds.
  if (chorus != 0) summary.first_chorus_seconds = seconds_of(chorus - 1, bpm);
  for (const auto& phrase : structure.phrases) {
    summary.phrases.push_back({phrase.kind, seconds_of(phrase.beat - 1, bpm), bars_of(phrase.end_beat - phrase.beat)});
  }
  return summary;
}

std::string dump_structure(const Structure& structure) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["mood"] = structure.mood;
  value["end_beat"] = structure.end_beat;
  // Created as an array explicitly, since a default JSON value is null and would stay so for a
  // structure without phrases.
  nlohmann::ordered_json phrases = nlohmann::ordered_json::array();
  for (const auto& phrase : structure.phrases)
    phrases.push_back(nlohmann::ordered_json::array({phrase.kind, phrase.beat, phrase.end_beat}));
  value["phrases"] = std::move(phrases);
  return base::jsontext::dump(value, base::jsontext::stored_utf8());
}

}  // namespace tessera::anlz
