// Second opinions on doubtful hits: a hit that no neighbouring sample backs up is heard
// again a little after (or before) at normal speed, then at four corrected playback speeds;
// two listens that agree at one speed confirm or replace it. Every listen goes through a
// Recognize callable under a budget and with few checks at a time; once the budget is spent
// or the service fails, the verification stops and what was not verified stays.
// Also the recogniser that cuts a sample at a shifted time and speed with ffmpeg and asks
// Shazam about it (shazam_recognizer).
// Callers: the mix analysis (verify_hits with shazam_recognizer, once per analysis); the
// identification of one file (shazam_recognizer).
// Thread-safety: everything runs on the caller's loop; the ffmpeg cuts run on its worker
// threads and touch only their own files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessera/mix/models.hpp"
#include "tessera/recognition/async.hpp"
#include "tessera/recognition/sampler.hpp"
#include "tessera/recognition/shazam.hpp"

namespace tessera::recognition::verify {

using models::RecognitionHit;

inline constexpr double SPEED_FACTORS[] = {1.04, 0.96, 1.08, 0.92};
inline constexpr int PROBE_SHIFT_SECONDS = 20;
inline constexpr int MAX_VERIFY_REQUESTS = 80;
inline constexpr int VERIFY_CONCURRENCY = 2;
inline constexpr double kRequestTimeoutSeconds = 30;
inline constexpr int kFfmpegTimeoutSeconds = 120;
inline constexpr int kWorkRate = 44100;

// One listen at (offset, speed): the hit heard there (its offset the one asked), the empty
// hit when nothing was recognised; fails with RecognitionUnavailable when the service
// cannot answer.
using Recognize = std::function<async::Task<RecognitionHit>(std::int64_t offset, double speed)>;

// No further listen is allowed in this verification. Never leaves verify_hits.
struct Stopped : std::runtime_error {
  Stopped() : std::runtime_error("") {}
};

struct Verification {
  std::vector<RecognitionHit> hits;  // one per offset, ascending
  bool stopped = false;
};

// Offsets (ascending) of the hits that no neighbour by position backs up: a hit is backed
// up when it is a match and a neighbouring match names the same track (same_track).
std::vector<std::int64_t> doubtful_offsets(const std::vector<RecognitionHit>& hits);

// Where the second sample goes: offset + shift when no duration is known or a whole sample
// fits there, else max(0, offset - shift).
std::int64_t probe_offset(std::int64_t offset, std::int64_t duration, std::int64_t shift);

// One check: the hit and its confirmation, or the agreeing pair heard at a corrected speed
// (both with that speed), or the hit alone.
async::Task<std::vector<RecognitionHit>> check(RecognitionHit hit, std::int64_t probe, Recognize recognize);

using OnProgress = std::function<void(int done, int total)>;

// Checks the doubtful offsets not in `skip` (matches first), at most `concurrency` at once
// and `budget` listens in all, and merges the outcomes in order: an outcome's first hit
// replaces the hit at its offset, a further hit is added only where no hit is yet.
// Failures other than the service's unavailability end it.
async::Task<Verification> verify_hits(std::vector<RecognitionHit> hits, std::int64_t duration, std::int64_t interval,
                                      Recognize recognize, OnProgress on_progress = nullptr,
                                      std::set<std::int64_t> skip = {}, int budget = MAX_VERIFY_REQUESTS,
                                      int concurrency = VERIFY_CONCURRENCY);

// The ffmpeg arguments of a cut at `speed`: seek, SAMPLE_LENGTH_SECONDS x speed seconds,
// the speed corrected by declaring the rate 44100 / speed when it is not 1.0, mono 16 kHz
// 16-bit PCM into `dest`.
std::vector<std::string> cut_arguments(const std::filesystem::path& audio, std::int64_t offset, double speed,
                                       const std::filesystem::path& dest);
// Runs the cut; throws SamplingError "ffmpeg a échoué à <offset>s : <error output>" when
// ffmpeg fails or leaves no file, base::subprocess::Failure when it cannot start or times out.
void cut_at_speed(const std::filesystem::path& audio, std::int64_t offset, double speed,
                  const std::filesystem::path& dest, const sampler::Runner& run = sampler::real_runner());
// "verify_<offset>_<speed x 100, cut>.wav"
std::string listen_file_name(std::int64_t offset, double speed);

// A Recognize for `audio` that cuts into `workdir` and asks a Shazam client made now (2
// attempts, waits up to 5 s), one try within 30 s. A cut that fails yields the empty hit;
// a Shazam failure or time-out raises RecognitionUnavailable. Throws ShazamUnavailable when
// no client can be made.
Recognize shazam_recognizer(const std::filesystem::path& audio, const std::filesystem::path& workdir,
                            sampler::Runner run = sampler::real_runner());

}  // namespace tessera::recognition::verify
