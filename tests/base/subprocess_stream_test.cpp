// Standard output handed over as it comes, for decodes too long to hold whole.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace base::subprocess;

TEST(SubprocessStream, HandsStandardOutputOverInPiecesAndKeepsNoneOfIt) {
  Options options;
  std::string seen;
  std::size_t pieces = 0;
  options.on_out = [&](std::string_view piece) {
    seen.append(piece);
    ++pieces;
  };
  const auto r = run({"sh", "-c", "head -c 700000 /dev/zero | tr '\\0' 'a'; printf done; echo oops >&2; exit 4"},
                     options);
  EXPECT_EQ(seen, std::string(700000, 'a') + "done");
  EXPECT_GT(pieces, 1u);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_EQ(r.exit_status, 4);
}

TEST(SubprocessStream, AThrowingReceiverEndsTheChildAndReachesTheCaller) {
  testing_support::TempDir dir;
  const auto pid_file = dir / "pid";
  Options options;
  options.bounded = false;
  options.on_out = [](std::string_view) { throw std::runtime_error("receiver refused"); };
  // The child would print forever: only the kill ends it.
  EXPECT_THROW(run({"sh", "-c", "echo $$ > \"$1\"; while :; do echo x; done", "sh", pid_file.string()}, options),
               std::runtime_error);
  // Killed and waited for: not even a zombie is left of it.
  const std::string text = testing_support::read_file(pid_file);
  const std::string pid = text.substr(0, text.find('\n'));
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid)) << "the child " << pid << " is left";
  if (std::filesystem::exists("/proc/" + pid)) ::kill(std::stoi(pid), SIGKILL);
}

TEST(SubprocessStream, AnUnboundedChildOutlivesTheDefaultTimeOut) {
  Options options;
  options.bounded = false;
  options.timeout = std::chrono::milliseconds(50);  // not consulted
  std::string seen;
  options.on_out = [&](std::string_view piece) { seen.append(piece); };
  const auto r = run({"sh", "-c", "sleep 0.4; printf late"}, options);
  EXPECT_EQ(seen, "late");
  EXPECT_EQ(r.exit_status, 0);
}

}  // namespace
