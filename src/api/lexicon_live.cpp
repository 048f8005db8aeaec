/*
 * Checks requests about pairing with Lexicon and publishing a set to it, calls the live client and
 * turns its result into JSON. The handlers share one World, completed when the group is built and
 * only read afterwards. A publication passes through request_body, then publication_request,
 * before the client is called. Failed checks throw Problem, which problem_answer turns into a
 * response for the whole group.
 */
#include "api/lexicon_live.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/jsontext.hpp"
#include "base/text.hpp"
#include "services/lexicon_source.hpp"

namespace api::lexicon_live {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace live = tessera::lexicon::live;
using live::Problem;

// Floats are refused even when their value is whole: 8080 passes, 8080.0 does not.
bool is_whole(const json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// A Problem carries its own status, so no table of statuses is kept here; any other exception
// gives nullopt.
std::optional<web::Response> problem_answer(web::Request&, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Problem& p) {
    return web::Response::error(p.status, p.what());
  } catch (...) {
    return std::nullopt;
  }
}

// Without a stored pairing the default port is reported, so port is a number in both cases and
// paired tells them apart.
web::Response status_route(const World& world) {
  const auto pairing = live::read_pairing(world);
  const int port = pairing ? pairing->port : live::DEFAULT_PORT;
  return web::Response::json(json{{"paired", pairing.has_value()}, {"port", port}});
}

web::Response pair_route(const World& world, web::Request& req) {
  const auto body = request_body(req);
  std::int64_t port = live::DEFAULT_PORT;
  // The port may be absent, but a null one is refused. Unsigned values are compared before the
  // conversion to int64, so 70000 stops here, while -5 goes on to the range check below. That
  // check also makes the later cast to int lossless.
  if (const auto it = body.find("port"); it != body.end()) {
    if (!is_whole(*it) || (it->is_number_unsigned() && it->get<std::uint64_t>() > 65535)) {
      throw Problem(std::string(kBadPort), 400);
    }
    port = it->get<std::int64_t>();
  }
  if (port < 1 || port > 65535) throw Problem(std::string(kBadPort), 400);
  const live::Pairing pairing = live::pair(world, static_cast<int>(port));
  return web::Response::json(json{{"paired", true}, {"port", pairing.port}});
}

web::Response publish_route(const World& world, web::Request& req) {
  return web::Response::json(publish(world, request_body(req)));
}

}  // namespace

json request_body(const web::Request& req) {
  // Called outside the try, so its exception keeps its own status instead of becoming a kBadBody
  // Problem.
  req.refuse_other_than_json();
  json parsed;
  try {
    if (!base::jsontext::is_json_content_type(req.header("Content-Type"))) throw Problem(std::string(kBadBody), 400);
    parsed = req.json();
  } catch (const Problem&) {
    throw;
  } catch (const std::exception&) {
    throw Problem(std::string(kBadBody), 400);
  }
  if (!parsed.is_object()) throw Problem(std::string(kBadBody), 400);
  return parsed;
}

live::PublicationRequest publication_request(const json& body) {
  // An absent key reads as null, so it fails the same type checks as a wrong value and needs no
  // test of its own.
  const auto member = [&](const char* key) { return body.contains(key) ? body.at(key) : json(nullptr); };
  const json ids = member("ids");
  const json name = member("name");
  const json request_id = member("requestId");

  // The type test comes first because get_ref throws on a value that is not a string. Length is
  // measured before trimming: 198 letters with four spaces around them count as 202 and are
  // refused.
  const bool named = name.is_string() && base::text::length(name.get_ref<const std::string&>()) <= kMaxSetName &&
                     !base::text::strip(name.get_ref<const std::string&>()).empty();
  if (!named || !ids.is_array() || ids.empty() || ids.size() > kMaxSetTracks) throw Problem(std::string(kBadSet), 400);
  const auto short_text = [](const json& v, std::size_t least) {
    if (!v.is_string()) return false;
    const auto n = base::text::length(v.get_ref<const std::string&>());
    return n >= least && n <= kMaxIdLength;
  };
  // An empty track id is accepted, an empty request id is not: the least length is 0 for the first
  // and 1 for the second.
  const bool ids_ok = std::all_of(ids.begin(), ids.end(), [&](const json& v) { return short_text(v, 0); });
  if (!ids_ok || !short_text(request_id, 1)) throw Problem(std::string(kBadIds), 400);
  return live::PublicationRequest{base::text::strip(name.get_ref<const std::string&>()),
                                  ids.get<std::vector<std::string>>(), request_id.get<std::string>()};
}

ordered_json publish(const World& world, const json& body) {
  const auto asked = publication_request(body);
  // The caller's world is const, so a missing track source is set on a copy. Its cache is created
  // once, in the capture, and lives as long as the lambda.
  World with_refs = world;
  if (!with_refs.track_refs) {
    with_refs.track_refs = [cache = std::make_shared<services::LexiconCache>()](const std::vector<std::string>& ids) {
      return services::studio_track_refs(ids, *cache);
    };
  }
  const live::Published published = live::publish(with_refs, asked);
  return ordered_json{{"id", published.id}, {"name", published.name}, {"count", published.count}};
}

// Gaps in world are filled before it is moved into the shared const object. Since track_refs is
// then set, publish makes no cache per call. The cache argument goes unused when world brings its
// own track_refs.
web::RouteGroup lexicon_live_bp(World world, std::shared_ptr<services::LexiconCache> cache) {
  if (!world.keychain) world.keychain = tessera::compte::default_trousseau();
  if (!world.track_refs) {
    if (!cache) cache = std::make_shared<services::LexiconCache>();
    world.track_refs = [cache](const std::vector<std::string>& ids) { return services::studio_track_refs(ids, *cache); };
  }
  auto shared = std::make_shared<const World>(std::move(world));
  web::RouteGroup group("lexicon_live", "/api/studio/lexicon");
  group.on_error(problem_answer);
  group.get("/status", "status", [shared](web::Request&) { return status_route(*shared); });
  group.post("/pair", "pair", [shared](web::Request& req) { return pair_route(*shared, req); });
  group.post("/publish", "publish", [shared](web::Request& req) { return publish_route(*shared, req); });
  return group;
}

}  // namespace api::lexicon_live
