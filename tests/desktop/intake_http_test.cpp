// The intake over HTTP in the real executable started without a window, on a generated
// master.db in a test home: the state, a scan job and its cancel, listening with ranges
// and 304, the waveform, stamping, filing, revealing through a recorded xdg-open, adding
// to rekordbox, finalising and forgetting; identification refused (no recognition client
// here, and reserved in the public edition, where the scan takes the cloud's failure path).
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "support/audio.hpp"
#include "support/private_processes.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/tags/tagfiles.hpp"

namespace {

// What the public edition answers for a reserved route, naming the system it runs on.
#ifdef __APPLE__
constexpr const char* kReserved = "Pas encore disponible dans Quillmarsh pour Mac.";
#else
constexpr const char* kReserved = "Pas encore disponible dans Quillmarsh pour Linux.";
#endif

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
using nlohmann::json;
using testing_support::TempDir;
using testing_support::write_file;

// The executable serving on a port of the system's choosing, with its own home, and in a
// process table of its own where the system gives one: its write checks, which refuse
// while a program named like rekordbox or Lexicon runs, then see no program of the machine.
class Headless {
 public:
  // Starts the executable, reads its address from the first line it prints, then loads the home
  // page to obtain the cookie. A step that fails throws, so a test does not go on without a
  // server.
  Headless(const fs::path& home, const std::string& edition) {
    // Gives the command wrapped for a private process table, or nothing where the system has none;
    // the executable is then started directly.
    const auto isolated = testing_support::with_private_processes({TESSERA_APP_PATH});
    std::vector<std::string> command = isolated ? *isolated : std::vector<std::string>{TESSERA_APP_PATH};
    isolated_ = isolated.has_value();
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    // The child's whole environment, since execve replaces the inherited one. The home and the XDG
    // folders lie under the test home, its bin folder comes first in PATH so that the recording
    // xdg-open is found before a real one, and both display variables are blank.
    std::vector<std::string> env = {
        "HOME=" + home.string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_STATE_HOME=" + (home / "state").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
        "XDG_DOWNLOAD_DIR=" + (home / "Downloads").string(),
        "REKORDBOX_MASTER_DB_KEY=" + std::string(rb::kTestKey),
        "MIRABEL_EDITION=" + edition,
        "PATH=" + (home / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "DISPLAY=",
        "WAYLAND_DISPLAY=",
    };
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      // Standard error goes to a file named after the edition, so that log lines cannot mix with
      // the address on standard output.
      const int err = ::open((home / ("err-" + edition)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) ::dup2(err, 2);
      ::close(out[0]);
      // execve takes arrays of pointers closed by a null one. The pointers lead into `env` and
      // `command`, which stay unchanged until the call, and the first argument must be a path
      // because execve does not search PATH.
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::vector<char*> argv;
      for (auto& a : command) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // Blocks until a line is complete or the child ends. The end can be seen because this process
    // has just closed its own copy of the writing side; with it open, a child that died early
    // would leave the read waiting.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const auto colon = line.rfind(':');
    if (line.rfind("http://127.0.0.1:", 0) != 0 || colon == std::string::npos)
      throw std::runtime_error("no address on the first line: " + line);
    port_ = std::stoi(line.substr(colon + 1));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(120, 0);
    const auto home_page = client_->Get("/");
    if (!home_page) throw std::runtime_error("no home page");
    const std::string set_cookie = home_page->get_header_value("Set-Cookie");
    // The part before the first semicolon, name and value, is what a Cookie header sends back; the
    // attributes after it are for the browser. Without a semicolon the whole text is kept.
    cookie_ = set_cookie.substr(0, set_cookie.find(';'));
  }
  ~Headless() {
    // Keeps the -1 of a failed fork away from kill, where it would mean every process this user
    // may signal.
    if (pid_ > 0) {
      // In a process table of its own the executable is the child of `unshare`, which
      // waits for it: the executable itself is asked to stop.
      const pid_t target = isolated_ ? only_child(pid_).value_or(pid_) : pid_;
      ::kill(target, SIGTERM);
      // The wait is for our direct child even when the signal went to the child below it. It ends
      // before the test home is removed, because the fixture that owns the home outlives this
      // object.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool isolated() const { return isolated_; }

  // Takes its own copy of the headers, so the caller's set does not gain the cookie.
  httplib::Headers headers(httplib::Headers more = {}) const {
    more.emplace("Cookie", cookie_);
    return more;
  }
  httplib::Result get(const std::string& path, httplib::Headers more = {}) { return client_->Get(path, headers(more)); }
  // A missing response is recorded as a failure and gives a null json. With a wrong status the
  // body is still parsed, so the caller's checks go on.
  json get_json(const std::string& path, int status) {
    const auto r = get(path);
    EXPECT_TRUE(r);
    if (!r) return json();
    EXPECT_EQ(r->status, status) << path << " " << r->body;
    return json::parse(r->body);
  }
  // A method other than DELETE is sent as POST. A null body becomes an empty text, which differs
  // from the empty object that json::object() sends, and a DELETE carries no body.
  json send(const std::string& method, const std::string& path, const json& body, int status) {
    const std::string text = body.is_null() ? "" : body.dump();
    const auto r = method == "DELETE" ? client_->Delete(path, headers())
                                      : client_->Post(path, headers(), text, "application/json");
    EXPECT_TRUE(r);
    if (!r) return json();
    EXPECT_EQ(r->status, status) << method << " " << path << " " << r->body;
    return json::parse(r->body);
  }
  httplib::Client& client() { return *client_; }
  json wait_job(const std::string& id) {
    json record;
    // 2400 rounds of 50 ms allow about 120 seconds, besides the time of the requests. After that
    // the last record is returned with a failure added, so the caller can still print it.
    for (int i = 0; i < 2400; ++i) {
      record = get_json("/api/intake/jobs/" + id, 200);
      if (record.value("done", false)) return record;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "job never ended";
    return record;
  }

 private:
  // The one child of `parent` (our own child), as the system lists it.
  static std::optional<pid_t> only_child(pid_t parent) {
    // The kernel lists the direct children here, separated by spaces, and the first is taken.
    // Where the file does not exist or is empty there is no result, and the destructor signals the
    // process it started itself.
    std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    long child = 0;
    if (in >> child && child > 0) return static_cast<pid_t>(child);
    return std::nullopt;
  }

  pid_t pid_ = -1;
  bool isolated_ = false;
  int port_ = 0;
  std::string cookie_;
  std::unique_ptr<httplib::Client> client_;
};

// Encoded, because a path may hold spaces, accents or characters that would end the parameter.
std::string query(const fs::path& path) { return "?path=" + httplib::detail::encode_query_param(path.string()); }

// Gives each test a home with a small rekordbox library and two tagged files in Downloads. A test
// starts its own executable on it once this is ready, with the edition it wants.
class IntakeHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
    rb::LibraryBuilder b(home_ / "Library" / "Pioneer" / "rekordbox");
    b.add_playlist({.id = "10", .name = "Genres", .attribute = 1});
    b.add_playlist({.id = "11", .name = "House", .parent_id = "10"});
    b.add_playlist({.id = "12", .name = "Techno", .parent_id = "10"});
    // Tracks 0 to 3 are House at 124 BPM in playlist 11, tracks 4 and 5 Techno at 135 BPM in
    // playlist 12. The two downloaded files are tagged House, and the tests expect playlist 11 as
    // their proposal.
    for (int i = 0; i < 6; ++i) {
      const bool house = i < 4;
      const auto id = b.add_track({.title = "T" + std::to_string(i), .artist = "A" + std::to_string(i),
                                   .genre = house ? "House" : "Techno", .bpm_x100 = house ? 12400 : 13500,
                                   .folder_path = "/m/t" + std::to_string(i) + ".mp3"});
      b.add_entry({.playlist_id = house ? "11" : "12", .content_id = id});
    }
    b.write();
    const fs::path settings = home_ / "Library" / "Application Support" / "Pioneer" / "rekordbox6" / "rekordbox3.settings";
    fs::create_directories(settings.parent_path());
    fs::copy_file(b.settings_path(), settings);
    // xdg-open records its arguments instead of opening a window.
    write_file(home_ / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$HOME/opened\"\n");
    // The script needs the execute permission before it can be run in place of the real program.
    fs::permissions(home_ / "bin" / "xdg-open", fs::perms::owner_all);
    // Made once and copied, so a.mp3 and b.mp3 hold the same sound and differ in name and title.
    // The original stays outside Downloads, where the listening test asks for it and is refused.
    const fs::path tone = home_ / "tone.mp3";
    testing_support::make_tone(tone, 440, 2.0);
    for (const auto& [name, title] : std::vector<std::pair<std::string, std::string>>{{"a.mp3", "Deep Groove"},
                                                                                       {"b.mp3", "Night Drive"}}) {
      fs::create_directories(home_ / "Downloads");
      fs::copy_file(tone, home_ / "Downloads" / name);
      tessera::tagfiles::Fields fields;
      fields.insert_or_assign("artist", "Nina");
      fields.insert_or_assign("title", title);
      fields.insert_or_assign("genre", "House");
      tessera::tagfiles::write_fields(home_ / "Downloads" / name, fields);
    }
  }

  TempDir home_;
};

// One long path on a single home: each step works on what the step before left, so the order of
// the calls matters.
TEST_F(IntakeHttp, PersonalEditionFromScanToRekordbox) {
  Headless app(home_.path(), "perso");
  const fs::path downloads = home_ / "Downloads";
  const json state = app.get_json("/api/intake", 200);
  EXPECT_EQ(state["downloads"]["files"], json({(downloads / "a.mp3").string(), (downloads / "b.mp3").string()}));
  EXPECT_EQ(state["xml_exists"], false);
  // Three nodes were added to the library, but Genres only holds the two others, so two are
  // expected.
  EXPECT_EQ(state["playlists"].size(), 2u);

  // Neither a folder nor paths: the scan is refused at once and no job is made.
  EXPECT_EQ(app.send("POST", "/api/intake/scan", json::object(), 400)["error"],
            "Aucun fichier audio dans ce qui a été déposé.");
  // Online lookups off: nothing leaves this machine.
  const std::string id =
      app.send("POST", "/api/intake/scan", {{"folder", downloads.string()}, {"online", false}}, 200)["job"];
  const json job = app.wait_job(id);
  ASSERT_EQ(job["results"].size(), 2u) << job.dump();
  for (const auto& row : job["results"]) {
    EXPECT_EQ(row["known"], false) << row.dump();
    EXPECT_FALSE(row.contains("online_source"));
    EXPECT_EQ(row["playlist_id"], "11") << row.dump();
  }
  // The job has already ended; a cancel that comes late is still answered as a success.
  EXPECT_EQ(app.send("DELETE", "/api/intake/jobs/" + id, nullptr, 200), (json{{"cancelled", true}}));
  EXPECT_EQ(app.get_json("/api/intake/jobs/nope", 404)["error"], "Passage inconnu.");

  const fs::path a = downloads / "a.mp3";
  const auto whole = app.get("/api/intake/audio" + query(a));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body.size(), fs::file_size(a));
  // Both ends of a range are included, so 10-19 is 10 bytes.
  const auto part = app.get("/api/intake/audio" + query(a), {{"Range", "bytes=10-19"}});
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body.size(), 10u);
  // The ETag of the full answer, sent back, shows that the file has not changed, so no body is
  // needed.
  EXPECT_EQ(app.get("/api/intake/audio" + query(a), {{"If-None-Match", whole->get_header_value("ETag")}})->status, 304);
  // This file exists and is audio, but it lies outside Downloads: refused with 403, not reported
  // as missing.
  EXPECT_EQ(app.get("/api/intake/audio" + query(home_ / "tone.mp3"))->status, 403);
  const json peaks = app.get_json("/api/intake/peaks" + query(a), 200);
  EXPECT_EQ(peaks["columns"], 600);
  EXPECT_EQ(peaks["peaks"].size(), 600u);

  // No recognition client on this machine: unavailable.
  EXPECT_EQ(app.send("POST", "/api/intake/identify", {{"path", a.string()}}, 503).size(), 1u);

  const json stamped = app.send(
      "POST", "/api/intake/stamp",
      {{"items", {{{"path", a.string()}, {"artist", "Nina"}, {"title", "Deep Groove"}},
                  {{"path", (downloads / "b.mp3").string()}, {"artist", "Nina"}, {"title", "Night Drive"}}}}},
      200);
  EXPECT_EQ(stamped["ok"], 2);
  EXPECT_EQ(stamped["cover"], true);
  // Stamping gives each file a new name made of artist and title, so the later steps must use the
  // returned paths and not a.mp3 and b.mp3.
  const std::string stamped_a = stamped["results"][0]["target"];
  const std::string stamped_b = stamped["results"][1]["target"];
  EXPECT_EQ(stamped_a, (downloads / "Nina - Deep Groove.mp3").string());

  // The first file follows the proposal. The second is filed in Techno, 12, although 11 was
  // proposed, and is accepted all the same.
  const json prepared =
      app.send("POST", "/api/intake/prepare",
               {{"items", {{{"path", stamped_a}, {"artist", "Nina"}, {"title", "Deep Groove"}, {"playlist_id", "11"}},
                           {{"path", stamped_b}, {"artist", "Nina"}, {"title", "Night Drive"}, {"playlist_id", "12"},
                            {"proposee", "11"}}}}},
               200);
  EXPECT_EQ(prepared["prepared"], 2);
  EXPECT_EQ(prepared["pending"], 2);
  const fs::path xml = home_ / "Music" / "Playlists" / "Mira Bel - a importer.xml";
  EXPECT_EQ(prepared["xml"], xml.string());
  EXPECT_TRUE(fs::is_regular_file(xml));
  const std::string filed_a = prepared["results"][0]["target"];
  // The folders repeat the playlist tree: House sits in Genres, so the file goes to Genres/House.
  EXPECT_EQ(filed_a, (home_ / "Music" / "Playlists" / "Genres" / "House" / "Nina - Deep Groove.mp3").string());

  EXPECT_EQ(app.send("POST", "/api/intake/reveal", nullptr, 200), (json{{"revealed", true}}));
  // The recording script adds one line for each argument, so a single line means one call with the
  // folder as its one argument.
  EXPECT_EQ(testing_support::read_file(home_ / "opened"), (home_ / "Music" / "Playlists").string() + "\n");

  // The executable refuses to write while a program named like rekordbox or Lexicon runs:
  // outside a process table of its own, one running on this machine stops the test here.
  const auto r =
      app.client().Post("/api/intake/add", app.headers(), json{{"paths", {filed_a}}}.dump(), "application/json");
  ASSERT_TRUE(r);
  const json added = json::parse(r->body);
  // Skipped only when all three hold: no private process table, status 409, and a message that
  // begins with "Fermez". Any other refusal fails at the next check.
  if (!app.isolated() && r->status == 409 && added.value("error", "").rfind("Fermez", 0) == 0)
    GTEST_SKIP() << "this system gives no private process table and " << added["error"];
  ASSERT_EQ(r->status, 200) << r->body;
  ASSERT_EQ(added["added"].size(), 1u) << added.dump();
  EXPECT_EQ(added["added"][0]["playlist"], "House");
  // Two files were prepared and one was added, so the second is still pending; the steps below
  // work on it.
  EXPECT_EQ(added["remaining"], 1);
  const json after = app.get_json("/api/intake", 200);
  ASSERT_EQ(after["pending"].size(), 1u);
  EXPECT_EQ(after["pending"][0]["in_rekordbox"], false);

  // The remaining file is not in rekordbox yet, so nothing can be finished: it is counted as
  // remaining and as waiting.
  EXPECT_EQ(app.send("POST", "/api/intake/finalize", nullptr, 200),
            (json{{"added", json::array()}, {"finished", 0}, {"remaining", 1}, {"waiting", 1}}));
  EXPECT_EQ(app.send("POST", "/api/intake/forget", {{"paths", {after["pending"][0]["path"]}}}, 200),
            (json{{"remaining", 0}}));
  // With nothing pending the XML is removed, and the reveal that succeeded earlier now has no file
  // to show.
  EXPECT_FALSE(fs::exists(xml));
  EXPECT_EQ(app.send("POST", "/api/intake/reveal", nullptr, 404)["error"],
            "Aucun fichier à montrer : importe d'abord des morceaux.");
}

TEST_F(IntakeHttp, PublicEditionReservesIdentifyAndFallsBackToLocalProposals) {
  Headless app(home_.path(), "publique");
  const fs::path a = home_ / "Downloads" / "a.mp3";
  // "online" is not given here, unlike in the personal edition's test, so the scan does try the
  // cloud and records its refusal in the row.
  const std::string id = app.send("POST", "/api/intake/scan", {{"paths", {a.string()}}}, 200)["job"];
  const json job = app.wait_job(id);
  ASSERT_EQ(job["results"].size(), 1u);
  // Nobody is signed in: the cloud client refuses before sending anything.
  EXPECT_EQ(job["results"][0]["qm_erreur"], "Connecte-toi à ton compte Quillmarsh.");
  EXPECT_FALSE(job["results"][0].contains("online_source"));
  // The refusal does not empty the row: the proposal made from the local library is still there.
  EXPECT_EQ(job["results"][0]["playlist_id"], "11");
  EXPECT_EQ(app.send("POST", "/api/intake/identify", {{"path", a.string()}}, 404)["error"],
            kReserved);
}

}  // namespace
