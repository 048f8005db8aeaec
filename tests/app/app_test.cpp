// The web application: the request guard, the error answers, the home page and the
// editions, driven through the whole dispatch.
#include "app/app.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <sstream>

#include "support/temp_dir.hpp"
#include "base/logging.hpp"

namespace {

using testing_support::TempDir;
using testing_support::write_file;

// Carries one sample of each piece the public edition rewrites: title, icon link, body tag, logo
// with its size, and brand name. PublicRewritesEachFirstOccurrence spells out the rewritten form
// of this page in full, so a change here has to be made there too.
constexpr std::string_view kPage =
    "<html><head><title>Mira Bel (By Tindercastle)</title><link href=\"/static/favicon.svg\"></head>"
    "<body><img class=\"brand-logo\" src=\"/static/brand/logo-white.png\" alt=\"Tindercastle\" width=\"960\" "
    "height=\"330\"><span class=\"brand-name\">Mira Bel</span></body></html>";

// Builds the application on a temporary root of its own holding three small static files, so a
// test may delete or change files without touching another. An empty reprise or relancer is handed
// on as an empty function.
struct AppFixture {
  explicit AppFixture(std::string edition, std::function<bool()> reprise = {}, std::function<void()> relancer = {}) {
    write_file(root / "static/index.html", std::string(kPage));
    write_file(root / "static/reprise.html", "<p>reprise</p>");
    write_file(root / "static/app.js", "js");
    app::Options options;
    options.edition = std::move(edition);
    options.root = root.path();
    options.reprise_a_faire = std::move(reprise);
    options.relancer = std::move(relancer);
    options.mix.library_root = root / "memoire";
    web = app::build_app(std::move(options));
  }

  // Sends one request straight through the dispatch, with no socket. The default host is one the
  // guard accepts, so a test names a host only when the host is what it checks.
  web::Response call(std::string method, std::string path, std::string host = "127.0.0.1:5000",
                     std::optional<std::string> cookie = std::nullopt, std::string body = {}) {
    web::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.body = std::move(body);
    // An empty host means no Host header at all, not a header with an empty value; the last row of
    // the guard table relies on this.
    if (!host.empty()) req.headers.emplace("Host", host);
    if (cookie) req.headers.emplace("Cookie", "mb_jeton=" + *cookie);
    return web->application().handle(req);
  }

