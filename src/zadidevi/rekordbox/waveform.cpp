#include "zadidevi/rekordbox/waveform.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "base/ffmpeg.hpp"
#include "base/subprocess.hpp"
#include "base/sums.hpp"

namespace zadidevi::rekordbox::waveform {

namespace fs = std::filesystem;

// Planar floats from the start: ffmpeg 5's amerge cannot choose a format when its inputs
// arrive packed from one branch and planar from the filters; for one channel the samples
// are the same either way, and "-f f32le" interleaves the five channels on output.
const std::string FILTER =
    "[0:a:0]aresample=" + std::to_string(RATE) +
    ",aformat=sample_fmts=fltp:channel_layouts=mono,asplit=5[m][a][b][c][d];"
    "[a]lowpass=f=150[a1];[b]lowpass=f=300[b1];[c]highpass=f=250,lowpass=f=1500[c1];"
    "[d]highpass=f=2500[d1];[m][a1][b1][c1][d1]amerge=inputs=5[out]";

std::optional<fs::path> ffmpeg() {
  if (auto found = base::subprocess::find_on_path("ffmpeg")) return found;
  // The configured executable stands in for a separately installed provider: asked only
  // after the search path, and yielding nothing unless it names something runnable.
  const char* setting = std::getenv(std::string(kFfmpegSetting).c_str());
  if (setting == nullptr || *setting == '\0') return std::nullopt;
  const std::string configured(setting);
  if (configured.find('/') == std::string::npos) return std::nullopt;  // a bare name would search PATH again
  return base::subprocess::find_on_path(configured);
}

bool have_ffmpeg() { return ffmpeg().has_value(); }

namespace {

std::string first_line(const std::string& text) {
  const std::size_t end = text.find_first_of("\r\n");
  return text.substr(0, end);
}

}  // namespace

ProcessFailed::ProcessFailed(int exit_status, std::vector<std::string> argv, std::string err)
    : Error("command '" + (argv.empty() ? std::string() : argv.front()) + "' returned non-zero exit status " +
            std::to_string(exit_status) + (err.empty() ? std::string() : ": " + first_line(err))),
      exit_status_(exit_status),
      argv_(std::move(argv)),
      err_(std::move(err)) {}

// ---------------------------------------------------------------------------------------
// Columns.

std::int64_t column_start(std::int64_t column) {
  // c x 11025 / 150 = c x 147 / 2: an integer for even c, a half for odd c, whose even
  // neighbour is taken.
  const std::int64_t twice = column * (2 * RATE / COLUMNS_PER_SECOND);
  const std::int64_t low = twice >> 1;
  if ((twice & 1) == 0) return low;
  return (low & 1) == 0 ? low : low + 1;
}

std::int64_t column_count(std::int64_t frames) {
  const std::int64_t scaled = frames * COLUMNS_PER_SECOND;
  const std::int64_t columns = (scaled + RATE - 1) / RATE;
  return columns < 1 ? 1 : columns;
}

void ColumnMeter::feed(std::string_view bytes) {
  if (!partial_.empty()) {
    const std::size_t take = std::min(kFrameBytes - partial_.size(), bytes.size());
    partial_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (partial_.size() < kFrameBytes) return;
    float samples[CHANNELS];
    std::memcpy(samples, partial_.data(), kFrameBytes);
    partial_.clear();
    frame(samples);
  }
  const std::size_t whole = bytes.size() / kFrameBytes;
  for (std::size_t i = 0; i < whole; ++i) {
    float samples[CHANNELS];
    std::memcpy(samples, bytes.data() + i * kFrameBytes, kFrameBytes);
    frame(samples);
  }
  partial_.assign(bytes.substr(whole * kFrameBytes));
}

void ColumnMeter::frame(const float* raw) {
  if (out_.frames == next_boundary_) close_column();
  for (int k = 0; k < CHANNELS; ++k) {
    float sample = raw[k];
    if constexpr (std::endian::native == std::endian::big) {
      sample = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(sample)));
    }
    // A float's magnitude is exact in a double; max(largest, -smallest) is the same value.
    const double magnitude = std::fabs(static_cast<double>(sample));
    if (magnitude > top_[static_cast<std::size_t>(k)]) top_[static_cast<std::size_t>(k)] = magnitude;
    if (k == 0) squares_.push_back(static_cast<double>(sample) * static_cast<double>(sample));
  }
  ++out_.frames;
}

