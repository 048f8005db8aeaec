// Streamed jobs: one long background work publishes its progress as an ordered
// list of events that any number of readers follow, each from a position of its own,
// joining late or coming back after a lost connection. A store hands out jobs under short
// random ids and forgets finished jobs once they are six hours old. The server-sent-event
// text of a job's stream is fixed here too.
// Callers: the mix-analysis routes (a producer thread adds events; each event request
// pulls its own Stream); the server wakes every waiting stream on shutdown.
// Thread-safety: any thread. A job's lock guards its events and is held only briefly; the
// store's lock is never held while a job's lock is taken.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessera::jobs {

// Longest single wait of a reader for news before it hands out a heartbeat.
inline constexpr double kHeartbeatSeconds = 15.0;
// Age, from creation, after which a finished job is dropped by the next `create`.
inline constexpr std::int64_t kJobMaxAgeSeconds = 21600;

// Seconds since the Unix epoch, from the system's wall clock.
double wall_clock_now();

// One item of a stream: an event with its index, or a heartbeat (no index, null event).
struct Item {
  std::optional<std::size_t> index;
  nlohmann::ordered_json event;
};

class Job;

// A reader's pull sequence over one job's events, from its own position. Holds the job,
// which so outlives its store's pruning. Used by one thread at a time.
class Stream {
 public:
  // The next item: the next event, or a heartbeat when nothing new came within the
  // heartbeat wait (or a wake-up brought nothing). Empty once the job is finished and
  // every event from the position on has been handed out. May block for one wait.
  std::optional<Item> next();

 private:
  friend class Job;
  Stream(std::shared_ptr<Job> job, std::size_t position, double heartbeat_seconds);

  std::shared_ptr<Job> job_;
  std::size_t position_;
  double heartbeat_seconds_;
  std::vector<nlohmann::ordered_json> copies_;  // copied in the last pass, not yet handed out
  std::size_t copies_out_ = 0;
  bool ended_ = false;
};

// A job: an id, its creation time, a done flag that never goes back, and its events,
// which only grow. Must be held by std::shared_ptr (streams share it).
class Job : public std::enable_shared_from_this<Job> {
 public:
  // A running job with no events, created now (or at `created`, seconds since the epoch).
  explicit Job(std::string id);
  Job(std::string id, double created);
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  const std::string& id() const { return id_; }
  double created() const { return created_; }
  bool done() const { return done_.load(); }
  // The number of events stored so far.
  std::size_t size() const;

  // Appends `event` and wakes every waiting reader. Accepted after `finish` too.
  void add(nlohmann::ordered_json event);
  // Marks the job finished and wakes every waiting reader. A second call changes nothing.
  void finish();
  // Wakes every waiting reader without news: each hands out a heartbeat at once.
  void wake();

  // The events from index `since` (a negative value counts as 0), waiting at most
  // `heartbeat_seconds` at a time. Nothing is read before the first pull.
  Stream stream(std::int64_t since = 0, double heartbeat_seconds = kHeartbeatSeconds);

 private:
  friend class Stream;

  const std::string id_;
  const double created_;
  std::atomic<bool> done_{false};  // written under mutex_; read without it by the store
  std::vector<nlohmann::ordered_json> events_;
  mutable std::mutex mutex_;  // guards events_ and the writes of done_
  std::condition_variable cond_;
};

// The registry of jobs under 12-hexadecimal-digit ids. The process has one.
class JobStore {
 public:
  using WallClock = std::function<double()>;

  // An empty store reading time from `clock` (seconds since the epoch; tests pass a fake).
  explicit JobStore(WallClock clock = wall_clock_now);

  // A new running job, created at the store's clock, under the first 12 hexadecimal digits
  // of a random UUID; finished jobs created more than kJobMaxAgeSeconds before are dropped
  // first. A running job is never dropped.
  std::shared_ptr<Job> create();
  // The job under `job_id`, or null (never issued, or pruned).
  std::shared_ptr<Job> get(const std::string& job_id) const;
  // Wakes the waiting readers of every stored job (on shutdown, so that request threads
  // get a heartbeat at once and can notice it).
  void wake_all();

 private:
  // Drops old finished jobs; the caller holds lock_.
  void prune();

  WallClock clock_;
  std::unordered_map<std::string, std::shared_ptr<Job>> jobs_;
  mutable std::mutex lock_;
};

// Server-sent-event text of an event: "id: N\ndata: <JSON>\n\n", the JSON with ", " and
// ": " separators, members in their order, non-ASCII as itself in UTF-8, no line feed.
std::string sse_event(std::size_t index, const nlohmann::ordered_json& event);
// Sent for a heartbeat: a comment line that clients ignore.
inline constexpr std::string_view kSsePing = ": ping\n\n";
// Sent once after the last item.
inline constexpr std::string_view kSseEnd = "event: end\ndata: {}\n\n";

// The `since` query parameter: a decimal integer read like Python's int() (white space
// and a sign allowed); anything else, and a negative value, gives 0. A value beyond the
// range of int64 gives INT64_MAX, so that it still fits Job::stream.
std::size_t parse_since(std::string_view text);

}  // namespace tessera::jobs
