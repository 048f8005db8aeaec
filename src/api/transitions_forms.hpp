// The JSON forms of the transitions' records in the answers of /api/transitions: a track as
// the page shows it, a neighbour played after or before it, a transition of the history
// and a compatible next track. Answers sort their keys when they are written; the forms
// keep the members in the order the page reads them.
// Called by the transitions route group. Thread-safety: pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "tessera/sets/transitions.hpp"

namespace api::transitions_api {

using Json = nlohmann::ordered_json;

// Members id, title, artist, bpm, key, camelot (null when none), energy, plays, playable.
Json form_of(const tessera::transitions::TrackPayload& payload);
// The payload's members, then count, last and reason.
Json form_of(const tessera::transitions::NeighbourRow& row);
// first, second (payloads), count, last, reason.
Json form_of(const tessera::transitions::TopRow& row);
// The row's payload members, then relation and reason.
Json form_of(const tessera::transitions::CompatibleRow& row);

}  // namespace api::transitions_api
