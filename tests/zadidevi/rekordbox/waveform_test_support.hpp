// Helpers of the waveform tests: the raw bytes ffmpeg would write for given frames, and
// an exact big-number sum to check the meter's sums of squares against.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support::waveform {

// Five little-endian floats a frame, as "-f f32le" writes them on this machine.
inline std::string frames_bytes(const std::vector<std::array<float, 5>>& frames) {
  std::string out(frames.size() * 20, '\0');
  for (std::size_t i = 0; i < frames.size(); ++i) std::memcpy(out.data() + 20 * i, frames[i].data(), 20);
  return out;
}

// The exact total of non-negative doubles between 2^-340 and 2^300, rounded once to the
// nearest double (a tie to the even one), computed on a fixed-point integer of 64 limbs.
inline double big_sum(const std::vector<double>& values) {
  constexpr int kScale = 400;  // value x 2^400 is an integer for every accepted input
  std::vector<std::uint32_t> limbs(64, 0);
  for (const double v : values) {
    if (v == 0.0) continue;
    if (!(v > 0.0) || v < std::ldexp(1.0, -340) || v > std::ldexp(1.0, 300)) throw std::domain_error("big_sum range");
    int exponent = 0;
    const double fraction = std::frexp(v, &exponent);
    auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    const int shift = exponent - 53 + kScale;  // v = mantissa x 2^(exponent - 53)
    for (int b = 0; b < 53; ++b) {
      if ((mantissa >> b & 1u) == 0) continue;
      // Add 2^(shift + b), carrying as far as needed.
      for (auto i = static_cast<std::size_t>((shift + b) / 32), bit = static_cast<std::size_t>((shift + b) % 32);;
           ++i, bit = 0) {
        const std::uint64_t total = static_cast<std::uint64_t>(limbs.at(i)) + (std::uint64_t{1} << bit);
        limbs[i] = static_cast<std::uint32_t>(total);
        if (total >> 32 == 0) break;
      }
    }
  }
  int top = -1;
  for (int bit = 64 * 32 - 1; bit >= 0; --bit) {
    if (limbs[static_cast<std::size_t>(bit / 32)] >> (bit % 32) & 1u) {
      top = bit;
      break;
    }
  }
  if (top < 0) return 0.0;
  const auto bit_at = [&](int bit) {
    return bit >= 0 && (limbs[static_cast<std::size_t>(bit / 32)] >> (bit % 32) & 1u) != 0;
  };
  const int low = top - 52;  // the lowest bit a double keeps
  std::uint64_t mantissa = 0;
  for (int bit = top; bit >= std::max(low, 0); --bit) mantissa = mantissa << 1 | (bit_at(bit) ? 1u : 0u);
  if (low <= 0) return std::ldexp(static_cast<double>(mantissa), -kScale);
  const bool half = bit_at(low - 1);
  bool below = false;
  for (int bit = low - 2; bit >= 0 && !below; --bit) below = bit_at(bit);
  if (half && (below || (mantissa & 1u) != 0)) ++mantissa;
  return std::ldexp(static_cast<double>(mantissa), low - kScale);
}

}  // namespace testing_support::waveform
