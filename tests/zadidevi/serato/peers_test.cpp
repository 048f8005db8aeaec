// Serato's tag forms as Serato DJ itself writes them: the placeholders of an Ogg file's empty
// slots, the MP4 Markers_ form, and the older cue field of Ogg files.
#include <gtest/gtest.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "support/audio.hpp"
#include "tessera/tags/tagfiles_fixture.hpp"
#include "zadidevi/serato/markers.hpp"
#include "zadidevi/serato/tags.hpp"

namespace zadidevi::serato {
namespace {

namespace fs = std::filesystem;

// Bytes from hexadecimal pairs separated by blanks: "01 0A FF".
std::string bytes(const std::string& text) {
  // Pairs are split at whitespace, so a run of blanks counts as one and an empty text gives an
  // empty string.
  std::istringstream in(text);
  std::string out, pair;
  while (in >> pair) out.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
  return out;
}

// Big-endian. The entry builders take a colour's three bytes from it with substr(1), which drops
// the high byte: 0xCC0000 gives 00 CC 00 00, of which CC 00 00 is kept.
std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 0xFF), static_cast<char>(v >> 8 & 0xFF),
          static_cast<char>(v & 0xFF)};
}

// The length counts the data alone, not the name or its NUL. The NUL is built with std::string(1,
// '\0') because a "\0" literal would convert to an empty string.
std::string entry(const std::string& name, const std::string& data) {
  return name + std::string(1, '\0') + u32(static_cast<std::uint32_t>(data.size())) + data;
}

// A Markers2 CUE entry and LOOP entry, byte by byte.
std::string cue_entry(int index, std::uint32_t ms, std::uint32_t colour, const std::string& name = "") {
  // The data is 13 bytes plus the name, so "Drop" makes 17. The index is written as one byte, and
  // the name carries its own closing NUL inside the counted data.
  return entry("CUE", std::string(1, '\0') + static_cast<char>(index) + u32(ms) + std::string(1, '\0') +
                          u32(colour).substr(1) + std::string(2, '\0') + name + std::string(1, '\0'));
}
// The data is always 21 bytes. The tests read its last three zeros back as an unlocked loop
// without a name.
std::string loop_entry(int index, std::uint32_t start, std::uint32_t end, std::uint32_t colour) {
  return entry("LOOP", std::string(1, '\0') + static_cast<char>(index) + u32(start) + u32(end) + bytes("FF FF FF FF 00") +
                           u32(colour).substr(1) + std::string(3, '\0'));
}

// The payload of an Ogg file with two hot cues, as Serato writes it: each empty slot holds a
// placeholder (a black CUE at 0 ms without a name, a LOOP from 0 to 0 ms).
std::string serato_ogg_payload() {
  std::string p = bytes("01 01") + cue_entry(0, 1000, 0xCC0000) + cue_entry(1, 64000, 0x00CC00, "Drop");
  for (int slot = 2; slot < 8; ++slot) p += cue_entry(slot, 0, 0);
  // The colours alternate between black and 27AAE1 so that a placeholder loop has to be told by
  // its 0 to 0 range, not by its colour.
  for (int slot = 0; slot < 8; ++slot) p += loop_entry(slot, 0, 0, slot % 2 == 0 ? 0 : 0x27AAE1);
  return p + std::string(1, '\0');
}

const std::vector<SeratoCue> kSeratoCues{SeratoCue{0, 1000, 0xCC0000, ""}, SeratoCue{1, 64000, 0x00CC00, "Drop"}};

