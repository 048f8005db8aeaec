// Publishing a studio set to Lexicon against a fake Local API on 127.0.0.1 (a port the
// system gives) that keeps playlists as Lexicon would, over a generated Lexicon main.db:
// the request's checks, the fingerprint, the check of the tracks by groups, every stage
// of the receipt and how a repeated request resumes, the receipts' failures, and the lock
// between threads and against another process.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <fcntl.h>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "api/lexicon_api.hpp"
#include "api/lexicon_live.hpp"
#include "base/text.hpp"
#include "support/lexicon_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/lexicon/lexicon_reader.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace {

namespace fs = std::filesystem;
namespace live = tessera::lexicon::live;
namespace routes = api::lexicon_live;
using live::Problem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::TempDir;

struct Seen {
  std::string method;
  std::string target;
  std::string body;
  std::string authorization;
};

// A Local API that keeps playlists in memory. `hook` may answer a request itself (true)
// before the ordinary behaviour, to refuse, delay or distort one call.
class FakeLexicon {
 public:
  using Hook = std::function<bool(const httplib::Request&, httplib::Response&)>;

  FakeLexicon() {
    server_.Get("/v1/search/tracks", [this](const auto& req, auto& res) { handle(req, res, &FakeLexicon::search); });
    server_.Get("/v1/playlist", [this](const auto& req, auto& res) { handle(req, res, &FakeLexicon::get_playlist); });
    server_.Post("/v1/playlist", [this](const auto& req, auto& res) { handle(req, res, &FakeLexicon::create); });
    server_.Patch("/v1/playlist-tracks", [this](const auto& req, auto& res) { handle(req, res, &FakeLexicon::add); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FakeLexicon() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  void hook(Hook h) {
    std::lock_guard guard(lock_);
    hook_ = std::move(h);
  }
  void locate(std::int64_t id, const std::string& location) {
    std::lock_guard guard(lock_);
    tracks_[id] = location;
  }
  std::vector<Seen> seen() {
    std::lock_guard guard(lock_);
    return seen_;
  }
  std::vector<std::string> targets(const std::string& method) {
    std::vector<std::string> out;
    for (const auto& s : seen()) {
      if (s.method == method) out.push_back(s.target);
    }
    return out;
  }
  void rename(std::int64_t id, const std::string& name) {
    std::lock_guard guard(lock_);
    playlists_[id]["name"] = name;
  }
  json playlist(std::int64_t id) {
    std::lock_guard guard(lock_);
    return playlists_.count(id) ? playlists_[id] : json(nullptr);
  }
  bool keep_one_of_each = false;  // an add that drops repeated tracks

 private:
  using Behaviour = void (FakeLexicon::*)(const httplib::Request&, httplib::Response&);
  void handle(const httplib::Request& req, httplib::Response& res, Behaviour behaviour) {
    Hook h;
    {
      std::lock_guard guard(lock_);
      seen_.push_back({req.method, req.target, req.body, req.get_header_value("Authorization")});
      h = hook_;
    }
    if (h && h(req, res)) return;
    std::lock_guard guard(lock_);
    (this->*behaviour)(req, res);
  }
  static void answer(httplib::Response& res, const json& data) {
    res.set_content(json{{"data", data}}.dump(), "application/json");
  }
  void search(const httplib::Request& req, httplib::Response& res) {
    json tracks = json::array();
    std::string numbers = req.get_param_value("filter[id]");
    std::size_t start = 0;
    while (start <= numbers.size()) {
      const auto comma = std::min(numbers.find(',', start), numbers.size());
      const auto id = std::stoll(numbers.substr(start, comma - start));
      if (const auto it = tracks_.find(id); it != tracks_.end())
        tracks.push_back({{"id", id}, {"location", it->second}});
      start = comma + 1;
    }
    answer(res, {{"tracks", tracks}});
  }
  void get_playlist(const httplib::Request& req, httplib::Response& res) {
    const auto id = std::stoll(req.get_param_value("id"));
    answer(res, playlists_.count(id) ? json{{"playlist", playlists_[id]}} : json::object());
  }
  void create(const httplib::Request& req, httplib::Response& res) {
    const auto body = json::parse(req.body);
    const auto id = next_id_++;
    playlists_[id] = {{"id", id}, {"name", body["name"]}, {"type", body["type"]}, {"trackIds", json::array()}};
    answer(res, {{"id", id}});
  }
  void add(const httplib::Request& req, httplib::Response& res) {
    const auto body = json::parse(req.body);
    auto& list = playlists_[body["id"].get<std::int64_t>()]["trackIds"];
    for (const auto& n : body["trackIds"]) {
      if (keep_one_of_each && std::find(list.begin(), list.end(), n) != list.end()) continue;
      list.push_back(n);
    }
    res.set_content("{}", "application/json");
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex lock_;
  std::vector<Seen> seen_;
  Hook hook_;
  std::map<std::int64_t, std::string> tracks_;
  std::map<std::int64_t, json> playlists_;
  std::int64_t next_id_ = 1;
};

struct Outcome {
  int status = 0;
  std::string error;
  bool operator==(const Outcome&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Outcome& o) { return os << o.status << " " << o.error; }

constexpr int kTracks = 260;  // Lexicon rows 1..260; row 7 is streamed (no file path)

class Publication : public ::testing::Test {
 protected:
  Publication() {
    lex_db = dir.path() / "main.db";
    auto db = testing_support::make_lexicon_db(lex_db);
    db.exec("BEGIN");
    for (int i = 1; i <= kTracks; ++i) {
      testing_support::LexiconTrackRow row{.id = i, .title = "T" + std::to_string(i), .location = location(i)};
      if (i == 7) row.streaming = "tidal";
      testing_support::add_lexicon_track(db, row);
      fake.locate(i, location(i));
    }
    db.exec("COMMIT");
    api::lexicon_api::World lw;
    lw.database_path = [this] { return lex_db; };
    lw.read = [](const fs::path& p) { return tessera::lexicon::read(p); };
    lw.current_library = []() -> std::shared_ptr<const tessera::rekordbox::Library> {
      throw tessera::rekordbox::RekordboxUnavailable("absent");
    };
    cache = std::make_shared<api::lexicon_api::LexiconCache>(lw);
    world.keychain = store;
    world.call_timeout = std::chrono::milliseconds(400);
    world.receipts = [this] { return receipts; };
    world.track_refs = [this](const std::vector<std::string>& ids) {
      ++ref_lookups;
      return api::studio_track_refs(ids, cache.get());
    };
    pair(fake.port());
  }

  std::string location(int i) const { return (dir.path() / "music" / ("t" + std::to_string(i) + ".mp3")).string(); }
  void pair(int port) {
    store->ecrire(live::CREDENTIAL, R"({"port": )" + std::to_string(port) + R"(, "token": "tok"})");
  }
  std::string id(int n) { return cache->library()->library_id + "-t" + std::to_string(n); }
  std::vector<std::string> ids(int first, int last) {
    std::vector<std::string> out;
    for (int i = first; i <= last; ++i) out.push_back(id(i));
    return out;
  }
  json request(const std::vector<std::string>& set, const std::string& name = "Mon set",
               const std::string& draft = "brouillon-1") {
    return json{{"name", name}, {"ids", set}, {"requestId", draft}};
  }
  Outcome outcome(const json& body) {
    try {
      routes::publish(world, body);
      return {200, ""};
    } catch (const Problem& p) {
      return {p.status, p.what()};
    }
  }
  fs::path receipt_of(const json& body) {
    return receipts / live::fingerprint(fake.port(), body["requestId"],
                                        base::text::strip(body["name"].get<std::string>()),
                                        body["ids"].get<std::vector<std::string>>());
  }
  std::optional<std::string> receipt(const json& body) {
    const auto p = receipt_of(body);
    if (!fs::exists(p)) return std::nullopt;
    return testing_support::read_file(p);
  }
  std::size_t count(const std::string& method) { return fake.targets(method).size(); }
  // The receipts written so far (lock files aside).
  std::size_t receipt_files() {
    std::size_t n = 0;
    if (!fs::exists(receipts)) return 0;
    for (const auto& entry : fs::directory_iterator(receipts)) n += entry.path().extension() != ".lock";
    return n;
  }

  TempDir dir;
  fs::path lex_db;
  fs::path receipts = dir.path() / "support" / "exports-lexicon";
  FakeLexicon fake;
  std::shared_ptr<tessera::compte::MemoryTrousseau> store = std::make_shared<tessera::compte::MemoryTrousseau>();
  std::shared_ptr<api::lexicon_api::LexiconCache> cache;
  std::atomic<int> ref_lookups{0};
  live::World world;
};

TEST_F(Publication, FingerprintIsTheDigestOfTheEscapedJsonArray) {
  // Digest of [48624, "brouillon-1", "Caf\u00e9 \ud83c\udfb6 \"x\"", ["a-t1", "a-t1", "b\n"]].
  EXPECT_EQ(live::fingerprint(48624, "brouillon-1", "Café \U0001F3B6 \"x\"", {"a-t1", "a-t1", "b\n"}),
            "2585480b20a6e49664fdf689761650b7ea04cc6025ae30b3836e95f63115670d");
  const auto base = live::fingerprint(48624, "d", "n", {"a", "b"});
  EXPECT_NE(live::fingerprint(48625, "d", "n", {"a", "b"}), base);
  EXPECT_NE(live::fingerprint(48624, "d", "n", {"b", "a"}), base);
  EXPECT_NE(live::fingerprint(48624, "d", "m", {"a", "b"}), base);
  EXPECT_NE(live::fingerprint(48624, "e", "n", {"a", "b"}), base);
}

TEST_F(Publication, RefusesABadRequestBeforeReadingLexicon) {
  const std::string name200(200, 'n');
  const std::string bad_set(routes::kBadSet);
  const std::string bad_ids(routes::kBadIds);
  const auto good = ids(1, 2);
  struct Case {
    json body;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {request(good, "   \t "), {400, bad_set}},
      {request(good, " " + name200), {400, bad_set}},
      {request({}), {400, bad_set}},
      {request(std::vector<std::string>(10'001, id(1))), {400, bad_set}},
      {json{{"ids", good}, {"requestId", "d"}}, {400, bad_set}},
      {json{{"name", "x"}, {"ids", "a"}, {"requestId", "d"}}, {400, bad_set}},
      {request({id(1), std::string(161, 'i')}), {400, bad_ids}},
      {json{{"name", "x"}, {"ids", {id(1), 12}}, {"requestId", "d"}}, {400, bad_ids}},
      {request(good, "x", ""), {400, bad_ids}},
      {request(good, "x", std::string(161, 'r')), {400, bad_ids}},
      {json{{"name", "x"}, {"ids", good}}, {400, bad_ids}},
      {json{{"name", "   "}, {"ids", {12}}, {"requestId", ""}}, {400, bad_set}},  // the first message wins
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.body), c.expected) << c.body.dump();
  EXPECT_EQ(ref_lookups, 0);

  store->ecrire(live::CREDENTIAL, std::nullopt);
  EXPECT_EQ(outcome(request(good)), (Outcome{409, std::string(live::kNotPaired)}));
  EXPECT_EQ(ref_lookups, 0) << "without a pairing the Lexicon library is not read";
  pair(fake.port());
  EXPECT_EQ(outcome(request({id(1), ""})), (Outcome{409, std::string(api::kForeignTrack)}))
      << "an empty id passes the form check and is unknown to the snapshot";
  EXPECT_EQ(outcome(request({id(1), "0123456789abcdef0123456789abcdef-t1"})),
            (Outcome{409, std::string(api::kForeignTrack)}));
  EXPECT_TRUE(fake.seen().empty());
  EXPECT_FALSE(fs::exists(receipts));

  // The bounds themselves pass: a 200-character name and 10,000 entries.
  const auto big = request(std::vector<std::string>(10'000, id(3)), name200);
  EXPECT_EQ(routes::publish(world, big), (ordered_json{{"id", 1}, {"name", name200}, {"count", 10'000}}));
}

TEST_F(Publication, APublicationChecksCreatesAddsAndReadsBackThenARepeatChangesNothing) {
  const auto body = request(ids(8, 257), "  Mon set ");  // 250 distinct tracks
  const auto answer = routes::publish(world, body);
  EXPECT_EQ(answer, (ordered_json{{"id", 1}, {"name", "Mon set"}, {"count", 250}}));

  const auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 7u);
  const auto query = [](int first, int last) {
    std::string numbers;
    for (int i = first; i <= last; ++i) numbers += (numbers.empty() ? "" : "%2C") + std::to_string(i);
    return "/v1/search/tracks?filter%5Bid%5D=" + numbers +
           "&fields=id&fields=location&limit=" + std::to_string(last - first + 1);
  };
  EXPECT_EQ(seen[0].target, query(8, 107));
  EXPECT_EQ(seen[1].target, query(108, 207));
  EXPECT_EQ(seen[2].target, query(208, 257));
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].target, "/v1/playlist");
  EXPECT_EQ(seen[3].body, R"({"type": "2", "name": "Mon set"})");
  EXPECT_EQ(seen[4].target, "/v1/playlist?id=1");
  EXPECT_EQ(seen[5].method, "PATCH");
  EXPECT_EQ(seen[5].target, "/v1/playlist-tracks");
  json numbers = json::array();
  for (int i = 8; i <= 257; ++i) numbers.push_back(i);
  EXPECT_EQ(json::parse(seen[5].body), json({{"id", 1}, {"trackIds", numbers}}));
  EXPECT_EQ(seen[5].body.substr(0, 22), R"({"id": 1, "trackIds": )");
  EXPECT_EQ(seen[6].target, "/v1/playlist?id=1");
  for (const auto& s : seen) EXPECT_EQ(s.authorization, "Bearer tok");
  EXPECT_EQ(fake.playlist(1)["trackIds"], numbers);

  EXPECT_EQ(receipt(body), R"({"stage": "adding", "id": 1})");
  const auto lock = fs::path(receipt_of(body).string() + ".lock");
  ASSERT_TRUE(fs::exists(lock));
  EXPECT_EQ(fs::file_size(lock), 0u);

  // The same request again: the same answer, no call that changes Lexicon.
  EXPECT_EQ(routes::publish(world, body), answer);
  EXPECT_EQ(count("POST"), 1u);
  EXPECT_EQ(count("PATCH"), 1u);
  EXPECT_EQ(receipt(body), R"({"stage": "adding", "id": 1})");

  // Another name, another order or another port: another fingerprint, another playlist.
  EXPECT_EQ(routes::publish(world, request(ids(8, 257), "Autre"))["id"], 2);
  auto reversed = ids(8, 257);
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(routes::publish(world, request(reversed, "  Mon set "))["id"], 3);
  EXPECT_EQ(receipt_files(), 3u);
}

TEST_F(Publication, TheSearchQueryOfThreeTracksAndARepeatedTrack) {
  const auto body = request({id(12), id(15), id(20), id(15)});
  fake.keep_one_of_each = true;
  EXPECT_EQ(outcome(body),
            (Outcome{409, "Vérifie la playlist « Mon set » dans Lexicon. Son contenu ne correspond pas au set."}));
  const auto searches = fake.targets("GET");
  ASSERT_FALSE(searches.empty());
  EXPECT_EQ(searches[0], "/v1/search/tracks?filter%5Bid%5D=12%2C15%2C20&fields=id&fields=location&limit=3");
  const auto patch = fake.seen()[3];
  EXPECT_EQ(json::parse(patch.body)["trackIds"], json({12, 15, 20, 15}));
}

TEST_F(Publication, TheTracksMustBeWhereTheOpenLexiconHasThem) {
  const std::string wrong(live::kWrongLibrary);
  struct Case {
    const char* name;
    std::vector<std::string> set;
    FakeLexicon::Hook hook;
    Outcome expected;
  };
  const auto tracks = [](json list) {
    return [list](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/v1/search/tracks") return false;
      res.set_content(json{{"data", {{"tracks", list}}}}.dump(), "application/json");
      return true;
    };
  };
  const std::string loc1 = location(1);
  const std::string loc2 = location(2);
  const std::string m = (dir.path() / "music").string();
  const std::vector<Case> cases = {
      {"another path",
       {id(1), id(2)},
       tracks({{{"id", 1}, {"location", loc1}}, {{"id", 2}, {"location", loc1}}}),
       {409, wrong}},
      {"absent", {id(1), id(2)}, tracks({{{"id", 1}, {"location", loc1}}}), {409, wrong}},
      {"no location", {id(1)}, tracks({{{"id", 1}}}), {409, wrong}},
      {"boolean id", {id(1)}, tracks({{{"id", true}, {"location", loc1}}}), {409, wrong}},
      {"text id", {id(1)}, tracks({{{"id", "1"}, {"location", loc1}}}), {409, wrong}},
      {"the later element wins",
       {id(1)},
       tracks({{{"id", 1}, {"location", loc1}}, {{"id", 1}, {"location", loc2}}}),
       {409, wrong}},
      {"no file path in the snapshot", {id(7)}, tracks({{{"id", 7}, {"location", location(7)}}}), {409, wrong}},
      {"no track list", {id(1)}, tracks(json::object()), {502, std::string(live::kNoTrackList)}},
      {"refused token",
       {id(1)},
       [](const httplib::Request&, httplib::Response& res) {
         res.status = 401;
         return true;
       },
       {401, std::string(live::kRefusedAuth)}},
  };
  for (const auto& c : cases) {
    fake.hook(c.hook);
    EXPECT_EQ(outcome(request(c.set)), c.expected) << c.name;
  }
  EXPECT_EQ(count("POST"), 0u);
  EXPECT_EQ(receipt_files(), 0u) << "the check never writes a receipt";

  // The same file written another way (doubled slash, dot segments) passes; elements that
  // are no track are skipped.
  fake.hook(tracks({"junk", {{"id", 1}, {"location", m + "//x/../t1.mp3"}}, {{"id", 2}, {"location", loc2}}}));
  EXPECT_EQ(outcome(request({id(1), id(2)})), (Outcome{200, ""}));

  // A group that fails stops the check: 250 tracks, the first group wrong, one search.
  fake.hook(tracks(json::array()));
  const auto before = count("GET");
  EXPECT_EQ(outcome(request(ids(8, 257))), (Outcome{409, wrong}));
  EXPECT_EQ(count("GET"), before + 1);
}

// Holds the fake Lexicon's answer until the test lets it go, at the latest when it goes out
// of scope: Lexicon answers only once the call has stopped waiting, however slow the machine.
class HeldAnswer {
 public:
  ~HeldAnswer() { release(); }
  void release() {
    std::call_once(released_, [this] { go_.set_value(); });
  }
  // What the fake's hook waits on (a copy: the hook may outlive this object).
  std::shared_future<void> gone() const { return gone_; }

 private:
  std::promise<void> go_;
  std::shared_future<void> gone_ = go_.get_future().share();
  std::once_flag released_;
};

TEST_F(Publication, EachStageResumesAsItsReceiptSays) {
  const auto status = [](int s) {
    return [s](const httplib::Request&, httplib::Response& res) {
      res.status = s;
      return true;
    };
  };
  const auto on = [](const char* method, FakeLexicon::Hook h) -> FakeLexicon::Hook {
    return [method, h](const httplib::Request& req, httplib::Response& res) {
      return req.method == method && h(req, res);
    };
  };
  const std::string differs = "Vérifie la playlist « Mon set » dans Lexicon. Son contenu ne correspond pas au set.";

  {  // Creation refused: no receipt, the same request starts over.
    const auto body = request(ids(1, 3), "Mon set", "refus");
    fake.hook(on("POST", status(422)));
    EXPECT_EQ(outcome(body), (Outcome{502, "Lexicon a refusé l’opération (HTTP 422)."}));
    EXPECT_EQ(receipt(body), std::nullopt);
    fake.hook(nullptr);
    EXPECT_EQ(outcome(body).status, 200);
  }
  {  // Creation without an answer in time: "creating" kept, every repetition refused.
    const auto body = request(ids(1, 3), "Mon set", "silence");
    HeldAnswer held;
    fake.hook(on("POST", [gone = held.gone()](const httplib::Request&, httplib::Response&) {
      gone.wait();
      return false;  // Lexicon creates it all the same, too late
    }));
    EXPECT_EQ(outcome(body), (Outcome{503, std::string(live::kSilent)}));
    held.release();
    EXPECT_EQ(receipt(body), R"({"stage": "creating"})");
    fake.hook(nullptr);
    const auto posts = count("POST");
    EXPECT_EQ(outcome(body), (Outcome{409, std::string(live::kUnconfirmed)}));
    EXPECT_EQ(outcome(body), (Outcome{409, std::string(live::kUnconfirmed)}));
    EXPECT_EQ(count("POST"), posts) << "never created a second time";
    EXPECT_EQ(receipt(body), R"({"stage": "creating"})");
  }
  for (const char* created : {R"({"data": {"id": 0}})", R"({"data": {"id": -4}})", R"({"data": {"id": "9"}})",
                              R"({"data": {"id": true}})", R"({"data": {}})"}) {
    const auto body = request(ids(1, 3), "Mon set", created);
    fake.hook(on("POST", [created](const httplib::Request&, httplib::Response& res) {
      res.set_content(created, "application/json");
      return true;
    }));
    EXPECT_EQ(outcome(body), (Outcome{409, std::string(live::kUnconfirmed)})) << created;
    EXPECT_EQ(receipt(body), R"({"stage": "creating"})") << created;
  }
  {  // Add refused: back to "created"; a repetition adds again.
    fake.hook(on("PATCH", status(400)));
    const auto body = request(ids(1, 3), "Mon set", "ajout-refuse");
    EXPECT_EQ(outcome(body), (Outcome{502, "Lexicon a refusé l’opération (HTTP 400)."}));
    const auto id = json::parse(*receipt(body))["id"].get<int>();
    EXPECT_EQ(*receipt(body), R"({"stage": "created", "id": )" + std::to_string(id) + "}");
    fake.hook(nullptr);
    EXPECT_EQ(outcome(body).status, 200);
    EXPECT_EQ(fake.playlist(id)["trackIds"], json({1, 2, 3}));
    EXPECT_EQ(*receipt(body), R"({"stage": "adding", "id": )" + std::to_string(id) + "}");
  }
  {  // Add without an answer in time, but done: "adding" kept; a repetition only compares.
    HeldAnswer held;
    fake.hook(on("PATCH", [gone = held.gone()](const httplib::Request&, httplib::Response&) {
      gone.wait();
      return false;
    }));
    const auto body = request(ids(1, 3), "Mon set", "ajout-lent");
    EXPECT_EQ(outcome(body), (Outcome{503, std::string(live::kSilent)}));
    held.release();
    const auto state = json::parse(*receipt(body));
    EXPECT_EQ(state["stage"], "adding");
    fake.hook(nullptr);
    // Lexicon finishes the late add on its own.
    for (int i = 0; i < 500 && fake.playlist(state["id"].get<std::int64_t>())["trackIds"].empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto patches = count("PATCH");
    EXPECT_EQ(outcome(body).status, 200);
    EXPECT_EQ(count("PATCH"), patches);
  }
  {  // Add failed without reaching Lexicon's list (500): a repetition finds it differs.
    fake.hook(on("PATCH", status(500)));
    const auto body = request(ids(1, 3), "Mon set", "ajout-perdu");
    EXPECT_EQ(outcome(body), (Outcome{502, "Lexicon a refusé l’opération (HTTP 500)."}));
    fake.hook(nullptr);
    EXPECT_EQ(outcome(body), (Outcome{409, differs}));
    EXPECT_EQ(json::parse(*receipt(body))["stage"], "adding");
  }
  {  // Renamed in Lexicon between two attempts; then its track list missing.
    const auto body = request(ids(1, 3), "Mon set", "renomme");
    ASSERT_EQ(outcome(body).status, 200);
    const auto id = json::parse(*receipt(body))["id"].get<std::int64_t>();
    fake.rename(id, "Mon set 2");
    EXPECT_EQ(outcome(body), (Outcome{409, std::string(live::kPlaylistMoved)}));
    fake.rename(id, "Mon set");
    fake.hook(on("GET", [id](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/v1/playlist") return false;
      res.set_content(json{{"data", {{"playlist", {{"id", id}, {"name", "Mon set"}, {"type", 2}}}}}}.dump(),
                      "application/json");
      return true;
    }));
    EXPECT_EQ(outcome(body), (Outcome{502, std::string(live::kNoContent)}));
    fake.hook(on("GET", [id](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/v1/playlist") return false;
      res.set_content(
          json{{"data", {{"playlist", {{"id", id}, {"name", "Mon set"}, {"type", "3"}, {"trackIds", {1}}}}}}}.dump(),
          "application/json");
      return true;
    }));
    EXPECT_EQ(outcome(body), (Outcome{409, std::string(live::kPlaylistMoved)}));
  }
}

// Fails the rename of a receipt's temporary file, as a full disk or lost rights would.
struct FailingRename : base::fsutil::FileOps {
  void rename(const fs::path&, const fs::path&) override {
    throw std::system_error(std::make_error_code(std::errc::no_space_on_device), "rename");
  }
};

TEST_F(Publication, AnUnusableJournalAnswers503) {
  const Outcome journal{503, std::string(live::kJournal)};
  {  // Not JSON, and JSON of no known form: nothing sent to Lexicon.
    for (const char* text :
         {"{not json", R"({"stage": "done"})", R"({"stage": "adding", "id": 0})",
          R"({"stage": "created", "id": 4, "extra": 1})", R"({"stage": "creating", "id": 4})", R"(["creating"])"}) {
      const auto body = request(ids(1, 2), "Mon set", text);
      fs::create_directories(receipts);
      testing_support::write_file(receipt_of(body), text);
      const auto before = fake.seen().size();
      EXPECT_EQ(outcome(body), journal) << text;
      EXPECT_EQ(fake.seen().size(), before) << text;
      EXPECT_EQ(testing_support::read_file(receipt_of(body)), text) << "left as it was";
    }
  }
  {  // A receipt that cannot be written: nothing created in Lexicon, no receipt left.
    FailingRename ops;
    world.file_ops = &ops;
    const auto body = request(ids(1, 2), "Mon set", "disque-plein");
    EXPECT_EQ(outcome(body), journal);
    EXPECT_EQ(count("POST"), 0u);
    EXPECT_EQ(receipt_files(), 6u) << "no receipt and no temporary file added";
    world.file_ops = nullptr;
  }
  {  // A receipts folder that cannot be created.
    testing_support::write_file(dir.path() / "blocked", "x");
    world.receipts = [this] { return dir.path() / "blocked" / "exports-lexicon"; };
    EXPECT_EQ(outcome(request(ids(1, 2))), journal);
  }
}

TEST_F(Publication, TwoIdenticalRequestsAtOnceGiveOne409) {
  const auto body = request(ids(1, 3));
  std::mutex m;
  std::condition_variable cv;
  bool searching = false, released = false;
  fake.hook([&](const httplib::Request&, httplib::Response&) {
    std::unique_lock hold(m);
    if (searching) return false;  // only the first request is held
    searching = true;
    cv.notify_all();
    cv.wait(hold, [&] { return released; });
    return false;
  });
  world.call_timeout = std::chrono::milliseconds(10'000);
  auto first = std::async(std::launch::async, [&] { return outcome(body); });
  {
    std::unique_lock hold(m);
    cv.wait(hold, [&] { return searching; });
  }
  EXPECT_EQ(outcome(body), (Outcome{409, std::string(live::kBusy)}));
  EXPECT_EQ(outcome(request(ids(1, 3), "Mon set", "autre-brouillon")).status, 200)
      << "another fingerprint is not held up";
  {
    std::lock_guard hold(m);
    released = true;
  }
  cv.notify_all();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(count("POST"), 2u);
}

TEST_F(Publication, AnotherProcessHoldingTheLockGives409) {
  const auto body = request(ids(1, 3));
  fs::create_directories(receipts);
  const auto lock = receipt_of(body).string() + ".lock";
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(lock.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    char c;
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char ok = '0';
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  EXPECT_EQ(outcome(body), (Outcome{409, std::string(live::kBusy)}));
  EXPECT_EQ(fake.seen().size(), 0u) << "refused before the check";
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  EXPECT_EQ(outcome(body).status, 200) << "the lock goes with the process";
}

TEST_F(Publication, TheRouteAnswersJson) {
  web::Application app("test");
  app.mount(routes::lexicon_live_bp(world));
  const auto post = [&](const std::string& text, const std::string& type) {
    web::Request req;
    req.method = "POST";
    req.path = "/api/studio/lexicon/publish";
    req.body = text;
    req.headers.emplace("Content-Type", type);
    return app.handle(req);
  };
  const auto ok = post(request(ids(1, 2)).dump(), "application/json");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json::parse(ok.body), json({{"id", 1}, {"name", "Mon set"}, {"count", 2}}));
  for (const auto& [text, type] :
       std::vector<std::pair<std::string, std::string>>{{"[1]", "application/json"}, {"", "application/json"}}) {
    const auto refused = post(text, type);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json::parse(refused.body), json({{"error", std::string(routes::kBadBody)}}));
  }
  const auto plain = post(request(ids(1, 2)).dump(), "text/plain");
  EXPECT_EQ(plain.status, 415);
  const auto foreign = post(request({id(1), "x"}).dump(), "application/json");
  EXPECT_EQ(foreign.status, 409);
  EXPECT_EQ(json::parse(foreign.body), json({{"error", std::string(api::kForeignTrack)}}));
}

}  // namespace
