// The route group "lexicon" (URL prefix /api/lexicon, both editions): the catalogue of the
// user's Lexicon library, a paged and searchable track list where every track carries its
// rekordbox counterpart, and the resolution of one Lexicon playlist into rekordbox track
// ids, read through a Lexicon cache (services/lexicon_source.hpp). Also the JSON forms of
// Lexicon's records.
// Thread-safety: no state of its own; see the cache's.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string_view>

#include "http/web.hpp"
#include "services/lexicon_source.hpp"
#include "tessera/lexicon/lexicon_reader.hpp"
#include "tessera/lexicon/matching.hpp"

namespace api {

namespace lexicon_api {

// JSON forms of the records, in the members' order.
nlohmann::ordered_json track_json(const tessera::lexicon::LexiconTrack& track);
nlohmann::ordered_json playlist_json(const tessera::lexicon::Playlist& playlist);
nlohmann::ordered_json resolution_json(const tessera::lexicon::Resolution& resolution);

}  // namespace lexicon_api

inline constexpr std::string_view kBadPaging = "Pagination invalide.";
inline constexpr std::string_view kPageRange = "Choisis une page de 1 à 200 morceaux.";
inline constexpr int kDefaultPage = 40;
inline constexpr int kLargestPage = 200;

// The group, its routes in order: GET /catalog, GET /tracks, GET /playlist/<pid>/resolve.
// On the application's cache; without one, a cache of the group's own.
web::RouteGroup lexicon_bp(std::shared_ptr<services::LexiconCache> cache = nullptr);

}  // namespace api
