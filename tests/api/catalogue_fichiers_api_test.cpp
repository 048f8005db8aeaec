/*
 * Drives the /api/studio/catalogue routes over HTTP: drafts, uploaded tracklists, matching,
 * export, preferences and local playlists. Each CatalogueRoutes test gets its own server on a free
 * port, a temporary folder, a fake cloud and an account that starts signed out, so tests that need
 * the account call sign_in() first. The routes reach the library, the catalogue and the folders
 * through lambdas over the fixture's members, so a test sets a member and the next request meets
 * it. What was sent to the cloud is read back from the fake's list of requests, which shows
 * whether a refusal came before or after the cloud was asked.
 */
#include "api/catalogue_fichiers_api.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/studio_api.hpp"
#include "base/sqlite.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "tessera/catalogue_fichiers/brouillons.hpp"
#include "tessera/catalogue_fichiers/tracklist.hpp"
#include "tessera/quillmarsh/quillmarsh.hpp"

#include <httplib.h>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Given in upper case, while the preferences filter is expected in lower case, which shows that
// the id is brought to its canonical form before it is sent.
constexpr const char* kUid = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// Holds the whole world of the routes. The order of the members matters: cloud is built from
// authority, and server is declared after app, so it is destroyed before the application it
// serves.
struct CatalogueRoutes : ::testing::Test {
  testing_support::TestCertificateAuthority authority;
  testing_support::FakeCloud cloud{authority};
  testing_support::TempDir dir;
  std::shared_ptr<tessera::compte::Compte> account;
  std::shared_ptr<tessera::rekordbox::Library> library = std::make_shared<tessera::rekordbox::Library>();
  std::shared_ptr<tessera::manage::Catalog> catalog = std::make_shared<tessera::manage::Catalog>();
  // Read again at each request by the library and catalog lambdas. Once true, both throw
  // RekordboxUnavailable, which the routes answer with 503; tests also use that to see how far a
  // request got.
  bool rekordbox_missing = false;
  // Called with the path of every cloud call before it is sent; may throw in its place.
  std::function<void(const std::string& path)> cloud_fault;
  web::Application app{"test"};
  std::unique_ptr<web::Server> server;
  int port = 0;

  void SetUp() override {
    // The certificate file must exist before the first cloud call, since the settings name only
    // its path and the account's requests check the fake cloud against it.
    authority.write_pem(dir / "ca.pem");
    tessera::compte::CloudSettings settings{cloud.base_url(), cloud.apikey(), dir / "ca.pem", 2};
    cloud.add_user("dj@example.com", "pw", kUid);
    tessera::compte::CompteOptions options;
    options.trousseau = std::make_shared<tessera::compte::MemoryTrousseau>();
    // The service refuses a second row of one account as its unique key does (23505).
    options.http = [this, settings](const std::string& m, const std::string& p, const std::optional<ordered_json>& b,
                                    const std::optional<std::string>& j) {
      // Runs ahead of everything else, so a call that throws here never reaches the fake and is
      // missing from its list of requests.
      if (cloud_fault) cloud_fault(p);
      // Any row already in the table counts as a conflict, whoever owns it, which is enough with
      // one account. The second save in PreferencesOverHttp meets this error and has to update the
      // row instead.
      if (m == "POST" && p == "/rest/v1/preferences" && !cloud.rows("preferences").empty()) {
        tessera::compte::CompteErreur e("Conflit");
        e.http_status = 409;
        e.pg_code = "23505";
        throw e;
      }
      // settings is captured by value because it is local to SetUp, while the account keeps
      // calling this function for the rest of the test.
      return tessera::compte::http_request(settings, m, p, b, j);
    };
    options.appareil_id = std::string(64, 'a');
    account = std::make_shared<tessera::compte::Compte>(options);

    api::CatalogueWorld world;
    world.compte = account;
    world.app_support = [this] { return dir / "support"; };
    world.library = [this]() -> std::shared_ptr<const tessera::rekordbox::Library> {
      if (rekordbox_missing) throw tessera::rekordbox::RekordboxUnavailable("Rekordbox est introuvable.");
      return library;
    };
    world.catalog = [this]() -> std::shared_ptr<const tessera::manage::Catalog> {
      if (rekordbox_missing) throw tessera::rekordbox::RekordboxUnavailable("Rekordbox est introuvable.");
      return catalog;
    };
    world.racine = [this] { return dir / "webkit"; };
    world.origine = [] { return std::string("origin-bytes"); };
    app.mount(api::studio_bp(std::make_shared<api::studio_api::Studio>(), world));
    server = std::make_unique<web::Server>(app);
    // Port 0 lets the system choose a free port, and bind returns the one taken, so several test
    // programs can run side by side.
    port = server->bind("127.0.0.1", 0);
    server->start();
  }
  // The server's handlers read the fixture's members, so it has to stop before those members are
  // destroyed.
  void TearDown() override { server->stop(); }

  void sign_in() { account->connecter_mot_de_passe("dj@example.com", "pw"); }

  // Sends one request below the catalogue's prefix and returns status and parsed body. A method
  // other than GET or PUT goes out as POST. Status 0 means that no answer came, and a body that is
  // not JSON gives a discarded value instead of an exception.
  std::pair<int, json> call(const std::string& method, const std::string& path, const std::string& body = "",
                            const std::string& type = "application/json") {
    httplib::Client c("127.0.0.1", port);
    const std::string full = "/api/studio/catalogue" + path;
    httplib::Result r = method == "GET"   ? c.Get(full)
                        : method == "PUT" ? c.Put(full, body, type)
                                          : c.Post(full, body, type);
    if (!r) return {0, json()};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  // Counts the requests the cloud received at exactly this path; the query is kept apart from the
  // path and plays no part.
  std::size_t cloud_calls(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : cloud.server().requests()) n += r.path == path ? 1u : 0u;
    return n;
  }
};

