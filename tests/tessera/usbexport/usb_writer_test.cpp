/*
 * Runs exports into temporary folders and checks what lands on the stick, or what remains there
 * after a refusal or a failure. Fixture builds the inputs and a World, whose replaceable functions
 * cover writing, renaming, free space and process checks. A test swaps one of them to force its
 * situation, then calls exporter, or publier on a staging folder it prepared itself. The root
 * names taken by listing then show whether staging folders or half-published content remain.
 * Settings travel through environment variables, which the process shares, so these tests cannot
 * run side by side in threads.
 */
#include "tessera/usbexport/usb_writer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "zadidevi/rekordbox/onelibrary.hpp"
#include "zadidevi/rekordbox/pdb.hpp"
#include "zadidevi/rekordbox/register.hpp"
#include "zadidevi/rekordbox/usb.hpp"

namespace {

namespace fs = std::filesystem;
namespace pdb = zadidevi::rekordbox::pdb;
using tessera::usbexport::ExportSummary;
using tessera::usbexport::World;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Fixture puts this in the environment before anything is written, so the OneLibrary database is
// written and read back under one key. Only the agreement between the two matters to the tests.
constexpr const char* kPlusKey = "passphrase of the stick's device library";

struct XmlTrack {
  std::string id;
  std::string file;  // name under the music folder; empty: no Location
};

// A rekordbox XML collection whose playlists are given as (name, keys) under one ROOT.
std::string make_xml(const fs::path& music, const std::vector<XmlTrack>& tracks,
                     const std::vector<std::pair<std::string, std::vector<std::string>>>& playlists,
                     const std::string& key_type = "0") {
  // The text is pasted together without XML escaping, so ids, names and paths must not contain
  // characters such as & or a double quote.
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DJ_PLAYLISTS Version=\"1.0.0\">\n";
  xml += "<PRODUCT Name=\"rekordbox\" Version=\"6.8.5\" Company=\"AlphaTheta\"/>\n";
  // Entries counts the vector as given: two tracks sharing an id still count as 2, which lets the
  // duplicate TrackID case differ from a valid file by the ids alone.
  xml += "<COLLECTION Entries=\"" + std::to_string(tracks.size()) + "\">\n";
  for (const auto& t : tracks) {
    xml += "<TRACK TrackID=\"" + t.id + "\" Name=\"Titre " + t.id + "\" Artist=\"Artiste\" Kind=\"MP3 File\"";
    if (!t.file.empty()) xml += " Location=\"file://localhost" + (music / t.file).string() + "\"";
    xml += "/>\n";
  }
  xml += "</COLLECTION>\n<PLAYLISTS>\n<NODE Type=\"0\" Name=\"ROOT\" Count=\"" + std::to_string(playlists.size()) +
         "\">\n";
  for (const auto& [name, keys] : playlists) {
    // With the default key type "0" the keys are TrackID values. The refusal test passes "1" to
    // get a playlist keyed by location, although the keys written stay the same.
    xml += "<NODE Name=\"" + name + "\" Type=\"1\" KeyType=\"" + key_type + "\" Entries=\"" +
           std::to_string(keys.size()) + "\">";
    for (const auto& k : keys) xml += "<TRACK Key=\"" + k + "\"/>";
    xml += "</NODE>\n";
  }
  xml += "</NODE>\n</PLAYLISTS>\n</DJ_PLAYLISTS>\n";
  return xml;
}

// Takes the names directly under the folder, hidden ones and dangling links included, without
// going into subfolders. A set makes the comparison independent of directory order, but a change
// deeper down goes unseen.
std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

std::string read_all(const fs::path& path) { return testing_support::read_file(path); }

// A stick root holding the DJ's own music folder, a source XML with three tracks and two
// playlists (one empty), and a world whose toolkit write measures no waveforms.
struct Fixture {
  // Declared first because the three paths below are built from it, and members are initialised in
  // declaration order. It is also destroyed last, after the environment settings.
  TempDir dir;
  fs::path music = dir / "music";
  fs::path stick = dir / "stick";
  fs::path xml = dir / "collection.xml";
  World world = tessera::usbexport::real_world();
  // These two members hold the settings for the fixture's whole lifetime. A test that needs
  // another value declares its own ScopedEnv after the fixture, so the inner one is undone first.
  ScopedEnv key{std::string(zadidevi::rekordbox::onelibrary::kKeySetting), kPlusKey};
  ScopedEnv on{std::string(zadidevi::rekordbox::usb::kOneLibrarySetting), "on"};

