// Spacing of the requests sent to each online site: one pacer per site for the whole
// process, which lets a request go at least one gap (the current interval plus up to a
// quarter more at random) after the previous one started, doubles the interval when the
// site refuses and shrinks it back towards its base after successes, and tries a refused
// request once more.
// Callers: every request of the online searches and lookups (searches.hpp, lookup.hpp,
// catalogs.hpp) through `paced`.
// Thread-safety: `paced` and Pacer::run may be called from any thread. A pacer's lock is
// held while a caller waits for its turn (the sleep included) and released before the
// request is sent; `interval` is atomic and changed without the lock.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tessera/core/tache.hpp"

namespace tessera::pacing {

// A failed online request. The refusal test reads its status in three places, as the
// clients fill them: the status of its own (`status_code`), the JSON fetch's HTTP status
// (`code`) and the status of the answer attached to it (`response_status`, the browser
// client's). A failure without any (network, time-out, bad body) is judged by its message.
class RequestError : public std::runtime_error {
 public:
  explicit RequestError(const std::string& message, std::optional<long> own_status = std::nullopt,
                        std::optional<long> http_code = std::nullopt, std::optional<long> answer_status = std::nullopt)
      : std::runtime_error(message), status_code(own_status), code(http_code), response_status(answer_status) {}
  std::optional<long> status_code;
  std::optional<long> code;
  std::optional<long> response_status;
};

inline constexpr double kSlowDownFactor = 2.0;
inline constexpr double kRecoveryFactor = 0.8;
inline constexpr double kMaxIntervalSeconds = 60.0;
inline constexpr double kJitter = 0.25;

// Whether a failure means that the site refused: a status (the first non-zero of
// status_code, code, response_status) of 403, 429 or 503; without a status, a message
// holding "429", "too many requests", "rate limit", "not a bot", "temporarily unavailable"
// or "failed to decode json" in any case.
bool is_refusal(const std::exception& error);

// The time a pacer lives in: a monotonic clock in seconds, a sleep of the calling thread
// and uniform draws in [0, 1]. Tests give a simulated clock.
struct World {
  std::function<double()> clock;
  std::function<void(double)> sleep;
  std::function<double()> uniform;
};
// The steady clock, the thread sleep and a process-wide generator (under its own lock).
World real_world();

class Pacer {
 public:
  explicit Pacer(double interval, double max_interval = kMaxIntervalSeconds, double jitter = kJitter,
                 World world = real_world());
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // Runs `call` in this pacer's turn and returns its result unchanged. A refusal slows the
  // pacer down and, with `retry`, the call is made once more; any other std::exception is
  // rethrown at once; a cancellation (Annulee) or anything that is no std::exception
  // passes through untouched. Every success recovers.
  template <class Call>
  auto run(Call&& call, bool retry = true) -> decltype(call()) {
    const int extra = retry ? 1 : 0;
    for (int attempt = 0;; ++attempt) {
      wait_turn();
      try {
        if constexpr (std::is_void_v<decltype(call())>) {
          call();
          recover();
          return;
        } else {
          auto result = call();
          recover();
          return result;
        }
      } catch (const tache::Annulee&) {
        throw;
      } catch (const std::exception& error) {
        if (!is_refusal(error)) throw;
        slow_down();
        if (attempt == extra) throw;
      }
    }
  }

  // interval = min(ceiling, interval x 2).
  void slow_down();
  // The current interval in seconds (between the base and the ceiling).
  double interval() const { return interval_.load(); }
  double base() const { return base_; }

 private:
  void wait_turn();
  void recover();

  const double base_;
  const double max_;
  const double jitter_;
  const World world_;
  std::mutex lock_;
  std::optional<double> last_;
  std::atomic<double> interval_;
};

// Replaces the time of every site pacer (their intervals and last starts stay): tests and
// benchmarks run the site pacers on a simulated clock. Any thread; the next turn uses it.
void install_site_world(World world);

// The pacer of a site: "beatport", "deezer", "itunes", "musicbrainz", "youtube",
// "soundcloud", "shazam", "traxsource" or "discogs". Throws std::out_of_range naming the
// site for any other name.
Pacer& pacer(std::string_view site);

// Runs `call` under the pacer of `site`; the site is checked before any wait or call.
template <class Call>
auto paced(std::string_view site, Call&& call, bool retry = true) -> decltype(call()) {
  return pacer(site).run(std::forward<Call>(call), retry);
}

}  // namespace tessera::pacing
