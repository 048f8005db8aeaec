// Applying the phone's corrections: the memory of applied orders and values, the order
// batch sized by what the DJ was shown, the tag batch and what it remembers.
#include "tessera/playlist_mobile/application.hpp"

#include "base/sqlite.hpp"
#include "tessera/playlist_mobile/phone_fixture.hpp"

namespace phone_testing {
namespace {

using Order = std::vector<std::string>;
namespace rbops = tessera::rbops;
namespace sql = base::sql;

// Reads the memory through a connection of its own, so a test sees the rows that reached the file
// and not what the functions under test say about them. The path is asked for at each call and
// follows the XDG_DATA_HOME in force, so call this while the test's own data folder is set.
std::vector<std::vector<base::sql::Value>> memory_rows(const std::string& sql_text) {
  auto db = base::sql::Database::open(pm::memory_path().string());
  return db.query(sql_text);
}

TEST(Memory, IsMadeAtFirstUseAndAnswersNothingYet) {
  testing_support::TempDir dir;
  // Neither absent nor data exists yet, so the first use has to create the whole chain of folders.
  // Being declared after dir, this object is destroyed before it.
  testing_support::ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "absent" / "data").c_str()};
  // This read is what creates the database; the checks on the file and its tables depend on it
  // coming first.
  EXPECT_EQ(pm::derniere_version("x"), std::nullopt);
  EXPECT_TRUE(pm::tags_recus("x").empty());
  ASSERT_TRUE(fs::is_regular_file(dir.path() / "absent" / "data" / "Tessera" / "playlist-mobile.sqlite3"));
  EXPECT_EQ(memory_rows("select name from sqlite_master where type='table' order by name"),
            (std::vector<std::vector<base::sql::Value>>{{base::sql::Value(std::string("applique"))},
                                                  {base::sql::Value(std::string("tags_recus"))}}));
  EXPECT_TRUE(memory_rows("select * from applique").empty());
  EXPECT_TRUE(memory_rows("select * from tags_recus").empty());
}

TEST(Memory, TheLastOrderRecordedForAnIdentityIsTheOneRead) {
  testing_support::TempDir dir;
  testing_support::ScopedEnv data{"XDG_DATA_HOME", dir.path().c_str()};
  pm::noter_application("v1", {"1", "2", "3"});
  pm::noter_application("v1", {"\xc3\xa9"});
  pm::noter_application("vide", {});
  EXPECT_EQ(pm::derniere_version("v1"), Order{"\xc3\xa9"});
  // An optional without a value never equals an Order, so this also proves that a recorded empty
  // order comes back as a value. A playlist emptied on purpose can thus be told from one never
  // applied.
  EXPECT_EQ(pm::derniere_version("vide"), Order{}) << "an empty order is not none";
  EXPECT_EQ(pm::derniere_version("v2"), std::nullopt);
  EXPECT_EQ(
      memory_rows("select identite, contenu from applique order by identite"),
      (std::vector<std::vector<base::sql::Value>>{{base::sql::Value(std::string("v1")), base::sql::Value(std::string("[\"\\u00e9\"]"))},
                                            {base::sql::Value(std::string("vide")), base::sql::Value(std::string("[]"))}}));
  // Recorded after the full listing above, which expects exactly two rows.
  pm::noter_application("v3", {"1", "2"});
  EXPECT_EQ(memory_rows("select contenu from applique where identite='v3'")[0][0],
            base::sql::Value(std::string("[\"1\", \"2\"]")));
}

