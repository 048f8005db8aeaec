// The route group "advisor" (URL prefix /api/advisor) and the advisor service behind it: one
// background thread, "conseiller", started by the first overview or refresh request, runs
// the twelve rules when the library's change signature moves, when the user asks, and at
// least hourly; the routes answer from the last result, "busy" from the moment the first
// request starts the thread until its first pass ends. The user hides cards one by one
// (advisor-ignored.json in the application-support folder) and brings them all back.
// Thread-safety: the state is read and written under one lock, never held while computing;
// ignore and unignore read, change and rewrite the file under a lock of their own, so no
// id is lost. The thread is stopped and joined when the group's state is destroyed.
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "api/insights_support.hpp"
#include "http/web.hpp"
#include "tessera/insights/advisor.hpp"

namespace api {

inline constexpr double POLL_SECONDS = 20.0;
inline constexpr double REFRESH_SECONDS = 3600.0;
inline constexpr std::string_view kUnknownAdvice = "Conseil inconnu.";

// APP_SUPPORT_DIR / "advisor-ignored.json".
std::filesystem::path IGNORED_FILE();

namespace advisor_api {
using insights::Library;
using Advise = std::function<std::vector<tessera::advisor::Card>(
    const Library& library, const std::set<std::string>& sorting, const std::set<std::string>& events,
    const std::string& today, const tessera::advisor::Exists& exists, const tessera::anlz::SoundIndex* sound)>;
struct World {
  insights::World insights{};
  Advise advise;                                 // tessera::advisor::advise
  std::function<std::filesystem::path()> ignored;  // IGNORED_FILE
  double poll_seconds = POLL_SECONDS;            // the longest wait between two checks
};
}  // namespace advisor_api

// GET "" (overview), POST /refresh, /ignore, /unignore.
web::RouteGroup advisor_bp(advisor_api::World world = {});

}  // namespace api
