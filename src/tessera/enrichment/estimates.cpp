/*
 * Turns one track's audio, or its neighbours by sound, into proposals for its energy, key and
 * genre. The energy and key estimators read the audio through a `TrackAudio`, which decodes a
 * signal when first asked and keeps it with the results drawn from it, so estimators on one file
 * share the work; `AudioMemo` holds one per path. What else they need comes as functions in an
 * `EstimateWorld`, whose gaps `with_defaults` must fill first, because those two estimators call
 * them without testing them.
 */
#include "tessera/enrichment/estimates.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "base/paths.hpp"
#include "base/regex.hpp"
#include "base/rounding.hpp"
#include "base/text.hpp"
#include "base/platform_words.hpp"
#include "tessera/analysis/energy_store.hpp"
#include "tessera/core/edition.hpp"
#include "tessera/filing/soundsuggest.hpp"

namespace tessera::enrichment {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// An energy level without its "est.": Mixed In Key's marks and ours alike.
const base::Regex& energy_mark() {
  static const base::Regex re(R"(\benergy\s*\d{1,2}\b)", base::Regex::kIgnoreCase);
  return re;
}
// The same with a following "est.".
const base::Regex& estimate_mark() {
  static const base::Regex re(R"(\benergy\s*\d{1,2}\b(\s*est\.)?)", base::Regex::kIgnoreCase);
  return re;
}

// The track's tempo, 0 when it is not finite.
double bpm_of(const manage::CatalogTrack& track) { return std::isfinite(track.bpm) ? track.bpm : 0.0; }

// The track's energy as the page shows it: the level, or "" for none.
Value current_energy(const manage::CatalogTrack& track) {
  if (track.energy == 0) return std::string();
  return track.energy;
}

// Ties go to the even number: 0.625 makes 62.5 and reads "62".
std::string percent(double share) { return std::to_string(base::round_half_even(share * 100.0)); }

// Decodes into `slot` on first use and remembers a failure in `error`, so a file that cannot be
// decoded is tried once and later calls rethrow the same exception. `runs` goes up before the
// attempt, so failures count too.
template <typename T>
const T& kept(std::optional<T>& slot, std::exception_ptr& error, int& runs,
              const std::function<T(const fs::path&)>& decode, const fs::path& path) {
  if (error) std::rethrow_exception(error);
  if (!slot) {
    ++runs;
    try {
      slot = decode(path);
    } catch (...) {
      error = std::current_exception();
      throw;
    }
  }
  return *slot;
}

}  // namespace

// Upper case serves the lookup only: "8a" is looked up as "8A", while text that matches no Camelot
// code comes back stripped but in its own case.
std::string musical_key(std::optional<std::string_view> raw) {
  const std::string text = base::text::strip(raw.value_or(""));
  if (const auto name = keydetect::key_of_camelot(base::text::upper(text))) return std::string(*name);
  return text;
}

// The first mark is replaced where it stands: level 7 turns "warm energy 5 dub" into "warm Energy
// 7 dub". Without one the new mark goes in front; the pattern wants a word boundary after at most
// two digits, so "energy 123" counts as having none.
std::string energy_comment(std::optional<std::string_view> comment, std::int64_t energy) {
  const std::string text(comment.value_or(""));
  const std::string mark = "Energy " + std::to_string(energy);
  if (const auto found = energy_mark().search(text)) {
    return text.substr(0, found->begin()) + mark + text.substr(found->end());
  }
  const std::string rest = base::text::strip(text);
  return rest.empty() ? mark : mark + " " + rest;
}

fs::path ENERGY_MODEL_FILE() { return base::paths::app_support_dir() / "energy-model.json"; }

std::optional<energy::Model> energy_model(const fs::path& file) {
  return energy::load_model(file.empty() ? ENERGY_MODEL_FILE() : file);
}

// ---- Shared audio -------------------------------------------------------------------------

TrackAudio::TrackAudio(fs::path path, Decoders decoders) : path_(std::move(path)), decoders_(std::move(decoders)) {
  // The tempo's excerpt serves the generic energy features too, so both read one decoding.
  if (!decoders_.generic) decoders_.generic = [](const fs::path& p) { return tempo::excerpt(p); };
  if (!decoders_.key) decoders_.key = [](const fs::path& p) { return keydetect::decode(p, keydetect::MAX_SECONDS); };
  if (!decoders_.stereo) decoders_.stereo = [](const fs::path& p) { return energy_mik::load_audio(p); };
}

