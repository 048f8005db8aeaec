// What the sources of the Mixed In Key-like energy model share and no caller needs: the
// decoder's raw output, read in place so that a whole track is never held twice.
// Thread-safety: as the public functions; nothing here keeps state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tessera/analysis/energy_mik.hpp"

namespace tessera::energy_mik::detail {

// ffmpeg's standard output for `path` (little-endian float32, interleaved stereo), its exit
// status not judged. Throws AudioError "ffmpeg : <reason>" when it cannot run or times out.
std::string run_decoder(const std::filesystem::path& path, std::optional<double> start,
                        std::optional<double> duration);

// The number of whole stereo rows in `bytes`; an odd last value and stray bytes are dropped.
// Throws AudioError "audio illisible ou trop court" below 8192 values.
Eigen::Index decoded_rows(const std::string& bytes);

// frame_analysis of the first `rows` rows of the decoder's raw output, read in place.
Frames frame_analysis_raw(const std::string& bytes, Eigen::Index rows);

}  // namespace tessera::energy_mik::detail
