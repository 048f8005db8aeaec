// The mix-analysis routes over a real local server: starting an analysis, its event
// stream in the server-sent-event form, the memory of past analyses, clips confined to
// their folder, and the SoundCloud listening route with its cache.
#include "app/mix_routes.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/app.hpp"
#include "support/temp_dir.hpp"
#include "tessera/mix/library.hpp"

namespace {

using testing_support::TempDir;
using testing_support::write_file;

// Exercises the mix routes with HTTP requests to a server on a local port, with the analysis and
// the download replaced by functions the tests supply. Each fixture test prepares its MixWorld if
// it needs one, calls start() once, then makes its requests through client(), whose cookie carries
// the token start() obtained. remember() and memory() work directly on the library folder given to
// the application, so a test can seed past analyses without running one. TearDown stops the server
// before the members are destroyed. The last test needs no server and checks only how a requested
// interval is read.
class MixRoutes : public ::testing::Test {
 protected:
  void start(app::MixWorld world = {}) {
    write_file(root / "static/index.html", "<body></body>");
    app::Options options;
    options.edition = "perso";
    options.root = root.path();
    // Overrides whatever root the test's world carried, so that memory() and the routes work on
    // the same folder.
    world.library_root = root / "memoire";
    // The real analysis and download would go online: these tests never reach them.
    if (!world.analyse) {
      world.analyse = [](const app::AnalysisRequest&, const std::function<void(nlohmann::ordered_json)>&) {
        throw std::runtime_error("analyse hors ligne");
      };
    }
    if (!world.telecharger) {
      world.telecharger = [](const std::string&, const std::filesystem::path&, const std::string&)
          -> std::filesystem::path { throw std::runtime_error("téléchargement hors ligne"); };
    }
    // Only the default spacing is shortened, to 0.05 s; a test that sets another value keeps it.
    if (world.heartbeat_seconds == tessera::jobs::kHeartbeatSeconds) world.heartbeat_seconds = 0.05;
    options.mix = std::move(world);
    web = app::build_app(std::move(options));
    token = web->activer_garde();
    server = std::make_unique<web::Server>(web->application());
    // An event stream may be waiting on the store when the server stops; waking every waiter keeps
    // the stop from sitting out that wait.
    server->on_stop([this] { web->mix().STORE.wake_all(); });
    // Port 0 lets the system pick a free port, and client() needs the number returned here.
    port = server->bind("127.0.0.1", 0);
    server->start();
  }
  void TearDown() override {
    if (server) server->stop();
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    // Bounds the silence between two reads, not the whole request: a stream that keeps sending
    // heartbeats may last longer, while a stuck one fails the test.
    c.set_read_timeout(10, 0);
    c.set_default_headers({{"Cookie", "mb_jeton=" + token}});
    return c;
  }
  tessera::library::Library memory() { return tessera::library::Library(root / "memoire"); }

  // Saves a stored analysis of `url` and returns its id.
  std::string remember(const std::string& url, const std::string& analyzed_at = "2026-12-01T20:00:00") {
    // The id comes from the address alone, which is how a later request for the same address finds
    // this entry.
    const auto id = tessera::library::mix_id_for(url);
    // The history test counts on these values: the two tracks become a track_count of 2, and the
    // title is listed as it stands.
    memory().save(nlohmann::ordered_json{{"id", id},
                                         {"url", url},
                                         {"webpage_url", ""},
                                         {"analyzed_at", analyzed_at},
                                         {"meta", {{"title", "Set d'été"}}},
                                         {"tracks", nlohmann::ordered_json::array({1, 2})}});
    return id;
  }

