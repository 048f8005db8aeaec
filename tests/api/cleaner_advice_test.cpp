// The cleaner's per-file routes driven through the application's dispatch, on audio files
// made with ffmpeg: the advice (with the Mixed In Key step and its busy mark), the online
// lookup cached by letter case, and the local audio by path and by track id.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>
#include <taglib/mpegfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/textidentificationframe.h>

#include "app/app.hpp"
#include "api/cleaner_forms.hpp"
#include "services/tag_cleaner.hpp"
#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "tessera/analysis/mixedinkey.hpp"
#include "tessera/tags/tagfiles.hpp"

namespace {

// What the public edition answers for a reserved route, naming the system it runs on.
#ifdef __APPLE__
constexpr const char* kReserved = "Pas encore disponible dans Quillmarsh pour Mac.";
#else
constexpr const char* kReserved = "Pas encore disponible dans Quillmarsh pour Linux.";
#endif

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::TempDir;
using testing_support::write_file;

// Fixture for all the tests here: the Rekordbox library, Mixed In Key, the opinion and the online
// lookup are lambdas reading the members below. They capture this and read those members when
// called, so a test can flip a flag or fill info_ between two requests without rebuilding the
// application.
class CleanerAdvice : public ::testing::Test {
 protected:
  // Lays out the disk and the library but builds no application: each test calls start() itself,
  // since the edition is chosen there.
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is then not run, so the members left unset
    // below are not used.
    if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
    folder_ = root_ / "Musique";
    file_ = track(folder_ / "a.mp3");
    library_ = std::make_shared<tessera::rekordbox::Library>();
    // Three kinds of library entry for the audio route: 7 is a real MP3 lying outside folder_, 8
    // names a file that is not created, and 9 exists but is a text file.
    library_->paths.insert_or_assign("7", (root_ / "rekordbox only.mp3").string());
    library_->paths.insert_or_assign("8", (root_ / "gone.mp3").string());
    library_->paths.insert_or_assign("9", (root_ / "notes.txt").string());
    track(root_ / "rekordbox only.mp3");
    write_file(root_ / "notes.txt", "x");
  }

  // Must run before call(), post() or scan(), which dereference web_. The whole world is handed
  // over by move, so later changes go through the fixture's members and not through it.
  void start(const std::string& edition = "perso") {
    write_file(root_ / "static/index.html", "<body></body>");
    services::CleanerWorld world;
    // The throw plays an unreadable Rekordbox database; the tests expect a 503, and on the advice
    // route its message as the error.
    world.current_library = [this]() -> std::shared_ptr<const tessera::rekordbox::Library> {
      if (unavailable_) throw tessera::rekordbox::RekordboxUnavailable("Base Rekordbox illisible : test");
      return library_;
    };
    world.filing_folder = [](const tessera::rekordbox::Library&, const std::string&) {
      return std::optional<fs::path>();
    };
    world.rekordbox_knows = [this](const tessera::rekordbox::Library&, const fs::path&) { return known_; };
    // Keeps each track the route built from the file and the request, so that the tests can check
    // what the opinion was given; the answer itself is fixed.
    world.opinion = [this](const tessera::rekordbox::Library&, const tessera::playlists::Track& t) {
      judged_.push_back(t);
      return nlohmann::ordered_json{{"choices", {"11"}}, {"level", "sûr"}, {"reason", "r"},
                                    {"missing", nlohmann::ordered_json::array()}, {"rejected", ""}};
    };
    world.mik_available = [this] { return mik_installed_; };
    // Runs inside the advice request, the one moment when the busy mark can be seen set from
    // within. web_ is still null when this lambda is made, which is fine because it is read only
    // when a request comes. The mark is looked up by real path, so a temporary folder reached
    // through a symbolic link still matches.
    world.mik_analyse = [this](const fs::path& path) {
      busy_during_ = web_->cleaner().mik_busy(base::fsutil::real_path(path).string());
      if (mik_writes_) mik_writes_(path);
      return mik_status_;
    };
    world.find_info = [this](const std::string& artist, const std::string& title) {
      asked_.emplace_back(artist, title);
      return info_;
    };
    app::Options options;
    options.edition = edition;
    options.root = root_.path();
    options.mix.library_root = root_ / "memoire";
    options.rangement = std::move(world);
    options.cleaner_journal = root_ / "support" / "cleaner-journal.json";
    web_ = app::build_app(std::move(options));
  }

