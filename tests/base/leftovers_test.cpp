// The mark a temporary carries of the process that made it, the process table read from a
// /proc-like folder, and the judgement "this writer has ended" on which every clean-up of
// a run that died rests: a writer that still runs, of another machine, or that the table
// cannot judge, always keeps its temporaries.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/leftovers.hpp"
#include "support/leftovers_world.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace leftovers = base::leftovers;
using leftovers::Writer;
using testing_support::TempDir;
using testing_support::write_file;

TEST(Leftovers, AMarkReadsBackAsTheWriterItNames) {
  const std::vector<Writer> writers = {
      {"0a1b2c3d", 1, 0}, {"ffffffff", 4194304, 18446744073709551615ull}, {"00000000", 98765, 123456789}};
  for (const Writer& w : writers) {
    const std::string text = leftovers::mark(w);
    EXPECT_EQ(text.find_first_of("./"), std::string::npos) << text;
    EXPECT_EQ(leftovers::parse_mark(text), w) << text;
  }
  EXPECT_EQ(leftovers::mark({"0a1b2c3d", 77, 9001}), "0a1b2c3d-77-9001");
}

TEST(Leftovers, TextsThatAreNoMarkNameNoWriter) {
  const std::vector<std::string> texts = {
      "",
      "0a1b2c3d-77",              // no start
      "0a1b2c3-77-9001",          // seven host digits
      "0a1b2c3de-77-9001",        // nine
      "0A1B2C3D-77-9001",         // capitals
      "0a1b2c3g-77-9001",         // not hexadecimal
      "0a1b2c3d-0-9001",          // no process has number 0
      "0a1b2c3d--77-9001",        // a sign
      "0a1b2c3d-+77-9001",
      "0a1b2c3d-077-9001",        // a leading zero would make two marks of one writer
      "0a1b2c3d-77-09001",
      "0a1b2c3d-77-",             // an empty part
      "0a1b2c3d-77-9001-5",       // one part too many
      "0a1b2c3d-77-90 01",        // a blank
      "0a1b2c3d-99999999999999999999-1",  // beyond the numbers of processes
      "0a1b2c3d-77-99999999999999999999", // beyond 64 bits
  };
  for (const std::string& text : texts) EXPECT_EQ(leftovers::parse_mark(text), std::nullopt) << text;
}

// A /proc laid out by the test: one "stat" per process, the machine's identity file and the
// number-space link.
class ProcTable : public ::testing::Test {
 protected:
  void stat(long pid, const std::string& line) { write_file(dir_.path() / std::to_string(pid) / "stat", line); }
  leftovers::ProcWorld world(const std::string& machine = "machine-a", const std::string& space = "pid:[4026531836]") {
    write_file(dir_.path() / ("machine-id-" + machine), machine + "\n");
    fs::create_directories(dir_.path() / "self" / "ns");
    fs::remove(dir_.path() / "self" / "ns" / "pid");
    fs::create_symlink(space, dir_.path() / "self" / "ns" / "pid");
    return leftovers::ProcWorld(dir_.path(), dir_.path() / ("machine-id-" + machine));
  }
  // A stat line whose name and state are given and whose field 22 (the start) is `start`.
  static std::string line(long pid, const std::string& name, const std::string& state, const std::string& start) {
    std::string text = std::to_string(pid) + " (" + name + ") " + state;
    for (int field = 4; field <= 21; ++field) text += " " + std::to_string(field * 10);
    return text + " " + start + " 55555 66 77\n";
  }
  TempDir dir_;
};

TEST_F(ProcTable, TheStartIsFieldTwentyTwoWhateverTheName) {
  const auto w = world();
  struct Case {
    long pid;
    std::string name, state, start;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {101, "quillmarsh", "S", "987654", 987654},
      {102, "a) (b c) 1 2 3", "R", "42", 42},  // blanks and parentheses in the name
      {103, "", "D", "7", 7},
      {104, "énergie", "Z", "99", std::nullopt},  // ended, not yet reaped
      {105, "mort", "X", "99", std::nullopt},
  };
  for (const Case& c : cases) stat(c.pid, line(c.pid, c.name, c.state, c.start));
  for (const Case& c : cases) EXPECT_EQ(w.start_of(c.pid), c.expected) << c.name;
  EXPECT_EQ(w.start_of(999), std::nullopt) << "no such process";
}

