// The USB stick export from the window: the dialogs it asks in the headless window, the
// refusals of every target that is not the root of a writable removable FAT or exFAT
// volume mounted directly in a mount root, the confirmation, and the export's answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/constants.hpp"
#include "desktop/desktop_api.hpp"
#include "desktop/headless_window.hpp"
#include "support/temp_dir.hpp"
#include "tessera/usbexport/usb_writer.hpp"
#include "zadidevi/rekordbox/onelibrary.hpp"
#include "zadidevi/rekordbox/register.hpp"
#include "zadidevi/rekordbox/usb.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;
using tessera::usbexport::ExportSummary;

// Volumes mounted in <temp>/media/dj as a mount table and /sys/block of the test's own.
struct Fixture {
  // It must stay the first member: members are built in declaration order, and the path below is
  // made from it.
  TempDir dir;
  fs::path media = dir / "media" / "dj";
  std::shared_ptr<HeadlessKit> kit = HeadlessKit::create();
  std::shared_ptr<HeadlessWindow> window;
  Bridge bridge;
  std::shared_ptr<DesktopApi> api;  // the bridge's methods hold it weakly
  std::vector<std::pair<fs::path, fs::path>> exports;  // (source, root) of each export asked
  std::function<ExportSummary(const fs::path&, const fs::path&)> export_stick =
      [this](const fs::path& source, const fs::path& root) {
        exports.emplace_back(source, root);
        return ExportSummary{12, 3, {"Wrote a OneLibrary database (exportLibrary.db) too."}};
      };

  // Lays out six folders and gives five of them a line in the mount table; "PAS MONTÉE" stays a
  // plain folder. Only CLÉ and EXFAT meet every condition of a target, and each of the others
  // fails in one respect.
  Fixture() {
    for (const char* name : {"CLÉ", "EXFAT", "NTFS", "LOCKED", "INTERNE", "PAS MONTÉE"}) {
      fs::create_directories(media / name / "Musique");
    }
    // The link leads to "/", which the table above does list as a mount point, so following it
    // gives a mounted place that is still not directly in the mount root.
    fs::create_directory_symlink("/", media / "Disque");
    std::string table = "/dev/nvme0n1p2 / ext4 rw 0 0\n";
    // The fields of a mount table are separated by spaces, so a space within the mount point is
    // written as \040, as Linux does in /proc/mounts. The names used below have none, but the
    // temporary folder's own path may.
    const auto line = [&](const std::string& device, const char* name, const std::string& rest) {
      std::string point = (media / name).string();
      std::string escaped;
      for (const char c : point) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
      table += device + " " + escaped + " " + rest + "\n";
    };
    line("/dev/sdb1", "CLÉ", "vfat rw,nosuid 0 0");
    line("/dev/sdc1", "EXFAT", "exfat rw 0 0");
    line("/dev/sdd1", "NTFS", "ntfs3 rw 0 0");
    // It differs from CLÉ in its "ro" option, which alone makes it unfit.
    line("/dev/sde1", "LOCKED", "vfat ro 0 0");
    // FAT and writable like a stick: only the 0 in its disk's "removable" file sets it apart.
    line("/dev/nvme0n1p3", "INTERNE", "vfat rw 0 0");
    write_file(dir / "mounts", table);
    // As in sysfs, "removable" belongs to the disk and the partition is a folder under it. The
    // table names the partition, so sdb1 has to be traced to sdb before the flag can be read.
    for (const char* disk : {"sdb", "sdc", "sdd", "sde"}) {
      write_file(dir / "block" / disk / "removable", "1\n");
      fs::create_directories(dir / "block" / disk / (std::string(disk) + "1"));
    }
    // Here the partition's name is the disk's plus "p3", not plus a bare digit, so the layout of
    // folders ties the two together where trimming digits would leave "nvme0n1p".
    write_file(dir / "block" / "nvme0n1" / "removable", "0\n");
    fs::create_directories(dir / "block" / "nvme0n1" / "nvme0n1p3");
    window = std::static_pointer_cast<HeadlessWindow>(kit->create_window(WindowOptions{}));
  }

  // Builds the api over the test's world. It is apart from the constructor so that a test can
  // first change the files, as the one that removes the mount table does.
  void start() {
    DesktopWorld world;
    // The lambda looks the member up at each call instead of copying it, so a test may replace
    // export_stick even after start().
    world.export_stick = [this](const fs::path& source, const fs::path& root) { return export_stick(source, root); };
    world.volumes = {dir / "mounts", dir / "block"};
    // The first root is never created: the folder dialog has to pass over it, while the refusal
    // still has to name it.
    world.mount_roots = [this] { return std::vector<fs::path>{dir / "absent", media}; };
    world.rekordbox_db = [this] { return dir / "rekordbox" / "master.db"; };
    api = std::make_shared<DesktopApi>(kit, std::move(world));
    api->register_methods(bridge);
  }
  // Without arguments the XML file is asked for in a dialog; a first argument of true takes the
  // collection in use instead.
  json call(json args = json::array()) { return bridge.call("exporter_cle_usb", args); }
};

