/*
 * Checks how waiting records are measured, cut into batches and published to a cloud account, and
 * what a local SQLite journal keeps of it. The first tests call the helpers directly on synthetic
 * records; the others use a fixture that signs in to a fake cloud and notes the request bodies it
 * receives. A run analyses the library when the journal lacks the current version, then sends
 * batches and journals the confirmed ones. Tests therefore prepare journal rows, run, then compare
 * the journal, the counter and the bodies.
 */
#include "tessera/fiches_mobiles/publier.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "tessera/compte/compte.hpp"

namespace tessera::fiches_mobiles {
namespace {

using compte::CompteErreur;
using compte::json;
using ordered_json = nlohmann::ordered_json;
using testing_support::FakeCloud;
using testing_support::FakeResponse;
using testing_support::TempDir;

// A record whose measure is exactly `size` bytes.
ordered_json sized(const std::string& cle, std::size_t size) {
  ordered_json record = {{"cle", cle}, {"titre", "T"}, {"artiste", "A"}, {"tags", {{"album", ""}}}};
  // Measured with an empty album, then padded, each ASCII letter adding one byte. With the key "1"
  // the base is 67, so a size of 100 adds 33 letters. A size below the base would wrap around in
  // the unsigned subtraction.
  const std::size_t base = taille(record);
  record["tags"]["album"] = std::string(size - base, 'a');
  return record;
}

// Keys are positions counted from 1, so attente[6] in the tests below is the record with key "7".
std::vector<PendingRecord> records(const std::vector<std::size_t>& sizes) {
  std::vector<PendingRecord> out;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    ordered_json record = sized(std::to_string(i + 1), sizes[i]);
    // Computed before the move below, after which the record no longer holds its members.
    std::string fingerprint = empreinte(record);
    out.emplace_back(std::move(record), std::move(fingerprint));
  }
  return out;
}

TEST(Publication, MeasureIsTheUtf8TextPlusTwo) {
  EXPECT_EQ(taille(ordered_json{{"a", "é"}}), std::string(R"({"a": "é"})").size() + 2);
  // The é takes two bytes in UTF-8: ten characters, 11 bytes, hence a measure of 13.
  EXPECT_EQ(std::string(R"({"a": "é"})").size(), 11u);
  EXPECT_EQ(taille(sized("1", 500)), 500u);
}

TEST(Publication, BatchesHoldAtMost250RecordsAnd1800000Bytes) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> batches;
  };
  // Two records of 900000 reach exactly 1800000 and share a batch; 900000 and 900001 do not. The
  // 251 records of 100 bytes stay far under the byte budget, so only the count limit cuts them. A
  // record larger than the whole budget still gets a batch, alone.
  const std::vector<Case> cases = {
      {"251 small records", std::vector<std::size_t>(251, 100), {250, 1}},
      {"a huge record goes alone", {1800001, 100}, {1, 1}},
      {"a huge record after a small one", {100, 2000000, 100}, {1, 1, 1}},
      {"exactly the budget", {900000, 900000}, {2}},
      {"one byte over the budget", {900000, 900000, 1000}, {2, 1}},
      {"one byte short", {900000, 900001}, {1, 1}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PendingRecord> attente = records(c.sizes);
    std::vector<std::size_t> batches;
    // Advances by what lot returns, so the loop ends only if each batch holds at least one record.
    for (std::size_t debut = 0; debut < attente.size();) {
      batches.push_back(lot(attente, debut));
      debut += batches.back();
    }
    EXPECT_EQ(batches, c.batches);
  }
}

TEST(Publication, VersionIsTheFingerprintOfTheSortedRows) {
  // Given out of order on purpose: the expected text has the rows sorted, each made of the key's
  // three parts followed by its revision.
  const Revisions revisions = {{{"playlists_rekordbox", "b", 0}, 3}, {{"index_collections_rekordbox", "a", 12}, 1}};
  EXPECT_EQ(version(revisions), empreinte(ordered_json::parse(
                                    R"([["index_collections_rekordbox","a",12,1],["playlists_rekordbox","b",0,3]])")));
  Revisions moved = revisions;
  moved[{"playlists_rekordbox", "b", 0}] = 4;
  EXPECT_NE(version(moved), version(revisions));
}