// Builds a valid draft. extra goes in just before the closing brace, so it must begin with a
// comma. The operation is a UUID in braces without hyphens, one of several accepted spellings.
std::string draft_body(const std::string& extra = "") {
  return R"({"nom": "Été", "forme": "pic", "morceaux": [{"id": 12, "x": "é"}, {"id": 123456789012345}],)"
         R"( "operation": "{6F9619FF8B86D011B42D00C04FC964FF}")" + extra + "}";
}

TEST_F(CatalogueRoutes, DraftNeedsAnAccountAndCreatesNothingWithout) {
  EXPECT_EQ(call("GET", "/brouillon"), (std::pair<int, json>{401, {{"error", "Connecte ton compte pour retrouver ton brouillon."}}}));
  EXPECT_EQ(call("PUT", "/brouillon", draft_body()).first, 401);
  // Being refused must leave no trace: not even the folder that would hold the drafts is made.
  EXPECT_FALSE(fs::exists(dir / "support"));
}

TEST_F(CatalogueRoutes, DraftRoundTripAndStoredText) {
  sign_in();
  // An account without a draft gets an empty object and 200, not an error.
  EXPECT_EQ(call("GET", "/brouillon"), (std::pair<int, json>{200, json::object()}));
  // "sixth" is a member that drafts do not have and "enregistre" is one they do; the first must
  // vanish and the second must be stored.
  EXPECT_EQ(call("PUT", "/brouillon", draft_body(R"(, "sixth": 1, "enregistre": [true])")),
            (std::pair<int, json>{200, {{"ok", true}}}));
  const auto [status, got] = call("GET", "/brouillon");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got["operation"], "{6F9619FF8B86D011B42D00C04FC964FF}");
  EXPECT_FALSE(got.contains("sixth"));
  // The database is opened directly because the exact stored text cannot be seen through the
  // route, which parses it and writes it anew.
  auto db = base::sql::Database::open((dir / "support" / "brouillons-catalogue.sqlite3").string());
  const auto rows = db.query("SELECT compte, contenu FROM brouillons");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(rows[0][0]), "dj@example.com");
  // The text is written again rather than copied: members in a fixed layout with ", " and ": "
  // between them, and accents as plain UTF-8. Only the draft's own members are filtered, so the
  // "x" inside a track stays. The operation keeps the spelling it was sent with.
  EXPECT_EQ(std::get<std::string>(rows[0][1]),
            R"({"nom": "Été", "forme": "pic", "morceaux": [{"id": 12, "x": "é"}, {"id": 123456789012345}], )"
            R"("operation": "{6F9619FF8B86D011B42D00C04FC964FF}", "enregistre": [true]})");
  // Without "enregistre", null is stored.
  EXPECT_EQ(call("PUT", "/brouillon", draft_body()).first, 200);
  EXPECT_TRUE(call("GET", "/brouillon").second["enregistre"].is_null());
}

// A stored draft that no longer reads as JSON is answered 400 with the parser's message.
TEST_F(CatalogueRoutes, AnUnreadableStoredDraftIsAnswered400) {
  sign_in();
  ASSERT_EQ(call("PUT", "/brouillon", draft_body()).first, 200);
  {
    auto db = base::sql::Database::open((dir / "support" / "brouillons-catalogue.sqlite3").string());
    // The text lacks its closing brace, which is enough to make the parser fail when the draft is
    // next read.
    db.run("UPDATE brouillons SET contenu = ?", {std::string(R"({"nom": "Été")")});
  }
  const auto [status, answer] = call("GET", "/brouillon");
  EXPECT_EQ(status, 400);
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  // rfind from position 0 finds the prefix only at the very start, so this is a starts-with test;
  // the rest of the parser's message is left open.
  EXPECT_EQ(answer["error"].get<std::string>().rfind("[json.exception.parse_error.", 0), 0u) << answer.dump();
}

