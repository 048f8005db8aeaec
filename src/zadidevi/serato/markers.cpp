/*
 * Translates cues, loops, track colour, tempo lock and beat grids between in-memory records and
 * the byte layouts Serato stores in audio tags. There are three formats: Markers2 is a list of
 * named entries, Markers_ a fixed table of slots, and BeatGrid a list of tempo markers. An encoder
 * builds the raw bytes with the put helpers and then, where the carrier is text, passes them
 * through base64 and a named prefix; the decoders undo these steps in reverse. Numbers are
 * big-endian throughout, and values that do not fit their field raise an exception instead of
 * being cut. The functions share no changeable state.
 */
#include "zadidevi/serato/markers.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <map>

namespace zadidevi::serato {

namespace {

constexpr std::string_view kVersion2{"\x01\x01", 2};
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// A multiple of 3, so that each full line encodes without leftover bytes and only the last line
// can be incomplete.
constexpr std::size_t kBase64Block = 54;  // input bytes per line of 72 characters

// Markers2 entry layouts: minimum lengths and offsets of the decoded fields.
constexpr std::size_t kCueSize = 13;
// Before the label come a zero, the index (1), the position (2 to 5), a zero, the colour (7 to 9)
// and two zeros. The minimum size of 13 adds the zero byte that ends an empty label.
constexpr std::size_t kCueLabelAt = 12;
constexpr std::size_t kLoopSize = 21;
// Before the label come a zero, the index (1), start (2 to 5), end (6 to 9), four FF bytes, a
// zero, the colour (15 to 17), a zero and the lock flag (19).
constexpr std::size_t kLoopLabelAt = 20;

// Markers_ forms: entry sizes and fixed bytes.
constexpr std::uint16_t kMarkers1Version = 0x0205;
// Two bytes of version and four bytes of entry count.
constexpr std::size_t kMarkers1Header = 6;
// Start flag (1), start (4), end flag (1), end (4), fixed bytes (6), colour (4), kind (1) and lock
// (1) add up to 22.
constexpr std::size_t kId3EntrySize = 22;
// The length is given explicitly because the first byte is zero, and a view built from the bare
// literal would be empty.
constexpr std::string_view kId3Fixed{"\x00\x7F\x7F\x7F\x7F\x7F", 6};
constexpr std::string_view kMp4Fixed{"\x00\xFF\xFF\xFF\xFF\x00", 6};
// Start (4), end (4), fixed bytes (6), colour (3), kind (1) and lock (1) add up to 19; this form
// has no flag bytes.
constexpr std::size_t kMp4EntrySize = 19;
constexpr unsigned char kUnsetByte = 0x7F;
constexpr int kKindCue = 1;
constexpr int kKindLoop = 3;

// BeatGrid.
constexpr std::string_view kBeatGridHeader{"\x01\x00", 2};
// A 4-byte float position, then 4 bytes holding either a beat count or, in the last marker, the
// tempo as a float.
constexpr std::size_t kBeatGridMarkerSize = 8;

// The cast keeps bytes above 0x7F from being sign-extended when they are shifted and combined.
// There is no bounds check, so callers test the size first.
unsigned char byte_at(std::string_view b, std::size_t at) { return static_cast<unsigned char>(b[at]); }

std::uint32_t u32_at(std::string_view b, std::size_t at) {
  if (at + 4 > b.size()) throw ShortBuffer("a 4-byte field runs past the end of the data");
  return static_cast<std::uint32_t>(byte_at(b, at)) << 24 | static_cast<std::uint32_t>(byte_at(b, at + 1)) << 16 |
         static_cast<std::uint32_t>(byte_at(b, at + 2)) << 8 | byte_at(b, at + 3);
}
// Unlike u32_at this does not check the bounds; its callers have already established the size of
// the entry.
std::uint32_t u24_at(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(byte_at(b, at)) << 16 | static_cast<std::uint32_t>(byte_at(b, at + 1)) << 8 |
         byte_at(b, at + 2);
}

// Keeps the low 8 bits only. The wider writers are built on this and rely on it to cut off the
// higher bits, sending the most significant byte first.
void put_u8(std::string& out, std::uint32_t v) { out.push_back(static_cast<char>(v & 0xFF)); }
void put_u16(std::string& out, std::uint32_t v) {
  put_u8(out, v >> 8);
  put_u8(out, v);
}
void put_u24(std::string& out, std::uint32_t v) {
  put_u8(out, v >> 16);
  put_u8(out, v >> 8);
  put_u8(out, v);
}
void put_u32(std::string& out, std::uint32_t v) {
  put_u16(out, v >> 16);
  put_u16(out, v);
}

// Negative values are raised to 0, but too large ones throw, because cutting them to 32 bits would
// silently move the position.
std::uint32_t checked_u32(std::int64_t v, const char* what) {
  if (v < 0) v = 0;  // positions before the start are written at the start
  if (v > 0xFFFFFFFFLL) throw RangeError(std::string(what) + " " + std::to_string(v) + " does not fit 32 bits");
  return static_cast<std::uint32_t>(v);
}
std::uint32_t checked_colour(std::int64_t v) {
  if (v < 0 || v > 0xFFFFFF) throw RangeError("colour " + std::to_string(v) + " does not fit 24 bits");
  return static_cast<std::uint32_t>(v);
}
std::uint32_t checked_index(std::int64_t v) {
  if (v < 0 || v > 0xFF) throw RangeError("index " + std::to_string(v) + " does not fit one byte");
  return static_cast<std::uint32_t>(v);
}

// UTF-8 with each maximal ill-formed subsequence replaced by one U+FFFD.
std::string decode_utf8_lossy(std::string_view s) {
  static const std::string kReplacement = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = byte_at(s, i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // The allowed range of the second byte. It is narrowed below for E0 and F0 (overlong forms),
    // ED (surrogates) and F4 (beyond U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Bytes that cannot start a character, such as a stray continuation byte, C0, C1 or anything
      // above F4, are replaced one at a time.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    // On leaving the loop k is the number of bytes accepted so far, lead byte included. In E2 82
    // 41 it stops at 2: those two bytes become one replacement character and 41 is read afresh as
    // "A".
    for (; k <= need && i + k < s.size(); ++k) {
      unsigned char cc = byte_at(s, i + k);
      if (k == 1 ? (cc < lo || cc > hi) : (cc < 0x80 || cc > 0xBF)) break;
    }
    if (k == need + 1) {
      out.append(s.substr(i, need + 1));
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

// Turns every 3 bytes into 4 characters; a rest of 1 byte gives 2 characters and a rest of 2 bytes
// gives 3.
std::string b64_plain(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t n = static_cast<std::uint32_t>(byte_at(data, i)) << 16 |
                      static_cast<std::uint32_t>(byte_at(data, i + 1)) << 8 | byte_at(data, i + 2);
    out.push_back(kBase64Alphabet[n >> 18 & 63]);
    out.push_back(kBase64Alphabet[n >> 12 & 63]);
    out.push_back(kBase64Alphabet[n >> 6 & 63]);
    out.push_back(kBase64Alphabet[n & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t n = static_cast<std::uint32_t>(byte_at(data, i)) << 16;
    out.push_back(kBase64Alphabet[n >> 18 & 63]);
    out.push_back(kBase64Alphabet[n >> 12 & 63]);
  } else if (rest == 2) {
    std::uint32_t n = static_cast<std::uint32_t>(byte_at(data, i)) << 16 | static_cast<std::uint32_t>(byte_at(data, i + 1)) << 8;
    out.push_back(kBase64Alphabet[n >> 18 & 63]);
    out.push_back(kBase64Alphabet[n >> 12 & 63]);
    out.push_back(kBase64Alphabet[n >> 6 & 63]);
  }
  return out;  // never any "="
}

// The inverse of kBase64Alphabet, with -1 for any other character, including "=".
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The prefix that wrap puts in front of a payload and unwrap demands back; the closing zero byte
// separates the name from the data.
std::string name_prefix(std::string_view name) {
  std::string prefix(kWrapPrefix);
  prefix.append(name);
  prefix.push_back('\0');
  return prefix;
}

// The range is tested before the cast because converting a double beyond the float range is
// undefined. NaN and infinities are refused as well.
float checked_float(double v, const char* what) {
  if (!std::isfinite(v) || std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max()))
    throw RangeError(std::string(what) + " cannot be stored as a single-precision number");
  return static_cast<float>(v);
}
void put_f32(std::string& out, float f) { put_u32(out, std::bit_cast<std::uint32_t>(f)); }
double f32_at(std::string_view b, std::size_t at) { return static_cast<double>(std::bit_cast<float>(u32_at(b, at))); }

// Sorts pointers rather than copies, so the result is valid only while the source vector is
// unchanged. The stable sort keeps records with the same index in their given order, and all of
// them are written.
template <class Record>
std::vector<const Record*> by_index(const std::vector<Record>& records) {
  std::vector<const Record*> sorted;
  sorted.reserve(records.size());
  for (const Record& r : records) sorted.push_back(&r);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Record* a, const Record* b) { return a->index < b->index; });
  return sorted;
}

// The later record of an index wins, as in the slot tables of Markers_.
template <class Record>
std::map<std::int64_t, const Record*> slot_map(const std::vector<Record>& records) {
  std::map<std::int64_t, const Record*> slots;
  for (const Record& r : records) slots[r.index] = &r;
  return slots;
}

// The upper check is essential: to_serato32 masks its input to 24 bits, so a larger position would
// otherwise wrap round to an early one.
std::uint32_t markers1_position(std::int64_t v) {
  if (v < 0) v = 0;
  if (v > 0xFFFFFF)
    throw RangeError("position " + std::to_string(v) + " ms lies beyond the 24 bits of Serato's Markers_ (about 4 h 40 min)");
  return to_serato32(v);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Markers2

std::pair<std::string, std::size_t> read_cstring(std::string_view data, std::size_t pos) {
  // Returns the text and the position just after its zero byte, where the next field starts. A
  // start beyond the data is treated like a missing terminator.
  std::size_t end = pos <= data.size() ? data.find('\0', pos) : std::string_view::npos;
  if (end == std::string_view::npos) throw InvalidValue("text without its terminating zero byte");
  return {decode_utf8_lossy(data.substr(pos, end - pos)), end + 1};
}

// Walks through entries made of a name, a zero byte, a 4-byte length and the data, until an empty
// name or the end of the payload. A payload without the closing zero is accepted, which the
// shortened base64 of b64encode_serato depends on.
Markers2 parse_markers2_payload(std::string_view payload) {
  if (payload.substr(0, 2) != kVersion2) throw SeratoFormatError("unexpected Markers2 version");
  Markers2 out;
  std::size_t pos = 2;
  while (pos < payload.size() && payload[pos] != '\0') {
    auto [name, after_name] = read_cstring(payload, pos);
    // u32_at throws if the length field is incomplete, so data_at cannot exceed the payload size
    // and the subtractions below cannot wrap.
    std::size_t length = u32_at(payload, after_name);
    std::size_t data_at = after_name + 4;
    std::string_view data = payload.substr(data_at, std::min(length, payload.size() - data_at));
    // The declared length moves on even past the end: such an entry is the last one read.
    pos = length > payload.size() - data_at ? payload.size() : data_at + length;
    // A known name with an unsuitable size falls through to the last branch and is kept as raw
    // data. A label lacking its zero byte makes read_cstring throw instead.
    if (name == "CUE" && data.size() >= kCueSize) {
      out.cues.push_back(SeratoCue{byte_at(data, 1), u32_at(data, 2), u24_at(data, 7), read_cstring(data, kCueLabelAt).first});
    } else if (name == "LOOP" && data.size() >= kLoopSize) {
      out.loops.push_back(SeratoLoop{byte_at(data, 1), u32_at(data, 2), u32_at(data, 6), u24_at(data, 15),
                                     byte_at(data, 19) != 0, read_cstring(data, kLoopLabelAt).first});
    } else if (name == "COLOR" && data.size() == 4) {
      out.track_colour = u24_at(data, 1);
    } else if (name == "BPMLOCK" && data.size() == 1) {
      out.bpm_locked = byte_at(data, 0) != 0;
    } else {
      // Entries not understood are kept byte for byte so that dump_markers2_payload can write them
      // back.
      out.other.emplace_back(std::move(name), std::string(data));
    }
  }
  return out;
}

// Writes colour, cues, loops, other entries and the tempo lock, in that order. Entries are
// collected first because each length must precede its data. Cues and loops come out sorted by
// index, whatever their order in memory.
std::string dump_markers2_payload(const Markers2& markers) {
  std::vector<std::pair<std::string_view, std::string>> entries;
  if (markers.track_colour) {
    std::string data(1, '\0');
    put_u24(data, checked_colour(*markers.track_colour));
    entries.emplace_back("COLOR", std::move(data));
  }
  for (const SeratoCue* cue : by_index(markers.cues)) {
    // The appends must follow the offsets that parse_markers2_payload reads: index at 1, position
    // at 2, colour at 7 and name at 12.
    std::string data(1, '\0');
    put_u8(data, checked_index(cue->index));
    put_u32(data, checked_u32(cue->position_ms, "position"));
    data.push_back('\0');
    put_u24(data, checked_colour(cue->colour));
    data.append(2, '\0');
    data.append(cue->name);
    data.push_back('\0');
    entries.emplace_back("CUE", std::move(data));
  }
  for (const SeratoLoop* loop : by_index(markers.loops)) {
    std::string data(1, '\0');
    put_u8(data, checked_index(loop->index));
    put_u32(data, checked_u32(loop->start_ms, "loop start"));
    put_u32(data, checked_u32(loop->end_ms, "loop end"));
    // Fills bytes 10 to 13, and the zero after them is byte 14, which brings the colour to offset
    // 15.
    data.append(4, '\xFF');
    data.push_back('\0');
    put_u24(data, checked_colour(loop->colour));
    data.push_back('\0');
    data.push_back(loop->locked ? '\x01' : '\x00');
    data.append(loop->name);
    data.push_back('\0');
    entries.emplace_back("LOOP", std::move(data));
  }
  for (const auto& [name, data] : markers.other) {
    for (char c : name)
      if (static_cast<unsigned char>(c) > 0x7F) throw EncodingError("entry name '" + name + "' is not ASCII");
    entries.emplace_back(name, data);
  }
  if (markers.bpm_locked) entries.emplace_back("BPMLOCK", std::string(1, *markers.bpm_locked ? '\x01' : '\x00'));

  std::string out(kVersion2);
  for (const auto& [name, data] : entries) {
    out.append(name);
    out.push_back('\0');
    if (data.size() > 0xFFFFFFFFu) throw RangeError("entry too long");
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    out.append(data);
  }
  // An empty name marks the end of the list for the parser.
  out.push_back('\0');
  return out;
}

// Removes placeholder entries and returns how many there were. Cues and loops are counted together
// and nothing is removed below two, because a single one may be a real point at the very start.
// One blank cue and one blank loop therefore both go, while one blank cue alone stays.
std::size_t drop_empty_slots(Markers2& markers) {
  const auto empty_cue = [](const SeratoCue& c) { return c.position_ms == 0 && c.colour == 0 && c.name.empty(); };
  const auto empty_loop = [](const SeratoLoop& l) { return l.start_ms == 0 && l.end_ms == 0; };
  const auto placeholders = static_cast<std::size_t>(
      std::count_if(markers.cues.begin(), markers.cues.end(), empty_cue) +
      std::count_if(markers.loops.begin(), markers.loops.end(), empty_loop));
  if (placeholders < 2) return 0;
  std::erase_if(markers.cues, empty_cue);
  std::erase_if(markers.loops, empty_loop);
  return placeholders;
}

// ---------------------------------------------------------------------------------------
// Base64 and carriers

std::string b64encode_serato(std::string_view data, bool chop_padding) {
  std::string out;
  // Line breaks stand between blocks, with none after the last.
  for (std::size_t at = 0; at < data.size(); at += kBase64Block) {
    if (at != 0) out.push_back('\n');
    std::string_view block = data.substr(at, kBase64Block);
    out += b64_plain(block);
    // This drops a character that carries data, and is harmless only for payloads ending in a zero
    // byte, as those of dump_markers2_payload do. With one byte left over, "AA" shrinks to "A",
    // which b64decode_lenient completes again; with two, the final zero byte is lost, and the
    // parser does not need it.
    if (chop_padding && block.size() % 3 != 0) out.pop_back();
  }
  return out;
}

std::string b64decode_lenient(std::string_view text) {
  std::string kept;
  kept.reserve(text.size() + 4);
  for (char c : text)
    if (c != '\n' && c != '\r' && c != '\0' && c != ' ') kept.push_back(c);
  // A single leftover character holds 6 bits, too few for a byte. The added "A" supplies six zero
  // bits, restoring what b64encode_serato cuts off: "A" becomes "AA", which decodes to one zero
  // byte.
  if (kept.size() % 4 == 1) kept.push_back('A');
  // Padding only completes a group; an "=" ends the data, so nothing more is needed here.
  std::string out;
  out.reserve(kept.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int count = 0;
  for (char c : kept) {
    if (c == '=') break;
    int v = sextet(c);
    // Foreign characters are skipped, but they did count towards the length tested above.
    if (v < 0) continue;
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      put_u24(out, acc);
      acc = 0;
      count = 0;
    }
  }
  // Reached when skipped characters or an early "=" leave a lone character in the last group.
  if (count == 1) throw InvalidValue("base64 text cannot be decoded: one character left over");
  // Two characters hold 12 bits, of which the upper 8 are data; three hold 18 bits, of which the
  // upper 16 are data.
  if (count == 2) put_u8(out, acc >> 4);
  if (count == 3) put_u16(out, acc >> 2);
  return out;
}

// Produces the version bytes, the base64 text and zero padding. The text is itself an encoded
// payload with its own version bytes inside.
std::string encode_markers2_id3(const Markers2& markers) {
  std::string data(kVersion2);
  data += b64encode_serato(dump_markers2_payload(markers), true);
  // The extra byte guarantees at least one zero after the text, which decode_markers2_id3 uses to
  // find its end, even when the text exceeds the minimum size.
  data.resize(std::max(MARKERS2_MIN_SIZE, data.size() + 1), '\0');
  return data;
}

Markers2 decode_markers2_id3(std::string_view tag) {
  if (tag.substr(0, 2) != kVersion2) throw SeratoFormatError("unexpected Markers2 tag header");
  std::string_view text = tag.substr(2);
  // Cuts off the zero padding. Without any zero byte find returns npos, and the whole rest is
  // taken as text.
  text = text.substr(0, text.find('\0'));
  return parse_markers2_payload(b64decode_lenient(text));
}

// Puts the named prefix before the payload and encodes both together, in lines of 72 characters or
// as one unbroken line.
std::string wrap(std::string_view payload, std::string_view name, bool newlines) {
  std::string blob = name_prefix(name);
  blob.append(payload);
  return newlines ? b64encode_serato(blob, false) : b64_plain(blob);
}

// Checks that the decoded text starts with the expected prefix and name, then returns the bytes
// after it. Text meant for another name is refused, as is text too short to hold the prefix.
std::string unwrap(std::string_view text, std::string_view name) {
  std::string decoded = b64decode_lenient(text);
  const std::string prefix = name_prefix(name);
  if (decoded.compare(0, prefix.size(), prefix) != 0 || decoded.size() < prefix.size())
    throw SeratoFormatError("unexpected " + decode_utf8_lossy(name) + " prefix");
  return decoded.substr(prefix.size());
}

// Here base64 is applied twice: the payload becomes text with shortened padding, and that text,
// with prefix and zero filling, is encoded again without shortening.
std::string encode_markers2_b64(const Markers2& markers) {
  std::string inner(kVersion2);
  inner += b64encode_serato(dump_markers2_payload(markers), true);
  // The minimum size covers the whole block including prefix and name, whereas encode_markers2_id3
  // applies it to the bare tag. The final 1 again reserves a closing zero byte.
  const std::size_t size = std::max(MARKERS2_MIN_SIZE, kWrapPrefix.size() + kMarkers2Name.size() + 1 + inner.size() + 1);
  std::string blob = name_prefix(kMarkers2Name) + inner;
  blob.resize(size, '\0');
  return b64encode_serato(blob, false);
}

// Once unwrapped, the content has the layout of the ID3 form, so that decoder does the rest,
// including cutting the padding.
Markers2 decode_markers2_b64(std::string_view text) { return decode_markers2_id3(unwrap(text, kMarkers2Name)); }

// ---------------------------------------------------------------------------------------
// Markers_

std::uint32_t to_serato32(std::int64_t value) {
  // Spreads 24 bits over four bytes with 7 bits in each, so the top bit of every byte stays clear.
  // For example 200 (0xC8) becomes 0x00000148, as 1 * 128 + 72, and 0xFFFFFF becomes 0x077F7F7F.
  // Higher input bits are dropped, so callers check the range beforehand.
  auto v = static_cast<std::uint32_t>(value & 0xFFFFFF);
  std::uint32_t a = v >> 16 & 0xFF, b = v >> 8 & 0xFF, c = v & 0xFF;
  std::uint32_t z = c & 0x7F;
  std::uint32_t y = ((c >> 7) | (b << 1)) & 0x7F;
  std::uint32_t x = ((b >> 6) | (a << 2)) & 0x7F;
  std::uint32_t w = a >> 5;
  return w << 24 | x << 16 | y << 8 | z;
}

// Undoes to_serato32: 0x00000148 gives z = 0x48 and y = 1, and the low bit of y returns as the top
// bit of c, making 0xC8 or 200. Bits that the encoder leaves clear are ignored.
std::int64_t from_serato32(std::uint32_t value) {
  std::uint32_t w = value >> 24 & 0xFF, x = value >> 16 & 0xFF, y = value >> 8 & 0xFF, z = value & 0xFF;
  std::uint32_t c = (z & 0x7F) | ((y & 1) << 7);
  std::uint32_t b = ((y & 0x7F) >> 1) | ((x & 3) << 6);
  std::uint32_t a = ((x & 0x7F) >> 2) | ((w & 7) << 5);
  return std::int64_t{a} << 16 | std::int64_t{b} << 8 | c;
}

// Writes a table of fixed size, first the cue slots and then the loop slots. A record's index
// selects its slot, so records with an index outside the table are not stored, and neither are cue
// names.
std::string encode_markers1_id3(const Markers2& markers) {
  std::string out;
  out.reserve(kMarkers1Id3Size);
  put_u16(out, kMarkers1Version);
  put_u32(out, V1_CUES + V1_LOOPS);
  auto cues = slot_map(markers.cues);
  auto loops = slot_map(markers.loops);
  // An empty slot must take up the same 22 bytes as a filled one, since the decoder finds entries
  // by multiplication. Its first byte of 0x7F is what marks it as empty.
  auto unset_entry = [&](int kind) {
    out.append(10, static_cast<char>(kUnsetByte));
    out.append(kId3Fixed);
    put_u32(out, 0);
    put_u8(out, static_cast<std::uint32_t>(kind));
    put_u8(out, 0);
  };
  for (int i = 0; i < V1_CUES; ++i) {
    auto it = cues.find(i);
    if (it == cues.end()) {
      unset_entry(0);
      continue;
    }
    put_u8(out, 0);
    put_u32(out, markers1_position(it->second->position_ms));
    // The flag at offset 5 says that there is no end position. Loops write 0 here instead, and the
    // decoder skips a loop whose flag is 0x7F.
    put_u8(out, kUnsetByte);
    put_u32(out, V1_UNSET);
    out.append(kId3Fixed);
    put_u32(out, to_serato32(checked_colour(it->second->colour)));
    put_u8(out, kKindCue);
    put_u8(out, 0);
  }
  for (int i = 0; i < V1_LOOPS; ++i) {
    auto it = loops.find(i);
    if (it == loops.end()) {
      unset_entry(kKindLoop);
      continue;
    }
    put_u8(out, 0);
    put_u32(out, markers1_position(it->second->start_ms));
    put_u8(out, 0);
    put_u32(out, markers1_position(it->second->end_ms));
    out.append(kId3Fixed);
    // Loops get a fixed colour in this form; the colour held in the record is not written.
    put_u32(out, to_serato32(kLoopColour));
    put_u8(out, kKindLoop);
    put_u8(out, it->second->locked ? 1 : 0);
  }
  // The table closes with the track colour, or white when none is set.
  put_u32(out, to_serato32(checked_colour(markers.track_colour.value_or(0xFFFFFF))));
  return out;
}

// Reads the slot table back into cues and loops. The slot number becomes the index, names are
// empty because the form has none, and loop colours and the closing track colour are not returned.
std::pair<std::vector<SeratoCue>, std::vector<SeratoLoop>> decode_markers1_id3(std::string_view data) {
  if (data.size() < kMarkers1Header) throw ShortBuffer("Markers_ data shorter than its header");
  if ((static_cast<std::uint32_t>(byte_at(data, 0)) << 8 | byte_at(data, 1)) != kMarkers1Version)
    throw SeratoFormatError("unexpected Markers_ version");
  const std::uint32_t count = u32_at(data, 2);
  std::pair<std::vector<SeratoCue>, std::vector<SeratoLoop>> out;
  // Entries are read only as far as the data holds them, whatever the count says.
  for (std::uint32_t i = 0; i < count; ++i) {
    std::size_t at = kMarkers1Header + kId3EntrySize * i;
    if (at + kId3EntrySize > data.size()) break;
    std::string_view e = data.substr(at, kId3EntrySize);
    if (byte_at(e, 0) == kUnsetByte) continue;
    const int kind = byte_at(e, 20);
    if (kind == kKindCue) {
      out.first.push_back(SeratoCue{i, from_serato32(u32_at(e, 1)), from_serato32(u32_at(e, 16)), ""});
    } else if (kind == kKindLoop && byte_at(e, 5) != kUnsetByte) {
      SeratoLoop loop;
      // Loop slots follow the cue slots, so the first of them, slot number V1_CUES, becomes loop
      // 0.
      loop.index = std::int64_t{i} - V1_CUES;
      loop.start_ms = from_serato32(u32_at(e, 1));
      loop.end_ms = from_serato32(u32_at(e, 6));
      loop.locked = byte_at(e, 21) != 0;
      out.second.push_back(loop);
    }
  }
  return out;
}

// The same slot table as encode_markers1_id3 with plain numbers: positions are ordinary 32-bit
// milliseconds and colours 3 bytes. With no flag bytes available, an absent position is marked by
// its own value.
std::string encode_markers1_mp4(const Markers2& markers) {
  std::string out;
  out.reserve(kMarkers1Mp4Size);
  put_u16(out, kMarkers1Version);
  put_u32(out, V1_CUES + V1_LOOPS);
  auto cues = slot_map(markers.cues);
  auto loops = slot_map(markers.loops);
  auto unset_entry = [&](int kind) {
    // Eight FF bytes fill start and end together, so both read as unset; the entry still totals 19
    // bytes.
    out.append(8, '\xFF');
    out.append(kMp4Fixed);
    put_u24(out, 0);
    put_u8(out, static_cast<std::uint32_t>(kind));
    put_u8(out, 0);
  };
  for (int i = 0; i < V1_CUES; ++i) {
    auto it = cues.find(i);
    if (it == cues.end()) {
      unset_entry(0);
      continue;
    }
    put_u32(out, checked_u32(it->second->position_ms, "position"));
    put_u32(out, kMp4Unset);
    out.append(kMp4Fixed);
    put_u24(out, checked_colour(it->second->colour));
    put_u8(out, kKindCue);
    put_u8(out, 0);
  }
  for (int i = 0; i < V1_LOOPS; ++i) {
    auto it = loops.find(i);
    if (it == loops.end()) {
      unset_entry(kKindLoop);
      continue;
    }
    put_u32(out, checked_u32(it->second->start_ms, "loop start"));
    put_u32(out, checked_u32(it->second->end_ms, "loop end"));
    out.append(kMp4Fixed);
    put_u24(out, static_cast<std::uint32_t>(kLoopColour));
    put_u8(out, kKindLoop);
    put_u8(out, it->second->locked ? 1 : 0);
  }
  // A zero byte widens the closing colour to four bytes.
  put_u8(out, 0);
  put_u24(out, checked_colour(markers.track_colour.value_or(0xFFFFFF)));
  return wrap(out, kMarkers1Name, true) + std::string(kTextFormClose);
}

std::pair<std::vector<SeratoCue>, std::vector<SeratoLoop>> decode_markers1_mp4(std::string_view text) {
  const std::string data = unwrap(text, kMarkers1Name);
  if (data.size() < kMarkers1Header) throw ShortBuffer("Markers_ data shorter than its header");
  if ((static_cast<std::uint32_t>(byte_at(data, 0)) << 8 | byte_at(data, 1)) != kMarkers1Version)
    throw SeratoFormatError("unexpected Markers_ version");
  // Serato writes FF FF FF FF for an absent position; this toolkit once wrote 7F 7F 7F 7F
  // for a cue's end.
  const auto unset = [](std::uint32_t v) { return v == kMp4Unset || v == V1_UNSET; };
  const std::uint32_t count = u32_at(data, 2);
  std::pair<std::vector<SeratoCue>, std::vector<SeratoLoop>> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = kMarkers1Header + kMp4EntrySize * i;
    if (at + kMp4EntrySize > data.size()) break;
    const std::string_view e = std::string_view(data).substr(at, kMp4EntrySize);
    const std::uint32_t start = u32_at(e, 0);
    const std::uint32_t end = u32_at(e, 4);
    // An unset start marks an empty slot whatever its kind. An unset end is normal for a cue and
    // rules out only a loop.
    if (unset(start)) continue;
    const int kind = byte_at(e, 17);
    if (kind == kKindCue) {
      out.first.push_back(SeratoCue{i, start, u24_at(e, 14), ""});
    } else if (kind == kKindLoop && !unset(end)) {
      SeratoLoop loop;
      loop.index = std::int64_t{i} - V1_CUES;
      loop.start_ms = start;
      loop.end_ms = end;
      loop.locked = byte_at(e, 18) != 0;
      out.second.push_back(loop);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// BeatGrid

std::string encode_beatgrid(const std::vector<GridMarker>& markers, int footer) {
  // Writes the header, the marker count, 8 bytes per marker and one footer byte. Two markers thus
  // take 2 + 4 + 16 + 1 = 23 bytes.
  if (footer < 0 || footer > 0xFF) throw RangeError("footer " + std::to_string(footer) + " does not fit one byte");
  if (markers.size() > 0xFFFFFFFFu) throw RangeError("too many grid markers");
  std::string out(kBeatGridHeader);
  put_u32(out, static_cast<std::uint32_t>(markers.size()));
  for (std::size_t i = 0; i < markers.size(); ++i) {
    const GridMarker& m = markers[i];
    put_f32(out, checked_float(m.position_s, "a grid position"));
    // Only the last marker carries a tempo. The others store the beats up to the next one, from
    // which their tempo follows: 64 beats between 0.5 s and 30.5 s mean 128 BPM. Absent values are
    // written as 0.
    if (i + 1 == markers.size()) {
      put_f32(out, checked_float(m.bpm.value_or(0.0), "a tempo"));
    } else {
      std::int64_t beats = m.beats_to_next.value_or(0);
      if (beats < 0 || beats > 0xFFFFFFFFLL) throw RangeError("beat count " + std::to_string(beats) + " does not fit 32 bits");
      put_u32(out, static_cast<std::uint32_t>(beats));
    }
  }
  put_u8(out, static_cast<std::uint32_t>(footer));
  return out;
}

// Stricter than the Markers_ decoders: a count promising more markers than the data holds is an
// error, not a shorter result. The footer byte is neither required nor returned.
std::vector<GridMarker> decode_beatgrid(std::string_view data) {
  if (data.size() < 6 || data.substr(0, 2) != kBeatGridHeader) throw SeratoFormatError("unexpected BeatGrid header");
  const std::uint32_t count = u32_at(data, 2);
  std::vector<GridMarker> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::size_t p = 6 + kBeatGridMarkerSize * i;
    if (p + kBeatGridMarkerSize > data.size()) throw SeratoFormatError("truncated BeatGrid");
    GridMarker m;
    m.position_s = f32_at(data, p);
    // The count decides which marker is last, and with it whether the second field is a float
    // tempo or an integer beat count.
    if (i + 1 == count)
      m.bpm = f32_at(data, p + 4);
    else
      m.beats_to_next = u32_at(data, p + 4);
    out.push_back(m);
  }
  return out;
}

std::string encode_beatgrid_b64(const std::vector<GridMarker>& markers) {
  return wrap(encode_beatgrid(markers), kBeatGridName, true) + std::string(kTextFormClose);
}

std::vector<GridMarker> decode_beatgrid_b64(std::string_view text) {
  // The last character is dropped without being looked at, because the text form carries a closing
  // mark after the base64. The test is needed since shortening an empty view is undefined; empty
  // text is then refused by unwrap.
  if (!text.empty()) text.remove_suffix(1);
  return decode_beatgrid(unwrap(text, kBeatGridName));
}

}  // namespace zadidevi::serato
