// The /api/intake routes through the dispatch, on a generated master.db and audio files
// made with ffmpeg: the state, scan jobs (cancel, pruning, failures), listening, stamping,
// filing with the ledger and the import XML, adding through the batch engine, finalising,
// forgetting, revealing and identifying; and the pure pieces (waveform, plain paths).
#include "api/intake_api.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "api/intake_routes.hpp"
#include "support/fake_cloud.hpp"
#include "tessera/quillmarsh/quillmarsh.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "services/collection.hpp"
#include "services/intake.hpp"
#include "tessera/recognition/shazam.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace {

using namespace intake_routes;

// Answers sort their keys; members are compared as sets.
std::vector<std::string> keys_of(const Json& row) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : row.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}
// Takes its list by value, so a literal can be passed and sorted in place. Both this and keys_of
// sort with the default string order, which lets a test write the expected members in whatever
// order reads best; a missing, extra or repeated name still makes the vectors differ.
std::vector<std::string> sorted(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}
// Equality whatever the order of members.
::testing::AssertionResult same(const Json& a, const Json& b) {
  // Plain nlohmann::json keeps the members of an object in a map ordered by key, so converting
  // both sides drops the order in which members were inserted. Arrays keep theirs: two lists with
  // the same rows in another order still differ. Whole and floating numbers of equal value compare
  // equal, so 122 matches 122.0.
  if (nlohmann::json(a) == nlohmann::json(b)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a.dump() << " differs from " << b.dump();
}

// ---------------------------------------------------------------------------
// Pure pieces

std::string samples(const std::vector<std::int16_t>& values) {
  std::string out;
  for (const auto v : values) {
    // The unsigned copy makes the shift give the high byte for negative samples too. The low byte
    // goes first, as in the s16le output asked of ffmpeg further down: -2 is 0xfffe and becomes
    // the bytes fe ff.
    const auto u = static_cast<std::uint16_t>(v);
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// The expected columns all follow one rule: take the largest absolute sample of a block, divide it
// by the 99th percentile of those block peaks, multiply by 100, round, and cap at 100. For 100,
// 200, 300 and 400 in four columns the percentile sits at position 0.99 x 3 = 2.97, which gives
// 397; the columns are then 25.2, 50.4, 75.6 and 100.8, shown as 25, 50, 76 and 100.
TEST(IntakePeaks, BlocksScaledToThe99thPercentile) {
  // Fewer samples than columns: nothing; silence: zeros (top taken as 1.0).
  EXPECT_TRUE(intake_api::peaks_of(samples(std::vector<std::int16_t>(599, 1000)), 600).empty());
  // With silence the percentile is 0, which cannot be divided by; taking the top as 1.0 gives 0 /
  // 1.0 in each of the 600 columns, so silence has a flat waveform while a decode that is too
  // short has none.
  EXPECT_EQ(intake_api::peaks_of(samples(std::vector<std::int16_t>(1200, 0)), 600), std::vector<int>(600, 0));
  // -32768 counts as 32768; a trailing remainder (599 samples here) is left out.
  std::vector<std::int16_t> v(600 * 2 + 599, 0);
  // 1799 samples over 600 columns make blocks of 2, and just the first sample of each pair is loud
  // here. The column must therefore come from the block's maximum: an average would halve it. Half
  // the columns peak at 1000 and half at 2000, the latter negative so that the sign is seen to be
  // dropped.
  for (std::size_t c = 0; c < 600; ++c) v[2 * c] = static_cast<std::int16_t>(c < 300 ? 1000 : -2000);
  // The value has no positive counterpart in 16 bits, so its absolute value has to be taken in a
  // wider type. It also shows why a percentile is used: at position 0.99 x 599 = 593.01 of the
  // sorted peaks the value is still 2000, so one burst does not flatten the other columns.
  v[2 * 599 + 1] = -32768;  // one loud burst in the last column
  v[600 * 2 + 5] = 32767;   // in the dropped tail: no effect
  const auto peaks = intake_api::peaks_of(samples(v), 600);
  ASSERT_EQ(peaks.size(), 600u);
  EXPECT_EQ(peaks[0], 50);     // 1000 / 2000 (the 99th percentile) x 100
  EXPECT_EQ(peaks[300], 100);
  EXPECT_EQ(peaks[599], 100);  // held at 100
  // Halves go to the even neighbour: 3 of 8 -> 37.5 -> 38; 1 of 8 -> 12.5 -> 12.
  std::vector<std::int16_t> w(4, 0);
  // Four samples in four columns are blocks of one. Sorted, the peaks are 1, 3, 8 and 8, and
  // position 2.97 falls between the two 8s, so 8 is the scale that the halves below are worked out
  // from.
  w[0] = 3;
  w[1] = 1;
  w[2] = 8;
  w[3] = 8;
  EXPECT_EQ(intake_api::peaks_of(samples(w), 4), (std::vector<int>{38, 12, 100, 100}));
  // The 99th percentile lies between the two largest peaks: 300 + 0.97 x 100.
  EXPECT_EQ(intake_api::peaks_of(samples({100, 200, 300, 400}), 4), (std::vector<int>{25, 50, 76, 100}));
  // Three bytes are one and a half samples. An odd length is refused with an exception and not cut
  // down to whole samples, and the peaks route turns such a decode into a 500.
  EXPECT_THROW(intake_api::peaks_of(std::string(3, '\0'), 1), std::invalid_argument);
  // The percentile lies between two sorted blocks: 100 + 0.99 x (200 - 100) = 199 scales.
  EXPECT_EQ(intake_api::peaks_of(samples({100, 200}), 2), (std::vector<int>{50, 100}));
  // One column is a waveform too: its block is its own top.
  EXPECT_EQ(intake_api::peaks_of(samples({7, -9}), 1), std::vector<int>{100});
}

TEST(IntakePeaks, ALongDecodeHasEveryBlockWhole) {
  // Two hours' worth of samples is held in parts: a block that spans two of them still
  // counts each of its samples, first and last alike.
  for (const bool last : {false, true}) {
    SCOPED_TRACE(last ? "loud last sample" : "loud first sample");
    const std::size_t block = 4000;
    // The 3 extra samples are fewer than the 600 columns, so the block size stays at 2400003 / 600
    // = 4000 and they fall into the dropped remainder.
    std::vector<std::int16_t> v(600 * block + 3, 0);
    // One loud sample stands at an edge of each block, at c x 4000 or at c x 4000 + 3999, and the
    // rest is silence. If joining two parts lost or misplaced a sample at a block's edge, that
    // column would read 0 in place of 100.
    for (std::size_t c = 0; c < 600; ++c) v[c * block + (last ? block - 1 : 0)] = -20000;
    EXPECT_EQ(intake_api::peaks_of(samples(v), 600), std::vector<int>(600, 100));
  }
}

TEST(IntakePlainPath, DropsDoubledAndDotComponents) {
  // The pairs are raw path and plain path. An empty path becomes a dot, a trailing slash goes, and
  // a doubled leading slash is reduced to one. A ".." component stays, because removing it by text
  // alone could name another file when the folder before it is a symbolic link. The routes rely on
  // this form to recognise a scanned file written in another way.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},          {"/a//b.mp3", "/a/b.mp3"}, {"/a/./b/", "/a/b"}, {"a/../b", "a/../b"},
      {"/", "/"},         {"./x", "x"},              {"//x//", "/x"},    {"/a/b.mp3", "/a/b.mp3"},
  };
  for (const auto& [raw, plain] : cases) EXPECT_EQ(intake_api::plain_path(raw), plain) << raw;
  // The count stays between two and four: a single core still gets two workers, and two cores
  // already reach the upper bound that sixteen get.
  EXPECT_EQ(intake_api::workers_for(0), 2) << "a machine that reports no core count still gets two";
  EXPECT_EQ(intake_api::workers_for(1), 2);
  EXPECT_EQ(intake_api::workers_for(2), 4);
  EXPECT_EQ(intake_api::workers_for(16), 4);
}

// A file gone between the check that it was scanned and its reading is "not found", not
// another refusal.
TEST(IntakeFileAnswer, AFileGoneBeforeItIsReadIsNotFound) {
  // The function is called directly because the audio route refuses a file that is already gone
  // with 403 before getting this far. The request carries no conditional or range header, so the
  // outcome depends on the file alone.
  const web::Request request;
  try {
    (void)intake_api::file_answer(request, "/nonexistent-dir/gone.mp3");
    // Reached if no exception came; without it the test would pass when a missing file gets an
    // ordinary answer.
    FAIL() << "a missing file was answered";
  } catch (const web::HttpError& e) {
    EXPECT_EQ(e.status, 404);
  }
}

// ---------------------------------------------------------------------------
// Routes

// A batch the library refuses (rekordbox open) is answered as that refusal, never as an
// addition of nothing; the ledger keeps its entry.
TEST_F(IntakeRoutes, AnAdditionRekordboxRefusesIsAnsweredAsItsRefusal) {
  start();
  const fs::path pending = audio(downloads_ / "a pending.mp3", "Ann", "Pending");
  tessera::intake::write_ledger(tmp_ / "data" / "Tessera" / "nouveaux-morceaux.json",
                                {Json{{"path", pending.string()}, {"title", "Pending"}, {"artist", "Ann"}, {"playlist_id", "11"}}});
  // A process line with rekordbox's executable makes the library count as open. The entry and its
  // file are otherwise ready to be added, so the 409 can be put down to this line.
  processes_ = "412 /Applications/rekordbox 6/rekordbox.app/Contents/MacOS/rekordbox\n";
  const auto answer = call("POST", "/api/intake/add", Json{{"paths", {pending.string()}}}.dump());
  EXPECT_EQ(answer.status, 409) << answer.body;
  EXPECT_NE(answer.body.find("Fermez"), std::string::npos) << answer.body;
  // The entry has to outlast the refusal, or the track would be filed on disk with nothing left to
  // add it from once rekordbox is closed.
  EXPECT_EQ(ledger().size(), 1u);
}

TEST_F(IntakeRoutes, StateListsNewDownloadsPendingEntriesAndTargets) {
  start();
  // Of the four files made here this is the one expected among the downloads. The pending one lies
  // in the same folder but is already in the ledger, the one in the subfolder shows that the
  // listing does not go down a level, and the text file is not audio.
  const fs::path fresh = audio(downloads_ / "b new.mp3", "Bo", "New");
  const fs::path pending = audio(downloads_ / "a pending.mp3", "Ann", "Pending");
  fs::create_directories(downloads_ / "sub");
  audio(downloads_ / "sub" / "deep.mp3", "D", "Deep");
  testing_support::write_file(downloads_ / "notes.txt", "x");
  // The track id is deliberately stale: the library holds no track for this path, so the state
  // must answer an empty id and not repeat what the ledger says.
  tessera::intake::write_ledger(tmp_ / "data" / "Tessera" / "nouveaux-morceaux.json",
                                {Json{{"path", pending.string()}, {"track_id", "ancien"}, {"playlist_id", "11"}}});

  const Json state = call_json("GET", "/api/intake", nullptr, 200);
  EXPECT_EQ(keys_of(state), sorted({"downloads", "pending", "xml", "xml_exists", "playlists", "root"}));
  EXPECT_TRUE(same(state["downloads"], Json{{"folder", downloads_.string()}, {"files", {fresh.string()}}}));
  ASSERT_EQ(state["pending"].size(), 1u);
  // The entry as the ledger holds it with its state, a stale member refreshed; the answer
  // sorts the members.
  const nlohmann::json expected = {{"path", pending.string()}, {"track_id", ""},        {"playlist_id", "11"},
                                   {"in_rekordbox", false},     {"already_filed", false}, {"file_exists", true}};
  // Comparing the dumped text checks the order of the members as well as their values, which
  // same() would let pass. The expected side is a plain nlohmann::json, so its members come out
  // sorted by key.
  EXPECT_EQ(state["pending"][0].dump(), expected.dump());
  EXPECT_EQ(state["xml"], xml().string());
  EXPECT_EQ(state["xml_exists"], false);
  EXPECT_TRUE(same(state["playlists"], Json{{{"id", "11"}, {"name", "House"}, {"folder", "Genres"}},
                                          {{"id", "12"}, {"name", "Techno"}, {"folder", "Genres"}}}));
  EXPECT_EQ(state["root"], (tmp_ / "Music" / "Playlists").string());

  // Without a readable collection: 503 with its message.
  auto w = world();
  w.library = []() -> std::shared_ptr<const tessera::rekordbox::Library> {
    throw tessera::rekordbox::RekordboxUnavailable(std::string(services::kRekordboxMissing));
  };
  // The routes are built from the world handed to intaking, so a test that needs another behaviour
  // changes its copy first and then mounts it on a new application. The scans of the earlier
  // application are not carried over.
  app_ = std::make_unique<web::Application>("test");
  app_->mount(intake_api::intaking(w));
  EXPECT_EQ(call_json("GET", "/api/intake", nullptr, 503), (Json{{"error", services::kRekordboxMissing}}));
  // A scan then fails at once with the same message.
  const Json started = call_json("POST", "/api/intake/scan", Json{{"paths", {fresh.string()}}}, 200);
  // Starting the scan still answers 200 with a job id, because the work runs behind the request.
  // The library's refusal is found by waiting for the job and reading its error, with no file
  // counted and no row recorded.
  const Json job = wait_job(started["job"]);
  EXPECT_EQ(job["error"], services::kRekordboxMissing);
  EXPECT_EQ(job["progress"], 0);
  EXPECT_EQ(job["results"], Json::array());
}

// The page offers the import step only once the XML for rekordbox is there as a file.
TEST_F(IntakeRoutes, TheStateSaysWhetherTheImportXmlIsThereAsAFile) {
  start();
  EXPECT_EQ(call_json("GET", "/api/intake", nullptr, 200)["xml_exists"], false);
  // A folder with the XML's own name tells a test for a regular file from a mere test that
  // something exists there.
  fs::create_directories(xml());
  EXPECT_EQ(call_json("GET", "/api/intake", nullptr, 200)["xml_exists"], false) << "a folder of that name";
  // Removing works because the folder is empty, and it must come before the write, which needs
  // that name for a file.
  fs::remove(xml());
  testing_support::write_file(xml(), "<DJ_PLAYLISTS/>");
  EXPECT_EQ(call_json("GET", "/api/intake", nullptr, 200)["xml_exists"], true);
}

TEST_F(IntakeRoutes, ScanJobDescribesEachFileAndProposesPlaylists) {
  start();
  // No list, a list naming no existing file, and members of the wrong type all end in the same
  // 400: a badly typed member counts as absent and does not become an error of its own.
  for (const Json& body : {Json::object(), Json{{"paths", {"/nowhere.mp3"}}}, Json{{"paths", 3}, {"folder", 4}}}) {
    EXPECT_EQ(call_json("POST", "/api/intake/scan", body, 400), (Json{{"error", intake_api::kNoAudio}}));
  }
  const fs::path house = audio(tmp_ / "drop" / "one.mp3", "Nina", "Deep Groove");
  const fs::path broken = tmp_ / "drop" / "broken.mp3";
  // The extension lets the file into the scan and the content then fails when its tags are read.
  // That failure belongs in the file's own row, so one bad file does not spoil the others.
  testing_support::write_file(broken, "not audio at all");
  const Json started = call_json(
      "POST", "/api/intake/scan",
      Json{{"paths", {house.string(), tmp_.path().string() + "/drop//one.mp3", known_.string(), broken.string()}}},
      200);
  const Json job = wait_job(started["job"]);
  EXPECT_EQ(keys_of(job),
            sorted({"id", "total", "progress", "results", "done", "cancel", "error", "started", "files"}));
  EXPECT_EQ(job["total"], 3);  // the doubled separator names the same file
  EXPECT_EQ(job["progress"], 3);
  // The order is the position after duplicates are dropped. The known file was third in the
  // request but gets 1, since the second path was the first one written with a doubled separator.
  EXPECT_TRUE(same(job["files"][1], Json{{"path", known_.string()}, {"name", "known.mp3"}, {"order", 1}}));
  // Several workers record rows as they finish, so the list's own order is not fixed. Filing the
  // rows under their order number makes the checks below independent of which file was done first.
  std::map<int, Json> rows;
  for (const auto& row : job["results"]) rows[row["order"].get<int>()] = row;
  ASSERT_EQ(rows.size(), 3u);
  const Json& fresh = rows[0];
  EXPECT_EQ(fresh["known"], false);
  EXPECT_EQ(fresh["genre"], "House");
  EXPECT_EQ(fresh["playlist_id"], "11");
  EXPECT_EQ(fresh["proposee"], "11");
  EXPECT_EQ(fresh["verdict"], "sûr");
  // Neither Quillmarsh member may appear in this edition, not even an error. The public edition's
  // tests near the end expect one or the other.
  EXPECT_FALSE(fresh.contains("qm_erreur"));
  EXPECT_FALSE(fresh.contains("qm"));
  ASSERT_FALSE(fresh["suggestions"].empty());
  EXPECT_EQ(fresh["suggestions"][0]["folder"], "Genres");
  EXPECT_TRUE(fresh["suggestions"][0].contains("score"));
  EXPECT_EQ(rows[1]["known"], true);
  EXPECT_EQ(rows[1]["why"], "déjà dans Rekordbox : à ranger depuis « Ma collection »");
  EXPECT_FALSE(rows[1].contains("suggestions"));
  // rfind with position 0 tests for a prefix. What follows it is the detail of the tag reader's
  // failure, which the test leaves open.
  EXPECT_EQ(rows[2]["error"].get<std::string>().rfind("étiquettes illisibles : ", 0), 0u);

  EXPECT_EQ(call_json("GET", "/api/intake/jobs/nope", nullptr, 404), (Json{{"error", "Passage inconnu."}}));
  // Cancelling is harmless to repeat: an unknown id answers 200 as if it had been cancelled, while
  // reading the same id is a 404.
  EXPECT_EQ(call_json("DELETE", "/api/intake/jobs/nope", nullptr, 200), (Json{{"cancelled", true}}));
  // Cancelling a finished job changes nothing but the flag.
  call_json("DELETE", "/api/intake/jobs/" + job["id"].get<std::string>(), nullptr, 200);
  const Json after = call_json("GET", "/api/intake/jobs/" + job["id"].get<std::string>(), nullptr, 200);
  EXPECT_EQ(after["cancel"], true);
  // A finished job keeps its total and its rows. A job cancelled while it is still running has its
  // total brought down instead, as the cancel test shows.
  EXPECT_EQ(after["total"], 3);
}

// The thresholds measured on the user's own filing decide when a proposal is sure: under
// a share no playlist reaches, the one the plain thresholds call sure is to be checked.
TEST_F(IntakeRoutes, TheMeasuredThresholdsDecideWhetherAProposalIsSure) {
  auto w = world();
  // The first number is the share a proposal must reach. A share is at most 1, so 1.01 is out of
  // reach and the verdict drops to one to be checked. The file has the tags that earn "sûr" in the
  // scan test, and the proposed playlist stays the same.
  w.seuils = [] { return std::make_pair(1.01, 100.0); };
  app_ = std::make_unique<web::Application>("test");
  app_->mount(intake_api::intaking(w));
  const Json job = scan({audio(tmp_ / "drop" / "one.mp3", "Nina", "Deep Groove")});
  ASSERT_EQ(job["results"].size(), 1u);
  EXPECT_EQ(job["results"][0]["proposee"], "11");
  EXPECT_EQ(job["results"][0]["verdict"], "à vérifier");
}

TEST_F(IntakeRoutes, OfflineScanEstimatedEnergyRangeAndFailedRow) {
  auto w = world();
  w.describe.lookup = [](const std::string&, const std::string&) {
    tessera::lookup::TrackInfo info;
    info.year = "2019";
    info.year_confidence = "sûre";
    info.source = "Beatport";
    return std::optional<tessera::lookup::TrackInfo>(info);
  };
  // The exception is thrown for one of the two files, inside the scan's own work. It must end as
  // that file's row while the other file is described in full.
  w.describe.estimate = [](const fs::path& path, double) {
    if (path.filename() == "bad.mp3") throw std::runtime_error("boom");
    return 7;
  };
  w.energy_range = [](std::string_view) { return std::optional<std::pair<int, int>>(std::make_pair(6, 8)); };
  app_ = std::make_unique<web::Application>("test");
  app_->mount(intake_api::intaking(w));
  const fs::path a = audio(tmp_ / "in" / "a.mp3", "Nina", "Alpha");
  const fs::path bad = audio(tmp_ / "in" / "bad.mp3", "Nina", "Beta");
  // Pairs the JSON value sent as "online" with whether the lookup should run. Null, 0 and the
  // empty string look false but still leave it on, so a plain truth test in the route would break
  // three of the five cases.
  struct Online {
    Json value;
    bool looked_up;
  };
  // Only false itself turns the lookup off.
  const std::vector<Online> cases{{true, true}, {false, false}, {nullptr, true}, {0, true}, {"", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const bool online = c.looked_up;
    const Json started = call_json("POST", "/api/intake/scan",
                                   Json{{"paths", {a.string(), bad.string()}}, {"online", c.value}}, 200);
    const Json job = wait_job(started["job"]);
    std::map<int, Json> rows;
    for (const auto& row : job["results"]) rows[row["order"].get<int>()] = row;
    EXPECT_EQ(rows[0]["energy"], 7);
    // The two bounds 6 and 8 are joined with an en dash, not a hyphen.
    EXPECT_EQ(rows[0]["energy_range"], "6\u20138");
    EXPECT_EQ(rows[0]["energy_label"], "calcul Mira Bel");
    EXPECT_EQ(rows[0].contains("online_source"), online);
    // The lookup gives the year as text and the row holds it as a number. With the lookup off the
    // row still has the member, as 0, since the file's tags bring no year.
    EXPECT_EQ(rows[0]["year"], online ? 2019 : 0);
    // A failed row holds these four members and nothing half described. The error is the
    // exception's type, then its message.
    EXPECT_TRUE(same(rows[1], Json{{"path", bad.string()}, {"name", "bad.mp3"}, {"error", "runtime_error : boom"},
                                   {"order", 1}}));
  }
}

TEST_F(IntakeRoutes, CancelStopsRecordingAndPruningKeepsTwelvePlusTheNew) {
  std::promise<void> release;
  // A shared future, because more than one worker waits on the same gate. Once it is opened it
  // stays open, so the later scans in this test run through the same estimate without blocking.
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> entered{0};
  auto w = world();
  w.describe.estimate = [gate, &entered](const fs::path&, double) {
    // Counted before the wait, so the test can tell that a worker has taken a file while that file
    // is still held at the gate.
    ++entered;
    gate.wait();
    return 0;
  };
  app_ = std::make_unique<web::Application>("test");
  app_->mount(intake_api::intaking(w));
  std::vector<fs::path> files;
  // Five files for two workers: two can be held at the gate while three have not been started,
  // which is what makes skipped files visible in the count.
  for (int i = 0; i < 5; ++i) files.push_back(audio(tmp_ / "c" / (std::to_string(i) + ".mp3"), "N", "T" + std::to_string(i)));
  Json paths = Json::array();
  for (const auto& f : files) paths.push_back(f.string());
  const std::string id = call_json("POST", "/api/intake/scan", Json{{"paths", paths}}, 200)["job"];
  const Json first = call_json("GET", "/api/intake/jobs/" + id, nullptr, 200);
  EXPECT_EQ(first["progress"], 0);
  EXPECT_EQ(first["files"].size(), 5u);
  while (entered < 2) std::this_thread::yield();
  // Sent after both workers are known to be inside a file and before the gate opens. Cancelling
  // earlier could leave fewer than two files started, and opening the gate first could let some
  // finish and be recorded.
  call_json("DELETE", "/api/intake/jobs/" + id, nullptr, 200);
  release.set_value();
  const Json cancelled = call_json("GET", "/api/intake/jobs/" + id, nullptr, 200);
  // The job reads as done with a total of 0 straight away, without waiting for the two files still
  // being worked on, so the page does not hang on a slow one.
  EXPECT_EQ(cancelled["done"], true);
  EXPECT_EQ(cancelled["total"], 0);
  // The two files under way finish and are dropped; the rest are skipped.
  while (entered < 2) std::this_thread::yield();
  // Something that must not happen cannot be waited for, so the workers get time to record a row
  // or take another file. Progress must still be 0 and the count still 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(call_json("GET", "/api/intake/jobs/" + id, nullptr, 200)["progress"], 0);
  EXPECT_EQ(entered.load(), 2);

  // Thirteen more scans: the first (oldest) job is pruned by the thirteenth.
  std::vector<std::string> ids;
  // Each scan is waited for before the next starts, so the jobs have a clear age. With the
  // cancelled job and twelve of these there are thirteen; the thirteenth scan drops the oldest and
  // leaves twelve plus itself, which is why the 404 comes for the first id alone.
  for (int i = 0; i < 13; ++i) {
    ids.push_back(call_json("POST", "/api/intake/scan", Json{{"paths", {files[0].string()}}}, 200)["job"]);
    wait_job(ids.back());
  }
  EXPECT_EQ(call_json("GET", "/api/intake/jobs/" + id, nullptr, 404)["error"], "Passage inconnu.");
  for (const auto& kept : ids) EXPECT_EQ(call("GET", "/api/intake/jobs/" + kept).status, 200) << kept;
}

TEST_F(IntakeRoutes, ListeningServesOnlyScannedFilesWithRangesAnd304) {
  start();
  const fs::path file = audio(tmp_ / "l" / "x.mp3", "N", "X");
  const fs::path other = audio(tmp_ / "l" / "other.mp3", "N", "Other");
  scan({file});
  const auto forbidden = Json{{"error", "Ce fichier ne fait pas partie d'un passage en cours."}};
  // A request without a path is refused like one naming a file that was not scanned. The second
  // file does exist on disk, so it is the lack of a scan that forbids it.
  for (const auto& args : std::vector<std::multimap<std::string, std::string>>{{}, {{"path", other.string()}}}) {
    EXPECT_EQ(Json::parse(call("GET", "/api/intake/audio", "", args).body), forbidden);
    EXPECT_EQ(call("GET", "/api/intake/peaks", "", args).status, 403);
  }
  const auto whole = call("GET", "/api/intake/audio", "", {{"path", file.string()}});
  EXPECT_EQ(whole.status, 200);
  // The answer names the file to send in a member of its own, which lets the test compare the path
  // without reading the audio.
  EXPECT_EQ(whole.file, file);
  EXPECT_EQ(whole.content_type, "audio/mpeg");
  const std::string etag = whole.headers.find("ETag")->second;
  const auto again = call("GET", "/api/intake/audio", "", {{"path", file.string()}}, {{"If-None-Match", etag}});
  EXPECT_EQ(again.status, 304);
  const auto since = call("GET", "/api/intake/audio", "", {{"path", file.string()}},
                          {{"If-Modified-Since", whole.headers.find("Last-Modified")->second}});
  EXPECT_EQ(since.status, 304);
  // A tag of another version of the file gets the file, whatever the date says: the
  // tag is judged first.
  EXPECT_EQ(call("GET", "/api/intake/audio", "", {{"path", file.string()}}, {{"If-None-Match", "\"other\""}}).status,
            200);
  // The date alone would give 304 here, since it is the file's own. The tag does not match and
  // takes precedence, so the file is sent.
  EXPECT_EQ(call("GET", "/api/intake/audio", "", {{"path", file.string()}},
                 {{"If-None-Match", "\"other\""}, {"If-Modified-Since", whole.headers.find("Last-Modified")->second}})
                .status,
            200);
  // The star matches whatever version exists, so a file that is there counts as unchanged.
  EXPECT_EQ(call("GET", "/api/intake/audio", "", {{"path", file.string()}}, {{"If-None-Match", "*"}}).status, 304);
  // The range starts past the end of this short file, so no byte of it can be served.
  EXPECT_EQ(call("GET", "/api/intake/audio", "", {{"path", file.string()}}, {{"Range", "bytes=999999-"}}).status, 416);

  // The same file written with a doubled separator and a trailing slash. It passes the check on
  // scanned files and shares the cached waveform with the plain spelling requested further down.
  const auto peaks = call("GET", "/api/intake/peaks", "", {{"path", tmp_.path().string() + "/l//x.mp3/"}});
  ASSERT_EQ(peaks.status, 200) << peaks.body;
  const Json answer = Json::parse(peaks.body);
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"columns", "peaks"}));  // answers sort their keys
  EXPECT_EQ(answer["columns"], 600);
  EXPECT_EQ(answer["peaks"].size(), 600u);
  EXPECT_EQ(*std::max_element(answer["peaks"].begin(), answer["peaks"].end()), 100);
  EXPECT_EQ(call("GET", "/api/intake/peaks", "", {{"path", file.string()}}).body, peaks.body);
  EXPECT_EQ(decodes_, 1);  // the second answer came from memory
  fs::remove(file);
  // Having been scanned is not enough: the file must still exist, and a deleted one is refused as
  // outside the scan. The 404 of file_answer covers a file that goes after this check.
  EXPECT_EQ(call("GET", "/api/intake/audio", "", {{"path", file.string()}}).status, 403);
}

