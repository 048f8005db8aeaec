/*
 * Runs per-track work on one thread per job and publishes the rows through a shared record.
 * `start` adds the record and launches `run`, which reads the catalogue, walks the ids and appends
 * a row for each; `state` and `list` copy out whatever has been recorded so far. Stopping is
 * cooperative: `cancel`, `forget` and the destructor raise a flag that `run` reads between tracks.
 * One lock guards the records and another the thread list. A record's `done` flag frees its
 * running slot and lets `forget` erase it.
 */
#include "tessera/enrichment/jobs.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "base/secure_random.hpp"
#include "tessera/enrichment/scan.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::enrichment {

using nlohmann::ordered_json;

TooManyJobs::TooManyJobs()
    : std::runtime_error("Déjà " + std::to_string(MAX_RUNNING) +
                         " passages en cours : attends la fin de l'un d'eux ou annule-le.") {}

// While `done` is false the record has to stay in the map, because `run` looks it up with `at`.
// `progress` grows with `results`; a job stopped by `cancel` ends with `progress` below `total`
// and an empty `error`.
struct JobTable::Record {
  std::string id, kind, label;
  ordered_json options;
  std::size_t total = 0;
  std::size_t progress = 0;
  std::vector<ordered_json> results;
  bool done = false;
  bool cancel = false;
  std::string error;
  double started = 0.0;
  std::size_t order = 0;  // creation order, for jobs started at the same instant
};

struct JobTable::Shared {
  mutable std::mutex lock;
  std::map<std::string, Record> records;
  std::size_t created = 0;
};

namespace {

// Takes `auto` because Record is a private type of JobTable that a free function cannot name. The
// caller holds the records' lock.
ordered_json head_of(const auto& record) {
  return {{"id", record.id},
          {"kind", record.kind},
          {"label", record.label},
          {"options", record.options},
          {"total", record.total},
          {"progress", record.progress}};
}

}  // namespace

