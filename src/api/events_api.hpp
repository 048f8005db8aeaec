// The route group "events" (URL prefix /api/events): the event playlists by kind with the
// playlists tracks can be added to, the proposal of recordings filed in several event
// playlists grouped into the moments of an event night, and the addition of chosen tracks
// to one event playlist in one write batch.
// Thread-safety: the summary of the last snapshot is kept (see services/kept_answer.hpp),
// and so are the proposals of the last KEPT_PROPOSALS kinds and thresholds asked
// (services/event_proposals.hpp): a changed collection is answered the previous summary or
// proposals while one rebuild runs aside; the collection is immutable and shared; writes
// are serialised by the batch engine, which refuses a second batch while one runs.
#pragma once

#include <string_view>

#include "api/insights_support.hpp"
#include "http/web.hpp"

namespace api {

inline constexpr std::size_t MAX_ADDED = 500;
// The proposals kept, one per kind and threshold; the one asked longest ago goes first.
inline constexpr std::size_t KEPT_PROPOSALS = 4;
inline constexpr std::string_view kUnknownKind = "Type d'événement inconnu.";
inline constexpr std::string_view kBadThreshold = "Le seuil doit être un nombre d'événements, au moins 2.";
inline constexpr std::string_view kUnknownDestination =
    "Playlist de destination inconnue : choisis une playlist d'événement existante.";
inline constexpr std::string_view kBadSelection = "Sélection invalide : morceau inconnu, ou plus de 500 morceaux.";

// GET /summary (summary), POST /propose (propose), POST /add (add).
web::RouteGroup events_bp(insights::World world = {});

}  // namespace api
