/*
 * Measures an audio file with ffprobe, plans where to sample it and cuts each sample with ffmpeg.
 * Both programs are started through the Runner passed in, so a caller can replace them. The
 * planning functions are plain arithmetic: effective_interval widens the spacing for long files,
 * and sample_offsets turns a spacing into start times.
 */
#include "tessera/recognition/sampler.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "base/ffmpeg.hpp"
#include "base/text.hpp"
#include "tessera/mix/config.hpp"

namespace tessera::recognition::sampler {

Runner real_runner() {
  return [](const std::vector<std::string>& argv, const base::subprocess::Options& options) {
    return base::subprocess::run(argv, options);
  };
}

std::int64_t probe_duration(const std::filesystem::path& path, const Runner& run) {
  const auto fail = [&path](const std::string& cause) {
    return SamplingError("Durée illisible (" + path.filename().string() + ") : " + cause);
  };
  base::subprocess::Options options;
  options.timeout = std::chrono::seconds(kProbeTimeoutSeconds);
  base::subprocess::Result result;
  try {
    result = run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                  "default=noprint_wrappers=1:nokey=1", base::ffmpeg::input(path)},
                 options);
  } catch (const base::subprocess::Failure& e) {
    // A probe that cannot run or takes too long becomes a SamplingError; cut_sample has no such
    // handler and lets the same Failure through.
    throw fail(e.kind() == "TimeoutExpired" ? "ffprobe trop long" : std::string(e.what()));
  }
  if (result.exit_status != 0) {
    const std::string err = base::text::strip(result.err);
    throw fail(err.empty() ? "ffprobe a échoué (" + std::to_string(result.exit_status) + ")" : err);
  }
  const std::string out = base::text::strip(result.out);
  double seconds = 0;
  std::size_t used = 0;
  try {
    seconds = std::stod(out, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // std::stod stops at the first character it cannot use and accepts "inf" and "nan". "12abc" uses
  // 2 of 5 characters and is refused, and "N/A" throws and leaves used at 0. The finite check also
  // protects the integer cast below.
  if (out.empty() || used != out.size() || !std::isfinite(seconds) || seconds < 0) {
    throw fail("durée illisible : « " + out + " »");
  }
  return static_cast<std::int64_t>(seconds);
}

std::vector<std::int64_t> sample_offsets(std::int64_t duration, int spacing) {
  std::vector<std::int64_t> offsets;
  // A spacing of zero would repeat the same offset without end.
  if (spacing < 1) spacing = 1;
  // Only samples that fit whole are planned: a duration of one sample length plus one spacing
  // gives two offsets. A shorter file still gets offset 0 below.
  for (std::int64_t at = 0; at + config::SAMPLE_LENGTH_SECONDS <= duration; at += spacing) offsets.push_back(at);
  if (offsets.empty()) offsets.push_back(0);
  return offsets;
}

int effective_interval(int interval, std::int64_t duration) {
  if (duration <= 0) return interval;
  // Division rounded up, so that samples this far apart stay within the limit. With a limit of
  // 100, 1001 s gives 1100 / 100 = 11, not 10.
  const auto least = (duration + config::MAX_SAMPLES - 1) / config::MAX_SAMPLES;
  return static_cast<int>(std::max<std::int64_t>(interval, least));
}

void cut_sample(const std::filesystem::path& audio, std::int64_t offset, const std::filesystem::path& dest,
                const Runner& run) {
  base::subprocess::Options options;
  options.timeout = std::chrono::seconds(kCutTimeoutSeconds);
  // Placed before -i, the offset and length apply to the input, so ffmpeg seeks there instead of
  // decoding from the start. -vn leaves out embedded pictures, and -y replaces an existing sample
  // without asking.
  const auto result = run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-ss", std::to_string(offset), "-t",
                           std::to_string(config::SAMPLE_LENGTH_SECONDS), "-i", base::ffmpeg::input(audio), "-vn", "-ac",
                           "1", "-ar", "16000", "-c:a", "pcm_s16le", "-y", base::ffmpeg::input(dest)},
                          options);
  std::error_code ec;
  // A zero exit status is not enough: the file must exist too. The error code keeps the check
  // itself from throwing.
  if (result.exit_status != 0 || !std::filesystem::exists(dest, ec)) {
    throw SamplingError("ffmpeg a échoué à " + std::to_string(offset) + "s : " + base::text::strip(result.err));
  }
}

std::string sample_name(std::int64_t offset) {
  char name[40];
  // Zero padding makes name order match time order up to 999999 s: 90 gives sample_000090.wav.
  std::snprintf(name, sizeof name, "sample_%06lld.wav", static_cast<long long>(offset));
  return name;
}

}  // namespace tessera::recognition::sampler