  // Declared before web because members are destroyed in reverse order: the application goes
  // first, while the directory it was built on still exists.
  TempDir root;
  std::unique_ptr<app::WebApp> web;
};

// Parsing with exceptions turned off yields a discarded value for a body that is not JSON, and
// is_object is then false. The body comes back in angle brackets, so it cannot pass for a message
// and a failed comparison shows what was really answered.
std::string error_of(const web::Response& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "<" + r.body + ">";
}

// The rows show the order of the checks. A wrong host gives 403 even with a valid token, so the
// host counts for every path; the token is asked for under /api/ but not for the home page, the
// icon or static files. An unknown /api/ path gives 403 without the token and 404 with it, so the
// guard answers before routing does.
TEST(Guard, HostCookieAndOpenEndpoints) {
  AppFixture f("perso");
  // The guard refuses nothing until this call, so it must come before the table is run; the
  // returned token is the value the cookie has to carry.
  const std::string token = f.web->activer_garde();
  const std::string refused_text(app::kRefusedMessage);
  struct Case {
    std::string method, path, host;
    std::optional<std::string> cookie;
    int status;
  };
  const std::vector<Case> cases{
      {"GET", "/", "localhost:8123", std::nullopt, 200},
      {"GET", "/", "127.0.0.1", std::nullopt, 200},
      {"GET", "/favicon.ico", "localhost", std::nullopt, 200},
      {"GET", "/static/app.js", "127.0.0.1:9", std::nullopt, 200},
      {"GET", "/api/history", "127.0.0.1:9", std::nullopt, 403},
      {"GET", "/api/history", "127.0.0.1:9", "not-the-token", 403},
      {"GET", "/api/history", "127.0.0.1:9", token, 200},
      {"GET", "/api/history", "localhost", token, 200},
      {"GET", "/api/nowhere", "127.0.0.1", std::nullopt, 403},
      {"GET", "/api/nowhere", "127.0.0.1", token, 404},
      // Other names of this machine are refused, the home page and static files included.
      {"GET", "/", "evil.example", std::nullopt, 403},
      {"GET", "/", "LOCALHOST", std::nullopt, 403},
      {"GET", "/", "[::1]:8123", std::nullopt, 403},
      {"GET", "/static/app.js", "192.168.1.2", std::nullopt, 403},
      {"GET", "/api/history", "evil.example", token, 403},
      {"GET", "/api/history", "", token, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " host=" + c.host + " cookie=" + c.cookie.value_or("-"));
    auto r = f.call(c.method, c.path, c.host, c.cookie);
    EXPECT_EQ(r.status, c.status);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "/api/history" passes and "/static/app.js" does not. Refusals under the prefix are JSON, the
    // others an HTML page.
    if (c.status == 403 && c.path.rfind("/api/", 0) == 0) {
      EXPECT_EQ(error_of(r), refused_text);
    }
    if (c.status == 403 && c.path.rfind("/api/", 0) != 0) {
      EXPECT_NE(r.body.find("<title>403 Forbidden</title>"), std::string::npos);
    }
  }
}

TEST(Guard, BeforeTheTokenEverythingPassesAndANewTokenRevokesTheOld) {
  AppFixture f("perso");
  EXPECT_EQ(f.call("GET", "/api/history", "evil.example").status, 200);
  const auto first = f.web->activer_garde();
  // The fixture puts the token directly after "mb_jeton=", so its alphabet matters: letters,
  // digits, hyphen and underscore can stand in a cookie value without quoting or escaping.
  EXPECT_EQ(first.size(), 43u);
  EXPECT_EQ(first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(f.call("GET", "/api/history", "localhost", first).status, 200);
  // A second call leaves just one valid token. A page holding the first cookie is refused from
  // here on, until it receives the new one.
  const auto second = f.web->activer_garde();
  EXPECT_NE(first, second);
  EXPECT_EQ(f.call("GET", "/api/history", "localhost", first).status, 403);
  EXPECT_EQ(f.call("GET", "/api/history", "localhost", second).status, 200);
}

// The first row has a foreign host and no cookie yet expects 404 with the reserved message, which
// proves that the edition check comes before the guard. The rows with a valid token show that the
// token does not open these endpoints either.
TEST(Guard, PublicEditionHidesReservedEndpointsBeforeAnyOtherCheck) {
  AppFixture f("publique");
  const auto token = f.web->activer_garde();
  const std::string reserve(app::kMessageReserve);
  struct Case {
    std::string method, path, host;
    std::optional<std::string> cookie;
    int status;
    std::string error;
  };
  const std::vector<Case> cases{
      {"POST", "/analyze", "evil.example", std::nullopt, 404, reserve},
      {"GET", "/events/abc123abc123", "localhost", std::nullopt, 404, reserve},
      {"GET", "/api/history", "localhost", token, 404, reserve},
      {"DELETE", "/api/history", "localhost", token, 404, reserve},
      {"GET", "/clips/0123456789abcdef/a.mp3", "localhost", token, 404, reserve},
      {"GET", "/stream/soundcloud", "localhost", token, 404, reserve},
      // Not reserved: a path no route answers, and a method the path does not accept.
      {"PUT", "/api/history", "localhost", token, 405, std::string(app::kRefusedMessage)},
      {"GET", "/api/events/x", "localhost", std::nullopt, 403, std::string(app::kRefusedMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = f.call(c.method, c.path, c.host, c.cookie);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(error_of(r), c.error);
  }
}

// The restart the page asks for after a change of database is the exec the application
// was given: a program hosting the application (a test, the route replay) that left it to
// the default would be replaced by a fresh copy of itself.
TEST(Restart, TheAccountsRestartCallsTheRestartTheApplicationWasGiven) {
  // The promise is declared before the fixture so that it outlives the application, whose restart
  // function holds a reference to it. A second call of that function would throw, since a promise
  // can be set only once.
  std::promise<void> restarted;
  auto done = restarted.get_future();
  AppFixture f("perso", {}, [&restarted] { restarted.set_value(); });
  const auto token = f.web->activer_garde();
  const auto r = f.call("POST", "/api/compte/redemarrer", "127.0.0.1:5000", token, "{}");
  // Stops the test on any other status, because the parse on the next line throws when the body is
  // not JSON.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"redemarrage", true}}));
  // The restart may run after the answer has been returned, so the test waits for it. The long
  // limit costs time only when the restart never comes.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST(Editions, PersonalEditionMountsItsFourGroupsLast) {
  AppFixture perso("perso");
  const auto groups = perso.web->application().mounted_groups();
  // Must stop the test when it fails: with fewer than four groups, end() - 4 would point before
  // the start of the vector.
  ASSERT_GE(groups.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(groups.end() - 4, groups.end()),
            (std::vector<std::string>{"calibration", "chemistry", "mixrec", "releases"}));
  // No endpoint is reserved in the personal edition.
  EXPECT_EQ(perso.call("GET", "/api/history").status, 200);

  AppFixture publique("publique");
  for (const auto& name : publique.web->application().mounted_groups())
    for (const char* own : {"calibration", "chemistry", "mixrec", "releases"}) EXPECT_NE(name, own);
}

TEST(Editions, OwnRoutesAreRegisteredInOrder) {
  AppFixture f("perso");
  std::vector<std::string> endpoints;
  // Leaves out the static route and endpoints with a dot in their name. What remains is compared
  // as a sequence, so moving a registration fails the test just as adding or removing one does.
  for (const auto& r : f.web->application().routes())
    if (r.endpoint != "static" && r.endpoint.find('.') == std::string::npos) endpoints.push_back(r.endpoint);
  EXPECT_EQ(endpoints, (std::vector<std::string>{"home", "favicon", "analyze", "events", "history", "history_mix",
                                                 "history_delete", "history_clear", "clip", "stream_soundcloud",
                                                 "cleaner_scan", "cleaner_apply", "cleaner_advise", "local_audio",
                                                 "cleaner_identify", "cleaner_lookup", "cleaner_undo"}));
}

TEST(ErrorAnswers, JsonUnderApiAndPagesElsewhere) {
  AppFixture f("perso");
  const auto token = f.web->activer_garde();
  struct Case {
    std::string method, path;
    int status;
    bool json;
    std::string error;
    std::string allow;  // every 405 names the methods of its path
  };
  const std::vector<Case> cases{
      {"GET", "/api/nowhere", 404, true, std::string(web::standard_description(404)), ""},
      {"PUT", "/api/history", 405, true, std::string(app::kRefusedMessage), "DELETE, GET, HEAD"},
      {"GET", "/nowhere", 404, false, "", ""},
      {"GET", "/api", 404, false, "", ""},  // "/api" alone is outside "/api/"
      {"GET", "/analyze", 405, false, "", "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // An accepted host and a valid token take each request past the guard, so the errors seen here
    // come from routing.
    auto r = f.call(c.method, c.path, "localhost", token);
    EXPECT_EQ(r.status, c.status);
    const auto allow = r.headers.find("Allow");
    // A missing header reads as an empty string, so the 404 rows also check that no Allow header
    // is sent.
    EXPECT_EQ(allow == r.headers.end() ? "" : allow->second, c.allow);
    if (c.json) {
      EXPECT_EQ(r.content_type, "application/json");
      EXPECT_EQ(error_of(r), c.error);
    } else {
      EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
      EXPECT_NE(r.body.find("<h1>"), std::string::npos);
    }
  }
}

TEST(ErrorAnswers, UnexpectedFailureIsLoggedWithMethodAndPath) {
  std::ostringstream lines;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  // The sink joins the shared logging and writes into a local stream, so it is removed straight
  // after the call, before any check and before the stream goes out of scope.
  base::logging::add_sink(sink);
  AppFixture f("perso", [] () -> bool { throw std::runtime_error("journal illisible"); });
  auto r = f.call("GET", "/");
  base::logging::remove_sink(sink);
  EXPECT_EQ(r.status, 500);
  // The path "/" lies outside /api/, yet this 500 is JSON, unlike the 404 and 405 pages of the
  // previous test.
  EXPECT_EQ(error_of(r), std::string(app::kUnexpectedMessage));
  const auto log = lines.str();
  // The newline pins the end of the message: nothing may follow the path on that line, and the
  // exception text is looked for separately.
  EXPECT_NE(log.find(" ERROR app GET /\n"), std::string::npos) << log;
  EXPECT_NE(log.find("journal illisible"), std::string::npos) << log;
}

TEST(HomePage, CookieRewritesAndResumptionPage) {
  {
    AppFixture f("perso");
    auto before = f.call("GET", "/");
    EXPECT_EQ(before.status, 200);
    EXPECT_EQ(before.headers.count("Set-Cookie"), 0u);
    EXPECT_EQ(before.body, kPage);  // the personal edition serves the page as stored
    const auto token = f.web->activer_garde();
    auto after = f.call("GET", "/");
    // Has to stop the test on failure, since the next check dereferences the result of find.
    ASSERT_EQ(after.headers.count("Set-Cookie"), 1u);
    EXPECT_EQ(after.headers.find("Set-Cookie")->second,
              "mb_jeton=" + token + "; HttpOnly; Path=/; SameSite=Strict");
    EXPECT_EQ(after.content_type, "text/html; charset=utf-8");
    auto icon = f.call("GET", "/favicon.ico");
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.body, "");
    EXPECT_EQ(icon.content_type, "image/x-icon");
  }
  {
    AppFixture f("publique");
    auto r = f.call("GET", "/");
    EXPECT_EQ(r.body, app::rebrand_publique(std::string(kPage)));
    // The check above compares the answer with the rewriting function itself; this literal title
    // also fails if that function stops rewriting.
    EXPECT_NE(r.body.find("<title>Quillmarsh</title>"), std::string::npos);
  }
  {
    // Captured by reference and changed between two requests to the same application, which shows
    // that the question is asked again for each home page and not settled when the application is
    // built.
    bool pending = true;
    AppFixture f("perso", [&] { return pending; });
    EXPECT_EQ(f.call("GET", "/").body, "<p>reprise</p>");
    pending = false;
    EXPECT_EQ(f.call("GET", "/").body, kPage);
  }
  {
    AppFixture f("perso");
    // Removed after the application is built: a copy kept by build_app would still give 200, so
    // the 500 shows that the file is needed when the request comes.
    std::filesystem::remove(f.root / "static/index.html");
    EXPECT_EQ(f.call("GET", "/").status, 500);
  }
}

// Each replacement stands alone: a page lacking one piece still gets the others, and a page with
// none is returned unchanged. The brand name span is removed outright, and the logo loses its
// width and height along with its old source.
TEST(HomePage, PublicRewritesEachFirstOccurrence) {
  struct Case {
    std::string page, expected;
  };
  const std::vector<Case> cases{
      {"<body><body>", "<body data-edition=\"publique\"><body>"},
      {"<title>Mira Bel (By Tindercastle)</title><span class=\"brand-name\">Mira Bel</span>",
       "<title>Quillmarsh</title>"},
      {"<link href=\"/static/favicon.svg\"><link href=\"/static/favicon.svg\">",
       "<link href=\"/static/brand/quillmarsh-icone.svg\"><link href=\"/static/favicon.svg\">"},
      {"no branding here", "no branding here"},
      {std::string(kPage),
       "<html><head><title>Quillmarsh</title><link href=\"/static/brand/quillmarsh-icone.svg\"></head>"
       "<body data-edition=\"publique\"><img class=\"brand-logo\" src=\"/static/brand/quillmarsh-logo.svg\" "
       "alt=\"Quillmarsh\"></body></html>"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::rebrand_publique(c.page), c.expected);
}

// The "/static/..." addresses that src="..." and href="..." attributes of `page` name.
std::vector<std::string> static_links(const std::string& page) {
  std::vector<std::string> links;
  for (const std::string attribute : {"src=\"", "href=\""}) {
    // For src="/static/a.png" found at 0, the value begins at 5 and its closing quote is at 18,
    // giving "/static/a.png". All src links come before the href ones, whatever their place in the
    // page.
    for (auto at = page.find(attribute); at != std::string::npos; at = page.find(attribute, at + 1)) {
      const auto begin = at + attribute.size();
      const auto end = page.find('"', begin);
      const std::string link = page.substr(begin, end - begin);
      if (link.starts_with("/static/")) links.push_back(link);
    }
  }
  return links;
}

// The width and height of a PNG file's header, or {0, 0} when it is not a PNG.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& bytes) {
  // The signature fills bytes 0 to 7 and the chunk type bytes 12 to 15; width and height follow at
  // 16 and 20. The last byte read is 23, hence the minimum of 24.
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0) return {0, 0};
  const auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    // Most significant byte first: 00 00 03 C0 gives 3 * 256 + 192 = 960. Without the cast, a byte
    // such as C0 could be sign-extended where char is signed and overwrite the higher bits.
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

TEST(HomePage, TheShippedPageLinksOnlyToShippedFiles) {
  for (const std::string edition : {"perso", "publique"}) {
    SCOPED_TRACE(edition);
    TempDir root;
    // Works on a copy of the real static directory, so the page and the files it names are the
    // shipped ones, while anything written under the root stays temporary.
    std::filesystem::copy(TESSERA_STATIC_DIR, root / "static", std::filesystem::copy_options::recursive);
    app::Options options;
    options.edition = edition;
    options.root = root.path();
    options.mix.library_root = root / "memoire";
    auto web = app::build_app(std::move(options));
    web::Request home;
    home.method = "GET";
    home.path = "/";
    home.headers.emplace("Host", "127.0.0.1:5000");
    const auto page = web->application().handle(home);
    ASSERT_EQ(page.status, 200);
    const auto links = static_links(page.body);
    // The logo and the icon of the edition.
    EXPECT_EQ(links.size(), 2u) << page.body;
    for (const auto& link : links) {
      SCOPED_TRACE(link);
      // Copying the home request keeps its method and Host header. No cookie is needed, as the
      // guard is never activated here.
      web::Request req = home;
      req.path = link;
      const auto r = web->application().handle(req);
      ASSERT_EQ(r.status, 200);
      // A static answer names the file to send instead of carrying its bytes, so the content is
      // read from that path.
      ASSERT_FALSE(r.file.empty());
      const std::string bytes = testing_support::read_file(r.file);
      if (link.ends_with(".svg")) {
        EXPECT_EQ(r.content_type, "image/svg+xml");
        EXPECT_EQ(bytes.rfind("<svg ", 0), 0u);
        EXPECT_NE(bytes.find("</svg>"), std::string::npos);
      } else {
        // The personal edition's logo, at the size the page gives it.
        EXPECT_EQ(link, "/static/brand/logo-white.png");
        EXPECT_EQ(r.content_type, "image/png");
        EXPECT_EQ(png_size(bytes), (std::pair<std::uint32_t, std::uint32_t>{960, 330}));
      }
    }
  }
}

TEST(Settings, TheFileBesideTheCodeNeverReplacesAnExistingVariable) {
  TempDir root;
  write_file(root / "static/index.html", "x");
  write_file(root / ".env", "TESSERA_T_APP_NEW=bundle\nTESSERA_T_APP_SET=bundle\n");
  // Both variables must be prepared before build_app, the call that reads .env. One name is
  // already taken and keeps "real"; the other takes "bundle" from the file.
  testing_support::ScopedEnv set("TESSERA_T_APP_SET", "real");
  testing_support::ScopedEnv fresh("TESSERA_T_APP_NEW", nullptr);
  app::Options options;
  options.edition = "perso";
  options.root = root.path();
  auto web = app::build_app(std::move(options));
  EXPECT_STREQ(std::getenv("TESSERA_T_APP_SET"), "real");
  EXPECT_STREQ(std::getenv("TESSERA_T_APP_NEW"), "bundle");
}

}  // namespace
