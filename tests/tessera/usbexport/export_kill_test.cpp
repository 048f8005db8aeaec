// An export killed in its middle leaves its staging folder on the stick; the next export
// removes it before it counts the free space, and publishes a whole stick.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "support/temp_dir.hpp"
#include "tessera/usbexport/stick.hpp"
#include "tessera/usbexport/usb_writer.hpp"
#include "zadidevi/rekordbox/onelibrary.hpp"
#include "zadidevi/rekordbox/register.hpp"
#include "zadidevi/rekordbox/usb.hpp"

// Handed to posix_spawn so that the child runs with the settings this test has put in its own
// environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace usbexport = tessera::usbexport;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Hidden names are included, so the exact comparisons below also catch a staging folder.
std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// One pass builds both the tracks and the playlist's keys, so they always agree: 4 tracks give ids
// 1 to 4, the files 1.mp3 to 4.mp3 and Entries="4".
std::string collection_xml(const fs::path& music, int tracks) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DJ_PLAYLISTS Version=\"1.0.0\">\n<COLLECTION>\n";
  std::string entries;
  for (int i = 1; i <= tracks; ++i) {
    const std::string id = std::to_string(i);
    xml += "<TRACK TrackID=\"" + id + "\" Name=\"Titre " + id + "\" Artist=\"Artiste\" Kind=\"MP3 File\" Location=\"" +
           "file://localhost" + (music / (id + ".mp3")).string() + "\"/>\n";
    entries += "<TRACK Key=\"" + id + "\"/>";
  }
  xml += "</COLLECTION>\n<PLAYLISTS><NODE Type=\"0\" Name=\"ROOT\" Count=\"1\"><NODE Name=\"Tout\" Type=\"1\" "
         "KeyType=\"0\" Entries=\"" + std::to_string(tracks) + "\">" + entries + "</NODE></NODE></PLAYLISTS>\n"
         "</DJ_PLAYLISTS>\n";
  return xml;
}

TEST(UsbExportKill, AKilledExportLeavesAStageThatTheNextExportRemovesFirst) {
  TempDir dir;
  // Both settings must be in place before the spawn, since the child takes its copy of the
  // environment then.
  ScopedEnv key(std::string(zadidevi::rekordbox::onelibrary::kKeySetting), "stick key of the kill test");
  ScopedEnv on(std::string(zadidevi::rekordbox::usb::kOneLibrarySetting), "on");
  zadidevi::register_rekordbox_formats();
  const fs::path music = dir / "music";
  const fs::path stick = dir / "stick";
  const fs::path xml = dir / "collection.xml";
  const fs::path marker = dir / "stopped";
  for (int i = 1; i <= 4; ++i) write_file(music / (std::to_string(i) + ".mp3"), "audio " + std::to_string(i));
  write_file(xml, collection_xml(music, 4));
  // Creates the stick together with a folder of the DJ's own, which must survive both exports.
  fs::create_directories(stick / "Mes sons");

  // Without a fourth argument the child pauses in its staging step instead of killing itself. argv
  // points into these strings, so args must not change before the spawn.
  std::vector<std::string> args{TESSERA_EXPORT_CHILD, xml.string(), stick.string(), marker.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, TESSERA_EXPORT_CHILD, nullptr, nullptr, argv.data(), environ), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  bool exited = false;
  // Ends on the marker, on the child's early exit or after 120 seconds, so a stuck child cannot
  // hang the test.
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    // WNOHANG returns 0 while the child runs. Once it returns the pid, the child is reaped and
    // must not be killed or waited for again, hence `exited`.
    if (::waitpid(child, &status, WNOHANG) == child) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!exited) {
    ::kill(child, SIGKILL);
    // The blocking wait reaps the child, so its process is gone before the next export meets the
    // folder that carries its pid.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  // The child renames the marker into place once written, so an existing marker holds the full
  // path.
  ASSERT_TRUE(fs::exists(marker)) << "the child did not reach the middle of its export";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // What the killed export left: its staging folder, holding the audio, named after it.
  const fs::path stage = testing_support::read_file(marker);
  EXPECT_EQ(stage.parent_path(), stick);
  EXPECT_TRUE(stage.filename().string().starts_with(".quillmarsh-" + std::to_string(child) + "-"));
  EXPECT_TRUE(fs::is_directory(stage / "Contents"));
  // Without this database the stop came before the library was written.
  EXPECT_FALSE(fs::exists(stage / "PIONEER" / "rekordbox" / "export.pdb"));
  EXPECT_EQ(listing(stick), (std::set<std::string>{"Mes sons", stage.filename().string()}));

  auto world = usbexport::real_world();
  world.write_stick = [](const zadidevi::Library& lib, const fs::path& target, zadidevi::RekordboxUsbOptions options) {
    options.waveforms = false;
    return zadidevi::write(lib, zadidevi::RekordboxUsb(target), options);
  };
  std::set<std::string> seen_at_space_check;
  // Records the stick's entries at the moment the export asks for space, then answers with the
  // real figure.
  world.free_space = [&](const fs::path& root) {
    seen_at_space_check = listing(root);
    return fs::space(root).available;
  };
  const auto summary = usbexport::exporter(xml, stick, world);
  EXPECT_EQ(summary.morceaux, 4);
  // The final listing alone could not show this order: a leftover removed after the space check
  // would pass it too.
  EXPECT_EQ(seen_at_space_check, std::set<std::string>{"Mes sons"}) << "the leftover was gone before the space check";
  EXPECT_EQ(listing(stick), (std::set<std::string>{"Contents", "Mes sons", "PIONEER"}));

  // Reads the stick back, so the databases must agree with the files they name.
  const auto usb = usbexport::read(stick);
  EXPECT_EQ(usb.tracks.size(), 4u);
  EXPECT_TRUE(usb.has_plus);
  EXPECT_TRUE(usb.missing_files.empty());
  EXPECT_TRUE(usb.missing_analysis.empty());
  ASSERT_EQ(usb.playlists.size(), 1u);
  EXPECT_EQ(usb.playlists.begin()->second.tracks.size(), 4u);
}

}  // namespace
