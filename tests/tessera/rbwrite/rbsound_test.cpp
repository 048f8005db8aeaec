// The check pragmas over several tables side by side: "ok" only when every pragma said so;
// a part that fails is a doubt, which the full checks of every table settle, their own
// failure passing as it is; a file the opener cannot open is never sound.
#include "tessera/rbwrite/rbsound.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "page_damage.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
namespace rbsound = tessera::rbsound;

class CheckPragmas : public ::testing::Test {
 protected:
  CheckPragmas() {
    rb::GenerateOptions options;
    options.seed = 3;
    options.tracks = 200;
    options.playlists = 5;
    options.folders = 1;
    options.entries = 300;
    options.histories = 1;
    db_ = rb::generate_library(dir_.path() / "library", options).db;
    // The library is in WAL mode and these connections wait for no lock: the first to read
    // builds the log's index, and the last to close folds the log into the file and removes
    // it, each holding the file alone meanwhile, so a check opening at that instant found it
    // busy. A connection that reads first and stays open to the end makes no check either.
    holder_.emplace(rb::open_library(db_));
    holder_->scalar("SELECT count(*) FROM sqlite_master");
  }
  // Opens the library; the first `failures` openings throw.
  rbsound::Opener opener(int failures) {
    return [this, failures] {
      if (opened_++ < failures) throw std::runtime_error("no connection");
      return rb::open_library(db_);
    };
  }
  void damage_index() {
    auto db = rb::open_library(db_);
    page_damage::mismatch_index(db, "djmd_playlist__seq");
  }

  testing_support::TempDir dir_;
  fs::path db_;
  std::optional<base::sql::Database> holder_;
  std::atomic<int> opened_{0};
};

TEST_F(CheckPragmas, SoundOnlyWhenEveryPragmaSaidOk) {
  const std::vector<std::string> tables{"sqlite_master", "djmdContent", "djmdPlaylist", "agentRegistry"};
  EXPECT_TRUE(rbsound::quick_tables(opener(0), tables, 3));
  EXPECT_TRUE(rbsound::tables_sound(opener(0), tables, 3));
  damage_index();
  // An index that no longer matches its table: the structure is whole, the full check fails.
  EXPECT_TRUE(rbsound::quick_tables(opener(0), tables, 3));
  EXPECT_FALSE(rbsound::tables_sound(opener(0), tables, 3));
  // ...unless the caller proved that table's indexes otherwise: its structure alone is judged.
  EXPECT_TRUE(rbsound::tables_sound(opener(0), tables, 3, {"djmdPlaylist"}));
  EXPECT_TRUE(rbsound::tables_sound(opener(0), {"djmdContent"}, 1));
  // A structure already checked spares that table's check only when its indexes are known:
  // without them, its full check still runs.
  EXPECT_TRUE(rbsound::tables_sound(opener(0), tables, 3, {"djmdPlaylist"}, {"djmdPlaylist"}));
  EXPECT_FALSE(rbsound::tables_sound(opener(0), tables, 3, {}, {"djmdPlaylist"}));
  EXPECT_FALSE(rbsound::tables_sound(opener(0), tables, 3, {"djmdContent"}, {"djmdPlaylist"}));
}

// A structure said checked is taken at its word: the table's own check does not run.
TEST_F(CheckPragmas, AStructureAlreadyCheckedIsNotCheckedAgain) {
  {
    auto db = rb::open_library(db_);
    page_damage::miscount_schema_fragments(db);
  }
  const std::vector<std::string> tables{"sqlite_master", "djmdPlaylist"};
  EXPECT_FALSE(rbsound::tables_sound(opener(0), tables, 2, {"sqlite_master", "djmdPlaylist"}));
  EXPECT_TRUE(rbsound::tables_sound(opener(0), tables, 2, {"sqlite_master", "djmdPlaylist"}, {"sqlite_master"}));
}

TEST_F(CheckPragmas, AFailedPartIsADoubtTheFullChecksSettle) {
  const std::vector<std::string> tables{"djmdContent", "djmdPlaylist"};
  // Every opening fails: never sound; the full checks' own failure passes.
  EXPECT_FALSE(rbsound::quick_tables(opener(1000), tables, 2));
  opened_ = 0;
  EXPECT_THROW(rbsound::tables_sound(opener(1000), tables, 2), std::runtime_error);
  // The first opening fails, the next ones work: the doubt is settled by the full checks.
  opened_ = 0;
  EXPECT_FALSE(rbsound::quick_tables(opener(1), tables, 1));
  opened_ = 0;
  EXPECT_TRUE(rbsound::tables_sound(opener(1), tables, 1));
  // What is no error of a check at all passes as it is, doubt or not.
  const rbsound::Opener stopped = []() -> base::sql::Database { throw 7; };
  EXPECT_THROW(rbsound::quick_tables(stopped, tables, 2), int);
  EXPECT_THROW(rbsound::tables_sound(stopped, tables, 2), int);
}

