// The rekordbox formats reach the toolkit's entry points through one registration.
#include "zadidevi/rekordbox/register.hpp"

#include <gtest/gtest.h>

#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "zadidevi/rekordbox/edit.hpp"
#include "zadidevi/zadidevi.hpp"

namespace zadidevi {
namespace {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;

// A process list of the test's own, whatever runs on the machine.
class Processes : public SystemFacts {
 public:
  explicit Processes(std::vector<ProcessInfo> running) : running_(std::move(running)) {}
  bool available() const override { return true; }
  std::vector<ProcessInfo> processes() const override { return running_; }
  std::vector<fs::path> open_files(long) const override { return {}; }
  std::vector<Partition> partitions() const override { return {}; }

 private:
  std::vector<ProcessInfo> running_;
};

TEST(RekordboxFormats, ReadWriteAndOpenGoThroughTheEntryPoints) {
  testing_support::TempDir dir;
  // The key is in the environment before the library is generated and stays for the whole test,
  // since each later read and open of the encrypted database needs it.
  testing_support::ScopedEnv key("REKORDBOX_MASTER_DB_KEY", rb::kTestKey);
  FormatHooks only_mixxx;
  only_mixxx.read_mixxx = [](const fs::path&, const MixxxReadOptions&, const Resolver&, const Progress&) {
    return Library("mixxx");
  };
  // With only read_mixxx in place, the read below finds nothing that handles a RekordboxDb and
  // throws FormatUnavailable. That failure shows that the later reads work because of the
  // registration.
  ScopedFormatHooks isolated(only_mixxx);
  EXPECT_THROW(read(RekordboxDb(dir.path())), FormatUnavailable);

  register_rekordbox_formats();
  EXPECT_TRUE(format_hooks().read_mixxx) << "other formats stay registered";

  rb::GenerateOptions options;
  options.cues_per_track = 3;
  const auto generated = rb::generate_library(dir / "rekordbox", options);
  const Library library = read(RekordboxDb(dir / "rekordbox"));
  EXPECT_EQ(library.tracks.size(), generated.track_ids.size());

  const fs::path xml = dir / "out" / "collection.xml";
  // The test never makes the out folder, so the write has to create it as well as the file.
  const WriteResult written = write(library, RekordboxXml(xml));
  EXPECT_EQ(written.files, std::vector<fs::path>{xml});
  const Library back = read(RekordboxXml(xml));
  EXPECT_EQ(back.tracks.size(), library.tracks.size());
  EXPECT_EQ(back.playlists.count(), library.playlists.count());

  auto editor = open(RekordboxDb(dir / "rekordbox"));
  // The cast shows that the general editor pointer has the rekordbox editor behind it. The
  // assertion is fatal because the next lines use the pointer.
  ASSERT_NE(dynamic_cast<rekordbox::edit::RekordboxEditor*>(editor.get()), nullptr);
  EXPECT_EQ(editor->tracks().size(), generated.track_ids.size());
  editor->close();

  // The editor's save asks the process list given to open.
  const Processes running({ProcessInfo{7, std::string("rekordbox")}});
  // OpenArgs carries a pointer to the list, so the list is declared before the editor and outlives
  // it. One process named rekordbox is enough to make save throw.
  auto refused = open(RekordboxDb(dir / "rekordbox"), std::nullopt, OpenArgs{&running});
  EXPECT_THROW(refused->save(false), rekordbox::edit::RekordboxRunning);
  refused->close();
  const Processes none({});
  // The same library with an empty list saves, so the process list alone decides between the two
  // outcomes.
  auto allowed = open(RekordboxDb(dir / "rekordbox"), std::nullopt, OpenArgs{&none});
  EXPECT_NO_THROW(allowed->save(false));
  allowed->close();
}

}  // namespace
}  // namespace zadidevi
