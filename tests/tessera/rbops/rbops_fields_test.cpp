// Track field edits: refusals before the batch, direct fields, linked names re-pointed to
// existing or new rows, the closing check and the undo of an edit batch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/edit_forms.hpp"
#include "tessera/rbwrite/rbbatch_fixture.hpp"
#include "tessera/rbops/rbops_internal.hpp"

namespace {

namespace forms = api::edit_forms;

using namespace batch_testing;
namespace rbops = tessera::rbops;
using ::testing::HasSubstr;

// BatchLibrary's tracks 1-4 (no linked names, year 2020, comment NULL, colour "0") plus:
// 5 "Cinq" Daft Punk / House / Discovery / Am / Virgin, comment "", rating 3;
// 6 "Six" daft punk / Deep, no year; 7 "Sept" Moderat; 8 removed from the collection.
// Artists: 1 "Daft Punk", 2 "daft punk", 3 "Moderat", 50 "Ghost" marked deleted.
class FieldsLibrary : public BatchLibrary {
 public:
  // Builder rows are written first, because the raw INSERT of "Ghost" needs an existing database.
  // Tests that compare hashes rely on the constructor finishing with the final file.
  FieldsLibrary() {
    builder.add_track({.id = "5", .title = "Cinq", .artist = "Daft Punk", .genre = "House", .key_name = "Am",
                       .album = "Discovery", .label = "Virgin", .year = 2001, .comment = "", .rating = 3});
    builder.add_track({.id = "6", .title = "Six", .artist = "daft punk", .genre = "Deep", .year = std::nullopt});
    builder.add_track({.id = "7", .title = "Sept", .artist = "Moderat"});
    builder.add_track({.id = "8", .title = "Huit", .deleted = true});
    builder.write();
    {
      // The connection lives in a block of its own, so that it is gone before the file is hashed
      // below.
      auto db = open();
      db.run("INSERT INTO djmdArtist (ID, Name, rb_local_deleted, created_at, updated_at) "
             "VALUES ('50', 'Ghost', 1, '2024-03-01 10:00:00.000 +00:00', '2024-03-01 10:00:00.000 +00:00')");
    }
    // Taken after the last insert; taken any earlier, the hash would differ from the file because
    // of "Ghost" and not because of an edit.
    db_sha_before = sha256_of(db());
  }
  rbops::Target target() const { return {db(), backups, world}; }
  // The query has to yield a row whose first column is an integer: the result is dereferenced and
  // read as int64 without a check, so a NULL or a text would throw.
  std::int64_t count(const std::string& sql) const {
    auto db = open();
    return std::get<std::int64_t>(*db.scalar(sql));
  }
};

// Leaves out "expected", which stands for a user who saw nothing in the field. Such a change goes
// through when the track holds the empty form of it, for example no year or colour "0", and is
// skipped as stale when it does not.
ordered_json change(const char* track, const char* field, ordered_json value) {
  return {{"track", track}, {"field", field}, {"value", std::move(value)}};
}
// Adds what the user saw before editing. A nullptr here is stored as a JSON null, not left out,
// and the colour case below shows it counting as nothing seen as well.
ordered_json change(const char* track, const char* field, ordered_json value, ordered_json expected) {
  auto c = change(track, field, std::move(value));
  c["expected"] = std::move(expected);
  return c;
}
// Works on a copy, so the request list stays usable for other comparisons. The reason is appended
// last because ordered_json compares objects with their key order, and a skipped change is
// reported as the request followed by "raison".
ordered_json with_reason(ordered_json c, std::string_view reason) {
  c["raison"] = reason;
  return c;
}

// change_refusal judges a single change by its shape and value alone, without a library, so these
// rules can be tested without a database. Both sides of each numeric bound are tried: 999 and
// 1000, 2100 and 2101, -1 and 0, 5 and 6.
TEST(ChangeRefusal, AcceptsTheFieldsRangesAndRefusesTheRest) {
  struct Case {
    std::string name;
    ordered_json change;
    // nullopt means the change is accepted.
    std::optional<std::string> refusal;
  };
  // Wrong type, out of range, blank name and broken UTF-8 share this one text; the remixer field,
  // unknown fields and unreadable changes have their own.
  const std::string bad(rbops::kBadValueRefusal);
  // Types are strict: 2020.0 is a JSON real and true a boolean, so neither passes as a year, and
  // colour 8 must be the text "8". A title of blanks alone is refused while blanks around a title
  // are allowed, and a comment may be empty. "\xe9" followed by nothing is an incomplete UTF-8
  // sequence.
  const std::vector<Case> cases = {
      {"year 2100", change("1", "year", 2100), std::nullopt},
      {"year 1000", change("1", "year", 1000), std::nullopt},
      {"year 2101", change("1", "year", 2101), bad},
      {"year 999", change("1", "year", 999), bad},
      {"year as text", change("1", "year", "2020"), bad},
      {"year true", change("1", "year", true), bad},
      {"year real", change("1", "year", 2020.0), bad},
      {"rating 0", change("1", "rating", 0), std::nullopt},
      {"rating 5", change("1", "rating", 5), std::nullopt},
      {"rating 6", change("1", "rating", 6), bad},
      {"rating -1", change("1", "rating", -1), bad},
      {"color 8", change("1", "color", "8"), std::nullopt},
      {"color number 8", change("1", "color", 8), bad},
      {"color 9", change("1", "color", "9"), bad},
      {"comment empty", change("1", "comment", ""), std::nullopt},
      {"comment number", change("1", "comment", 3), bad},
      {"title blanks", change("1", "title", "   "), bad},
      {"title with blanks around", change("1", "title", "  T  "), std::nullopt},
      {"artist number", change("1", "artist", 12), bad},
      {"artist not UTF-8", change("1", "artist", "Caf\xe9"), bad},
      {"comment not UTF-8", change("1", "comment", "\xff"), bad},
      {"key blank", change("1", "key", " \t"), bad},
      {"album missing value", ordered_json{{"track", "1"}, {"field", "album"}}, bad},
      {"remixer", change("1", "remixer", "X"), std::string(rbops::kRemixerRefusal)},
      {"unknown field", change("1", "bpm", 128), std::string(rbops::kUnknownFieldRefusal)},
      {"field missing", ordered_json{{"track", "1"}, {"value", "x"}}, std::string(rbops::kUnknownFieldRefusal)},
      {"track as number", ordered_json{{"track", 1}, {"field", "title"}, {"value", "x"}},
       std::string(rbops::kUnreadableChangeRefusal)},
      {"not an object", ordered_json::array({"1", "title"}), std::string(rbops::kUnreadableChangeRefusal)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // field_change must carry malformed input through without throwing, so that the refusal comes
    // from change_refusal; an exception would end the test at that case.
    EXPECT_EQ(rbops::change_refusal(forms::field_change(c.change)), c.refusal);
  }
}

// Two notions of equality are kept apart: same_name compares linked names loosely, while shown
// turns a stored value into what the user sees, so that NULL and the empty form of a field compare
// equal.
TEST(SameNameAndShown, CompareAsTheUserSeesThem) {
  EXPECT_TRUE(rbops::same_name("  Daft Punk ", "DAFT PUNK"));
  // Needs full case folding, where "ß" becomes "ss"; lower-casing letter by letter would give
  // "straße" and "strasse", which differ.
  EXPECT_TRUE(rbops::same_name("Straße", "STRASSE"));
  // Blanks are ignored at the ends only, so an inner one still tells two names apart.
  EXPECT_FALSE(rbops::same_name("Daft Punk", "DaftPunk"));
  struct Case {
    std::string field;
    ordered_json value;
    ordered_json shown;
  };
  // The empty form depends on the field: 0 for a year, "0" for a colour, "" for a comment. A
  // colour stored as the number 3 is shown as the text "3". Titles keep their blanks, so a title
  // that differs by a blank counts as changed.
  const std::vector<Case> cases = {
      {"year", nullptr, 0},       {"year", "", 0},         {"year", 2020, 2020}, {"rating", 0, 0},
      {"color", nullptr, "0"},    {"color", "", "0"},      {"color", 3, "3"},    {"color", "3", "3"},
      {"comment", nullptr, ""},   {"comment", "", ""},     {"title", " a ", " a "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + " " + c.value.dump());
    EXPECT_EQ(rbops::shown(c.field, forms::given(c.value)), forms::given(c.shown));
  }
}

// Every refusal comes before the batch: nothing locked, no backup, the database unchanged.
TEST(EditTracks, RefusesBadBatchesBeforeAnythingIsWritten) {
  // One library serves all the cases: since none of them may write, a single hash at the end
  // covers the lot.
  FieldsLibrary lib;
  // This batch breaks several rules at once: the title of track 1 is changed many times, and 50
  // records exceed the default limit of 3. The expected refusal is the one for the bad year at
  // index 30, which shows that all the values are checked before duplicates and sizes.
  ordered_json fifty_with_one_bad = ordered_json::array();
  for (int i = 0; i < 50; ++i) fifty_with_one_bad.push_back(change("1", "title", "T" + std::to_string(i)));
  fifty_with_one_bad[30] = change("2", "year", 2101);
  // Four different tracks, so that the duplicate rule stays out of the way and the default limit
  // of 3 is what refuses.
  ordered_json four = ordered_json::array();
  for (const char* t : {"1", "2", "3", "4"}) four.push_back(change(t, "title", "T"));
  ordered_json twenty_one = ordered_json::array();
  for (int i = 0; i < 21; ++i) twenty_one.push_back(change("1", "title", "T" + std::to_string(i)));
  // Gives each record its own track, "100" to "120", so that the duplicate rule does not fire
  // first. The library has no such tracks, yet the size is what gets refused: counting comes
  // before any lookup.
  for (std::size_t i = 0; i < 21; ++i) twenty_one[i]["track"] = std::to_string(100 + i);

  struct Case {
    std::string name;
    ordered_json changes;
    rbops::LineOptions options;
    std::string refusal;
  };
  // Duplicates are judged by track and field, not by value: the chain "Un" to "A" to "C" is
  // refused although each step expects the one before it. The limit is checked even for an empty
  // list, so 201 is refused with nothing to change. A limit of 200 lets 21 records through, but
  // more than 20 still need a separate confirmation.
  const std::vector<Case> cases = {
      {"one bad record among 50, before the ceiling", fifty_with_one_bad, {}, std::string(rbops::kBadValueRefusal)},
      {"remixer", ordered_json::array({change("1", "remixer", "X")}), {}, std::string(rbops::kRemixerRefusal)},
      {"a name that is not a text", ordered_json::array({change("1", "genre", 5)}), {},
       std::string(rbops::kBadValueRefusal)},
      {"the same field of the same track twice",
       ordered_json::array({change("1", "title", "A", "Un"), change("2", "title", "B"), change("1", "title", "C", "A")}),
       {},
       "Le lot change deux fois le champ « title » du morceau 1 : garde une seule modification par champ et par "
       "morceau."},
      {"the same link twice, even with the same value",
       ordered_json::array({change("5", "artist", "X"), change("5", "artist", "X")}),
       {},
       "Le lot change deux fois le champ « artist » du morceau 5 : garde une seule modification par champ et par "
       "morceau."},
      // A batch is a list: changes keyed by names, or nothing, are not read as one.
      {"a change keyed by a name", ordered_json{{"a", change("1", "title", "A")}}, {},
       std::string(rbops::kUnreadableChangeRefusal)},
      {"no list at all", ordered_json(), {}, std::string(rbops::kUnreadableChangeRefusal)},
      {"four records with the default limit", four, {}, "Ce lot compte 4 lignes : le plafond est de 3."},
      {"a limit above the ceiling", ordered_json::array(), {.limit = 201}, "Un lot ne dépasse jamais 200 lignes."},
      {"21 records unconfirmed", twenty_one, {.limit = 200},
       "Ce lot change 21 lignes : au-dessus de 20, confirme-le expressément."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      forms::edit_tracks(c.changes, c.options, lib.target());
      // Reached only when edit_tracks returns normally; without it a batch that is accepted by
      // mistake would pass the test in silence.
      ADD_FAILURE() << "not refused";
    } catch (const rbops::WriteRefused& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal);
    }
  }
  // An unchanged hash alone would not reveal a batch that started and was rolled back, so the
  // backup and journal folders are checked as well.
  EXPECT_EQ(sha256_of(lib.db()), lib.db_sha_before);
  EXPECT_TRUE(lib.backup_names().empty());
  EXPECT_TRUE(lib.journal_names().empty());
}

// With the default options an empty list is a valid request. The answer keeps its four members,
// and the empty backup and journal names tell the caller that there is nothing to undo.
TEST(EditTracks, EmptyListChangesNothing) {
  FieldsLibrary lib;
  const auto result = forms::edit_tracks(ordered_json::array(), {}, lib.target());
  EXPECT_EQ(result, (ordered_json{{"appliques", ordered_json::array()},
                                  {"sautes", ordered_json::array()},
                                  {"sauvegarde", ""},
                                  {"journal", ""}}));
  EXPECT_EQ(sha256_of(lib.db()), lib.db_sha_before);
}

TEST(EditTracks, WritesDirectFieldsAsGivenAndSkipsWhatChangedOrIsAlreadyThere) {
  FieldsLibrary lib;
  // Each change is judged on its own: stale, already set and gone tracks are skipped while the
  // others are written. The 11 records stay under the 20 that would need confirming, so raising
  // the limit is enough.
  const ordered_json changes = ordered_json::array({
      change("1", "title", "  Un titre  ", "Un"),          // written with its blanks
      change("2", "year", 2100, 2020),                     // written
      change("3", "year", 1999, 1990),                     // the user saw another year
      change("6", "year", 2000),                           // no year stored, none seen: both 0
      change("4", "rating", 5),                            // 0 stored, nothing seen
      change("2", "color", "8", nullptr),                  // "0" stored, nothing seen
      change("4", "color", "0", "0"),                      // already "0"
      change("5", "comment", "", ""),                      // already empty
      change("3", "comment", "Bien"),                      // NULL stored, nothing seen
      change("8", "title", "Huit bis", "Huit"),            // removed from the collection
      change("999", "title", "Nulle part"),                // no such track
  });
  // Read before the edit, to prove below that the changed rows got numbers newer than any handed
  // out so far.
  const auto counter_before = lib.count("SELECT int_1 FROM agentRegistry WHERE registry_id = 'localUpdateCount'");
  const auto result = forms::edit_tracks(changes, {.limit = 200}, lib.target());

  // Both lists keep the order of the request and echo each change as it was given, so indices into
  // the request are enough to describe them.
  const ordered_json applied = ordered_json::array({changes[0], changes[1], changes[3], changes[4], changes[5],
                                                    changes[8]});
  // Change 2 expected 1990 where 2020 is stored, hence stale. A track marked deleted and one that
  // does not exist get the same reason.
  const ordered_json skipped = ordered_json::array({
      with_reason(changes[2], rbops::STALE),
      with_reason(changes[6], rbops::kAlreadySetReason),
      with_reason(changes[7], rbops::kAlreadySetReason),
      with_reason(changes[9], rbops::kTrackGoneReason),
      with_reason(changes[10], rbops::kTrackGoneReason),
  });
  EXPECT_EQ(result["appliques"], applied);
  EXPECT_EQ(result["sautes"], skipped);
  EXPECT_NE(result["journal"], "");

  auto db = lib.open();
  // The column name is joined into the SQL because a placeholder can stand for a value but not for
  // a column; the ID is bound.
  const auto cell = [&db](const char* id, const char* column) {
    return *db.scalar(std::string("SELECT ") + column + " FROM djmdContent WHERE ID = ?", {text(id)});
  };
  EXPECT_EQ(cell("1", "Title"), text("  Un titre  "));
  EXPECT_EQ(cell("2", "ReleaseYear"), base::sql::Value(std::int64_t{2100}));
  // The stale change must leave the stored 2020 alone, neither the 1999 asked for nor the 1990
  // expected.
  EXPECT_EQ(cell("3", "ReleaseYear"), base::sql::Value(std::int64_t{2020}));
  EXPECT_EQ(cell("6", "ReleaseYear"), base::sql::Value(std::int64_t{2000}));
  EXPECT_EQ(cell("4", "Rating"), base::sql::Value(std::int64_t{5}));
  // ColorID stays a text, unlike the year and the rating, which are stored as integers.
  EXPECT_EQ(cell("2", "ColorID"), text("8"));
  EXPECT_EQ(cell("4", "ColorID"), text("0"));
  EXPECT_EQ(cell("3", "Commnt"), text("Bien"));
  EXPECT_EQ(cell("8", "Title"), text("Huit"));
  // rekordbox's bookkeeping on a changed row: a new change number and the batch's time.
  const auto usn = std::get<std::int64_t>(cell("1", "rb_local_usn"));
  // The row's number must exceed the old counter, and the counter must have moved at least as far;
  // otherwise a later change could be given a number already in use.
  EXPECT_GT(usn, counter_before);
  EXPECT_GE(std::get<std::int64_t>(
                *db.scalar("SELECT int_1 FROM agentRegistry WHERE registry_id = 'localUpdateCount'")),
            usn);
  EXPECT_NE(cell("1", "updated_at"), text(rb::kDefaultStamp));
  // Track 5 was only asked for the comment it already had, so its row must not even get a new
  // time.
  EXPECT_EQ(cell("5", "updated_at"), text(rb::kDefaultStamp));
}

TEST(EditTracks, PointsTracksToExistingOrNewNameRowsAndNeverRenamesOne) {
  FieldsLibrary lib;
  // Counts deleted rows too, so "Ghost" is already included and only rows made by the batch move
  // the figure.
  const auto artists_before = lib.count("SELECT COUNT(*) FROM djmdArtist");
  // Order matters here: " ghost " can find a row only because the change before it has just made
  // one. A name is looked up exactly first, then without regard to capitals and outer blanks,
  // where the smallest ID wins: "DAFT punk" matches rows 1 and 2 and takes 1.
  const ordered_json changes = ordered_json::array({
      change("1", "artist", "  DAFT punk "),              // like rows 1 and 2, exactly like neither: smaller ID
      change("2", "artist", "daft punk", ""),             // exactly like row 2
      change("5", "artist", "DAFT PUNK", "Daft Punk"),    // only the capitals differ
      change("7", "artist", "Moderat", "Moderat"),        // the same name
      change("3", "artist", "Ghost"),                     // only a deleted row carries it: new row
      change("4", "artist", " ghost "),                   // the row the batch just made
      change("6", "genre", "Techno", "deep"),             // the user saw another name (exact comparison)
      change("5", "album", "Homework", "Discovery"),      // new album row
      change("5", "key", "8A", "Am"),                     // new key row, named in ScaleName
      change("6", "label", "Warp"),                       // no label yet, nothing seen
  });
  const auto result = forms::edit_tracks(changes, {.limit = 200}, lib.target());
  EXPECT_EQ(result["appliques"], ordered_json::array({changes[0], changes[1], changes[4], changes[5], changes[7],
                                                      changes[8], changes[9]}));
  // The capitals-only reason also covers a name that is entirely the same, since both would leave
  // the track on an equivalent name. The expected name is stricter: "deep" against the stored
  // "Deep" is stale.
  EXPECT_EQ(result["sautes"], ordered_json::array({with_reason(changes[2], rbops::kCapitalsOnlyReason),
                                                   with_reason(changes[3], rbops::kCapitalsOnlyReason),
                                                   with_reason(changes[6], rbops::STALE)}));

  auto db = lib.open();
  // Reads the link as a text, so a track left without a link makes std::get throw instead of
  // comparing as empty.
  const auto link = [&db](const char* id, const char* column) {
    return std::get<std::string>(*db.scalar(std::string("SELECT ") + column + " FROM djmdContent WHERE ID = ?",
                                            {text(id)}));
  };
  EXPECT_EQ(link("1", "ArtistID"), "1");
  EXPECT_EQ(link("2", "ArtistID"), "2");
  EXPECT_EQ(link("5", "ArtistID"), "1");
  const std::string ghost = link("3", "ArtistID");
  EXPECT_EQ(link("4", "ArtistID"), ghost);
  // The deleted row 50 has the same name but must not be revived or linked to.
  EXPECT_NE(ghost, "50");
  EXPECT_GE(std::stoll(ghost), 300000);
  // Two changes asked for the missing name, yet one row is added, because the second reuses the
  // first one's.
  EXPECT_EQ(std::get<std::int64_t>(*db.scalar("SELECT COUNT(*) FROM djmdArtist")), artists_before + 1);
  // No name changed in place.
  EXPECT_EQ(*db.scalar("SELECT Name FROM djmdArtist WHERE ID = '1'"), text("Daft Punk"));
  // Renaming a shared row would change the artist of every track that points to it; re-pointing
  // the track leaves the others alone.
  EXPECT_EQ(*db.scalar("SELECT Name FROM djmdArtist WHERE ID = '2'"), text("daft punk"));

  // The new rows: name trimmed, a UUID of their own, rekordbox's bookkeeping of a fresh row.
  const auto artist = *rbtx::read_row(db, "djmdArtist", text(ghost.c_str()));
  EXPECT_EQ(*artist.find("Name"), text("Ghost"));
  const auto uuid = std::get<std::string>(*artist.find("UUID"));
  // ASSERT rather than EXPECT, because the characters at 8 and 14 are read next and a shorter text
  // would be indexed out of range.
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[8], '-');
  // In a UUID written with hyphens the version digit sits at index 14, after 8 characters, a
  // hyphen, 4 characters and another hyphen; 4 marks a random one.
  EXPECT_EQ(uuid[14], '4');
  EXPECT_EQ(*artist.find("rb_local_deleted"), base::sql::Value(std::int64_t{0}));
  EXPECT_EQ(*artist.find("usn"), base::sql::Value(base::sql::Null{}));
  // The local change number is filled in while usn above stays NULL, so the two columns must not
  // be treated alike when a row is created.
  EXPECT_FALSE(std::holds_alternative<base::sql::Null>(*artist.find("rb_local_usn")));
  EXPECT_EQ(*artist.find("created_at"), *artist.find("updated_at"));
  EXPECT_EQ(*artist.find("SearchStr"), base::sql::Value(base::sql::Null{}));

