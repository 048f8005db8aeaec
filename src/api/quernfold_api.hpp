// quernfold_api (Quernfold export route): the route group "quernfold" (URL prefix
// /api/quernfold): GET /export answers the whole collection as the Quernfold library
// document, as a file download; 503 {"error"} when rekordbox's database is unavailable.
// The export is tessera::quernfold_export's; it runs on the request's thread.
// Thread-safety: each request exports into its own temporary folder; no lock is taken.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "http/web.hpp"

namespace api {

// The seams of the group; every empty member takes the running program's.
struct QuernfoldWorld {
  std::function<std::filesystem::path()> database;                    // REKORDBOX_DB
  std::function<std::filesystem::path()> mik_database;                // MIK_DB
  std::function<std::optional<std::filesystem::path>()> sound_cache;  // SOUND_CACHE, none on failure
};

web::RouteGroup quernfold_bp(QuernfoldWorld world = {});

}  // namespace api
