// Start-up and shutdown with the headless window kit: the order of the steps, the ffmpeg
// notice, the tool path, the user's settings, the main window and its server, failures.
#include "desktop/startup.hpp"

#include <httplib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <sstream>

#include "desktop/headless_window.hpp"
#include "desktop/workers.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "tessera/core/edition.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;
using namespace std::chrono_literals;

// Runs desktop::start from beginning to end on a temporary machine. Machine prepares the
// environment, files and options, HeadlessKit stands in for the window toolkit, and the functions
// in StartupWorld let a test watch or replace single steps. start_and_close passes through the
// loop once: what needs the live server or window is read inside its callback, while the status,
// the printed text and the recorded windows are checked afterwards. Other tests call smaller
// pieces directly, such as outils_embarques, extended_path, the quit hook and run_worker.
// make_tool writes an executable script that does nothing and succeeds.
void make_tool(const fs::path& file) {
  write_file(file, "#!/bin/sh\nexit 0\n");
  ::chmod(file.c_str(), 0755);
}

// A machine of its own: PATH holds only `bin` (ffmpeg and ffprobe), the data folder is
// temporary, the application's root holds a page and a settings file with a marker.
struct Machine {
  // Must stay the first member: members are built in the order they are declared, and the
  // variables below take their values from this path. They are also destroyed in reverse, so the
  // folder goes after them.
  TempDir dir;
  ScopedEnv path{"PATH", (dir.path() / "bin").c_str()};
  ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
  // A known value, so that a settings file asking for 8 can be seen to have no effect.
  ScopedEnv openblas{"OPENBLAS_NUM_THREADS", "1"};
  // Both markers start unset, so a value found later can only come from a settings file. start()
  // changes the environment of the test process itself, which is why they are scoped to one
  // machine.
  ScopedEnv root_marker{"MARQUEUR_RACINE", nullptr};
  ScopedEnv user_marker{"MARQUEUR_UTILISATEUR", nullptr};
  // Left unset, which makes the edition « perso ».
  ScopedEnv edition{"MIRABEL_EDITION", nullptr};
  std::ostringstream out;
  std::ostringstream err;
  std::shared_ptr<HeadlessKit> kit = HeadlessKit::create();
  StartOptions options;
  StartupWorld world;

  Machine() {
    make_tool(dir / "bin/ffmpeg");
    make_tool(dir / "bin/ffprobe");
    write_file(dir / "root/static/index.html", "<!doctype html><title>essai</title>");
    write_file(dir / "root/.env", "MARQUEUR_RACINE=1\n");
    // Empty is enough: only its place matters, as the tool folder is looked for in App/Helpers,
    // beside App/MacOS.
    write_file(dir / "App/MacOS/quillmarsh", "");
    options.publique = false;
    options.executable = dir / "App/MacOS/quillmarsh";
    options.bin_dirs = {};
    options.app.root = dir / "root";
    options.out = &out;
    options.err = &err;
    // Hands out the test's own kit, so that its windows can still be examined after start() has
    // returned. The function holds this and not the kit, which lets a test check that nothing else
    // keeps the kit alive.
    world.make_kit = [this] { return kit; };
    world.journal = [] {};
  }
  // Lies under the XDG_DATA_HOME set above, so the real user's settings are not read.
  fs::path user_env() const { return dir / "data/Tessera/.env"; }
  fs::path storage() const { return dir / "data/Tessera/webview"; }
  // Runs `inside` when the loop starts, then closes every window as the user would.
  int start_and_close(std::function<void()> inside = {}) {
    // The kit keeps this function until start() reaches the loop, so inside is copied into it. If
    // start() fails earlier, inside does not run, which the failure test uses.
    kit->on_run([this, inside] {
      if (inside) inside();
      for (const auto& w : kit->windows()) w->destroy();
    });
    return start(options, world);
  }
};

// The address must match in full: another host, or even a lone slash after the port, gives 0,
// which callers see as a wrong port.
int port_of(const std::string& url) {
  std::smatch m;
  if (!std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:([0-9]+))"))) return 0;
  return std::stoi(m[1]);
}

