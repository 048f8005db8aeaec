// The enrichment and scan jobs over HTTP: the start routes' checks and options, the
// per-track rows on generated audio files, progress and cancellation while a job runs,
// forgetting, the listing, the catalogue failures and the cap on running jobs.
#include "api/manage_enrichment_fixture.hpp"

#include <fstream>

#include "support/audio.hpp"

namespace {

using namespace enrichment_testing;

// The library holds one readable file under ids 1 and 10 to 19, a missing file under id 2 and a
// file whose tag read throws under id 3. Ids outside these are unknown to the catalogue.
class Jobs : public EnrichmentRoutes {
 protected:
  void SetUp() override {
    // Skipping here also skips the test body, which would otherwise run without any mounted
    // routes.
    if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg absent";
    fs::create_directories(temp_ / "music");
    const auto song = testing_support::make_tone(temp_ / "music" / "song.mp3", 440.0, 2.0, 0.3, {44100, 2, {"-b:a", "128k"}});
    // The file must exist: a missing one gets the "introuvable" row before the tag reader, whose
    // stub throws for this name, is reached.
    std::ofstream(temp_ / "music" / "fails.mp3") << "x";
    mount([&](rb::LibraryBuilder& b) {
      b.add_track({.id = "1", .title = "Song", .artist = "Someone", .comment = std::string("Energy 7"),
                   .folder_path = song.string()});
      // Built without a year, which leaves a year to propose even when only empty fields are
      // filled. The path is never created, so a scan reports the file as missing.
      b.add_track({.id = "2", .title = "Gone", .artist = "Nobody", .year = std::nullopt, .folder_path = (temp_ / "music" / "gone.mp3").string()});
      b.add_track({.id = "3", .title = "Fails", .folder_path = (temp_ / "music" / "fails.mp3").string()});
      // Ten ids on the same audio file give jobs that are long enough to stop halfway without
      // generating more audio.
      for (int i = 10; i < 20; ++i) {
        b.add_track({.id = std::to_string(i), .title = "T" + std::to_string(i), .folder_path = song.string()});
      }
    });
  }
  std::string start_scan(const json& body) { return post("/api/manage/scan", body)["job"].get<std::string>(); }
};

TEST_F(Jobs, StartRoutesRefuseBadIdLists) {
  const std::string message = "De 1 à 2000 morceaux par passage.";
  json many = json::array();
  // Ids "0" to "2000" make 2001, one more than the limit.
  for (int i = 0; i < 2001; ++i) many.push_back(std::to_string(i));
  // In order: an empty list, one too many, a string instead of a list, a list with a number in it,
  // no list at all and an empty body.
  const json bodies[] = {json{{"ids", json::array()}}, json{{"ids", many}}, json{{"ids", "1"}},
                         json{{"ids", {"1", 2}}},       json::object(),       nullptr};
  for (const auto& route : {"/api/manage/scan", "/api/manage/enrich"}) {
    for (const auto& body : bodies) EXPECT_EQ(post(route, body, 400), (json{{"error", message}})) << body;
  }
  // A refused start must not leave a job behind.
  EXPECT_EQ(get("/api/manage/jobs")["jobs"], json::array());
  // Dropping "0" leaves "1" to "2000", exactly the limit, which is accepted. Index 5 then holds id
  // "6", which the library does not have.
  many.erase(many.begin());
  const auto job = start_scan({{"ids", many}});
  const auto state = finished(job);
  EXPECT_EQ(state["total"], 2000);
  EXPECT_EQ(state["results"][5], (json{{"id", "6"}, {"found", false}, {"why", "morceau inconnu"}}));
}

TEST_F(Jobs, ScanJobRecordsOneRowPerIdInOrder) {
  // Id "1" comes twice on purpose: duplicates are kept, so five ids give five rows and the label
  // "5 morceaux".
  const auto job = start_scan({{"ids", {"1", "2", "404", "3", "1"}}, {"mik", true}, {"estimate", false}});
  const auto state = finished(job);
  EXPECT_EQ(state["id"], job);
  EXPECT_EQ(job.size(), 12u);
  EXPECT_EQ(state["kind"], "scan");
  EXPECT_EQ(state["label"], "5 morceaux");
  EXPECT_EQ(state["options"], (json{{"mik", true}, {"estimate", false}, {"infer_genre", false}}));
  EXPECT_EQ(state["total"], 5);
  EXPECT_EQ(state["progress"], 5);
  EXPECT_EQ(state["error"], "");
  EXPECT_FALSE(state.contains("cancel"));
  // The note appears because `mik` was asked for while the fixture's `mik_available` answers
  // false. An empty proposal list still counts as found.
  const json scanned{{"id", "1"}, {"found", true}, {"note", "Mixed In Key absent"}, {"proposals", json::array()}};
  EXPECT_EQ(state["results"], (json{scanned,
                                    {{"id", "2"}, {"found", false}, {"why", "fichier introuvable sur le disque"}},
                                    {{"id", "404"}, {"found", false}, {"why", "morceau inconnu"}},
                                    {{"id", "3"}, {"found", false}, {"why", "échec : ValueError"}},
                                    scanned}));
}

TEST_F(Jobs, PublicEditionNeverDrivesMixedInKeyAndHasNoOnlineEnrichment) {
  // Set after mounting, which works because the seam loads the flag on each call.
  publique_ = true;
  const auto job = start_scan({{"ids", {"1"}}, {"mik", true}, {"label", "Mes titres"}});
  const auto state = finished(job);
  // The request asked for true; the stored option shows that the edition overrides it. The note
  // below is then empty, since `mik` was never tried.
  EXPECT_EQ(state["options"]["mik"], false);
  EXPECT_EQ(state["label"], "Mes titres");
  EXPECT_EQ(state["results"][0]["note"], "");
  EXPECT_EQ(call("POST", "/api/manage/enrich", R"({"ids": ["1"]})").status, 404);
  EXPECT_EQ(lookups_, 0);
}

TEST_F(Jobs, EnrichmentOptionsAndRows) {
  struct Case {
    json fields;
    json stored;
  };
  // No `fields` gives the four defaults. Unknown names are dropped, so "album" and "mood" store
  // just "album"; when nothing known is left, year and genre are used. An object counts through
  // its keys, whatever their values.
  const Case cases[] = {{nullptr, {"genre", "year", "label", "album"}},
                        {{"album", "mood"}, {"album"}},
                        {{"mood"}, {"year", "genre"}},
                        {json::object({{"label", 1}, {"year", 1}}), {"label", "year"}}};
  for (const auto& c : cases) {
    // Id 2 has no file on disk, yet it is found: enrichment works from the catalogue's artist and
    // title, not from the audio.
    json body{{"ids", {"2"}}};
    if (!c.fields.is_null()) body["fields"] = c.fields;
    const auto state = finished(post("/api/manage/enrich", body)["job"].get<std::string>());
    EXPECT_EQ(state["kind"], "enrich");
    EXPECT_EQ(state["options"], (json{{"fields", c.stored}, {"only_empty", true}, {"strict", true}}));
    ASSERT_EQ(state["results"].size(), 1u);
    const auto& result = state["results"][0];
    EXPECT_EQ(result["found"], true);
    EXPECT_EQ(result["source"], "Beatport");
    std::vector<std::string> fields;
    for (const auto& row : result["proposals"]) fields.push_back(row["field"].get<std::string>());
    // One row per asked field, in the asked order.
    EXPECT_EQ(fields, c.stored.get<std::vector<std::string>>());
  }
  // A numeric 0 is taken as false and stored as a boolean.
  const auto off = finished(post("/api/manage/enrich", {{"ids", {"2"}}, {"only_empty", 0}, {"strict", false}})["job"]);
  EXPECT_EQ(off["options"]["only_empty"], false);
  EXPECT_EQ(off["options"]["strict"], false);
}

TEST_F(Jobs, ProgressShowsWhileRunningAndCancelStopsBeforeTheNextTrack) {
  gated_ = true;
  json ids = json::array();
  for (int i = 10; i < 20; ++i) ids.push_back(std::to_string(i));
  const auto job = start_scan({{"ids", ids}});
  // Waiting for the first track to reach the gate pins the job at progress 0; without it, the
  // reads below would race the job thread.
  ASSERT_TRUE(gate_.wait_until(0, 1));
  auto running = get("/api/manage/scan/" + job);
  EXPECT_EQ(running["done"], false);
  EXPECT_EQ(running["progress"], 0);
  gate_.open(2);
  ASSERT_TRUE(gate_.wait_until(2, 1));
  // The third track waits at the gate: cancelling now lets it finish, and nothing after.
  EXPECT_EQ(post("/api/manage/scan/" + job + "/cancel", nullptr), (json{{"cancelled", true}}));
  // Cancelling twice gets the same answer, so a repeated click is harmless.
  EXPECT_EQ(post("/api/manage/scan/" + job + "/cancel", nullptr), (json{{"cancelled", true}}));
  // A cancel does not interrupt the track in hand, so the job is still running while that track is
  // held.
  EXPECT_EQ(get("/api/manage/scan/" + job)["done"], false);
  // One permit frees the third track. Its row is kept, giving 3 results out of a total of 10, and
  // `passed` staying at 3 shows that the fourth never started.
  gate_.open();
  const auto state = finished(job);
  EXPECT_EQ(state["progress"], 3);
  EXPECT_EQ(state["results"].size(), 3u);
  EXPECT_EQ(state["total"], 10);
  EXPECT_EQ(state["error"], "");
  EXPECT_EQ(gate_.passed(), 3);
}

TEST_F(Jobs, CancelDuringTheLastTrackEndsTheJobNormally) {
  gated_ = true;
  const auto job = start_scan({{"ids", {"10", "11"}}});
  // May come before the first track arrives; the gate keeps the permit.
  gate_.open();
  // One passed and one waiting means the second and last track is in hand, so the cancel arrives
  // with nothing left to skip and both rows are kept.
  ASSERT_TRUE(gate_.wait_until(1, 1));
  post("/api/manage/scan/" + job + "/cancel", nullptr);
  gate_.open();
  const auto state = finished(job);
  EXPECT_EQ(state["progress"], 2);
}

TEST_F(Jobs, ForgetCancelsARunningJobAndRemovesItOnceDone) {
  gated_ = true;
  const auto job = start_scan({{"ids", {"10", "11", "12"}}});
  ASSERT_TRUE(gate_.wait_until(0, 1));
  // On a running job this acts as a cancel: the answer already says forgotten, but the job stays
  // listed until it is done and forgotten again.
  EXPECT_EQ(request("DELETE", "/api/manage/jobs/" + job, nullptr), (json{{"forgotten", true}}));
  EXPECT_EQ(get("/api/manage/jobs")["jobs"].size(), 1u);
  gate_.open();
  const auto state = finished(job);
  // The track held at the gate finishes and the other two are never started.
  EXPECT_EQ(state["progress"], 1);
  EXPECT_EQ(get("/api/manage/jobs")["jobs"][0]["done"], true);
  EXPECT_EQ(request("DELETE", "/api/manage/jobs/" + job, nullptr), (json{{"forgotten", true}}));
  EXPECT_EQ(get("/api/manage/jobs")["jobs"], json::array());
  const json unknown{{"error", "Passage inconnu."}};
  EXPECT_EQ(request("DELETE", "/api/manage/jobs/" + job, nullptr, 404), unknown);
  EXPECT_EQ(get("/api/manage/scan/" + job, 404), unknown);
  EXPECT_EQ(post("/api/manage/scan/" + job + "/cancel", nullptr, 404), unknown);
  // An id of the usual length that names no job gets the same answer as a forgotten one.
  EXPECT_EQ(get("/api/manage/scan/ABCDEF012345", 404), unknown);
}

TEST_F(Jobs, ListingIsNewestFirstWithoutResultsAndCountsRowsWithProposals) {
  const auto first = start_scan({{"ids", {"1", "2"}}});
  // Ending the first job before starting the second keeps the two from overlapping.
  finished(first);
  const auto second = finished(post("/api/manage/enrich", {{"ids", {"2", "1", "404"}}})["job"].get<std::string>());
  const auto jobs = get("/api/manage/jobs")["jobs"];
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["id"], second["id"]);
  EXPECT_EQ(jobs[1]["id"], first);
  for (const auto& job : jobs) {
    EXPECT_FALSE(job.contains("results"));
    EXPECT_FALSE(job.contains("cancel"));
    for (const char* key : {"id", "kind", "label", "options", "total", "progress", "done", "error", "started"}) {
      EXPECT_TRUE(job.contains(key)) << key;
    }
  }
  EXPECT_EQ(jobs[1]["with_proposals"], 0);  // scanned, but the file proposes nothing
  // Counts rows, not proposals: tracks 2 and 1 each count once however many fields they propose,
  // and the unknown 404 adds nothing.
  EXPECT_EQ(jobs[0]["with_proposals"], 2);
}

