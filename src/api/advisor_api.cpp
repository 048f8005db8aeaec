/*
 * Exposes one shared services::Advisor over HTTP and turns its answers into JSON. advisor_bp
 * completes the insight seams, moves them with the advisor's own into the service's world, builds
 * the service and binds four routes to it. Each route's lambda passes the service to a handler by
 * reference, and the handlers keep nothing between requests. Only the ignore handler reads the
 * request, and it checks the body before it calls the service.
 */
#include "api/advisor_api.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>

#include "services/advisor.hpp"

namespace api {

namespace {

namespace advisor = tessera::advisor;
using nlohmann::ordered_json;

// ordered_json keeps the keys in the order they are inserted, so the answer's layout follows this
// code. With no advice, cards and counts stay empty arrays rather than null.
ordered_json overview_json(const services::AdvisorOverview& shown) {
  ordered_json cards = ordered_json::array();
  for (const auto& card : shown.advice) cards.push_back(advisor::to_json(card));
  ordered_json counts = ordered_json::array();
  for (const auto& e : shown.summary) {
    counts.push_back(ordered_json{{"rule", e.rule}, {"label", e.label}, {"count", e.count}, {"severity", e.severity}});
  }
  return ordered_json{{"advice", cards},        {"summary", counts},     {"computed_at", shown.computed_at},
                      {"busy", shown.busy},     {"error", shown.error},  {"ignored", shown.ignored},
                      {"fresh", shown.fresh}};
}

web::Response overview(services::Advisor& service, web::Request&) {
  return web::Response::json(overview_json(service.overview()));
}

// The answer only confirms the request and carries no advice; the client gets that from the
// overview route.
web::Response refresh(services::Advisor& service, web::Request&) {
  service.refresh();
  return web::Response::json(ordered_json{{"queued", true}});
}

web::Response ignore(services::Advisor& service, web::Request& req) {
  const ordered_json body = insights::lenient_body(req);
  // The lookup runs only on an object; any other body gets end(). The test below relies on its
  // order, since id may be dereferenced only once end() is ruled out. A missing, non-string or
  // empty id gets a 400.
  const auto id = body.is_object() ? body.find("id") : body.end();
  if (!body.is_object() || id == body.end() || !id->is_string() || id->get<std::string>().empty()) {
    return web::Response::error(400, kUnknownAdvice);
  }
  return web::Response::json(ordered_json{{"ignored", service.ignore(id->get<std::string>())}});
}

web::Response unignore(services::Advisor& service, web::Request&) {
  service.unignore();
  return web::Response::json(ordered_json{{"ignored", 0}});
}

}  // namespace

// The seams are moved, not copied, so neither world nor seams may be used for those members
// afterwards.
web::RouteGroup advisor_bp(advisor_api::World world) {
  insights::World seams = insights::completed(std::move(world.insights));
  services::AdvisorWorld advisor_world;
  advisor_world.library = std::move(seams.library);
  advisor_world.excluded = std::move(seams.excluded);
  advisor_world.database = std::move(seams.database);
  advisor_world.sound = std::move(seams.sound);
  advisor_world.today = std::move(seams.today);
  advisor_world.now = std::move(seams.now);
  advisor_world.exists = std::move(seams.exists);
  advisor_world.advise = std::move(world.advise);
  advisor_world.ignored = std::move(world.ignored);
  advisor_world.poll_seconds = world.poll_seconds;
  // The lambdas capture this pointer by value because the local one ends with the function; a
  // reference would dangle at the first request.
  auto service = std::make_shared<services::Advisor>(std::move(advisor_world));
  web::RouteGroup group("advisor", "/api/advisor");
  group.get("", "overview", [service](web::Request& req) { return overview(*service, req); });
  group.post("/refresh", "refresh", [service](web::Request& req) { return refresh(*service, req); });
  group.post("/ignore", "ignore", [service](web::Request& req) { return ignore(*service, req); });
  group.post("/unignore", "unignore", [service](web::Request& req) { return unignore(*service, req); });
  return group;
}

}  // namespace api
