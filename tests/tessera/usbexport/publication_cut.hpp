// The fixture of the stick-publication tests: a collection of three tracks by three
// artists in two playlists, exports of it cut short before any change of their publication
// (as a crash, a pulled plug or a killed process would), and what the tests compare of a
// stick (its files, what a player reads, what a completed stick must hold).
#pragma once

#include "tessera/usbexport/publication.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "tessera/usbexport/stick.hpp"
#include "tessera/usbexport/usb_writer.hpp"
#include "zadidevi/rekordbox/onelibrary.hpp"
#include "zadidevi/rekordbox/register.hpp"
#include "zadidevi/rekordbox/usb.hpp"

extern char** environ;

// Unnamed: each test source has its own copy, and a batch of sources compiled as one
// includes it once.
namespace {

namespace fs = std::filesystem;
namespace usbexport = tessera::usbexport;
namespace pdb = zadidevi::rekordbox::pdb;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;
using Files = std::map<std::string, std::string>;

// Thrown by the tests to stop a publication before one of its changes as a crash would:
// it is no ordinary error, so nothing catches it and nothing rolls back.
struct Cut {};

constexpr const char* kNotBlank =
    "Cette destination contient déjà une bibliothèque ou un dossier audio. Choisis une clé vierge.";
constexpr const char* kRunning =
    "Un autre export est en cours sur cette clé. Attends qu’il se termine, puis recommence.";
constexpr const char* kDjFile = "Mes sons/set.mp3";

// What the export says of what a removed publication left in place.
std::string left_text(const std::string& names) {
  return "L’export interrompu a été retiré de la clé. Ce qu’il n’avait pas écrit est resté à sa place : " + names +
         ". Range-le hors des dossiers « Contents » et « PIONEER », puis recommence.";
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// Every entry below `root` by its path relative to it: a file with its bytes, a folder
// with "/" after its name, a link with its target.
Files everything_below(const fs::path& root) {
  Files out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(root).generic_string();
    if (it->is_symlink()) {
      out[relative] = "-> " + fs::read_symlink(it->path()).string();
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      out[relative + "/"] = "";
    } else {
      out[relative] = read_file(it->path());
    }
  }
  return out;
}

// What a player reads: every entry under "Contents" and "PIONEER", with its bytes.
Files player_files(const fs::path& root) {
  Files out;
  for (auto& [relative, bytes] : everything_below(root)) {
    if (relative.starts_with("Contents/") || relative.starts_with("PIONEER/")) out[relative] = bytes;
  }
  return out;
}

// The stick as two exports of one collection give it alike: the player's files, but the
// OneLibrary database (encrypted with a fresh salt by every write) by what it holds, when
// it is switched on.
struct Published {
  Files files;
  pdb::Pdb plus;
  bool operator==(const Published&) const = default;
};
Published published(const fs::path& root) {
  Published out;
  out.files = player_files(root);
  out.files.erase(std::string(usbexport::PLUS_PATH));
  if (usbexport::onelibrary_enabled()) {
    out.plus = zadidevi::rekordbox::onelibrary::read_onelibrary(root / usbexport::PLUS_PATH);
  }
  return out;
}

fs::path copy_of(const fs::path& root, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(root, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  return to;
}

// The one folder of `root` named like a staging folder.
fs::path stage_in(const fs::path& root) {
  fs::path found;
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path().filename().string().starts_with(".quillmarsh-")) {
      EXPECT_TRUE(found.empty()) << "two staging folders in " << root;
      found = e.path();
    }
  }
  EXPECT_FALSE(found.empty()) << "no staging folder in " << root;
  return found;
}

// One export, cut short before the change of number `cut` (from 1; 0: never).
struct CutRun {
  std::size_t changes = 0;  // changes announced (the cut one included)
  bool cut = false;
  Files staged;  // the player's files of the staging folder when the first change came
};

