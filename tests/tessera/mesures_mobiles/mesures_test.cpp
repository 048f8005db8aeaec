/*
 * Checks how one audio file becomes a record of measures and how a change to that file is noticed.
 * lire takes its facts from the tag reader and turns to ffprobe for a file the reader does not
 * recognise; valeurs then keeps the facts that fall within their ranges, and isrc_fichier adds a
 * code when the tags agree on one. signature describes the file's status, so that a stored record
 * can be tied to one state of the file. The probe tests put a fake ffprobe first on PATH and judge
 * by its answer, its exit code and the arguments it received.
 */
#include "tessera/mesures_mobiles/mesures.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/ffmpeg.hpp"
#include "support/audio.hpp"
#include "support/temp_dir.hpp"

namespace tessera::mesures_mobiles {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Duration and sample rate are required: without a usable value for either there is no record at
// all. Channels, bit rate and format are optional, and a bad one is dropped while the rest stays.
TEST(FileMeasures, ValuesFollowTheirRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, ordered_json>> facts;
    std::string suffixe;
    std::optional<ordered_json> expected;
  };
  const ordered_json none;
  // Durations keep two decimals, 245.678 becoming 245.68, so 0.004 rounds to zero and counts as
  // none. Bit rates are divided by 1000 and halves go to the even number: 127500 is 127.5 and
  // gives 128, 128500 is 128.5 and also gives 128. A rate of 400 rounds to 0 and is dropped, as
  // are 300 or 0 channels and an extension that is too long or holds a hyphen. The bound of
  // 10000000 is itself accepted for duration and sample rate.
  const std::vector<Case> cases = {
      {"all facts", {{"duration", 245.678}, {"sample_rate", 44100}, {"channels", 2}, {"bit_rate", 320000}}, "MP3",
       ordered_json{{"duree_fichier", 245.68}, {"frequence_hz", 44100}, {"canaux", 2}, {"debit_kbps", 320},
                    {"format_fichier", "MP3"}}},
      {"texts of the probe", {{"duration", "12.5"}, {"sample_rate", "48000"}, {"channels", "1"}, {"bit_rate", "127500"}},
       "M4A",
       ordered_json{{"duree_fichier", 12.5}, {"frequence_hz", 48000}, {"canaux", 1}, {"debit_kbps", 128},
                    {"format_fichier", "M4A"}}},
      {"half to even", {{"duration", 10}, {"sample_rate", 44100}, {"bit_rate", 128500}}, "",
       ordered_json{{"duree_fichier", 10.0}, {"frequence_hz", 44100}, {"debit_kbps", 128}}},
      {"out of range keys drop", {{"duration", 10}, {"sample_rate", 44100}, {"channels", 300}, {"bit_rate", 400}},
       "ABCDEFGHIJKLM", ordered_json{{"duree_fichier", 10.0}, {"frequence_hz", 44100}}},
      {"no channels, hyphened extension", {{"duration", 10}, {"sample_rate", 44100}, {"channels", 0}}, "A-B",
       ordered_json{{"duree_fichier", 10.0}, {"frequence_hz", 44100}}},
      {"tiny duration", {{"duration", 0.004}, {"sample_rate", 44100}}, "MP3", std::nullopt},
      {"no sample rate", {{"duration", 10}}, "MP3", std::nullopt},
      {"zero sample rate", {{"duration", 10}, {"sample_rate", 0}}, "MP3", std::nullopt},
      {"empty duration text", {{"duration", ""}, {"sample_rate", 44100}}, "MP3", std::nullopt},
      {"endless duration", {{"duration", "inf"}, {"sample_rate", 44100}}, "MP3", std::nullopt},
      {"too long", {{"duration", 10000000.01}, {"sample_rate", 44100}}, "MP3", std::nullopt},
      {"longest", {{"duration", 10000000}, {"sample_rate", 10000000}}, "WAV",
       ordered_json{{"duree_fichier", 10000000.0}, {"frequence_hz", 10000000}, {"format_fichier", "WAV"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json infos = ordered_json::object();
    for (const auto& [key, value] : c.facts) infos[key] = value;
    EXPECT_EQ(valeurs(infos, ordered_json::object(), c.suffixe), c.expected);
  }
  // Text that is no number throws, unlike an empty text, which counts as a missing fact. A caller
  // of valeurs has to expect both outcomes.
  EXPECT_THROW(valeurs({{"duration", "deux"}, {"sample_rate", 44100}}, ordered_json::object(), "MP3"),
               std::invalid_argument);
  // A duration may have decimals, but the sample rate has to be written as a whole number, so
  // "44100.0" is refused although its value is whole.
  EXPECT_THROW(valeurs({{"duration", 3}, {"sample_rate", "44100.0"}}, ordered_json::object(), "MP3"),
               std::invalid_argument);
  // The ISRC joins the measures last.
  const auto with_isrc = valeurs({{"duration", 1}, {"sample_rate", 8000}}, {{"TSRC", "GBAYE0601498"}}, "MP3");
  ASSERT_TRUE(with_isrc);
  // Channels and bit rate were not given, so their keys are absent rather than null.
  EXPECT_EQ(with_isrc->dump(), R"({"duree_fichier":1.0,"frequence_hz":8000,"format_fichier":"MP3","isrc_fichier":"GBAYE0601498"})");
}

// Hyphens and blanks are removed and letters raised before a code is checked, so "us-abc-12-34567"
// and "USABC1234567" are one code. Two different valid codes give none, since nothing tells which
// is right.
TEST(FileMeasures, IsrcIsTheOneValidCodeOfTheTags) {
  // Makes a JSON binary value, the form in which the freeform tag cases below carry their content,
  // as opposed to a JSON text.
  const auto bytes = [](const std::string& text) {
    return ordered_json::binary(std::vector<std::uint8_t>(text.begin(), text.end()));
  };
  struct Case {
    const char* name;
    ordered_json tags;
    std::optional<std::string> expected;
  };
  // The bytes beyond ASCII make twelve characters but thirteen bytes; that tag is passed over and
  // the valid ISRC tag beside it still counts. The TIT2 case holds a well-formed code under a key
  // that is not consulted, so it gives nothing.
  const std::vector<Case> cases = {
      {"hyphens and case", {{"TSRC", {"us-abc-12-34567"}}}, "USABC1234567"},
      {"blanks", {{"isrc", " US ABC 12 34567\t"}}, "USABC1234567"},
      {"same code twice", {{"TSRC", {"USABC1234567"}}, {"TXXX:ISRC", {"us-abc-1234567"}}}, "USABC1234567"},
      {"two codes", {{"TSRC", "USABC1234567"}, {"ISRC", "GBAYE0601498"}}, std::nullopt},
      {"eleven characters", {{"TSRC", "USABC123456"}}, std::nullopt},
      {"thirteen characters", {{"TSRC", "USABC12345678"}}, std::nullopt},
      {"letters where digits go", {{"TSRC", "USABC12345X7"}}, std::nullopt},
      {"freeform bytes", {{"----:com.apple.iTunes:ISRC", {bytes("FRZ031400001")}}}, "FRZ031400001"},
      {"bytes beyond ASCII", {{"----:com.apple.iTunes:ISRC", {bytes("FRZ03140000\xc3\xa9")}}, {"ISRC", "GBAYE0601498"}},
       "GBAYE0601498"},
      {"other keys ignored", {{"TIT2", "USABC1234567"}}, std::nullopt},
      {"empty", ordered_json::object(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isrc_fichier(c.tags), c.expected);
  }
}

// ffmpeg would take "pipe:0" for its pipe protocol and "-x.mp3" for an option. A colon anywhere or
// a leading hyphen therefore brings the "file:" prefix, while an ordinary path with a space passes
// unchanged.
TEST(FileMeasures, InputOfTheProbeNeverReadsAPathAsProtocolOrOption) {
  EXPECT_EQ(base::ffmpeg::input("/m/pipe:0"), "file:/m/pipe:0");
  EXPECT_EQ(base::ffmpeg::input("pipe:0"), "file:pipe:0");
  EXPECT_EQ(base::ffmpeg::input("-x.mp3"), "file:-x.mp3");
  EXPECT_EQ(base::ffmpeg::input("/m/Set 1.mp3"), "/m/Set 1.mp3");
}

// Puts a folder of the test's own at the head of PATH, where a fake ffprobe can be placed. The
// variable is set in SetUp because its value needs both that folder and the PATH found at that
// moment.
struct ProbeFixture : ::testing::Test {
  TempDir dir;
  fs::path bin = dir / "bin";
  fs::path log = dir / "ffprobe.args";
  std::unique_ptr<ScopedEnv> path_env;

  void SetUp() override {
    fs::create_directories(bin);
    const char* old = std::getenv("PATH");
    // The old folders stay behind the new one: the fake is found first, while the commands the
    // tests and scripts run, such as ffmpeg and sleep, can still be reached.
    const std::string path = bin.string() + ":" + (old ? old : "/usr/bin:/bin");
    path_env = std::make_unique<ScopedEnv>("PATH", path.c_str());
  }

  // A fake ffprobe on PATH that records its arguments, one a line, then runs `body`.
  void fake_probe(const std::string& body) {
    const fs::path script = bin / "ffprobe";
    // The shell expands "$@" to the arguments as they were passed, so one with a space stays on
    // one line. The log is rewritten at each run and thus holds the last call.
    write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log.string() + "'\n" + body + "\n");
    // The script has to be executable, or it could not be started as a command.
    fs::permissions(script, fs::perms::owner_all);
  }
  // The log is created by the fake script itself, so its presence proves that the script was run.
  bool probed() const { return fs::exists(log); }

  // A file the tag reader does not recognise.
  fs::path unknown(const std::string& name) {
    const fs::path file = dir / name;
    write_file(file, std::string(4096, '\x5a'));
    return file;
  }
};

TEST_F(ProbeFixture, ReaderMeasuresFfmpegFilesWithTheirIsrc) {
  if (!testing_support::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  // This probe would answer with no measures and leave its log. The values checked below can
  // therefore come only from the tag reader.
  fake_probe("echo '{}'");
  const fs::path mp3 = dir / "Set.MP3";
  // The two tags spell the same code differently, so they agree on one. The upper-case extension
  // also has to give "MP3".
  testing_support::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-ac", "2", "-ar", "44100", "-b:a",
                               "128k", "-metadata", "TSRC=us-abc-12-34567", "-metadata", "ISRC=USABC1234567",
                               mp3.string()});
  const fs::path flac = dir / "b.flac";
  testing_support::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-ar", "48000", "-metadata",
                               "ISRC=FRZ031400001", flac.string()});
  // Here the two tags hold different valid codes, which costs the record its ISRC but not its
  // measures.
  const fs::path clash = dir / "c.mp3";
  testing_support::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-metadata",
                               "TSRC=USABC1234567", "-metadata", "ISRC=GBAYE0601498", clash.string()});

  const auto a = lire(mp3);
  ASSERT_TRUE(a);
  // MP3 sound is stored in whole frames with some padding around it. A frame of 1152 samples at
  // 44100 Hz lasts about 26 ms, so the margin allows a little over two of them.
  EXPECT_NEAR((*a)["duree_fichier"].get<double>(), 2.0, 0.06);
  EXPECT_EQ((*a)["frequence_hz"], 44100);
  EXPECT_EQ((*a)["canaux"], 2);
  EXPECT_NEAR((*a)["debit_kbps"].get<double>(), 128, 8);  // the reader's average over the frames
  EXPECT_EQ((*a)["format_fichier"], "MP3");
  EXPECT_EQ((*a)["isrc_fichier"], "USABC1234567");

  const auto b = lire(flac);
  ASSERT_TRUE(b);
  // FLAC keeps an exact number of samples, 144000 at 48000 Hz here, so no margin is needed.
  EXPECT_EQ((*b)["duree_fichier"], 3.0);
  EXPECT_EQ((*b)["frequence_hz"], 48000);
  EXPECT_EQ((*b)["canaux"], 1);
  EXPECT_EQ((*b)["format_fichier"], "FLAC");
  EXPECT_EQ((*b)["isrc_fichier"], "FRZ031400001");

  const auto c = lire(clash);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->contains("isrc_fichier"));
  // The reader's record is used whole: the probe never ran.
  EXPECT_FALSE(probed());
}

