// Runs one USB export and stops for good in the middle of it, once the audio files are in
// the staging folder and before any database is written, so that the kill test can kill it
// there as a crash or a forced quit would.
//   export_child <source> <stick root> <marker file> [<change>]
// With <change>, the export runs to its publication and the child kills itself (SIGKILL)
// before the publication's change of that number (from 1) instead.
// The marker file receives the staging folder's path when the export has stopped.
// Exit status: 0 the export returned (it should not), 1 it failed, 64 bad arguments.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tessera/usbexport/usb_writer.hpp"
#include "zadidevi/rekordbox/register.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: export_child <source> <stick root> <marker file> [<change>]\n");
    return 64;
  }
  const fs::path marker = argv[3];
  const auto mark = [&](const fs::path& stage) {
    {
      std::ofstream out(marker.string() + ".partial");
      out << stage.string();
    }
    fs::rename(marker.string() + ".partial", marker);
  };
  zadidevi::register_rekordbox_formats();
  auto world = tessera::usbexport::real_world();
  fs::path staged;
  long changes = 0;
  if (argc == 5) {
    const long kill_at = std::stol(argv[4]);
    world.write_stick = [&](const zadidevi::Library& lib, const fs::path& stage,
                            zadidevi::RekordboxUsbOptions options) {
      staged = stage;
      options.waveforms = false;
      return zadidevi::write(lib, zadidevi::RekordboxUsb(stage), options);
    };
    world.before_change = [&, kill_at] {
      if (++changes != kill_at) return;
      mark(staged);
      ::raise(SIGKILL);
    };
  } else {
    world.write_stick = [&](const zadidevi::Library& lib, const fs::path& stage,
                            zadidevi::RekordboxUsbOptions options) {
      options.waveforms = false;
      zadidevi::WriteArgs args;
      args.progress = [&](std::string_view message) {
        if (!message.starts_with("Writing analysis files")) return;
        mark(stage);
        while (true) ::pause();
      };
      return zadidevi::write(lib, zadidevi::RekordboxUsb(stage), options, std::nullopt, args);
    };
  }
  try {
    tessera::usbexport::exporter(argv[1], argv[2], world);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
