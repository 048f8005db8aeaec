// The waveforms of a USB stick's analysis files. `measure` decodes one track through
// ffmpeg into five filtered channels (full band, low-passed for the whiteness, three
// bands) and measures them in columns of 1/150 s; `analyze` turns the measures into the
// bodies of the eight waveform sections (monochrome, colour and three-band previews and
// details, and the band gains); the methods of Waveforms frame those bodies as sections
// of the .DAT, .EXT and .2EX files; `placeholder` makes flat waveforms of the right length
// for a track whose audio cannot be measured.
// Called by the USB stick writer, one track at a time in each of its worker processes
// (measure_track is the worker's routine).
// Rounding: every round() here is to the nearest integer, an exact half to the even one.
// Thread-safety: no state between calls; any thread, several at once.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zadidevi/errors.hpp"
#include "zadidevi/rekordbox/anlz.hpp"

namespace zadidevi::rekordbox::waveform {

// ---------------------------------------------------------------------------------------
// Constants.

inline constexpr int COLUMNS_PER_SECOND = 150;
inline constexpr int RATE = 11025;   // Hz of the decoded channels
inline constexpr int CHANNELS = 5;   // full band, white, band 0, band 1, band 2
inline constexpr std::size_t kFrameBytes = 4 * CHANNELS;  // five little-endian floats

// Per band (0 low, 1 mid, 2 high).
inline constexpr std::array<double, 3> RELEASE{0.97, 0.93, 0.9};       // envelope fall per column
inline constexpr std::array<double, 3> GAIN_TARGET{78.0, 105.0, 115.0};  // numerator of a gain
inline constexpr std::array<int, 3> GAIN_FLOOR{80, 80, 95};              // also a silent band's gain
inline constexpr std::array<int, 3> GAIN_CAP{267, 300, 500};
inline constexpr std::array<double, 3> BAND_SCALE{1.25, 1.15, 0.6};  // three-band detail
inline constexpr std::array<double, 3> PWV6_SCALE{0.56, 0.71, 2.0};  // three-band preview
inline constexpr std::array<double, 3> PWV4_SCALE{2.4, 1.6, 1.1};    // colour preview red, green, blue

// Entries of the fixed-width previews.
inline constexpr int kPwavEntries = 400;
inline constexpr int kPwavWhiteEntries = 200;  // one whiteness serves two PWAV entries
inline constexpr int kPwv2Entries = 100;
inline constexpr int kColourEntries = 1200;  // PWV4 and PWV6

// The filter graph measure hands to ffmpeg: the first audio stream resampled to RATE,
// one channel of 32-bit floats, split five ways, four copies low- or high-passed (only the
// cut-off given), merged again in the channel order above.
extern const std::string FILTER;

// ---------------------------------------------------------------------------------------
// Finding ffmpeg.

// The setting that names an ffmpeg executable to use when none is on PATH.
inline constexpr std::string_view kFfmpegSetting = "QUILLMARSH_FFMPEG";

// The first executable "ffmpeg" on PATH, else the executable the setting names, else
// nothing (a setting that names no executable yields nothing). Looked up at every call.
std::optional<std::filesystem::path> ffmpeg();
bool have_ffmpeg();

// ---------------------------------------------------------------------------------------
// Measuring.

// Per-column measures of one track. Made by measure: one entry per column in every list
// (at least one column), `samples` adding up to `frames`, only the last column possibly
// empty (zeros everywhere).
struct Measured {
  std::int64_t frames = 0;                     // complete frames decoded
  std::vector<double> peak;                    // largest |sample| of the full band
  std::vector<double> white;                   // largest |sample| of the 150 Hz low-pass
  std::vector<std::array<double, 3>> bands;    // largest |sample| of bands 0, 1, 2
  std::vector<double> sumsq;                   // sum of squares of the full band, rounded once
  std::vector<std::int64_t> samples;           // frames in the column

  // frames x 1000 / RATE.
  double duration_ms() const { return static_cast<double>(frames) * 1000.0 / RATE; }
  bool operator==(const Measured&) const = default;
};

// ffmpeg ended with a non-zero status. The decoded output was measured as it came and is
// not kept; the message names the command and the status, then ffmpeg's first error line.
class ProcessFailed : public Error {
 public:
  ProcessFailed(int exit_status, std::vector<std::string> argv, std::string err);
  int exit_status() const { return exit_status_; }
  const std::vector<std::string>& argv() const { return argv_; }
  const std::string& err() const { return err_; }