  // Encodes the tone once per test and copies it for each later track. The copy throws if the
  // target already exists, so each path can be made only once. tone.mp3 stays in root_, outside
  // the scanned folder_.
  fs::path track(const fs::path& path) {
    fs::create_directories(path.parent_path());
    const fs::path tone = root_ / "tone.mp3";
    if (!fs::exists(tone)) testing_support::make_tone(tone, 440, 0.2);
    fs::copy_file(tone, path);
    tessera::tagfiles::Fields fields;
    fields.insert_or_assign("artist", "Mara");
    fields.insert_or_assign("title", "Blue");
    // A full date and an energy written in words, so the tests can see them reduced to the numbers
    // 2019 and 7.
    fields.insert_or_assign("year", "2019-03-01");
    fields.insert_or_assign("comment", "Energy 7");
    tessera::tagfiles::write_fields(path, fields);
    return path;
  }

  // Hands the request straight to the application's handler, with no socket. The query string goes
  // in args, already split, and not in path.
  web::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                     std::multimap<std::string, std::string> args = {}, web::Headers headers = {}) {
    web::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    req.args = std::move(args);
    req.headers = std::move(headers);
    req.headers.emplace("Host", "127.0.0.1:5000");
    if (!body.empty()) req.headers.emplace("Content-Type", "application/json");
    return web_->application().handle(req);
  }
  // A wrong status is recorded without stopping the test, as ASSERT cannot be used in a function
  // returning a value. A body that is not JSON makes parse throw, which fails the test.
  json post(const std::string& path, const json& body, int status) {
    const auto r = call("POST", path, body.dump());
    EXPECT_EQ(r.status, status) << path << " " << r.body;
    return json::parse(r.body);
  }
  // Makes the files of folder_ acceptable to the routes that take a path; before it they answer
  // 403.
  void scan() { post("/api/cleaner/scan", {{"folder", folder_.string()}}, 200); }

  TempDir root_;
  fs::path folder_, file_;
  std::shared_ptr<tessera::rekordbox::Library> library_;
  std::unique_ptr<app::WebApp> web_;
  bool unavailable_ = false, known_ = false, mik_installed_ = true, busy_during_ = false;
  std::string mik_status_ = tessera::mixedinkey::DONE;
  // Empty unless a test sets it, in which case it changes the file during the analysis.
  std::function<void(const fs::path&)> mik_writes_;
  std::vector<tessera::playlists::Track> judged_;
  std::vector<std::pair<std::string, std::string>> asked_;
  // Without a value, the online lookup has found nothing.
  std::optional<tessera::lookup::TrackInfo> info_;
};

TEST_F(CleanerAdvice, AdviceRunsMixedInKeyThenAsksTheOpinion) {
  start();
  EXPECT_EQ(post("/api/cleaner/advise", {{"path", file_.string()}}, 403)["error"],
            "Ce fichier ne fait pas partie de l'analyse en cours.");
  scan();
  // The genre sent is 100 letters long and reaches the opinion cut to 80.
  const json done = post("/api/cleaner/advise", {{"path", file_.string()}, {"genre", std::string(100, 'g')}}, 200);
  EXPECT_EQ(done["choices"], json({"11"}));
  EXPECT_EQ(done["mixed_in_key"], (json{{"status", "analysé"}, {"energy", 0}, {"key", ""}}));
  EXPECT_EQ(done["file"]["path"], file_.string());
  EXPECT_TRUE(busy_during_);
  EXPECT_FALSE(web_->cleaner().mik_busy(base::fsutil::real_path(file_).string()));
  ASSERT_EQ(judged_.size(), 1u);
  EXPECT_EQ(judged_[0].id, "fichier:" + base::fsutil::real_path(file_).string());
  EXPECT_EQ(judged_[0].title, "Blue");
  EXPECT_EQ(judged_[0].genre, std::string(80, 'g'));
  EXPECT_EQ(judged_[0].year, 2019);
  EXPECT_EQ(judged_[0].energy, 7);  // from the comment, the DJ mark being 0

  // Mixed In Key did not answer in time: the file stays busy and no scan row comes back.
  mik_status_ = "délai dépassé";
  // The year in the request wins over the file's own: 2001 is judged, not 2019.
  const json late = post("/api/cleaner/advise", {{"path", file_.string()}, {"year", 2001}}, 200);
  EXPECT_EQ(late["mixed_in_key"]["status"], "délai dépassé");
  EXPECT_FALSE(late.contains("file"));
  EXPECT_TRUE(web_->cleaner().mik_busy(base::fsutil::real_path(file_).string()));
  EXPECT_EQ(judged_.back().year, 2001);

  // A file rekordbox holds, or no Mixed In Key: the opinion alone.
  known_ = true;
  // A year that is not a number gives 0: neither the 2019 inside the text nor the file's own year
  // is used. The file is still marked busy from the request before, and the opinion is given all
  // the same.
  const json alone = post("/api/cleaner/advise", {{"path", file_.string()}, {"year", "March 2019"}}, 200);
  EXPECT_FALSE(alone.contains("mixed_in_key"));
  EXPECT_EQ(judged_.back().year, 0);
  unavailable_ = true;
  EXPECT_EQ(post("/api/cleaner/advise", {{"path", file_.string()}}, 503)["error"], "Base Rekordbox illisible : test");
}

