/*
 * Turns a set of audio samples into recognition hits, asking Shazam first and a second engine
 * where that brings no match. Both public entry points lead to run_samples, which spawns one
 * operation per sample; these share a semaphore that bounds how many work at once and a breaker
 * that counts failures in a row. Each operation goes through shazam_with_retries, whose answers
 * hit_from_result maps to hits. Results are collected in finishing order and sorted by offset at
 * the end.
 */
#include "tessera/recognition/recognizer.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "tessera/recognition/answers_internal.hpp"

namespace tessera::recognition {
namespace {

using answers::absent;
using answers::list_member;
using answers::member;
using answers::object_member;
using answers::text;

// A sample's operation, holding its permit from its first step to its last.
async::Task<RecognitionHit> recognize_one(std::shared_ptr<ShazamClient> shazam, std::shared_ptr<ShazamBreaker> breaker,
                                          std::shared_ptr<async::Semaphore> semaphore, std::int64_t offset,
                                          std::filesystem::path path, SecondOpinion acr_client) {
  co_await semaphore->acquire();
  async::Permit permit(*semaphore);
  RecognitionHit hit{.offset = offset};
  // The breaker is read after the permit is obtained, so a sample that waited in the queue sees
  // the failures of those before it.
  if (shazam && !breaker->is_open()) {
    bool failed = false;
    try {
      auto asking = shazam_with_retries(shazam, offset, path);
      hit = co_await asking;
    } catch (const RecognitionUnavailable&) {
      failed = true;
    }
    // Only a sample whose tries all failed counts; an answer without a match is a success and
    // resets the count. A sample already asking when the breaker opens can therefore close it
    // again by succeeding.
    if (failed) {
      ++breaker->consecutive_failures;
    } else {
      breaker->consecutive_failures = 0;
    }
  }
  // Reached for an empty answer, a failed sample and a skipped Shazam alike. An exception of the
  // second engine is not caught here and leaves through the task.
  if (!hit.is_match() && acr_client) {
    auto second = acr_client(path, offset);
    hit = co_await second;
  }
  co_return hit;
}

}  // namespace

// Rethrows the stored exception to find its type, so the pointer must not be null. The time limit
// is matched first to get its fixed name whatever its own text says.
std::string failure_message(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const async::TimedOut&) {
    return "TimeoutError";
  } catch (const std::exception& e) {
    std::string message = e.what();
    return message.empty() ? "Exception" : message;
  } catch (...) {
    return "Exception";
  }
}

std::map<std::string, std::string> section_metadata(const nlohmann::json& track) {
  std::map<std::string, std::string> facts;
  for (const auto& section : list_member(track, "sections")) {
    const auto& type = member(section, "type");
    if (!(type.is_string() && type.get_ref<const std::string&>() == "SONG")) continue;
    for (const auto& item : list_member(section, "metadata")) {
      // When a title occurs twice in the section, the later text replaces the earlier one.
      facts[text(member(item, "title"))] = text(member(item, "text"));
    }
    // Returns after the first matching section even if it held no facts; later ones are not
    // consulted.
    return facts;
  }
  return facts;
}

std::string preview_url(const nlohmann::json& track) {
  const auto& hub = object_member(track, "hub");
  for (const auto& action : list_member(hub, "actions")) {
    const auto& type = member(action, "type");
    if (!(type.is_string() && type.get_ref<const std::string&>() == "uri")) continue;
    const auto& uri = member(action, "uri");
    // An action of the right type without a uri does not end the search; the next action is tried.
    if (absent(uri)) continue;
    return text(uri);
  }
  return "";
}

RecognitionHit hit_from_result(std::int64_t offset, const nlohmann::json& result) {
  const auto& track = object_member(result, "track");
  const auto& key = member(track, "key");
  // Without a key no other field is read, and the hit carries nothing but its offset.
  if (absent(key)) return RecognitionHit{.offset = offset};
  auto facts = section_metadata(track);
  const auto fact = [&facts](const std::string& name) {
    auto it = facts.find(name);
    return it == facts.end() ? std::string() : it->second;
  };
  return RecognitionHit{
      .offset = offset,
      .key = text(key),
      .title = text(member(track, "title")),
      .artist = text(member(track, "subtitle")),
      .album = fact("Album"),
      .label = fact("Label"),
      .year = fact("Released"),
      .genre = text(member(object_member(track, "genres"), "primary")),
      .cover_url = text(member(object_member(track, "images"), "coverart")),
      .shazam_url = text(member(track, "url")),
      .preview_url = preview_url(track),
      .engine = "shazam",
  };
}

