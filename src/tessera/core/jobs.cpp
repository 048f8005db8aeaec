#include "tessera/core/jobs.hpp"

#include <chrono>
#include <limits>

#include "base/jsontext.hpp"
#include "base/secure_random.hpp"
#include "base/text.hpp"

namespace tessera::jobs {

namespace {
constexpr std::size_t kIdLength = 12;
}

double wall_clock_now() {
  const std::chrono::duration<double> d = std::chrono::system_clock::now().time_since_epoch();
  return d.count();
}

// ---- Stream ----

Stream::Stream(std::shared_ptr<Job> job, std::size_t position, double heartbeat_seconds)
    : job_(std::move(job)), position_(position), heartbeat_seconds_(heartbeat_seconds) {}

std::optional<Item> Stream::next() {
  if (ended_) return std::nullopt;
  if (copies_out_ < copies_.size()) {
    return Item{position_++, std::move(copies_[copies_out_++])};
  }

  // One pass: at most one wait, then copy what is new and read `done` under the same
  // holding of the lock, so nothing added before `finish` can be missed.
  bool done = false;
  copies_.clear();
  copies_out_ = 0;
  {
    std::unique_lock lock(job_->mutex_);
    if (position_ >= job_->events_.size() && !job_->done_.load()) {
      job_->cond_.wait_for(lock, std::chrono::duration<double>(heartbeat_seconds_));
    }
    if (position_ < job_->events_.size()) {
      copies_.assign(job_->events_.begin() + static_cast<std::ptrdiff_t>(position_),
                     job_->events_.end());
    }
    done = job_->done_.load();
  }

  if (!copies_.empty()) {
    return Item{position_++, std::move(copies_[copies_out_++])};
  }
  if (done) {
    ended_ = true;
    return std::nullopt;
  }
  return Item{std::nullopt, nullptr};
}

// ---- Job ----

Job::Job(std::string id) : Job(std::move(id), wall_clock_now()) {}

Job::Job(std::string id, double created) : id_(std::move(id)), created_(created) {}

std::size_t Job::size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

void Job::add(nlohmann::ordered_json event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  cond_.notify_all();
}

void Job::finish() {
  {
    std::lock_guard lock(mutex_);
    done_.store(true);
  }
  cond_.notify_all();
}

void Job::wake() {
  // Taking the lock first means a reader between its test and its wait cannot miss this.
  { std::lock_guard lock(mutex_); }
  cond_.notify_all();
}

Stream Job::stream(std::int64_t since, double heartbeat_seconds) {
  const std::size_t start = since > 0 ? static_cast<std::size_t>(since) : 0;
  return Stream(shared_from_this(), start, heartbeat_seconds);
}

// ---- JobStore ----

JobStore::JobStore(WallClock clock) : clock_(std::move(clock)) {}

std::shared_ptr<Job> JobStore::create() {
  auto job = std::make_shared<Job>(base::secure_random::uuid4_hex().substr(0, kIdLength), clock_());
  std::lock_guard lock(lock_);
  prune();
  jobs_[job->id()] = job;
  return job;
}

std::shared_ptr<Job> JobStore::get(const std::string& job_id) const {
  std::lock_guard lock(lock_);
  const auto it = jobs_.find(job_id);
  return it == jobs_.end() ? nullptr : it->second;
}

void JobStore::wake_all() {
  std::vector<std::shared_ptr<Job>> stored;
  {
    std::lock_guard lock(lock_);
    stored.reserve(jobs_.size());
    for (const auto& [id, job] : jobs_) stored.push_back(job);
  }
  for (const auto& job : stored) job->wake();
}

void JobStore::prune() {
  const double cutoff = clock_() - static_cast<double>(kJobMaxAgeSeconds);
  // `done` is read through its atomic: the store's lock is held, a job's lock must not be.
  std::erase_if(jobs_, [cutoff](const auto& entry) {
    return entry.second->done() && entry.second->created() < cutoff;
  });
}

// ---- Server-sent events ----

std::string sse_event(std::size_t index, const nlohmann::ordered_json& event) {
  std::string out = "id: ";
  out += std::to_string(index);
  out += "\ndata: ";
  out += base::jsontext::dump(event, base::jsontext::stored_utf8());
  out += "\n\n";
  return out;
}

std::size_t parse_since(std::string_view value_text) {
  if (const auto value = base::text::parse_int(value_text)) {
    return *value > 0 ? static_cast<std::size_t>(*value) : 0;
  }
  // A positive integer too long for 64 bits still asks for a position past every event.
  const std::u32string s = base::text::to_u32(base::text::strip(value_text));
  std::size_t first = 0;
  if (!s.empty() && (s[0] == U'+' || s[0] == U'-')) first = 1;
  if (first == s.size()) return 0;
  for (std::size_t i = first; i < s.size(); ++i) {
    if (!base::text::digit_value(s[i])) return 0;
  }
  return s[0] == U'-' ? 0 : static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
}

}  // namespace tessera::jobs
