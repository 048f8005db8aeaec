// A recogniser for generated mixes: each "track" of the mix is a tone (with noise), and
// this stand-in for Shazam names a sample by the strongest of the known tones in it
// (Goertzel power at each candidate frequency over the 16 kHz mono WAV sample). A sample
// whose strongest tone is weak answers no match. Shared by the mix-analysis tests and the
// benchmark.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/subprocess.hpp"
#include "tessera/recognition/shazam.hpp"

namespace testing_support {

// The mono 16-bit samples of a WAV file's "data" chunk, as -1..1.
inline std::vector<float> read_wav_mono16(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0) throw std::runtime_error("not a WAV file: " + path);
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
      std::vector<float> out(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::int16_t v = 0;
        std::memcpy(&v, bytes.data() + at + 8 + 2 * i, 2);
        out[i] = static_cast<float>(v) / 32768.0f;
      }
      return out;
    }
    at += 8 + size + (size & 1u);
  }
  throw std::runtime_error("WAV without data: " + path);
}

inline double goertzel(const std::vector<float>& x, double hz, double rate) {
  const double w = 2 * M_PI * hz / rate;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = static_cast<double>(v) + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - c * s1 * s2) / static_cast<double>(x.size() * x.size() + 1);
}

// The title every generated track carries for its tone.
inline std::string tone_title(int hz) { return "Tone " + std::to_string(hz); }
inline std::string tone_artist(int hz) { return "Artist " + std::to_string(hz); }

class ToneShazam : public tessera::recognition::ShazamClient {
 public:
  explicit ToneShazam(std::vector<int> tones) : tones_(std::move(tones)) {}

  tessera::recognition::async::Task<nlohmann::json> recognize(std::string path) override {
    const auto samples = read_wav_mono16(path);
    int best = 0;
    double best_power = 0, total = 0;
    for (int hz : tones_) {
      const double p = goertzel(samples, hz, 16000);
      total += p;
      if (p > best_power) {
        best_power = p;
        best = hz;
      }
    }
    ++calls;
    if (best == 0 || best_power < 0.5 * total) co_return nlohmann::json{{"matches", nlohmann::json::array()}};
    co_return nlohmann::json{{"track",
                              {{"key", "tone-" + std::to_string(best)},
                               {"title", tone_title(best)},
                               {"subtitle", tone_artist(best)},
                               {"url", "https://www.shazam.com/track/" + std::to_string(best)}}}};
  }

  int calls = 0;

 private:
  std::vector<int> tones_;
};

}  // namespace testing_support

namespace testing_support {

// A mix of tone "tracks" of `seconds_each`, one after the other, with white noise under
// them, encoded by ffmpeg into `path` (AAC in .m4a); never held in memory here.
inline void make_tone_mix(const std::string& path, const std::vector<int>& tones, int seconds_each,
                          double noise = 0.05) {
  const auto run = [](const std::vector<std::string>& argv) {
    base::subprocess::Options options;
    options.timeout = std::chrono::seconds(1800);
    const auto result = base::subprocess::run(argv, options);
    if (result.exit_status != 0) throw std::runtime_error("ffmpeg failed: " + result.err);
  };
  // One WAV piece per track, then the pieces joined and encoded once.
  const std::string list = path + ".pieces.txt";
  std::string listing;
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < tones.size(); ++i) {
    const std::string piece = path + ".piece" + std::to_string(i) + ".wav";
    const std::string seconds = std::to_string(seconds_each);
    run({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
         "sine=frequency=" + std::to_string(tones[i]) + ":sample_rate=22050:duration=" + seconds, "-f", "lavfi", "-i",
         "anoisesrc=c=white:a=" + std::to_string(noise) + ":r=22050:d=" + seconds + ":seed=" + std::to_string(i + 1),
         "-filter_complex", "[0][1]amix=inputs=2:normalize=0", "-ac", "1", "-c:a", "pcm_s16le", piece});
    pieces.push_back(piece);
    listing += "file '" + piece + "'\n";
  }
  {
    std::ofstream out(list);
    out << listing;
  }
  run({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "concat", "-safe", "0", "-i", list, "-c:a", "aac", "-b:a",
       "64k", path});
  std::remove(list.c_str());
  for (const auto& piece : pieces) std::remove(piece.c_str());
}

}  // namespace testing_support