// Mixed In Key writes its energy level (a TXXX "EnergyLevel" frame) and key (TKEY) into the
// file while it analyses: the advice reads them after its answer, shows them to the page and
// gives the opinion that energy over the comment's "Energy 7".
TEST_F(CleanerAdvice, TheMarksMixedInKeyWritesDuringTheAdviceAreShownAndJudged) {
  mik_writes_ = [](const fs::path& path) {
    TagLib::MPEG::File mp3(path.c_str());
    TagLib::ID3v2::Tag* tag = mp3.ID3v2Tag(true);
    // The tag takes ownership of the frames added to it, so they must not be deleted here.
    tag->addFrame(new TagLib::ID3v2::UserTextIdentificationFrame("EnergyLevel", TagLib::StringList("8")));
    auto* key = new TagLib::ID3v2::TextIdentificationFrame("TKEY", TagLib::String::UTF8);
    key->setText("4A");
    tag->addFrame(key);
    // Inside a lambda, a failed ASSERT leaves only the lambda; the request goes on and the test is
    // marked failed.
    ASSERT_TRUE(mp3.save(TagLib::MPEG::File::ID3v2));
  };
  start();
  scan();
  const json done = post("/api/cleaner/advise", {{"path", file_.string()}}, 200);
  EXPECT_EQ(done["mixed_in_key"], (json{{"status", "analysé"}, {"energy", 8}, {"key", "4A"}}));
  ASSERT_EQ(judged_.size(), 1u);
  EXPECT_EQ(judged_[0].energy, 8);
  EXPECT_EQ(judged_[0].key, "4A");
}

// A file of the scan that can no longer be read: the advice says so with 503, the
// opinion unasked.
TEST_F(CleanerAdvice, AnUnreadableFileIsAnswered503) {
  start();
  scan();
  // Spoiled after the scan on purpose: the path must already belong to the scan, or the answer
  // would be 403 before the content mattered.
  write_file(file_, "ceci n'est pas un mp3");
  const json refused = post("/api/cleaner/advise", {{"path", file_.string()}}, 503);
  EXPECT_EQ(refused["error"], "Fichier illisible : contenu MP3 endommagé ou tronqué");
  EXPECT_TRUE(judged_.empty());
}

