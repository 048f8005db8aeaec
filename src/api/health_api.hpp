// The route group "health" (URL prefix /api/health): the overview of the nine health checks
// of the current collection and the pages of tracks one check found, from the checkup kept
// for the collection (services/health_checkup.hpp, refreshed aside through the world's
// `aside`); the overview's body is rendered once per kept checkup.
// Thread-safety: see services::KeptCheckup; the rendered overview is kept under a lock of
// its own, held while one overview is rendered.
#pragma once

#include <string_view>

#include "api/insights_support.hpp"
#include "http/web.hpp"

namespace api {

inline constexpr std::string_view kUnknownCheck = "Contrôle inconnu.";
inline constexpr std::string_view kBadOffset = "Position invalide dans la liste.";

// GET "" (overview) and GET /<check> (rows). The world's `exists` is its file test
// (anything at the path, links followed) when given.
web::RouteGroup health_bp(insights::World world = {});

}  // namespace api
