/*
 * Serves the mix pages: starting an analysis, following its events, browsing and deleting stored
 * mixes, and playing clips or SoundCloud audio. An analysis request answers with the id of a known
 * mix or with a job id, which the page then uses to open the event stream. The handlers share one
 * MixState, which holds the job store, the library of finished mixes, the audio cache and its
 * locks per key. Names that come from the page are checked before they reach the disk.
 */
#include "app/mix_routes.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "tessera/mix/config.hpp"
#include "base/failure.hpp"
#include "base/fsutil.hpp"
#include "base/json_truth.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"

namespace app {
namespace {

using base::jsontext::truthy;

// Clip names come from the page: one plain file name inside the mix's clip folder.
bool safe_file_name(const std::string& name) {
  // The ".." test covers the whole name and not just a path step, so "a..b.wav" is refused as
  // well.
  if (name.empty() || name == "." || name.find("..") != std::string::npos) return false;
  // Both separators are refused on every platform, so the name stays a single path component.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
  // A NUL would end the name early once it is handed to the system as a C string, so the file
  // opened would not be the one checked.
  return name.find('\0') == std::string::npos;
}

// The cached audio in a stream key's folder: its first complete file by name (a partial
// download left by an interrupted run is never served).
std::optional<std::filesystem::path> cached_stream(const std::filesystem::path& dir) {
  // The error code keeps a missing folder from throwing: the loop does not start and the result is
  // empty, which stream_file takes as not yet downloaded.
  std::error_code ec;
  std::vector<std::filesystem::path> found;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const auto ext = it->path().extension().string();
    if (ext == ".part" || ext == ".ytdl") continue;
    if (it->is_regular_file(ec) && it->file_size(ec) > 0) found.push_back(it->path());
  }
  if (found.empty()) return std::nullopt;
  // Directory order is unspecified; sorting makes repeated requests choose the same file.
  std::sort(found.begin(), found.end());
  return found.front();
}

}  // namespace

int requested_interval(const nlohmann::json& value) {
  using namespace tessera::config;
  std::int64_t seconds = DEFAULT_INTERVAL_SECONDS;
  if (value.is_number_integer()) {
    seconds = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    // The bound of 1e15 keeps the cast to a 64-bit integer defined; a larger value falls back to
    // the default instead of the maximum.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) seconds = static_cast<std::int64_t>(d);
  } else if (value.is_string()) {
    if (auto n = base::text::parse_int(value.get_ref<const std::string&>())) seconds = *n;
  }
  // Clamping is done on the 64-bit value, so that the narrowing to int at the end cannot cut off
  // digits.
  if (seconds < MIN_INTERVAL_SECONDS) seconds = MIN_INTERVAL_SECONDS;
  if (seconds > MAX_INTERVAL_SECONDS) seconds = MAX_INTERVAL_SECONDS;
  return static_cast<int>(seconds);
}

