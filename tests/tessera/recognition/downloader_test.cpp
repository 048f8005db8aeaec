/*
 * Checks how progress figures become percentages, how yt-dlp's progress lines are parsed, and how
 * download_audio runs the extractor and finds the file it produced. The fixture puts a shell
 * script named yt-dlp first on PATH, so downloads go through a real child process without network.
 * The script takes its mode from the environment and writes its arguments to a file, which the
 * tests read after the run. PATH and these variables belong to the whole process, so TearDown
 * resets them.
 */
#include "tessera/recognition/downloader.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tessera::recognition::downloader;

TEST(ProgressHook, ReportsThePercentageWhileDownloading) {
  struct Case {
    std::string name;
    ProgressStatus status;
    std::vector<double> expected;
  };
  // An empty expected list means the callback is not called. The total is used when it is above
  // zero, otherwise the estimate: 100 of 400 gives 25, and 500 of 400 would give 125 but is capped
  // at 100. A finished status reports nothing, even at 100 of 100.
  const std::vector<Case> cases{
      {"finished", {"finished", 100, 100, std::nullopt}, {}},
      {"estimate when total is zero", {"downloading", 100, 0, 400}, {25.0}},
      {"estimate when total is missing", {"downloading", 100, std::nullopt, 400}, {25.0}},
      {"capped", {"downloading", 500, std::nullopt, 400}, {100.0}},
      {"fraction kept", {"downloading", 1, 3, std::nullopt}, {100.0 / 3}},
      {"nothing downloaded", {"downloading", 0, 400, std::nullopt}, {}},
      {"no size", {"downloading", 100, std::nullopt, std::nullopt}, {}},
  };
  for (const auto& c : cases) {
    std::vector<double> seen;
    progress_hook([&seen](double p) { seen.push_back(p); })(c.status);
    // The doubles are compared exactly, so changing the order of multiplication and division in
    // the hook can break the 100.0 / 3 case through rounding.
    EXPECT_EQ(seen, c.expected) << c.name;
  }
}

TEST(ProgressLine, ReadsTheTemplateAndSkipsOtherLines) {
  // After the prefix come status, downloaded bytes, total and estimate. NA leaves its field empty,
  // and the estimate may have a fraction.
  auto s = parse_progress_line("[quillmarsh-progress] downloading 1024 NA 4096.5");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "downloading");
  EXPECT_EQ(s->downloaded_bytes, 1024);
  EXPECT_FALSE(s->total_bytes);
  EXPECT_EQ(s->total_bytes_estimate, 4096.5);
  EXPECT_FALSE(parse_progress_line("[youtube] abc: Downloading webpage"));
}

// A stand-in for yt-dlp on PATH: records its arguments, then acts as FAKE_YTDLP_MODE says.
class FakeExtractor : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = temp.path() / "bin";
    dest = temp.path() / "work";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(dest);
    args_file = temp.path() / "args.txt";
    const auto script = bin / "yt-dlp";
    // The script saves its arguments one per line, takes the folder from the argument after -o,
    // prints progress on stderr and the final path on stdout. The temporary stream closes at the
    // end of this statement, so the script is fully written before it is made executable.
    std::ofstream(script) << R"(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_YTDLP_ARGS"
out=""; prev=""
for a in "$@"; do if [ "$prev" = "-o" ]; then out="$a"; fi; prev="$a"; done
dir=$(dirname "$out")
case "$FAKE_YTDLP_MODE" in
  ok)
    echo "[quillmarsh-progress] downloading 100 NA 400" >&2
    echo "[quillmarsh-progress] downloading 150 NA 400" >&2
    echo "[quillmarsh-progress] downloading 500 NA 400" >&2
    echo "[quillmarsh-progress] finished 500 500 NA" >&2
    printf 'audio' > "$dir/mix.m4a"; echo "$dir/mix.m4a";;
  elsewhere) printf 'audio' > "$dir/mix.m4a"; echo "$dir/mix.webm";;
  partial) printf 'x' > "$dir/mix.m4a.part"; printf 'x' > "$dir/mix.m4a.ytdl"; echo "$dir/mix.m4a";;
  error) echo "ERROR: [generic] Unsupported URL: https://example.invalid/x" >&2; exit 1;;
  crash) echo "Traceback (most recent call last):" >&2; exit 2;;
  nothing) exit 0;;
esac
)";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    old_path = getenv("PATH") ? getenv("PATH") : "";
    // The old PATH stays behind the fake folder because the script itself needs dirname.
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    setenv("FAKE_YTDLP_ARGS", args_file.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path.c_str(), 1);
    unsetenv("FAKE_YTDLP_MODE");
    unsetenv("FAKE_YTDLP_ARGS");
  }
  std::filesystem::path download(const char* mode, const std::string& url = "https://soundcloud.com/dj/mix") {
    setenv("FAKE_YTDLP_MODE", mode, 1);
    return download_audio(url, dest, [this](double p) { progress.push_back(p); });
  }
  std::vector<std::string> args() const {
    return base::text::splitlines(base::fsutil::read_file(args_file));
  }

  testing_support::TempDir temp;
  std::filesystem::path bin, dest, args_file;
  std::string old_path;
  std::vector<double> progress;
};

