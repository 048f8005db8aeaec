// The intake scan: background jobs that describe dropped audio files one row at a time for
// the page, which polls a job's record until it is done and may cancel it. Each scan is a
// polled task of tessera::tache (kind "intake", at the priority of the request that
// starts it, since the user watches its rows arrive) whose thread reads the collection
// once and hands the files to a pool of workers. Each worker describes a file (describe),
// gives an estimated energy its range, and ranks the proposals of a file rekordbox does
// not hold (ranking::rank). A table keeps the scans of one route group.
// Uses polled tasks (tessera/core), the energy store's label (tessera/analysis). Called
// by the intake routes: start, record, cancel, holds_row_for.
// Thread-safety: any thread. The table's lock guards its list of scans only; each scan's
// rows and counts are guarded by a lock of its own, held for bookkeeping only, never while
// a file is described; the table's lock may be held while a scan's is taken, never the
// other way. The cloud requests of all the table's scans are serialised by a third lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessera/intake/describe.hpp"
#include "tessera/intake/ranking.hpp"
#include "tessera/intake/row.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::intake::scan {

// Earlier scans a table keeps when one starts (the oldest go first, under way or not).
inline constexpr std::size_t MAX_SCANS = 12;

// What a scan asks of the world. Every member is required but `ranking.cloud`.
struct World {
  // The collection, read once per scan; any std::exception ends the scan with its text.
  std::function<std::shared_ptr<const rekordbox::Library>()> library;
  // The target playlists of the collection; throws as `library` may.
  std::function<std::set<std::string>(const rekordbox::Library&)> targets;
  intake::World describe;  // its lookup is left out of a scan asked to stay offline
  ranking::World ranking;  // its cloud requests are made one at a time across the table
  // The range of levels the energy store gives a file's estimate, or nothing.
  std::function<std::optional<std::pair<int, int>>(std::string_view path)> energy_range;
  int workers = 2;  // worker threads per scan, at least 1
};

// A file of a scan, in the order given.
struct FileEntry {
  std::string path;
  std::string name;
  std::size_t order = 0;
};

// A scan as a poll sees it.
struct Record {
  std::string id;              // 12 hexadecimal digits
  std::int64_t total = 0;      // the files; once cancelled, the rows recorded by then
  std::int64_t progress = 0;   // the rows recorded
  std::vector<Row> results;    // in the order they were recorded
  bool done = false;           // every file described, the scan failed, or it was cancelled
  bool cancel = false;         // cancelled: nothing more is recorded
  std::string error;           // why the collection could not be read; "" otherwise
  double started = 0.0;        // seconds since the Unix epoch
  std::vector<FileEntry> files;
};

class Table {
 public:
  explicit Table(World world);
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Starts a scan of `files` (the plain paths given, at most intake::MAX_FILES) after
  // dropping the earlier scans beyond MAX_SCANS (their work stops at its next file);
  // `online` false keeps the lookup out. Returns the scan's id.
  std::string start(std::vector<std::filesystem::path> files, bool online);
  // A copy of the scan's record; nothing for an id the table does not hold.
  std::optional<Record> record(const std::string& id) const;
  // Cancels the scan (nothing for an unknown id): done at once, its total brought down to
  // the rows recorded, rows under way dropped when they end.
  void cancel(const std::string& id);
  // Whether a row of a scan the table holds has this path.
  bool holds_row_for(const std::string& path) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tessera::intake::scan
