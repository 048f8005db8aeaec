/*
 * Checks the container of a Rekordbox analysis file and the sections that carry the track path,
 * beat grid and waveforms. AnlzFile::parse cuts the input into tagged sections and to_bytes joins
 * them again with a freshly computed file length, so many tests build bytes by hand and compare
 * them exactly. The grid runs both ways: beats expands tempo markers into entries, pqtz packs
 * these into a section, and read_grid turns them back into markers. Hand-made headers can state
 * false lengths or counts, which shows where reading tolerates them and where it throws.
 */
#include "zadidevi/rekordbox/anlz.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace zadidevi;
using namespace zadidevi::rekordbox::anlz;

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}
// The tail has 16 bytes, so the header written is 28 long whatever lengths are passed in; the
// arguments are only claims.
std::string file_header(std::uint32_t header_length, std::uint32_t file_length) {
  return "PMAI" + be32(header_length) + be32(file_length) + HEADER_TAIL;
}
// Total and body size are independent, so a test can make them disagree. They agree when total is
// body plus 12: 20 goes with a body of 8. The rest of a section header longer than 12 counts as
// body here.
std::string raw_section(const std::string& tag, std::uint32_t header_length, std::uint32_t total, std::size_t body) {
  return tag + be32(header_length) + be32(total) + std::string(body, '\x07');
}
std::uint32_t u32_at(const std::string& s, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         std::uint32_t{static_cast<unsigned char>(s[at + 1])} << 16 |
         std::uint32_t{static_cast<unsigned char>(s[at + 2])} << 8 | std::uint32_t{static_cast<unsigned char>(s[at + 3])};
}

