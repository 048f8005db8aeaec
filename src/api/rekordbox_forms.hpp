// The JSON form of a collection track as the rekordbox routes give it: the start of a row
// of the filing, events and pruning pages; and of a proposal of a filing row. (A playlist's profile as the filing judge is
// told about it is the model's input form: services/filing_opinion.hpp.)
// Callers: the filing rows (rekordbox_api_routes.cpp), the events and pruning routes.
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "services/filing_suggestions.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace api::rekordbox_forms {

// {"id", "title", "artist", "genre", "bpm" (always a real), "energy", "year", "key"}.
nlohmann::ordered_json track_json(const tessera::playlists::Track& track);

// A proposal of a filing row: {"playlist_id", "name", "folder", "share", "examples",
// "sources", "sound_share" (when the sound ranking proposed it), "appris" (when
// corrections touched it)}.
nlohmann::ordered_json proposal_json(const services::Proposal& proposal);

}  // namespace api::rekordbox_forms