  Fixture() {
    zadidevi::register_rekordbox_formats();
    // A folder that was on the stick beforehand. Its name is expected in the root listings after
    // success and after failure alike, as proof that an export leaves it in place.
    fs::create_directories(stick / "Mes sons");
    // The content sets the sizes used by the free-space tests: "audio of " is 9 bytes, so the
    // files hold 16, 16 and 18 bytes, 50 in total.
    for (const char* name : {"one.mp3", "two.mp3", "three.mp3"}) write_file(music / name, std::string("audio of ") + name);
    // "Warm" repeats track 2 and starts out of collection order, so losing a duplicate or sorting
    // the entries would show. Track 3 is in no playlist, which lets a later test drop it without
    // touching one.
    write_file(xml, make_xml(music, {{"1", "one.mp3"}, {"2", "two.mp3"}, {"3", "three.mp3"}},
                             {{"Warm", {"2", "1", "2"}}, {"Vide", {}}}));
    // The options arrive by value, so switching waveforms off affects this call alone. The lambda
    // captures nothing, so a copied World can keep using it independently of the fixture.
    world.write_stick = [](const zadidevi::Library& lib, const fs::path& stage,
                           zadidevi::RekordboxUsbOptions options) {
      options.waveforms = false;
      return zadidevi::write(lib, zadidevi::RekordboxUsb(stage), options);
    };
  }
};

TEST(UsbExport, XmlCollectionIsPublishedOnTheStick) {
  Fixture fx;
  const ExportSummary summary = tessera::usbexport::exporter(fx.xml, fx.stick, fx.world);
  EXPECT_EQ(summary.morceaux, 3);
  EXPECT_EQ(summary.playlists, 2);  // the empty one counts
  // The exact set also proves that no staging folder or publication record is left in the root.
  EXPECT_EQ(listing(fx.stick), (std::set<std::string>{"Contents", "Mes sons", "PIONEER"}));
  const pdb::Pdb published = pdb::read_pdb(read_all(fx.stick / "PIONEER/rekordbox/export.pdb"));
  ASSERT_EQ(published.tracks.size(), 3u);
  const pdb::Pdb plus = zadidevi::rekordbox::onelibrary::read_onelibrary(fx.stick / "PIONEER/rekordbox/exportLibrary.db");
  // The two indexes are separate files in different formats. Comparing signatures checks that they
  // describe the same collection without depending on how either one stores it.
  EXPECT_EQ(pdb::signature(published), pdb::signature(plus));
  std::vector<std::string> warm;
  // Playlists hold track ids, so each id is looked up among the track rows to get a title. The
  // outer loop follows playlist order, and an id listed twice yields its title twice: "Titre 2",
  // "Titre 1", "Titre 2".
  for (const auto& node : published.playlists) {
    if (node.name != "Warm") continue;
    for (const auto id : node.track_ids) {
      for (const auto& row : published.tracks) {
        if (row.id == id) warm.push_back(row.title);
      }
    }
  }
  EXPECT_EQ(warm, (std::vector<std::string>{"Titre 2", "Titre 1", "Titre 2"}));
  for (const auto& row : published.tracks) {
    // Paths in the index start with a slash. Joining such a path would discard the stick root and
    // look on the computer's own file system, so the first character is dropped.
    EXPECT_TRUE(fs::is_regular_file(fx.stick / row.file_path.substr(1))) << row.file_path;
    EXPECT_TRUE(fs::is_regular_file(fx.stick / row.analyze_path.substr(1))) << row.analyze_path;
  }
}

TEST(UsbExport, OneLibrarySwitchedOffChecksExportPdbAlone) {
  Fixture fx;
  // Overrides the "on" set by the fixture. Being declared later, it is destroyed earlier and gives
  // that value back before the fixture undoes its own.
  ScopedEnv off(std::string(zadidevi::rekordbox::usb::kOneLibrarySetting), "off");
  EXPECT_EQ(tessera::usbexport::exporter(fx.xml, fx.stick, fx.world).morceaux, 3);
  EXPECT_TRUE(fs::exists(fx.stick / "PIONEER/rekordbox/export.pdb"));
  EXPECT_FALSE(fs::exists(fx.stick / "PIONEER/rekordbox/exportLibrary.db"));
}

// Each refusal, with its French text, leaves the stick root as it was.
TEST(UsbExport, RefusalsLeaveTheRootUnchanged) {
  struct Case {
    std::string name;
    // Receives the fixture by reference, so a case can alter the stick, the source files or the
    // World before the export starts.
    std::function<fs::path(Fixture&)> prepare;  // gives the source to export
    std::string expected;
  };
  const std::string blank = "Cette destination contient déjà une bibliothèque ou un dossier audio. Choisis une clé vierge.";
  const std::vector<Case> cases = {
      {"PIONEER folder", [](Fixture& f) { fs::create_directory(f.stick / "PIONEER"); return f.xml; }, blank},
      {".PIONEER file", [](Fixture& f) { write_file(f.stick / ".PIONEER", "x"); return f.xml; }, blank},
      {"dangling Contents link",
       [](Fixture& f) { fs::create_symlink(f.dir / "nowhere", f.stick / "Contents"); return f.xml; }, blank},
      {"playlist keyed by location",
       [](Fixture& f) {
         write_file(f.xml, make_xml(f.music, {{"1", "one.mp3"}}, {{"P", {"1"}}}, "1"));
         return f.xml;
       },
       "Les playlists doivent référencer les identifiants de morceaux."},
      {"one absent id used twice",
       [](Fixture& f) {
         // The count is of references, not of distinct ids: "9" appears once in P and once in Q,
         // giving 2, while "1" resolves.
         write_file(f.xml, make_xml(f.music, {{"1", "one.mp3"}}, {{"P", {"1", "9"}}, {"Q", {"9"}}}));
         return f.xml;
       },
       "2 référence(s) absente(s) de la collection. Relie les titres dans rekordbox avant cet export."},
      {"duplicate TrackID",
       [](Fixture& f) {
         // Both files exist and the playlist key resolves, so the repeated id is the one thing
         // left to refuse.
         write_file(f.xml, make_xml(f.music, {{"1", "one.mp3"}, {"1", "two.mp3"}}, {{"P", {"1"}}}));
         return f.xml;
       },
       "Collection vide ou identifiants dupliqués dans le XML."},
      {"empty collection",
       [](Fixture& f) {
         write_file(f.xml, make_xml(f.music, {}, {{"P", {}}}));
         return f.xml;
       },
       "Collection vide ou identifiants dupliqués dans le XML."},
      {"audio gone",
       [](Fixture& f) { fs::remove(f.music / "two.mp3"); return f.xml; },
       "1 fichier(s) audio à relier sur l'ordinateur."},
      {"free space equal to the audio",
       [](Fixture& f) {
         // The sizes are added up from the files themselves, 50 bytes here, and the stick then
         // reports exactly that much. Equality must be refused; the companion test accepts 51.
         std::uintmax_t total = 0;
         for (const char* n : {"one.mp3", "two.mp3", "three.mp3"}) total += fs::file_size(f.music / n);
         // The total is captured by value because the function runs after this case's preparation
         // has returned.
         f.world.free_space = [total](const fs::path&) { return total; };
         return f.xml;
       },
       "Espace libre insuffisant pour les fichiers audio."},
      {"database still written",
       [](Fixture& f) {
         // The content is no database, so the expected text can come only from noticing the
         // journal beside the file, not from opening it. The journal's name is the full file name,
         // extension included, plus the suffix.
         write_file(f.dir / "master.DB", "x");
         write_file(f.dir / "master.DB-journal", "x");
         return f.dir / "master.DB";
       },
       "Ferme rekordbox pour exporter sa dernière version enregistrée."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    // Preparation comes before the snapshot, so whatever a case plants on the stick belongs to the
    // expected state.
    const fs::path source = c.prepare(fx);
    const auto before = listing(fx.stick);
    try {
      tessera::usbexport::exporter(source, fx.stick, fx.world);
      // This failure is recorded without leaving the test, so the root is still compared below. An
      // exception of another type is not caught here and fails the test.
      ADD_FAILURE() << "not refused";
    } catch (const tessera::usbexport::ExportRefused& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
    EXPECT_EQ(listing(fx.stick), before);
  }
}

// A stick writer whose indexes do not give back the collection: each check of the staged
// read-back decides alone, and the stick root is left as it was.
TEST(UsbExport, AStagedStickThatReadsBackOtherwiseIsRefused) {
  using Change = std::function<zadidevi::Library(const zadidevi::Library&)>;
  // The collection but its last track (in no playlist).
  const Change one_track_less = [](const zadidevi::Library& lib) {
    // Starts from an empty library with the same source, then copies tracks across until one is
    // left.
    zadidevi::Library out(lib.source);
    std::size_t left = lib.tracks.size() - 1;
    for (const auto& [id, track] : lib.tracks) {
      // With three tracks, left starts at 2: two are added as it goes 2, 1, and the third meets 0
      // and stops the loop.
      if (left-- == 0) break;
      out.add_track(track);
    }
    out.playlists = lib.playlists;
    return out;
  };
  // The collection with the first playlist's entries changed by `edit`.
  const auto entries = [](std::function<void(std::vector<std::string>&)> edit) -> Change {
    // The edit is captured by value because the returned function outlives this call. The first
    // playlist must exist and hold a track list, which "Warm" does.
    return [edit](const zadidevi::Library& lib) {
      zadidevi::Library out = lib;
      edit(*out.playlists.children.front().track_ids);
      return out;
    };
  };
  // From "Warm" as 2, 1, 2 the three edits give 2, 1, then 2, 1, 2, 2, then 1, 2, 2. The last
  // keeps the number of entries, so a count alone could not detect it.
  const Change two_entries = entries([](std::vector<std::string>& ids) { ids.pop_back(); });
  const Change four_entries = entries([](std::vector<std::string>& ids) { ids.push_back(ids.front()); });
  const Change reordered = entries([](std::vector<std::string>& ids) { std::swap(ids[0], ids[1]); });
  const std::string indexes = "Les deux index USB ne restituent pas la même collection.";
  const std::string count = "Le nombre de titres dans les playlists diffère de la collection.";
  struct Case {
    std::string name;
    Change both;  // what the writer is given for both indexes
    // A null Change is an empty function, and the writer below tests for that before calling it.
    // Setting this one alone makes the two indexes disagree; setting both alone keeps them in
    // agreement with each other but not with the source.
    Change plus;  // what the OneLibrary index is written from instead, when set
    std::string expected;
    bool onelibrary = true;
  };
  const std::vector<Case> cases = {
      {"a track left out of both indexes", one_track_less, nullptr, indexes},
      {"a track left out of export.pdb, OneLibrary off", one_track_less, nullptr, indexes, false},
      {"a track left out of the OneLibrary index", nullptr, one_track_less, indexes},
      {"two entries of one playlist swapped in the OneLibrary index", nullptr, reordered, indexes},
      {"an entry left out of both indexes", two_entries, nullptr, count},
      {"an entry more in both indexes", four_entries, nullptr, count},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    // Optional so that the override exists just for the cases that need it, yet lasts through the
    // export instead of ending with the if statement.
    std::optional<ScopedEnv> off;
    if (!c.onelibrary) off.emplace(std::string(zadidevi::rekordbox::usb::kOneLibrarySetting), "off");
    // Copied before the replacement: the new writer calls this one, and going through
    // fx.world.write_stick would make it call itself without end.
    const auto write = fx.world.write_stick;
    const fs::path other = fx.dir / "other";
    fx.world.write_stick = [&](const zadidevi::Library& lib, const fs::path& stage,
                               const zadidevi::RekordboxUsbOptions& options) {
      const auto result = write(c.both ? c.both(lib) : lib, stage, options);
      // A second full stick is written outside the stick root and its OneLibrary database is taken
      // alone, so export.pdb in the stage still describes the unchanged collection.
      if (c.plus) {
        fs::create_directories(other);
        write(c.plus(lib), other, options);
        // The stage already has this file from the first write, and copy_file reports an error on
        // an existing target unless overwriting is requested.
        fs::copy_file(other / "PIONEER/rekordbox/exportLibrary.db", stage / "PIONEER/rekordbox/exportLibrary.db",
                      fs::copy_options::overwrite_existing);
      }
      return result;
    };
    try {
      tessera::usbexport::exporter(fx.xml, fx.stick, fx.world);
      ADD_FAILURE() << "not refused";
    } catch (const tessera::usbexport::ExportRefused& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
    EXPECT_EQ(listing(fx.stick), std::set<std::string>{"Mes sons"});
  }
}

// A staging folder that cannot be removed once the stick is published does not turn the
// export into a failure: the stick is whole, and the folder a leftover for later.
TEST(UsbExport, AStagingFolderThatCannotBeRemovedAfterThePublicationIsLeft) {
  Fixture fx;
  bool published = false;
  // Earlier calls pass untouched. Only when export.pdb is in the root and the publication record
  // is gone does the hook throw, which places the failure after publication has finished.
  fx.world.before_change = [&] {
    if (fs::exists(fx.stick / "PIONEER/rekordbox/export.pdb") &&
        !fs::exists(fx.stick / ".quillmarsh.publication.json")) {
      published = true;
      throw fs::filesystem_error("removal refused by the test", std::make_error_code(std::errc::io_error));
    }
  };
  EXPECT_EQ(tessera::usbexport::exporter(fx.xml, fx.stick, fx.world).morceaux, 3);
  // Without this, the test could pass with the hook never having thrown.
  EXPECT_TRUE(published);
  std::set<std::string> hidden;
  for (const auto& name : listing(fx.stick)) {
    // The trailing hyphen separates staging folders from the publication record, whose name
    // continues with a dot.
    if (name.starts_with(".quillmarsh-")) hidden.insert(name);
  }
  EXPECT_EQ(hidden.size(), 1u);
}

TEST(UsbExport, OneByteMoreThanTheAudioIsEnough) {
  Fixture fx;
  std::uintmax_t total = 0;
  for (const char* n : {"one.mp3", "two.mp3", "three.mp3"}) total += fs::file_size(fx.music / n);
  // The fixture's audio is 50 bytes, so the stick reports 51, the smallest amount that passes.
  fx.world.free_space = [total](const fs::path&) { return total + 1; };
  EXPECT_EQ(tessera::usbexport::exporter(fx.xml, fx.stick, fx.world).morceaux, 3);
}

// A failed move undoes every earlier one; the caller gets the move's own error.
TEST(UsbExport, FailedPublicationPutsEverythingBack) {
  Fixture fx;
  // Refuses just the move of the rekordbox folder into PIONEER. That move comes last, so the
  // others have already happened and must be undone; they go through the real rename.
  fx.world.rename = [](const fs::path& from, const fs::path& to) {
    if (from.filename() == "rekordbox" && to.parent_path().filename() == "PIONEER") {
      throw fs::filesystem_error("rename refused by the test", from, to, std::make_error_code(std::errc::io_error));
    }
    fs::rename(from, to);
  };
  try {
    tessera::usbexport::exporter(fx.xml, fx.stick, fx.world);
    ADD_FAILURE() << "publication did not fail";
  } catch (const fs::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find("rename refused by the test"), std::string::npos);
  }
  EXPECT_EQ(listing(fx.stick), (std::set<std::string>{"Mes sons"}));
}

// A roll-back step that fails does not stop the others, and the error names it.
TEST(UsbExport, RollBackGoesOnPastAFailedStep) {
  TempDir dir;
  const fs::path stage = dir / "stick/.quillmarsh-stage";
  const fs::path root = dir / "stick";
  write_file(stage / "Contents/a/one.mp3", "1");
  write_file(stage / "Contents/b/two.mp3", "2");
  // The unreadable content is what starts the roll-back: the files are moved first and the check
  // of the published database then fails.
  write_file(stage / "PIONEER/rekordbox/export.pdb", "not a database");
  World world = tessera::usbexport::real_world();
  // The two directions are told apart by the target's grandparent. Going out, "a" lands in
  // stick/Contents and passes; coming back, it heads for .quillmarsh-stage/Contents and is
  // refused.
  world.rename = [](const fs::path& from, const fs::path& to) {
    // Moving "a" back fails; moving "b" back must still happen.
    if (from.filename() == "a" && to.parent_path().filename() == "Contents" &&
        to.parent_path().parent_path().filename() != "stick") {
      throw fs::filesystem_error("stuck", from, to, std::make_error_code(std::errc::io_error));
    }
    fs::rename(from, to);
  };
  try {
    tessera::usbexport::publier(stage, root, world);
    ADD_FAILURE() << "a damaged export.pdb was published";
  } catch (const std::exception& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("annulation incomplète"), std::string::npos) << message;
    // The path named is where the stuck folder remains, in the root, so it can be found by hand.
    EXPECT_NE(message.find((root / "Contents/a").string()), std::string::npos) << message;
  }
  EXPECT_TRUE(fs::exists(stage / "Contents/b/two.mp3"));
  EXPECT_TRUE(fs::exists(stage / "PIONEER/rekordbox/export.pdb"));
  EXPECT_FALSE(fs::exists(root / "PIONEER"));
  EXPECT_TRUE(fs::exists(root / "Contents/a/one.mp3"));  // the stuck one stays, and is named
}

TEST(UsbExport, PublicationMovesRekordboxLastAndLeavesDotUnderscore) {
  Fixture fx;
  const fs::path stage = fx.dir / "stick/.quillmarsh-stage";
  std::vector<std::string> moved;
  World world = fx.world;
  // The name is recorded before the rename is tried, so the list follows the order of attempts.
  // Only this copy of the World records; writing the stage goes through the fixture's own.
  world.rename = [&moved](const fs::path& from, const fs::path& to) {
    moved.push_back(from.filename().string());
    fs::rename(from, to);
  };
  // Build a real staged export, then publish it by hand.
  const auto lib = zadidevi::read(zadidevi::RekordboxXml(fx.xml));
  fs::create_directory(stage);
  // The options are filled in by position, so reordering the fields would change their meaning
  // here. The first keeps its default, and the fixture's writer turns waveforms off whatever is
  // passed.
  fx.world.write_stick(lib, stage, zadidevi::RekordboxUsbOptions{zadidevi::RekordboxUsbOptions{}.copy_missing, false,
                                                                 true, "", zadidevi::OneLibraryMode::ON, true, ""});
  write_file(stage / "PIONEER/._rekordbox", "apple double");
  tessera::usbexport::publier(stage, fx.stick, world);
  // Stops the test on an empty list, where back() would be undefined.
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(moved.back(), "rekordbox");
  EXPECT_TRUE(fs::exists(stage / "PIONEER/._rekordbox"));
  EXPECT_FALSE(fs::exists(fx.stick / "PIONEER/._rekordbox"));
  EXPECT_TRUE(fs::exists(fx.stick / "PIONEER/rekordbox/export.pdb"));
}

// A staged stick without its OneLibrary database fails the publication's check, and
// nothing of it stays in the root.
TEST(UsbExport, APublicationWithoutItsOneLibraryDatabaseIsUndone) {
  Fixture fx;
  const fs::path stage = fx.dir / "stick/.quillmarsh-stage";
  fs::create_directory(stage);
  fx.world.write_stick(zadidevi::read(zadidevi::RekordboxXml(fx.xml)), stage,
                       tessera::usbexport::write_options(fx.stick));
  fs::remove(stage / "PIONEER/rekordbox/exportLibrary.db");
  EXPECT_ANY_THROW(tessera::usbexport::publier(stage, fx.stick, fx.world));
  // Here publier is called directly, so the staging folder stays, with the moved content returned
  // to it; exporter is not there to remove it.
  EXPECT_EQ(listing(fx.stick), (std::set<std::string>{".quillmarsh-stage", "Mes sons"}));
  EXPECT_TRUE(fs::exists(stage / "PIONEER/rekordbox/export.pdb"));
}

TEST(UsbExport, LeftoverStagingOfADeadProcessIsRemoved) {
  Fixture fx;
  const fs::path dead = fx.stick / ".quillmarsh-999999999-abcdef";
  // Carries the number of the running test process, which the process check below reports as
  // alive.
  const fs::path mine = fx.stick / (".quillmarsh-" + std::to_string(::getpid()) + "-abcdef");
  // A killed export's staging folder carries the export's mark; another folder of that name
  // may be anyone's, and stays.
  write_file(dead / ".quillmarsh.stage.json", "");
  write_file(dead / "Contents/junk.mp3", "left by a killed export");
  const fs::path unmarked = fx.stick / ".quillmarsh-999999998-abcdef";
  write_file(unmarked / "Contents/mine.mp3", "not an export's");
  write_file(mine / "Contents/part.mp3", "an export still running");
  // The link has a staging folder's name but points at the music. Removing through it would delete
  // the source audio, so both the link and its target are checked afterwards.
  fs::create_directory_symlink(fx.music, fx.stick / ".quillmarsh-1-link");
  // The answer is fixed, so the result does not depend on which process numbers happen to be in
  // use on the computer.
  fx.world.process_alive = [](long pid) { return pid == static_cast<long>(::getpid()); };
  tessera::usbexport::exporter(fx.xml, fx.stick, fx.world);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_EQ(testing_support::read_file(unmarked / "Contents/mine.mp3"), "not an export's");
  EXPECT_TRUE(fs::exists(mine / "Contents/part.mp3"));
  EXPECT_TRUE(fs::is_symlink(fx.stick / ".quillmarsh-1-link"));
  EXPECT_TRUE(fs::exists(fx.music / "one.mp3"));
}

// master.db sources: the collection is read through the toolkit.
struct DbFixture : Fixture {
  // Set once the base fixture is complete and undone before it. It lasts for the whole test
  // because the database is read during the export, and in one test beforehand as well.
  ScopedEnv db_key{"REKORDBOX_MASTER_DB_KEY", testing_support::rekordbox::kTestKey};
};

TEST(UsbExport, DatabaseWithSmartPlaylistsIsRefused) {
  DbFixture fx;
  testing_support::rekordbox::GenerateOptions options;
  options.smart_playlists = true;
  const auto generated = testing_support::rekordbox::generate_library(fx.dir / "rb", options);
  // A leftover of either kind would bring the "Ferme rekordbox" refusal instead of the one tested.
  // Removing a file that does not exist is not an error.
  for (const char* side : {"-wal", "-journal"}) fs::remove(generated.db.string() + side);
  write_file(generated.db.string() + "-shm", "");  // a -shm companion alone does not block
  try {
    tessera::usbexport::exporter(generated.db, fx.stick, fx.world);
    ADD_FAILURE() << "not refused";
  } catch (const tessera::usbexport::ExportRefused& e) {
    EXPECT_EQ(std::string(e.what()),
              "La collection contient des playlists intelligentes. Utilise un XML à jour pour inclure leur sélection.");
  }
  EXPECT_EQ(listing(fx.stick), (std::set<std::string>{"Mes sons"}));
}

TEST(UsbExport, DatabaseTracksWithoutAudioAreCounted) {
  DbFixture fx;
  testing_support::rekordbox::GenerateOptions options;
  options.missing_files = true;
  const auto generated = testing_support::rekordbox::generate_library(fx.dir / "rb", options);
  for (const char* side : {"-wal", "-journal"}) fs::remove(generated.db.string() + side);
  // The database is read separately to get the expected number, so the test does not depend on how
  // many files the generator leaves out.
  const auto lib = zadidevi::read(zadidevi::RekordboxDb(generated.db));
  std::size_t without = 0;
  for (const auto& [id, t] : lib.tracks) {
    // A track counts when it has no path at all or when its path is not a regular file.
    if (!t.file || !fs::is_regular_file(*t.file)) ++without;
  }
  // With nothing missing the export would have no reason to refuse, so the test stops here first.
  ASSERT_GT(without, 0u);
  try {
    tessera::usbexport::exporter(generated.db, fx.stick, fx.world);
    ADD_FAILURE() << "not refused";
  } catch (const tessera::usbexport::ExportRefused& e) {
    EXPECT_EQ(std::string(e.what()), std::to_string(without) + " fichier(s) audio à relier sur l'ordinateur.");
  }
}

}  // namespace
