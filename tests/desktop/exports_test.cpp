// The file exports: the studio set's M3U8 and the catalogue's tracklists, saved through the
// save dialog of the main window, written whole or not at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fsutil.hpp"
#include "desktop/constants.hpp"
#include "desktop/desktop_api.hpp"
#include "desktop/headless_window.hpp"
#include "support/temp_dir.hpp"
#include "tessera/studio/studio.hpp"

namespace desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The exports' own operations, with a rename that fails on request.
struct FailingRename final : base::fsutil::FileOps {
  bool fail = false;
  // The new file is created by the owner-only operations, which the 0600 checks below depend on.
  void write_new(const fs::path& path, std::string_view data) override { owner_only_ops().write_new(path, data); }
  void rename(const fs::path& from, const fs::path& to) override {
    // Fails at the last step, when the new content is already in its temporary file. The tests can
    // then check both that the target is kept and that the temporary file is gone.
    if (fail) throw std::system_error(EIO, std::generic_category(), "renommage impossible");
    base::fsutil::FileOps::rename(from, to);
  }
};

// One main window, a scripted studio and file operations that can fail, all reached through the
// bridge. The files go to a temporary folder of the fixture, so each test starts with an empty
// one.
struct Fixture {
  testing_support::TempDir dir;
  std::shared_ptr<HeadlessKit> kit = HeadlessKit::create();
  std::shared_ptr<HeadlessWindow> window;
  std::vector<std::string> tokens_asked;
  FailingRename ops;
  Bridge bridge;
  std::shared_ptr<DesktopApi> api;  // the bridge's methods hold it weakly

  Fixture() {
    window = std::static_pointer_cast<HeadlessWindow>(kit->create_window(WindowOptions{}));
    DesktopWorld world;
    world.m3u = [this](const std::string& token) {
      tokens_asked.push_back(token);
      // This token plays an expired preview. Other tokens end up in the last line of the playlist,
      // so the saved file shows which one was passed.
      if (token == "expire") throw tessera::studio::Invalid("Cet aperçu a expiré. Actualise la sélection.");
      return "#EXTM3U\n#EXTINF:215,Artiste – Titre\n/musique/Été.mp3\n#" + token + "\n";
    };
    // A plain pointer: `ops` is declared before `api`, so it is destroyed after it.
    world.file_ops = &ops;
    api = std::make_shared<DesktopApi>(kit, std::move(world));
    api->register_methods(bridge);
  }

  json call(const std::string& method, json args) { return bridge.call(method, args); }
  // Gives names without their folder, in no fixed order, so the tests compare a single name or a
  // count.
  std::vector<fs::path> entries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename());
    return out;
  }
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions, so the result compares directly
  // with 0600.
  return st.st_mode & 0777;
}

TEST(Exports, StudioSetIsSavedWhereTheUserChoseWithTheSuggestedName) {
  Fixture f;
  const auto target = f.dir / "Soirée.m3u8";
  f.window->answer_next_dialog({target.string()});
  // The name carries a folder, a colon and a final space: the suggestion below keeps the last
  // part, keeps the colon and drops the space. The file itself goes to the path the dialog
  // returned, under another name.
  EXPECT_EQ(f.call("enregistrer_m3u_studio", {"tok1", "/Users/moi/Sets/Soirée 23:30 "}), json({{"saved", true}}));
  EXPECT_EQ(testing_support::read_file(target), "#EXTM3U\n#EXTINF:215,Artiste – Titre\n/musique/Été.mp3\n#tok1\n");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(f.entries(), std::vector<fs::path>{"Soirée.m3u8"}) << "no temporary file left";
  const auto asked = f.window->dialogs();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, DialogKind::save);
  EXPECT_EQ(asked[0].save_filename, "Soirée 23:30.m3u8");
  EXPECT_EQ(asked[0].file_types, std::vector<std::string>{"Playlist M3U8 (*.m3u8)"});
}

