// The studio's waveform route group "studio_wave" (URL prefix /api/studio):
// GET /set/<token>/wave/<int:index> answers the overview of one track of a preview
// session, {"peaks": [0..31 x at most 400], "source": "rekordbox" | "audio" | null}. The
// overview comes from rekordbox's analysis file (.DAT) when one was made for this very
// audio file inside the share folder, else it is measured from the audio with ffmpeg.
// Answers with points are cached (96, least recently used out) by the identity, size and
// time of both files; one measurement runs at a time in the process, a request that
// would start a second one is answered 429 with "Retry-After: 2".
// Callers: the application mounts the group third, after the studio's and the recipes'.
// Thread-safety: any thread (the overviews are services::StudioWaveforms').
#pragma once

#include <memory>

#include "api/studio_api.hpp"
#include "http/web.hpp"
#include "services/studio_waveforms.hpp"

namespace api {

namespace studio_wave {

inline constexpr std::size_t kCacheSize = services::kWaveformCacheSize;

// What the group reaches; empty members are the running program's.
using World = services::WaveformWorld;

}  // namespace studio_wave

// The group, on `studio`'s sessions (the application's studio; one of the group's own when
// null).
web::RouteGroup studio_wave_bp(std::shared_ptr<studio_api::Studio> studio = nullptr, studio_wave::World world = {});

}  // namespace api
