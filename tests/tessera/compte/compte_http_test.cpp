#include "tessera/compte/compte_http.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace tessera::compte {
namespace {

using testing_support::FakeCloud;
using testing_support::FakeResponse;
using testing_support::TempDir;
using testing_support::TestCertificateAuthority;

// The authority is declared before the cloud because members are built in declaration order and
// the cloud takes the authority in its initializer. Each test gets its own cloud, directory and
// settings, so changing one of them does not leak into the next test.
struct CloudFixture : ::testing::Test {
  TestCertificateAuthority authority;
  FakeCloud cloud{authority};
  TempDir dir;
  CloudSettings settings;

  void SetUp() override {
    // The client reads its authority from a path, so the certificate has to be on disk before the
    // first request.
    authority.write_pem(dir / "ca.pem");
    settings.supabase_url = cloud.base_url();
    settings.publishable_key = cloud.apikey();
    settings.ca_file = dir / "ca.pem";
    settings.timeout_seconds = 2;
  }

  // Returns a copy of the newest recorded request. An ASSERT cannot be used in a function that
  // returns a value, so an empty list is reported with EXPECT and a default request is returned
  // instead of calling back() on nothing.
  testing_support::FakeRequest last() {
    const auto all = cloud.server().requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? testing_support::FakeRequest{} : all.back();
  }
};

TEST_F(CloudFixture, HeadersWithAndWithoutToken) {
  cloud.set_rows("morceaux", json::array());
  struct Case {
    std::optional<std::string> jeton;
    bool authorization;
  };
  // An empty token counts as no token: the header must be absent, not sent as a bare "Bearer ".
  for (const Case& c : {Case{std::nullopt, false}, Case{std::string(), false}, Case{std::string("at-x"), true}}) {
    SCOPED_TRACE(c.jeton.value_or("<none>"));
    try {
      http_request(settings, "GET", "/rest/v1/morceaux", std::nullopt, c.jeton);
    } catch (const CompteErreur&) {
      // The fake refuses the unknown token; what was sent is what counts here.
    }
    const auto r = last();
    EXPECT_EQ(r.header("apikey"), cloud.apikey());
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.has_header("Authorization"), c.authorization);
    if (c.authorization) {
      EXPECT_EQ(r.header("Authorization"), "Bearer at-x");
    }
    // The publishable key travels in its own apikey header and must not be reused as a bearer
    // token, even when the caller is signed out.
    EXPECT_NE(r.header("Authorization"), "Bearer " + cloud.apikey());
  }
}

TEST_F(CloudFixture, BodiesAreSentAsAsciiJsonOrNotAtAll) {
  cloud.server().route("/functions/v1/echo", [](const testing_support::FakeRequest&) {
    return FakeResponse{200, "{}"};
  });
  struct Case {
    std::optional<ordered_json> body;
    std::string sent;
  };
  ordered_json accented;
  accented["nom"] = "Café Été";
  accented["n"] = 2;
  // An empty object and no body are different requests: the first sends the two characters {}, the
  // second sends nothing.
  const Case cases[] = {
      {ordered_json::object(), "{}"},
      {std::nullopt, ""},
      {accented, "{\"nom\": \"Caf\\u00e9 \\u00c9t\\u00e9\", \"n\": 2}"},
  };
  for (const Case& c : cases) {
    http_request(settings, "POST", "/functions/v1/echo", c.body, std::nullopt);
    const auto r = last();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, c.sent);
  }
}

TEST_F(CloudFixture, SuccessAnswersAreDecoded) {
  struct Case {
    int status;
    std::string body;
    json expected;
  };
  // An empty answer reads as {} for 200 as well as 204, so callers always have a JSON value to
  // look at. A literal null stays null and is not turned into {}.
  const Case cases[] = {
      {204, "", json::object()},  {200, "", json::object()},
      {200, "[]", json::array()}, {200, "[{\"id\": 1}]", json::array({json{{"id", 1}}})},
      {201, "7", json(7)},        {200, "null", json(nullptr)},
  };
  for (const Case& c : cases) {
    cloud.server().answer("/rest/v1/rpc/x", c.body, c.status);
    EXPECT_EQ(http_request(settings, "POST", "/rest/v1/rpc/x", ordered_json::object(), "t"), c.expected) << c.body;
  }
  // A success status with a body that is not JSON surfaces as the parser's own exception, so a
  // handler for CompteErreur alone does not cover it.
  cloud.server().answer("/rest/v1/rpc/x", "<html>", 200, "text/html");
  EXPECT_THROW(http_request(settings, "POST", "/rest/v1/rpc/x"), json::parse_error);
}

