// Smart playlists evaluated from their stored rules against a generated library: every
// property kind and operator family, NULL semantics, AND/OR, refusals that stop only their
// own playlist, and the catalogue they are added to.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sqlite.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/manager/collection_smart.hpp"

namespace {

namespace manage = tessera::manage;
namespace rb = testing_support::rekordbox;
namespace sql = base::sql;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using Ids = std::vector<std::string>;

// One CONDITION element as plain text. The defaults for right and unit let a test give only three
// values, yet rule() still writes both attributes, empty, so a short initialiser never yields an
// element with an attribute missing.
struct Cond {
  // op is the operator's number as text. As the cases below use them: 1 equal, 2 different, 3
  // greater, 4 less, 5 range using both left and right, 6 in the last and 7 not in the last (a
  // count in left, day or month in unit), 8 contains, 9 does not contain, 10 starts with, 11 ends
  // with.
  std::string property, op, left, right = "", unit = "";
};

// Builds the rule text by plain concatenation with no XML escaping, so values holding a quote, an
// ampersand or a less-than sign would give malformed XML. In logical, 1 joins the conditions with
// AND and 2 with OR; other numbers pass through unchecked, which the refusal tests rely on.
std::string rule(int logical, const std::vector<Cond>& conditions) {
  std::string xml = R"(<NODE Id="123" LogicalOperator=")" + std::to_string(logical) + R"(" AutomaticUpdate="0">)";
  for (const auto& c : conditions) {
    xml += R"(<CONDITION PropertyName=")" + c.property + R"(" Operator=")" + c.op + R"(" ValueUnit=")" + c.unit +
           R"(" ValueLeft=")" + c.left + R"(" ValueRight=")" + c.right + R"("/>)";
  }
  return xml + "</NODE>";
}

// A fixed "now": 2024-01-05 12:00 in the test's time zone (UTC+1, no summer time).
std::chrono::system_clock::time_point fixed_now() {
  // sys_days counts from midnight UTC, so adding 11 hours gives noon in the UTC+1 zone that the
  // fixture sets.
  return std::chrono::sys_days{std::chrono::year{2024} / 1 / 5} + std::chrono::hours{11};
}
// Same hour as fixed_now, on a day number that February lacks, so that counting back one month has
// to settle on another day.
std::chrono::system_clock::time_point end_of_march() {
  return std::chrono::sys_days{std::chrono::year{2024} / 3 / 31} + std::chrono::hours{11};
}

