// Clock-style positions in a mix (1:02:03, 12:34), as DJs write them in tracklists.
// The mix analysis formats the positions it reports with format_timestamp and reads the
// start of each declared tracklist line with parse_timestamp, cutting it out of the
// line's title with timestamp_span.
// Thread-safety: pure functions; the one compiled pattern is shared read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base::timeutils {

// "M:SS" below an hour ("0:05", "59:59"), else "H:MM:SS" with as many hour digits as
// needed ("1:00:00", "100:00:00"). The fraction is dropped toward zero and negative
// values give "0:00". Integers convert. Throws std::invalid_argument for NaN or infinity.
std::string format_timestamp(double seconds);

// Seconds of the first timestamp in `text` ("[12:34] x" -> 754): an optional one- or
// two-digit hour, one or two digits of minutes and exactly two of seconds, standing as
// a whole word. Digits of any script count; minutes and seconds above 59 count at face
// value (5:99 -> 399). Nothing when the text holds no timestamp.
std::optional<std::int64_t> parse_timestamp(std::string_view text);

// Code-point positions [start, end) of the timestamp parse_timestamp reads in `text`,
// or nothing. Removing that range removes exactly that timestamp.
std::optional<std::pair<std::size_t, std::size_t>> timestamp_span(std::string_view text);

}  // namespace base::timeutils