namespace {

// An hour of audio is half a million columns of five series: doubling would leave up to
// twice that reserved at the end and hold an old and a new copy of all five at once, which
// is most of a long mix's memory. Growing by an eighth, one series at a time, keeps the
// slack to an eighth and the passing copy to one series.
template <typename T>
void make_room(std::vector<T>& series) {
  if (series.size() < series.capacity()) return;
  series.reserve(series.size() + std::max<std::size_t>(4096, series.size() / 8));
}

}  // namespace

void ColumnMeter::close_column() {
  make_room(out_.peak);
  make_room(out_.white);
  make_room(out_.bands);
  make_room(out_.sumsq);
  make_room(out_.samples);
  out_.peak.push_back(top_[0]);
  out_.white.push_back(top_[1]);
  out_.bands.push_back({top_[2], top_[3], top_[4]});
  out_.sumsq.push_back(base::sums::exact(squares_));
  out_.samples.push_back(static_cast<std::int64_t>(squares_.size()));
  top_.fill(0.0);
  squares_.clear();
  next_boundary_ = column_start(static_cast<std::int64_t>(out_.peak.size()) + 1);
}

Measured ColumnMeter::finish() {
  partial_.clear();  // an incomplete last frame is not audio
  close_column();    // the column under way, empty when nothing was fed
  const std::int64_t columns = column_count(out_.frames);
  while (static_cast<std::int64_t>(out_.peak.size()) < columns) close_column();
  // The slack left by growing goes before the analysis adds its own series.
  out_.peak.shrink_to_fit();
  out_.white.shrink_to_fit();
  out_.bands.shrink_to_fit();
  out_.sumsq.shrink_to_fit();
  out_.samples.shrink_to_fit();
  return std::move(out_);
}

Measured measure(const fs::path& path) {
  const auto exe = ffmpeg();
  const std::vector<std::string> argv{exe ? exe->string() : std::string("ffmpeg"),
                                      "-nostdin",
                                      "-v",
                                      "error",
                                      "-i",
                                      base::ffmpeg::input(path),
                                      "-filter_complex",
                                      FILTER,
                                      "-map",
                                      "[out]",
                                      "-f",
                                      "f32le",
                                      "-"};
  ColumnMeter meter;
  base::subprocess::Options options;
  options.bounded = false;  // a two-hour mix decodes as long as it takes
  options.on_out = [&meter](std::string_view bytes) { meter.feed(bytes); };
  const auto result = base::subprocess::run(argv, options);
  if (result.exit_status != 0) throw ProcessFailed(result.exit_status, argv, result.err);
  return meter.finish();
}

std::vector<std::pair<std::int64_t, std::int64_t>> ranges(std::int64_t n, std::int64_t parts) {
  if (n < 1) throw std::invalid_argument("ranges need at least one column, got " + std::to_string(n));
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  if (parts <= 0) return out;
  out.reserve(static_cast<std::size_t>(parts));
  for (std::int64_t i = 0; i < parts; ++i) {
    const std::int64_t start = std::min(i * n / parts, n - 1);
    const std::int64_t end = std::min(n, std::max((i + 1) * n / parts, start + 1));
    out.emplace_back(start, end);
  }
  return out;
}

std::variant<Waveforms, std::string> measure_track(const std::string& path) {
  try {
    return analyze(measure(fs::path(path)));
  } catch (const base::subprocess::Failure& e) {
    return e.kind() + ": " + e.what();
  } catch (const ProcessFailed& e) {
    return std::string("ProcessFailed: ") + e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("InvalidArgument: ") + e.what();
  } catch (const std::domain_error& e) {
    return std::string("DomainError: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("Error: ") + e.what();
  }
}

}  // namespace zadidevi::rekordbox::waveform