TEST_F(IntakeRoutes, PeaksAnswerIsTheSingleDecodesWaveformByteForByte) {
  start();
  // Noise under a slow swell: the columns differ, each from the decoded samples.
  const fs::path file = tmp_ / "w" / "swell.mp3";
  fs::create_directories(file.parent_path());
  // The noise has a fixed seed and its volume follows a slow sine, so neighbouring columns differ
  // and a shifted or swapped block would change the answer.
  testing_support::run_ffmpeg({"-f", "lavfi", "-i", "anoisesrc=d=30:c=pink:a=0.8:seed=5", "-af",
                               "volume='0.05+0.95*abs(sin(t/3))':eval=frame", "-ac", "2", "-c:a", "libmp3lame",
                               file.string()});
  // One whole decode into memory, mono at 4000 samples a second as 16-bit little-endian samples,
  // gives the reference. The route may read its decode piece by piece, but must arrive at the same
  // columns.
  const auto single = base::subprocess::run(
      {"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-ac", "1", "-ar", "4000", "-f", "s16le", "-"});
  const auto expected = intake_api::peaks_of(single.out, 600);
  ASSERT_EQ(expected.size(), 600u);
  // Guards the comparison itself: if the waveform were flat, two wrong answers could agree, so
  // more than 20 different heights are required first.
  ASSERT_GT(std::set<int>(expected.begin(), expected.end()).size(), 20u);
  // The body is put together by hand and not with the JSON library, so spacing, the order of the
  // members and the final line break are all part of what is compared.
  std::string body = "{\"columns\":600,\"peaks\":[";
  for (std::size_t i = 0; i < expected.size(); ++i) body += (i > 0 ? "," : "") + std::to_string(expected[i]);
  body += "]}\n";
  scan({file});
  EXPECT_EQ(call("GET", "/api/intake/peaks", "", {{"path", file.string()}}).body, body);
  EXPECT_EQ(decodes_, 1);
}

