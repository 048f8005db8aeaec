#include "tessera/intake/scan.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tessera/analysis/energy_store.hpp"
#include "tessera/core/tache.hpp"
#include "tessera/intake/estimates.hpp"

namespace tessera::intake::scan {

namespace fs = std::filesystem;

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The name a scan's worker carries, cut to what the system keeps (15 bytes).
void name_thread(const std::string& name) {
  const std::string cut = name.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

// `ranking` with its cloud requests made one at a time, under `lock`.
ranking::World serialised(const ranking::World& ranking, std::mutex& lock) {
  ranking::World out = ranking;
  if (ranking.cloud) {
    out.cloud = [&lock, cloud = ranking.cloud](const std::string& artist, const std::string& title,
                                               const playlists::MembershipMap& memberships,
                                               const std::set<std::string>& targets,
                                               const std::map<std::string, std::string>& names) {
      std::lock_guard hold(lock);
      return cloud(artist, title, memberships, targets, names);
    };
  }
  return out;
}

// One scan: its files, its task (id, counts, cancellation, end) and the rows recorded.
struct Scan {
  double started = 0.0;
  std::vector<FileEntry> files;
  std::shared_ptr<tache::Tache> task;  // set before the scan enters the table

  // Guards the members below, and makes the task's count and cancellation move together.
  mutable std::mutex lock;
  std::vector<Row> results;
  bool failed = false;
  std::string error;

  // Records `row` unless the scan was cancelled meanwhile.
  void add(tache::Tache& work, Row row) {
    std::lock_guard hold(lock);
    if (work.annulee()) return;
    results.push_back(std::move(row));
    work.avancer();
  }
  void fail(const std::string& why) {
    std::lock_guard hold(lock);
    failed = true;
    error = why;
  }
  // Nothing is recorded after this; the total falls to the rows recorded.
  void cancel() {
    std::lock_guard hold(lock);
    if (!task->annulee()) task->avancer(0, std::nullopt, task->fait());
    task->annuler();
  }
  // Out of the table: nothing is recorded after this.
  void drop() {
    std::lock_guard hold(lock);
    task->annuler();
  }
  Record record() const;
};

Record Scan::record() const {
  Record out;
  out.id = task->id();
  out.started = started;
  out.files = files;
  std::lock_guard hold(lock);
  out.total = task->total();
  out.progress = task->fait();
  out.results = results;
  out.cancel = task->annulee();
  out.done = failed || out.cancel || task->fini();
  out.error = failed ? error : task->erreur();
  return out;
}

// The scans beyond the MAX_SCANS most recent, by start time, start order among equals.
std::vector<bool> beyond_the_most_recent(const std::vector<std::shared_ptr<Scan>>& scans) {
  std::vector<std::size_t> order(scans.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return scans[a]->started < scans[b]->started; });
  std::vector<bool> beyond(scans.size(), false);
  for (std::size_t k = 0; k + MAX_SCANS < order.size(); ++k) beyond[order[k]] = true;
  return beyond;
}

}  // namespace

struct Table::Shared {
  explicit Shared(World w) : world(std::move(w)), blending(serialised(world.ranking, cloud_lock)) {}

  const World world;
  std::mutex cloud_lock;  // one cloud request for a new track at a time, across the table's scans
  const ranking::World blending;  // world.ranking with its cloud requests made under cloud_lock

  mutable std::mutex lock;                   // guards `scans`
  std::vector<std::shared_ptr<Scan>> scans;  // in the order they started

  std::shared_ptr<Scan> find(const std::string& id) const {
    std::lock_guard hold(lock);
    for (const auto& scan : scans)
      if (scan->task->id() == id) return scan;
    return nullptr;
  }

  // Under `lock`: the oldest scans leave the table before one more comes in.
  void prune() {
    const std::vector<bool> beyond = beyond_the_most_recent(scans);
    std::vector<std::shared_ptr<Scan>> kept;
    for (std::size_t i = 0; i < scans.size(); ++i) {
      if (beyond[i]) {
        scans[i]->drop();
      } else {
        kept.push_back(std::move(scans[i]));
      }
    }
    scans = std::move(kept);
  }

