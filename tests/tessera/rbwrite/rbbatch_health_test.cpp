// The verification's health check: the index checks of the tables a batch wrote, beside
// the whole file's structure, judge the result; a fault the library already had in a table
// the batch left alone is not the batch's.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rbbatch_fixture.hpp"

namespace {

using namespace batch_testing;

std::uint32_t be16(const sql::Blob& page, std::size_t at) {
  return static_cast<std::uint32_t>(page.at(at)) << 8 | page.at(at + 1);
}

std::uint64_t varint(const sql::Blob& page, std::size_t& at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 9; ++i) {
    const std::uint8_t byte = page.at(at++);
    if (i == 8) return value << 8 | byte;
    value = value << 7 | (byte & 0x7f);
    if ((byte & 0x80) == 0) break;
  }
  return value;
}

// Points the first entry of `index` (a one-page index) at another rowid by rewriting the
// serial type of the record's last value, the rowid, in place: the file's structure stays
// whole (quick_check passes) while the index no longer matches its table.
void mismatch_index(sql::Database& db, const std::string& index) {
  const auto root = db.scalar("SELECT rootpage FROM sqlite_master WHERE type = 'index' AND name = ?", {sql::Value(index)});
  ASSERT_TRUE(root.has_value());
  const sql::Value page_number = *root;
  const auto data = db.scalar("SELECT data FROM sqlite_dbpage WHERE pgno = ?", {page_number});
  ASSERT_TRUE(data.has_value());
  sql::Blob page = std::get<sql::Blob>(*data);
  ASSERT_EQ(page.at(0), 0x0a) << "the index must fit on its root page";
  ASSERT_GE(be16(page, 3), 1u);
  std::size_t at = be16(page, 8);  // the first cell
  varint(page, at);                // its payload size
  const std::size_t record = at;
  const std::uint64_t header = varint(page, at);
  std::vector<std::pair<std::size_t, std::uint64_t>> types;  // where each serial type is, and it
  while (at < record + header) {
    const std::size_t where = at;
    types.emplace_back(where, varint(page, at));
  }
  ASSERT_FALSE(types.empty());
  // The rowids of this library are small: constant 0 or 1 (types 8, 9) or one byte (1).
  const auto [last, type] = types.back();
  ASSERT_TRUE(type == 1 || type == 8 || type == 9) << type;
  if (type == 1) {
    std::size_t value = record + header;
    for (std::size_t i = 0; i + 1 < types.size(); ++i) {
      const std::uint64_t t = types[i].second;
      static constexpr std::uint64_t kFixed[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};
      value += static_cast<std::size_t>(t >= 12 ? (t - 12) / 2 : kFixed[t]);
    }
    page.at(value) = static_cast<std::uint8_t>(page.at(value) + 100);
  } else {
    page.at(last) = type == 8 ? 9 : 8;
  }
  db.run("UPDATE sqlite_dbpage SET data = ? WHERE pgno = ?", {sql::Value(page), page_number});
}

// The integrity check of one table of a library, on a fresh connection.
std::string integrity_of(const BatchLibrary& lib, const std::string& table) {
  auto db = lib.open();
  return std::get<std::string>(*db.scalar("PRAGMA integrity_check(" + table + ")"));
}

rbbatch::Plan retitle(const std::string& title) {
  return [title](rbtx::Tx& tx) {
    tx.update("djmdContent", std::string("1"), row({{"Title", sql::Value(title)}}));
    rbbatch::Outcome outcome;
    outcome.report["changes"] = 1;
    return outcome;
  };
}

rbbatch::Plan reorder_playlist() {
  return [](rbtx::Tx& tx) {
    tx.update("djmdPlaylist", std::string("11"), row({{"Seq", sql::Value(std::int64_t{7})}}));
    rbbatch::Outcome outcome;
    outcome.report["changes"] = 1;
    return outcome;
  };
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

}  // namespace
