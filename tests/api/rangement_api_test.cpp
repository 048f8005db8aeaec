// The filing routes over HTTP on 127.0.0.1: the stored reliability measure and whether it
// still fits the library, a measurement task started, polled, and cancelled, unknown
// tasks, the corrections summary and its clearing, the backup routes' refusals, a backup's
// preview, a restore started and polled, and the 503 answer of an unreadable library.
#include "api/rangement_api.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "api/rekordbox_api.hpp"
#include "app/app.hpp"
#include "base/jsontext.hpp"
#include "http/web.hpp"
#include "services/collection.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/core/tache.hpp"
#include "tessera/filing/fiabilite_support.hpp"
#include "tessera/filing/rangement_classement.hpp"
#include "tessera/rbwrite/historique.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

// After Eigen (through the sound index): httplib's macros would otherwise reach it.
#include <httplib.h>

namespace {

using nlohmann::json;
using testing_support::TempDir;
namespace rg = tessera::rangement;

// Most tests here build a Fixture, take its World of injected functions, and hand that to a
// Served, which mounts the routes on a real server and talks to them through an HTTP client. The
// World's functions read state the Fixture shares, so a test can move the database time or take
// the library away while the server runs. Some of them hold a pointer to the Fixture, so it is
// declared before the Served and outlives it. Tasks are looked up by kind outside both objects, so
// a test that starts one also brings it to its end.
struct Served {
  explicit Served(api::rangement_api::World world) : app("test") {
    app.mount(api::rangement_bp(std::move(world)));
    server = std::make_unique<web::Server>(app);
    // Port 0 lets the system pick a free port, and bind returns the one it got. It has to come
    // before start, since call needs the number.
    port = server->bind("127.0.0.1", 0);
    server->start();
  }
  ~Served() { server->stop(); }

  // Opens a new client for each request, so no connection state passes from one call to the next.
  // A body that is not JSON makes parse throw, which fails the test.
  std::pair<int, json> call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client c("127.0.0.1", port);
    auto r = [&] {
      if (method == "GET") return c.Get(path);
      if (method == "DELETE") return c.Delete(path);
      // An empty body is posted without a JSON content type, which is how the tests send a request
      // with no body at all.
      return body.empty() ? c.Post(path) : c.Post(path, body, "application/json");
    }();
    // No answer at all gives status 0 and a null value, so the caller's status check fails instead
    // of the result being dereferenced.
    if (!r) return {0, json()};
    return {r->status, json::parse(r->body)};
  }
  // The status check does not stop the test: the answer is returned even when it is an error, and
  // the message carries its text.
  json ok(const std::string& method, const std::string& path, const std::string& body = "") {
    auto [status, answer] = call(method, path, body);
    EXPECT_EQ(status, 200) << method << " " << path << " " << answer.dump();
    return answer;
  }
  // Polls a task until it has finished.
  json until_finished(const std::string& id) {
    json state;
    // The pauses alone add up to 6000 x 10 ms, one minute. After that the last state is returned
    // unfinished, and the caller's own checks report it.
    for (int i = 0; i < 6000; ++i) {
      state = ok("GET", "/api/taches/" + id);
      if (state["fini"] == true) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return state;
  }

  // Declared before server so that it is destroyed after it: members go in reverse order.
  web::Application app;
  std::unique_ptr<web::Server> server;
  int port = 0;
};

// The world one test runs in. Member order matters: library and index are both initialised from g,
// so g has to come first.
struct Fixture {
  TempDir dir;
  // The first argument gives the 25 pieces that the measurement tests expect as their total.
  fiabilite_support::Generated g = fiabilite_support::generate(25, 4, 3);
  // A copy, so g.library stays usable by tests that compute the sample themselves.
  std::shared_ptr<const tessera::rekordbox::Library> library =
      std::make_shared<const tessera::rekordbox::Library>(g.library);
  // This empties g.index. Later code has to use this member and not the one in g.
  std::shared_ptr<const tessera::anlz::SoundIndex> index{std::move(g.index)};
  // Atomic because the test changes it while the server may read it from another thread. It is the
  // part of the signature that stands for a change of the database.
  std::shared_ptr<std::atomic<std::int64_t>> mtime = std::make_shared<std::atomic<std::int64_t>>(1000);
  std::shared_ptr<std::atomic<bool>> unavailable = std::make_shared<std::atomic<bool>>(false);