TEST(Exports, SuggestedNamesFollowEachExportsRules) {
  struct Case {
    json nom;
    std::string set;
    std::string tracklist;  // as csv
  };
  const std::string long_name(200, 'a');
  // 149 letters and one é make 150 characters but 151 bytes in UTF-8, so a cut that counted bytes
  // would split the é.
  const std::string cut = std::string(149, 'a') + "é";
  // Blank names and a lone slash fall back to each export's default, and a final slash is dropped
  // before the last part is taken. A colon becomes a hyphen for the tracklist only, and so does
  // the cut at 150 characters apply to it alone: the set keeps all 200 letters. A number is used
  // as its text.
  const std::vector<Case> cases = {
      {"", "Set Quillmarsh.m3u8", "Mon set.csv"},
      {"   \t", "Set Quillmarsh.m3u8", "Mon set.csv"},
      {"Soirée 23:30", "Soirée 23:30.m3u8", "Soirée 23-30.csv"},
      {"a/b/Fin de nuit", "Fin de nuit.m3u8", "Fin de nuit.csv"},
      {"a/b/Fin/", "Fin.m3u8", "Fin.csv"},
      {"/", "Set Quillmarsh.m3u8", "Mon set.csv"},
      {long_name, long_name + ".m3u8", std::string(150, 'a') + ".csv"},
      {cut + "ZZ", cut + "ZZ.m3u8", cut + ".csv"},
      {42, "42.m3u8", "42.csv"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(suggested_set_file(c.nom), c.set) << c.nom;
    EXPECT_EQ(suggested_tracklist_file(c.nom, "csv"), c.tracklist) << c.nom;
  }
}

TEST(Exports, StudioRefusalOrCancelWritesNothing) {
  Fixture f;
  // Prepared so that a dialog opened too early would be able to write a file; the refusal must
  // come first.
  f.window->answer_next_dialog({(f.dir / "x.m3u8").string()});
  EXPECT_EQ(f.call("enregistrer_m3u_studio", {"expire", "x"}),
            json({{"error", "Cet aperçu a expiré. Actualise la sélection."}}));
  EXPECT_TRUE(f.window->dialogs().empty()) << "the studio is asked before any dialog";

  Fixture g;
  // No answer is prepared in this second fixture, so its dialog is shown and counts as cancelled.
  EXPECT_EQ(g.call("enregistrer_m3u_studio", {"tok", "x"}), json({{"saved", false}}));
  EXPECT_EQ(g.window->dialogs().size(), 1u);
  EXPECT_TRUE(g.entries().empty());
}

TEST(Exports, AFailedSaveLeavesTheEarlierFileWhole) {
  Fixture f;
  const auto target = f.dir / "set.m3u8";
  testing_support::write_file(target, "ancien contenu\n");
  f.ops.fail = true;
  f.window->answer_next_dialog({target.string()});
  const auto answer = f.call("enregistrer_m3u_studio", {"tok", "set"});
  // Checked first, because operator[] on a const json needs the key to exist.
  ASSERT_TRUE(answer.contains("error"));
  EXPECT_NE(answer["error"].get<std::string>().find("renommage impossible"), std::string::npos);
  // Each save opens a dialog of its own and so needs an answer of its own.
  f.window->answer_next_dialog({target.string()});
  // The same failure through the other export: both replace their target by a rename.
  const auto tracklist = f.call("exporter_tracklist_catalogue", {"set", "m3u8", "nouveau"});
  ASSERT_TRUE(tracklist.contains("error"));
  EXPECT_EQ(testing_support::read_file(target), "ancien contenu\n");
  EXPECT_EQ(f.entries(), std::vector<fs::path>{"set.m3u8"}) << "temporary files removed";

  // The same call now succeeds, so the earlier errors came from the rename alone.
  f.ops.fail = false;
  f.window->answer_next_dialog({target.string()});
  EXPECT_EQ(f.call("enregistrer_m3u_studio", {"tok", "set"}), json({{"saved", true}}));
  EXPECT_EQ(testing_support::read_file(target), "#EXTM3U\n#EXTINF:215,Artiste – Titre\n/musique/Été.mp3\n#tok\n");
}

TEST(Exports, TracklistIsSavedInEachFormatWithItsFilter) {
  struct Case {
    std::string format;
    std::string filter;
  };
  const std::vector<Case> cases = {
      {"txt", "Liste texte (*.txt)"},
      {"csv", "Tableur CSV (*.csv)"},
      {"xml", "Playlist rekordbox (*.xml)"},
      {"m3u8", "Playlist M3U8 (*.m3u8)"},
  };
  for (const auto& c : cases) {
    Fixture f;
    const auto target = f.dir / ("Nuit." + c.format);
    // Longer than the new text, so that writing over it without cutting it would leave its end
    // behind.
    testing_support::write_file(target, "une version plus longue qui doit disparaître entièrement\n");
    const std::string texte = "1. Artiste – Titre (" + c.format + ")\n2. Ünïcödé\n";
    // Two paths are returned and the first one is used.
    f.window->answer_next_dialog({target.string(), "/ignoré"});
    // The answer names the file that was chosen, "Nuit.csv" for instance, and not the suggested
    // "Nuit 02-00.csv".
    EXPECT_EQ(f.call("exporter_tracklist_catalogue", {"Dossier/Nuit 02:00", c.format, texte}),
              json({{"fichier", "Nuit." + c.format}}))
        << c.format;
    EXPECT_EQ(testing_support::read_file(target), texte) << "replaced whole, UTF-8 without BOM";
    // The file that was there before is replaced, not reused, so the permissions are those of the
    // new file.
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(f.entries().size(), 1u);
    const auto asked = f.window->dialogs();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, DialogKind::save);
    EXPECT_EQ(asked[0].save_filename, "Nuit 02-00." + c.format);
    EXPECT_EQ(asked[0].file_types, std::vector<std::string>{c.filter});
  }
}

