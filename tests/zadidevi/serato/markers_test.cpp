/*
 * Pins the byte layouts for cues, loops, colours and beat grids by comparing encoders and decoders
 * with hand-written bytes. A Markers2 record becomes a payload of named entries, which is turned
 * into base64 text and carried either behind a two-byte header (ID3 form) or inside a named
 * wrapper that is encoded once more (text form). Markers_ is a fixed table of 14 slots with a
 * packed ID3 form and a plain MP4 form, and BeatGrid is a counted list. Decoders are tried with
 * odd or short input, encoders with values at and beyond the edge of their fields.
 */
#include "zadidevi/serato/markers.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace zadidevi::serato;

namespace {

// Bytes from hexadecimal pairs separated by blanks: "01 0A FF".
std::string hex(const std::string& text) {
  // Extraction skips the blanks, and each pair is appended as one byte, so zero bytes stay in the
  // string where a plain C literal would end.
  std::istringstream in(text);
  std::string out, pair;
  while (in >> pair) out.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
  return out;
}
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
// Builds one payload entry: the name, a zero byte, the data length as four bytes with the highest
// first, then the data. For CUE with 13 bytes of data the head is 43 55 45 00 00 00 00 0D.
std::string entry_bytes(const std::string& name, const std::string& data) {
  std::string out = name + std::string(1, '\0');
  auto n = static_cast<std::uint32_t>(data.size());
  out += std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 8 & 0xFF),
                     static_cast<char>(n & 0xFF)};
  return out + data;
}
// The two version bytes that open a payload. The same pair also heads the ID3 form, in front of
// the base64 text.
const std::string kV2 = hex("01 01");

}  // namespace

// ---------------------------------------------------------------------------------------
// Markers2 payload

TEST(SeratoMarkers2, EmptyPayloadsAndVersionFaults) {
  // The closing zero is optional on reading: a payload that ends right after its version is an
  // empty record.
  EXPECT_EQ(parse_markers2_payload(kV2), Markers2{});
  // An empty name ends the list. The bytes after it would be a CUE entry cut off in its length,
  // and would fail if they were still parsed.
  EXPECT_EQ(parse_markers2_payload(kV2 + hex("00 43 55 45 00 FF")), Markers2{});
  for (const std::string& bad : {std::string(), hex("01"), hex("01 02 00")}) {
    try {
      parse_markers2_payload(bad);
      ADD_FAILURE() << "accepted";
    } catch (const SeratoFormatError& e) {
      EXPECT_STREQ(e.what(), "unexpected Markers2 version");
    }
  }
  // Writing puts the closing zero in even when there are no entries.
  EXPECT_EQ(dump_markers2_payload(Markers2{}), hex("01 01 00"));
}

TEST(SeratoMarkers2, WorkedBytes) {
  Markers2 colour_and_lock;
  colour_and_lock.track_colour = 0xFF0000;
  colour_and_lock.bpm_locked = true;
  // COLOR holds a zero byte and then red, green and blue; BPMLOCK holds a single flag byte. The
  // colour is written before the lock.
  EXPECT_EQ(dump_markers2_payload(colour_and_lock),
            hex("01 01 43 4F 4C 4F 52 00 00 00 00 04 00 FF 00 00 42 50 4D 4C 4F 43 4B 00 00 00 00 01 01 00"));

  Markers2 cue;
  cue.cues.push_back(SeratoCue{0, 1000, 0xCC0000, ""});
  // The 13 data bytes are a zero, the index, the position in four bytes (03 E8 is 1000), a zero,
  // the colour CC 00 00, two zeros and the zero that ends the empty name.
  EXPECT_EQ(dump_markers2_payload(cue),
            kV2 + hex("43 55 45 00 00 00 00 0D 00 00 00 00 03 E8 00 CC 00 00 00 00 00") + hex("00"));

  Markers2 loop;
  loop.loops.push_back(SeratoLoop{1, 2000, 6000, kLoopColour, false, ""});
  // The 21 data bytes (15 in hexadecimal) hold the index 1, the start 07 D0 for 2000, the end 17
  // 70 for 6000, four FF bytes, the colour, then the lock flag just before the name's closing
  // zero.
  EXPECT_EQ(dump_markers2_payload(loop),
            kV2 +
                hex("4C 4F 4F 50 00 00 00 00 15 00 01 00 00 07 D0 00 00 17 70 FF FF FF FF 00 27 AA E1 00 00 00") +
                hex("00"));

  Markers2 early;
  early.cues.push_back(SeratoCue{0, -250, 0xCC0000, ""});
  // A cue before the start of the track is moved to 0 on writing, not refused.
  EXPECT_EQ(parse_markers2_payload(dump_markers2_payload(early)).cues.at(0).position_ms, 0);
}

TEST(SeratoMarkers2, EntriesOfUnfitLengthAreKeptAsOthersAndWrittenAfterTheLoops) {
  const std::string short_cue = entry_bytes("CUE", std::string(12, '\x01'));
  const std::string long_colour = entry_bytes("COLOR", hex("00 11 22 33 44"));
  const std::string long_lock = entry_bytes("BPMLOCK", hex("01 01"));
  const std::string loop = entry_bytes("LOOP", hex("00 00 00 00 00 0A 00 00 00 14 FF FF FF FF 00 27 AA E1 00 00 00"));
  // Entries too short or too long for their layout are mixed with one good loop, to show that they
  // neither stop the parse nor set the fields they are named after.
  Markers2 m = parse_markers2_payload(kV2 + short_cue + long_colour + loop + long_lock + hex("00"));
  EXPECT_FALSE(m.track_colour.has_value());
  EXPECT_FALSE(m.bpm_locked.has_value());
  ASSERT_EQ(m.other.size(), 3u);
  EXPECT_EQ(m.other[0], (std::pair<std::string, std::string>("CUE", std::string(12, '\x01'))));
  EXPECT_EQ(m.other[1].first, "COLOR");
  EXPECT_EQ(m.other[2].first, "BPMLOCK");
  // The good loop was third in the input and comes first in the output. The kept entries follow it
  // in their original order with their bytes unchanged.
  EXPECT_EQ(dump_markers2_payload(m), kV2 + loop + short_cue + long_colour + long_lock + hex("00"));
}