TEST(SeratoPeers, OggPlaceholdersAreEmptySlots) {
  const std::string black_at_zero = cue_entry(0, 0, 0);
  struct Case {
    std::string name;
    std::string payload;
    std::vector<SeratoCue> cues;
    std::vector<SeratoLoop> loops;
  };
  // A single nameless black cue at 0 ms is ambiguous: it stays a cue when no other placeholder is
  // in the payload, even beside real cues and loops, and is dropped once a placeholder loop or a
  // second such cue is there. A name or a colour keeps a cue at 0 ms in either case, and a loop
  // from 0 to 2000 ms is real.
  const std::vector<Case> cases{
      {"Serato's payload with empty slots", serato_ogg_payload(), kSeratoCues, {}},
      {"a lone black cue at 0:00", bytes("01 01") + black_at_zero + bytes("00"), {SeratoCue{0, 0, 0, ""}}, {}},
      {"a black cue at 0:00 beside real ones",
       bytes("01 01") + black_at_zero + cue_entry(1, 5000, 0xCC0000) + loop_entry(0, 0, 4000, 0x27AAE1) + bytes("00"),
       {SeratoCue{0, 0, 0, ""}, SeratoCue{1, 5000, 0xCC0000, ""}},
       {SeratoLoop{0, 0, 4000, 0x27AAE1, false, ""}}},
      {"one cue placeholder and one loop placeholder",
       bytes("01 01") + black_at_zero + loop_entry(0, 0, 0, 0x27AAE1) + bytes("00"), {}, {}},
      {"named, coloured and real loops at 0 beside placeholders",
       bytes("01 01") + cue_entry(0, 0, 0, "Start") + cue_entry(1, 0, 0xCC0000) + cue_entry(2, 0, 0) +
           cue_entry(3, 0, 0) + loop_entry(0, 0, 2000, 0x27AAE1) + loop_entry(1, 0, 0, 0) + bytes("00"),
       {SeratoCue{0, 0, 0, "Start"}, SeratoCue{1, 0, 0xCC0000, ""}},
       {SeratoLoop{0, 0, 2000, 0x27AAE1, false, ""}}},
  };
  for (const Case& c : cases) {
    // Dropping is a step of its own on the parsed markers, since whether a black cue is a
    // placeholder depends on the other entries.
    Markers2 m = parse_markers2_payload(c.payload);
    drop_empty_slots(m);
    EXPECT_EQ(m.cues, c.cues) << c.name;
    EXPECT_EQ(m.loops, c.loops) << c.name;
  }
}

// Gives the tests that need real audio files the dir_ of AudioTest under a suite name of their
// own.
class SeratoPeerFiles : public tagfiles_fixture::AudioTest<::testing::Test> {};

TEST_F(SeratoPeerFiles, AnOggFileOfSeratoReadsAsItsCuesOnly) {
  const fs::path file = tagfiles_fixture::fresh_audio(dir_.path(), "song", ".ogg");
  {
    // The inner scope closes TagLib's handle before read_tags opens the same path.
    TagLib::Ogg::Vorbis::File f(file.c_str());
    f.tag()->addField("SERATO_MARKERS2", TagLib::String(b64encode_serato(serato_ogg_payload(), true)));
    ASSERT_TRUE(f.save());
  }
  // No drop_empty_slots call here: read_tags itself has to leave the six placeholder cues and
  // eight placeholder loops out.
  const SeratoTrackTags tags = read_tags(file);
  EXPECT_TRUE(tags.found);
  EXPECT_EQ(tags.markers.cues, kSeratoCues);
  EXPECT_TRUE(tags.markers.loops.empty());
}

// The 276 bytes of the MP4 Markers_ payload: a red cue in slot 0 at 1000 ms, a locked loop
// in slot 0 from 1000 to 3000 ms, track colour FF0000.
std::string mp4_payload(const std::string& cue_end) {
  // Each slot takes 19 bytes: start (4), end (4), 00 FF FF FF FF 00 (6), colour (3), type (1) and
  // lock (1). An unset position is all FF.
  const std::string empty_cue = bytes("FF FF FF FF FF FF FF FF 00 FF FF FF FF 00 00 00 00 00 00");
  const std::string empty_loop = bytes("FF FF FF FF FF FF FF FF 00 FF FF FF FF 00 00 00 00 03 00");
  // The header's count, 0E, is 14 slots: five for cues, then nine for loops. That makes 6 + 14 *
  // 19 + 4 = 276 bytes, provided cue_end has four.
  std::string p = bytes("02 05 00 00 00 0E") + bytes("00 00 03 E8") + cue_end +
                  bytes("00 FF FF FF FF 00 CC 00 00 01 00");
  for (int i = 1; i < 5; ++i) p += empty_cue;
  p += bytes("00 00 03 E8 00 00 0B B8 00 FF FF FF FF 00 27 AA E1 03 01");
  for (int i = 1; i < 9; ++i) p += empty_loop;
  return p + bytes("00 FF 00 00");
}

