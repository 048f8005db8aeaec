// The collection manager's playlist tree over a chain of folders read from master.db: every
// level up to the shared nesting bound is listed, anything deeper is left out, and a chain
// of 100,000 folders ends the walk instead of the process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/jsontext.hpp"
#include "base/nesting.hpp"
#include "tessera/manager/manage_history.hpp"

namespace {

namespace manage = tessera::manage;
constexpr std::size_t kBound = base::nesting::kMaxDepth;

// `levels` nodes one inside the other: folders, and a playlist of 3 entries at the bottom.
manage::Catalog chain(std::size_t levels) {
  manage::Catalog catalog;
  std::string parent = "root";
  for (std::size_t level = 1; level <= levels; ++level) {
    const std::string id = std::to_string(level);
    catalog.nodes.push_back(manage::Node{id, "n", parent, level < levels, 1, level < levels ? 0 : 3});
    parent = id;
  }
  return catalog;
}

TEST(ManageTreeDepth, LevelsUpToTheBoundAreListedAndDeeperOnesLeftOut) {
  const struct {
    std::size_t levels;
    std::size_t listed;
    std::int64_t total;  // of the top folder
  } cases[] = {
      {1, 1, 3}, {kBound - 1, kBound - 1, 3}, {kBound, kBound, 3}, {kBound + 1, kBound, 0}, {100'000, kBound, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels);
    const auto records = manage::tree(chain(c.levels));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["total"], c.total);
    std::size_t listed = 1;
    const manage::TreeRecord* record = &records[0];
    while (!(*record)["children"].empty()) {
      ASSERT_EQ((*record)["children"].size(), 1u);
      record = &(*record)["children"][0];
      ++listed;
    }
    EXPECT_EQ(listed, c.listed);
    EXPECT_EQ((*record)["id"], std::to_string(c.listed));
    // The answer the page receives is written whole.
    EXPECT_FALSE(base::jsontext::dump(records[0], base::jsontext::http_answer()).empty());
  }
}

}  // namespace