namespace {

using web::Request;
using web::Response;

// The answer has one of two shapes: "mix_id" when the library already holds this URL, so that no
// job is created, or "job_id" for an analysis just started. With "force" the library is not
// consulted and a new job always starts.
Response analyze(MixState& state, Request& req) {
  const auto body = req.json_object();
  std::string url;
  // A URL that is missing or not a text stays empty and fails the prefix test below with a 400.
  if (auto it = body.find("url"); it != body.end() && it->is_string())
    url = base::text::strip(it->get<std::string>());
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
    return Response::error(400, "URL invalide — colle un lien http(s).");
  AnalysisRequest request;
  request.url = url;
  request.interval = requested_interval(body.value("interval", nlohmann::json()));
  request.force = truthy(body.value("force", nlohmann::json(false)));
  if (!request.force) {
    if (auto known = state.LIBRARY.find_by_url(url)) {
      const auto id = known->value("id", nlohmann::ordered_json());
      return Response::json(nlohmann::ordered_json{{"mix_id", id}});
    }
  }
  auto job = state.STORE.create();
  services::start_analysis(state, job, request);
  return Response::json(nlohmann::json{{"job_id", job->id()}});
}

Response events(MixState& state, Request& req) {
  auto job = state.STORE.get(req.view_arg("job_id"));
  if (!job) return Response::error(404, "Analyse inconnue ou expirée.");
  // The position given by the page lets a reader that lost its connection resume without receiving
  // the earlier events again.
  const auto since = static_cast<std::int64_t>(tessera::jobs::parse_since(req.arg("since").value_or("")));
  // The generator runs after this handler has returned and is stored as a copyable function, so
  // the stream and the ended flag live on the heap and are shared by its copies.
  auto stream = std::make_shared<tessera::jobs::Stream>(job->stream(since, state.world.heartbeat_seconds));
  auto ended = std::make_shared<bool>(false);
  Response r = Response::streamed("text/event-stream; charset=utf-8", [stream, ended]() -> std::optional<std::string> {
    // The end takes two calls: the one that finds the stream exhausted sends the end marker and
    // sets the flag, and the next returns nothing, which closes the response.
    if (*ended) return std::nullopt;
    auto item = stream->next();
    if (!item) {
      *ended = true;
      return std::string(tessera::jobs::kSseEnd);
    }
    // An item without an index is no event but the heartbeat sent while the job is silent; it has
    // no position to resume from.
    if (!item->index) return std::string(tessera::jobs::kSsePing);
    return tessera::jobs::sse_event(*item->index, item->event);
  });
  r.set_header("Cache-Control", "no-cache");
  // Asks an nginx proxy not to buffer the response, which would hold events back and deliver them
  // in bursts.
  r.set_header("X-Accel-Buffering", "no");
  return r;
}

Response history(MixState& state, Request&) {
  nlohmann::ordered_json mixes = nlohmann::ordered_json::array();
  for (auto& summary : state.LIBRARY.list()) mixes.push_back(std::move(summary));
  return Response::json(nlohmann::ordered_json{{"mixes", mixes}, {"size_bytes", state.LIBRARY.size_bytes()}});
}

Response history_mix(MixState& state, Request& req) {
  auto record = state.LIBRARY.get(req.view_arg("mix_id"));
  if (!record) return Response::error(404, "Mix introuvable dans la mémoire.");
  return Response::json(*record);
}

Response history_delete(MixState& state, Request& req) {
  // The status is 200 whatever remove returns; the outcome is in "deleted".
  return Response::json(nlohmann::json{{"deleted", state.LIBRARY.remove(req.view_arg("mix_id"))}});
}

Response history_clear(MixState& state, Request&) {
  state.LIBRARY.clear();
  return Response::json(nlohmann::json{{"cleared", true}});
}

Response clip(MixState& state, Request& req) {
  const auto& name = req.view_arg("name");
  std::filesystem::path dir;
  try {
    // clip_dir throws for a mix id it does not accept; the page gets the same 404 as for a missing
    // clip.
    dir = state.LIBRARY.clip_dir(req.view_arg("mix_id"));
  } catch (const std::invalid_argument&) {
    return Response::error(404, "Extrait introuvable.");
  }
  if (!safe_file_name(name)) return Response::error(404, "Extrait introuvable.");
  const auto file = dir / name;
  std::error_code ec;
  // A symbolic link that leads out of the clip folder is not one of its clips.
  if (!std::filesystem::is_regular_file(file, ec) || !base::fsutil::is_within(dir, file))
    return Response::error(404, "Extrait introuvable.");
  return Response::send_file(file);
}

// The audio of `url` from its key's cache folder, downloaded there first when it is not
// yet; one download per key at a time. Throws with the reason when the download fails or
// gives no file of that folder.
std::filesystem::path stream_file(MixState& state, const std::string& url, const std::string& key) {
  auto lock = state.stream_lock(key);
  const auto folder = state.STREAM_CACHE / key;
  std::lock_guard guard(*lock);
  // The cache is checked under the key's lock: a second request for the same audio waits for the
  // first download and then finds its file here instead of starting another.
  if (auto file = cached_stream(folder)) return *file;
  std::filesystem::create_directories(folder);
  auto got = state.world.telecharger(url, folder, key);
  std::error_code ec;
  // The path the downloader returns is not taken on its word: it must be an existing file inside
  // this key's folder.
  if (!std::filesystem::is_regular_file(got, ec) || !base::fsutil::is_within(folder, got))
    throw std::runtime_error("aucun fichier audio n'a été reçu.");
  return got;
}

Response stream_soundcloud(MixState& state, Request& req) {
  const std::string url = req.arg("url").value_or("");
  // The prefix test comes before the key is computed, so no other link reaches the downloader or
  // creates a cache folder.
  if (url.rfind(state.SOUNDCLOUD_PREFIX, 0) != 0)
    return Response::error(400, "Seuls les liens SoundCloud sont acceptés pour l'écoute.");
  const std::string key = stream_key(url);
  std::filesystem::path file;
  try {
    file = stream_file(state, url, key);
  } catch (const std::exception& e) {
    base::logging::get("app")->warn("Lecture SoundCloud impossible ({}) : {}", key, e.what());
    // A failure to fetch from the remote service is answered as 502, with the reason shown to the
    // page and also logged under the key.
    return Response::error(502, "Lecture SoundCloud impossible : " + base::failure::reason(e));
  }
  return Response::send_file(file);
}

}  // namespace

// The history paths are registered once per method, so GET reads and DELETE removes at the same
// address. The handlers keep a reference to state, which must outlive them.
void register_mix_routes(web::Application& app, MixState& state) {
  app.route("/analyze", {"POST"}, "analyze", [&state](Request& req) { return analyze(state, req); });
  app.route("/events/<job_id>", {"GET"}, "events", [&state](Request& req) { return events(state, req); });
  app.route("/api/history", {"GET"}, "history", [&state](Request& req) { return history(state, req); });
  app.route("/api/history/<mix_id>", {"GET"}, "history_mix",
            [&state](Request& req) { return history_mix(state, req); });
  app.route("/api/history/<mix_id>", {"DELETE"}, "history_delete",
            [&state](Request& req) { return history_delete(state, req); });
  app.route("/api/history", {"DELETE"}, "history_clear", [&state](Request& req) { return history_clear(state, req); });
  app.route("/clips/<mix_id>/<name>", {"GET"}, "clip", [&state](Request& req) { return clip(state, req); });
  app.route("/stream/soundcloud", {"GET"}, "stream_soundcloud",
            [&state](Request& req) { return stream_soundcloud(state, req); });
}

}  // namespace app
