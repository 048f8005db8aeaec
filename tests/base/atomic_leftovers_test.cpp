// What an atomic replacement or a checked copy leaves when its process dies before the
// rename: a hidden sibling whose name carries the writer's mark, removed by the next run
// once that writer has ended, never while it runs.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/copy_save.hpp"
#include "base/fsutil.hpp"
#include "base/leftovers.hpp"
#include "support/leftovers_world.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace fsutil = base::fsutil;
using testing_support::LeftoversWorld;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

constexpr const char* kMark = "0a1b2c3d-4242-777";

TEST(TemporaryNames, ANameCarriesTheFileAndItsWriterAndReadsBack) {
  struct Case {
    std::string name, random, ending, expected;
  };
  const std::vector<Case> cases = {
      {"rangement-fiabilite.json", "e0123456", ".tmp", ".rangement-fiabilite.json.0a1b2c3d-4242-777.e0123456.tmp"},
      {"New - Title 098.mp3", "e012391dc29c", ".mp3", ".New - Title 098.mp3.0a1b2c3d-4242-777.e012391dc29c.mp3"},
      {"a.b.c", "abcdef012345", "", ".a.b.c.0a1b2c3d-4242-777.abcdef012345"},
      {".cache", "00000000", ".tmp", "..cache.0a1b2c3d-4242-777.00000000.tmp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fsutil::temporary_name(c.name, kMark, c.random, c.ending), c.expected);
    const auto read = fsutil::read_temporary_name(c.expected, c.random.size(), c.ending);
    ASSERT_TRUE(read) << c.expected;
    EXPECT_EQ(read->name, c.name);
    EXPECT_EQ(base::leftovers::mark(read->writer), kMark);
  }
}

TEST(TemporaryNames, ALongNameIsCutAtACharacterSoThatTheWholeFits) {
  // 118 two-byte letters: 236 bytes, which with the suffix passes 255.
  std::string name;
  for (int i = 0; i < 118; ++i) name += "é";
  name += ".flac";
  const std::string made = fsutil::temporary_name(name, kMark, "abcdef012345", ".flac");
  EXPECT_LE(made.size(), fsutil::kMaxNameBytes);
  EXPECT_GT(made.size(), fsutil::kMaxNameBytes - 2) << "cut no more than one character";
  const auto read = fsutil::read_temporary_name(made, 12, ".flac");
  ASSERT_TRUE(read);
  EXPECT_TRUE(name.starts_with(read->name));
  EXPECT_EQ(read->name.size() % 2, 0u) << "cut inside a character";
  // A name that fits is kept whole.
  EXPECT_EQ(fsutil::read_temporary_name(fsutil::temporary_name("court.mp3", kMark, "abcdef012345", ".mp3"), 12, ".mp3")
                ->name,
            "court.mp3");
}

TEST(TemporaryNames, EveryByteOfTheNameCountsAndOneCharacterAlwaysStays) {
  // An ASCII name is cut to the byte: the whole is exactly the longest name the system takes.
  const std::string ascii(300, 'a');
  EXPECT_EQ(fsutil::temporary_name(ascii, kMark, "e0123456", ".tmp").size(), fsutil::kMaxNameBytes);
  // With no room at all for the name, its first character stays whole rather than nothing.
  const std::string ending = "." + std::string(250, 'x');
  EXPECT_EQ(fsutil::temporary_name("\xC3\xA9" "a", kMark, "e0123456", ending),
            std::string(".\xC3\xA9.") + kMark + ".e0123456" + ending);
}

TEST(TemporaryNames, OtherNamesAreNoTemporaries) {
  const std::vector<std::string> names = {
      "rangement-fiabilite.json",
      ".rangement-fiabilite.json.e0123456.tmp",                  // an older writer's, without a mark
      ".rangement-fiabilite.json.0a1b2c3d-4242-777.e012345.tmp",   // seven digits
      ".rangement-fiabilite.json.0a1b2c3d-4242-777.E0123456.tmp",  // capitals
      ".rangement-fiabilite.json.0a1b2c3d-4242-777.e0123456.json",
      "rangement-fiabilite.json.0a1b2c3d-4242-777.e0123456.tmp",   // not hidden
      "..0a1b2c3d-4242-777.e0123456.tmp",                          // no file name
      ".x.0a1b2c3d-4242.e0123456.tmp",                             // no start in the mark
      ".x.0a1b2c3d-4242-777-e0123456.tmp",
  };
  for (const std::string& name : names) EXPECT_EQ(fsutil::read_temporary_name(name, 8, ".tmp"), std::nullopt) << name;
}

// File operations whose flush before the rename ends the process, as a kill at that
// instant would.
struct DieBeforeRename : fsutil::FileOps {
  void sync_file(const fs::path&) override { ::_exit(9); }
};

// Runs `work` in a child process that dies inside it; returns the child's number.
pid_t killed_child(const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    work();
    ::_exit(0);  // not reached: the work dies first
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
  return child;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicLeftovers, AWriterKilledBeforeItsRenameLeavesATemporaryTheNextStartRemoves) {
  TempDir data;
  const fs::path file = data.path() / "rangement-fiabilite.json";
  write_file(file, "{\"ancienne\": true}");
  const pid_t child = killed_child([&] {
    DieBeforeRename dying;
    fsutil::write_atomically(file, "{\"nouvelle\": true}", {}, dying);
  });
  // The old content is whole, and the temporary names the dead writer.
  EXPECT_EQ(read_file(file), "{\"ancienne\": true}");
  std::vector<std::string> left = names_in(data.path());
  ASSERT_EQ(left.size(), 2u) << testing::PrintToString(left);
  const auto temporary = fsutil::read_temporary_name(left[0], fsutil::kAtomicRandomDigits, fsutil::kAtomicEnding);
  ASSERT_TRUE(temporary) << left[0];
  EXPECT_EQ(temporary->name, "rangement-fiabilite.json");
  EXPECT_EQ(temporary->writer.pid, child);
  EXPECT_EQ(read_file(data.path() / left[0]), "{\"nouvelle\": true}");

  LeftoversWorld world;
  world.run(base::leftovers::own_mark());
  // While the writer's number and start still name a running process, it stays.
  world.running[child] = temporary->writer.start;
  EXPECT_EQ(fsutil::remove_stale_temporaries(data.path(), world), 0);
  EXPECT_EQ(names_in(data.path()).size(), 2u);
  world.running.erase(child);
  EXPECT_EQ(fsutil::remove_stale_temporaries(data.path(), world), 1);
  EXPECT_EQ(names_in(data.path()), (std::vector<std::string>{"rangement-fiabilite.json"}));
  EXPECT_EQ(read_file(file), "{\"ancienne\": true}");
}

TEST(AtomicLeftovers, TheSweepGoesThroughTheWholeDataFolderButSparesWhatIsNotAnEndedWritersTemporary) {
  TempDir data;
  LeftoversWorld world;
  world.running = {{4242, 777}};
  const std::string host = world.host_part;
  const auto temporary = [&](const std::string& name, const std::string& mark) {
    return fsutil::temporary_name(name, mark, "e0123456", ".tmp");
  };
  const std::string ended = host + "-31337-5";
  const std::string running = host + "-4242-777";
  const std::string elsewhere = std::string(host == "ffffffff" ? "eeeeeeee" : "ffffffff") + "-31337-5";
  const std::vector<fs::path> removed = {
      data.path() / temporary("wishlist.json", ended),
      data.path() / "rekordbox-backups" / "20260101-120000" / temporary("releve.json", ended),
      data.path() / "catalogue_fichiers" / "a" / "b" / temporary("brouillon.json", ended),
  };
  const std::vector<fs::path> kept = {
      data.path() / temporary("energie-mirabel.json", running),   // the energy tool still writing
      data.path() / temporary("wishlist.json", elsewhere),        // another machine on a share
      data.path() / ".wishlist.json.e0123456.tmp",                 // an older writer: unknown
      data.path() / "notes.tmp",
      data.path() / "wishlist.json",
  };
  for (const auto& p : removed) write_file(p, "x");
  for (const auto& p : kept) write_file(p, "x");
  // A folder of the temporary's form is no temporary file, and a link is not followed.
  fs::create_directories(data.path() / temporary("dossier", ended));
  TempDir outside;
  write_file(outside.path() / temporary("ailleurs.json", ended), "x");
  fs::create_directory_symlink(outside.path(), data.path() / "lien");

  EXPECT_EQ(fsutil::remove_stale_temporaries(data.path(), world), static_cast<int>(removed.size()));
  for (const auto& p : removed) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_directory(data.path() / temporary("dossier", ended)));
  EXPECT_TRUE(fs::exists(outside.path() / temporary("ailleurs.json", ended)));
  EXPECT_EQ(fsutil::remove_stale_temporaries(data.path() / "absent", world), 0);
}

