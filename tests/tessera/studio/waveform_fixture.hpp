// Analysis files (.DAT) built byte by byte for the waveform tests: the "PMAI" container
// and its tagged sections, big-endian.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace studio_testing {

struct DatSection {
  std::string tag;
  std::uint32_t header_length = 12;
  std::vector<std::uint8_t> rest;  // the header's bytes after the first 12, then the body
};

inline void put_be32(std::string& out, std::uint64_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// A "PWAV" section of header length 20 holding `entries`.
inline DatSection preview_section(const std::vector<std::uint8_t>& entries) {
  DatSection s{"PWAV", 20, {}};
  std::string count;
  put_be32(count, entries.size());
  for (char c : count) s.rest.push_back(static_cast<std::uint8_t>(c));
  s.rest.insert(s.rest.end(), {0, 1, 0, 0});
  s.rest.insert(s.rest.end(), entries.begin(), entries.end());
  return s;
}

// The container (header of 28 bytes) with the sections in order.
inline std::string dat_file(const std::vector<DatSection>& sections) {
  std::string body;
  for (const auto& s : sections) {
    body += s.tag;
    put_be32(body, s.header_length);
    put_be32(body, 12 + s.rest.size());
    body.append(s.rest.begin(), s.rest.end());
  }
  std::string out = "PMAI";
  put_be32(out, 28);
  put_be32(out, 28 + body.size());
  out += std::string(16, '\0');
  return out + body;
}

}  // namespace studio_testing
