// The closing check of a tree batch in a library as rekordbox leaves it: the rank of a
// deleted playlist stays unused among its live siblings. The check refuses the gaps a batch
// opens, never one it was given.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/rbops/rbops_tree.hpp"
#include "tessera/rbwrite/rbbatch.hpp"

namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
namespace tree = tessera::rbops_tree;
using Ranks = std::vector<std::optional<std::int64_t>>;

TEST(RankBreaks, EachRankThatDoesNotFollowTheOneBeforeIsABreak) {
  struct Case {
    Ranks ranks;
    std::size_t breaks;
  };
  const std::vector<Case> cases{
      {{}, 0},
      {{1}, 0},
      {{2, 3, 4}, 0},
      {{1, 3}, 1},
      {{1, 3, 4}, 1},
      {{1, 3, 5}, 2},
      {{1, 2, 2}, 1},
      {{3, 1}, 1},
      {{std::nullopt}, 1},
      {{std::nullopt, 1, 2}, 1},
      {{std::nullopt, std::nullopt}, 2},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& r : c.ranks) shown += (r ? std::to_string(*r) : std::string("null")) + " ";
    EXPECT_EQ(tree::detail::rank_breaks(c.ranks), c.breaks) << shown;
  }
}

// Folder 30 holds 31 (rank 1) and 32 (rank 3): rank 2 was the deleted row 33's.
class GapFolder : public ::testing::Test {
 protected:
  GapFolder() : key_("REKORDBOX_MASTER_DB_KEY", rb::kTestKey) {
    rb::LibraryBuilder b(dir_ / "rekordbox");
    b.add_playlist({.id = "30", .name = "House", .attribute = 1, .seq = 1});
    b.add_playlist({.id = "31", .name = "Deep", .parent_id = "30", .seq = 1});
    b.add_playlist({.id = "32", .name = "Tech", .parent_id = "30", .seq = 3});
    b.add_playlist({.id = "33", .name = "Ancienne", .parent_id = "30", .seq = 2, .deleted = true});
    b.add_playlist({.id = "40", .name = "Suivis", .attribute = 1, .seq = 2});
    b.add_playlist({.id = "41", .name = "A", .parent_id = "40", .seq = 1});
    b.add_playlist({.id = "42", .name = "B", .parent_id = "40", .seq = 2});
    db_ = b.write();
  }
  void set_rank(const std::string& id, std::int64_t seq) {
    rb::open_library(db_).run("UPDATE djmdPlaylist SET Seq = ? WHERE ID = ?", {base::sql::Value(seq), base::sql::Value(id)});
  }
  void add_child(const std::string& id, const std::string& parent, std::int64_t seq) {
    rb::open_library(db_).run(
        "INSERT INTO djmdPlaylist (ID, Seq, Name, Attribute, ParentID, rb_local_deleted, created_at, updated_at) "
        "VALUES (?, ?, 'X', 0, ?, 0, '2024-01-01 00:00:00.000 +00:00', '2024-01-01 00:00:00.000 +00:00')",
        {base::sql::Value(id), base::sql::Value(seq), base::sql::Value(parent)});
  }
  // The check as the batch runs it: the breaks read before, the folders checked after.
  std::optional<std::string> check(const tree::detail::RankBreaks& before, const std::string& folder) {
    auto connection = rb::open_library(db_);
    try {
      tree::detail::check_tree(connection, {folder}, {}, before);
      return std::nullopt;
    } catch (const tessera::rbtx::Mismatch& e) {
      return std::string(e.what());
    }
  }
  testing_support::TempDir dir_;
  testing_support::ScopedEnv key_;
  fs::path db_;
};

TEST_F(GapFolder, TheBreaksBeforeTheBatchAreReadPerFolderOverLiveRowsOnly) {
  // The same reading as the batch's, inside a transaction of the engine.
  std::optional<tree::detail::RankBreaks> read;
  tessera::rbbatch::RunOptions options;
  options.world.processes = [] { return std::string(); };
  options.world.free_bytes = [](const fs::path&) { return std::uint64_t{1} << 40; };
  tessera::rbbatch::run(
      "arborescence",
      [&read](tessera::rbtx::Tx& tx) {
        read = tree::detail::folder_breaks(tx);
        return tessera::rbbatch::Outcome{};
      },
      db_, dir_ / "backups", options);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (tree::detail::RankBreaks{{"root", 0}, {"30", 1}, {"40", 0}}));
}

TEST_F(GapFolder, ABatchMayLeaveTheGapItWasGivenButNeverOpenOne) {
  const tree::detail::RankBreaks before{{"root", 0}, {"30", 1}, {"40", 0}};
  const std::string refused(tree::kRanksCheckFailed);
  // A new last playlist in the folder with the gap: the gap is left as it was.
  add_child("34", "30", 4);
  EXPECT_EQ(check(before, "30"), std::nullopt);
  // Without the breaks before, the same folder is taken for broken by the batch.
  EXPECT_EQ(check({}, "30"), refused);
  // A second gap is the batch's own.
  set_rank("34", 5);
  EXPECT_EQ(check(before, "30"), refused);
  // A rank given twice in the folder that had none broken.
  add_child("43", "40", 2);
  EXPECT_EQ(check(before, "40"), refused);
  // A rank left free by a move out of it.
  set_rank("43", 3);
  set_rank("42", 4);
  EXPECT_EQ(check(before, "40"), refused);
  // Closing the old gap is no break either.
  set_rank("32", 2);
  set_rank("34", 3);
  EXPECT_EQ(check(before, "30"), std::nullopt);
}

}  // namespace
