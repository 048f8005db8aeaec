// The Serato library reaches the toolkit's entry points through one registration.
#include "zadidevi/serato/register.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "zadidevi/serato/edit.hpp"
#include "zadidevi/zadidevi.hpp"

namespace zadidevi {
namespace {

namespace fs = std::filesystem;

// A process list of the test's own, whatever runs on the machine.
class Processes : public SystemFacts {
 public:
  // Takes the whole list up front and never changes it, so every check made through one object
  // sees the same machine.
  explicit Processes(std::vector<ProcessInfo> running) : running_(std::move(running)) {}
  bool available() const override { return true; }
  std::vector<ProcessInfo> processes() const override { return running_; }
  // Ignores the process id: the processes in the list are known by name only and hold no files
  // open.
  std::vector<fs::path> open_files(long) const override { return {}; }
  std::vector<Partition> partitions() const override { return {}; }

 private:
  std::vector<ProcessInfo> running_;
};

TEST(SeratoFormats, ReadWriteAndOpenGoThroughTheEntryPoints) {
  testing_support::TempDir dir;
  // Starting from empty hooks is what makes the next read throw FormatUnavailable. With the
  // formats already registered it would look for a library instead.
  ScopedFormatHooks isolated(FormatHooks{});
  EXPECT_THROW(read(Serato(dir.path())), FormatUnavailable);
  register_serato_formats();

  Library library("test");
  Track track("t1", "/Music/a.mp3");
  track.title = "A";
  library.add_track(track);
  Playlist set;
  set.name = "Set";
  set.track_ids = std::vector<std::string>{"t1"};
  library.playlists.children.push_back(set);

  // Passed by address to write, so it must stay alive for the call. An empty list lets the write
  // go ahead even if Serato runs on the test machine.
  const Processes none({});
  WriteArgs quiet_host;
  quiet_host.facts = &none;
  const WriteResult written = write(library, Serato(dir.path()), {}, std::nullopt, quiet_host);
  // The order counts too: the database comes first, then one crate file named after the playlist.
  EXPECT_EQ(written.files, (std::vector<fs::path>{dir / "_Serato_" / "database V2",
                                                  dir / "_Serato_" / "Subcrates" / "Set.crate"}));
  const Library back = read(Serato(dir.path()));
  ASSERT_EQ(back.tracks.size(), 1u);
  EXPECT_EQ(back.tracks.begin()->second.title, "A");
  EXPECT_EQ(back.playlist_paths(), std::vector<std::string>{"Set"});

  auto editor = open(Serato(dir.path()));
  // open returns the general editor type, so the cast shows that the registration chose the Serato
  // one.
  ASSERT_NE(dynamic_cast<serato::SeratoEditor*>(editor.get()), nullptr);
  EXPECT_EQ(editor->tracks().size(), 1u);
  editor->close();

  // While Serato DJ runs, write neither backs up nor writes anything, and the editor's
  // save, which asks the process list given to open, refuses.
  const auto before = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
  const Processes running({ProcessInfo{1, std::string("Serato DJ Pro")}});
  auto refused = open(Serato(dir.path()), std::nullopt, OpenArgs{&running});
  EXPECT_THROW(refused->save(false), SeratoRunning);
  refused->close();
  WriteArgs args;
  args.facts = &running;
  EXPECT_THROW(write(library, Serato(dir.path()), SeratoOptions{}, std::nullopt, args), SeratoRunning);
  // A backup or a stray temporary file at the top of the folder would raise this count.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), before);
  // The two entries are those of the first write, "database V2" and "Subcrates".
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "_Serato_"), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace zadidevi
