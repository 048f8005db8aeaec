/*
 * Answers whether named tracks are already owned, and decorates the stored wishlist with the same
 * answer. Request bodies are validated first, and bad input is thrown as Invalid, which the
 * group's error handler turns into a 400. A checker is then built once per request from one
 * library snapshot and run on each track. Changes to the wishlist go through a single store shared
 * by the handlers, and each wishlist route answers with the full list as it then stands.
 */
#include "api/owned_api.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "api/rekordbox_api.hpp"
#include "api/unavailable.hpp"
#include "base/text.hpp"
#include "tessera/insights/owned.hpp"
#include "services/filing_settings.hpp"
#include "services/wishlist.hpp"

namespace api {

namespace {

namespace owned = tessera::owned;
using nlohmann::ordered_json;

// Bad request input, answered 400 with its French text.
struct Invalid : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// An absent field counts as "", but an explicit null is not a string and is refused. The length is
// measured before trimming, so 299 letters with two spaces in front count as 301 and are refused.
std::string text_member(const ordered_json& payload, const std::string& field, bool required = false) {
  const auto it = payload.find(field);
  const ordered_json value = it == payload.end() ? ordered_json("") : *it;
  if (!value.is_string() || base::text::length(value.get<std::string>()) > MAX_TEXT_LENGTH) {
    throw Invalid("Champ « " + field + " » invalide.");
  }
  const std::string trimmed = base::text::strip(value.get<std::string>());
  // Tested on the trimmed text, so a title made of spaces counts as missing.
  if (required && trimmed.empty()) throw Invalid("Champ « " + field + " » manquant.");
  return trimmed;
}

// The artist may be empty, the title may not.
std::pair<std::string, std::string> named_track(const ordered_json& payload) {
  if (!payload.is_object()) throw Invalid(std::string(kNamedTrack));
  std::string artist = text_member(payload, "artist");
  std::string title = text_member(payload, "title", true);
  return {std::move(artist), std::move(title)};
}

using Checked = std::function<ordered_json(const std::string& artist, const std::string& title)>;

// Does the costly lookups once and returns a function to call per track. The function owns shared
// pointers to all it reads, the library included, so it can outlive this call.
Checked checker(const insights::World& world, const std::shared_ptr<const Library>& library) {
  auto index = owned::index_for(library);
  auto events = std::make_shared<const std::set<std::string>>(services::event_playlists(*library));
  auto sorting = world.sorting(library);
  auto names = std::make_shared<std::unordered_map<std::string, std::string>>();
  for (const auto& p : library->playlists) names->emplace(p.id, p.name);
  return [library, index, events, sorting, names](const std::string& artist, const std::string& title) {
    const auto result = owned::check(*index, artist, title);
    ordered_json matches = ordered_json::array();
    for (const auto& m : result.matches) {
      std::vector<std::string> held_names;
      std::int64_t event_count = 0;
      if (const auto* held = library->memberships.find(m.id)) {
        for (const auto& pid : *held) {
          // A match lists its sorting playlists by name, while event playlists are only counted; a
          // playlist in both sets does both. at() relies on the sorting ids coming from this same
          // library.
          if (sorting->count(pid) != 0) held_names.push_back(names->at(pid));
          if (events->count(pid) != 0) ++event_count;
        }
      }
      std::sort(held_names.begin(), held_names.end());
      matches.push_back(ordered_json{{"id", m.id},
                                     {"artist", m.artist},
                                     {"title", m.title},
                                     {"playlists", held_names},
                                     {"event_count", event_count}});
    }
    return ordered_json{{"status", result.status}, {"sure", result.sure}, {"matches", matches}};
  };
}

web::Response check_tracks(const owned_api::World& world, const web::Request& req) {
  const ordered_json body = insights::lenient_body(req);
  const ordered_json* list = nullptr;
  if (body.is_object() && body.contains("tracks") && body["tracks"].is_array()) list = &body["tracks"];
  // A missing list, a list that is not an array and one of 501 items get the same message; 500
  // items pass, and an empty list answers an empty "tracks".
  if (list == nullptr || list->size() > MAX_TRACKS) throw Invalid(std::string(kTrackListExpected));
  std::vector<std::pair<std::string, std::string>> items;
  // All the items are checked before the library is asked for, so one bad item refuses the whole
  // request with 400 even when rekordbox is unavailable.
  for (const auto& item : *list) items.push_back(named_track(item));
  const auto library = world.insights.library();
  const auto checked = checker(world.insights, library);
  ordered_json out = ordered_json::array();
  for (const auto& [artist, title] : items) out.push_back(checked(artist, title));
  return web::Response::json(ordered_json{{"tracks", out}});
}

// The order of the members matters: world is initialised first, and store is then built from
// world.wishlist, not from the moved parameter.
struct Wishlist {
  explicit Wishlist(owned_api::World w) : world(std::move(w)), store(world.wishlist) {}
  owned_api::World world;
  services::Wishlist store;
};

// The wishlist stays readable without rekordbox: entries then get a null status and no matches,
// and no "sure" member. Other exceptions pass through to the group's error handler.
ordered_json listing(const Wishlist& w, const ordered_json& items) {
  Checked checked;
  try {
    checked = checker(w.world.insights, w.world.insights.library());
  } catch (const tessera::rekordbox::RekordboxUnavailable&) {
    checked = nullptr;
  }
  ordered_json out = ordered_json::array();
  for (const auto& item : items) {
    ordered_json entry = item;
    if (checked) {
      const ordered_json result = checked(item["artist"], item["title"]);
      // The check's members overwrite those of the same name in the stored item, in the copy that
      // is answered and not in the store.
      for (const auto& [key, value] : result.items()) entry[key] = value;
    } else {
      entry["status"] = nullptr;
      entry["matches"] = ordered_json::array();
    }
    out.push_back(std::move(entry));
  }
  return ordered_json{{"items", out}};
}

web::Response wishlist(const Wishlist& w, web::Request&) { return web::Response::json(listing(w, w.store.items())); }

// All the fields are validated before the store is touched, so a refused request changes nothing.
// "mix" is optional and defaults to "".
web::Response add_to_wishlist(Wishlist& w, web::Request& req) {
  const ordered_json body = insights::lenient_body(req);
  const auto [artist, title] = named_track(body);
  const std::string mix = text_member(body, "mix");
  return web::Response::json(listing(w, w.store.add(artist, title, mix, w.world.insights.today())));
}

// The track is named in the body of the DELETE, by artist and title; a "mix" sent along is not
// read.
web::Response remove_from_wishlist(Wishlist& w, web::Request& req) {
  const auto [artist, title] = named_track(insights::lenient_body(req));
  return web::Response::json(listing(w, w.store.remove(artist, title)));
}

// Only Invalid becomes a 400 here. A plain std::invalid_argument thrown deeper down goes to
// unavailable_handler with the rest.
std::optional<web::Response> refused(web::Request& req, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Invalid& e) {
    return web::Response::error(400, e.what());
  } catch (...) {
    return unavailable_handler(req, error);
  }
}

}  // namespace

web::RouteGroup owned_bp(owned_api::World world) {
  world.insights = insights::completed(std::move(world.insights));
  // The default must be set before Wishlist is built below, because its store takes the path
  // function in the constructor.
  if (!world.wishlist) world.wishlist = services::WISHLIST_FILE;
  auto w = std::make_shared<Wishlist>(std::move(world));
  web::RouteGroup group("owned", "/api/owned");
  group.on_error(refused);
  group.post("/check", "check_tracks", [w](web::Request& req) { return check_tracks(w->world, req); });
  group.get("/wishlist", "wishlist", [w](web::Request& req) { return wishlist(*w, req); });
  group.post("/wishlist", "add_to_wishlist", [w](web::Request& req) { return add_to_wishlist(*w, req); });
  group.del("/wishlist", "remove_from_wishlist", [w](web::Request& req) { return remove_from_wishlist(*w, req); });
  return group;
}

}  // namespace api
