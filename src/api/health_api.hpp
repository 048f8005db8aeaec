// The route group "health" (URL prefix /api/health): the overview of the nine health checks
// of the current collection and the pages of tracks one check found. One checkup is kept
// with the snapshot and sorting playlists it was computed for, and reused while it is less
// than 60 seconds old on a monotonic clock; an older one is still answered while one
// checkup computes its successor aside (the world's `aside`), so no request waits for it.
// Thread-safety: the kept checkup is guarded by one lock, never held through a checkup; at
// most one checkup runs at a time, and a snapshot or sorting set without a checkup waits
// for the one running and then computes its own once. The collection and the sorting set
// (shared_sorting_playlists) are obtained before that lock is taken.
#pragma once

#include <string_view>

#include "api/insights_support.hpp"
#include "http/web.hpp"

namespace api {

inline constexpr double CACHE_SECONDS = 60.0;
inline constexpr std::string_view kUnknownCheck = "Contrôle inconnu.";
inline constexpr std::string_view kBadOffset = "Position invalide dans la liste.";

// GET "" (overview) and GET /<check> (rows). The world's `exists` is its file test
// (anything at the path, links followed) when given.
web::RouteGroup health_bp(insights::World world = {});

}  // namespace api
