// quillmarsh (cloud service client, groundwork): the client's settings, the split of a
// track title into its base title and version label, and the answer cache that keeps the
// service's answers beside the collection file, serving them while young and falling back
// to old ones when the service fails.
// Callers: the cloud features of this folder, the catalogue files (separer_titre, oublier),
// the routes of /api/quillmarsh.
// Thread-safety: any thread. One process-wide lock guards every access to the cache; it is
// never held while the service is asked. Every access opens and closes its own connection.
// Throws: the cache never throws; memo raises only what its calcul raises.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/fsutil.hpp"

namespace tessera::compte {
class Compte;
}

namespace tessera::quillmarsh {

using json = nlohmann::json;

// Collection lines sent in one matching request.
inline constexpr int LOT = 5000;
// One hour; the lifetimes below are in seconds.
inline constexpr double H = 3600;
inline constexpr double DUREE_A_ACHETER = 24 * H;
inline constexpr double DUREE_DECOUVRIR = 60;
inline constexpr double DUREE_APRES = 168 * H;
inline constexpr double DUREE_MORCEAU = 168 * H;
inline constexpr double DUREE_MIX = 24 * H;
inline constexpr double DUREE_DJ = 6 * H;
inline constexpr double DUREE_RECHERCHE = H;
inline constexpr double DUREE_NON_RECONNU = 168 * H;
// Most rows kept in the answer cache.
inline constexpr int MAX_CACHE = 20000;
// Weights and thresholds of the filing blend.
inline constexpr double POIDS_LOCAL = 0.55;
inline constexpr double POIDS_QM = 0.45;
inline constexpr double SEUIL_SUR = 0.45;
inline constexpr double AVANCE_SURE = 1.5;
// Most pairs of consecutive tracks of one list that are looked up.
inline constexpr int MAX_PAIRES = 40;

// A version label in brackets at the end of a title (letters compared without case).
inline constexpr std::string_view REMIX_PATTERN =
    R"(^(.*?)\s*[(\[]([^()\[\]]*(?:remix|mix|edit|rework|bootleg|version|dub|vip|refix|flip|rmx)[^()\[\]]*)[)\]]\s*$)";

// The file of the last collection upload: the application-support folder /
// "quillmarsh-collection.json". Computed from the environment at each call.
std::filesystem::path FICHIER();
// The product's web site (QUILLMARSH_SITE, else the built-in address), no closing "/".
std::string SITE();

// (base title, version label); a missing title counts as empty. Never throws.
std::pair<std::string, std::string> separer_titre(const std::optional<std::string>& titre);

// The seams of the cloud client: the clock of the cache and of the records (seconds since
// the epoch by the wall clock unless a test sets it), and the file operations that replace
// the collection file (the system's unless a test sets them).
struct World {
  std::function<double()> horloge;
  base::fsutil::FileOps* file_ops = nullptr;
};
// The world's time: horloge(), else the wall clock.
double maintenant(const World& world);

// "quillmarsh-cache.sqlite" in the folder of `fichier`.
std::filesystem::path cache_db(const std::filesystem::path& fichier);

// The stored (time, value) of `cle`; none when nothing usable is stored.
std::optional<std::pair<double, json>> cached_answer(const std::string& cle, const std::filesystem::path& fichier);
// The stored value while younger than `duree` (none: any age); none stands for "nothing
// usable", a stored null comes back as a null value.
std::optional<json> read_cache(const std::string& cle, std::optional<double> duree,
                               const std::filesystem::path& fichier, const World& world = {});
// Stores `valeur` under `cle` and trims the cache to MAX_CACHE rows, in one transaction;
// on any failure the cache stays as it was. Never throws.
void write_cache(const std::string& cle, const json& valeur, const std::filesystem::path& fichier,
                 const World& world = {}) noexcept;

// The service's answer for `cle`, from the cache while younger than `duree`, else from
// `calcul` (stored unless null). A CompteErreur of `calcul` is answered with any stored
// answer, however old, unless nothing is stored or its text speaks of the sign-in
// ("Session", "Connecte"); every other error passes unchanged.
json memo(const std::string& cle, std::optional<double> duree, const std::function<json()>& calcul,
          const std::optional<std::filesystem::path>& fichier = std::nullopt, const World& world = {});

// Drops the stored answers whose key starts with `prefixe` (SQLite LIKE rules: ASCII
// letters without case). Never throws.
void oublier(const std::string& prefixe, const std::optional<std::filesystem::path>& fichier = std::nullopt) noexcept;

// The account identity per-account keys carry: the state's "email", else "".
std::string account_identity(const compte::Compte* compte);

}  // namespace tessera::quillmarsh