TEST_F(CatalogueRoutes, DraftRefusals) {
  sign_in();
  ASSERT_EQ(call("PUT", "/brouillon", draft_body()).first, 200);
  std::string two_hundred = "[";
  // The list is left without its closing bracket, so one row can close it at 200 tracks and the
  // next can add one more to reach 201.
  for (int i = 1; i <= 200; ++i) two_hundred += (i > 1 ? "," : "") + std::string(R"({"id": 1})");
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::string base = R"("nom": "", "forme": "plateau", "operation": "6f9619ff-8b86-d011-b42d-00c04fc964ff")";
  // Each refused row is valid but for one thing, so its message tells which check caught it. A
  // track id must be a JSON integer from 1 up: 2.0 is refused although its value is whole, as are
  // true and "12".
  const std::vector<Case> cases = {
      {"{" + base + R"(, "morceaux": )" + two_hundred + "]}", 200, ""},
      {"{" + base + R"(, "morceaux": )" + two_hundred + R"(, {"id": 2}]})", 400, "Le set peut contenir jusqu’à 200 morceaux du catalogue."},
      {"{" + base + R"(, "morceaux": [{"id": true}]})", 400, "Le set peut contenir jusqu’à 200 morceaux du catalogue."},
      {"{" + base + R"(, "morceaux": [{"id": 0}]})", 400, "Le set peut contenir jusqu’à 200 morceaux du catalogue."},
      {"{" + base + R"(, "morceaux": [{"id": "12"}]})", 400, "Le set peut contenir jusqu’à 200 morceaux du catalogue."},
      {"{" + base + R"(, "morceaux": [{"id": 2.0}]})", 400, "Le set peut contenir jusqu’à 200 morceaux du catalogue."},
      {"{" + base + R"(, "morceaux": [{"id": 1.5}]})", 400, "Le set peut contenir jusqu’à 200 morceaux du catalogue."},
      {"{" + base + R"(, "morceaux": [{"id": -1}]})", 400, "Le set peut contenir jusqu’à 200 morceaux du catalogue."},
      // The largest id a signed 64-bit track id holds, and one more, which no library holds.
      {"{" + base + R"(, "morceaux": [{"id": 9223372036854775807}]})", 200, ""},
      {"{" + base + R"(, "morceaux": [{"id": 9223372036854775808}]})", 400, "Le set peut contenir jusqu’à 200 morceaux du catalogue."},
      {"{" + base + R"(, "morceaux": [{"id": 18446744073709551615}]})", 400, "Le set peut contenir jusqu’à 200 morceaux du catalogue."},
      {"{" + base + R"(, "morceaux": [3]})", 400, "Le set peut contenir jusqu’à 200 morceaux du catalogue."},
      {"{" + base + "}", 400, "Le set peut contenir jusqu’à 200 morceaux du catalogue."},
      {R"({"nom": "", "forme": "Pic", "morceaux": [], "operation": 1})", 400, "Le nom ou la trajectoire du set est invalide."},
      {R"({"nom": 3, "forme": "pic", "morceaux": [], "operation": 1})", 400, "Le nom ou la trajectoire du set est invalide."},
      {R"({"nom": "", "forme": "pic", "morceaux": []})", 400, "Identifiant de brouillon invalide."},
      {R"({"nom": "", "forme": "pic", "morceaux": [], "operation": "6f9619ff-8b86-d011-b42d-00c04fc964f"})", 400, "Identifiant de brouillon invalide."},
      {R"({"nom": "", "forme": "pic", "morceaux": [], "operation": 12})", 400, "Identifiant de brouillon invalide."},
      {R"({"nom": "", "forme": "pic", "morceaux": [], "operation": "urn:uuid:6F9619FF-8B86-D011-B42D-00C04FC964FF"})", 200, ""},
      {"[]", 400, "Données illisibles."},
      {"{", 400, "Données illisibles."},
  };
  for (const auto& c : cases) {
    const auto [status, answer] = call("PUT", "/brouillon", c.body);
    EXPECT_EQ(status, c.status) << c.body.substr(0, 120);
    if (status != 200) {
      EXPECT_EQ(answer["error"], c.error) << c.body.substr(0, 120);
    }
  }
  // The body is valid here, so the 415 comes from the content type alone.
  const auto plain_status = call("PUT", "/brouillon", draft_body(), "text/plain").first;
  EXPECT_EQ(plain_status, 415);
  // The urn row was the last one accepted, so its operation, spelled as sent, is still there: the
  // unreadable bodies and the text/plain request after it have replaced nothing.
  EXPECT_EQ(call("GET", "/brouillon").second["operation"], "urn:uuid:6F9619FF-8B86-D011-B42D-00C04FC964FF");
}

TEST_F(CatalogueRoutes, DraftSizeHoldsForDeclaredAndReadBytes) {
  sign_in();
  ASSERT_EQ(call("PUT", "/brouillon", draft_body()).first, 200);
  // A valid draft padded with blanks past 2,000,000 bytes, declared or chunked.
  const std::string big = draft_body() + std::string(2'000'001 - draft_body().size(), ' ');
  // Exactly 2,000,000 bytes is still accepted; big has one blank more and is refused. Blanks after
  // the closing brace do not change the JSON, so size alone makes the difference.
  const std::string exact = draft_body() + std::string(2'000'000 - draft_body().size(), ' ');
  EXPECT_EQ(call("PUT", "/brouillon", exact).first, 200);
  EXPECT_EQ(call("PUT", "/brouillon", big), (std::pair<int, json>{400, {{"error", "Brouillon trop volumineux."}}}));
  httplib::Client c("127.0.0.1", port);
  std::size_t sent = 0;
  // Without a length given, the client sends the body in chunks and declares no Content-Length, so
  // the limit can only be found by counting the bytes as they are read.
  const auto chunked = c.Put(
      "/api/studio/catalogue/brouillon",
      [&](std::size_t, httplib::DataSink& sink) {
        // Thirty full pieces make 1,966,080 bytes and the thirty-first brings the last 33,921.
        // sent must reach the size exactly, since only then does done() end the body.
        const std::size_t n = std::min<std::size_t>(65536, big.size() - sent);
        sink.write(big.data() + sent, n);
        sent += n;
        if (sent == big.size()) sink.done();
        return true;
      },
      "application/json");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 400);
  EXPECT_EQ(json::parse(chunked->body)["error"], "Brouillon trop volumineux.");
}

TEST_F(CatalogueRoutes, ReadsAnUploadedTracklist) {
  httplib::Client c("127.0.0.1", port);
  // Only the part named "fichier" is read; the other one is passed over. The heading line gives no
  // track, and the parenthesis of "B (Dub)" becomes the remix.
  const httplib::MultipartFormDataItems items = {{"autre", "x", "", "text/plain"},
                                                 {"fichier", "Artist;Title\nA;B (Dub)\n", "liste.csv", "text/csv"}};
  const auto r = c.Post("/api/studio/catalogue/lire", items);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body),
            json::parse(R"({"pistes": [{"artiste": "A", "titre": "B", "remix": "Dub"}], "playlists": [], "ignorees": 0})"));
  const auto missing = c.Post("/api/studio/catalogue/lire", httplib::MultipartFormDataItems{{"autre", "x", "", ""}});
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(json::parse(missing->body)["error"], "Choisis un fichier ou colle une tracklist.");
  // The file is named x.txt, yet the answer is the one for broken XML, so the content decides how
  // it is read.
  const auto bad = c.Post("/api/studio/catalogue/lire",
                          httplib::MultipartFormDataItems{{"fichier", "<DJ_PLAYLISTS>", "x.txt", ""}});
  EXPECT_EQ(json::parse(bad->body)["error"], "Le fichier XML est incomplet ou illisible.");
}