// Each decoded entry at the exact length its layout needs, and one byte either side: CUE
// from 13 bytes, LOOP from 21, COLOR exactly 4, BPMLOCK exactly 1; the others stay as they are.
TEST(SeratoMarkers2, EntriesAreDecodedFromTheirExactLength) {
  // The last byte is zero so that a name could end there; the length alone is what keeps this from
  // being a cue.
  const std::string cue12 = std::string(11, '\x01') + std::string(1, '\0');
  const std::string cue13 = hex("00 02 00 00 00 0A 00 CC 00 00 00 00 00");
  const std::string cue14 = hex("00 02 00 00 00 0A 00 CC 00 00 00 00 61 00");
  const std::string loop20 = std::string(19, '\x01') + std::string(1, '\0');
  const std::string loop21 = hex("00 01 00 00 00 0A 00 00 00 14 FF FF FF FF 00 27 AA E1 00 01 00");
  // Pairs one raw entry with the complete record it should produce, so a value that leaks into
  // another field fails the comparison too.
  struct Case {
    std::string name, entry, data;
    Markers2 decoded;
  };
  Markers2 as_cue, as_cue_named, as_loop, coloured, locked, unlocked;
  as_cue.cues = {SeratoCue{2, 10, 0xCC0000, ""}};
  as_cue_named.cues = {SeratoCue{2, 10, 0xCC0000, "a"}};
  as_loop.loops = {SeratoLoop{1, 10, 20, kLoopColour, true, ""}};
  coloured.track_colour = 0x112233;
  locked.bpm_locked = true;
  unlocked.bpm_locked = false;
  // Expected result for an entry that is not decoded: its name and data verbatim, and nothing else
  // set.
  const auto other = [](const std::string& name, const std::string& data) {
    Markers2 m;
    m.other = {{name, data}};
    return m;
  };
  // BPMLOCK with 02 shows that the flag is not limited to 1, and the last row shows that entry
  // names are matched with their case.
  const std::vector<Case> cases{
      {"CUE of 12", "CUE", cue12, other("CUE", cue12)},
      {"CUE of 13", "CUE", cue13, as_cue},
      {"CUE of 14", "CUE", cue14, as_cue_named},
      {"LOOP of 20", "LOOP", loop20, other("LOOP", loop20)},
      {"LOOP of 21", "LOOP", loop21, as_loop},
      {"COLOR of 3", "COLOR", hex("00 11 22"), other("COLOR", hex("00 11 22"))},
      {"COLOR of 4", "COLOR", hex("00 11 22 33"), coloured},
      {"COLOR of 5", "COLOR", hex("00 11 22 33 44"), other("COLOR", hex("00 11 22 33 44"))},
      {"BPMLOCK of 0", "BPMLOCK", "", other("BPMLOCK", "")},
      {"BPMLOCK of 1", "BPMLOCK", hex("02"), locked},
      {"BPMLOCK 00", "BPMLOCK", hex("00"), unlocked},
      {"BPMLOCK of 2", "BPMLOCK", hex("01 01"), other("BPMLOCK", hex("01 01"))},
      {"a name in another case", "cue", cue13, other("cue", cue13)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_markers2_payload(kV2 + entry_bytes(c.entry, c.data) + hex("00")), c.decoded) << c.name;
}

// Every value at the edge of its field is written; one past it is refused, nothing clamped
// but a negative position.
TEST(SeratoMarkers2, ValuesAtTheEdgeOfTheirFieldsAreWritten) {
  Markers2 edge;
  edge.track_colour = 0xFFFFFF;
  // The cue with index 255 is put first on purpose: entries are written in index order, so it
  // comes back second.
  edge.cues = {SeratoCue{255, 0xFFFFFFFFLL, 0xFFFFFF, ""}, SeratoCue{0, 0, 0, ""}};
  // The start of -1 is the one value that changes on the way, coming back as 0.
  edge.loops = {SeratoLoop{255, -1, 0xFFFFFFFFLL, 0, false, ""}};
  const Markers2 back = parse_markers2_payload(dump_markers2_payload(edge));
  EXPECT_EQ(back.track_colour, 0xFFFFFF);
  EXPECT_EQ(back.cues, (std::vector<SeratoCue>{SeratoCue{0, 0, 0, ""}, SeratoCue{255, 0xFFFFFFFFLL, 0xFFFFFF, ""}}));
  EXPECT_EQ(back.loops, (std::vector<SeratoLoop>{SeratoLoop{255, 0, 0xFFFFFFFFLL, 0, false, ""}}));
  // Each change breaks one field of a fresh copy of the valid record, so a refusal can be traced
  // to that field. Positions, indexes and colours are each tried.
  for (const auto& change : std::vector<std::function<void(Markers2&)>>{
           [](Markers2& m) { m.cues[0].index = -1; }, [](Markers2& m) { m.cues[0].colour = -1; },
           [](Markers2& m) { m.loops[0].index = 256; }, [](Markers2& m) { m.loops[0].colour = 0x1000000; },
           [](Markers2& m) { m.loops[0].start_ms = 0x100000000LL; }, [](Markers2& m) { m.track_colour = -1; },
           [](Markers2& m) { m.cues[0].position_ms = 0x100000000LL; }}) {
    Markers2 m = edge;
    change(m);
    EXPECT_THROW(dump_markers2_payload(m), RangeError);
  }
}

TEST(SeratoMarkers2, LaterColourAndLockWinAndDuplicateCuesStay) {
  // COLOR and BPMLOCK appear twice with different values, and two cues share index 3, to separate
  // fields that hold one value from the list of cues.
  const std::string payload = kV2 + entry_bytes("COLOR", hex("00 00 00 01")) + entry_bytes("COLOR", hex("00 00 00 02")) +
                              entry_bytes("BPMLOCK", hex("01")) + entry_bytes("BPMLOCK", hex("00")) +
                              entry_bytes("CUE", hex("00 03 00 00 00 05 00 CC 00 00 00 00 61 00")) +
                              entry_bytes("CUE", hex("00 03 00 00 00 06 00 CC 00 00 00 00 62 00")) + hex("00");
  Markers2 m = parse_markers2_payload(payload);
  EXPECT_EQ(m.track_colour, 2);
  EXPECT_EQ(m.bpm_locked, false);
  ASSERT_EQ(m.cues.size(), 2u);
  EXPECT_EQ(m.cues[0], (SeratoCue{3, 5, 0xCC0000, "a"}));
  EXPECT_EQ(m.cues[1], (SeratoCue{3, 6, 0xCC0000, "b"}));
  // Sorting by index must keep cues with equal indexes in their order, or "a" and "b" could change
  // places.
  Markers2 again = parse_markers2_payload(dump_markers2_payload(m));
  EXPECT_EQ(again.cues, m.cues);
}

TEST(SeratoMarkers2, TruncatedAndUnterminatedData) {
  // An entry claiming 100 bytes when 3 remain is read with those 3 and ends the parse.
  std::string claim = kV2 + std::string("XYZ") + hex("00 00 00 00 64") + "abc";
  Markers2 m = parse_markers2_payload(claim);
  ASSERT_EQ(m.other.size(), 1u);
  EXPECT_EQ(m.other[0].second, "abc");

  // Thirteen bytes are long enough for a cue, but none of them is zero, so the name never ends.
  // Being too short would have kept the entry as it is; here the parse fails.
  EXPECT_THROW(parse_markers2_payload(kV2 + entry_bytes("CUE", std::string(13, '\x01'))), zadidevi::InvalidValue);
  // A label that reaches the end of the data without its zero byte is an error as well.
  EXPECT_THROW(parse_markers2_payload(kV2 + "CU"), zadidevi::InvalidValue);
  try {
    // One zero ends the name and two remain where the length needs four bytes.
    parse_markers2_payload(kV2 + std::string("CUE") + hex("00 00 00"));
    ADD_FAILURE() << "accepted";
  } catch (const ShortBuffer&) {
  }
}

TEST(SeratoMarkers2, ValuesThatDoNotFitAreRefused) {
  Markers2 big_index;
  // An index has one byte, so 256 is the first that does not fit; likewise colours stop after 24
  // bits and positions after 32.
  big_index.cues.push_back(SeratoCue{256, 0, 0, ""});
  EXPECT_THROW(dump_markers2_payload(big_index), RangeError);
  Markers2 big_colour;
  big_colour.cues.push_back(SeratoCue{0, 0, 0x1000000, ""});
  EXPECT_THROW(dump_markers2_payload(big_colour), RangeError);
  Markers2 far;
  far.loops.push_back(SeratoLoop{0, 0, 0x100000000LL, kLoopColour, false, ""});
  EXPECT_THROW(dump_markers2_payload(far), RangeError);
  Markers2 track;
  track.track_colour = 0x1000000;
  EXPECT_THROW(dump_markers2_payload(track), RangeError);
}

TEST(SeratoMarkers2, TextsAreReadLosslyAndWrittenStrictly) {
  // FF can start nothing and counts as one run; E2 82 is the beginning of a three-byte character
  // cut short by the end, and counts as a second.
  Markers2 m = parse_markers2_payload(kV2 + entry_bytes("N\xFF\xE2\x82", "x") + hex("00"));
  ASSERT_EQ(m.other.size(), 1u);
  EXPECT_EQ(m.other[0].first, "N\xEF\xBF\xBD\xEF\xBF\xBD");  // one U+FFFD per maximal ill-formed run
  // The replacement characters now in the label cannot be written, so a damaged label is not
  // silently stored in its altered form.
  EXPECT_THROW(dump_markers2_payload(m), EncodingError);

  Markers2 with_nul;
  // The explicit length of 5 keeps the inner zero in the string. On reading, that zero ends the
  // name, so "cd" is lost.
  with_nul.cues.push_back(SeratoCue{0, 1, 2, std::string("ab\0cd", 5)});
  EXPECT_EQ(parse_markers2_payload(dump_markers2_payload(with_nul)).cues.at(0).name, "ab");
}

// Labels and names are read as UTF-8 with one U+FFFD per maximal ill-formed subsequence, at
// each edge of the well-formed ranges: leads C2-F4, the narrower second bytes after E0, ED,
// F0 and F4, and sequences cut short by the end of the text or by another byte.
TEST(SeratoMarkers2, LabelsReadIllFormedUtf8AsTheStandardRecommends) {
  const std::string r = "\xEF\xBF\xBD";
  // Holds the raw bytes and the text expected from them. The bytes go in as a cue's name, although
  // the field is called label.
  struct Case {
    std::string label, read;
  };
  // How many marks appear depends on where a sequence stops being possible. After ED the byte A0
  // is not allowed, so ED, A0 and 80 are three separate faults, while F0 9F 98 is a valid
  // beginning and gives one mark. The split literals before "b" are needed because b is a
  // hexadecimal digit and would become part of the escape.
  const std::vector<Case> cases{
      {"\xC3\xA9", "\xC3\xA9"},                          // é
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},                // €
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},      // an emoji, four bytes
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},      // U+10FFFF, the last code point
      {"\xE0\xA0\x80", "\xE0\xA0\x80"},                // U+0800, the first of three bytes
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},                // U+D7FF, the last before the surrogates
      {"\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},      // U+10000, the first of four bytes
      {"\xC2\x80", "\xC2\x80"},                          // U+0080
      {"\xC1\xBF", r + r},                                 // an overlong lead
      {"\xF5\x80", r + r},                                 // a lead past F4
      {"\xFF", r},
      {"\x80", r},                                          // a lone continuation byte
      {"\xE0\x9F\xBF", r + r + r},                        // overlong after E0
      {"\xED\xA0\x80", r + r + r},                        // a surrogate
      {"\xF0\x8F\xBF\xBF", r + r + r + r},               // overlong after F0
      {"\xF4\x90\x80\x80", r + r + r + r},               // past U+10FFFF
      {"a\xE2\x82", "a" + r},                              // cut short by the end
      {"\xF0\x9F\x98", r},
      {"\xC2", r},
      {"\xE2\x82" "b", r + "b"},                           // cut short by another byte
      {"\xE2" "b\xC3\xA9", r + "b\xC3\xA9"},
      {"\xC3\xA9\x80", "\xC3\xA9" + r},                   // a whole sequence, then a stray byte
      {"\xE2\x82\xAC\xAC", "\xE2\x82\xAC" + r},
  };
  for (const Case& c : cases) {
    // The twelve bytes are the fixed part of a cue, with position 1 and colour CC0000; the name
    // and its closing zero follow directly.
    const std::string data = hex("00 00 00 00 00 01 00 CC 00 00 00 00") + c.label + std::string(1, '\0');
    const Markers2 m = parse_markers2_payload(kV2 + entry_bytes("CUE", data) + hex("00"));
    ASSERT_EQ(m.cues.size(), 1u) << c.read;
    EXPECT_EQ(m.cues[0].name, c.read);
  }
}

