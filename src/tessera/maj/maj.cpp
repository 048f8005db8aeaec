/*
 * Runs the update cycle: fetch the manifest, compare versions, download and prepare the package,
 * then launch its installation on request. check_steps publishes its progress through poser, and
 * readers copy the latest state under state_lock_, which is not held during a download. Checks
 * take check_lock_ and installs take installation_, both by try-lock, so a second caller gets an
 * answer instead of waiting. An install needs a finished check: both prepared_ and the state
 * "prete".
 */
#include "tessera/maj/maj.hpp"

#include <nlohmann/json.hpp>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/fsutil.hpp"
#include "base/https_exchange.hpp"
#include "base/logging.hpp"
#include "tessera/maj/paquet.hpp"
#include "tessera/rbwrite/rbbatch.hpp"

namespace tessera::maj {
namespace {

using json = nlohmann::json;

constexpr double kManifestTimeout = 20;
inline constexpr std::string_view kUnreachableMessage = "Impossible de joindre le serveur de mises à jour.";

double wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string https_get(const std::string& url, const std::filesystem::path& ca_file) {
  if (ca_file.empty()) throw MajIoError("client HTTP indisponible");
  // A manifest is a few hundred bytes; anything past a block is not one.
  base::https::Exchange exchange(base::https::Trust::kOnlyCaFile, ca_file.string(), kBlock);
  if (!exchange.valid()) throw MajIoError("client HTTP indisponible");
  CURL* h = exchange.handle();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kManifestTimeout));
  // Below 1 byte per second for 20 seconds the transfer is given up; this limits a stall, not the
  // total time.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(kManifestTimeout));
  const CURLcode rc = exchange.perform();
  if (!exchange.refused_redirect().empty()) {
    throw MajIoError("manifeste : redirection refusée vers " + exchange.refused_redirect());
  }
  if (rc != CURLE_OK) throw MajIoError(std::string("manifeste : ") + curl_easy_strerror(rc));
  return std::move(exchange.body());
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Reads version and taille without a test: lire_manifeste has already refused a manifest lacking
// either, and operator[] on a const object requires the key to exist.
json new_version_of(const json& m) {
  return json{{"version", m["version"]},
              {"notes", m.contains("notes") && !m["notes"].is_null() ? member_text(m, "notes") : std::string()},
              {"taille", m["taille"]}};
}

}  // namespace

Maj::Maj(MajSettings settings, World world) : settings_(std::move(settings)), world_(std::move(world)) {
  // The empty hooks are filled before their first use below, where world_.app() fixes app_ and
  // version_ for the object's life. The default hooks that need the CA path copy it instead of
  // capturing this.
  if (!world_.app) world_.app = [] { return app_en_cours(); };
  if (!world_.lire) world_.lire = [ca = settings_.ca_file](const std::string& url) { return https_get(url, ca); };
  if (!world_.quitter) world_.quitter = [] { std::_Exit(0); };
  if (!world_.telecharger) {
    world_.telecharger = [ca = settings_.ca_file](const std::string& url, const std::filesystem::path& cible,
                                                  std::int64_t taille) { telecharger(url, cible, taille, ca); };
  }
  if (!world_.horloge) world_.horloge = wall_clock;
  if (!world_.pid) world_.pid = [] { return ::getpid(); };
  if (!world_.inscriptible) world_.inscriptible = [](const std::filesystem::path& app) { return inscriptible(app); };
  if (!world_.lancer) {
    world_.lancer = [](const std::filesystem::path& cible, const std::filesystem::path& nouvelle,
                       const std::filesystem::path& dossier,
                       pid_t pid) { lancer_remplacement(cible, nouvelle, dossier, pid, true); };
  }
  app_ = world_.app();
  if (app_) version_ = infos(*app_).version.value_or(std::string());
  etat_ = std::make_shared<const json>(json{{"statut", app_ ? "a_jour" : "indisponible"}});
}

// Defined here, where BatchLock is a complete type; the header just declares it, and unique_ptr
// needs the full type to delete it.
Maj::~Maj() = default;

void Maj::poser(json etat) {
  auto next = std::make_shared<const json>(std::move(etat));
  std::lock_guard guard(state_lock_);
  etat_ = std::move(next);
}

json Maj::etat() const {
  std::lock_guard guard(state_lock_);
  return *etat_;
}

json Maj::public_state() const {
  json out = etat();
  out["version"] = version_.empty() ? std::string("développement") : version_;
  return out;
}

void Maj::check_steps() {
  poser(json{{"statut", "recherche"}});
  const json m = lire_manifeste(world_.lire(settings_.manifeste_url), settings_);
  const auto now = [&] { return static_cast<std::int64_t>(std::floor(world_.horloge())); };
  // An unknown local version counts as 0, so a published version 1.0 is newer.
  if (!plus_recente(member_text(m, "version"), version_.empty() ? std::string("0") : version_)) {
    poser(json{{"statut", "a_jour"}, {"verifie_le", now()}});
    return;
  }
  const std::string minimum = m.contains("macos_min") ? member_text(m, "macos_min") : std::string("0");
  if (!macos_compatible(minimum)) {
    poser(json{{"statut", "a_jour"},
               {"verifie_le", now()},
               {"incompatible",
                "La version " + member_text(m, "version") + " demande macOS " + minimum + " ou plus récent."}});
    return;
  }
  const json nouvelle = new_version_of(m);
  poser(json{{"statut", "telechargement"}, {"nouvelle", nouvelle}});
  // version_tuple has limited this text to digits and dots, so it cannot add a folder separator to
  // the path.
  const std::filesystem::path zip = settings_.dossier / ("Quillmarsh-" + member_text(m, "version") + ".zip");
  world_.telecharger(member_text(m, "url"), zip, m["taille"].get<std::int64_t>());
  const std::filesystem::path prepared = preparer(announced_package(m), zip, settings_.dossier, settings_.bundle_id);
  {
    // prepared_ is set before "prete" is posted: installer wants both, and a call in between still
    // reads "telechargement" and answers that nothing is ready.
    std::lock_guard guard(state_lock_);
    prepared_ = prepared;
  }
  std::error_code ignored;
  std::filesystem::remove(zip, ignored);
  poser(json{{"statut", "prete"},
             {"nouvelle", nouvelle},
             {"inscriptible", world_.inscriptible(*app_)},
             {"dmg", m.contains("dmg") ? m["dmg"] : json(nullptr)}});
}

