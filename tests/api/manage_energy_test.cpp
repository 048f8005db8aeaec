// The energy routes over HTTP: the generic model in use, the estimate store's state, the
// computation job of missing estimates, the comment rewrites, and the calibration job that
// samples only Mixed In Key's energies and saves its fit where the estimates read it.
#include "api/manage_enrichment_fixture.hpp"

#include <cmath>
#include <fstream>

#include "tessera/enrichment/estimates.hpp"

namespace {

using namespace enrichment_testing;

class Energy : public EnrichmentRoutes {
 protected:
  // `mik` tracks rated by Mixed In Key in their comment, `ours` with our estimate mark,
  // and four tracks without energy (two with an existing file).
  void make(int mik, int ours) {
    // The folder has to exist before `mount` runs the builder below, which writes the audio files
    // into it.
    fs::create_directories(temp_ / "music");
    mount([&](rb::LibraryBuilder& b) {
      for (int i = 0; i < mik; ++i) {
        // Levels run through 1 to 10 and start again: m0 gets 1, m9 gets 10, m12 gets 3. No file
        // is created for these tracks, nor for the `o` ones, which matters to the calibration
        // tests.
        b.add_track({.id = "m" + std::to_string(i), .comment = "Energy " + std::to_string(1 + i % 10),
                     .folder_path = (temp_ / "music" / ("m" + std::to_string(i) + ".mp3")).string()});
      }
      for (int i = 0; i < ours; ++i) {
        // The " est." ending is what separates our own estimate from a level written by Mixed In
        // Key.
        b.add_track({.id = "o" + std::to_string(i), .comment = std::string("Energy 6 est."),
                     .folder_path = (temp_ / "music" / ("o" + std::to_string(i) + ".mp3")).string()});
      }
      for (int i = 0; i < 4; ++i) {
        const auto path = temp_ / "music" / ("n" + std::to_string(i) + ".mp3");
        // Only n0 and n1 get a file. n2 and n3 point to paths that do not exist.
        if (i < 2) std::ofstream(path) << "audio";
        b.add_track({.id = "n" + std::to_string(i), .comment = std::string("8A"), .folder_path = path.string()});
      }
    });
  }
  fs::path music(const std::string& name) const { return temp_ / "music" / (name + ".mp3"); }
};

TEST_F(Energy, ModelInUseAndItsDescription) {
  make(0, 0);
  // Changed after the application is mounted: the route looks at it on each request, so the same
  // application can answer both ways.
  ffmpeg_ = false;
  EXPECT_EQ(get("/api/manage/energy"), (json{{"available", false},
                                             {"model", nullptr},
                                             {"description", "modèle générique (non calibré sur ta bibliothèque)"}}));
  ffmpeg_ = true;
  std::vector<tessera::energy::Sample> samples;
  // Fifty samples give each level from 1 to 10 five times, while the features vary with `i`. That
  // is enough for `calibrate` to return a model.
  for (int i = 0; i < 50; ++i) {
    tessera::energy::Features f;
    for (const auto name : tessera::energy::FEATURES) f.insert_or_assign(std::string(name), std::fmod(0.3 * i, 1.0));
    samples.emplace_back(f, 1 + i % 10);
  }
  const auto model = tessera::energy::calibrate(samples);
  ASSERT_TRUE(model);
  // Written to the file the estimates read. The next request shows the model without the
  // application being mounted again.
  tessera::energy::save_model(tessera::enrichment::ENERGY_MODEL_FILE(), *model);
  const auto answer = get("/api/manage/energy");
  EXPECT_EQ(answer["available"], true);
  EXPECT_EQ(answer["model"], json::parse(model->dump()));
  EXPECT_EQ(answer["description"], tessera::energy::describe(*model));
}

TEST_F(Energy, StoreStateCountsOnlyTheRewritesThatWouldBeProposed) {
  make(1, 0);
  // n0 has a stored estimate; n1's file is rated in Mixed In Key's database and stored too.
  const auto sig0 = tessera::energy_store::signature(music("n0"));
  store_["tracks"][tessera::energy_store::key(music("n0").string())] =
      ordered_json{{"energy", 5}, {"value", 5.2}, {"low", 4}, {"high", 6}, {"sig", sig0}, {"model", "x"}};
  store_["tracks"][tessera::energy_store::key(music("n1").string())] =
      ordered_json{{"energy", 4}, {"value", 4.1}, {"low", 3}, {"high", 5}, {"sig", "0:0"}, {"model", "x"}};
  // An entry that matches no track of the library. It counts in `stored` but neither in `shown`
  // nor in the rewrites.
  store_["tracks"]["/gone.mp3"] = ordered_json{{"energy", 3}};
  tessera::mik::MikSong rated;
  rated.path = music("n1").string();
  rated.energy = 8;
  songs_.insert_or_assign(rated.path, rated);
  // The rated song counts only once a Mixed In Key database file exists, so one is created here.
  // The songs themselves come from `songs_`.
  fs::create_directories(mik_db_.parent_path());
  std::ofstream(mik_db_) << "db";

  const auto state = get("/api/manage/energy/mirabel");
  EXPECT_EQ(state["source"], "calcul Mira Bel");
  EXPECT_EQ(state["stored"], 3);
  EXPECT_EQ(state["pending"], json::array());  // n0 is fresh, n1 rated, n2 and n3 have no file
  // Only n0 is shown: the rating of n1 by Mixed In Key takes precedence over its stored estimate.
  EXPECT_EQ(state["shown"], 1);
  EXPECT_EQ(state["model"], (json{{"kind", nullptr}, {"tracks", nullptr}, {"cv", nullptr}}));
  const auto changes = post("/api/manage/energy/mirabel/propose", nullptr)["changes"];
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["track"], "n0");
  // The key already in the comment is kept and the estimate is added after it with its mark.
  EXPECT_EQ(changes[0]["value"], "8A - Energy 5 est.");
  EXPECT_EQ(state["to_write"], changes.size());

