// The waveform's samples decoded by two ffmpeg processes side by side: the same bytes as
// the single ffmpeg command, for every sample format a decoder hands on, and the single
// command whenever the pair cannot be trusted.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/subprocess.hpp"
#include "services/intake.hpp"
#include "support/audio.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using base::subprocess::Options;
using base::subprocess::Result;
using Argv = std::vector<std::string>;

// What one ffmpeg command alone writes for the waveform.
std::string single_decode(const fs::path& file) {
  const auto r = base::subprocess::run({"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-ac", "1", "-ar",
                                        "4000", "-f", "s16le", "-"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return r.out;
}

bool holds(const Argv& argv, const std::string& word) {
  for (const auto& a : argv)
    if (a == word) return true;
  return false;
}

class IntakeWaveform : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
    // Wide-band and past full scale: the two conversions' arithmetic differs in its last
    // bits on such a signal, so a sample format passed on in the wrong form shows.
    testing_support::run_ffmpeg({"-f", "lavfi", "-i", "anoisesrc=d=6:c=pink:a=0.9:seed=3", "-f", "lavfi", "-i",
                                 "sine=f=110:d=6", "-filter_complex",
                                 "[0][1]amix=inputs=2:normalize=0,volume=2.5,aformat=channel_layouts=stereo", "-ar",
                                 "44100", "-c:a", "pcm_f32le", (dir_ / "source.wav").string()});
  }

  fs::path encoded(const std::string& name, const Argv& codec) {
    Argv args = {"-i", (dir_ / "source.wav").string()};
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back((dir_ / name).string());
    testing_support::run_ffmpeg(args);
    return dir_ / name;
  }

  // The program's runners, noting what they were asked.
  services::IntakeRunner run() {
    return [this](const Argv& argv, const Options& options) {
      if (argv.at(0) == "ffmpeg") singles_.push_back(argv);
      return base::subprocess::run(argv, options);
    };
  }
  services::IntakePipeRunner run_piped() {
    return [this](const Argv& first, const Argv& second, const Options& options) {
      firsts_.push_back(first);
      return base::subprocess::run_piped(first, second, options);
    };
  }

  testing_support::TempDir dir_;
  std::vector<Argv> singles_;
  std::vector<Argv> firsts_;
};

TEST_F(IntakeWaveform, ThePairWritesTheSingleCommandsBytesForEverySampleFormat) {
  struct Case {
    std::string file;
    Argv codec;
    std::string passed;  // the form the decoded samples travel in
  };
  const std::vector<Case> cases = {
      {"lossy.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, "pcm_f32le"},       // planar floats
      {"cd.wav", {"-c:a", "pcm_s16le"}, "pcm_s16le"},                           // 16-bit integers
      {"studio.flac", {"-c:a", "flac", "-sample_fmt", "s32"}, "pcm_f32le"},     // 32-bit integers
      {"mono.m4a", {"-ac", "1", "-ar", "48000", "-c:a", "aac"}, "pcm_f32le"},  // another rate, one channel
      {"eight.wav", {"-c:a", "pcm_u8"}, "pcm_s16le"},                           // 8-bit integers
      {"double.wav", {"-c:a", "pcm_f64le"}, "pcm_f64le"},                       // doubles
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path file = encoded(c.file, c.codec);
    const std::string expected = single_decode(file);
    ASSERT_GT(expected.size(), 40000u);
    firsts_.clear();
    singles_.clear();
    const std::string got = services::waveform_samples(file, run(), run_piped());
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the samples differ";
    ASSERT_EQ(firsts_.size(), 1u);
    EXPECT_TRUE(holds(firsts_[0], c.passed)) << "not passed as " << c.passed;
    EXPECT_TRUE(singles_.empty()) << "the single command ran too";
  }
}

TEST_F(IntakeWaveform, TheSingleCommandRunsWhenThePairCannotBeTrusted) {
  const fs::path file = encoded("lossy.mp3", {"-c:a", "libmp3lame"});
  const std::string expected = single_decode(file);
  const auto real_run = run();
  struct Case {
    std::string what;
    services::IntakeRunner probe_or_run;
    Result pair;  // what the pair answers, when it is asked
    bool pair_asked;
  };
  const std::vector<Case> cases = {
      {"no prober",
       [real_run](const Argv& argv, const Options& options) -> Result {
         if (argv.at(0) == "ffprobe") throw base::subprocess::Failure("FileNotFoundError", "ffprobe");
         return real_run(argv, options);
       },
       {}, false},
      {"the prober fails",
       [real_run](const Argv& argv, const Options& options) -> Result {
         if (argv.at(0) == "ffprobe") return Result{1, "fltp\n", "refus"};
         return real_run(argv, options);
       },
       {}, false},
      {"two audio streams",
       [real_run](const Argv& argv, const Options& options) -> Result {
         if (argv.at(0) == "ffprobe") return Result{0, "fltp\nfltp\n", ""};
         return real_run(argv, options);
       },
       {}, false},
      {"a format not passed on",
       [real_run](const Argv& argv, const Options& options) -> Result {
         if (argv.at(0) == "ffprobe") return Result{0, "s64\n", ""};
         return real_run(argv, options);
       },
       {}, false},
      {"the pair fails", real_run, Result{1, std::string(1000, 'x'), "nut"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    singles_.clear();
    int asked = 0;
    const Result pair = c.pair;
    const services::IntakePipeRunner fake = [&asked, pair](const Argv&, const Argv&, const Options&) {
      ++asked;
      return pair;
    };
    const std::string got = services::waveform_samples(file, c.probe_or_run, fake);
    EXPECT_TRUE(got == expected) << got.size() << " bytes instead of " << expected.size();
    EXPECT_EQ(asked, c.pair_asked ? 1 : 0);
    EXPECT_EQ(singles_.size(), 1u);
  }
}

TEST_F(IntakeWaveform, TheDecodersFailureReachesTheCaller) {
  const fs::path file = encoded("lossy.mp3", {"-c:a", "libmp3lame"});
  const services::IntakeRunner run_fails = [](const Argv& argv, const Options&) -> Result {
    if (argv.at(0) == "ffprobe") return Result{0, "fltp\n", ""};
    throw base::subprocess::Failure("FileNotFoundError", "ffmpeg");
  };
  const services::IntakePipeRunner pair_fails = [](const Argv&, const Argv&, const Options&) -> Result {
    throw base::subprocess::Failure("TimeoutExpired", "ffmpeg : délai dépassé");
  };
  try {
    services::waveform_samples(file, run_fails, pair_fails);
    ADD_FAILURE() << "no failure";
  } catch (const base::subprocess::Failure& f) {
    EXPECT_EQ(f.kind(), "TimeoutExpired");  // the pair's, not a second decode's
  }
  // A pair that could not tell (no prober) leaves the single command's failure.
  const services::IntakeRunner nothing_runs = [](const Argv& argv, const Options&) -> Result {
    throw base::subprocess::Failure("FileNotFoundError", argv.at(0));
  };
  EXPECT_THROW(services::waveform_samples(file, nothing_runs, pair_fails), base::subprocess::Failure);
}

}  // namespace
