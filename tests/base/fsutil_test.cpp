/*
 * Checks the file helpers on real temporary folders: replacing a file whole, setting a damaged one
 * aside, reading, comparing paths, digesting and scratch folders. Several write tests hand a
 * RecordingOps to write_atomically(), which notes each step, then either does it through FileOps
 * or throws at the one chosen. The folder is then read back through listing(), so a stray file
 * fails a test just as wrong bytes do.
 */
#include "base/fsutil.hpp"
#include "base/leftovers.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_dir.hpp"
#include "base/regex.hpp"

namespace base::fsutil {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The names a folder holds, so that a stray temporary file shows up in a comparison.
std::set<std::string> listing(const fs::path& dir) {
  // A sorted set makes the comparison independent of the order in which the folder gives its
  // entries, which is unspecified.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// The steps that can be made to fail all come before the target is replaced, which is why the
// tests can demand the old bytes after each of them.
enum class Step { kNone, kWrite, kSyncFile, kRename };

// Real operations that record their order and can fail at one step, as a full disk or
// a failing device would.
class RecordingOps : public FileOps {
 public:
  // Without an argument nothing fails, and the object only records.
  explicit RecordingOps(Step failing = Step::kNone) : failing_(failing) {}

  void write_new(const fs::path& path, std::string_view data) override {
    calls.push_back("write_new " + path.string());
    // Kept before any failure: write_atomically() chooses the temporary name, so a test can learn
    // it only from here, even when the write throws.
    temp = path;
    // For "new bytes, never seen", 21 bytes, the first 10 reach the disk ("new bytes,"), so there
    // is a real partial file to clean up.
    if (failing_ == Step::kWrite) {
      // A write cut short: half of the bytes reach the temporary file.
      FileOps::write_new(path, data.substr(0, data.size() / 2));
      throw std::system_error(ENOSPC, std::generic_category(), "cannot write " + path.string());
    }
    FileOps::write_new(path, data);
  }
  void sync_file(const fs::path& path) override {
    calls.push_back("sync_file " + path.string());
    // The call is already recorded but the real flush is not done: `calls` lists the steps tried,
    // not those that succeeded.
    if (failing_ == Step::kSyncFile) throw std::system_error(EIO, std::generic_category(), "cannot flush");
    FileOps::sync_file(path);
  }
  void sync_dir(const fs::path& dir) override {
    calls.push_back("sync_dir " + dir.string());
    FileOps::sync_dir(dir);
  }
  void rename(const fs::path& from, const fs::path& to) override {
    calls.push_back("rename " + from.string() + " -> " + to.string());
    // Thrown before the real rename, so the target still has its old bytes and the complete
    // temporary file is still there.
    if (failing_ == Step::kRename) throw std::system_error(EXDEV, std::generic_category(), "cannot rename");
    FileOps::rename(from, to);
  }
  // Recorded like the others, which lets a test check that cleaning up was the last thing done.
  // Being noexcept, it cannot replace the error that led to the removal.
  void remove(const fs::path& path) noexcept override {
    calls.push_back("remove " + path.string());
    FileOps::remove(path);
  }

  std::vector<std::string> calls;
  fs::path temp;  // the temporary sibling handed to write_new

 private:
  Step failing_;
};

TEST(WriteAtomically, ReplacesTheContentAndLeavesNothingElse) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file yet
    std::string data;
  };
  // The binary content starts with a NUL, so its length of 5 is given: without it the string would
  // be empty and the case would repeat the one before.
  const std::vector<Case> cases = {
      {"new file", nullptr, "hello"},
      {"longer content", "old", "a longer content than before"},
      {"shorter content", "a long old content", "new"},
      {"empty content", "old", ""},
      {"binary content", "old", std::string("\0\xff\x01\n\r", 5)},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that the listing shows only what this one write left.
    TempDir dir;
    const auto target = dir / "settings.json";
    if (c.before) write_file(target, c.before);
    write_atomically(target, c.data);
    EXPECT_EQ(read_file(target), c.data) << c.name;
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{"settings.json"}) << c.name;
  }
}

