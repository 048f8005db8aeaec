// An independent reading of the tag blocks the tag module writes, from the file's bytes
// alone (no TagLib): the ID3v2 frames of MP3 files and of the ID3 chunk of WAV and AIFF
// files, the MP4 item atoms, the Vorbis comments of FLAC and Ogg files, and the chunk ids
// of RIFF and AIFF files. Tests compare the exact names a field was stored under.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/fsutil.hpp"

namespace tag_inspect {

// What a file's tag block holds: (name, text) in stored order. ID3 frames are named by
// their id ("TALB"), comments and user texts "COMM:<description>" / "TXXX:<description>";
// MP4 items by their atom type in UTF-8 ("©alb") or "----:<mean>:<name>"; Vorbis comments
// by their name as stored.
struct Inspection {
  int id3_major = 0;                 // 3 or 4 when an ID3v2 tag was read
  std::vector<std::string> chunks;   // RIFF/AIFF chunk ids in order
  std::vector<std::pair<std::string, std::string>> entries;

  // The texts stored under `name`, in order.
  std::vector<std::string> values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : entries)
      if (n == name) out.push_back(v);
    return out;
  }
  // Every name under which `text` is stored.
  std::vector<std::string> names_of(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : entries)
      if (v == text) out.push_back(n);
    return out;
  }
};

