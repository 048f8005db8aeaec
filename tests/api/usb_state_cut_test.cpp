// GET /api/manage/usb over sticks whose export was cut short in its publication (by a real
// process killed at each of its changes): the page completes such a stick and reports it
// usable, or (killed before anything changed) reports none, and leaves no hidden folder
// either way. Over a stick holding the DJ's own files and a record this system did not
// leave, the page and the export change nothing.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "api/manage_api.hpp"
#include "services/manager.hpp"
#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/usbexport/publication.hpp"
#include "tessera/usbexport/publication_cut.hpp"
#include "tessera/usbexport/staging.hpp"
#include "tessera/usbexport/stick.hpp"
#include "zadidevi/rekordbox/register.hpp"
#include "zadidevi/rekordbox/usb.hpp"

#include <httplib.h>

namespace {

namespace rb = testing_support::rekordbox;
using nlohmann::ordered_json;

// Stops the export before one change of its publication, as a crash would.
struct PageCut {};

// Holds a temporary home, a three-track collection to export and a running server whose USB page
// looks at sticks under `media`. Members are built in the order written, so `temp` comes first
// because the settings and paths after it are derived from it, and `app` comes before the server
// that refers to it.
struct UsbPageAfterCut : ::testing::Test {
  TempDir temp;
  ScopedEnv home{"HOME", temp.path().c_str()};
  ScopedEnv data{"XDG_DATA_HOME", (temp / "data").c_str()};
  ScopedEnv key{"REKORDBOX_MASTER_DB_KEY", rb::kTestKey};
  ScopedEnv plus{std::string(zadidevi::rekordbox::usb::kOneLibrarySetting), "off"};
  fs::path media = temp / "media" / "dj";
  // The stick page searches this folder, so a stick in these tests is a direct child of it, such
  // as media/dj/KEY.
  ScopedEnv roots{"USB_ROOTS", (temp / "media" / "dj").c_str()};
  fs::path xml = temp / "collection.xml";
  web::Application app{"test"};
  std::unique_ptr<web::Server> server;
  int port = 0;

  // Seeds two separate sources: a one-track library database for the manager behind the page, and
  // a three-track XML collection for the exporter. What the tests read off a stick comes from the
  // XML, not from the database.
  UsbPageAfterCut() {
    zadidevi::register_rekordbox_formats();
    rb::LibraryBuilder builder(temp / "rekordbox");
    builder.add_track({.id = "1", .title = "Un"});
    builder.add_playlist({.id = "10", .name = "Warm"});
    builder.add_entry({.playlist_id = "10", .content_id = "1"});
    const fs::path db = builder.write();

    std::string tracks;
    std::string entries;
    // These three tracks and the single playlist below give the 3 and the 1 that the page must
    // report for a completed stick.
    for (const char* id : {"1", "2", "3"}) {
      const fs::path file = temp / "music" / (std::string(id) + ".mp3");
      write_file(file, std::string("audio ") + id);
      tracks += std::string("<TRACK TrackID=\"") + id + "\" Name=\"T" + id + "\" Artist=\"A" + id +
                "\" Kind=\"MP3 File\" Location=\"file://localhost" + file.string() + "\"/>";
      entries += std::string("<TRACK Key=\"") + id + "\"/>";
    }
    // The root folder is a node of Type 0 and the playlist one of Type 1. KeyType 0 makes each
    // entry's Key a TrackID, so the keys "1" to "3" must match the tracks above.
    write_file(xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DJ_PLAYLISTS Version=\"1.0.0\"><COLLECTION>" + tracks +
                        "</COLLECTION><PLAYLISTS><NODE Type=\"0\" Name=\"ROOT\" Count=\"1\"><NODE Name=\"Tout\" "
                        "Type=\"1\" KeyType=\"0\" Entries=\"3\">" +
                        entries + "</NODE></NODE></PLAYLISTS></DJ_PLAYLISTS>");

    services::ManagerWorld world;
    // `db` is captured by value because it is local to the constructor, while the manager asks for
    // it for as long as the server runs.
    world.database = [db] { return db; };
    world.backup_dir = [this] { return temp / "backups"; };
    world.workdir = [this] { return temp / "work"; };
    world.read_catalog = tessera::manage::read_catalog;
    world.load_store = [] { return ordered_json{{"version", 1}, {"tracks", ordered_json::object()}}; };
    world.mik = [] { return tessera::energy_store::MikEnergies{}; };
    // The process list shows nothing but init, so rekordbox does not appear to be running,
    // whatever runs on the machine of the test.
    world.processes = [] { return std::string("1 /sbin/init\n"); };
    world.publique = [] { return true; };
    app.mount(api::managing(std::make_shared<services::Manager>(world)));
    server = std::make_unique<web::Server>(app);
    // Port 0 lets the system pick a free port; the one it chose is kept for the client in
    // devices().
    port = server->bind("127.0.0.1", 0);
    server->start();
  }
  // The server stops before the members go, since the manager's callbacks reach `temp` through
  // `this`.
  ~UsbPageAfterCut() override { server->stop(); }