TEST_F(CloudFixture, AnAnswerPastTheCapIsRefusedNotHeld) {
  settings.max_answer_bytes = 1000;
  // One bracket, 997 spaces and the two characters "1]" make exactly 1000 bytes, which is still
  // accepted: the cap is inclusive. One more space below crosses it.
  cloud.server().answer("/rest/v1/rpc/x", "[" + std::string(997, ' ') + "1]", 200);  // 1000 bytes
  EXPECT_EQ(http_request(settings, "POST", "/rest/v1/rpc/x"), json::array({1}));
  cloud.server().answer("/rest/v1/rpc/x", "[" + std::string(998, ' ') + "1]", 200);  // 1001 bytes
  // HorsLigne is caught first so that an offline error cannot slip into the wider handler; an
  // oversized answer came from a reachable service and must not look like a lost connection.
  try {
    http_request(settings, "POST", "/rest/v1/rpc/x");
    ADD_FAILURE() << "an answer of 1001 bytes past a cap of 1000 was taken";
  } catch (const HorsLigne&) {
    ADD_FAILURE() << "refused as offline";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "réponse du service trop volumineuse");
  }
}

TEST_F(CloudFixture, ErrorAnswersCarryMessageStatusAndCode) {
  struct Case {
    int status;
    std::string body;
    std::string message;
    std::optional<std::string> pg_code;
  };
  // The words in the body are weighed before the status: a 429 that mentions OTP gives the code
  // message, while a 429 without such a word gives the rate message. A 401 or 403 without a
  // telling word means the session. A "code" member is carried as text, so the number 400 becomes
  // "400", and a body that is not JSON still yields an ordinary error with its status.
  const Case cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"Invalid login credentials"})", std::string(kCodeMessage),
       std::nullopt},
      {401, R"({"msg":"Token has expired"})", std::string(kCodeMessage), std::nullopt},
      {401, R"({"message":"nope"})", std::string(kSessionMessage), std::nullopt},
      {403, "{}", std::string(kSessionMessage), std::nullopt},
      {429, R"({"message":"slow down"})", std::string(kRateMessage), std::nullopt},
      {429, R"({"msg":"OTP wrong"})", std::string(kCodeMessage), std::nullopt},
      {400, R"({"message":"link generated"})", std::string(kRateMessage), std::nullopt},
      {409, R"({"code":"23505","message":"duplicate key value"})", std::string(kServerMessage), "23505"},
      {502, "<html><body>Bad gateway</body></html>", std::string(kServerMessage), std::nullopt},
      {500, "", std::string(kServerMessage), std::nullopt},
      {400, R"({"error":"expired","code":400})", std::string(kServerMessage), "400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    cloud.server().answer("/rest/v1/rpc/x", c.body, c.status);
    // HorsLigne is also a CompteErreur, so its handler has to stand before the general one.
    try {
      http_request(settings, "POST", "/rest/v1/rpc/x", ordered_json::object(), "t");
      ADD_FAILURE() << "no error";
    } catch (const HorsLigne&) {
      ADD_FAILURE() << "offline";
    } catch (const CompteErreur& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.http_status, c.status);
      EXPECT_EQ(e.pg_code, c.pg_code);
    }
  }
}

TEST(RefusalMessage, FalsyMembersCountAsEmpty) {
  // A true boolean reads "True", which holds none of the words; zero and false read empty.
  EXPECT_EQ(refusal_message(400, json{{"msg", false}, {"message", 0}, {"error_code", nullptr}}),
            std::string(kServerMessage));
  // The match ignores case, and error_code is one of the members searched.
  EXPECT_EQ(refusal_message(400, json{{"error_code", "OTP_EXPIRED"}}), std::string(kCodeMessage));
  // A body that is not an object is not searched, even though it holds "expired"; the 401 alone
  // decides.
  EXPECT_EQ(refusal_message(401, json::array({"expired"})), std::string(kSessionMessage));
  // The "error" and "code" members are not searched for words, so "invalid" there leaves the
  // general server message.
  EXPECT_EQ(refusal_message(500, json{{"error", "invalid"}, {"code", "invalid"}}), std::string(kServerMessage));
}

// Being offline means there was no answer to describe, so the error must carry neither a status
// nor a service code.
void expect_offline(const CloudSettings& settings) {
  try {
    http_request(settings, "GET", "/rest/v1/morceaux");
    ADD_FAILURE() << "no error";
  } catch (const HorsLigne& e) {
    EXPECT_EQ(e.what(), std::string(kOfflineMessage));
    EXPECT_FALSE(e.http_status.has_value());
    EXPECT_FALSE(e.pg_code.has_value());
  }
}