// The reference points into the kept slot and is good only until `release`.
const std::vector<float>& TrackAudio::generic_signal() {
  return kept(generic_, generic_error_, runs_[0], decoders_.generic, path_);
}
const std::vector<float>& TrackAudio::key_signal() { return kept(key_, key_error_, runs_[1], decoders_.key, path_); }
const energy_mik::Stereo& TrackAudio::stereo_signal() {
  return kept(stereo_, stereo_error_, runs_[2], decoders_.stereo, path_);
}

// Results are kept per exact `bpm`, so a second tempo measures again, but on the same decoded
// signal.
energy::Features TrackAudio::features(double bpm) {
  if (const auto it = features_.find(bpm); it != features_.end()) return it->second;
  auto measured = energy::measure(generic_signal(), bpm);
  features_.emplace(bpm, measured);
  return measured;
}

std::optional<tempo::Estimate> TrackAudio::tempo() {
  if (!tempo_) {
    try {
      tempo_ = tempo::estimate_bpm(generic_signal());
    } catch (const base::ffmpeg::AudioError&) {
      // A filled outer optional holding an empty one means "tried, no tempo"; a plain nullopt
      // would clear the outer one and make the next call estimate again.
      tempo_ = std::optional<tempo::Estimate>();
    }
  }
  return *tempo_;
}

// The first result is kept whatever `model` later calls bring, so use one TrackAudio with a single
// key model; `mik_estimate` likewise keeps its results by tempo alone.
keydetect::KeyResult TrackAudio::key(const std::optional<nlohmann::json>& model) {
  if (!key_result_) key_result_ = keydetect::detect(key_signal(), model);
  return *key_result_;
}

energy_mik::Estimate TrackAudio::mik_estimate(double bpm, const energy_mik::Model& model) {
  if (const auto it = mik_.find(bpm); it != mik_.end()) return it->second;
  auto estimate = energy_mik::predict(energy_mik::analyse(stereo_signal(), bpm), model);
  mik_.emplace(bpm, estimate);
  return estimate;
}

// Frees only the decoded signals: results already drawn from them still answer, remembered errors
// still throw, and a new request for a signal decodes it again.
void TrackAudio::release() {
  generic_.reset();
  key_.reset();
  stereo_.reset();
}

// Each TrackAudio has its own allocation, so the reference stays valid while other paths are
// added.
TrackAudio& AudioMemo::of(const fs::path& path) {
  auto& slot = files_[path];
  if (!slot) slot = std::make_unique<TrackAudio>(path, decoders_);
  return *slot;
}

void AudioMemo::release() {
  for (auto& [path, audio] : files_) audio->release();
}

// ---- Estimators ---------------------------------------------------------------------------

double tempo_for(const manage::CatalogTrack& track, TrackAudio& audio) {
  // A positive finite tempo on the track is used without decoding anything; zero, negative and NaN
  // values fall to the one measured from the audio.
  const double bpm = bpm_of(track);
  if (bpm > 0) return bpm;
  const auto measured = audio.tempo();
  return measured ? measured->bpm : 0.0;
}

// `library`, `sound_index` and `targets` stay as given, since `guess_genre_by_sound` answers
// nothing when one of them is unset.
EstimateWorld with_defaults(EstimateWorld w) {
  if (!w.ffmpeg) w.ffmpeg = [] { return energy::available(); };
  if (!w.publique) w.publique = [] { return edition::PUBLIQUE(); };
  if (!w.store_estimate) {
    w.store_estimate = [](const manage::CatalogTrack& track, TrackAudio& audio) {
      // The model needs a tempo: a track without one is measured at the tempo of its audio.
      manage::CatalogTrack measured = track;
      measured.bpm = tempo_for(track, audio);
      return ordered_json(energy_store::compute(
          measured, nullptr, {},
          [&audio](const fs::path&, double bpm, std::shared_ptr<const energy_mik::Model> model) {
            // The path is ignored because `audio` already stands for this file, so its kept
            // estimate or stereo signal is reused.
            return audio.mik_estimate(bpm, *model);
          }));
    };
  }
  if (!w.model) w.model = [] { return energy_model(); };
  if (!w.key_model) w.key_model = [] { return keydetect::load_model(); };
  return w;
}