namespace detail {

// Reads n bytes, four at most, with the highest first, and throws instead of reading past the end,
// so a cut file fails the test loudly.
inline std::uint32_t be(const std::string& b, std::size_t at, std::size_t n = 4) {
  if (at + n > b.size()) throw std::runtime_error("inspect: read past the end");
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The lowest byte comes first, so the loop goes from the last byte down: 2C 01 00 00 gives 300.
inline std::uint32_t le(const std::string& b, std::size_t at) {
  if (at + 4 > b.size()) throw std::runtime_error("inspect: read past the end");
  std::uint32_t v = 0;
  for (std::size_t i = 4; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Appends one code point in the shortest form that holds it: U+00E9 becomes the two bytes C3 A9.
inline void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A Latin-1 byte is its own code point. The cast to unsigned matters where char is signed, since a
// byte such as A9 would otherwise turn into a huge number.
inline std::string latin1(const std::string& s) {
  std::string out;
  for (char c : s) put_utf8(out, static_cast<unsigned char>(c));
  return out;
}

inline std::string utf16(const std::string& s, bool big_endian) {
  std::string out;
  std::size_t i = 0;
  // A byte order mark wins over the caller's choice and is not part of the text; `big_endian`
  // decides only when there is none.
  if (s.size() >= 2) {
    auto a = static_cast<unsigned char>(s[0]), b = static_cast<unsigned char>(s[1]);
    if (a == 0xFF && b == 0xFE) { big_endian = false; i = 2; }
    else if (a == 0xFE && b == 0xFF) { big_endian = true; i = 2; }
  }
  auto unit = [&](std::size_t at) {
    auto a = static_cast<unsigned char>(s[at]), b = static_cast<unsigned char>(s[at + 1]);
    return big_endian ? static_cast<std::uint32_t>((a << 8) | b) : static_cast<std::uint32_t>((b << 8) | a);
  };
  // Stops before a lone last byte, which cannot form a unit.
  for (; i + 1 < s.size(); i += 2) {
    std::uint32_t u = unit(i);
    // A high surrogate is joined with the unit after it: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = U+1F600. The extra step of two skips the low half.
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < s.size()) {
      std::uint32_t low = unit(i + 2);
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    put_utf8(out, u);
  }
  return out;
}

// ID3 text of encoding `enc`, up to its first terminator. `rest` receives what follows it.
inline std::string id3_text(int enc, const std::string& bytes, std::string* rest = nullptr) {
  bool wide = enc == 1 || enc == 2;
  std::size_t end = 0;
  if (wide) {
    end = bytes.size();
    // Moves by whole units, so the two zeros in 01 00 00 41, which belong to different units, are
    // not taken for a terminator.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
      if (bytes[i] == 0 && bytes[i + 1] == 0) { end = i; break; }
  } else {
    end = bytes.find('\0');
    if (end == std::string::npos) end = bytes.size();
  }
  std::string raw = bytes.substr(0, end);
  // When no terminator was found, `end` is the full size and nothing follows, so `rest` is set to
  // empty.
  if (rest) *rest = end + (wide ? 2 : 1) <= bytes.size() ? bytes.substr(end + (wide ? 2 : 1)) : "";
  if (enc == 0) return latin1(raw);
  if (wide) return utf16(raw, enc == 2);
  return raw;
}

// Each byte carries seven bits, so 00 00 02 01 is 2 * 128 + 1 = 257.
inline std::uint32_t syncsafe(const std::string& b, std::size_t at) {
  return ((be(b, at, 1) & 0x7F) << 21) | ((be(b, at + 1, 1) & 0x7F) << 14) | ((be(b, at + 2, 1) & 0x7F) << 7) |
         (be(b, at + 3, 1) & 0x7F);
}

inline void read_id3(const std::string& b, std::size_t at, Inspection& out) {
  if (b.compare(at, 3, "ID3") != 0) return;
  int major = static_cast<int>(be(b, at + 3, 1));
  if (major != 3 && major != 4) throw std::runtime_error("inspect: ID3v2." + std::to_string(major));
  out.id3_major = major;
  unsigned flags = be(b, at + 5, 1);
  // The size in the tag header leaves out that header's own 10 bytes.
  std::size_t end = at + 10 + syncsafe(b, at + 6);
  std::size_t pos = at + 10;
  // An optional extended header comes before the frames. Version 4 counts the size field within
  // the size and stores it syncsafe; version 3 leaves it out, hence the 4 added.
  if (flags & 0x40) pos += major == 4 ? syncsafe(b, pos) : 4 + be(b, pos);
  // A zero byte where a frame id should start is padding, and nothing after it is read.
  while (pos + 10 <= end && b[pos] != 0) {
    std::string id = b.substr(pos, 4);
    // The version decides how a frame size reads: 00 00 01 00 is 256 in version 3 but 128 in
    // version 4. The wrong choice would lose the place of the frames that follow.
    std::size_t size = major == 4 ? syncsafe(b, pos + 4) : be(b, pos + 4);
    std::string body = b.substr(pos + 10, size);
    pos += 10 + size;
    if (body.empty()) continue;
    int enc = static_cast<unsigned char>(body[0]);
    // A comment holds its encoding byte, a three-letter language, the description, a terminator
    // and the text. Starting at 4 skips the language, which the entry does not keep.
    if (id == "COMM" && body.size() >= 4) {
      std::string text;
      std::string description = id3_text(enc, body.substr(4), &text);
      out.entries.emplace_back("COMM:" + description, id3_text(enc, text));
    } else if (id == "TXXX") {
      std::string text;
      std::string description = id3_text(enc, body.substr(1), &text);
      out.entries.emplace_back("TXXX:" + description, id3_text(enc, text));
    } else if (id[0] == 'T') {
      out.entries.emplace_back(id, id3_text(enc, body.substr(1)));
    } else {
      // Frames that are not text, such as pictures, are still listed by id with an empty text, so
      // a test can see that they are there.
      out.entries.emplace_back(id, "");
    }
  }
}

// Walks the boxes side by side in [begin, end) and goes down only along moov, udta, meta and ilst.
// `path` says which level this call is on, so a box of the same name elsewhere is not entered.
inline void read_mp4_boxes(const std::string& b, std::size_t begin, std::size_t end, const std::string& path,
                           Inspection& out) {
  std::size_t pos = begin;
  while (pos + 8 <= end) {
    std::size_t size = be(b, pos);
    std::string type = b.substr(pos + 4, 4);
    // A box's size includes its 8-byte header. A smaller one would move the walk too little, and 0
    // would keep it on the same box for ever.
    if (size < 8 || pos + size > end) break;
    std::size_t body = pos + 8;
    if (path.empty() && type == "moov") read_mp4_boxes(b, body, pos + size, "moov", out);
    if (path == "moov" && type == "udta") read_mp4_boxes(b, body, pos + size, "moov.udta", out);
    // The meta box has four bytes of version and flags before its children, so its walk starts 4
    // bytes later than in the other boxes.
    if (path == "moov.udta" && type == "meta") read_mp4_boxes(b, body + 4, pos + size, "moov.udta.meta", out);
    if (path == "moov.udta.meta" && type == "ilst") read_mp4_boxes(b, body, pos + size, "ilst", out);
    if (path == "ilst") {
      // Atom types are raw bytes: A9 followed by "alb" becomes "©alb" in UTF-8.
      std::string name = type == "----" ? "----" : latin1(type);
      std::string mean, key, data;
      bool have_data = false;
      std::size_t child = body;
      while (child + 8 <= pos + size) {
        std::size_t csize = be(b, child);
        std::string ctype = b.substr(child + 4, 4);
        if (csize < 8 || child + csize > pos + size) break;
        // The text follows the 8-byte header and four bytes of version and flags.
        if (ctype == "mean") mean = b.substr(child + 12, csize - 12);
        if (ctype == "name") key = b.substr(child + 12, csize - 12);
        // An item may hold several data atoms and only the first is kept. Its value starts at 16,
        // after the header, the type and the locale.
        if (ctype == "data" && !have_data) {
          data = b.substr(child + 16, csize - 16);
          have_data = true;
        }
        child += csize;
      }
      if (type == "----") name = "----:" + mean + ":" + key;
      out.entries.emplace_back(name, data);
    }
    pos += size;
  }
}

// The layout is a vendor string, a count, then that many fields, each string led by its length in
// little-endian. A count larger than the data makes le() throw.
inline void read_vorbis_comment(const std::string& c, Inspection& out) {
  std::size_t pos = 0;
  std::uint32_t vendor = le(c, pos);
  pos += 4 + vendor;
  std::uint32_t count = le(c, pos);
  pos += 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t len = le(c, pos);
    std::string field = c.substr(pos + 4, len);
    pos += 4 + len;
    std::size_t eq = field.find('=');
    // A field with no "=" is kept whole as the name, with an empty text.
    out.entries.emplace_back(field.substr(0, eq), eq == std::string::npos ? "" : field.substr(eq + 1));
  }
}

// The first `n` packets of the Ogg stream.
inline std::vector<std::string> ogg_packets(const std::string& b, std::size_t n) {
  std::vector<std::string> packets;
  std::string current;
  std::size_t pos = 0;
  while (packets.size() < n && pos + 27 <= b.size() && b.compare(pos, 4, "OggS") == 0) {
    std::size_t segments = be(b, pos + 26, 1);
    std::size_t data = pos + 27 + segments;
    // The whole page is taken even once `n` is reached, so the result can hold more than `n`
    // packets.
    for (std::size_t i = 0; i < segments; ++i) {
      std::size_t lace = be(b, pos + 27 + i, 1);
      current += b.substr(data, lace);
      data += lace;
      // A segment of 255 bytes means that the packet goes on; a shorter one ends it. A packet of
      // 600 bytes is laced 255, 255, 90, and one of 510 needs a closing 0. `current` outlives the
      // page, so a packet that spans pages is joined.
      if (lace < 255) {
        packets.push_back(current);
        current.clear();
      }
    }
    pos = data;
  }
  return packets;
}

}  // namespace detail

// The format is chosen by the file's first bytes, not by its extension. A file that matches none,
// such as an MP3 without an ID3v2 tag at its start, gives an empty Inspection.
inline Inspection inspect(const std::filesystem::path& file) {
  using namespace detail;
  std::string b = base::fsutil::read_file(file);
  Inspection out;
  if (b.compare(0, 3, "ID3") == 0) {
    read_id3(b, 0, out);
  } else if (b.compare(0, 4, "RIFF") == 0 || b.compare(0, 4, "FORM") == 0) {
    // The two containers share a layout, but RIFF stores its sizes low byte first and FORM high
    // byte first.
    bool little = b[0] == 'R';
    for (std::size_t pos = 12; pos + 8 <= b.size();) {
      std::string id = b.substr(pos, 4);
      std::size_t size = little ? le(b, pos + 4) : be(b, pos + 4);
      out.chunks.push_back(id);
      if (id == "id3 " || id == "ID3 ") read_id3(b, pos + 8, out);
      // Chunks start at even offsets, so an odd size is followed by a filler byte it does not
      // count: a size of 5 moves on by 8 + 5 + 1 = 14.
      pos += 8 + size + (size & 1);
    }
  } else if (b.compare(4, 4, "ftyp") == 0) {
    read_mp4_boxes(b, 0, b.size(), "", out);
  } else if (b.compare(0, 4, "fLaC") == 0) {
    for (std::size_t pos = 4; pos + 4 <= b.size();) {
      // The top bit marks the last metadata block and the other seven give its type, 4 being the
      // Vorbis comments. Audio follows the last block, so the walk must stop there.
      unsigned head = be(b, pos, 1);
      std::size_t len = be(b, pos + 1, 3);
      if ((head & 0x7F) == 4) read_vorbis_comment(b.substr(pos + 4, len), out);
      pos += 4 + len;
      if (head & 0x80) break;
    }
  } else if (b.compare(0, 4, "OggS") == 0) {
    // In both Vorbis and Opus streams the first packet describes the audio and the second holds
    // the comments, behind a prefix that is cut off here.
    std::vector<std::string> packets = ogg_packets(b, 2);
    if (packets.size() >= 2) {
      const std::string& p = packets[1];
      if (p.compare(0, 7, "\x03vorbis") == 0) read_vorbis_comment(p.substr(7), out);
      else if (p.compare(0, 8, "OpusTags") == 0) read_vorbis_comment(p.substr(8), out);
    }
  }
  return out;
}

}  // namespace tag_inspect
