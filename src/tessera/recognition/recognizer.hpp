// Recognition of the samples of a mix: the mapping of one Shazam answer into a
// RecognitionHit, one sample's Shazam recognition with bounded tries and waits, and the
// concurrent run over every sample (a bounded number at a time, results taken as they
// come, ACRCloud as a second opinion for the samples Shazam did not match, and a breaker
// that stops asking Shazam after SHAZAM_FAILURE_LIMIT failed samples in a row).
// Callers: the mix analysis (recognize_all, once per analysis); the listening again
// (verify.hpp) reuses hit_from_result and RecognitionUnavailable.
// Thread-safety: hit_from_result and its helpers are pure. The asynchronous operations run
// on the caller's loop (async.hpp) and share nothing but the clients they are given.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessera/mix/config.hpp"
#include "tessera/mix/models.hpp"
#include "tessera/recognition/async.hpp"
#include "tessera/recognition/shazam.hpp"

namespace tessera::recognition {

using models::RecognitionHit;

inline constexpr int SHAZAM_FAILURE_LIMIT = 6;
inline constexpr double kRequestTimeoutSeconds = 45;
inline const std::set<int> kRetryStatuses{429, 500, 502, 503, 504};

// Shazam gave no usable answer in any try. The message is the last failure's text, or the
// name of its kind when it has none ("TimeoutError" for a time limit); `cause` is that
// failure.
class RecognitionUnavailable : public std::runtime_error {
 public:
  explicit RecognitionUnavailable(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// The message a failure gives RecognitionUnavailable: its text, else its kind's name.
std::string failure_message(const std::exception_ptr& failure);

// The hit of one Shazam answer at `offset`: a match with engine "shazam", or the empty hit
// when the answer names no track (no "track" or no "key"). Throws answers::AnswerShapeError
// when the answer is no object or a member read as an object or a list is of another type.
RecognitionHit hit_from_result(std::int64_t offset, const nlohmann::json& result);
// The facts of the first "SONG" section of a track ("Album", "Label", "Released"...).
std::map<std::string, std::string> section_metadata(const nlohmann::json& track);
// The uri of the first action of type "uri" with a non-empty uri, else "".
std::string preview_url(const nlohmann::json& track);

// A new Shazam client with 3 attempts, waits up to 8 s and the retry statuses. Throws
// ShazamUnavailable when none can be made.
std::shared_ptr<ShazamClient> new_shazam();

// One sample recognised by Shazam with up to `tries` tries of kRequestTimeoutSeconds each,
// waiting RECOGNITION_RETRY_BASE_DELAY x 2^n after failed try n (none after the last).
// Yields a match or the empty hit; fails with RecognitionUnavailable after the last failed
// try ("aucune tentative" when none is allowed). Cancellation ends it at once.
async::Task<RecognitionHit> shazam_with_retries(std::shared_ptr<ShazamClient> shazam, std::int64_t offset,
                                                std::filesystem::path path,
                                                int tries = config::RECOGNITION_MAX_RETRIES);

// One sample of a mix: its offset and its audio file.
struct Sample {
  std::int64_t offset = 0;
  std::filesystem::path path;
};

// The result of a run: one hit per sample, ascending by offset (equal offsets in the order
// they finished), and whether the breaker was open at the end.
struct Recognition {
  std::vector<RecognitionHit> hits;
  bool shazam_unavailable = false;
};

// The second engine asked about a sample that Shazam did not match (ACRCloud's identify):
// yields its hit, a match or the empty hit.
using SecondOpinion = std::function<async::Task<RecognitionHit>(const std::filesystem::path&, std::int64_t)>;

using OnHit = std::function<void(const RecognitionHit&, int done, int total)>;

// Failed samples in a row; open at SHAZAM_FAILURE_LIMIT.
struct ShazamBreaker {
  int consecutive_failures = 0;
  bool is_open() const { return consecutive_failures >= SHAZAM_FAILURE_LIMIT; }
};

// Recognises every sample, at most `concurrency` at a time (permits first come, first
// served, in the order of `samples`), calling `on_hit` as each finishes. Without `shazam`
// a client is made first with new_shazam (its failure ends the run before any sample).
// Other failures of a sample (the second engine cannot read the file) and of `on_hit` end
// the run when that result is taken.
async::Task<Recognition> recognize_all(std::vector<Sample> samples, OnHit on_hit,
                                       int concurrency = config::RECOGNITION_CONCURRENCY,
                                       SecondOpinion acr_client = nullptr,
                                       std::shared_ptr<ShazamClient> shazam = nullptr);

// The same run when no Shazam client can be made in this build: every sample goes to the
// second engine alone; `shazam_unavailable` stays false (no breaker ran).
async::Task<Recognition> recognize_all_second_only(std::vector<Sample> samples, OnHit on_hit, SecondOpinion acr_client,
                                                   int concurrency = config::RECOGNITION_CONCURRENCY);

}  // namespace tessera::recognition
