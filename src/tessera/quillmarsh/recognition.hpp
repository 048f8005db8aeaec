// recognition (finding a track on the cloud service): the catalogue id of an artist and a
// title (a found id kept for good, a miss for a week), the record of a newly scanned track
// (the service's facts and the DJ's playlists that hold tracks DJs played before it), the
// tracks played after a track named by artist and title, and `classer`, the one filing
// decision that blends local playlist proposals with the service's.
// Callers: the intake of new tracks (nouveau, classer), the rekordbox web API (classer's
// sure flag), the set studio (suite_par_titre).
// Thread-safety: any thread; no state and no lock of its own (the answer cache guards
// itself). classer works on copies of its arguments only.
// Throws: compte::CompteErreur (HorsLigne included) from the service; classer never throws.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tessera/quillmarsh/quillmarsh.hpp"
#include "tessera/rekordbox/playlists.hpp"

namespace tessera::quillmarsh {

using ordered_json = nlohmann::ordered_json;

inline constexpr std::string_view kNotRecognisedMessage = "Quillmarsh n'a pas pu reconnaître ce morceau.";

// "apparier:" and the JSON pair [artist, title], each stripped and case-folded, written with
// ", " and non-ASCII as itself.
std::string recognition_key(const std::string& artiste, const std::string& titre);

// The catalogue id of the track, or none. A found id is served from the cache however old;
// a miss is served for DUREE_NON_RECONNU. Errors of the service pass, nothing stored.
std::optional<std::int64_t> reconnaitre(compte::Compte& compte, const std::string& artiste, const std::string& titre,
                                        const std::optional<std::filesystem::path>& fichier = std::nullopt,
                                        const World& world = {});
// The same straight from the service's matching (one line, title split into base and
// version label, each text cut to 1000 code points). Throws CompteErreur with the
// service's "erreur", else kNotRecognisedMessage, for an answer without a true "ok".
std::optional<std::int64_t> reconnaitre_raw(compte::Compte& compte, const std::string& artiste,
                                            const std::string& titre);

// The record of a newly scanned track: {"reconnu": false}, or {"reconnu": true, "id",
// "lien", "style", "djs", "bpm", "cle", "energie", "cover", "playlists"}, "playlists"
// being the playlists of `targets` that hold a local copy of a track DJs played before
// this one, most tracks first ({"playlist_id", "name", "morceaux", "sets", "exemple"}).
ordered_json nouveau(compte::Compte& compte, const std::string& artiste, const std::string& titre,
                     const playlists::MembershipMap& memberships, const std::set<std::string>& targets,
                     const std::map<std::string, std::string>& noms,
                     const std::optional<std::filesystem::path>& fichier = std::nullopt, const World& world = {});

// The unmarked lines of the tracks played after the named track; [] when it is not found.
ordered_json suite_par_titre(compte::Compte& compte, const std::string& artiste, const std::string& titre,
                             const World& world = {});

// The filing blend's thresholds: the lowest sure score and the lead over the second.
struct Thresholds {
  double seuil = SEUIL_SUR;
  double avance = AVANCE_SURE;
};

struct Ranking {
  std::vector<ordered_json> propositions;  // best first, each with "qm_morceaux", "qm_sets", "qm_exemple", "score"
  bool sure = false;
};

// Ranks the local proposals (each with "playlist_id" and "share") together with the
// service's playlists of the new-track record (null or an array), each scored
// POIDS_LOCAL x share + POIDS_QM x the service's part, rounded to three decimals on the
// exact value, and says whether the first one is sure.
Ranking classer(const std::vector<ordered_json>& locales, const ordered_json& qm_playlists,
                const Thresholds& seuils = {});

}  // namespace tessera::quillmarsh
