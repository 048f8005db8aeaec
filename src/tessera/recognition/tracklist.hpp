// Tracklists built from recognition hits: whether two hits name one track (same_track), and
// the merging of consecutive hits of one track into TrackEntry records, with their version
// and the declared tracklist line they match.
// Callers: the verification and the identification of one file (same_track), the mix
// analysis (build_tracklist).
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessera/mix/models.hpp"

namespace tessera::recognition::tracklist {

// The identity of a hit: its title without version words, brackets and featuring tail,
// and its first credited artist, both as normalised words; nothing when either is empty.
std::optional<std::pair<std::string, std::string>> identity(const models::RecognitionHit& hit);

// True when the keys are equal (two empty keys too), else when `a` has an identity equal
// to that of `b`.
bool same_track(const models::RecognitionHit& a, const models::RecognitionHit& b);

// The tracklist of the matching hits (any order): consecutive hits of one track, each at
// most spacing x (MAX_GAP_SAMPLES + 1) seconds after the entry's last hit, make one entry
// from the first hit to the last + SAMPLE_LENGTH_SECONDS, numbered from 1, with the facts
// of its first hit, its hit count, its version (parse_remix of the title) and the title of
// the nearest declared line that starts within DECLARED_MATCH_TOLERANCE seconds of it.
std::vector<models::TrackEntry> build_tracklist(const std::vector<models::RecognitionHit>& hits, int spacing,
                                                const std::vector<models::DeclaredTrack>& declared = {});

}  // namespace tessera::recognition::tracklist
