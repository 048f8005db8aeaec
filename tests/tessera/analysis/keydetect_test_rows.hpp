// Pitch-frame rows whose pitch classes follow a key profile, for the key decision tests.
#pragma once

#include <filesystem>
#include <optional>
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

// A chord of a built cycle: its root above the tonic, its notes above the root, and how
// many rows it is held.
struct Held {
  int root;
  std::vector<int> notes;
  Eigen::Index rows;
};

// Pitch frames that play `chords` round over `rows` rows on `tonic`: each chord's root in
// the bass (octave 2) and an octave up, its notes from octave 4.
inline PitchFrames built_cycle(int tonic, const std::vector<Held>& chords, Eigen::Index rows) {
  PitchFrames frames = PitchFrames::Zero(rows, N_KEYS);
  Eigen::Index r = 0;
  for (std::size_t n = 0; r < rows; ++n) {
    const Held& chord = chords[n % chords.size()];
    const int root = (tonic + chord.root) % 12;
    for (Eigen::Index i = 0; i < chord.rows && r < rows; ++i, ++r) {
      frames(r, 15 + root) += 1.0;  // key 15 is C2
      frames(r, 27 + root) += 1.0;
      for (int note : chord.notes) frames(r, 39 + (root + note) % 12) += 1.0;
    }
  }
  return frames;
}

// The key of the whole vote alone, every row alike, before the cycle's cadence is heard.
inline int whole_vote(const PitchFrames& frames) {
  std::vector<double> sums(N_KEYS, 0.0);
  for (Eigen::Index k = 0; k < N_KEYS; ++k) sums[static_cast<std::size_t>(k)] = frames.col(k).sum();
  return vote(sums, std::nullopt, "edma", bass_chroma(frames, 0, frames.rows())).key;
}

// A whole vote that read `key`, for the rules that are given one.
inline Vote read_as(int key) {
  Vote v;
  v.key = key;
  return v;
}

// A cut of `seconds` written to `file`, read as the scans read a file (no model): its pitch
// frames and its key.
struct Cut {
  double seconds;
  PitchFrames frames;
  KeyResult result;
};
inline Cut read_cut(const std::filesystem::path& file, double seconds) {
  const auto decoded = decode(file, MAX_SECONDS);
  return Cut{seconds, pitch_frames(decoded), detect(decoded, std::nullopt)};
}

}  // namespace tessera::keydetect::test_rows
