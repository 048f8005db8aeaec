// The rows of the phone sync, cut from generated libraries: order, shards, folder paths,
// smart playlists, refusals, and the fingerprint's exact text.
#include <gtest/gtest.h>

#include <set>

#include "base/sqlite.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/collection_mobile/collection_mobile_internal.hpp"
#include "tessera/fiches_mobiles/credits.hpp"
#include "tessera/fiches_mobiles/fiches.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::collection_mobile {
namespace {

namespace rb = testing_support::rekordbox;
// Follows the path from a rekordbox database to the rows to send: catalogue() reads the library
// and evaluates smart playlists, then preparer() turns the result into rows and counts. The
// fixture's library is small enough to check by hand, while a larger generated one checks the same
// sharding rule in bulk. Hand-built catalogs reach the refusals without a database. The remaining
// tests cover the private track records and the exact text behind the digests.
const std::string kUid = "u-1";
// Sources are derived from user, device and name, so fixed values here keep them reproducible from
// run to run.
const std::string kDevice(64, 'a');

// LogicalOperator decides the outcome: the fixture uses 1 for a rule that is evaluated and 9 for
// one that is refused. The genre is inserted unescaped.
std::string rule(int logical, const std::string& genre) {
  return R"(<NODE Id="1" LogicalOperator=")" + std::to_string(logical) +
         R"(" AutomaticUpdate="0"><CONDITION PropertyName="genre" Operator="1" ValueUnit="" ValueLeft=")" + genre +
         R"(" ValueRight=""/></NODE>)";
}

// Keeps order and duplicates, so comparisons also catch a reordered row.
std::vector<std::string> keys_of(const ordered_json& morceaux) {
  std::vector<std::string> out;
  for (const auto& t : morceaux) out.push_back(t.at("cle").get<std::string>());
  return out;
}

struct Library : ::testing::Test {
  testing_support::TempDir dir;
  // A member and not a local of SetUp, because the tests open the library after SetUp has
  // returned.
  testing_support::ScopedEnv key{"REKORDBOX_MASTER_DB_KEY", rb::kTestKey};
  World world;

  void SetUp() override {
    rb::LibraryBuilder b(dir / "rb");
    // Tracks 5 and 9 go into a playlist; the other seven stay unlisted, with ids chosen to share
    // or straddle shards. The comment text "energy 7" is where energie 7 comes from.
    for (const char* id : {"2", "3", "5", "9", "63", "64", "66", "128", "130"})
      b.add_track({.id = id, .title = std::string("T") + id, .artist = "Ann", .genre = "Techno", .comment = "energy 7"});
    // Blank title, no artist, no tempo and no energy comment: this is the one track missing from
    // four of the `filled` counts.
    b.add_track({.id = "11", .title = "  ", .genre = "House", .bpm_x100 = std::nullopt});
    b.add_playlist({.id = "100", .name = "B", .attribute = 1, .seq = 1});
    b.add_playlist({.id = "101", .name = "A", .parent_id = "100", .attribute = 1, .seq = 1});
    b.add_playlist({.id = "102", .name = "Dans A", .parent_id = "101", .seq = 1});
    b.add_playlist({.id = "103", .name = "Vide", .seq = 2});
    b.add_playlist({.id = "104", .name = "House", .attribute = 4, .seq = 3, .smart_list = rule(1, "House")});
    b.add_playlist({.id = "105", .name = "Refusée", .attribute = 4, .seq = 4, .smart_list = rule(9, "x")});
    // Track 5 is entered twice, around 9, to show that repeats survive in the row.
    b.add_entry({.playlist_id = "102", .content_id = "5"});
    b.add_entry({.playlist_id = "102", .content_id = "9"});
    b.add_entry({.playlist_id = "102", .content_id = "5"});
    world.rekordbox_db = b.write();
    world.app_support = dir / "support";
  }
};

