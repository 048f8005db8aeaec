// The collection manager's table of background jobs over tracks (scans, online
// enrichments, energy computations, calibrations): each job reads the catalogue once, then
// runs its per-track step on its own thread, one track after the other, and records one
// result row per track. Jobs are followed through `state` and `list`, stopped with
// `cancel` (before the next track) and dropped with `forget` once done.
// At most MAX_RUNNING jobs run at once; a further start is refused with a French reason.
// A job whose catalogue cannot be read ends at once, done, with the reason in "error".
// Callers: the collection manager's routes. Thread-safety: any thread; one lock guards the
// records and is held only for short reads and writes, never while a step runs or the
// catalogue is read. The table's destructor cancels its jobs and waits for their threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessera/rekordbox/manage.hpp"

namespace tessera::enrichment {

// Jobs that may run at the same time.
inline constexpr std::size_t MAX_RUNNING = 4;
// The most track ids one scan or enrichment may be given.
inline constexpr std::size_t MAX_SCAN = 2000;

inline constexpr std::string_view kUnknownTrack = "morceau inconnu";
inline constexpr std::string_view kFailed = "échec : ";

// A start refused because MAX_RUNNING jobs are running; the message says so.
class TooManyJobs : public std::runtime_error {
 public:
  TooManyJobs();
};

// One track's step: a catalogue track in, its result row out ({"id", "found", ...}).
using Work = std::function<nlohmann::ordered_json(const manage::CatalogTrack& track)>;
// The catalogue a job reads at its start. Throws rekordbox::RekordboxUnavailable.
using CatalogReader = std::function<std::shared_ptr<const manage::Catalog>()>;

class JobTable {
 public:
  explicit JobTable(CatalogReader catalog, std::function<double()> clock = {});
  ~JobTable();
  JobTable(const JobTable&) = delete;
  JobTable& operator=(const JobTable&) = delete;

  // Records the job (running, no result) and starts its thread; returns its id (12
  // lower-case hexadecimal digits). `finish`, when given, runs on the job's thread after
  // its last track, not after a cancellation. Throws TooManyJobs.
  std::string start(const std::string& kind, const std::string& label, std::vector<std::string> ids, Work work,
                    nlohmann::ordered_json options,
                    std::function<void()> finish = {});

  // The record without "cancel", results included; nothing for an unknown id.
  std::optional<nlohmann::ordered_json> state(const std::string& id) const;
  // Every record without "results" and "cancel", with "with_proposals", newest first.
  nlohmann::ordered_json list() const;
  // Asks the job to stop before its next track; false for an unknown id.
  bool cancel(const std::string& id);
  // Cancels the job and removes it when it is done; false for an unknown id.
  bool forget(const std::string& id);

 private:
  struct Record;
  struct Shared;
  void run(const std::string& id, const std::vector<std::string>& ids, const Work& work,
           const std::function<void()>& finish);

  CatalogReader catalog_;
  std::function<double()> clock_;
  std::shared_ptr<Shared> shared_;
  std::mutex threads_lock_;
  // Each job's thread with the flag it sets as it ends, so ended threads are joined at the
  // next start instead of piling up.
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> threads_;
};

}  // namespace tessera::enrichment