  // Members are destroyed in reverse order: the server goes before the application it serves, and
  // the folder goes last, once nothing uses its files.
  TempDir root;
  std::unique_ptr<app::WebApp> web;
  std::unique_ptr<web::Server> server;
  std::string token;
  int port = 0;
};

nlohmann::json body_of(const httplib::Result& r) { return nlohmann::json::parse(r->body); }

TEST_F(MixRoutes, AnalyzeChecksTheAddressAndReusesTheMemory) {
  start();
  auto c = client();
  const std::string bad_url = "URL invalide — colle un lien http(s).";
  // Wrong scheme, wrong type, a body that is no object, no JSON at all, a missing address and a
  // blank one all get the same 400 and message.
  for (const std::string body : {R"({"url": "ftp://x"})", R"({"url": 12})", R"([1])", "not json", R"({})",
                                 R"({"url": "  "})"}) {
    auto r = c.Post("/analyze", body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << body;
    EXPECT_EQ(body_of(r)["error"], bad_url) << body;
  }

  const auto id = remember("https://mixes.example/set-1");
  // The spaces around the address are dropped before the lookup, so it still matches the stored
  // id, and the answer holds no job.
  auto known = c.Post("/analyze", R"({"url": " https://mixes.example/set-1 "})", "application/json");
  ASSERT_TRUE(known);
  EXPECT_EQ(known->status, 200);
  EXPECT_EQ(body_of(known), (nlohmann::json{{"mix_id", id}}));

  // With force, the stored analysis is passed over and a job starts, although the same address was
  // answered from memory just above.
  auto forced = c.Post("/analyze", R"({"url": "https://mixes.example/set-1", "force": true})", "application/json");
  ASSERT_TRUE(forced);
  const auto job_id = body_of(forced)["job_id"].get<std::string>();
  EXPECT_EQ(job_id.size(), 12u);
  EXPECT_EQ(job_id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(MixRoutes, AFailedAnalysisEndsWithItsFrenchErrorEvent) {
  app::MixWorld world;
  // The exception is thrown inside the job, so the POST still answers with a job id and the
  // failure shows up only in the event stream.
  world.analyse = [](const app::AnalysisRequest&, const std::function<void(nlohmann::ordered_json)>&) {
    throw std::runtime_error("L'analyse de mix n'est pas encore disponible dans cette version de Quillmarsh.");
  };
  start(std::move(world));
  auto c = client();
  auto r = c.Post("/analyze", R"({"url": "https://mixes.example/new"})", "application/json");
  ASSERT_TRUE(r);
  const auto job_id = body_of(r)["job_id"].get<std::string>();
  auto events = c.Get("/events/" + job_id);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 200);
  // The error is numbered like an ordinary event, and the closing "end" event carries no id.
  // Comparing the whole body also shows that a failed job closes its stream.
  EXPECT_EQ(events->body,
            "id: 0\ndata: {\"type\": \"error\", \"message\": \"L'analyse de mix n'est pas encore disponible dans "
            "cette version de Quillmarsh.\"}\n\nevent: end\ndata: {}\n\n");
}

TEST_F(MixRoutes, EventStreamWireFormResumptionAndHeartbeat) {
  std::atomic<bool> release{false};
  app::MixWorld world;
  // The analysis writes this before its first emit, and the test reads it only after the stream
  // has ended, so the two threads do not touch it together.
  app::AnalysisRequest seen;
  world.analyse = [&](const app::AnalysisRequest& d, const std::function<void(nlohmann::ordered_json)>& emit) {
    seen = d;
    emit({{"type", "step"}, {"label", "Écoute"}});
    emit({{"type", "hit"}, {"offset", 30}});
    // Quiet for a while: readers get heartbeats.
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    emit({{"type", "done"}});
  };
  start(std::move(world));
  auto c = client();
  auto r = c.Post("/analyze", R"({"url": "https://mixes.example/live", "interval": 5})", "application/json");
  ASSERT_TRUE(r);
  const auto job_id = body_of(r)["job_id"].get<std::string>();

  // The analysis goes on once the reader has had a heartbeat.
  std::string body;
  // The search covers all the text received so far because a heartbeat may arrive split between
  // two chunks. Returning true keeps the transfer going.
  auto live = client().Get("/events/" + job_id, [&](const char* data, std::size_t length) {
    body.append(data, length);
    if (body.find(": ping\n\n") != std::string::npos) release = true;
    return true;
  });
  // Should the stream end without a heartbeat, this still lets the analysis leave its waiting
  // loop.
  release = true;
  ASSERT_TRUE(live);
  EXPECT_EQ(seen.interval, 10);  // held at the smallest spacing
  EXPECT_EQ(live->get_header_value("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(live->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(live->get_header_value("X-Accel-Buffering"), "no");
  const std::string first = "id: 0\ndata: {\"type\": \"step\", \"label\": \"Écoute\"}\n\n"
                            "id: 1\ndata: {\"type\": \"hit\", \"offset\": 30}\n\n";
  const std::string last = "id: 2\ndata: {\"type\": \"done\"}\n\nevent: end\ndata: {}\n\n";
  ASSERT_EQ(body.rfind(first, 0), 0u) << body;
  // The sizes are unsigned: on a shorter body the subtractions below would wrap around, so the
  // test stops here instead.
  ASSERT_GE(body.size(), first.size() + last.size());
  EXPECT_EQ(body.substr(body.size() - last.size()), last);
  const std::string middle = body.substr(first.size(), body.size() - first.size() - last.size());
  EXPECT_FALSE(middle.empty());
  // A heartbeat is exactly 8 bytes, so the middle is read in steps of 8; anything else between the
  // events, even a cut heartbeat, fails the comparison.
  for (std::size_t at = 0; at < middle.size(); at += 8) EXPECT_EQ(middle.substr(at, 8), ": ping\n\n");

  struct Case {
    std::string since;
    std::string expected;
  };
  // "since" is the number of the first event wanted, itself included: 2 gives only the last of
  // events 0 to 2. A negative or unreadable value starts from 0, and one past the end gets the
  // closing event alone. The job is over, so no heartbeat mixes in.
  for (const auto& k : std::vector<Case>{{"?since=2", last},
                                         {"?since=-4", first + last},
                                         {"?since=abc", first + last},
                                         {"?since=99", "event: end\ndata: {}\n\n"}}) {
    auto again = c.Get("/events/" + job_id + k.since);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, k.expected) << k.since;
  }

  auto unknown = c.Get("/events/000000000000");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(body_of(unknown)["error"], "Analyse inconnue ou expirée.");
}

TEST_F(MixRoutes, HistoryListsShowsDeletesAndClears) {
  start();
  auto c = client();
  const auto older = remember("https://mixes.example/a", "2026-11-01T10:00:00");
  const auto newer = remember("https://mixes.example/b", "2026-12-01T10:00:00");
  auto list = c.Get("/api/history");
  ASSERT_TRUE(list);
  auto j = body_of(list);
  ASSERT_EQ(j["mixes"].size(), 2u);
  // The most recent analysis comes first: December's before November's.
  EXPECT_EQ(j["mixes"][0]["id"], newer);
  EXPECT_EQ(j["mixes"][1]["id"], older);
  EXPECT_EQ(j["mixes"][0]["title"], "Set d'été");
  EXPECT_EQ(j["mixes"][0]["track_count"], 2);
  EXPECT_GT(j["size_bytes"].get<std::int64_t>(), 0);

  auto one = c.Get("/api/history/" + older);
  ASSERT_TRUE(one);
  EXPECT_EQ(body_of(one)["url"], "https://mixes.example/a");
  // An id of the right form that is not stored and a malformed one get the same answer.
  for (const std::string missing : {"0123456789abcdef", "NOT-AN-ID"}) {
    auto none = c.Get("/api/history/" + missing);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 404);
    EXPECT_EQ(body_of(none)["error"], "Mix introuvable dans la mémoire.");
  }

  auto del = c.Delete("/api/history/" + older);
  ASSERT_TRUE(del);
  EXPECT_EQ(body_of(del), (nlohmann::json{{"deleted", true}}));
  // Deleting twice is no error: the second answer only says that nothing was removed.
  auto again = c.Delete("/api/history/" + older);
  EXPECT_EQ(body_of(again), (nlohmann::json{{"deleted", false}}));

  auto clear = c.Delete("/api/history");
  ASSERT_TRUE(clear);
  EXPECT_EQ(body_of(clear), (nlohmann::json{{"cleared", true}}));
  EXPECT_EQ(body_of(c.Get("/api/history")), (nlohmann::json{{"mixes", nlohmann::json::array()}, {"size_bytes", 0}}));
}

TEST_F(MixRoutes, ClipsAreServedFromTheirFolderOnly) {
  start();
  const auto id = remember("https://mixes.example/clips");
  const auto clips = memory().clip_dir(id);
  // The content changes at byte 500, so the range 498-501, whose end is included, must give two of
  // each letter.
  write_file(clips / "01.mp3", std::string(500, 'a') + std::string(500, 'b'));
  write_file(root / "memoire/secret.mp3", "secret");
  write_file(root / "outside.mp3", "outside");
  // The link sits in the clip folder and its target exists, so the 404 below comes from refusing
  // the link, not from a missing file.
  std::filesystem::create_symlink(root / "outside.mp3", clips / "lien.mp3");

  auto c = client();
  auto whole = c.Get("/clips/" + id + "/01.mp3");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body.size(), 1000u);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "audio/mpeg");
  auto part = c.Get("/clips/" + id + "/01.mp3", httplib::Headers{{"Range", "bytes=498-501"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "aabb");

  // The encoded slashes keep each escape attempt inside one segment of the address until it is
  // decoded.
  for (const std::string& path : std::vector<std::string>{"/clips/" + id + "/missing.mp3", "/clips/" + id + "/..%2F..%2Fsecret.mp3",
                                 "/clips/" + id + "/..", "/clips/" + id + "/lien.mp3",
                                 "/clips/" + id + "/%2Fetc%2Fpasswd", "/clips/not-an-id/01.mp3"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
    // The message is compared only when the answer is JSON; for any other 404 the status is
    // enough.
    if (r->get_header_value("Content-Type") == "application/json") {
      EXPECT_EQ(body_of(r)["error"], "Extrait introuvable.") << path;
    }
  }
}

TEST_F(MixRoutes, SoundcloudStreamIsDownloadedOnceAndServedWithRanges) {
  std::atomic<int> downloads{0};
  app::MixWorld world;
  world.telecharger = [&](const std::string& url, const std::filesystem::path& dir, const std::string& key) {
    ++downloads;
    // Holds the first download open long enough for the other readers to arrive, so that they have
    // to share it rather than find a finished file.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (url.find("broken") != std::string::npos) throw std::runtime_error("piste privée");
    const auto file = dir / (key + ".mp3");
    write_file(file, "0123456789");
    return file;
  };
  start(std::move(world));
  auto c = client();

  auto refused = c.Get("/stream/soundcloud?url=https%3A%2F%2Fexample.com%2Fset");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_FALSE(body_of(refused)["error"].get<std::string>().empty());

  const std::string url = "/stream/soundcloud?url=https%3A%2F%2Fsoundcloud.com%2Fdj%2Fset";
  std::vector<std::thread> readers;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      // Each reader has its own client, hence its own connection, and only counts a success; the
      // checks run on the test's thread after the joins.
      if (auto r = client().Get(url); r && r->status == 200 && r->body == "0123456789") ++good;
    });
  for (auto& t : readers) t.join();
  EXPECT_EQ(good.load(), 4);
  // One download for four readers; the address refused earlier never reached the downloader
  // either.
  EXPECT_EQ(downloads.load(), 1);

  auto part = c.Get(url, httplib::Headers{{"Range", "bytes=2-4"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "234");

  auto broken = c.Get("/stream/soundcloud?url=https%3A%2F%2Fsoundcloud.com%2Fbroken");
  ASSERT_TRUE(broken);
  // A failed download is reported as an upstream error, with the exception's text after the French
  // prefix.
  EXPECT_EQ(broken->status, 502);
  EXPECT_EQ(body_of(broken)["error"], "Lecture SoundCloud impossible : piste privée");
  EXPECT_EQ(app::stream_key("https://soundcloud.com/dj/set").size(), 16u);
}

TEST_F(MixRoutes, StreamCacheFolderGoesAwayWithTheApplication) {
  start();
  // This has to be a copy, since the application that owns the original is destroyed before the
  // last check.
  const auto cache = web->mix().STREAM_CACHE;
  EXPECT_TRUE(std::filesystem::is_directory(cache));
  EXPECT_EQ(cache.filename().string().rfind("tessera_stream_", 0), 0u);
  // The server is stopped and destroyed first because it serves the application; destroying that
  // application is what removes the folder.
  server->stop();
  server.reset();
  web.reset();
  EXPECT_FALSE(std::filesystem::exists(cache));
}

TEST(MixRequest, IntervalIsAWholeNumberHeldBetweenTheBounds) {
  struct Case {
    nlohmann::json value;
    int expected;
  };
  // A value that is no whole number gives the default of 30, as 45.5, true and "abc" do. Whole
  // numbers, including 45.0 and the text "60", are held between 10 and 180: 5 and -3 become 10,
  // 500 becomes 180.
  const std::vector<Case> cases{
      {nullptr, 30}, {45, 45}, {5, 10}, {500, 180}, {45.0, 45}, {45.5, 30}, {"60", 60}, {"abc", 30},
      {true, 30},    {-3, 10},
  };
  for (const auto& c : cases) EXPECT_EQ(app::requested_interval(c.value), c.expected) << c.value.dump();
}

}  // namespace
