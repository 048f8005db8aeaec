// The collection upload and its file against the fake cloud service.
#include "tessera/quillmarsh/collection.hpp"

#include "base/sqlite.hpp"
#include "cloud_fixture.hpp"

namespace tessera::quillmarsh::testing {
namespace {

namespace fs = std::filesystem;

// Inserted under the content id, so an id listed twice keeps the later title and artist.
rekordbox::Library library_of(const std::vector<std::tuple<std::string, std::string, std::string>>& tracks) {
  rekordbox::Library lib;
  for (const auto& [id, title, artist] : tracks) lib.tracks.insert_or_assign(id, playlists::Track{id, title, artist});
  return lib;
}

// Base for the upload tests: the matching handler computes its answer from the lines it receives,
// so the expected ids can be read off the titles of the library under test.
struct UploadTest : CloudFixture {
  // Matches by base title: "Song <n>" is catalogue track n; other rows as given.
  json extra_rows = json::array();
  void SetUp() override {
    CloudFixture::SetUp();
    // The handler reads extra_rows when a request arrives, so a test can still set them after
    // SetUp. They go behind the computed rows and can therefore replace a match for the same "i".
    // A title such as "Song 11" gives track_id 11.
    cloud.calculs([this](const json& body) {
      json rows = json::array();
      for (const auto& l : body["donnees"]["lignes"]) {
        const std::string t = l["titre"];
        if (t.rfind("Song ", 0) == 0) rows.push_back({{"i", l["i"]}, {"track_id", std::stoi(t.substr(5))}});
      }
      for (const auto& r : extra_rows) rows.push_back(r);
      return FakeResponse{200, json{{"ok", true}, {"resultat", rows}}.dump()};
    });
    // The count says 2 whatever was sent, which lets a test tell the service's own count from a
    // count of the ids.
    answer_rpc("pub_caisse_remplacer", R"({"n": 2, "tronque": true, "limite": 500})");
  }
};

TEST_F(UploadTest, SendsTitledTracksAndWritesTheCorrespondence) {
  extra_rows = json::parse(R"([{"i": -1, "track_id": 9}, {"i": 5, "track_id": 9}, {"i": "1", "track_id": 9},
      {"track_id": 9}, {"i": 1, "track_id": 0}, {"i": 1, "track_id": -3}, {"i": 1, "track_id": null},
      {"i": 1, "track_id": 12.5}, {"i": 1.0, "track_id": 9}, {"i": 3, "track_id": 44}])");
  const std::string long_artist(1500, 'x');
  const auto lib = library_of({{"10", "Song 11 (Extended Mix)", "Ana"},
                               {"20", " \t ", "Nobody"},
                               {"30", "Song 12", long_artist},
                               {"40", "Unknown tune", ""},
                               {"50", "Song 11", "Café"},
                               {"60", "Song 13", ""}});
  // Something stored before: the to-buy lists go, the other answers stay.
  write_cache("a_acheter:dj@example.com", json::array(), fichier);
  // This key belongs to the answers that do not depend on the collection, so it must survive the
  // upload.
  write_cache("apres:1:", json::object(), fichier);

  // The time comes from the fixture's world. "envoyes" is 2, the service's "n", although four
  // distinct ids were sent.
  const ordered_json resume = synchroniser(*account, lib, fichier, world);
  EXPECT_EQ(resume.dump(),
            R"({"quand":1700000000,"total":5,"reconnus":4,"envoyes":2,"tronque":true,"limite":500})");

  const auto sent = bodies("/functions/v1/calculs");
  ASSERT_EQ(sent.size(), 1u);
  // The version label is split from the title into "remix", the artist of 1500 characters is cut
  // to 1000, and accented letters travel as JSON escapes. A missing artist is sent as an empty
  // text.
  EXPECT_EQ(sent[0],
            R"({"action": "preparer", "operation": "apparier", "donnees": {"lignes": [)"
            R"({"i": 0, "artiste": "Ana", "titre": "Song 11", "remix": "Extended Mix"}, )"
            R"({"i": 1, "artiste": ")" + std::string(1000, 'x') + R"(", "titre": "Song 12", "remix": ""}, )"
            R"({"i": 2, "artiste": "", "titre": "Unknown tune", "remix": ""}, )"
            R"({"i": 3, "artiste": "Caf\u00e9", "titre": "Song 11", "remix": ""}, )"
            R"({"i": 4, "artiste": "", "titre": "Song 13", "remix": ""}]}})");
  // Track 11 matched twice is sent once; the later row for "i" 3 replaced its value.
  EXPECT_EQ(bodies("/rest/v1/rpc/pub_caisse_remplacer"),
            std::vector<std::string>{R"({"p_ids": [11, 12, 44, 13], "p_source": "import"})"});
  // The file holds the returned summary followed by the account's address and the map from content
  // id to catalogue id. Track 40 has no entry because it was not matched.
  EXPECT_EQ(testing_support::read_file(fichier),
            R"({"quand": 1700000000, "total": 5, "reconnus": 4, "envoyes": 2, "tronque": true, "limite": 500, )"
            R"("compte": "dj@example.com", "correspondance": {"10": 11, "30": 12, "50": 44, "60": 13}})");
  EXPECT_FALSE(cached_answer("a_acheter:dj@example.com", fichier));
  EXPECT_TRUE(cached_answer("apres:1:", fichier));
}

TEST_F(UploadTest, BatchesOfFiveThousandLines) {
  std::vector<std::tuple<std::string, std::string, std::string>> tracks;
  // One title has to match, because an upload in which nothing is recognised throws before
  // anything is replaced.
  for (int i = 0; i < 5001; ++i) tracks.emplace_back(std::to_string(i + 1), i == 0 ? "Song 7" : "t", "");
  synchroniser(*account, library_of(tracks), fichier, world);
  const auto sent = bodies("/functions/v1/calculs");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::parse(sent[0])["donnees"]["lignes"].size(), 5000u);
  // Numbering runs on across batches: the single line of the second request is 5000, not 0, so its
  // answer still points at the right track.
  EXPECT_EQ(json::parse(sent[1])["donnees"]["lignes"], json::parse(R"([{"i":5000,"artiste":"","titre":"t","remix":""}])"));

