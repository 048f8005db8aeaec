// Whether a program runs, judged by the beginning of its process name. The library
// editors call it once at the start of each save and refuse while the DJ program that
// owns the library runs.
// Thread-safety: no state; each call is a snapshot of the process list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zadidevi/system_facts.hpp"

namespace zadidevi::processes {

inline constexpr std::string_view kMixxxPrefix = "mixxx";
inline constexpr std::string_view kSeratoPrefix = "serato dj";

// A process name without its extension (from the last "." after the last "/", when a
// character other than "." stands before it), lower-cased.
std::string comparable_name(std::string_view name);

// True when some running process's comparable name begins with one of `prefixes`
// (lower-cased); stops at the first match. Failures of the process list reach the caller.
bool running(const std::vector<std::string>& prefixes, const SystemFacts& facts = system_facts());
bool mixxx_running(const SystemFacts& facts = system_facts());
bool serato_running(const SystemFacts& facts = system_facts());

}  // namespace zadidevi::processes
