// The routes the web application carries itself for the analysis of DJ mixes (start an
// analysis, follow its progress as server-sent events, the memory of past analyses,
// their audio clips, listening to a SoundCloud mix), on the mix state of the application's
// state (services/mix_analysis.hpp).
// Thread-safety: the handlers run on the request threads; the state guards itself.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "http/web.hpp"
#include "services/mix_analysis.hpp"

namespace app {

using services::AnalyseMix;
using services::AnalysisRequest;
using services::DownloadMix;
using services::MixState;
using services::MixWorld;
using services::stream_key;

// The interval of a request: a whole number of seconds held between the bounds; a value
// that is missing or not a whole number gives the default.
int requested_interval(const nlohmann::json& value);

// Registers, in order: POST /analyze, GET /events/<job_id>, GET /api/history,
// GET /api/history/<mix_id>, DELETE /api/history/<mix_id>, DELETE /api/history,
// GET /clips/<mix_id>/<name>, GET /stream/soundcloud.
void register_mix_routes(web::Application& app, MixState& state);

}  // namespace app
