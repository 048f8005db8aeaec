// The publication of a studio set to Lexicon, for the publication's tests and its route's:
// a fake Local API on 127.0.0.1 (a port the system gives) that keeps playlists as Lexicon
// would, over a generated Lexicon main.db of kPublishedTracks tracks read through a
// Lexicon cache of its own, and the publication's seams pointed at both.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "services/lexicon_source.hpp"
#include "support/lexicon_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/compte/trousseau.hpp"
#include "tessera/lexicon/lexicon_reader.hpp"
#include "tessera/lexicon/local_api.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace testing_support {

struct SeenCall {
  std::string method;
  std::string target;
  std::string body;
  std::string authorization;
};

// A Local API that keeps playlists in memory. `hook` may answer a request itself (true)
// before the ordinary behaviour, to refuse, delay or distort one call.
class LexiconKeepingPlaylists {
 public:
  using Hook = std::function<bool(const httplib::Request&, httplib::Response&)>;

  LexiconKeepingPlaylists() {
    server_.Get("/v1/search/tracks",
                [this](const auto& req, auto& res) { handle(req, res, &LexiconKeepingPlaylists::search); });
    server_.Get("/v1/playlist",
                [this](const auto& req, auto& res) { handle(req, res, &LexiconKeepingPlaylists::get_playlist); });
    server_.Post("/v1/playlist",
                 [this](const auto& req, auto& res) { handle(req, res, &LexiconKeepingPlaylists::create); });
    server_.Patch("/v1/playlist-tracks",
                  [this](const auto& req, auto& res) { handle(req, res, &LexiconKeepingPlaylists::add); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~LexiconKeepingPlaylists() {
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
  std::vector<SeenCall> seen() {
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
  nlohmann::json playlist(std::int64_t id) {
    std::lock_guard guard(lock_);
    return playlists_.count(id) ? playlists_[id] : nlohmann::json(nullptr);
  }
  bool keep_one_of_each = false;  // an add that drops repeated tracks

 private:
  using json = nlohmann::json;
  using Behaviour = void (LexiconKeepingPlaylists::*)(const httplib::Request&, httplib::Response&);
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
  std::vector<SeenCall> seen_;
  Hook hook_;
  std::map<std::int64_t, std::string> tracks_;
  std::map<std::int64_t, json> playlists_;
  std::int64_t next_id_ = 1;
};

// A publication's end: 200, or the status and French message of its Problem.
struct PublicationOutcome {
  int status = 0;
  std::string error;
  bool operator==(const PublicationOutcome&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const PublicationOutcome& o) {
  return os << o.status << " " << o.error;
}

inline constexpr int kPublishedTracks = 260;  // Lexicon rows 1..260; row 7 is streamed (no file path)

// The library, the fake, the pairing and the seams; the set's references come from the
// fixture's own Lexicon cache, counted in ref_lookups.
class LexiconPublication : public ::testing::Test {
 protected:
  LexiconPublication() {
    lex_db = dir.path() / "main.db";
    auto db = make_lexicon_db(lex_db);
    db.exec("BEGIN");
    for (int i = 1; i <= kPublishedTracks; ++i) {
      LexiconTrackRow row{.id = i, .title = "T" + std::to_string(i), .location = location(i)};
      if (i == 7) row.streaming = "tidal";
      add_lexicon_track(db, row);
      fake.locate(i, location(i));
    }
    db.exec("COMMIT");
    services::LexiconWorld lw;
    lw.database_path = [this] { return lex_db; };
    lw.read = [](const std::filesystem::path& p) { return tessera::lexicon::read(p); };
    lw.current_library = []() -> std::shared_ptr<const tessera::rekordbox::Library> {
      throw tessera::rekordbox::RekordboxUnavailable("absent");
    };
    cache = std::make_shared<services::LexiconCache>(lw);
    world.keychain = store;
    world.receipts = [this] { return receipts; };
    world.track_refs = [this](const std::vector<std::string>& ids) {
      ++ref_lookups;
      return services::studio_track_refs(ids, *cache);
    };
    pair(fake.port());
  }

  std::string location(int i) const { return (dir.path() / "music" / ("t" + std::to_string(i) + ".mp3")).string(); }
  void pair(int port) {
    store->ecrire(tessera::lexicon::live::CREDENTIAL, R"({"port": )" + std::to_string(port) + R"(, "token": "tok"})");
  }
  std::string id(int n) { return cache->library()->library_id + "-t" + std::to_string(n); }
  std::vector<std::string> ids(int first, int last) {
    std::vector<std::string> out;
    for (int i = first; i <= last; ++i) out.push_back(id(i));
    return out;
  }
  // The receipt file of a request of the fake's port.
  std::filesystem::path receipt_at(const std::string& request_id, const std::string& name,
                                   const std::vector<std::string>& set) {
    return receipts / tessera::lexicon::live::fingerprint(fake.port(), request_id, base::text::strip(name), set);
  }
  std::size_t count(const std::string& method) { return fake.targets(method).size(); }
  // The receipts written so far (lock files aside).
  std::size_t receipt_files() {
    std::size_t n = 0;
    if (!std::filesystem::exists(receipts)) return 0;
    for (const auto& entry : std::filesystem::directory_iterator(receipts)) n += entry.path().extension() != ".lock";
    return n;
  }

  TempDir dir;
  std::filesystem::path lex_db;
  std::filesystem::path receipts = dir.path() / "support" / "exports-lexicon";
  LexiconKeepingPlaylists fake;
  std::shared_ptr<tessera::compte::MemoryTrousseau> store = std::make_shared<tessera::compte::MemoryTrousseau>();
  std::shared_ptr<services::LexiconCache> cache;
  std::atomic<int> ref_lookups{0};
  tessera::lexicon::live::World world;
  // The time-out of a call the fake holds unanswered: healthy calls keep the application's,
  // which a busy machine never reaches, so that only a held answer is taken for silence.
  static constexpr std::chrono::milliseconds kUnanswered{400};
};

}  // namespace testing_support
