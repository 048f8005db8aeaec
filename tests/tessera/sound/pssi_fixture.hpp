// Phrase sections of .EXT analysis files built byte by byte, as rekordbox lays them out
// and as rekordbox 6 masks them in the files it exports for devices.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pssi_fixture {

inline void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xffff);
}

struct Entry {
  std::uint32_t beat;
  std::uint32_t kind;
};

// A phrase section as rekordbox lays it out: a 32-byte header, then `count` entries of
// `len_entry` bytes from `len_header` on.
struct Section {
  std::uint32_t mood = 2;
  std::uint32_t end_beat = 161;
  std::uint32_t len_entry = 24;
  std::uint32_t len_header = 32;
  std::optional<std::uint32_t> count{};  // default: the number of entries
  std::vector<Entry> entries{};

  std::string bytes() const {
    std::string out = "PSSI";
    put32(out, len_header);
    put32(out, len_header + static_cast<std::uint32_t>(entries.size()) * len_entry);
    put32(out, len_entry);
    put16(out, count.value_or(static_cast<std::uint32_t>(entries.size())));
    put16(out, mood);
    out.append(6, '\x55');  // bytes the reader skips
    put16(out, end_beat);
    out.append(2, '\0');
    out.push_back('\x01');  // bank
    out.push_back('\0');
    // A start far past the data is left as a claim: the entries follow the header.
    if (out.size() < len_header && len_header < (1u << 20)) out.append(len_header - out.size(), '\0');
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::size_t start = out.size();
      put16(out, static_cast<std::uint32_t>(i + 1));
      put16(out, entries[i].beat);
      put16(out, entries[i].kind);
      out.append(start + len_entry - out.size(), '\x7f');
    }
    return out;
  }
};

// What an .EXT file looks like before its phrase section: a file header and other sections.
inline std::string ext_file(const std::string& section) {
  std::string out = "PMAI";
  put32(out, 28);
  put32(out, 28 + 20 + static_cast<std::uint32_t>(section.size()));
  out.append(16, '\0');
  out += "PQT2";
  put32(out, 20);
  put32(out, 20);
  out.append(8, '\x03');
  return out + section;
}

// The section as rekordbox 6 exports it: every byte from offset 18 to the end XORed with
// the key byte for its position plus the entry count stored at offset 16.
inline std::string masked(std::string section) {
  constexpr std::array<std::uint8_t, 19> key{0xCB, 0xE1, 0xEE, 0xFA, 0xE5, 0xEE, 0xAD, 0xEE, 0xE9, 0xD2,
                                             0xE9, 0xEB, 0xE1, 0xE9, 0xF3, 0xE8, 0xE9, 0xF4, 0xE1};
  const unsigned count = static_cast<unsigned>(static_cast<std::uint8_t>(section[16])) << 8 |
                         static_cast<std::uint8_t>(section[17]);
  for (std::size_t i = 18; i < section.size(); ++i)
    section[i] = static_cast<char>(static_cast<std::uint8_t>(section[i]) ^ ((key[(i - 18) % 19] + count) & 0xff));
  return section;
}

}  // namespace pssi_fixture
