// Calibration of the generic energy model on the DJ's own tracks: the choice of the tracks
// whose energy Mixed In Key rated (never the system's own estimates, which would teach the
// model its own guesses), and the job step that measures each track and fits the model
// again every REFIT_EVERY measured tracks and once after the last track, saving each fit.
// Callers: the collection manager's calibration route and its job. Thread-safety: a
// Calibration belongs to one job thread; the saved file is replaced whole.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/ordered_map.hpp"
#include "tessera/analysis/energy.hpp"
#include "tessera/rekordbox/manage.hpp"

namespace tessera::enrichment {

// The most tracks one calibration measures.
inline constexpr std::size_t ENERGY_CALIBRATION_SAMPLE = 400;
// Measured tracks between two fits.
inline constexpr std::size_t REFIT_EVERY = 50;
// The energy_source of a level that Mixed In Key gave (comment mark or database).
inline constexpr std::string_view MIK_SOURCE = "Mixed In Key";

// The ids of the tracks with a non-zero energy from Mixed In Key and a file path, in a
// random order drawn from `random`, at most ENERGY_CALIBRATION_SAMPLE of them.
std::vector<std::string> calibration_ids(const base::OrderedMap<manage::CatalogTrack>& tracks, std::mt19937_64& random);

// What one track gave a calibration: a sample, or the reason its audio could not be read.
struct CalibrationStep {
  std::string id;
  std::optional<std::string> why;  // none when the track became a sample
  bool operator==(const CalibrationStep&) const = default;
};

class Calibration {
 public:
  using Measure = std::function<energy::Features(const std::filesystem::path&, double bpm)>;
  // Fits are saved to `model_file`; `measure` defaults to energy::features.
  explicit Calibration(std::filesystem::path model_file, Measure measure = {});

  // One track: its features and the integer part of its energy become a sample; an
  // AudioError gives its reason instead. Every REFIT_EVERY samples the model is fitted and
  // saved. Other failures pass.
  CalibrationStep work(const manage::CatalogTrack& track);
  // After the last track: fits and saves once more when samples came since the last fit,
  // whatever tracks failed on the way.
  void finish();

  std::size_t samples() const { return samples_.size(); }
  // The sample counts at which a fit was made (a fit with too few samples saves nothing).
  const std::vector<std::size_t>& fits() const { return fits_; }

 private:
  void refit();

  std::filesystem::path model_file_;
  Measure measure_;
  std::vector<energy::Sample> samples_;
  std::vector<std::size_t> fits_;
};

}  // namespace tessera::enrichment
