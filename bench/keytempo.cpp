// Key and tempo detection on a generated 6-minute track, beside the time ffmpeg alone takes
// to decode the same audio; read the way the scans read it (the enrichment's track audio).
// usage: bench_keytempo WORK_FOLDER [RUNS]. Makes WORK_FOLDER/six-minutes.mp3 the first time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tessera/analysis/keydetect.hpp"
#include "tessera/analysis/keytempo_synth.hpp"
#include "base/subprocess.hpp"
#include "tessera/analysis/tempo.hpp"
#include "tessera/enrichment/estimates.hpp"

namespace {

namespace fs = std::filesystem;
namespace keydetect = tessera::keydetect;
namespace tempo = tessera::tempo;

using bench::median;
using bench::seconds_since;

// Six minutes of chords in F minor over a kick at 126 BPM, 44100 Hz, as MP3 at 256 kbit/s.
fs::path make_track(const fs::path& folder) {
  const fs::path file = folder / "six-minutes.mp3";
  if (fs::exists(file)) return file;
  fs::create_directories(folder);
  keytempo_synth::Track t;
  t.key = 17;
  t.bpm = 126.0;
  t.seconds = 360.0;
  t.kick = true;
  t.rate = 44100;
  const fs::path wav = keytempo_synth::write_wav(folder / "six-minutes.wav", keytempo_synth::render(t), t.rate);
  bench::run_or_exit({"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", wav.string(), "-ac", "2", "-c:a",
                      "libmp3lame", "-b:a", "256k", file.string()});
  fs::remove(wav);
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [work, runs] = bench::parse_work_args(argc, argv, 5);
  const fs::path track = make_track(work);

  std::vector<double> full_decode, key_decode, tempo_decode, own, end_to_end;
  keydetect::KeyResult key;
  std::optional<tempo::Estimate> bpm;
  const auto model = keydetect::load_model();
  for (int i = 0; i < runs; ++i) {
    // ffmpeg alone on the whole track, output read and discarded.
    auto t0 = std::chrono::steady_clock::now();
    base::subprocess::Options o;
    o.timeout = std::chrono::minutes(5);
    (void)base::subprocess::run({"ffmpeg", "-v", "error", "-i", track.string(), "-f", "f32le", "-"}, o);
    full_decode.push_back(seconds_since(t0));

    // The two decoders' own ffmpeg runs.
    t0 = std::chrono::steady_clock::now();
    const auto key_samples = keydetect::decode(track, keydetect::MAX_SECONDS);
    key_decode.push_back(seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    const auto tempo_samples = tempo::excerpt(track);
    tempo_decode.push_back(seconds_since(t0));

    // Own processing on the decoded signals.
    t0 = std::chrono::steady_clock::now();
    key = keydetect::detect(key_samples, model);
    bpm = tempo::estimate_bpm(tempo_samples);
    own.push_back(seconds_since(t0));

    // A scan's track audio: both decodings and both estimates.
    t0 = std::chrono::steady_clock::now();
    tessera::enrichment::TrackAudio audio(track);
    (void)audio.key(model);
    (void)audio.tempo();
    end_to_end.push_back(seconds_since(t0));
  }
  std::printf("key %s confidence %.3f (made in 4A), tempo %.1f confidence %.2f (made at 126)\n",
              key.label().c_str(), key.confidence, bpm ? bpm->bpm : 0.0, bpm ? bpm->confidence : 0.0);
  std::printf("ffmpeg decode of the whole track  %.3f s (median of %d)\n", median(full_decode), runs);
  std::printf("key decoder (90 s at 22050 Hz)    %.3f s\n", median(key_decode));
  std::printf("tempo decoder (240 s at 11025 Hz) %.3f s\n", median(tempo_decode));
  std::printf("own processing (key + tempo)      %.3f s (median of %d) %s\n", median(own), runs,
              median(own) < median(full_decode) ? "< decode: ok" : ">= decode: OVER TARGET");
  std::printf("a scan's key + tempo end to end    %.3f s (median of %d)\n", median(end_to_end), runs);
  char what[128];
  std::snprintf(what, sizeof what, "key + tempo own processing %.3f s against the decode %.3f s (target below it)",
                median(own), median(full_decode));
  bench::target(median(own) < median(full_decode), what);
  return bench::exit_status();
}