// Two routes in order: the store's estimate, then the generic model when `needs_estimate` is false
// or the first route throws. Nothing is proposed only when the second route has no ffmpeg or
// cannot read the audio.
std::optional<Proposal> estimate_energy(const manage::CatalogTrack& track, TrackAudio& audio, const EstimateWorld& world) {
  const bool publique = world.publique();
  const std::string& comment = manage::text_of(track.comment);
  std::optional<ordered_json> entry;
  if (energy_store::needs_estimate(track)) {
    try {
      entry = world.store_estimate(track, audio);
    } catch (...) {
      entry.reset();  // no model, undecodable audio...: the generic model answers instead
    }
  }
  if (entry) {
    // A missing field reads as 0. With level 7, low 6 and high 8, `shown` begins "7 (≈ 6–8, ".
    const auto level = entry->value("energy", std::int64_t{0});
    const std::string shown = std::to_string(level) + " (≈ " + std::to_string(entry->value("low", std::int64_t{0})) +
                              "–" + std::to_string(entry->value("high", std::int64_t{0})) + ", " +
                              (publique ? std::string("mesurée") : std::string(energy_store::SOURCE)) + ")";
    return Proposal{"comment",
                    publique ? "Intensité" : "Énergie",
                    current_energy(track),
                    energy_store::comment_value(comment, static_cast<double>(level)),
                    shown,
                    publique ? std::string("mesurée sur " TESSERA_THIS_COMPUTER)
                             : std::string(energy_store::SOURCE) + " · façon Mixed In Key",
                    "estimation",
                    true};
  }
  // Tested only here, so the store's route above does not depend on this check.
  if (!world.ffmpeg()) return std::nullopt;
  energy::Features values;
  try {
    values = audio.features(bpm_of(track));
  } catch (const energy::AudioError&) {
    return std::nullopt;
  }
  const auto model = world.model();
  const auto level = base::round_half_even(model ? energy::estimate(values, *model) : energy::estimate(values));
  // Every old mark goes, with its "est.", before the new one is put in front: "Energy 5 est. dub"
  // leaves "dub", so marks do not pile up over repeated runs.
  const std::string rest = base::text::strip(estimate_mark().replace_all(comment, ""));
  std::string value = "Energy " + std::to_string(level) + " " + std::string(ESTIMATE_MARK);
  if (!rest.empty()) value += " " + rest;
  return Proposal{"comment",
                  "Énergie",
                  current_energy(track),
                  value,
                  std::to_string(level) + " (estimée)",
                  "estimation Mira Bel · " + (model ? energy::describe(*model) : energy::describe()),
                  "estimation",
                  true};
}

std::optional<Proposal> estimate_key(const manage::CatalogTrack& track, TrackAudio& audio, const EstimateWorld& world) {
  if (!world.ffmpeg()) return std::nullopt;
  keydetect::KeyResult result;
  try {
    result = audio.key(world.key_model());
  } catch (const keydetect::AudioError&) {
    return std::nullopt;
  }
  // The key's name is the value proposed; the Camelot code appears only in the text shown beside
  // it.
  const std::string name = musical_key(result.camelot);
  std::string detail = "estimation Mira Bel · confiance " + percent(result.confidence) + " %";
  if (!result.second.empty()) {
    detail += " · seconde tonalité possible " + result.second + " (" + musical_key(result.second) + ")";
  }
  return Proposal{"key",  "Tonalité", manage::text_of(track.key), name, result.camelot + " (" + name + ") estimée",
                  detail, "estimation", false};
}

std::optional<Proposal> guess_genre_by_sound(const std::string& track_id, const EstimateWorld& world) {
  if (!world.library || !world.sound_index || !world.targets) return std::nullopt;
  std::shared_ptr<const rekordbox::Library> library;
  std::shared_ptr<const anlz::SoundIndex> index;
  try {
    library = world.library();
    if (library) index = world.sound_index(*library);
  } catch (...) {
    return std::nullopt;  // no collection, or no index: nothing to guess from
  }
  if (!library || !index) return std::nullopt;
  // `targets` runs outside the try, so its exceptions reach the caller, unlike those of the two
  // loads above.
  const auto guess = soundsuggest::guess_style(*index, *library, world.targets(*library), track_id);
  if (!guess) return std::nullopt;
  return Proposal{"genre",
                  "Style",
                  std::string(),
                  guess->genre,
                  guess->genre,
                  "voisins sonores : " + percent(guess->share) + " % d'entre eux dans « " + guess->family + " »",
                  guess->confidence,
                  guess->confidence == "probable"};
}

}  // namespace tessera::enrichment