struct CloudFixture : ::testing::Test {
  testing_support::TestCertificateAuthority authority;
  FakeCloud cloud{authority};
  TempDir dir;
  std::unique_ptr<compte::Compte> account;
  // Declared after dir, which holds its file: the directory exists before the database opens and
  // outlives it.
  base::sql::Database journal = base::sql::Database::open((dir / "collection-mobile.sqlite3").string());
  const std::string lib = std::string(64, 'b');
  const Revisions revisions = {{{"index_collections_rekordbox", lib, 0}, 2}};
  // Running total that publier adds to across calls; a test that loops over cases has to reset it
  // itself.
  std::int64_t records_sent = 0;
  std::vector<ordered_json> events;
  Progress progress = [this](const ordered_json& e) { events.push_back(e); };

  // Held by the default handlers while they append to the two vectors. The answer callback runs
  // with it held, so a callback that locked it again would deadlock.
  std::mutex lock;
  std::vector<json> analyses;
  std::vector<json> batches;
  // The records call's answer for call n (from 1) and its body; by default the batch's size.
  std::function<FakeResponse(std::size_t, const json&)> answer;

  // The order matters: the certificate file is written before a request needs it, the user exists
  // before the sign-in, and the journal is initialised before tests insert rows. The http callback
  // copies settings because it is still called after this method returns.
  void SetUp() override {
    authority.write_pem(dir / "ca.pem");
    const compte::CloudSettings settings{cloud.base_url(), cloud.apikey(), dir / "ca.pem", 5};
    cloud.add_user("dj@example.com", "secret", "u-1");
    compte::CompteOptions options;
    options.trousseau = std::make_shared<compte::MemoryTrousseau>();
    options.http = [settings](const std::string& method, const std::string& path,
                              const std::optional<compte::ordered_json>& body, const std::optional<std::string>& jeton) {
      return compte::http_request(settings, method, path, body, jeton);
    };
    options.appareil_id = std::string(64, 'd');
    account = std::make_unique<compte::Compte>(options);
    account->connecter_mot_de_passe("dj@example.com", "secret");
    initialiser(journal);
    cloud.rpc("pub_analyser_collection_rekordbox", [this](const json& body) {
      std::lock_guard guard(lock);
      analyses.push_back(body);
      return FakeResponse{200, R"({"total": 3})"};
    });
    // The body is stored before the answer is chosen, so call numbers start at 1 and a refused
    // batch is counted too. The default reply, the number of records received, is what confirms a
    // batch.
    cloud.rpc("pub_tags_prives_rekordbox", [this](const json& body) {
      std::lock_guard guard(lock);
      batches.push_back(body);
      if (answer) return answer(batches.size(), body);
      return FakeResponse{200, std::to_string(body["p_pistes"].size())};
    });
  }