// Each tool is removed in turn, because having only one of the two is not enough. Showing the
// notice counts as a normal end, with status 0.
TEST(Startup, AMissingToolShowsTheNoticeAndNothingElse) {
  for (const char* missing : {"ffmpeg", "ffprobe"}) {
    Machine m;
    fs::remove(m.dir / "bin" / missing);
    EXPECT_EQ(m.start_and_close(), 0) << missing;

    const auto created = m.kit->created();
    ASSERT_EQ(created.size(), 1u) << missing;
    const auto& settings = created[0]->options();
    EXPECT_EQ(settings.title, "Mira Bel (By Tindercastle)");
    EXPECT_EQ(settings.html, FFMPEG_MISSING_HTML);
    EXPECT_EQ(settings.url, "");
    // The notice page gets no bridge, so it has no desktop methods to call.
    EXPECT_EQ(settings.bridge, nullptr);
    EXPECT_EQ(std::vector<int>({settings.width, settings.height, settings.min_width, settings.min_height}),
              std::vector<int>({800, 600, 200, 100}));
    ASSERT_TRUE(m.kit->last_run());
    EXPECT_TRUE(m.kit->last_run()->private_mode) << "the notice keeps no page data";
    // This marker stands in the root's .env, which is read when the web application is built;
    // finding it unset shows that this step was not reached.
    EXPECT_EQ(std::getenv("MARQUEUR_RACINE"), nullptr) << "the web application must not be built";
    EXPECT_FALSE(fs::exists(m.storage()));
    EXPECT_EQ(m.out.str(), "");
  }
}

TEST(Startup, HeadlessAMissingToolPrintsTheNoticeAndServesNothing) {
  Machine m;
  m.options.headless = true;
  fs::remove(m.dir / "bin/ffprobe");
  EXPECT_EQ(m.start_and_close(), 0);
  // The notice goes to err and out stays empty, so whoever reads the address from out does not get
  // the notice in its place.
  EXPECT_EQ(m.err.str(), notice_text());
  // 23 is the title's 22 characters plus its line break.
  EXPECT_EQ(notice_text().substr(0, 23), "ffmpeg est introuvable\n");
  EXPECT_TRUE(m.kit->created().empty());
  EXPECT_EQ(m.out.str(), "");
}

