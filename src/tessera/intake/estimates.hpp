// The scan's own estimators, handed to describe by default: the energy level (the
// estimate that imitates Mixed In Key, kept in the energy store, else the generic model),
// the key and the tempo of a file, read from one decoding of it.
// Uses the energy, key and tempo analyses (tessera/analysis) and the enrichment's track
// audio and energy model (tessera/enrichment). Called by the scan's workers through
// describe, one file after another on each thread.
// Thread-safety: each thread keeps the decoding of the file it describes to itself
// (thread-local); release_audio lets it go once the file is done.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace tessera::intake {

// The energy level 1..10 of the file at `bpm`: the stored estimate when the tempo is
// known and it can be made, else the generic model's nearest level; 0 when the audio
// cannot be read or no model is available.
int estimate_energy(const std::filesystem::path& path, double bpm);

// (Camelot key, confidence), or nothing when no key model is available or the audio
// cannot be read.
std::optional<std::pair<std::string, double>> estimate_key(const std::filesystem::path& path);

// (tempo, confidence), or nothing when no tempo analysis is available or it finds none.
// Throws what decoding throws.
std::optional<std::pair<double, double>> estimate_bpm(const std::filesystem::path& path);

// Drops the calling thread's decoding.
void release_audio();

}  // namespace tessera::intake