TEST(Exports, TracklistArgumentsAreCheckedBeforeAnyDialog) {
  // Built from multi-byte characters: the cap counts characters, not bytes.
  std::string at_cap;
  // Each round adds two characters in three bytes. Half the cap in rounds therefore reaches an
  // even cap exactly, and one more "b" goes over it.
  for (std::size_t i = 0; i < TRACKLIST_MAX_CHARS / 2; ++i) at_cap += "éa";
  struct Case {
    const char* what;
    json format;
    json texte;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"unknown format", "pdf", "x", false},
      {"format in upper case", "CSV", "x", false},
      {"format not a text", 3, "x", false},
      {"texte not a text", "txt", json::array({"x"}), false},
      {"texte one character too long", "txt", at_cap + "b", false},
      {"texte at the cap", "txt", at_cap, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    const auto target = f.dir / "t.txt";
    // Prepared for the refused cases too: a check made too late would show as an opened dialog and
    // a written file.
    f.window->answer_next_dialog({target.string()});
    const auto answer = f.call("exporter_tracklist_catalogue", {"t", c.format, c.texte});
    if (c.accepted) {
      EXPECT_EQ(answer, json({{"fichier", "t.txt"}})) << c.what;
      // Both sizes are in bytes, so this shows that the text was written to its end.
      EXPECT_EQ(fs::file_size(target), c.texte.get<std::string>().size()) << c.what;
    } else {
      EXPECT_EQ(answer, json({{"error", "Format de tracklist invalide."}})) << c.what;
      EXPECT_TRUE(f.window->dialogs().empty()) << c.what;
      EXPECT_FALSE(fs::exists(target)) << c.what;
    }
  }
}

TEST(Exports, CancelledTracklistDialogWritesNothing) {
  Fixture f;
  // A cancel reads differently in the two exports: "annule" here, "saved": false for the studio
  // set.
  EXPECT_EQ(f.call("exporter_tracklist_catalogue", {"t", "txt", "x"}), json({{"annule", true}}));
  EXPECT_TRUE(f.entries().empty());
}

TEST(Exports, WithoutAWindowTheCallFailsForThePage) {
  Fixture f;
  f.window->destroy();
  // settle gives an Outcome, whose `ok` tells a failed call from an ordinary answer such as a
  // cancel.
  EXPECT_FALSE(settle(f.bridge, "exporter_tracklist_catalogue", json::array({"t", "txt", "x"})).ok);
  EXPECT_FALSE(settle(f.bridge, "enregistrer_m3u_studio", json::array({"tok", "t"})).ok);
  EXPECT_TRUE(f.entries().empty());
}

TEST(Exports, APageCallThroughTheWindowSettlesWithTheAnswer) {
  Fixture f;
  WindowOptions settings;
  // The copied methods still lead to the fixture's API, which they hold weakly, so `f` must
  // outlive the page's call.
  settings.bridge = std::make_shared<Bridge>(f.bridge);
  auto page = std::static_pointer_cast<HeadlessWindow>(f.kit->create_window(settings));
  // The answer goes to the main window, although the call comes from the second one: the save
  // dialog belongs to the window created first.
  f.window->answer_next_dialog({(f.dir / "p.csv").string()});
  page->page_call(7, "exporter_tracklist_catalogue", json::array({"p", "csv", "a;b\n"}));
  ASSERT_TRUE(page->wait_for_scripts(1, std::chrono::seconds(30)));
  // The call's number, 7, is part of the expected script, which ties the answer to its call.
  EXPECT_EQ(page->scripts().back(), settle_script(7, Outcome{true, json({{"fichier", "p.csv"}}), ""}));
  EXPECT_EQ(testing_support::read_file(f.dir / "p.csv"), "a;b\n");
}

}  // namespace
}  // namespace desktop