TEST_F(CloudFixture, UnreachableServiceIsOffline) {
  TestCertificateAuthority other("Another CA");
  other.write_pem(dir / "other.pem");
  testing_support::SilentServer silent;

  // The service is up here, but its certificate does not chain to this authority. A failed
  // certificate check is reported as offline like any other failed connection.
  CloudSettings wrong_ca = settings;
  wrong_ca.ca_file = dir / "other.pem";
  expect_offline(wrong_ca);

  CloudSettings quiet = settings;
  quiet.supabase_url = silent.base_url();
  // One second bounds the wait, since this case ends by running out of time.
  quiet.timeout_seconds = 1;
  expect_offline(quiet);

  CloudSettings refused = settings;
  refused.supabase_url = testing_support::refused_url();
  expect_offline(refused);

  // A name with an empty label: its lookup fails on this machine, no query leaves it.
  CloudSettings unresolved = settings;
  unresolved.supabase_url = "https://nowhere..invalid";
  expect_offline(unresolved);

  // Counted after the earlier cases so that the comparison below covers only the two incomplete
  // settings.
  const std::size_t before = cloud.server().total();
  CloudSettings unset = settings;
  unset.supabase_url.clear();
  expect_offline(unset);
  // The address is still good here, so the missing CA path alone has to stop the call.
  CloudSettings no_ca = settings;
  no_ca.ca_file.clear();
  expect_offline(no_ca);
  EXPECT_EQ(cloud.server().total(), before);  // nothing was sent without an address or a CA
}

// The trailing slash of the address is dropped, because request paths begin with a slash and would
// otherwise produce a double one. No variable sets the timeout, so 15 is the default.
TEST(CloudSettingsTest, ReadFromTheEnvironment) {
  testing_support::ScopedEnv url("SUPABASE_URL", "https://example.supabase.co/");
  testing_support::ScopedEnv key("CLE_PUBLIABLE", "sb_publishable_abc");
  testing_support::ScopedEnv ca("QUILLMARSH_CLOUD_CA_FILE", "/tmp/ca.pem");
  const CloudSettings s = cloud_settings();
  EXPECT_EQ(s.supabase_url, "https://example.supabase.co");
  EXPECT_EQ(s.publishable_key, "sb_publishable_abc");
  EXPECT_EQ(s.ca_file, "/tmp/ca.pem");
  EXPECT_EQ(s.timeout_seconds, 15);
}

// The digest is 64 lowercase hexadecimal digits and must not change between calls on one machine.
// The World argument replaces the machine-id path, host name and architecture, so the result does
// not depend on where the test runs.
TEST(Appareil, StableDigestOfTheMachineOrTheHostAndArchitecture) {
  TempDir dir;
  testing_support::write_file(dir / "machine-id", "0123456789abcdef0123456789abcdef\n");
  World world;
  world.machine_id = dir / "machine-id";
  world.hostname = [] { return std::string("studio"); };
  world.arch = [] { return std::string("x86_64"); };
  const std::string a = appareil(world);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(appareil(world), a);
  EXPECT_EQ(device_label().size(), 18u);
  EXPECT_EQ(device_label().back(), '|');

  World no_id = world;
  no_id.machine_id = dir / "absent";
  const std::string fallback = appareil(no_id);
  EXPECT_NE(fallback, a);
  // Without a machine id the host name enters the digest, so renaming such a machine changes its
  // identity.
  World other_host = no_id;
  other_host.hostname = [] { return std::string("club"); };
  EXPECT_NE(appareil(other_host), fallback);
  // A file holding only a newline counts as no id. Digesting the empty text would give the same
  // identity to all machines with such a file.
  testing_support::write_file(dir / "empty-id", "\n");
  World empty_id = world;
  empty_id.machine_id = dir / "empty-id";
  EXPECT_EQ(appareil(empty_id), fallback);
}

