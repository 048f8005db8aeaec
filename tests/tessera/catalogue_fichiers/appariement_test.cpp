/*
 * Checks the matching of tracklist lines against an online catalogue, with a local fake server in
 * place of the real one. `apparier` sends the lines through a signed-in account, and the tests
 * compare both the request body and the way the answer is mapped back to the lines. A test signs
 * in, puts the answer in `next` and only then calls `apparier`. The conversion of JSON values to
 * text is covered first.
 */
#include "tessera/catalogue_fichiers/appariement.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "tessera/compte/compte.hpp"

namespace tessera::catalogue_fichiers {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

TEST(Truthy, PythonFalseValues) {
  for (const json& v : {json(), json(false), json(0), json(0.0), json(""), json::array(), json::object()}) {
    EXPECT_FALSE(truthy(v)) << v.dump();
    EXPECT_EQ(value_text(v), "") << v.dump();
  }
  // Text follows Python's spelling: a capital in "True", and ", " between array items where
  // `dump()` would write only a comma.
  EXPECT_EQ(value_text(json(true)), "True");
  EXPECT_EQ(value_text(json(12)), "12");
  EXPECT_EQ(value_text(json(1.5)), "1.5");
  EXPECT_EQ(value_text(json::parse(R"(["a", 1])")), R"(["a", 1])");
  EXPECT_EQ(value_text(json("é")), "é");
}

struct MatchingFixture : ::testing::Test {
  // Has to stay above `cloud`: members are built in declaration order, and `cloud` receives it in
  // its initializer.
  testing_support::TestCertificateAuthority authority;
  testing_support::FakeCloud cloud{authority};
  testing_support::TempDir dir;
  std::unique_ptr<compte::Compte> account;
  json next;

  void SetUp() override {
    authority.write_pem(dir / "ca.pem");
    compte::CloudSettings settings{cloud.base_url(), cloud.apikey(), dir / "ca.pem", 2};
    cloud.add_user("dj@example.com", "pw", "u-1");
    compte::CompteOptions options;
    options.trousseau = std::make_shared<compte::MemoryTrousseau>();
    // `settings` is captured by value because it is local to `SetUp`, while the account calls this
    // function later.
    options.http = [settings](const std::string& m, const std::string& p, const std::optional<ordered_json>& b,
                              const std::optional<std::string>& j) { return compte::http_request(settings, m, p, b, j); };
    options.appareil_id = std::string(64, 'a');
    account = std::make_unique<compte::Compte>(options);
    // `next` is read at each request, so a test can change the answer between two calls. The
    // status is 200 throughout: a failure is told by the body alone.
    cloud.calculs([this](const json&) { return testing_support::FakeResponse{200, next.dump()}; });
  }
  std::string error_of(const std::vector<TracklistTrack>& lignes) {
    try {
      apparier(lignes, *account);
    } catch (const compte::CompteErreur& e) {
      EXPECT_FALSE(e.http_status.has_value());
      return e.what();
    }
    return "<none>";
  }
  std::size_t calls() {
    std::size_t n = 0;
    for (const auto& r : cloud.server().requests()) n += r.path == "/functions/v1/calculs" ? 1u : 0u;
    return n;
  }
};

TEST_F(MatchingFixture, SignedOutSendsNothing) {
  EXPECT_EQ(error_of({{"A", "B", ""}}), "Connecte-toi à ton compte Quillmarsh.");
  EXPECT_EQ(calls(), 0u);
}

TEST_F(MatchingFixture, LinesAndAnswerMapping) {
  account->connecter_mot_de_passe("dj@example.com", "pw");
  next = {{"ok", true},
          {"resultat",
           {{{"i", 2}, {"track_id", 30}}, {{"i", 0}, {"track_id", 10}}, {{"i", 1}, {"track_id", nullptr}},
            {{"i", 0}, {"track_id", 11}}, {{"i", 3}, {"track_id", ""}}, {{"track_id", 99}}, {{"i", 40}, {"track_id", 5}}}}};
  // Cut to 1000 characters both in the request and in the returned track.
  const std::string long_remix(1200, 'r');
  const auto out = apparier({{"A", "One", ""}, {"", "", ""}, {"Ç", "Three", long_remix}, {"D", "Four", ""}}, *account);
  ASSERT_EQ(out.morceaux.size(), 2u);
  EXPECT_EQ(out.morceaux[0].id, "11");
  EXPECT_EQ(out.morceaux[0].track, (TracklistTrack{"A", "One", ""}));
  EXPECT_EQ(out.morceaux[1].id, "30");
  EXPECT_EQ(out.morceaux[1].track, (TracklistTrack{"Ç", "Three", std::string(1000, 'r')}));
  EXPECT_EQ(out.absents, 2);
  const std::string sent = cloud.server().requests().back().body;
  EXPECT_EQ(json::parse(sent),
            json::parse(R"({"action": "preparer", "operation": "apparier", "donnees": {"lignes": [
      {"artiste": "A", "titre": "One", "remix": "", "i": 0}, {"artiste": "", "titre": "", "remix": "", "i": 1},
      {"artiste": "Ç", "titre": "Three", "remix": ")" + std::string(1000, 'r') + R"(", "i": 2},
      {"artiste": "D", "titre": "Four", "remix": "", "i": 3}]}})"));
  // Parsing ignores key order and spacing, so the raw start is compared too, to hold both in
  // place.
  EXPECT_TRUE(sent.starts_with(R"({"action": "preparer", "operation": "apparier", "donnees": {"lignes": [{"artiste": "A", "titre": "One", "remix": "", "i": 0})"));
}

TEST_F(MatchingFixture, FailedRecognition) {
  account->connecter_mot_de_passe("dj@example.com", "pw");
  struct Case {
    json answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {json::object(), "La reconnaissance a échoué."},
      {json(), "La reconnaissance a échoué."},
      {{{"ok", false}, {"erreur", "Catalogue en maintenance."}}, "Catalogue en maintenance."},
      {{{"ok", 0}, {"erreur", ""}}, "La reconnaissance a échoué."},
  };
  for (const auto& c : cases) {
    next = c.answer;
    EXPECT_EQ(error_of({{"A", "B", ""}}), c.message) << c.answer.dump();
  }
  // Success without `resultat` is not an error: the one line sent is simply absent.
  next = {{"ok", true}};
  const auto out = apparier({{"A", "B", ""}}, *account);
  EXPECT_TRUE(out.morceaux.empty());
  EXPECT_EQ(out.absents, 1);
}

}  // namespace
}  // namespace tessera::catalogue_fichiers