TEST_F(CatalogueRoutes, AnUploadThatIsNotWellFormedXmlIsRefused) {
  httplib::Client c("127.0.0.1", port);
  // Uploads the content as collection.xml and returns status and body, with status 0 if no answer
  // came.
  const auto upload = [&](const std::string& content) {
    const auto r = c.Post("/api/studio/catalogue/lire",
                          httplib::MultipartFormDataItems{{"fichier", content, "collection.xml", "text/xml"}});
    if (!r) return std::pair<int, json>{0, json()};
    return std::pair<int, json>{r->status, json::parse(r->body, nullptr, false)};
  };
  // A collection of one track whose title is `name` as written, with `before` ahead of the
  // root and `after` behind it.
  const auto collection = [](const std::string& name, const std::string& before = "",
                             const std::string& after = "") {
    // name goes in unescaped, so a row can put a raw reference, a bare ampersand or a control
    // character straight into the attribute.
    return before + "<DJ_PLAYLISTS><COLLECTION><TRACK TrackID=\"1\" Artist=\"A\" Name=\"" + name +
           "\"/></COLLECTION></DJ_PLAYLISTS>" + after;
  };
  // Returns the first track's title. If the upload is refused, the check reports it and the empty
  // string comes back, so an error body is never searched for a title.
  const auto title_of = [&](const std::string& content) {
    const auto [status, reading] = upload(content);
    EXPECT_EQ(status, 200) << content << "\n" << reading.dump();
    return status == 200 ? reading["pistes"][0]["titre"].get<std::string>() : std::string();
  };
  // Read as they stand: each thing below is one step from a fault of the table after it.
  EXPECT_EQ(title_of(collection("T&#233;&#xE9;&#x10FFFF;&#9;&#xD7FF;&#xE000;&#xFFFD;&#x10000;")),
            "Té\xC3\xA9\U0010FFFF\t\uD7FF\uE000\uFFFD\U00010000");
  EXPECT_EQ(title_of(collection("&amp;&lt;&gt;&quot;&apos;")), "&<>\"'");
  // Gathers what may stand around the root: a declaration with mixed quotes and a blank before its
  // end, comments with single hyphens or nothing inside, a document type, instructions with and
  // without data, and trailing blanks.
  EXPECT_EQ(title_of(collection("T", "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone='no' ?>\n<!-- a - b -->\n"
                                     "<!DOCTYPE DJ_PLAYLISTS>\n<?app data?>",
                                "\n<!-- end -->\n<!---->\n<?app?>\t ")),
            "T");
  // Only a literal "]]>" is forbidden in text. Here "]]" and "]>" stand apart, the same three
  // characters are spelled with references, and the CDATA section ends right after two brackets of
  // its own. The "<" in the attribute is allowed because it is a reference.
  EXPECT_EQ(title_of("<DJ_PLAYLISTS><COLLECTION>]] ]>&#93;]&gt;<![CDATA[ ]]]]><TRACK Name=\"T\" Artist=\"x\" a=\"1\" "
                     "b=\"&#60;\"/></COLLECTION></DJ_PLAYLISTS>"),
            "T");
  // Each row pairs a label with one broken document, and all must get the same answer. Some
  // numbers sit right past an edge: 1114112 is 0x110000, one more than the last code point. The
  // twenty nines do not fit in 64 bits, so a reader that let the value wrap could take it for a
  // valid character.
  const std::vector<std::pair<const char*, std::string>> malformed = {
      {"an unclosed tag", "<DJ_PLAYLISTS><COLLECTION><TRACK Name=\"T\"/></COLLECTION>"},
      {"a tag cut short", collection("T").substr(0, collection("T").size() - 1)},
      {"mismatched tags", "<DJ_PLAYLISTS><COLLECTION><TRACK Name=\"T\"/></PLAYLISTS></DJ_PLAYLISTS>"},
      {"an empty character reference in an attribute", collection("A&#;B")},
      {"a hexadecimal reference without digits", collection("A&#x;B")},
      {"a hexadecimal reference of letters", collection("A&#xZZ;B")},
      {"a decimal reference of letters", collection("A&#12a;B")},
      {"an upper-case X", collection("A&#X41;B")},
      {"a reference without its semicolon", collection("A&#65B")},
      {"NUL by reference", collection("A&#0;B")},
      {"a control character by reference", collection("A&#x1;B")},
      {"a surrogate by reference", collection("A&#xD800;B")},
      {"U+FFFE by reference", collection("A&#xFFFE;B")},
      {"past U+10FFFF by reference", collection("A&#x110000;B")},
      {"a decimal past U+10FFFF", collection("A&#1114112;B")},
      {"an endless decimal", collection("A&#99999999999999999999;B")},
      {"an entity never declared", collection("A&nbsp;B")},
      {"an entity of its document type", collection("A&e;B", "<!DOCTYPE DJ_PLAYLISTS [<!ENTITY e \"x\">]>")},
      {"an entity name cut", collection("A&am;B")},
      {"an ampersand alone", collection("A & B")},
      {"an ampersand at the end", collection("A&")},
      {"a less-than in an attribute", collection("A<B")},
      {"a bad reference in text",
       "<DJ_PLAYLISTS><COLLECTION>&#xZZ;<TRACK Name=\"T\"/></COLLECTION></DJ_PLAYLISTS>"},
      {"an ampersand in text", "<DJ_PLAYLISTS><COLLECTION>R&B<TRACK Name=\"T\"/></COLLECTION></DJ_PLAYLISTS>"},
      {"a CDATA end in text", "<DJ_PLAYLISTS><COLLECTION>]]><TRACK Name=\"T\"/></COLLECTION></DJ_PLAYLISTS>"},
      {"text after the root", collection("T", "", "junk")},
      {"a second root", collection("T", "", "<DJ_PLAYLISTS/>")},
      {"a reference after the root", collection("T", "", "&amp;")},
      {"text before the root", collection("T", "junk")},
      {"a CDATA section before the root", collection("T", "<![CDATA[x]]>")},
      {"an XML declaration after a blank", collection("T", " <?xml version=\"1.0\"?>")},
      {"an XML declaration after a comment", collection("T", "<!-- c --><?xml version=\"1.0\"?>")},
      {"an XML declaration behind the root", collection("T", "", "<?xml version=\"1.0\"?>")},
      {"an instruction named XML", collection("T", "<?xml version=\"1.0\"?><?XmL x?>")},
      {"a declaration without version", collection("T", "<?xml encoding=\"UTF-8\"?>")},
      {"a declaration stuck together", collection("T", "<?xml version=\"1.0\"encoding=\"UTF-8\"?>")},
      {"a declaration standing maybe", collection("T", "<?xml version=\"1.0\" standalone=\"maybe\"?>")},
      {"a declaration out of order", collection("T", "<?xml encoding=\"UTF-8\" version=\"1.0\"?>")},
      {"an instruction whose name is followed by a quote", collection("T", "<?app\"x\"?>")},
      {"two hyphens inside a comment", collection("T", "<!-- a -- b -->")},
      {"a comment ending in three hyphens", collection("T", "<!-- a --->")},
      {"a document type after the root", collection("T", "", "<!DOCTYPE DJ_PLAYLISTS>")},
      {"two document types", collection("T", "<!DOCTYPE DJ_PLAYLISTS><!DOCTYPE DJ_PLAYLISTS>")},
      {"a document type without a name", collection("T", "<!DOCTYPE>")},
      {"an attribute given twice", "<DJ_PLAYLISTS><COLLECTION><TRACK Name=\"T\" Name=\"U\"/></COLLECTION></DJ_PLAYLISTS>"},
      {"an attribute given twice among many",
       [] {
         // Name, a0 to a39 and then a7 again: 42 attributes with the repeat far from its first
         // use, so comparing neighbours, or only the first few, would miss it.
         std::string tag = "<DJ_PLAYLISTS><COLLECTION><TRACK Name=\"T\"";
         for (int k = 0; k < 40; ++k) tag += " a" + std::to_string(k) + "=\"\"";
         return tag + " a7=\"\"/></COLLECTION></DJ_PLAYLISTS>";
       }()},
      {"a NUL character", collection(std::string("A\0B", 3))},
      {"a control character", collection("A\x01" "B")},
      {"a form feed between tags", collection("T", "\f")},
      {"U+FFFF", collection("A\xEF\xBF\xBF" "B")},
      {"a name that begins with a digit", "<DJ_PLAYLISTS><1TRACK/></DJ_PLAYLISTS>"},
      {"a name holding a multiplication sign", "<DJ_PLAYLISTS><COLLECTION \xC3\x97=\"1\"/></DJ_PLAYLISTS>"},
      {"attributes without a blank between", "<DJ_PLAYLISTS><COLLECTION><TRACK Name=\"T\"Artist=\"A\"/></COLLECTION></DJ_PLAYLISTS>"},
  };
  for (const auto& [name, content] : malformed) {
    SCOPED_TRACE(name);
    // Status and message are compared together, so a document that is merely read as having no
    // tracks fails as well.
    EXPECT_EQ(upload(content), (std::pair<int, json>{400, json{{"error", "Le fichier XML est incomplet ou illisible."}}}))
        << content;
  }
  // Many attributes, each once: read.
  std::string tag = "<DJ_PLAYLISTS><COLLECTION><TRACK Name=\"T\"";
  // The same forty attributes as in the table's last repeated row but without the second a7, which
  // shows that the repeat was refused there and not the number.
  for (int k = 0; k < 40; ++k) tag += " a" + std::to_string(k) + "=\"\"";
  EXPECT_EQ(title_of(tag + "/></COLLECTION></DJ_PLAYLISTS>"), "T");
}