// The full check of each table run aside: each table is told by its own check, a check
// that cannot run leaves only its table unproven, a table it was not given is unproven.
TEST_F(CheckPragmas, AProofTellsEachTableByItsOwnFullCheck) {
  damage_index();
  const std::vector<std::string> tables{"djmdContent", "djmdPlaylist", "agentRegistry"};
  struct Case {
    const char* what;
    int failures;  // openings that throw first
    unsigned workers;
    std::set<std::string> proven;
  } cases[] = {
      {"every check runs", 0, 3, {"djmdContent", "agentRegistry"}},
      {"on one thread", 0, 1, {"djmdContent", "agentRegistry"}},
      {"the first opening fails on one thread", 1, 1, {"agentRegistry"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    opened_ = 0;
    rbsound::TableProof proof(opener(c.failures), tables, c.workers);
    // The index out of step with its table passes the structure's check, not the full one.
    for (const auto& table : tables) EXPECT_EQ(proof.proven(table), c.proven.count(table) == 1) << table;
    EXPECT_FALSE(proof.proven("djmdArtist"));
    for (const auto& table : tables) EXPECT_TRUE(proof.covers(table)) << table;
    EXPECT_FALSE(proof.covers("djmdArtist"));
  }
  // No table: nothing proven, and nothing to wait for.
  rbsound::TableProof none(opener(0), {}, 4);
  EXPECT_FALSE(none.proven("djmdContent"));
}

// A copy of a library, its log folded in, damaged or not, read as the immutable file a
// backup is by every connection of a check.
class WholeFileCheck : public ::testing::Test {
 protected:
  WholeFileCheck() {
    rb::GenerateOptions options;
    options.seed = 5;
    options.tracks = 150;
    options.playlists = 8;
    options.folders = 2;
    options.entries = 400;
    options.histories = 1;
    source_ = rb::generate_library(dir_.path() / "library", options).db;
    // Pages freed by a deletion: the file has a freelist whose leaves no check reads.
    auto db = rb::open_library(source_);
    db.exec("DELETE FROM djmdSongPlaylist WHERE ID IN (SELECT ID FROM djmdSongPlaylist ORDER BY ID LIMIT 300)");
  }
  // A copy of the library with `damage` done to it, its log folded into the file.
  fs::path damaged(const std::string& name, const std::function<void(base::sql::Database&)>& damage) {
    const fs::path copy = dir_.path() / (name + ".db");
    fs::copy_file(source_, copy);
    {
      auto db = rb::open_library(copy);
      if (damage) damage(db);
      db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    return copy;
  }
  static rbsound::Opener immutable(const fs::path& file, std::atomic<int>* opened = nullptr) {
    return [file, opened] {
      if (opened != nullptr) ++*opened;
      auto db = base::sql::Database::open(base::sql::Database::file_uri(file, "mode=ro&immutable=1"),
                                          base::sql::OpenMode::kReadOnly);
      // The key derived once per file: a check opens many connections.
      db.key_file(rb::kTestKey, file);
      return db;
    };
  }
  static bool file_pragma_ok(const fs::path& file) {
    auto db = immutable(file)();
    return rbsound::answered_ok(db.query("PRAGMA quick_check"));
  }
  static std::uint32_t page_size(const fs::path& file) {
    auto db = immutable(file)();
    return static_cast<std::uint32_t>(std::get<std::int64_t>(*db.scalar("PRAGMA page_size")));
  }
  // The first leaf page of the freelist.
  static std::int64_t free_leaf(const fs::path& file) {
    auto db = immutable(file)();
    const auto trunk = page_damage::be32(page_damage::read_page(db, 1), 32);
    const auto page = page_damage::read_page(db, trunk);
    if (page_damage::be32(page, 4) == 0) return 0;
    return page_damage::be32(page, 8);
  }

  testing_support::TempDir dir_;
  fs::path source_;
};

// The check of the whole file gives the file's own "PRAGMA quick_check" verdict in every
// case; the image in memory gives it whenever every page reads, whatever the number of
// readers and of pages each reads at a time.
TEST_F(WholeFileCheck, TheVerdictIsTheFilesOwnPragmas) {
  struct Case {
    const char* what;
    std::function<void(base::sql::Database&)> damage;
    bool sound;
  } cases[] = {
      {"sound", nullptr, true},
      // No free page: the file's last page is one the pragma reads.
      {"sound, rewritten whole", [](base::sql::Database& db) { db.exec("VACUUM"); }, true},
      {"a page of the track table also on the freelist",
       [](base::sql::Database& db) { page_damage::free_a_used_page(db, "djmdContent"); }, false},
      {"a freelist one page longer in the header", [](base::sql::Database& db) { page_damage::miscount_freelist(db); },
       false},
      {"the schema's page miscounting its fragments",
       [](base::sql::Database& db) { page_damage::miscount_schema_fragments(db); }, false},
      // The structure is whole: only the full check compares an index with its table.
      {"an index pointing at another row",
       [](base::sql::Database& db) { page_damage::mismatch_index(db, "djmd_playlist__seq"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = damaged(std::string("case") + std::to_string(&c - cases), c.damage);
    ASSERT_EQ(file_pragma_ok(file), c.sound);
    const auto pages = fs::file_size(file) / page_size(file);
    ASSERT_GT(pages, 20u);
    struct Reading {
      unsigned workers;
      std::int64_t per_turn;
    } readings[] = {{1, rbsound::kPagesPerTurn}, {3, 7}, {4, 1}, {2, static_cast<std::int64_t>(pages) - 1}, {2, 0}};
    for (const auto& r : readings) {
      EXPECT_EQ(rbsound::image_sound(immutable(file), r.workers, r.per_turn), c.sound)
          << r.workers << " readers, " << r.per_turn << " pages at a time";
    }
    // A file larger than an image may be is never judged on one, sound or not.
    const std::uint64_t bytes = fs::file_size(file);
    EXPECT_FALSE(rbsound::image_sound(immutable(file), 2, rbsound::kPagesPerTurn, bytes - 1));
    EXPECT_EQ(rbsound::image_sound(immutable(file), 2, rbsound::kPagesPerTurn, bytes), c.sound);
    EXPECT_EQ(rbsound::whole_sound(immutable(file), 3), c.sound);
  }
}

// A page that does not decrypt tells nothing on the image: the file's pragma judges, which
// fails on a page it reads and never reads a freelist leaf.
TEST_F(WholeFileCheck, APageThatDoesNotReadLeavesTheVerdictToTheFile) {
  const fs::path leaf = damaged("leaf", nullptr);
  const std::int64_t free_page = free_leaf(leaf);
  ASSERT_GT(free_page, 0);
  page_damage::garble_page(leaf, free_page, page_size(leaf));
  EXPECT_FALSE(rbsound::image_sound(immutable(leaf), 3));
  // A page at a time: every other page is in the image, and the one that did not read
  // still tells nothing, though the pragma would never read it there. SQLCipher hands such
  // a page over as zeros and fails only the next read of its transaction.
  for (const std::int64_t per_turn : {std::int64_t{1}, free_page, free_page + 1}) {
    EXPECT_FALSE(rbsound::image_sound(immutable(leaf), 3, per_turn)) << per_turn << " pages at a time";
  }
  EXPECT_TRUE(rbsound::whole_sound(immutable(leaf), 3));

  const fs::path used = damaged("used", nullptr);
  auto db = immutable(used)();
  const std::int64_t root = page_damage::root_of(db, "djmdContent");
  page_damage::garble_page(used, root, page_size(used));
  EXPECT_FALSE(rbsound::image_sound(immutable(used), 3));
  EXPECT_FALSE(rbsound::image_sound(immutable(used), 3, 1));
  // The file's own pragma meets the page: it answers otherwise than "ok" or fails, as the
  // page falls in its walk; so does the check.
  const auto refused = [](const std::function<bool()>& check) {
    try {
      return !check();
    } catch (const base::sql::Error&) {
      return true;
    }
  };
  EXPECT_TRUE(refused([&] { return file_pragma_ok(used); }));
  EXPECT_TRUE(refused([&] { return rbsound::whole_sound(immutable(used), 3); }));
}

// An opener that fails is a doubt for the image; the file's pragma lets its failure pass.
TEST_F(WholeFileCheck, AnOpenerThatFailsPassesThroughTheFilesPragma) {
  const fs::path file = damaged("opened", nullptr);
  std::atomic<int> opened{0};
  const auto fails_after = [&](int good) -> rbsound::Opener {
    return [&, good] {
      if (opened++ >= good) throw std::runtime_error("no connection");
      return immutable(file)();
    };
  };
  // The page count's connection opens, a reader's does not.
  EXPECT_FALSE(rbsound::image_sound(fails_after(1), 1));
  opened = 0;
  EXPECT_THROW(rbsound::whole_sound(fails_after(0), 2), std::runtime_error);
  // The image's first reader fails, the file's pragma passes.
  opened = 0;
  const rbsound::Opener opens_first_and_last = [&] {
    const int n = opened++;
    if (n == 1) throw std::runtime_error("no connection");
    return immutable(file)();
  };
  EXPECT_TRUE(rbsound::whole_sound(opens_first_and_last, 2));
}

}  // namespace