Markers2 mp4_markers() {
  // The cue's name and the loop's colour 0x123456 must not reach the output: the expected payload
  // has no room for the name and holds 27 AA E1 for the loop.
  Markers2 m;
  m.cues = {SeratoCue{0, 1000, 0xCC0000, "names are not stored"}};
  m.loops = {SeratoLoop{0, 1000, 3000, 0x123456, true, ""}};
  m.track_colour = 0xFF0000;
  return m;
}

std::vector<std::size_t> line_lengths(const std::string& text) {
  std::vector<std::size_t> out;
  std::size_t start = 0;
  // The search argument also moves start past the newline just found. The text after the last
  // newline is added below even when empty, so a closing newline would show as a final 0.
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start = nl + 1))
    out.push_back(nl - start);
  out.push_back(text.size() - start);
  return out;
}

TEST(SeratoPeers, Mp4MarkersIsWrittenAsSeratoWritesIt) {
  const std::string serato_payload = mp4_payload(bytes("FF FF FF FF"));
  ASSERT_EQ(serato_payload.size(), 276u);
  const std::string blob = std::string(kWrapPrefix) + "Serato Markers_" + std::string(1, '\0') + serato_payload;
  ASSERT_EQ(blob.size(), 318u);  // a whole number of base64 groups: the closing "A" stands alone

  const std::string text = encode_markers1_mp4(mp4_markers());
  // The 318 bytes make 106 groups, or 424 characters; five line breaks and the closing "A" bring
  // them to 430. The last line is 424 - 5 * 72 + 1 = 65 long.
  EXPECT_EQ(text, b64encode_serato(blob, false) + "A");
  EXPECT_EQ(text.size(), 430u);
  EXPECT_EQ(line_lengths(text), (std::vector<std::size_t>{72, 72, 72, 72, 72, 65}));
  EXPECT_EQ(text.find_first_of("=\r"), std::string::npos);
  // Whatever the markers, the form keeps its size.
  EXPECT_EQ(encode_markers1_mp4(Markers2{}).size(), 430u);
  // Read back leniently, the closing "A" is one more zero byte after the blob.
  EXPECT_EQ(b64decode_lenient(text), blob + std::string(1, '\0'));
}

TEST(SeratoPeers, Mp4MarkersReadsSeratosFormAndOursOfBefore) {
  const std::vector<SeratoCue> cues{SeratoCue{0, 1000, 0xCC0000, ""}};
  const std::vector<SeratoLoop> loops{SeratoLoop{0, 1000, 3000, kLoopColour, true, ""}};
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases{
      {"Serato's form, 430 characters", encode_markers1_mp4(mp4_markers())},
      {"Serato's form without its closing A", wrap(mp4_payload(bytes("FF FF FF FF")), kMarkers1Name, true)},
      {"our form of before, 429 characters, 7F 7F 7F 7F ends",
       wrap(mp4_payload(bytes("7F 7F 7F 7F")), kMarkers1Name, true)},
  };
  for (const Case& c : cases) {
    const auto [read_cues, read_loops] = decode_markers1_mp4(c.text);
    EXPECT_EQ(read_cues, cues) << c.name;
    EXPECT_EQ(read_loops, loops) << c.name;
  }
  EXPECT_EQ(cases[2].text.size(), 429u);
  // A loop slot whose end is unset in either form holds no loop.
  for (const char* end : {"FF FF FF FF", "7F 7F 7F 7F"}) {
    std::string payload = mp4_payload(bytes("FF FF FF FF"));
    // Skips the header, the five cue slots and the loop's start, which lands on the end of loop
    // slot 0.
    payload.replace(6 + 5 * 19 + 4, 4, bytes(end));
    EXPECT_TRUE(decode_markers1_mp4(wrap(payload, kMarkers1Name, true)).second.empty()) << end;
  }
  // Without the cue's end the payload is 272 bytes, still enough for 6 + 14 * 19, so the refusal
  // does not come from running out of data but from the Markers2 name.
  EXPECT_THROW(decode_markers1_mp4(wrap(mp4_payload(""), kMarkers2Name, true)), SeratoFormatError);
}

