// Waveform overviews from analysis files and from ffmpeg's peak levels.
#include "tessera/studio/waveform.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "base/ffmpeg.hpp"
#include "base/rounding.hpp"
#include "base/text.hpp"
#include "formats/rekordbox/anlz.hpp"

namespace tessera::studio::waveform {

namespace {

namespace reader = ::formats::rekordbox::anlz;
namespace layout = reader::layout;

// 44100 / 2205 gives 20 frames a second. reset=1 measures each frame on its own, p=0 leaves the
// last short frame unpadded, and file=- prints to standard output, where levels_of_output reads
// it.
constexpr std::string_view kFilterChain =
    "aresample=44100,asetnsamples=n=2205:p=0,astats=metadata=1:reset=1:measure_perchannel=none:"
    "measure_overall=Peak_level,ametadata=mode=print:key=lavfi.astats.Overall.Peak_level:file=-";

double read_decibels(std::string_view text) {
  const std::string s = base::text::strip(text);
  if (s == "inf" || s == "+inf") return HUGE_VAL;
  if (s == "-inf") return -HUGE_VAL;
  if (s == "nan" || s == "-nan") return std::nan("");
  std::string_view v = s;
  // std::from_chars does not accept a leading plus sign.
  if (v.starts_with('+')) v.remove_prefix(1);
  double x = 0.0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x, std::chars_format::general);
  // The whole text must be consumed, so "-3.2dB" throws instead of reading as -3.2.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
    throw std::invalid_argument("niveau de crête illisible : " + s);
  }
  return x;
}

}  // namespace

std::vector<int> overview(const std::vector<int>& values) {
  const std::size_t n = values.size();
  const std::size_t count = std::min(n, MAX_POINTS);
  std::vector<int> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // With 1000 values and 400 points, point 0 covers positions 0 to 1 and point 1 covers 2 to 4.
    // As count never exceeds n, each range holds at least one value, so max_element has something
    // to point at. With no values the loop does not run and nothing is divided by zero.
    const std::size_t from = i * n / count;
    const std::size_t to = (i + 1) * n / count;
    out.push_back(*std::max_element(values.begin() + static_cast<std::ptrdiff_t>(from),
                                    values.begin() + static_cast<std::ptrdiff_t>(to)));
  }
  return out;
}

std::vector<int> dat_peaks(std::string_view bytes) {
  if (bytes.size() < layout::kSectionPreamble || bytes.size() > MAX_DAT) return {};
  const auto file = reader::file_header(bytes);
  if (!file || !file->file_length) return {};
  const std::uint64_t header = file->header_length;
  const std::uint64_t total = *file->file_length;
  // The declared lengths must nest inside the bytes at hand. Bytes after the declared total are
  // allowed and not walked.
  if (!(layout::kSectionPreamble <= header && header <= total && total <= bytes.size())) return {};
  std::vector<int> heights;
  bool inconsistent = false;
  const auto walk = reader::walk_sections(bytes, header, total, [&](const reader::SectionHeader& s) {
    // A section whose own lengths disagree spoils the whole file. The flag is needed because
    // returning false also ends the walk when a preview has been found.
    if (!(layout::kSectionPreamble <= s.header_length && s.header_length <= s.length)) {
      inconsistent = true;
      return false;
    }
    if (s.tag != layout::kPreviewTag || s.header_length < layout::kPreviewHeader) return true;
    const auto preview = reader::preview_header(bytes.substr(s.offset, s.length));
    // A preview whose count is too small, or larger than the room after its header, is passed over
    // and the walk goes on to the next section. This bound keeps the loop below inside the
    // section.
    if (!preview || preview->count < kMinPreviewEntries ||
        preview->count > std::min<std::uint64_t>(s.length - s.header_length, kMaxPreviewEntries)) {
      return true;
    }
    heights.reserve(preview->count);
    for (std::uint64_t i = 0; i < preview->count; ++i) {
      // The cast stops a byte of 0x80 or more from turning negative; the mask then keeps only the
      // height bits.
      heights.push_back(static_cast<unsigned char>(bytes[s.offset + s.header_length + i]) & layout::kPreviewHeightMask);
    }
    return false;
  });
  // kStopped without the flag means that a usable preview ended the walk.
  if (inconsistent || walk.end != reader::WalkEnd::kStopped) return {};
  return overview(heights);
}

std::vector<int> rb_peaks(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("cannot open analysis file", file,
                                            std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // One byte above the limit, so an oversized file arrives as 8388609 bytes and dat_peaks refuses
  // it rather than parsing a cut copy.
  std::string bytes(MAX_DAT + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets eofbit and failbit, which is the normal case; only badbit
  // is a read error.
  if (in.bad()) {
    throw std::filesystem::filesystem_error("cannot read analysis file", file,
                                            std::make_error_code(std::errc::io_error));
  }
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return dat_peaks(bytes);
}

std::vector<std::string> peak_arguments(const std::filesystem::path& program, const std::filesystem::path& audio) {
  // The time limit is one second above MAX_SECONDS so that a longer track can exceed the level
  // count audio_peaks accepts: 1801 * 20 = 36020 against 36000. The null output discards the
  // sound, leaving the printed levels.
  return {program.string(), "-nostdin", "-v", "error", "-filter_threads", "1", "-protocol_whitelist", "file,pipe",
          "-threads", "1", "-t", std::to_string(MAX_SECONDS + 1), "-i",
          // A path beginning with "-" must not read as an option.
          base::ffmpeg::input(audio), "-map", "0:a:0", "-af", std::string(kFilterChain), "-f", "null", "-"};
}

int level_of(double decibels) {
  if (!std::isfinite(decibels)) return 0;
  // -6 dB gives 31 * 0.501 = 15.5, so 16; -20 dB gives 3.1, so 3. The clamp keeps peaks above 0 dB
  // at 31.
  return static_cast<int>(base::round_half_even(31.0 * std::pow(10.0, std::min(decibels, 0.0) / 20.0)));
}

std::vector<int> levels_of_output(std::string_view output) {
  std::vector<int> levels;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // A last line without a line feed is still read, then the empty rest ends the loop.
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kPeakPrefix)) levels.push_back(level_of(read_decibels(line.substr(kPeakPrefix.size()))));
  }
  return levels;
}

std::vector<int> audio_peaks(const std::filesystem::path& audio, const World& world) {
  const auto program = world.find_ffmpeg ? world.find_ffmpeg() : base::subprocess::find_on_path("ffmpeg");
  if (!program) return {};
  base::subprocess::Options options;
  options.timeout = kMeasureTimeout;
  options.capture_err = false;
  base::subprocess::Result result;
  // Only Failure becomes an empty answer. The std::invalid_argument that levels_of_output throws
  // for an unreadable level passes to the caller.
  try {
    const auto argv = peak_arguments(*program, audio);
    result = world.run ? world.run(argv, options) : base::subprocess::run(argv, options);
  } catch (const base::subprocess::Failure&) {
    return {};
  }
  // Tested before parsing, so levels printed by a run that failed midway are not shown as a whole
  // track.
  if (result.exit_status != 0) return {};
  const auto levels = levels_of_output(result.out);
  if (levels.size() > static_cast<std::size_t>(MAX_SECONDS) * kLevelsPerSecond) return {};
  return overview(levels);
}

}  // namespace tessera::studio::waveform
