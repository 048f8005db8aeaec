// pages (browsing the cloud service): the signed-in account's discovery feed (served from
// the cache for a minute, refreshed on demand, the last stored feed when the service
// fails), the pages of a track (with its purchase links), a mix and a DJ, the DJ search,
// and the DJs the account follows.
// Callers: the routes of /api/quillmarsh.
// Thread-safety: any thread; no state and no lock of its own (the answer cache guards
// itself; the account's lock is held only while a token is obtained).
// Throws: compte::CompteErreur (HorsLigne included) with the message the page shows.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tessera/quillmarsh/quillmarsh.hpp"

namespace tessera::quillmarsh {

using ordered_json = nlohmann::ordered_json;

inline constexpr std::string_view kNotFoundMessage = "Introuvable sur Quillmarsh.";
inline constexpr std::string_view kNewReleasesUnavailableMessage =
    "Quillmarsh ne peut pas actualiser tes nouveautés pour le moment.";

// {"sorties", "suivis_mixes", "mixes_styles", "n_suivis", "styles", "actualise_le",
// "hors_ligne"}. A feed stored less than DUREE_DECOUVRIR ago is served unless
// `actualiser`; a failing service gives the stored feed with "hors_ligne" true, except for
// a 401/403 or a sign-in error, which always reach the caller. An account without an
// e-mail is never cached.
ordered_json decouvrir(compte::Compte& compte, const std::optional<std::filesystem::path>& fichier = std::nullopt,
                       bool actualiser = false, const World& world = {});

// Procedure `nom` with `corps` through the cache under `cle` for `duree` seconds; an empty
// or false answer throws CompteErreur(kNotFoundMessage).
json rpc_cache(compte::Compte& compte, const std::string& cle, double duree, const std::string& nom,
               const ordered_json& corps, const std::optional<std::filesystem::path>& fichier = std::nullopt,
               const World& world = {});

// The track's record followed by "achat": its purchase links, {} when they cannot be had.
ordered_json fiche_morceau(compte::Compte& compte, std::int64_t tid,
                           const std::optional<std::filesystem::path>& fichier = std::nullopt, const World& world = {});
json fiche_mix(compte::Compte& compte, std::int64_t mid, const std::optional<std::filesystem::path>& fichier = std::nullopt,
               const World& world = {});
json fiche_dj(compte::Compte& compte, std::int64_t did, const std::optional<std::filesystem::path>& fichier = std::nullopt,
              const World& world = {});

// The DJs ("kind" "artist") whose name matches `q` (cleaned; under 2 characters nothing is
// asked and the list is empty).
ordered_json chercher_dj(compte::Compte& compte, const std::string& q,
                         const std::optional<std::filesystem::path>& fichier = std::nullopt, const World& world = {});

// The DJs the account follows, always asked; [] for an empty answer.
json suivis(compte::Compte& compte);
// Follows (`oui`) or stops following DJ `did` (a follow that exists already is success),
// drops the account's stored feed, and returns the follows after the change.
json suivre(compte::Compte& compte, std::int64_t did, bool oui,
            const std::optional<std::filesystem::path>& fichier = std::nullopt);

}  // namespace tessera::quillmarsh