TEST_F(ProbeFixture, ProbeServesWhatTheReaderDoesNotRecognise) {
  // The numbers are mostly texts, as ffprobe writes them, and the ISRC sits in the tags of the
  // format section.
  const std::string good =
      R"({"streams": [{"sample_rate": "44100", "channels": 2}], "format": {"duration": "245.678000", "bit_rate": "320000", "tags": {"ISRC": "us-abc-12-34567"}}})";
  struct Case {
    const char* name;
    std::string body;
    std::optional<ordered_json> expected;
  };
  // The values of the good answer after the rules: 245.678 gives 245.68, 320000 gives 320, the
  // code loses its hyphens, and "BIN" is the extension of the file probed, a.bin.
  const ordered_json measured = {{"duree_fichier", 245.68}, {"frequence_hz", 44100}, {"canaux", 2},
                                 {"debit_kbps", 320},       {"format_fichier", "BIN"}, {"isrc_fichier", "USABC1234567"}};
  // The failing case prints the good answer and exits with 1, so the exit code outweighs the
  // output. For "N/A" the text is not a number, which valeurs meets with an exception; lire turns
  // that into no record, as it does an answer of the wrong shape.
  const std::vector<Case> cases = {
      {"answer", "echo '" + good + "'", measured},
      {"failing", "echo '" + good + "'; exit 1", std::nullopt},
      {"not JSON", "echo 'Invalid data found when processing input'", std::nullopt},
      {"not an object", "echo '[1, 2]'", std::nullopt},
      {"format not an object", R"(echo '{"format": [1], "streams": [{"sample_rate": "44100"}]}')", std::nullopt},
      {"no streams", R"(echo '{"format": {"duration": "12.0"}}')", std::nullopt},
      {"duration not a number", R"(echo '{"format": {"duration": "N/A"}, "streams": [{"sample_rate": "44100"}]}')",
       std::nullopt},
      {"slow", "sleep 30", std::nullopt},
  };
  // Answers keep the application's time-out, which a busy machine never reaches; only the
  // probe that sleeps far beyond it gets a short one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    // rfind with position 0 tests for a prefix. The probe sleeps for 30 s against a limit of 400
    // ms, so no value can come back unless the wait is cut short.
    if (c.body.rfind("sleep ", 0) == 0) world.probe_timeout = std::chrono::milliseconds(400);
    fake_probe(c.body);
    EXPECT_EQ(lire(unknown("a.bin"), world), c.expected);
    EXPECT_TRUE(probed());
  }
  // With the fake gone the search of PATH finds either no ffprobe or an installed one, which has
  // no sound to measure in this file. The result is the same both ways, and no exception gets out.
  fs::remove(bin / "ffprobe");
  EXPECT_EQ(lire(unknown("a.bin"), World{}), std::nullopt);
}