  // Builds the routes' dependencies. The worker command is a parameter so that a test can put a
  // faulty worker in place of the normal one.
  api::rangement_api::World world(std::vector<std::string> worker_argv = {TESSERA_WORKER_PATH, "--worker", "fiabilite"}) {
    api::rangement_api::World w;
    auto lib = library;
    auto down = unavailable;
    // Captures copies of the shared pointers, and reads the flag at each call. Setting unavailable
    // therefore takes effect on the next request, even after the World has been moved into the
    // server.
    w.current_library = [lib, down] {
      if (*down) throw tessera::rekordbox::RekordboxUnavailable("Rekordbox est introuvable.");
      return lib;
    };
    auto idx = index;
    w.sound_index = [idx](const tessera::rekordbox::Library&) { return idx; };
    auto targets = g.targets;
    w.targets = [targets](const tessera::rekordbox::Library&) { return targets; };
    auto m = mtime;
    // The second number stays fixed, so storing a new mtime is enough to make the signature
    // differ: (1000, 4096) becomes (2000, 4096).
    w.signature = [m] { return std::optional<tessera::rekordbox::Signature>({{m->load(), 4096}}); };
    // Fixes the process count whatever the machine, which is why the answers can be compared with
    // "processus": 2.
    w.coeurs = [] { return 2; };
    // This function and the next capture the Fixture itself, so it must outlive every World made
    // from it.
    w.db = [this] { return dir / "rb" / "master.db"; };
    w.backup_dir = [this] { return dir / "backups"; };
    // A process listing without rekordbox, so a restore is allowed by default. Tests of the
    // refusal replace this function.
    w.processes = [] { return std::string("12 /usr/bin/bash\n"); };
    w.reliability_file = dir / "fiabilite.json";
    w.corrections_file = dir / "corrections.json";
    w.measure.worker_argv = std::move(worker_argv);
    // No worker is taken for hung because a busy machine ran it late.
    w.measure.now = fiabilite_support::StillClock{}.now();
    return w;
  }
};

TEST(RangementRoutes, MeasureRunsInATaskAndStaysCurrentUntilTheLibraryChanges) {
  Fixture f;
  Served s(f.world());
  // Nothing stored: nothing runs unless asked.
  EXPECT_EQ(s.ok("GET", "/api/rangement/fiabilite"),
            (json{{"resultat", nullptr}, {"a_jour", false}, {"tache", nullptr}, {"processus", 2}}));
  EXPECT_FALSE(tessera::tache::en_cours("fiabilite"));

  // The same route with lancer=1 starts a measurement, because no up-to-date result is stored.
  const json started = s.ok("GET", "/api/rangement/fiabilite?lancer=1");
  ASSERT_TRUE(started["tache"].is_object());
  EXPECT_EQ(started["tache"]["sorte"], "fiabilite");
  const json done = s.until_finished(started["tache"]["id"]);
  EXPECT_EQ(done["erreur"], "");
  EXPECT_EQ(done["total"], 25);
  EXPECT_EQ(done["fait"], 25);
  EXPECT_EQ(done["resultat"]["morceaux"], 25);
  EXPECT_EQ(done["resultat"]["fiabilite"], 1.0);
  EXPECT_EQ(done["resultat"]["processus"], 2);

  json now = s.ok("GET", "/api/rangement/fiabilite?lancer=1");
  EXPECT_EQ(now["a_jour"], true);
  EXPECT_EQ(now["tache"], nullptr);  // up to date: nothing started
  EXPECT_EQ(now["resultat"]["morceaux"], 25);
  // The stored key is derived from the signature and the targets. This is what lets a later read
  // tell whether the result still fits the library.
  EXPECT_EQ(now["resultat"]["cle"], rg::cle(tessera::rekordbox::Signature{{1000, 4096}}, f.g.targets));

  f.mtime->store(2000);  // the database moved
  // Asked without lancer, so the outdated result is reported as such and no new measurement
  // begins.
  now = s.ok("GET", "/api/rangement/fiabilite");
  EXPECT_EQ(now["a_jour"], false);
  EXPECT_EQ(now["resultat"]["morceaux"], 25);  // still shown
}

TEST(RangementRoutes, OneMeasurementAtATimeAndItsCancellation) {
  Fixture f;
  // A worker that hangs on the sample's last chunk keeps the measurement running.
  const std::string victim = rg::echantillon(f.g.library, f.g.targets)[24];
  Served s(f.world({TESSERA_FAULT_WORKER_PATH, "--worker", "fiabilite", "--hang-on", victim}));
  const json first = s.ok("POST", "/api/rangement/fiabilite");
  // The second request joins the running measurement and gets the same id. The hanging worker
  // guarantees that the first has not ended in between.
  const json second = s.ok("POST", "/api/rangement/fiabilite");
  const std::string id = first["tache"]["id"];
  EXPECT_EQ(second["tache"]["id"], id);
  EXPECT_EQ(s.ok("GET", "/api/rangement/fiabilite?lancer=1")["tache"]["id"], id);

  // The answer shows the cancellation at once, but the task may still be winding down, so its end
  // is polled before the file is checked.
  const json cancelled = s.ok("DELETE", "/api/taches/" + id);
  EXPECT_EQ(cancelled["annulee"], true);
  const json end = s.until_finished(id);
  EXPECT_EQ(end["erreur"], "Annulé.");
  // A cancelled measurement stores nothing, so no partial figure can later be read as a result.
  EXPECT_FALSE(std::filesystem::exists(f.dir / "fiabilite.json"));
}

// The task state the page polls, member by member in its order, and each kind of result
// in its spoken form.
TEST(RangementRoutes, TaskStateJsonForm) {
  // The common starting state. Each case changes a copy of it, so only the members it touches
  // differ from this one.
  tessera::tache::State running;
  running.id = "0123456789ab";
  running.sorte = "restauration";
  running.total = 8;
  running.fait = 3;
  running.etape = "Copie";
  // Percentage, seconds elapsed and seconds left, in that order. They are passed on as given: a
  // case below sets 0 here while fait stays 3 of 8, and the text then says 0.
  running.progress = {38, 1.5, 4};
  struct Case {
    const char* name;
    std::function<void(tessera::tache::State&)> change;
    std::string expected;
  };
  // The expected form is compared as text and not as parsed JSON, so member order, spacing and the
  // difference between 0 and 0.0 all count.
  const std::string head =
      R"({"id": "0123456789ab", "sorte": "restauration", "total": 8, "fait": 3, "etape": "Copie", )";
  // The result's type chooses its form: a JSON summary goes through unchanged, a restore outcome
  // becomes three named members, and an unhandled type such as the plain 7 becomes null without
  // failing the request.
  const Case cases[] = {
      {"running",
       [](tessera::tache::State&) {},
       head + R"("pourcent": 38, "ecoule_s": 1.5, "reste_s": 4, "fini": false, "annulee": false, "erreur": "", "resultat": null})"},
      {"no estimate yet, whole seconds stay a float",
       [](tessera::tache::State& s) { s.progress = {0, 0.0, std::nullopt}; },
       head + R"("pourcent": 0, "ecoule_s": 0.0, "reste_s": null, "fini": false, "annulee": false, "erreur": "", "resultat": null})"},
      {"cancelled and failed",
       [](tessera::tache::State& s) {
         s.fini = true;
         s.annulee = true;
         s.erreur = "Annulé.";
       },
       head + R"("pourcent": 38, "ecoule_s": 1.5, "reste_s": 4, "fini": true, "annulee": true, "erreur": "Annulé.", "resultat": null})"},
      {"a measurement's stored summary, as it is",
       [](tessera::tache::State& s) {
         s.fini = true;
         // An ordered value keeps its members as inserted, which the text comparison relies on.
         s.resultat = nlohmann::ordered_json{{"cle", "k"}, {"n", 25}};
       },
       head + R"("pourcent": 38, "ecoule_s": 1.5, "reste_s": 4, "fini": true, "annulee": false, "erreur": "", "resultat": {"cle": "k", "n": 25}})"},
      {"a restoration's outcome",
       [](tessera::tache::State& s) {
         s.fini = true;
         s.resultat = tessera::historique::Result{"sauvegarde-1", "sauvegarde-2", "hier"};
       },
       head + R"("pourcent": 38, "ecoule_s": 1.5, "reste_s": 4, "fini": true, "annulee": false, "erreur": "", "resultat": {"restauree": "sauvegarde-1", "avant": "sauvegarde-2", "quand": "hier"}})"},
      {"a record no route speaks",
       [](tessera::tache::State& s) { s.resultat = 7; },
       head + R"("pourcent": 38, "ecoule_s": 1.5, "reste_s": 4, "fini": false, "annulee": false, "erreur": "", "resultat": null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tessera::tache::State state = running;
    c.change(state);
    EXPECT_EQ(base::jsontext::dump(api::rangement_api::task_json(state), base::jsontext::stored_utf8()), c.expected);
  }
}

TEST(RangementRoutes, UnknownTasksAnswer404) {
  Fixture f;
  Served s(f.world());
  for (const char* method : {"GET", "DELETE"}) {
    // The id has the twelve-character form of a task id, so the 404 comes from no such task
    // existing.
    const auto [status, answer] = s.call(method, "/api/taches/000000000000");
    EXPECT_EQ(status, 404) << method;
    EXPECT_EQ(answer, (json{{"error", "Calcul inconnu."}}));
  }
}

TEST(RangementRoutes, CorrectionsSummaryNewestFirstWithNames) {
  Fixture f;
  Served s(f.world());
  EXPECT_EQ(s.ok("GET", "/api/rangement/corrections"), (json{{"n", 0}, {"max", 300}, {"dernieres", json::array()}}));
  const auto file = f.dir / "corrections.json";
  // Written straight to the file the routes use, after the server has started, so the summary has
  // to come from the file as it is at the request.
  for (int i = 1; i <= 7; ++i) {
    tessera::playlists::Track t{"t" + std::to_string(i), "Titre " + std::to_string(i), "Artiste " + std::to_string(i)};
    // Covers each kind of proposal: 7 names an unknown playlist, 6 has none, the others a known
    // one. Track 4 proposes P1 because 4 % 4 makes its choice P0, and the two would otherwise be
    // equal.
    const std::string proposee = i == 7 ? "gone" : (i == 6 ? "" : (i == 4 ? "P1" : "P0"));
    ASSERT_TRUE(rg::noter(t, proposee, "P" + std::to_string(i % 4), file));
  }
  const json answer = s.ok("GET", "/api/rangement/corrections");
  EXPECT_EQ(answer["n"], 7);
  // Seven are counted but only the last five listed. Track 7 comes first with choice P3, as 7 % 4
  // is 3. The unknown id "gone" is shown as it is, and the missing proposal stays empty.
  const json expected = json::parse(R"([
    {"titre": "Titre 7", "artiste": "Artiste 7", "proposee": "gone", "choisie": "Playlist P3"},
    {"titre": "Titre 6", "artiste": "Artiste 6", "proposee": "", "choisie": "Playlist P2"},
    {"titre": "Titre 5", "artiste": "Artiste 5", "proposee": "Playlist P0", "choisie": "Playlist P1"},
    {"titre": "Titre 4", "artiste": "Artiste 4", "proposee": "Playlist P1", "choisie": "Playlist P0"},
    {"titre": "Titre 3", "artiste": "Artiste 3", "proposee": "Playlist P0", "choisie": "Playlist P3"}])");
  EXPECT_EQ(answer["dernieres"], expected);

  *f.unavailable = true;  // names fall back to ids, never a 503 here
  EXPECT_EQ(s.ok("GET", "/api/rangement/corrections")["dernieres"][0]["choisie"], "P3");
  EXPECT_EQ(s.ok("DELETE", "/api/rangement/corrections"), (json{{"n", 0}}));
  // Clearing what is already empty succeeds with the same answer.
  EXPECT_EQ(s.ok("DELETE", "/api/rangement/corrections"), (json{{"n", 0}}));
  EXPECT_EQ(s.ok("GET", "/api/rangement/corrections")["n"], 0);
}

TEST(RangementRoutes, UnreadableLibraryAnswers503) {
  Fixture f;
  *f.unavailable = true;
  Served s(f.world());
  // Both ways of asking need the library, so each turns the exception thrown by current_library
  // into a 503 carrying its message.
  for (const char* method : {"GET", "POST"}) {
    const auto [status, answer] = s.call(method, "/api/rangement/fiabilite");
    EXPECT_EQ(status, 503) << method;
    EXPECT_EQ(answer, (json{{"error", "Rekordbox est introuvable."}}));
  }
}

TEST(RangementRoutes, RestoreRefusals) {
  Fixture f;
  // Plain text is enough for both files: the refusals below are given without either being a valid
  // database.
  testing_support::write_file(f.dir / "rb" / "master.db", "live");
  testing_support::write_file(f.dir / "backups" / "20240101-120000" / "master.db", "copy");
  auto world = f.world();
  // rekordbox is listed as running for the whole test. The 404 and 400 answers therefore also show
  // that the name and the confirmation are checked before the processes.
  world.processes = [] { return std::string("12 /usr/bin/bash\n77 /opt/rekordbox 7/rekordbox\n"); };
  Served s(std::move(world));
  const json gone{{"error", "Cette sauvegarde n'existe plus."}};
  // Two dots, an encoded backslash, and a well-formed name that does not exist. All get the same
  // answer, so a malformed name is not told apart from an absent one.
  for (const char* name : {"a..b", "a%5Cb", "20990101-000000"}) {
    for (const char* method : {"GET", "POST"}) {
      // The POST carries a valid confirmation, so the 404 can only be due to the name.
      const auto [status, answer] =
          s.call(method, std::string("/api/rangement/sauvegardes/") + name, method[0] == 'P' ? R"({"confirme": true})" : "");
      EXPECT_EQ(status, 404) << method << " " << name;
      EXPECT_EQ(answer, gone);
    }
  }
  const std::string path = "/api/rangement/sauvegardes/20240101-120000";
  // Only the JSON boolean true confirms. An empty body, the string "true", the number 1 and
  // unparsable text are all refused alike.
  for (const char* body : {"", R"({"confirme": "true"})", R"({"confirme": 1})", "not json"}) {
    const auto [status, answer] = s.call("POST", path, body);
    EXPECT_EQ(status, 400) << body;
    EXPECT_EQ(answer, (json{{"error", "Confirme d'abord la restauration."}}));
  }
  const auto [status, answer] = s.call("POST", path, R"({"confirme": true})");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(answer["error"], "Fermez Rekordbox avant de ranger dans Rekordbox.");
  // The refusal comes before any task is created, so the page has nothing to poll.
  EXPECT_FALSE(tessera::tache::en_cours("restauration"));
}

// A restore asked while one runs is refused before anything else is checked (here
// rekordbox is open); the running one is left alone.
TEST(RangementRoutes, OneRestoreAtATime) {
  // Declared before the starter, whose function keeps a reference to it.
  std::vector<std::function<void()>> held;
  // Task bodies are collected here instead of being run on a thread, which keeps the task below
  // unfinished for as long as the test needs.
  tessera::tache::ScopedThreadStarter starter([&held](std::function<void()> body) { held.push_back(std::move(body)); });
  const auto running =
      tessera::tache::lancer("restauration", 4, [](tessera::tache::Tache&) { return tessera::tache::Result(); });
  Fixture f;
  testing_support::write_file(f.dir / "rb" / "master.db", "live");
  testing_support::write_file(f.dir / "backups" / "20240101-120000" / "master.db", "copy");
  auto world = f.world();
  // If the processes were checked first, the answer would ask to close rekordbox instead of naming
  // the running restore.
  world.processes = [] { return std::string("77 /opt/rekordbox 7/rekordbox\n"); };
  Served s(std::move(world));
  const auto [status, answer] = s.call("POST", "/api/rangement/sauvegardes/20240101-120000", R"({"confirme": true})");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(answer, (json{{"error", "Une restauration est déjà en cours."}}));
  EXPECT_EQ(tessera::tache::en_cours("restauration"), running);
  // Runs the held body so that the task ends. Left unfinished, it would still count as the restore
  // in progress for later tests in this process.
  for (auto& body : held) body();
  EXPECT_TRUE(running->fini());
}

// A restore started through the route: its task shows its four steps from the start,
// before its thread has run, and the page's backup list names it; once the work has run,
// the polled task has done the four and names the backup put back and the safety one.
TEST(RangementRoutes, RestoreRunsInATaskOfFourSteps) {
  namespace rb = testing_support::rekordbox;
  // Set before the library is written, as the test's databases are created and reopened under this
  // key.
  testing_support::ScopedEnv key("REKORDBOX_MASTER_DB_KEY", rb::kTestKey);
  // Backup folders are named from a clock time. With the zone fixed, 10:00 UTC on 1 March 2024
  // gives 20240301-100000 on any machine.
  testing_support::ScopedEnv tz("TZ", "UTC0");
  Fixture f;
  rb::LibraryBuilder builder(f.dir / "rb");
  builder.set_dbid("AAAA");
  builder.add_track({.id = "1", .title = "Un", .folder_path = "/m/un.mp3"});
  const auto db = builder.write();
  const auto backups = f.dir / "backups";
  const auto backup = tessera::rbwrite::backup(db, backups, [] {
    using namespace std::chrono_literals;
    return std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 10h;
  });
  ASSERT_EQ(backup.filename(), "20240301-100000");
  // Opens a new connection at each call, so it reads the file now at that path and not one
  // replaced by the restore.
  const auto title = [&db] {
    auto connection = rb::open_library(db);
    return std::get<std::string>(*connection.scalar("SELECT Title FROM djmdContent WHERE ID = '1'"));
  };
  rb::open_library(db).run("UPDATE djmdContent SET Title = 'Changé' WHERE ID = '1'");
  ASSERT_EQ(title(), "Changé");
  // The fingerprint of the changed library, taken before the restore, to be matched against the
  // safety backup at the end.
  const std::string changed = tessera::historique::empreinte(db);

  std::vector<std::function<void()>> held;
  tessera::tache::ScopedThreadStarter starter([&held](std::function<void()> body) { held.push_back(std::move(body)); });
  auto world = f.world();
  world.collection = std::make_shared<services::Collection>(db);
  // Kept before world is moved into the server. It is the same object the routes use, so its
  // counter can be watched from here.
  const auto collection = world.collection;
  Served s(std::move(world));
  const json started = s.ok("POST", "/api/rangement/sauvegardes/20240301-100000", R"({"confirme": true})")["tache"];
  const std::string id = started.value("id", "");
  // Stops the test unless exactly one body was held, since the work is taken from the front of the
  // list below.
  ASSERT_EQ(held.size(), 1u);
  // The answer that starts the task and a later poll must agree, both made while the body has not
  // run.
  for (const json& state : {started, s.ok("GET", "/api/taches/" + id)}) {
    EXPECT_EQ(state["sorte"], "restauration");
    EXPECT_EQ(state["total"], 4);
    EXPECT_EQ(state["fait"], 0);
    EXPECT_EQ(state["etape"], "rekordbox fermé ?");
    EXPECT_EQ(state["fini"], false);
    EXPECT_EQ(state["resultat"], nullptr);
  }
  EXPECT_EQ(s.ok("GET", "/api/rangement/sauvegardes")["tache"]["id"], id);
  // Starting the task has not touched the database: the writing belongs to the held body.
  EXPECT_EQ(title(), "Changé");

  // The restore is the application's own write: the page's kept answers read next must
  // wait for the build it starts, so it tells the collection once.
  const std::uint64_t written_before = collection->own_writes();
  // Runs the body on a thread of its own, as in normal use. The join means that the work is over
  // before the checks, so no polling is needed.
  std::thread worker(std::move(held.front()));
  worker.join();
  EXPECT_EQ(collection->own_writes(), written_before + 1);
  const json done = s.ok("GET", "/api/taches/" + id);
  EXPECT_EQ(done["erreur"], "");
  EXPECT_EQ(done["fini"], true);
  EXPECT_EQ(done["annulee"], false);
  EXPECT_EQ(done["total"], 4);
  EXPECT_EQ(done["fait"], 4);
  EXPECT_EQ(done["pourcent"], 100);
  EXPECT_EQ(done["etape"], "terminé");
  EXPECT_EQ(done["resultat"]["restauree"], "20240301-100000");
  EXPECT_EQ(done["resultat"]["quand"], "2024-03-01 10:00:00");
  // The safety backup, named at the restore's own time, holds the library as it was.
  const std::string safety = done["resultat"].value("avant", "");
  // Has to stop the test, because an empty name would make the path below point into the backups
  // folder itself.
  ASSERT_NE(safety, "");
  EXPECT_NE(safety, "20240301-100000");
  EXPECT_EQ(tessera::historique::empreinte(backups / safety / "master.db"), changed);
  EXPECT_EQ(title(), "Un");
  // A finished task is no longer offered by the list, so the page stops following it.
  EXPECT_EQ(s.ok("GET", "/api/rangement/sauvegardes")["tache"], nullptr);
}

// The preview route: a backup of this library is previewed, one of another library is
// refused in the check's words, and one whose database cannot be read answers 500 naming
// what failed.
TEST(RangementRoutes, PreviewAnswers) {
  namespace rb = testing_support::rekordbox;
  testing_support::ScopedEnv key("REKORDBOX_MASTER_DB_KEY", rb::kTestKey);
  testing_support::ScopedEnv tz("TZ", "UTC0");
  Fixture f;
  // The two libraries hold the same track and differ only in dbid, so the refusal below rests on
  // the library's identity and not on its content.
  const auto library = [](const std::filesystem::path& folder, const char* dbid) {
    rb::LibraryBuilder builder(folder);
    builder.set_dbid(dbid);
    builder.add_track({.id = "1", .title = "Un", .folder_path = "/m/un.mp3"});
    return builder.write();
  };
  const auto db = library(f.dir / "rb", "AAAA");
  const auto other_db = library(f.dir / "autre", "BBBB");
  const auto backups = f.dir / "backups";
  // Gives each backup its own clock. Minutes 0 and 1 produce the names 20240301-100000 and
  // 20240301-100100, and the damaged copy takes the next minute by hand.
  const auto at = [](int minute) {
    return [minute] {
      using namespace std::chrono_literals;
      return std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 10h + std::chrono::minutes(minute);
    };
  };
  const auto own = tessera::rbwrite::backup(db, backups, at(0));
  const auto foreign = tessera::rbwrite::backup(other_db, backups, at(1));
  const auto damaged = backups / "20240301-100200";
  // Starts as a full copy of a good backup, so that master.db, overwritten next, is the only thing
  // wrong with it.
  std::filesystem::copy(own, damaged, std::filesystem::copy_options::recursive);
  testing_support::write_file(damaged / "master.db", "pas une base");
  Served s(f.world());
  const std::string path = "/api/rangement/sauvegardes/";
  const auto [own_status, preview] = s.call("GET", path + own.filename().string());
  EXPECT_EQ(own_status, 200);
  EXPECT_EQ(preview["nom"], "20240301-100000");
  const auto [foreign_status, refusal] = s.call("GET", path + foreign.filename().string());
  EXPECT_EQ(foreign_status, 409);
  EXPECT_EQ(refusal, (json{{"error", "Cette sauvegarde appartient à une autre bibliothèque rekordbox. Sélectionne sa "
                                     "bibliothèque d’origine dans Réglages."}}));
  const auto [damaged_status, failure] = s.call("GET", path + "20240301-100200");
  EXPECT_EQ(damaged_status, 500);
  EXPECT_EQ(failure, (json{{"error", "Sauvegarde illisible : Error."}}));
}

TEST(RangementRoutes, MountedBetweenManageAndTransitions) {
  // The whole application is built for each edition, since the mount order must hold in both.
  for (const char* edition : {"publique", "perso"}) {
    SCOPED_TRACE(edition);
    TempDir root;
    testing_support::write_file(root / "static/index.html", "<body></body>");
    app::Options options;
    options.edition = edition;
    options.root = root.path();
    options.mix.library_root = root / "memoire";
    const auto web = app::build_app(std::move(options));
    const auto groups = web->application().mounted_groups();
    // The features' groups keep the one mount order, whichever of them are built yet.
    const std::vector<std::string> order{"studio", "recettes", "studio_wave", "rekordbox", "lexicon",
                                         "compte", "advisor", "duplicates", "events", "health",
                                         "intake", "manage", "owned", "pruning", "quillmarsh",
                                         "rangement", "quernfold", "transitions"};
    std::vector<std::string> mounted;
    for (const auto& g : groups) {
      // Groups outside the list are ignored, and the rest stay in the order they were really
      // mounted.
      if (std::find(order.begin(), order.end(), g) != order.end()) mounted.push_back(g);
    }
    std::vector<std::string> expected;
    for (const auto& name : order) {
      // The same names taken in the listed order. If rangement were mounted before manage, the two
      // lists would hold the same names in different order and differ. A group mounted twice would
      // differ too.
      if (std::find(mounted.begin(), mounted.end(), name) != mounted.end()) expected.push_back(name);
    }
    EXPECT_EQ(mounted, expected);
    // Without this, an application that mounted none of the groups would pass, as two empty lists
    // are equal.
    for (const char* built : {"recettes", "rekordbox", "manage", "rangement", "transitions"}) {
      EXPECT_NE(std::find(mounted.begin(), mounted.end(), built), mounted.end()) << built;
    }
    // The test home has no collection: the application's own library answers 503.
    web::Request req;
    req.method = "GET";
    req.path = "/api/rangement/fiabilite";
    req.headers.emplace("Host", "127.0.0.1:5000");
    // Goes straight to the application's dispatch, with no server or port.
    const auto answer = web->application().handle(req);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(json::parse(answer.body)["error"], tessera::rekordbox::missing_library_text(tessera::rekordbox::REKORDBOX_DB()));
  }
}

}  // namespace