TEST(SeratoMarkers2, ARecordSurvivesWriteAndParseApartFromIndexOrder) {
  Markers2 m;
  m.track_colour = 0x123456;
  m.bpm_locked = false;
  m.cues = {SeratoCue{4, 40, 0x00CC00, "drop"}, SeratoCue{1, 10, 0xCC0000, "intro é"}};
  m.loops = {SeratoLoop{2, 100, 200, 0x27AAE1, true, "L"}, SeratoLoop{0, 5, 6, kLoopColour, false, ""}};
  m.other = {{"FLIP", std::string("\x00\x01", 2)}};
  Markers2 back = parse_markers2_payload(dump_markers2_payload(m));
  Markers2 expected = m;
  // Both lists were given with the higher index first, and come back in index order. Apart from
  // that the record must be identical, the unknown FLIP entry with its zero byte included.
  std::swap(expected.cues[0], expected.cues[1]);
  std::swap(expected.loops[0], expected.loops[1]);
  EXPECT_EQ(back, expected);
  // Since writing sorts, a parsed record and its unsorted source produce the same bytes.
  EXPECT_EQ(dump_markers2_payload(back), dump_markers2_payload(m));
}

// ---------------------------------------------------------------------------------------
// Base64 and carriers

TEST(SeratoBase64, WorkedEncodings) {
  // Three bytes fill a group exactly, so nothing is dropped here even though chopping is on.
  EXPECT_EQ(b64encode_serato(hex("01 01 00"), true), "AQEA");
  // Four bytes would give AQF/AA without padding; chopping drops the last character. The decoder
  // fills the lone remaining digit up with zero bits and still recovers all four bytes.
  EXPECT_EQ(b64encode_serato(hex("01 01 7F 00"), true), "AQF/A");
  EXPECT_EQ(b64decode_lenient("AQF/A"), hex("01 01 7F 00"));
  // Five bytes would give AQF/QQA, chopped to AQF/QQ. Now the final zero byte really is lost on
  // decoding, which a payload can bear because its closing zero is optional.
  EXPECT_EQ(b64encode_serato(hex("01 01 7F 41 00"), true), "AQF/QQ");
  EXPECT_EQ(b64decode_lenient("AQF/QQ"), hex("01 01 7F 41"));
  EXPECT_EQ(b64encode_serato("", false), "");

  // 470 bytes are eight full lines of 54 and a rest of 38, which takes 51 characters. With eight
  // line breaks that makes 8 * 72 + 51 + 8 = 635.
  const std::string text = b64encode_serato(std::string(470, 'x'), false);
  EXPECT_EQ(text.size(), 635u);
  std::vector<std::size_t> lines;
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(nl - start);
    start = nl + 1;
  }
  lines.push_back(text.size() - start);
  EXPECT_EQ(lines, (std::vector<std::size_t>{72, 72, 72, 72, 72, 72, 72, 72, 51}));
  EXPECT_EQ(text.find('='), std::string::npos);
  EXPECT_EQ(b64decode_lenient(text), std::string(470, 'x'));
}