TEST_F(ProbeFixture, ProbeGetsItsArgumentsAndAFileInputForPathsWithAColon) {
  fake_probe("echo '{}'");
  // The file really is named "pipe:0", so the probe has to receive it as a path and not read its
  // standard input instead.
  const fs::path file = unknown("pipe:0");
  EXPECT_EQ(lire(file), std::nullopt);
  // One argument a line, in the order passed. Only the first audio stream is asked for, and the
  // input comes last, which is where the probe script in the cache tests looks for it.
  EXPECT_EQ(read_file(log), "-v\nerror\n-protocol_whitelist\nfile,pipe\n-select_streams\na:0\n-show_entries\n"
                            "stream=sample_rate,channels,bit_rate:format=duration,bit_rate:format_tags=ISRC\n-of\njson\n"
                            "-i\nfile:" + file.string() + "\n");
}

// The signature joins device, inode, size, modification time, change time and lower-case extension
// with hyphens. The "3" in the middle is the length of "abc", and ".MP3" ends up as ".mp3".
TEST(FileSignature, DescribesTheRegularFileItNames) {
  TempDir dir;
  const fs::path file = dir / "Set.MP3";
  write_file(file, "abc");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Both times are whole nanoseconds, seconds x 1000000000 plus the remainder. The LL suffix makes
  // the product at least 64 bits wide, which a present-day time in nanoseconds needs.
  const auto ns = [](const timespec& t) { return std::to_string(t.tv_sec * 1000000000LL + t.tv_nsec); };
  const std::string expected = std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + "-3-" + ns(st.st_mtim) +
                               "-" + ns(st.st_ctim) + "-.mp3";
  EXPECT_EQ(signature(file), expected);

  fs::create_symlink(file, dir / "lien.mp3");
  EXPECT_EQ(signature(dir / "lien.mp3"), expected);  // the target, with the target's status
  write_file(dir / "plain", "x");
  ASSERT_TRUE(signature(dir / "plain"));
  // The hyphen before the extension is written even when there is none. The assertion above comes
  // first because reading an absent optional is undefined.
  EXPECT_EQ(signature(dir / "plain")->back(), '-');  // no extension
  // Only a regular file has a signature: a folder and a missing file give no value instead of
  // throwing.
  EXPECT_EQ(signature(dir.path()), std::nullopt);
  EXPECT_EQ(signature(dir / "absent.mp3"), std::nullopt);
  // The explicit length keeps the zero byte inside the path. A C call would stop there and look at
  // a file named "a", so such a path gets no signature.
  EXPECT_EQ(signature(fs::path(std::string("a\0b", 3))), std::nullopt);

  // A rewrite changes the signature.
  write_file(file, "abcd");
  // The size goes from 3 to 4, so the signatures differ even if both writes fall within the same
  // tick of the file system's clock.
  EXPECT_NE(signature(file), expected);
}

}  // namespace
}  // namespace tessera::mesures_mobiles
