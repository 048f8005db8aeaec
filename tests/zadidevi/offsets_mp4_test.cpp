/*
 * Checks how the encoder delay of MP4 audio files is read, from the walk over raw boxes up to an
 * offset in milliseconds with its warning. The byte helpers nest to build movies in memory:
 * numbers form boxes, boxes form tracks, tracks form a movie. The fixture writes these bytes to a
 * temporary file, because the code under test takes a path or an open BinaryFile. Its writer
 * reuses one file name, so a test must finish with a path before it asks for the next.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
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

// Writes the lowest bytes of the value, highest first, as MP4 stores numbers: be(0x10000, 4) gives
// 00 01 00 00.
std::string be(std::uint64_t value, int width) {
  std::string out;
  for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// The size counts the 8 header bytes too, so a payload of 2 gives size 10. The type must have
// exactly 4 characters, or the size is wrong.
std::string box(const std::string& type, const std::string& payload) {
  return be(8 + payload.size(), 4) + type + payload;
}

// The version sits in the top byte and the flags below it are 0: version 1 becomes 01 00 00 00.
std::string full(int version) { return be(static_cast<std::uint64_t>(version) << 24, 4); }

struct Edit {
  std::int64_t media_time;
};

// The cases fill this aggregate by position, so moving or inserting a field can silently change
// what they mean.
struct Track {
  std::string handler = "soun";
  std::uint32_t time_scale = 44100;
  std::string codec = "mp4a";
  // No value leaves out the whole edts box; an empty vector would write an elst with 0 entries.
  std::optional<std::vector<Edit>> edits;
  int mdhd_version = 0;
  int elst_version = 0;
  bool with_mdhd = true;
};

std::string trak(const Track& t) {
  const std::string hdlr = box("hdlr", full(0) + be(0, 4) + t.handler + std::string(12, '\0') + std::string(1, '\0'));
  // Version 1 widens both times and the duration to 64 bits, which moves the time scale from
  // payload offset 12 to 20.
  std::string mdhd_payload = t.mdhd_version == 1
                                 ? full(1) + be(0, 8) + be(0, 8) + be(t.time_scale, 4) + be(0, 8) + be(0, 4)
                                 : full(0) + be(0, 4) + be(0, 4) + be(t.time_scale, 4) + be(0, 4) + be(0, 4);
  const std::string stsd = box("stsd", full(0) + be(1, 4) + be(16, 4) + t.codec + std::string(8, '\0'));
  const std::string minf = box("minf", box("stbl", stsd));
  std::string mdia = box("mdia", (t.with_mdhd ? box("mdhd", mdhd_payload) : "") + hdlr + minf);
  std::string edts;
  if (t.edits) {
    std::string entries;
    for (const Edit& e : *t.edits) {
      // An entry takes 20 bytes in version 1 and 12 in version 0. The unsigned casts keep the bit
      // pattern, so -1 is stored as FF bytes. 0x10000 is a rate of 1.0 in 16.16 fixed point.
      entries += t.elst_version == 1 ? be(1000, 8) + be(static_cast<std::uint64_t>(e.media_time), 8) + be(0x10000, 4)
                                     : be(1000, 4) + be(static_cast<std::uint32_t>(e.media_time), 4) + be(0x10000, 4);
    }
    edts = box("edts", box("elst", full(t.elst_version) + be(t.edits->size(), 4) + entries));
  }
  return box("trak", box("tkhd", std::string(84, '\0')) + edts + mdia);
}

std::string movie(const std::vector<Track>& tracks) {
  std::string content = box("mvhd", std::string(100, '\0'));
  for (const Track& t : tracks) content += trak(t);
  return box("ftyp", "M4A \0\0\0\0" + std::string("M4A mp42")) + box("moov", content) + box("mdat", std::string(64, 'a'));
}

class Mp4Priming : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path file(const std::string& bytes) {
    testing_support::write_file(dir / "movie.m4a", bytes);
    return dir / "movie.m4a";
  }
};

TEST_F(Mp4Priming, FirstSoundTrackDecides) {
  struct Case {
    const char* name;
    std::vector<Track> tracks;
    double expected;
  };
  // The media time is divided by the time scale: 1024 * 1000 / 48000 = 21.33 ms. Without a usable
  // edit, mp4a falls back to 2112 samples, which is 47.89 ms at 44100 and 44 ms at 48000, while
  // alac gives 0. A media time of 0 counts as no edit and -1 is passed over, but -5 is used as it
  // stands. Time scale 0 has to yield 0 rather than a division by zero.
  const std::vector<Case> cases{
      {"empty edit then 1024 at 48000", {{"soun", 48000, "mp4a", std::vector<Edit>{{-1}, {1024}}}}, 21.333333333333332},
      {"mp4a without edit list at 44100", {{"soun", 44100, "mp4a", std::nullopt}}, 47.89115646258504},
      {"mp4a without edit list at 48000", {{"soun", 48000, "mp4a", std::nullopt}}, 44.0},
      {"edit at 0 takes the default", {{"soun", 48000, "mp4a", std::vector<Edit>{{0}}}}, 44.0},
      {"other codec without edit list", {{"soun", 48000, "alac", std::nullopt}}, 0.0},
      {"time scale 0", {{"soun", 0, "mp4a", std::vector<Edit>{{1024}}}}, 0.0},
      {"negative media time", {{"soun", 1000, "mp4a", std::vector<Edit>{{-5}}}}, -5.0},
      {"first edit decides", {{"soun", 1000, "mp4a", std::vector<Edit>{{10}, {20}}}}, 10.0},
      {"video before sound", {{"vide", 90000, "avc1", std::vector<Edit>{{0}}}, {"soun", 48000, "mp4a", std::vector<Edit>{{1024}}}},
       21.333333333333332},
      {"first sound track only",
       {{"soun", 1000, "mp4a", std::vector<Edit>{{7}}}, {"soun", 1000, "mp4a", std::vector<Edit>{{9}}}}, 7.0},
      {"64-bit mdhd and elst",
       {{"soun", 48000, "mp4a", std::vector<Edit>{{-1}, {1024}}, 1, 1}}, 21.333333333333332},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(mp4_priming_ms(file(movie(c.tracks))), c.expected) << c.name;
}

TEST_F(Mp4Priming, FailuresNameTheirCause) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  Track no_mdhd;
  no_mdhd.with_mdhd = false;
  // Built by hand because trak writes a count that matches its entries. Media time 5 at time scale
  // 1000 gives 5 ms.
  const std::string short_elst_track =
      box("trak", box("edts", box("elst", full(0) + be(2, 4) + be(1, 4) + be(5, 4) + be(0x10000, 4))) +
                      box("mdia", box("mdhd", full(0) + be(0, 8) + be(1000, 4) + be(0, 8)) +
                                      box("hdlr", full(0) + be(0, 4) + "soun" + std::string(13, '\0'))));
  // A plain box needs at least its 8 header bytes, so size 5 is refused. Size 1 announces a 64-bit
  // size, which makes the header 16 bytes long and a total of 8 too small.
  const std::vector<Case> cases{
      {"no moov", box("ftyp", "M4A ") + box("mdat", "x"), "no moov box"},
      {"only video", movie({{"vide", 90000, "avc1", std::nullopt}}), "no audio track"},
      {"no tracks", box("moov", box("mvhd", "")), "no audio track"},
      {"box size 5", box("ftyp", "M4A ") + be(5, 4) + "free" + std::string(8, '\0'), "invalid MP4 box size 5"},
      {"64-bit size 8", be(1, 4) + "free" + be(8, 8) + std::string(8, '\0'), "invalid MP4 box size 8"},
  };
  for (const auto& c : cases) {
    // EXPECT_THROW checks only the type, so a try block is needed to compare the message.
    try {
      mp4_priming_ms(file(c.bytes));
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const Mp4Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
  EXPECT_THROW(mp4_priming_ms(file(movie({no_mdhd}))), Mp4Error);
  // The first edit is read; the second, announced but missing, is never reached.
  EXPECT_DOUBLE_EQ(mp4_priming_ms(file(box("moov", short_elst_track))), 5.0);
  // The single entry present is an empty edit, -1 as 0xFFFFFFFF. The reader has to go on to the
  // second, and running out of data there is an error, not a reason to use the default.
  const std::string no_first_edit =
      box("moov", box("trak", box("edts", box("elst", full(0) + be(2, 4) + be(1, 4) + be(0xFFFFFFFF, 4) + be(0x10000, 4))) +
                                  box("mdia", box("mdhd", full(0) + be(0, 8) + be(1000, 4) + be(0, 8)) +
                                                  box("hdlr", full(0) + be(0, 4) + "soun" + std::string(13, '\0')))));
  EXPECT_THROW(mp4_priming_ms(file(no_first_edit)), Mp4Error);
  EXPECT_THROW(mp4_priming_ms(dir / "missing.m4a"), std::system_error);
}

TEST_F(Mp4Priming, BoxWalkHandlesSizesAtTheEdges) {
  // A 64-bit size: the payload starts 16 bytes after the box.
  const std::string large = be(1, 4) + "moov" + be(16 + 4, 8) + "abcd";
  // A last box of size 0 runs to the end of the file; 5 trailing bytes are ignored.
  const std::string zero = box("free", "xy") + be(0, 4) + "mdat" + "payload";
  // A child that claims more than its parent is cut at the parent's end and ends the level.
  const std::string child = box("moov", be(100, 4) + "trak" + "abc") + box("free", "");
  // Read as a signed number this size would be -16, which would move the end backwards.
  const std::string huge = be(1, 4) + "free" + be(0xFFFFFFFFFFFFFFF0ULL, 8) + "zz";
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t start;
    std::uint64_t end;
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> expected;
  };
  // Start and end bound the payload, not the header. For the cut child the walk covers bytes 8 to
  // 19: the trak header ends at 16, so its claim of 100 bytes shrinks to a payload of 3. The huge
  // box is clamped to the range of 26 bytes and swallows the free box behind it.
  const std::vector<Case> cases{
      {"64-bit size", large, 0, large.size(), {{"moov", 16, 20}}},
      {"size 0", zero, 0, zero.size(), {{"free", 8, 10}, {"mdat", 18, zero.size()}}},
      {"trailing bytes", box("free", "") + "12345", 0, 13, {{"free", 8, 8}}},
      {"child cut at parent", child, 8, 8 + 11, {{"trak", 16, 19}}},
      {"size near 2^64", huge + box("free", ""), 0, huge.size() + 8, {{"free", 16, huge.size() + 8}}},
  };
  for (const auto& c : cases) {
    const BinaryFile f(file(c.bytes));
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> got;
    detail::walk_boxes(f, c.start, c.end, [&](const Mp4Box& b) {
      got.emplace_back(b.type, b.start, b.end);
      return true;
    });
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_F(Mp4Priming, SearchTakesTheFirstBoxOfEachName) {
  // The first "mdia" lacks "hdlr": the second one is never looked into.
  const std::string bytes = box("mdia", box("mdhd", "")) + box("mdia", box("hdlr", "soun"));
  const BinaryFile f(file(bytes));
  EXPECT_FALSE(detail::find_box(f, 0, bytes.size(), {"mdia", "hdlr"}).has_value());
  const auto mdhd = detail::find_box(f, 0, bytes.size(), {"mdia", "mdhd"});
  ASSERT_TRUE(mdhd.has_value());
  // The outer header takes bytes 0 to 8 and the inner one 8 to 16, so the empty payload starts and
  // ends at 16.
  EXPECT_EQ(mdhd->start, 16u);
  EXPECT_EQ(mdhd->end, 16u);
  EXPECT_FALSE(detail::find_box(f, 0, bytes.size(), {"moov"}).has_value());
}

TEST_F(Mp4Priming, MixxxOffsetForMp4Files) {
  const fs::path video = file(movie({{"vide", 90000, "avc1", std::nullopt}}));
  // Moved aside because later calls of file would overwrite movie.m4a.
  const fs::path renamed = dir / "video.m4a";
  fs::rename(video, renamed);
  struct Case {
    const char* name;
    std::optional<fs::path> path;
    std::string extension;
    Offset expected;
  };
  // A failed read gives 48 ms plus a warning with the cause. The extension is compared with its
  // case, so "M4A" gets 0 and no warning for the same file that fails as "m4a".
  const std::vector<Case> cases{
      {"no file", std::nullopt, "m4a", {48, "file not found; assumed standard AAC priming"}},
      {"no audio track", renamed, "m4a", {48, "could not read MP4 encoder delay: no audio track"}},
      {"mp4 extension", renamed, "mp4", {48, "could not read MP4 encoder delay: no audio track"}},
      {"aac extension, no file", std::nullopt, "aac", {48, "file not found; assumed standard AAC priming"}},
      {"upper case", renamed, "M4A", {0, std::nullopt}},
  };
  for (const auto& c : cases) {
    const Offset got = mixxx_offset_ms(c.path, c.extension);
    EXPECT_EQ(got, c.expected) << c.name << " " << got.warning.value_or("-");
  }
  const fs::path sound = file(movie({{"soun", 48000, "mp4a", std::nullopt}}));
  EXPECT_EQ(mixxx_offset_ms(sound, "m4a"), (Offset{44.0, std::nullopt}));
  const fs::path no_moov = file(box("ftyp", "M4A "));
  EXPECT_EQ(mixxx_offset_ms(no_moov, "m4a"), (Offset{48, "could not read MP4 encoder delay: no moov box"}));
}

TEST_F(Mp4Priming, FilesMadeByFfmpegWithMoovBeforeAndAfterMdat) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const fs::path tail = dir / "tail.m4a";
  const fs::path front = dir / "front.m4a";
  testing_support::make_tone(tail, 440, 0.3, 0.5, {44100, 1, {"-c:a", "aac"}});
  testing_support::make_tone(front, 440, 0.3, 0.5, {44100, 1, {"-c:a", "aac", "-movflags", "+faststart"}});
  const std::string tail_bytes = testing_support::read_file(tail);
  const std::string front_bytes = testing_support::read_file(front);
  // Confirms the two layouts first; if moov sat on the same side in both files, comparing their
  // results would say nothing about box order.
  ASSERT_GT(tail_bytes.find("moov"), tail_bytes.find("mdat"));
  ASSERT_LT(front_bytes.find("moov"), front_bytes.find("mdat"));
  // ffmpeg's AAC encoder primes 1024 samples and records them in the edit list.
  EXPECT_DOUBLE_EQ(mp4_priming_ms(tail), 1024 * 1000.0 / 44100);
  EXPECT_DOUBLE_EQ(mp4_priming_ms(front), mp4_priming_ms(tail));
  EXPECT_EQ(mixxx_offset_ms(front, "m4a"), (Offset{1024 * 1000.0 / 44100, std::nullopt}));
}

}  // namespace
}  // namespace zadidevi::offsets
