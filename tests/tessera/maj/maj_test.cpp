/*
 * Drives the updater against a fake HTTPS server and a temporary folder, from the signed manifest
 * through download and unpacking to the start of the installation. The outside world is a set of
 * replaceable functions, several of which count their calls, so a test can check what was read,
 * fetched, launched or quit as well as the JSON answered. A test arranges the manifest and the
 * hooks, calls make(), then goes through verifier() and installer(); an installation needs an
 * earlier successful check by the same updater. Part of the work ends on another thread or in a
 * started script, so those results are polled for rather than read at once.
 */
#include "tessera/maj/maj.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/fsutil.hpp"
#include "support/eventually.hpp"
#include "support/fake_https.hpp"
#include "support/temp_dir.hpp"
#include "tessera/maj/maj_test_support.hpp"
#include "tessera/maj/paquet.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbwrite.hpp"

namespace tessera::maj {
namespace {

namespace fs = std::filesystem;
using maj_testing::app_entries;
using maj_testing::make_zip;
using maj_testing::Signer;
using nlohmann::json;
using testing_support::TempDir;
using testing_support::write_file;

using testing_support::eventually;

// The updater's state once its background check has ended, whatever it ended on (ready,
// refused, failed): the check holds the updater until then.
json settled_state(const std::shared_ptr<Maj>& maj) {
  // The caller must hold the only other reference: a second copy of the pointer in a test would
  // keep the count above one and make this fail. EXPECT is used because ASSERT does not compile in
  // a function that returns a value.
  EXPECT_TRUE(eventually([&] { return maj.use_count() == 1; })) << "the background check never ended";
  return maj->public_state();
}

// The installer's log once the script has written its last word, whichever way it ended:
// given up, installed, rolled back, or stopped for waiting past what it was told.
std::string finished_log(const fs::path& log) {
  std::string text;
  EXPECT_TRUE(eventually([&] {
    // Read afresh on each poll, a log not yet created counting as empty. The text lives outside
    // the lambda so that the last reading is both returned and shown on failure.
    text = base::fsutil::read_optional(log).value_or(std::string());
    for (const char* end : {"rien n'est fait", "installée", ", retour à l'ancienne", "pause de trop"}) {
      if (text.find(end) != std::string::npos) return true;
    }
    return false;
  })) << text;
  return text;
}

// Gives each test its own certificate authority, server, signing key and folder. The authority is
// declared before the server because the server is built from it.
struct UpdaterFixture : ::testing::Test {
  testing_support::TestCertificateAuthority authority;
  testing_support::FakeHttpsServer storage{authority};
  TempDir dir;
  Signer signer = Signer::generate();
  MajSettings settings;
  World world;
  // Atomic because the hooks can run on the updater's background thread while the test thread
  // reads the counts. The manifest text has no such protection, so set it while no check is
  // running.
  std::atomic<int> reads{0};
  std::atomic<int> downloads{0};
  std::atomic<int> launches{0};
  std::atomic<int> quits{0};
  std::string manifest_body;
  // Without a value, make() writes no VERSION file, but it does not delete one left by an earlier
  // call either.
  std::optional<std::string> running_version = "2.0.0";
  bool writable = true;

