/*
 * Log lines are checked here as text: each test attaches a sink, logs through a named logger and
 * takes the output apart. CapturedLines ties an in-memory sink to one scope, and kLine splits a
 * line into time, level, name and message. The sinks hang on state shared by the whole process, so
 * each one added has to be removed before its stream goes away. The last test reads a real file
 * instead, through setup.
 */
#include "base/logging.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"

namespace base::logging {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Captures the log's lines for the life of one test; removed even when an assertion fails.
class CapturedLines {
 public:
  CapturedLines() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_, /*force_flush=*/true)) {
    add_sink(sink_);
  }
  // The sink writes into out_, so it has to be detached before the members are destroyed; a later
  // log call would otherwise write to a dead stream.
  ~CapturedLines() { remove_sink(sink_); }
  std::vector<std::string> lines() const { return base::text::splitlines(out_.str()); }

 private:
  // Declared before sink_, which keeps a reference to it: members are built in this order and
  // destroyed in reverse, so the stream outlives this object's hold on the sink.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// "2026-12-17 08:22:15,123 WARNING tessera.library message"
const base::Regex kLine(R"(([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3}) (\S+) (\S+) (.*))");

TEST(Logging, LinesCarryTimeLevelNameAndMessage) {
  struct Case {
    void (*log)(spdlog::logger&, const std::string&);
    const char* level;
  };
  const std::vector<Case> cases = {
      {[](spdlog::logger& l, const std::string& m) { l.info(m); }, "INFO"},
      {[](spdlog::logger& l, const std::string& m) { l.warn(m); }, "WARNING"},
      {[](spdlog::logger& l, const std::string& m) { l.error(m); }, "ERROR"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so the count of one line below holds for this call alone.
    CapturedLines captured;
    c.log(*get("tessera.test"), "la piste « Été » est chargée");
    const auto lines = captured.lines();
    ASSERT_EQ(lines.size(), 1u) << c.level;
    // The name group stops at the first blank and the last group takes the rest, so a message with
    // blanks and accents comes back whole in group 4.
    const auto match = kLine.fullmatch(lines[0]);
    ASSERT_TRUE(match) << lines[0];
    EXPECT_EQ(match->str(2), c.level);
    EXPECT_EQ(match->str(3), "tessera.test");
    EXPECT_EQ(match->str(4), "la piste « Été » est chargée");
  }
}

TEST(Logging, DebugLinesAreBelowTheLevel) {
  CapturedLines captured;
  get("tessera.test")->debug("hidden");
  get("tessera.test")->info("shown");
  const auto lines = captured.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("INFO tessera.test shown"), std::string::npos) << lines[0];
}

TEST(Logging, OneNameGivesOneLogger) {
  const auto first = get("tessera.test.same");
  const auto second = get("tessera.test.same");
  // Addresses are compared, since two distinct loggers could carry the same name.
  EXPECT_EQ(first.get(), second.get());
  EXPECT_NE(first.get(), get("tessera.test.other").get());
  EXPECT_EQ(first->name(), "tessera.test.same");
}

TEST(Logging, ARemovedSinkReceivesNothingMore) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out, true);
  add_sink(sink);
  get("tessera.test")->info("before");
  remove_sink(sink);
  get("tessera.test")->info("after");
  const auto lines = base::text::splitlines(out.str());
  // One line proves both halves: the sink received "before" while attached, and "after" did not
  // reach it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("before"), std::string::npos);
}

// setup installs the process-wide file once and ignores later calls; it can therefore
// run only once per process, so this is its only test (ctest runs each test alone).
TEST(Logging, SetupWritesToTheFileOnceAndForAll) {
  TempDir dir;
  const auto file = dir / "logs/sub/quillmarsh.log";
  const auto ignored = dir / "other/quillmarsh.log";
  setup(file, /*console=*/false);
  setup(ignored, false);

  get("tessera.test.setup")->info("première ligne");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(ignored.parent_path())) << "a second setup must change nothing";
  const auto lines = base::text::splitlines(testing_support::read_file(file));
  ASSERT_FALSE(lines.empty());
  // Just the last line is matched, so lines written earlier to the file do not disturb the test.
  const auto match = kLine.fullmatch(lines.back());
  ASSERT_TRUE(match) << lines.back();
  EXPECT_EQ(match->str(2), "INFO");
  EXPECT_EQ(match->str(3), "tessera.test.setup");
  EXPECT_EQ(match->str(4), "première ligne");
}

}  // namespace
}  // namespace base::logging
