// The route group "pruning" (URL prefix /api/pruning): the overview of the DJ's sorting
// playlists with their profiles and candidate counts, the detail of one with its
// candidates, and the move of chosen candidates into an archive playlist in one write batch.
// The scope: the filing target playlists less the event playlists and less every playlist
// whose own name holds "archive". Nothing is kept between requests.
// Thread-safety: no state; the collection is immutable and shared.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "api/insights_support.hpp"
#include "http/web.hpp"
#include "tessera/insights/pruning.hpp"

namespace api {

inline constexpr std::string_view ARCHIVE_WORD = "archive";
inline constexpr std::string_view kNotSorting = "Ce n'est pas une playlist de rangement.";
inline constexpr std::string_view kInvalidMove =
    "Déplacement invalide : playlist, archive ou morceau qui ne correspondent plus à Rekordbox. Rechargez la liste.";

// The JSON forms of a profile and a candidate, as the routes answer them.
nlohmann::ordered_json profile_json(const tessera::pruning::Profile& profile);
nlohmann::ordered_json candidate_json(const tessera::pruning::Candidate& candidate);

// GET "" (overview), GET /<playlist_id> (detail), POST /apply (apply).
web::RouteGroup pruning_bp(insights::World world = {});

}  // namespace api
