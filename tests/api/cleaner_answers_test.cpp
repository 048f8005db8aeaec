// The exact bytes of the cleaner's answers: a folder scan with a row to correct and a
// clean one, and an apply with a renamed file, a skipped one and a refused filing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/app.hpp"
#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "tessera/tags/tagfiles.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace {

namespace fs = std::filesystem;
namespace tagfiles = tessera::tagfiles;
using nlohmann::json;
using testing_support::TempDir;

// Each test gets a whole application built around a temporary folder, and requests go straight to
// its dispatch. SetUp builds the application, track lays out tagged audio below root, and post
// returns the answer with the folder's name replaced. The journal is placed under root too, so a
// test's applies are not recorded elsewhere.
class CleanerAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so web is not used while still
    // null.
    if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
    testing_support::write_file(root / "static/index.html", "<body></body>");
    app::Options options;
    options.edition = "perso";
    options.root = root.path();
    options.mix.library_root = root / "memoire";
    options.cleaner_journal = root / "support" / "cleaner-journal.json";
    web = app::build_app(std::move(options));
  }

  // The answer's body with the test's folder written "<root>", so that the bytes do not
  // depend on where the test runs.
  std::string post(const std::string& path, const json& body) {
    web::Request req;
    req.method = "POST";
    req.path = path;
    req.body = body.dump();
    req.headers.emplace("Host", "127.0.0.1:5000");
    req.headers.emplace("Content-Type", "application/json");
    const web::Response answer = web->application().handle(req);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. The body is still
    // returned, so the comparison in the test shows what came instead.
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::string text = answer.body;
    const std::string folder = root.path().string();
    // The search resumes where the marker was written. It ends because "<root>" cannot contain an
    // absolute folder path. With root at /tmp/t1, "/tmp/t1/Musique/a.mp3" becomes
    // "<root>/Musique/a.mp3".
    for (auto at = text.find(folder); at != std::string::npos; at = text.find(folder, at)) {
      text.replace(at, folder.size(), "<root>");
    }
    return text;
  }

  // The tone is made once per test and copied for each track, and the tags are written on the copy
  // only. copy_file throws when the target exists, so each path can be used once per test.
  fs::path track(const fs::path& path, const tagfiles::Fields& fields) {
    fs::create_directories(path.parent_path());
    const fs::path tone = root / "tone.mp3";
    if (!fs::exists(tone)) testing_support::make_tone(tone, 440, 0.2);
    fs::copy_file(tone, path);
    tagfiles::write_fields(path, fields);
    return path;
  }

  // Declared before web, so it is destroyed after it: the application is gone before its folder's
  // object is.
  TempDir root;
  std::unique_ptr<app::WebApp> web;
};

TEST_F(CleanerAnswers, ScanAndApplyByteForByte) {
  const fs::path folder = root / "Musique";
  tagfiles::Fields messy;
  messy.insert_or_assign("artist", "mara_lind");
  messy.insert_or_assign("title", "blue hour (Original Mix)");
  messy.insert_or_assign("genre", "deep  house");
  messy.insert_or_assign("year", "2019-05-01");
  const fs::path file = track(folder / "01 - mara_lind - blue hour.mp3", messy);
  tagfiles::Fields clean;
  clean.insert_or_assign("artist", "Kai");
  clean.insert_or_assign("title", "Dawn");
  track(folder / "Sous" / "Kai - Dawn.mp3", clean);
  // Outside the scanned folder: the scan must not list it, and apply must skip it.
  const fs::path outside = track(root / "Ailleurs" / "x.mp3", clean);

  EXPECT_EQ(post("/api/cleaner/scan", {{"folder", folder.string()}}),
            R"x({"files":[{"artist":"mara_lind","changed":true,"details":[{"field":"name",)x"
            R"x("label":"Nom","new":"mara lind - blue hour (Original Mix).mp3",)x"
            R"x("notes":["underscores remplac\u00e9s par des espaces"],"old":"01 - mara_lind - blue hour.mp3"},)x"
            R"x({"field":"year","label":"Ann\u00e9e","new":"2019","notes":["ann\u00e9e ramen\u00e9e \u00e0 quatr)x"
            R"x(e chiffres"],"old":"2019-05-01"},{"field":"genre","label":"Genre",)x"
            R"x("new":"deep house","notes":[],"old":"deep  house"}],"doubtful":false,)x"
            R"x("error":"","fields":{"album":"","artist":"mara_lind","comment":"",)x"
            R"x("genre":"deep  house","label":"","title":"blue hour (Original Mix)",)x"
            R"x("year":"2019-05-01"},"folder":".","name":"01 - mara_lind - blue hour.mp3",)x"
            R"x("new_artist":"mara lind","new_fields":{"album":"","artist":"mara lind",)x"
            R"x("comment":"","genre":"deep house","label":"","title":"blue hour (Original Mix)",)x"
            R"x("year":"2019"},"new_name":"mara lind - blue hour (Original Mix).mp3",)x"
            R"x("new_title":"blue hour (Original Mix)","path":"<root>/Musique/01 - mara_lind - blue hour.mp3",)x"
            R"x("title":"blue hour (Original Mix)"},{"artist":"Kai","changed":false,)x"
            R"x("details":[],"doubtful":false,"error":"","fields":{"album":"",)x"
            R"x("artist":"Kai","comment":"","genre":"","label":"","title":"Dawn",)x"
            R"x("year":""},"folder":"Sous","name":"Kai - Dawn.mp3","new_artist":"Kai",)x"
            R"x("new_fields":{"album":"","artist":"Kai","comment":"","genre":"",)x"
            R"x("label":"","title":"Dawn","year":""},"new_name":"Kai - Dawn.mp3",)x"
            R"x("new_title":"Dawn","path":"<root>/Musique/Sous/Kai - Dawn.mp3",)x"
            R"x("title":"Dawn"}],"folder":"<root>/Musique","selection":false,)x"
            R"x("truncated":false})x"
            "\n");

  const json items = {
      {{"path", file.string()}, {"artist", "Mara Lind"}, {"title", "Blue Hour"}, {"extra", {{"genre", "Deep House"}}}},
      {{"path", outside.string()}, {"artist", "Kai"}, {"title", "Changed"}},
      {{"path", (folder / "Sous" / "Kai - Dawn.mp3").string()}, {"artist", "Kai"}, {"title", "Dawn"},
       {"playlist_id", "12"}},
  };
  // The results keep the order of the items. The third message is computed because it depends on
  // the database's location, and dump is asked for ASCII so that its accents are escaped as in the
  // answer. This row needs the database to be missing there. A row that is not applied repeats its
  // path as new_path.
  EXPECT_EQ(post("/api/cleaner/apply", {{"items", items}}),
            R"x({"results":[{"message":"","new_path":"<root>/Musique/Mara Lind - Blue Hour.mp3",)x"
            R"x("path":"<root>/Musique/01 - mara_lind - blue hour.mp3","status":"ok"},)x"
            R"x({"message":"Fichier hors de la s\u00e9lection analys\u00e9e.",)x"
            R"x("new_path":"<root>/Ailleurs/x.mp3","path":"<root>/Ailleurs/x.mp3",)x"
            R"x("status":"skipped"},{"message":)x" +
                json(tessera::rekordbox::missing_library_text(tessera::rekordbox::REKORDBOX_DB())).dump(-1, ' ', true) +
                R"x(,"new_path":"<root>/Musique/Sous/Kai - Dawn.mp3","path":"<root>/Musique/Sous/Kai - Dawn.m)x"
            R"x(p3","status":"skipped"}]})x"
            "\n");
}

}  // namespace
