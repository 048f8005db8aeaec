// The shared state of the intake route group and the helpers its two sources share: the
// world with its defaults filled in, the table of scans, the scanned paths, the waveform
// cache. Private to src/api/intake_api*.cpp.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/intake_api.hpp"
#include "tessera/intake/scan.hpp"

namespace api::intake_api::detail {

// Everything the routes share; lives as long as the group's handlers (the scans' threads
// hold what they use of it themselves).
struct State {
  explicit State(World w);

  bool publique = false;
  int workers = 2;
  World world;
  tessera::intake::scan::Table scans;

  // The paths the listening routes serve: every file scanned, and where stamping put it.
  std::mutex scanned_lock;
  std::set<std::string> scanned;
  bool is_scanned(const std::string& path);
  void add_scanned(const std::string& path);
  // A scanned file that stamping wrote at `target`: its energy measure follows it, the
  // listening routes serve it there, and the waveform of its former place is dropped.
  void stamped(const std::string& path, const std::string& target);

  std::mutex peaks_lock;
  std::map<std::string, std::vector<int>> peaks;
};

// The body as an object; anything else gives an empty object.
Json body_of(const web::Request& request);
// {"error": message} with `status`.
web::Response error(int status, std::string_view message);
// 503 {"error": the exception's text}.
web::Response unavailable(const tessera::rekordbox::RekordboxUnavailable& exc);
// The target playlists of the library (the user's, less events).
std::set<std::string> targets_of(State& state, const Library& library);
// A value as text: texts as they are, null/absent as "", numbers in their JSON form.
std::string text_of(const Json& object, const char* name);

// The route bodies of the filing side (intake_api_filing.cpp).
web::Response stamp_route(State& state, web::Request& request);
web::Response prepare_route(State& state, web::Request& request);
web::Response finalize_route(State& state, web::Request& request);
web::Response add_route(State& state, web::Request& request);
web::Response forget_route(State& state, web::Request& request);
web::Response identify_route(State& state, web::Request& request);
web::Response reveal_route(State& state, web::Request& request);

}  // namespace api::intake_api::detail
