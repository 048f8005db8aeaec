// The analysis of DJ mixes as the application keeps it across requests: the job store of
// running analyses, the memory of past analyses, the cache folder of downloaded mix audio
// with one lock per stream key, and the start of one analysis on a thread of its own. The
// analysis and the download of a mix are reached through seams; left empty, they are the
// mix analysis (recognition/analyzer.hpp) and the download of a playable format into the
// stream key's own cache folder (recognition/downloader.hpp).
// Callers: the application's state holds one MixState (services/app_state.hpp); the mix
// routes the application carries itself (app/mix_routes.hpp) work on it.
// Thread-safety: the state is shared by every request thread and the analysis threads;
// the job store locks itself, the memory takes no lock, each stream key has its lock. An
// analysis thread holds its own copy of the analysis and its job: it may outlive the state.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/fsutil.hpp"
#include "tessera/core/jobs.hpp"
#include "tessera/mix/library.hpp"

namespace services {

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

// Runs the analysis of `request` for `job` on a detached thread of its own, each event
// added to the job; a failure becomes the job's last event, {"type": "error", "message"}
// with the French reason, and the job is finished either way. When no thread can be
// started the job gets that error and is finished at once.
void start_analysis(MixState& state, std::shared_ptr<tessera::jobs::Job> job, AnalysisRequest request);

// The first 16 hexadecimal digits of the SHA-256 of `url`: the key of its cached audio.
std::string stream_key(std::string_view url);

}  // namespace services
