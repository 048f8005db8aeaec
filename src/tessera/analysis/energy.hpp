// The generic energy model: puts a track on the 1-to-10 energy scale from nine measures of
// a mono excerpt decoded by ffmpeg, with hand-set weights or weights fitted by least squares
// to the user's tracks already rated by Mixed In Key, kept in `energy-model.json`.
// Called by the enrichment jobs and the intake (available, features, estimate, calibrate,
// load_model/save_model, describe) and by the tempo estimator, which decodes through
// `decode` so its signal has exactly this rate, these limits and these failures.
// Thread-safety: no module state; every function may run on several threads at once, each
// decoding runs its own ffmpeg process. The FFT plans are shared and made once under a lock.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/ffmpeg.hpp"
#include "base/ordered_map.hpp"
#include "base/subprocess.hpp"
#include "tessera/analysis/energy_model_error.hpp"

namespace tessera::energy {

// Decoded signal: mono, this many samples per second, full scale 1.0.
inline constexpr int SAMPLE_RATE = 11025;
// Longest excerpt decoded, and the seconds skipped before it.
inline constexpr int MAX_SECONDS = 240;
inline constexpr int SKIP_SECONDS = 20;
// Fewest samples a usable signal holds (5 s).
inline constexpr std::size_t MIN_SAMPLES = 5 * SAMPLE_RATE;
// Each ffmpeg run is killed after this long.
inline constexpr std::chrono::seconds DECODE_TIMEOUT{120};

// Envelope blocks and onsets.
inline constexpr double FRAME_SECONDS = 0.023;
inline constexpr double ONSET_RATIO = 1.35;
inline constexpr double ONSET_FLOOR = 0.02;

// Spectral frames of `spectral`.
inline constexpr std::size_t SPECTRAL_FRAME = 4096;

// The nine model features, in the order of a calibrated model's weights and of the
// calibration matrix's columns.
inline constexpr std::array<std::string_view, 9> FEATURES{
    "transients", "rms", "crest", "bass", "bright", "bpm", "flux", "loud", "lowmid"};

// Fewest usable samples a calibration accepts (quoted in the calibration job's refusal).
inline constexpr int MIN_CALIBRATION = 40;

// Normalisation bounds of each feature: low maps to 0, high to 1.
struct Range {
  std::string_view name;
  double low;
  double high;
};
inline constexpr std::array<Range, 9> RANGES{{{"transients", 0.6, 4.2},
                                              {"rms", 0.06, 0.34},
                                              {"crest", 8.0, 20.0},
                                              {"bass", 0.18, 0.72},
                                              {"bright", 0.03, 0.3},
                                              {"bpm", 92.0, 172.0},
                                              {"flux", 0.0, 0.6},
                                              {"loud", 0.0, 1.0},
                                              {"lowmid", 0.0, 0.6}}};

// The file cannot be turned into a usable signal (ffmpeg missing or hung, unreadable file,
// too little audio). The message is shown to the user as the reason a track was skipped.
// The key decoder and the trained energy model have their own, under the same base.
class AudioError : public base::ffmpeg::AudioError {
 public:
  using base::ffmpeg::AudioError::AudioError;
};

// A model map lacks a key that estimate or describe need: ModelError, of
// energy_model_error.hpp.

// Feature map: text to real, entries in the order `features` gives them.
using Features = base::OrderedMap<double>;
// Model map: the in-memory form of a model and the content of the model file.
using Model = nlohmann::ordered_json;

// Runs one ffmpeg command; the default is base::subprocess::run. Tests replace it to make a run
// hang or fail to start.
using Runner =
    std::function<base::subprocess::Result(const std::vector<std::string>&, const base::subprocess::Options&)>;

// True when an executable named "ffmpeg" is found in the folders of PATH.
bool available();

// The ffmpeg argument list that decodes `path` mono at SAMPLE_RATE from second `skip`, at
// most MAX_SECONDS, as raw little-endian floats on standard output. A path that begins
// with "-" is given as "file:<path>" so that it cannot be read as an option.
std::vector<std::string> decode_command(const std::filesystem::path& path, int skip = SKIP_SECONDS);

// Decodes `path` to mono float samples at SAMPLE_RATE: from SKIP_SECONDS, at most
// MAX_SECONDS; when that gives under `least` samples, again from 0. Holds between `least`
// and MAX_SECONDS * SAMPLE_RATE samples. ffmpeg's exit status is not judged. A caller that
// needs more than MIN_SAMPLES passes its own `least`, so a track too short for its skip is
// read whole rather than refused.
// Throws AudioError: "ffmpeg : <kind>" when a run cannot start or times out; else, with
// too little audio, ffmpeg's error output (stripped, first 120 characters) or
// "signal trop court" when it wrote none.
std::vector<float> decode(const std::filesystem::path& path, const Runner& runner = {},
                          std::size_t least = MIN_SAMPLES);

// "bass", "lowmid", "bright", "flux", "loud" of a signal (Hann-windowed 4096-sample frames).
// Requires nothing: fewer than 4096 samples give zero shares. Throws nothing.
Features spectral(const std::vector<float>& x);

// The ten measures of a decoded signal: "transients", "rms", "crest", "bpm", "seconds",
// "bass", "lowmid", "bright", "flux", "loud". `bpm` 0 means none (0.0).
Features measure(const std::vector<float>& x, double bpm = 0.0);

// measure(decode(path), bpm). Throws AudioError from decode.
Features features(const std::filesystem::path& path, double bpm = 0.0, const Runner& runner = {});

// Normalised map: each name of FEATURES to 0..1 by RANGES; "bpm" is nothing when the value
// is 0. Missing features count as 0.0.
std::vector<std::pair<std::string, std::optional<double>>> normalised(const Features& values);

// The built-in hand-set model: "bias" 1.0, "scale" 9.0, "kind" "generic", "weights".
const Model& GENERIC();

// Energy from 1.0 to 10.0, one decimal (halves to even). A null or empty model means
// GENERIC(). Throws ModelError when the model lacks "bias", "weights" or (generic kind)
// "scale", or holds a non-numeric one.
double estimate(const Features& values, const Model& model);
// The same with GENERIC().
double estimate(const Features& values);

// One calibration sample: the feature map of a track and its known energy.
using Sample = std::pair<Features, int>;

// A calibrated model fitted by least squares on the samples whose energy is 1 to 10 (the
// first half checks the fit on the second half), or nothing when fewer than
// MIN_CALIBRATION are usable. Writes nothing. Callers shuffle the samples first.
std::optional<Model> calibrate(const std::vector<Sample>& samples);

// The model in the file, or nothing when it is missing, unreadable, not JSON, not an
// object or has no "weights". Never throws.
std::optional<Model> load_model(const std::filesystem::path& path);

// Writes the model as indented JSON (one blank a level), replacing the file atomically and
// creating missing folders. Throws std::system_error / std::filesystem errors.
void save_model(const std::filesystem::path& path, const Model& model);

// One French line about the model in use (generic, or calibrated with its figures).
// Throws ModelError when a calibrated model lacks "samples", "median_error" or "within_one".
std::string describe(const Model& model);
// The line of the generic model.
std::string describe();

}  // namespace tessera::energy