  // Builds the exporter's world with a counter on its changes. Change number `cut` is stopped just
  // before it happens, so `cut` 6 lets five changes through. The count is raised before it is
  // compared, so starting from zero a `cut` of 0 stops nothing and the run just counts. `changes`
  // is held by reference and must outlive the returned world.
  static usbexport::World export_world(std::size_t& changes, std::size_t cut) {
    auto w = usbexport::real_world();
    w.write_stick = [](const zadidevi::Library& lib, const fs::path& stage, zadidevi::RekordboxUsbOptions options) {
      // The collection's .mp3 files hold a few bytes of text, so there is no sound to draw a
      // waveform from.
      options.waveforms = false;
      return zadidevi::write(lib, zadidevi::RekordboxUsb(stage), options);
    };
    w.before_change = [&changes, cut] {
      if (++changes == cut) throw PageCut{};
    };
    return w;
  }

  // The export of the collection in a process of its own, killed (SIGKILL) before the
  // change `change` of its publication, as a crash or a forced quit would.
  void export_killed_at(const fs::path& root, std::size_t change) {
    const fs::path marker = temp / ("stopped-" + std::to_string(change));
    std::vector<std::string> args{TESSERA_EXPORT_CHILD, xml.string(), root.string(), marker.string(),
                                  std::to_string(change)};
    // posix_spawn wants a null-terminated array of mutable pointers. They point into the strings
    // of `args`, which must therefore stay alive and unchanged until the call is made.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, TESSERA_EXPORT_CHILD, nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that ended by itself, with success or an error, was not stopped at the wanted change
    // and would prove nothing. A failed ASSERT leaves only this helper: the calling test goes on.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }

  // The page's list of sticks, asked over HTTP. This is more than a read: the request is what
  // makes the page finish or take off an interrupted publication, so the tests look at the stick
  // after calling it. A failed request gives a null value, which cannot be mistaken for the empty
  // array of "no stick".
  ordered_json devices() {
    httplib::Client client("127.0.0.1", port);
    const auto r = client.Get("/api/manage/usb");
    if (!r || r->status != 200) return ordered_json();
    return ordered_json::parse(r->body)["devices"];
  }
};

TEST_F(UsbPageAfterCut, TheStickIsCompletedOrLeftBlank) {
  std::size_t whole = 0;
  write_file(temp / "reference" / "KEY" / "Mes sons" / "x.mp3", "x");
  // An uncut run on another stick, whose only use is to count the changes of a full publication.
  usbexport::exporter(xml, temp / "reference" / "KEY", export_world(whole, 0));
  // Keeps the loop below from passing with little to do, should the exporter stop announcing its
  // changes.
  ASSERT_GE(whole, 17u);

  // Killed before each change: the mark's rewrite and the record's write (nothing visible
  // changed), the folders, the moves, the flushes, the record's removal, the staging
  // folder's removal.
  for (std::size_t cut = 1; cut <= whole; ++cut) {
    SCOPED_TRACE("killed before change " + std::to_string(cut));
    const fs::path root = media / "KEY";
    // The previous round left a completed stick here; each cut needs one that holds nothing but
    // the DJ's folder.
    fs::remove_all(media);
    write_file(root / "Mes sons" / "x.mp3", "x");
    export_killed_at(root, cut);

    const ordered_json found = devices();
    ASSERT_TRUE(found.is_array());
    // Killed before change 1 or 2, the export has not yet written its record, so there is nothing
    // to complete and the stick goes back to blank. From cut 3 on the record was written, and the
    // page has to bring the publication to its end.
    if (cut <= 2) {
      EXPECT_EQ(found, ordered_json::array());
      EXPECT_EQ(names_in(root), std::set<std::string>{"Mes sons"});
      continue;
    }
    // Whatever the cut, the finished stick must look the same: one device, all its tracks, no file
    // or analysis missing.
    ASSERT_EQ(found.size(), 1u) << found.dump();
    EXPECT_EQ(found[0]["device"], root.string());
    EXPECT_EQ(found[0]["tracks_on_key"], 3);
    EXPECT_EQ(found[0]["playlists_on_key"], 1);
    EXPECT_EQ(found[0]["missing_files"], 0);
    EXPECT_EQ(found[0]["missing_analysis"], 0);
    EXPECT_FALSE(found[0].contains("error")) << found.dump();
    // An exact set, so a staging folder or a record left behind fails here as surely as a lost
    // "Mes sons".
    EXPECT_EQ(names_in(root), (std::set<std::string>{"Contents", "Mes sons", "PIONEER"}));
  }
}

// Records this system did not leave, on a stick holding the DJ's own "Contents/Mon artiste"
// and "Contents/Autre", alone or beside the DJ's own earlier export: the stick page and then
// the export leave every byte where it was (the record too), the page lists the stick as
// before, and the export refuses it as it refuses a stick without a record. Where a record
// names a staging folder, that folder's mark lists the DJ's files by their true sizes: only
// the check that fails keeps them.
TEST_F(UsbPageAfterCut, ARecordThatIsNotOursChangesNothing) {
  const std::string issue_record =
      R"({"stage": ".quillmarsh-1-000000000000", "folders": ["Contents", "PIONEER"], "moves": [["Contents", "Mon artiste"], ["Contents", "Autre"]]})";
  // Pins the length that the first case's name quotes, in case the text is edited.
  ASSERT_EQ(issue_record.size(), 138u);
  // A token of the accepted form: 32 characters. The cases below vary its length, its letter case
  // and its agreement between the two files.
  const std::string token(32, '7');
  // Writes a record around a staging folder's name and a list of moves. `moves` is pasted in as
  // raw JSON, so a case can hand over a malformed list.
  const auto record = [&](const std::string& stage, const std::string& moves) {
    return R"({"stage": ")" + stage + R"(", "mark": ")" + token +
           R"(", "folders": ["Contents", "PIONEER"], "moves": )" + moves + "}";
  };
  const std::string both = R"([["Contents", "Mon artiste"], ["Contents", "Autre"]])";
  const std::string stage = ".quillmarsh-1-000000000000";
  // Writes a staging folder's mark under a chosen token. The sizes are those of the DJ's files
  // written further down: "autre piste" is 11 bytes and "the DJ's song" is 13, so a size check
  // cannot be what saves them.
  const auto mark = [&](const std::string& of) {
    return R"({"mark": ")" + of +
           R"(", "folders": ["Contents/Autre", "Contents/Mon artiste"], "files": [["Contents/Autre/piste.mp3", 11], ["Contents/Mon artiste/titre.mp3", 13]]})";
  };
  const fs::path outside = temp / "outside";
  fs::create_directories(outside);
  // One way of planting a foreign record: the name goes into the failure trace, and `prepare`
  // works on a fresh copy of the stick.
  struct Case {
    std::string name;
    std::function<void(const fs::path& root)> prepare;
  };
  const auto put = [](const fs::path& file, const std::string& text) { write_file(file, text); };
  const std::vector<Case> cases = {
      {"the 138 bytes naming no staging folder", [&](const fs::path& r) { put(r / usbexport::kPublicationRecord, issue_record); }},
      {"a record with a mark naming no staging folder",
       [&](const fs::path& r) { put(r / usbexport::kPublicationRecord, record(stage, both)); }},
      {"a staging folder without the mark",
       [&](const fs::path& r) {
         fs::create_directories(r / stage / "Contents");
         fs::create_directories(r / stage / "PIONEER");
         put(r / usbexport::kPublicationRecord, record(stage, both));
       }},
      {"a staging folder whose mark has another token",
       [&](const fs::path& r) {
         // The mark carries eights where the record carries sevens; all the rest agrees.
         put(r / stage / usbexport::kStageMark, mark(std::string(32, '8')));
         put(r / usbexport::kPublicationRecord, record(stage, both));
       }},
      {"a mark that lists none of the recorded entries",
       [&](const fs::path& r) {
         // The tokens agree, but a mark with empty lists vouches for neither of the recorded
         // moves.
         put(r / stage / usbexport::kStageMark, R"({"mark": ")" + token + R"(", "folders": [], "files": []})");
         put(r / usbexport::kPublicationRecord, record(stage, both));
       }},
      {"a mark that lists one recorded entry of two",
       [&](const fs::path& r) {
         // "Mon artiste" is vouched for and "Autre" is not: one unlisted entry is enough to disown
         // the whole record.
         put(r / stage / usbexport::kStageMark,
             R"({"mark": ")" + token +
                 R"(", "folders": ["Contents/Mon artiste"], "files": [["Contents/Mon artiste/titre.mp3", 13]]})");
         put(r / usbexport::kPublicationRecord, record(stage, both));
       }},
      {"a staging folder that is a link to a marked one outside",
       [&](const fs::path& r) {
         put(outside / "stage" / usbexport::kStageMark, mark(token));
         // The mark behind the link is complete and has the right token, so only the link itself
         // gives the case away.
         fs::create_directory_symlink(outside / "stage", r / stage);
         put(r / usbexport::kPublicationRecord, record(stage, both));
       }},
      {"a mark that is a link to one outside",
       [&](const fs::path& r) {
         put(outside / "mark.json", mark(token));
         fs::create_directories(r / stage);
         fs::create_symlink(outside / "mark.json", r / stage / usbexport::kStageMark);
         put(r / usbexport::kPublicationRecord, record(stage, both));
       }},
      {"a token in capitals, the same in both",
       [&](const fs::path& r) {
         // The two files agree with each other, so it is the token's form that must be refused,
         // here and in the next case.
         const std::string capitals(32, 'A');
         put(r / stage / usbexport::kStageMark, mark(capitals));
         put(r / usbexport::kPublicationRecord,
             R"({"stage": ")" + stage + R"(", "mark": ")" + capitals +
                 R"(", "folders": ["Contents", "PIONEER"], "moves": )" + both + "}");
       }},
      {"a token of 31 digits, the same in both",
       [&](const fs::path& r) {
         const std::string short_token(31, '7');
         put(r / stage / usbexport::kStageMark, mark(short_token));
         put(r / usbexport::kPublicationRecord,
             R"({"stage": ")" + stage + R"(", "mark": ")" + short_token +
                 R"(", "folders": ["Contents", "PIONEER"], "moves": )" + both + "}");
       }},
      {"a mark listing a size that is no count",
       [&](const fs::path& r) {
         std::string text = mark(token);
         // Replaces the five characters `, 11]`, found only after piste.mp3, which leaves a size
         // of -11. The two cases that follow edit the same spot to give the entry three members,
         // then one.
         text.replace(text.find(", 11]"), 5, ", -11]");
         put(r / stage / usbexport::kStageMark, text);
         put(r / usbexport::kPublicationRecord, record(stage, both));
       }},
      {"a mark listing a file by three members",
       [&](const fs::path& r) {
         std::string text = mark(token);
         text.replace(text.find(", 11]"), 5, ", 11, 0]");
         put(r / stage / usbexport::kStageMark, text);
         put(r / usbexport::kPublicationRecord, record(stage, both));
       }},
      {"a mark listing a file by one member",
       [&](const fs::path& r) {
         std::string text = mark(token);
         text.replace(text.find(", 11]"), 5, "]");
         put(r / stage / usbexport::kStageMark, text);
         put(r / usbexport::kPublicationRecord, record(stage, both));
       }},
      {"a mark that is damaged",
       [&](const fs::path& r) {
         // Sixty characters keep the token whole and end inside the first folder's name, so the
         // text is no longer valid JSON although the token can still be seen in it.
         put(r / stage / usbexport::kStageMark, mark(token).substr(0, 60));
         put(r / usbexport::kPublicationRecord, record(stage, both));
       }},
      {"a staging folder outside the stick",
       [&](const fs::path& r) {
         put(outside / "stage" / usbexport::kStageMark, mark(token));
         put(r / usbexport::kPublicationRecord, record("../../outside/stage", both));
       }},
      {"a staging folder by an absolute path",
       [&](const fs::path& r) {
         put(outside / "stage" / usbexport::kStageMark, mark(token));
         // Joining a path with an absolute one yields the absolute one alone, so `root / stage`
         // would land straight in the marked folder outside the stick.
         put(r / usbexport::kPublicationRecord, record((outside / "stage").string(), both));
       }},
      {"a move that climbs out of its folder",
       [&](const fs::path& r) {
         put(r / stage / usbexport::kStageMark, mark(token));
         // "Contents/.." is the root of the stick itself, with everything the DJ has on it.
         put(r / usbexport::kPublicationRecord, record(stage, R"([["Contents", ".."]])"));
       }},
      {"a move that names a path",
       [&](const fs::path& r) {
         put(r / stage / usbexport::kStageMark, mark(token));
         // The file exists and the mark lists it, but a move has to name a direct child of its
         // folder.
         put(r / usbexport::kPublicationRecord, record(stage, R"([["Contents", "Mon artiste/titre.mp3"]])"));
       }},
      {"a record of another shape",
       [&](const fs::path& r) {
         put(r / stage / usbexport::kStageMark, mark(token));
         // The moves touch "Contents" only, yet a record that does not list both folders is not of
         // the known shape.
         put(r / usbexport::kPublicationRecord,
             R"({"stage": ")" + stage + R"(", "mark": ")" + token + R"(", "folders": ["Contents"], "moves": )" + both +
                 "}");
       }},
      {"a damaged record",
       [&](const fs::path& r) {
         put(r / stage / usbexport::kStageMark, mark(token));
         // Seventy characters end 21 digits into the token, so neither the token nor the JSON
         // around it is complete.
         put(r / usbexport::kPublicationRecord, record(stage, both).substr(0, 70));
       }},
      {"a record that is a link to one outside",
       [&](const fs::path& r) {
         put(r / stage / usbexport::kStageMark, mark(token));
         put(outside / "record.json", record(stage, both));
         fs::create_symlink(outside / "record.json", r / usbexport::kPublicationRecord);
       }},
  };

  // The DJ's stick alone, and beside the DJ's own earlier export; the page's answer for it.
  const fs::path alone = temp / "templates" / "alone" / "KEY";
  write_file(alone / "Mes sons" / "x.mp3", "x");
  write_file(alone / "Contents/Mon artiste/titre.mp3", "the DJ's song");
  write_file(alone / "Contents/Autre/piste.mp3", "autre piste");
  const fs::path exported = temp / "templates" / "exported" / "KEY";
  write_file(exported / "Mes sons" / "x.mp3", "x");
  std::size_t changes = 0;
  usbexport::exporter(xml, exported, export_world(changes, 0));
  // The DJ's folders are added after the export, because a stick that already holds a foreign
  // "Contents" is refused.
  copy_of(alone / "Contents", exported / "Contents");
  {
    // With every check passed, such a record would be ours: each case fails one check.
    const fs::path forged = copy_of(alone, temp / "forged" / "KEY");
    write_file(forged / stage / usbexport::kStageMark, mark(token));
    write_file(forged / usbexport::kPublicationRecord, record(stage, both));
    ASSERT_EQ(usbexport::publication_state(forged), usbexport::PublicationState::interrupted);
  }
  for (const fs::path& stick : {alone, exported}) {
    SCOPED_TRACE(stick.parent_path().filename().string());
    const fs::path root = media / "KEY";
    fs::remove_all(media);
    copy_of(stick, root);
    // The page's answer before any record is planted, against which every case is compared: one
    // device for the stick with an earlier export, none for the other.
    const ordered_json listed = devices();
    ASSERT_EQ(listed.size(), stick == exported ? 1u : 0u);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove_all(media);
      fs::remove_all(outside);
      fs::create_directories(outside);
      copy_of(stick, root);
      c.prepare(root);
      // Taken after `prepare`, so the planted record, mark and links are part of what must stay
      // untouched.
      const Files before = everything_below(temp / "media");
      const Files outside_before = everything_below(outside);

      EXPECT_EQ(devices(), listed);
      EXPECT_EQ(everything_below(temp / "media"), before);
      // Success must be a refusal with the usual message. Returning normally is reported as a
      // failure, and an exception of another type escapes and fails the test.
      try {
        usbexport::exporter(xml, root, export_world(changes, 0));
        ADD_FAILURE() << "not refused";
      } catch (const usbexport::ExportRefused& e) {
        EXPECT_EQ(std::string(e.what()), kNotBlank);
      }
      EXPECT_EQ(everything_below(temp / "media"), before);
      // Catches a clean-up that followed a link or a path out of the stick.
      EXPECT_EQ(everything_below(outside), outside_before);
    }
  }
}

