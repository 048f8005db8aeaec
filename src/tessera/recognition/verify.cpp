/*
 * Rechecks the hits that no neighbouring sample supports, and builds the listen used for it.
 * verify_hits picks the doubtful offsets, spawns a check for each and merges the outcomes by
 * offset once the checks have ended. The checks share one budget object and one semaphore; the
 * budget needs no lock because the coroutines run on the caller's loop and change it only between
 * waits. A spent budget or an unavailable service travels as Stopped from the listen up to
 * one_check, which falls back to the hit it was given.
 */
#include "tessera/recognition/verify.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "base/ffmpeg.hpp"
#include "base/text.hpp"
#include "tessera/mix/config.hpp"
#include "tessera/recognition/recognizer.hpp"
#include "tessera/recognition/tracklist.hpp"

namespace tessera::recognition::verify {
namespace {

// What every check of one verification shares.
struct Budget {
  int remaining = 0;
  bool stopped = false;
  int done = 0;
};

async::Task<RecognitionHit> limited_listen(std::shared_ptr<Budget> budget, Recognize recognize, std::int64_t offset,
                                           double speed) {
  // `stopped` is set when a listen is asked beyond the budget, not when the last one is used: a
  // budget of 3 and exactly three listens end as a complete verification.
  if (budget->stopped || budget->remaining <= 0) {
    budget->stopped = true;
    throw Stopped();
  }
  // Taken before the wait, so that another check resuming meanwhile cannot spend the same listen;
  // a listen that fails still counts.
  --budget->remaining;
  bool unavailable = false;
  RecognitionHit hit;
  try {
    auto listening = recognize(offset, speed);
    hit = co_await listening;
  } catch (const RecognitionUnavailable&) {
    unavailable = true;
  }
  if (unavailable) {
    budget->stopped = true;
    throw Stopped();
  }
  co_return hit;
}

async::Task<std::vector<RecognitionHit>> one_check(std::shared_ptr<Budget> budget,
                                                   std::shared_ptr<async::Semaphore> slots, RecognitionHit hit,
                                                   std::int64_t probe, Recognize limited, int total,
                                                   OnProgress on_progress) {
  std::vector<RecognitionHit> outcome;
  {
    co_await slots->acquire();
    // Held for the whole check, whose listens follow one another: at most 1 at normal speed and 2
    // at each of the 4 factors, 9 in all.
    async::Permit permit(*slots);
    bool stopped = false;
    try {
      auto checking = check(hit, probe, limited);
      outcome = co_await checking;
    } catch (const Stopped&) {
      stopped = true;
    }
    // The original hit alone leaves the merge unchanged at this offset, so an interrupted check
    // loses nothing.
    if (stopped) outcome = {hit};
  }
  // Stopped checks count too, so the progress still reaches the total after the budget runs out.
  ++budget->done;
  if (on_progress) on_progress(budget->done, total);
  co_return outcome;
}

std::string two_decimals(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

}  // namespace

std::vector<std::int64_t> doubtful_offsets(const std::vector<RecognitionHit>& hits) {
  std::vector<RecognitionHit> sorted = hits;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const auto& hit = sorted[i];
    bool supported = false;
    // A sample without a match is doubtful whatever its neighbours are. For tracks A, A, B only
    // the offset of B comes out.
    if (hit.is_match()) {
      const auto backs = [&hit](const RecognitionHit& n) { return n.is_match() && tracklist::same_track(hit, n); };
      supported = (i > 0 && backs(sorted[i - 1])) || (i + 1 < sorted.size() && backs(sorted[i + 1]));
    }
    if (!supported) out.push_back(hit.offset);
  }
  return out;
}

std::int64_t probe_offset(std::int64_t offset, std::int64_t duration, std::int64_t shift) {
  // With a shift of 20 and 12-second samples in 100 s, offset 60 probes 80 (ends at 92), while
  // offset 80 would end at 112 and probes 60 instead.
  if (duration <= 0 || offset + shift + config::SAMPLE_LENGTH_SECONDS <= duration) return offset + shift;
  return std::max<std::int64_t>(0, offset - shift);
}

async::Task<std::vector<RecognitionHit>> check(RecognitionHit hit, std::int64_t probe, Recognize recognize) {
  if (hit.is_match()) {
    auto listening = recognize(probe, 1.0);
    RecognitionHit second = co_await listening;
    // A different track at the probe proves nothing against the hit, since the mix may have moved
    // on; the corrected speeds are tried next.
    if (second.is_match() && tracklist::same_track(hit, second)) co_return std::vector<RecognitionHit>{hit, second};
  }
  for (const double factor : SPEED_FACTORS) {
    auto at_hit = recognize(hit.offset, factor);
    RecognitionHit first = co_await at_hit;
    // Without a match at the hit's own offset no pair can form, so the probe's listen is saved.
    if (!first.is_match()) continue;
    auto at_probe = recognize(probe, factor);
    RecognitionHit second = co_await at_probe;
    // The two listens are compared with each other, not with the original hit, so an agreeing pair
    // can replace a wrong match or fill an empty sample.
    if (second.is_match() && tracklist::same_track(first, second)) {
      first.speed = factor;
      second.speed = factor;
      co_return std::vector<RecognitionHit>{first, second};
    }
  }
  co_return std::vector<RecognitionHit>{hit};
}

async::Task<Verification> verify_hits(std::vector<RecognitionHit> hits, std::int64_t duration, std::int64_t interval,
                                      Recognize recognize, OnProgress on_progress, std::set<std::int64_t> skip,
                                      int budget, int concurrency) {
  std::map<std::int64_t, RecognitionHit> by_offset;
  for (const auto& hit : hits) by_offset.insert_or_assign(hit.offset, hit);
  std::vector<std::int64_t> doubtful;
  for (const auto offset : doubtful_offsets(hits)) {
    if (!skip.count(offset)) doubtful.push_back(offset);
  }
  // Matches go first, so that a budget running short leaves the empty samples unchecked; the
  // stable sort keeps ascending offsets within both groups.
  std::stable_sort(doubtful.begin(), doubtful.end(), [&by_offset](std::int64_t a, std::int64_t b) {
    return by_offset.at(a).is_match() && !by_offset.at(b).is_match();
  });
  // Half the interval puts the probe between two samples, up to the cap: 30 gives 15, 60 gives 20.
  // The floor of 1 keeps the probe off the hit's own offset when the interval is 0 or 1.
  const std::int64_t shift =
      std::min<std::int64_t>(PROBE_SHIFT_SECONDS, std::max<std::int64_t>(1, interval / 2));
  auto shared = std::make_shared<Budget>();
  shared->remaining = budget;
  // At least one slot, since with none no check could ever start.
  auto slots = std::make_shared<async::Semaphore>(std::max(1, concurrency));
  Recognize limited = [shared, recognize](std::int64_t offset, double speed) {
    return limited_listen(shared, recognize, offset, speed);
  };
  const int total = static_cast<int>(doubtful.size());
  std::vector<async::Spawned<std::vector<RecognitionHit>>> checks;
  for (const auto offset : doubtful) {
    checks.push_back(async::spawn(one_check(shared, slots, by_offset.at(offset),
                                            probe_offset(offset, duration, shift), limited, total, on_progress)));
  }
  std::vector<std::vector<RecognitionHit>> outcomes;
  // Collected in the order of `doubtful`, not of completion, so the merge below gives the same
  // result however the checks interleave.
  for (const auto& running : checks) {
    auto waiting = async::ended(running);
    co_await waiting;
    outcomes.push_back(running.take());
  }
  for (const auto& outcome : outcomes) {
    for (std::size_t i = 0; i < outcome.size(); ++i) {
      if (i == 0) {
        by_offset.insert_or_assign(outcome[i].offset, outcome[i]);
      } else {
        // A confirmation heard at the probe never displaces a hit already held at that offset,
        // whereas a later outcome's first hit may still replace it.
        by_offset.try_emplace(outcome[i].offset, outcome[i]);
      }
    }
  }
  Verification result;
  for (auto& [offset, hit] : by_offset) result.hits.push_back(hit);
  result.stopped = shared->stopped;
  co_return result;
}

std::vector<std::string> cut_arguments(const std::filesystem::path& audio, std::int64_t offset, double speed,
                                       const std::filesystem::path& dest) {
  // -ss and -t stand before -i, so they apply to the input: ffmpeg seeks first and reads only that
  // length, 12.48 s for a 12-second sample at 1.04.
  std::vector<std::string> args{"ffmpeg", "-hide_banner", "-loglevel", "error", "-ss", std::to_string(offset), "-t",
                                two_decimals(config::SAMPLE_LENGTH_SECONDS * speed), "-i", base::ffmpeg::input(audio)};
  if (speed != 1.0) {
    const auto rate = static_cast<long long>(std::nearbyint(kWorkRate / speed));
    args.push_back("-af");
    // Resampling first gives a known rate, whatever the source's, for asetrate to relabel. At
    // speed 1.04 the 44100 Hz samples are declared as 42404 Hz, which slows the sound and lowers
    // its pitch together.
    args.push_back("aresample=" + std::to_string(kWorkRate) + ",asetrate=" + std::to_string(rate));
  }
  for (const char* a : {"-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", "-y"}) args.emplace_back(a);
  args.push_back(base::ffmpeg::input(dest));
  return args;
}

void cut_at_speed(const std::filesystem::path& audio, std::int64_t offset, double speed,
                  const std::filesystem::path& dest, const sampler::Runner& run) {
  base::subprocess::Options options;
  options.timeout = std::chrono::seconds(kFfmpegTimeoutSeconds);
  const auto result = run(cut_arguments(audio, offset, speed, dest), options);
  std::error_code ec;
  if (result.exit_status != 0 || !std::filesystem::exists(dest, ec)) {
    throw sampler::SamplingError("ffmpeg a échoué à " + std::to_string(offset) + "s : " + base::text::strip(result.err));
  }
}

std::string listen_file_name(std::int64_t offset, double speed) {
  // Offset and speed in the name keep concurrent cuts in separate files: offset 90 at 1.04 gives
  // verify_90_104.wav.
  return "verify_" + std::to_string(offset) + "_" + std::to_string(static_cast<long long>(speed * 100)) + ".wav";
}

namespace {

async::Task<RecognitionHit> listen(std::shared_ptr<ShazamClient> client, std::filesystem::path audio,
                                   std::filesystem::path workdir, sampler::Runner run, std::int64_t offset,
                                   double speed) {
  const auto sample = workdir / listen_file_name(offset, speed);
  // A failed cut becomes false, then an empty hit, so one bad cut does not stop the verification
  // as an unavailable service does.
  std::function<bool()> cut = [audio, offset, speed, sample, run] {
    try {
      cut_at_speed(audio, offset, speed, sample, run);
      return true;
    } catch (const sampler::SamplingError&) {
    } catch (const base::subprocess::Failure&) {
    } catch (const std::system_error&) {
    }
    return false;
  };
  auto cutting = async::in_thread(std::move(cut));
  const bool ok = co_await cutting;
  if (!ok) co_return RecognitionHit{.offset = offset};
  std::exception_ptr failure;
  nlohmann::json answer;
  try {
    auto limited = async::with_timeout(client->recognize(sample.string()), kRequestTimeoutSeconds);
    answer = co_await limited;
  } catch (const async::Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw RecognitionUnavailable(failure_message(failure), failure);
  co_return hit_from_result(offset, answer);
}

}  // namespace

Recognize shazam_recognizer(const std::filesystem::path& audio, const std::filesystem::path& workdir,
                            sampler::Runner run) {
  // Made here rather than at the first listen, so that ShazamUnavailable reaches the caller at
  // once; the listens then share this client.
  auto client = make_shazam_client(RetryOptions{.attempts = 2, .max_wait_seconds = 5, .statuses = kRetryStatuses});
  return [client, audio, workdir, run](std::int64_t offset, double speed) {
    return listen(client, audio, workdir, run, offset, speed);
  };
}

}  // namespace tessera::recognition::verify
