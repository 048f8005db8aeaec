/*
 * Turns a session token and a track index into an overview by narrowing step by step: the
 * session's track, its audio file, rekordbox's analysis of that audio, the cache, and last a
 * measurement. Both file signatures are taken before the points are looked up or read, and
 * together they form the cache key. The studio's lock covers only the copy of the track; the later
 * steps work on that copy. A rekordbox or Lexicon library that cannot be reached only removes the
 * analysis file, and the request goes on with the audio.
 */
#include "services/studio_waveforms.hpp"

#include <stdexcept>

#include "services/collection.hpp"
#include "tessera/rekordbox/installation.hpp"
#include "tessera/sound/anlz.hpp"
#include "tessera/tags/tagfiles.hpp"

namespace services {

namespace {

namespace waveform = tessera::studio::waveform;

// The signature of a track's audio file: none unless its path is an absolute path of an
// audio file and names a readable regular file.
std::optional<waveform::FileSignature> audio_signature(const std::filesystem::path& audio) {
  try {
    // The absolute test comes first, so a relative path such as "Music/a.mp3" stops here and is
    // never resolved against the process's working directory.
    if (!audio.is_absolute() || !tessera::tagfiles::is_audio_path(audio)) return std::nullopt;
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;
  }
  return waveform::signature_if_any(audio);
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

WaveformAnswer refused(WaveformAnswer::Status status) { return WaveformAnswer{status, {}}; }

}  // namespace

StudioWaveforms::StudioWaveforms(std::shared_ptr<Studio> studio, WaveformWorld world)
    : studio_(std::move(studio)), world_(std::move(world)) {
  // Tests the member, not the `world` parameter, which has already been moved from; `studio_` is
  // declared before `world_` and is ready here.
  if (!world_.library) world_.library = studio_->world().library;
  // The analysis files of the library the studio works on, wherever its installation keeps them.
  if (!world_.share_root) {
    // Captures its own shared pointer to the studio rather than `this`, and asks for the database
    // at each call instead of fixing the folder at construction.
    world_.share_root = [studio = studio_] {
      const auto& database = studio->world().database;
      return database ? tessera::rekordbox::installation_of(database()).share : tessera::anlz::SHARE_ROOT();
    };
  }
}

std::optional<std::pair<std::string, tessera::studio::StudioTrack>> StudioWaveforms::session_track(
    const std::string& token, std::size_t index) {
  try {
    // Held until the returned pair is built, so the source and the track are copied under the
    // lock; a thrown Invalid releases it too.
    std::lock_guard hold(studio_->lock());
    const auto session = studio_->snapshot(token);
    if (index >= session->tracks->size()) return std::nullopt;
    return std::pair{session->source, (*session->tracks)[index]};
  } catch (const tessera::studio::Invalid&) {
    return std::nullopt;
  }
}

std::optional<std::vector<int>> StudioWaveforms::measured(const std::filesystem::path& audio) {
  bool expected = false;
  // A caller that finds the permit taken returns at once instead of waiting. Nothing means busy,
  // while an empty list means a measurement that gave no points.
  if (!measuring_.compare_exchange_strong(expected, true)) return std::nullopt;
  // The permit goes back however the measurement ends.
  struct Release {
    // Built only after the permit is won, so a refused caller cannot clear the flag of the running
    // measurement.
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{measuring_};
  return waveform::audio_peaks(audio, world_.measure);
}

std::optional<std::filesystem::path> StudioWaveforms::rb_path(const std::string& source,
                                                              const tessera::studio::StudioTrack& track,
                                                              const std::filesystem::path& audio) {
  try {
    std::string id = track.id;
    // A Lexicon track carries Lexicon's id, which the rekordbox maps below do not know; it is
    // first exchanged for the id of its sure match.
    if (source == "lexicon") {
      const auto r = studio_->world().lexicon.resolve({track.id});
      if (!r.complete || r.track_ids.empty()) return std::nullopt;
      id = r.track_ids.front();
    }
    const auto library = world_.library();
    const auto* stored = library->analysis.find(id);
    const auto* file = library->paths.find(id);
    // The id alone is not enough: the library's track must also name this very audio file, or the
    // points of another recording would be shown.
    if (stored == nullptr || stored->empty() || file == nullptr || !waveform::same_file(*file, audio)) {
      return std::nullopt;
    }
    return tessera::anlz::analysis_file(*stored, ".DAT", world_.share_root());
  } catch (const std::invalid_argument&) {
  } catch (const std::filesystem::filesystem_error&) {
  } catch (const std::out_of_range&) {
  } catch (const tessera::rekordbox::RekordboxUnavailable&) {
  } catch (const SourceUnavailable&) {
  }
  return std::nullopt;
}

WaveformAnswer StudioWaveforms::overview(const std::string& token, std::size_t index) {
  const auto found = session_track(token, index);
  if (!found) return refused(WaveformAnswer::Status::expired);
  const auto& [source, track] = *found;
  const std::filesystem::path audio(track.path);
  const auto audio_file = audio_signature(audio);
  if (!audio_file) return refused(WaveformAnswer::Status::no_audio);
  auto analysis = rb_path(source, track, audio);
  const auto analysis_file = analysis ? waveform::signature_if_any(*analysis) : std::nullopt;
  // Keeps the key and the reading in step: a key without an analysis signature then stands for an
  // overview measured from the audio.
  if (!analysis_file) analysis.reset();
  const waveform::CacheKey key{*audio_file, analysis_file};
  // Looked up before the permit is asked for, so a kept overview is served even while another
  // track is being measured.
  if (auto hit = cache_.find(key)) return WaveformAnswer{WaveformAnswer::Status::overview, std::move(*hit)};

  std::vector<int> peaks;
  std::string origin;
  if (analysis) {
    peaks = rekordbox_peaks(*analysis);
    origin = "rekordbox";
  }
  if (peaks.empty()) {
    // The length limit bounds only the measurement; a longer track with a usable analysis file has
    // already got its points above.
    if (track.seconds > waveform::MAX_SECONDS) return WaveformAnswer{};
    auto from_audio = measured(audio);
    if (!from_audio) return refused(WaveformAnswer::Status::busy);
    peaks = std::move(*from_audio);
    origin = "audio";
  }
  waveform::Overview overview{std::move(peaks), std::move(origin)};
  // An empty result is not kept, so a later request tries again.
  if (!overview.peaks.empty()) cache_.keep(key, overview);
  return WaveformAnswer{WaveformAnswer::Status::overview, std::move(overview)};
}

}  // namespace services
