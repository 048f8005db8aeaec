// The route group "advisor" (URL prefix /api/advisor): the overview of the advisor's last
// result, a refresh asked of it, and the cards the user hides one by one and brings all
// back. The advisor itself, its background thread "conseiller" and the file of hidden
// cards are the application's (services/advisor.hpp): each route is one call to the
// group's advisor, which lives as long as the group's routes and is stopped and joined
// when they are destroyed.
// Thread-safety: request threads only; the group keeps no state of its own beyond its
// advisor.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "api/insights_support.hpp"
#include "http/web.hpp"
#include "services/advisor.hpp"
#include "tessera/insights/advisor.hpp"

namespace api {

inline constexpr std::string_view kUnknownAdvice = "Conseil inconnu.";

namespace advisor_api {
using insights::Library;
using services::Advise;
// The advisor's seams: the insight routes' own (library, excluded, database, sound, today,
// now, exists), the rules and the file of hidden cards; empty members are the program's.
struct World {
  insights::World insights{};
  Advise advise;                                   // tessera::advisor::advise
  std::function<std::filesystem::path()> ignored;  // services::IGNORED_FILE
  double poll_seconds = services::kAdvisorPollSeconds;  // the longest wait between two checks
};
}  // namespace advisor_api

// GET "" (overview), POST /refresh, /ignore, /unignore.
web::RouteGroup advisor_bp(advisor_api::World world = {});

}  // namespace api