// The client's own attempts happen inside one try of shazam_with_retries, so they share that try's
// time limit.
std::shared_ptr<ShazamClient> new_shazam() {
  return make_shazam_client(RetryOptions{.attempts = 3, .max_wait_seconds = 8, .statuses = kRetryStatuses});
}

async::Task<RecognitionHit> shazam_with_retries(std::shared_ptr<ShazamClient> shazam, std::int64_t offset,
                                                std::filesystem::path path, int tries) {
  if (tries <= 0) throw RecognitionUnavailable("aucune tentative");
  for (int n = 0;; ++n) {
    std::exception_ptr failure;
    try {
      auto limited = async::with_timeout(shazam->recognize(path.string()), kRequestTimeoutSeconds);
      nlohmann::json answer = co_await limited;
      // The mapping sits inside the try block, so an answer of unexpected shape counts as a failed
      // try and is asked for again.
      co_return hit_from_result(offset, answer);
    } catch (const async::Cancelled&) {
      // Must come before the catch-all, which would otherwise treat a cancellation as a failed try
      // and ask again.
      throw;
    } catch (...) {
      // Kept for use after the handler, because C++ does not allow co_await inside a catch block
      // and the wait below needs it.
      failure = std::current_exception();
    }
    // With 3 tries the waits are 1 and 2 times the base delay, and the third failure throws
    // without waiting.
    if (n == tries - 1) throw RecognitionUnavailable(failure_message(failure), failure);
    co_await async::sleep(config::RECOGNITION_RETRY_BASE_DELAY * std::pow(2.0, n));
  }
}

namespace {

async::Task<Recognition> run_samples(std::vector<Sample> samples, OnHit on_hit, int concurrency,
                                     SecondOpinion acr_client, std::shared_ptr<ShazamClient> shazam) {
  auto breaker = std::make_shared<ShazamBreaker>();
  // A concurrency of zero or less is raised to one; with no permits no sample could start.
  auto semaphore = std::make_shared<async::Semaphore>(std::max(1, concurrency));
  std::vector<async::Spawned<RecognitionHit>> running;
  // Reserving the full size keeps the spawned entries from moving while the loop adds them and
  // registers each with the completions.
  running.reserve(samples.size());
  async::Completions completions;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    running.push_back(async::spawn(recognize_one(shazam, breaker, semaphore, samples[i].offset, samples[i].path,
                                                 acr_client)));
    completions.add(running.back(), i);
  }
  const int total = static_cast<int>(samples.size());
  std::vector<RecognitionHit> hits;
  hits.reserve(samples.size());
  while (completions.pending() > 0) {
    const std::size_t index = co_await completions.next();
    // The index leads back to the sample's operation. Taking its result raises that operation's
    // failure, if any, which ends the run before the remaining results are collected.
    hits.push_back(running[index].take());
    if (on_hit) on_hit(hits.back(), static_cast<int>(hits.size()), total);
  }
  // Needed because hits arrive in finishing order; on_hit has already seen them in that order.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const RecognitionHit& a, const RecognitionHit& b) { return a.offset < b.offset; });
  co_return Recognition{std::move(hits), breaker->is_open()};
}

}  // namespace

async::Task<Recognition> recognize_all(std::vector<Sample> samples, OnHit on_hit, int concurrency,
                                       SecondOpinion acr_client, std::shared_ptr<ShazamClient> shazam) {
  // This is a plain function and not a coroutine, so a failure to make the client is thrown by the
  // call itself, before there is a task to await.
  if (!shazam) shazam = new_shazam();
  return run_samples(std::move(samples), std::move(on_hit), concurrency, std::move(acr_client), std::move(shazam));
}

async::Task<Recognition> recognize_all_second_only(std::vector<Sample> samples, OnHit on_hit, SecondOpinion acr_client,
                                                   int concurrency) {
  // The null client makes each sample skip the Shazam branch, so the breaker's count stays at
  // zero.
  return run_samples(std::move(samples), std::move(on_hit), concurrency, std::move(acr_client), nullptr);
}

}  // namespace tessera::recognition