// An operation names its kind, the playlist, the track, which occurrence of that track, and the
// 1-based target position, absent for a removal. In the second case the second 1 is the surplus
// one, hence occurrence 2. In the last, placing 2 first turns 1, 2 into 2, 1, then adding 3 at
// position 2 gives 2, 3, 1, and track 1 needs no operation of its own.
TEST(Operations, AreTheOccurrenceDifferences) {
  EXPECT_TRUE(pm::operations("10", {"1", "2"}, {"1", "2"}).empty());
  EXPECT_EQ(pm::operations("10", {"1", "2", "1"}, {"1", "2"}),
            (std::vector<pm::OrderOp>{{"remove", "10", "1", 2, std::nullopt}}));
  EXPECT_EQ(pm::operations("10", {"1", "2"}, {"2", "3", "1"}),
            (std::vector<pm::OrderOp>{{"place", "10", "2", 1, 1}, {"add", "10", "3", 1, 2}}));
}

// PhoneLibrary plus tracks 100..299 ("T100"...) and playlist 30 "Longue" holding them.
class Applying : public PhoneLibrary {
 public:
  // The starting order of playlist 30, filled in the same loop that adds the entries so that the
  // two cannot drift apart.
  Order longue;
  Applying() {
    builder.add_playlist({.id = "30", .name = "Longue", .seq = 5});
    for (int i = 100; i < 300; ++i) {
      const std::string id = std::to_string(i);
      builder.add_track({.id = id, .title = "T" + id, .folder_path = "/m/" + id + ".mp3"});
      builder.add_entry({.playlist_id = "30", .content_id = id});
      longue.push_back(id);
    }
    // write() comes after the last addition, so that the library the tests open holds the long
    // playlist.
    write();
  }
  // Applies an order the way the phone's screen would, with the operations standing for what the
  // DJ was shown. A non-zero extra falsifies that list: positive repeats the first operation,
  // negative drops the last, and just the sign counts. With a non-zero extra the two orders must
  // differ, since front() and pop_back() need a non-empty list.
  rbops::OrderResult apply_order(const std::string& pid, const Order& avant, const Order& apres,
                                 std::ptrdiff_t extra = 0) {
    auto ops = pm::operations(pid, avant, apres);
    if (extra > 0) ops.push_back(ops.front());
    if (extra < 0) ops.pop_back();
    return pm::appliquer_ordre(pid, avant, ops, apres, mobile());
  }
  // std::get throws if the cell holds something other than text, so a NULL title fails the test
  // instead of passing for an empty one.
  std::string title(const std::string& id) const { return std::get<std::string>(cell("djmdContent", id, "Title")); }
};

TEST(ApplyOrder, GivesThePhonesOrderInOneBatchWithoutAFurtherQuestion) {
  Applying f;
  rbops::OrderResult result = f.apply_order("10", {"1", "2", "3"}, {"3", "1", "2"});
  EXPECT_EQ(f.order("10"), (Order{"3", "1", "2"}));
  ASSERT_EQ(result.playlists.size(), 1u);
  EXPECT_EQ(result.playlists.at("10"), (Order{"3", "1", "2"}));
  // Turning 1, 2, 3 into 3, 1, 2 takes a single move: 3 goes first and the other two follow in
  // their old order.
  EXPECT_EQ(result.applied.size(), 1u);
  EXPECT_NE(result.backup, "");

  Order reversed(f.longue.rbegin(), f.longue.rend());
  result = f.apply_order("30", f.longue, reversed);
  EXPECT_GT(result.applied.size(), 150u) << "several hundred lines, one batch";
  EXPECT_EQ(f.order("30"), reversed);
  // The order before has to be the reversed one, because the previous call has just written it.
  result = f.apply_order("30", reversed, {});
  EXPECT_EQ(f.order("30"), Order{}) << "emptied without asking again";
}

