// The waveform route: session lookup, the analysis file rekordbox made for the track, the
// answer cache and the single measurement permit.
#include "api/studio_wave.hpp"

#include "tessera/rekordbox/installation.hpp"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <charconv>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/rekordbox_api.hpp"
#include "tessera/sound/anlz.hpp"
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

// Device, inode, size and modification time in nanoseconds of a regular file, links followed.
using FileSignature = std::array<std::int64_t, 4>;
using Key = std::pair<FileSignature, std::optional<FileSignature>>;

// Throws std::filesystem::filesystem_error for a missing or unreadable file and
// std::invalid_argument for anything but a regular file.
FileSignature file_signature(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    throw std::filesystem::filesystem_error("stat", file, std::error_code(errno, std::generic_category()));
  }
  if (!S_ISREG(st.st_mode)) throw std::invalid_argument(std::string(kNoAudio));
  return {static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

struct Waveforms {
  std::shared_ptr<studio_api::Studio> studio;
  studio_wave::World world;
  std::mutex lock;                                  // guards cache
  std::vector<std::pair<Key, ordered_json>> cache;  // least recently used first
  std::atomic<bool> measuring{false};               // the one measurement permit

  std::optional<ordered_json> cached(const Key& key) {
    std::lock_guard hold(lock);
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->first == key) {
        auto entry = std::move(*it);
        cache.erase(it);
        cache.push_back(std::move(entry));
        return cache.back().second;
      }
    }
    return std::nullopt;
  }

  void store(const Key& key, const ordered_json& record) {
    std::lock_guard hold(lock);
    // A key already there keeps its place.
    for (const auto& entry : cache) {
      if (entry.first == key) return;
    }
    cache.emplace_back(key, record);
    if (cache.size() > studio_wave::kCacheSize) cache.erase(cache.begin());
  }

  // The analysis file rekordbox made for this very audio file, inside the share folder.
  std::optional<std::filesystem::path> rb_path(const std::string& source, const studio_api::StudioTrack& track,
                                               const std::filesystem::path& audio) {
    try {
      std::string id = track.id;
      if (source == "lexicon") {
        const auto& resolve = studio->world().lexicon.resolve;
        if (!resolve) return std::nullopt;
        const auto r = resolve({track.id});
        if (!r.complete || r.track_ids.empty()) return std::nullopt;
        id = r.track_ids.front();
      }
      const auto library = world.library();
      const auto* stored = library->analysis.find(id);
      const auto* file = library->paths.find(id);
      if (stored == nullptr || stored->empty() || file == nullptr || !same_file(*file, audio)) return std::nullopt;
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
    std::string source;
    studio_api::StudioTrack track;
    try {
      std::lock_guard hold(studio->lock());
      const auto session = studio->snapshot(token);
      if (index >= session->tracks->size()) return Response::error(404, kExpired);
      track = (*session->tracks)[index];
      source = session->source;
    } catch (const tessera::studio::Invalid&) {
      return Response::error(404, kExpired);
    }
    const std::filesystem::path audio(track.path);
    FileSignature audio_signature{};
    try {
      if (!audio.is_absolute() || !tessera::tagfiles::is_audio_path(audio)) return Response::error(404, kNoAudio);
      audio_signature = file_signature(audio);
    } catch (const std::invalid_argument&) {
      return Response::error(404, kNoAudio);
    } catch (const std::filesystem::filesystem_error&) {
      return Response::error(404, kNoAudio);
    }
    auto analysis = rb_path(source, track, audio);
    std::optional<FileSignature> analysis_signature;
    if (analysis) {
      try {
        analysis_signature = file_signature(*analysis);
      } catch (const std::invalid_argument&) {
        analysis.reset();
      } catch (const std::filesystem::filesystem_error&) {
        analysis.reset();
      }
    }
    const Key key{audio_signature, analysis_signature};
    if (auto hit = cached(key)) return Response::json(*hit);

    std::vector<int> peaks;
    std::string origin;
    if (analysis) {
      try {
        peaks = waveform::rb_peaks(*analysis);
      } catch (const std::filesystem::filesystem_error&) {
        peaks.clear();
      }
      origin = "rekordbox";
    }
    if (peaks.empty()) {
      if (track.seconds > waveform::MAX_SECONDS) {
        return Response::json(ordered_json{{"peaks", ordered_json::array()}, {"source", nullptr}});
      }
      bool expected = false;
      if (!measuring.compare_exchange_strong(expected, true)) {
        Response busy = Response::error(429, kBusy);
        busy.set_header("Retry-After", "2");
        return busy;
      }
      // The permit goes back however the measurement ends.
      struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag.store(false); }
      } release{measuring};
      peaks = waveform::audio_peaks(audio, world.measure);
      origin = "audio";
    }
    const ordered_json record{{"peaks", peaks},
                              {"source", peaks.empty() ? ordered_json(nullptr) : ordered_json(origin)}};
    if (!peaks.empty()) store(key, record);
    return Response::json(record);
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