  // Exactly 5000 lines fit in one request. The count goes from 2 to 3, so no empty second batch is
  // sent.
  tracks.pop_back();
  synchroniser(*account, library_of(tracks), fichier, world);
  EXPECT_EQ(bodies("/functions/v1/calculs").size(), 3u);
}

// Both tracks match catalogue id 3. "reconnus" counts the tracks, giving 2, while "envoyes" falls
// back to the number of distinct ids, giving 1. A missing limit is reported as null rather than as
// zero.
TEST_F(UploadTest, ReplacementAnswerWithoutCountsUsesTheDistinctIds) {
  for (const char* answer : {"null", "{}"}) {
    answer_rpc("pub_caisse_remplacer", answer);
    const ordered_json resume = synchroniser(*account, library_of({{"1", "Song 3", ""}, {"2", "Song 3", ""}}), fichier, world);
    EXPECT_EQ(resume["envoyes"], 1) << answer;
    EXPECT_EQ(resume["tronque"], false) << answer;
    EXPECT_TRUE(resume["limite"].is_null()) << answer;
    EXPECT_EQ(resume["reconnus"], 2) << answer;
  }
}

TEST_F(UploadTest, RefusedUploadsKeepThePreviousFileAndStoreNothing) {
  // A successful upload first, so that there is a file to preserve and a call count to compare
  // with.
  synchroniser(*account, library_of({{"1", "Song 3", ""}}), fichier, world);
  const std::string before = testing_support::read_file(fichier);
  const std::size_t replaced = calls("/rest/v1/rpc/pub_caisse_remplacer");

  struct Case {
    std::string answer;  // of the matching function; empty: the library has no titled track
    std::string message;
  };
  // An answer counts as accepted when "ok" is true: null is refused even with a usable row beside
  // it. The service's own error text is passed on unless it is empty, and then the general message
  // takes its place. An accepted answer without rows is reported as nothing recognised.
  const std::vector<Case> cases = {
      {"", std::string(kNoneRecognisedMessage)},
      {R"({"ok": true, "resultat": []})", std::string(kNoneRecognisedMessage)},
      {R"({"ok": false, "erreur": "Service en maintenance."})", "Service en maintenance."},
      {R"({"ok": false, "erreur": ""})", std::string(kCollectionUnreadableMessage)},
      {R"({"ok": null, "resultat": [{"i": 0, "track_id": 3}]})", std::string(kCollectionUnreadableMessage)},
      {R"([1])", std::string(kCollectionUnreadableMessage)},
  };
  for (const auto& c : cases) {
    const std::size_t matched = calls("/functions/v1/calculs");
    // The text is captured by copy, so the handler does not depend on the loop's case. With an
    // empty answer the earlier handler stays in place, since it is not expected to be called.
    if (!c.answer.empty()) cloud.calculs([a = c.answer](const json&) { return FakeResponse{200, a}; });
    const auto lib = c.answer.empty() ? library_of({{"1", "", "A"}, {"2", "  ", "B"}}) : library_of({{"1", "x", ""}});
    EXPECT_EQ(error_of([&] { synchroniser(*account, lib, fichier, world); }), c.message) << c.answer;
    // A library without a usable title is refused before any matching request; the other cases
    // cost one request.
    EXPECT_EQ(calls("/functions/v1/calculs"), matched + (c.answer.empty() ? 0 : 1)) << c.answer;
  }
  // Checked after all the cases: none of them reached the replacement of the collection held by
  // the service.
  EXPECT_EQ(calls("/rest/v1/rpc/pub_caisse_remplacer"), replaced);
  EXPECT_EQ(testing_support::read_file(fichier), before);

  // Signing out comes last because the cases above need a signed-in account to reach the matching
  // function.
  account->deconnecter();
  EXPECT_EQ(error_of([&] {
              synchroniser(*account, library_of({{"1", "x", ""}}), fichier, world);
            }),
            compte::kSignInMessage);
}

