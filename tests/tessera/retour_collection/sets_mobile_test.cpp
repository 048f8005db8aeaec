// Sets made on the phone: their creation ids, the listing of the waiting sets, and the
// creation of one playlist per set, marked on the account and never made twice.
#include "tessera/retour_collection/reception_fixture.hpp"

namespace phone_testing {
namespace {

// The canonical form of the id: lower case, with dashes. The tests below write the same id in
// other forms and expect this one back.
inline constexpr const char* kSetId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The live playlists of the test library that carry `uuid`: (ID, Name, ParentID).
std::vector<std::vector<std::string>> playlists_with(const ReceptionLibrary& t, const std::string& uuid) {
  // The filter on rb_local_deleted leaves deleted playlists out, so a size of 1 means one live
  // playlist for the creation id. Each column is taken as text; a NULL or a number in one of them
  // would make std::get throw.
  std::vector<std::vector<std::string>> out;
  auto db = t.open();
  for (const auto& row : db.query("SELECT ID, Name, ParentID FROM djmdPlaylist WHERE UUID = ? AND rb_local_deleted = 0",
                                  {base::sql::Value(uuid)}))
    out.push_back({std::get<std::string>(row[0]), std::get<std::string>(row[1]), std::get<std::string>(row[2])});
  return out;
}

// The id depends only on the library and the set, so a later attempt computes the same one and can
// recognise a playlist already made. The expected values are written out in full: a change in how
// the name is built would break the link with playlists created before. The third group begins
// with 5, the version of a name-based UUID made with SHA-1.
TEST(SetsMobile, TheCreationIdIsANameBasedUuidOverTheProductsHost) {
  struct Case {
    std::string lib;
    std::string set_id;
    std::string expected;  // uuid5(NAMESPACE_URL, "quillmarsh.app/rekordbox/" + lib + "/" + id)
  };
  const std::vector<Case> cases = {
      {"abababababababababababababababababababababababababababababababab", kSetId,
       "4b691936-7488-536c-af1c-3e57d24d1550"},
      {std::string(64, '0'), "00000000-0000-0000-0000-000000000000", "c247bbdb-244a-5777-9e8a-9c7b25675172"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rc::creation_id(c.lib, c.set_id), c.expected);
  }
  // Another collection gives the same set another id.
  EXPECT_NE(rc::creation_id(std::string(64, 'a'), kSetId), rc::creation_id(std::string(64, 'b'), kSetId));
}

// Capitals, missing dashes, braces and the urn:uuid: prefix are accepted and give the same
// canonical text. This matters because the creation id and the request filters are built from it:
// two spellings kept apart would give two playlists for one set.
TEST(SetsMobile, SetIdsInAnyUsualFormAreReadInCanonicalForm) {
  const std::vector<std::string> accepted = {
      kSetId,
      "0F8FAD5B-D9CB-469F-A165-70867728950E",
      "0f8fad5bd9cb469fa16570867728950e",
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
  };
  for (const auto& text : accepted) EXPECT_EQ(rc::canonical_uuid(text), kSetId) << text;
  // The last three are near misses: one digit short, one character too many, and a "g" in the
  // place of the last digit.
  for (const std::string text : {"", "pas-un-uuid", "0f8fad5b-d9cb-469f-a165-70867728950",
                                 "0f8fad5b-d9cb-469f-a165-70867728950eg", "0f8fad5b-d9cb-469f-a165-70867728950g"})
    EXPECT_THROW(rc::canonical_uuid(text), std::invalid_argument) << text;
}

// As for the shared playlists, a page that is not full ends the listing: no waiting set costs one
// request, 100 cost two and 250 cost three.
TEST(SetsMobile, WaitingSetsAreListedByPagesOfAHundred) {
  struct Case {
    int waiting;
    std::vector<std::string> offsets;
  };
  for (const auto& c : std::vector<Case>{{0, {"0"}}, {100, {"0", "100"}}, {250, {"0", "100", "200"}}}) {
    SCOPED_TRACE(c.waiting);
    ReceptionLibrary t;
    json rows = json::array();
    for (int i = 0; i < c.waiting; ++i)
      rows.push_back({{"id", "id-" + std::to_string(i)},
                      {"bibliotheque", t.lib},
                      {"nom", "S"},
                      {"parent", nullptr},
                      {"morceaux", json::array({"1"})},
                      {"playlist_id", nullptr}});
    // Neither this set, which already has its playlist, nor the next one, which belongs to another
    // library, may be listed. With 100 sets waiting, the size must be 100 and not 102.
    rows.push_back({{"id", "fait"}, {"bibliotheque", t.lib}, {"nom", "S"}, {"playlist_id", "12"}});
    rows.push_back({{"id", "autre"}, {"bibliotheque", std::string(64, 'f')}, {"nom", "S"}, {"playlist_id", nullptr}});
    t.cloud.set_rows(kSets, rows);
    const json listed = rc::envois(t.call(), t.lib);
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(c.waiting));
    if (c.waiting > 0) {
      // A listed set holds the four selected columns only, without its library or its playlist_id.
      EXPECT_EQ(listed[0], (json{{"id", "id-0"}, {"nom", "S"}, {"parent", nullptr}, {"morceaux", json::array({"1"})}}));
    }
    const auto requests = t.requests_on(kSets);
    ASSERT_EQ(requests.size(), c.offsets.size());
    for (std::size_t i = 0; i < requests.size(); ++i)
      EXPECT_EQ(requests[i],
                "GET bibliotheque=eq." + t.lib +
                    "&playlist_id=is.null&select=id,nom,parent,morceaux&order=created_at,id&limit=100&offset=" +
                    c.offsets[i]);
  }
}

// The table counts as missing on the codes PGRST205 and 42P01, or on a 404 that carries no code. A
// 404 with another code, or a 500, is passed on as CompteErreur, so that a real failure is not
// taken for an empty list.
TEST(SetsMobile, AMissingTableListsNoSetAndOtherErrorsPass) {
  struct Case {
    int status;
    json code;
    bool missing;
  };
  const std::vector<Case> cases = {{404, "PGRST205", true},
                                   {400, "42P01", true},
                                   {404, nullptr, true},
                                   {404, "XX000", false},
                                   {500, nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code.dump() + " " + std::to_string(c.status));
    ReceptionLibrary t;
    json rows = json::array();
    // A full page of 100 rows is needed for the listing to go on and ask for offset 100, the
    // request that fails.
    for (int i = 0; i < 100; ++i)
      rows.push_back({{"id", std::to_string(i)}, {"bibliotheque", t.lib}, {"nom", "S"}, {"playlist_id", nullptr}});
    t.cloud.set_rows(kSets, rows);
    // The second page fails: the first page's rows are dropped with it.
    t.cloud.before_rest([&t, &c](const testing_support::FakeRequest& r) {
      if (r.param("offset") == "100") t.cloud.inject_error(kSets, "GET", c.status, c.code);
    });
    if (c.missing) {
      EXPECT_EQ(rc::envois(t.call(), t.lib), json::array());
    } else {
      EXPECT_THROW(rc::envois(t.call(), t.lib), compte::CompteErreur);
    }
  }
}

// Adds to the library the two forms a set takes: the row stored in the account's table, and the
// shorter object that the listing returns and creer receives.
class SetCreation : public ReceptionLibrary {
 public:
  // The null playlist_id is what makes the set a waiting one. Each test must still put the row in
  // the fake cloud itself.
  json set_row(const std::string& id, const std::string& nom, json parent, const std::vector<std::string>& tracks) {
    return {{"id", id},         {"bibliotheque", lib}, {"nom", nom},
            {"parent", parent}, {"morceaux", tracks},  {"playlist_id", nullptr}};
  }
  // Keeps the same four members as the listing's select, so a test can call creer without going
  // through envois.
  json waiting_row(const json& row) {
    return {{"id", row["id"]}, {"nom", row["nom"]}, {"parent", row["parent"]}, {"morceaux", row["morceaux"]}};
  }
  // Gives the playlist_id of each stored row, in the table's order, with null for a set still
  // waiting.
  json marks() const {
    json out = json::array();
    for (const auto& row : cloud.rows(kSets)) out.push_back(row["playlist_id"]);
    return out;
  }
};

// The order of the steps is the point: the playlist is created in the library first, then a PATCH
// writes its ID on the set's row, then a GET reads the mark back. A failure in between leaves a
// playlist without a mark, which the next attempt can find by its creation id, and not a mark
// without a playlist.
TEST(SetsMobile, ASetBecomesOnePlaylistUnderItsCreationIdAndItsRowIsMarked) {
  struct Case {
    std::string name;
    json parent;
    std::string expected_parent;
  };
  // A null parent becomes "root", the parent of playlists at the top of the tree; a folder's ID is
  // kept as it is.
  for (const auto& c : std::vector<Case>{{"top of the tree", nullptr, "root"}, {"in a folder", "20", "20"}}) {
    SCOPED_TRACE(c.name);
    SetCreation t;
    const json row = t.set_row(kSetId, "Set du tel", c.parent, {"3", "1", "4"});
    t.cloud.set_rows(kSets, json::array({row}));
    // The id as the phone may have written it: the filters use its canonical form.
    json waiting = t.waiting_row(row);
    waiting["id"] = "0F8FAD5BD9CB469FA16570867728950E";
    const std::string line = rc::creer(t.call(), t.lib, waiting, t.reception_world());
    EXPECT_EQ(line, "Set du tel · playlist reçue, 3 morceaux.");
    // The lookup uses the canonical id although the waiting set carried another spelling, so it
    // also shows that creer normalises the id before computing the creation id.
    const auto made = playlists_with(t, rc::creation_id(t.lib, kSetId));
    ASSERT_EQ(made.size(), 1U);
    EXPECT_EQ(made[0][1], "Set du tel");
    EXPECT_EQ(made[0][2], c.expected_parent);
    EXPECT_EQ(t.order(made[0][0]), (std::vector<std::string>{"3", "1", "4"}));
    // The mark is the playlist's ID in the library, not its creation UUID.
    EXPECT_EQ(t.marks(), json::array({made[0][0]}));
    const auto requests = t.requests_on(kSets);
    // The PATCH is limited to a row whose playlist_id is still null, so it cannot replace a mark
    // written by someone else. The GET drops that condition, since it must find the row once it is
    // marked.
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0], std::string("PATCH id=eq.") + kSetId + "&bibliotheque=eq." + t.lib + "&playlist_id=is.null");
    EXPECT_EQ(requests[1], std::string("GET id=eq.") + kSetId + "&bibliotheque=eq." + t.lib + "&select=playlist_id");
  }
}

