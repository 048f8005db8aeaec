// The stick-state route of the group "manage".
#include <nlohmann/json.hpp>

#include "api/manage_usb.hpp"
#include "tessera/usbexport/publication.hpp"
#include "tessera/usbexport/stick.hpp"

namespace api::manage_api {

using services::Manager;

namespace {

namespace usbexport = tessera::usbexport;
using nlohmann::ordered_json;

constexpr std::string_view kUnreadable = "Export illisible : ";

// The counterpart members are written only when the state carries a counterpart; without one the
// page gets the four leading members and no "missing" or "extra" at all, rather than empty ones.
ordered_json playlist_state_json(const usbexport::PlaylistState& state) {
  ordered_json out{{"id", state.id}, {"name", state.name}, {"state", state.state}, {"on_key", state.on_key}};
  if (const auto& c = state.counterpart) {
    out["in_rekordbox"] = c->in_rekordbox;
    out["missing"] = c->missing;
    out["extra"] = c->extra;
    out["order_ok"] = c->order_ok;
    out["renamed"] = c->renamed;
    out["missing_sample"] = c->missing_sample;
  }
  return out;
}

// Keys the differences by field name, so a field listed twice keeps its last pair. No differences
// give {}, since the object is created before the loop.
ordered_json diffs_json(const std::vector<usbexport::Difference>& diffs) {
  ordered_json out = ordered_json::object();
  for (const auto& d : diffs) {
    // The values can be pairs of several types, hence the visit. array() is spelled out because a
    // bare brace list of two inner arrays, each a string and a value, would be read as an object.
    std::visit([&](const auto& pair) { out[d.field] = ordered_json::array({pair.first, pair.second}); }, d.values);
  }
  return out;
}

}  // namespace

ordered_json stick_report_json(const usbexport::StickReport& report) {
  ordered_json playlists = ordered_json::array();
  for (const auto& state : report.playlists) playlists.push_back(playlist_state_json(state));
  ordered_json stale = ordered_json::array();
  for (const auto& t : report.stale_tracks) {
    stale.push_back({{"id", t.id}, {"title", t.title}, {"artist", t.artist}, {"diffs", diffs_json(t.diffs)}});
  }
  ordered_json unknown = ordered_json::array();
  for (const auto& t : report.unknown_tracks) unknown.push_back({{"id", t.id}, {"title", t.title}, {"artist", t.artist}});
  return ordered_json{{"device", report.device.string()},
                      {"has_plus", report.has_plus},
                      {"tracks_on_key", report.tracks_on_key},
                      {"playlists_on_key", report.playlists_on_key},
                      {"missing_files", report.missing_files},
                      {"missing_analysis", report.missing_analysis},
                      {"playlists", std::move(playlists)},
                      {"stale_tracks", std::move(stale)},
                      {"unknown_tracks", std::move(unknown)},
                      {"to_reexport", report.to_reexport}};
}

namespace {

web::Response usb_state(Manager& m, web::Request&) {
  // Taken before any stick is looked at: without the collection there is nothing to compare.
  const auto catalog = m.current_catalog();
  ordered_json devices = ordered_json::array();
  // A stick whose export was cut short is completed, or made blank again, before the sticks are listed.
  usbexport::complete_publications();
  for (const auto& root : usbexport::find_devices()) {
    // The try covers one stick, so rows already built stay and the loop goes on to the next. The
    // catalogue, complete_publications() and find_devices() are outside it: an exception there
    // ends the whole request.
    try {
      devices.push_back(stick_report_json(usbexport::compare(usbexport::read(root), *catalog)));
    } catch (const std::exception& e) {
      // This row carries "error" in place of the report's members; "device" is the one member both
      // forms share.
      devices.push_back({{"device", root.string()}, {"error", std::string(kUnreadable) + e.what()}});
    }
  }
  return web::Response::json(ordered_json{{"devices", std::move(devices)}});
}

}  // namespace

void usb_routes(web::RouteGroup& group, const std::shared_ptr<Manager>& manager) {
  // The handler holds its own shared_ptr, so the manager lives as long as the route does.
  group.get("/usb", "usb_state", [m = manager](web::Request& req) { return usb_state(*m, req); });
}

}  // namespace api::manage_api