TEST(UsbExportWindow, AnXmlFileIsExportedToTheChosenStickAfterTheConfirmation) {
  Fixture f;
  f.start();
  // Answers are given in the order the dialogs come: the XML file first, then the folder.
  f.window->answer_next_dialog({(f.dir / "collection.xml").string()});
  // The trailing slash is part of the test. As paths "CLÉ/" and "CLÉ" compare unequal, so the
  // check on the recorded root below passes only if the slash was dropped on the way.
  f.window->answer_next_dialog({(f.media / "CLÉ").string() + "/"});
  f.window->answer_next_confirm(true);
  EXPECT_EQ(f.call(), json::parse(R"({"morceaux": 12, "playlists": 3,
                                      "avis": ["Wrote a OneLibrary database (exportLibrary.db) too."]})"));
  ASSERT_EQ(f.exports.size(), 1u);
  EXPECT_EQ(f.exports[0], std::pair(f.dir / "collection.xml", f.media / "CLÉ"));

  const auto asked = f.window->dialogs();
  // The confirmation is kept in a list of its own and does not count here.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].kind, DialogKind::open);
  EXPECT_FALSE(asked[0].allow_multiple);
  EXPECT_EQ(asked[0].file_types, std::vector<std::string>{"Collection rekordbox (*.xml)"});
  EXPECT_EQ(asked[1].kind, DialogKind::folder);
  EXPECT_EQ(asked[1].directory, f.media) << "the first mount root that exists";
  // The question shows just the last component of each path, not the temporary folder.
  EXPECT_EQ(f.window->confirmations(),
            (std::vector<std::pair<std::string, std::string>>{
                {"Export USB expérimental",
                 "Créer les deux bibliothèques sur « CLÉ » depuis « collection.xml » ? Teste la clé sur ta platine "
                 "avant un set."}}));
}

TEST(UsbExportWindow, TheCollectionInUseNeedsNoFileDialog) {
  Fixture f;
  f.start();
  // One answer is enough, since the folder dialog is the only one to come.
  f.window->answer_next_dialog({(f.media / "EXFAT").string()});
  f.window->answer_next_confirm(true);
  EXPECT_EQ(f.call(json::array({true}))["morceaux"], 12);
  ASSERT_EQ(f.window->dialogs().size(), 1u);
  EXPECT_EQ(f.window->dialogs()[0].kind, DialogKind::folder);
  // The source's name comes from the path that rekordbox_db gives.
  EXPECT_NE(f.window->confirmations().at(0).second.find("depuis « master.db »"), std::string::npos);
  EXPECT_EQ(f.exports.at(0), std::pair(f.dir / "rekordbox" / "master.db", f.media / "EXFAT"));
}

TEST(UsbExportWindow, TargetsOtherThanTheRootOfAWritableRemovableFatOrExfatVolumeAreRefused) {
  // The refusal names the mount roots the discovery scans, in their order.
  const std::string mount = "MOUNT";
  const std::string volume = "Choisis une clé externe accessible en écriture et formatée en FAT ou exFAT.";
  // `error` holds either the whole message or the marker "MOUNT", because the message about mount
  // roots contains temporary paths that exist only once the case has its fixture.
  struct Case {
    std::string chosen;  // under the mount root
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", mount},                 // the mount root itself
      {"CLÉ/Musique", mount},      // a folder inside a stick
      {"Disque", mount},           // a link to the system's root
      {"PAS MONTÉE", mount},       // a folder of the mount root that is no mount point
      {"NTFS", volume},
      {"LOCKED", volume},
      {"INTERNE", volume},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps the recorded exports and confirmations from carrying over.
    Fixture f;
    f.start();
    f.window->answer_next_dialog({(f.dir / "c.xml").string()});
    f.window->answer_next_dialog({(f.media / c.chosen).string()});
    // A yes is ready although no question should come: a target wrongly accepted would then go on
    // to the export and show in the checks below.
    f.window->answer_next_confirm(true);
    const std::string error = c.error != mount ? c.error
                                               : "Sélectionne la racine de la clé montée dans " +
                                                     (f.dir / "absent").string() + " ou " + f.media.string() + ".";
    EXPECT_EQ(f.call(), json({{"error", error}})) << c.chosen;
    EXPECT_TRUE(f.exports.empty()) << c.chosen;
    EXPECT_TRUE(f.window->confirmations().empty()) << c.chosen;
  }
}

TEST(UsbExportWindow, CancellingAnyDialogOrDecliningAnswersNothingAndExportsNothing) {
  // 0 leaves the file dialog unanswered, 1 answers it but not the folder dialog, and 2 answers
  // both so that the refusal comes from the confirmation.
  for (int cancelled = 0; cancelled < 3; ++cancelled) {
    Fixture f;
    f.start();
    if (cancelled > 0) f.window->answer_next_dialog({(f.dir / "c.xml").string()});
    if (cancelled > 1) f.window->answer_next_dialog({(f.media / "CLÉ").string()});
    f.window->answer_next_confirm(false);
    // An empty object, with no "error" key, is how the page tells a change of mind from a failure.
    EXPECT_EQ(f.call(), json::object()) << cancelled;
    EXPECT_TRUE(f.exports.empty()) << cancelled;
    // One dialog when the first is cancelled, two otherwise: min(0 + 1, 2) = 1, min(1 + 1, 2) = 2
    // and min(2 + 1, 2) = 2.
    EXPECT_EQ(f.window->dialogs().size(), static_cast<std::size_t>(std::min(cancelled + 1, 2))) << cancelled;
  }
}