  void SetUp() override {
    authority.write_pem(dir / "ca.pem");
    settings.public_key = signer.public_key();
    settings.storage = storage.base_url() + "/storage/v1/object/public/mac/";
    settings.manifeste_url = settings.storage + "maj/manifeste.json";
    settings.bundle_id = "app.quillmarsh.test";
    settings.download_page = "https://quillmarsh.example/telecharger";
    settings.dossier = dir / "maj";
    settings.ca_file = dir / "ca.pem";
    fs::create_directories(dir / "Apps" / "Quillmarsh");
    world.app = [this]() -> std::optional<fs::path> { return dir / "Apps" / "Quillmarsh"; };
    world.lire = [this](const std::string& url) {
      ++reads;
      EXPECT_EQ(url, settings.manifeste_url);
      return manifest_body;
    };
    world.telecharger = [this](const std::string& url, const fs::path& cible, std::int64_t taille) {
      // Counted before the transfer, so a download that fails counts too. The transfer itself is
      // the real one, trusting the fixture's authority.
      ++downloads;
      telecharger(url, cible, taille, settings.ca_file);
    };
    // The fraction shows that the check time is cut, not rounded: 1'700'000'000.75 is expected
    // back as 1'700'000'000, where rounding would give 1'700'000'001.
    world.horloge = [] { return 1'700'000'000.75; };
    world.inscriptible = [this](const fs::path&) { return writable; };
    world.lancer = [this](const fs::path&, const fs::path&, const fs::path&, pid_t) { ++launches; };
    world.quitter = [this] { ++quits; };
    world.quit_delay = 0.01;
  }

  // Each call starts an updater with nothing in memory over the same folders, so files left by a
  // previous one are still there. Tests replace hooks before calling this.
  std::shared_ptr<Maj> make() {
    if (running_version) write_file(dir / "Apps" / "Quillmarsh" / "VERSION", *running_version + "\n");
    return std::make_shared<Maj>(settings, world);
  }

  // Publishes version `version` (its zip in the storage) under a signed manifest.
  void publish(const std::string& version, json extra = json::object()) {
    const fs::path zip = dir / ("pub-" + version + ".zip");
    make_zip(zip, app_entries("Quillmarsh", version, settings.bundle_id));
    const std::string bytes = testing_support::read_file(zip);
    storage.answer("/storage/v1/object/public/mac/maj/Q-" + version + ".zip", bytes, 200, "application/zip");
    // Size and digest are taken from the very zip that is served, so the package passes the checks
    // unless a test alters something.
    json m = {{"version", version},
              {"taille", bytes.size()},
              {"sha256", base::fsutil::sha256_file(zip)},
              {"url", settings.storage + "maj/Q-" + version + ".zip"}};
    // Merged last, so a key in `extra` replaces the default of the same name, and before signing,
    // so the signature covers it.
    m.update(extra);
    sign(m.dump());
  }
  void sign(const std::string& text) {
    // The manifest travels as a string inside the outer JSON, not as a nested object: parsing the
    // outer layer gives back exactly the bytes that were signed, whatever their spacing or key
    // order.
    manifest_body = json{{"manifeste", text}, {"signature", signer.sign_b64(text)}}.dump();
  }
};

TEST_F(UpdaterFixture, WithoutAnApplicationFolderNothingRuns) {
  // make() still writes a VERSION of 2.0.0, yet "développement" is expected: without the folder,
  // that file is not consulted.
  world.app = [] { return std::optional<fs::path>(); };
  auto maj = make();
  const json expected = {{"statut", "indisponible"}, {"version", "développement"}};
  EXPECT_EQ(maj->public_state(), expected);
  EXPECT_EQ(maj->verifier(), expected);
  EXPECT_EQ(maj->verifier_en_fond(), expected);
  EXPECT_EQ(settled_state(maj), expected);
  maj->surveiller();
  EXPECT_EQ(maj.use_count(), 1) << "a watch was started without an application folder";
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(maj->installer(dir / "j"), (json{{"error", "Aucune mise à jour prête."}}));
}

TEST_F(UpdaterFixture, CheckOutcomes) {
  struct Case {
    std::string name;
    std::optional<std::string> running;
    std::function<void()> arrange;
    json expected;
  };
  const std::int64_t when = 1'700'000'000;
  const Case cases[] = {
      {"same version, more parts", "2.0", [&] { publish("2.0.0"); },
       json{{"statut", "a_jour"}, {"verifie_le", when}, {"version", "2.0"}}},
      {"older", "2.0", [&] { publish("1.9.9"); }, json{{"statut", "a_jour"}, {"verifie_le", when}, {"version", "2.0"}}},
      {"needs a newer system", "2.0",
       [&] {
         // A newer version this system cannot run still counts as up to date, with the reason
         // given beside it, and its package is not downloaded.
         publish("2.1", {{"macos_min", "9999"}});
       },
       json{{"statut", "a_jour"},
            {"verifie_le", when},
            {"incompatible", "La version 2.1 demande macOS 9999 ou plus récent."},
            {"version", "2.0"}}},
      {"running version unreadable", "2.x", [&] { publish("2.1"); },
       json{{"statut", "erreur"}, {"erreur", "Version illisible : '2.x'."}, {"version", "2.x"}}},
      {"bad signature", "2.0",
       [&] {
         publish("2.1");
         // Alters the text after it was signed. The replacement has the same length and breaks no
         // quoting, so the JSON still parses and the signature check is what fails. The base64
         // signature holds no dot, so the search cannot land in it.
         manifest_body.replace(manifest_body.find("2.1"), 3, "2.2");
       },
       json{{"statut", "erreur"}, {"erreur", "Signature du manifeste invalide."}, {"version", "2.0"}}},
      {"signed text not JSON", "2.0", [&] { sign("{pas du json"); },
       json{{"statut", "erreur"}, {"erreur", "Manifeste illisible."}, {"version", "2.0"}}},
      {"unreachable", "2.0",
       [&] { world.lire = [](const std::string&) -> std::string { throw MajIoError("refusé"); }; },
       json{{"statut", "erreur"}, {"erreur", "Impossible de joindre le serveur de mises à jour."}, {"version", "2.0"}}},
      {"package missing", "2.0",
       [&] {
         publish("2.1");
         // The manifest stays valid, so the check gets as far as the download before failing; the
         // answer is the same as for an unreachable manifest.
         storage.route("/storage/v1/object/public/mac/maj/Q-2.1.zip", {});
       },
       json{{"statut", "erreur"}, {"erreur", "Impossible de joindre le serveur de mises à jour."}, {"version", "2.0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    running_version = c.running;
    // One case replaces the reader with a throwing one, and the cases after it need the fixture's
    // reader back.
    const auto saved = world.lire;
    c.arrange();
    auto maj = make();
    EXPECT_EQ(maj->verifier(), c.expected);
    world.lire = saved;
  }
  EXPECT_EQ(downloads, 1);  // only the missing package was fetched
}

// The manifest read over HTTPS by default, trusting the configured authority; one past a
// block is no manifest.
TEST_F(UpdaterFixture, TheDefaultReaderFetchesTheManifestOverHttps) {
  running_version = "2.0";
  // An empty hook makes the updater use its own reader, so the manifest has to be served by the
  // storage instead of handed over by the fixture.
  world.lire = nullptr;
  publish("2.0.0");
  storage.answer("/storage/v1/object/public/mac/maj/manifeste.json", manifest_body, 200, "application/json");
  const std::int64_t when = 1'700'000'000;
  EXPECT_EQ(make()->verifier(), (json{{"statut", "a_jour"}, {"verifie_le", when}, {"version", "2.0"}}));
  // One byte past kBlock. The expected answer is that of a failed fetch, not of an unreadable
  // manifest: the size stops it before its content matters.
  storage.answer("/storage/v1/object/public/mac/maj/manifeste.json", std::string(kBlock + 1, ' '), 200,
                 "application/json");
  EXPECT_EQ(make()->verifier(),
            (json{{"statut", "erreur"}, {"erreur", "Impossible de joindre le serveur de mises à jour."}, {"version", "2.0"}}));
}

TEST_F(UpdaterFixture, NewerVersionIsPreparedOnceAndInstalled) {
  publish("2.1", {{"notes", "Corrections"}, {"dmg", settings.storage + "maj/Q-2.1.dmg"}});
  auto maj = make();
  EXPECT_EQ(maj->installer(dir / "journaux"), (json{{"error", "Aucune mise à jour prête."}}));
  const json prepared = {
      {"statut", "prete"},
      {"nouvelle",
       {{"version", "2.1"},
        {"notes", "Corrections"},
        {"taille", json::parse(json::parse(manifest_body)["manifeste"].get<std::string>())["taille"]}}},
      {"inscriptible", true},
      {"dmg", settings.storage + "maj/Q-2.1.dmg"},
      {"version", "2.0.0"}};
  // A package refused or not fetched ends the test here, with the updater's words.
  ASSERT_EQ(maj->verifier(), prepared);
  // The zip goes once it is unpacked; only the extracted folder is kept for the installation.
  EXPECT_FALSE(fs::exists(settings.dossier / "Quillmarsh-2.1.zip"));
  EXPECT_TRUE(fs::is_directory(settings.dossier / "extrait" / "Quillmarsh"));
  // Ready: checks fetch nothing; the background answer says "recherche" only.
  EXPECT_EQ(maj->verifier(), prepared);
  json background = prepared;
  background["statut"] = "recherche";
  EXPECT_EQ(maj->verifier_en_fond(), background);
  EXPECT_EQ(settled_state(maj), prepared);
  // Still the single read of the first check, after one more direct check and one in the
  // background.
  EXPECT_EQ(reads, 1);

  // A rekordbox write holds the lock: wait; afterwards the installation starts.
  {
    // Scoped so that the lock is released before the next installer() call, which must be able to
    // take it.
    rbbatch::BatchLock batch(dir / "journaux");
    EXPECT_EQ(
        maj->installer(dir / "journaux"),
        (json{{"attente", true}, {"message", "Une écriture dans rekordbox est en cours : la mise à jour suivra."}}));
  }
  EXPECT_EQ(launches, 0);
  // The quit hook comes only after a launch: without one, there is nothing to wait for.
  ASSERT_EQ(maj->installer(dir / "journaux"), (json{{"redemarrage", true}}));
  EXPECT_EQ(launches, 1);
  EXPECT_TRUE(eventually([&] { return quits == 1; }));
  EXPECT_THROW(rbbatch::BatchLock(dir / "journaux"), rbwrite::WriteRefused);  // held until the process ends
  // Asking again gives the same answer without a second launch, even though the lock is already
  // taken: the updater itself is holding it.
  EXPECT_EQ(maj->installer(dir / "journaux"), (json{{"redemarrage", true}}));
  EXPECT_EQ(launches, 1);
  EXPECT_EQ(maj->public_state()["statut"], "prete");

  // Once the prepared folder is gone, the next check downloads again.
  auto again = make();
  again->verifier();
  fs::remove_all(settings.dossier / "extrait");
  EXPECT_EQ(again->verifier()["statut"], "prete");
  // One download by the first updater, one by `again`, which does not take over the folder the
  // first prepared, and one after that folder was removed: 1 + 1 + 1 = 3.
  EXPECT_EQ(downloads, 3);
}

TEST_F(UpdaterFixture, NoVersionCountsAsDevelopment) {
  running_version.reset();
  fs::remove(dir / "Apps" / "Quillmarsh" / "VERSION");
  // A version below the others used here, to show that an application without a version accepts
  // whatever is published.
  publish("0.0.1");
  auto maj = make();
  EXPECT_EQ(maj->public_state(), (json{{"statut", "a_jour"}, {"version", "développement"}}));
  EXPECT_EQ(maj->verifier()["statut"], "prete");
}

TEST_F(UpdaterFixture, InstallAnswersWhenNotReplaceableOrFailing) {
  publish("2.1");
  writable = false;
  auto maj = make();
  maj->verifier();
  // This manifest names no disk image, so the answer falls back to the general download page; the
  // next one names its own, which is preferred.
  EXPECT_EQ(maj->installer(dir / "journaux"), (json{{"dmg", settings.download_page}}));
  publish("2.2", {{"dmg", settings.storage + "maj/Q.dmg"}});
  // Without this the updater would still be ready with 2.1 and would not read the new manifest.
  fs::remove_all(settings.dossier / "extrait");
  maj->verifier();
  EXPECT_EQ(maj->installer(dir / "journaux"), (json{{"dmg", settings.storage + "maj/Q.dmg"}}));
  EXPECT_EQ(launches, 0);

  writable = true;
  world.lancer = [](const fs::path&, const fs::path&, const fs::path&, pid_t) {
    // The answer carries only the system's text for EACCES, "Permission denied", and not the
    // "installer.sh" given here.
    throw std::system_error(EACCES, std::generic_category(), "installer.sh");
  };
  auto failing = make();
  failing->verifier();
  EXPECT_EQ(failing->installer(dir / "journaux"),
            (json{{"error", "Installation impossible (Permission denied). Réessaie ou télécharge l’image disque."}}));
  EXPECT_NO_THROW(rbbatch::BatchLock(dir / "journaux"));  // both locks given back
  EXPECT_EQ(quits, 0);
}

TEST_F(UpdaterFixture, RealLaunchWritesTheScriptAndFailsOnAReadOnlyFolder) {
  // An empty hook selects the real launcher, which writes the script to disk and starts it.
  world.lancer = {};
  publish("2.1");
  auto maj = make();
  const json checked = maj->verifier();
  ASSERT_EQ(checked["statut"], "prete") << checked;
  // Root can write whatever the permission bits say, so the failure could not be provoked.
  if (::geteuid() != 0) {
    fs::permissions(settings.dossier, fs::perms::owner_write, fs::perm_options::remove);
    const json answer = maj->installer(dir / "journaux");
    // Restored before the answer is checked, since the second installation below has to write in
    // this folder.
    fs::permissions(settings.dossier, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(answer["error"].get<std::string>().rfind("Installation impossible (", 0), 0u) << answer;
    EXPECT_NO_THROW(rbbatch::BatchLock(dir / "journaux"));
  }
  // The script starts and waits for this very process, which does not end: it gives up.
  // A script that waits past its one pause is stopped by the `sleep` put first on PATH.
  testing_support::ScopedEnv waits("QUILLMARSH_INSTALL_WAITS", "1");
  testing_support::ScopedEnv pause("QUILLMARSH_INSTALL_PAUSE", "0.05");
  maj_testing::pause_guard(dir / "outils", 1, true);
  // The existing PATH is kept behind the guard so that the script still finds its other commands.
  // The fallback matters because appending a null pointer to a string is undefined.
  const std::string path = (dir / "outils").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  testing_support::ScopedEnv env_path("PATH", path.c_str());
  ASSERT_EQ(maj->installer(dir / "journaux"), (json{{"redemarrage", true}}));
  EXPECT_EQ(testing_support::read_file(settings.dossier / "installer.sh"), std::string(SCRIPT));
  const std::string log = finished_log(settings.dossier / "installation.log");
  EXPECT_NE(log.find("rien n'est fait"), std::string::npos) << log;
  EXPECT_EQ(log.find("pause de trop"), std::string::npos) << log;
  // The quit follows the launch, not the script's outcome: it comes even though the script gave
  // up.
  EXPECT_TRUE(eventually([&] { return quits == 1; }));
}

TEST_F(UpdaterFixture, TwoChecksAtOnceDoNotWait) {
  publish("2.0.0");
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  bool inside = false;
  world.lire = [&](const std::string&) {
    std::unique_lock lock(m);
    inside = true;
    cv.notify_all();
    // Waiting releases the mutex, which lets the test thread see `inside` and later set `release`.
    // The predicate also covers a notification sent before the wait began.
    cv.wait(lock, [&] { return release; });
    return manifest_body;
  };
  auto maj = make();
  std::thread first([&] { maj->verifier(); });
  {
    std::unique_lock lock(m);
    // Ensures that the first check is really inside the reader, so that the second one below
    // overlaps it.
    cv.wait(lock, [&] { return inside; });
  }
  // Must return while the first check is blocked. If it waited for that check the test would hang,
  // as `release` is set only afterwards.
  EXPECT_EQ(maj->verifier(), (json{{"statut", "recherche"}, {"version", "2.0.0"}}));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // Joined before the state is read, and before the mutex, condition and flags that the reader
  // holds by reference go out of scope.
  first.join();
  EXPECT_EQ(maj->public_state()["statut"], "a_jour");
}

}  // namespace
}  // namespace tessera::maj
