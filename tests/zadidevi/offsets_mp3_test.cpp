/*
 * Checks how MP3 header cases, first-frame facts and per-decoder time offsets are worked out from
 * file bytes. One group starts from a short tone encoded by ffmpeg, patches the Xing/Info tag or
 * the encoder block behind it, writes the result to a temporary directory and asks the library for
 * the case, the delay or the offset in milliseconds. The other groups build headers byte by byte
 * and need no ffmpeg; they pin down where the frame search starts and stops and how header bits
 * and enumeration texts are read. Tables of named cases drive the larger tests, so a failure
 * message tells which row broke.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "zadidevi/offsets.hpp"

namespace zadidevi::offsets {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// An MP3 made by ffmpeg with no ID3 tag: its first frame at byte 0, an "Info" tag with all
// four optional fields and an "Lavc" encoder block holding the delay and a music CRC.
// Made once per process and shared by the tests, which only read the bytes.
std::string ffmpeg_mp3(const TempDir& dir, int rate = 44100, int channels = 1, std::vector<std::string> extra = {}) {
  // Holds the bytes, not a path, because the directory of the test that made the file may be gone
  // when a later test asks for the same key.
  static std::map<std::string, std::string> made;
  // The key must contain everything that changes the output. With {"-write_xing", "0"} it becomes
  // "44100-1--write_xing-0", so a file without the tag is never returned for one with it.
  std::string key = std::to_string(rate) + "-" + std::to_string(channels);
  for (const auto& arg : extra) key += "-" + arg;
  if (const auto it = made.find(key); it != made.end()) return it->second;
  std::vector<std::string> codec{"-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "0", "-write_id3v1", "0"};
  codec.insert(codec.end(), extra.begin(), extra.end());
  const fs::path path = dir / ("made-" + key + ".mp3");
  testing_support::make_tone(path, 440, 0.2, 0.5, {rate, channels, codec});
  // The right side is evaluated before made[key], so a read that throws leaves no empty entry to
  // be returned next time.
  return made[key] = testing_support::read_file(path);
}

// Finds the tag by its mark rather than by frame layout, so the library's own placement can be
// checked against it.
std::size_t tag_at(const std::string& bytes) {
  // npos is the largest size_t, so min yields the mark that is present, and npos only when both
  // are missing.
  const auto at = std::min(bytes.find("Info"), bytes.find("Xing"));
  // The expected places lie between 13 and 36. A match past 64 would be chance audio data, and
  // patching there would spoil the test without notice.
  if (at == std::string::npos || at > 64) throw std::runtime_error("no Xing/Info tag in the made file");
  return at;
}

// The LAME block of a tag whose flags announce all four fields.
std::size_t lame_at(const std::string& bytes) { return tag_at(bytes) + 8 + 4 + 4 + 100 + 4; }

// Values to stamp over the encoder block. An unset optional leaves the byte or CRC that ffmpeg
// wrote.
struct Lame {
  // Give nine characters, the full width of the field: a shorter text leaves the tail of the old
  // one behind, which is why "L3.99r" is padded to "L3.99rxyz".
  std::string version = "LAME3.100";
  std::optional<unsigned char> revision_byte;  // byte 9 of the block
  std::optional<unsigned> music_crc;
};

// Works on its own copy and overwrites in place, so the length, the audio and the encoder delay
// stay as ffmpeg made them. It needs a tag with all four optional fields, since lame_at adds a
// fixed distance to the mark.
std::string with_lame(std::string bytes, const Lame& lame) {
  const std::size_t l = lame_at(bytes);
  bytes.replace(l, lame.version.size(), lame.version);
  // This byte follows the nine version characters. Its upper four bits are the tag revision, so
  // 0x10 means revision 1 while 0x00 means revision 0.
  if (lame.revision_byte) bytes[l + 9] = static_cast<char>(*lame.revision_byte);
  if (lame.music_crc) {
    // The CRC is stored high byte first: 0x3B81 becomes 0x3B at 32 and 0x81 at 33.
    bytes[l + 32] = static_cast<char>(*lame.music_crc >> 8);
    bytes[l + 33] = static_cast<char>(*lame.music_crc & 0xFF);
  }
  return bytes;
}

// Loops write one name repeatedly, so a returned path stands for the latest bytes only and must be
// used before the next call with that name.
fs::path put(const TempDir& dir, const std::string& name, const std::string& bytes) {
  testing_support::write_file(dir / name, bytes);
  return dir / name;
}

// Base for the tests that need ffmpeg. googletest builds a new fixture for each test, so each has
// its own directory.
class Mp3Offsets : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so a machine without ffmpeg reports a
    // skip instead of a failure.
    if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  }
  TempDir dir;
};

// Each row changes one property of the same file, so the expected case can be traced to the mark,
// the version text, the revision or the CRC.
TEST_F(Mp3Offsets, HeaderCasesFollowTheXingAndLameTags) {
  const std::string made = ffmpeg_mp3(dir);
  // Proves that the fixed distance in lame_at fits this ffmpeg build before anything is patched
  // there.
  ASSERT_EQ(made.substr(lame_at(made), 4), "Lavc");
  std::string as_xing = made;
  as_xing.replace(tag_at(made), 4, "Xing");
  // Keeps the mark and flags (8), the frame and byte counts (8) and half of the 100-byte table.
  // The flags still promise the whole table, and such a tag counts as none at all.
  std::string toc_cut = made.substr(0, tag_at(made) + 8 + 8 + 50);

  struct Case {
    const char* name;
    std::string bytes;
    Mp3HeaderCase expected;
  };
  // A LAME block counts from version 3.90 with revision 0, and a music CRC of 0 counts as absent.
  // The "L3.99" spelling is accepted too, while a block that fails these tests falls back to XING,
  // whatever its CRC. In the ID3 row the size bytes 0x02 0x2C give 2 * 128 + 44 = 300, so the
  // frame starts at 10 + 300 + 10 = 320.
  const std::vector<Case> cases{
      {"Info with an Lavc block", made, Mp3HeaderCase::XING},
      {"Xing mark", as_xing, Mp3HeaderCase::XING},
      {"no Xing written", ffmpeg_mp3(dir, 44100, 1, {"-write_xing", "0"}), Mp3HeaderCase::NO_XING},
      {"table of contents cut short", toc_cut, Mp3HeaderCase::NO_XING},
      {"LAME with music CRC", with_lame(made, {"LAME3.100", 0x00, 0x3B81}), Mp3HeaderCase::LAME},
      {"LAME without music CRC", with_lame(made, {"LAME3.100", 0x00, 0}), Mp3HeaderCase::LAME_NO_CRC},
      {"Xing mark with LAME", with_lame(as_xing, {"LAME3.99r", 0x00, 7}), Mp3HeaderCase::LAME},
      {"LAME 3.90 counts", with_lame(made, {"LAME3.90.", 0x00, 7}), Mp3HeaderCase::LAME},
      {"LAME 3.89 is too old", with_lame(made, {"LAME3.89r", 0x00, 7}), Mp3HeaderCase::XING},
      {"LAME 3.9 is older than 3.90", with_lame(made, {"LAME3.9rr", 0x00, 7}), Mp3HeaderCase::XING},
      {"LAME version digits missing", with_lame(made, {"LAMEvwxyz", 0x00, 7}), Mp3HeaderCase::XING},
      {"LAME revision not 0", with_lame(made, {"LAME3.100", 0x10, 7}), Mp3HeaderCase::XING},
      {"L3.99", with_lame(made, {"L3.99rxyz", 0x00, 7}), Mp3HeaderCase::LAME},
      {"L3.99 without CRC", with_lame(made, {"L3.99rxyz", 0x00, 0}), Mp3HeaderCase::LAME_NO_CRC},
      {"Lavf", with_lame(made, {"Lavf59.27", 0x00, 7}), Mp3HeaderCase::XING},
      // An ID3v2.4 tag with a footer in front: 20 header and footer bytes around 300 of frames.
      {"behind an ID3v2 tag with footer",
       std::string("ID3\x04\x00\x10\x00\x00\x02\x2C", 10) + std::string(300, '\0') + "3DI" + std::string(7, '\0') +
           with_lame(made, {"LAME3.100", 0x00, 0x3B81}),
       Mp3HeaderCase::LAME},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mp3_header_case(put(dir, "case.mp3", c.bytes)), c.expected) << c.name;
  }
}

TEST_F(Mp3Offsets, DecoderOffsetsByHeaderCase) {
  const std::string made = ffmpeg_mp3(dir);
  struct FileCase {
    Mp3HeaderCase header_case;
    std::string bytes;
  };
  // The order matters: the position here selects the column in the offset table below.
  const std::vector<FileCase> files{
      {Mp3HeaderCase::NO_XING, ffmpeg_mp3(dir, 44100, 1, {"-write_xing", "0"})},
      {Mp3HeaderCase::XING, made},
      {Mp3HeaderCase::LAME_NO_CRC, with_lame(made, {"LAME3.100", 0x00, 0})},
      {Mp3HeaderCase::LAME, with_lame(made, {"LAME3.100", 0x00, 0x1234})},
  };
  // Columns follow the files above: no tag, tag only, LAME without CRC, LAME with CRC. CoreAudio
  // on LAME without CRC is therefore the third value, 26.
  const std::vector<std::pair<Mp3Decoder, std::vector<double>>> table{
      {Mp3Decoder::MAD, {26, 0, 0, 26}},
      {Mp3Decoder::CORE_AUDIO, {12, 13, 26, 50}},
      {Mp3Decoder::FFMPEG, {0, 0, 0, 26}},
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path path = put(dir, "case" + std::to_string(i) + ".mp3", files[i].bytes);
    // Stops at once if a file is not of the intended case, since its column would then be the
    // wrong one.
    ASSERT_EQ(mp3_header_case(path), files[i].header_case) << i;
    for (const auto& [decoder, offsets] : table) {
      // Exact comparison is fine here, as the offsets are whole numbers that a double holds
      // exactly.
      EXPECT_EQ(mp3_offset_ms(path, decoder), offsets[i]) << to_string(decoder) << " " << to_string(files[i].header_case);
      EXPECT_EQ(decoder_offset_ms(decoder, files[i].header_case), offsets[i]);
    }
  }
}

TEST_F(Mp3Offsets, GaplessOffsetCountsTheFrameAndTheEncoderDelay) {
  const std::string made = ffmpeg_mp3(dir);
  // ffmpeg records LAME's usual delay of 576 samples.
  ASSERT_EQ(encoder_delay(put(dir, "made.mp3", made)), 576);
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<int> delay;
    double expected;
  };
  // With LAME and a CRC the sum is 1152 + 576 + 529 = 2257 samples, about 51.18 ms; case B leaves
  // out the frame, giving 1105 samples or about 25.06 ms. An "L3.99" block yields no delay, so
  // case D keeps just the 1152 samples of the frame and case C gets 0.
  const std::vector<Case> cases{
      {"LAME", with_lame(made, {"LAME3.100", 0x00, 0x1234}), 576, (1152 + 576 + 529) * 1000.0 / 44100},
      {"Lavc (case B)", made, 576, (576 + 529) * 1000.0 / 44100},
      {"Lavf (case B)", with_lame(made, {"Lavf59.27", 0x00, 7}), 576, (576 + 529) * 1000.0 / 44100},
      {"L3.99 (case D, no delay read)", with_lame(made, {"L3.99rxyz", 0x00, 7}), std::nullopt, 1152 * 1000.0 / 44100},
      {"L3.99 (case C)", with_lame(made, {"L3.99rxyz", 0x00, 0}), std::nullopt, 0.0},
      {"no Xing", ffmpeg_mp3(dir, 44100, 1, {"-write_xing", "0"}), std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    const fs::path path = put(dir, "gapless.mp3", c.bytes);
    EXPECT_EQ(encoder_delay(path), c.delay) << c.name;
    EXPECT_DOUBLE_EQ(mp3_gapless_offset_ms(path), c.expected) << c.name;
  }
  // Ties the formula used in the table to a written-out value, so that the expected figures do not
  // rest on the arithmetic alone.
  EXPECT_DOUBLE_EQ((1152 + 576 + 529) * 1000.0 / 44100, 51.17913832199547);
}

TEST_F(Mp3Offsets, FirstFrameFactsAndXingPlaceByVersionAndMode) {
  struct Case {
    int rate;
    int channels;
    double version;
    int mode_is_mono;
    int samples;
  };
  // The rate decides the MPEG version: 44100 is version 1, 22050 is 2 and 11025 is 2.5. Layer III
  // frames hold 1152 samples in version 1 and 576 in the other two.
  const std::vector<Case> cases{{44100, 1, 1, 1, 1152}, {44100, 2, 1, 0, 1152}, {22050, 1, 2, 1, 576},
                                {22050, 2, 2, 0, 576},  {11025, 1, 2.5, 1, 576}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels));
    const std::string made = ffmpeg_mp3(dir, c.rate, c.channels);
    const fs::path path = put(dir, "facts.mp3", made);
    const Mp3Frame frame = first_frame(path);
    EXPECT_EQ(frame.frame_offset, 0u);
    EXPECT_EQ(frame.version, c.version);
    EXPECT_EQ(frame.layer, 3);
    // Mode 3 is mono. For two channels the encoder may choose plain or joint stereo, so the test
    // asks only that the mode is not mono.
    EXPECT_EQ(frame.mode == 3, c.mode_is_mono == 1);
    EXPECT_EQ(frame.sample_rate, c.rate);
    EXPECT_EQ(samples_per_frame(frame), c.samples);
    // The tag stands where the frame's version and mode put it, so the case is found.
    const std::size_t expected_at = c.version == 1 ? (c.mode_is_mono ? 21 : 36) : (c.mode_is_mono ? 13 : 21);
    // The tag follows the 4-byte header and the side information, which takes 17 bytes (mono) or
    // 32 (stereo) in version 1 and 9 or 17 in the others: 4 + 32 = 36, 4 + 9 = 13. With no ID3 tag
    // the frame begins at byte 0, so file and frame positions agree.
    EXPECT_EQ(tag_at(made), expected_at);
    EXPECT_EQ(mp3_header_case(path), Mp3HeaderCase::XING);
  }
}

TEST_F(Mp3Offsets, SeratoOffsetForCasesBAndC) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;
    std::string extension;
    double expected;
  };
  const std::string made = ffmpeg_mp3(dir);
  // Cases B and C give the length of one 1152-sample frame, so the value depends on the rate: 1152
  // / 48 = 24 ms and 1152 / 32 = 36 ms. Cases A and D give 0, as does an extension other than
  // lower-case "mp3", even when the bytes are MP3.
  const std::vector<Case> cases{
      {"B at 44100", made, "mp3", 26.122448979591837},
      {"B at 48000", ffmpeg_mp3(dir, 48000), "mp3", 24.0},
      {"B at 32000", ffmpeg_mp3(dir, 32000), "mp3", 36.0},
      {"C at 44100", with_lame(made, {"LAME3.100", 0x00, 0}), "mp3", 26.122448979591837},
      {"D", with_lame(made, {"LAME3.100", 0x00, 9}), "mp3", 0.0},
      {"A", ffmpeg_mp3(dir, 44100, 1, {"-write_xing", "0"}), "mp3", 0.0},
      {"not mp3", made, "m4a", 0.0},
      {"upper case extension", made, "MP3", 0.0},
      {"no frame", std::string(2000, '\0'), "mp3", 0.0},
      {"no file", std::nullopt, "mp3", 0.0},
  };
  for (const auto& c : cases) {
    std::optional<fs::path> path;
    // Without bytes the path stays unset, which tests the call with no file known at all.
    if (c.bytes) path = put(dir, "serato.mp3", *c.bytes);
    EXPECT_DOUBLE_EQ(serato_offset_ms(path, c.extension), c.expected) << c.name;
  }
  // Here a path is given but nothing exists there; the result must still be 0, not an exception.
  EXPECT_EQ(serato_offset_ms(dir / "missing.mp3", "mp3"), 0.0);
}

TEST_F(Mp3Offsets, MixxxOffsetForMp3AndOtherExtensions) {
  const std::string made = ffmpeg_mp3(dir);
  const fs::path lame = put(dir, "lame.mp3", with_lame(made, {"LAME3.100", 0x00, 9}));
  const fs::path broken = put(dir, "broken.mp3", std::string(100, 'x'));
  struct Case {
    const char* name;
    std::optional<fs::path> path;
    std::string extension;
    Mp3Decoder decoder;
    Offset expected;
  };
  // With no path a LAME file is assumed and a warning says so, while a file without a frame gives
  // 0 and the reason. Other extensions give 0 with no warning and without complaint about an
  // absent file; the match is case-sensitive, so "MP3" is one of them.
  const std::vector<Case> cases{
      {"no file, MAD", std::nullopt, "mp3", Mp3Decoder::MAD, {26, "file not found; assumed a LAME MP3"}},
      {"no file, CoreAudio", std::nullopt, "mp3", Mp3Decoder::CORE_AUDIO, {50, "file not found; assumed a LAME MP3"}},
      {"LAME file, CoreAudio", lame, "mp3", Mp3Decoder::CORE_AUDIO, {50, std::nullopt}},
      {"LAME file, FFmpeg", lame, "mp3", Mp3Decoder::FFMPEG, {26, std::nullopt}},
      {"no frame", broken, "mp3", Mp3Decoder::MAD, {0, "could not read MP3 headers: no MPEG frame found"}},
      {"flac", dir / "absent.flac", "flac", Mp3Decoder::MAD, {0, std::nullopt}},
      {"wav", std::nullopt, "wav", Mp3Decoder::MAD, {0, std::nullopt}},
      {"empty extension", lame, "", Mp3Decoder::MAD, {0, std::nullopt}},
      {"upper-case MP3", lame, "MP3", Mp3Decoder::CORE_AUDIO, {0, std::nullopt}},
  };
  for (const auto& c : cases) {
    const Offset got = mixxx_offset_ms(c.path, c.extension, c.decoder);
    EXPECT_EQ(got.ms, c.expected.ms) << c.name;
    EXPECT_EQ(got.warning, c.expected.warning) << c.name;
  }
  // A given path that cannot be opened is not treated like a missing path: the result is 0, not
  // the LAME value. The decoder is left to its default.
  const Offset unreadable = mixxx_offset_ms(dir / "missing.mp3", "mp3");
  EXPECT_EQ(unreadable.ms, 0.0);
  ASSERT_TRUE(unreadable.warning.has_value());
  // rfind with position 0 is a test for the prefix. The rest comes from the system error, whose
  // wording differs between platforms.
  EXPECT_EQ(unreadable.warning->rfind("could not read MP3 headers: ", 0), 0u);
}

// Frame search on bytes the test lays out itself.
class FrameSearch : public ::testing::Test {
 protected:
  TempDir dir;
  // Rewrites the same file on each call, so use one path before asking for the next.
  fs::path file(const std::string& bytes) { return put(dir, "search.mp3", bytes); }
};

// Contains no zero byte, so the plain literal keeps all four. Headers with a zero byte need an
// explicit length, or the string would end there.
const std::string kHeader = "\xFF\xFB\x90\xC0";  // MPEG-1 Layer III, 128 kbit/s, 44100 Hz, mono

// Builds the 10-byte ID3v2.4 header; size_bytes must be exactly four bytes, given raw so that
// tests can also set their high bits.
std::string id3_header(const std::string& size_bytes, unsigned char flags) {
  return std::string("ID3\x04\x00", 5) + static_cast<char>(flags) + size_bytes;
}

TEST_F(FrameSearch, SearchStartsAfterALeadingId3Tag) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::uint64_t> frame_at;
  };
  // Each size byte carries seven bits: 2 * 128 + 1 = 257. The size leaves out the 10-byte header,
  // so the search starts at 267, or at 277 when flag 0x10 announces a footer.
  const std::string size257("\x00\x00\x02\x01", 4);
  const std::string tail = kHeader + std::string(200, '\0');
  // Masking the high bits turns 0x82 0x81 into 2 and 1, again 257. Four 0xFF bytes give 268435455,
  // far past the end, so the frame right behind that header must not be found.
  const std::vector<Case> cases{
      {"size 257", id3_header(size257, 0) + std::string(257, '\0') + tail, 267},
      {"size 257 with footer", id3_header(size257, 0x10) + std::string(267, '\0') + tail, 277},
      {"high bits ignored", id3_header("\x80\x80\x82\x81", 0) + std::string(257, '\0') + tail, 267},
      // A frame-like pair inside the tag is skipped over with the tag.
      {"sync inside the tag", id3_header(size257, 0) + kHeader + std::string(253, '\0') + tail, 267},
      {"size beyond the file", id3_header("\xFF\xFF\xFF\xFF", 0) + tail, std::nullopt},
      {"short ID3", "ID3\x04\x00", std::nullopt},
      {"empty", "", std::nullopt},
      {"no ID3", std::string(7, 'x') + tail, 7},
  };
  for (const auto& c : cases) {
    if (c.frame_at) {
      EXPECT_EQ(first_frame(file(c.bytes)).frame_offset, *c.frame_at) << c.name;
    } else {
      EXPECT_THROW(first_frame(file(c.bytes)), HeaderNotFound) << c.name;
    }
  }
}

TEST_F(FrameSearch, CandidatesFailingTheHeaderTestsAreSkipped) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::uint64_t> frame_at;
  };
  // Keeps the good header away from the last four bytes, where a candidate is not accepted.
  const std::string pad(16, '\0');
  // The first rows put a bad header at 0 and a good one at 4, so finding 4 shows that the search
  // goes on after a rejection. A header needs at least one byte behind it within the searched
  // 65536 bytes: in a 14-byte file one at 10 is missed, a 15th byte makes it count, and 65531 is
  // the last place possible.
  const std::vector<Case> cases{
      {"reserved layer", std::string("\xFF\xE0\x90\xC0", 4) + kHeader + pad, 4},
      {"sample-rate index 3", std::string("\xFF\xFB\x9C\xC0", 4) + kHeader + pad, 4},
      {"free format", std::string("\xFF\xFB\x00\xC0", 4) + kHeader + pad, 4},
      {"bitrate index 15", std::string("\xFF\xFB\xF0\xC0", 4) + kHeader + pad, 4},
      {"reserved version", std::string("\xFF\xEB\x90\xC0", 4) + kHeader + pad, 4},
      {"CRC-protected frame", std::string("\xFF\xFA\x90\xC0", 4) + pad, 0},
      {"last four bytes of the block", std::string(10, '\0') + kHeader, std::nullopt},
      {"just before them", std::string(10, '\0') + kHeader + "x", 10},
      {"beyond the block", std::string(65536, '\0') + kHeader + pad, std::nullopt},
      {"at the block's end", std::string(65531, '\0') + kHeader + "x", 65531},
  };
  for (const auto& c : cases) {
    if (c.frame_at) {
      EXPECT_EQ(first_frame(file(c.bytes)).frame_offset, *c.frame_at) << c.name;
    } else {
      EXPECT_THROW(first_frame(file(c.bytes)), HeaderNotFound) << c.name;
    }
  }
  // A file that cannot be opened is reported differently from one that was read but holds no
  // frame.
  EXPECT_THROW(first_frame(dir / "missing.mp3"), std::system_error);
  try {
    first_frame(file(""));
  } catch (const HeaderNotFound& e) {
    // The Mixxx warning carries this same text after its prefix, so changing it affects both
    // tests.
    EXPECT_STREQ(e.what(), "no MPEG frame found");
  }
}

TEST(Mp3Frames, HeaderFields) {
  struct Case {
    std::string bytes;
    double version;
    int layer;
    int rate;
    int mode;
  };
  // The second byte holds version and layer, the third the rate index, the fourth the mode. The
  // rate index is read per version: 0x94 has index 1, which is 48000 in version 1 but 12000 in
  // version 2.5.
  const std::vector<Case> cases{
      {std::string("\xFF\xFB\x90\xC0", 4), 1, 3, 44100, 3}, {std::string("\xFF\xFD\x94\x00", 4), 1, 2, 48000, 0},
      {std::string("\xFF\xFF\x98\x40", 4), 1, 1, 32000, 1}, {std::string("\xFF\xF3\x90\x80", 4), 2, 3, 22050, 2},
      {std::string("\xFF\xE3\x94\xC0", 4), 2.5, 3, 12000, 3},
  };
  for (const auto& c : cases) {
    // The 5 is merely recorded as the frame's position; the header is read from the start of the
    // given bytes, which are only four long.
    const auto frame = read_frame_header(c.bytes, 5);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->frame_offset, 5u);
    EXPECT_EQ(frame->version, c.version);
    EXPECT_EQ(frame->layer, c.layer);
    EXPECT_EQ(frame->sample_rate, c.rate);
    EXPECT_EQ(frame->mode, c.mode);
  }
  EXPECT_EQ(samples_per_frame({0, 1, 1, 0, 44100}), 384);
  EXPECT_EQ(samples_per_frame({0, 2, 2, 0, 22050}), 1152);
  EXPECT_EQ(samples_per_frame({0, 2.5, 3, 0, 11025}), 576);
  // Three bytes are too few for a header; the answer is an empty optional, not an exception.
  EXPECT_EQ(read_frame_header("\xFF\xFB\x90", 0), std::nullopt);
}

// Runs each text in both directions, so a value written out can be read back as the same one. The
// letters A to D are the case names used in the tests above.
TEST(Mp3Frames, EnumerationTexts) {
  for (const auto& [decoder, text] : std::vector<std::pair<Mp3Decoder, std::string>>{
           {Mp3Decoder::MAD, "MAD"}, {Mp3Decoder::CORE_AUDIO, "CoreAudio"}, {Mp3Decoder::FFMPEG, "FFmpeg"}}) {
    EXPECT_EQ(to_string(decoder), text);
    EXPECT_EQ(mp3_decoder_from_text(text), decoder);
  }
  for (const auto& [header_case, text] : std::vector<std::pair<Mp3HeaderCase, std::string>>{
           {Mp3HeaderCase::NO_XING, "A"}, {Mp3HeaderCase::XING, "B"}, {Mp3HeaderCase::LAME_NO_CRC, "C"},
           {Mp3HeaderCase::LAME, "D"}}) {
    EXPECT_EQ(to_string(header_case), text);
    EXPECT_EQ(mp3_header_case_from_text(text), header_case);
  }
  // Reading is case-sensitive, and an unknown text gives an empty optional rather than a default
  // decoder.
  EXPECT_EQ(mp3_decoder_from_text("mad"), std::nullopt);
}

}  // namespace
}  // namespace zadidevi::offsets