TEST_F(IntakeRoutes, PeaksReadTheDecodeAsItArrivesWhateverItsChunks) {
  // Samples whose bytes straddle the chunks: a rising ramp, -32768 in the third column
  // (blocks of 3 samples).
  std::vector<std::int16_t> values(1800 + 7);
  // The ramp makes nearly every column differ, so a byte lost between chunks shows up. The largest
  // value is 1806 x 11 = 19866, which still fits in 16 bits.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int16_t>(i * 11);
  // Sample 7 lies in the block of samples 6 to 8, the third column. In an otherwise quiet stretch
  // of the ramp it lifts that column to the cap of 100, which is checked on its own below.
  values[7] = -32768;
  const std::string bytes = samples(values);
  const fs::path file = audio(tmp_ / "c" / "x.mp3", "N", "X");
  struct Case {
    std::string what;
    std::vector<std::size_t> chunks;  // sizes handed to the watcher in turn; the rest returned whole
    bool odd;
  };
  const std::vector<Case> cases = {
      {"odd chunks", {1, 3, 2, 7, 1001, 5}, false},
      {"one byte at a time at first", {1, 1, 1, 1, 1}, false},
      {"all returned whole", {}, false},
      {"all through the watcher", {bytes.size()}, false},
      {"a byte short", {bytes.size() - 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The odd case loses its last byte, leaving 3613 of 3614, so half a sample remains at the end
    // and the decode must be refused.
    const std::string given = c.odd ? bytes.substr(0, bytes.size() - 1) : bytes;
    const auto chunks = c.chunks;
    auto w = world();
    // Stands in for the decoder. The listed sizes go to the on_out watcher in turn and whatever is
    // left comes back in the result's own output. The route has to join the two: reading just one
    // of them would lose the start or the end of the samples.
    w.run = [given, chunks](const std::vector<std::string>&, const base::subprocess::Options& options) {
      std::size_t at = 0;
      for (const auto size : chunks) {
        // substr shortens a piece that would run past the end, and the position moves on by what
        // was really handed over, so the rest returned below starts exactly where the watcher
        // stopped.
        const auto part = given.substr(at, size);
        options.on_out(part);
        at += part.size();
      }
      return base::subprocess::Result{0, given.substr(at), ""};
    };
    app_ = std::make_unique<web::Application>("test");
    app_->mount(intake_api::intaking(w));
    scan({file});
    const auto r = call("GET", "/api/intake/peaks", "", {{"path", file.string()}});
    if (c.odd) {
      EXPECT_EQ(r.status, 500);
      // The message gives the number of bytes received, 3613 here, which shows that the watcher's
      // pieces and the returned rest were counted together.
      EXPECT_NE(r.body.find("sortie de " + std::to_string(given.size()) + " octets"), std::string::npos) << r.body;
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Json::parse(r.body)["peaks"], Json(intake_api::peaks_of(bytes, 600)));
    EXPECT_EQ(Json::parse(r.body)["peaks"][2], 100);
  }
  // A long decode in pipe-sized chunks of an odd size: each block's one loud sample
  // counts, wherever the chunks and the parts it is held in end.
  std::vector<std::int16_t> spikes(600 * 4000, 0);
  // One loud sample at the very end of each block of 4000, in silence. A chunk or part boundary
  // that dropped it would leave the column at 0.
  for (std::size_t c = 0; c < 600; ++c) spikes[c * 4000 + 3999] = -20000;
  const std::string long_decode = samples(spikes);
  auto w = world();
  w.run = [long_decode](const std::vector<std::string>&, const base::subprocess::Options& options) {
    // 65535 is odd, so every other chunk begins in the middle of a sample, and the 4800000 bytes
    // do not divide evenly into such chunks. All the samples go through the watcher and the
    // result's own output stays empty.
    for (std::size_t at = 0; at < long_decode.size(); at += 65535)
      options.on_out(std::string_view(long_decode).substr(at, 65535));
    return base::subprocess::Result{};
  };
  app_ = std::make_unique<web::Application>("test");
  app_->mount(intake_api::intaking(w));
  scan({file});
  const auto r = call("GET", "/api/intake/peaks", "", {{"path", file.string()}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["peaks"], Json(std::vector<int>(600, 100)));
}

TEST_F(IntakeRoutes, PeaksAnswer500WhenTheDecoderCannotStartOrGivesNoSamples) {
  using Run = std::function<base::subprocess::Result()>;
  // Three ways to fail: the program cannot be started, the system has no thread to spare, and the
  // decoder ends with code 0 but hands back 1201 bytes, one more than 600 whole samples. The
  // exceptions are of unrelated types, and each must still reach the page as the same kind of 500.
  const std::vector<std::pair<std::string, Run>> decoders = {
      {"missing", []() -> base::subprocess::Result { throw base::subprocess::Failure("FileNotFoundError", "ffmpeg"); }},
      {"no thread", []() -> base::subprocess::Result {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       }},
      {"odd output", [] { return base::subprocess::Result{0, std::string(1201, '\0'), ""}; }},
  };
  const fs::path file = audio(tmp_ / "p" / "x.mp3", "N", "X");
  for (const auto& row : decoders) {
    SCOPED_TRACE(row.first);
    // A named copy: clang 14 cannot capture a structured binding.
    const auto decoder = row.second;
    auto w = world();
    w.run = [decoder](const std::vector<std::string>&, const base::subprocess::Options&) { return decoder(); };
    app_ = std::make_unique<web::Application>("test");
    app_->mount(intake_api::intaking(w));
    scan({file});
    const auto r = call("GET", "/api/intake/peaks", "", {{"path", file.string()}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(Json::parse(r.body)["error"].get<std::string>().rfind("Forme d'onde impossible : ", 0), 0u) << r.body;
  }
}

TEST_F(IntakeRoutes, StampWritesTagsCoverAndNameAndFollowsTheNewPath) {
  start();
  // The list is not empty, but neither item is usable: one is not an object, the other's path is
  // not text. With nothing left to write the whole request is a 400.
  EXPECT_EQ(call_json("POST", "/api/intake/stamp", Json{{"items", {1, Json{{"path", 3}}}}}, 400),
            (Json{{"error", "Rien à écrire."}}));
  const fs::path file = audio(tmp_ / "s" / "raw name.mp3", "nina", "deep groove");
  const fs::path outside = audio(tmp_ / "s" / "outside.mp3", "N", "O");
  scan({file});
  // Fetched for its effect on the cache: the old path now has a waveform, counted as the first
  // decode. The second decode expected later shows that the renamed file does not reuse it, since
  // stamping has changed the file.
  call("GET", "/api/intake/peaks", "", {{"path", file.string()}});
  const Json answer = call_json(
      "POST", "/api/intake/stamp",
      Json{{"items",
            {Json{{"path", file.string()}, {"artist", "Nina"}, {"title", "Deep Groove"}, {"energy", 7},
                  {"energy_source", "estimée"}},
             Json{{"path", outside.string()}, {"artist", "N"}, {"title", "O"}}}}},
      200);
  const fs::path target = tmp_ / "s" / "Nina - Deep Groove.mp3";
  EXPECT_EQ(answer["ok"], 1);
  EXPECT_EQ(answer["cover"], true);
  EXPECT_EQ(answer["results"][0]["target"], target.string());
    // ffmpeg's encoder frame counts as an advertising field.
  EXPECT_EQ(answer["results"][0]["done"], (Json{"étiquettes", "1 champ parasite retiré", "pochette", "renommé"}));
  // An item outside the scan fails in its own row. The answer as a whole stays 200, and "ok"
  // counts the one file that was written.
  EXPECT_TRUE(same(answer["results"][1], Json{{"path", outside.string()}, {"ok", false}, {"why", "fichier hors du passage"}}));
  // The energy given with the item ends up in the comment tag, and its source "estimée" adds the
  // "est." mark.
  EXPECT_EQ(tessera::tagfiles::read_fields(target).at("comment"), "Energy 7 est.");
  // The new path is served; the old one is gone.
  EXPECT_EQ(call("GET", "/api/intake/audio", "", {{"path", target.string()}}).status, 200);
  // The rename moves the file's place in the scan to the new path. Without that step, listening
  // after a stamp would be refused on the new name.
  EXPECT_EQ(call("GET", "/api/intake/audio", "", {{"path", file.string()}}).status, 403);
  EXPECT_EQ(call("GET", "/api/intake/peaks", "", {{"path", target.string()}}).status, 200);
  EXPECT_EQ(decodes_, 2);  // the new path got its own waveform
  // "cover": false reads no cover.
  const Json plain = call_json(
      "POST", "/api/intake/stamp",
      Json{{"items", {Json{{"path", target.string()}, {"artist", "Nina"}, {"title", "Deep Groove"}}}}, {"cover", false}},
      200);
  EXPECT_EQ(plain["cover"], false);
  EXPECT_EQ(plain["results"][0]["done"], (Json{"étiquettes"}));
}

TEST_F(IntakeRoutes, PrepareAddFinalizeForgetAndRevealKeepLedgerAndXmlInStep) {
  start();
  // There is nothing to show before an import XML exists. The same request is a 404 again once the
  // last entry is forgotten and the XML has gone.
  EXPECT_EQ(call("POST", "/api/intake/reveal").status, 404);
  // No list, an empty list, a value that is not a list, and 301 items, one over the limit. The
  // limit is judged on the length of the list, before its items are looked at.
  for (const Json& body : {Json::object(), Json{{"items", Json::array()}}, Json{{"items", 3}},
                           Json{{"items", Json(std::vector<int>(301, 1))}}})
    EXPECT_EQ(call_json("POST", "/api/intake/prepare", body, 400), (Json{{"error", "De 1 à 300 morceaux."}}));
  EXPECT_EQ(call_json("POST", "/api/intake/add", Json::object(), 400)["error"], intake_api::kNothingToAdd);

  const fs::path a = audio(tmp_ / "p" / "a.mp3", "Nina", "Alpha");
  const fs::path b = audio(tmp_ / "p" / "b.mp3", "Nina", "Beta", "Techno");
  const fs::path c = audio(tmp_ / "p" / "c.mp3", "Nina", "Gamma");
  // Four items, three results: the bare 7 is passed over without a row. The playlist id may be
  // text or a number, as the second item shows. Playlist 21 is not among the allowed destinations,
  // so the third item gets a row saying why and its file stays where it was.
  const Json prepared = call_json(
      "POST", "/api/intake/prepare",
      Json{{"items",
            {Json{{"path", a.string()}, {"artist", "Nina"}, {"title", "Alpha"}, {"playlist_id", "11"},
                  {"proposee", "12"}},
             Json{{"path", b.string()}, {"artist", "Nina"}, {"title", "Beta"}, {"playlist_id", 12}},
             Json{{"path", c.string()}, {"artist", "Nina"}, {"title", "Gamma"}, {"playlist_id", "21"}}, 7}}},
      200);
  EXPECT_EQ(keys_of(prepared), sorted({"results", "prepared", "xml", "pending"}));
  EXPECT_EQ(prepared["prepared"], 2);
  EXPECT_EQ(prepared["pending"], 2);
  EXPECT_EQ(prepared["results"].size(), 3u);
  EXPECT_EQ(prepared["results"][2]["why"], "playlist de destination manquante ou non autorisée");
  // The destination is the playlists' root, then the playlist's folder, its name, and a file name
  // built from artist and title. Adding must then name this new path, because that is how the
  // ledger knows the entry.
  const fs::path filed_a = tmp_ / "Music" / "Playlists" / "Genres" / "House" / "Nina - Alpha.mp3";
  EXPECT_EQ(prepared["results"][0]["target"], filed_a.string());
  EXPECT_TRUE(fs::exists(filed_a));
  EXPECT_TRUE(fs::exists(c));  // refused: untouched
  ASSERT_TRUE(fs::is_regular_file(xml()));
  EXPECT_NE(testing_support::read_file(xml()).find("Name=\"Alpha\""), std::string::npos);
  // The correction was taught (proposed Techno, chosen House).
  EXPECT_NE(testing_support::read_file(tmp_ / "data" / "Tessera" / "rangement-corrections.json").find("\"12\""),
            std::string::npos);

  EXPECT_EQ(call_json("POST", "/api/intake/reveal", nullptr, 200), (Json{{"revealed", true}}));
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], (std::vector<std::string>{"xdg-open", (tmp_ / "Music" / "Playlists").string()}));

  // Adding the first entry through the batch engine.
  const Json added = call_json("POST", "/api/intake/add", Json{{"paths", {filed_a.string()}}}, 200);
  EXPECT_EQ(keys_of(added), sorted({"added", "skipped", "created", "sauvegarde", "remaining"}));
  ASSERT_EQ(added["added"].size(), 1u);
  EXPECT_EQ(added["added"][0]["title"], "Alpha");
  EXPECT_EQ(added["added"][0]["playlist"], "House");
  // Adding takes out just the entry it was asked for, so the Beta entry is still waiting.
  EXPECT_EQ(added["remaining"], 1);
  EXPECT_FALSE(added["sauvegarde"].get<std::string>().empty());
  ASSERT_EQ(ledger().size(), 1u);
  // Read back from the ledger because filing moved the file and the original path no longer names
  // the entry.
  const std::string filed_b = ledger()[0]["path"];
  // The XML is rewritten from what remains in the ledger, so a track that has been added is not
  // offered for import a second time.
  EXPECT_EQ(testing_support::read_file(xml()).find("Name=\"Alpha\""), std::string::npos);

  // Forget with a path differing in case keeps the entry; forgetting it drops it and the XML.
  EXPECT_EQ(call_json("POST", "/api/intake/forget", Json{{"paths", {"/X", 3, nullptr}}}, 200), (Json{{"remaining", 1}}));
  EXPECT_TRUE(fs::exists(xml()));
  EXPECT_EQ(call_json("POST", "/api/intake/forget", Json{{"paths", {filed_b}}}, 200), (Json{{"remaining", 0}}));
  // An empty ledger takes the XML away but leaves the ledger file itself, holding an empty list.
  EXPECT_FALSE(fs::exists(xml()));
  EXPECT_EQ(testing_support::read_file(tmp_ / "data" / "Tessera" / "nouveaux-morceaux.json"), "[]");
  EXPECT_EQ(call("POST", "/api/intake/reveal").status, 404);

  // Finalising: an entry whose track rekordbox knows but not in its playlist is put there.
  tessera::intake::write_ledger(tmp_ / "data" / "Tessera" / "nouveaux-morceaux.json",
                                {Json{{"path", known_.string()}, {"playlist_id", "12"}},
                                 Json{{"path", (tmp_ / "missing.mp3").string()}, {"playlist_id", "11"}}});
  // Of the two entries, the known file gets its place in Techno and leaves the ledger as finished.
  // The missing file has no track in rekordbox yet, so it is both remaining and waiting, and the
  // XML is written again for it alone.
  const Json finalized = call_json("POST", "/api/intake/finalize", nullptr, 200);
  EXPECT_TRUE(same(finalized, Json{{"added", {Json{{"playlist", "Techno"}, {"count", 1}}}},
                                   {"finished", 1},
                                   {"remaining", 1},
                                   {"waiting", 1}}));
  EXPECT_EQ(ledger().size(), 1u);
  EXPECT_TRUE(fs::exists(xml()));
  // Again: nothing to add, the waiting entry stays.
  EXPECT_TRUE(same(call_json("POST", "/api/intake/finalize", nullptr, 200),
                   Json{{"added", Json::array()}, {"finished", 0}, {"remaining", 1}, {"waiting", 1}}));
}

// The world's own library is the one read, and the five routes that need it answer its
// unavailability as 503 with its text; identifying answers what it heard without it.
// A world without a worker count of its own gets two to four workers per scan.
// Revealing needs no file manager: one missing is shrugged off, one that hangs is an error.
TEST_F(IntakeRoutes, RevealShrugsOffAMissingFileManagerButNotAHangingOne) {
  // Has to exist first: without the XML the route answers 404 and would not get as far as the file
  // manager.
  testing_support::write_file(xml(), "<DJ_PLAYLISTS/>");
  for (const char* kind : {"FileNotFoundError", "TimeoutExpired"}) {
    auto w = world();
    const std::string thrown = kind;
    w.run = [thrown](const std::vector<std::string>&, const base::subprocess::Options&) -> base::subprocess::Result {
      throw base::subprocess::Failure(thrown, "xdg-open");
    };
    app_ = std::make_unique<web::Application>("test");
    app_->mount(intake_api::intaking(w));
    // The folder could still be found by hand, so a missing opener counts as success. A timeout
    // means a program was started and did not come back, which is reported as 500.
    EXPECT_EQ(call("POST", "/api/intake/reveal").status, thrown == "TimeoutExpired" ? 500 : 200) << kind;
  }
}

TEST_F(IntakeRoutes, AWorldWithoutAWorkerCountGetsTheMachinesOwn) {
  // Zero and a negative number both mean that no count was given, and the fallback is the range of
  // workers_for. A positive count is taken as it stands.
  for (const int given : {0, -1, 3}) {
    auto w = world();
    w.workers = given;
    const services::IntakeState state(w);
    if (given > 0) {
      EXPECT_EQ(state.workers(), given);
    } else {
      EXPECT_GE(state.workers(), 2) << given;
      EXPECT_LE(state.workers(), 4) << given;
    }
  }
}

TEST_F(IntakeRoutes, EveryRouteNeedingTheLibraryAnswersItsUnavailability) {
  auto w = world();
  // A shared flag, because the lambda keeps a copy of the pointer and not of the value: the
  // library can be made to fail after the routes are mounted. The scan needs the library, so it
  // has to run while the flag is still false.
  auto down = std::make_shared<bool>(false);
  w.library = [down, cache = cache_]() -> std::shared_ptr<const tessera::rekordbox::Library> {
    if (*down) throw tessera::rekordbox::RekordboxUnavailable("collection de ce test illisible");
    return cache->get();
  };
  app_ = std::make_unique<web::Application>("test");
  app_->mount(intake_api::intaking(w));
  const fs::path file = audio(tmp_ / "u" / "x.mp3", "N", "X");
  scan({file});
  *down = true;
  const Json refused{{"error", "collection de ce test illisible"}};
  // The path does not exist, yet the library's refusal is what comes back: these routes read the
  // library before they report on single items. Adding with an empty body shows the same, as it
  // would otherwise be a 400.
  const Json row{{"path", (tmp_ / "x.mp3").string()}, {"playlist_id", "11"}};
  EXPECT_EQ(call_json("GET", "/api/intake", nullptr, 503), refused);
  EXPECT_EQ(call_json("POST", "/api/intake/stamp", Json{{"items", {row}}}, 503), refused);
  EXPECT_EQ(call_json("POST", "/api/intake/prepare", Json{{"items", {row}}}, 503), refused);
  EXPECT_EQ(call_json("POST", "/api/intake/add", Json::object(), 503), refused);
  EXPECT_EQ(call_json("POST", "/api/intake/finalize", nullptr, 503), refused);
  heard_ = tessera::recognition::identify::Identification{"Nina", "Deep Groove", "shazam", true};
  // Recognition does not depend on the collection, so the answer is still 200 with what was heard.
  // The suggestions are left out because they are worked out from the library.
  const Json found = call_json("POST", "/api/intake/identify", Json{{"path", file.string()}}, 200);
  EXPECT_EQ(found["found"], true);
  EXPECT_FALSE(found.contains("suggestions"));
}

TEST_F(IntakeRoutes, FinalizeRefusalsLeaveTheLedgerAsItWas) {
  struct Case {
    std::function<tessera::rbops::MembershipResult()> batch;
    int status;
    Json answer;
  };
  using Written = tessera::rbops::MembershipResult;
  const std::vector<Case> cases = {
      {[]() -> Written { throw tessera::rbwrite::WriteRefused("Un lot est déjà en cours."); }, 409,
       Json{{"error", "Un lot est déjà en cours."}}},
      {[]() -> Written { throw tessera::rbbatch::Mismatch("écart"); }, 409, Json{{"error", "écart"}}},
      {[]() -> Written { throw tessera::rbbatch::Unverified("à reprendre"); }, 500,
       Json{{"error", "à reprendre"}, {"unverified", true}}},
  };
  const fs::path ledger_file = tmp_ / "data" / "Tessera" / "nouveaux-morceaux.json";
  for (const auto& c : cases) {
    auto w = world();
    w.write_memberships = [&c](const tessera::rbops::Tracklists&) { return c.batch(); };
    app_ = std::make_unique<web::Application>("test");
    app_->mount(intake_api::intaking(w));
    tessera::intake::write_ledger(ledger_file, {Json{{"path", known_.string()}, {"playlist_id", "12"}}});
    // The bytes are compared, not the entries, so even a rewrite with the same content in another
    // layout would be noticed.
    const std::string before = testing_support::read_file(ledger_file);
    EXPECT_TRUE(same(call_json("POST", "/api/intake/finalize", nullptr, c.status), c.answer));
    EXPECT_EQ(testing_support::read_file(ledger_file), before);
  }
}

// A playlist the write added nothing to, or left out of its answer, is no line of the
// finalisation's "added", and its row stays in the ledger.
TEST_F(IntakeRoutes, FinalizeListsOnlyThePlaylistsTheWriteAddedTo) {
  const fs::path ledger_file = tmp_ / "data" / "Tessera" / "nouveaux-morceaux.json";
  // The first case lists playlist 12 with no tracks, the second does not mention it at all. Both
  // must read as nothing added: a row may leave the ledger on proof of the write, not because the
  // write ended without an error.
  const std::vector<tessera::rbops::Tracklists> cases = {{{"12", {}}}, {}};
  for (const auto& added : cases) {
    auto w = world();
    w.write_memberships = [added](const tessera::rbops::Tracklists&) {
      tessera::rbops::MembershipResult written;
      written.added = added;
      return written;
    };
    app_ = std::make_unique<web::Application>("test");
    app_->mount(intake_api::intaking(w));
    tessera::intake::write_ledger(ledger_file, {Json{{"path", known_.string()}, {"playlist_id", "12"}}});
    // Waiting is 0 because rekordbox already knows the track; it merely lacks its place in the
    // playlist. Remaining is 1, so the next finalisation can try again.
    EXPECT_TRUE(same(call_json("POST", "/api/intake/finalize", nullptr, 200),
                     Json{{"added", Json::array()}, {"finished", 0}, {"remaining", 1}, {"waiting", 0}}))
        << added.size();
  }
}

TEST_F(IntakeRoutes, TwoPreparesAndAFinalizeAtOnceLoseNoEntry) {
  start();
  std::vector<fs::path> first, second;
  for (int i = 0; i < 6; ++i) {
    first.push_back(audio(tmp_ / "x" / ("a" + std::to_string(i) + ".mp3"), "Ann", "A" + std::to_string(i)));
    second.push_back(audio(tmp_ / "y" / ("b" + std::to_string(i) + ".mp3"), "Bob", "B" + std::to_string(i)));
  }
  // One entry rekordbox already holds in its playlist: the finalisation removes it.
  tessera::intake::write_ledger(tmp_ / "data" / "Tessera" / "nouveaux-morceaux.json",
                                {Json{{"path", "/m/t0.mp3"}, {"playlist_id", "11"}}});
  auto body = [](const std::vector<fs::path>& files, const std::string& artist, const std::string& letter) {
    Json items = Json::array();
    for (std::size_t i = 0; i < files.size(); ++i)
      items.push_back(Json{{"path", files[i].string()}, {"artist", artist}, {"title", letter + std::to_string(i)},
                           {"playlist_id", "11"}});
    return Json{{"items", items}}.dump();
  };
  // The async policy asks for real threads, so the three requests can overlap. The lambdas refer
  // to local variables, which is sound because each future is waited for before the test ends.
  auto one = std::async(std::launch::async, [&] { return call("POST", "/api/intake/prepare", body(first, "Ann", "A")); });
  auto two = std::async(std::launch::async, [&] { return call("POST", "/api/intake/prepare", body(second, "Bob", "B")); });
  auto fin = std::async(std::launch::async, [&] { return call("POST", "/api/intake/finalize"); });
  EXPECT_EQ(one.get().status, 200);
  EXPECT_EQ(two.get().status, 200);
  EXPECT_EQ(fin.get().status, 200);
  const auto entries = ledger();
  // Six entries from each preparation and none from the start. If two requests read the same
  // ledger and wrote it back in turn, the later one would wipe out the other's entries and the
  // count would fall short, or the removed entry would come back.
  EXPECT_EQ(entries.size(), 12u);
  std::set<std::string> paths;
  for (const auto& e : entries) paths.insert(e["path"]);
  EXPECT_EQ(paths.size(), 12u);
  EXPECT_FALSE(paths.count("/m/t0.mp3"));
  const std::string text = testing_support::read_file(xml());
  // The XML must match the final ledger too. Had it been written from an older reading, some of
  // the twelve titles would be missing.
  for (const auto& e : entries) EXPECT_NE(text.find("Name=\"" + e["title"].get<std::string>() + "\""), std::string::npos);
}

TEST_F(IntakeRoutes, IdentifyListensToScannedFilesOnly) {
  start();
  const fs::path file = audio(tmp_ / "i" / "x.mp3", "N", "X");
  EXPECT_EQ(call_json("POST", "/api/intake/identify", Json{{"path", file.string()}}, 403),
            (Json{{"error", "Ce fichier ne fait pas partie d'une analyse en cours."}}));
  EXPECT_EQ(call_json("POST", "/api/intake/identify", Json::object(), 403)["error"],
            "Ce fichier ne fait pas partie d'une analyse en cours.");
  scan({file});
  // Nothing recognised is a normal answer, 200 with found false, and is kept apart from the
  // service being unavailable, which is a 503.
  EXPECT_EQ(call_json("POST", "/api/intake/identify", Json{{"path", file.string()}}, 200), (Json{{"found", false}}));
  recognition_down_ = true;
  EXPECT_EQ(call_json("POST", "/api/intake/identify", Json{{"path", file.string() + "/"}}, 503),
            (Json{{"error", "Shazam limite les requêtes pour le moment. Réessaie plus tard."}}));
  recognition_down_ = false;
  heard_ = tessera::recognition::identify::Identification{"Nina", "Deep Groove", "shazam", true};
  // The facts come from the page in mixed forms: the tempo as text, the energy with a fraction.
  // They are accepted as they are and used for the suggestions.
  const Json found = call_json("POST", "/api/intake/identify",
                               Json{{"path", file.string()}, {"bpm", "124"}, {"energy", 7.9}, {"genre", "x"}}, 200);
  EXPECT_EQ(found["found"], true);
  EXPECT_EQ(found["artist"], "Nina");
  EXPECT_EQ(found["title"], "Deep Groove");
  EXPECT_FALSE(found.contains("year"));
  ASSERT_TRUE(found.contains("suggestions"));
  ASSERT_FALSE(found["suggestions"].empty());
  EXPECT_EQ(found["suggestions"][0]["playlist_id"], "11");
  EXPECT_EQ(found["suggestions"][0]["name"], "House");
  // Three requests reached the recogniser: nothing heard, limited, and heard. The two refused with
  // 403 at the start did not, so an unscanned file costs no call to the service.
  EXPECT_EQ(identified_.size(), 3u);
}

// Only a year of digits that is sure or probable, and only a sure genre, reach the answer
// of a heard track.
TEST_F(IntakeRoutes, IdentifyShowsOnlyTrustedOnlineFacts) {
  const auto info = [](const std::string& year, const std::string& year_confidence, const std::string& genre,
                       const std::string& genre_confidence) {
    tessera::lookup::TrackInfo i;
    i.year = year;
    i.year_confidence = year_confidence;
    // Two sources that disagree. The detail names each with its own year, joined by a middle dot,
    // while the answer's year is the one the lookup settled on.
    i.year_sources = {{"2019", "Beatport"}, {"2020", "Discogs"}};
    i.genre = genre;
    i.genre_confidence = genre_confidence;
    i.source = "Beatport";
    return i;
  };
  // "facts" is the exact set of online members expected in the answer. An empty object means that
  // none may appear, and not that they are left unchecked.
  struct Case {
    const char* what;
    tessera::lookup::TrackInfo info;
    Json facts;
  };
  const std::vector<Case> cases = {
      {"sure year and genre", info("2019", "sûre", "Deep House", "sûre"),
       Json{{"year", 2019},
            {"year_confidence", "sûre"},
            {"year_detail", "Beatport 2019 · Discogs 2020"},
            {"genre", "Deep House"},
            {"genre_confidence", "sûre"},
            {"genre_source", "Beatport"}}},
      {"probable year, probable genre", info("2019", "probable", "Deep House", "probable"),
       Json{{"year", 2019}, {"year_confidence", "probable"}, {"year_detail", "Beatport 2019 · Discogs 2020"}}},
      {"estimated year", info("2019", "estimation", "", ""), Json::object()},
      {"a year with a letter", info("199x", "sûre", "", ""), Json::object()},
      {"an empty year", info("", "sûre", "", ""), Json::object()},
  };
  heard_ = tessera::recognition::identify::Identification{"Nina", "Deep Groove", "shazam", true};
  const fs::path file = audio(tmp_ / "f" / "x.mp3", "N", "X");
  for (const auto& c : cases) {
    auto w = world();
    const tessera::lookup::TrackInfo given = c.info;
    w.describe.lookup = [given](const std::string&, const std::string&) {
      return std::optional<tessera::lookup::TrackInfo>(given);
    };
    app_ = std::make_unique<web::Application>("test");
    app_->mount(intake_api::intaking(w));
    scan({file});
    const Json found = call_json("POST", "/api/intake/identify", Json{{"path", file.string()}}, 200);
    // Gathers just the six members that come from the lookup, so the comparison fails on one too
    // many as well as on one missing, without being disturbed by the rest of the answer.
    Json facts = Json::object();
    for (const char* key : {"year", "year_confidence", "year_detail", "genre", "genre_confidence", "genre_source"})
      if (found.contains(key)) facts[key] = found[key];
    EXPECT_EQ(facts, c.facts) << c.what;
    EXPECT_TRUE(found.contains("suggestions")) << c.what;
  }
}

// A share of the suggestions is shown to two decimals, halves to the even neighbour: every
// neighbour here votes alike (the same tempo), so the shares are the playlists' counts.
TEST_F(IntakeRoutes, IdentifySharesAreRoundedToTwoDecimalsHalvesToEven) {
  // A pointer to a pointer: the world's library function reads the inner one at each call, so the
  // loop can swap in another library without mounting new routes or scanning the file again.
  auto shown = std::make_shared<std::shared_ptr<const tessera::rekordbox::Library>>(cache_->get());
  auto w = world();
  w.library = [shown] { return *shown; };
  app_ = std::make_unique<web::Application>("test");
  app_->mount(intake_api::intaking(w));
  const fs::path file = audio(tmp_ / "s" / "x.mp3", "Nina", "X");
  scan({file});
  heard_ = tessera::recognition::identify::Identification{"Nina", "Deep Groove", "shazam", true};

  const auto library_of = [](int house, int techno) {
    auto library = std::make_shared<tessera::rekordbox::Library>();
    library->playlists = {{.id = "10", .name = "Genres", .parent_id = "root", .is_folder = true},
                          {.id = "11", .name = "House", .parent_id = "10"},
                          {.id = "12", .name = "Techno", .parent_id = "10"}};
    for (int i = 0; i < house + techno; ++i) {
      const std::string id = "t" + std::to_string(i);
      // All tracks have the tempo sent with the request and no other trait to set them apart, so
      // none weighs more than another and a playlist's share is its count over the total.
      library->tracks.insert_or_assign(
          id, tessera::playlists::Track{.id = id, .title = "T" + std::to_string(i), .artist = "A", .bpm = 124.0});
      library->memberships.insert_or_assign(id, tessera::playlists::PlaylistIds{i < house ? "11" : "12"});
    }
    return library;
  };
  struct Case {
    int house, techno;
    double house_share, techno_share;
  };
  // 5 / 8, 3 / 8, 7 / 8 and 1 / 8 are exact in binary, so they are true halves at the third
  // decimal: 0.625 goes down to 0.62 while 0.375 goes up to 0.38. Rounding halves upwards would
  // give 0.63 and fail.
  const std::vector<Case> cases{
      {4, 2, 0.67, 0.33},  // 2/3 and 1/3
      {5, 3, 0.62, 0.38},  // 0.625 and 0.375: halves, each to its even neighbour
      {7, 1, 0.88, 0.12},  // 0.875 and 0.125
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.house) + " and " + std::to_string(c.techno));
    *shown = library_of(c.house, c.techno);
    const Json found =
        call_json("POST", "/api/intake/identify", Json{{"path", file.string()}, {"bpm", 124}}, 200);
    ASSERT_EQ(found["suggestions"].size(), 2u) << found.dump();
    EXPECT_EQ(found["suggestions"][0]["playlist_id"], "11");
    EXPECT_EQ(found["suggestions"][0]["share"].get<double>(), c.house_share);
    EXPECT_EQ(found["suggestions"][1]["playlist_id"], "12");
    EXPECT_EQ(found["suggestions"][1]["share"].get<double>(), c.techno_share);
  }
}

// A machine without a recognition client says so: unavailable, with the client's reason.
TEST_F(IntakeRoutes, IdentifyWithoutARecognitionClientAnswers503WithItsReason) {
  auto w = world();
  // This failure is not the limit on requests tested above. Both are a 503, so the message is what
  // tells the user whether trying again later can help.
  w.identify_file = [](const fs::path&) -> std::optional<tessera::recognition::identify::Identification> {
    throw tessera::recognition::ShazamUnavailable();
  };
  app_ = std::make_unique<web::Application>("test");
  app_->mount(intake_api::intaking(w));
  const fs::path file = audio(tmp_ / "n" / "x.mp3", "N", "X");
  scan({file});
  EXPECT_EQ(call_json("POST", "/api/intake/identify", Json{{"path", file.string()}}, 503),
            (Json{{"error", "La reconnaissance à l'écoute n'est pas disponible dans cette version."}}));
}

// A world naming no targets files into the playlists the user's saved folder exclusions
// leave; one naming its own keeps them whatever is saved.
TEST_F(IntakeRoutes, AWorldWithoutTargetsTakesTheSavedExclusions) {
  // A copy of the library, so the two added playlists do not show up in the one held by the
  // fixture's cache.
  auto library = std::make_shared<tessera::rekordbox::Library>(*cache_->get());
  library->playlists.push_back({.id = "40", .name = "Edits", .parent_id = "root", .is_folder = true});
  library->playlists.push_back({.id = "41", .name = "Dub", .parent_id = "40"});
  services::save_settings(Json{{"excluded_folders", {"Genres"}}});
  // Confirms that the settings belong under the test's temporary folder, and not to the user's own
  // data.
  ASSERT_EQ(services::SETTINGS_FILE(), tmp_ / "data" / "Tessera" / "rekordbox-settings.json");
  const auto ids = [this](intake_api::World w) {
    app_ = std::make_unique<web::Application>("test");
    app_->mount(intake_api::intaking(std::move(w)));
    std::vector<std::string> out;
    const Json state = call_json("GET", "/api/intake", nullptr, 200);
    for (const auto& playlist : state["playlists"])
      out.push_back(playlist["id"].get<std::string>());
    return out;
  };
  auto w = world();
  w.library = [library] { return library; };
  // The world's own targets still include both playlists of the excluded folder, and the added Dub
  // playlist comes with them.
  EXPECT_EQ(ids(w), (std::vector<std::string>{"11", "12", "41"}));
  // Without targets the saved exclusions apply: House and Techno lie in the excluded Genres
  // folder, which leaves Dub.
  w.targets = nullptr;
  EXPECT_EQ(ids(w), (std::vector<std::string>{"41"}));
}

TEST_F(IntakeRoutes, PublicEditionTakesTheCloudFailurePath) {
  // Set before start(), so that the world is already the public one when the routes are mounted.
  publique_ = true;
  start();
  const fs::path file = audio(tmp_ / "q" / "x.mp3", "Nina", "Deep");
  const Json job = scan({file});
  ASSERT_EQ(job["results"].size(), 1u);
  const Json& row = job["results"][0];
  // The cloud's refusal is kept in a member of the row and does not become the row's error. The
  // proposal drawn from the local collection is still made, as the playlist below shows.
  EXPECT_EQ(row["qm_erreur"], "Connecte-toi à ton compte Quillmarsh.");
  EXPECT_FALSE(row.contains("qm"));
  EXPECT_EQ(row["playlist_id"], "11");
}

// Without a seam of its own the scan asks the cloud client with the account it is given:
// the service's facts and playlists reach the row through the real request and blend.
TEST_F(IntakeRoutes, PublicEditionAsksTheCloudServiceByDefault) {
  testing_support::TestCertificateAuthority authority;
  testing_support::FakeCloud cloud(authority);
  authority.write_pem(tmp_ / "ca.pem");
  cloud.add_user("dj@example.com", "pw", "u-1");
  const tessera::compte::CloudSettings settings{cloud.base_url(), cloud.apikey(), tmp_ / "ca.pem", 2};
  tessera::compte::CompteOptions options;
  options.trousseau = std::make_shared<tessera::compte::MemoryTrousseau>();
  // Requests go through the real HTTP function, with settings that point to the local server and
  // its test certificate, so encryption, headers and parsing are exercised as well.
  options.http = [settings](const std::string& m, const std::string& p, const std::optional<Json>& b,
                            const std::optional<std::string>& j) {
    return tessera::compte::http_request(settings, m, p, b, j);
  };
  options.appareil_id = std::string(64, 'a');
  auto account = std::make_shared<tessera::compte::Compte>(options);
  // The account must be signed in before the scan; otherwise the row would carry the request to
  // sign in, as in the test above.
  account->connecter_mot_de_passe("dj@example.com", "pw");
  // The service recognises item 0 as its track 55. That number comes back as the row's id and at
  // the end of its link.
  cloud.calculs([](const nlohmann::json&) {
    return testing_support::FakeResponse{200, R"({"ok": true, "resultat": [{"i": 0, "track_id": 55}]})"};
  });
  // The tempo arrives as text and the energy as a fraction. The row is expected to hold the number
  // 122 and the energy on the scale of ten, 0.7 becoming 7.
  cloud.rpc("pub_morceau", [](const nlohmann::json&) {
    return testing_support::FakeResponse{200, R"({"style": "Deep House", "djs": 4, "cover": "",
        "analyse": {"bpm": "122", "cle": "8A", "energie": 0.7}})"};
  });
  cloud.rpc("pub_apres", [](const nlohmann::json&) {
    return testing_support::FakeResponse{200,
                                         R"({"lignes": [{"id": 101, "fois": 3, "artistes": "A0", "titre": "T0"}]})"};
  });
  // A track of "House" (11) is the service's track 101.
  std::string house_track;
  // Finds one track of House in the fixture's library, whichever comes first, so the test does not
  // depend on a particular id.
  for (const auto& [id, held] : cache_->get()->memberships)
    if (house_track.empty() && std::find(held.begin(), held.end(), "11") != held.end()) house_track = id;
  ASSERT_FALSE(house_track.empty());
  // Ties that local track to the service's track 101, the one returned by pub_apres. Without this
  // link the service's neighbours could not be counted for a local playlist.
  testing_support::write_file(tmp_ / "data" / "Tessera" / "quillmarsh-collection.json",
                              R"({"correspondance": {")" + house_track + R"(": 101}})");

  publique_ = true;
  auto w = world();
  // Takes away the fixture's replacement so that the scan uses its default, the cloud client with
  // the account set on the next line.
  w.nouveau = nullptr;
  w.compte = account;
  app_ = std::make_unique<web::Application>("test");
  app_->mount(intake_api::intaking(w));
  const Json job = scan({audio(tmp_ / "q" / "x.mp3", "Nina", "Deep")});
  ASSERT_EQ(job["results"].size(), 1u);
  const Json& row = job["results"][0];
  EXPECT_FALSE(row.contains("qm_erreur")) << row.dump();
  EXPECT_TRUE(same(row["qm"], Json{{"reconnu", true},
                                   {"id", 55},
                                   {"lien", tessera::quillmarsh::SITE() + "/morceaux/55"},
                                   {"style", "Deep House"},
                                   {"djs", 4},
                                   {"bpm", 122.0},
                                   {"cle", "8A"},
                                   {"energie", 7},
                                   {"cover", ""}}));
  EXPECT_EQ(row["bpm_source"], "Quillmarsh");
  ASSERT_FALSE(row["suggestions"].empty());
  const Json& first = row["suggestions"][0];
  EXPECT_EQ(first["playlist_id"], "11");
  // One track of House is among the service's lines, and that line was counted 3 times; the
  // example is its artist and title joined with an en dash.
  EXPECT_EQ(first["qm_morceaux"], 1);
  EXPECT_EQ(first["qm_sets"], 3);
  EXPECT_EQ(first["qm_exemple"], "A0 \u2013 T0");
  EXPECT_EQ(cloud.server().count("/rest/v1/rpc/pub_apres"), 1u);
}

}  // namespace

