// The cleaner's identification route through the application's dispatch: the scan's scope,
// the reconciled answer, and the 503 answers when listening is refused or not available.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "tessera/recognition/recognizer.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessera::recognition::identify::Identification;
using testing_support::write_file;

// Each test calls start() before anything else, because post() goes through the application that
// start() builds. The temporary folder is declared before the application, so it is removed only
// after the application is gone.
class CleanerIdentify : public ::testing::Test {
 protected:
  // The callback takes the place of the listening, so a test decides what is heard or throws from
  // it. The tone is written before start() returns, so any later scan finds song.mp3 in the
  // folder.
  void start(std::function<std::optional<Identification>(const fs::path&)> identify) {
    write_file(root / "static/index.html", "<body></body>");
    app::Options options;
    options.edition = "perso";
    options.root = root.path();
    options.mix.library_root = root / "memoire";
    options.rangement.identify_file = std::move(identify);
    options.cleaner_journal = root / "support" / "cleaner-journal.json";
    web = app::build_app(std::move(options));
    fs::create_directories(root / "music");
    testing_support::make_tone(root / "music" / "song.mp3", 440, 0.3);
  }
  // The request is handed straight to the dispatch, so the answer is complete when this returns
  // and no socket carries it.
  web::Response post(const std::string& path, const json& body) {
    web::Request req;
    req.method = "POST";
    req.path = path;
    req.body = body.dump();
    req.headers.emplace("Host", "127.0.0.1:5000");
    req.headers.emplace("Content-Type", "application/json");
    return web->application().handle(req);
  }
  // A failed ASSERT leaves only this helper, not the test that called it: the test goes on and its
  // own checks fail after it.
  void scan() { ASSERT_EQ(post("/api/cleaner/scan", {{"folder", (root / "music").string()}}).status, 200); }

  testing_support::TempDir root;
  std::unique_ptr<app::WebApp> web;
  // The paths that reached the callback. It stays empty as long as the route refuses before
  // listening.
  std::vector<fs::path> asked;
};

TEST_F(CleanerIdentify, OnlyFilesOfTheScanAreHeard) {
  start([this](const fs::path& p) -> std::optional<Identification> {
    asked.push_back(p);
    return std::nullopt;
  });
  // The same file is refused here and accepted after the scan below, so the refusal depends on the
  // scan and not on the file.
  auto r = post("/api/cleaner/identify", {{"path", (root / "music" / "song.mp3").string()}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(json::parse(r.body)["error"], "Ce fichier ne fait pas partie de l'analyse en cours.");
  scan();
  // This file exists but lies outside the scanned folder, while missing.mp3 has the right folder
  // but no file. Both get the same 403.
  write_file(root / "elsewhere.mp3", "x");
  EXPECT_EQ(post("/api/cleaner/identify", {{"path", (root / "elsewhere.mp3").string()}}).status, 403);
  EXPECT_EQ(post("/api/cleaner/identify", {{"path", (root / "music" / "missing.mp3").string()}}).status, 403);
  // Three requests were refused by now, and none of them got as far as the listening.
  EXPECT_TRUE(asked.empty());
  r = post("/api/cleaner/identify", {{"path", (root / "music" / "song.mp3").string()}});
  EXPECT_EQ(r.status, 200);
  // The whole body is compared: when nothing is recognised, "found" is its only member.
  EXPECT_EQ(json::parse(r.body), json({{"found", false}}));
  ASSERT_EQ(asked.size(), 1u);
  // The callback gets the resolved path. Where the temporary folder sits behind a symbolic link,
  // comparing with the path as posted would fail.
  EXPECT_EQ(asked[0], fs::canonical(root / "music" / "song.mp3"));
}

TEST_F(CleanerIdentify, AnswersTheReconciledNamesInOrder) {
  start([](const fs::path&) { return Identification{"Alpha_", "Song", "shazam", true}; });
  scan();
  const auto r = post("/api/cleaner/identify", {{"path", (root / "music" / "song.mp3").string()},
                                                 {"artist", " Alpha "},
                                                 {"title", "Song (Big Remix)"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // ordered_json keeps the members as the text has them. Plain json sorts its keys while parsing,
  // so the check on the order would pass whatever the application sent.
  const auto body = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  // Every HTTP answer of the application has its members sorted.
  EXPECT_EQ(keys, (std::vector<std::string>{"artist", "confirmed", "doubtful", "engine", "found", "note", "title"}));
  EXPECT_EQ(body["engine"], "shazam");
  EXPECT_EQ(body["found"], true);
  EXPECT_EQ(body["artist"], "Alpha");
  EXPECT_EQ(body["title"], "Song (Big Remix)");
  // The heard title is "Song" and the posted one "Song (Big Remix)": the part in brackets is kept
  // from the posted name, and the answer is marked doubtful.
  EXPECT_EQ(body["note"], "« Big Remix » gardé du nom de fichier : l'écoute reconnaît « Alpha - Song »");
  EXPECT_EQ(body["doubtful"], true);
  EXPECT_EQ(body["confirmed"], true);
}

TEST_F(CleanerIdentify, RefusedOrUnavailableListeningAnswers503) {
  start([](const fs::path&) -> std::optional<Identification> {
    // The exception's own text, "429", does not show in the answer, which carries a sentence meant
    // for the user.
    throw tessera::recognition::RecognitionUnavailable("429");
  });
  scan();
  auto r = post("/api/cleaner/identify", {{"path", (root / "music" / "song.mp3").string()}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(json::parse(r.body)["error"], "Shazam limite les requêtes pour le moment. Réessaie plus tard.");
}

TEST_F(CleanerIdentify, WithoutAShazamClientTheRealIdentificationAnswers503) {
  start(nullptr);  // the real identification: ffprobe reads the file, then no client can be made
  tessera::recognition::install_shazam_factory(nullptr);
  scan();
  auto r = post("/api/cleaner/identify", {{"path", (root / "music" / "song.mp3").string()}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(json::parse(r.body)["error"], "La reconnaissance à l'écoute n'est pas disponible dans cette version.");
}

}  // namespace
