// Publishing a studio set to Lexicon against a fake Local API that keeps playlists as
// Lexicon would, over a generated Lexicon main.db whose references come from a Lexicon
// cache: the fingerprint, the check of the tracks by groups, every stage of the receipt and
// how a repeated request resumes, the receipts' failures, and the lock between threads and
// against another process. The request's own checks are the route's (api/lexicon_live).
#include "tessera/lexicon/local_api.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "support/eventually.hpp"
#include "support/lexicon_publication.hpp"

namespace {

namespace fs = std::filesystem;
namespace live = tessera::lexicon::live;
using live::Problem;
using nlohmann::json;
using nlohmann::ordered_json;
using FakeLexicon = testing_support::LexiconKeepingPlaylists;
using Outcome = testing_support::PublicationOutcome;

class Publication : public testing_support::LexiconPublication {
 protected:
  static live::PublicationRequest request(const std::vector<std::string>& set, const std::string& name = "Mon set",
                                          const std::string& draft = "brouillon-1") {
    return live::PublicationRequest{name, set, draft};
  }
  // What the publication gives, in the route's answer members.
  ordered_json published(const live::PublicationRequest& asked) {
    const auto p = live::publish(world, asked);
    return ordered_json{{"id", p.id}, {"name", p.name}, {"count", p.count}};
  }
  Outcome outcome(const live::PublicationRequest& asked) {
    try {
      live::publish(world, asked);
      return {200, ""};
    } catch (const Problem& p) {
      return {p.status, p.what()};
    }
  }
  fs::path receipt_of(const live::PublicationRequest& asked) { return receipt_at(asked.request_id, asked.name, asked.ids); }
  std::optional<std::string> receipt(const live::PublicationRequest& asked) {
    const auto p = receipt_of(asked);
    if (!fs::exists(p)) return std::nullopt;
    return testing_support::read_file(p);
  }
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

TEST_F(Publication, APublicationChecksCreatesAddsAndReadsBackThenARepeatChangesNothing) {
  const auto body = request(ids(8, 257));  // 250 distinct tracks
  const auto answer = published(body);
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
  EXPECT_EQ(published(body), answer);
  EXPECT_EQ(count("POST"), 1u);
  EXPECT_EQ(count("PATCH"), 1u);
  EXPECT_EQ(receipt(body), R"({"stage": "adding", "id": 1})");

  // Another name, another order or another port: another fingerprint, another playlist.
  EXPECT_EQ(published(request(ids(8, 257), "Autre"))["id"], 2);
  auto reversed = ids(8, 257);
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(published(request(reversed))["id"], 3);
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
    world.call_timeout = kUnanswered;
    EXPECT_EQ(outcome(body), (Outcome{503, std::string(live::kSilent)}));
    world.call_timeout = live::World{}.call_timeout;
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
    world.call_timeout = kUnanswered;
    EXPECT_EQ(outcome(body), (Outcome{503, std::string(live::kSilent)}));
    world.call_timeout = live::World{}.call_timeout;
    held.release();
    const auto state = json::parse(*receipt(body));
    EXPECT_EQ(state["stage"], "adding");
    fake.hook(nullptr);
    // Lexicon finishes the late add on its own.
    ASSERT_TRUE(testing_support::eventually(
        [&] { return !fake.playlist(state["id"].get<std::int64_t>())["trackIds"].empty(); }));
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

}  // namespace