// Three tracks by three artists (three folders under Contents) in two playlists, exported
// with a fixed date and no waveform measurement, so that two exports give the same bytes.
struct PublicationCut : ::testing::Test {
  TempDir dir;
  fs::path music = dir / "music";
  fs::path xml = dir / "collection.xml";
  ScopedEnv key{std::string(zadidevi::rekordbox::onelibrary::kKeySetting), "stick key of the cut tests"};
  ScopedEnv on{std::string(zadidevi::rekordbox::usb::kOneLibrarySetting), "on"};
  usbexport::World world = usbexport::real_world();

  PublicationCut() {
    // Every export these tests cut short stands for a process that died there: the leftovers
    // it leaves (named after this test's own process) are a dead one's.
    world.process_alive = [](long) { return false; };
    zadidevi::register_rekordbox_formats();
    write_collection({"Artiste 1", "Artiste 2", "Artiste 3"});
    world.write_stick = [](const zadidevi::Library& lib, const fs::path& stage,
                           const zadidevi::RekordboxUsbOptions& options) {
      zadidevi::UsbWriteOptions usb;
      usb.copy_missing = options.copy_missing;
      usb.waveforms = false;
      usb.device_name = options.device_name;
      usb.transcode = options.transcode;
      usb.onelibrary = options.onelibrary;
      auto tool = zadidevi::rekordbox::usb::real_world();
      tool.today = [] { return std::string("2025-03-14"); };
      const auto written = zadidevi::rekordbox::usb::write_rekordbox_usb(
          lib, stage, usb, {}, [](const std::string&) {}, tool);
      zadidevi::WriteResult result;
      result.warnings = written.warnings;
      return result;
    };
  }

  // The collection: tracks 1 to 3 by these artists (one folder each under Contents).
  void write_collection(const std::vector<std::string>& artists) {
    std::string collection;
    for (std::size_t i = 0; i < artists.size(); ++i) {
      const std::string id = std::to_string(i + 1);
      const fs::path file = music / ("titre" + id + ".mp3");
      write_file(file, "audio " + id);
      collection += "<TRACK TrackID=\"" + id + "\" Name=\"Titre " + id + "\" Artist=\"" + artists[i] +
                    "\" Kind=\"MP3 File\" Location=\"file://localhost" + file.string() + "\"/>\n";
    }
    write_file(xml,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DJ_PLAYLISTS Version=\"1.0.0\">\n<COLLECTION>\n" +
                   collection +
                   "</COLLECTION>\n<PLAYLISTS><NODE Type=\"0\" Name=\"ROOT\" Count=\"2\">"
                   "<NODE Name=\"Warm\" Type=\"1\" KeyType=\"0\" Entries=\"3\"><TRACK Key=\"2\"/><TRACK Key=\"1\"/>"
                   "<TRACK Key=\"3\"/></NODE><NODE Name=\"Late\" Type=\"1\" KeyType=\"0\" Entries=\"1\">"
                   "<TRACK Key=\"3\"/></NODE></NODE></PLAYLISTS>\n</DJ_PLAYLISTS>\n");
  }

  // A stick root named KEY, in a folder of its own, holding the DJ's own music folder.
  fs::path blank_stick(const std::string& place) {
    const fs::path root = dir / place / "KEY";
    write_file(root / kDjFile, "the DJ's own");
    return root;
  }

  // `w` announcing its changes to `run`, and throwing Cut before the change `cut`.
  static usbexport::World counting(usbexport::World w, CutRun& run, std::size_t cut, const fs::path& root) {
    w.before_change = [&run, cut, root] {
      if (run.changes++ == 0) {
        for (const auto& e : fs::directory_iterator(root)) {
          if (e.path().filename().string().starts_with(".quillmarsh-")) run.staged = player_files(e.path());
        }
      }
      if (run.changes == cut) throw Cut{};
    };
    return w;
  }

  CutRun export_cut_at(const fs::path& root, std::size_t cut, const usbexport::World& base) {
    CutRun run;
    try {
      usbexport::exporter(xml, root, counting(base, run, cut, root));
    } catch (const Cut&) {
      run.cut = true;
    }
    return run;
  }
  CutRun export_cut_at(const fs::path& root, std::size_t cut) { return export_cut_at(root, cut, world); }