TEST(WriteAtomically, CreatesMissingParentFolders) {
  TempDir dir;
  const auto target = dir / "a/b/c/file.txt";
  write_atomically(target, "deep");
  EXPECT_EQ(read_file(target), "deep");
  EXPECT_EQ(listing(target.parent_path()), std::set<std::string>{"file.txt"});
}

TEST(WriteAtomically, WithoutParentCreationAMissingFolderFails) {
  TempDir dir;
  AtomicOptions options;
  options.create_parents = false;
  EXPECT_THROW(write_atomically(dir / "missing/file.txt", "x", options), std::system_error);
  // The failure must not leave the folder half prepared either: nothing is created on the way to
  // the error.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(WriteAtomically, AFailingStepKeepsTheOldBytesAndRemovesTheTemporaryFile) {
  struct Case {
    const char* name;
    Step failing;
  };
  const std::vector<Case> cases = {
      {"write cut short", Step::kWrite},
      {"file flush fails", Step::kSyncFile},
      {"rename fails", Step::kRename},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto target = dir / "master.json";
    write_file(target, "old bytes");
    RecordingOps ops(c.failing);
    // The empty braces give the default options, under which a failure removes the temporary file.
    // The next test turns that off.
    EXPECT_THROW(write_atomically(target, "new bytes, never seen", {}, ops), std::system_error) << c.name;
    EXPECT_EQ(read_file(target), "old bytes") << c.name;
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{"master.json"}) << c.name;
    // back() on an empty vector is undefined, so the test stops here if no step was recorded.
    ASSERT_FALSE(ops.calls.empty()) << c.name;
    // The removal must name the same file that was handed to write_new, and nothing may follow it.
    EXPECT_EQ(ops.calls.back(), "remove " + ops.temp.string()) << c.name;
  }
}

TEST(WriteAtomically, KeepingTheTemporaryFileOnFailureLeavesItBesideTheTarget) {
  TempDir dir;
  const auto target = dir / "master.json";
  write_file(target, "old bytes");
  // Failing at the rename leaves the temporary file complete, so its whole content can be compared
  // below.
  RecordingOps ops(Step::kRename);
  AtomicOptions options;
  options.remove_temp_on_failure = false;
  EXPECT_THROW(write_atomically(target, "new bytes", options, ops), std::system_error);

  EXPECT_EQ(read_file(target), "old bytes");
  const auto names = listing(dir.path());
  // Exactly the target and one temporary file. The loop below skips the target and checks the
  // other name.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names.count("master.json"), 1u);
  // Hidden, named after the target and after this process, whose next run may remove it.
  const base::Regex temp_name(R"(\.master\.json\.[0-9a-f]{8}-[1-9][0-9]*-[0-9]+\.[0-9a-f]{8}\.tmp)");
  for (const auto& name : names) {
    if (name == "master.json") continue;
    EXPECT_TRUE(temp_name.fullmatch(name)) << name;
    // The pattern alone would accept the mark of another process, so this process's own mark is
    // looked for between its two dots.
    EXPECT_NE(name.find("." + base::leftovers::own_mark() + "."), std::string::npos) << name;
    EXPECT_EQ(read_file(dir / name), "new bytes");
  }
}