TEST_F(CatalogueRoutes, OnlyTheUploadTakesBodiesPastTheServersLimit) {
  // Checked when compiling: a body must have room for a file one byte longer than MAX_OCTETS plus
  // at least some of the multipart framing around it.
  static_assert(api::catalogue_fichiers_api::kUploadBodyLimit > tessera::catalogue_fichiers::MAX_OCTETS + 1);
  // The studio group declares no other limit: the largest one is the upload's.
  EXPECT_EQ(app.largest_body_limit(), web::BodyLimit(api::catalogue_fichiers_api::kUploadBodyLimit));
}

// Works on a request made by hand, without a server, so the body can be looked at after the call.
TEST(FilePart, TakesAtMostTheLimit) {
  web::Request req;
  req.headers.emplace("Content-Type", "multipart/form-data; boundary=\"XyZ\"");
  req.body = "--XyZ\r\nContent-Disposition: form-data; name=\"fichier\"; filename=\"a b.txt\"\r\n\r\n0123456789\r\n--XyZ--\r\n";
  // With a limit of 4, the ten bytes are cut to "0123" rather than refused, and the file name
  // stays whole. A caller that must tell a full file from a cut one has to ask for more than it
  // accepts.
  const auto part = api::catalogue_fichiers_api::file_part(req, "fichier", 4);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->filename, "a b.txt");
  EXPECT_EQ(part->content, "0123");
  EXPECT_EQ(api::catalogue_fichiers_api::file_part(req, "fichier", 100)->content, "0123456789");
  EXPECT_FALSE(api::catalogue_fichiers_api::file_part(req, "other", 100));
  // Unlike file_part, which leaves the request as it was, this one empties the body, so it comes
  // last here.
  const auto taken = api::catalogue_fichiers_api::take_file_part(req, "fichier", 4);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->content, "0123");
  EXPECT_TRUE(req.body.empty());
}