  Appeler appeler() {
    return [this](const std::string& method, const std::string& path, const std::optional<compte::ordered_json>& body) {
      return account->appeler(method, path, body);
    };
  }
  void run(const std::vector<PendingRecord>& attente, const std::vector<std::string>& retirees = {},
           bool with_progress = true) {
    publier(journal, appeler(), lib, revisions, attente, retirees, records_sent, with_progress ? progress : Progress{});
  }
  // Holds no value when the library has no stored analysis, which is how tests see that one was
  // forgotten.
  std::optional<base::sql::Value> analysed() {
    return journal.scalar("SELECT empreinte FROM collection_analysee WHERE bibliotheque=?", {lib});
  }
  std::int64_t sent() {
    return std::get<std::int64_t>(*journal.scalar("SELECT count(*) FROM fiches_envoyees WHERE bibliotheque=?", {lib}));
  }
  // Returns "(rien)" when nothing was thrown, so a single string comparison covers both success
  // and failure.
  std::string message_of(const std::function<void()>& action) {
    try {
      action();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(rien)";
  }
};

TEST_F(CloudFixture, FirstRunAnalysesThenSendsEveryBatchAndASecondSendsNothing) {
  // A row for a key since retired: the new analysis must remove it, which leaves 251 rows below
  // and not 252.
  journal.run("INSERT INTO fiches_envoyees VALUES (?,?,?)", {lib, std::string("parti"), std::string("e")});
  const std::vector<PendingRecord> attente = records(std::vector<std::size_t>(251, 120));
  run(attente, {"parti"});

  ASSERT_EQ(analyses.size(), 1u);
  EXPECT_EQ(analyses[0], (json{{"p_bibliotheque", lib}}));
  EXPECT_EQ(analysed(), base::sql::Value(version(revisions)));
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0]["p_pistes"].size(), 250u);
  EXPECT_EQ(batches[1]["p_pistes"].size(), 1u);
  EXPECT_EQ(batches[1]["p_pistes"][0], json(attente[250].first));
  // The body's members in their order, the records unchanged, fingerprints not sent.
  const auto& request = cloud.server().requests();
  std::string last_body;
  // Keeps the last matching request, the second batch. The raw text is needed because comparing
  // parsed json ignores the order of members.
  for (const auto& r : request)
    if (r.path == kTagsPath) last_body = r.body;
  EXPECT_EQ(last_body.rfind("{\"p_bibliotheque\": \"" + lib + "\", \"p_pistes\": [{\"cle\": \"251\"", 0), 0u);
  EXPECT_EQ(records_sent, 251);
  EXPECT_EQ(sent(), 251);
  EXPECT_EQ(journal.scalar("SELECT empreinte FROM fiches_envoyees WHERE bibliotheque=? AND cle='7'", {lib}),
            base::sql::Value(attente[6].second));
  EXPECT_EQ(journal.scalar("SELECT count(*) FROM fiches_envoyees WHERE cle='parti'"), base::sql::Value(std::int64_t{0}));
  std::vector<std::string> seen;
  for (const auto& e : events) seen.push_back(e.dump());
  // Progress is reported before each batch, so the counts are 0 and 250, and no event announces
  // 251.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"({"phase":"envoi","fait":0,"total":0,"nom":"Analyse des fiches de la collection"})",
                      R"({"phase":"envoi","fait":0,"total":251,"nom":"Tags des fiches privées"})",
                      R"({"phase":"envoi","fait":250,"total":251,"nom":"Tags des fiches privées"})"}));

  // Unchanged version, nothing waiting: no call, no event, nothing written.
  events.clear();
  run({}, {"encore"});
  EXPECT_EQ(analyses.size(), 1u);
  EXPECT_EQ(batches.size(), 2u);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(records_sent, 251);
}

TEST_F(CloudFixture, RetiredKeysStayUntilANewAnalysis) {
  // The stored version already matches the revisions, so no analysis runs and the retired key
  // keeps its row.
  journal.run("INSERT INTO collection_analysee VALUES (?,?)", {lib, version(revisions)});
  journal.run("INSERT INTO fiches_envoyees VALUES (?,?,?)", {lib, std::string("parti"), std::string("e")});
  run({}, {"parti"}, false);
  EXPECT_TRUE(analyses.empty());
  EXPECT_EQ(sent(), 1);
}

TEST_F(CloudFixture, AnalysisAnswerMustBeAnObjectWithTotal) {
  struct Case {
    std::string body;
    bool accepted;
  };
  // The member total must be present, but its value is not checked: null passes.
  for (const Case& c : {Case{"", false}, Case{"[]", false}, Case{R"({"autre": 1})", false}, Case{R"({"total": null})", true}}) {
    SCOPED_TRACE(c.body);
    // Without a stored version, each case has to analyse again.
    journal.exec("DELETE FROM collection_analysee");
    cloud.rpc("pub_analyser_collection_rekordbox", [&](const json&) { return FakeResponse{200, c.body}; });
    const std::string message = message_of([&] { run(records({100})); });
    if (c.accepted) {
      EXPECT_EQ(message, "(rien)");
      EXPECT_EQ(analysed(), base::sql::Value(version(revisions)));
    } else {
      EXPECT_EQ(message, kAnalysisRestartMessage);
      EXPECT_EQ(analysed(), std::nullopt);
    }
  }
  EXPECT_EQ(batches.size(), 1u);  // only after the accepted analysis
}

