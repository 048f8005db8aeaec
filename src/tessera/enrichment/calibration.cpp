/*
 * Picks rated tracks at random and turns them into samples from which an energy model is refitted
 * as they accumulate; `finish` must follow the last `work`, or samples since the last fit stay out
 * of the saved model.
 */
#include "tessera/enrichment/calibration.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace tessera::enrichment {

std::vector<std::string> calibration_ids(const base::OrderedMap<manage::CatalogTrack>& tracks, std::mt19937_64& random) {
  std::vector<std::string> ids;
  for (const auto& [id, track] : tracks) {
    const bool rated = track.energy != 0;
    const bool has_file = !manage::text_of(track.path).empty();
    const bool from_mik = track.energy_source == MIK_SOURCE;
    if (rated && has_file && from_mik) ids.push_back(id);
  }
  std::shuffle(ids.begin(), ids.end(), random);
  if (ids.size() > ENERGY_CALIBRATION_SAMPLE) ids.resize(ENERGY_CALIBRATION_SAMPLE);
  return ids;
}

Calibration::Calibration(std::filesystem::path model_file, Measure measure)
    : model_file_(std::move(model_file)), measure_(std::move(measure)) {
  if (!measure_) measure_ = [](const std::filesystem::path& path, double bpm) { return energy::features(path, bpm); };
}

CalibrationStep Calibration::work(const manage::CatalogTrack& track) {
  const std::string& id = track.id;
  const double bpm = std::isfinite(track.bpm) ? track.bpm : 0.0;
  energy::Features features;
  try {
    features = measure_(manage::text_of(track.path), bpm);
  } catch (const energy::AudioError& e) {
    // Returning before the count check keeps an unreadable track just after the 50th sample from
    // fitting again at 50.
    return {id, e.what()};
  }
  const auto level = static_cast<int>(track.energy);
  samples_.emplace_back(std::move(features), level);
  if (samples_.size() % REFIT_EVERY == 0) refit();
  return {id, std::nullopt};
}

void Calibration::finish() {
  // With 120 samples, fits ran at 50 and 100 and one is added at 120; with 100, none is.
  if (!samples_.empty() && (fits_.empty() || fits_.back() != samples_.size())) refit();
}

void Calibration::refit() {
  // Recorded even when no model comes out, so `finish` does not repeat the attempt.
  fits_.push_back(samples_.size());
  if (const auto model = energy::calibrate(samples_)) energy::save_model(model_file_, *model);
}

}  // namespace tessera::enrichment