// A publication the page must take off (its staged database lost) beside a file the DJ
// added to a folder it had moved: the DJ's file stays where it was, the rest goes.
TEST_F(UsbPageAfterCut, ARollBackByThePageKeepsTheDjsFile) {
  const fs::path root = media / "KEY";
  write_file(root / "Mes sons" / "x.mp3", "x");
  std::size_t changes = 0;
  // Stopped by an exception in this process, not by a kill: five changes are made and the sixth is
  // not, which leaves the record, the staging folder and one artist's folder already in place.
  EXPECT_THROW(usbexport::exporter(xml, root, export_world(changes, 6)), PageCut);  // one folder moved
  const std::set<std::string> moved = names_in(root / "Contents");
  ASSERT_EQ(moved.size(), 1u);
  // The name is read from the stick, so the test does not depend on how the exporter names its
  // folders.
  const std::string artist = *moved.begin();
  write_file(root / "Contents" / artist / "ajout du DJ.mp3", "added by the DJ");
  // Without its staged database the publication cannot be completed, which leaves the page only
  // the way back.
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path().filename().string().starts_with(".quillmarsh-")) fs::remove(e.path() / usbexport::PDB_PATH);
  }

  EXPECT_EQ(devices(), ordered_json::array());
  // Folders are listed with a trailing slash and no text, files with their content. The exported
  // song beside the DJ's file is gone, and "Contents" and the artist's folder stay only because
  // that file is in them.
  EXPECT_EQ(everything_below(root), (Files{{"Contents/", ""},
                                           {"Contents/" + artist + "/", ""},
                                           {"Contents/" + artist + "/ajout du DJ.mp3", "added by the DJ"},
                                           {"Mes sons/", ""},
                                           {"Mes sons/x.mp3", "x"}}));
}

}  // namespace
