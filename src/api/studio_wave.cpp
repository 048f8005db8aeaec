// The waveform route: the request read and the overview's JSON form.
#include "api/studio_wave.hpp"

#include <charconv>
#include <limits>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace api {

namespace {

using nlohmann::ordered_json;
using web::Response;
using Status = services::WaveformAnswer::Status;

constexpr std::string_view kExpired = "Cet aperçu a expiré. Actualise le set.";
constexpr std::string_view kNoAudio = "Fichier audio indisponible.";
constexpr std::string_view kBusy = "Une analyse audio est en cours.";

// {"peaks", "source"}: no source without peaks.
ordered_json overview_form(const tessera::studio::waveform::Overview& overview) {
  return ordered_json{{"peaks", overview.peaks},
                      {"source", overview.peaks.empty() ? ordered_json(nullptr) : ordered_json(overview.source)}};
}

// An index that does not fit std::size_t becomes the largest value. from_chars leaves n at 0 on
// overflow, so without the test on ec such a request would ask for index 0; the test on end
// refuses text with a tail, such as "12x", which would otherwise pass as 12.
std::size_t index_of(const std::string& digits) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::numeric_limits<std::size_t>::max();
  return n;
}

web::Response waveform_route(services::StudioWaveforms& waveforms, web::Request& req) {
  const auto answer = waveforms.overview(req.view_arg("token"), index_of(req.view_arg("index")));
  // Three outcomes answer at once with an error; only Status::overview leaves the switch, so
  // answer.overview is read for that status alone.
  switch (answer.status) {
    case Status::expired:
      return Response::error(404, kExpired);
    case Status::no_audio:
      return Response::error(404, kNoAudio);
    case Status::busy: {
      Response busy = Response::error(429, kBusy);
      busy.set_header("Retry-After", "2");
      return busy;
    }
    case Status::overview:
      break;
  }
  return Response::json(overview_form(answer.overview));
}

}  // namespace

// The handler's copy of the shared pointer keeps the waveforms alive after this function returns,
// and the group's requests all go through that one object and share its state.
web::RouteGroup studio_wave_bp(std::shared_ptr<studio_api::Studio> studio, studio_wave::World world) {
  auto waveforms = std::make_shared<services::StudioWaveforms>(studio ? std::move(studio) : std::make_shared<studio_api::Studio>(),
                                                                std::move(world));
  web::RouteGroup group("studio_wave", "/api/studio");
  group.get("/set/<token>/wave/<int:index>", "waveform",
            [waveforms](web::Request& req) { return waveform_route(*waveforms, req); });
  return group;
}

}  // namespace api
