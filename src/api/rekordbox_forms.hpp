// The JSON forms of the collection's records as the rekordbox routes give them: a track
// (the start of a row of the filing, events and pruning pages) and a playlist's profile,
// as the filing judge is told about it.
// Callers: the filing rows (rekordbox_api_routes.cpp), the events and pruning routes, the
// opinion on a track (rekordbox_api_opinion.cpp). Thread-safety: pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "tessera/rekordbox/rekordbox.hpp"

namespace api::rekordbox_forms {

// {"id", "title", "artist", "genre", "bpm" (always a real), "energy", "year", "key"}.
nlohmann::ordered_json track_json(const tessera::playlists::Track& track);

// {"id", "nom", "dossier", "morceaux", "bpm_median", "energie_mediane", "annee_mediane",
// "styles_principaux"}: a median without a value is null, the genres an array of texts.
nlohmann::ordered_json profile_json(const tessera::rekordbox::PlaylistProfile& profile);

}  // namespace api::rekordbox_forms
