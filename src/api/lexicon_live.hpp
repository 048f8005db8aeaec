// The route group "lexicon_live" (URL prefix /api/studio/lexicon): the page's requests to
// talk to Lexicon DJ over its Local API (tessera/lexicon/local_api.hpp): the status of the
// pairing, the pairing itself and the publication of a studio set as a Lexicon playlist.
// Parses each request, makes one call and answers its JSON form; a Problem is answered with
// its status and French message.
// Called by the page (status, pair, publish).
// Thread-safety: no state of its own; see the client's.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <memory>
#include <string_view>

#include "http/web.hpp"
#include "tessera/lexicon/local_api.hpp"

namespace services {
class LexiconCache;
}

namespace api::lexicon_live {

using World = tessera::lexicon::live::World;

inline constexpr std::string_view kBadPort = "Choisis un port compris entre 1 et 65535.";
inline constexpr std::string_view kBadBody = "Le contenu de la demande est invalide.";
// The publication request's refusals.
inline constexpr std::string_view kBadSet = "Donne un nom au set et sélectionne entre 1 et 10 000 morceaux Lexicon.";
inline constexpr std::string_view kBadIds = "Les identifiants de ce brouillon sont invalides.";

// Bounds of a publication request, in Unicode characters.
inline constexpr std::size_t kMaxSetName = 200;
inline constexpr std::size_t kMaxSetTracks = 10'000;
inline constexpr std::size_t kMaxIdLength = 160;

// The request's body when it is a JSON object sent as JSON; HttpError 415 for a body sent
// with another Content-Type, as on every JSON route; else Problem(kBadBody, 400).
nlohmann::json request_body(const web::Request& req);

// The request in `body`: a name of 1 to kMaxSetName characters that is not blank and 1 to
// kMaxSetTracks ids, else Problem(kBadSet, 400); ids of at most kMaxIdLength characters and
// a request id of 1 to kMaxIdLength, else Problem(kBadIds, 400).
tessera::lexicon::live::PublicationRequest publication_request(const nlohmann::json& body);

// The publication route's work on a request body (an object): the request checked, then
// the publication, the set's tracks taken from services::studio_track_refs over a Lexicon
// cache of the call's own when world.track_refs is empty. Answers {"id", "name",
// "count"}. Throws Problem only.
nlohmann::ordered_json publish(const World& world, const nlohmann::json& body);

// The group: GET /status, POST /pair, POST /publish; the set's tracks, when world.track_refs
// is empty, from `cache` (the application's Lexicon cache; one of the group's own when null).
web::RouteGroup lexicon_live_bp(World world = {}, std::shared_ptr<services::LexiconCache> cache = nullptr);

}  // namespace api::lexicon_live