JobTable::JobTable(CatalogReader catalog, std::function<double()> clock)
    : catalog_(std::move(catalog)), clock_(std::move(clock)), shared_(std::make_shared<Shared>()) {
  if (!clock_) {
    clock_ = [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
  }
}

// The flags are raised in their own scope so that the records' lock is free again before the
// joins: `run` needs it to see the flag and finish. The threads use `this`, so they must end
// before the members go. A step already under way is completed first, so this can wait for one
// track's work per job.
JobTable::~JobTable() {
  {
    std::lock_guard lock(shared_->lock);
    for (auto& [id, record] : shared_->records) record.cancel = true;
  }
  std::lock_guard lock(threads_lock_);
  for (auto& [ended, thread] : threads_) {
    if (thread.joinable()) thread.join();
  }
}

std::string JobTable::start(const std::string& kind, const std::string& label, std::vector<std::string> ids,
                            Work work, ordered_json options, std::function<void()> finish) {
  const std::string id = base::secure_random::uuid4_hex().substr(0, 12);
  {
    std::lock_guard lock(shared_->lock);
    // Counting and inserting happen under one lock, so two simultaneous starts cannot both take
    // the last slot. A cancelled job still counts until its thread marks it done. With 3 running
    // the start passes; with 4 it throws before any record is made.
    const auto running = std::count_if(shared_->records.begin(), shared_->records.end(),
                                       [](const auto& entry) { return !entry.second.done; });
    if (static_cast<std::size_t>(running) >= MAX_RUNNING) throw TooManyJobs();
    Record record;
    record.id = id;
    record.kind = kind;
    record.label = label;
    record.options = std::move(options);
    record.total = ids.size();
    record.started = clock_();
    record.order = shared_->created++;
    shared_->records.emplace(id, std::move(record));
  }
  std::lock_guard lock(threads_lock_);
  // Finished threads are joined here so the list does not grow with the jobs.
  for (auto it = threads_.begin(); it != threads_.end();) {
    // The flag is set after `run` has returned, so this join waits only for the thread's last
    // instructions and not for a job's work.
    if (it->first->load()) {
      it->second.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  // Shared between the thread and the list entry: entries move when the vector grows or erases, so
  // the thread could not keep a plain reference to a flag stored there.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, ended, id, ids = std::move(ids), work = std::move(work), finish = std::move(finish)] {
    run(id, ids, work, finish);
    ended->store(true);
  });
  threads_.emplace_back(std::move(ended), std::move(thread));
  return id;
}

void JobTable::run(const std::string& id, const std::vector<std::string>& ids, const Work& work,
                   const std::function<void()>& finish) {
  auto end_with = [&](const std::string& error) {
    std::lock_guard lock(shared_->lock);
    const auto it = shared_->records.find(id);
    if (it == shared_->records.end()) return;
    it->second.error = error;
    it->second.done = true;
  };
  // Held for the whole job, so every track is read from the same snapshot of the catalogue.
  std::shared_ptr<const manage::Catalog> catalog;
  try {
    catalog = catalog_();
  } catch (const rekordbox::RekordboxUnavailable& e) {
    end_with(e.what());
    return;
  } catch (const std::exception& e) {
    // Any other failure of the read ends the job too, so it never stays running for ever.
    end_with(std::string("Lecture de la collection impossible : ") + e.what());
    return;
  }
  for (const auto& track_id : ids) {
    {
      // Leaves without calling `finish`.
      std::lock_guard lock(shared_->lock);
      auto& record = shared_->records.at(id);
      if (record.cancel) {
        record.done = true;
        return;
      }
    }
    ordered_json row;
    // An unknown id still yields a row and counts as progress, which keeps `results` in step with
    // `ids`, repeated ids included.
    if (!catalog->tracks.contains(track_id)) {
      row = {{"id", track_id}, {"found", false}, {"why", kUnknownTrack}};
    } else {
      // Catches everything, since an exception leaving a thread's function would terminate the
      // program. One failed track becomes a row naming the kind of error, and the loop goes on.
      try {
        row = work(catalog->tracks.at(track_id));
      } catch (...) {
        row = {{"id", track_id}, {"found", false}, {"why", std::string(kFailed) + error_kind(std::current_exception())}};
      }
    }
    std::lock_guard lock(shared_->lock);
    auto& record = shared_->records.at(id);
    record.results.push_back(std::move(row));
    ++record.progress;
  }
  // Runs before `done` is set, so followers see the job as running, and its slot stays taken,
  // until the closing step is over.
  if (finish) {
    try {
      finish();
    } catch (...) {
      // The rows already tell each track's outcome; a failed closing step keeps them.
    }
  }
  end_with({});
}

std::optional<ordered_json> JobTable::state(const std::string& id) const {
  std::lock_guard lock(shared_->lock);
  const auto it = shared_->records.find(id);
  if (it == shared_->records.end()) return std::nullopt;
  const auto& record = it->second;
  auto out = head_of(record);
  out["results"] = record.results;
  out["done"] = record.done;
  out["error"] = record.error;
  out["started"] = record.started;
  return out;
}

ordered_json JobTable::list() const {
  std::vector<std::pair<std::pair<double, std::size_t>, ordered_json>> rows;
  {
    std::lock_guard lock(shared_->lock);
    for (const auto& [id, record] : shared_->records) {
      auto out = head_of(record);
      out["done"] = record.done;
      out["error"] = record.error;
      out["started"] = record.started;
      // Counts rows, not proposals: rows with two proposals, an empty list and no "proposals"
      // member give 1.
      out["with_proposals"] = std::count_if(record.results.begin(), record.results.end(), [](const ordered_json& r) {
        const auto p = r.find("proposals");
        return p != r.end() && !p->empty();
      });
      rows.emplace_back(std::make_pair(record.started, record.order), std::move(out));
    }
  }
  // Newest first; jobs of one instant keep their creation order.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    // The map is ordered by random id, hence the explicit order. Jobs started at 10.0 (order 0),
    // 10.0 (order 1) and 12.0 (order 2) are listed as orders 2, 0, 1.
    if (a.first.first != b.first.first) return a.first.first > b.first.first;
    return a.first.second < b.first.second;
  });
  ordered_json jobs = ordered_json::array();
  for (auto& [when, row] : rows) jobs.push_back(std::move(row));
  return jobs;
}

bool JobTable::cancel(const std::string& id) {
  std::lock_guard lock(shared_->lock);
  const auto it = shared_->records.find(id);
  if (it == shared_->records.end()) return false;
  // On a job already done this changes nothing, and the answer is still true.
  it->second.cancel = true;
  return true;
}

bool JobTable::forget(const std::string& id) {
  std::lock_guard lock(shared_->lock);
  const auto it = shared_->records.find(id);
  if (it == shared_->records.end()) return false;
  it->second.cancel = true;
  // A running job is only flagged, because its thread still needs the record; a later call, once
  // it is done, erases it.
  if (it->second.done) shared_->records.erase(it);
  return true;
}

}  // namespace tessera::enrichment
