// A collection manager over a generated library, with the enrichment routes' seams in
// the test's hands: a gate that holds each scanned track until the test lets it pass,
// Mixed In Key's songs, the online lookup and the sound index.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/manage_api.hpp"
#include "services/enrichment_state.hpp"
#include "support/api_calls.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/sound/anlz.hpp"

namespace enrichment_testing {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Lets tracks through one by one: a scanned track waits in `pass` until `open` is called.
class Gate {
 public:
  // Blocks the calling job thread until a permit or `open_all` lets it on. The lock is held from
  // the end of the wait to the return, so `waiting_` falling and `passed_` rising are seen by
  // `wait_until` as one step. The first notify announces the arrival and the second the departure;
  // without either, a test could sleep through the state it waits for.
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return permits_ > 0 || all_; });
    if (!all_) --permits_;
    --waiting_;
    ++passed_;
    changed_.notify_all();
  }
  // Permits add up and are kept, so a call made before a track arrives still counts. With
  // `open(2)`, two tracks pass and the third waits.
  void open(int count = 1) {
    std::lock_guard lock(mutex_);
    permits_ += count;
    changed_.notify_all();
  }
  // Lasting, unlike `open`: once set, `pass` neither blocks nor spends permits.
  void open_all() {
    std::lock_guard lock(mutex_);
    all_ = true;
    changed_.notify_all();
  }
  // Waits (at most a minute) until `passed` tracks went through and `waiting` wait.
  bool wait_until(int passed, int waiting) {
    // Both counts must match exactly, so a caller names a state the job comes to rest in. Going
    // past it, for example three passed when two were asked, gives false after the timeout.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1),
                             [&] { return passed_ == passed && waiting_ == waiting; });
  }
  int passed() const {
    std::lock_guard lock(mutex_);
    return passed_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int permits_ = 0;
  int waiting_ = 0;
  int passed_ = 0;
  bool all_ = false;
};

// Tests derive from this, call `mount`, then drive the routes with `request`, `get` and `post`.
// The seams capture `this`, so the fixture's fields are the controls, and they must outlive every
// job thread.
class EnrichmentRoutes : public ::testing::Test {
 protected:
  EnrichmentRoutes()
      : home_("HOME", temp_.path().c_str()),
        data_("XDG_DATA_HOME", (temp_ / "data").c_str()),
        key_("REKORDBOX_MASTER_DB_KEY", rb::kTestKey),
        app_("test") {}

  ~EnrichmentRoutes() override {
    // The wait in `pass` has no timeout, so a thread parked there has to be released before the
    // manager is dropped, or its job could not end.
    gate_.open_all();
    manager_.reset();  // its job threads end before the gate goes
  }

