// The review of the phone's changes: which shared playlists are read, how their plans,
// tag corrections and points left aside are merged, paging, and the refusals.
#include "tessera/collection_mobile/collection_mobile_internal.hpp"
#include "tessera/retour_collection/reception_fixture.hpp"

namespace phone_testing {
namespace {

namespace cm = tessera::collection_mobile;

// Writes n in hexadecimal, padded with zeros to 64 digits, the shape the review accepts as a
// playlist's identity: fake_source(10) is 63 zeros and an "a". The buffer needs 65 bytes, 64
// digits and the terminator. The padding also makes the text order follow the numeric order.
std::string fake_source(int n) {
  char buffer[65];
  std::snprintf(buffer, sizeof buffer, "%064x", n);
  return buffer;
}

// The row stands at revision 2 in each case, so the listing, which asks for revisions above 1,
// returns it each time. What varies is the copy on the Mac: the row's tracks are fetched only if
// the row's revision is greater than the copy's (2 against 1), not when they are equal or the copy
// is ahead. Without a copy there is nothing to compare with, so the playlist goes to conflits and
// its row is not fetched.
TEST(Revue, SharedPlaylistsAreReadOnlyWhenThePhoneWroteAfterTheCopy) {
  struct Case {
    std::string name;
    std::int64_t copy_revision;  // 0: no copy on this Mac
    std::int64_t row_revision;
    std::size_t row_requests;
    std::size_t plans;
    std::vector<std::string> conflits;
  };
  const std::vector<Case> cases = {
      {"phone wrote after the copy", 1, 2, 1, 1, {}},
      {"copy at the row's revision", 2, 2, 0, 0, {}},
      {"copy ahead of the row", 3, 2, 0, 0, {}},
      {"no reference copy", 0, 2, 0, 0, {std::string(rc::kCopyMissing)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceptionLibrary t;
    // A copy_revision of 0 skips the share, so the row set below is listed for a playlist that has
    // no reference copy.
    if (c.copy_revision > 0) t.share("10", "Set", {"1", "2", "3"}, c.copy_revision);
    t.cloud.set_rows(
        kTable,
        json::array({t.shared_row(t.source("10"), json::array({phone_entry("3"), phone_entry("1"), phone_entry("2")}),
                                  c.row_revision)}));
    const auto revue = rc::preparer(t.call(), t.library(), t.current_orders(), t.lib, nullptr, t.reception_world());
    const auto requests = t.requests_on(kTable);
    // The listing costs one request in each case; the second request exists only when the row
    // itself is read. The size is asserted first because requests[0] and requests[1] are indexed
    // below.
    ASSERT_EQ(requests.size(), 1 + c.row_requests);
    // The listing asks for source and revision alone. The tracks, in morceaux, come with the
    // request made for a single source.
    EXPECT_EQ(requests[0], "GET select=source,revision&bibliotheque=eq." + t.lib +
                               "&noeud=eq.0&revision=gt.1&order=source&limit=100&offset=0");
    ASSERT_EQ(revue.selections.size(), c.plans);
    EXPECT_EQ(revue.conflits, c.conflits);
    // The shared values are read only once a row has been read, so a review that stops at the
    // listing leaves the counter at 0.
    EXPECT_EQ(t.shared_reads, c.row_requests > 0 ? 1 : 0);
    if (c.plans == 1) {
      EXPECT_EQ(requests[1], "GET select=proprietaire,noeud,morceaux,revision&bibliotheque=eq." + t.lib +
                                 "&noeud=eq.0&revision=gt.1&source=eq." + t.source("10"));
      const auto& plan = revue.selections[0];
      EXPECT_EQ(plan.chemin, "Set");
      EXPECT_EQ(plan.pid, "10");
      // avant is the order before the phone's change and apres the order of the row: 1, 2, 3
      // becomes 3, 1, 2.
      EXPECT_EQ(plan.avant, (std::vector<std::string>{"1", "2", "3"}));
      EXPECT_EQ(plan.apres, (std::vector<std::string>{"3", "1", "2"}));
    }
  }
}

TEST(Revue, ACopyWithoutRevisionCountsAsRevisionZero) {
  ReceptionLibrary t;
  t.share("10", "Set", {"1", "2", "3"});
  const auto copy = t.copy("10");
  std::string text = base::fsutil::read_file(copy);
  const auto at = text.find(" Revision=\"1\"");
  // erase with npos as its position would throw out_of_range; the assertion stops the test with a
  // clear failure if the copy does not carry the attribute in this form.
  ASSERT_NE(at, std::string::npos);
  text.erase(at, std::string(" Revision=\"1\"").size());
  testing_support::write_file(copy, text);
  // Revision 1 on the row is not listed (revision=gt.1); a row at 2 is above 0 either way,
  // so the copy is read once the fake lists it.
  t.cloud.set_rows(
      kTable,
      json::array({t.shared_row(t.source("10"), json::array({phone_entry("2"), phone_entry("1"), phone_entry("3")}))}));
  const auto revue = rc::preparer(t.call(), t.library(), t.current_orders(), t.lib, nullptr, t.reception_world());
  ASSERT_EQ(revue.selections.size(), 1U);
  EXPECT_EQ(revue.selections[0].apres, (std::vector<std::string>{"2", "1", "3"}));
}

// Track 1 is in both playlists, and each row proposes a title for it. Two proposals of "Uno" give
// one correction from "Un" to "Uno"; "Uno" against "One" gives no correction at all, only a line
// in conflits naming the track and the field.
TEST(Revue, TagCorrectionsAgreedByThePlaylistsAreKeptAndDisagreementsLeftAside) {
  struct Case {
    std::string name;
    std::string title_in_set;
    std::string title_in_chill;
    std::vector<pm::TagCorrection> tags;
    std::vector<std::string> conflits;
  };
  const std::vector<Case> cases = {
      {"same value", "Uno", "Uno", {{"1", "title", "Un", "Uno"}}, {}},
      {"different values", "Uno", "One", {}, {"#1 — plusieurs valeurs proposées pour title."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceptionLibrary t;
    t.share("10", "Set", {"1", "2", "3"});
    t.share("11", "Chill", {"4", "1"});
    t.cloud.set_rows(
        kTable, json::array({
                    t.shared_row(t.source("10"),
                                 json::array({phone_entry("1", c.title_in_set), phone_entry("2"), phone_entry("3")})),
                    t.shared_row(t.source("11"), json::array({phone_entry("4"), phone_entry("1", c.title_in_chill)})),
                }));
    auto orders = t.current_orders();
    // The order given for Chill is the one its row holds, as with Set, so no plan is expected and
    // the result depends on the titles alone.
    orders["11"] = {"4", "1"};
    pm::Origines origines;
    const auto revue = rc::preparer(t.call(), t.library(), orders, t.lib, &origines, t.reception_world());
    EXPECT_TRUE(revue.selections.empty());
    EXPECT_EQ(revue.tags, c.tags);
    EXPECT_EQ(revue.conflits, c.conflits);
    // The origins are filled through the pointer even when the correction itself is left aside as
    // a disagreement.
    EXPECT_FALSE(origines.empty());
    // Two playlists are read here, but the shared values are read once for the whole review.
    EXPECT_EQ(t.shared_reads, 1);
  }
}

// A catalogue track as the collection upload shares it.
tessera::manage::CatalogTrack shared_track(const std::string& id, const std::string& title) {
  return tessera::manage::CatalogTrack{.id = id, .title = title};
}

TEST(Revue, TheOriginalValuesOfATrackTheCopyLacksAreTheCollectionUploads) {
  // Track 4 is not in Set's reference copy: the phone added it and corrected its title, so
  // the original title is what the collection upload last shared, read from its journal.
  struct Case {
    std::string name;
    // Track 4's row of the upload's journal (title, artist, genre; NULL never shared); none:
    // the track was never shared.
    std::optional<std::vector<base::sql::Value>> shared;
    std::vector<pm::TagCorrection> tags;
    std::vector<std::string> conflits;
  };
  // An unknown original title drops the correction and reports it, rather than offering a change
  // from an empty text to "Vier".
  const std::string missing = "#4 — la valeur d’origine de titre manque dans cet instantané.";
  const std::vector<Case> cases = {
      {"shared",
       std::vector<base::sql::Value>{std::string("Quatre"), std::string(""), base::sql::Null{}},
       {{"4", "title", "Quatre", "Vier"}},
       {}},
      {"title never shared",
       std::vector<base::sql::Value>{base::sql::Null{}, std::string(""), base::sql::Null{}},
       {},
       {missing}},
      {"track never shared", std::nullopt, {}, {missing}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceptionLibrary t;
    t.share("10", "Set", {"1", "2", "3"});
    {
      base::OrderedMap<tessera::manage::CatalogTrack> tracks;
      tracks.insert_or_assign("1", shared_track("1", "Un"));
      // The journal object lives only within these braces, so the writes are finished before the
      // two readers below run.
      auto journal = cm::journal({});
      // Track 1 is recorded in each case, so in "track never shared" the journal has a row for
      // this library and only track 4 is absent.
      cm::remember_tags(journal, t.lib, tracks);
      if (c.shared) {
        // Plain SQL lets a column hold NULL, which differs from an empty text: in the first case
        // the artist was shared as empty while the genre was never shared.
        journal.run("INSERT INTO tags_partages VALUES (?, '4', ?, ?, ?)",
                    {t.lib, (*c.shared)[0], (*c.shared)[1], (*c.shared)[2]});
      }
    }
    // The reception and the upload read the same values; a value never shared is unknown
    // to the reception rather than an empty text.
    const auto upload = cm::shared_values(t.lib);
    const rc::TagsCollection reception = rc::valeurs_partagees(t.lib);
    // Equal sizes, together with at() finding each key of the upload in the reception, show that
    // both hold the same tracks.
    ASSERT_EQ(reception.size(), upload.size());
    for (const auto& [cle, values] : upload) {
      for (const char* field : {"titre", "artiste", "genre"}) {
        const auto& fields = reception.at(cle);
        const auto found = fields.find(field);
        // A null on the upload's side must be an absent field on the reception's side; any other
        // value must be the same text in both.
        if (values.at(field).is_null())
          EXPECT_EQ(found, fields.end()) << cle << " " << field;
        else
          EXPECT_EQ(found != fields.end() ? json(found->second) : json(), values.at(field)) << cle << " " << field;
      }
    }

    t.cloud.set_rows(
        kTable, json::array({t.shared_row(t.source("10"), json::array({phone_entry("1"), phone_entry("2"),
                                                                       phone_entry("3"), phone_entry("4", "Vier")}))}));
    rc::World world;
    // Only mobile is replaced, unlike in the other tests, which pass reception_world(). The
    // journal rows written above therefore reach the review.
    world.mobile = t.mobile();  // the shared values: the seam's default
    const auto revue = rc::preparer(t.call(), t.library(), t.current_orders(), t.lib, nullptr, world);
    EXPECT_EQ(revue.tags, c.tags);
    EXPECT_EQ(revue.conflits, c.conflits);
  }
}

// A page of fewer than 100 rows ends the listing. 99 rows need one request; exactly 100 fill the
// first page, so a second request is needed to learn that nothing follows; 250 are read as 100,
// 100 and 50.
TEST(Revue, TheListingIsReadByPagesOfAHundred) {
  for (const int rows : {99, 100, 250}) {
    SCOPED_TRACE(rows);
    ReceptionLibrary t;
    json listed = json::array();
    for (int i = 0; i < rows; ++i) listed.push_back(t.shared_row(fake_source(i + 1), json::array()));
    t.cloud.set_rows(kTable, listed);
    const auto revue = rc::preparer(t.call(), t.library(), t.current_orders(), t.lib, nullptr, t.reception_world());
    std::vector<std::string> offsets;
    // offset is the last parameter of the listing, so the text after the last "=" is its value. No
    // playlist has a copy here, so no request for a single source mixes with the pages.
    for (const auto& r : t.requests_on(kTable)) offsets.push_back(r.substr(r.rfind('=') + 1));
    const std::vector<std::string> expected =
        rows == 99 ? std::vector<std::string>{"0"}
                   : (rows == 100 ? std::vector<std::string>{"0", "100"} : std::vector<std::string>{"0", "100", "200"});
    EXPECT_EQ(offsets, expected);
    EXPECT_EQ(revue.conflits.size(), static_cast<std::size_t>(rows));  // none has a copy here
  }
}

// The four identities are one digit too short, one too long, one with a capital and one with a
// letter outside hexadecimal. Unlike a missing copy, which becomes a line in conflits, each of
// them throws and no review is returned.
TEST(Revue, ARemoteIdentityThatIsNotLowerCaseHexEndsTheReview) {
  const std::vector<std::string> bad = {
      std::string(63, 'a'),
      std::string(65, 'a'),
      std::string(63, 'a') + "A",
      std::string(63, 'a') + "g",
  };
  for (const auto& source_id : bad) {
    SCOPED_TRACE(source_id);
    ReceptionLibrary t;
    t.share("10", "Set", {"1", "2", "3"});
    // The valid playlist listed first is read; the review still ends on the bad one.
    const std::string first = std::string(64, '0');
    t.cloud.set_rows(kTable, json::array({t.shared_row(first, json::array()), t.shared_row(source_id, json::array())}));
    EXPECT_EQ(error_of<std::invalid_argument>([&] {
                rc::preparer(t.call(), t.library(), t.current_orders(), t.lib, nullptr, t.reception_world());
              }),
              rc::kInvalidSource);
  }
}

TEST(Revue, AnEmptyAnswerForAPlaylistsRowsAddsNothing) {
  ReceptionLibrary t;
  t.share("10", "Set", {"1", "2", "3"});
  // The row keeps only track 3 of the three in the playlist. Had it been read, the order would
  // have changed, so an empty review below shows that nothing was taken from it.
  t.cloud.set_rows(kTable, json::array({t.shared_row(t.source("10"), json::array({phone_entry("3")}))}));
  // Another writer removes the rows between the listing and the playlist's read.
  t.cloud.before_rest([&t](const testing_support::FakeRequest& r) {
    // The hook sees each request before it is answered. The filter on "source=eq." lets the
    // listing return the row and empties the table just before the playlist's own read.
    if (r.query.find("source=eq.") != std::string::npos) t.cloud.set_rows(kTable, json::array());
  });
  const auto revue = rc::preparer(t.call(), t.library(), t.current_orders(), t.lib, nullptr, t.reception_world());
  // Equality with a default Review covers the plans, the tags and the conflicts together: the
  // vanished row is not reported either.
  EXPECT_EQ(revue, rc::Review{});
  EXPECT_EQ(t.shared_reads, 0);
}

}  // namespace
}  // namespace phone_testing