TEST(Startup, TheMainWindowOpensOnTheServedApplication) {
  Machine m;
  int port = 0;
  int home_status = 0;
  std::string cookie;
  bool wired = false;
  bool rewired = false;
  std::string answer;
  // The server lives only as long as the loop, so the callback collects the values and the checks
  // follow once start() has returned.
  const int status = m.start_and_close([&] {
    auto window = m.kit->created().at(0);
    // An ftp address is refused with false, so the call goes all the way through the bridge
    // without opening anything on the test machine.
    window->page_call(1, "open_external", nlohmann::json::array({"ftp://exemple.fr"}));
    // The answer comes back as a script for the page. If none arrives within 30 seconds, answer
    // stays empty and the comparison below fails.
    if (window->wait_for_scripts(1, 30s)) answer = window->scripts().at(0);
    port = port_of(window->options().url);
    httplib::Client client("127.0.0.1", port);
    if (auto res = client.Get("/")) {
      home_status = res->status;
      cookie = res->get_header_value("Set-Cookie");
    }
    window->page_loaded();
    wired = window->has_drop_handler();
    // Removed by hand, so that the second page_loaded has to put the handler back; otherwise the
    // one from the first load would hide a missing rewiring.
    window->set_drop_handler(nullptr);
    window->page_loaded();
    rewired = window->has_drop_handler();
  });
  EXPECT_EQ(status, 0);

  const auto created = m.kit->created();
  ASSERT_EQ(created.size(), 1u);
  const auto& settings = created[0]->options();
  EXPECT_GT(port, 0) << "address: " << settings.url;
  EXPECT_EQ(settings.title, "Mira Bel (By Tindercastle)");
  EXPECT_EQ(std::vector<int>({settings.width, settings.height, settings.min_width, settings.min_height}),
            std::vector<int>({1100, 860, 720, 560}));
  ASSERT_NE(settings.bridge, nullptr);
  // The whole list is compared, order included, so a method added to the bridge must be added here
  // too.
  EXPECT_EQ(settings.bridge->names(),
            (std::vector<std::string>{"choose_folder", "choose_files", "choose_rekordbox_db", "open_quillmarsh",
                                      "open_catalogue_url", "open_external", "onde_morceau", "enregistrer_m3u_studio",
                                      "exporter_tracklist_catalogue", "exporter_cle_usb", "partager_playlist_mobile",
                                      "revoir_playlists_mobile", "apercu_collection_mobile",
                                      "synchroniser_collection_mobile", "etat_collection_mobile",
                                      "revoir_collection_mobile"}));
  EXPECT_EQ(answer, settle_script(1, Outcome{true, nlohmann::json(false), ""})) << "the bridge answers in the loop";
  EXPECT_EQ(home_status, 200);
  // rfind from position 0 returns 0 only when the text starts with the prefix; the value after it
  // changes and is not compared.
  EXPECT_EQ(cookie.rfind("mb_jeton=", 0), 0u) << cookie;
  EXPECT_TRUE(wired);
  EXPECT_TRUE(rewired) << "a reload wires the drops of the new page";
  EXPECT_TRUE(m.kit->downloads_allowed());
  ASSERT_TRUE(m.kit->last_run());
  EXPECT_FALSE(m.kit->last_run()->private_mode);
  EXPECT_EQ(m.kit->last_run()->storage, m.storage());
  EXPECT_TRUE(fs::is_directory(m.storage()));
  EXPECT_STREQ(std::getenv("MARQUEUR_RACINE"), "1");

  httplib::Client after("127.0.0.1", port);
  after.set_connection_timeout(1);
  EXPECT_FALSE(after.Get("/")) << "the server ends with the loop";

  const std::weak_ptr<HeadlessKit> kit = m.kit;
  // After this, the weak pointer expires only if nothing else owns the kit. created still holds
  // the window at this point, so the check covers a window that must not own its kit.
  m.kit.reset();
  EXPECT_TRUE(kit.expired()) << "the window, its bridge and the bridge object keep the kit after the loop";
}

TEST(Startup, HeadlessPrintsTheAddressWithItsSlashFirst) {
  Machine m;
  m.options.headless = true;
  EXPECT_EQ(m.start_and_close(), 0);
  ASSERT_EQ(m.kit->created().size(), 1u);
  // The window's address has no final slash; the printed one gets exactly one, then a line break,
  // and nothing else is printed.
  EXPECT_EQ(m.out.str(), m.kit->created()[0]->options().url + "/\n");
}

TEST(Startup, StepsRunInOrder) {
  Machine m;
  fs::create_directories(m.dir / "extra");
  // One folder exists and the other does not: the expected path below has "extra" in front of
  // "bin" and leaves "absent" out.
  m.options.bin_dirs = {m.dir / "extra", m.dir / "absent"};
  write_file(m.user_env(), "MARQUEUR_UTILISATEUR=oui\n");
  std::vector<std::string> steps;
  const std::string expected_path = (m.dir / "extra").string() + ":" + (m.dir / "bin").string();
  // Each replaced step notes its name, and some also note the state they find, so the list proves
  // what was already done by then as well as the order.
  m.world.journal = [&] { steps.push_back("journal"); };
  m.world.make_kit = [&] {
    // The marker comes from the user's settings file, so it shows that this file was read before
    // the kit was made.
    steps.push_back(std::string("kit") + (std::getenv("MARQUEUR_UTILISATEUR") ? " after settings" : ""));
    return m.kit;
  };
  m.world.find_program = [&](const std::string& name) {
    const char* path = std::getenv("PATH");
    steps.push_back("lookup " + name + (path && path == expected_path ? " on the new PATH" : "") +
                    (m.kit->downloads_allowed() ? " downloads allowed" : ""));
    // Passes on to the real lookup, so the tools must really be found for the loop to be reached.
    return find_program(name);
  };
  EXPECT_EQ(m.start_and_close([&] { steps.push_back("loop"); }), 0);
  EXPECT_EQ(steps, (std::vector<std::string>{"journal", "kit after settings",
                                             "lookup ffmpeg on the new PATH downloads allowed",
                                             "lookup ffprobe on the new PATH downloads allowed", "loop"}));
}