  // With the store empty there is nothing to propose, and n0 becomes pending again. n1 stays out
  // because it is still rated.
  store_["tracks"] = ordered_json::object();
  EXPECT_EQ(post("/api/manage/energy/mirabel/propose", nullptr)["changes"], json::array());
  const auto pending = get("/api/manage/energy/mirabel")["pending"];
  EXPECT_EQ(pending, (json{"n0"}));
}

TEST_F(Energy, CatalogueTakesMixedInKeyLevelsFromTheCachedSongs) {
  // Set before `make`, which mounts the application, so that the manager is built with the cached
  // reading of songs.
  cached_mik_ = true;
  make(0, 0);
  tessera::mik::MikSong rated;
  rated.path = music("n1").string();
  rated.energy = 8;
  songs_.insert_or_assign(rated.path, rated);
  EXPECT_EQ(manager_->current_catalog()->tracks.at("n1").energy, 0);  // no database yet
  fs::create_directories(mik_db_.parent_path());
  std::ofstream(mik_db_) << "db";
  // Three catalogue readings but a single reading of the database, as the counter below shows. The
  // earlier lookup, made without a database file, neither counted nor fixed the level at 0.
  for (int i = 0; i < 3; ++i) {
    const auto& track = manager_->current_catalog()->tracks.at("n1");
    EXPECT_EQ(track.energy, 8);
    EXPECT_EQ(track.energy_source, "Mixed In Key");
  }
  EXPECT_EQ(mik_reads_, 1);
}