class SmartPlaylists : public ::testing::Test {
 protected:
  // POSIX zone strings count hours west of Greenwich as positive, so CET-1 is one hour ahead of
  // UTC. With no summer-time part in the name, March has the same offset as January.
  SmartPlaylists() : tz_("TZ", "CET-1") {
    // Makes the C library take up the TZ value just set; the expected bounds of the date rules
    // depend on this zone.
    tzset();
    rb::LibraryBuilder builder(temp_.path());
    // The three live tracks differ on purpose in what they lack. Alpha's comment is NULL while
    // Beta's is an empty text, and Beta has no artist, so the cases can tell a missing value from
    // an empty one.
    builder.add_track({.id = "9", .title = "Alpha", .artist = "Ann", .genre = "House", .album = "Al1",
                       .bpm_x100 = 12800, .comment = std::nullopt,
                       .extra = {{"StockDate", std::string("2024-01-01")}}});
    builder.add_track({.id = "10", .title = "Beta", .genre = "Techno", .album = "Al2", .bpm_x100 = 13000,
                       .comment = std::string(""), .extra = {{"StockDate", std::string("2024-01-02")}}});
    // 23:30 UTC on 29 February is already 00:30 on 1 March in the test zone. A rule for dates
    // after 2024-03-01 must therefore select this track, which a bound taken at UTC midnight would
    // miss.
    builder.add_track({.id = "11", .title = "Gamma", .artist = "Bob", .genre = "House", .key_name = "8A", .label = "Lab",
                       .bpm_x100 = 12000, .comment = std::string("deep cut"),
                       .created_at = "2024-02-29 23:30:00.000 +00:00",
                       .extra = {{"StockDate", std::string("2023-12-31")}}});
    // Shares artist and genre with Alpha, so a query that forgot to skip deleted tracks would
    // return 12 in the genre and artist cases.
    builder.add_track({.id = "12", .title = "Gone", .artist = "Ann", .genre = "House", .deleted = true});
    builder.add_playlist({.id = "500", .name = "Plain"});
    db_ = builder.write();
    auto connection = rb::open_library(db_);
    // The values are near misses. Annie contains Ann, so a true substring search on the album
    // artist would also select track 10. Tag 112 contains 12 in the same way. Tag 4294967295 is
    // 2^32 - 1, the unsigned 32-bit form of -1, which the negative id case looks for.
    connection.exec(
        "INSERT INTO djmdArtist (ID, Name, created_at, updated_at) VALUES ('900', 'Annie', 'x', 'x');"
        "UPDATE djmdAlbum SET AlbumArtistID = (SELECT ID FROM djmdArtist WHERE Name = 'Ann') WHERE Name = 'Al1';"
        "UPDATE djmdAlbum SET AlbumArtistID = '900' WHERE Name = 'Al2';"
        "INSERT INTO djmdSongMyTag (ID, MyTagID, ContentID, created_at, updated_at) VALUES"
        " ('1', '12', '9', 'x', 'x'), ('2', '112', '10', 'x', 'x'), ('3', '4294967295', '11', 'x', 'x');"
        // Every other property's field holds a value of its own, the three credited artists
        // rotated between two tracks, so that a property read from another field selects
        // other tracks.
        "INSERT INTO djmdArtist (ID, Name, created_at, updated_at) VALUES"
        " ('901', 'Orig', 'x', 'x'), ('902', 'Prod', 'x', 'x'), ('903', 'Remix', 'x', 'x');"
        "UPDATE djmdContent SET OrgArtistID = '901', ComposerID = '902', RemixerID = '903' WHERE ID = '10';"
        "UPDATE djmdContent SET OrgArtistID = '903', ComposerID = '901', RemixerID = '902' WHERE ID = '11';"
        "UPDATE djmdContent SET FileNameL = 'alpha.mp3', Length = 240, Rating = 1, ReleaseYear = 1999,"
        " DJPlayCount = 4, ReleaseDate = '2022-03-03' WHERE ID = '9';"
        "UPDATE djmdContent SET FileNameL = 'beta.flac', Length = 300, Rating = 5, ReleaseYear = 2005,"
        " DJPlayCount = 0, ReleaseDate = '2020-05-05' WHERE ID = '10';"
        "UPDATE djmdContent SET FileNameL = 'gamma.wav', Length = 360, Rating = 3, ReleaseYear = 2020,"
        " DJPlayCount = 12, ReleaseDate = '2024-06-01' WHERE ID = '11';");
  }

  // One connection for the fixture's rules: opening the cipher database is the slow part.
  Ids members(const std::string& text, std::chrono::system_clock::time_point (*now)() = fixed_now) {
    // Opened on first use, so a test can still change the library through a connection of its own
    // before its first call to members().
    if (!connection_) connection_.emplace(rb::open_library(db_));
    return manage::membres(*connection_, text, manage::World{now});
  }

  // Members are destroyed in reverse order of declaration: connection_ closes first and temp_ goes
  // last, so the database is no longer open when its directory object is destroyed. Keep temp_
  // first and connection_ last.
  TempDir temp_;
  ScopedEnv tz_;
  std::filesystem::path db_;
  std::optional<base::sql::Database> connection_;
};