// Lines hold 54 bytes of input (72 characters): 53 and 54 bytes make one line, 55 two.
TEST(SeratoBase64, LinesBreakAfter54Bytes) {
  // Gives an input size, whether the last character is chopped, and the expected length of each
  // line.
  struct Case {
    std::size_t bytes;
    bool chop;
    std::vector<std::size_t> lines;
  };
  // A full last line is followed by no break, so 54 and 108 bytes leave no empty line. Chopping
  // shortens a partial last group: 55 bytes end in 2 characters, or 1 when chopped, while 57 bytes
  // end in a whole group of 4 and lose nothing.
  const std::vector<Case> cases{
      {53, false, {71}}, {54, false, {72}}, {55, false, {72, 2}}, {55, true, {72, 1}}, {56, true, {72, 2}},
      {57, true, {72, 4}}, {108, false, {72, 72}}, {109, false, {72, 72, 2}},
  };
  for (const Case& c : cases) {
    const std::string text = b64encode_serato(std::string(c.bytes, 'x'), c.chop);
    std::vector<std::size_t> lines;
    std::size_t start = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
      lines.push_back(nl - start);
      start = nl + 1;
    }
    lines.push_back(text.size() - start);
    EXPECT_EQ(lines, c.lines) << c.bytes << (c.chop ? " chopped" : "");
  }
  // Decoding stops at an "=": what follows it is no part of the data.
  EXPECT_EQ(b64decode_lenient("QUJD=RA"), "ABC");
}