TEST_F(CloudFixture, OnlyAnIntegerEqualToTheBatchSizeConfirmsIt) {
  // For a batch of two, 2.0 and "2" fail by type and 3 by value; nothing is journaled or counted
  // without a valid receipt.
  for (const std::string body : {"true", "2.0", "\"2\"", "3", "{}"}) {
    SCOPED_TRACE(body);
    answer = [&](std::size_t, const json&) { return FakeResponse{200, body}; };
    EXPECT_EQ(message_of([&] { run(records({100, 100})); }), kReceiptMessage);
    EXPECT_EQ(sent(), 0);
    EXPECT_EQ(records_sent, 0);
  }
}

TEST_F(CloudFixture, VoidingCodeOnTheThirdBatchKeepsTwoAndForgetsTheAnalysis) {
  struct Case {
    std::string code;
    bool forgets;
  };
  // The first two codes make the journal drop its analysis; 23505 leaves it in place. Either way
  // the error reaches the caller and the confirmed batches stay journaled.
  for (const Case& c : {Case{"40001", true}, Case{"P0002", true}, Case{"23505", false}}) {
    SCOPED_TRACE(c.code);
    journal.exec("DELETE FROM fiches_envoyees; DELETE FROM collection_analysee");
    records_sent = 0;
    {
      // Cleared so that n == 3 below means the third batch of this case.
      std::lock_guard guard(lock);
      batches.clear();
    }
    answer = [&](std::size_t n, const json& body) {
      if (n == 3) return FakeResponse{409, R"({"code": ")" + c.code + R"(", "message": "conflit"})"};
      return FakeResponse{200, std::to_string(body["p_pistes"].size())};
    };
    // Four batches of one record each, every record past half the budget.
    const std::vector<PendingRecord> attente = records({1000000, 1000000, 1000000, 1000000});
    try {
      run(attente);
      ADD_FAILURE() << "no error";
    } catch (const CompteErreur& e) {
      EXPECT_EQ(e.pg_code, c.code);
      EXPECT_EQ(e.http_status, 409);
    }
    // The refused batch was received and so counts here; the fourth is never sent.
    EXPECT_EQ(batches.size(), 3u);
    EXPECT_EQ(sent(), 2);
    EXPECT_EQ(records_sent, 2);
    EXPECT_EQ(analysed().has_value(), !c.forgets);
  }
  // The next run analyses again before it sends the rest.
  answer = nullptr;
  const std::size_t before = analyses.size();
  // The last case, 23505, kept its analysis, so the row is deleted by hand to force a new one.
  journal.exec("DELETE FROM collection_analysee");
  run(records({100}));
  EXPECT_EQ(analyses.size(), before + 1);
}

TEST_F(CloudFixture, MissingProcedureReachesTheCallerWithItsCode) {
  cloud.rpc("pub_tags_prives_rekordbox", [](const json&) {
    return FakeResponse{404, R"({"code": "PGRST202", "message": "Could not find the function"})"};
  });
  try {
    run(records({100}), {}, false);
    ADD_FAILURE() << "no error";
  } catch (const CompteErreur& e) {
    EXPECT_EQ(e.pg_code, "PGRST202");
  }
  // The analysis is journaled before the first batch goes out, so a failed send does not undo it.
  EXPECT_EQ(analysed(), base::sql::Value(version(revisions)));
  EXPECT_EQ(sent(), 0);
}

}  // namespace
}  // namespace tessera::fiches_mobiles
