// Local estimates of a track's missing values: an energy level from its audio (the store's
// Mixed In Key-like estimate first, the generic model after), a key detected in its audio,
// and a style guessed from its sound neighbours; each gives one proposal row or nothing.
// Beside them: key names of Camelot codes, energy marks written into comments, and the
// calibrated generic model read from "energy-model.json".
// The audio of one file is decoded at most once by each decoder (generic excerpt, key
// excerpt, full stereo): `TrackAudio` keeps the signals for the track at hand and what was
// measured on them, so the energy, tempo and key estimates of a scan share one decoding.
// It is the one way from a file to its tempo and key: the enrichment scans, the intake's
// estimators, the benchmarks and the tests all read them through TrackAudio.
// Callers: the scan of one track, the intake's estimators and the collection manager's
// energy and calibration routes.
// Thread-safety: the functions keep no state; a TrackAudio belongs to one thread at a time.
// The store's estimate is recorded under the energy store's own lock.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessera/analysis/energy.hpp"
#include "tessera/analysis/energy_mik.hpp"
#include "tessera/analysis/keydetect.hpp"
#include "tessera/analysis/tempo.hpp"
#include "tessera/rekordbox/manage.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/sound/anlz.hpp"

namespace tessera::enrichment {

// A text, or a whole number (a year, an energy level).
using Value = std::variant<std::string, std::int64_t>;

// One proposed change of one field of a catalogue track. Rows of the scan carry neither
// `confidence` nor `checked`; rows of the estimators carry both.
struct Proposal {
  std::string field;
  std::string label;
  Value current;
  Value value;
  std::string shown;
  std::string source;
  std::optional<std::string> confidence{};
  std::optional<bool> checked{};
  bool operator==(const Proposal&) const = default;
};

// The word written behind an estimated energy level.
inline constexpr std::string_view ESTIMATE_MARK = "est.";

// The trimmed text; the key name of a Camelot code ("8a" -> "Am") in any letter case.
// Never throws.
std::string musical_key(std::optional<std::string_view> raw);

// The comment with its first energy mark set to `energy` (a following "est." stays), or
// "Energy <n>" put before the trimmed comment when it has no mark. Never throws.
std::string energy_comment(std::optional<std::string_view> comment, std::int64_t energy);

// APP_SUPPORT_DIR / "energy-model.json", resolved at each call.
std::filesystem::path ENERGY_MODEL_FILE();
// The calibrated generic model of `file` (default ENERGY_MODEL_FILE()), read anew at each
// call; nothing when missing, unreadable, not JSON or without "weights". Never throws.
std::optional<energy::Model> energy_model(const std::filesystem::path& file = {});

// The decoders of TrackAudio; empty members are the real ones.
struct Decoders {
  std::function<std::vector<float>(const std::filesystem::path&)> generic;  // tempo::excerpt
  std::function<std::vector<float>(const std::filesystem::path&)> key;      // keydetect::decode, MAX_SECONDS
  std::function<energy_mik::Stereo(const std::filesystem::path&)> stereo;   // energy_mik::load_audio
};

// The audio of one file and what has been measured on it. Each decoder runs at most once
// while its signal is kept; its failure is kept too and thrown again. `release` drops the
// signals (they are large) and keeps the measures, so a file met again later in the same
// job is not decoded again for a measure already made.
class TrackAudio {
 public:
  explicit TrackAudio(std::filesystem::path path, Decoders decoders = {});

  const std::filesystem::path& path() const { return path_; }
  // The generic model's features at `bpm`. Throws energy::AudioError.
  energy::Features features(double bpm);
  // tempo::estimate_bpm of the generic excerpt, or nothing (also when it cannot be decoded).
  // Throws nothing for audio failures.
  std::optional<tempo::Estimate> tempo();
  // keydetect::detect of the key excerpt with `model` (the profile when it has no member).
  // Throws keydetect::AudioError.
  keydetect::KeyResult key(const std::optional<nlohmann::json>& model);
  // The Mixed In Key-like estimate at `bpm`. Throws energy_mik::AudioError.
  energy_mik::Estimate mik_estimate(double bpm, const energy_mik::Model& model);
  // Drops the decoded signals.
  void release();
  // How many times each decoder ran (generic, key, stereo): shown by tests and benchmarks.
  std::array<int, 3> decodes() const { return runs_; }

 private:
  const std::vector<float>& generic_signal();
  const std::vector<float>& key_signal();
  const energy_mik::Stereo& stereo_signal();

  std::filesystem::path path_;
  Decoders decoders_;
  std::array<int, 3> runs_{0, 0, 0};
  std::optional<std::vector<float>> generic_;
  std::optional<std::vector<float>> key_;
  std::optional<energy_mik::Stereo> stereo_;
  std::exception_ptr generic_error_, key_error_, stereo_error_;
  std::map<double, energy::Features> features_;
  std::optional<std::optional<tempo::Estimate>> tempo_;
  std::optional<keydetect::KeyResult> key_result_;
  std::map<double, energy_mik::Estimate> mik_;
};

// The audio of the files of one job, by path.
class AudioMemo {
 public:
  explicit AudioMemo(Decoders decoders = {}) : decoders_(std::move(decoders)) {}
  TrackAudio& of(const std::filesystem::path& path);
  // Drops every kept signal (after each track).
  void release();

 private:
  Decoders decoders_;
  std::map<std::filesystem::path, std::unique_ptr<TrackAudio>> files_;
};

// What the estimators reach; empty members are the real ones, except the collection, its
// sound index and the filing targets, which only the web layer knows: without them the
// style guess gives nothing.
struct EstimateWorld {
  std::function<bool()> ffmpeg;     // energy::available
  std::function<bool()> publique;   // edition::PUBLIQUE
  // The store's estimate of a track (energy_store::compute), measured on the shared audio:
  // the stored entry.
  std::function<nlohmann::ordered_json(const manage::CatalogTrack& track, TrackAudio& audio)> store_estimate;
  std::function<std::optional<energy::Model>()> model;            // energy_model()
  std::function<std::optional<nlohmann::json>()> key_model;       // keydetect::load_model()
  std::function<std::shared_ptr<const rekordbox::Library>()> library;
  std::function<std::shared_ptr<const anlz::SoundIndex>(const rekordbox::Library&)> sound_index;
  std::function<std::set<std::string>(const rekordbox::Library&)> targets;  // filing playlists
};
EstimateWorld with_defaults(EstimateWorld world);

// The tempo the estimates use for a track: its tempo when finite and above 0, else the
// tempo measured on its audio, else 0.
double tempo_for(const manage::CatalogTrack& track, TrackAudio& audio);

// The energy row: the store's estimate for a track that needs one (any failure there counts
// as none), else the generic model's level; nothing without ffmpeg or decodable audio.
// Other failures pass.
std::optional<Proposal> estimate_energy(const manage::CatalogTrack& track, TrackAudio& audio, const EstimateWorld& world);
// The key row (never pre-ticked); nothing without ffmpeg or decodable audio.
std::optional<Proposal> estimate_key(const manage::CatalogTrack& track, TrackAudio& audio, const EstimateWorld& world);
// The style row of the sound neighbours; nothing when the collection or its index cannot
// be had, or no style wins. Failures after that pass.
std::optional<Proposal> guess_genre_by_sound(const std::string& track_id, const EstimateWorld& world);

}  // namespace tessera::enrichment