TEST_F(Library, CutsTheCollectionIntoRows) {
  const CollectionRead lu = catalogue(world);
  const Preparation p = preparer(lu.catalogue, lu.smart, kUid, kDevice, world);
  EXPECT_EQ(p.lib, identite_source(kUid, kDevice, "collection"));
  const std::string s102 = identite_source(kUid, kDevice, "102");

  std::vector<Key> order;
  for (const auto& row : p.lignes) order.push_back(row.cle());
  const std::string P(PLAYLISTS), I(INDEX);
  // Expected order: ordinary playlists, smart playlists, shards by ascending number, then the tree
  // as node 0. Shards and tree share the collection's source, so only the node number tells them
  // apart.
  const std::vector<Key> expected = {
      {P, s102, 0},   {P, identite_source(kUid, kDevice, "103"), 0}, {I, identite_source(kUid, kDevice, "104"), 0},
      {I, identite_source(kUid, kDevice, "105"), 0}, {I, p.lib, 1}, {I, p.lib, 3}, {I, p.lib, 4}, {I, p.lib, 64},
      {I, p.lib, 0}};
  EXPECT_EQ(order, expected);

  // The folder path runs from the outermost folder inwards, B then A, without the playlist's own
  // name.
  const Ligne& in_a = *p.lignes.find({P, s102, 0});
  EXPECT_EQ(in_a.donnees.dump(),
            R"({"nom":"Dans A","dossier":["B","A"],"morceaux":[)"
            R"({"cle":"5","titre":"T5","artiste":"Ann","genre":"Techno","bpm":128.0,"energie":7},)"
            R"({"cle":"9","titre":"T9","artiste":"Ann","genre":"Techno","bpm":128.0,"energie":7},)"
            R"({"cle":"5","titre":"T5","artiste":"Ann","genre":"Techno","bpm":128.0,"energie":7}]})");
  EXPECT_EQ(in_a.pid, "102");
  EXPECT_FALSE(in_a.indisponible);

  // Shards: 64 and 128 in 1; 2, 66, 130 in 3 by number; 3 in 4; 63 in 64. 11 is in a smart playlist.
  const std::vector<std::pair<std::int64_t, std::vector<std::string>>> shards = {
      {1, {"64", "128"}}, {3, {"2", "66", "130"}}, {4, {"3"}}, {64, {"63"}}};
  // A track's shard is 1 + id % 64: 128 gives 1, 66 gives 3, 63 gives 64. Inside a shard ids sort
  // as numbers; sorted as text, 130 would come before 2.
  for (const auto& [n, ids] : shards) {
    const Ligne& shard = *p.lignes.find({I, p.lib, n});
    EXPECT_EQ(keys_of(shard.donnees["morceaux"]), ids) << n;
    EXPECT_EQ(shard.donnees["nom"], "Hors playlist");
    EXPECT_TRUE(shard.pid.empty());
  }

  const Ligne& house = *p.lignes.find({I, identite_source(kUid, kDevice, "104"), 0});
  // Only track 11 has the genre House. Being listed here keeps it out of the shards, where it
  // would otherwise have made shard 12.
  EXPECT_EQ(keys_of(house.donnees["morceaux"]), std::vector<std::string>{"11"});
  EXPECT_FALSE(house.indisponible);
  EXPECT_TRUE(house.pid.empty());
  const Ligne& refused = *p.lignes.find({I, identite_source(kUid, kDevice, "105"), 0});
  EXPECT_TRUE(refused.donnees["morceaux"].empty());
  // A refused rule still yields a row, but the flag separates "could not be evaluated" from a
  // playlist that is really empty.
  EXPECT_TRUE(refused.indisponible);

  const ordered_json& tree = p.lignes.find({I, p.lib, 0})->donnees;
  EXPECT_EQ(tree["nom"], "Collection rekordbox");
  // Two folders, two ordinary playlists and two smart ones.
  ASSERT_EQ(tree["morceaux"].size(), 6u);
  EXPECT_EQ(tree["morceaux"][0].dump(), R"({"id":"100","parent":null,"nom":"B","ordre":1,"type":"dossier"})");
  // The source in a tree node repeats the one of the playlist's own row, which links the two.
  EXPECT_EQ(tree["morceaux"][2].dump(), R"({"id":"102","parent":"101","nom":"Dans A","ordre":1,"type":"playlist",)"
                                         R"("source":")" + s102 + R"("})");
  EXPECT_EQ(tree["morceaux"][4]["type"], "intelligente");
  EXPECT_FALSE(tree["morceaux"][4].contains("avertissement"));
  EXPECT_EQ(tree["morceaux"][5]["avertissement"],
            "Cette règle intelligente doit être évaluée dans rekordbox. Exporte son résultat en XML.");

  // The 4 playlists include the 2 smart ones; the 10 tracks are the nine looped ids plus 11.
  CollectionCounts counts{.playlists = 4, .folders = 2, .smart = 2, .tracks = 10};
  counts.filled = {.title = 9, .artist = 9, .genre = 10, .bpm = 9, .energy = 9};
  // Ids 2, 3, 63, 64, 66, 128 and 130, the same seven found in the shards: 2 + 3 + 1 + 1.
  counts.outside_playlists = 7;
  EXPECT_EQ(p.counts, counts);
}