json Maj::verifier() {
  if (!app_) return public_state();
  // Held for the whole check, download included; a caller that finds it taken returns the state
  // the running check last posted.
  std::unique_lock lock(check_lock_, std::try_to_lock);
  if (!lock.owns_lock()) return public_state();
  bool ready = false;
  {
    std::lock_guard guard(state_lock_);
    // A prepared folder still on disk ends the call without a new check; if it has been deleted,
    // the check runs again from the manifest.
    ready = prepared_ && base::fsutil::is_folder(*prepared_);
  }
  if (ready) return public_state();
  // Expected failures end as an "erreur" state. Other exceptions leave this method, and the
  // background threads catch and log them, since one escaping a thread would end the process.
  try {
    check_steps();
  } catch (const MajRefusee& e) {
    poser(json{{"statut", "erreur"}, {"erreur", e.what()}});
  } catch (const MajIoError&) {
    poser(json{{"statut", "erreur"}, {"erreur", kUnreachableMessage}});
  } catch (const std::system_error&) {  // files and folders, filesystem_error included
    poser(json{{"statut", "erreur"}, {"erreur", kUnreachableMessage}});
  } catch (const json::exception&) {
    poser(json{{"statut", "erreur"}, {"erreur", "Manifeste illisible."}});
  }
  return public_state();
}

json Maj::verifier_en_fond() {
  json answer = public_state();
  if (app_) answer["statut"] = "recherche";
  std::thread([self = shared_from_this()] {
    name_thread("maj");
    try {
      self->verifier();
    } catch (const std::exception& e) {
      base::logging::get("tessera.maj")->error("vérification des mises à jour : {}", e.what());
    }
  }).detach();
  return answer;
}

void Maj::surveiller() {
  if (!app_) return;
  // The loop has no exit and holds a shared pointer, so the object lives until the process ends.
  // The pause follows the check, so two starts are 6 hours (21600 s) plus the check's duration
  // apart.
  std::thread([self = shared_from_this()] {
    name_thread("maj");
    for (;;) {
      try {
        self->verifier();
      } catch (const std::exception& e) {
        // The loop goes on: the next check starts over from the manifest.
        base::logging::get("tessera.maj")->error("vérification des mises à jour : {}", e.what());
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(VERIFIER_TOUTES_LES));
    }
  }).detach();
}

void Maj::set_quitter(std::function<void()> quitter) {
  std::lock_guard guard(state_lock_);
  world_.quitter = std::move(quitter);
}

json Maj::installer(const std::filesystem::path& chosen_folder) {
  std::optional<std::filesystem::path> prepared;
  json etat;
  {
    std::lock_guard guard(state_lock_);
    prepared = prepared_;
    etat = *etat_;
  }
  if (etat.value("statut", "") != "prete" || !prepared) return json{{"error", "Aucune mise à jour prête."}};
  // When the application folder is not writable nothing is launched; the caller gets an address
  // instead, the manifest's disk image or else the download page.
  if (!world_.inscriptible(*app_)) {
    const json dmg = etat.value("dmg", json(nullptr));
    if (dmg.is_string() && !dmg.get<std::string>().empty()) return json{{"dmg", dmg}};
    return json{{"dmg", settings_.download_page}};
  }
  std::unique_lock install(installation_, std::try_to_lock);
  // A call during or after a launch answers that a restart is coming, without launching a second
  // time.
  if (!install.owns_lock() || installation_launched_) return json{{"redemarrage", true}};
  try {
    // Kept in a member, not a local: after a launch nothing here releases it, so it stays held
    // while the process waits to quit. A launch that fails with a system_error resets it below.
    batch_lock_ = prendre_verrou_lots(chosen_folder.empty() ? dossier_journaux() : chosen_folder);
    if (!batch_lock_) {
      return json{{"attente", true}, {"message", "Une écriture dans rekordbox est en cours : la mise à jour suivra."}};
    }
    world_.lancer(*app_, *prepared, settings_.dossier, world_.pid());
  } catch (const std::system_error& e) {
    batch_lock_.reset();
    const std::string reason = e.code().message().empty() ? std::string("OSError") : e.code().message();
    return json{{"error", "Installation impossible (" + reason + "). Réessaie ou télécharge l’image disque."}};
  }
  installation_launched_ = true;
  std::function<void()> quitter;
  {
    std::lock_guard guard(state_lock_);
    quitter = world_.quitter;
  }
  // Captures copies, not this, and sleeps first so that installer can return its answer before the
  // quit hook runs.
  std::thread([quitter, delay = world_.quit_delay] {
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    quitter();
  }).detach();
  return json{{"redemarrage", true}};
}

std::shared_ptr<Maj> MAJ() {
  // make_shared is required: shared_from_this throws on an object that no shared_ptr owns.
  static const std::shared_ptr<Maj> instance = std::make_shared<Maj>();
  return instance;
}

}  // namespace tessera::maj
