// rangement (filing into playlists), the reliability side: how often the filing proposal
// is right on the user's own library. A reproducible sample of filed tracks is predicted
// as if each were unsorted (metadata and sound rankings), in worker processes started
// fresh or in the calling thread; the cases are summarised (hit rates, per playlist),
// the metadata share is learned, the thresholds of a sure proposal are calibrated, and
// the summary is stored in rangement-fiabilite.json with the key of the library state.
// Callers: the filing routes (the measurement task), the rekordbox web API and the intake
// (seuils, part_infos). The worker executables call serve_worker.
// Thread-safety: everything but mesurer is a pure function or reads the stored file
// (replaced whole by a rename, so readers see the old or the new one). mesurer runs on
// one thread (the task's) and owns the worker processes it starts: it kills and reaps
// each before it returns or throws.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tessera/core/tache.hpp"
#include "tessera/filing/rangement_classement.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::anlz {
class SoundIndex;
}

namespace tessera::rangement {

inline constexpr std::size_t ECHANTILLON = 300;  // tracks per measure
inline constexpr std::size_t PAR_LOT = 10;       // tracks per chunk handed to one worker call
inline constexpr double SEUIL_DEFAUT = 0.45;
inline constexpr double AVANCE_DEFAUT = 1.5;
inline constexpr double PRECISION_VOULUE = 0.9;
inline constexpr std::size_t MIN_SURE_CASES = 15;  // sure cases a candidate pair needs
inline constexpr std::int64_t MIN_PLAYLIST = 5;  // cases a playlist needs to be listed

// The 27 candidate (threshold, lead) pairs: each lead of 1.5, 2.0, 2.5, each threshold
// 0.35 to 0.75 by 0.05.
const std::vector<std::pair<double, double>>& CANDIDATS();

// APP_SUPPORT_DIR / "rangement-fiabilite.json".
std::filesystem::path FIABILITE_FILE();

// ---------------------------------------------------------------------------
// Sample, key, prediction

// The ids of the tracks filed in a target, sorted as text, shuffled as CPython's random
// seeded with their count shuffles them; the first `taille`.
std::vector<std::string> echantillon(const rekordbox::Library& library, const std::set<std::string>& targets,
                                     std::size_t taille = ECHANTILLON);

// 16 lowercase hexadecimal digits of the SHA-1 of the JSON text [signature, sorted
// targets] (", " between items; a missing signature is null).
std::string cle(const std::optional<rekordbox::Signature>& signature, const std::set<std::string>& targets);

// What a prediction reads: the library (tracks and memberships are enough), the targets
// and the sound index, when there is one.
struct Context {
  const rekordbox::Library* library = nullptr;
  std::set<std::string> targets;
  const anlz::SoundIndex* index = nullptr;
};

// One case per id, in the order given. Throws std::out_of_range for an id the library
// does not hold.
std::vector<SampledTrack> predire(const Context& context, const std::vector<std::string>& track_ids);

// ---------------------------------------------------------------------------
// Summary, calibration, stored measure

struct Calibration {
  double seuil = 0.8;
  double avance = 2.5;
  std::optional<double> precision;  // on the sure cases, 3 decimals; none when no pair qualified
  double part_sure = 0.0;           // share of all cases that are sure, 3 decimals
  bool operator==(const Calibration&) const = default;
};

// The pair of CANDIDATS covering the most sure cases (at least MIN_SURE_CASES) whose first
// metadata choice is right at least PRECISION_VOULUE of the time; ties to the earlier
// pair. Without one: 0.8, 2.5, none, 0.0.
Calibration calibrer(const std::vector<SampledTrack>& cas);

// The summary object (15 members, see the stored file) of the cases measured on
// `library`; sets each case's `top`.
nlohmann::ordered_json resumer(std::vector<SampledTrack>& cas, const rekordbox::Library& library, double duree = 0.0,
                               int workers = 1);

// The stored object, or an empty object for a missing, unreadable or damaged file.
nlohmann::ordered_json lire_fiabilite(const std::optional<std::filesystem::path>& fichier = std::nullopt);
// Stores `resultat` with "cle" = `library_key` appended, replacing the file atomically; a
// previous file that cannot be read as an object is renamed aside (".abime-<seconds>")
// and logged first. Throws on write failure.
void ecrire_fiabilite(const nlohmann::ordered_json& resultat, const std::string& library_key,
                      const std::optional<std::filesystem::path>& fichier = std::nullopt);
// The stored (seuil, avance) when both are numbers, else (SEUIL_DEFAUT, AVANCE_DEFAUT).
std::pair<double, double> seuils(const std::optional<std::filesystem::path>& fichier = std::nullopt);
// The stored part_infos when it is a number within PARTS' bounds, else PART_INFOS_DEFAUT.
double part_infos(const std::optional<std::filesystem::path>& fichier = std::nullopt);

// ---------------------------------------------------------------------------
// The measure and its worker processes

// The worker side's kind on the command line ("--worker fiabilite") and the descriptor
// on which a worker child finds its channel to the measure.
inline constexpr const char* kWorkerKind = "fiabilite";
inline constexpr int kWorkerChannelFd = 3;

// How the measure starts its workers and how long it waits for them.
struct World {
  // The command line of one worker child; it talks on kWorkerChannelFd. Empty: the
  // default (worker_command()).
  std::vector<std::string> worker_argv{};
  // Longest wait for a worker's start-up (its copy of the library loaded) and for the
  // answer to one chunk; a worker past it is killed and its chunk counted failed.
  std::chrono::milliseconds start_timeout{std::chrono::seconds(120)};
  std::chrono::milliseconds chunk_timeout{std::chrono::seconds(120)};
  // The clock those waits run on; empty: the steady clock. Called from the pool's threads.
  // The fault tests give one that stands still until they let a wait run out, so that a
  // busy machine's slowness never passes for a hung worker.
  std::function<std::chrono::steady_clock::time_point()> now{};
  // Whether the predicting threads and workers move to background priority. Always, in
  // the application; the benchmark turns it off to see the pool's own scaling on a
  // machine whose other work would starve idle-priority processes.
  bool background = true;
};

// The default worker command line: "quillmarsh-worker" beside the running executable when
// it exists (a small program that loads no window kit), else the running executable
// itself; followed by "--worker" and kWorkerKind.
std::vector<std::string> worker_command();

// Runs one measure of `taille` sampled tracks and returns resumer's summary. With
// workers > 1 the chunks of PAR_LOT go to up to `workers` fresh worker processes; a
// worker that crashes, hangs past the chunk timeout or cannot be replaced has its chunk
// counted failed (left out of the cases, logged) and the others go on; when no worker can
// be started at all the whole sample is predicted in the calling thread and the summary
// says 1 process. With a task: total = sample size, step "morceaux mis de côté un à un",
// advanced per chunk; its cancellation (Annulee) kills the workers and propagates. A
// worker's own failure to predict is rethrown as std::runtime_error with its message.
nlohmann::ordered_json mesurer(const rekordbox::Library& library, const std::set<std::string>& targets,
                               const anlz::SoundIndex* index, tache::Tache* tache = nullptr, int workers = 1,
                               std::size_t taille = ECHANTILLON, const World& world = {});

// The worker side: reads its copy of the library on `fd`, lowers its priority, then
// answers chunks until the channel closes. Returns the process exit status (0 at a clean
// end). `before_chunk`, when given, is called with each chunk's ids first (fault tests).
int serve_worker(int fd, const std::function<void(const std::vector<std::string>&)>& before_chunk = {});

}  // namespace tessera::rangement