  const auto album = *rbtx::read_row(db, "djmdAlbum", text(link("5", "AlbumID").c_str()));
  EXPECT_EQ(*album.find("Name"), text("Homework"));
  // An album row needs this column on top of the ones an artist has, and keys hold their name in
  // ScaleName, so each linked table is filled in its own way.
  EXPECT_EQ(*album.find("Compilation"), base::sql::Value(std::int64_t{0}));
  const auto key = *rbtx::read_row(db, "djmdKey", text(link("5", "KeyID").c_str()));
  EXPECT_EQ(*key.find("ScaleName"), text("8A"));
  const auto label = *rbtx::read_row(db, "djmdLabel", text(link("6", "LabelID").c_str()));
  EXPECT_EQ(*label.find("Name"), text("Warp"));
  // The skipped genre change must leave track 6 on its old row.
  EXPECT_EQ(*db.scalar("SELECT Name FROM djmdGenre g JOIN djmdContent c ON c.GenreID = g.ID WHERE c.ID = '6'"),
            text("Deep"));
}

TEST(EditTracks, LinkedNameStoredAsNullIsNotTheEmptyText) {
  FieldsLibrary lib;
  {
    auto db = lib.open();
    // Track 7 still links to artist 3, but that row now has no name. This differs from having no
    // link at all, where an empty expected text would match.
    db.run("UPDATE djmdArtist SET Name = NULL WHERE ID = '3'");
  }
  const ordered_json changes = ordered_json::array({change("7", "artist", "Moderat", "")});
  const auto result = forms::edit_tracks(changes, {}, lib.target());
  EXPECT_EQ(result["sautes"], ordered_json::array({with_reason(changes[0], rbops::STALE)}));
  // Every change was skipped, so no backup is announced either.
  EXPECT_EQ(result["sauvegarde"], "");
}