TEST(CopyLeftovers, ASaveKilledWithItsCopyMadeLeavesACopyThatGoesOnceItsWriterEnded) {
  TempDir music;
  // The second name is too long for the copy's suffix: its copy's name is cut.
  std::string long_name;
  for (int i = 0; i < 115; ++i) long_name += "é";
  for (const std::string& name : {std::string("New - Title 098.mp3"), long_name + ".mp3"}) {
    const fs::path file = music.path() / name;
    write_file(file, "audio d'origine");
    const pid_t child = killed_child([&] {
      fsutil::save_through_copy(file, [](const fs::path& copy) {
        write_file(copy, "audio modifié");
        ::_exit(9);
      });
    });
    EXPECT_EQ(read_file(file), "audio d'origine");
    const std::vector<std::string> left = names_in(music.path());
    ASSERT_EQ(left.size(), 2u) << testing::PrintToString(left);
    const std::string copy = left[0].starts_with(".") ? left[0] : left[1];
    const auto read = fsutil::read_temporary_name(copy, fsutil::kCopyRandomDigits, ".mp3");
    ASSERT_TRUE(read) << copy;
    EXPECT_EQ(read->writer.pid, child);

    LeftoversWorld world;
    world.running[child] = read->writer.start;
    EXPECT_EQ(fsutil::remove_stale_copies({file}, world), 0) << "its writer runs";
    world.running.clear();
    // The dead writer's copy of another file is not this file's: it stays.
    const fs::path other =
        music.path() / fsutil::temporary_name("Other.mp3", base::leftovers::mark(read->writer), "abcdef012345", ".mp3");
    write_file(other, "x");
    EXPECT_EQ(fsutil::remove_stale_copies({file, music.path() / "Gone.mp3"}, world), 1);
    EXPECT_EQ(names_in(music.path()), (std::vector<std::string>{other.filename().string(), name}));
    fs::remove(other);
    fs::remove(file);
  }
}

