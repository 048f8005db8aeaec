/*
 * Checks the reader for binary formats: a stream over bytes or a file that gives little-endian
 * integers, raw bytes and bit fields, and the helpers around it for version checks, text decoding,
 * validation messages and enums. The stream has one position that all its reads share and move, so
 * the expected values depend on the order of the calls, and seek is used to read the same bytes
 * again. Failures are checked by exception type, and often by exact message and by the position
 * left behind.
 */
#include "base/kaitai.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_dir.hpp"

namespace base::kaitai {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

TEST(KaitaiStreamTest, IntegersAreReadLeastSignificantByteFirst) {
  Bytes data{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88, 0xFF};
  KaitaiStream s(std::span<const std::uint8_t>(data.data(), data.size()));
  EXPECT_EQ(s.read_u1(), 0x01);
  // The first read moved the position to 1, so this takes 02 and 03, with the later byte on top:
  // 0x0302.
  EXPECT_EQ(s.read_u2le(), 0x0302);
  EXPECT_EQ(s.pos(), 3);
  s.seek(0);
  EXPECT_EQ(s.read_u4le(), 0x04030201u);
  s.seek(0);
  // The top byte is 0x88, so its highest bit is set and the value is right only if it is treated
  // as unsigned.
  EXPECT_EQ(s.read_u8le(), 0x8807060504030201ull);
  EXPECT_EQ(s.read_u1(), 0xFF);
  EXPECT_TRUE(s.is_eof());
}

TEST(KaitaiStreamTest, ReadsPastTheEndFailAndLeaveThePositionAlone) {
  KaitaiStream s(Bytes{1, 2, 3});
  s.seek(1);
  try {
    s.read_u4le();
    // Reached only when the read did not throw; without it a missing exception would pass
    // unnoticed.
    FAIL() << "read past the end";
  } catch (const EndOfStreamError& e) {
    EXPECT_STREQ(e.what(), "requested 4 bytes, but only 2 bytes available");
  }
  EXPECT_EQ(s.pos(), 1);
  // A position past the end is accepted; the read that follows fails.
  s.seek(10);
  EXPECT_EQ(s.pos(), 10);
  try {
    s.read_u1();
    FAIL() << "read past the end";
  } catch (const EndOfStreamError& e) {
    // At position 10 of 3 bytes the count available is given as 0, not as -7.
    EXPECT_STREQ(e.what(), "requested 1 bytes, but only 0 bytes available");
  }
}

TEST(KaitaiStreamTest, ByteCountsAndPositionsAreChecked) {
  KaitaiStream s(Bytes{1, 2, 3});
  try {
    s.read_bytes(-1);
    FAIL();
  } catch (const NegativeCountError& e) {
    EXPECT_STREQ(e.what(), "requested invalid -1 amount of bytes");
  }
  try {
    s.seek(-3);
    FAIL();
  } catch (const InvalidPositionError& e) {
    EXPECT_STREQ(e.what(), "cannot seek to invalid position -3");
  }
  // A huge count fails on the remaining size, before any buffer is made for it.
  EXPECT_THROW(s.read_bytes(std::int64_t{1} << 40), EndOfStreamError);
  // All three bytes can still be read, so none of the failed calls above moved the position.
  EXPECT_EQ(s.read_bytes(3), (Bytes{1, 2, 3}));
  EXPECT_EQ(s.read_bytes(0), Bytes{});
}

TEST(KaitaiStreamTest, BitFieldsTakeBitsFromTheLowEndOfEachByte) {
  struct Case {
    Bytes bytes;
    std::uint64_t first13;
    std::uint64_t next11;
  };
  // Read the three bytes as one little-endian number: the low 13 bits come first and the other 11
  // follow. For 07 40 00 that is 0x4007, whose low 13 bits are 7 and whose remainder, shifted down
  // by 13, is 2. Together the two reads use up exactly 24 bits, hence position 3.
  const std::vector<Case> cases{
      {{0x01, 0x20, 0x00}, 1, 1},
      {{0xFF, 0xFF, 0xFF}, 8191, 2047},
      {{0x14, 0x80, 0x02}, 20, 20},
      {{0x07, 0x40, 0x00}, 7, 2},
      {{0x1B, 0x60, 0x03}, 27, 27},
  };
  for (const auto& c : cases) {
    KaitaiStream s(c.bytes);
    EXPECT_EQ(s.read_bits_int_le(13), c.first13);
    EXPECT_EQ(s.read_bits_int_le(11), c.next11);
    EXPECT_EQ(s.pos(), 3);
  }
}

TEST(KaitaiStreamTest, ByteReadsDropTheBitsLeftOver) {
  KaitaiStream s(Bytes{0xAB, 0xCD, 0xEF});
  EXPECT_EQ(s.read_bits_int_le(4), 0xBu);
  // The high four bits of 0xAB wait for a bit read; a byte read drops them.
  EXPECT_EQ(s.read_u1(), 0xCD);
  EXPECT_EQ(s.read_bits_int_le(4), 0xFu);
  // Unlike a byte read, a further bit read goes on within the same byte: 0xEF gave F first and
  // gives E now.
  EXPECT_EQ(s.read_bits_int_le(4), 0xEu);
  // One call takes a limited number of bits, and 33 is over it. That is an argument error, not an
  // end of stream.
  EXPECT_THROW(s.read_bits_int_le(33), std::invalid_argument);
}

TEST(KaitaiStreamTest, AFileStreamReadsOnlyWhereAsked) {
  TempDir dir;
  // The length is passed explicitly because the bytes contain NULs, which would otherwise end the
  // string after its first byte.
  write_file(dir / "f.bin", std::string("\x01\x00\x00\x00\x02\x00", 6));
  auto s = KaitaiStream::open_file(dir / "f.bin");
  EXPECT_EQ(s->size(), 6);
  s->seek(4);
  EXPECT_EQ(s->read_u2le(), 2);
  s->seek(0);
  EXPECT_EQ(s->read_u4le(), 1u);
  // The read before left the position at 4, with two of the six bytes remaining.
  EXPECT_THROW(s->read_u4le(), EndOfStreamError);
  EXPECT_THROW(KaitaiStream::open_file(dir / "missing.bin"), std::system_error);
  EXPECT_THROW(KaitaiStream::open_file(dir.path()), std::system_error);
}

TEST(KaitaiApiTest, OnlyAnInterfaceOfAtLeast011IsAccepted) {
  struct Case {
    std::optional<ApiVersion> stated;
    bool accepted;
  };
  // Major and minor are compared as two numbers, not as a decimal: 0.9 is older than 0.11, and 1.0
  // is newer although its minor part is 0. A version that is not stated counts as too old.
  const std::vector<Case> cases{
      {ApiVersion{0, 11}, true}, {ApiVersion{1, 0}, true}, {ApiVersion{0, 12}, true},
      {ApiVersion{0, 10}, false}, {std::nullopt, false},   {ApiVersion{0, 9}, false},
  };
  for (const auto& c : cases) {
    if (c.accepted) {
      EXPECT_NO_THROW(check_api(c.stated, "x"));
      continue;
    }
    try {
      check_api(c.stated, "0.10-beta");
      FAIL() << "accepted an old interface";
    } catch (const std::runtime_error& e) {
      std::string message = e.what();
      EXPECT_NE(message.find("incompatible"), std::string::npos) << message;
      EXPECT_NE(message.find("0.11 or later"), std::string::npos) << message;
      // The second argument is only text for the message, where it comes last; the decision rests
      // on the first.
      EXPECT_TRUE(message.ends_with("0.10-beta")) << message;
    }
  }
  EXPECT_TRUE(api_compatible(API_VERSION));
}

TEST(KaitaiDecodeTest, AsciiAndUtf16AreDecodedStrictly) {
  EXPECT_EQ(decode_ascii(Bytes{'a', 0, 'b'}), std::string("a\0b", 3));
  EXPECT_THROW(decode_ascii(Bytes{'a', 0x80}), DecodingError);
  EXPECT_EQ(decode_utf16le(Bytes{0x41, 0x00, 0x42, 0x00}), "AB");
  EXPECT_EQ(decode_utf16le(Bytes{0xE9, 0x00}), "\xC3\xA9");
  EXPECT_EQ(decode_utf16le(Bytes{0xFA, 0xFF}), "\xEF\xBF\xBA");
  // U+1F3B5 as a surrogate pair.
  EXPECT_EQ(decode_utf16le(Bytes{0x3C, 0xD8, 0xB5, 0xDF}), "\xF0\x9F\x8E\xB5");
  // The four refusals are an odd number of bytes, a high surrogate at the end, a high surrogate
  // followed by an ordinary letter, and a low surrogate with no high one before it.
  EXPECT_THROW(decode_utf16le(Bytes{0x41, 0x00, 0x42}), DecodingError);
  EXPECT_THROW(decode_utf16le(Bytes{0x3C, 0xD8}), DecodingError);
  EXPECT_THROW(decode_utf16le(Bytes{0x3C, 0xD8, 0x41, 0x00}), DecodingError);
  EXPECT_THROW(decode_utf16le(Bytes{0xB5, 0xDF, 0x41, 0x00}), DecodingError);
}

TEST(KaitaiValidationTest, TheMessageNamesPathPositionAndBothBytes) {
  // The expected bytes come first and the actual ones second; swapping them would still compile,
  // but the message would read the wrong way round.
  ValidationNotEqualError e(Bytes{0, 0, 0, 0}, Bytes{0, 0, 0, 1}, 28, "/seq/6");
  EXPECT_STREQ(e.what(),
               "/seq/6: at pos 28: validation failed: not equal, expected [00 00 00 00], but got "
               "[00 00 00 01]");
  EXPECT_EQ(e.pos, 28);
  EXPECT_EQ(e.src_path, "/seq/6");
}

enum class Colour : std::uint32_t { red = 1, blue = 2 };
// Names are looked up by number in this table, so its values have to match those of Colour by
// hand.
constexpr EnumMember kColours[] = {{1, "red"}, {2, "blue"}};

TEST(KaitaiEnumTest, AValueIsAMemberWithANameOrAPlainNumber) {
  auto red = resolve_enum<Colour>(kColours, 1);
  EXPECT_TRUE(red.is_member());
  EXPECT_EQ(red.name(), "red");
  EXPECT_TRUE(red == Colour::red);
  EXPECT_TRUE(red == 1u);
  EXPECT_FALSE(red == Colour::blue);
  // An unknown number is not an error: it has no member and no name, but the value 7 is kept and
  // can still be compared.
  auto other = resolve_enum<Colour>(kColours, 7);
  EXPECT_FALSE(other.is_member());
  EXPECT_EQ(other.name(), std::nullopt);
  EXPECT_EQ(other.member(), std::nullopt);
  EXPECT_TRUE(other == 7u);
}

}  // namespace
}  // namespace base::kaitai
