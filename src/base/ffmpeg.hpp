// What every ffmpeg decoder of the analyses shares: the input argument of a track, the
// reading of ffmpeg's raw 32-bit float output and the base of their audio errors. The
// decoders run ffmpeg themselves (subprocess.hpp), each with its own arguments, time-out
// and error type derived from AudioError.
// Thread-safety: pure functions.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace base::ffmpeg {

// Audio that a decoder cannot turn into a usable signal: ffmpeg missing, hung or failing,
// an unreadable file, too little audio. The message is French and shown to the user as the
// reason a track was skipped. Each decoder throws its own type derived from this one, so a
// caller may catch one decoder's errors or all of them.
class AudioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `path` as the input argument of ffmpeg or ffprobe: a path that begins with "-" or holds
// ":" is given as "file:" + path, so that it is read neither as an option nor as a
// protocol ("pipe:0", "concat:a|b").
std::string input(const std::filesystem::path& path);

// The samples of ffmpeg's "f32le" output (little-endian 32-bit floats, channels interleaved);
// a trailing partial sample is dropped.
std::vector<float> f32le_samples(std::string_view bytes);

}  // namespace base::ffmpeg
