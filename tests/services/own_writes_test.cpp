// Every place that runs a batch or a restore for the user tells the collection in use: the
// batch and restore worlds the writing services make count one write of the application
// each time their `written` is told, and a world given a `written` of its own keeps it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/collection.hpp"
#include "services/manager.hpp"
#include "services/own_writes.hpp"
#include "services/studio.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

class OwnWrites : public ::testing::Test {
 protected:
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().c_str()};
  ScopedEnv data_{"XDG_DATA_HOME", (home_.path() / "data").c_str()};
};

TEST_F(OwnWrites, TheWorldsOfTheWritingServicesTellTheCollection) {
  const auto collection = std::make_shared<services::Collection>(home_.path() / "master.db");
  const auto other = std::make_shared<services::Collection>(home_.path() / "master.db");
  const auto batch = services::noting_own_writes(tessera::rbbatch::World{}, collection);
  ASSERT_TRUE(batch.written);
  batch.written();
  EXPECT_EQ(collection->own_writes(), 1u);
  const auto restore = services::noting_own_writes(tessera::historique::World{}, collection);
  ASSERT_TRUE(restore.written);
  restore.written();
  EXPECT_EQ(collection->own_writes(), 2u);

  services::ManagerWorld managed;
  managed.database = [this] { return home_.path() / "master.db"; };
  managed.processes = [] { return std::string(); };
  managed.load_store = [] { return nlohmann::ordered_json::object(); };
  managed.collection = collection;
  const services::Manager manager(managed);
  ASSERT_TRUE(manager.world().batch_world.written);
  ASSERT_TRUE(manager.world().restore_world.written);
  manager.world().batch_world.written();
  manager.world().restore_world.written();
  EXPECT_EQ(collection->own_writes(), 4u);

  services::StudioWorld studied;
  studied.database = [this] { return home_.path() / "master.db"; };
  studied.collection = collection;
  const services::Studio studio(studied);
  ASSERT_TRUE(studio.world().batch_world.written);
  studio.world().batch_world.written();
  EXPECT_EQ(collection->own_writes(), 5u);
  // Each write is told to the collection it was given, and to no other.
  EXPECT_EQ(other->own_writes(), 0u);
}

TEST_F(OwnWrites, AWorldThatTellsSomeoneElseKeepsIt) {
  const auto collection = std::make_shared<services::Collection>(home_.path() / "master.db");
  int told = 0;
  tessera::rbbatch::World batch;
  batch.written = [&told] { ++told; };
  services::noting_own_writes(batch, collection).written();
  tessera::historique::World restore;
  restore.written = [&told] { ++told; };
  services::noting_own_writes(restore, collection).written();
  EXPECT_EQ(told, 2);
  EXPECT_EQ(collection->own_writes(), 0u);
  // Without a collection there is no one to tell.
  EXPECT_FALSE(services::noting_own_writes(tessera::rbbatch::World{}, nullptr).written);
}

// The cache of one library counts the notes it is given, and only them.
TEST_F(OwnWrites, ACollectionCountsTheNotesItIsGiven) {
  services::LibraryCache cache(home_.path() / "master.db", home_.path() / "snapshot");
  EXPECT_EQ(cache.own_writes(), 0u);
  cache.note_own_write();
  cache.note_own_write();
  EXPECT_EQ(cache.own_writes(), 2u);
}

}  // namespace
