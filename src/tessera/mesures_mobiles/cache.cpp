/*
 * Answers the measures of a track collection from rows in SQLite, and has the remaining files read
 * by worker threads. `charger` compares each track's current file signature with the stored one,
 * then either takes the stored measures or queues the file. The queue goes to a Pool, whose
 * workers fill one slot per item while the calling thread takes the slots in order, writes the
 * rows and reports progress. The Pool refers to the queue without copying it, so the queue must
 * outlive it and stay unchanged.
 */
#include "tessera/mesures_mobiles/cache.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/jsontext.hpp"
#include "base/sqlite.hpp"

namespace tessera::mesures_mobiles {
namespace {

using ordered_json = nlohmann::ordered_json;

// A file queued for reading; `signature` is the one taken before the read, against which
// `examiner` checks the file afterwards.
struct Item {
  std::string cle;
  std::string path;
  std::string signature;
};

struct Outcome {
  std::string cle;
  std::optional<std::string> signature;  // none: the file changed or vanished during the read
  std::optional<Mesures> mesures;
};

// What a worker learns of one file: its measures, and its signature again, which must not
// have moved while the file was read.
Outcome examiner(const Item& item, const World& world) {
  std::optional<Mesures> mesures = lire(item.path, world);
  const std::optional<std::string> after = signature(item.path);
  Outcome outcome{item.cle, std::nullopt, std::move(mesures)};
  // An empty `after` (file gone) never equals a text, so a vanished file and a modified one both
  // leave the signature unset.
  if (after == item.signature) outcome.signature = item.signature;
  return outcome;
}

// At most kWorkers threads that take the items in order; results are handed out in the
// same order. The destructor stops the workers (items not started are dropped) and joins.
class Pool {
 public:
  // `results_` gets its full size here and never grows, so a slot's index stays valid while
  // threads run. With 2 items only 2 threads start.
  Pool(const std::vector<Item>& items, const World& world) : items_(items), world_(world), results_(items.size()) {
    const std::size_t count = std::min(kWorkers, items.size());
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Pool() {
    // The flag is looked at between items, so joining may last until the files being read at that
    // moment are finished.
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The outcome of item `i`, waiting for it; rethrows the worker's error.
  Outcome take(std::size_t i) {
    std::unique_lock guard(lock_);
    ready_.wait(guard, [&] { return results_[i].done; });
    // Waiting in index order cannot hang after a failure: indices are claimed in increasing order
    // and a claimed item is always finished. If item 5 fails while 3 and 4 are running, their
    // slots still fill, and the caller meets the error at 5 before reaching an unclaimed slot.
    if (results_[i].error) std::rethrow_exception(results_[i].error);
    // The outcome is moved out, so each index may be taken once.
    return std::move(results_[i].outcome);
  }

 private:
  struct Slot {
    bool done = false;
    Outcome outcome;
    std::exception_ptr error;
  };

  void work() {
    while (!stop_) {
      // The atomic increment gives each index to a single worker; the counter may run past the
      // end, which is that worker's signal to leave.
      const std::size_t i = next_++;
      if (i >= items_.size()) return;
      Slot slot;
      try {
        slot.outcome = examiner(items_[i], world_);
      } catch (...) {
        slot.error = std::current_exception();
        stop_ = true;
      }
      slot.done = true;
      {
        // The file was read outside the lock; the lock covers just the move into the shared slot
        // that `take` inspects.
        std::lock_guard guard(lock_);
        results_[i] = std::move(slot);
      }
      ready_.notify_all();
    }
  }

  const std::vector<Item>& items_;
  const World& world_;
  std::vector<Slot> results_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable ready_;
  std::vector<std::thread> threads_;
};

ordered_json report(std::size_t fait, std::size_t total) {
  return ordered_json{{"phase", "envoi"}, {"fait", fait}, {"total", total}, {"nom", std::string(kReadingName)}};
}

// Values are bound by position, so each row must follow the table's column order. The list is
// emptied only after the commit, ready for the next group.
void write_rows(base::sql::Database& conn, std::vector<std::vector<base::sql::Value>>& ecritures) {
  base::sql::Transaction transaction(conn);
  base::sql::Statement insert = conn.prepare("INSERT OR REPLACE INTO mesures_locales VALUES (?,?,?,?)");
  for (const auto& row : ecritures) {
    insert.bind_all(row);
    insert.step();
    insert.reset(true);
  }
  transaction.commit();
  ecritures.clear();
}

}  // namespace

std::pair<base::OrderedMap<Mesures>, std::size_t> charger(base::sql::Database& conn, const std::string& lib, const Tracks& tracks,
                                                    bool lire, const Progress& progress, const World& world) {
  std::unordered_map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> cache;
  {
    base::sql::Statement select = conn.prepare("SELECT cle,signature,mesures FROM mesures_locales WHERE bibliotheque=?");
    select.bind(1, lib);
    while (select.step()) {
      const auto text = [&](int column) -> std::optional<std::string> {
        if (select.is_null(column)) return std::nullopt;
        return select.column_text(column);
      };
      cache[select.column_text(0)] = {text(1), text(2)};
    }
  }

  base::OrderedMap<Mesures> mesures;
  std::vector<Item> a_lire;
  for (const auto& [cle, record] : tracks) {
    const auto path = record.find("path");
    if (path == record.end() || !path->is_string() || path->get_ref<const std::string&>().empty()) continue;
    const std::string& file = path->get_ref<const std::string&>();
    std::optional<std::string> current = signature(file);
    if (!current) continue;
    const auto stored = cache.find(cle);
    // A row with a NULL signature never matches, since `current` holds a value here.
    if (stored != cache.end() && stored->second.first == current) {
      const std::optional<std::string>& text = stored->second.second;
      // Same signature but no measures: the file was already read and gave none, so it is not read
      // again until its signature changes.
      if (!text || text->empty()) continue;
      // A damaged row is only a cache miss: the file is read again and its row replaced,
      // rather than every later sync failing on it.
      if (std::optional<ordered_json> decoded = base::jsontext::parse_object<ordered_json>(*text)) {
        mesures.insert_or_assign(cle, std::move(*decoded));
        continue;
      }
    }
    a_lire.push_back({cle, file, std::move(*current)});
  }
  if (!lire || a_lire.empty()) return {std::move(mesures), a_lire.size()};

  const std::size_t total = a_lire.size();
  if (progress) progress(report(0, total));
  // Declared after `a_lire`, so that on an exception the workers are joined before the items they
  // refer to are destroyed.
  Pool pool(a_lire, world);
  std::vector<std::vector<base::sql::Value>> ecritures;
  for (std::size_t n = 1; n <= total; ++n) {
    Outcome outcome = pool.take(n - 1);
    // Without a signature nothing is written and an older row stays, but the item still counts in
    // the progress.
    if (outcome.signature) {
      base::sql::Value stored = base::sql::Null{};
      if (outcome.mesures) stored = base::jsontext::dump(*outcome.mesures, base::jsontext::stored_ascii());
      ecritures.push_back({lib, outcome.cle, *outcome.signature, std::move(stored)});
      if (outcome.mesures) mesures.insert_or_assign(outcome.cle, std::move(*outcome.mesures));
    }
    // The second test flushes the remainder: 600 files are committed at 250, 500 and 600.
    if (n % kRowsPerCommit == 0 || n == total) {
      write_rows(conn, ecritures);
      if (progress) progress(report(n, total));
    }
  }
  return {std::move(mesures), 0};
}

}  // namespace tessera::mesures_mobiles