// Ids come back in text order, not numeric order, which is why every full result reads 10, 11, 9.
TEST_F(SmartPlaylists, RulesSelectLiveTracksOrderedByIdText) {
  struct Case {
    std::string name, rule;
    Ids expected;
  };
  // The relative dates count back from noon on 5 January. Five days give noon on 31 December, and
  // the stored text 2023-12-31 sorts before that moment, so track 11 drops out; seven days reach
  // 29 December and keep all three. For the last 4 days the bound is noon on 1 January, so track
  // 9, stored as 2024-01-01, counts as not in the last 4 days. Tempo is compared in hundredths:
  // 12800 stands for 128.
  const std::vector<Case> cases{
      {"either genre", rule(2, {{"genre", "1", "House"}, {"genre", "1", "Techno"}}), {"10", "11", "9"}},
      {"both genres", rule(1, {{"genre", "1", "House"}, {"genre", "1", "Techno"}}), {}},
      {"title starts with", rule(1, {{"name", "10", "Al"}}), {"9"}},
      {"title ends with, any case", rule(1, {{"name", "11", "TA"}}), {"10"}},
      {"like wildcards kept", rule(1, {{"name", "8", "a_p"}}), {"9"}},
      {"empty comment is NULL, not empty text", rule(1, {{"comments", "1", ""}}), {"9"}},
      {"not-empty comment", rule(1, {{"comments", "2", ""}}), {"10", "11"}},
      {"linked not-contains keeps tracks without artist", rule(1, {{"artist", "9", "Ann"}}), {"10", "11"}},
      {"row not-contains drops NULL comments", rule(1, {{"comments", "9", "deep"}}), {"10"}},
      {"linked equality with absent value: no artist", rule(1, {{"artist", "1", ""}}), {"10"}},
      {"linked inequality stays inside", rule(1, {{"artist", "2", "Ann"}}), {"11"}},
      {"no label row is no match", rule(1, {{"label", "8", "La"}}), {"11"}},
      {"bpm range, both bounds", rule(1, {{"bpm", "5", "12500", "13000"}}), {"10", "9"}},
      {"bpm greater", rule(1, {{"bpm", "3", "12800"}}), {"10"}},
      {"bpm less", rule(1, {{"bpm", "4", "12800"}}), {"11"}},
      {"stock date after a day excludes that day", rule(1, {{"stockDate", "3", "2024-01-01"}}), {"10"}},
      // A stored day is a prefix of the rule's moment, so it sorts before that day's midnight.
      {"stock date before", rule(1, {{"stockDate", "4", "2024-1-1"}}), {"11", "9"}},
      {"stock date in range, text bound", rule(1, {{"stockDate", "5", "2023-12-31", "2024-01-01 zz"}}), {"9"}},
      {"in the last 7 days", rule(1, {{"stockDate", "6", "7", "", "day"}}), {"10", "11", "9"}},
      {"in the last 5 days", rule(1, {{"stockDate", "6", "5", "", "day"}}), {"10", "9"}},
      {"not in the last 4 days", rule(1, {{"stockDate", "7", "4", "", "day"}}), {"11", "9"}},
      {"created after local midnight, in UTC", rule(1, {{"dateCreated", "3", "2024-03-01"}}), {"10", "11", "9"}},
      {"created before", rule(1, {{"dateCreated", "4", "2024-03-01"}}), {}},
      {"album artist contains is equality", rule(1, {{"albumArtist", "8", "Ann"}}), {"9"}},
      {"album artist not contains", rule(1, {{"albumArtist", "9", "Ann"}}), {"10", "11"}},
      {"album artist differs", rule(1, {{"albumArtist", "2", "Ann"}}), {"10"}},
      {"my tag exact, not a substring", rule(1, {{"myTag", "8", "12"}}), {"9"}},
      {"my tag negative id", rule(1, {{"myTag", "8", "-1"}}), {"11"}},
      {"without my tag", rule(1, {{"myTag", "9", "12"}}), {"10", "11"}},
      {"grouping", rule(1, {{"grouping", "1", "0"}}), {"10", "11", "9"}},
      // Each property of the table reads its own field.
      {"file name", rule(1, {{"fileName", "11", ".flac"}}), {"10"}},
      {"original artist", rule(1, {{"originalArtist", "1", "Orig"}}), {"10"}},
      {"producer", rule(1, {{"producer", "1", "Prod"}}), {"10"}},
      {"remixed by", rule(1, {{"remixedBy", "1", "Remix"}}), {"10"}},
      {"album", rule(1, {{"album", "1", "Al2"}}), {"10"}},
      {"key", rule(1, {{"key", "1", "8A"}}), {"11"}},
      {"duration", rule(1, {{"duration", "1", "300"}}), {"10"}},
      {"rating", rule(1, {{"rating", "1", "5"}}), {"10"}},
      {"year", rule(1, {{"year", "5", "2000", "2010"}}), {"10"}},
      {"counter", rule(1, {{"counter", "3", "10"}}), {"11"}},
      {"date released", rule(1, {{"dateReleased", "4", "2021-01-01"}}), {"10"}},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's name
    // tells which one failed.
    EXPECT_EQ(members(c.rule), c.expected) << c.name;
  }
}