  // The recovery of the stick page, cut short before its change `cut` (0: never).
  CutRun complete_cut_at(const fs::path& root, std::size_t cut) {
    CutRun run;
    try {
      usbexport::complete_publication(root, counting(world, run, cut, root));
    } catch (const Cut&) {
      run.cut = true;
    }
    return run;
  }
  CutRun remove_cut_at(const fs::path& root, std::size_t cut) {
    CutRun run;
    try {
      usbexport::remove_publication(root, counting(world, run, cut, root));
    } catch (const Cut&) {
      run.cut = true;
    }
    return run;
  }

  // The next export gives the stick an uninterrupted export gives, the DJ's own files kept.
  void expect_exported_again(const fs::path& root, const Published& reference) {
    const auto summary = usbexport::exporter(xml, root, world);
    EXPECT_EQ(summary.morceaux, 3);
    EXPECT_EQ(names_in(root), (std::set<std::string>{"Contents", "Mes sons", "PIONEER"}));
    EXPECT_EQ(published(root), reference);
    EXPECT_EQ(read_file(root / kDjFile), "the DJ's own");
  }

  // A stick a player can use, holding exactly what the staging folder held.
  static void expect_usable(const fs::path& root, const Files& staged) {
    EXPECT_EQ(names_in(root), (std::set<std::string>{"Contents", "Mes sons", "PIONEER"}));
    EXPECT_EQ(player_files(root), staged);
    EXPECT_EQ(usbexport::find_devices(root.parent_path()), std::vector<fs::path>{root});
    const auto usb = usbexport::read(root);
    EXPECT_EQ(usb.tracks.size(), 3u);
    EXPECT_EQ(usb.playlists.size(), 2u);
    EXPECT_EQ(usb.has_plus, usbexport::onelibrary_enabled());
    EXPECT_TRUE(usb.missing_files.empty());
    EXPECT_TRUE(usb.missing_analysis.empty());
  }

  // A stick as it was before the export: no hidden folder or record left either.
  static void expect_blank(const fs::path& root) {
    EXPECT_EQ(names_in(root), std::set<std::string>{"Mes sons"});
    EXPECT_TRUE(usbexport::find_devices(root.parent_path()).empty());
  }

  // The next export on a stick whose publication had ended: refused as a used stick, the
  // hidden leftover of the cut removed.
  void expect_refused_as_used(const fs::path& root, const Files& staged) {
    try {
      usbexport::exporter(xml, root, world);
      ADD_FAILURE() << "not refused";
    } catch (const usbexport::ExportRefused& e) {
      EXPECT_EQ(std::string(e.what()), kNotBlank);
    }
    expect_usable(root, staged);
  }

  // What the stick page leaves of a stick cut short: usable when it completed it (or the
  // publication had ended), else blank; no hidden folder either way.
  void expect_page_result(const fs::path& page, const Files& staged) {
    usbexport::complete_publications({page.parent_path()}, world);
    if (fs::exists(page / usbexport::PDB_PATH)) {
      expect_usable(page, staged);
    } else {
      expect_blank(page);
    }
    EXPECT_FALSE(fs::exists(page / usbexport::kPublicationRecord));
  }
};

// One move per entry of the staged top folders ("Contents/x" or "PIONEER/x").
std::size_t entries_of(const Files& staged) {
  std::size_t entries = 0;
  for (const auto& [relative, bytes] : staged) {
    std::string name = relative;
    if (name.ends_with('/')) name.pop_back();
    if (std::count(name.begin(), name.end(), '/') == 1) ++entries;
  }
  return entries;
}

// The staging folder's mark and the record, the two top folders, one move per entry, the
// two folders' flushes, the record's removal and the root's flush: the changes a whole
// publication announces. The record is gone from the one before last.
std::size_t changes_of_a_publication(const Files& staged) { return 2 + 2 + entries_of(staged) + 2 + 2; }
// The staging folder's removal after it: its two emptied top folders, its mark, itself.
constexpr std::size_t kStageRemoval = 4;

}  // namespace
