// A batch that follows a verified batch checks only what it wrote: its pages are accounted
// for from the written pages against the backup, the tables it wrote are checked whole and
// the library's reading is spared. Every damage that the whole file's integrity check
// refuses is still refused, with the words a whole check gives, and the backup is put back.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "page_damage.hpp"
#include "support/temp_dir.hpp"
#include "tessera/rbwrite/rbbatch_fixture.hpp"
#include "tessera/rbwrite/rbpages.hpp"
#include "tessera/rbwrite/rbwrite.hpp"

namespace {

using namespace batch_testing;
namespace rbpages = tessera::rbpages;
namespace rbwrite = tessera::rbwrite;

constexpr const char* kPutBack = " La sauvegarde a été remise en place : rien n'est modifié.";

std::uint32_t page_size_of(const fs::path& db) {
  auto connection = rb::open_library(db);
  return static_cast<std::uint32_t>(std::get<std::int64_t>(*connection.scalar("PRAGMA page_size")));
}

// The whole file's integrity check: its rows, or the error that stopped it.
std::string whole_check(const fs::path& db) {
  try {
    auto connection = rb::open_library(db);
    connection.cache_whole_file(db);
    std::string out;
    for (const auto& row : connection.query("PRAGMA integrity_check")) out += std::get<std::string>(row.at(0)) + "\n";
    return out;
  } catch (const base::sql::Error& e) {
    return e.what();
  }
}

rbbatch::Plan retitle(const std::string& title) {
  return [title](rbtx::Tx& tx) {
    tx.update("djmdContent", std::string("1"), row({{"Title", base::sql::Value(title)}}));
    rbbatch::Outcome outcome;
    outcome.report["changes"] = 1;
    return outcome;
  };
}

// A library on which one batch was verified, so that the next batch finds the bytes it left.
class AfterAVerifiedBatch : public ::testing::Test {
 protected:
  AfterAVerifiedBatch() {
    lib_.write();
    rbbatch::run(rbbatch::kKindTracks, retitle("Premier"), lib_.db(), lib_.backups, lib_.options());
  }
  BatchLibrary lib_;
};

struct Damage {
  const char* name;
  // Done to the live library once the commit is settled, before anything notes its bytes.
  std::function<void(base::sql::Database&)> on_connection;
  // Or to the raw file: the library and its page size.
  std::function<void(const fs::path&, std::uint32_t)> on_file;
  const char* refusal;  // the first sentence of the batch's refusal
  bool whole_check_refuses;
};

const std::vector<Damage>& damages() {
  static const std::vector<Damage> cases{
      {"an index entry of the written table pointing at another row",
       [](base::sql::Database& db) { page_damage::mismatch_index(db, "djmd_content__u_u_i_d"); }, {},
       "La base n'est plus saine.", true},
      {"a row of the written table missing from one of its indexes",
       [](base::sql::Database& db) { page_damage::drop_index_entry(db, "djmd_content__u_u_i_d"); }, {},
       "La base n'est plus saine.", true},
      {"an index page of the written table that no longer decrypts", {},
       [](const fs::path& file, std::uint32_t page_size) {
         auto db = rb::open_library(file);
         const std::int64_t root = page_damage::root_of(db, "djmd_content__u_u_i_d");
         page_damage::garble_page(file, root, page_size);
       },
       "La base n'est plus saine.", true},
      {"an index of a table the batch did not write, changed outside the batch",
       [](base::sql::Database& db) { page_damage::mismatch_index(db, "djmd_playlist__seq"); }, {},
       "La base n'est plus saine.", true},
      {"a row of a table the batch did not write, changed outside the batch",
       [](base::sql::Database& db) { db.run("UPDATE djmdPlaylist SET Name = 'Ailleurs' WHERE ID = '11'"); }, {},
       "Des lignes ont changé en dehors de ce qui était prévu.", false},
      {"a freelist one page longer in the header than on disk",
       [](base::sql::Database& db) { page_damage::miscount_freelist(db); }, {}, "La base n'est plus saine.", true},
      {"the schema's page miscounting its fragments",
       [](base::sql::Database& db) { page_damage::miscount_schema_fragments(db); }, {}, "La base n'est plus saine.", true},
      {"a page of the written table miscounting its fragments",
       [](base::sql::Database& db) { page_damage::miscount_fragments(db, "djmdContent"); }, {},
       "La base n'est plus saine.", true},
      {"a page of the written table also on the freelist",
       [](base::sql::Database& db) { page_damage::free_a_used_page(db, "djmdContent"); }, {},
       "La base n'est plus saine.", true},
  };
  return cases;
}

TEST_F(AfterAVerifiedBatch, EveryDamageTheWholeCheckRefusesIsRefusedInItsWords) {
  const std::uint32_t page_size = page_size_of(lib_.db());
  for (const Damage& damage : damages()) {
    SCOPED_TRACE(damage.name);
    const std::string before = sha256_of(lib_.db());
    testing_support::TempDir scratch;
    const fs::path damaged = scratch.path() / "master.db";
    lib_.world.faults.hook = [&](rbbatch::Step step) {
      if (step != rbbatch::Step::kSettled) return;
      if (damage.on_connection) {
        auto db = lib_.open();
        damage.on_connection(db);
      }
      if (damage.on_file) damage.on_file(lib_.db(), page_size);
      fs::copy_file(lib_.db(), damaged);
    };
    std::string message;
    try {
      rbbatch::run(rbbatch::kKindTracks, retitle(std::string("Suite ") + damage.name), lib_.db(), lib_.backups,
                   lib_.options());
    } catch (const rbbatch::WriteRefused& e) {
      message = e.what();
    } catch (const rbbatch::Unverified& e) {
      message = e.what();
    }
    lib_.world.faults.hook = nullptr;
    EXPECT_EQ(message, std::string(damage.refusal) + kPutBack);
    EXPECT_EQ(sha256_of(lib_.db()), before);
    ASSERT_TRUE(fs::exists(damaged));
    EXPECT_EQ(whole_check(damaged) != "ok\n", damage.whole_check_refuses) << whole_check(damaged);
  }
}

// The batch's own writes are accounted for without the whole check; each damage of the
// page accounting is not, and leaves the verdict to the whole check.
TEST_F(AfterAVerifiedBatch, PagesAreAccountedOnlyWhenEveryPageIsUsedOnce) {
  testing_support::TempDir scratch;
  const fs::path older = scratch.path() / "older.db";
  fs::copy_file(lib_.db(), older);
  rbbatch::run(rbbatch::kKindTracks, retitle("Deuxième"), lib_.db(), lib_.backups, lib_.options());
  const std::uint32_t page_size = page_size_of(lib_.db());

  struct Case {
    const char* name;
    std::function<void(base::sql::Database&)> damage;
    bool accounted;
  };
  const std::vector<Case> cases{
      {"the batch's own writes", {}, true},
      {"a freelist one page longer in the header", [](base::sql::Database& db) { page_damage::miscount_freelist(db); },
       false},
      {"a table page on the freelist too",
       [](base::sql::Database& db) { page_damage::free_a_used_page(db, "djmdPlaylist"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path newer = scratch.path() / (std::string(c.name) + ".db");
    fs::copy_file(lib_.db(), newer);
    if (c.damage) {
      auto db = rb::open_library(newer);
      c.damage(db);
    }
    const auto written = rbpages::written_pages(older, newer, page_size);
    ASSERT_FALSE(written.empty());
    std::optional<base::sql::Database> after;
    base::sql::Database before = rb::open_library(older);
    after.emplace(rb::open_library(newer));
    EXPECT_EQ(rbpages::pages_accounted(before, *after, written), c.accounted);
    // Only the damaged files fail the whole check: the accounting never hides a fault.
    EXPECT_EQ(whole_check(newer) == "ok\n", c.accounted) << whole_check(newer);
  }
}

}  // namespace