TEST(WriteAtomically, FlushesTheFileBeforeTheRenameAndTheFolderAfter) {
  struct Case {
    bool durable;
    std::vector<std::string> steps;  // "TMP", "TARGET" and "DIR" stand for the paths
  };
  // Flushing the file first means the new name never points to content that is not on the disk
  // yet, and flushing the folder afterwards makes the rename itself last through a power cut.
  // Without `durable` both flushes are left out, and only the write and the rename remain.
  const std::vector<Case> cases = {
      {true, {"write_new TMP", "sync_file TMP", "rename TMP -> TARGET", "sync_dir DIR"}},
      {false, {"write_new TMP", "rename TMP -> TARGET"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto target = dir / "sub/file.bin";
    RecordingOps ops;
    AtomicOptions options;
    options.durable = c.durable;
    write_atomically(target, "content", options, ops);

    EXPECT_EQ(ops.temp.parent_path(), target.parent_path()) << "the temporary file must be a sibling";
    // Built after the write, since the temporary name is not known before it.
    std::vector<std::string> expected;
    for (auto step : c.steps) {
      // Each token occurs at most once in a step, so one replacement per token is enough: "rename
      // TMP -> TARGET" takes two passes, one for each path.
      for (const auto& [token, path] : {std::pair<std::string, fs::path>{"TMP", ops.temp},
                                        {"TARGET", target},
                                        {"DIR", target.parent_path()}}) {
        if (auto at = step.find(token); at != std::string::npos) step.replace(at, token.size(), path.string());
      }
      expected.push_back(step);
    }
    // The whole list is compared, order included, so an extra call, such as a flush when not
    // durable or a removal after success, fails too.
    EXPECT_EQ(ops.calls, expected) << "durable=" << c.durable;
    EXPECT_EQ(read_file(target), "content");
  }
}

TEST(SetAside, KeepsEveryDamagedCopyEvenWithinOneSecond) {
  TempDir dir;
  // No file to set aside is not an error: the result is simply empty.
  EXPECT_EQ(set_aside(dir / "s.json"), std::nullopt);

  // Three damaged versions in quick succession: each lands under its own name, none lost.
  std::vector<fs::path> asides;
  // Each round needs the file to be really moved away: the next write then makes a new s.json
  // instead of touching the copy set aside.
  for (const std::string content : {"{un", "{deux", "{trois"}) {
    write_file(dir / "s.json", content);
    const auto aside = set_aside(dir / "s.json");
    ASSERT_TRUE(aside.has_value());
    asides.push_back(*aside);
  }
  EXPECT_FALSE(fs::exists(dir / "s.json"));
  EXPECT_EQ(read_file(asides[0]), "{un");
  EXPECT_EQ(read_file(asides[1]), "{deux");
  EXPECT_EQ(read_file(asides[2]), "{trois");
  // Three names for three versions: had two shared a name, one content would have been lost and
  // the count would be lower.
  EXPECT_EQ(listing(dir.path()).size(), 3U);
  // The suffix is a count of seconds, followed by a number only when that name is taken.
  EXPECT_TRUE(base::Regex(R"(^s\.json\.abime-\d+(-\d+)?$)").contains(asides[0].filename().string()));

  // A name already taken in this second (decoys for the next seconds too, so that the
  // clock moving on changes nothing) gives the next number, and the decoy stays whole.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Covers now, now + 1 and now + 2, so the plain name is still taken if the clock ticks up to
  // twice before set_aside() runs.
  for (long long s = now; s < now + 3; ++s) write_file(dir / ("d.json.abime-" + std::to_string(s)), "leurre");
  write_file(dir / "d.json", "{quatre");
  const auto numbered = set_aside(dir / "d.json");
  ASSERT_TRUE(numbered.has_value());
  // Numbering starts at 2, the plain name counting as the first: with d.json.abime-1700000000
  // taken, the file becomes d.json.abime-1700000000-2.
  EXPECT_TRUE(base::Regex(R"(^d\.json\.abime-\d+-2$)").contains(numbered->filename().string()))
      << numbered->filename();
  EXPECT_EQ(read_file(*numbered), "{quatre");
  for (long long s = now; s < now + 3; ++s) EXPECT_EQ(read_file(dir / ("d.json.abime-" + std::to_string(s))), "leurre");

  write_file(dir / "w.json", "x");
  // The second argument takes the place of the default word "abime" in the name.
  const auto other = set_aside(dir / "w.json", "illisible");
  ASSERT_TRUE(other.has_value());
  // rfind with position 0 can match only at the start, so a result of 0 means the name begins with
  // this text.
  EXPECT_EQ(other->filename().string().rfind("w.json.illisible-", 0), 0U);
}

TEST(ReadFile, ReadsEveryByteExactly) {
  // Lengths are given wherever a NUL occurs: "a\0b\0\0c" is 6 bytes, of which a plain literal
  // would keep only the a. The end of the long content also holds a NUL, to show that nothing is
  // cut after the first block.
  const std::vector<std::string> contents = {
      "",
      "plain text\n",
      std::string("a\0b\0\0c", 6),
      std::string("\xff\xfe\x00\x80\r\n", 6),
      std::string(200'000, 'x') + std::string("\0end", 4),  // longer than one read
  };
  for (const auto& content : contents) {
    TempDir dir;
    write_file(dir / "f.bin", content);
    // The full name is needed: the using-declaration above makes a plain read_file mean the test
    // helper, which would then be checked against itself.
    EXPECT_EQ(base::fsutil::read_file(dir / "f.bin"), content) << content.size() << " bytes";
  }
}

TEST(ReadFile, ThrowsForAMissingFileAndForAFolder) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  // On Linux a folder can be opened for reading and fails only when it is read, so the second path
  // exercises a later error than the missing file does.
  for (const auto& path : {dir / "missing.txt", dir / "folder"}) {
    try {
      base::fsutil::read_file(path);
      ADD_FAILURE() << "no error for " << path;
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
  }
}

TEST(IsWithin, ResolvesLinksAndClimbingBeforeComparing) {
  TempDir dir;
  // The short name is deliberate: "b" is a prefix of its sibling "bc", so comparing the paths as
  // text would wrongly put bc inside the root.
  const auto root = dir / "b";
  fs::create_directories(root / "sub");
  fs::create_directories(dir / "bc");
  fs::create_directories(dir / "outside");
  write_file(root / "sub/file.txt", "x");
  // One link leads out of the root and one stays within it, so neither refusing every link nor
  // ignoring where links lead passes the cases.
  fs::create_directory_symlink(dir / "outside", root / "escape");
  fs::create_directory_symlink(root / "sub", root / "inner_link");

  struct Case {
    const char* name;
    fs::path child;
    bool inside;
  };
  // The answer depends on where a path ends up, not on how it is written: sub/../../outside climbs
  // from b/sub to the folder above b and is out, while sub/../sub/file.txt comes back in. The end
  // of a path need not exist, so a file can be judged before it is created.
  const std::vector<Case> cases = {
      {"child inside", root / "sub/file.txt", true},
      {"the root itself", root, true},
      {"sibling with a common prefix", dir / "bc", false},
      {"sibling file with a common prefix", dir / "bc/file.txt", false},
      {"climbing out with ..", root / "sub/../../outside", false},
      {"climbing within the root", root / "sub/../sub/file.txt", true},
      {"link inside pointing outside", root / "escape", false},
      {"path through a link pointing outside", root / "escape/file.txt", false},
      {"link inside pointing inside", root / "inner_link/file.txt", true},
      {"missing file inside", root / "sub/not-yet.txt", true},
      {"missing folders inside", root / "new/deeper/file.txt", true},
      {"the parent of the root", dir.path(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_within(root, c.child), c.inside) << c.name;
}

TEST(IsWithin, TheRootMayEndWithASeparatorOrBeALink) {
  TempDir dir;
  fs::create_directories(dir / "real/sub");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  struct Case {
    const char* name;
    fs::path root;
    fs::path child;
    bool inside;
  };
  // std::filesystem gives a path ending in a separator an empty last element, which a comparison
  // element by element would find missing in the child. Links are resolved on both sides, so
  // either the root or the child may be written through the alias.
  const std::vector<Case> cases = {
      {"trailing separator", dir.path() / "real/", dir / "real/sub", true},
      {"trailing separator, root itself", dir.path() / "real/", dir / "real", true},
      {"root through a link", dir / "alias", dir / "real/sub", true},
      {"child through a link", dir / "real", dir / "alias/sub", true},
      {"link beside the root", dir / "real/sub", dir / "alias", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_within(c.root, c.child), c.inside) << c.name;
}

TEST(RealPath, ResolvesLinksKeepsMissingPartsAndNeverThrows) {
  TempDir dir;
  fs::create_directories(dir / "real" / "sub");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // Two links that point at each other can never be resolved, which makes
  // std::filesystem::canonical fail.
  fs::create_symlink(dir / "loop-b", dir / "loop-a");
  fs::create_symlink(dir / "loop-a", dir / "loop-b");
  // The temporary folder may itself be reached through a link, so the expected paths start from
  // its resolved form.
  const fs::path base = fs::canonical(dir.path());
  struct Case {
    fs::path given;
    fs::path expected;
  };
  // Links are followed as far as the path exists and the missing rest is added unchanged:
  // link/missing/x.mp3 becomes real/missing/x.mp3. For the loop the expected result is the given
  // path, only normalised as text, and so it starts from `dir` and not from `base`.
  const std::vector<Case> cases = {
      {dir / "link" / "sub", base / "real" / "sub"},
      {dir / "link" / "missing" / "x.mp3", base / "real" / "missing" / "x.mp3"},
      {dir / "real" / "." / "sub" / ".." / "sub", base / "real" / "sub"},
      {dir / "loop-a" / "x.mp3", (dir / "loop-a" / "x.mp3").lexically_normal()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.string());
    // The local variable `base` does not hide the namespace here, because a name before :: is
    // looked up among namespaces and types only.
    EXPECT_EQ(base::fsutil::real_path(c.given), c.expected);
  }
  // A relative path is taken against the current folder.
  EXPECT_EQ(base::fsutil::real_path("x/y.mp3"), fs::current_path() / "x" / "y.mp3");
}

}  // namespace
}  // namespace base::fsutil

namespace {

TEST(Sha256File, DigestsTheWholeFileAndRefusesWhatCannotBeRead) {
  testing_support::TempDir dir;
  struct Case {
    std::string content;
    std::string digest;
  };
  // An empty file has a digest like any other and is not an error. The last content is 3 << 20, or
  // 3,145,728 bytes.
  const std::vector<Case> cases{
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Longer than one read block: the digest must cover every block.
      {std::string(3 << 20, 'a'), "6f850bc94ae6f7de14297c01616c36d712d22864497b28a63b81d776b035e656"},
  };
  for (const auto& c : cases) {
    testing_support::write_file(dir / "f", c.content);
    EXPECT_EQ(base::fsutil::sha256_file(dir / "f"), c.digest) << c.content.size();
  }
  // A file that cannot be read must throw: returning the digest of no bytes would make it look
  // like an empty file.
  EXPECT_THROW(base::fsutil::sha256_file(dir / "missing"), std::system_error);
  EXPECT_THROW(base::fsutil::sha256_file(dir.path()), std::system_error);
}

TEST(ScratchDir, IsPrivateAndGoesAwayWithItsContent) {
  // Declared outside the block, because the path is needed after the ScratchDir has been
  // destroyed.
  std::filesystem::path kept;
  {
    base::fsutil::ScratchDir scratch("tessera-essai-");
    kept = scratch.path();
    EXPECT_EQ(kept.filename().string().rfind("tessera-essai-", 0), 0u);
    // The mask leaves out the set-user, set-group and sticky bits, so only the nine access bits
    // are compared: read, write and search for the owner, nothing for anyone else.
    EXPECT_EQ(std::filesystem::status(kept).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // A file inside a subfolder, so that removing the scratch folder has to go through its whole
    // content: a plain rmdir fails on a folder that is not empty.
    testing_support::write_file(kept / "a" / "b.txt", "x");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
