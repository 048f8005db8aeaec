// The phone sync from the window: the page calls the bridge through the headless window;
// the upload, the preview and the return path are scripted seams.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "desktop/constants.hpp"
#include "desktop/desktop_api.hpp"
#include "desktop/headless_window.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/compte/trousseau.hpp"
#include "tessera/rekordbox/manage.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/retour_collection/retour_collection.hpp"

namespace desktop {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Progress = std::function<void(const ordered_json&)>;
using tessera::collection_mobile::SyncReport;

// A gate the scripted upload waits at until the test opens it.
// An account with nobody signed in and no network.
std::shared_ptr<tessera::compte::Compte> offline_account() {
  tessera::compte::CompteOptions options;
  options.trousseau = std::make_shared<tessera::compte::MemoryTrousseau>();
  // Any request ends here as HorsLigne, whatever its arguments, so a test cannot pass by reaching
  // a server.
  options.http = [](const std::string&, const std::string&, const std::optional<ordered_json>&,
                    const std::optional<std::string>&) -> json { throw tessera::compte::HorsLigne("Pas de connexion à Internet."); };
  options.appareil_id = std::string(64, 'a');
  return std::make_shared<tessera::compte::Compte>(options);
}

// A one-shot latch: once open it stays open, so a wait() that comes after release() returns at
// once, and a second release() changes nothing.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(m);
    // The predicate covers two cases: a release that came before the wait, and a wakeup without
    // any release.
    cv.wait(lock, [this] { return open; });
  }
  void release() {
    {
      // The flag changes under the mutex; otherwise a waiter could read it as false, miss the
      // notification and sleep for ever. The inner block frees the mutex before the waiters are
      // woken.
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

// Wires a DesktopApi to a headless window through a bridge. The seams capture `this` and read
// `upload` and `starter` at call time, so a test can change the script between two calls without
// building the API again.
struct Window : ::testing::Test {
  testing_support::TempDir dir;
  std::shared_ptr<HeadlessKit> kit = HeadlessKit::create();
  std::shared_ptr<HeadlessWindow> window;
  std::shared_ptr<DesktopApi> api;
  // Atomic because the count rises on the worker thread while the test thread reads it.
  std::atomic<int> uploads{0};
  std::atomic<int> applied{0};
  std::function<SyncReport(const Progress&)> upload = [](const Progress&) { return SyncReport{.finished = true}; };
  // Empty means a real detached thread; a test sets it to make the start itself fail.
  std::function<void(std::function<void()>)> starter;
  int next_call = 1;

  // The seams go into the world, the world into the API, the API's methods into the bridge and the
  // bridge into the window options; a page call then runs through that chain from the other end.
  void SetUp() override {
    CollectionSyncWorld sync;
    sync.compte = offline_account;
    sync.apercu = [](tessera::compte::Compte&) -> SyncReport {
      throw tessera::compte::CompteErreur("Reconnecte le compte avant la synchronisation.");
    };
    // Counted before the script runs, so an upload that throws is counted too.
    sync.synchroniser = [this](tessera::compte::Compte&, const Progress& progress) {
      ++uploads;
      return upload(progress);
    };
    // The thread is detached and its body comes back to this fixture, so a test waits for its
    // record with wait_finished before it ends.
    sync.start_thread = [this](std::function<void()> body) {
      if (starter) return starter(std::move(body));
      std::thread(std::move(body)).detach();
    };
    sync.catalog = [] { return std::make_shared<const tessera::manage::Catalog>(); };
    // The confirmation alone decides between the two texts, so what the page receives shows which
    // answer the window gave.
    sync.appliquer = [this](tessera::compte::Compte&, const tessera::rekordbox::Library&,
                            const base::OrderedMap<std::vector<std::string>>&,
                            const std::function<bool(const std::string&, const std::string&)>& confirmer) {
      ++applied;
      return confirmer("Appliquer les modifications dans rekordbox", "2 playlists") ? std::string("Appliqué.")
                                                                                    : std::string("Modifications conservées sur ton compte.");
    };
    DesktopWorld world;
    world.sync = std::move(sync);
    world.library = [] { return std::make_shared<const tessera::rekordbox::Library>(); };
    api = std::make_shared<DesktopApi>(kit, std::move(world));
    auto bridge = std::make_shared<Bridge>();
    api->register_methods(*bridge);
    WindowOptions options;
    options.bridge = bridge;
    window = std::static_pointer_cast<HeadlessWindow>(kit->create_window(options));
  }

  // The page's call, answered through the settling script the window received.
  json page(const std::string& method, json args = json::array()) {
    // Taken before the call, so that the answer is the script at this index, however many scripts
    // earlier calls left behind.
    const std::size_t before = window->scripts().size();
    window->page_call(next_call++, method, args);
    EXPECT_TRUE(window->wait_for_scripts(before + 1, std::chrono::seconds(10)));
    const std::string script = window->scripts().at(before);
    // This marker is how a successful settling is recognised; a script without it fails the
    // expectation and is printed.
    const auto at = script.find(", true, ");
    EXPECT_NE(at, std::string::npos) << script;
    // The marker has 8 characters and the last character of the script closes the call. With f(1,
    // true, {"a":1}) the marker is at 3 and the size is 19, so 7 characters are read from 11:
    // {"a":1}.
    return json::parse(script.substr(at + 8, script.size() - at - 9));
  }
  // Asks for the state until it is no longer "running", so "done" and "error" both end the wait.
  // If the state never changes, the caller gets a null json.
  json wait_finished(const json& id) {
    json state;
    if (testing_support::eventually([&] {
          state = page("etat_collection_mobile", json::array({id}));
          return state["status"] != "running";
        }, std::chrono::milliseconds(10)))
      return state;
    return json();
  }
};

// The upload is held halfway, which keeps the record running while the test tries a second start,
// reads the state and asks for the phone changes.
TEST_F(Window, TwoStartsGiveOneUploadAndTheRecordFollowsIt) {
  Gate gate;
  // Opened on every way out, so that a failed assertion never leaves the upload waiting.
  const std::shared_ptr<void> release(nullptr, [&gate](void*) { gate.release(); });
  upload = [&](const Progress& progress) {
    progress(ordered_json{{"phase", "envoi"}, {"fait", 2}, {"total", 9}, {"nom", ""}});
    gate.wait();
    progress(ordered_json{{"phase", "termine"}, {"fait", 9}, {"total", 9}, {"nom", ""}});
    return SyncReport{.published = 9, .finished = true, .files_to_read = 3};
  };
  const json first = page("synchroniser_collection_mobile");
  const json second = page("synchroniser_collection_mobile");
  ASSERT_TRUE(first.contains("id"));
  EXPECT_EQ(first["id"].get<std::string>().size(), 32u);
  // The first upload cannot have ended, since the gate is closed, so the second start must join it
  // and give the same id.
  EXPECT_EQ(second, first);
  json running = json::object();
  // The worker may not have reported yet when the page first asks. The result of the wait is not
  // checked: the comparison below shows the state as it stood.
  testing_support::eventually([&] {
    running = page("etat_collection_mobile", json::array({first["id"]}));
    return running.value("fait", 0) == 2;
  }, std::chrono::milliseconds(5));
  // The record takes fait and total from the last progress and its phase as the message; nom is
  // left out.
  EXPECT_EQ(running.dump(), json({{"id", first["id"]}, {"status", "running"}, {"fait", 2}, {"total", 9},
                                  {"message", "envoi"}}).dump());
  // During an upload the phone changes get the waiting text, and the unchanged `applied` shows
  // that the seam was not reached.
  EXPECT_EQ(page("revoir_collection_mobile"), SYNC_WAIT);
  EXPECT_EQ(applied, 0);
  gate.release();
  const json done = wait_finished(first["id"]);
  EXPECT_EQ(done["status"], "done");
  // The page reads the report in its text form, keys sorted as the bridge answers them.
  EXPECT_EQ(done["result"].dump(),
            R"({"a_actualiser":0,"a_creer":0,"a_retirer":0,"avertissements":[],"catalogue_disponible":true,)"
            R"("champs_renseignes":{"artiste":0,"bpm":0,"energie":0,"genre":0,"titre":0},"conflits":[],)"
            R"("dossiers":0,"erreurs":[],"fiches_a_enrichir":0,"fiches_enrichies":0,"fichiers_a_lire":3,)"
            R"("hors_playlist":0,"inchanges":0,"intelligentes":0,"modifications":0,"morceaux":0,"playlists":0,)"
            R"("publies":9,"termine":true})");
  EXPECT_EQ(done["message"], "termine");
  EXPECT_EQ(uploads, 1);

  // A new start replaces the finished record; the old id is refused.
  upload = [](const Progress&) -> SyncReport { throw tessera::compte::CompteErreur("Connecte-toi à ton compte Quillmarsh."); };
  // Changed only once the first upload is done, because the worker thread reads `upload`.
  const json third = page("synchroniser_collection_mobile");
  EXPECT_NE(third["id"], first["id"]);
  EXPECT_EQ(page("etat_collection_mobile", json::array({first["id"]})).dump(),
            json({{"status", "error"}, {"error", SYNC_REPLACED}}).dump());
  const json failed = wait_finished(third["id"]);
  // The script threw before any progress, so both counters are still 0 and the message is the
  // first one; the exception's text becomes the error.
  EXPECT_EQ(failed.dump(), json({{"id", third["id"]}, {"status", "error"}, {"fait", 0}, {"total", 0},
                                 {"message", SYNC_FIRST_MESSAGE}, {"error", "Connecte-toi à ton compte Quillmarsh."}})
                               .dump());
}

TEST_F(Window, AThreadThatCannotStartEndsTheRecordInError) {
  starter = [](std::function<void()>) { throw std::system_error(EAGAIN, std::generic_category(), "Ressource indisponible"); };
  const json refused = page("synchroniser_collection_mobile");
  ASSERT_TRUE(refused.contains("error"));
  EXPECT_NE(refused["error"].get<std::string>().find("Ressource indisponible"), std::string::npos);
  EXPECT_EQ(uploads, 0);
  // Not "running" for ever: the next start draws a new upload.
  starter = nullptr;
  const json started = page("synchroniser_collection_mobile");
  ASSERT_TRUE(started.contains("id"));
  EXPECT_EQ(wait_finished(started["id"])["status"], "done");
  EXPECT_EQ(uploads, 1);
}

TEST_F(Window, PreviewAndPhoneChangesAnswerTexts) {
  EXPECT_EQ(page("apercu_collection_mobile").dump(),
            json({{"error", "Reconnecte le compte avant la synchronisation."}}).dump());
  // An id that was never given out is answered like one that has been replaced.
  EXPECT_EQ(page("etat_collection_mobile", json::array({"inconnu"}))["error"], SYNC_REPLACED);
  // The answer is set before the call, because the question is asked while page() is still waiting
  // for its script.
  window->answer_next_confirm(false);
  EXPECT_EQ(page("revoir_collection_mobile"), "Modifications conservées sur ton compte.");
  window->answer_next_confirm(true);
  EXPECT_EQ(page("revoir_collection_mobile"), "Appliqué.");
  // Two, because the question is asked from inside the seam: the refused run counts as well.
  EXPECT_EQ(applied, 2);
}

// `appliquer` stays unset in this world, and the method is called directly, without bridge or
// page.
TEST_F(Window, WithoutASeamThePhoneChangesGoThroughTheReception) {
  // The reception itself answers: nobody is signed in on this account, so it refuses
  // before reading anything, with its own text.
  CollectionSyncWorld sync;
  sync.compte = offline_account;
  sync.catalog = [] { return std::make_shared<const tessera::manage::Catalog>(); };
  DesktopWorld world;
  world.sync = std::move(sync);
  world.library = [] { return std::make_shared<const tessera::rekordbox::Library>(); };
  const auto plain = std::make_shared<DesktopApi>(kit, std::move(world));
  EXPECT_EQ(plain->revoir_collection_mobile(), std::string(tessera::retour_collection::kNoUid));
  // The fixture's seam belongs to its own API, so its counter must not move here.
  EXPECT_EQ(applied, 0);
}

}  // namespace
}  // namespace desktop
