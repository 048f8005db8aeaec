// Tuning constants of the mix analysis (sampling, spacing, tracklist building) and of
// listening identification (recognition requests in parallel and their retries).
// Read by the mix-analysis start route, pipeline, sampler and tracklist builder, and by
// the recognition client; nothing changes them at run time, no setting overrides them.
// Thread-safety: compile-time constants.
#pragma once

namespace tessera::config {

// Every audio sample cut for recognition lasts this many seconds (from a mix, from a
// single file, when a doubtful hit is heard again); a tracklist entry therefore ends at
// the offset of its last hit plus this length.
inline constexpr int SAMPLE_LENGTH_SECONDS = 12;

// Spacing in seconds between the starts of consecutive samples of a mix: the default
// when a request gives none (or one that is not a whole number), and the bounds a
// requested spacing is held within.
inline constexpr int DEFAULT_INTERVAL_SECONDS = 30;
inline constexpr int MIN_INTERVAL_SECONDS = 10;
inline constexpr int MAX_INTERVAL_SECONDS = 180;

// Most samples taken from one mix: once held within the bounds above, the spacing is
// raised to at least ceil(duration / MAX_SAMPLES) when the duration is known, so a
// five-hour mix requested at 10 s is sampled every 30 s.
inline constexpr int MAX_SAMPLES = 600;

// Recognition requests in flight at once, by default.
inline constexpr int RECOGNITION_CONCURRENCY = 4;
// Attempts in all for one request, the first one included.
inline constexpr int RECOGNITION_MAX_RETRIES = 3;
// Seconds to wait after failed attempt k (from 0): this value times 2^k, so 2 s then
// 4 s; no wait after the last attempt.
inline constexpr double RECOGNITION_RETRY_BASE_DELAY = 2.0;

// Samples that may be missing inside one track: consecutive hits of a track stay in one
// entry while each comes at most spacing * (MAX_GAP_SAMPLES + 1) seconds after the last.
inline constexpr int MAX_GAP_SAMPLES = 1;

// Largest distance in seconds between the start of a built entry and a declared
// tracklist line for the line's title to be attached to it (nearest wins, first on a tie).
inline constexpr int DECLARED_MATCH_TOLERANCE = 90;

}  // namespace tessera::config