TEST_F(ProcTable, ATableThatCannotTellThrowsAndTheWriterCountsAsRunning) {
  const auto w = world();
  stat(201, "201 (court) S 1 2 3");                 // too few fields
  stat(202, "202 sans parenthese S");               // no name
  stat(203, line(203, "x", "S", "12a"));            // not a number
  fs::create_directories(dir_.path() / "204");      // an entry without its stat
  for (const long pid : {201L, 202L, 203L, 204L}) {
    EXPECT_THROW(w.start_of(pid), std::runtime_error) << pid;
    EXPECT_FALSE(leftovers::ended(Writer{w.host(), pid, 12}, w)) << pid;
  }
}

TEST_F(ProcTable, TheHostPartNamesTheMachineAndItsNumberSpace) {
  const std::string a = world("machine-a", "pid:[1]").host();
  EXPECT_EQ(a.size(), leftovers::kHostDigits);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_EQ(world("machine-a", "pid:[1]").host(), a);
  // The same in every build and version: marks left by one are judged by the next.
  EXPECT_EQ(a, "cdf5369e");
  EXPECT_NE(world("machine-b", "pid:[1]").host(), a);
  EXPECT_NE(world("machine-a", "pid:[2]").host(), a);
}

TEST(Leftovers, OnlyAWriterThatSurelyEndedCountsAsEnded) {
  testing_support::LeftoversWorld world;
  world.host_part = "0a1b2c3d";
  world.running = {{500, 1000}};
  struct Case {
    std::string what;
    Writer writer;
    bool ended;
  };
  const std::vector<Case> cases = {
      {"running, same start", {"0a1b2c3d", 500, 1000}, false},
      {"number used again by a later process", {"0a1b2c3d", 500, 999}, true},
      {"no process with that number", {"0a1b2c3d", 501, 1000}, true},
      {"start unknown, number in use", {"0a1b2c3d", 500, 0}, false},
      {"start unknown, number free", {"0a1b2c3d", 502, 0}, true},
      {"another machine or number space", {"ffffffff", 501, 1000}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(leftovers::ended(c.writer, world), c.ended) << c.what;
  world.broken = true;
  for (const Case& c : cases) EXPECT_FALSE(leftovers::ended(c.writer, world)) << c.what << " (table broken)";
}

TEST(Leftovers, EachProcessMarksWithItsOwnNumber) {
  const std::string parent = leftovers::own_mark();
  const auto mine = leftovers::parse_mark(parent);
  ASSERT_TRUE(mine) << parent;
  EXPECT_EQ(mine->pid, ::getpid());
  EXPECT_EQ(mine->host, leftovers::real_world().host());
  EXPECT_EQ(&leftovers::own_mark(), &leftovers::own_mark());
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A child made by fork must not write its parent's mark: the parent may live on.
    const std::string& own = leftovers::own_mark();
    const auto written = ::write(pipe_ends[1], own.data(), own.size());
    ::_exit(written == static_cast<ssize_t>(own.size()) ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  std::string received;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const auto theirs = leftovers::parse_mark(received);
  ASSERT_TRUE(theirs) << received;
  EXPECT_EQ(theirs->pid, child);
  EXPECT_EQ(theirs->host, mine->host);
}

TEST(Leftovers, TheSweepRemovesWhatItReadsOfEndedWritersOnly) {
  TempDir dir;
  testing_support::LeftoversWorld world;
  world.host_part = "0a1b2c3d";
  world.running = {{7, 70}};
  // Names "w<pid>-<start>" stand for temporaries; anything else is the user's.
  const leftovers::EntryReader reader = [](const fs::directory_entry& entry) -> std::optional<Writer> {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("w")) return std::nullopt;
    return leftovers::parse_mark("0a1b2c3d-" + name.substr(1));
  };
  write_file(dir.path() / "w7-70", "running writer");
  write_file(dir.path() / "w7-69", "number used again");
  write_file(dir.path() / "w8-80" / "inside" / "part", "ended writer's folder");
  write_file(dir.path() / "keep.txt", "the user's");
  write_file(dir.path() / "target.txt", "a link's target");
  fs::create_symlink(dir.path() / "target.txt", dir.path() / "w9-90");
  EXPECT_EQ(leftovers::remove_ended(dir.path(), reader, world), 3);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"keep.txt", "target.txt", "w7-70"}));
  EXPECT_EQ(leftovers::remove_ended(dir.path() / "absent", reader, world), 0);
}

}  // namespace
