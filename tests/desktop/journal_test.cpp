// The process's log as the shell sets it up: the two layouts, rotation, and a log folder
// that cannot be made. `setup` acts once per process, and other tests of this executable
// start the shell (which sets the log up): each setup test runs in a child process of its
// own, so it holds whatever order the tests run in, together or alone.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "base/logging.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"

namespace base::logging {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Sends the standard error stream to a file for the life of the object.
class CapturedStderr {
 public:
  explicit CapturedStderr(const fs::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  std::string text() {
    restore();
    return read_file(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path file_;
  int saved_ = -1;
};

const base::Regex kFileLine(R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3} (\S+) (\S+) (.*))");

// Runs `body` in a child process that ends with status 0 when `body` returns; the child
// writes only files under the test's folder, which the parent then reads. The suite's name
// ends in DeathTest so that googletest runs it before any test has started a thread.
template <typename Body>
void in_child(Body body) {
  EXPECT_EXIT(
      {
        body();
        std::fflush(nullptr);
        ::_exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(JournalSetupDeathTest, FileAndConsoleEachWriteTheirLayout) {
  TempDir dir;
  const auto file = dir / "logs/Quillmarsh/quillmarsh.log";
  in_child([&] {
    CapturedStderr console(dir / "stderr.txt");
    setup(file);
    auto log = get("tessera.essai");
    log->debug("cachée");
    log->info("la piste « Été » est chargée");
    log->warn("attention");
  });
  const auto console_lines = base::text::splitlines(read_file(dir / "stderr.txt"));

  EXPECT_EQ(console_lines,
            (std::vector<std::string>{"INFO:tessera.essai:la piste « Été » est chargée", "WARNING:tessera.essai:attention"}));
  const auto file_lines = base::text::splitlines(read_file(file));
  ASSERT_EQ(file_lines.size(), 2u) << read_file(file);
  const std::vector<std::vector<std::string>> expected = {{"INFO", "tessera.essai", "la piste « Été » est chargée"},
                                                          {"WARNING", "tessera.essai", "attention"}};
  for (std::size_t i = 0; i < file_lines.size(); ++i) {
    const auto match = kFileLine.fullmatch(file_lines[i]);
    ASSERT_TRUE(match) << file_lines[i];
    EXPECT_EQ((std::vector<std::string>{match->str(1), match->str(2), match->str(3)}), expected[i]);
  }
}

TEST(JournalSetupDeathTest, AFolderThatCannotBeMadeInstallsNoOutputAtAll) {
  TempDir dir;
  write_file(dir / "bloque", "un fichier, pas un dossier");
  const auto file = dir / "bloque/Quillmarsh/quillmarsh.log";
  in_child([&] {
    CapturedStderr console(dir / "stderr.txt");
    setup(file);
    get("tessera.essai")->error("nulle part");
  });
  EXPECT_TRUE(fs::exists(dir / "stderr.txt"));
  EXPECT_EQ(read_file(dir / "stderr.txt"), "");
  EXPECT_FALSE(fs::exists(dir / "bloque/Quillmarsh"));
}

// Sizes of the current file and of ".1" to ".4"; -1 for a file that does not exist.
std::vector<long> sizes(const fs::path& file) {
  std::vector<long> out;
  for (int i = 0; i <= 4; ++i) {
    const auto f = i == 0 ? file : fs::path(file.string() + "." + std::to_string(i));
    out.push_back(fs::exists(f) ? static_cast<long>(fs::file_size(f)) : -1);
  }
  return out;
}

TEST(Journal, AFileIsRotatedWhenARecordWouldReachTheLargestSize) {
  struct Case {
    const char* what;
    std::vector<std::size_t> records;  // bytes of each line, its line end included
    std::vector<long> expected;        // current, .1, .2, .3, .4
  };
  const std::vector<Case> cases = {
      {"reaching the size rotates", {60, 40}, {40, 60, -1, -1, -1}},
      {"one byte below does not", {60, 39}, {99, -1, -1, -1, -1}},
      {"an empty file takes any record", {150}, {150, -1, -1, -1, -1}},
      {"an oversized file rotates before the next", {150, 1}, {1, 150, -1, -1, -1}},
      {"the fourth rotation drops the oldest", {90, 91, 92, 93, 94}, {94, 93, 92, 91, -1}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = dir / "quillmarsh.log";
    auto sink = rotating_file(file, 100, 3);
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
    spdlog::logger logger("essai", sink);
    for (auto bytes : c.records) logger.info(std::string(bytes - 1, 'x'));
    logger.flush();
    EXPECT_EQ(sizes(file), c.expected) << c.what;
  }
}

TEST(Journal, AtItsRealSizeTheLogKeepsThreeOldFilesInOrder) {
  TempDir dir;
  const auto file = dir / "quillmarsh.log";
  const auto sink = rotating_file(file);
  spdlog::logger logger("tessera.essai", sink);
  // About 4.3 MB: four rotations, so the first records are gone.
  constexpr int kRecords = 43'000;
  const std::string padding(40, '.');
  for (int i = 0; i < kRecords; ++i) logger.info("record {:06d} {}", i, padding);
  logger.flush();

  const auto got = sizes(file);
  EXPECT_EQ(got[4], -1) << "only .1 to .3 may exist";
  int first_kept = -1;
  int expected_next = -1;
  for (int i = 3; i >= 0; --i) {
    const auto size = got[static_cast<std::size_t>(i)];
    ASSERT_GT(size, 0) << i;
    EXPECT_LT(size, 1'000'000) << i;
    const auto f = i == 0 ? file : fs::path(file.string() + "." + std::to_string(i));
    for (const auto& line : base::text::splitlines(read_file(f))) {
      const auto at = line.find("record ");
      ASSERT_NE(at, std::string::npos) << line;
      const int number = std::stoi(line.substr(at + 7, 6));
      if (first_kept < 0) first_kept = number;
      if (expected_next >= 0) {
        EXPECT_EQ(number, expected_next) << "records out of order in file " << i;
      }
      expected_next = number + 1;
    }
  }
  EXPECT_GT(first_kept, 0) << "the first file's records must be gone";
  EXPECT_EQ(expected_next, kRecords);
}

}  // namespace
}  // namespace base::logging
