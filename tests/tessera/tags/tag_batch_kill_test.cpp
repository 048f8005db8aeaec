// A tag batch killed while it saves a file: the journal names the file, so the next start
// or the undo removes the hidden full-size copy the save left in the user's folder, once
// the process that made it has ended, and never a copy of a save that still runs.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/copy_save.hpp"
#include "base/fsutil.hpp"
#include "support/leftovers_world.hpp"
#include "tagfiles_fixture.hpp"
#include "tessera/tags/tagfiles.hpp"

namespace {

namespace fs = std::filesystem;
namespace tagfiles = tessera::tagfiles;
using tagfiles_fixture::fields;
using testing_support::LeftoversWorld;

// Saves die once the audio copy is complete, before it replaces the file: the journal's
// own writes go on.
struct DieBeforeAudioRename : base::fsutil::FileOps {
  void sync_file(const fs::path& path) override {
    if (path.extension() == ".mp3") ::_exit(9);
    base::fsutil::FileOps::sync_file(path);
  }
};

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class TagBatchKill : public tagfiles_fixture::AudioTest<> {
 protected:
  void SetUp() override {
    AudioTest::SetUp();
    if (IsSkipped()) return;
    music_ = fs::canonical(dir_.path()) / "Musique";
    journal_ = fs::canonical(dir_.path()) / "donnees" / std::string(tagfiles::JOURNAL_NAME);
    original_ = tagfiles_fixture::fresh_audio(music_, "old title", ".mp3");
    tagfiles::write_fields(original_, fields({{"artist", "old"}, {"title", "old title"}}));
  }

  // Runs the batch in a child that dies inside the save of its only file; returns the
  // child's number.
  pid_t killed_batch() {
    const pid_t child = ::fork();
    if (child == 0) {
      DieBeforeAudioRename dying;
      base::fsutil::ScopedSaveOps ops(dying);
      tagfiles::apply_changes(tagfiles::Scope::of_folder(music_), {{original_.string(), "New", "Title 098", {}, ""}},
                              journal_);
      ::_exit(0);  // not reached
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
    return child;
  }

  fs::path music_;
  fs::path journal_;
  fs::path original_;
};

TEST_F(TagBatchKill, TheStartOrTheUndoRemovesTheCopyOfTheFileBeingSaved) {
  enum class Next { kStart, kUndo };
  for (const Next next : {Next::kStart, Next::kUndo}) {
    SCOPED_TRACE(next == Next::kStart ? "start" : "undo");
    if (next == Next::kUndo) {
      fs::remove_all(music_);
      fs::remove(journal_);
      original_ = tagfiles_fixture::fresh_audio(music_, "old title", ".mp3");
      tagfiles::write_fields(original_, fields({{"artist", "old"}, {"title", "old title"}}));
    }
    const pid_t child = killed_batch();
    const fs::path renamed = music_ / "New - Title 098.mp3";
    // The file was renamed, its tags not yet replaced; its full copy lies hidden beside it.
    std::vector<std::string> left = names_in(music_);
    ASSERT_EQ(left.size(), 2u) << testing::PrintToString(left);
    EXPECT_EQ(left[1], renamed.filename().string());
    const auto copy = base::fsutil::read_temporary_name(left[0], base::fsutil::kCopyRandomDigits, ".mp3");
    ASSERT_TRUE(copy) << left[0];
    EXPECT_EQ(copy->name, "New - Title 098.mp3");
    EXPECT_EQ(copy->writer.pid, child);
    EXPECT_EQ(fs::file_size(music_ / left[0]), fs::file_size(renamed)) << "a full-size copy";
    const auto batches = nlohmann::json::parse(base::fsutil::read_file(journal_));
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0][0]["new_path"], renamed.string());

    LeftoversWorld world;
    world.run(base::leftovers::own_mark());
    world.running[child] = copy->writer.start;  // a save that still runs keeps its copy
    EXPECT_EQ(tagfiles::remove_stale_copies(journal_, world), 0);
    EXPECT_EQ(names_in(music_).size(), 2u);
    world.running.erase(child);

    if (next == Next::kStart) {
      EXPECT_EQ(tagfiles::remove_stale_copies(journal_, world), 1);
      EXPECT_EQ(names_in(music_), (std::vector<std::string>{renamed.filename().string()}));
      EXPECT_EQ(nlohmann::json::parse(base::fsutil::read_file(journal_)), batches) << "the journal is left for the undo";
    } else {
      EXPECT_EQ(tagfiles::undo_last(journal_, world), 1);
      EXPECT_EQ(names_in(music_), (std::vector<std::string>{"old title.mp3"}));
      EXPECT_EQ(tagfiles::read_fields(original_).at("title"), "old title");
      EXPECT_FALSE(fs::exists(journal_));
    }
  }
}

TEST_F(TagBatchKill, AnAbsentOrUnreadableJournalRemovesNothing) {
  LeftoversWorld world;
  EXPECT_EQ(tagfiles::remove_stale_copies(journal_, world), 0);
  testing_support::write_file(journal_, "[]");
  EXPECT_EQ(tagfiles::remove_stale_copies(journal_, world), 0);
  testing_support::write_file(journal_, "{pas du JSON");
  EXPECT_EQ(tagfiles::remove_stale_copies(journal_, world), 0);
  EXPECT_EQ(base::fsutil::read_file(journal_), "{pas du JSON");
}

}  // namespace
