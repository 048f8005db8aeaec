// Key vocabulary, the result records, the ffmpeg test and the decoder of key detection.
#include "tessera/analysis/keydetect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/audio.hpp"
#include "support/temp_dir.hpp"

namespace tessera::keydetect {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

struct NameCase {
  // An absent name and an empty one are separate inputs, and the cases ask for the same empty code
  // from both.
  std::optional<std::string> raw;
  std::string expected;
};

TEST(CamelotOf, ReadsKeyNamesOfEveryCommonNotation) {
  // An empty expected code means the name is refused. A refusal differs from a partial reading:
  // "G#m7" gives 4B, the code of plain G#, because its ending is not taken as minor, while
  // "G#m/Abm" gives 1A.
  const std::vector<NameCase> cases = {
      // Nothing to read.
      {std::nullopt, ""}, {"", ""}, {"   ", ""}, {"\t\n", ""},
      // Camelot codes, in either case, trimmed; nothing else counts as a code.
      {"8a", "8A"}, {"8A", "8A"}, {" 12b ", "12B"}, {"1b", "1B"}, {"08A", ""}, {"13A", ""}, {"8 A", ""},
      {"0A", ""}, {"8C", ""},
      // Minor and major endings.
      {"Am", "8A"}, {"AM", "8A"}, {"am", "8A"}, {"A minor", "8A"}, {"a min", "8A"}, {"A Minor", "8A"},
      {"C", "8B"}, {"C major", "8B"}, {"Cmaj", "8B"}, {"Abmin", "1A"}, {"F# Major", "2B"}, {"A", "11B"},
      // Other spellings of the notes.
      {"C#m", "12A"}, {"Db minor", "12A"}, {"c#", "3B"}, {"Gb", "2B"}, {"Gbm", "11A"}, {"Cb", "1B"},
      {"Fb", "12B"}, {"B#", "8B"}, {"E#m", "4A"}, {"D#", "5B"}, {"A#m", "3A"}, {"G#", "4B"},
      // Only a lower-case b is a flat.
      {"Bbm", "3A"}, {"bbm", "3A"}, {"BBM", ""}, {"Bb", "6B"},
      // Only the first two characters of the note count.
      {"F#/Gb", "2B"}, {"G#m/Abm", "1A"}, {"G#m7", "4B"}, {"Gmaj7", ""},
      // Music-notation signs are not read as accidentals.
      {"F♯", ""}, {"B♭m", ""},
      // Open Key texts and bare suffixes.
      {"1m", ""}, {"6d", ""}, {"m", ""}, {"minor", ""}, {"major", ""}, {"H", ""},
  };
  for (const auto& c : cases) {
    const std::string shown = c.raw ? "\"" + *c.raw + "\"" : "absent";
    if (c.raw)
      EXPECT_EQ(camelot_of(std::string_view(*c.raw)), c.expected) << shown;
    else
      EXPECT_EQ(camelot_of(std::nullopt), c.expected) << shown;
  }
}

// Walking the CAMELOT table itself means that a changed entry is checked without touching this
// test. The code column must also read as itself, so an already converted value can be passed
// through camelot_of again.
TEST(CamelotOf, EveryKeyNameAndCodeReadsBackAsItsCode) {
  for (const auto& entry : CAMELOT) {
    EXPECT_EQ(camelot_of(entry.name), entry.camelot) << entry.name;
    EXPECT_EQ(camelot_of(entry.camelot), entry.camelot) << entry.camelot;
  }
}

TEST(CamelotNeighbours, StepsAroundTheWheelAndToTheRelativeKey) {
  struct Case {
    std::string code;
    std::set<std::string> expected;
  };
  // The numbers wrap, so 12B has 1B beside it and 1A has 12A; the third neighbour keeps the number
  // and swaps the letter. Unlike camelot_of, the lookup takes exact codes: "8a", " 8A" and "Am"
  // give an empty set, so loose input has to go through camelot_of first.
  const std::vector<Case> cases = {
      {"8A", {"7A", "9A", "8B"}},   {"1B", {"12B", "2B", "1A"}}, {"12A", {"11A", "1A", "12B"}},
      {"12B", {"11B", "1B", "12A"}}, {"1A", {"12A", "2A", "1B"}}, {"8a", {}},
      {"Am", {}},                   {" 8A", {}},                 {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(camelot_neighbours(c.code), c.expected) << c.code;
}

TEST(KeyIndex, NumbersTheKeysMajorThenMinorFromC) {
  struct Case {
    std::string code;
    int expected;
  };
  // Majors take 0 to 11 in semitones above C and minors add 12: 8A is A minor, 9 semitones up,
  // hence 12 + 9 = 21. Anything but an exact code gives -1.
  const std::vector<Case> cases = {{"8B", 0},  {"1B", 11},  {"11B", 9}, {"5A", 12},
                                   {"8A", 21}, {"1A", 20},  {"10A", 23}, {"8a", -1},
                                   {"Am", -1}, {"", -1},    {"13B", -1}};
  for (const auto& c : cases) EXPECT_EQ(key_index(c.code), c.expected) << c.code;
}

TEST(KeyName, NamesAKeyIndexAndInvertsKeyIndex) {
  struct Case {
    int index;
    std::string expected;
  };
  // An index of -1 wraps round to "B" instead of giving an empty name, so a caller must test the
  // -1 of key_index before asking for a name.
  const std::vector<Case> cases = {{0, "C"}, {12, "Cm"}, {21, "Am"}, {23, "Bm"}, {6, "F#"}, {-1, "B"}, {9, "A"}};
  for (const auto& c : cases) EXPECT_EQ(key_name(c.index), c.expected) << c.index;
  for (const auto& entry : CAMELOT) EXPECT_EQ(key_name(key_index(entry.camelot)), entry.name) << entry.camelot;
}

TEST(KeyResult, DefaultsAreEmptyAndNotShared) {
  KeyResult a{.camelot = "8A", .name = "Am", .confidence = 0.5};
  KeyResult b{.camelot = "8B", .name = "C", .confidence = 0.7};
  EXPECT_EQ(a.second, "");
  EXPECT_EQ(a.second_confidence, 0.0);
  EXPECT_TRUE(a.segments.empty());
  EXPECT_TRUE(a.chroma.empty());
  // Growing one record's list must leave the other's empty, as checked two lines below.
  a.segments.push_back({0.0, 30.0, "8A", 0.4});
  EXPECT_EQ(a.segments.size(), 1u);
  EXPECT_TRUE(b.segments.empty());
  EXPECT_EQ(a.label(), "8A (Am)");
  EXPECT_EQ(b.label(), "8B (C)");
}

TEST(Settings, SegmentLengthIsTheWholePartOfThirtySecondsOfFrames) {
  EXPECT_EQ(SEGMENT_FRAMES, 645);
  // Three seconds at 22050 samples a second, the least that decode accepts.
  EXPECT_EQ(MIN_SAMPLES, 66150u);
  EXPECT_EQ(model_file().filename(), "keymodel.json");
}

TEST(Available, FollowsThePathAtEachCall) {
  // The directory is declared before the PATH override, so it is destroyed after it. Being empty,
  // it hides any ffmpeg installed on the machine.
  TempDir bin;
  ScopedEnv path("PATH", bin.path().c_str());
  EXPECT_FALSE(available());
  testing_support::write_file(bin / "ffmpeg", "#!/bin/sh\n");  // not executable yet
  EXPECT_FALSE(available());
  ::chmod((bin / "ffmpeg").c_str(), 0755);
  EXPECT_TRUE(available());
  // Taking the file away must flip the answer back, which a result remembered from the call above
  // would fail.
  fs::remove(bin / "ffmpeg");
  EXPECT_FALSE(available());
}

TEST(DecodeCommand, PutsTheLimitRightAfterTheInput) {
  struct Case {
    fs::path path;
    // Zero means no limit and leaves "-t" out altogether. Whole numbers are written without
    // decimals, as in "90", and fractions are kept, as in "2.5".
    double max_seconds;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"/m/a.mp3", 0, {"ffmpeg", "-v", "error", "-i", "/m/a.mp3", "-ac", "1", "-ar", "22050", "-f", "f32le", "-"}},
      {"/m/a.mp3",
       90,
       {"ffmpeg", "-v", "error", "-i", "/m/a.mp3", "-t", "90", "-ac", "1", "-ar", "22050", "-f", "f32le", "-"}},
      {"/m/a.mp3",
       2.5,
       {"ffmpeg", "-v", "error", "-i", "/m/a.mp3", "-t", "2.5", "-ac", "1", "-ar", "22050", "-f", "f32le", "-"}},
      // A relative path that looks like an option is kept a file name.
      {"-t.wav", 0, {"ffmpeg", "-v", "error", "-i", "file:-t.wav", "-ac", "1", "-ar", "22050", "-f", "f32le", "-"}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_command(c.path, c.max_seconds), c.expected) << c.path;
}

// A runner that writes `count` float samples (plus `extra` stray bytes) and records its call.
struct FakeRunner {
  std::size_t count = 0;
  std::size_t extra = 0;
  std::vector<std::string> argv{};
  std::chrono::milliseconds timeout{0};

  // The returned function captures this object by pointer, so the FakeRunner must outlive every
  // use of it; argv and timeout hold the latest call.
  Runner runner() {
    return [this](const std::vector<std::string>& a, const base::subprocess::Options& o) {
      argv = a;
      timeout = o.timeout;
      base::subprocess::Result r;
      r.exit_status = 1;  // ignored: only the samples count
      r.err = "some warning";
      std::vector<float> samples(count);
      // Multiples of 0.125 are exact in a float, so the tests can compare samples with plain
      // equality.
      for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i % 7) * 0.125f;
      r.out.assign(reinterpret_cast<const char*>(samples.data()), count * sizeof(float));
      // Up to three stray bytes make an incomplete float at the end of the output, which decode
      // has to drop.
      r.out.append(extra, '\x01');
      return r;
    };
  }
};

TEST(Decode, AcceptsThreeSecondsAndRefusesLess) {
  struct Case {
    std::size_t count;
    std::size_t extra;
    bool accepted;
  };
  // The limit counts whole samples: 66149 samples and 3 bytes are one byte short of 66150, and are
  // refused.
  const std::vector<Case> cases = {{66150, 0, true}, {66150, 3, true}, {70000, 1, true},
                                   {66149, 0, false}, {66149, 3, false}, {0, 0, false}};
  for (const auto& c : cases) {
    FakeRunner fake{.count = c.count, .extra = c.extra};
    if (c.accepted) {
      const auto samples = decode("/m/a.flac", 90, fake.runner());
      ASSERT_EQ(samples.size(), c.count);
      EXPECT_EQ(samples[3], 0.375f);
      // Checking the last sample as well as an early one shows that the stray bytes shifted
      // nothing: for 66150 samples, 66149 % 7 is 6, so 0.75 is expected.
      EXPECT_EQ(samples[c.count - 1], static_cast<float>((c.count - 1) % 7) * 0.125f);
    } else {
      try {
        decode("/m/a.flac", 90, fake.runner());
        ADD_FAILURE() << c.count << " samples were accepted";
      } catch (const AudioError& e) {
        EXPECT_STREQ(e.what(), "moins de 3 s d'audio décodé");
      }
    }
    // Checked after both outcomes, since a refused decode must have run the same command with the
    // same time limit.
    EXPECT_EQ(fake.argv, decode_command("/m/a.flac", 90));
    EXPECT_EQ(fake.timeout, std::chrono::seconds(180));
  }
}

TEST(Decode, StartFailuresAndTimeOutsNameTheirKind) {
  for (const std::string kind : {"FileNotFoundError", "PermissionError", "TimeoutExpired", "OSError"}) {
    // The return type is spelled out because a body that only throws would be deduced as void,
    // which does not fit Runner.
    const Runner failing = [&](const std::vector<std::string>&, const base::subprocess::Options&) -> base::subprocess::Result {
      throw base::subprocess::Failure(kind, "detail");
    };
    try {
      decode("/m/a.flac", 90, failing);
      ADD_FAILURE() << kind;
    } catch (const AudioError& e) {
      // Only the kind reaches the message; the "detail" text stays with the attached cause.
      EXPECT_EQ(std::string(e.what()), "ffmpeg : " + kind);
      // The system error stays attached as the cause.
      try {
        // This call returns quietly when nothing is nested, so reaching the next line means the
        // cause was lost.
        std::rethrow_if_nested(e);
        ADD_FAILURE() << "no cause for " << kind;
      } catch (const base::subprocess::Failure& cause) {
        EXPECT_EQ(cause.kind(), kind);
      }
    }
  }
}

TEST(Decode, MissingProgramOnThePathIsFileNotFound) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().c_str());
  try {
    // No runner is passed, so this goes through the default one and a real attempt to start the
    // program.
    decode("/m/a.flac", 90);
    ADD_FAILURE();
  } catch (const AudioError& e) {
    EXPECT_STREQ(e.what(), "ffmpeg : FileNotFoundError");
  }
}

TEST(Decode, RealFfmpegOnGoodMissingAndBrokenFiles) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  TempDir dir;
  const auto tone = testing_support::make_tone(dir / "tone.wav", 440.0, 5.0, 0.5, {44100, 1, {}});
  // A limit of 0 decodes the whole tone: 5 × 22050 = 110250 samples, exactly.
  EXPECT_EQ(decode(tone, 0).size(), 5u * SAMPLE_RATE);
  EXPECT_EQ(decode(tone, 4).size(), 4u * SAMPLE_RATE);

  testing_support::write_file(dir / "broken.mp3", "this is not audio at all");
  // Here ffmpeg does start, then yields no usable audio, so both files end in the too-short
  // message and not in a start failure's "ffmpeg : " form.
  for (const fs::path& bad : {dir / "missing.wav", dir / "broken.mp3"}) {
    try {
      decode(bad, 90);
      ADD_FAILURE() << bad;
    } catch (const AudioError& e) {
      EXPECT_STREQ(e.what(), "moins de 3 s d'audio décodé") << bad;
    }
  }
}

}  // namespace
}  // namespace tessera::keydetect