TEST(SeratoBase64, LenientDecoding) {
  const std::string abcd = "ABCD";
  // Missing padding, line breaks, blanks and zero bytes make no difference. QUJDR lacks its sixth
  // character, whose bits are taken as zero, which is just what the final D needs.
  for (const std::string& text : {std::string("QUJDRA"), std::string("QUJDRA=="), std::string("QU\nJD\r\nRA"),
                                   std::string("Q U J D R A"), std::string("QUJD\0RA", 7), std::string("QUJDR")})
    EXPECT_EQ(b64decode_lenient(text), abcd) << text;
  EXPECT_EQ(b64decode_lenient("QU*JDRA"), abcd);  // a stray byte is skipped
  // The same five digits are accepted as QUJDR, but are refused once a stray byte stands among
  // them.
  EXPECT_THROW(b64decode_lenient("QUJD*R"), zadidevi::InvalidValue);
}

TEST(SeratoBase64, Markers2Id3Form) {
  const std::string empty = encode_markers2_id3(Markers2{});
  // The two header bytes, four characters of text and 464 zeros make up the fixed minimum of 470
  // bytes.
  EXPECT_EQ(empty, kV2 + "AQEA" + std::string(464, '\0'));
  EXPECT_EQ(decode_markers2_id3(empty), Markers2{});
  // Whatever follows the first zero byte is ignored.
  EXPECT_EQ(decode_markers2_id3(kV2 + "AQEA" + std::string(1, '\0') + "garbage"), Markers2{});

  // Names sized so that header and text take 469, then 470 bytes.
  auto sized = [](std::size_t name_length) {
    Markers2 m;
    m.other = {{"X", std::string(name_length, 'a')}};
    return m;
  };
  // The encoded size does not grow by one for each added byte, so the two wanted sizes are
  // searched for. Zero stands for not found, which the assertions below rule out before the values
  // are used.
  std::size_t found_469 = 0, found_470 = 0;
  for (std::size_t n = 300; n < 360; ++n) {
    std::string text = b64encode_serato(dump_markers2_payload(sized(n)), true);
    if (text.size() + 2 == 469) found_469 = n;
    if (text.size() + 2 == 470) found_470 = n;
  }
  ASSERT_NE(found_469, 0u);
  ASSERT_NE(found_470, 0u);
  // At 469 bytes one zero fills the tag to 470. At 470 there is nothing left to fill, yet a zero
  // is still added, because the decoder takes the text up to the first zero byte.
  EXPECT_EQ(encode_markers2_id3(sized(found_469)).size(), 470u);
  std::string at_470 = encode_markers2_id3(sized(found_470));
  EXPECT_EQ(at_470.size(), 471u);
  EXPECT_EQ(at_470.back(), '\0');
  EXPECT_EQ(decode_markers2_id3(at_470), sized(found_470));

  for (const std::string& bad : {std::string(), hex("01"), hex("01 00 41")}) {
    try {
      decode_markers2_id3(bad);
      ADD_FAILURE() << "accepted";
    } catch (const SeratoFormatError& e) {
      EXPECT_STREQ(e.what(), "unexpected Markers2 tag header");
    }
  }
}

TEST(SeratoBase64, WrapAndTextForm) {
  // unwrap has to be given the expected name but not the flag that wrap was called with: both
  // forms are recognised.
  EXPECT_EQ(unwrap(wrap("payload", "Serato BeatGrid", true), "Serato BeatGrid"), "payload");
  EXPECT_EQ(unwrap(wrap("payload", "Serato BeatGrid", false), "Serato BeatGrid"), "payload");
  try {
    // The message carries the name that was asked for, not the one found in the data.
    unwrap(wrap("payload", "Serato BeatGrid", true), "Serato Markers2");
    ADD_FAILURE() << "accepted";
  } catch (const SeratoFormatError& e) {
    EXPECT_STREQ(e.what(), "unexpected Serato Markers2 prefix");
  }
  EXPECT_THROW(unwrap("", "Serato Markers_"), SeratoFormatError);

  Markers2 m;
  m.cues.push_back(SeratoCue{0, 1000, 0xCC0000, "a"});
  m.bpm_locked = true;
  const std::string text = encode_markers2_b64(m);
  const std::string blob = b64decode_lenient(text);
  // The blob is filled up to 470 bytes, as in the ID3 form, but here that size includes the 42
  // bytes of prefix, name and closing zero.
  EXPECT_EQ(blob.size(), 470u);
  EXPECT_EQ(blob.substr(0, 42), std::string(kWrapPrefix) + "Serato Markers2" + std::string(1, '\0'));
  EXPECT_EQ(blob.substr(42, 2), kV2);
  EXPECT_EQ(decode_markers2_b64(text), m);
  EXPECT_EQ(decode_markers2_id3(encode_markers2_id3(m)), parse_markers2_payload(dump_markers2_payload(m)));

  Markers2 large;
  large.other = {{"X", std::string(400, 'b')}};
  const std::string inner = kV2 + b64encode_serato(dump_markers2_payload(large), true);
  // 470 minus the 42 bytes in front and one closing zero leaves room for 427. A longer text is not
  // filled up, and just gets the one zero.
  ASSERT_GT(inner.size(), 427u);
  const std::string large_blob = b64decode_lenient(encode_markers2_b64(large));
  EXPECT_EQ(large_blob.size(), 42 + inner.size() + 1);
  EXPECT_EQ(decode_markers2_b64(encode_markers2_b64(large)), large);
}

// ---------------------------------------------------------------------------------------
// Markers_

TEST(SeratoMarkers1, PackingExamples) {
  // Each byte carries seven bits: 1000 is 7 * 128 + 104, giving 07 68. A 24-bit value takes three
  // such bytes and three bits of the fourth, so FFFFFF packs to 07 7F 7F 7F.
  EXPECT_EQ(to_serato32(1000), 0x00000768u);
  EXPECT_EQ(to_serato32(0x27AAE1), 0x011E5561u);
  EXPECT_EQ(to_serato32(0xFFFFFF), 0x077F7F7Fu);
  // The four bits above the 24 are dropped on reading, so 7F7F7F7F and 077F7F7F give the same
  // value.
  EXPECT_EQ(from_serato32(0x7F7F7F7F), 0xFFFFFF);
  for (std::int64_t v : {0LL, 1LL, 127LL, 128LL, 0x123456LL, 0xFFFFFELL}) EXPECT_EQ(from_serato32(to_serato32(v)), v);
}

