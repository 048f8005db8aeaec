// The wish list's store: its place asked at each call, the default place in the support
// folder, and changes made at once from several threads all kept.
#include "services/wishlist.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "base/paths.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(WishlistStore, ItsPlaceIsAskedAtEachCall) {
  testing_support::TempDir dir;
  fs::path file = dir / "a.json";
  services::Wishlist list([&file] { return file; });
  EXPECT_EQ(list.add("Alpha", "Sunrise", "", "2025-03-31").size(), 1u);
  file = dir / "b.json";
  EXPECT_TRUE(list.items().empty());
  EXPECT_EQ(list.add("Beta", "Dusk", "Dub", "2025-04-01").size(), 1u);
  EXPECT_TRUE(list.remove("Alpha", "Sunrise").size() == 1u);
  file = dir / "a.json";
  ASSERT_EQ(list.items().size(), 1u);
  EXPECT_EQ(list.items()[0]["title"], "Sunrise");
  EXPECT_EQ(services::WISHLIST_FILE(), base::paths::app_support_dir() / "wishlist.json");
}

// Six threads adding eight titles each make 48 distinct artist and title pairs. Every add reads,
// changes and rewrites the whole list, so two that overlapped without a lock would lose entries
// and lower the count. The "support" folder is not created beforehand; the store has to make it.
TEST(WishlistStore, ChangesFromSeveralThreadsAreAllKept) {
  testing_support::TempDir dir;
  const fs::path file = dir / "support" / "wishlist.json";
  services::Wishlist list([&file] { return file; });
  constexpr int kThreads = 6;
  constexpr int kEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&list, t] {
      for (int i = 0; i < kEach; ++i) list.add("Artiste " + std::to_string(t), "Titre " + std::to_string(i), "", "");
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(list.items().size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
