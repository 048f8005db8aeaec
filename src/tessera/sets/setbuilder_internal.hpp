// What the set builder's files share and nothing else uses.
#pragma once

#include <optional>

#include "tessera/sets/transitions.hpp"

namespace tessera::setbuilder::detail {

// harmony_penalty of two wheel positions already read (nothing: a missing key), so that
// the builder reads each track's key once rather than at every step it weighs.
double harmony_between(const std::optional<transitions::WheelPosition>& start,
                       const std::optional<transitions::WheelPosition>& end);

}  // namespace tessera::setbuilder::detail
