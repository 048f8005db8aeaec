// The /api/intake route group on a generated master.db, with every seam of its world
// faked or pointed into a temporary home: shared by the intake route tests.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "api/intake_api.hpp"
#include "api/rekordbox_api.hpp"
#include "support/eventually.hpp"
#include "support/audio.hpp"
#include "support/library_worlds.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/intake/ledger.hpp"
#include "tessera/recognition/recognizer.hpp"
#include "tessera/tags/tagfiles.hpp"
#include "services/collection.hpp"
#include "services/filing_settings.hpp"

namespace intake_routes {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
namespace intake_api = api::intake_api;
using Json = nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Builds a rekordbox library and a downloads folder in a temporary home, then drives the intake
// routes in process. SetUp() writes the files and the database, start() mounts the group on
// world(), and call() hands a request straight to the application. A scan answers with a job id,
// which wait_job() polls until the record says done. The fakes in world() note what the routes
// asked for, so a test can check the answers and the recorded calls. Members read through the
// lambdas can change after start(), but publique_ is copied by world() and has to be set before
// it.
class IntakeRoutes : public ::testing::Test {
 protected:
  // The three variables are set before SetUp() runs, so the library and the cache made there
  // already see the temporary home and the test key.
  IntakeRoutes()
      : home_("HOME", tmp_.path().c_str()),
        data_("XDG_DATA_HOME", (tmp_ / "data").c_str()),
        key_("REKORDBOX_MASTER_DB_KEY", rb::kTestKey) {}

  void SetUp() override {
    // Skipping here, before anything is made, also keeps GoogleTest from running the test body,
    // which would otherwise find db_ empty and cache_ null.
    if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
    downloads_ = tmp_ / "Downloads";
    fs::create_directories(downloads_);
    known_ = audio(downloads_ / "known.mp3", "Kay", "Known");
    rb::LibraryBuilder b(tmp_ / "rekordbox");
    // Playlists 11 and 12 hang under 10, and 21 under 20, through parent_id. Playlist 30 has no
    // parent, so the tree holds both nested and top-level entries.
    b.add_playlist({.id = "10", .name = "Genres", .attribute = 1});
    b.add_playlist({.id = "11", .name = "House", .parent_id = "10"});
    b.add_playlist({.id = "12", .name = "Techno", .parent_id = "10"});
    b.add_playlist({.id = "20", .name = "Events", .attribute = 1});
    b.add_playlist({.id = "21", .name = "Gig", .parent_id = "20"});
    b.add_playlist({.id = "30", .name = "Loose"});
    for (int i = 0; i < 6; ++i) {
      // Tracks 0 to 3 are House at 124.00 BPM in playlist 11; tracks 4 and 5 are Techno at 135.00
      // BPM in playlist 12. The tempo is in hundredths, hence 12400 and 13500.
      const bool house = i < 4;
      const auto id = b.add_track({.title = "T" + std::to_string(i),
                                   .artist = "A" + std::to_string(i),
                                   .genre = house ? "House" : "Techno",
                                   .bpm_x100 = house ? 12400 : 13500,
                                   .folder_path = "/m/t" + std::to_string(i) + ".mp3"});
      b.add_entry({.playlist_id = house ? "11" : "12", .content_id = id});
    }
    // Unlike the six tracks above, this one points at a file that exists, with the artist and
    // title written in its tags, so a scan of known.mp3 meets a track the library already has. It
    // is in no playlist.
    known_id_ = b.add_track({.title = "Known", .artist = "Kay", .folder_path = known_.string()});
    db_ = b.write();
    cache_ = std::make_shared<services::LibraryCache>(db_, tmp_ / "snapshot");
    collection_ = std::make_shared<services::Collection>(db_);
  }

