// The scan table on files whose tags cannot be read (their rows need no audio): records
// polled to the end, a collection that cannot be read, the table kept to the most recent
// scans, the rows it holds, and the priority its work runs at.
#include "tessera/intake/scan.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessera;
using testing_support::TempDir;
using testing_support::write_file;

// Filled in by the library callback on the scan's thread and read by the test's, hence the
// atomics. The callback keeps a reference, so a Seen has to outlive its table; the tests declare
// it first for that reason.
struct Seen {
  std::atomic<int> libraries{0};
  std::atomic<int> policy{-1};  // the scheduling policy of the scan's thread
};

intake::scan::World world(Seen& seen, int workers = 2) {
  intake::scan::World w;
  w.library = [&seen] {
    ++seen.libraries;
    // Zero asks for the policy of the calling thread, so this must run inside the callback to tell
    // anything about the scan.
    seen.policy = sched_getscheduler(0);
    return std::make_shared<const rekordbox::Library>();
  };
  w.targets = [](const rekordbox::Library&) { return std::set<std::string>{}; };
  // Lookup, energy estimate and energy range all answer with nothing, so no scan here depends on a
  // network or on audio analysis.
  w.describe.lookup = [](const std::string&, const std::string&) { return std::optional<lookup::TrackInfo>(); };
  w.describe.estimate = [](const fs::path&, double) { return 0; };
  w.ranking.thresholds = [] { return std::make_pair(0.45, 1.5); };
  w.energy_range = [](std::string_view) { return std::optional<std::pair<int, int>>(); };
  w.workers = workers;
  return w;
}

// Polls until the record is done or the table no longer knows the id; in the latter case an empty
// Record comes back, so callers check its fields.
intake::scan::Record finished(const intake::scan::Table& table, const std::string& id) {
  std::optional<intake::scan::Record> record;
  if (testing_support::eventually([&] {
        record = table.record(id);
        return !record || record->done;
      }, std::chrono::milliseconds(1)))
    return record.value_or(intake::scan::Record{});
  // Marks the test as failed without stopping it, so an empty record still has to be returned.
  ADD_FAILURE() << "scan " << id << " never ended";
  return {};
}

std::vector<fs::path> noise(const TempDir& dir, int count) {
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    files.push_back(dir / ("n" + std::to_string(i) + ".mp3"));
    write_file(files.back(), "not audio");
  }
  return files;
}

TEST(ScanTable, RecordsEveryRowThenEnds) {
  TempDir dir;
  Seen seen;
  // Three workers share five files, so the rows may be recorded in any order.
  intake::scan::Table table(world(seen, 3));
  const auto files = noise(dir, 5);
  const std::string id = table.start(files, true);
  const auto record = finished(table, id);
  EXPECT_EQ(record.id, id);
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(record.total, 5);
  EXPECT_EQ(record.progress, 5);
  EXPECT_TRUE(record.done);
  EXPECT_FALSE(record.cancel);
  EXPECT_EQ(record.error, "");
  EXPECT_GT(record.started, 1.6e9);
  ASSERT_EQ(record.files.size(), 5u);
  EXPECT_EQ(record.files[3].path, files[3].string());
  EXPECT_EQ(record.files[3].name, "n3.mp3");
  EXPECT_EQ(record.files[3].order, 3u);
  ASSERT_EQ(record.results.size(), 5u);
  // Each row is matched to its file through its order and not its place in the results. Five
  // distinct orders then prove that no file was recorded twice or skipped.
  std::set<std::size_t> orders;
  for (const auto& row : record.results) {
    orders.insert(row.order);
    EXPECT_EQ(row.path, files[row.order].string());
    ASSERT_TRUE(row.error);
    // A search for the prefix at position 0 only; the text after it comes from the tag reader and
    // is left open.
    EXPECT_EQ(row.error->rfind("étiquettes illisibles : ", 0), 0u) << *row.error;
    EXPECT_FALSE(row.verdict);  // unreadable rows are not ranked
  }
  EXPECT_EQ(orders.size(), 5u);
  EXPECT_EQ(seen.libraries, 1);  // the collection is read once per scan
  EXPECT_TRUE(table.holds_row_for(files[2].string()));
  EXPECT_FALSE(table.holds_row_for((dir / "other.mp3").string()));
  EXPECT_FALSE(table.record("000000000000"));
}

// The user watches the rows arrive: the scan keeps the priority of the request.
TEST(ScanTable, WorkRunsAtTheStartersPriority) {
  TempDir dir;
  Seen seen;
  intake::scan::Table table(world(seen));
  // Waiting for the end matters: the policy is stored during the scan and would still be -1 if
  // read too early.
  finished(table, table.start(noise(dir, 1), true));
  EXPECT_EQ(seen.policy, sched_getscheduler(0));
}

TEST(ScanTable, UnreadableCollectionEndsTheScanWithItsMessage) {
  TempDir dir;
  Seen seen;
  auto w = world(seen);
  // The return type is needed, since a body that only throws would be deduced as void.
  w.library = []() -> std::shared_ptr<const rekordbox::Library> {
    throw rekordbox::RekordboxUnavailable("Rekordbox introuvable.");
  };
  intake::scan::Table table(w);
  const auto record = finished(table, table.start(noise(dir, 2), true));
  EXPECT_TRUE(record.done);
  EXPECT_EQ(record.error, "Rekordbox introuvable.");
  // The total comes from the list of files and is known without the collection; no row was begun,
  // so progress stays at zero.
  EXPECT_EQ(record.progress, 0);
  EXPECT_EQ(record.total, 2);
  EXPECT_TRUE(record.results.empty());
}

TEST(ScanTable, CancelledScanIsDoneWithItsTotalDownToItsRows) {
  TempDir dir;
  Seen seen;
  intake::scan::Table table(world(seen));
  const std::string id = table.start(noise(dir, 2), true);
  const auto ended = finished(table, id);
  ASSERT_EQ(ended.progress, 2);
  // The scan has already ended, so cancelling only raises its flag and leaves the rows. The
  // unknown id after it must pass without an error.
  table.cancel(id);
  table.cancel("nope");
  const auto record = table.record(id);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->cancel);
  EXPECT_TRUE(record->done);
  EXPECT_EQ(record->total, 2);
  EXPECT_EQ(record->results.size(), 2u);
}

TEST(ScanTable, KeepsTheTwelveMostRecentAndTheNewOne) {
  TempDir dir;
  Seen seen;
  intake::scan::Table table(world(seen));
  const auto files = noise(dir, 1);
  std::vector<std::string> ids;
  // With a limit of twelve this makes fourteen starts. Each scan is awaited before the next, so
  // whatever a start drops has already ended.
  for (std::size_t i = 0; i < intake::scan::MAX_SCANS + 2; ++i) {
    ids.push_back(table.start(files, true));
    finished(table, ids.back());
  }
  // The fourteenth start dropped the first: twelve earlier scans stay beside the new one.
  EXPECT_FALSE(table.record(ids[0]));
  // Ids 1 to 13 remain: twelve earlier scans and the last one.
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_TRUE(table.record(ids[i])) << i;
}

}  // namespace