TEST_F(FakeExtractor, DownloadsIntoTheFolderReportingProgress) {
  const auto file = download("ok");
  EXPECT_EQ(file, dest / "mix.m4a");
  // 100, 150 and 500 of 400 give 25, 37.5 and the cap of 100; the finished line adds no fourth
  // value.
  EXPECT_EQ(progress, (std::vector<double>{25.0, 37.5, 100.0}));
  const auto a = args();
  ASSERT_GE(a.size(), 3u);
  // The "--" ends the options, so whatever follows it is read as an address.
  EXPECT_EQ(a[a.size() - 2], "--");
  EXPECT_EQ(a.back(), "https://soundcloud.com/dj/mix");
  // Gives the argument after a flag, or "(absent)" when the flag is missing or comes last, so
  // end() is never dereferenced.
  const auto at = [&a](const std::string& flag) {
    auto it = std::find(a.begin(), a.end(), flag);
    return it == a.end() || it + 1 == a.end() ? std::string("(absent)") : *(it + 1);
  };
  EXPECT_EQ(at("-f"), "bestaudio/best");
  EXPECT_EQ(at("-o"), (dest / "mix.%(ext)s").string());
  EXPECT_EQ(at("--print"), "after_move:filepath");
  EXPECT_NE(std::find(a.begin(), a.end(), "--no-playlist"), a.end());
  EXPECT_NE(std::find(a.begin(), a.end(), "--ignore-config"), a.end());
}

TEST_F(FakeExtractor, AnAddressThatLooksLikeAnOptionStaysAnAddress) {
  setenv("FAKE_YTDLP_MODE", "ok", 1);
  download_audio("--exec=touch /tmp/owned", dest, [](double) {}, PLAYABLE_FORMAT);
  const auto a = args();
  EXPECT_EQ(a[a.size() - 2], "--");
  EXPECT_EQ(a.back(), "--exec=touch /tmp/owned");
  // The fourth argument of download_audio takes the place of the default "bestaudio/best" after
  // -f.
  EXPECT_EQ(*(std::find(a.begin(), a.end(), "-f") + 1), std::string(PLAYABLE_FORMAT));
}

// The script prints mix.webm but writes mix.m4a; the result must be the file that exists.
TEST_F(FakeExtractor, AnotherExtensionThanReportedIsFound) { EXPECT_EQ(download("elsewhere"), dest / "mix.m4a"); }

TEST_F(FakeExtractor, FailuresHaveTheirFrenchMessages) {
  struct Case {
    const char* mode;
    std::string message;
  };
  // "partial" reports a path that was never written and leaves only .part and .ytdl files. "error"
  // exits with 1, and its text loses the "ERROR: " prefix. "nothing" exits with 0 but prints no
  // path.
  const std::vector<Case> cases{
      {"partial", "Fichier audio introuvable après téléchargement."},
      {"error", "Téléchargement impossible : [generic] Unsupported URL: https://example.invalid/x"},
      {"nothing", "Aucune information renvoyée par yt-dlp."},
  };
  for (const auto& c : cases) {
    // Each mode starts with an empty folder, so the leftovers of "partial" cannot affect the next
    // one.
    std::filesystem::remove_all(dest);
    std::filesystem::create_directories(dest);
    try {
      download(c.mode);
      ADD_FAILURE() << c.mode << ": no error";
    } catch (const DownloadFailed& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.mode;
    }
    // Leftovers stay for the caller, who owns the folder; they are never the mix.
    if (std::string(c.mode) == "partial") {
      EXPECT_TRUE(std::filesystem::exists(dest / "mix.m4a.part"));
    }
  }
}

TEST_F(FakeExtractor, AnExtractorThatCrashesOrIsMissingIsNoDownloadFailure) {
  setenv("FAKE_YTDLP_MODE", "crash", 1);
  // Exit status 2 with a traceback must give a std::runtime_error that is not DownloadFailed.
  // DownloadFailed is caught first so that it is told apart even if it is itself a runtime_error.
  try {
    download_audio("https://x.example/m", dest, [](double) {});
    FAIL() << "no error";
  } catch (const DownloadFailed&) {
    FAIL() << "a crash is not the extractor's download error";
  } catch (const std::runtime_error&) {
  }
  // The script lies in bin, below this folder, so no yt-dlp can be found on PATH any more.
  setenv("PATH", temp.path().c_str(), 1);
  EXPECT_THROW(
      {
        try {
          download_audio("https://x.example/m", dest, [](double) {});
        } catch (const DownloadFailed&) {
          FAIL() << "wrong type";
        }
      },
      std::runtime_error);
}

}  // namespace