// A rename that fails: the write stops after the temporary copy, as a crash would.
struct FailingRename : base::fsutil::FileOps {
  // Just the rename is replaced; the other file operations keep their inherited behaviour, so the
  // temporary copy is really written before this throws.
  void rename(const fs::path&, const fs::path&) override {
    throw std::system_error(std::make_error_code(std::errc::io_error), "rename");
  }
};

TEST_F(UploadTest, AFailedWriteLeavesThePreviousCorrespondenceWhole) {
  synchroniser(*account, library_of({{"1", "Song 3", ""}}), fichier, world);
  const std::string before = testing_support::read_file(fichier);
  // Stored after the first upload, which would have dropped it. It must still be there at the end,
  // which holds if the to-buy lists are forgotten after the file is in place and not before.
  write_cache("a_acheter:dj@example.com", json::array(), fichier);
  FailingRename ops;
  // A copy of the world, so the fixture's own stays usable. It keeps a plain pointer to ops, which
  // therefore has to outlive it.
  World broken = world;
  broken.file_ops = &ops;
  EXPECT_THROW(synchroniser(*account, library_of({{"1", "Song 4", ""}, {"2", "Song 5", ""}}), fichier, broken),
               std::system_error);
  EXPECT_EQ(testing_support::read_file(fichier), before);
  // Reading back gives track 3 for content id 1, not the 4 of the failed upload, and no trace of
  // content id 2.
  EXPECT_EQ(lire(fichier)["correspondance"], (json{{"1", 3}}));
  // The failure also has to clean up: no temporary copy may remain beside the file.
  for (const auto& entry : fs::directory_iterator(fichier.parent_path()))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
  EXPECT_TRUE(cached_answer("a_acheter:dj@example.com", fichier));
}

TEST_F(CloudFixture, ReadersOfTheFile) {
  // A missing file, an empty one and one cut in half all read as an empty object, so callers need
  // no error handling of their own.
  EXPECT_EQ(lire(fichier), json::object());
  testing_support::write_file(fichier, "");
  EXPECT_EQ(lire(fichier), json::object());
  // Content ids 9 and 2 share catalogue id 7, with 9 written first though 2 sorts before it. The
  // text "x" and the fraction 1.5 are not catalogue ids and get no owner.
  const std::string text =
      R"({"quand": 5, "total": 3, "reconnus": 3, "envoyes": 2, "tronque": false, "limite": null, )"
      R"("compte": "dj@example.com", "correspondance": {"9": 7, "2": 7, "4": 8, "5": "x", "6": 1.5}})";
  testing_support::write_file(fichier, text.substr(0, text.size() / 2));
  EXPECT_EQ(lire(fichier), json::object());
  EXPECT_TRUE(possedes(fichier).empty());
  testing_support::write_file(fichier, text);
  EXPECT_EQ(lire(fichier)["correspondance"]["9"], 7);

  // The first content id in file order owns the catalogue id, whatever their sorting.
  EXPECT_EQ(possedes(fichier), (OwnedTracks{{7, "9"}, {8, "4"}}));

  // The summary leaves out the address and the correspondence, which stay in the file.
  const std::string summary = R"({"quand":5,"total":3,"reconnus":3,"envoyes":2,"tronque":false,"limite":null})";
  EXPECT_EQ(etat(fichier).dump(), summary);
  EXPECT_EQ(etat(fichier, account.get()).dump(), summary);
  // Another account must not see this summary. Without an account argument no comparison is made
  // and the summary comes back as before.
  account->deconnecter();
  account->connecter_mot_de_passe("autre@example.com", "pw");
  EXPECT_EQ(etat(fichier, account.get()), ordered_json::object());
  EXPECT_EQ(etat(fichier).dump(), summary);
  // An empty address in the file does not match the signed-in account either, so nothing is shown.
  testing_support::write_file(fichier, R"({"quand": 5, "compte": ""})");
  EXPECT_EQ(etat(fichier, account.get()), ordered_json::object());
}

// Entries that are not objects are dropped, here 3 and "x". A line without an id, or with an id
// nobody owns, gets null, and an existing "possede" is overwritten where it stands, so the member
// order is kept. A null input gives an empty array.
TEST(Marquer, CopiesObjectLinesWithTheDjsTrack) {
  const OwnedTracks poss{{7, "9"}};
  EXPECT_EQ(mark_owned(json(), poss), ordered_json::array());
  const json lignes = json::parse(R"([{"id": 7, "titre": "a"}, 3, "x", {"titre": "b"}, {"id": 8},
      {"id": 7, "possede": "old", "z": 1}])");
  EXPECT_EQ(mark_owned(lignes, poss).dump(),
            R"([{"id":7,"titre":"a","possede":"9"},{"titre":"b","possede":null},{"id":8,"possede":null},)"
            R"({"id":7,"possede":"9","z":1}])");
}

}  // namespace
}  // namespace tessera::quillmarsh::testing