// The closing check refuses a committed track that does not read back as the report says.
TEST(CheckTracks, RefusesWhatDoesNotReadBack) {
  // No edit is run: the library's stored rows play the part of the committed state, and the
  // applied list is what a report might claim about them.
  FieldsLibrary lib;
  auto db = lib.open();
  struct Case {
    std::string name;
    ordered_json applied;
    bool passes;
  };
  // Direct fields are compared with their type, so "2001" does not match the integer 2001. Linked
  // names are compared loosely, because a change may have been pointed to an existing row with
  // other capitals, as "DAFT punk" is to "Daft Punk".
  const std::vector<Case> cases = {
      {"title as stored", change("5", "title", "Cinq"), true},
      {"another title", change("5", "title", "Cinq bis"), false},
      {"year as text is not the stored integer", change("5", "year", "2001"), false},
      {"artist up to case", change("5", "artist", " daft PUNK"), true},
      {"another artist", change("5", "artist", "Moderat"), false},
      {"no such track", change("404", "title", "Cinq"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<rbops::FieldChange> applied{forms::field_change(c.applied)};
    if (c.passes) {
      EXPECT_NO_THROW(rbops::detail::check_tracks(db, applied));
    } else {
      // A failed check is reported as Mismatch, the type caught here, and not as the WriteRefused
      // used for requests turned down before the batch.
      try {
        rbops::detail::check_tracks(db, applied);
        ADD_FAILURE() << "passed";
      } catch (const rbops::Mismatch& e) {
        EXPECT_EQ(std::string(e.what()), rbops::kFieldCheckFailed);
      }
    }
  }
}

// An edit batch is undone from its journal: the track rows come back whole; a new artist
// row stays (other tracks may point to it by then).
TEST(EditTracks, UndoPutsTheTrackRowsBack) {
  FieldsLibrary lib;
  // Opens a fresh connection for each read, so that the rows come from the file as it stands after
  // the edit or the undo.
  const auto read = [&lib](const char* table, const char* id) {
    auto db = lib.open();
    return *rbtx::read_row(db, table, text(id));
  };
  // Whole rows are kept, bookkeeping columns included, so the comparison after the undo covers
  // more than the two edited fields.
  const auto one_before = read("djmdContent", "1");
  const auto five_before = read("djmdContent", "5");
  const auto done = forms::edit_tracks(
      ordered_json::array({change("1", "title", "Autre", "Un"), change("5", "artist", "Nouvel artiste", "Daft Punk")}),
      {}, lib.target());
  ASSERT_EQ(done["appliques"].size(), 2u);
  // Must be read before the undo, which points track 5 back to its former artist and so loses the
  // way to the new row.
  const std::string new_artist = std::get<std::string>(lib.cell("djmdContent", "5", "ArtistID"));

  const auto undone = rbbatch::undo(done["journal"].get<std::string>(), lib.db(), lib.backups, lib.world);
  // An empty list means that the undo skipped no row.
  EXPECT_EQ(undone["sautes"], ordered_json::array());
  EXPECT_TRUE(rbtx::same_row(read("djmdContent", "1"), one_before));
  EXPECT_TRUE(rbtx::same_row(read("djmdContent", "5"), five_before));
  EXPECT_EQ(lib.cell("djmdArtist", new_artist, "Name"), text("Nouvel artiste"));
}

}  // namespace
