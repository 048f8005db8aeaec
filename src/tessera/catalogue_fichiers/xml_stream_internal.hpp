// What the streamed XML reading's sources share (xml_stream.cpp, xml_stream_doctype.cpp):
// the classes of a byte in XML's grammar. For this folder's sources only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessera::catalogue_fichiers::xml::detail {

// The classes of an ASCII byte in XML's grammar: blanks, the bytes a name may begin with
// (letters, "_" and ":"; every byte of a multi-byte character too, the name being judged
// whole once read) and those it may hold.
inline constexpr std::uint8_t kSpace = 1;
inline constexpr std::uint8_t kStart = 2;
inline constexpr std::uint8_t kSymbol = 4;

inline constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> table{};
  for (const char c : {' ', '\t', '\r', '\n'}) table[static_cast<unsigned char>(c)] = kSpace;
  for (int c = 0; c < 256; ++c) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
    if (letter) table[static_cast<std::size_t>(c)] = kStart | kSymbol;
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') table[static_cast<std::size_t>(c)] = kSymbol;
  }
  return table;
}();

inline bool is(char c, std::uint8_t cls) { return (kClasses[static_cast<unsigned char>(c)] & cls) != 0; }

// Where a run of bytes of class `cls` that begins at `i` ends.
inline std::size_t run_end(std::string_view text, std::size_t i, std::uint8_t cls) {
  while (i < text.size() && is(text[i], cls)) ++i;
  return i;
}

// What follows "<!D" of a document type declaration.
inline constexpr std::string_view kDoctypeRest = "OCTYPE";

}  // namespace tessera::catalogue_fichiers::xml::detail