TEST_F(CatalogueRoutes, MatchingOverHttp) {
  std::string two_hundred = "[";
  for (int i = 0; i < 200; ++i) two_hundred += (i ? "," : "") + std::string(R"({"titre": "T", "artiste": null})");
  // items is left open with 201 entries and gets its bracket in the refusal loop; two_hundred is
  // closed on the next line and stays at the limit.
  const std::string items = two_hundred + R"(,{"titre": "T"})";
  two_hundred += "]";
  // Signed out, matching answers 502, not the 401 of the drafts and preferences: the account's own
  // error is passed on, and it carries no status.
  EXPECT_EQ(call("POST", "/apparier", R"({"pistes": )" + two_hundred + "}"),
            (std::pair<int, json>{502, {{"error", "Connecte-toi à ton compte Quillmarsh."}}}));
  sign_in();
  // The fake finds one track among the 200, so the answer has one entry and 200 - 1 = 199 absent.
  // The artist sent as null comes back as "".
  cloud.calculs([](const json&) {
    return testing_support::FakeResponse{200, R"({"ok": true, "resultat": [{"i": 1, "track_id": 77}]})"};
  });
  const auto [status, answer] = call("POST", "/apparier", R"({"pistes": )" + two_hundred + "}");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer, json::parse(R"({"morceaux": [{"id": 77, "artiste": "", "titre": "T", "remix": ""}], "absents": 199})"));
  // All 200 tracks travel in one cloud call, and the attempt made while signed out sent none.
  EXPECT_EQ(cloud_calls("/functions/v1/calculs"), 1u);
  for (const std::string& bad : {R"({"pistes": )" + items + "]}", std::string(R"({"pistes": []})"),
                                 std::string(R"({"pistes": {}})")}) {
    EXPECT_EQ(call("POST", "/apparier", bad).second["error"], "Choisis entre 1 et 200 morceaux à rechercher.");
  }
  // One unreadable track refuses the whole request, even with a good one ahead of it: a title is
  // required and must be text.
  for (const char* bad : {R"({"pistes": [{"titre": "A"}, {"artiste": "B"}]})", R"({"pistes": [{"titre": 3}]})",
                                 R"({"pistes": ["x"]})"}) {
    EXPECT_EQ(call("POST", "/apparier", bad).second["error"], "Morceau illisible.");
  }
  // The count has not moved, so these refusals were decided before the cloud was asked.
  EXPECT_EQ(cloud_calls("/functions/v1/calculs"), 1u);
}

// An account error keeps the service's status; one that carries none (or 0) answers 502.
TEST_F(CatalogueRoutes, AccountErrorsAnswerTheirStatusOr502) {
  sign_in();
  struct Case {
    // The error is thrown by a function instead of being stored, so each one keeps its own type; a
    // HorsLigne copied into a CompteErreur would lose it.
    std::function<void()> raise;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[] {
         tessera::compte::CompteErreur e("Conflit");
         e.http_status = 409;
         throw e;
       },
       409, "Conflit"},
      {[] {
         tessera::compte::CompteErreur e("Réponse vide");
         e.http_status = 0;
         throw e;
       },
       502, "Réponse vide"},
      // A status set and then withdrawn: only the optional's own flag says there is none.
      {[] {
         tessera::compte::CompteErreur e("Le service a refusé.");
         e.http_status = 503;
         e.http_status.reset();
         throw e;
       },
       502, "Le service a refusé."},
      {[] { throw tessera::compte::HorsLigne(std::string(tessera::compte::kOfflineMessage)); }, 502,
       "Pas de connexion à Internet."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Copied into the lambda because cloud_fault belongs to the fixture and lives longer than the
    // table.
    const auto raise = cases[i].raise;
    cloud_fault = [raise](const std::string& path) {
      // Limited to the matching call, so other requests of the account still go through.
      if (path == "/functions/v1/calculs") raise();
    };
    EXPECT_EQ(call("POST", "/apparier", R"({"pistes": [{"titre": "T"}]})"),
              (std::pair<int, json>{cases[i].status, {{"error", cases[i].error}}}))
        << "case " << i;
  }
  // The fault throws before sending, so the fake must have seen none of these calls.
  EXPECT_EQ(cloud_calls("/functions/v1/calculs"), 0u);
}

