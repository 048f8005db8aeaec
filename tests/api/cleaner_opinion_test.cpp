// The cleaner's advice without an opinion of its own: it asks the rekordbox web API's
// language-model opinion (Claude Code, here a fake `claude` in the home folder), and the
// accepted answer lands in the process's opinion cache that the judge route reads too.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "api/rekordbox_api.hpp"
#include "app/app.hpp"
#include "base/fsutil.hpp"
#include "services/app_state.hpp"
#include "services/tag_cleaner.hpp"
#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "tessera/tags/tagfiles.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// The fake command appends one line per run, so this is the number of times it was run. A missing
// file means that it never ran, hence zero.
std::size_t lines_of(const fs::path& file) {
  if (!fs::exists(file)) return 0;
  const std::string text = testing_support::read_file(file);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(CleanerOpinion, TheAdviceAsksTheSharedOpinionByDefault) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  TempDir root;
  // Both variables are set before the application is built and hold until the test ends. The
  // command is then looked for in the temporary home, and not in that of the person running the
  // tests.
  ScopedEnv home("HOME", (root / "home").c_str());
  ScopedEnv data("XDG_DATA_HOME", (root / "data").c_str());
  const fs::path calls = root / "calls";
  const fs::path claude = root / "home" / ".local" / "bin" / "claude";
  fs::create_directories(claude.parent_path());
  // The script first drains its input, so that the writer does not meet a closed pipe, then
  // records the run and prints its answer. The "result" member is itself JSON held in a string,
  // which is why its quotes are escaped twice. Its choice, "31", is the id of a playlist of the
  // library below.
  write_file(claude, "#!/bin/sh\ncat > /dev/null\necho x >> '" + calls.string() +
                         "'\nprintf '%s' '{\"is_error\": false, \"result\": \"{\\\"choix\\\": [\\\"31\\\"], "
                         "\\\"niveau\\\": \\\"Probable\\\", \\\"raison\\\": \\\"le style colle\\\", "
                         "\\\"manque\\\": \\\"\\\"}\"}'\n");
  ::chmod(claude.c_str(), 0755);

  // "Deep" (31) in the folder "House" (30) holds two deep house tracks.
  auto library = std::make_shared<tessera::rekordbox::Library>();
  library->playlists = {{.id = "30", .name = "House", .parent_id = "root", .is_folder = true},
                        {.id = "31", .name = "Deep", .parent_id = "30"}};
  for (const char* id : {"5", "6"}) {
    library->tracks.insert_or_assign(id, tessera::playlists::Track{.id = id,
                                                                   .title = std::string("T") + id,
                                                                   .artist = "Bob",
                                                                   .genre = "Deep House",
                                                                   .bpm = 124.0,
                                                                   .year = 2011});
    // Both tracks are filed in playlist 31, which gives "Deep" its content.
    library->memberships.insert_or_assign(id, {"31"});
  }

  const fs::path folder = root / "Musique";
  fs::create_directories(folder);
  const fs::path file = folder / "a.mp3";
  testing_support::make_tone(file, 440, 0.2);
  tessera::tagfiles::Fields fields;
  fields.insert_or_assign("artist", "Mara");
  fields.insert_or_assign("title", "Blue");
  fields.insert_or_assign("year", "2019");
  // The tags are written into the tone, so the file has to exist first. The same artist, title and
  // year are given again for the second question below.
  tessera::tagfiles::write_fields(file, fields);

  write_file(root / "static/index.html", "<body></body>");
  services::CleanerWorld world;
  // The lambda holds its own share of the library, so the library lives as long as the world does.
  // The return type is spelled out to hand it over as read-only.
  world.current_library = [library]() -> std::shared_ptr<const tessera::rekordbox::Library> { return library; };
  world.filing_folder = [](const tessera::rekordbox::Library&, const std::string&) {
    return std::optional<fs::path>();
  };
  // Fixed answers here and just below keep the result independent of what is installed on the
  // machine.
  world.rekordbox_knows = [](const tessera::rekordbox::Library&, const fs::path&) { return false; };
  world.mik_available = [] { return false; };
  app::Options options;
  options.edition = "perso";
  options.root = root.path();
  options.mix.library_root = root / "memoire";
  options.rangement = std::move(world);
  options.cleaner_journal = root / "support" / "cleaner-journal.json";
  const auto web = app::build_app(std::move(options));
  const auto post = [&](const std::string& path, const json& body) {
    web::Request req;
    req.method = "POST";
    req.path = path;
    req.body = body.dump();
    req.headers.emplace("Host", "127.0.0.1:5000");
    req.headers.emplace("Content-Type", "application/json");
    const auto r = web->application().handle(req);
    // An EXPECT, because ASSERT needs a function that returns nothing and this lambda returns the
    // parsed body.
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return json::parse(r.body);
  };
  post("/api/cleaner/scan", {{"folder", folder.string()}});

  const json advice = post("/api/cleaner/advise", {{"path", file.string()}});
  EXPECT_EQ(advice["rejected"], "") << advice.dump();
  // The size must hold before the first choice is read: indexing a constant json array past its
  // end is undefined.
  ASSERT_EQ(advice["choices"].size(), 1u) << advice.dump();
  EXPECT_EQ(advice["choices"][0]["playlist_id"], "31");
  // The command named only the id 31. The folder's name comes from the library, where 31 has 30,
  // "House", as its parent.
  EXPECT_EQ(advice["choices"][0]["folder"], "House");
  EXPECT_EQ(advice["level"], "Probable");
  EXPECT_EQ(lines_of(calls), 1u);

  // The same track asked through the web API's own entry is answered from the same cache.
  tessera::playlists::Track track;
  // The track is rebuilt by hand to match the scanned file: its resolved path in the id, and the
  // values of its tags, with the year as the number 2019 where the tag had text.
  track.id = "fichier:" + base::fsutil::real_path(file).string();
  track.title = "Blue";
  track.artist = "Mara";
  track.year = 2019;
  api::rekordbox_api::World asked;
  // The running application's own opinion cache is passed in. With another cache, the first answer
  // would not be found.
  asked.verdicts = web->state()->verdicts();
  const auto again = api::rekordbox_api::opinion(*library, track, asked);
  // The whole answer is compared, not only the choice, so both entries must give the same level,
  // reason and names.
  EXPECT_EQ(json(again), advice);
  // Still one run after two questions: the second was answered without starting the command again.
  EXPECT_EQ(lines_of(calls), 1u);
}

}  // namespace