TEST_F(CloudFixture, FakeCloudTablesFilterPageAndGuard) {
  cloud.set_rows("crates", json::array({json{{"id", 1}, {"revision", 3}, {"owner", nullptr}},
                                        json{{"id", 2}, {"revision", 5}, {"owner", "u1"}},
                                        json{{"id", 3}, {"revision", 7}, {"owner", "u1"}}}));
  cloud.add_user("dj@example.com", "pw", "u1");
  const json session = http_request(settings, "POST", "/auth/v1/token?grant_type=password",
                                    ordered_json{{"email", "dj@example.com"}, {"password", "pw"}}, std::nullopt);
  const std::string token = session["access_token"];
  struct Case {
    std::string query;
    std::vector<int> ids;
  };
  // Paging applies after ordering: with three rows, ascending order and an offset of 2, only id 3
  // is left although the limit is 2.
  const Case cases[] = {
      {"owner=eq.u1", {2, 3}},
      {"revision=gt.4", {2, 3}},
      {"owner=is.null", {1}},
      {"order=id.desc&limit=2", {3, 2}},
      {"order=id.asc&limit=2&offset=2", {3}},
  };
  for (const Case& c : cases) {
    const json rows = http_request(settings, "GET", "/rest/v1/crates?" + c.query, std::nullopt, token);
    std::vector<int> ids;
    for (const auto& row : rows) ids.push_back(row["id"].get<int>());
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  // The revision guard: an update against a stale revision changes nothing.
  const json stale =
      http_request(settings, "PATCH", "/rest/v1/crates?id=eq.2&revision=eq.4", ordered_json{{"revision", 6}}, token);
  // Row 2 holds revision 5, so the filter on 4 matches nothing. The call still succeeds and reads
  // as {}, which means a lost update does not raise an error by itself.
  EXPECT_EQ(stale, json::object());
  EXPECT_EQ(cloud.rows("crates")[1]["revision"], 5);
  http_request(settings, "PATCH", "/rest/v1/crates?id=eq.2&revision=eq.5", ordered_json{{"revision", 6}}, token);
  EXPECT_EQ(cloud.rows("crates")[1]["revision"], 6);
  EXPECT_THROW(http_request(settings, "GET", "/rest/v1/crates", std::nullopt, std::string("stale")), CompteErreur);
}

TEST_F(CloudFixture, FakeCloudFunctionsProceduresAndStorage) {
  cloud.add_user("dj@example.com", "pw", "u1");
  const json session = http_request(settings, "POST", "/auth/v1/token?grant_type=password",
                                    ordered_json{{"email", "dj@example.com"}, {"password", "pw"}}, std::nullopt);
  const std::string token = session["access_token"];
  // The handler returns the action it was given, which shows that the body arrived as parsed JSON.
  cloud.calculs([](const json& body) {
    return FakeResponse{200, json{{"action", body["action"]}, {"ok", true}}.dump()};
  });
  cloud.rpc("pub_apres", [](const json& body) { return FakeResponse{200, json::array({body["p_id"]}).dump()}; });
  cloud.put_object("mac/maj/manifeste.json", R"({"manifeste":"{}"})");
  ordered_json calcul;
  calcul["action"] = "styles";
  EXPECT_EQ(http_request(settings, "POST", "/functions/v1/calculs", calcul, token),
            (json{{"action", "styles"}, {"ok", true}}));
  EXPECT_EQ(http_request(settings, "POST", "/rest/v1/rpc/pub_apres", ordered_json{{"p_id", 7}}, token),
            json::array({7}));
  // A public object is read without a token.
  EXPECT_EQ(http_request(settings, "GET", "/storage/v1/object/public/mac/maj/manifeste.json"),
            (json{{"manifeste", "{}"}}));
  // Signed-in endpoints refuse a call without the user's token, and any call without the key.
  for (const char* path : {"/functions/v1/calculs", "/rest/v1/rpc/pub_apres"}) {
    try {
      http_request(settings, "POST", path, ordered_json::object(), std::nullopt);
      ADD_FAILURE() << path;
    } catch (const CompteErreur& e) {
      EXPECT_EQ(e.http_status, 401);
      EXPECT_EQ(e.what(), std::string(kCodeMessage));  // "JWT expired": the words come first
    }
  }
  // The user's token is valid here, so the refusal can only come from the key.
  CloudSettings no_key = settings;
  no_key.publishable_key = "wrong";
  EXPECT_THROW(http_request(no_key, "POST", "/rest/v1/rpc/pub_apres", ordered_json::object(), token), CompteErreur);
  // Request 0 is the password sign-in, so request 1 is the first call made with the token. The
  // size is asserted first because the indexing below would be undefined on a shorter list.
  const auto requests = cloud.server().requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests[1].path, "/functions/v1/calculs");
  EXPECT_EQ(requests[1].body, R"({"action": "styles"})");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + token);
}

}  // namespace
}  // namespace tessera::compte
