// The studio's waveform route group "studio_wave" (URL prefix /api/studio):
// GET /set/<token>/wave/<int:index> answers the overview of one track of a preview
// session, {"peaks": [0..31 x at most 400], "source": "rekordbox" | "audio" | null}. The
// overview comes from rekordbox's analysis file (.DAT) when one was made for this very
// audio file inside the share folder, else it is measured from the audio with ffmpeg.
// Answers with points are cached (96, least recently used out) by the identity, size and
// time of both files; one measurement runs at a time in the process, a request that
// would start a second one is answered 429 with "Retry-After: 2".
// Callers: the application mounts the group third, after the studio's and the recipes'.
// Thread-safety: the studio's lock is held only to look the session up; the cache has its
// own lock, never held while files are read or ffmpeg runs, never with the studio's.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "api/studio_api.hpp"
#include "http/web.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/studio/waveform.hpp"

namespace api {

namespace studio_wave {

inline constexpr std::size_t kCacheSize = 96;

// What the group reaches; empty members are the running program's.
struct World {
  std::function<std::shared_ptr<const tessera::rekordbox::Library>()> library;  // current_library
  // rekordbox's share folder; empty: the one of the studio's database (installation_of)
  std::function<std::filesystem::path()> share_root;
  tessera::studio::waveform::World measure{};                                   // how ffmpeg is run
};

}  // namespace studio_wave

// The group, on `studio`'s sessions (the program's when null).
web::RouteGroup studio_wave_bp(std::shared_ptr<studio_api::Studio> studio = nullptr, studio_wave::World world = {});

}  // namespace api
