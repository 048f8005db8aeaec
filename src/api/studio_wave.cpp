// The waveform route: session lookup, the analysis file rekordbox made for the track, the
// answer cache and the single measurement permit.
#include "api/studio_wave.hpp"

#include "tessera/rekordbox/installation.hpp"

#include <atomic>
#include <charconv>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/rekordbox_api.hpp"
#include "tessera/sound/anlz.hpp"
#include "tessera/studio/waveform_cache.hpp"
#include "tessera/tags/tagfiles.hpp"
#include "services/collection.hpp"

namespace api {

namespace {

using nlohmann::ordered_json;
using web::Response;
namespace waveform = tessera::studio::waveform;

constexpr std::string_view kExpired = "Cet aperçu a expiré. Actualise le set.";
constexpr std::string_view kNoAudio = "Fichier audio indisponible.";
constexpr std::string_view kBusy = "Une analyse audio est en cours.";

using waveform::CacheKey;
using waveform::FileSignature;

// The signature of a track's audio file: none unless its path is an absolute path of an
// audio file and names a readable regular file.
std::optional<FileSignature> audio_signature(const std::filesystem::path& audio) {
  try {
    if (!audio.is_absolute() || !tessera::tagfiles::is_audio_path(audio)) return std::nullopt;
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;
  }
  return waveform::signature_if_any(audio);
}

// {"peaks", "source"}: no source without peaks.
ordered_json overview_form(const waveform::Overview& overview) {
  return ordered_json{{"peaks", overview.peaks},
                      {"source", overview.peaks.empty() ? ordered_json(nullptr) : ordered_json(overview.source)}};
}

// The overview of rekordbox's analysis file; none when the file cannot be read, so that
// the audio is measured instead.
std::vector<int> rekordbox_peaks(const std::filesystem::path& analysis) {
  try {
    return waveform::rb_peaks(analysis);
  } catch (const std::filesystem::filesystem_error&) {
    return {};
  }
}

struct Waveforms {
  std::shared_ptr<studio_api::Studio> studio;
  studio_wave::World world;
  waveform::AnswerCache cache{studio_wave::kCacheSize};
  std::atomic<bool> measuring{false};  // the one measurement permit

  // The source and the track at `index` of the session of `token`; none once the session
  // expired or no longer has that track.
  std::optional<std::pair<std::string, studio_api::StudioTrack>> session_track(const std::string& token,
                                                                                std::size_t index) {
    try {
      std::lock_guard hold(studio->lock());
      const auto session = studio->snapshot(token);
      if (index >= session->tracks->size()) return std::nullopt;
      return std::pair{session->source, (*session->tracks)[index]};
    } catch (const tessera::studio::Invalid&) {
      return std::nullopt;
    }
  }

  // The overview measured from the audio; none while another measurement runs.
  std::optional<std::vector<int>> measured(const std::filesystem::path& audio) {
    bool expected = false;
    if (!measuring.compare_exchange_strong(expected, true)) return std::nullopt;
    // The permit goes back however the measurement ends.
    struct Release {
      std::atomic<bool>& flag;
      ~Release() { flag.store(false); }
    } release{measuring};
    return waveform::audio_peaks(audio, world.measure);
  }

  // The analysis file rekordbox made for this very audio file, inside the share folder.
  std::optional<std::filesystem::path> rb_path(const std::string& source, const studio_api::StudioTrack& track,
                                               const std::filesystem::path& audio) {
    try {
      std::string id = track.id;
      if (source == "lexicon") {
        const auto r = studio->world().lexicon.resolve({track.id});
        if (!r.complete || r.track_ids.empty()) return std::nullopt;
        id = r.track_ids.front();
      }
      const auto library = world.library();
      const auto* stored = library->analysis.find(id);
      const auto* file = library->paths.find(id);
      if (stored == nullptr || stored->empty() || file == nullptr || !waveform::same_file(*file, audio)) {
        return std::nullopt;
      }
      return tessera::anlz::analysis_file(*stored, ".DAT", world.share_root());
    } catch (const std::invalid_argument&) {
    } catch (const std::filesystem::filesystem_error&) {
    } catch (const std::out_of_range&) {
    } catch (const tessera::rekordbox::RekordboxUnavailable&) {
    } catch (const studio_api::SourceUnavailable&) {
    }
    return std::nullopt;
  }

  Response answer(const std::string& token, std::size_t index) {
    const auto found = session_track(token, index);
    if (!found) return Response::error(404, kExpired);
    const auto& [source, track] = *found;
    const std::filesystem::path audio(track.path);
    const auto audio_file = audio_signature(audio);
    if (!audio_file) return Response::error(404, kNoAudio);
    auto analysis = rb_path(source, track, audio);
    const auto analysis_file = analysis ? waveform::signature_if_any(*analysis) : std::nullopt;
    if (!analysis_file) analysis.reset();
    const CacheKey key{*audio_file, analysis_file};
    if (auto hit = cache.find(key)) return Response::json(overview_form(*hit));

    std::vector<int> peaks;
    std::string origin;
    if (analysis) {
      peaks = rekordbox_peaks(*analysis);
      origin = "rekordbox";
    }
    if (peaks.empty()) {
      if (track.seconds > waveform::MAX_SECONDS) {
        return Response::json(ordered_json{{"peaks", ordered_json::array()}, {"source", nullptr}});
      }
      auto from_audio = measured(audio);
      if (!from_audio) {
        Response busy = Response::error(429, kBusy);
        busy.set_header("Retry-After", "2");
        return busy;
      }
      peaks = std::move(*from_audio);
      origin = "audio";
    }
    const waveform::Overview overview{std::move(peaks), std::move(origin)};
    if (!overview.peaks.empty()) cache.keep(key, overview);
    return Response::json(overview_form(overview));
  }
};

std::size_t index_of(const std::string& digits) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::numeric_limits<std::size_t>::max();
  return n;
}

web::Response waveform_route(Waveforms& state, web::Request& req) {
  return state.answer(req.view_arg("token"), index_of(req.view_arg("index")));
}

}  // namespace

web::RouteGroup studio_wave_bp(std::shared_ptr<studio_api::Studio> studio, studio_wave::World world) {
  auto state = std::make_shared<Waveforms>();
  state->studio = studio ? std::move(studio) : studio_api::program_studio();
  if (!world.library) world.library = [] { return services::current_library(); };
  // The analysis files of the library the studio works on, wherever its installation keeps them.
  if (!world.share_root) {
    world.share_root = [studio = state->studio] {
      const auto& database = studio->world().database;
      return database ? tessera::rekordbox::installation_of(database()).share : tessera::anlz::SHARE_ROOT();
    };
  }
  state->world = std::move(world);
  web::RouteGroup group("studio_wave", "/api/studio");
  group.get("/set/<token>/wave/<int:index>", "waveform",
            [state](web::Request& req) { return waveform_route(*state, req); });
  return group;
}

}  // namespace api
