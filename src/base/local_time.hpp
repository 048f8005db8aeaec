// Local calendar time: an instant read in this machine's time zone, for the dates and
// stamps the program writes or shows (a track's date added, a card's day, a file stamp).
// The zone is the one the C library took from the environment at its first local reading.
// Callers: the domains, the toolkit and the routes that date what they write.
// Thread-safety: any thread (localtime_r); no state of its own.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace base::local_time {

// The broken-down local time of `at`.
std::tm parts(std::chrono::system_clock::time_point at);

// `at` in local time written with strftime's `pattern` (a result of at most 63 bytes;
// a longer one gives "").
std::string format(std::chrono::system_clock::time_point at, const char* pattern);

// The local calendar date of `at`.
std::chrono::year_month_day date(std::chrono::system_clock::time_point at);

// Today's local date as "YYYY-MM-DD".
std::string today();

}  // namespace base::local_time