TEST_F(Energy, ComputeJobOverTheKeptIds) {
  make(1, 0);
  const std::string nothing = "Aucun morceau sans énergie Mixed In Key à calculer.";
  // An empty list is not the same as no body: it selects nothing and is refused, while a null body
  // further down means every waiting track.
  EXPECT_EQ(post("/api/manage/energy/mirabel/compute", {{"ids", json::array()}}, 400)["error"], nothing);
  // None of the three is kept: m0 already has a Mixed In Key level, "404" is no track of the
  // library and 7 is not a string.
  EXPECT_EQ(post("/api/manage/energy/mirabel/compute", {{"ids", {"m0", "404", 7}}}, 400)["error"], nothing);
  // m0 is dropped but the repeated n2 stays twice, hence a total of 2 and two equal rows. n2 is
  // accepted although its file does not exist, because ids named by the caller are not filtered on
  // that.
  const auto job = post("/api/manage/energy/mirabel/compute", {{"ids", {"n2", "m0", "n2"}}})["job"].get<std::string>();
  const auto state = finished(job);
  EXPECT_EQ(state["kind"], "energie");
  EXPECT_EQ(state["label"], "Énergie calcul Mira Bel · 2 morceaux");
  EXPECT_EQ(state["options"], json::object());
  EXPECT_EQ(state["total"], 2);
  const json row{{"id", "n2"}, {"found", true}, {"energy", 6}, {"low", 5}, {"high", 7}};
  EXPECT_EQ(state["results"], (json{row, row}));
  // Without ids: the tracks still waiting, those whose file exists.
  const auto pending = finished(post("/api/manage/energy/mirabel/compute", nullptr)["job"].get<std::string>());
  std::vector<std::string> ids;
  for (const auto& r : pending["results"]) ids.push_back(r["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"n0", "n1"}));
  // With the library gone, both the computation and the state route answer 503.
  fs::remove(db_);
  EXPECT_EQ(post("/api/manage/energy/mirabel/compute", nullptr, 503)["error"],
            "Rekordbox est introuvable sur cet ordinateur (base master.db absente).");
  EXPECT_EQ(get("/api/manage/energy/mirabel", 503)["error"],
            "Rekordbox est introuvable sur cet ordinateur (base master.db absente).");
}

TEST_F(Energy, CalibrationSamplesOnlyMixedInKeyEnergiesAndSavesItsFit) {
  // Exactly the minimum of 40 rated tracks. If the 30 estimates were sampled too, the total would
  // be 70.
  make(40, 30);
  ffmpeg_ = false;
  EXPECT_EQ(post("/api/manage/energy/calibrate", nullptr, 503)["error"],
            "ffmpeg est introuvable : l'analyse locale est impossible.");
  ffmpeg_ = true;
  const auto job = post("/api/manage/energy/calibrate", nullptr)["job"].get<std::string>();
  const auto state = finished(job);
  EXPECT_EQ(state["kind"], "calibrate");
  EXPECT_EQ(state["label"], "Calibrage de l'énergie");
  EXPECT_EQ(state["total"], 40);
  for (const auto& row : state["results"]) {
    EXPECT_EQ(row["id"].get<std::string>().front(), 'm');  // never one of our own estimates
  }
  // The files cannot be measured: every row says why, and no fit is saved.
  EXPECT_EQ(state["results"][0]["found"], false);
  EXPECT_EQ(state["results"][0]["why"], "fichier absent");
  EXPECT_TRUE(get("/api/manage/energy")["model"].is_null());

  // Measures that follow the file's number: one fit after the last track, saved.
  std::atomic<int> measures{0};
  features_ = [&](const fs::path& path, double) {
    ++measures;
    // The number is read from the file name without its first letter: "m12.mp3" gives 12. Each
    // feature then gets a value in [0, 1) that depends on that number and on the length of its
    // name, so the samples differ from one another.
    const int i = std::stoi(path.stem().string().substr(1));
    tessera::energy::Features f;
    for (const auto name : tessera::energy::FEATURES) {
      f.insert_or_assign(std::string(name), std::fmod(0.618 * i + 0.1 * static_cast<double>(name.size()), 1.0));
    }
    return f;
  };
  const auto second = finished(post("/api/manage/energy/calibrate", nullptr)["job"].get<std::string>());
  EXPECT_EQ(measures, 40);
  // The id is taken from the row itself, so the test does not depend on which track comes first.
  EXPECT_EQ(second["results"][0], (json{{"id", second["results"][0]["id"]}, {"found", true}, {"proposals", json::array()}}));
  const auto energy = get("/api/manage/energy");
  ASSERT_FALSE(energy["model"].is_null());
  EXPECT_EQ(energy["model"]["kind"], "calibrated");
  EXPECT_EQ(energy["model"]["samples"], 40);
  EXPECT_EQ(energy["description"].get<std::string>().rfind("calibré sur 40 ", 0), 0u);
}

TEST_F(Energy, CalibrationNeedsFortyRatedTracks) {
  // One rated track short of 40. The five estimates would bring the total to 44, so the refusal
  // also shows that they are not counted.
  make(39, 5);
  EXPECT_EQ(post("/api/manage/energy/calibrate", nullptr, 409)["error"],
            "Il faut au moins 40 morceaux notés par Mixed In Key.");
  fs::remove(db_);
  EXPECT_EQ(post("/api/manage/energy/calibrate", nullptr, 503)["error"],
            "Rekordbox est introuvable sur cet ordinateur (base master.db absente).");
  // Both the library and ffmpeg are now missing, and the answer names ffmpeg: that check comes
  // before the library is read.
  ffmpeg_ = false;
  EXPECT_EQ(post("/api/manage/energy/calibrate", nullptr, 503)["error"],
            "ffmpeg est introuvable : l'analyse locale est impossible.");
}

}  // namespace
