/*
 * Pins the byte format in which Mixxx stores beats, in both directions. Encoders are compared with
 * fixed byte strings, then decode_beats is fed encoder output and hand-written messages, with the
 * version text deciding whether the bytes are read as a grid or as a beat map. A result is a grid,
 * a list of frames, or std::monostate when there is nothing usable. The two kinds treat damage
 * differently: a malformed grid message decodes to nothing, while a malformed beat map throws
 * BeatsError.
 */
#include "zadidevi/mixxx/beats.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zadidevi::mixxx {
namespace {

// Turns pairs of hex digits into bytes. Spaces may stand between pairs but not inside one, and a
// single digit left at the end is ignored.
Bytes hex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// In the first grid, 0A 09 opens field 1 with nine bytes: the tag 09 and the tempo as a
// little-endian double. Then 12 02 opens field 2 with two bytes: the tag 08 and the first frame as
// a varint. Frame 1000 is E8 07, that is 104 + 7 * 128. A beat map repeats field 1 once per beat.
TEST(MixxxBeats, EncodersWriteTheKnownBytes) {
  EXPECT_EQ(encode_beatgrid(128.0, 0), hex("0A 09 09 00 00 00 00 00 00 60 40 12 02 08 00"));
  EXPECT_EQ(encode_beatgrid(120.0, 1000), hex("0A 09 09 00 00 00 00 00 00 5E 40 12 03 08 E8 07"));
  EXPECT_EQ(encode_beatmap({0, 22050, 44100}), hex("0A 02 08 00 0A 04 08 A2 AC 01 0A 04 08 C4 D8 02"));
  EXPECT_TRUE(encode_beatmap({}).empty());
  // A negative frame is its two's complement in ten bytes.
  EXPECT_EQ(encode_beatgrid(120.0, -1).size(), 11u + 2u + 11u);
}

// A varint holds seven bits per byte, lowest first, with the top bit set while more follow: 300 is
// AC 02, or 44 + 2 * 128. Reading returns the value and the position just after it.
TEST(MixxxBeats, Varints) {
  struct Case {
    std::uint64_t value;
    std::string bytes;
  };
  for (const Case& c : std::vector<Case>{{0, "00"}, {127, "7F"}, {128, "80 01"}, {300, "AC 02"},
                                         {std::numeric_limits<std::uint64_t>::max(), "FF FF FF FF FF FF FF FF FF 01"}}) {
    EXPECT_EQ(detail::pb_varint(c.value), hex(c.bytes)) << c.value;
    const Bytes b = hex(c.bytes);
    EXPECT_EQ(detail::varint(b, 0), std::make_pair(c.value, b.size())) << c.value;
  }
  // The first input ends while a continuation bit is still set; the second runs past the ten bytes
  // that a 64-bit value can need.
  EXPECT_THROW(detail::varint(hex("80 80"), 0), BeatsError);
  EXPECT_THROW(detail::varint(hex("80 80 80 80 80 80 80 80 80 80 01"), 0), BeatsError);
  EXPECT_EQ(detail::pb_bytes(2, hex("08 00")), hex("12 02 08 00"));
}

TEST(MixxxBeats, GridRoundTripsOverSigned64BitFrames) {
  const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  const std::int64_t highest = std::numeric_limits<std::int64_t>::max();
  for (std::int64_t frame : {lowest, lowest + 1, std::int64_t{-44100}, std::int64_t{-1}, std::int64_t{0},
                             std::int64_t{1}, std::int64_t{127}, std::int64_t{128}, std::int64_t{44100},
                             std::int64_t{1} << 40, highest - 1, highest})
    for (double bpm : {0.001, 120.0, 128.5, 174.0}) {
      const DecodedBeats d = decode_beats(encode_beatgrid(bpm, frame), "BeatGrid-2.0");
      EXPECT_EQ(d, DecodedBeats(GridBeats{bpm, frame})) << bpm << " " << frame;
    }
}

// Negative frames are dropped and the rest sorted, but equal frames are kept as separate beats. If
// no beat is left, the result is monostate, not an empty list.
TEST(MixxxBeats, BeatMapsComeBackSortedWithoutNegativeOrDisabledBeats) {
  EXPECT_EQ(decode_beats(encode_beatmap({44100, 0, 22050, 22050, -3}), "BeatMap-1.0"),
            DecodedBeats(BeatList{0, 22050, 22050, 44100}));
  EXPECT_EQ(decode_beats(encode_beatmap({-3, -1}), "BeatMap-1.0"), DecodedBeats(std::monostate{}));
  // Field 2 = 0 disables a beat; absent field 2 leaves it enabled.
  const Bytes map = hex("0A 04 08 0A 10 00  0A 04 08 14 10 01  0A 02 08 1E");
  EXPECT_EQ(decode_beats(map, "BeatMap-1.0"), DecodedBeats(BeatList{20, 30}));
  // An unfamiliar suffix is accepted as long as the version begins with BeatMap.
  EXPECT_EQ(decode_beats(encode_beatmap({7}), "BeatMapX"), DecodedBeats(BeatList{7}));
}

TEST(MixxxBeats, GridMessages) {
  struct Case {
    std::string name;
    std::string bytes;
    DecodedBeats expected;
  };
  // The legacy form is two doubles, tempo and first frame, tried when the bytes don't parse as a
  // message. For 120 bpm the byte 5E is read as a tag with wire type 6, which is unsupported, so
  // the legacy reading applies. For 128 bpm the byte 60 is a valid tag with wire type 0, the parse
  // succeeds without finding a tempo, and the result is nothing.
  const std::vector<Case> cases{
      {"tempo 0", "0A 09 09 00 00 00 00 00 00 00 00 12 02 08 05", std::monostate{}},
      {"negative tempo", "0A 09 09 00 00 00 00 00 00 5E C0 12 02 08 05", std::monostate{}},
      {"no field 1", "12 02 08 05", std::monostate{}},
      {"no field 2", "0A 09 09 00 00 00 00 00 00 5E 40", GridBeats{120.0, 0}},
      {"field 1 twice, last wins", "0A 09 09 00 00 00 00 00 00 5E 40 0A 09 09 00 00 00 00 00 00 60 40 12 02 08 05",
       GridBeats{128.0, 5}},
      {"tempo of 4 bytes", "0A 05 0D 00 00 F0 42 12 02 08 05", std::monostate{}},
      {"NaN tempo", "0A 09 09 00 00 00 00 00 00 F8 7F", std::monostate{}},
      {"legacy 120 at 1234", "00 00 00 00 00 00 5E 40 00 00 00 00 00 48 93 40", GridBeats{120.0, 1234}},
      {"legacy 128 at 0 parses as a message", "00 00 00 00 00 00 60 40 00 00 00 00 00 00 00 00", std::monostate{}},
      {"malformed 3 bytes", "0B 0B 0B", std::monostate{}},
      {"truncated varint", "0A 09 09 00 00 00 00 00 00 5E 40 12 02 08 80", std::monostate{}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_beats(hex(c.bytes), "BeatGrid-2.0"), c.expected) << c.name;
}

// Truncation differs from rounding down for negative frames: -2.75 becomes -2, not -3.
TEST(MixxxBeats, LegacyFirstFrameIsTruncatedTowardZero) {
  // 120 bpm, first frame -2.75 and 2.75.
  EXPECT_EQ(decode_beats(hex("00 00 00 00 00 00 5E 40 00 00 00 00 00 00 06 C0"), "BeatGrid"),
            DecodedBeats(GridBeats{120.0, -2}));
  EXPECT_EQ(decode_beats(hex("00 00 00 00 00 00 5E 40 00 00 00 00 00 00 06 40"), "BeatGrid"),
            DecodedBeats(GridBeats{120.0, 2}));
  // A first frame of infinity cannot become a frame.
  EXPECT_THROW(decode_beats(hex("00 00 00 00 00 00 5E 40 00 00 00 00 00 00 F0 7F"), "BeatGrid-1.0"), BeatsError);
}

TEST(MixxxBeats, BeatMapErrorsReachTheCaller) {
  try {
    // The byte 0B is field 1 with wire type 3. The same kind of byte in a grid gives monostate in
    // the table above.
    decode_beats(hex("0B"), "BeatMap-1.0");
    FAIL() << "no error";
  } catch (const BeatsError& e) {
    EXPECT_STREQ(e.what(), "unsupported protobuf wire type 3");
  }
  // A beat whose frame is not a varint.
  EXPECT_THROW(decode_beats(hex("0A 05 0D 01 02 03 04"), "BeatMap-1.0"), BeatsError);
}

// The version prefix is case-sensitive, and an unknown version is a normal empty result even when
// the bytes themselves are a valid grid.
TEST(MixxxBeats, UnknownVersionsDecodeAsNothing) {
  for (const std::string version : {"", "beatgrid-2.0", "Grid", "BeatsOfSomething"})
    EXPECT_EQ(decode_beats(encode_beatgrid(120.0, 5), version), DecodedBeats(std::monostate{})) << version;
}

// Both values carry field number 1, so they end up in one list under that key, in the order in
// which they were read.
TEST(MixxxBeats, RawValuesPastTheEndAreCutShort) {
  // A length of 9 with 2 bytes left: the value is cut and the parse stops.
  const Bytes data = hex("08 05 0A 09 01 02");
  const detail::Fields f = detail::fields(data);
  ASSERT_EQ(f.size(), 1u);
  ASSERT_EQ(f.at(1).size(), 2u);
  EXPECT_TRUE(f.at(1)[0].is_integer);
  EXPECT_EQ(f.at(1)[0].integer, 5u);
  EXPECT_FALSE(f.at(1)[1].is_integer);
  EXPECT_EQ(Bytes(f.at(1)[1].bytes.begin(), f.at(1)[1].bytes.end()), hex("01 02"));
}

}  // namespace
}  // namespace zadidevi::mixxx