TEST_F(Jobs, CatalogueFailuresEndTheJobAsFailedAndItCanBeForgotten) {
  // The start route still answers 200 without a database; the failure shows up in the job's
  // `error`, with no rows.
  fs::rename(db_, temp_ / "elsewhere.db");
  auto state = finished(start_scan({{"ids", {"1", "2"}}}));
  EXPECT_EQ(state["error"], "Rekordbox est introuvable sur cet ordinateur (base master.db absente).");
  EXPECT_EQ(state["progress"], 0);
  EXPECT_EQ(state["results"], json::array());
  // With the database back in place, the missing-file check passes and the failure now comes from
  // reading the catalogue, whose exception text ends the message.
  fs::rename(temp_ / "elsewhere.db", db_);
  catalog_failure_ = true;
  const auto job = start_scan({{"ids", {"1"}}});
  state = finished(job);
  EXPECT_EQ(state["error"], "Lecture de la collection impossible : copie impossible");
  EXPECT_EQ(request("DELETE", "/api/manage/jobs/" + job, nullptr), (json{{"forgotten", true}}));
  EXPECT_EQ(get("/api/manage/scan/" + job, 404)["error"], "Passage inconnu.");
}

TEST_F(Jobs, AtMostFourJobsRunAtOnce) {
  gated_ = true;
  std::vector<std::string> running;
  for (int i = 0; i < 4; ++i) running.push_back(start_scan({{"ids", {"10"}}}));
  // The cap counts jobs that are not done, whether or not their track has reached the gate yet.
  // The refused start adds nothing to the list.
  EXPECT_EQ(post("/api/manage/scan", {{"ids", {"10"}}}, 429),
            (json{{"error", "Déjà 4 passages en cours : attends la fin de l'un d'eux ou annule-le."}}));
  EXPECT_EQ(get("/api/manage/jobs")["jobs"].size(), 4u);
  // Four waiting at once shows that the jobs run side by side, not one after another.
  ASSERT_TRUE(gate_.wait_until(0, 4));
  gate_.open(1);
  // Any of the four may take the single permit, so the loop looks for whichever is done. Passing
  // the gate is not enough, because the job ends a little later and its slot is free only then.
  for (int i = 0; i < 6000; ++i) {
    const auto jobs = get("/api/manage/jobs")["jobs"];
    if (std::any_of(jobs.begin(), jobs.end(), [](const json& j) { return j["done"].get<bool>(); })) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Must start before `open_all`, while the three others are still held, to show that one finished
  // job frees one place.
  const auto fifth = start_scan({{"ids", {"10"}}});
  gate_.open_all();
  for (const auto& job : running) EXPECT_EQ(finished(job)["progress"], 1);
  EXPECT_EQ(finished(fifth)["progress"], 1);
}

}  // namespace
