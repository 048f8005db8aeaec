/*
 * Reads and writes beat blobs as nested Protocol Buffers messages. Decoding goes from decode_beats
 * to the grid or map reader, which splits the blob with fields() and then splits the inner
 * messages the same way. The split values are views into the caller's blob, so that memory must
 * stay alive while they are in use. Encoding works from the inside out: the inner message is built
 * first, then pb_bytes puts its key and length in front.
 */
#include "zadidevi/mixxx/beats.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

namespace zadidevi::mixxx {

namespace detail {

// Seven bits a byte, lowest group first, the top bit saying that more follow: 88 27 (hex) is 8 +
// 39 * 128 = 5000. The tenth byte sits at shift 63, so only its lowest bit counts; an eleventh
// throws.
std::pair<std::uint64_t, std::size_t> varint(ByteView data, std::size_t pos) {
  std::uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    if (pos >= data.size()) throw BeatsError("truncated varint");
    if (shift >= 64) throw BeatsError("varint longer than 64 bits");
    const std::uint8_t byte = data[pos++];
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return {value, pos};
  }
}

Fields fields(ByteView data) {
  Fields out;
  std::size_t pos = 0;
  // A raw value cut at the end of the data: the position goes past it and the loop stops.
  auto raw = [&](std::uint64_t n) {
    const std::size_t left = data.size() - pos;
    // Comparing before the cast and the addition keeps a huge declared length from being shortened
    // or wrapping the position.
    const std::size_t take = n < left ? static_cast<std::size_t>(n) : left;
    WireValue v;
    v.bytes = data.subspan(pos, take);
    pos = n < left ? pos + static_cast<std::size_t>(n) : data.size() + 1;
    return v;
  };
  while (pos < data.size()) {
    const auto [key, after] = varint(data, pos);
    pos = after;
    // The key packs the field number above three bits of wire type: hex 12 is field 2, wire type
    // 2.
    const std::uint64_t number = key >> 3;
    const int wire = static_cast<int>(key & 7);
    WireValue value;
    if (wire == kWireVarint) {
      const auto [n, next] = varint(data, pos);
      pos = next;
      value.is_integer = true;
      value.integer = n;
    } else if (wire == kWireFixed64) {
      value = raw(8);
    } else if (wire == kWireFixed32) {
      value = raw(4);
    } else if (wire == kWireBytes) {
      const auto [n, next] = varint(data, pos);
      pos = next;
      value = raw(n);
    } else {
      throw BeatsError("unsupported protobuf wire type " + std::to_string(wire));
    }
    // A number enters the map only together with a value, so callers may use back() on any entry
    // they find; back() is the last occurrence, which wins for single fields.
    out[number].push_back(value);
  }
  return out;
}

std::pair<std::int64_t, bool> beat_frame(ByteView data) {
  const Fields f = fields(data);
  std::int64_t frame = 0;
  bool enabled = true;
  if (auto it = f.find(1); it != f.end()) {
    const WireValue& v = it->second.back();
    if (!v.is_integer) throw BeatsError("beat frame is not a varint");
    frame = static_cast<std::int64_t>(v.integer);  // two's complement
  }
  if (auto it = f.find(2); it != f.end()) {
    const WireValue& v = it->second.back();
    enabled = v.is_integer ? v.integer != 0 : !v.bytes.empty();
  }
  return {frame, enabled};
}

Bytes pb_varint(std::uint64_t value) {
  Bytes out;
  // Runs at least once, so 0 still yields one byte.
  do {
    std::uint8_t byte = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
  return out;
}

Bytes pb_bytes(std::uint64_t number, ByteView payload) {
  Bytes out = pb_varint(number * 8 + kWireBytes);
  const Bytes length = pb_varint(payload.size());
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace detail

namespace {

using detail::Fields;
using detail::WireValue;

// Needs at least 8 bytes, which the callers ensure. Built by shifts, so the host's byte order has
// no influence.
double little_endian_double(ByteView bytes) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return std::bit_cast<double>(bits);
}

void append_double(Bytes& out, double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

const WireValue* last_bytes(const Fields& f, std::uint64_t number) {
  auto it = f.find(number);
  if (it == f.end() || it->second.back().is_integer) return nullptr;
  return &it->second.back();
}

DecodedBeats grid_result(std::optional<double> bpm, std::int64_t first_frame) {
  if (bpm && *bpm > 0) return GridBeats{*bpm, first_frame};  // NaN is not above 0
  return std::monostate{};
}

DecodedBeats decode_grid(ByteView blob) {
  std::optional<double> bpm;
  std::int64_t first = 0;
  // The message form is tried first because size alone cannot tell the layouts apart: a grid with
  // first frame 5000 encodes to 11 + 5 = 16 bytes, just like a legacy one.
  try {
    const Fields grid = detail::fields(blob);
    if (const WireValue* tempo = last_bytes(grid, 1)) {
      const Fields t = detail::fields(tempo->bytes);
      if (const WireValue* value = last_bytes(t, 1)) {
        if (value->bytes.size() != 8)
          throw BeatsError("tempo of " + std::to_string(value->bytes.size()) + " bytes, not 8");
        bpm = little_endian_double(value->bytes);
      }
    }
    if (const WireValue* beat = last_bytes(grid, 2)) first = detail::beat_frame(beat->bytes).first;
  } catch (const BeatsError&) {
    if (blob.size() != kLegacyGridSize) return std::monostate{};
    const double tempo = little_endian_double(blob.subspan(0, 8));
    // Truncation goes toward zero: 441.9 becomes 441. The upper bound below is exclusive because
    // 2^63 itself does not fit.
    const double frame = std::trunc(little_endian_double(blob.subspan(8, 8)));
    // Beyond 64 bits a frame has no integer to become.
    if (!std::isfinite(frame) || frame < -9.223372036854775808e18 || frame >= 9.223372036854775808e18)
      throw BeatsError("legacy grid frame is not a finite 64-bit number");
    return grid_result(tempo, static_cast<std::int64_t>(frame));
  }
  return grid_result(bpm, first);
}

DecodedBeats decode_map(ByteView blob) {
  // Nothing is caught here, so one unreadable beat fails the whole map instead of shortening it.
  const Fields map = detail::fields(blob);
  BeatList frames;
  if (auto it = map.find(1); it != map.end()) {
    for (const WireValue& v : it->second) {
      if (v.is_integer) continue;
      const auto [frame, enabled] = detail::beat_frame(v.bytes);
      if (enabled && frame >= 0) frames.push_back(frame);
    }
  }
  if (frames.empty()) return std::monostate{};
  std::stable_sort(frames.begin(), frames.end());
  return frames;
}

}  // namespace

DecodedBeats decode_beats(ByteView blob, std::string_view version) {
  if (version.starts_with(kGridPrefix)) return decode_grid(blob);
  if (version.starts_with(kMapPrefix)) return decode_map(blob);
  return std::monostate{};
}

Bytes encode_beatgrid(double bpm, std::int64_t first_frame) {
  // Key of field 1 as a fixed 64-bit value. The braces make a vector of one byte; parentheses
  // would make nine zero bytes.
  Bytes tempo{0x09};
  append_double(tempo, bpm);
  Bytes beat{0x08};
  // A negative frame goes out as its two's complement in ten bytes, and beat_frame casts it back.
  const Bytes frame = detail::pb_varint(static_cast<std::uint64_t>(first_frame));
  beat.insert(beat.end(), frame.begin(), frame.end());
  Bytes out = detail::pb_bytes(1, tempo);
  const Bytes second = detail::pb_bytes(2, beat);
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

Bytes encode_beatmap(const std::vector<std::int64_t>& frames) {
  Bytes out;
  for (std::int64_t f : frames) {
    // Only the frame is written; beat_frame takes a missing flag as enabled. Negative frames are
    // written too, but decode_map drops them.
    Bytes beat{0x08};
    const Bytes v = detail::pb_varint(static_cast<std::uint64_t>(f));
    beat.insert(beat.end(), v.begin(), v.end());
    const Bytes message = detail::pb_bytes(1, beat);
    out.insert(out.end(), message.begin(), message.end());
  }
  return out;
}

}  // namespace zadidevi::mixxx
