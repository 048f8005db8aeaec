// Waveform overviews of the studio's tracks: at most 400 bar heights from 0 to 31, read
// from the waveform preview of a rekordbox analysis file (.DAT) or measured from the audio
// with ffmpeg (one peak level every 50 ms).
// Callers: the studio's waveform overviews (services/studio_waveforms), which keep the
// answers and let one measurement run at a time.
// Thread-safety: pure functions, except audio_peaks, which runs one child process.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/subprocess.hpp"

namespace tessera::studio::waveform {

inline constexpr std::int64_t MAX_SECONDS = 1800;    // longest track measured from its audio
inline constexpr std::size_t MAX_POINTS = 400;       // most points of one overview
inline constexpr std::size_t MAX_DAT = 8388608;      // largest analysis file read (8 MiB)
inline constexpr std::size_t kLevelsPerSecond = 20;  // one level per 2205 samples at 44100 Hz
inline constexpr std::chrono::seconds kMeasureTimeout{16};

// The preview sections of rekordbox analysis files that give an overview (the layout is
// the analysis-file reader's).
inline constexpr std::size_t kMinPreviewEntries = 2;
inline constexpr std::size_t kMaxPreviewEntries = 4096;

// The line ffmpeg's ametadata filter prints for each frame's peak level.
inline constexpr std::string_view kPeakPrefix = "lavfi.astats.Overall.Peak_level=";

// At most MAX_POINTS points: point i is the largest value at positions
// floor(i*n/count) .. floor((i+1)*n/count) - 1, count = min(n, MAX_POINTS).
std::vector<int> overview(const std::vector<int>& values);

// The overview of the first usable PWAV section of an analysis file's bytes (at most
// MAX_DAT + 1 read); empty for a file too short or too long, without "PMAI", with
// inconsistent lengths or without a usable PWAV section.
std::vector<int> dat_peaks(std::string_view bytes);
// dat_peaks of the file, read with one bounded read. File-system errors pass
// (std::filesystem::filesystem_error).
std::vector<int> rb_peaks(const std::filesystem::path& file);

// The 21 arguments that measure `audio` with the ffmpeg at `program`.
std::vector<std::string> peak_arguments(const std::filesystem::path& program, const std::filesystem::path& audio);
// The level (0..31) of a decibel figure: 0 when not finite, else round(31 * 10^(min(dB,0)/20))
// with halves to even.
int level_of(double decibels);
// The levels of ffmpeg's output lines; a value that is not a number throws
// std::invalid_argument.
std::vector<int> levels_of_output(std::string_view output);

// How audio_peaks reaches ffmpeg; empty members are the system's.
struct World {
  std::function<std::optional<std::filesystem::path>()> find_ffmpeg;  // base::subprocess::find_on_path("ffmpeg")
  std::function<base::subprocess::Result(const std::vector<std::string>&, const base::subprocess::Options&)> run;
};

// The overview measured from `audio`; empty when ffmpeg is missing, cannot start, runs past
// 16 seconds, exits with another status than 0, or gives more than MAX_SECONDS * 20 levels.
std::vector<int> audio_peaks(const std::filesystem::path& audio, const World& world = {});

}  // namespace tessera::studio::waveform
