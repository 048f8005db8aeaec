// Audio fixtures made by the tests with ffmpeg: tones, chords, noise, silence and click
// tracks in any container ffmpeg writes, chosen by the file name's extension.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// True when ffmpeg is on PATH (tests that need audio skip with GTEST_SKIP otherwise).
bool have_ffmpeg();

// Runs `ffmpeg -v error -nostdin -y <args...>` without a shell; throws std::runtime_error
// with ffmpeg's error output when it fails.
void run_ffmpeg(const std::vector<std::string>& args);

struct AudioFormat {
  int rate = 44100;
  int channels = 2;
  std::vector<std::string> codec_args;  // e.g. {"-c:a", "pcm_s24le"} or {"-b:a", "192k"}
};

// A sine of `hz` Hz at amplitude `amplitude` (full scale 1.0) for `seconds`.
std::filesystem::path make_tone(const std::filesystem::path& path, double hz, double seconds,
                                double amplitude = 0.5, const AudioFormat& format = {});
// Several sines summed (a chord), each at `amplitude` / count.
std::filesystem::path make_chord(const std::filesystem::path& path, const std::vector<double>& hz,
                                 double seconds, double amplitude = 0.6, const AudioFormat& format = {});
// White noise at `amplitude` for `seconds` (fixed seed: the same bytes every run).
std::filesystem::path make_noise(const std::filesystem::path& path, double seconds,
                                 double amplitude = 0.3, const AudioFormat& format = {});
std::filesystem::path make_silence(const std::filesystem::path& path, double seconds,
                                   const AudioFormat& format = {});
// Short clicks (10 ms bursts of a 1 kHz tone with a fast decay) on every beat at `bpm`.
std::filesystem::path make_clicks(const std::filesystem::path& path, double bpm, double seconds,
                                  const AudioFormat& format = {});

// Raw samples written by the test (interleaved, full scale 1.0) encoded into `path`.
std::filesystem::path write_samples(const std::filesystem::path& path, const std::vector<float>& samples,
                                    const AudioFormat& format = {});

}  // namespace testing_support
