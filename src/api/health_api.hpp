// The route group "health" (URL prefix /api/health): the overview of the nine health checks
// of the current collection and the pages of tracks one check found. One checkup is kept
// with the snapshot and sorting playlists it was computed for, and reused while it is less
// than 60 seconds old on a monotonic clock. When it grew old, the collection changed (or
// is being read again) or the sorting set changed, it is still answered while one checkup
// computes its successor aside (the world's `aside`), the collection read there: no
// request waits for a new checkup. The first checkup of the process is computed once, by
// the request that finds none; the requests meeting it wait for it.
// Thread-safety: the kept checkup is a KeptAnswer (one lock, never held through a checkup
// or a reading of the collection); at most one checkup runs at a time. A request only
// looks at the collection already read (the world's `latest`), never waiting for a read.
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
