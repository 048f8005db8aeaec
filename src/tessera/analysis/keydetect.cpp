// Key vocabulary, the model file's place, the decoder of key detection and the key of what
// it decoded.
#include "tessera/analysis/keydetect.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "base/ffmpeg.hpp"
#include "base/jsontext.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace tessera::keydetect {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The position in NOTES doubles as the pitch number from which key_index and key_name build their
// indices, so reordering that table changes every index.
std::optional<int> note_position(std::string_view note) {
  for (std::size_t i = 0; i < NOTES.size(); ++i)
    if (NOTES[i] == note) return static_cast<int>(i);
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> camelot_of_name(std::string_view name) {
  for (const auto& entry : CAMELOT)
    if (entry.name == name) return entry.camelot;
  return std::nullopt;
}

// The match is exact, case included, which is why camelot_of upper-cases its input before asking:
// "8a" is found only as "8A".
std::optional<std::string_view> key_of_camelot(std::string_view code) {
  for (const auto& entry : CAMELOT)
    if (entry.camelot == code) return entry.name;
  return std::nullopt;
}

// Accepts a Camelot code in either case or a note name with an optional mode suffix; absent, blank
// or unrecognised input gives "". For "A min", the suffix is cut, the blank stripped, and "Am"
// looked up.
std::string camelot_of(std::optional<std::string_view> raw) {
  const std::string trimmed = base::text::strip(raw.value_or(std::string_view{}));
  if (trimmed.empty()) return {};
  const std::string upper = base::text::upper(trimmed);
  if (key_of_camelot(upper)) return upper;

  const std::string lower = base::text::lower(trimmed);
  // A bare note and the "maj" and "major" forms match none of these endings and so count as major.
  const bool minor = ends_with(lower, "m") || ends_with(lower, "min") || ends_with(lower, "minor");

  // Suffixes are cut by characters, not bytes, so that the note before them stays whole.
  std::u32string rest = base::text::to_u32(trimmed);
  for (std::string_view suffix : {"minor", "major", "min", "maj", "m"}) {
    if (ends_with(lower, suffix)) {
      // The size check keeps the unsigned subtraction from wrapping round to a huge length.
      rest.resize(rest.size() >= suffix.size() ? rest.size() - suffix.size() : 0);
      rest = base::text::to_u32(base::text::strip(base::text::to_utf8(rest)));
      break;
    }
  }
  // Only the first two characters name the note: "#" and a lower-case "b" are the only
  // accidentals read, so "BB" and the music-notation signs are not notes.
  std::string note;
  // Text after the second character is ignored, so "C#7" is read as C#.
  if (!rest.empty()) note = base::text::upper(base::text::to_utf8(rest[0]));
  if (rest.size() > 1) note += base::text::to_utf8(rest[1]);
  for (const auto& [alias, name] : ALIASES) {
    if (note == alias) {
      note = name;
      break;
    }
  }
  if (!note_position(note)) return {};
  // The dereference relies on CAMELOT naming both the major and the minor key of every note in
  // NOTES; a note added there needs both entries.
  return std::string(*camelot_of_name(minor ? note + "m" : note));
}

// Gives the codes one step down and up the wheel with the same letter, and the same number with
// the other letter. The modulo wraps on 1 to 12: "12A" gives "11A", "1A" and "12B". An unknown
// code gives an empty set, and that check also ensures the number parses.
std::set<std::string> camelot_neighbours(std::string_view code) {
  if (!key_of_camelot(code)) return {};
  const int n = std::stoi(std::string(code.substr(0, code.size() - 1)));
  const char letter = code.back();
  const std::string other(1, letter == 'A' ? 'B' : 'A');
  return {std::to_string((n + 10) % 12 + 1) + letter, std::to_string(n % 12 + 1) + letter,
          std::to_string(n) + other};
}

// Major keys take 0 to 11 and minor keys 12 to 23; an unknown code gives -1.
int key_index(std::string_view code) {
  const auto name = key_of_camelot(code);
  if (!name) return -1;
  const bool minor = ends_with(*name, "m");
  const auto note = minor ? name->substr(0, name->size() - 1) : *name;
  return *note_position(note) + (minor ? 12 : 0);
}

// Callers must filter out key_index's -1 first: it wraps to 11 here and would come out as a real
// major key.
std::string key_name(int index) {
  const int pc = ((index % 12) + 12) % 12;
  std::string name(NOTES[static_cast<std::size_t>(pc)]);
  if (index >= 12) name += "m";
  return name;
}

bool available() { return base::subprocess::find_on_path("ffmpeg").has_value(); }

std::string KeyResult::label() const { return camelot + " (" + name + ")"; }

const std::filesystem::path& model_file() {
  static const std::filesystem::path file = base::paths::app_root() / "keymodel.json";
  return file;
}

std::vector<std::string> decode_command(const std::filesystem::path& path, double max_seconds) {
  std::vector<std::string> argv{"ffmpeg", "-v", "error", "-i", base::ffmpeg::input(path)};
  if (max_seconds != 0) {
    argv.emplace_back("-t");
    // Whole numbers are written without a fraction, 90.0 as "90"; the 1e15 bound keeps the cast
    // within range of long long.
    const bool whole = std::floor(max_seconds) == max_seconds && std::fabs(max_seconds) < 1e15;
    argv.push_back(whole ? std::to_string(static_cast<long long>(max_seconds)) : base::jsontext::float_repr(max_seconds));
  }
  for (const char* arg : {"-ac", "1", "-ar"}) argv.emplace_back(arg);
  argv.push_back(std::to_string(SAMPLE_RATE));
  // Raw little-endian floats go to standard output, the format decode unpacks from result.out.
  for (const char* arg : {"-f", "f32le", "-"}) argv.emplace_back(arg);
  return argv;
}

std::vector<float> decode(const std::filesystem::path& path, double max_seconds, const Runner& runner) {
  base::subprocess::Options options;
  options.timeout = std::chrono::seconds(DECODE_TIMEOUT_SECONDS);
  base::subprocess::Result result;
  try {
    const auto argv = decode_command(path, max_seconds);
    result = runner ? runner(argv, options) : base::subprocess::run(argv, options);
  } catch (const base::subprocess::Failure& failure) {
    // The original failure stays nested inside the AudioError, so callers can catch one type and
    // still reach the cause.
    std::throw_with_nested(AudioError("ffmpeg : " + failure.kind()));
  }
  // A cut-off last sample is dropped rather than failing a file that decoded otherwise.
  std::vector<float> samples = base::ffmpeg::f32le_samples(result.out);
  if (samples.size() < MIN_SAMPLES) throw AudioError("moins de 3 s d'audio décodé");
  return samples;
}

// No sample rate is passed along, so the samples should be mono at SAMPLE_RATE, as decode returns
// them.
KeyResult detect(std::span<const float> samples, const std::optional<nlohmann::json>& model) {
  return analyse_profile(pitch_frames(samples), model, "edma");
}

}  // namespace tessera::keydetect
