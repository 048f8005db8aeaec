// Pitch-frame rows whose pitch classes follow a key profile, for the key decision tests.
#pragma once

#include <string_view>
#include <vector>

#include "tessera/analysis/keydetect.hpp"

namespace tessera::keydetect::test_rows {

// 88 values lighting the twelve keys from C4 (column 39) up, each with its weight in the
// named profile of `key`, times `scale`; `blur` mixes in that share of the key a fifth up.
inline std::vector<double> key_row(int key, std::string_view profile, double scale = 1.0, double blur = 0.0) {
  const Profile* named = nullptr;
  for (const auto& p : PROFILES)
    if (p.name == profile) named = &p;
  std::vector<double> row(N_KEYS, 0.0);
  auto add = [&](int k, double share) {
    const int tonic = k % 12;
    const auto& weights = k >= 12 ? named->minor : named->major;
    for (int pc = 0; pc < 12; ++pc)
      row[static_cast<std::size_t>(39 + pc)] += scale * share * weights[static_cast<std::size_t>((pc - tonic + 12) % 12)];
  };
  add(key, 1.0);
  if (blur > 0.0) add((key % 12 + 7) % 12 + (key >= 12 ? 12 : 0), blur);
  return row;
}

struct Block {
  int key;
  int rows;
  double scale = 1.0;
  double blur = 0.0;
};

// Rows of successive blocks, each row the key_row of its block ("edma").
inline PitchFrames frames_of(const std::vector<Block>& blocks) {
  int total = 0;
  for (const auto& b : blocks) total += b.rows;
  PitchFrames frames(total, N_KEYS);
  int r = 0;
  for (const auto& b : blocks) {
    const auto row = key_row(b.key, "edma", b.scale, b.blur);
    for (int i = 0; i < b.rows; ++i, ++r)
      for (int k = 0; k < N_KEYS; ++k) frames(r, k) = row[static_cast<std::size_t>(k)];
  }
  return frames;
}

}  // namespace tessera::keydetect::test_rows