// The 503 arrives after the playlist is written and before the row is marked. The set therefore
// stays in the listing, and the second call must find the existing playlist by its creation id,
// mark the row with its ID and return the usual line.
TEST(SetsMobile, ACreationInterruptedBeforeTheMarkingMakesNoSecondPlaylist) {
  SetCreation t;
  const json row = t.set_row(kSetId, "Set du tel", nullptr, {"1", "2"});
  t.cloud.set_rows(kSets, json::array({row}));
  t.cloud.inject_error(kSets, "PATCH", 503, nullptr);
  EXPECT_THROW(rc::creer(t.call(), t.lib, t.waiting_row(row), t.reception_world()), compte::CompteErreur);
  const auto first = playlists_with(t, rc::creation_id(t.lib, kSetId));
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(t.marks(), json::array({nullptr}));
  ASSERT_EQ(rc::envois(t.call(), t.lib).size(), 1U);  // still waiting

  EXPECT_EQ(rc::creer(t.call(), t.lib, t.waiting_row(row), t.reception_world()),
            "Set du tel · playlist reçue, 2 morceaux.");
  // The whole rows are compared, ID included: the playlist is the one from the first attempt, not
  // a new one under the same UUID.
  EXPECT_EQ(playlists_with(t, rc::creation_id(t.lib, kSetId)), first);
  EXPECT_EQ(t.marks(), json::array({first[0][0]}));
  EXPECT_EQ(rc::envois(t.call(), t.lib), json::array());
}

