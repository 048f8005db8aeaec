/*
 * Makes audio files for the tests by handing ffmpeg either a generated signal or raw samples. The
 * tone, chord, noise, silence and click makers only write a filter expression; one shared helper
 * turns it into a command line, and a single runner starts ffmpeg and turns a failing exit into an
 * exception. Samples from a test take another way in, through a temporary raw file, and meet the
 * same runner. Each maker returns the path it was given, so a call can stand where a path is
 * needed.
 */
#include "audio.hpp"

#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "base/subprocess.hpp"

namespace testing_support {
namespace fs = std::filesystem;

namespace {

// These must come after the input on the command line, where ffmpeg applies them to the output.
// The codec arguments go last, so a test can override the rate or channels set before them.
std::vector<std::string> format_args(const AudioFormat& format) {
  std::vector<std::string> args{"-ar", std::to_string(format.rate), "-ac", std::to_string(format.channels)};
  args.insert(args.end(), format.codec_args.begin(), format.codec_args.end());
  return args;
}

// The generated sources have no end of their own, so -t is what stops the encoding. The path
// closes the list because ffmpeg reads options as belonging to the file that follows them.
fs::path from_filter(const fs::path& path, const std::string& filter, double seconds, const AudioFormat& format) {
  std::vector<std::string> args{"-f", "lavfi", "-i", filter, "-t", fmt::format("{:.6f}", seconds)};
  const auto rest = format_args(format);
  args.insert(args.end(), rest.begin(), rest.end());
  args.push_back(path.string());
  run_ffmpeg(args);
  return path;
}

}  // namespace

bool have_ffmpeg() { return base::subprocess::find_on_path("ffmpeg").has_value(); }

void run_ffmpeg(const std::vector<std::string>& args) {
  // Each argument is passed separately, so the brackets and quotes in the filter expressions need
  // no shell escaping.
  std::vector<std::string> argv{"ffmpeg", "-v", "error", "-nostdin", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  base::subprocess::Options options;
  options.timeout = std::chrono::seconds(120);
  const auto result = base::subprocess::run(argv, options);
  if (result.exit_status != 0) {
    throw std::runtime_error("ffmpeg failed (" + std::to_string(result.exit_status) + "): " + result.err);
  }
}

fs::path make_tone(const fs::path& path, double hz, double seconds, double amplitude, const AudioFormat& format) {
  return from_filter(path, fmt::format("aevalsrc={:.6f}*sin(2*PI*{:.6f}*t):s={}", amplitude, hz, format.rate),
                     seconds, format);
}

fs::path make_chord(const fs::path& path, const std::vector<double>& hz, double seconds, double amplitude,
                    const AudioFormat& format) {
  if (hz.empty()) throw std::invalid_argument("make_chord: no frequency");
  std::string expr;
  for (double f : hz) {
    if (!expr.empty()) expr += "+";
    expr += fmt::format("sin(2*PI*{:.6f}*t)", f);
  }
  // Sharing the amplitude keeps the sum within it: three notes at 0.6 get 0.2 each, so even where
  // all peaks meet the chord does not clip.
  const double each = amplitude / static_cast<double>(hz.size());
  return from_filter(path, fmt::format("aevalsrc={:.6f}*({}):s={}", each, expr, format.rate), seconds, format);
}

fs::path make_noise(const fs::path& path, double seconds, double amplitude, const AudioFormat& format) {
  return from_filter(path, fmt::format("anoisesrc=color=white:amplitude={:.6f}:seed=42:r={}", amplitude, format.rate),
                     seconds, format);
}

fs::path make_silence(const fs::path& path, double seconds, const AudioFormat& format) {
  return from_filter(path, fmt::format("anullsrc=r={}", format.rate), seconds, format);
}

fs::path make_clicks(const fs::path& path, double bpm, double seconds, const AudioFormat& format) {
  // Written as a negation so that NaN is refused as well as zero and negative tempos.
  if (!(bpm > 0)) throw std::invalid_argument("make_clicks: tempo must be positive");
  const double period = 60.0 / bpm;
  // Phase within the beat: a 10 ms burst of 1 kHz with a fast exponential decay.
  const std::string phase = fmt::format("mod(t,{:.9f})", period);
  const std::string expr =
      fmt::format("if(lt({0},0.010),0.9*sin(2*PI*1000*t)*exp(-{0}*400),0)", phase);
  // The single quotes are for ffmpeg's filter parser: without them the commas inside if() and
  // mod() would end the filter.
  return from_filter(path, fmt::format("aevalsrc='{}':s={}", expr, format.rate), seconds, format);
}

fs::path write_samples(const fs::path& path, const std::vector<float>& samples, const AudioFormat& format) {
  const fs::path raw = path.string() + ".f32";
  {
    // The inner block closes the stream, and so flushes it, before ffmpeg opens the file.
    std::ofstream out(raw, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(float)));
    if (!out) throw std::runtime_error("write_samples: cannot write " + raw.string());
  }
  // Raw samples have no header, so the options before -i must tell ffmpeg their type, rate and
  // channel count.
  std::vector<std::string> args{"-f", "f32le", "-ar", std::to_string(format.rate), "-ac",
                                std::to_string(format.channels), "-i", raw.string()};
  const auto rest = format_args(format);
  args.insert(args.end(), rest.begin(), rest.end());
  args.push_back(path.string());
  try {
    run_ffmpeg(args);
  } catch (...) {
    // The raw file is removed on failure too, and the exception goes on to the caller.
    fs::remove(raw);
    throw;
  }
  fs::remove(raw);
  return path;
}

}  // namespace testing_support
