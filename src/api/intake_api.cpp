#include "api/intake_api.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "api/file_validators.hpp"
#include "api/intake_api_internal.hpp"
#include "api/intake_forms.hpp"
#include "api/rekordbox_api.hpp"
#include "base/jsontext.hpp"
#include "base/paths.hpp"
#include "base/rounding.hpp"
#include "http/wire.hpp"
#include "tessera/analysis/energy_store.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/compte/compte_http.hpp"
#include "tessera/core/edition.hpp"
#include "tessera/core/tache.hpp"
#include "tessera/filing/filing.hpp"
#include "tessera/filing/rangement_fiabilite.hpp"
#include "tessera/intake/estimates.hpp"
#include "tessera/intake/import_xml.hpp"
#include "tessera/intake/intake.hpp"
#include "tessera/intake/ledger.hpp"
#include "tessera/intake/stamp.hpp"
#include "tessera/online/enrich.hpp"
#include "tessera/quillmarsh/recognition.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "services/collection.hpp"
#include "services/filing_settings.hpp"

namespace api::intake_api {

namespace fs = std::filesystem;
namespace intake = tessera::intake;
using web::Request;
using web::Response;

namespace detail {

namespace {

// The describe adapters and cloud query of the running program where the world has none.
void fill_scan_defaults(World& world, bool publique) {
  if (!world.library) world.library = [] { return services::current_library(); };
  if (!world.targets) world.targets = [](const Library& library) { return services::filing_playlists(library); };
  if (!world.describe.lookup) {
    if (publique) {
      world.describe.lookup = [](const std::string&, const std::string&) {
        return std::optional<tessera::lookup::TrackInfo>();
      };
    } else {
      world.describe.lookup = [](const std::string& artist, const std::string& title) {
        return tessera::enrich::lookup_info(artist, title);
      };
    }
  }
  if (!world.describe.estimate) world.describe.estimate = intake::estimate_energy;
  if (!world.describe.estimate_key) world.describe.estimate_key = intake::estimate_key;
  if (!world.describe.estimate_bpm) world.describe.estimate_bpm = intake::estimate_bpm;
  if (!world.compte) world.compte = tessera::compte::COMPTE();
  if (!world.nouveau) {
    world.nouveau = [compte = world.compte](const std::string& artist, const std::string& title,
                                            const tessera::playlists::MembershipMap& memberships,
                                            const std::set<std::string>& targets,
                                            const std::map<std::string, std::string>& names) {
      return tessera::quillmarsh::nouveau(*compte, artist, title, memberships, targets, names);
    };
  }
  if (!world.seuils) world.seuils = [] { return tessera::rangement::seuils(); };
  if (!world.energy_range)
    world.energy_range = [](std::string_view path) { return tessera::energy_store::range_of(path); };
}

World with_defaults(World world, bool publique) {
  fill_scan_defaults(world, publique);
  if (!world.run) world.run = [](const auto& argv, const auto& options) { return base::subprocess::run(argv, options); };
  if (!world.identify_file)
    world.identify_file = [](const fs::path& path) { return tessera::recognition::identify::identify_file(path); };
  if (!world.write_playlists)
    world.write_playlists = [](const Json& add) { return rekordbox_api::write_playlists(add, Json::object()); };
  if (!world.database) world.database = [] { return tessera::rekordbox::REKORDBOX_DB(); };
  if (!world.backup_dir) world.backup_dir = [] { return tessera::rbwrite::BACKUP_DIR(); };
  if (world.ledger.empty()) world.ledger = intake::LEDGER();
  if (world.root.empty()) world.root = tessera::filing::PLAYLISTS_ROOT();
  if (world.downloads.empty()) world.downloads = base::paths::downloads_dir();
  if (world.cover_file.empty()) world.cover_file = intake::COVER_FILE();
  return world;
}

// What the scans take of the group's world; the cloud service is asked in the public
// edition only, its record read from the client's JSON.
intake::scan::World scan_world(const World& world, bool publique, int workers) {
  intake::scan::World out;
  out.library = world.library;
  out.targets = world.targets;
  out.describe = world.describe;
  if (publique) {
    out.ranking.cloud = [nouveau = world.nouveau](const std::string& artist, const std::string& title,
                                                  const tessera::playlists::MembershipMap& memberships,
                                                  const std::set<std::string>& targets,
                                                  const std::map<std::string, std::string>& names) {
      return cloud_track_of(nouveau(artist, title, memberships, targets, names));
    };
  }
  out.ranking.thresholds = world.seuils;
  out.energy_range = world.energy_range;
  out.workers = workers;
  return out;
}

}  // namespace

State::State(World w)
    : publique(w.publique ? *w.publique : tessera::edition::PUBLIQUE()),
      workers(w.workers > 0 ? w.workers : workers_for(tessera::tache::coeurs())),
      world(with_defaults(std::move(w), publique)),
      scans(scan_world(world, publique, workers)) {}

bool State::is_scanned(const std::string& path) {
  std::lock_guard hold(scanned_lock);
  return scanned.count(path) != 0;
}

void State::add_scanned(const std::string& path) {
  std::lock_guard hold(scanned_lock);
  scanned.insert(path);
}

void State::stamped(const std::string& path, const std::string& target) {
  tessera::energy_store::move(path, target);
  add_scanned(target);
  if (target != path) {
    std::lock_guard hold(peaks_lock);
    peaks.erase(path);
  }
}

Json body_of(const Request& request) {
  const nlohmann::json body = request.json_object();
  return Json(body);
}

Response error(int status, std::string_view message) { return Response::error(status, message); }

Response unavailable(const tessera::rekordbox::RekordboxUnavailable& exc) {
  const auto [body, status] = error_answer(exc);
  return Response::json(body, status);
}

std::set<std::string> targets_of(State& state, const Library& library) { return state.world.targets(library); }

std::string text_of(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return {};
  return base::jsontext::text_or_json(*it);
}

namespace {

// ---------------------------------------------------------------------------
// State route

Response state_route(State& state, Request&) {
  std::shared_ptr<const Library> library;
  try {
    library = state.world.library();
  } catch (const tessera::rekordbox::RekordboxUnavailable& e) {
    return unavailable(e);
  }
  const auto targets = targets_of(state, *library);
  const auto pending = intake::pending_state(intake::read_ledger(state.world.ledger), *library);
  const auto unknown = intake::unknown_in(state.world.downloads, *library);
  std::set<std::string> pending_paths;
  for (const auto& entry : pending) pending_paths.insert(text_of(entry, "path"));
  Json files = Json::array();
  for (const auto& file : unknown) {
    if (files.size() >= intake::MAX_FILES) break;
    if (pending_paths.count(file.string())) continue;
    files.push_back(file.string());
  }
  Json playlists = Json::array();
  const tessera::rekordbox::PlaylistIndex index(*library);
  for (const auto& playlist : library->playlists) {
    if (!targets.count(playlist.id)) continue;
    Json item;
    item["id"] = playlist.id;
    item["name"] = playlist.name;
    item["folder"] = index.folder_of(playlist.id);
    playlists.push_back(std::move(item));
  }
  Json answer;
  answer["downloads"] = Json{{"folder", state.world.downloads.string()}, {"files", std::move(files)}};
  answer["pending"] = Json(pending);
  const fs::path xml = state.world.root / intake::XML_NAME;
  std::error_code ec;
  answer["xml"] = xml.string();
  answer["xml_exists"] = fs::is_regular_file(xml, ec);
  answer["playlists"] = std::move(playlists);
  answer["root"] = state.world.root.string();
  return Response::json(answer);
}

// ---------------------------------------------------------------------------
// Scans

Response scan_route(State& state, Request& request) {
  const Json body = body_of(request);
  std::vector<std::string> paths;
  if (const auto it = body.find("paths"); it != body.end() && it->is_array())
    for (const auto& p : *it)
      if (p.is_string()) paths.push_back(p.get<std::string>());
  std::optional<std::string> folder;
  if (const auto it = body.find("folder"); it != body.end() && it->is_string()) folder = it->get<std::string>();
  const auto online_it = body.find("online");
  const bool online = !(online_it != body.end() && online_it->is_boolean() && !online_it->get<bool>());

  // Paths are kept in their plain form, the form the listening routes compare.
  std::vector<fs::path> files;
  for (const auto& file : intake::candidate_files(paths, folder)) files.emplace_back(plain_path(file.string()));
  if (files.empty()) return error(400, kNoAudio);
  {
    std::lock_guard scanned(state.scanned_lock);
    for (const auto& file : files) state.scanned.insert(file.string());
  }
  return Response::json(Json{{"job", state.scans.start(std::move(files), online)}});
}

Response job_route(State& state, Request& request) {
  const auto record = state.scans.record(request.view_arg("job_id"));
  if (!record) return error(404, kUnknownJob);
  return Response::json(record_form(*record));
}

Response cancel_route(State& state, Request& request) {
  state.scans.cancel(request.view_arg("job_id"));
  return Response::json(Json{{"cancelled", true}});
}

// ---------------------------------------------------------------------------
// Listening

std::optional<fs::path> scanned_path(State& state, const std::optional<std::string>& raw) {
  const std::string plain = plain_path(raw.value_or(""));
  std::error_code ec;
  if (!state.is_scanned(plain) || !fs::is_regular_file(plain, ec)) return std::nullopt;
  return fs::path(plain);
}

std::vector<int> waveform_peaks(State& state, const fs::path& path, std::size_t columns) {
  base::subprocess::Options options;
  options.timeout = kDecodeTimeout;
  const auto result = state.world.run(
      {"ffmpeg", "-v", "error", "-nostdin", "-i", path.string(), "-ac", "1", "-ar", "4000", "-f", "s16le", "-"},
      options);
  return peaks_of(result.out, columns);
}

Response peaks_route(State& state, Request& request) {
  const auto path = scanned_path(state, request.arg("path"));
  if (!path) return error(403, kNotScanned);
  const std::string key = path->string();
  std::optional<std::vector<int>> found;
  {
    std::lock_guard hold(state.peaks_lock);
    if (const auto it = state.peaks.find(key); it != state.peaks.end()) found = it->second;
  }
  if (!found) {
    try {
      found = waveform_peaks(state, *path, PEAKS);
    } catch (const base::subprocess::Failure& e) {
      return error(500, std::string(kWaveformFailed) + e.what());
    } catch (const std::system_error& e) {
      return error(500, std::string(kWaveformFailed) + e.what());
    } catch (const std::invalid_argument& e) {
      return error(500, std::string(kWaveformFailed) + e.what());
    }
    std::lock_guard hold(state.peaks_lock);
    state.peaks.insert_or_assign(key, *found);
  }
  Json answer;
  answer["peaks"] = *found;
  answer["columns"] = PEAKS;
  return Response::json(answer);
}

Response audio_route(State& state, Request& request) {
  const auto path = scanned_path(state, request.arg("path"));
  if (!path) return error(403, kNotScanned);
  return file_answer(request, *path);
}

}  // namespace
}  // namespace detail

int workers_for(int coeurs) { return std::max(2, std::min(4, 2 * coeurs)); }

std::string plain_path(std::string_view raw) {
  if (raw.empty()) return ".";
  const bool absolute = raw.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= raw.size()) {
    const auto slash = raw.find('/', start);
    const auto end = slash == std::string_view::npos ? raw.size() : slash;
    const auto part = raw.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

std::vector<int> peaks_of(std::string_view s16le, std::size_t columns) {
  if (s16le.size() % 2 != 0) throw std::invalid_argument("sortie de " + std::to_string(s16le.size()) +
                                                          " octets : pas un nombre entier d'échantillons de 16 bits");
  const std::size_t samples = s16le.size() / 2;
  if (columns == 0 || samples < columns) return {};
  const std::size_t block = samples / columns;
  std::vector<float> maxima(columns, 0.0f);
  for (std::size_t c = 0; c < columns; ++c) {
    float top = 0.0f;
    for (std::size_t i = c * block; i < (c + 1) * block; ++i) {
      const auto lo = static_cast<unsigned char>(s16le[2 * i]);
      const auto hi = static_cast<unsigned char>(s16le[2 * i + 1]);
      const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
      top = std::max(top, std::fabs(static_cast<float>(value)));
    }
    maxima[c] = top;
  }
  std::vector<float> sorted = maxima;
  std::sort(sorted.begin(), sorted.end());
  const double position = 0.99 * static_cast<double>(columns - 1);
  const auto below = static_cast<std::size_t>(std::floor(position));
  const std::size_t above = std::min(below + 1, columns - 1);
  const double fraction = position - static_cast<double>(below);
  double top = static_cast<double>(sorted[below]) +
               (static_cast<double>(sorted[above]) - static_cast<double>(sorted[below])) * fraction;
  if (top == 0.0) top = 1.0;
  std::vector<int> out;
  out.reserve(columns);
  for (const float m : maxima) {
    const auto scaled = base::round_half_even(static_cast<double>(m) / top * 100.0);
    out.push_back(static_cast<int>(std::min<std::int64_t>(100, scaled)));
  }
  return out;
}

Response file_answer(const Request& request, const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) web::abort(404);
  const std::string etag = api::entity_tag(st);
  const std::string modified = api::http_date(st.st_mtim.tv_sec);
  Response answer = Response::send_file(file);
  const std::string if_none = request.header("If-None-Match");
  const std::string if_since = request.header("If-Modified-Since");
  if ((!if_none.empty() && (if_none == etag || if_none == "*")) || (if_none.empty() && if_since == modified)) {
    answer = Response::text("", answer.content_type, 304);
  } else if (const std::string range = request.header("Range"); !range.empty()) {
    if (web::wire::byte_range(range, static_cast<std::uint64_t>(st.st_size)).kind ==
        web::wire::Range::Kind::kUnsatisfiable)
      web::abort(416);
  }
  answer.set_header("Accept-Ranges", "bytes");
  answer.set_header("ETag", etag);
  answer.set_header("Last-Modified", modified);
  answer.set_header("Cache-Control", "no-cache");
  return answer;
}

web::RouteGroup intaking(World world) {
  auto state = std::make_shared<detail::State>(std::move(world));
  web::RouteGroup group("intake", "/api/intake");
  group.get("/audio", "audio", [state](Request& request) { return detail::audio_route(*state, request); });
  group.get("/peaks", "peaks", [state](Request& request) { return detail::peaks_route(*state, request); });
  group.get("", "state", [state](Request& request) { return detail::state_route(*state, request); });
  group.post("/scan", "scan", [state](Request& request) { return detail::scan_route(*state, request); });
  group.get("/jobs/<job_id>", "job", [state](Request& request) { return detail::job_route(*state, request); });
  group.del("/jobs/<job_id>", "cancel", [state](Request& request) { return detail::cancel_route(*state, request); });
  group.post("/stamp", "stamp", [state](Request& request) { return detail::stamp_route(*state, request); });
  group.post("/prepare", "prepare", [state](Request& request) { return detail::prepare_route(*state, request); });
  group.post("/finalize", "finalize", [state](Request& request) { return detail::finalize_route(*state, request); });
  group.post("/add", "add_to_rekordbox", [state](Request& request) { return detail::add_route(*state, request); });
  group.post("/forget", "forget", [state](Request& request) { return detail::forget_route(*state, request); });
  group.post("/identify", "identify", [state](Request& request) { return detail::identify_route(*state, request); });
  group.post("/reveal", "reveal", [state](Request& request) { return detail::reveal_route(*state, request); });
  return group;
}

}  // namespace api::intake_api
