/*
 * Turns a path into an argument ffmpeg reads as a file, and ffmpeg's raw float bytes into samples
 * in the host's byte order.
 */
#include "base/ffmpeg.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace base::ffmpeg {

std::string input(const std::filesystem::path& path) {
  std::string text = path.string();
  if (!text.empty() && (text.front() == '-' || text.find(':') != std::string::npos)) text = "file:" + text;
  return text;
}

std::vector<float> f32le_samples(std::string_view bytes) {
  // Integer division drops a partial sample: 10 bytes give 2 floats, and the last 2 bytes are
  // ignored.
  std::vector<float> samples(bytes.size() / 4);
  if (samples.empty()) return samples;  // memcpy takes no null pointer, even for no bytes
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  if constexpr (std::endian::native == std::endian::big) {
    for (float& f : samples) {
      std::uint32_t u;
      std::memcpy(&u, &f, 4);
      u = __builtin_bswap32(u);
      std::memcpy(&f, &u, 4);
    }
  }
  return samples;
}

}  // namespace base::ffmpeg
