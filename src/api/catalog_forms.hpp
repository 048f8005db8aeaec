// The JSON forms of the catalogue's records, as the collection manager's answers give
// them to the page: a track with its members in a fixed order and its values in the types
// the database gave them, a My Tag, and the count of My Tag proposals per rule and tag.
// Callers: the routes of the group "manage" (/tracks, /catalog, the My Tag proposals).
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <vector>

#include "tessera/filing/mytags.hpp"
#include "tessera/rekordbox/manage.hpp"

namespace api::catalog_forms {

// {"id", "title", "artist", "album", "genre", "label", "bpm", "key", "comment", "energy",
// "year", "rating", "color", "plays", "bitrate", "seconds", "added", "path", "format",
// "stock", "cues", "playlists", "mytags"} in that order, then "energy_low", "energy_high"
// and "energy_source", each only when the energy overlay set it. "bpm" is always a real.
nlohmann::ordered_json track_json(const tessera::manage::CatalogTrack& track);

// {"id", "name", "parent", "is_column", "seq"}.
nlohmann::ordered_json mytag_json(const tessera::manage::MyTag& tag);

// [{"rule", "label", "tag", "tag_name", "count"}, ...] in the rows' order.
nlohmann::ordered_json mytag_summary_json(const std::vector<tessera::mytags::SummaryRow>& rows);

}  // namespace api::catalog_forms
