// The overviews of the studio's preview tracks: the session's track looked up, the analysis
// file rekordbox made for this very audio file inside the share folder (its overview is
// the answer), else the audio measured with ffmpeg. Overviews with points are kept (96,
// least recently used out) by the identity, size and time of both files; one measurement
// runs at a time in the process.
// Callers: the studio's waveform route (api/studio_wave), one object per mounted group.
// Thread-safety: any thread; the studio's lock is held only to look the session up; the
// cache has its own lock, never held while files are read or ffmpeg runs, never with the
// studio's.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/studio.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/studio/waveform.hpp"
#include "tessera/studio/waveform_cache.hpp"

namespace services {

inline constexpr std::size_t kWaveformCacheSize = 96;

// What the overviews reach; empty members are the running program's.
struct WaveformWorld {
  std::function<std::shared_ptr<const tessera::rekordbox::Library>()> library;  // the studio's library
  // rekordbox's share folder; empty: the one of the studio's database (installation_of)
  std::function<std::filesystem::path()> share_root;
  tessera::studio::waveform::World measure{};  // how ffmpeg is run
};

// One track's overview, or why there is none.
struct WaveformAnswer {
  enum class Status {
    overview,  // `overview` holds it; no points (a track too long to measure, a failed
               // measurement) means no source
    expired,   // the session expired or no longer has that track
    no_audio,  // the track has no readable audio file
    busy,      // another measurement runs
  };
  Status status = Status::overview;
  tessera::studio::waveform::Overview overview{};
};

class StudioWaveforms {
 public:
  StudioWaveforms(std::shared_ptr<Studio> studio, WaveformWorld world);

  // The overview of the track at `index` of the session of `token`.
  WaveformAnswer overview(const std::string& token, std::size_t index);

 private:
  std::optional<std::pair<std::string, tessera::studio::StudioTrack>> session_track(const std::string& token,
                                                                                    std::size_t index);
  std::optional<std::vector<int>> measured(const std::filesystem::path& audio);
  std::optional<std::filesystem::path> rb_path(const std::string& source, const tessera::studio::StudioTrack& track,
                                               const std::filesystem::path& audio);

  std::shared_ptr<Studio> studio_;
  WaveformWorld world_;
  tessera::studio::waveform::AnswerCache cache_{kWaveformCacheSize};
  std::atomic<bool> measuring_{false};  // the one measurement permit
};

}  // namespace services