// Forgetting takes a list of paths; no list at all (absent, null, false) forgets nothing,
// and any other value is a bad request that forgets nothing either.
TEST_F(IntakeRoutes, ForgetTakesAListOrNothing) {
  start();
  // The flag says whether the body is accepted. False counts as no list, but true does not: it is
  // a value of the wrong kind, like a text, a number or an object.
  const std::vector<std::pair<Json, bool>> cases = {
      {Json::object(), true},
      {Json{{"paths", nullptr}}, true},
      {Json{{"paths", false}}, true},
      {Json{{"paths", Json::array()}}, true},
      {Json{{"paths", true}}, false},
      {Json{{"paths", "/x"}}, false},
      {Json{{"paths", 3}}, false},
      {Json{{"paths", Json{{"a", 1}}}}, false},
  };
  for (const auto& [body, taken] : cases) {
    const web::Response answer = call("POST", "/api/intake/forget", body.dump());
    if (taken) {
      EXPECT_EQ(answer.status, 200) << body.dump();
      // The ledger starts out empty, so an accepted request has 0 entries remaining.
      EXPECT_EQ(Json::parse(answer.body), (Json{{"remaining", 0}})) << body.dump();
    } else {
      EXPECT_EQ(answer.status, 500) << body.dump();  // the generic answer
    }
  }
}