TEST(SeratoMarkers1, EmptyId3Form) {
  const std::string empty_cue = hex("7F 7F 7F 7F 7F 7F 7F 7F 7F 7F 00 7F 7F 7F 7F 7F 00 00 00 00 00 00");
  const std::string empty_loop = hex("7F 7F 7F 7F 7F 7F 7F 7F 7F 7F 00 7F 7F 7F 7F 7F 00 00 00 00 03 00");
  // The header ends in the slot count 0E, which is 14: five cues and nine loops of 22 bytes each.
  // With six bytes in front and the packed colour after them that makes 6 + 308 + 4 = 318. Without
  // a track colour, white is written.
  const std::string expected = hex("02 05 00 00 00 0E") + repeat(empty_cue, 5) + repeat(empty_loop, 9) + hex("07 7F 7F 7F");
  EXPECT_EQ(expected.size(), 318u);
  EXPECT_EQ(encode_markers1_id3(Markers2{}), expected);
}

TEST(SeratoMarkers1, WorkedEntries) {
  Markers2 m;
  m.cues.push_back(SeratoCue{0, 1000, 0xCC0000, "ignored"});
  m.loops.push_back(SeratoLoop{0, 1000, 3000, 0x123456, true, "ignored"});
  m.loops.push_back(SeratoLoop{1, 4000, 5000, kLoopColour, false, ""});
  m.track_colour = 0xFF0000;
  const std::string id3 = encode_markers1_id3(m);
  ASSERT_EQ(id3.size(), 318u);
  // A cue has a start and no end: the flag 00 marks the start as set, and 7F marks the end as
  // unset. The colour CC0000 is packed to 06 30 00 00, and the kind byte is 01.
  EXPECT_EQ(id3.substr(6, 22), hex("00 00 00 07 68 7F 7F 7F 7F 7F 00 7F 7F 7F 7F 7F 06 30 00 00 01 00"));
  // Loop slots begin after the five cues, at 6 + 5 * 22 = 116. The loop's own colour 123456 is not
  // stored: the bytes 01 1E 55 61 are kLoopColour packed.
  EXPECT_EQ(id3.substr(116, 22), hex("00 00 00 07 68 00 00 00 17 38 00 7F 7F 7F 7F 7F 01 1E 55 61 03 01"));
  EXPECT_EQ(id3.substr(314), hex("07 7C 00 00"));

  // The closing "A" of the text form reads back as one more zero byte.
  const std::string mp4 = b64decode_lenient(encode_markers1_mp4(m));
  const std::string prefix = std::string(kWrapPrefix) + "Serato Markers_" + std::string(1, '\0');
  // The MP4 form has 19 bytes a slot, since there are no flag bytes and the colour takes three
  // bytes: 6 + 14 * 19 + 4 = 276.
  ASSERT_EQ(mp4.size(), prefix.size() + 276 + 1);
  EXPECT_EQ(mp4.back(), '\0');
  EXPECT_EQ(mp4.substr(0, prefix.size()), prefix);
  const std::string body = mp4.substr(prefix.size());
  EXPECT_EQ(body.substr(0, 6), hex("02 05 00 00 00 0E"));
  EXPECT_EQ(body.substr(6, 19), hex("00 00 03 E8 FF FF FF FF 00 FF FF FF FF 00 CC 00 00 01 00"));
  // With no flags, an unset position is four FF bytes. The next offsets follow from the slot size:
  // loops begin at 6 + 5 * 19 = 101, and the track colour sits at 272.
  EXPECT_EQ(body.substr(25, 19), hex("FF FF FF FF FF FF FF FF 00 FF FF FF FF 00 00 00 00 00 00"));
  EXPECT_EQ(body.substr(101, 19), hex("00 00 03 E8 00 00 0B B8 00 FF FF FF FF 00 27 AA E1 03 01"));
  // An unlocked loop has its last byte 0.
  EXPECT_EQ(body.substr(120, 19), hex("00 00 0F A0 00 00 13 88 00 FF FF FF FF 00 27 AA E1 03 00"));
  EXPECT_EQ(body.substr(139, 19), hex("FF FF FF FF FF FF FF FF 00 FF FF FF FF 00 00 00 00 03 00"));
  EXPECT_EQ(body.substr(272, 4), hex("00 FF 00 00"));
  EXPECT_EQ(b64decode_lenient(encode_markers1_mp4(Markers2{})).substr(prefix.size() + 272, 4), hex("00 FF FF FF"));
}

TEST(SeratoMarkers1, SlotsOutsideTheTableAndDuplicates) {
  Markers2 m;
  // Cues have slots 0 to 4 and loops 0 to 8, so indexes 5 and 9 have no place and are left out
  // without an error. Two cues at index 2 share a slot and the later one stays, whereas Markers2
  // keeps both.
  m.cues = {SeratoCue{5, 1, 0, ""}, SeratoCue{2, 100, 0xCC0000, ""}, SeratoCue{2, 200, 0x00CC00, ""}};
  m.loops = {SeratoLoop{9, 1, 2, kLoopColour, false, ""}};
  auto [cues, loops] = decode_markers1_id3(encode_markers1_id3(m));
  EXPECT_EQ(cues, (std::vector<SeratoCue>{SeratoCue{2, 200, 0x00CC00, ""}}));
  EXPECT_TRUE(loops.empty());
}

TEST(SeratoMarkers1, DecodingGivesBackCuesAndLoops) {
  Markers2 m;
  m.cues = {SeratoCue{0, 5, 0xCC0000, "n"}, SeratoCue{4, 0xFFFFFF, 0x0000CC, ""}};
  m.loops = {SeratoLoop{0, 10, 20, 0x111111, true, "x"}, SeratoLoop{8, 30, 40, kLoopColour, false, ""}};
  auto [cues, loops] = decode_markers1_id3(encode_markers1_id3(m));
  EXPECT_EQ(cues, (std::vector<SeratoCue>{SeratoCue{0, 5, 0xCC0000, ""}, SeratoCue{4, 0xFFFFFF, 0x0000CC, ""}}));
  // Names have no field in this table and come back empty. The first loop's colour 111111 returns
  // as kLoopColour, while its lock flag survives.
  EXPECT_EQ(loops, (std::vector<SeratoLoop>{SeratoLoop{0, 10, 20, kLoopColour, true, ""}, SeratoLoop{8, 30, 40, kLoopColour, false, ""}}));
}