  // Writes the library and mounts the group; `build` adds rows to the builder first.
  void mount(const std::function<void(rb::LibraryBuilder&)>& build) {
    rb::LibraryBuilder builder(temp_ / "rekordbox");
    build(builder);
    db_ = builder.write();
    services::ManagerWorld world;
    // This seam and those below read the fixture's fields when they are called, not when they are
    // set up, so a test can still change `publique_` or `catalog_failure_` after mounting.
    world.database = [this] { return db_; };
    world.backup_dir = [this] { return temp_ / "backups"; };
    world.workdir = [this] { return temp_ / "work"; };
    world.read_catalog = [this](const fs::path& db, const fs::path& workdir) {
      if (catalog_failure_) throw std::runtime_error("copie impossible");
      return tessera::manage::read_catalog(db, workdir);
    };
    world.load_store = [this] { return store_; };
    // Read once, here: `cached_mik_` has to be set before `mount`, and changing it later has no
    // effect.
    if (!cached_mik_) {
      world.mik = [this] {
        tessera::energy_store::MikEnergies out;
        for (const auto& [path, song] : songs_) {
          // A level of 0 stands for no level, so such a song is left out of the map instead of
          // being given as 0.
          if (song.energy != 0) out.insert_or_assign(path, song.energy);
        }
        return out;
      };
    }
    world.processes = [] { return std::string("1 /sbin/init\n"); };
    world.resume_at_launch = [](const fs::path&, const fs::path&) { return ordered_json{{"etat", "rien"}}; };
    world.publique = [this] { return publique_.load(); };
    world.current_library = [this] {
      return std::make_shared<const tessera::rekordbox::Library>(tessera::rekordbox::read_library(db_, temp_ / "lib"));
    };
    world.sound_index = [this](const tessera::rekordbox::Library&) -> std::shared_ptr<const tessera::anlz::SoundIndex> {
      if (!index_) throw std::runtime_error("no index");
      return index_;
    };
    world.targets = [](const tessera::rekordbox::Library& library) {
      std::set<std::string> out;
      for (const auto& p : library.playlists) {
        if (!p.is_folder) out.insert(p.id);
      }
      return out;
    };
    world.share_root = [this] { return temp_ / "share"; };
    auto enrichment = std::make_shared<services::EnrichmentWorld>();
    enrichment->mik_db = [this] { return mik_db_; };
    enrichment->read_mik = [this](const fs::path&) {
      ++mik_reads_;
      return songs_;
    };
    enrichment->scan.mik_available = [] { return false; };
    enrichment->scan.read_dj_tags = [this](const fs::path& path) {
      // The gate comes before the failure and the read, so a gated track has no row yet while it
      // waits.
      if (gated_) gate_.pass();
      if (path.filename() == "fails.mp3") throw std::invalid_argument("valeur");
      return tessera::tagfiles::read_dj_tags(path);
    };
    enrichment->scan.estimates.ffmpeg = [this] { return ffmpeg_; };
    enrichment->enrich.find_info = [this](const std::string& artist, const std::string& title) {
      // Counted before the gate, so a lookup that is still waiting already shows in `lookups_`.
      // The stub finds an answer for any artist and title.
      ++lookups_;
      if (gated_) gate_.pass();
      return std::optional<tessera::lookup::TrackInfo>(
          tessera::lookup::TrackInfo{"Album " + title, "2011", "Label " + artist, "House", "Beatport", "https://x/1",
                                     "Beatport", "sûre", {}, "sûre"});
    };
    enrichment->features = [this](const fs::path& path, double bpm) {
      // Without a `features_` function, audio analysis fails as if the file were missing.
      if (!features_) throw tessera::energy::AudioError("fichier absent");
      return features_(path, bpm);
    };
    enrichment->mik_model = [] { return std::shared_ptr<const tessera::energy_mik::Model>(); };
    enrichment->compute_estimate = [this](const tessera::manage::CatalogTrack& track) {
      ++computed_;
      if (gated_) gate_.pass();
      return ordered_json{{"energy", 6}, {"low", 5}, {"high", 7}, {"id", track.id}};
    };
    world.enrichment = enrichment;
    // The manager is built from `world`, so every seam has to be filled in above this line.
    manager_ = std::make_shared<services::Manager>(world);
    app_.mount(api::managing(manager_));
  }

  web::Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    return testing_support::call(app_, method, path, body);
  }
  // A null body is sent as an empty one, not as the text "null". A wrong status is reported
  // without stopping the test, but an answer that is not JSON throws in the parse; use `call` for
  // those.
  json request(const std::string& method, const std::string& path, const json& body, int status = 200) {
    const auto r = call(method, path, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, status) << method << " " << path << " " << body.dump() << " -> " << r.body;
    return json::parse(r.body);
  }
  json get(const std::string& path, int status = 200) { return request("GET", path, nullptr, status); }
  json post(const std::string& path, const json& body, int status = 200) { return request("POST", path, body, status); }

  // Polls the job until it is done (at most a minute) and gives its state.
  json finished(const std::string& job) {
    // 6000 polls with 10 ms between them make up the minute.
    for (int i = 0; i < 6000; ++i) {
      const auto state = get("/api/manage/scan/" + job);
      if (state["done"].get<bool>()) return state;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "job " << job << " never ended";
    return get("/api/manage/scan/" + job);
  }

  // Declared first because `home_`, `data_` and `mik_db_` are initialised from its path, and
  // destroyed last, so the folder outlives the members that use it.
  TempDir temp_;
  ScopedEnv home_, data_, key_;
  fs::path db_;
  fs::path mik_db_ = temp_ / "mik" / "Collection11.mikdb";
  tessera::enrichment::MikMap songs_;
  // Atomic because job threads can raise these counters while the test reads them.
  std::atomic<int> mik_reads_{0};
  std::atomic<int> lookups_{0};
  std::atomic<int> computed_{0};
  std::atomic<bool> publique_{false};
  std::atomic<bool> catalog_failure_{false};
  // A plain bool that job threads read, so set it before starting a job. It gates scans, online
  // lookups and computed estimates alike.
  bool gated_ = false;
  bool cached_mik_ = false;  // the catalogue takes Mixed In Key's levels from the manager's cache
  bool ffmpeg_ = true;
  Gate gate_;
  ordered_json store_ = ordered_json{{"version", 1}, {"tracks", ordered_json::object()}};
  std::shared_ptr<const tessera::anlz::SoundIndex> index_;
  std::function<tessera::energy::Features(const fs::path&, double)> features_;
  std::shared_ptr<services::Manager> manager_;
  web::Application app_;
};

}  // namespace enrichment_testing
