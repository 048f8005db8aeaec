// Reads a whole Mixxx library into the toolkit's model: one track per visible `library`
// row with its cues and beat grid (positions shifted by the file's Mixxx decoder offset),
// the playlists at the root in Mixxx's order, and the crates in a folder "Crates". A cue
// past the end of its track (Mixxx misreads some MP4 tags) is dropped with a warning.
// Works on a private in-memory snapshot: Mixxx may run meanwhile, nothing is written.
// Called by the toolkit's read entry point through the table of formats.
// Thread-safety: runs on the caller's thread; no state between calls.
#pragma once

#include <filesystem>

#include "zadidevi/formats.hpp"
#include "zadidevi/model.hpp"
#include "zadidevi/paths.hpp"

namespace zadidevi::mixxx {

// Tracks between two progress messages.
inline constexpr int kReadProgressEvery = 500;

// The library at `path` (the folder holding "mixxxdb.sqlite" or the file itself), its
// source "Mixxx library at <database file>". `resolve` is asked once per track for its
// audio file; `progress` gets "Reading Mixxx tracks N/TOTAL" every 500 tracks.
// Throws NotFound (no database), MixxxError (unreadable file), base::sql::Error (a
// table or column missing). Beats that do not decode leave the track without a grid.
Library read_mixxx(const std::filesystem::path& path, const MixxxReadOptions& options, const Resolver& resolve,
                   const Progress& progress = quiet);

}  // namespace zadidevi::mixxx