TEST_F(SmartPlaylists, MonthsCountBackToTheLastDayOfAShorterMonth) {
  // From 31 March back one month is 29 February (a leap year), noon.
  auto connection = rb::open_library(db_);
  // The two times lie an hour either side of noon, so the result shows that the time of day is
  // kept when the day is clamped. Track 11 keeps its December date and stays outside.
  connection.exec("UPDATE djmdContent SET StockDate = '2024-02-29 11:00:00.000000' WHERE ID = '9';"
                  "UPDATE djmdContent SET StockDate = '2024-02-29 13:00:00.000000' WHERE ID = '10';");
  EXPECT_EQ(members(rule(1, {{"stockDate", "6", "1", "", "month"}}), end_of_march), Ids{"10"});
}

TEST_F(SmartPlaylists, RulesThatCannotBeEvaluatedExactlyAreRefused) {
  // An empty reason means that only the exception type is checked; otherwise the message must
  // match exactly.
  struct Case {
    std::string name, rule, reason;
  };
  // Several rows sit next to accepted forms in the table above. Album artist takes contains but
  // not starts with, a stock date range accepts free text as its upper bound while a creation date
  // range does not, and genre is known but Genre is not. The last row leaves out ValueUnit, which
  // rule() always writes.
  const std::vector<Case> cases{
      {"empty", "", "Règle manquante"},
      {"not XML", "<NODE", ""},
      {"other root", R"(<LIST Id="1" LogicalOperator="1" AutomaticUpdate="0"/>)", "Structure de règle inconnue"},
      {"no condition", R"(<NODE Id="1" LogicalOperator="1" AutomaticUpdate="0"/>)", "Structure de règle inconnue"},
      {"mix name", rule(1, {{"mixName", "1", "x"}}), "Propriété indisponible"},
      {"unknown property, case counts", rule(1, {{"Genre", "1", "x"}}), "Propriété indisponible"},
      {"logical 3", rule(3, {{"genre", "1", "House"}}), "Opérateur logique indisponible"},
      {"contains on bpm", rule(1, {{"bpm", "8", "128"}}), ""},
      {"range without upper bound", rule(1, {{"bpm", "5", "1", ""}}), ""},
      {"bpm not a number", rule(1, {{"bpm", "1", "fast"}}), ""},
      {"bad date", rule(1, {{"stockDate", "1", "2024-02-30"}}), ""},
      {"unknown unit", rule(1, {{"stockDate", "6", "3", "", "week"}}), ""},
      {"in last without count", rule(1, {{"stockDate", "6", "", "", "day"}}), ""},
      {"album artist starts with", rule(1, {{"albumArtist", "10", "A"}}), ""},
      {"created in range to a text", rule(1, {{"dateCreated", "5", "2024-01-01", "later"}}), ""},
      {"my tag empty", rule(1, {{"myTag", "8", ""}}), ""},
      {"operator not a number", rule(1, {{"genre", "x", "House"}}), ""},
      {"missing attribute", R"(<NODE Id="1" LogicalOperator="1" AutomaticUpdate="0"><CONDITION PropertyName="genre" Operator="1" ValueLeft="a" ValueRight=""/></NODE>)", ""},
  };
  for (const auto& c : cases) {
    try {
      members(c.rule);
      // Reached only when members() returns normally. An exception of another type is not caught
      // here and fails the test, so refusals must arrive as RuleRefused.
      ADD_FAILURE() << c.name << ": evaluated";
    } catch (const manage::RuleRefused& e) {
      if (!c.reason.empty()) {
        EXPECT_EQ(std::string(e.what()), c.reason) << c.name;
      }
    }
  }
}

