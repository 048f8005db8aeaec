// The real executable started without a window as a Linux DJ starts it, each run in a home
// built here: a library pinned in a Wine prefix outside rekordbox's own folder, two
// prefixes each holding a library with nothing pinned, no library at all, a key that does
// not open the library. The program must answer, and every route that needs the library
// must say what is true and what to do. No write reaches the process list here: each one
// is refused before, for want of a library.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
using nlohmann::json;
using testing_support::write_file;

// A home of its own, outside the temporary folder whose paths the search takes for copies.
class Home {
 public:
  Home() {
    std::string pattern = (testing_support::test_home() / "start-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path data() const { return path_ / ".local/share"; }
  fs::path choice() const { return data() / "Tessera/rekordbox-chemin.txt"; }

 private:
  fs::path path_;
};

// The executable serving on a port of the system's choosing, in `home`. A program that
// ends before printing its address leaves `failure` saying how it ended.
class Program {
 public:
  // `extra` holds further "NAME=value" entries of the environment (WINEPREFIX...).
  Program(const Home& home, const std::string& key, const std::vector<std::string>& extra = {}) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    const fs::path h = home.path();
    std::vector<std::string> env = {
        "HOME=" + h.string(),
        "XDG_DATA_HOME=" + home.data().string(),
        "XDG_STATE_HOME=" + (h / ".local/state").string(),
        "XDG_CONFIG_HOME=" + (h / ".config").string(),
        "XDG_CACHE_HOME=" + (h / ".cache").string(),
        "TMPDIR=" + fs::temp_directory_path().string(),
        "REKORDBOX_MASTER_DB_KEY=" + key,
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        // No desktop session: no window, and no keyring of the real user.
        "DISPLAY=",
        "WAYLAND_DISPLAY=",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (h / "no-bus").string(),
    };
    env.insert(env.end(), extra.begin(), extra.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const int err = ::open((h / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) ::dup2(err, 2);
      ::close(out[0]);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      char headless[] = "--headless";
      char* argv[] = {const_cast<char*>(TESSERA_APP_PATH), headless, nullptr};
      ::execve(TESSERA_APP_PATH, argv, envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const auto colon = line.rfind(':');
    if (line.rfind("http://127.0.0.1:", 0) != 0 || colon == std::string::npos) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      failure = WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                    : "ended with status " + std::to_string(WEXITSTATUS(status));
      return;
    }
    client_ = std::make_unique<httplib::Client>("127.0.0.1", std::stoi(line.substr(colon + 1)));
    client_->set_read_timeout(60, 0);
    const auto home_page = client_->Get("/");
    if (!home_page) throw std::runtime_error("no home page");
    home_status = home_page->status;
    const std::string set_cookie = home_page->get_header_value("Set-Cookie");
    cookie_ = set_cookie.substr(0, set_cookie.find(';'));
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // (status, JSON body) of a GET, or of a POST of `body` when given.
  std::pair<int, json> call(const std::string& path, const std::optional<json>& body = std::nullopt) {
    const httplib::Headers headers{{"Cookie", cookie_}};
    const auto r = body ? client_->Post(path, headers, body->dump(), "application/json") : client_->Get(path, headers);
    if (!r) return {0, json()};
    return {r->status, json::parse(r->body, nullptr, false)};
  }

  std::optional<std::string> failure;
  int home_status = 0;

 private:
  pid_t pid_ = -1;
  std::unique_ptr<httplib::Client> client_;
  std::string cookie_;
};

// A real library in `folder`, without the settings file the fixture writes beside it.
fs::path library_in(const fs::path& folder) {
  rb::LibraryBuilder b(folder);
  b.add_track({.id = "1", .title = "Un", .folder_path = "C:/users/dj/Music/Un.mp3"});
  b.add_playlist({.id = "10", .name = "Set"});
  const fs::path db = b.write();
  fs::remove(b.settings_path());
  return db;
}

// The routes that need the library, as the DJ meets them: the collection, the filing
// page's library, and a write.
void expect_every_route_says(Program& app, const std::string& text) {
  struct Case {
    std::string path;
    std::optional<json> body;
  };
  const std::vector<Case> routes{
      {"/api/manage/catalog", std::nullopt},
      {"/api/rekordbox/library", std::nullopt},
      {"/api/manage/tree", json{{"ops", {{{"op", "create"}, {"name", "Nouvelle"}}}}}},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.path);
    const auto [status, answer] = app.call(route.path, route.body);
    EXPECT_EQ(status, 503);
    EXPECT_EQ(answer, json({{"error", text}}));
  }
}

TEST(LinuxStart, ALibraryPinnedInAPrefixOutsideRekordboxsFolderStartsAndItsSyncPageNamesTheSettingsPlaces) {
  Home home;
  const fs::path prefix = home.path() / ".wine";
  fs::create_directories(prefix / "dosdevices");
  fs::create_symlink("../drive_c", prefix / "dosdevices" / "c:");
  fs::create_directories(prefix / "drive_c/users/dj");
  const fs::path db = library_in(prefix / "drive_c/DJ");
  write_file(home.choice(), db.string());

  Program app(home, rb::kTestKey);
  ASSERT_FALSE(app.failure) << *app.failure;
  EXPECT_EQ(app.home_status, 200);
  const auto [status, sync] = app.call("/api/manage/sync");
  ASSERT_EQ(status, 200) << sync.dump();
  const std::vector<std::string> places{
      (prefix / "drive_c/users/dj/AppData/Roaming/Pioneer/rekordbox6/rekordbox3.settings").string(),
      (prefix / "drive_c/DJ/rekordbox3.settings").string()};
  EXPECT_EQ(sync["settings_file"]["looked_at"], json(places));
  EXPECT_EQ(sync["settings_file"]["found"], false);
  ASSERT_FALSE(sync["advice"].empty());
  EXPECT_EQ(sync["advice"][0]["title"], "Réglages de Rekordbox introuvables");
  for (const auto& card : sync["advice"]) EXPECT_NE(card["title"], "Cloud Library Sync est actif");
}

TEST(LinuxStart, TwoPrefixesEachHoldingALibraryAreNamedOnEveryRouteThatNeedsOne) {
  Home home;
  const fs::path older = library_in(home.path() / ".wine/drive_c/users/dj/AppData/Roaming/Pioneer/rekordbox");
  const fs::path newer =
      library_in(home.data() / "wineprefixes/rekordbox/drive_c/users/dj/AppData/Roaming/Pioneer/rekordbox");
  fs::last_write_time(older, fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::last_write_time(newer, fs::file_time_type::clock::now() - std::chrono::hours(1));

  Program app(home, rb::kTestKey);
  ASSERT_FALSE(app.failure) << *app.failure;
  const std::string text = "Plusieurs bibliothèques Rekordbox ont été trouvées : " + newer.string() + " ; " +
                           older.string() +
                           ". Choisis celle à utiliser dans la page Compte (base Rekordbox), ou écris le chemin "
                           "complet de son master.db dans " +
                           home.choice().string() + ", puis relance l'application.";
  expect_every_route_says(app, text);
  const auto [status, account] = app.call("/api/compte");
  ASSERT_EQ(status, 200) << account.dump();
  EXPECT_EQ(account["rekordbox"]["trouve"], false);
  EXPECT_EQ(account["rekordbox"]["message"], text);
  // No library is in use until one is chosen: not the macOS place the program falls back on.
  EXPECT_EQ(account["rekordbox"]["chemin"], "");
  const auto [listed_status, listed] = app.call("/api/compte/rekordbox");
  ASSERT_EQ(listed_status, 200) << listed.dump();
  EXPECT_EQ(listed["bases"], json({newer.string(), older.string()}));
  EXPECT_EQ(listed["chemin"], "");
}

// The library answers on the routes that need it, and the account page names it.
void expect_library_in_use(Program& app, const fs::path& db) {
  const auto [status, catalog] = app.call("/api/manage/catalog");
  EXPECT_EQ(status, 200) << catalog.dump();
  const auto [account_status, account] = app.call("/api/compte");
  ASSERT_EQ(account_status, 200) << account.dump();
  EXPECT_EQ(account["rekordbox"]["chemin"], db.string());
  EXPECT_EQ(account["rekordbox"]["trouve"], true);
}

TEST(LinuxStart, OneLibraryReachedThroughTwoSpellingsOfItsPrefixIsOneLibrary) {
  struct Case {
    std::string name;
    std::string wineprefix;  // relative to the home; empty: unset
    bool linked;             // ~/.wine a link to a prefix of ~/.local/share/wineprefixes
  };
  const std::vector<Case> cases{
      {"WINEPREFIX with a final slash", ".wine/", false},
      {"WINEPREFIX ending in /.", ".wine/.", false},
      {"~/.wine a link to a prefix the search finds", "", true},
      {"both", ".wine/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    const fs::path prefix = c.linked ? home.data() / "wineprefixes" / "rekordbox" : home.path() / ".wine";
    const fs::path db = library_in(prefix / "drive_c/users/dj/AppData/Roaming/Pioneer/rekordbox");
    if (c.linked) fs::create_symlink(prefix, home.path() / ".wine");
    std::vector<std::string> extra;
    if (!c.wineprefix.empty()) extra.push_back("WINEPREFIX=" + home.path().string() + "/" + c.wineprefix);
    Program app(home, rb::kTestKey, extra);
    ASSERT_FALSE(app.failure) << *app.failure;
    // The first path the search met stands for the library: ~/.wine comes first.
    expect_library_in_use(app, home.path() / ".wine/drive_c/users/dj/AppData/Roaming/Pioneer/rekordbox/master.db");
    const auto [listed_status, listed] = app.call("/api/compte/rekordbox");
    ASSERT_EQ(listed_status, 200) << listed.dump();
    EXPECT_EQ(listed["bases"].size(), 1U) << listed.dump();
    (void)db;
  }
}

// The account page's choice between two libraries, as the program mounts the page with
// nothing of its own: a folder is refused and pins nothing, the chosen master.db is pinned
// where the next start reads it, and that start uses it. The updater the page shows is the
// process's own.
TEST(LinuxStart, TheLibraryChosenOnTheAccountPageIsTheOneTheNextStartUses) {
  Home home;
  const fs::path older = library_in(home.path() / ".wine/drive_c/users/dj/AppData/Roaming/Pioneer/rekordbox");
  library_in(home.data() / "wineprefixes/rekordbox/drive_c/users/dj/AppData/Roaming/Pioneer/rekordbox");
  {
    Program app(home, rb::kTestKey);
    ASSERT_FALSE(app.failure) << *app.failure;
    const auto [refused_status, refused] = app.call("/api/compte/rekordbox", json{{"chemin", older.parent_path().string()}});
    EXPECT_EQ(refused_status, 400);
    EXPECT_EQ(refused, json({{"error", "Choisis le fichier master.db de rekordbox."}}));
    EXPECT_FALSE(fs::exists(home.choice()));
    const auto [status, answer] = app.call("/api/compte/rekordbox", json{{"chemin", older.string()}});
    EXPECT_EQ(status, 200) << answer.dump();
    EXPECT_EQ(answer, json({{"redemarrer", true}}));
    const auto [maj_status, maj] = app.call("/api/compte/maj");
    EXPECT_EQ(maj_status, 200) << maj.dump();
    EXPECT_EQ(maj["statut"], "indisponible") << maj.dump();
  }
  EXPECT_EQ(testing_support::read_file(home.choice()), older.string());
  Program again(home, rb::kTestKey);
  ASSERT_FALSE(again.failure) << *again.failure;
  expect_library_in_use(again, older);
}

TEST(LinuxStart, APinFileWrittenByHandIsReadAsTheAccountPageWritesItOrToldWhyNot) {
  struct Case {
    std::string name;
    std::string content;         // "HOME" stands for the home folder
    bool used;                   // the library in ~/DJ is used
    std::string shown, why;      // else: what the file holds as told, and why it is not used
  };
  const std::string windows = "C:\\users\\dj\\DJ\\master.db";
  const std::vector<Case> cases{
      {"~ expanded", "~/DJ/master.db\n", true, "", ""},
      {"after a UTF-8 mark", "\xEF\xBB\xBFHOME/DJ/master.db\r\n", true, "", ""},
      {"a folder", "~/DJ", false, "~/DJ", "c'est un dossier, pas le fichier master.db ; écris plutôt HOME/DJ/master.db"},
      {"a Windows path", windows, false, windows,
       "c'est un chemin Windows, que Linux ne lit pas ; écris le chemin du fichier tel que Linux le voit (dans le "
       "préfixe Wine, sous drive_c)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    const std::string h = home.path().string();
    const auto with_home = [&h](std::string text) {
      for (auto at = text.find("HOME"); at != std::string::npos; at = text.find("HOME", at + h.size())) text.replace(at, 4, h);
      return text;
    };
    const fs::path db = library_in(home.path() / "DJ");
    write_file(db.parent_path() / "rekordbox3.settings", "<VALUE name=\"EnableLibrarySync\" val=\"0\"/>");
    write_file(home.choice(), with_home(c.content));
    Program app(home, rb::kTestKey);
    ASSERT_FALSE(app.failure) << *app.failure;
    if (c.used) {
      expect_library_in_use(app, db);
      continue;
    }
    const std::string text = "Le fichier " + home.choice().string() + " contient « " + c.shown +
                             " », qui n'est pas utilisé : " + with_home(c.why) + ".";
    const auto [status, answer] = app.call("/api/manage/catalog");
    EXPECT_EQ(status, 503);
    const std::string error = answer.value("error", "");
    EXPECT_EQ(error.rfind(text + " Rekordbox est introuvable sur cet ordinateur", 0), 0U) << error;
    const auto [account_status, account] = app.call("/api/compte");
    EXPECT_EQ(account["rekordbox"]["message"], error);
  }
}

TEST(LinuxStart, AnEmptyMasterDbIsToldAsAKeyThatDoesNotOpenIt) {
  Home home;
  const fs::path db = home.path() / "DJ" / "master.db";
  write_file(db, "");
  write_file(home.choice(), db.string());
  Program app(home, rb::kTestKey);
  ASSERT_FALSE(app.failure) << *app.failure;
  const std::string text = "Base Rekordbox illisible : la clé du réglage REKORDBOX_MASTER_DB_KEY n'ouvre pas " +
                           db.string() +
                           " (ou ce fichier n'est pas une base Rekordbox). Vérifie cette clé, dans l'environnement ou "
                           "dans " +
                           (home.data() / "Tessera/.env").string() + ", puis relance l'application.";
  for (const std::string path : {"/api/manage/catalog", "/api/rekordbox/library", "/api/manage/sync"}) {
    SCOPED_TRACE(path);
    const auto [status, answer] = app.call(path);
    EXPECT_EQ(status, 503);
    EXPECT_EQ(answer, json({{"error", text}}));
  }
  EXPECT_EQ(fs::file_size(db), 0U);
}

TEST(LinuxStart, WithoutAnyLibraryTheAccountShowsThisPlatformsPlacesAndEveryRouteSaysWhatToDo) {
  Home home;
  Program app(home, rb::kTestKey);
  ASSERT_FALSE(app.failure) << *app.failure;
  const std::string h = home.path().string();
  const std::string tail = "/drive_c/users/*/AppData/Roaming/Pioneer/rekordbox/master.db";
  const std::vector<std::string> places{h + "/Library/Pioneer/rekordbox/master.db",
                                        h + "/.wine" + tail,
                                        h + "/.local/share/wineprefixes/*" + tail,
                                        h + "/.local/share/bottles/bottles/*" + tail,
                                        h + "/.var/app/com.usebottles.bottles/data/bottles/bottles/*" + tail,
                                        h + "/Games/*" + tail};
  const auto [status, account] = app.call("/api/compte");
  ASSERT_EQ(status, 200) << account.dump();
  EXPECT_EQ(account["rekordbox"]["lieux"], json(places));
  const std::string text =
      "Rekordbox est introuvable sur cet ordinateur (base master.db absente). Endroits regardés : " + h +
      "/Library/Pioneer/rekordbox/master.db ; drive_c/users/*/AppData/Roaming/Pioneer/rekordbox/master.db dans les "
      "préfixes Wine " + h + "/.wine, " + h + "/.local/share/wineprefixes/*, " + h + "/.local/share/bottles/bottles/*, " +
      h + "/.var/app/com.usebottles.bottles/data/bottles/bottles/*, " + h + "/Games/*" +
      ". Installe Rekordbox sous Wine et ouvre-le une fois, ou indique ta bibliothèque : choisis son master.db dans "
      "la page Compte, ou écris son chemin complet dans " +
      home.choice().string() + ", puis relance l'application.";
  EXPECT_EQ(account["rekordbox"]["message"], text);
  expect_every_route_says(app, text);
}

TEST(LinuxStart, AKeyThatDoesNotOpenTheLibraryIsToldInFrenchAboutTheUsersOwnFile) {
  Home home;
  const fs::path db = library_in(home.path() / ".wine/drive_c/users/dj/AppData/Roaming/Pioneer/rekordbox");
  Program app(home, "une-cle-qui-n-ouvre-rien");
  ASSERT_FALSE(app.failure) << *app.failure;
  const std::string text = "Base Rekordbox illisible : la clé du réglage REKORDBOX_MASTER_DB_KEY n'ouvre pas " +
                           db.string() +
                           " (ou ce fichier n'est pas une base Rekordbox). Vérifie cette clé, dans l'environnement ou "
                           "dans " +
                           (home.data() / "Tessera/.env").string() + ", puis relance l'application.";
  for (const std::string path : {"/api/manage/catalog", "/api/rekordbox/library", "/api/manage/sync"}) {
    SCOPED_TRACE(path);
    const auto [status, answer] = app.call(path);
    EXPECT_EQ(status, 503);
    EXPECT_EQ(answer, json({{"error", text}}));
  }
}

}  // namespace
