// MessagePack values packed by the tests, to make .3EX fingerprint files of any shape.
#pragma once

#include <msgpack.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace anlz_fixture {

using Packer = msgpack::packer<msgpack::sbuffer>;
using Value = std::function<void(Packer&)>;

// A Value is a function that writes itself into a packer; running the outermost one writes the
// whole nested tree. The string is built with its size because packed bytes may contain zeros.
inline std::string pack(const Value& value) {
  msgpack::sbuffer buffer;
  Packer packer(buffer);
  value(packer);
  return std::string(buffer.data(), buffer.size());
}

inline Value text(std::string s) {
  // The text is captured by copy, so a Value can outlive its argument. The length goes out before
  // the bytes.
  return [s](Packer& p) { p.pack_str(static_cast<std::uint32_t>(s.size())).pack_str_body(s.data(), static_cast<std::uint32_t>(s.size())); };
}
inline Value real(double x) { return [x](Packer& p) { p.pack_double(x); }; }
inline Value integer(std::int64_t x) { return [x](Packer& p) { p.pack(x); }; }
inline Value nil() { return [](Packer& p) { p.pack_nil(); }; }
inline Value array(std::vector<Value> items) {
  return [items](Packer& p) {
    // MessagePack puts only the count in front, so exactly that many items must follow.
    p.pack_array(static_cast<std::uint32_t>(items.size()));
    for (const auto& item : items) item(p);
  };
}
inline Value reals(std::size_t n, double x) { return array(std::vector<Value>(n, real(x))); }
// Entries are written in the order given and repeated keys are kept, so odd maps can be made too.
inline Value map(std::vector<std::pair<Value, Value>> entries) {
  return [entries](Packer& p) {
    p.pack_map(static_cast<std::uint32_t>(entries.size()));
    for (const auto& [k, v] : entries) {
      k(p);
      v(p);
    }
  };
}
// A .3EX object: {"version": 2, "embedding": {entries...}}.
inline std::string fingerprint(std::vector<std::pair<Value, Value>> embedding) {
  // Only the embedding varies between tests; the wrapper around it is fixed.
  return pack(map({{text("version"), integer(2)}, {text("embedding"), map(std::move(embedding))}}));
}
// Values 1..64: not all equal, so that the normalisation shows.
inline Value ramp() {
  std::vector<Value> items;
  for (int i = 1; i <= 64; ++i) items.push_back(integer(i));
  return array(items);
}

}  // namespace anlz_fixture
