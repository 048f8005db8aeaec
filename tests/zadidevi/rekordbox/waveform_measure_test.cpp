// measure against a fake ffmpeg (a script first on PATH that plays back bytes the test
// wrote) and against the real one on tones the test generates.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "base/subprocess.hpp"
#include "support/audio.hpp"
#include "support/temp_dir.hpp"
#include "zadidevi/rekordbox/waveform.hpp"
#include "zadidevi/rekordbox/waveform_test_support.hpp"

namespace zadidevi::rekordbox::waveform {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::write_file;
using testing_support::waveform::frames_bytes;

// The argument log is written before the failure switch is looked at, so a failing run leaves its
// arguments too. Each run truncates the log, which therefore holds the latest call. A non-empty
// FAKE_FFMPEG_FAIL prints two lines to stderr and exits with 3; otherwise cat takes over the
// process and copies the prepared bytes to stdout.
constexpr const char* kFakeScript =
    "#!/bin/sh\n"
    "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"$FAKE_FFMPEG_ARGS\"\n"
    "if [ -n \"$FAKE_FFMPEG_FAIL\" ]; then echo \"$FAKE_FFMPEG_FAIL\" >&2; echo second line >&2; exit 3; fi\n"
    "exec /bin/cat \"$FAKE_FFMPEG_OUTPUT\"\n";

// The execute bit has to be set for the system to start the file through its #! line; writing the
// text alone is not enough.
void make_executable(const fs::path& path, const std::string& text) {
  write_file(path, text);
  ::chmod(path.c_str(), 0755);
}

// Splits on newlines and drops whatever follows the last one. The fake script ends each argument
// with a newline, so nothing is lost; an argument that itself held a newline would come back as
// two.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  return out;
}

// A folder holding the fake "ffmpeg" put first on PATH (the system folders after it).
class FakeFfmpeg {
 public:
  // Members are initialised in declaration order, so dir_ exists before bin_ uses it, and the
  // comma expression installs the script before PATH points at its folder. The failure switch is
  // cleared here so that a value from the surrounding environment cannot make the fake fail.
  FakeFfmpeg()
      : bin_((make_executable(dir_ / "bin" / "ffmpeg", kFakeScript), dir_ / "bin")),
        path_("PATH", (bin_.string() + ":/usr/bin:/bin").c_str()),
        args_("FAKE_FFMPEG_ARGS", (dir_ / "args.txt").c_str()),
        output_("FAKE_FFMPEG_OUTPUT", (dir_ / "out.raw").c_str()),
        fail_("FAKE_FFMPEG_FAIL", nullptr) {}

  // Call this before a run that should succeed: the script copies this file, and cat would fail if
  // it were not there.
  void plays(const std::string& bytes) { write_file(dir_ / "out.raw", bytes); }
  // Element 0 is the path the script was started by, so real arguments begin at 1.
  std::vector<std::string> args() const { return lines_of(read_file(dir_ / "args.txt")); }
  fs::path exe() const { return bin_ / "ffmpeg"; }
  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  fs::path bin_;
  ScopedEnv path_, args_, output_, fail_;
};

TEST(WaveformMeasure, MeasuresWhatFfmpegWritesWithTheFixedArguments) {
  FakeFfmpeg fake;
  // A frame is five 4-byte floats, 20 bytes, so 39 bytes hold one frame and 19 left-over bytes. At
  // 74 frames the second column has just opened and is still empty, hence {74, 0}. An empty
  // samples list means that just the number of columns is checked.
  struct Case {
    std::size_t bytes;
    std::vector<std::int64_t> samples;
  } cases[] = {{0, {0}},         {39, {1}},           {73 * 20, {73}},    {74 * 20, {74, 0}},
               {75 * 20, {74, 1}}, {147 * 20, {74, 73}}, {11025 * 20, {}}};
  for (const auto& c : cases) {
    std::vector<std::array<float, 5>> frames(c.bytes / 20);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const float v = static_cast<float>(i % 50) / 100.0f;
      frames[i] = {v, v / 2, v / 3, v / 4, -v};
    }
    std::string raw = frames_bytes(frames);
    // For 39 bytes this pads the single frame with 19 bytes of 0x7F. Four such bytes read as a
    // float of about 3.4e38, so a left-over wrongly taken as samples would stand out.
    raw.resize(c.bytes, '\x7F');
    fake.plays(raw);
    const Measured m = measure("/music/a track.mp3");

    // The reference is fed in one piece, while measure reads from a pipe that may deliver the
    // bytes in other portions. The two records must still be equal, not merely close.
    ColumnMeter meter;
    meter.feed(raw);
    EXPECT_EQ(m, meter.finish()) << c.bytes;
    EXPECT_EQ(m.frames, static_cast<std::int64_t>(c.bytes / 20));
    if (!c.samples.empty()) {
      EXPECT_EQ(m.samples, c.samples) << c.bytes;
    } else {
      EXPECT_EQ(m.samples.size(), 150u);
    }
  }
  // The track name with its space must arrive as one argument, as must the whole filter graph; a
  // shell splitting the command line would break this comparison.
  const std::vector<std::string> expected{fake.exe().string(), "-nostdin", "-v", "error", "-i",
                                          "/music/a track.mp3", "-filter_complex", FILTER, "-map", "[out]",
                                          "-f", "f32le", "-"};
  EXPECT_EQ(fake.args(), expected);
  // The order of the amerge inputs fixes the order of the floats in a frame: full band, 150 Hz
  // low-pass, then the low, middle and high bands. ColumnMeter reads them by position, so
  // reordering the graph would swap channels without any error.
  EXPECT_EQ(FILTER,
            "[0:a:0]aresample=11025,aformat=sample_fmts=fltp:channel_layouts=mono,asplit=5[m][a][b][c][d];"
            "[a]lowpass=f=150[a1];[b]lowpass=f=300[b1];[c]highpass=f=250,lowpass=f=1500[c1];"
            "[d]highpass=f=2500[d1];[m][a1][b1][c1][d1]amerge=inputs=5[out]");

  fake.plays("");
  measure("-rare name.wav");
  // Index 5 is the input name, right after "-i" at index 4. The "file:" prefix keeps the leading
  // dash from being the first character.
  EXPECT_EQ(fake.args()[5], "file:-rare name.wav");  // never read as an option
}