 private:
  int exit_status_;
  std::vector<std::string> argv_;
  std::string err_;
};

// The first frame of column c: round(c x RATE / COLUMNS_PER_SECOND) (c x 73.5, a half to
// the even integer). Column c covers [column_start(c), min(frames, column_start(c + 1))).
std::int64_t column_start(std::int64_t column);
// max(1, ceil(frames x COLUMNS_PER_SECOND / RATE)), exactly.
std::int64_t column_count(std::int64_t frames);

// Takes ffmpeg's raw output (five little-endian floats a frame) in pieces of any size and
// measures it column by column, holding only the column under way.
class ColumnMeter {
 public:
  void feed(std::string_view bytes);
  // The record of everything fed (a trailing partial frame dropped). Call once.
  Measured finish();

 private:
  void frame(const float* samples);
  void close_column();

  Measured out_;
  std::string partial_;                 // bytes of a frame split between two pieces
  std::int64_t next_boundary_ = column_start(1);
  std::array<double, CHANNELS> top_{};  // the column's largest magnitudes per channel
  std::vector<double> squares_;         // the column's squares, summed exactly when it closes
};

// Decodes `path` through ffmpeg (the executable of ffmpeg(), else the bare name "ffmpeg"
// left to the system's search) with the arguments
//   -nostdin -v error -i <input> -filter_complex FILTER -map [out] -f f32le -
// and measures the output as it streams; no time-out. Throws
// base::subprocess::Failure when ffmpeg cannot be started, ProcessFailed when it ends
// with a non-zero status. A decode without a whole frame gives frames 0 and one empty column.
Measured measure(const std::filesystem::path& path);

// The `parts` ranges [start, end) of column indexes that map n columns onto `parts` entries:
// start = min(i n / parts, n - 1), end = min(n, max((i + 1) n / parts, start + 1)).
// Requires n >= 1 (throws std::invalid_argument otherwise); parts 0 gives none.
std::vector<std::pair<std::int64_t, std::int64_t>> ranges(std::int64_t n, std::int64_t parts);

// ---------------------------------------------------------------------------------------
// Analysis and sections.

using anlz::Bytes;
using anlz::Section;

// The waveform section bodies of one track and its three band gains.
struct Waveforms {
  Bytes pwav;  // 400 entries: whiteness (bits 7-5), height 0-24
  Bytes pwv2;  // 100 entries: height 0-15
  Bytes pwv3;  // one per column: whiteness (bits 7-5), height 0-31
  Bytes pwv4;  // 1200 entries of 6 bytes: three derived bytes, then red, green, blue
  Bytes pwv5;  // one big-endian word per column: red, green, blue levels, height
  Bytes pwv6;  // 1200 entries of 3 bytes: bands 0, 1, 2 (0-127)
  Bytes pwv7;  // one entry of 3 bytes per column: bands 0, 1, 2 (0-127)
  std::array<int, 3> gains{};

  // PWAV then PWV2, for the .DAT file.
  std::vector<Section> dat_sections() const;
  // The .EXT file's PWV3, PWV5 and PWV4.
  Section pwv3_section() const;
  Section pwv5_section() const;
  Section pwv4_section() const;
  // PWV7, PWV6 and PWVC, for the .2EX file. Throws anlz::FieldError when a gain lies
  // outside 0 to 65535.
  std::vector<Section> two_ex_sections() const;

  bool operator==(const Waveforms&) const = default;
};

// The record of `m`. Throws std::invalid_argument for a record without columns, with
// `white` or `bands` of another length than `peak`, or `sumsq` or `samples` shorter, and
// std::domain_error for a measure that is not a number.
Waveforms analyze(const Measured& m);

// Flat waveforms for a track of `duration_s` seconds: max(1, ceil(duration_s x 150))
// columns. Throws std::domain_error for a duration that is not finite.
Waveforms placeholder(double duration_s);

// The stick writer's worker routine: measure then analyze the file at `path`; any error
// comes back as a text, its kind's name, ": " and its message.
std::variant<Waveforms, std::string> measure_track(const std::string& path);

}  // namespace zadidevi::rekordbox::waveform