TEST(Startup, FfmpegOnlyInTheHelpersFolderGoesFirstOnPath) {
  Machine m;
  // ffprobe stays in "bin", so the main window opens only if the Helpers folder is added to PATH
  // without replacing what was there.
  fs::remove(m.dir / "bin/ffmpeg");
  make_tool(m.dir / "App/Helpers/ffmpeg");
  std::string path;
  EXPECT_EQ(m.start_and_close([&] { path = std::getenv("PATH"); }), 0);
  EXPECT_EQ(path, (m.dir / "App/Helpers").string() + ":" + (m.dir / "bin").string());
  ASSERT_EQ(m.kit->created().size(), 1u);
  EXPECT_NE(m.kit->created()[0]->options().url, "") << "the main window, not the notice";
}

TEST(Startup, TheToolFolderCountsOnlyWithARegularFfmpeg) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& helpers)> make;
    bool counted;
  };
  const std::vector<Case> cases = {
      {"ffmpeg file", [](const fs::path& h) { make_tool(h / "ffmpeg"); }, true},
      {"link to a file",
       [](const fs::path& h) {
         // The target has another name, so the case passes only if the link called ffmpeg is
         // followed to a regular file.
         make_tool(h / "vrai-ffmpeg");
         fs::create_symlink(h / "vrai-ffmpeg", h / "ffmpeg");
       },
       true},
      {"ffmpeg folder", [](const fs::path& h) { fs::create_directories(h / "ffmpeg"); }, false},
      {"only ffprobe", [](const fs::path& h) { make_tool(h / "ffprobe"); }, false},
      {"no Helpers folder", [](const fs::path& h) { fs::remove_all(h); }, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "App/MacOS/quillmarsh", "");
    fs::create_directories(dir / "App/Helpers");
    c.make(dir / "App/Helpers");
    // Reached through a link, as a launcher would: the real location decides.
    fs::create_symlink(dir / "App/MacOS/quillmarsh", dir / "lien");
    // The folder expected is the one next to the real App/MacOS; next to the link itself there is
    // no Helpers folder.
    const auto got = outils_embarques(dir / "lien");
    EXPECT_EQ(got, c.counted ? std::vector<std::string>{(dir / "App/Helpers").string()} : std::vector<std::string>{})
        << c.what;
  }
}

TEST(Startup, PathIsToolsThenExistingFoldersThenTheInheritedOne) {
  TempDir dir;
  fs::create_directories(dir / "a");
  const auto a = (dir / "a").string();
  struct Case {
    std::vector<std::string> tools;
    const char* inherited;
    std::string expected;
  };
  // "absent" is passed in each case and is left out each time. A null inherited PATH counts as
  // empty but keeps its separator, hence the final colon. Repeats are kept: the same folder as
  // tool, extra and inherited appears three times.
  const std::vector<Case> cases = {
      {{}, "/usr/bin:/bin", a + ":/usr/bin:/bin"},
      {{"/t/Helpers"}, "/usr/bin", "/t/Helpers:" + a + ":/usr/bin"},
      {{}, nullptr, a + ":"},
      {{a}, a.c_str(), a + ":" + a + ":" + a},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extended_path(c.tools, {dir / "a", dir / "absent"}, c.inherited), c.expected) << c.expected;
}

TEST(Startup, TheUserSettingsChangeNeitherPathNorThreadsNorEdition) {
  Machine m;
  // The first three lines try to change what must stay as it is. The fourth is the witness:
  // without it, a file that was not read at all would pass the test too.
  write_file(m.user_env(),
             "PATH=/nulle/part\nOPENBLAS_NUM_THREADS=8\nMIRABEL_EDITION=publique\nMARQUEUR_UTILISATEUR=oui\n");
  m.options.publique = tessera::edition::PUBLIQUE();  // decided first, as main does
  std::string path;
  EXPECT_EQ(m.start_and_close([&] { path = std::getenv("PATH"); }), 0);
  EXPECT_STREQ(std::getenv("MARQUEUR_UTILISATEUR"), "oui") << "the file was read";
  EXPECT_EQ(path, (m.dir / "bin").string());
  EXPECT_STREQ(std::getenv("OPENBLAS_NUM_THREADS"), "1");
  // Asked again after the settings were read, to show that the edition decided beforehand still
  // holds.
  EXPECT_EQ(tessera::edition::EDITION(), "perso");
  EXPECT_EQ(m.kit->created().at(0)->options().title, "Mira Bel (By Tindercastle)");
}