TEST_F(SmartPlaylists, CatalogueGainsEverySmartPlaylistAndOnlyRefusedOnesStayEmpty) {
  {
    // A separate library in its own subdirectory, so the fixture's database stays untouched.
    rb::LibraryBuilder builder(temp_.path() / "lib2");
    builder.add_track({.id = "1", .genre = "House"});
    builder.add_track({.id = "2", .genre = "Techno", .label = "L"});
    builder.add_playlist({.id = "50", .name = "Folder", .attribute = 1});
    builder.add_playlist({.id = "51", .name = "Plain", .parent_id = "50"});
    builder.add_entry({.playlist_id = "51", .content_id = "2"});
    // Attribute 4 marks a smart playlist and 1 a folder; Plain, with neither given, is an ordinary
    // list with stored entries.
    builder.add_playlist({.id = "60", .name = "Houses", .parent_id = "50", .attribute = 4, .seq = 3,
                          .smart_list = rule(1, {{"genre", "1", "House"}})});
    builder.add_playlist({.id = "61", .name = "Broken", .attribute = 4, .smart_list = rule(3, {{"genre", "1", "x"}})});
    // Has no rule at all, and NULL for name, parent and position, to show which defaults the
    // catalogue node receives.
    builder.add_playlist({.id = "62", .attribute = 4,
                          .extra = {{"Name", base::sql::Null{}}, {"ParentID", base::sql::Null{}}, {"Seq", base::sql::Null{}}}});
    // The rule itself is valid; it is refused because the label table is dropped before
    // evaluation. Its parent id matches no playlist here.
    builder.add_playlist({.id = "63", .name = "Labels", .parent_id = "4040", .attribute = 4,
                          .smart_list = rule(1, {{"label", "1", "L"}})});
    // Placed after the refused playlists, so its result shows that evaluation carries on past
    // them.
    builder.add_playlist({.id = "64", .name = "Later", .attribute = 4, .smart_list = rule(2, {{"genre", "2", "House"}})});
    // Empty texts are missing values as NULL is.
    builder.add_playlist({.id = "65", .name = "", .parent_id = "", .attribute = 4, .seq = 0,
                          .smart_list = rule(1, {{"genre", "1", "Techno"}})});
    const auto db = builder.write();
    auto connection = rb::open_library(db);
    const manage::Catalog before = manage::load_catalog(connection);
    // Must come after load_catalog and before the evaluation, so that the failure arises while a
    // smart playlist's query runs.
    connection.exec("DROP TABLE djmdLabel");
    const auto [catalog, refusals] = manage::augmenter_catalogue(connection, before);

    // ASSERT, because the lines below index past the end of the old nodes and would read out of
    // bounds if any were missing.
    ASSERT_EQ(catalog.nodes.size(), before.nodes.size() + 6);
    EXPECT_TRUE(std::equal(before.nodes.begin(), before.nodes.end(), catalog.nodes.begin()));
    // The new nodes follow the old ones in the order 60 to 65, so an offset of 2 is playlist 62
    // and 5 is playlist 65.
    const auto& houses = catalog.nodes[before.nodes.size()];
    EXPECT_EQ(houses, (manage::Node{"60", "Houses", "50", false, 3, 1}));
    // The NULL name becomes an empty text, the NULL parent becomes root and the NULL position 0.
    // The last field is the number of tracks, 0 for a refused playlist.
    EXPECT_EQ(catalog.nodes[before.nodes.size() + 2], (manage::Node{"62", "", "root", false, 0, 0}));
    // An unknown parent id is kept as stored, not replaced by root.
    EXPECT_EQ(catalog.nodes[before.nodes.size() + 3].parent, "4040");
    EXPECT_EQ(catalog.nodes[before.nodes.size() + 5], (manage::Node{"65", "", "root", false, 0, 1}));
    EXPECT_EQ(catalog.entries.at("60"), Ids{"1"});
    // at() throws on an absent key, so this also shows that a refused playlist still has an entry
    // list, an empty one.
    EXPECT_EQ(catalog.entries.at("61"), Ids{});
    EXPECT_EQ(catalog.entries.at("64"), Ids{"2"});
    EXPECT_EQ(catalog.entries.at("51"), Ids{"2"});
    // An evaluated playlist is listed among the refusals too, with an empty text.
    EXPECT_EQ(refusals.at("60"), "");
    EXPECT_EQ(refusals.at("64"), "");
    // Three different causes, a bad logical operator, a missing rule and a failing query, all give
    // the same general message.
    for (const char* refused : {"61", "62", "63"}) EXPECT_EQ(refusals.at(refused), manage::SMART_REFUSAL) << refused;
    EXPECT_EQ(refusals.at("65"), "");
    // One per smart playlist: the folder and the ordinary playlist get none.
    EXPECT_EQ(refusals.size(), 6u);
    // The input is left as it was.
    EXPECT_FALSE(before.entries.contains("60"));
  }
}

// The fixture's only playlist is an ordinary one, so there is nothing to evaluate and not even an
// empty refusal text is recorded.
TEST_F(SmartPlaylists, LibraryWithoutSmartPlaylistsIsUnchanged) {
  auto connection = rb::open_library(db_);
  const manage::Catalog before = manage::load_catalog(connection);
  const auto [catalog, refusals] = manage::augmenter_catalogue(connection, before);
  EXPECT_EQ(catalog.nodes, before.nodes);
  EXPECT_EQ(catalog.entries.size(), before.entries.size());
  EXPECT_TRUE(refusals.empty());
}

}  // namespace
