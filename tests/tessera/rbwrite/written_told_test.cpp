// The batch engine tells its world's `written` that the library moved: once for a batch
// that committed, as it leaves (verified, put back or left for resumption), with the
// files as it leaves them; never for a batch refused or abandoned before its commit, nor
// for one that changed no row. A resumption that passed its preflight and a restore that
// began its copy tell it too.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tessera/rbwrite/historique.hpp"
#include "tessera/rbwrite/rbbatch_fixture.hpp"

namespace {

using namespace batch_testing;
using tessera::rbbatch::Step;

constexpr const char* kRekordboxRuns = "412 /Applications/rekordbox 6/rekordbox.app/Contents/MacOS/rekordbox\n";

// A plan that writes a value already there: no row changes.
rbbatch::Plan unchanged_plan() {
  return [](rbtx::Tx& tx) {
    tx.update("djmdContent", std::string("1"), row({{"Title", text("Un")}}));
    return rbbatch::Outcome{};
  };
}

TEST(WrittenTold, OnceForEveryBatchThatCommittedNeverForOneThatDidNot) {
  struct Told {
    const char* what;
    bool rekordbox_runs;
    bool changes;
    bool behind_the_back;  // the verification finds an unplanned row: the backup goes back
    std::optional<Step> fault;
    int told;
  } cases[] = {
      {"verified", false, true, false, std::nullopt, 1},
      {"refused while rekordbox runs", true, true, false, std::nullopt, 0},
      {"no row changed", false, false, false, std::nullopt, 0},
      {"abandoned before its commit", false, true, false, Step::kJournalInProgress, 0},
      {"put back after its verification failed", false, true, true, std::nullopt, 1},
      {"committed, its verification cut short", false, true, false, Step::kVerifying, 1},
  };
  for (const Told& c : cases) {
    SCOPED_TRACE(c.what);
    BatchLibrary lib;
    lib.write();
    if (c.rekordbox_runs) lib.processes_at = [](int) { return std::string(kRekordboxRuns); };
    if (c.fault) {
      lib.world.faults.hook = [fault = *c.fault](Step step) {
        if (step == fault) throw std::runtime_error("coupure");
      };
    }
    int told = 0;
    std::string sha_told;
    std::vector<std::string> pending_told;
    lib.world.written = [&] {
      ++told;
      sha_told = sha256_of(lib.db());
      for (const auto& p : rbbatch::pending(lib.backups)) pending_told.push_back(p.filename().string());
    };
    const auto plan = c.changes ? rename_plan(lib, "Nouveau titre", "Set du soir",
                                              c.behind_the_back ? behind_the_back : std::function<void(rbtx::Tx&)>())
                                : unchanged_plan();
    try {
      rbbatch::run("playlists", plan, lib.db(), lib.backups, lib.options());
    } catch (const std::exception&) {
    }
    EXPECT_EQ(told, c.told);
    if (told == 0) continue;
    // Told with the library as the batch leaves it, the journal settled or left unfinished.
    EXPECT_EQ(sha_told, sha256_of(lib.db()));
    std::vector<std::string> pending_now;
    for (const auto& p : rbbatch::pending(lib.backups)) pending_now.push_back(p.filename().string());
    EXPECT_EQ(pending_told, pending_now);
  }
}

TEST(WrittenTold, AResumptionAndARestoreTellItToo) {
  BatchLibrary lib;
  lib.write();
  // The program stops before the playlist file is written: the journal waits for resumption.
  lib.world.faults.hook = [](Step step) {
    if (step == Step::kXmlPending) throw Stopped{};
  };
  EXPECT_THROW(rbbatch::run("playlists", rename_plan(lib), lib.db(), lib.backups, lib.options()), Stopped);
  const auto unfinished = rbbatch::pending(lib.backups);
  ASSERT_EQ(unfinished.size(), 1u);
  lib.world.faults.hook = nullptr;
  int told = 0;
  lib.world.written = [&told] { ++told; };
  rbbatch::resume(unfinished[0], lib.db(), false, lib.world);
  EXPECT_EQ(told, 1);

  const auto backups = lib.backup_names();
  ASSERT_FALSE(backups.empty());
  tessera::historique::World restore;
  restore.processes = [] { return std::string(); };
  restore.written = [&told] { ++told; };
  // Refused before its copy (rekordbox runs): nothing is told.
  tessera::historique::World refused = restore;
  refused.processes = [] { return std::string(kRekordboxRuns); };
  EXPECT_ANY_THROW(
      tessera::historique::restaurer(lib.backups / backups[0], lib.db(), lib.backups, nullptr, false, refused));
  EXPECT_EQ(told, 1);
  tessera::historique::restaurer(lib.backups / backups[0], lib.db(), lib.backups, nullptr, false, restore);
  EXPECT_EQ(told, 2);
  EXPECT_EQ(sha256_of(lib.db()), lib.db_sha_before);
}

}  // namespace
