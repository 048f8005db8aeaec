#include "api/intake_api.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/file_validators.hpp"
#include "api/intake_api_internal.hpp"
#include "api/intake_forms.hpp"
#include "api/rekordbox_api.hpp"
#include "base/fsutil.hpp"
#include "base/paths.hpp"
#include "base/rounding.hpp"
#include "base/secure_random.hpp"
#include "http/wire.hpp"
#include "tessera/analysis/energy.hpp"
#include "tessera/analysis/energy_store.hpp"
#include "tessera/analysis/keydetect.hpp"
#include "tessera/analysis/tempo.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/compte/compte_http.hpp"
#include "tessera/core/edition.hpp"
#include "tessera/core/tache.hpp"
#include "tessera/enrichment/estimates.hpp"
#include "tessera/filing/filing.hpp"
#include "tessera/filing/rangement_fiabilite.hpp"
#include "tessera/intake/import_xml.hpp"
#include "tessera/intake/intake.hpp"
#include "tessera/intake/ranking.hpp"
#include "tessera/intake/ledger.hpp"
#include "tessera/intake/stamp.hpp"
#include "tessera/online/enrich.hpp"
#include "tessera/quillmarsh/recognition.hpp"
#include "tessera/rbwrite/rbwrite.hpp"

namespace api::intake_api {

namespace fs = std::filesystem;
namespace intake = tessera::intake;
using web::Request;
using web::Response;

namespace detail {

// ---------------------------------------------------------------------------
// The adapters handed to describe

// The audio of the file a worker thread is describing: the tempo and the generic energy
// features read one decoding of it. One file at a time per thread, so nothing is shared.
thread_local std::shared_ptr<tessera::enrichment::TrackAudio> current_audio;

tessera::enrichment::TrackAudio& audio_of(const fs::path& path) {
  if (!current_audio || current_audio->path() != path)
    current_audio = std::make_shared<tessera::enrichment::TrackAudio>(path);
  return *current_audio;
}

void release_audio() { current_audio.reset(); }

int estimate_energy(const fs::path& path, double bpm) {
  if (bpm != 0.0) {
    // The estimate that imitates Mixed In Key is kept in the energy store; any failure
    // of it falls back to the generic model, whose result is not stored.
    try {
      Json track;
      track["path"] = path.string();
      track["bpm"] = bpm;
      track["comment"] = "";
      const Json entry = tessera::energy_store::compute(track);
      return static_cast<int>(entry.at("energy").get<double>());
    } catch (const std::exception&) {
    }
  }
  if (!tessera::energy::available()) return 0;
  try {
    const auto features = audio_of(path).features(bpm);
    const auto model = tessera::enrichment::energy_model();
    const double level = model ? tessera::energy::estimate(features, *model) : tessera::energy::estimate(features);
    return static_cast<int>(tessera::round_half_even(level));
  } catch (const tessera::energy::AudioError&) {
    return 0;
  }
}

std::optional<std::pair<std::string, double>> estimate_key(const fs::path& path) {
  if (!tessera::keydetect::available()) return std::nullopt;
  try {
    const auto found = audio_of(path).key(tessera::keydetect::load_model(tessera::keydetect::model_file()));
    return std::make_pair(found.camelot, found.confidence);
  } catch (const tessera::keydetect::AudioError&) {
    return std::nullopt;
  }
}

std::optional<std::pair<double, double>> estimate_bpm(const fs::path& path) {
  if (!tessera::tempo::available()) return std::nullopt;
  const auto found = audio_of(path).tempo();
  if (!found) return std::nullopt;
  return std::make_pair(found->bpm, found->confidence);
}

State::State(World w) : world(std::move(w)) {
  publique = world.publique ? *world.publique : tessera::edition::PUBLIQUE();
  workers = world.workers > 0 ? world.workers : workers_for(tessera::tache::coeurs());
  if (!world.library) world.library = [] { return api::current_library(); };
  if (!world.targets) world.targets = [](const Library& library) { return api::filing_playlists(library); };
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
  if (!world.describe.estimate) world.describe.estimate = estimate_energy;
  if (!world.describe.estimate_key) world.describe.estimate_key = estimate_key;
  if (!world.describe.estimate_bpm) world.describe.estimate_bpm = estimate_bpm;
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
  if (!world.run) world.run = [](const auto& argv, const auto& options) { return tessera::subprocess::run(argv, options); };
  if (!world.identify_file)
    world.identify_file = [](const fs::path& path) { return tessera::recognition::identify::identify_file(path); };
  if (!world.write_playlists)
    world.write_playlists = [](const Json& add) { return rekordbox_api::write_playlists(add, Json::object()); };
  if (!world.database) world.database = [] { return tessera::rekordbox::REKORDBOX_DB(); };
  if (!world.backup_dir) world.backup_dir = [] { return tessera::rbwrite::BACKUP_DIR(); };
  if (world.ledger.empty()) world.ledger = intake::LEDGER();
  if (world.root.empty()) world.root = tessera::filing::PLAYLISTS_ROOT();
  if (world.downloads.empty()) world.downloads = tessera::paths::downloads_dir();
  if (world.cover_file.empty()) world.cover_file = intake::COVER_FILE();
}

Json* State::job(const std::string& id) {
  for (auto& [key, record] : jobs)
    if (key == id) return &record;
  return nullptr;
}

bool State::is_scanned(const std::string& path) {
  std::lock_guard hold(scanned_lock);
  return scanned.count(path) != 0;
}

void State::add_scanned(const std::string& path) {
  std::lock_guard hold(scanned_lock);
  scanned.insert(path);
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
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

namespace {

// ---------------------------------------------------------------------------
// State route

Response state_route(State& state) {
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
// Scan jobs

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The name a job's threads carry, cut to what the system keeps (15 bytes).
void name_thread(const std::string& name) {
  const std::string cut = name.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

bool job_live(State& state, const std::string& id) {
  std::lock_guard hold(state.lock);
  const Json* record = state.job(id);
  return record && !(*record)["cancel"].get<bool>();
}

// The ranking's world: the cloud service asked in the public edition only, one request
// at a time across all scans, its record read from the client's JSON.
intake::ranking::World ranking_world(State& state) {
  intake::ranking::World world;
  if (state.publique) {
    world.cloud = [&state](const std::string& artist, const std::string& title,
                           const tessera::playlists::MembershipMap& memberships, const std::set<std::string>& targets,
                           const std::map<std::string, std::string>& names) {
      std::lock_guard hold(state.qm_lock);
      return cloud_track_of(state.world.nouveau(artist, title, memberships, targets, names));
    };
  }
  world.thresholds = state.world.seuils;
  return world;
}

void one(State& state, const std::string& job_id, std::size_t index, const fs::path& path, const Library& library,
         const std::set<std::string>& targets, bool online) {
  if (!job_live(state, job_id)) return;
  intake::Row row;
  try {
    intake::World world = state.world.describe;
    if (!online)
      world.lookup = [](const std::string&, const std::string&) { return std::optional<tessera::lookup::TrackInfo>(); };
    row = intake::describe(path, library, targets, world);
    release_audio();
    if (!row.error && row.energy_source == "estimée") {
      if (const auto range = state.world.energy_range(path.string())) {
        row.energy_range = fmt::format("{}\u2013{}", range->first, range->second);
        row.energy_label = std::string(tessera::energy_store::SOURCE);
      }
    }
    if (!row.error && !row.known.value_or(false)) intake::ranking::rank(row, library, targets, ranking_world(state));
  } catch (const std::exception& e) {
    release_audio();
    row = intake::Row{};
    row.path = path.string();
    row.name = path.filename().string();
    row.error = intake::kind_of(e) + " : " + e.what();
  }
  row.order = index;
  Json form = row_form(row);
  std::lock_guard hold(state.lock);
  Json* record = state.job(job_id);
  if (!record || (*record)["cancel"].get<bool>()) return;
  (*record)["results"].push_back(std::move(form));
  (*record)["progress"] = (*record)["progress"].get<std::int64_t>() + 1;
}

void run_job(std::shared_ptr<State> state, std::string job_id, std::vector<fs::path> files, bool online) {
  name_thread("intake-" + job_id);
  std::shared_ptr<const Library> library;
  std::set<std::string> targets;
  try {
    library = state->world.library();
    targets = targets_of(*state, *library);
  } catch (const std::exception& e) {
    // Any failure to read the collection or its targets ends the job with its message.
    std::lock_guard hold(state->lock);
    if (Json* record = state->job(job_id)) {
      (*record)["error"] = e.what();
      (*record)["done"] = true;
    }
    return;
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  const auto count = std::min<std::size_t>(static_cast<std::size_t>(state->workers), files.size());
  for (std::size_t w = 0; w < count; ++w) {
    pool.emplace_back([&, w] {
      name_thread("intake-" + job_id + "-" + std::to_string(w));
      for (std::size_t i = next++; i < files.size(); i = next++) one(*state, job_id, i, files[i], *library, targets, online);
    });
  }
  for (auto& thread : pool) thread.join();
  std::lock_guard hold(state->lock);
  if (Json* record = state->job(job_id); record && !(*record)["cancel"].get<bool>()) (*record)["done"] = true;
}

Response scan_route(const std::shared_ptr<State>& state, Request& request) {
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
  const std::string job_id = tessera::secure_random::uuid4_hex().substr(0, 12);
  {
    std::lock_guard hold(state->lock);
    auto& jobs = state->jobs;
    std::vector<std::size_t> order(jobs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return jobs[a].second["started"].get<double>() < jobs[b].second["started"].get<double>();
    });
    if (order.size() > MAX_JOBS) {
      std::set<std::size_t> dropped(order.begin(), order.end() - static_cast<std::ptrdiff_t>(MAX_JOBS));
      std::vector<std::pair<std::string, Json>> kept;
      for (std::size_t i = 0; i < jobs.size(); ++i)
        if (!dropped.count(i)) kept.push_back(std::move(jobs[i]));
      jobs = std::move(kept);
    }
    {
      std::lock_guard scanned(state->scanned_lock);
      for (const auto& file : files) state->scanned.insert(file.string());
    }
    Json entries = Json::array();
    for (std::size_t i = 0; i < files.size(); ++i)
      entries.push_back(Json{{"path", files[i].string()}, {"name", files[i].filename().string()}, {"order", i}});
    Json record;
    record["id"] = job_id;
    record["total"] = files.size();
    record["progress"] = 0;
    record["results"] = Json::array();
    record["done"] = false;
    record["cancel"] = false;
    record["error"] = "";
    record["started"] = now_seconds();
    record["files"] = std::move(entries);
    jobs.emplace_back(job_id, std::move(record));
  }
  std::thread(run_job, state, job_id, files, online).detach();
  return Response::json(Json{{"job", job_id}});
}

Response job_route(State& state, const std::string& job_id) {
  Json copy;
  {
    std::lock_guard hold(state.lock);
    const Json* record = state.job(job_id);
    if (!record) return error(404, kUnknownJob);
    copy = *record;
  }
  return Response::json(copy);
}

Response cancel_route(State& state, const std::string& job_id) {
  std::lock_guard hold(state.lock);
  if (Json* record = state.job(job_id)) {
    (*record)["cancel"] = true;
    (*record)["done"] = true;
    (*record)["total"] = (*record)["progress"];
  }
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
  tessera::subprocess::Options options;
  options.timeout = kDecodeTimeout;
  const auto result = state.world.run(
      {"ffmpeg", "-v", "error", "-i", path.string(), "-ac", "1", "-ar", "4000", "-f", "s16le", "-"}, options);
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
    } catch (const tessera::subprocess::Failure& e) {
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
    const auto scaled = tessera::round_half_even(static_cast<double>(m) / top * 100.0);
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
  group.get("/audio", "audio", [state](Request& req) {
    const auto path = detail::scanned_path(*state, req.arg("path"));
    if (!path) return detail::error(403, kNotScanned);
    return file_answer(req, *path);
  });
  group.get("/peaks", "peaks", [state](Request& req) { return detail::peaks_route(*state, req); });
  group.get("", "state", [state](Request&) { return detail::state_route(*state); });
  group.post("/scan", "scan", [state](Request& req) { return detail::scan_route(state, req); });
  group.get("/jobs/<job_id>", "job", [state](Request& req) { return detail::job_route(*state, req.view_arg("job_id")); });
  group.del("/jobs/<job_id>", "cancel",
            [state](Request& req) { return detail::cancel_route(*state, req.view_arg("job_id")); });
  group.post("/stamp", "stamp", [state](Request& req) { return detail::stamp_route(*state, req); });
  group.post("/prepare", "prepare", [state](Request& req) { return detail::prepare_route(*state, req); });
  group.post("/finalize", "finalize", [state](Request& req) { return detail::finalize_route(*state, req); });
  group.post("/add", "add_to_rekordbox", [state](Request& req) { return detail::add_route(*state, req); });
  group.post("/forget", "forget", [state](Request& req) { return detail::forget_route(*state, req); });
  group.post("/identify", "identify", [state](Request& req) { return detail::identify_route(*state, req); });
  group.post("/reveal", "reveal", [state](Request& req) { return detail::reveal_route(*state, req); });
  return group;
}

}  // namespace api::intake_api
