// The Lexicon cache over a generated Lexicon main.db and a generated rekordbox master.db:
// the reads the set studio and the publication make through it, and what it keeps (one
// snapshot read per signature of main.db and its -wal file, one path index per
// collection object).
#include "services/lexicon_source.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/sqlite.hpp"
#include "support/lexicon_libraries.hpp"

namespace {

namespace fs = std::filesystem;
namespace lexicon = tessera::lexicon;

using LexiconCacheOverLibraries = testing_support::LexiconAndRekordbox;

TEST_F(LexiconCacheOverLibraries, StudioFunctions) {
  const auto all = services::studio_tracks(std::nullopt, *cache);
  ASSERT_EQ(all.size(), 9u);
  const auto set = services::studio_tracks(lid() + "-p2", *cache);
  ASSERT_EQ(set.size(), 5u);
  EXPECT_EQ(set[3].id, lid() + "-t1");
  EXPECT_THROW(services::studio_tracks(std::string(), *cache), lexicon::LexiconSelection);

  const auto refs = services::studio_track_refs({lid() + "-t2", lid() + "-t1"}, *cache);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].title, "Dup");
  EXPECT_EQ(refs[1].path, (dir / "music/Club/a.mp3").string());
  try {
    services::studio_track_refs({lid() + "-t1", "0123-t1"}, *cache);
    FAIL();
  } catch (const lexicon::LexiconSelection& e) {
    EXPECT_EQ(e.what(), services::kForeignTrack);
  }

  const auto empty = services::resolve_tracks({}, *cache);
  EXPECT_TRUE(empty.complete);
  EXPECT_EQ(empty.total, 0u);
  const auto twice = services::resolve_tracks({lid() + "-t1", lid() + "-t1", "other-t1"}, *cache);
  EXPECT_EQ(twice.track_ids, (std::vector<std::string>{"101", "101"}));
  EXPECT_EQ(twice.unmatched, 1u);
  EXPECT_TRUE(services::studio_sessions(*cache)->empty());
}

TEST_F(LexiconCacheOverLibraries, TheSnapshotIsReadOncePerSignatureAndTheIndexOncePerCollection) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([this] { cache->library(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(reads, 1);
  const auto first_index = cache->rekordbox_index();
  EXPECT_EQ(cache->rekordbox_index(), first_index);
  const auto before = cache->library();
  EXPECT_EQ(cache->library(), before);

  // A write kept in the -wal file changes the signature.
  {
    auto db = base::sql::Database::open(lex_db.string());
    db.exec("PRAGMA journal_mode=WAL");
    db.run("UPDATE Track SET title = 'Changed' WHERE id = 1");
    EXPECT_TRUE(fs::exists(fs::path(lex_db.string() + "-wal")));
    const auto after = cache->library();
    EXPECT_NE(after, before);
    EXPECT_EQ(after->tracks.begin()->second.title, "Changed");
  }
  EXPECT_EQ(reads, 2) << "one read per signature";

  // Another collection object rebuilds the index.
  testing_support::rekordbox::LibraryBuilder b(dir / "rekordbox2");
  b.add_track({.id = "101", .folder_path = (dir / "music/Club/a.mp3").string()});
  rb_db = b.write();
  rb_cache = std::make_shared<services::LibraryCache>(rb_db, dir / "snapshot2");
  EXPECT_NE(cache->rekordbox_index(), first_index);
}

// The folded texts a search reads are those of the snapshot asked: kept while it stays the
// latest, made again for another one.
TEST_F(LexiconCacheOverLibraries, TheFoldedTextsFollowTheSnapshotAsked) {
  const auto before = cache->library();
  const auto folded = cache->folded(before);
  EXPECT_EQ(folded->at(lid() + "-t1").front(), "alpha house");
  EXPECT_EQ(cache->folded(before), folded) << "made once per snapshot";

  base::sql::Database::open(lex_db.string()).run("UPDATE Track SET title = 'Changed' WHERE id = 1");
  const auto after = cache->library();
  ASSERT_NE(after, before);
  const auto refolded = cache->folded(after);
  EXPECT_NE(refolded, folded);
  EXPECT_EQ(refolded->at(lid() + "-t1").front(), "changed");
  EXPECT_EQ(cache->folded(after), refolded);
}

}  // namespace
