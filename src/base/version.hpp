// The version of the core package. Nothing in the system reads it; it names the
// package for people. Thread-safety: a compile-time constant.
#pragma once

#include <string_view>

namespace base {

// The core package version.
inline constexpr std::string_view kVersion = "2.0.0";

}  // namespace base