TEST(SeratoMarkers1, LenientDecodingOfOddData) {
  const std::string header = hex("02 05 00 00 00 0E");
  const std::string cue = hex("00 00 00 07 68 7F 7F 7F 7F 7F 00 7F 7F 7F 7F 7F 06 30 00 00 01 00");
  // Three whole entries although the count says 14.
  auto [cues, loops] = decode_markers1_id3(header + cue + cue + cue + "xx");
  EXPECT_EQ(cues.size(), 3u);
  // The count is an upper limit: with 0, the entry that follows is not read.
  EXPECT_TRUE(decode_markers1_id3(hex("02 05 00 00 00 00") + cue).first.empty());

  // Holds one slot's bytes and how many cues and loops should come out of it.
  struct Case {
    std::string entry;
    std::size_t cues, loops;
  };
  // Beyond the start flag, the kind byte decides: 01 makes a cue, 03 makes a loop if its end is
  // set, and 02 makes nothing.
  const std::vector<Case> cases{
      {hex("7F 00 00 07 68 7F 7F 7F 7F 7F 00 7F 7F 7F 7F 7F 06 30 00 00 01 00"), 0, 0},  // start unset
      {hex("01 00 00 07 68 7F 7F 7F 7F 7F 00 7F 7F 7F 7F 7F 06 30 00 00 01 00"), 1, 0},  // 01 counts as set
      {hex("00 00 00 07 68 7F 7F 7F 7F 7F 00 7F 7F 7F 7F 7F 06 30 00 00 03 00"), 0, 0},  // loop without end
      {hex("00 00 00 07 68 00 00 00 17 38 00 7F 7F 7F 7F 7F 06 30 00 00 03 00"), 0, 1},  // loop in cue slot
      {hex("00 00 00 07 68 7F 7F 7F 7F 7F 00 7F 7F 7F 7F 7F 06 30 00 00 02 00"), 0, 0},  // other kind
  };
  for (const Case& c : cases) {
    auto [cs, ls] = decode_markers1_id3(hex("02 05 00 00 00 01") + c.entry);
    EXPECT_EQ(cs.size(), c.cues);
    ASSERT_EQ(ls.size(), c.loops);
    if (c.loops) {
      // A loop's index is its slot minus the five cue slots, so one found in the very first slot
      // gets -5.
      EXPECT_EQ(ls[0].index, -5);
    }
  }
  try {
    decode_markers1_id3(hex("02 04 00 00 00 00"));
    ADD_FAILURE() << "accepted";
  } catch (const SeratoFormatError& e) {
    EXPECT_STREQ(e.what(), "unexpected Markers_ version");
  }
  // A header cut short is reported as a short buffer, unlike a complete header with the wrong
  // version.
  EXPECT_THROW(decode_markers1_id3(hex("02 05 00")), ShortBuffer);
}

// A position before the start is written at the start, in both forms.
TEST(SeratoMarkers1, PositionsBeforeTheStartAreWrittenAtTheStart) {
  Markers2 m;
  m.cues.push_back(SeratoCue{0, -250, 0xCC0000, ""});
  m.loops.push_back(SeratoLoop{0, -5, -1, kLoopColour, false, ""});
  const std::string id3 = encode_markers1_id3(m);
  // The start flag is 00 with a position of zero, so a cue moved to the start remains distinct
  // from an empty slot, whose bytes are 7F.
  EXPECT_EQ(id3.substr(6, 22), hex("00 00 00 00 00 7F 7F 7F 7F 7F 00 7F 7F 7F 7F 7F 06 30 00 00 01 00"));
  EXPECT_EQ(id3.substr(116, 10), hex("00 00 00 00 00 00 00 00 00 00"));
  const std::string prefix = std::string(kWrapPrefix) + "Serato Markers_" + std::string(1, '\0');
  const std::string body = b64decode_lenient(encode_markers1_mp4(m)).substr(prefix.size());
  EXPECT_EQ(body.substr(6, 4), hex("00 00 00 00"));
  EXPECT_EQ(body.substr(101, 8), hex("00 00 00 00 00 00 00 00"));
}

TEST(SeratoMarkers1, PositionsBeyondTwentyFourBitsAreRefusedNotWrapped) {
  Markers2 m;
  // 0x1000000 is one more than 24 bits can hold. Packed without a check it would lose its top bit
  // and land at 0.
  m.cues.push_back(SeratoCue{0, 0x1000000, 0, ""});
  EXPECT_THROW(encode_markers1_id3(m), RangeError);
  Markers2 loop;
  loop.loops.push_back(SeratoLoop{0, 0, 0x1000000, kLoopColour, false, ""});
  EXPECT_THROW(encode_markers1_id3(loop), RangeError);
  // The MP4 form has 32 bits and takes it.
  EXPECT_NO_THROW(encode_markers1_mp4(m));
  m.cues[0].position_ms = 0x100000000LL;
  EXPECT_THROW(encode_markers1_mp4(m), RangeError);
}

// ---------------------------------------------------------------------------------------
// BeatGrid

