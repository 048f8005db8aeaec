// Where a track's analysis files lie, and the phrase structure of its .EXT file.
#include <cstring>
#include <exception>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tessera/sound/anlz.hpp"
#include "tessera/sound/anlz_layout.hpp"
#include "base/jsontext.hpp"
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

const std::map<int, std::string>& kinds_of(int mood) { return mood == 1 ? kKindsHigh : kKindsMidLow; }

std::string kind_name(int mood, int kind) {
  const auto& table = kinds_of(mood);
  const auto it = table.find(kind);
  return it != table.end() ? it->second : "phrase " + std::to_string(kind);
}

std::uint64_t be16(std::string_view data, std::uint64_t at) {
  return static_cast<std::uint64_t>(static_cast<std::uint8_t>(data[at])) << 8 |
         static_cast<std::uint64_t>(static_cast<std::uint8_t>(data[at + 1]));
}

std::uint64_t be32(std::string_view data, std::uint64_t at) { return be16(data, at) << 16 | be16(data, at + 2); }

// Floor division by 4, toward negative infinity as bars of a negative length are counted.
std::int64_t bars_of(std::int64_t beats) {
  std::int64_t q = beats / 4;
  if (beats % 4 != 0 && beats < 0) --q;
  return q;
}

// The masked section's bytes as written before masking. The section ends where its length
// says, or with the data when that length is shorter than the header or runs past the data.
std::string unmask(std::string_view section) {
  using namespace layout;
  const std::uint64_t length = be32(section, kOffSectionLength);
  const std::size_t end =
      length >= kPhraseHeaderSize && length <= section.size() ? static_cast<std::size_t>(length) : section.size();
  std::string out(section.substr(0, end));
  const auto count = static_cast<unsigned>(be16(section, kOffEntryCount));
  for (std::size_t i = kOffMaskStart; i < end; ++i) {
    const auto key = static_cast<unsigned>(kPhraseMask[(i - kOffMaskStart) % kPhraseMask.size()]);
    const auto mask = static_cast<unsigned char>((key + count) % 256);
    out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) ^ mask);
  }
  return out;
}

// The structure in a section as stored, `section` beginning at its tag.
std::optional<Structure> parse_section(std::string_view section) {
  using namespace layout;
  const std::uint64_t size = section.size();
  const std::uint64_t entries_start = be32(section, kOffEntriesStart);
  const std::uint64_t entry_size = be32(section, kOffEntrySize);
  const std::uint64_t count = be16(section, kOffEntryCount);
  const int mood = static_cast<int>(be16(section, kOffMood));
  const auto end_beat = static_cast<std::int64_t>(be16(section, kOffEndBeat));
  if (!MOODS.contains(mood)) return std::nullopt;
  if (entry_size < kMinEntrySize || entry_size > kMaxEntrySize) return std::nullopt;
  if (count > kMaxEntries) return std::nullopt;

  // 64-bit offsets: a 32-bit start near its maximum cannot wrap around into the data.
  std::vector<std::pair<std::int64_t, int>> pairs;
  pairs.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = entries_start + i * entry_size;
    if (at + kEntryReadSize > size) break;
    pairs.emplace_back(static_cast<std::int64_t>(be16(section, at + kOffEntryBeat)),
                       static_cast<int>(be16(section, at + kOffEntryKind)));
  }
  if (pairs.empty()) return std::nullopt;

  Structure structure;
  structure.mood = MOODS.at(mood);
  structure.end_beat = end_beat;
  structure.phrases.reserve(pairs.size());
  for (std::size_t n = 0; n < pairs.size(); ++n) {
    const std::int64_t next = n + 1 < pairs.size() ? pairs[n + 1].first : end_beat;
    structure.phrases.push_back(Phrase{kind_name(mood, pairs[n].second), pairs[n].first, next});
  }
  return structure;
}

}  // namespace

const fs::path& SHARE_ROOT() {
  static const fs::path root = rekordbox::INSTALLATION().share;
  return root;
}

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
  const fs::path resolved = fs::canonical(anlz_path(analysis_data_path, suffix, root), ec);
  if (ec || !base::fsutil::is_within(root, resolved)) return std::nullopt;
  if (!fs::is_regular_file(resolved, ec) || ec) return std::nullopt;
  return resolved;
}

std::int64_t Structure::intro_beats() const {
  if (phrases.empty() || phrases.front().kind != "intro") return 0;
  return phrases.front().end_beat - phrases.front().beat;
}

std::int64_t Structure::outro_beats() const {
  if (phrases.empty() || phrases.back().kind != "outro") return 0;
  return end_beat - phrases.back().beat;
}

std::int64_t Structure::first_chorus_beat() const {
  for (const auto& phrase : phrases)
    if (phrase.kind == "refrain") return phrase.beat;
  return 0;
}

std::optional<Structure> parse_pssi(std::string_view data) {
  using namespace layout;
  const std::size_t found = data.find(kPhraseTag);
  if (found == std::string_view::npos) return std::nullopt;
  const std::string_view section = data.substr(found);
  if (section.size() < kPhraseHeaderSize) return std::nullopt;
  if (MOODS.contains(static_cast<int>(be16(section, kOffMood)))) return parse_section(section);
  const std::string unmasked = unmask(section);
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
  nlohmann::ordered_json phrases = nlohmann::ordered_json::array();
  for (const auto& phrase : structure.phrases)
    phrases.push_back(nlohmann::ordered_json::array({phrase.kind, phrase.beat, phrase.end_beat}));
  value["phrases"] = std::move(phrases);
  return base::jsontext::dump(value, base::jsontext::stored_utf8());
}

}  // namespace tessera::anlz