TEST_F(CleanerAdvice, LookupIsCachedByLetterCaseMissesIncluded) {
  start();
  EXPECT_EQ(post("/api/cleaner/lookup", {{"artist", "Mara"}}, 400)["error"], "Artiste et titre requis pour la recherche.");
  // The spaces around the artist are trimmed before the search, as asked_[0] shows below. info_ is
  // still empty, so this miss is what the cache keeps.
  EXPECT_EQ(post("/api/cleaner/lookup", {{"artist", " Mara "}, {"title", "Blue"}}, 200),
            (json{{"found", false}, {"details", json::array()}}));
  info_ = tessera::lookup::TrackInfo{};
  info_->year = "2015";
  info_->label = "Lbl";
  info_->year_source = "Discogs";
  info_->url = "https://example.invalid/r";
  // Another letter case: answered from the cache (still nothing), not asked again.
  EXPECT_EQ(post("/api/cleaner/lookup", {{"artist", "MARA"}, {"title", "blue"}}, 200)["found"], false);
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0], (std::pair<std::string, std::string>{"Mara", "Blue"}));
  // A new title is a new cache key, so this one is really asked and sees info_. The numeric year
  // and the new_fields that is not an object must not make the request fail.
  const json found = post("/api/cleaner/lookup",
                          {{"artist", "Mara"}, {"title", "Red"}, {"fields", {{"year", 2010}, {"label", ""}}},
                           {"new_fields", "ignored"}},
                          200);
  EXPECT_EQ(found["found"], true);
  EXPECT_EQ(found["source"], "Discogs");  // no source: the year's source
  EXPECT_EQ(found["url"], "https://example.invalid/r");
  bool label_seen = false;
  // Searches by field name, so the test does not depend on the order of the details.
  for (const auto& d : found["details"])
    if (d["field"] == "label") {
      label_seen = true;
      EXPECT_EQ(d["new"], "Lbl");
    }
  EXPECT_TRUE(label_seen) << found.dump();
  // Four requests, two searches: the one without a title was refused and the one in capitals came
  // from the cache.
  EXPECT_EQ(asked_.size(), 2u);
  // Numbers become text, 2019 giving "2019", and a value that is not an object gives an empty map.
  EXPECT_EQ(api::cleaner_api::text_fields(json{{"year", 2019}, {"t", "x"}}),
            (std::map<std::string, std::string>{{"t", "x"}, {"year", "2019"}}));
  EXPECT_TRUE(api::cleaner_api::text_fields(json::array()).empty());
}

TEST_F(CleanerAdvice, LocalAudioByIdOrScannedPath) {
  start();
  EXPECT_EQ(call("GET", "/api/local-audio", "", {{"path", file_.string()}}).status, 403);
  // The id takes precedence: the same path alone has just been refused with 403, yet this answers
  // 200 with the file of track 7.
  const auto by_id = call("GET", "/api/local-audio", "", {{"id", "7"}, {"path", file_.string()}});
  EXPECT_EQ(by_id.status, 200);
  EXPECT_EQ(by_id.file, root_ / "rekordbox only.mp3");
  // In order: an empty id, a path with no file behind it, a file that is not audio, and an id the
  // library does not hold. All give the same answer.
  for (const char* id : {"", "8", "9", "404"}) {
    const auto r = call("GET", "/api/local-audio", "", {{"id", id}});
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(json::parse(r.body)["error"], "Fichier introuvable sur le disque.");
  }
  scan();
  const auto scanned = call("GET", "/api/local-audio", "", {{"path", file_.string()}});
  EXPECT_EQ(scanned.status, 200);
  EXPECT_EQ(scanned.content_type, "audio/mpeg");
  // Sending back the ETag just received gives 304, the file being unchanged.
  const auto again = call("GET", "/api/local-audio", "", {{"path", file_.string()}},
                          {{"If-None-Match", scanned.headers.find("ETag")->second}});
  EXPECT_EQ(again.status, 304);
  // The id that answered 200 above now gives 503, since finding its path needs the library.
  unavailable_ = true;
  EXPECT_EQ(call("GET", "/api/local-audio", "", {{"id", "7"}}).status, 503);
}

TEST_F(CleanerAdvice, PublicEditionReservesAdviceIdentifyAndLookup) {
  start("publique");
  scan();
  // The path is scanned and the artist and title are filled in, so the 404 comes from the edition
  // and not from a refused path or a missing field.
  for (const char* path : {"/api/cleaner/advise", "/api/cleaner/identify", "/api/cleaner/lookup"}) {
    EXPECT_EQ(post(path, {{"path", file_.string()}, {"artist", "A"}, {"title", "T"}}, 404)["error"],
              kReserved);
  }
  EXPECT_EQ(call("GET", "/api/local-audio", "", {{"path", file_.string()}}).status, 200);
  // The intake's identification is reserved too.
  EXPECT_EQ(post("/api/intake/identify", json::object(), 404)["error"], kReserved);
}

}  // namespace