TEST(WaveformMeasure, AFailingDecodeIsAnErrorNamingCommandAndStatus) {
  FakeFfmpeg fake;
  // Declared after the fake, so it overrides the cleared switch set up by its constructor. No
  // output file is prepared, because the script exits before it reaches cat.
  ScopedEnv fail("FAKE_FFMPEG_FAIL", "x.mp3: No such file or directory");
  try {
    measure("x.mp3");
    FAIL() << "a failing ffmpeg must raise";
  } catch (const ProcessFailed& e) {
    EXPECT_EQ(e.exit_status(), 3);
    // The same 13 entries as in the successful call, program path included.
    EXPECT_EQ(e.argv().size(), 13u);
    // The message quotes the program and the first stderr line, while err() keeps both lines with
    // their newlines.
    EXPECT_EQ(std::string(e.what()), "command '" + fake.exe().string() +
                                         "' returned non-zero exit status 3: x.mp3: No such file or directory");
    EXPECT_EQ(e.err(), "x.mp3: No such file or directory\nsecond line\n");
  }
  // Unlike measure, measure_track does not throw here: it returns a variant holding the error text
  // in place of the waveforms.
  const auto text = measure_track("x.mp3");
  ASSERT_TRUE(std::holds_alternative<std::string>(text));
  // rfind with position 0 can match only at the start, which makes this a test for a prefix.
  EXPECT_EQ(std::get<std::string>(text).rfind("ProcessFailed: command '", 0), 0u) << std::get<std::string>(text);
}

TEST(WaveformMeasure, FindsFfmpegOnThePathFirstThenTheSetting) {
  TempDir dir;
  make_executable(dir / "path" / "ffmpeg", "#!/bin/sh\nexit 0\n");
  make_executable(dir / "provided" / "ffmpeg-6", "#!/bin/sh\nexit 0\n");
  write_file(dir / "not-runnable", "text");
  fs::create_directories(dir / "empty");
  // Both folders serve as a complete PATH with no system folders behind them, so an ffmpeg
  // installed on the machine cannot be found through it. In the first row both places offer a
  // program and the one on PATH wins; an unset or empty setting gives nothing.
  const std::string with = (dir / "path").string(), without = (dir / "empty").string();
  const std::string provided = (dir / "provided" / "ffmpeg-6").string();
  struct Case {
    std::string path;
    const char* setting;
    std::optional<fs::path> found;
  } cases[] = {
      {with, provided.c_str(), dir / "path" / "ffmpeg"},
      {without, provided.c_str(), fs::path(provided)},
      {without, nullptr, std::nullopt},
      {without, "", std::nullopt},
      {without, (dir / "not-runnable").c_str(), std::nullopt},
      {without, (dir / "missing").c_str(), std::nullopt},
      {without, "ffmpeg-6", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.path.c_str());
    ScopedEnv setting(std::string(kFfmpegSetting), c.setting);
    EXPECT_EQ(ffmpeg(), c.found) << c.path << " / " << (c.setting ? c.setting : "(unset)");
    EXPECT_EQ(have_ffmpeg(), c.found.has_value());
  }
}

TEST(WaveformMeasure, WithoutAnyFfmpegTheBareNameFailsToStart) {
  TempDir dir;
  fs::create_directories(dir / "empty");
  ScopedEnv path("PATH", (dir / "empty").c_str());
  // With the setting unset as well, measure has nothing but a bare program name to start. That is
  // a failure to launch, so the exception carries a kind and not an exit status as ProcessFailed
  // does.
  ScopedEnv setting(std::string(kFfmpegSetting), nullptr);
  EXPECT_FALSE(have_ffmpeg());
  try {
    measure("a.mp3");
    FAIL() << "no ffmpeg must raise";
  } catch (const base::subprocess::Failure& e) {
    EXPECT_EQ(e.kind(), "FileNotFoundError");
  }
  const auto text = measure_track("a.mp3");
  ASSERT_TRUE(std::holds_alternative<std::string>(text));
  // The kind of the failure becomes the start of the returned text.
  EXPECT_EQ(std::get<std::string>(text).rfind("FileNotFoundError: ", 0), 0u);
}

