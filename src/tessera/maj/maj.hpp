// maj (updater): keeps the program up to date. A check reads the signed manifest; when
// it offers a newer version that runs here, the check downloads, verifies and unpacks it
// at once, so the version is ready when the user asks to install. An install takes the
// rekordbox batch lock, starts the installer script and calls the quit hook half a
// second later. Outside an installed application folder the state is "indisponible"
// for good and nothing runs.
// Callers: the account routes (public, verifier_en_fond, installer); the desktop shell
// in the public edition (set_quitter, surveiller).
// Thread-safety: any thread. One check at a time (others return the current state at
// once); one installation per process; the state is replaced whole and read without
// waiting on a check.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tessera/maj/manifeste.hpp"

namespace tessera::rbbatch {
class BatchLock;
}

namespace tessera::maj {

// The seams of the updater; every empty member takes the running program's.
struct World {
  std::function<std::optional<std::filesystem::path>()> app;  // app_en_cours()
  std::function<std::string(const std::string& url)> lire;    // HTTPS GET, 20 s, the cloud's CA only
  std::function<void()> quitter;                              // ends the process at once, status 0
  // The package download (telecharger with the settings' CA file).
  std::function<void(const std::string& url, const std::filesystem::path& cible, std::int64_t taille)> telecharger;
  std::function<double()> horloge;                                 // wall clock, seconds since the epoch
  std::function<pid_t()> pid;                                      // getpid
  std::function<bool(const std::filesystem::path&)> inscriptible;  // paquet::inscriptible
  // Starts the installer (lancer_remplacement with reopening).
  std::function<void(const std::filesystem::path& cible, const std::filesystem::path& nouvelle,
                     const std::filesystem::path& dossier, pid_t pid)>
      lancer;
  double quit_delay = 0.5;  // seconds before the quit hook
};

// Made through std::make_shared: background threads keep the object alive.
class Maj : public std::enable_shared_from_this<Maj> {
 public:
  explicit Maj(MajSettings settings = maj_settings(), World world = {});
  ~Maj();
  Maj(const Maj&) = delete;
  Maj& operator=(const Maj&) = delete;

  // The state with "version" (the running version, or "développement"). Never fails.
  nlohmann::json public_state() const;
  // One check in the calling thread; returns public_state() at its end.
  nlohmann::json verifier();
  // Starts a check on a background thread; answers at once ("recherche" when the
  // application folder is known, the stored state unchanged).
  nlohmann::json verifier_en_fond();
  // Checks now and every VERIFIER_TOUTES_LES seconds on a background thread.
  void surveiller();
  // Installs the prepared version: {"error"}, {"dmg"}, {"redemarrage": true} or
  // {"attente", "message"}. `dossier_journaux` empty: the write engine's journal folder.
  nlohmann::json installer(const std::filesystem::path& dossier_journaux = {});
  // Replaces the quit hook (the desktop shell's, before surveiller).
  void set_quitter(std::function<void()> quitter);

  const std::optional<std::filesystem::path>& app() const { return app_; }
  const std::string& version() const { return version_; }

 private:
  void poser(nlohmann::json etat);
  nlohmann::json etat() const;
  void check_steps();

  MajSettings settings_;
  World world_;
  std::optional<std::filesystem::path> app_;
  std::string version_;
  std::mutex check_lock_;
  std::mutex installation_;
  bool installation_launched_ = false;  // guarded by installation_
  std::unique_ptr<rbbatch::BatchLock> batch_lock_;
  mutable std::mutex state_lock_;  // guards etat_, prepared_ and the quit hook for a swap only
  std::shared_ptr<const nlohmann::json> etat_;
  std::optional<std::filesystem::path> prepared_;
};

// The process's one updater, made with the running program's settings at its first use.
std::shared_ptr<Maj> MAJ();

}  // namespace tessera::maj
