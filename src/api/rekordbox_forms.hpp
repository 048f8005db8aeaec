// The JSON form of a collection track as the rekordbox routes give it: the start of a row
// of the filing, events and pruning pages. (A playlist's profile as the filing judge is
// told about it is the model's input form: services/filing_opinion.hpp.)
// Callers: the filing rows (rekordbox_api_routes.cpp), the events and pruning routes.
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "tessera/rekordbox/rekordbox.hpp"

namespace api::rekordbox_forms {

// {"id", "title", "artist", "genre", "bpm" (always a real), "energy", "year", "key"}.
nlohmann::ordered_json track_json(const tessera::playlists::Track& track);

}  // namespace api::rekordbox_forms
