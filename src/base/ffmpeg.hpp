// What every ffmpeg decoder of the analyses shares: the input argument of a track and the
// reading of ffmpeg's raw 32-bit float output. The decoders run ffmpeg themselves
// (subprocess.hpp), each with its own arguments, time-out and errors.
// Thread-safety: pure functions.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::ffmpeg {

// `path` as ffmpeg's input argument: a path that begins with "-" is given as "file:" + path,
// so that ffmpeg cannot read it as an option.
std::string input(const std::filesystem::path& path);

// The samples of ffmpeg's "f32le" output (little-endian 32-bit floats, channels interleaved);
// a trailing partial sample is dropped.
std::vector<float> f32le_samples(std::string_view bytes);

}  // namespace tessera::ffmpeg