// A section needs at least its 12 bytes of tag and lengths, so a total of 8 or 0 is corrupt, and
// so is one reaching past the input: 33 claimed against 12 + 20 = 32 present. The offset in the
// message is where the section starts.
TEST(AnlzContainer, RefusesWhatIsNotAnAnalysisFileWithTheTaggedMessage) {
  struct Case {
    std::string input;
    std::string message;
  } cases[] = {
      {"", "not a Rekordbox analysis file"},
      {"PMA", "not a Rekordbox analysis file"},
      {"pmai" + std::string(24, '\0'), "not a Rekordbox analysis file"},
      {file_header(28, 36) + raw_section("PQTZ", 24, 8, 0), "corrupt PQTZ section at 28"},
      {file_header(28, 36) + raw_section("PQTZ", 24, 0, 0), "corrupt PQTZ section at 28"},
      // One byte short of what the section claims.
      {file_header(28, 60) + raw_section("PCOB", 24, 33, 20), "corrupt PCOB section at 28"},
      // Twelve zero bytes after the last section are read as a section of total length 0.
      {file_header(28, 52) + raw_section("PPTH", 16, 12, 0) + std::string(12, '\0'),
       std::string("corrupt ") + std::string(4, '\0') + " section at 40"},
      // A tag byte above 0x7F is named as its ISO 8859-1 character.
      {file_header(28, 40) + "\xE9XYZ" + be32(12) + be32(99), "corrupt \xC3\xA9XYZ section at 28"},
  };
  for (const auto& c : cases) {
    try {
      AnlzFile::parse(c.input);
      // Without this, an input that parses would let its case pass unnoticed.
      ADD_FAILURE() << "parsed: " << c.message;
    } catch (const InvalidData& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // The right tag is not enough when the 28-byte header is incomplete.
  EXPECT_THROW(AnlzFile::parse("PMAI\0\0"), InvalidData);
}

TEST(AnlzContainer, ParsesSectionsAndWritesThemBackWithRecomputedLengths) {
  const std::string a = raw_section("PPTH", 16, 20, 8);
  const std::string b = raw_section("PCOB", 24, 24, 12);
  const std::string c = raw_section("PCOB", 24, 30, 18);
  // The three sections take 20 + 24 + 30 = 74 bytes, as their stated totals say.
  const std::string exact = file_header(28, 28 + 74) + a + b + c;
  const AnlzFile file = AnlzFile::parse(exact);
  ASSERT_EQ(file.sections.size(), 3u);
  EXPECT_EQ(file.to_bytes(), exact);  // well-formed input round-trips byte for byte
  // Of two sections with the same tag, get returns the first, while all returns both in file
  // order. Tags are matched by case.
  EXPECT_EQ(file.get("PCOB")->data, b);
  ASSERT_EQ(file.all("PCOB").size(), 2u);
  EXPECT_EQ(file.all("PCOB")[1]->data, c);
  EXPECT_EQ(file.get("ppth"), nullptr);
  EXPECT_TRUE(file.all("PWAV").empty());

  // A wrong file length, a longer header and trailing bytes are accepted and not kept.
  const std::string odd = "PMAI" + be32(40) + be32(7) + HEADER_TAIL + std::string(12, 'x') + a + "tail!";
  const AnlzFile reread = AnlzFile::parse(odd);
  ASSERT_EQ(reread.sections.size(), 1u);
  EXPECT_EQ(reread.to_bytes(), file_header(28, 48) + a);

  // A section whose total length is below its own header length passes unchanged.
  const std::string small = raw_section("PQTZ", 24, 16, 4);
  EXPECT_EQ(AnlzFile::parse(file_header(28, 44) + small).to_bytes(), file_header(28, 44) + small);
}

TEST(AnlzContainer, EmptyFilesAndTheHeaderTail) {
  EXPECT_EQ(AnlzFile{}.to_bytes(), bytes({'P', 'M', 'A', 'I', 0, 0, 0, 0x1C, 0, 0, 0, 0x1C}) + HEADER_TAIL);
  EXPECT_EQ(HEADER_TAIL, bytes({0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  const std::string tail = "0123456789abcdef";
  // A tail other than the default is kept as read, not replaced by HEADER_TAIL.
  const AnlzFile own = AnlzFile::parse("PMAI" + be32(28) + be32(28) + tail);
  EXPECT_TRUE(own.sections.empty());
  EXPECT_EQ(own.header_tail, tail);
}

TEST(AnlzContainer, BuildsSectionsAndReadsTheTrackPath) {
  // The total is computed as 12 + 10 = 22; the header length is written as given.
  const Section s = Section::build("PPTH", 16, std::string(10, 'p'));
  EXPECT_EQ(s.data, "PPTH" + be32(16) + be32(22) + std::string(10, 'p'));

  // The section holds the length of the text in bytes at offset 12 and UTF-16 text, high byte
  // first, from 16. Reading is lenient: a wrong length or broken text still gives a path.
  struct Case {
    std::string section;
    std::string path;
  } cases[] = {
      {ppth("/Contents/a.mp3").data, "/Contents/a.mp3"},
      {ppth("/Musique/Été 🎧.flac").data, "/Musique/Été 🎧.flac"},
      // Declared longer than the section: what exists is decoded.
      {"PPTH" + be32(16) + be32(18) + be32(100) + be16('a'), "a"},
      // Odd length: the last byte becomes U+FFFD.
      {"PPTH" + be32(16) + be32(21) + be32(5) + be16('a') + be16('b') + "\x01", "ab\xEF\xBF\xBD"},
      // Trailing NULs go, inner ones stay.
      {"PPTH" + be32(16) + be32(24) + be32(8) + be16('a') + be16(0) + be16('b') + be16(0), std::string("a\0b", 3)},
      // An unpaired surrogate is replaced.
      {"PPTH" + be32(16) + be32(20) + be32(4) + be16(0xD800) + be16('z'), "\xEF\xBF\xBDz"},
  };
  for (const auto& c : cases) {
    AnlzFile file;
    file.sections.push_back(Section{"PPTH", c.section});
    EXPECT_EQ(AnlzFile::parse(file.to_bytes()).path(), c.path);
  }
  EXPECT_EQ(AnlzFile{}.path(), "");
  AnlzFile short_ppth;
  // At 14 bytes the section ends inside the length field, which is an error, unlike a missing
  // section, which gives an empty path.
  short_ppth.sections.push_back(Section{"PPTH", "PPTH" + be32(16) + be32(14) + "ab"});
  EXPECT_THROW(short_ppth.path(), InvalidData);
}

// The path alone decides the folder, and case matters: a.mp3 and A.mp3 land in different ones.
// Changing the hash would make existing analysis files unfindable under the expected names.
TEST(AnlzStickFolder, HashesTheStickPathAsTheDevicesDo) {
  struct Case {
    std::string path;
    std::string folder;
  } cases[] = {
      {"", "/PIONEER/USBANLZ/P000/00000000"},
      {"/", "/PIONEER/USBANLZ/P024/0002B452"},
      {"/Contents/a.mp3", "/PIONEER/USBANLZ/P068/000124BA"},
      {"/Contents/A.mp3", "/PIONEER/USBANLZ/P05D/00010ADB"},
  };
  for (const auto& c : cases) EXPECT_EQ(anlz_dir(c.path), c.folder) << c.path;
  // A character outside the BMP counts as its two surrogates, not as one unit.
  EXPECT_NE(anlz_dir("/\xF0\x9F\x8E\xA7"), anlz_dir("/\xEF\xBF\xBD"));
  EXPECT_THROW(anlz_dir("/bad\xED\xA0\x80"), EncodingError);
  // The byte 0xFF cannot occur in UTF-8, so there is no UTF-16 text to store.
  EXPECT_THROW(ppth("/bad\xFF"), EncodingError);
}

TEST(AnlzSections, PathFrameIndexAndEmptyExtendedGrid) {
  const Section path = ppth("/Contents/a.mp3");
  // 15 characters and the closing NUL make 16 units, or 32 bytes, after a 16-byte header.
  EXPECT_EQ(u32_at(path.data, 12), 32u);
  EXPECT_EQ(path.data.size(), 48u);
  EXPECT_EQ(path.data.substr(46), std::string(2, '\0'));

  // An unknown frame count and a count of 0 give the same section, zero after its first 12 bytes.
  for (std::optional<std::int64_t> none : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0}}) {
    const Section v = pvbr(none);
    ASSERT_EQ(v.data.size(), 1620u);
    EXPECT_EQ(v.data.substr(0, 12), "PVBR" + be32(16) + be32(1620));
    EXPECT_EQ(v.data.substr(12), std::string(1608, '\0'));
  }
  // The last four bytes hold the length in samples: 10000 frames x 1152.
  EXPECT_EQ(u32_at(pvbr(10000).data, 1616), 11520000u);
  // 3728271 frames x 1152 = 4294968192: only the low 32 bits (896) are kept.
  EXPECT_EQ(u32_at(pvbr(3728271).data, 1616), 896u);

  const std::string expected = bytes({0x50, 0x51, 0x54, 0x32, 0, 0, 0, 0x38, 0, 0, 0, 0x38, 0, 0, 0, 0, 1, 0, 0, 2}) +
                               std::string(36, '\0');
  EXPECT_EQ(pqt2_empty().data, expected);
  EXPECT_EQ(pqt2_empty(), pqt2_empty());
}

// A beat lasts 60000 / bpm ms and entries store the tempo times 100. The first marker is carried
// back while times stay at or above 0: from 1000 at 120 BPM two periods lead to 0, and beat 1
// becomes 3. Entries stop before the next marker or the end, so 3000 is missing at duration 3000
// and present at 3001. A marker whose tempo is 0 or not a number is skipped, and the next one does
// not take over the carrying back.
TEST(AnlzSections, BeatEntriesFromTempoMarkers) {
  struct Case {
    std::string name;
    std::vector<TempoMarker> grid;
    double duration;
    std::vector<BeatEntry> entries;
  } cases[] = {
      {"one marker carried back", {{1000, 120, 1}}, 3000,
       {{3, 12000, 0}, {4, 12000, 500}, {1, 12000, 1000}, {2, 12000, 1500}, {3, 12000, 2000}, {4, 12000, 2500}}},
      {"a beat before the end", {{1000, 120, 1}}, 3001,
       {{3, 12000, 0}, {4, 12000, 500}, {1, 12000, 1000}, {2, 12000, 1500}, {3, 12000, 2000}, {4, 12000, 2500},
        {1, 12000, 3000}}},
      {"marker past the end", {{5000, 120, 1}}, 4000,
       {{3, 12000, 0}, {4, 12000, 500}, {1, 12000, 1000}, {2, 12000, 1500}, {3, 12000, 2000}, {4, 12000, 2500},
        {1, 12000, 3000}, {2, 12000, 3500}}},
      {"two tempos", {{250, 128, 2}, {1656.25, 100, 1}}, 3000,
       {{2, 12800, 250}, {3, 12800, 719}, {4, 12800, 1188}, {1, 10000, 1656}, {2, 10000, 2256}, {3, 10000, 2856}}},
      {"negative start", {{-700, 120, 1}}, 1000, {{3, 12000, 300}, {4, 12000, 800}}},
      {"next marker too close", {{100, 120, 1}, {300, 120, 1}}, 700,
       {{1, 12000, 100}, {1, 12000, 300}}},
      {"skipped first marker", {{0, 0, 1}, {1000, 120, 3}}, 2000, {{3, 12000, 1000}, {4, 12000, 1500}}},
      {"beat clamped high", {{0, 120, 7}}, 1000, {{4, 12000, 0}, {1, 12000, 500}}},
      {"beat clamped low", {{0, 120, 0}}, 600, {{1, 12000, 0}, {2, 12000, 500}}},
      {"not a number", {{0, std::nan(""), 1}}, 600, {}},
      // 2^70 periods back: the bar position comes from the count modulo 4, not an overflow.
      {"carried back from far away", {{500 * std::ldexp(1.0, 70), 120, 2}}, 1000, {{2, 12000, 0}, {3, 12000, 500}}},
      {"empty grid", {}, 600, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(beats(c.grid, c.duration), c.entries) << c.name;

  const Section empty = pqtz({}, 5000);
  EXPECT_EQ(empty.data, "PQTZ" + be32(24) + be32(24) + be32(0) + be32(0x80000) + be32(0));
  // At 128 BPM the next beat would fall at 468.75 ms, after the end, which leaves one 8-byte entry
  // behind the 24-byte header.
  const Section one = pqtz({{0, 128, 1}}, 400);
  EXPECT_EQ(one.data.substr(24), be16(1) + be16(12800) + be32(0));
  EXPECT_THROW(pqtz({{0, 700, 1}}, 100), FieldError);  // tempo x 100 above 65535
  // Only the first marker is carried back: a later one before the start gives negative
  // times, which beats hands over and the section cannot hold.
  const std::vector<TempoMarker> behind{{0, 120, 1}, {-1000, 120, 1}};
  EXPECT_EQ(beats(behind, 0), (std::vector<BeatEntry>{{1, 12000, 0}, {1, 12000, -1000}, {2, 12000, -500}}));
  EXPECT_THROW(pqtz(behind, 0), FieldError);
  // So many periods back that the count is no number at all.
  EXPECT_THROW(beats({{1e308, 1e10, 1}}, 1000), FieldError);
}

TEST(AnlzSections, ReadsTheGridBackIntoMarkers) {
  AnlzFile file;
  EXPECT_TRUE(read_grid(file).empty());
  // The six entries fold back into two markers, one for each tempo. Entries hold whole
  // milliseconds, hence the tolerances below.
  file.sections.push_back(pqtz({{250, 128, 2}, {1656.25, 100, 1}}, 3000));
  const auto markers = read_grid(AnlzFile::parse(file.to_bytes()));
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_NEAR(markers[0].position_ms, 250, 0.6);
  EXPECT_NEAR(markers[0].bpm, 128, 0.05);
  EXPECT_EQ(markers[0].beat, 2);
  EXPECT_NEAR(markers[1].bpm, 100, 0.05);
  EXPECT_EQ(markers[1].beat, 1);

  // Entries of tempo 0 are ignored; a stored beat number 0 is read as 1.
  const std::string body = be32(0) + be32(0x80000) + be32(3) + be16(0) + be16(12000) + be32(0) + be16(2) +
                           be16(0) + be32(100) + be16(2) + be16(12000) + be32(500);
  AnlzFile custom;
  custom.sections.push_back(Section::build("PQTZ", 24, body));
  const auto read = read_grid(custom);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].beat, 1);
  EXPECT_DOUBLE_EQ(read[0].bpm, 120.0);

  // A count promising more entries than present fails; so does a section with no count.
  AnlzFile lying;
  // 16 bytes are two entries where five are promised. Unlike the cue lists, the grid does not
  // simply end early.
  lying.sections.push_back(Section::build("PQTZ", 24, be32(0) + be32(0x80000) + be32(5) + std::string(16, '\0')));
  EXPECT_THROW(read_grid(lying), FieldError);
  AnlzFile one_short;  // a single entry missing, the entries being read without a check each
  one_short.sections.push_back(Section::build("PQTZ", 24, be32(0) + be32(0x80000) + be32(3) + std::string(16, '\0')));
  EXPECT_THROW(read_grid(one_short), FieldError);
  AnlzFile stub;
  // The section ends at offset 16, before the count at 20.
  stub.sections.push_back(Section::build("PQTZ", 24, be32(0)));
  EXPECT_THROW(read_grid(stub), FieldError);
}

// A preview header takes 20 bytes with the data length at 12. A detail header takes 24, with the
// entry size at 12, the entry count at 16 and the caller's 32-bit value at 20.
TEST(AnlzSections, WaveformFrames) {
  EXPECT_EQ(preview_section("PWAV", "").data, "PWAV" + be32(20) + be32(20) + be32(0) + be32(0x10000));
  EXPECT_EQ(preview_section("PWV2", "abc").data, "PWV2" + be32(20) + be32(23) + be32(3) + be32(0x10000) + "abc");
  EXPECT_EQ(detail_section("PWV3", 1, 0x960305, "").data, "PWV3" + be32(24) + be32(24) + be32(1) + be32(0) +
                                                               bytes({0, 0x96, 3, 5}));
  // 7 bytes in entries of 3 count as 2 whole entries, yet the odd byte is still written, so the
  // total is 24 + 7 = 31.
  const Section odd = detail_section("PWV5", 3, 7, "1234567");
  EXPECT_EQ(u32_at(odd.data, 8), 31u);
  EXPECT_EQ(u32_at(odd.data, 16), 2u);
  EXPECT_EQ(odd.data.substr(24), "1234567");
  // An entry size of 0 would mean dividing by zero to get the count.
  EXPECT_THROW(detail_section("PWV4", 0, 0, "x"), std::domain_error);
  // The value is 2^32, one more than the 32-bit field holds.
  EXPECT_THROW(detail_section("PWV4", 1, 0x100000000ull, "x"), FieldError);
}

}  // namespace