TEST_F(Library, MissingDatabaseIsUnavailable) {
  world.rekordbox_db = dir / "absent" / "master.db";
  // A missing file must raise an error and not read as an empty collection, which is a valid input
  // with a row of its own.
  EXPECT_THROW(catalogue(world), rekordbox::RekordboxUnavailable);
}

TEST(Rows, GeneratedLibraryGivesOneRowPerPlaylistAndAtMost64Shards) {
  testing_support::TempDir dir;
  testing_support::ScopedEnv key{"REKORDBOX_MASTER_DB_KEY", rb::kTestKey};
  rb::GenerateOptions options;
  options.tracks = 400;
  options.playlists = 12;
  options.folders = 3;
  options.entries = 60;
  options.smart_playlists = true;
  const auto generated = rb::generate_library(dir / "rb", options);
  World world;
  world.rekordbox_db = generated.db;
  world.app_support = dir / "support";
  const CollectionRead lu = catalogue(world);
  const Preparation p = preparer(lu.catalogue, lu.smart, kUid, kDevice, world);
  std::size_t shards = 0, playlists = 0;
  for (const auto& row : p.lignes) {
    EXPECT_EQ(row.source.size(), 64u);
    // The tree row has the collection's source but node 0, so it falls into neither branch; the +
    // 1 in the final total accounts for it.
    if (row.source == p.lib && row.noeud > 0) {
      ++shards;
      EXPECT_LE(row.noeud, 64);
    } else if (row.source != p.lib) {
      ++playlists;
    }
  }
  // The shards the unlisted tracks' ids call for, counted apart from the preparation.
  std::set<std::int64_t> expected_shards;
  std::set<std::string> listed;
  for (const auto& [pid, ids] : lu.catalogue.entries) listed.insert(ids.begin(), ids.end());
  // Repeats the shard rule by hand, which requires ids that are plain decimal numbers.
  for (const auto& [id, record] : lu.catalogue.tracks)
    if (!listed.count(id)) expected_shards.insert(1 + std::stoll(id) % 64);
  // Guards against a hollow comparison: the library must spread its unlisted tracks over more than
  // 50 of the 64 possible shards.
  EXPECT_GT(expected_shards.size(), 50u);
  EXPECT_EQ(shards, expected_shards.size());
  // Smart playlists have their own sources, so they are counted on both sides.
  EXPECT_EQ(static_cast<std::int64_t>(playlists), p.counts.playlists);
  EXPECT_EQ(p.lignes.size(), playlists + shards + 1);
}

// The private records read the catalogue's fields with the credits merged in.
TEST(PrivateRecordTracks, GeneratedLibraryGivesRecordsWithRemixerAndIsrc) {
  testing_support::TempDir dir;
  rb::LibraryBuilder builder(dir / "rb");
  rb::TrackRow one;
  one.title = "Un";
  one.artist = "Moderat";
  one.album = "III";
  one.extra["ISRC"] = std::string("DE-A25-16-00001");
  builder.add_track(one);
  rb::TrackRow two;
  two.title = "Deux";
  // This track brings the artist "Remixeur" into the database, giving the UPDATE below an ID to
  // select.
  two.artist = "Remixeur";
  builder.add_track(two);
  base::sql::Database connection = rb::open_library(builder.write());
  base::sql::Transaction read(connection);
  // Read back through the same connection, so the change is visible without a commit.
  connection.exec("UPDATE djmdContent SET RemixerID=(SELECT ID FROM djmdArtist WHERE Name='Remixeur') WHERE Title='Un'");
  const manage::Catalog catalog = manage::load_catalog(connection);
  fiches_mobiles::Tracks tracks = private_record_tracks(catalog.tracks);
  // Fills the credits into `tracks` in place, so it must run before a record is built from them.
  fiches_mobiles::lire_credits(connection, tracks);
  const auto& [key, record] = *tracks.begin();
  const ordered_json sent_record = fiches_mobiles::track_record(key, record);
  EXPECT_EQ(sent_record["titre"], "Un");
  EXPECT_EQ(sent_record["artiste"], "Moderat");
  EXPECT_EQ(sent_record["tags"]["album"], "III");
  EXPECT_EQ(sent_record["tags"]["remixeur"], "Remixeur");
  EXPECT_EQ(sent_record["tags"]["isrc"], "DE-A25-16-00001");
  // The UPDATE touched only "Un"; being credited there as remixer must not give this track a
  // remixer.
  EXPECT_EQ(fiches_mobiles::track_record("2", tracks.at("2"))["tags"]["remixeur"], nullptr);
}