  void run(Scan& scan, tache::Tache& task, const std::vector<fs::path>& files, bool online);
  void describe_file(Scan& scan, tache::Tache& task, std::size_t index, const fs::path& path,
                     const rekordbox::Library& library, const std::set<std::string>& targets, bool online);
};

// The scan's thread: the collection read once, then the files handed out one at a time to
// the workers.
void Table::Shared::run(Scan& scan, tache::Tache& task, const std::vector<fs::path>& files, bool online) {
  std::shared_ptr<const rekordbox::Library> library;
  std::set<std::string> targets;
  try {
    library = world.library();
    targets = world.targets(*library);
  } catch (const std::exception& e) {
    scan.fail(e.what());
    return;
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  const auto count = std::min<std::size_t>(static_cast<std::size_t>(std::max(world.workers, 1)), files.size());
  for (std::size_t w = 0; w < count; ++w) {
    pool.emplace_back([&, w] {
      name_thread("intake-" + task.id() + "-" + std::to_string(w));
      for (std::size_t i = next++; i < files.size(); i = next++)
        describe_file(scan, task, i, files[i], *library, targets, online);
    });
  }
  for (auto& thread : pool) thread.join();
}

void Table::Shared::describe_file(Scan& scan, tache::Tache& task, std::size_t index, const fs::path& path,
                                  const rekordbox::Library& library, const std::set<std::string>& targets,
                                  bool online) {
  if (task.annulee()) return;
  Row row;
  try {
    intake::World describing = world.describe;
    if (!online)
      describing.lookup = [](const std::string&, const std::string&) { return std::optional<lookup::TrackInfo>(); };
    row = describe(path, library, targets, describing);
    release_audio();
    if (!row.error && row.energy_source == "estimée") {
      if (const auto range = world.energy_range(path.string())) {
        row.energy_range = fmt::format("{}\u2013{}", range->first, range->second);
        row.energy_label = std::string(energy_store::SOURCE);
      }
    }
    if (!row.error && !row.known.value_or(false)) ranking::rank(row, library, targets, blending);
  } catch (const std::exception& e) {
    release_audio();
    row = Row{};
    row.path = path.string();
    row.name = path.filename().string();
    row.error = kind_of(e) + " : " + e.what();
  }
  row.order = index;
  scan.add(task, std::move(row));
}

Table::Table(World world) : shared_(std::make_shared<Shared>(std::move(world))) {}

Table::~Table() = default;

std::string Table::start(std::vector<fs::path> files, bool online) {
  auto scan = std::make_shared<Scan>();
  scan->started = now_seconds();
  for (std::size_t i = 0; i < files.size(); ++i)
    scan->files.push_back(FileEntry{files[i].string(), files[i].filename().string(), i});
  const auto total = static_cast<std::int64_t>(files.size());
  std::lock_guard hold(shared_->lock);
  shared_->prune();
  scan->task = tache::lancer(
      "intake", total,
      [shared = shared_, scan, files = std::move(files), online](tache::Tache& task) {
        shared->run(*scan, task, files, online);
        return tache::Result();  // the rows stay in the scan's own table
      },
      "", tache::Priority::kUnchanged);
  shared_->scans.push_back(scan);
  return scan->task->id();
}

std::optional<Record> Table::record(const std::string& id) const {
  const auto scan = shared_->find(id);
  if (!scan) return std::nullopt;
  return scan->record();
}

void Table::cancel(const std::string& id) {
  if (const auto scan = shared_->find(id)) scan->cancel();
}

bool Table::holds_row_for(const std::string& path) const {
  std::lock_guard hold(shared_->lock);
  for (const auto& scan : shared_->scans) {
    std::lock_guard rows(scan->lock);
    for (const auto& row : scan->results)
      if (row.path == path) return true;
  }
  return false;
}

}  // namespace tessera::intake::scan
