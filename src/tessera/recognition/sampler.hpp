// Audio sampling for listening: the duration of a file (ffprobe), and the 12-second WAV
// samples cut from a mix by ffmpeg seeking into the file, written into a work folder, so
// that a long mix is never decoded whole in memory. ffmpeg and ffprobe are reached through
// a runner that tests replace.
// Callers: the identification of one file (probe_duration), the listening again (its own
// cuts use SamplingError) and the mix analysis (probe_duration, cut_samples).
// Thread-safety: no state; each call runs its own child processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/subprocess.hpp"

namespace tessera::recognition::sampler {

inline constexpr int kProbeTimeoutSeconds = 60;
inline constexpr int kCutTimeoutSeconds = 120;

// A sampling step failed; one French message.
struct SamplingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs a program with an argument list (base::subprocess::run by default).
using Runner = std::function<base::subprocess::Result(const std::vector<std::string>&, const base::subprocess::Options&)>;
Runner real_runner();

// The duration of `path` in whole seconds (the reported seconds truncated), read by
// ffprobe -v error -show_entries format=duration -of default=noprint_wrappers=1:nokey=1
// within 60 s. Throws SamplingError "Durée illisible (<file name>) : <cause>" when
// ffprobe cannot run, fails, times out or prints no readable number.
std::int64_t probe_duration(const std::filesystem::path& path, const Runner& run = real_runner());

// The offsets of a mix's samples: 0, spacing, 2 x spacing... while a whole sample fits
// (offset + SAMPLE_LENGTH_SECONDS <= duration); offset 0 alone for a mix shorter than one
// sample.
std::vector<std::int64_t> sample_offsets(std::int64_t duration, int spacing);

// The spacing actually used: `interval`, raised to ceil(duration / MAX_SAMPLES) when the
// duration is known.
int effective_interval(int interval, std::int64_t duration);

// Cuts the sample of `audio` at `offset` into `dest`: mono 16 kHz signed 16-bit WAV of
// SAMPLE_LENGTH_SECONDS, ffmpeg seeking before reading. Throws SamplingError
// "ffmpeg a échoué à <offset>s : <error output>" when ffmpeg fails or writes nothing, and
// base::subprocess::Failure when it cannot start or runs over 120 s.
void cut_sample(const std::filesystem::path& audio, std::int64_t offset, const std::filesystem::path& dest,
                const Runner& run = real_runner());

// The file name of the sample at `offset`: "sample_<offset, six digits>.wav".
std::string sample_name(std::int64_t offset);

}  // namespace tessera::recognition::sampler
