// The studio's reading of its sources: the collection's catalogue, on catalogues made here
// (the whole collection in the catalogue's order, read by a few threads; a playlist's
// entries in their order; the playlists it refuses), and the signature of Lexicon DJ over
// a generated main.db.
#include "services/studio_sources.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "support/lexicon_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/rekordbox/manage.hpp"
#include "tessera/studio/studio.hpp"

namespace {

namespace manage = tessera::manage;

std::vector<std::string> ids_of(const std::vector<tessera::studio::TrackInput>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// Tracks "t1".."t<n>" inserted in descending order; folder "f" holding playlist "10"
// (t3, t1, t3 and a track gone from the catalogue), playlist "11" without entries.
manage::Catalog catalogue(int n) {
  manage::Catalog c;
  for (int i = n; i >= 1; --i) {
    const auto id = "t" + std::to_string(i);
    c.tracks[id] = manage::CatalogTrack{.id = id, .title = "Titre " + std::to_string(i), .bpm = 100.0 + i};
  }
  if (auto* t1 = c.tracks.find("t1")) t1->playlists = {"10"};
  c.nodes = {{.id = "f", .name = "Dossier", .is_folder = true},
             {.id = "10", .name = "Set", .parent = "f"},
             {.id = "11", .name = "Vide"}};
  c.entries["10"] = {"t3", "t1", "gone", "t3"};
  c.entries["f"] = {"t2"};
  return c;
}

TEST(CatalogueRows, TheWholeCollectionInTheCatalogueOrder) {
  // More records than threads, so that each thread reads some.
  const auto c = catalogue(23);
  const auto rows = services::catalogue_rows(c, "");
  ASSERT_EQ(rows.size(), 23u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto n = 23 - static_cast<int>(i);
    EXPECT_EQ(rows[i].id, "t" + std::to_string(n));
    EXPECT_EQ(rows[i].title, "Titre " + std::to_string(n));
    EXPECT_EQ(rows[i].bpm, 100.0 + n);
  }
  EXPECT_TRUE(services::catalogue_rows(manage::Catalog{}, "").empty());
}

TEST(CatalogueRows, APlaylistGivesItsEntriesInOrderAndSkipsTracksGone) {
  const auto c = catalogue(3);
  const auto rows = services::catalogue_rows(c, "10");
  EXPECT_EQ(ids_of(rows), (std::vector<std::string>{"t3", "t1", "t3"}));
  EXPECT_FALSE(rows[0].in_playlists);
  EXPECT_TRUE(rows[1].in_playlists) << "t1 has an entry";
  EXPECT_TRUE(services::catalogue_rows(c, "11").empty()) << "a playlist without entries";
}

TEST(CatalogueRows, OnlyAPlainPlaylistOfTheCatalogueIsRead) {
  const auto c = catalogue(3);
  for (const char* playlist : {"f", "12", "t1"}) {
    try {
      services::catalogue_rows(c, playlist);
      ADD_FAILURE() << playlist;
    } catch (const tessera::studio::Invalid& e) {
      EXPECT_EQ(e.what(), std::string(services::kPlaylistGone)) << playlist;
    }
  }
}

// The signature the studio compares: main.db's path, then its stamp and the -wal file's
// ("null" when missing); the same while nothing changes, another once main.db is written.
TEST(LexiconSignature, NamesTheDatabaseAndMovesWithIt) {
  testing_support::TempDir dir;
  const auto db_path = dir / "main.db";
  auto cache = std::make_shared<services::LexiconCache>(services::LexiconWorld{[db_path] { return db_path; }, {}, {}});
  const auto source = services::lexicon_source(cache);
  EXPECT_EQ(source.signature(), db_path.string() + "|null|null") << "no database yet";
  {
    auto db = testing_support::make_lexicon_db(db_path);
  }
  const auto first = source.signature();
  const auto stamp = tessera::lexicon::signature(db_path).database;
  ASSERT_TRUE(stamp);
  EXPECT_EQ(first, db_path.string() + "|" + std::to_string(stamp->device) + ":" + std::to_string(stamp->inode) + ":" +
                       std::to_string(stamp->size) + ":" + std::to_string(stamp->modified_ns) + ":" +
                       std::to_string(stamp->changed_ns) + "|null");
  EXPECT_EQ(source.signature(), first);
  base::sql::Database::open(db_path.string()).exec("CREATE TABLE Extra (x INTEGER)");
  EXPECT_NE(source.signature(), first);
}

}  // namespace