manage::Node node(std::string id, std::string parent, bool folder) {
  manage::Node n;
  n.id = std::move(id);
  // Uses n.id because the parameter `id` has already been moved from.
  n.name = "n" + n.id;
  n.parent = std::move(parent);
  n.is_folder = folder;
  return n;
}

TEST(Rows, RefusesBrokenHierarchiesAndMissingTracks) {
  struct Case {
    const char* what;
    std::vector<manage::Node> nodes;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string_view error;
  };
  // "root" is the parent of top-level nodes. In the second case neither folder ever leads to it,
  // and node 3, which is valid, shows that one good node does not excuse the loop.
  const std::vector<Case> cases = {
      {"parent is a playlist", {node("1", "root", false), node("2", "1", false)}, {}, kBadParent},
      {"two folders each other's parent", {node("1", "2", true), node("2", "1", true), node("3", "root", false)},
       {}, kBadParent},
      {"folder under a playlist", {node("1", "root", false), node("2", "1", true)}, {}, kBadParent},
      {"entry names no track", {node("1", "root", false)}, {{"1", "77"}}, kMissingTrack},
  };
  for (const auto& c : cases) {
    manage::Catalog catalog;
    catalog.nodes = c.nodes;
    // The catalog knows only track 5, so an entry naming 77 points at nothing.
    catalog.tracks.emplace("5", manage::CatalogTrack{.id = "5", .title = "x"});
    for (const auto& [pid, track] : c.entries) catalog.entries[pid].push_back(track);
    try {
      preparer(catalog, {}, kUid, kDevice);
      // Reached only if the broken catalog was accepted, which fails the case.
      ADD_FAILURE() << c.what;
    } catch (const SyncError& e) {
      EXPECT_EQ(e.what(), std::string(c.error)) << c.what;
    }
  }
}

TEST(Rows, EmptyCollectionIsOneTreeRow) {
  const Preparation p = preparer(manage::Catalog{}, {}, kUid, kDevice);
  // An empty library still has its tree row, with no tracks and no shards.
  ASSERT_EQ(p.lignes.size(), 1u);
  EXPECT_EQ(p.lignes.begin()->donnees.dump(), R"({"nom":"Collection rekordbox","dossier":[],"morceaux":[]})");
  EXPECT_EQ(p.counts, CollectionCounts{});
}

TEST(Fingerprint, CanonicalTextAndDigests) {
  const ordered_json data = ordered_json::parse(
      R"({"nom":"Été","dossier":[],"morceaux":[{"cle":"1","titre":"A\"b","artiste":"","genre":"","bpm":128.0,"energie":7}]})");
  // Members are sorted at both levels while arrays keep their order; 128.0 keeps its decimal and
  // accented letters stay unescaped. A difference in any of these would change the digest.
  EXPECT_EQ(canonical_text(data),
            R"({"dossier":[],"morceaux":[{"artiste":"","bpm":128.0,"cle":"1","energie":7,"genre":"","titre":"A\"b"}],"nom":"Été"})");
  // Pinned because the journal compares stored digests: if the text or the hash changed, an
  // untouched row would look modified and be sent again.
  EXPECT_EQ(hash(data), "8dd0f23703525de4a226a6f91a218392b86ee66b6786c874506cadde1f7e1ce7");
  EXPECT_EQ(identite_source("u-1", std::string(64, 'a'), "collection"),
            "e0e077adf01fbd038287fd6c06e8214cb9efdeadd005c21028ec6e29eaad47a4");
  // A device name outside ASCII is accepted too, and its digest is pinned like the others.
  EXPECT_EQ(identite_source("u-1", "é", "12"), "e73ad38996af383c8d4e8bb4bdc113ffd01b4206a826a792a82cc785d17eea4b");
}

}  // namespace
}  // namespace tessera::collection_mobile