  intake_api::World world() {
    auto batch = testing_support::idle_batch_world();
    batch.settings = tmp_ / "rekordbox" / "rekordbox3.settings";
    // Read through this at each call, so a test can change processes_ after the application is
    // mounted.
    batch.processes = [this] { return processes_; };
    auto w = testing_support::intake_world({.database = db_,
                                            .cache = cache_,
                                            .backups = tmp_ / "backups",
                                            .ledger = tmp_ / "data" / "Tessera" / "nouveaux-morceaux.json",
                                            .root = tmp_ / "Music" / "Playlists",
                                            .downloads = downloads_,
                                            .workers = 2,
                                            .batch = batch,
                                            .collection = collection_});
    w.publique = publique_;
    w.run = [this](const std::vector<std::string>& argv, const base::subprocess::Options& options) {
      // ffmpeg is counted and still run for real below, whereas xdg-open is recorded and answered
      // with a default result, so no window opens during a test.
      if (argv.at(0) == "ffmpeg") ++decodes_;
      if (argv.at(0) == "xdg-open") {
        opened_.push_back(argv);
        return base::subprocess::Result{};
      }
      return base::subprocess::run(argv, options);
    };
    w.identify_file = [this](const fs::path& path) {
      // The path is noted before the throw, so identified_ also holds the files whose recognition
      // was refused.
      identified_.push_back(path);
      if (recognition_down_) throw tessera::recognition::RecognitionUnavailable("refus");
      return heard_;
    };
    return w;
  }

  void start() {
    // app_ is null until this point, so call() needs start() first. A test that must alter the
    // world can mount its own application in app_ instead.
    app_ = std::make_unique<web::Application>("test");
    app_->mount(intake_api::intaking(world()));
  }

  web::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                     std::multimap<std::string, std::string> args = {}, web::Headers headers = {}) {
    web::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    req.args = std::move(args);
    req.headers = std::move(headers);
    // A request with an empty body, such as a GET, goes out without a content type.
    if (!body.empty()) req.headers.emplace("Content-Type", "application/json");
    return app_->handle(req);
  }
  Json call_json(const std::string& method, const std::string& path, const Json& body, int status) {
    // A null body becomes an empty one; dumping it would send the text "null". The status check
    // does not stop the test, and an answer that is not JSON then throws in the parse.
    const auto r = call(method, path, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, status) << method << " " << path << " " << r.body;
    return Json::parse(r.body);
  }

  // A one-second tagged mp3 (one tone per test, copied for the others).
  fs::path audio(const fs::path& path, const std::string& artist, const std::string& title,
                 const std::string& genre = "House") {
    fs::create_directories(path.parent_path());
    const fs::path tone = tmp_ / "tone.mp3";
    if (!fs::exists(tone)) testing_support::make_tone(tone, 440, 1.0);
    // copy_file throws when the target exists, so each path can be made once per test. The tags go
    // on the copy, which leaves the shared tone untouched.
    fs::copy_file(tone, path);
    tessera::tagfiles::Fields fields;
    fields.insert_or_assign("artist", artist);
    fields.insert_or_assign("title", title);
    fields.insert_or_assign("genre", genre);
    tessera::tagfiles::write_fields(path, fields);
    return path;
  }

  Json wait_job(const std::string& id) {
    Json record;
    // The record lives outside the lambda, so after a time-out the last answer polled is still
    // there to return beside the failure.
    if (testing_support::eventually([&] {
          record = call_json("GET", "/api/intake/jobs/" + id, nullptr, 200);
          return record["done"].get<bool>();
        }, std::chrono::milliseconds(10)))
      return record;
    ADD_FAILURE() << "job never ended";
    return record;
  }

  Json scan(const std::vector<fs::path>& files) {
    Json paths = Json::array();
    for (const auto& f : files) paths.push_back(f.string());
    const Json started = call_json("POST", "/api/intake/scan", Json{{"paths", paths}}, 200);
    return wait_job(started["job"]);
  }

  // The same path as the ledger given in world(); the two have to change together.
  std::vector<Json> ledger() { return tessera::intake::read_ledger(tmp_ / "data" / "Tessera" / "nouveaux-morceaux.json"); }
  fs::path xml() const { return tmp_ / "Music" / "Playlists" / "Mira Bel - a importer.xml"; }

  // Declared first because members are built in this order: the variables below take their values
  // from its path. It is also destroyed last, after the cache and the application.
  TempDir tmp_;
  ScopedEnv home_, data_, key_;
  fs::path downloads_, known_, db_;
  std::string known_id_;
  std::shared_ptr<services::LibraryCache> cache_;
  std::shared_ptr<services::Collection> collection_;
  bool publique_ = false;
  bool recognition_down_ = false;
  std::string processes_;  // the process list the batches see
  std::optional<tessera::recognition::identify::Identification> heard_;
  std::vector<std::vector<std::string>> opened_;
  std::vector<fs::path> identified_;
  int decodes_ = 0;
  std::unique_ptr<web::Application> app_;
};

}  // namespace intake_routes