TEST_F(CatalogueRoutes, ExportOverHttp) {
  const fs::path file = dir / "music" / "A - B.mp3";
  testing_support::write_file(file, "x");
  tessera::playlists::Track track;
  track.id = "5";
  track.artist = "A";
  track.title = "B";
  library->tracks.insert_or_assign("5", track);
  library->paths.insert_or_assign("5", file.string());
  sign_in();
  // Links rekordbox track 5 to catalogue track 41 for the account that is signed in. Id 42 has no
  // link, so the export below counts one present and one absent.
  testing_support::write_file(dir / "support" / "quillmarsh-collection.json",
                              R"({"compte": "dj@example.com", "correspondance": {"5": 41}})");
  const auto [status, answer] = call("POST", "/export", R"({"ids": [41, 42], "format": "m3u8"})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer, (json{{"texte", "#EXTM3U\n" + file.string() + "\n"}, {"presents", 1}, {"absents", 1}}));
  // The name of 200 letters is cut to 160. The closing quote and " Entries" are part of the text
  // looked for, so a longer name would not match.
  const auto xml = call("POST", "/export", R"({"ids": [41], "format": "xml", "nom": ")" + std::string(200, 'n') + "\"}");
  EXPECT_NE(xml.second["texte"].get<std::string>().find("Name=\"" + std::string(160, 'n') + "\" Entries"), std::string::npos);
  EXPECT_NE(call("POST", "/export", R"({"ids": [41], "format": "xml"})").second["texte"].get<std::string>().find("Name=\"Mon set\""),
            std::string::npos);

  // From here on reading the library throws, so a 400 shows that the request was refused before
  // rekordbox was asked, and a 503 that it passed the checks.
  rekordbox_missing = true;
  for (const char* bad : {R"({"ids": [true], "format": "xml"})", R"({"ids": [0], "format": "xml"})",
                                 R"({"ids": [-3], "format": "xml"})", R"({"ids": [4.5], "format": "xml"})",
                                 R"({"ids": ["4"], "format": "xml"})", R"({"ids": [4], "format": "csv"})",
                                 R"({"ids": [], "format": "m3u8"})"}) {
    EXPECT_EQ(call("POST", "/export", bad), (std::pair<int, json>{400, {{"error", "Choisis des morceaux et un format d’export."}}}))
        << bad;
  }
  // The ids and the format are valid in these rows, so the message comes from the titles alone.
  // The last id is 2^63, one more than a signed 64-bit number holds.
  for (const char* bad : {R"({"ids": [4], "format": "xml", "morceaux": [{"id": "4"}]})",
                                 R"({"ids": [4], "format": "xml", "morceaux": {}})",
                                 R"({"ids": [4], "format": "xml", "morceaux": [3]})",
                                 R"({"ids": [4], "format": "xml", "morceaux": [{"id": 9223372036854775808}]})"}) {
    EXPECT_EQ(call("POST", "/export", bad).second["error"], "Les titres de la tracklist sont illisibles.") << bad;
  }
  // The largest id a signed 64-bit track id holds is read: the request goes on to rekordbox.
  EXPECT_EQ(call("POST", "/export", R"({"ids": [41], "format": "xml", "morceaux": [{"id": 9223372036854775807}]})"),
            (std::pair<int, json>{503, {{"error", "Rekordbox est introuvable."}}}));
  EXPECT_EQ(call("POST", "/export", R"({"ids": [41], "format": "xml"})"),
            (std::pair<int, json>{503, {{"error", "Rekordbox est introuvable."}}}));
}

// The export's limits at their edge: 200 ids and 200 titles are taken (the request goes on
// to rekordbox, missing here), one more is refused; an id is taken up to the largest a signed
// 64-bit track id holds.
TEST_F(CatalogueRoutes, ExportLimitsAtTheirEdge) {
  rekordbox_missing = true;
  // Repeats one item n times as a JSON list. The items may all be equal because the limit counts
  // entries, not different ids.
  const auto list = [](int n, const std::string& item) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + item;
    return out + "]";
  };
  // Being "taken" shows as the 503 of the missing rekordbox, which only a request that passed all
  // checks can reach.
  const std::pair<int, json> taken{503, {{"error", "Rekordbox est introuvable."}}};
  const std::pair<int, json> bad_request{400, {{"error", "Choisis des morceaux et un format d’export."}}};
  const std::pair<int, json> bad_titles{400, {{"error", "Les titres de la tracklist sont illisibles."}}};
  struct Case {
    std::string body;
    std::pair<int, json> answer;
  };
  const std::vector<Case> cases = {
      {R"({"format": "xml", "ids": )" + list(200, "7") + "}", taken},
      {R"({"format": "xml", "ids": )" + list(201, "7") + "}", bad_request},
      // Minus zero reads as a signed zero: no track id.
      {R"({"format": "xml", "ids": [-0]})", bad_request},
      {R"({"format": "xml", "ids": [1]})", taken},
      {R"({"format": "xml", "ids": [9223372036854775807]})", taken},
      {R"({"format": "xml", "ids": [9223372036854775808]})", bad_request},
      {R"({"format": "m3u8", "ids": [7], "morceaux": )" + list(200, R"({"id": 7})") + "}", taken},
      {R"({"format": "m3u8", "ids": [7], "morceaux": )" + list(201, R"({"id": 7})") + "}", bad_titles},
      // Ids sent bare or keyed instead of listed, and a title that names no id.
      {R"({"format": "xml", "ids": 7})", bad_request},
      {R"({"format": "xml", "ids": {"a": 7}})", bad_request},
      {R"({"format": "m3u8", "ids": [7], "morceaux": [{"id": 7}, {"titre": "Sans id"}]})", bad_titles},
  };
  for (const auto& c : cases) EXPECT_EQ(call("POST", "/export", c.body), c.answer) << c.body.substr(0, 80);
}