// The order before is out of date here (1, 3, 2 against the library's 1, 2, 3), yet nothing is
// refused: a library already in the wanted order is recognised first. The playlist is still
// reported, but with no operation and no backup.
TEST(ApplyOrder, AnOrderAlreadyThereWritesNothing) {
  Applying f;
  const auto backups_before = f.backup_names();
  const rbops::OrderResult result = f.apply_order("10", {"1", "3", "2"}, {"1", "2", "3"});
  EXPECT_TRUE(result.applied.empty());
  ASSERT_EQ(result.playlists.size(), 1u);
  EXPECT_EQ(result.playlists.at("10"), (Order{"1", "2", "3"}));
  EXPECT_EQ(result.backup, "");
  EXPECT_EQ(f.backup_names(), backups_before);
  // Equal hashes show that the database file was left alone byte for byte, which comparing the
  // order would not prove.
  EXPECT_EQ(batch_testing::sha256_of(f.db()), f.db_sha_before);
}

TEST(ApplyOrder, RefusesWhatTheDjDidNotSee) {
  struct Case {
    std::string name;
    Order avant;
    Order apres;
    std::ptrdiff_t extra;
    std::string refusal;
  };
  // The library holds 1, 2, 3 throughout. Going to 3, 1, 2 takes one change, so a shown list
  // padded to two exceeds the 1 named in the message. Going to 3, 2, 1 takes two, and a list cut
  // to one becomes the ceiling that those two exceed. In the first case the starting order is
  // stale and the target is not already in place, so it is refused.
  const std::vector<Case> cases = {
      {"reordered on the Mac", {"2", "1", "3"}, {"3", "2", "1"}, 0, "A changé depuis ta décision."},
      {"one operation more than shown",
       {"1", "2", "3"},
       {"3", "1", "2"},
       1,
       "Un lot ne dépasse jamais 1 changements d’ordre."},
      {"one operation fewer than shown",
       {"1", "2", "3"},
       {"3", "2", "1"},
       -1,
       "Ce lot compte 2 changements d’ordre : le plafond est de 1."},
      {"a track that left",
       {"1", "2", "3"},
       {"1", "2", "3", "77"},
       0,
       "Un morceau à ajouter n’est plus présent dans la collection."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Applying f;
    const std::string refusal = error_of<rbops::WriteRefused>([&] { f.apply_order("10", c.avant, c.apres, c.extra); });
    // Compared as a prefix, so the message may go on with details; the full text is printed on
    // failure.
    EXPECT_EQ(refusal.substr(0, c.refusal.size()), c.refusal) << refusal;
    EXPECT_EQ(f.order("10"), (Order{"1", "2", "3"}));
    EXPECT_EQ(batch_testing::sha256_of(f.db()), f.db_sha_before);
  }
}

// A correction carries the track, the field, the value expected in the library and the new value.
// Applied and skipped rows are both reported by their index in the given list: 0 and 2 are
// written, 1 already has its value, and 3 expects Autre, which the library does not hold.
TEST(ApplyTags, WritesTheBatchAndRemembersEachValueUnderEachOrigin) {
  Applying f;
  // Origins are keyed by track, field and new value, and a value may come from several. Row 0 is
  // remembered twice, under o1 and o2. Row 2 is written but has no origin, so it leaves no trace
  // in the memory.
  const pm::Origines origins{
      {{"1", "title", "Un (edit)"}, {"o1", "o2"}}, {{"2", "title", "Deux"}, {"o1"}}, {{"3", "genre", "Techno"}, {}}};
  const rbops::RecordsResult result = pm::appliquer_tags({{"1", "title", "Un", "Un (edit)"},
                                                          {"2", "title", "Deux", "Deux"},
                                                          {"3", "genre", "", "Techno"},
                                                          {"4", "title", "Autre", "Quatre (edit)"}},
                                                         origins, f.mobile());
  EXPECT_EQ(result.applied, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(result.skipped,
            (std::vector<rbops::Skipped>{{1, "Déjà à cette valeur."}, {3, "A changé depuis ta décision."}}));
  EXPECT_EQ(f.title("1"), "Un (edit)");
  EXPECT_EQ(
      memory_rows("select base, track, field, value from tags_recus order by base"),
      (std::vector<std::vector<base::sql::Value>>{{base::sql::Value(std::string("o1")), base::sql::Value(std::string("1")),
                                             base::sql::Value(std::string("title")), base::sql::Value(std::string("Un (edit)"))},
                                            {base::sql::Value(std::string("o2")), base::sql::Value(std::string("1")),
                                             base::sql::Value(std::string("title")), base::sql::Value(std::string("Un (edit)"))}}))
      << "a skipped value and a value no origin proposed are not remembered";
  EXPECT_EQ(pm::tags_recus("o2"), (pm::ReceivedValues{{{"1", "title"}, "Un (edit)"}}));

  // The expected value is now Un (edit), the result of the first batch. Just o1 proposes this one,
  // so o2 must keep the older value.
  pm::appliquer_tags({{"1", "title", "Un (edit)", "Un (v2)"}}, {{{"1", "title", "Un (v2)"}, {"o1"}}}, f.mobile());
  EXPECT_EQ(pm::tags_recus("o1"), (pm::ReceivedValues{{{"1", "title"}, "Un (v2)"}})) << "the later value replaces";
  EXPECT_EQ(pm::tags_recus("o2"), (pm::ReceivedValues{{{"1", "title"}, "Un (edit)"}}));
}

// A batch is judged as a whole before anything is written: one row too many or one invalid value
// refuses the valid rows with it.
TEST(ApplyTags, ARefusedBatchWritesAndRemembersNothing) {
  Applying f;
  std::vector<pm::TagCorrection> full;
  pm::Origines origins;
  for (int i = 100; i < 300; ++i) {
    const std::string id = std::to_string(i);
    full.push_back({id, "title", "T" + id, "N" + id});
    origins[{id, "title", "N" + id}] = {"o"};
  }
  std::vector<pm::TagCorrection> over = full;
  // The 201st row is valid in itself, so the count alone causes the refusal.
  over.push_back({"1", "title", "Un", "Un (edit)"});
  EXPECT_EQ(error_of<rbops::WriteRefused>([&] { pm::appliquer_tags(over, origins, f.mobile()); }),
            "Ce lot compte 201 lignes : le plafond est de 200.");
  // The first row could be applied; the blank artist in the second stops both.
  std::vector<pm::TagCorrection> blank = {{"1", "title", "Un", "Un (edit)"}, {"2", "artist", "", "  "}};
  EXPECT_EQ(error_of<rbops::WriteRefused>([&] { pm::appliquer_tags(blank, origins, f.mobile()); }),
            "Valeur irrecevable pour ce champ.");
  EXPECT_EQ(batch_testing::sha256_of(f.db()), f.db_sha_before);
  // The first use of the memory creates its file, so its absence shows that the refusals came
  // before the memory was opened.
  EXPECT_FALSE(fs::exists(pm::memory_path())) << "nothing remembered";

  // Exactly 200 rows pass. The same library can be reused because the refused batches left each
  // title at the value this list expects. One origin for each value gives 200 remembered rows.
  EXPECT_EQ(pm::appliquer_tags(full, origins, f.mobile()).applied.size(), 200u);
  EXPECT_EQ(f.title("299"), "N299");
  EXPECT_EQ(memory_rows("select count(*) from tags_recus")[0][0], base::sql::Value(std::int64_t{200}));
}

// Fixes the order of the two writes: the library first, the memory second. A failing memory
// therefore reaches the caller as an exception although the new title is already in place, so an
// exception here does not mean that nothing was written.
TEST(ApplyTags, AMemoryThatCannotBeWrittenFailsAfterRekordboxHoldsTheValues) {
  Applying f;
  fs::create_directories(pm::memory_path());  // a folder where the database should be
  EXPECT_THROW(
      pm::appliquer_tags({{"1", "title", "Un", "Un (edit)"}}, {{{"1", "title", "Un (edit)"}, {"o"}}}, f.mobile()),
      base::sql::Error);
  EXPECT_EQ(f.title("1"), "Un (edit)");
}

}  // namespace
}  // namespace phone_testing
