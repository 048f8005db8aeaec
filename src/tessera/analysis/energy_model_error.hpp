// The failure of an energy model document, shared by the generic model and the Mixed In
// Key-like one: a callers' catch of one covers both.
// Thread-safety: a plain exception type.
#pragma once

#include <stdexcept>

namespace tessera::energy {

// A model document that cannot be used: a member missing, of the wrong type or of the
// wrong shape. The message is French and names the member.
class ModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tessera::energy
