// What the parser's structures share to take their fields' places, bounds and decoded
// values from the one device-database reader: the bytes of the page image a structure reads,
// and the reader's faults raised as the runtime errors the parser has always raised.
#pragma once

#include <string_view>

#include "base/kaitai.hpp"
#include "formats/rekordbox/device_db.hpp"

namespace tessera::vendor::walker {

namespace dd = formats::rekordbox::device_db;

// The whole memory source of `io` (a page image), or what follows its position.
inline std::string_view image_of(const base::kaitai::KaitaiStream& io) {
  const auto bytes = io.memory();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline std::string_view rest_of(const base::kaitai::KaitaiStream& io) {
  const std::string_view image = image_of(io);
  const auto at = static_cast<std::size_t>(io.pos());
  return at < image.size() ? image.substr(at) : std::string_view();
}

// The runtime's error for what the reader found: the same words as the stream's own read
// of the same bytes would give.
[[noreturn]] void raise(const dd::Error& e);

// Runs `read`, raising the reader's faults as the runtime's errors.
template <class Read>
auto walked(Read&& read) {
  try {
    return read();
  } catch (const dd::Error& e) {
    raise(e);
  }
}

}  // namespace tessera::vendor::walker