// The PATCH matches nothing in both cases, because the row is already marked or gone. That alone
// raises no error; the read-back shows it, finding "999" or no row instead of the ID just created.
TEST(SetsMobile, AMarkingTheReadBackDoesNotConfirmAsksForAnotherReception) {
  struct Case {
    std::string name;
    std::function<void(SetCreation&)> other_writer;
  };
  const std::vector<Case> cases = {
      {"row marked by another writer",
       [](SetCreation& t) {
         t.cloud.update_rows(
             kSets, [](const json&) { return true; }, [](json& r) { r["playlist_id"] = "999"; });
       }},
      {"row removed", [](SetCreation& t) { t.cloud.set_rows(kSets, json::array()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetCreation t;
    const json row = t.set_row(kSetId, "Set du tel", nullptr, {"1"});
    t.cloud.set_rows(kSets, json::array({row}));
    // The other writer acts when the PATCH arrives, before it is applied, so the change falls
    // between the creation and the marking.
    t.cloud.before_rest([&t, &c](const testing_support::FakeRequest& r) {
      if (r.method == "PATCH") c.other_writer(t);
    });
    EXPECT_EQ(
        error_of<std::invalid_argument>([&] { rc::creer(t.call(), t.lib, t.waiting_row(row), t.reception_world()); }),
        rc::kMarkUnconfirmed);
    // The refusal does not undo the creation: the playlist stays, and another reception can find
    // it by its creation id.
    EXPECT_EQ(playlists_with(t, rc::creation_id(t.lib, kSetId)).size(), 1U);
  }
}

TEST(SetsMobile, ASetWhoseIdIsNotAUuidIsRefusedBeforeAnyWrite) {
  SetCreation t;
  const json row = t.set_row("pas-un-uuid", "Set du tel", nullptr, {"1"});
  t.cloud.set_rows(kSets, json::array({row}));
  EXPECT_THROW(rc::creer(t.call(), t.lib, t.waiting_row(row), t.reception_world()), std::invalid_argument);
  // No request and an unchanged number of playlists together show that the id is checked before
  // either side is touched. The count has no filter on rb_local_deleted, so a playlist created and
  // then deleted would show too.
  EXPECT_TRUE(t.requests_on(kSets).empty());
  EXPECT_EQ(t.open().scalar("SELECT COUNT(*) FROM djmdPlaylist"), base::sql::Value(std::int64_t{4}));
}

// A name made of spaces is refused by the edit of the playlist tree, and its WriteRefused reaches
// the caller with its own type. No request follows, so the set is not marked.
TEST(SetsMobile, ARefusedTreeEditPassesItsReason) {
  SetCreation t;
  const json row = t.set_row(kSetId, "   ", nullptr, {"1"});
  EXPECT_THROW(rc::creer(t.call(), t.lib, t.waiting_row(row), t.reception_world()), tessera::rbwrite::WriteRefused);
  EXPECT_TRUE(t.requests_on(kSets).empty());
}

}  // namespace
}  // namespace phone_testing