TEST(SeratoBeatGrid, WorkedBytes) {
  // Two version bytes, the marker count in four bytes and one footer byte. The footer may be
  // missing on reading.
  EXPECT_EQ(encode_beatgrid({}), hex("01 00 00 00 00 00 00"));
  EXPECT_TRUE(decode_beatgrid(hex("01 00 00 00 00 00 00")).empty());
  EXPECT_TRUE(decode_beatgrid(hex("01 00 00 00 00 00")).empty());

  const std::vector<GridMarker> one{GridMarker{0.5, 120.0, std::nullopt}};
  // The last marker holds position and tempo as single-precision numbers: 0.5 is 3F 00 00 00 and
  // 120 is 42 F0 00 00.
  EXPECT_EQ(encode_beatgrid(one), hex("01 00 00 00 00 01 3F 00 00 00 42 F0 00 00 00"));
  EXPECT_EQ(decode_beatgrid(encode_beatgrid(one)), one);

  const std::vector<GridMarker> two{GridMarker{0.0, std::nullopt, 16}, GridMarker{8.0, 128.0, std::nullopt}};
  // Markers before the last store a whole number of beats to the next one where the last stores
  // its tempo: 00 00 00 10 is 16 beats, 43 00 00 00 is 128 BPM.
  EXPECT_EQ(encode_beatgrid(two), hex("01 00 00 00 00 02 00 00 00 00 00 00 00 10 41 00 00 00 43 00 00 00 00"));
  EXPECT_EQ(decode_beatgrid(encode_beatgrid(two)), two);

  const std::string text = encode_beatgrid_b64(one);
  // 42 bytes of wrapper and 15 of grid make 57, which take a line of 72 and one of 4. With the
  // break and the closing "A" that is 78 characters.
  EXPECT_EQ(text.size(), 78u);
  EXPECT_EQ(text[72], '\n');
  EXPECT_EQ(text.back(), 'A');
  EXPECT_EQ(decode_beatgrid_b64(text), one);
}

TEST(SeratoBeatGrid, AbsentValuesAndSinglePrecision) {
  auto back = decode_beatgrid(encode_beatgrid({GridMarker{1.0, std::nullopt, std::nullopt}, GridMarker{2.0, std::nullopt, 4}}));
  // Absence cannot be expressed in the bytes: missing beats and a missing tempo are both written
  // as zero, and are read back as zero and not as empty.
  EXPECT_EQ(back[0].beats_to_next, 0);
  EXPECT_EQ(back[1].bpm, 0.0);
  auto rounded = decode_beatgrid(encode_beatgrid({GridMarker{0.1, 123.456, std::nullopt}}));
  EXPECT_EQ(rounded[0].position_s, static_cast<double>(0.1f));
  EXPECT_EQ(rounded[0].bpm, static_cast<double>(123.456f));
  // A count of 1 reads the first marker as the terminal one.
  EXPECT_EQ(decode_beatgrid(hex("01 00 00 00 00 01 00 00 00 00 43 00 00 00 41 00 00 00"))[0].bpm, 128.0);
}

// Beat counts and the footer at the edge of their fields are written, one past is refused.
TEST(SeratoBeatGrid, ValuesAtTheEdgeOfTheirFields) {
  const std::vector<GridMarker> most{GridMarker{0.0, std::nullopt, 0xFFFFFFFFLL}, GridMarker{1.0, 120.0, std::nullopt}};
  EXPECT_EQ(decode_beatgrid(encode_beatgrid(most)), most);
  // The second argument is the footer byte, which is zero when left out.
  EXPECT_EQ(encode_beatgrid({}, 255).back(), '\xFF');
  EXPECT_EQ(encode_beatgrid({}, 0), hex("01 00 00 00 00 00 00"));
  EXPECT_THROW(encode_beatgrid({}, -1), RangeError);
  EXPECT_THROW(encode_beatgrid({GridMarker{0.0, std::nullopt, 0x100000000LL}, GridMarker{1.0, 1.0, std::nullopt}}),
               RangeError);
  const double largest = static_cast<double>(std::numeric_limits<float>::max());
  EXPECT_EQ(decode_beatgrid(encode_beatgrid({GridMarker{0.0, largest, std::nullopt}}))[0].bpm, largest);
  // The factor is just large enough that rounding to single precision could not fall back to the
  // largest value, so this has to be refused and not stored as infinity.
  EXPECT_THROW(encode_beatgrid({GridMarker{0.0, -largest * 1.0000001, std::nullopt}}), RangeError);
  EXPECT_THROW(encode_beatgrid({GridMarker{INFINITY, 1.0, std::nullopt}}), RangeError);
  // The count alone decides which marker is the last: the first of two reads its beats.
  EXPECT_EQ(decode_beatgrid(hex("01 00 00 00 00 02 00 00 00 00 00 00 00 10 41 00 00 00 43 00 00 00"))[0].beats_to_next,
            16);
}

TEST(SeratoBeatGrid, Faults) {
  // Too few bytes for a header, a wrong first byte and a wrong second byte all give the same
  // message.
  for (const std::string& bad : {hex("01 00 00"), hex("00 01 00 00 00 00"), hex("01 01 00 00 00 00")}) {
    try {
      decode_beatgrid(bad);
      ADD_FAILURE() << "accepted";
    } catch (const SeratoFormatError& e) {
      EXPECT_STREQ(e.what(), "unexpected BeatGrid header");
    }
  }
  try {
    // The count says two, but the eight bytes that follow hold a single marker.
    decode_beatgrid(hex("01 00 00 00 00 02 00 00 00 00 00 00 00 10"));
    ADD_FAILURE() << "accepted";
  } catch (const SeratoFormatError& e) {
    EXPECT_STREQ(e.what(), "truncated BeatGrid");
  }
  EXPECT_THROW(decode_beatgrid(hex("01 00 FF FF FF FF")), SeratoFormatError);  // huge count, no data
  EXPECT_THROW(encode_beatgrid({GridMarker{NAN, 1.0, std::nullopt}}), RangeError);
  EXPECT_THROW(encode_beatgrid({GridMarker{0.0, 1e300, std::nullopt}}), RangeError);
  EXPECT_THROW(encode_beatgrid({GridMarker{0.0, std::nullopt, -1}, GridMarker{1.0, 1.0, std::nullopt}}), RangeError);
  EXPECT_THROW(encode_beatgrid({}, 256), RangeError);
  // The grid bytes inside are valid; the name on the wrapper is what gets it refused.
  EXPECT_THROW(decode_beatgrid_b64(wrap(encode_beatgrid({}), "Serato Markers2", true) + "A"), SeratoFormatError);
}
