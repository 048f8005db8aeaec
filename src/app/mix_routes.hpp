// The routes the web application carries itself for the analysis of DJ mixes (start an
// analysis, follow its progress as server-sent events, the memory of past analyses,
// their audio clips, listening to a SoundCloud mix), and the state they share across
// requests. The analysis and the download of a mix are reached through seams; left empty,
// they are the mix analysis (recognition/analyzer.hpp) and the download of a playable
// format into the stream key's own cache folder (recognition/downloader.hpp).
// Thread-safety: the state is shared by every request thread and the analysis threads;
// the job store locks itself, the memory takes no lock, each stream key has its lock.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "http/web.hpp"
#include "base/fsutil.hpp"
#include "tessera/core/jobs.hpp"
#include "tessera/mix/library.hpp"

namespace app {

// What the page asked of one analysis.
struct AnalysisRequest {
  std::string url;
  int interval = 0;  // seconds between samples, already held between the bounds
  bool force = false;
};

// Runs one analysis, handing each progress event to `emit`; throws to fail it (the
// text of the error reaches the page).
using AnalyseMix =
    std::function<void(const AnalysisRequest& request, const std::function<void(nlohmann::ordered_json)>& emit)>;
// Downloads the audio of `url` into `folder` (the stream key's own cache folder, made by
// the route); returns the file, which must lie in that folder. Throws with the reason.
using DownloadMix =
    std::function<std::filesystem::path(const std::string& url, const std::filesystem::path& folder,
                                        const std::string& key)>;

struct MixWorld {
  AnalyseMix analyse;          // empty: the real analysis
  DownloadMix telecharger;     // empty: the real download
  double heartbeat_seconds = tessera::jobs::kHeartbeatSeconds;
  std::filesystem::path library_root;  // empty: the memory's default folder
};

// The interval of a request: a whole number of seconds held between the bounds; a value
// that is missing or not a whole number gives the default.
int requested_interval(const nlohmann::json& value);

// The first 16 hexadecimal digits of the SHA-256 of `url`: the key of its cached audio.
std::string stream_key(std::string_view url);

class MixState {
 public:
  explicit MixState(MixWorld world);
  // STREAM_CACHE goes with everything in it, errors ignored.
  ~MixState();
  MixState(const MixState&) = delete;
  MixState& operator=(const MixState&) = delete;

  tessera::jobs::JobStore STORE;
  tessera::library::Library LIBRARY;
  const std::string SOUNDCLOUD_PREFIX;

 private:
  base::fsutil::ScratchDir stream_folder_;  // made before STREAM_CACHE names it

 public:
  const std::filesystem::path STREAM_CACHE;
  const MixWorld world;

  // The lock of one stream key, made on first use.
  std::shared_ptr<std::mutex> stream_lock(const std::string& key);

 private:
  std::mutex locks_mutex_;
  std::map<std::string, std::shared_ptr<std::mutex>> stream_locks_;
};

// Registers, in order: POST /analyze, GET /events/<job_id>, GET /api/history,
// GET /api/history/<mix_id>, DELETE /api/history/<mix_id>, DELETE /api/history,
// GET /clips/<mix_id>/<name>, GET /stream/soundcloud.
void register_mix_routes(web::Application& app, MixState& state);

}  // namespace app