TEST_F(CatalogueRoutes, PreferencesOverHttp) {
  EXPECT_EQ(call("GET", "/preferences"), (std::pair<int, json>{401, {{"error", "Reconnecte ton compte pour modifier tes styles."}}}));
  EXPECT_EQ(call("PUT", "/preferences", R"({"styles": []})").first, 401);
  sign_in();
  // The filter names the canonical form of the stored user id.
  EXPECT_EQ(call("GET", "/preferences"), (std::pair<int, json>{200, {{"styles", json::array()}}}));
  EXPECT_EQ(cloud.server().requests().back().query, "user_id=eq.6f9619ff-8b86-d011-b42d-00c04fc964ff&select=styles");
  // The row is inserted with the id as stored (the fake compares ids as texts: store it canonical).
  account->trousseau().ecrire(tessera::compte::kUidItem, std::string("6f9619ff-8b86-d011-b42d-00c04fc964ff"));
  EXPECT_EQ(call("PUT", "/preferences", R"({"styles": ["deep-house", "techno"]})"),
            (std::pair<int, json>{200, {{"styles", {"deep-house", "techno"}}}}));
  EXPECT_EQ(cloud.rows("preferences"), json::parse(R"([{"user_id": "6f9619ff-8b86-d011-b42d-00c04fc964ff", "styles": ["deep-house", "techno"]}])"));
  // The second save meets the existing row and updates it.
  EXPECT_EQ(call("PUT", "/preferences", R"({"styles": []})").second, (json{{"styles", json::array()}}));
  EXPECT_EQ(cloud.rows("preferences")[0]["styles"], json::array());
  EXPECT_EQ(call("GET", "/preferences").second, (json{{"styles", json::array()}}));
  // Thirteen well-formed styles, s0 to s12, so only their number breaks the rule.
  std::string thirteen = "[";
  for (int i = 0; i < 13; ++i) thirteen += (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
  // The same message covers every fault of the list: an upper-case letter, a blank, an accent, an
  // underscore, an empty style, one of 101 letters, a number and an object in place of the list.
  // The hyphen of "deep-house" was accepted above.
  for (const std::string& bad : {thirteen + "]", std::string(R"(["Deep"])"), std::string(R"(["a b"])"),
                                 std::string(R"(["é"])"), std::string(R"(["a_b"])"), std::string(R"([""])"),
                                 "[\"" + std::string(101, 'a') + "\"]", std::string("[3]"), std::string("{}")}) {
    EXPECT_EQ(call("PUT", "/preferences", R"({"styles": )" + bad + "}").second["error"], "Choisis jusqu’à 12 styles.") << bad;
  }
  // Replaces the stored id after signing in, so the account still counts as connected and only the
  // id is wrong.
  account->trousseau().ecrire(tessera::compte::kUidItem, std::string("not-a-uuid"));
  EXPECT_EQ(call("GET", "/preferences").first, 400);
  // A uid that is no UUID is refused before the body is read and before anything is sent.
  const std::size_t sent = cloud_calls("/rest/v1/preferences");
  EXPECT_EQ(call("PUT", "/preferences", R"({"styles": [3]})"),
            (std::pair<int, json>{400, {{"error", "badly formed hexadecimal UUID string"}}}));
  EXPECT_EQ(cloud_calls("/rest/v1/preferences"), sent);
  // An empty uid names no account: the user reconnects.
  account->trousseau().ecrire(tessera::compte::kUidItem, std::string());
  EXPECT_EQ(call("GET", "/preferences"), (std::pair<int, json>{401, {{"error", "Reconnecte ton compte pour modifier tes styles."}}}));
  EXPECT_EQ(call("PUT", "/preferences", R"({"styles": [3]})").first, 401);
  EXPECT_EQ(cloud_calls("/rest/v1/preferences"), sent);
}

TEST_F(CatalogueRoutes, PreferencesSaveForgetsTheFeed) {
  sign_in();
  // The feed's answers live in the program's own cache, beside its collection file.
  const fs::path program_file = tessera::quillmarsh::FICHIER();
  tessera::quillmarsh::write_cache("decouvrir:dj@example.com:x", json(1), program_file);
  // This entry has nothing to do with the feed and must outlive the save; clearing the whole cache
  // would fail the last check.
  tessera::quillmarsh::write_cache("autre", json(2), program_file);
  ASSERT_EQ(call("PUT", "/preferences", R"({"styles": ["house"]})").first, 200);
  EXPECT_FALSE(tessera::quillmarsh::read_cache("decouvrir:dj@example.com:x", std::nullopt, program_file));
  EXPECT_TRUE(tessera::quillmarsh::read_cache("autre", std::nullopt, program_file));
}

TEST_F(CatalogueRoutes, LocalPlaylist) {
  // A folder with one playlist inside, so the route can be asked for both: only the playlist may
  // be answered, and the folder gets the 404 of an unknown id.
  catalog->nodes = {tessera::manage::Node{"10", "Folder", "root", true}, tessera::manage::Node{"11", "Set", "10", false}};
  std::vector<std::string> entries;
  for (int i = 0; i < 250; ++i) {
    const std::string id = std::to_string(i);
    catalog->tracks.insert_or_assign(id, tessera::manage::CatalogTrack{.id = id, .title = "Song " + id + " (Club Mix)", .artist = "A"});
    entries.push_back(id);
  }
  catalog->tracks.insert_or_assign("x", tessera::manage::CatalogTrack{.id = "x", .title = "", .artist = "A"});
  // Three entries go ahead of the 250: a repeat of track 0, the track without a title, and an id
  // the catalogue lacks. That makes 253, and the last two are left out, so total is 251.
  entries.insert(entries.begin(), {"0", "x", "missing"});
  catalog->entries.insert_or_assign("11", entries);
  // The id is read as a number: "011" finds playlist 11, and "abc" further down is not found.
  const auto [status, answer] = call("GET", "/rekordbox/011");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer["total"], 251);
  // The list stops at 200, while total still tells how many could be read.
  ASSERT_EQ(answer["pistes"].size(), 200u);
  EXPECT_EQ(answer["pistes"][0], (json{{"artiste", "A"}, {"titre", "Song 0"}, {"remix", "Club Mix"}}));
  // Track 0 comes first twice, once from the added entry and once from its own place. The two
  // entries between them are skipped without leaving a gap, and the repeat is kept.
  EXPECT_EQ(answer["pistes"][1], answer["pistes"][0]);
  EXPECT_EQ(call("GET", "/rekordbox/10"), (std::pair<int, json>{404, {{"error", "Cette playlist rekordbox est introuvable."}}}));
  EXPECT_EQ(call("GET", "/rekordbox/99").first, 404);
  EXPECT_EQ(call("GET", "/rekordbox/abc").first, 404);
  rekordbox_missing = true;
  // With rekordbox missing, the same playlist answers 503, so a library that cannot be read is not
  // mistaken for an unknown playlist.
  EXPECT_EQ(call("GET", "/rekordbox/11").first, 503);
}

TEST_F(CatalogueRoutes, AncienAnswersAnEmptySetWithoutData) {
  // Nothing has been written under the "webkit" folder that the fixture names, and nobody is
  // signed in; the route still answers 200 with an empty list.
  EXPECT_EQ(call("GET", "/ancien"), (std::pair<int, json>{200, {{"morceaux", json::array()}}}));
}

}  // namespace