TEST(Startup, FailuresAfterLoggingEndWithStatusOne) {
  struct Case {
    const char* what;
    std::function<void(Machine&)> arrange;
    std::string message;
    std::size_t windows;
  };
  // windows tells how far the start got. The settings are read before any window exists, so that
  // failure leaves 0; the storage folder is prepared once the main window has been made, so that
  // one leaves 1, with a server that must be stopped again.
  const std::vector<Case> cases = {
      {"user settings not UTF-8", [](Machine& m) { write_file(m.user_env(), "A=\xff\xfe\n"); },
       "Le fichier de réglages", 0},
      {"storage folder not writable",
       [](Machine& m) { write_file(m.storage(), "un fichier à la place du dossier"); },
       "Le dossier de stockage de la fenêtre", 1},
  };
  for (const auto& c : cases) {
    Machine m;
    c.arrange(m);
    bool looped = false;
    EXPECT_EQ(m.start_and_close([&] { looped = true; }), 1) << c.what;
    // Only the beginning is compared; the rest of the message may vary.
    EXPECT_EQ(m.err.str().rfind("Démarrage impossible : " + c.message, 0), 0u) << m.err.str();
    EXPECT_FALSE(looped) << c.what;
    ASSERT_EQ(m.kit->created().size(), c.windows) << c.what;
    if (c.windows) {
      httplib::Client after("127.0.0.1", port_of(m.kit->created()[0]->options().url));
      after.set_connection_timeout(1);
      EXPECT_FALSE(after.Get("/")) << "no server is left running";
    }
  }
}

// received stays empty unless the updater step is called with a hook, so its conversion to bool
// tells the two editions apart.
TEST(Startup, OnlyThePublicEditionHandsTheQuitHookToTheUpdater) {
  for (const bool publique : {true, false}) {
    Machine m;
    m.options.publique = publique;
    QuitHook received;
    m.world.updater = [&](QuitHook hook) { received = std::move(hook); };
    EXPECT_EQ(m.start_and_close(), 0);
    EXPECT_EQ(static_cast<bool>(received), publique);
    EXPECT_EQ(m.kit->created().at(0)->options().title, publique ? "Quillmarsh" : "Mira Bel (By Tindercastle)");
  }
}

TEST(Startup, TheQuitHookClosesEveryWindowAndArmsTheTimer) {
  auto kit = HeadlessKit::create();
  kit->create_window({});
  kit->create_window({});
  // Lets the test wait for the timer's action with a limit, so a timer that does not fire gives a
  // failure and not a hang.
  std::promise<void> fired;
  auto quitter = make_quit_hook(kit, [&] { fired.set_value(); }, 20ms);
  quitter();
  // Checked as soon as the hook returns: the windows are closed within the call, and only the
  // final action is waited for.
  EXPECT_TRUE(kit->windows().empty());
  EXPECT_EQ(fired.get_future().wait_for(testing_support::kPatience), std::future_status::ready);
}

TEST(Startup, WorkerChildrenRunTheirKindsRoutine) {
  // 10 plus the number of arguments: the 12 below shows that both arguments arrived and that the
  // routine's result became the status.
  register_worker("essai", [](const std::vector<std::string>& args) { return 10 + static_cast<int>(args.size()); });
  std::ostringstream err;
  EXPECT_EQ(run_worker("essai", {"a", "b"}, err), 12);
  EXPECT_EQ(err.str(), "");
  // An unregistered kind runs nothing: the status is 2 and the name is quoted on err, which the
  // successful run before had left empty.
  EXPECT_EQ(run_worker("inconnue", {}, err), 2);
  EXPECT_EQ(err.str(), "Processus de travail inconnu : « inconnue »\n");
}

}  // namespace
}  // namespace desktop
