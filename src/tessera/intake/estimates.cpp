#include "tessera/intake/estimates.hpp"

#include <nlohmann/json.hpp>

#include <memory>

#include "base/rounding.hpp"
#include "tessera/analysis/energy.hpp"
#include "tessera/analysis/energy_store.hpp"
#include "tessera/analysis/keydetect.hpp"
#include "tessera/analysis/tempo.hpp"
#include "tessera/enrichment/estimates.hpp"

namespace tessera::intake {

namespace fs = std::filesystem;

namespace {

// The audio of the file a worker thread is describing: the tempo and the generic energy
// features read one decoding of it. One file at a time per thread, so nothing is shared.
thread_local std::shared_ptr<enrichment::TrackAudio> current_audio;

enrichment::TrackAudio& audio_of(const fs::path& path) {
  if (!current_audio || current_audio->path() != path) current_audio = std::make_shared<enrichment::TrackAudio>(path);
  return *current_audio;
}

}  // namespace

void release_audio() { current_audio.reset(); }

int estimate_energy(const fs::path& path, double bpm) {
  if (bpm != 0.0) {
    // The estimate that imitates Mixed In Key is kept in the energy store; any failure
    // of it falls back to the generic model, whose result is not stored.
    try {
      nlohmann::ordered_json track;
      track["path"] = path.string();
      track["bpm"] = bpm;
      track["comment"] = "";
      const nlohmann::ordered_json entry = energy_store::compute(track);
      return static_cast<int>(entry.at("energy").get<double>());
    } catch (const std::exception&) {
    }
  }
  if (!energy::available()) return 0;
  try {
    const auto features = audio_of(path).features(bpm);
    const auto model = enrichment::energy_model();
    const double level = model ? energy::estimate(features, *model) : energy::estimate(features);
    return static_cast<int>(base::round_half_even(level));
  } catch (const energy::AudioError&) {
    return 0;
  }
}

std::optional<std::pair<std::string, double>> estimate_key(const fs::path& path) {
  if (!keydetect::available()) return std::nullopt;
  try {
    const auto found = audio_of(path).key(keydetect::load_model(keydetect::model_file()));
    return std::make_pair(found.camelot, found.confidence);
  } catch (const keydetect::AudioError&) {
    return std::nullopt;
  }
}

std::optional<std::pair<double, double>> estimate_bpm(const fs::path& path) {
  if (!tempo::available()) return std::nullopt;
  const auto found = audio_of(path).tempo();
  if (!found) return std::nullopt;
  return std::make_pair(found->bpm, found->confidence);
}

}  // namespace tessera::intake
