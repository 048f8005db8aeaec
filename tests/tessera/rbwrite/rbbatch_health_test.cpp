// The verification's health check: the index checks of the tables a batch wrote, beside
// the whole file's structure, judge the result; a fault the library already had in a table
// the batch left alone is not the batch's.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/fsutil.hpp"
#include "page_damage.hpp"
#include "rbbatch_fixture.hpp"

namespace {

using namespace batch_testing;

using page_damage::mismatch_index;

// The integrity check of one table of a library, on a fresh connection.
std::string integrity_of(const BatchLibrary& lib, const std::string& table) {
  auto db = lib.open();
  return std::get<std::string>(*db.scalar("PRAGMA integrity_check(" + table + ")"));
}

rbbatch::Plan retitle(const std::string& title) {
  return [title](rbtx::Tx& tx) {
    tx.update("djmdContent", std::string("1"), row({{"Title", base::sql::Value(title)}}));
    rbbatch::Outcome outcome;
    outcome.report["changes"] = 1;
    return outcome;
  };
}

rbbatch::Plan reorder_playlist() {
  return [](rbtx::Tx& tx) {
    tx.update("djmdPlaylist", std::string("11"), row({{"Seq", base::sql::Value(std::int64_t{7})}}));
    rbbatch::Outcome outcome;
    outcome.report["changes"] = 1;
    return outcome;
  };
}

// The refusal's words when the batch retitling a track is refused; empty when it ran.
std::string refusal_of_retitle(BatchLibrary& lib) {
  try {
    rbbatch::run("informations", retitle("Nouveau"), lib.db(), lib.backups, lib.options());
  } catch (const rbbatch::WriteRefused& e) {
    return e.what();
  }
  return {};
}

constexpr const char* kUnsoundRefusal =
    "La base n'est plus saine. La sauvegarde a été remise en place : rien n'est modifié.";

TEST(BatchHealth, TheFixtureFaultIsOneQuickCheckCannotSee) {
  BatchLibrary lib;
  lib.write();
  {
    auto db = lib.open();
    mismatch_index(db, "djmd_playlist__seq");
  }
  auto db = lib.open();
  EXPECT_EQ(*db.scalar("PRAGMA quick_check"), text("ok"));
  EXPECT_NE(integrity_of(lib, "djmdPlaylist"), "ok");
  EXPECT_EQ(integrity_of(lib, "djmdContent"), "ok");
}

TEST(BatchHealth, AFaultTheLibraryHadWhereTheBatchDidNotWriteIsNotTheBatchs) {
  BatchLibrary lib;
  lib.write();
  {
    auto db = lib.open();
    mismatch_index(db, "djmd_playlist__seq");
  }
  const auto result = rbbatch::run("informations", retitle("Nouveau"), lib.db(), lib.backups, lib.options());
  EXPECT_FALSE(result["journal"].get<std::string>().empty());
  EXPECT_EQ(lib.cell("djmdContent", "1", "Title"), text("Nouveau"));
}

TEST(BatchHealth, AFaultInATableTheBatchWroteFailsIt) {
  BatchLibrary lib;
  lib.write();
  {
    auto db = lib.open();
    mismatch_index(db, "djmd_playlist__seq");
  }
  const std::string sha_before = sha256_of(lib.db());
  std::string message;
  try {
    rbbatch::run("playlists", reorder_playlist(), lib.db(), lib.backups, lib.options());
  } catch (const rbbatch::WriteRefused& e) {
    message = e.what();
  }
  EXPECT_EQ(message, kUnsoundRefusal);
  EXPECT_EQ(sha256_of(lib.db()), sha_before);
}

// An index page written after the commit, in a table the batch's rows never touched: the
// table is checked because one of its indexes was written.
TEST(BatchHealth, AnIndexWrittenAfterTheCommitIsChecked) {
  BatchLibrary lib;
  lib.write();
  lib.world.faults.hook = [&lib](rbbatch::Step step) {
    if (step != rbbatch::Step::kXmlWritten) return;
    auto db = lib.open();
    mismatch_index(db, "djmd_playlist__seq");
  };
  std::string message;
  try {
    rbbatch::run("informations", retitle("Nouveau"), lib.db(), lib.backups, lib.options());
  } catch (const rbbatch::WriteRefused& e) {
    message = e.what();
  } catch (const rbbatch::Unverified& e) {
    message = e.what();
  }
  EXPECT_TRUE(message.starts_with("La base n'est plus saine.")) << message;
}

// The counter the library stores after the batch must be the one its journal announced:
// when the two differ, rows and health matching or not, the batch is undone.
TEST(BatchHealth, ACounterOtherThanTheAnnouncedOneFailsIt) {
  BatchLibrary lib;
  lib.write();
  const std::string sha_before = sha256_of(lib.db());
  lib.world.faults.hook = [&lib](rbbatch::Step step) {
    if (step != rbbatch::Step::kSettled) return;
    std::vector<fs::path> journals;
    for (const auto& name : lib.journal_names()) {
      if (name.ends_with("-informations.json")) journals.push_back(lib.journals() / name);
    }
    ASSERT_EQ(journals.size(), 1u);
    const fs::path& file = journals.front();
    auto data = BatchLibrary::read_journal(file);
    data["compteur_apres"] = data["compteur_apres"].get<std::int64_t>() + 1;
    base::fsutil::write_atomically(file, data.dump());
  };
  const std::string message = refusal_of_retitle(lib);
  EXPECT_EQ(message,
            "Le compteur de modifications n'est pas celui annoncé. La sauvegarde a été remise en place : rien n'est "
            "modifié.");
  EXPECT_EQ(sha256_of(lib.db()), sha_before);
}

// A clone the verification cannot open has no counter to read: the batch is undone for the
// failure as it came, not blamed on a counter nobody read.
TEST(BatchHealth, ACloneThatCannotBeOpenedFailsItForThatReason) {
  BatchLibrary lib;
  lib.write();
  const std::string sha_before = sha256_of(lib.db());
  lib.world.open_clone = [](const fs::path& copy) -> base::sql::Database {
    throw base::sql::Error(14, 14, "unable to open database file: " + copy.string());
  };
  const std::string message = refusal_of_retitle(lib);
  EXPECT_EQ(message,
            "La vérification a échoué (unable to open database file). La sauvegarde a été remise en place : rien "
            "n'est modifié.");
  EXPECT_EQ(sha256_of(lib.db()), sha_before);
}

// A batch that changes the schema leaves the tables it wrote untold, and no comparison of
// rows sees an index: the clone's library is read whole, and a clone the library reader
// refuses fails the batch, on a library whose backup was never verified.
TEST(BatchHealth, ACloneTheLibraryReaderRefusesFailsItWhenTheWrittenTablesAreUntold) {
  BatchLibrary lib;
  lib.write();
  const std::string sha_before = sha256_of(lib.db());
  // A table of the same name in the connection's own temporary schema hides the tracks'
  // table from every unqualified read: the counter still reads, the tracks no longer do.
  lib.world.open_clone = [](const fs::path& copy) {
    base::sql::Database db = tessera::rbwrite::open_database(copy, tessera::rbwrite::OpenAs::kReadWrite, 5000);
    db.exec("CREATE TEMP TABLE djmdContent(x)");
    return db;
  };
  const rbbatch::Plan indexed = [](rbtx::Tx& tx) {
    tx.update("djmdContent", std::string("1"), row({{"Title", base::sql::Value(std::string("Nouveau"))}}));
    tx.connection().exec("CREATE INDEX batch_title ON djmdContent(Title)");
    rbbatch::Outcome outcome;
    outcome.report["changes"] = 1;
    return outcome;
  };
  std::string message;
  try {
    rbbatch::run("informations", indexed, lib.db(), lib.backups, lib.options());
  } catch (const rbbatch::WriteRefused& e) {
    message = e.what();
  }
  EXPECT_EQ(message,
            "La vérification a échoué (SQL logic error). La sauvegarde a été remise en place : rien n'est modifié.");
  EXPECT_EQ(sha256_of(lib.db()), sha_before);
  EXPECT_EQ(lib.cell("djmdContent", "1", "Title"), text("Un"));
}

}  // namespace