TEST(SeratoPeers, Mp4MarkersReadsTheEntriesItsCountAndItsDataHold) {
  const SeratoCue red{0, 1000, 0xCC0000, ""};
  const SeratoLoop locked{0, 1000, 3000, 0x27AAE1, true, ""};
  const std::string serato = mp4_payload(bytes("FF FF FF FF"));
  // Slot 1 of the loops holds an unlocked loop from 5000 to 6000 ms.
  std::string unlocked = serato;
  // Loops follow the five cues, so loop slot n is entry 5 + n: slot 1 is entry 6 here, and slot 8
  // is entry 13 below.
  unlocked.replace(6 + 6 * 19, 19, bytes("00 00 13 88 00 00 17 70 00 FF FF FF FF 00 27 AA E1 03 00"));
  // The last loop slot holds a loop, and the data ends right after that entry.
  std::string cut = serato;
  cut.replace(6 + 13 * 19, 19, bytes("00 00 27 10 00 00 2E E0 00 FF FF FF FF 00 27 AA E1 03 01"));
  // Cuts off the four track colour bytes, leaving 272.
  cut.resize(6 + 14 * 19);
  std::string one_counted = serato;
  // The locked loop's bytes are still present but lie beyond the count, so they must be ignored.
  one_counted.replace(2, 4, bytes("00 00 00 01"));
  struct Case {
    std::string name;
    std::string payload;
    std::vector<SeratoCue> cues;
    std::vector<SeratoLoop> loops;
  };
  const std::vector<Case> cases{
      {"an unlocked loop beside a locked one", unlocked, {red},
       {locked, SeratoLoop{1, 5000, 6000, 0x27AAE1, false, ""}}},
      {"data ending right after the last entry keeps it", cut, {red},
       {locked, SeratoLoop{8, 10000, 12000, 0x27AAE1, true, ""}}},
      {"a count of one reads the first slot only", one_counted, {red}, {}},
      {"the header alone holds nothing", bytes("02 05 00 00 00 00"), {}, {}},
  };
  for (const Case& c : cases) {
    const auto [read_cues, read_loops] = decode_markers1_mp4(wrap(c.payload, kMarkers1Name, true));
    EXPECT_EQ(read_cues, c.cues) << c.name;
    EXPECT_EQ(read_loops, c.loops) << c.name;
  }
  // Five bytes end inside the count, unlike the complete six-byte header with a count of zero
  // above.
  EXPECT_THROW(decode_markers1_mp4(wrap(bytes("02 05 00 00 00"), kMarkers1Name, true)), ShortBuffer);
}

// Takes unsigned char because std::tolower is undefined for negative values, which the raw bytes
// of an audio file can give.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

TEST_F(SeratoPeerFiles, AnOggWriteLeavesNoOlderCueFieldBesideTheNewCues) {
  // Serato's older field, spelt as Serato spells it, beside its Markers2 with other cues.
  testing_support::AudioFormat format = tagfiles_fixture::format_for(".ogg");
  const std::string old_markers2 = b64encode_serato(bytes("01 01") + cue_entry(0, 5000, 0xCC0000) + bytes("00"), true);
  format.codec_args.insert(format.codec_args.end(),
                           {"-metadata", "serato_markers=AgUAAAAOAAAAAAAAAA", "-metadata",
                            "SERATO_MARKERS2=" + old_markers2, "-metadata", "title=Song"});
  const fs::path file = testing_support::make_tone(dir_.path() / "song.ogg", 440.0, 0.25, 0.5, format);
  // Proves the older field is in the file to begin with; otherwise the check after the write would
  // pass without testing anything.
  ASSERT_NE(base::fsutil::read_file(file).find("serato_markers="), std::string::npos);

  Markers2 markers;
  markers.cues = {SeratoCue{2, 9000, 0x00CC00, "New"}};
  write_tags(file, markers, {});

  // Lowercased so that no spelling of the field slips through. The "=" keeps the search from
  // matching SERATO_MARKERS2, which must remain.
  EXPECT_EQ(lower(base::fsutil::read_file(file)).find("serato_markers="), std::string::npos);
  EXPECT_EQ(read_tags(file).markers.cues, markers.cues);
  TagLib::Ogg::Vorbis::File f(file.c_str());
  EXPECT_EQ(f.tag()->title(), "Song");
}

}  // namespace
}  // namespace zadidevi::serato