TEST(UsbExportWindow, AnyErrorOfTheExportComesBackAsItsText) {
  Fixture f;
  f.export_stick = [](const fs::path&, const fs::path&) -> ExportSummary {
    throw tessera::usbexport::ExportRefused("Espace libre insuffisant pour les fichiers audio.");
  };
  f.start();
  f.window->answer_next_dialog({(f.dir / "c.xml").string()});
  f.window->answer_next_dialog({(f.media / "CLÉ").string()});
  f.window->answer_next_confirm(true);
  EXPECT_EQ(f.call(), json({{"error", "Espace libre insuffisant pour les fichiers audio."}}));

  // A plain runtime_error is answered in the same form as the export's own refusal. The second
  // call needs its own three answers.
  f.export_stick = [](const fs::path&, const fs::path&) -> ExportSummary { throw std::runtime_error("disque plein"); };
  f.window->answer_next_dialog({(f.dir / "c.xml").string()});
  f.window->answer_next_dialog({(f.media / "CLÉ").string()});
  f.window->answer_next_confirm(true);
  EXPECT_EQ(f.call(), json({{"error", "disque plein"}}));
}

TEST(UsbExportWindow, AnUnreadableMountTableFailsTheCall) {
  Fixture f;
  // Done before start(), so the api never sees a table.
  fs::remove(f.dir / "mounts");
  f.start();
  f.window->answer_next_dialog({(f.dir / "c.xml").string()});
  f.window->answer_next_dialog({(f.media / "CLÉ").string()});
  // The exception leaves the call itself, unlike the refusals and export errors, which come back
  // as an "error" value.
  EXPECT_ANY_THROW(f.call());
  EXPECT_TRUE(f.exports.empty());
}

// The whole road with the real export service: an XML collection lands on the stick.
TEST(UsbExportWindow, TheRealExportWritesTheStick) {
  Fixture f;
  zadidevi::register_rekordbox_formats();
  ScopedEnv key(std::string(zadidevi::rekordbox::onelibrary::kKeySetting), "stick key of the test");
  ScopedEnv on(std::string(zadidevi::rekordbox::usb::kOneLibrarySetting), "on");
  // The contents are a few letters of text and no sound, which is enough for copying but not for
  // decoding; the waveforms are turned off below.
  write_file(f.dir / "music" / "a.mp3", "audio a");
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DJ_PLAYLISTS Version=\"1.0.0\">\n"
      "<COLLECTION Entries=\"1\"><TRACK TrackID=\"1\" Name=\"Titre\" Artist=\"Artiste\" Kind=\"MP3 File\" "
      "Location=\"file://localhost" + (f.dir / "music" / "a.mp3").string() + "\"/></COLLECTION>\n"
      "<PLAYLISTS><NODE Type=\"0\" Name=\"ROOT\" Count=\"1\"><NODE Name=\"Set\" Type=\"1\" KeyType=\"0\" "
      "Entries=\"1\"><TRACK Key=\"1\"/></NODE></NODE></PLAYLISTS>\n</DJ_PLAYLISTS>\n";
  write_file(f.dir / "collection.xml", xml);
  // Takes the real world and changes one step, the writing of the stick, to pass the options on
  // without waveforms. `options` is a copy, so the change stays in this call.
  f.export_stick = [](const fs::path& source, const fs::path& root) {
    auto world = tessera::usbexport::real_world();
    world.write_stick = [](const zadidevi::Library& lib, const fs::path& stage, zadidevi::RekordboxUsbOptions options) {
      options.waveforms = false;
      return zadidevi::write(lib, zadidevi::RekordboxUsb(stage), options);
    };
    return tessera::usbexport::exporter(source, root, world);
  };
  f.start();
  f.window->answer_next_dialog({(f.dir / "collection.xml").string()});
  f.window->answer_next_dialog({(f.media / "CLÉ").string()});
  f.window->answer_next_confirm(true);
  const json answer = f.call();
  // The track with TrackID 1 is the one the playlist "Set" refers to by Key, hence one track and
  // one playlist; the ROOT folder is not counted.
  EXPECT_EQ(answer["morceaux"], 1) << answer.dump();
  EXPECT_EQ(answer["playlists"], 1) << answer.dump();
  EXPECT_TRUE(fs::is_regular_file(f.media / "CLÉ" / "PIONEER" / "rekordbox" / "export.pdb"));
  EXPECT_TRUE(fs::is_directory(f.media / "CLÉ" / "Contents"));
}

}  // namespace
}  // namespace desktop