// ---------------------------------------------------------------------------------------
// The real ffmpeg.

class RealFfmpeg : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so machines without ffmpeg report these
  // tests as skipped and not as failed.
  void SetUp() override {
    if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  }
  TempDir dir_;
};

TEST_F(RealFfmpeg, ToneLandsInItsBandAndLastsItsLength) {
  struct Case {
    double hz;
    std::size_t loud_band;  // 0 below 300 Hz, 1 between 250 and 1500 Hz, 2 above 2500 Hz (below 5512)
    bool low;               // under the 150 Hz low-pass of the whiteness channel
  } cases[] = {{60.0, 0, true}, {800.0, 1, false}, {4000.0, 2, false}};
  for (const auto& c : cases) {
    const fs::path file = testing_support::make_tone(dir_ / ("tone" + std::to_string(int(c.hz)) + ".wav"), c.hz, 2.0, 0.5);
    const Measured m = measure(file);
    // Two seconds at 11025 Hz are 22050 frames. The tolerance of 64 is less than one column of
    // about 73.5 frames.
    EXPECT_NEAR(static_cast<double>(m.frames), 22050.0, 64.0) << c.hz;
    EXPECT_EQ(m.peak.size(), static_cast<std::size_t>(column_count(m.frames)));
    // The columns must share out the frames with none lost or counted twice.
    std::int64_t total = 0;
    for (auto s : m.samples) total += s;
    EXPECT_EQ(total, m.frames);
    // Away from the edges, where the filters settle, in groups of ten columns (66 ms, four
    // periods of the lowest tone): the full band holds the tone's amplitude, its band
    // carries it, the others much less.
    double squares = 0.0, samples = 0.0;
    // Starting at 3 skips the first 30 columns, and the +4 leaves 30 unread at the end. With 300
    // columns, groups 3 to 26 are checked, which are columns 30 to 269.
    for (std::size_t group = 3; (group + 4) * 10 <= m.peak.size(); ++group) {
      double peak = 0.0, white = 0.0;
      std::array<double, 3> bands{};
      // One column lasts under 7 ms, less than the 8.3 ms half period of a 60 Hz tone, so it can
      // miss the crest. The largest value over ten columns cannot.
      for (std::size_t i = group * 10; i < group * 10 + 10; ++i) {
        peak = std::max(peak, m.peak[i]);
        white = std::max(white, m.white[i]);
        for (std::size_t j = 0; j < 3; ++j) bands[j] = std::max(bands[j], m.bands[i][j]);
        squares += m.sumsq[i];
        samples += static_cast<double>(m.samples[i]);
      }
      ASSERT_NEAR(peak, 0.5, 0.01) << c.hz << " Hz, group " << group;
      for (std::size_t j = 0; j < 3; ++j) {
        if (j != c.loud_band) {
          EXPECT_GT(bands[c.loud_band], 3.0 * bands[j]) << c.hz << " Hz, group " << group << ", band " << j;
        }
      }
      if (c.low) {
        EXPECT_GT(white, 0.4) << c.hz << " Hz, group " << group;
      } else {
        EXPECT_LT(white, 0.05) << c.hz << " Hz, group " << group;
      }
    }
    // The sums cover whole groups, so this is the RMS over many periods; for a sine of amplitude
    // 0.5 it is 0.5 / sqrt(2), about 0.354.
    EXPECT_NEAR(std::sqrt(squares / samples), 0.5 / std::sqrt(2.0), 0.01) << c.hz;
    const Waveforms w = analyze(m);
    // The top three bits of a pwv3 byte are the whiteness and the low five the height. The cast
    // comes first because a signed char of 0x80 or more would shift as a negative number. The
    // middle column is far from both settling edges.
    const int whiteness = static_cast<unsigned char>(w.pwv3[m.peak.size() / 2]) >> 5;
    if (c.low) {
      EXPECT_LE(whiteness, 3) << "a low tone is not white";
    } else {
      EXPECT_EQ(whiteness, 7) << "a high tone passes nothing through the low-pass";
    }
  }
}

TEST_F(RealFfmpeg, AFileWithoutAudioFailsAndMeasureTrackSaysSo) {
  write_file(dir_ / "not-audio.mp3", "this is text");
  EXPECT_THROW(measure(dir_ / "not-audio.mp3"), ProcessFailed);
  // Silence is valid audio, so it takes the success path: 0xE0 is whiteness 7 with height 0 in
  // each of the 400 preview entries.
  const auto silent = testing_support::make_silence(dir_ / "silence.wav", 1.0);
  const auto result = measure_track(silent.string());
  ASSERT_TRUE(std::holds_alternative<Waveforms>(result));
  EXPECT_EQ(std::get<Waveforms>(result).pwav, std::string(400, '\xE0'));
}

}  // namespace
}  // namespace zadidevi::rekordbox::waveform