TEST(CopyLeftovers, ACutCopyIsToldFromTheCopyOfAnotherFile) {
  TempDir music;
  LeftoversWorld world;
  world.host_part = "0a1b2c3d";
  const std::string dead = "0a1b2c3d-31337-5";  // 16 bytes: a copy's name is its file's + 35
  const auto copy_name = [&](const std::string& name) {
    return fsutil::temporary_name(name, dead, "abcdef012345", ".mp3");
  };
  // A name whose cut falls before a four-byte character: its copy's name is 252 bytes.
  const std::string cut_before_emoji = std::string(217, 'c') + "\xF0\x9F\x98\x80" + std::string(40, 'c') + ".mp3";
  ASSERT_EQ(copy_name(cut_before_emoji).size(), 252u);
  // A shorter file whose name begins the journaled one: its copy is 251 bytes, not cut.
  const std::string shorter = std::string(212, 'a') + ".mp3";
  const std::string journaled = shorter + std::string(40, 'b') + ".mp3";
  ASSERT_EQ(copy_name(shorter).size(), 251u);
  for (const std::string& name : {cut_before_emoji, shorter}) write_file(music.path() / copy_name(name), "x");
  // A folder of a copy's form is no copy.
  fs::create_directories(music.path() / copy_name(journaled) / "dedans");
  EXPECT_EQ(fsutil::remove_stale_copies({music.path() / cut_before_emoji, music.path() / journaled}, world), 1);
  EXPECT_FALSE(fs::exists(music.path() / copy_name(cut_before_emoji)));
  EXPECT_TRUE(fs::exists(music.path() / copy_name(shorter))) << "another file's copy";
  EXPECT_TRUE(fs::is_directory(music.path() / copy_name(journaled)));
}

}  // namespace
