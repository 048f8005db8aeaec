// The file choosers: the dialog each one asks for and the shape of its answer.
#include <gtest/gtest.h>

#include "desktop/constants.hpp"
#include "desktop/desktop_api.hpp"
#include "desktop/headless_window.hpp"

namespace desktop {
namespace {

using nlohmann::json;

// Two windows on one kit let a test see which of them receives a dialog. The tests call the bridge
// directly, so no page script is involved.
struct Fixture {
  std::shared_ptr<HeadlessKit> kit = HeadlessKit::create();
  std::shared_ptr<HeadlessWindow> first;
  std::shared_ptr<HeadlessWindow> second;
  Bridge bridge;
  std::shared_ptr<DesktopApi> api;  // the bridge's methods hold it weakly

  Fixture() {
    WindowOptions settings;
    settings.title = "essai";
    first = std::static_pointer_cast<HeadlessWindow>(kit->create_window(settings));
    second = std::static_pointer_cast<HeadlessWindow>(kit->create_window(settings));
    api = std::make_shared<DesktopApi>(kit);
    api->register_methods(bridge);
  }
};

TEST(Dialogs, EachChooserAsksItsDialogAndShapesTheAnswer) {
  struct Case {
    const char* method;
    std::optional<std::vector<std::string>> answer;  // nothing: cancelled
    json expected;
    DialogKind kind;
    bool multiple;
    std::vector<std::string> filters;
  };
  const std::vector<std::string> audio{std::string(AUDIO_FILE_TYPES)};
  const std::vector<std::string> db{"Base rekordbox (*.db)"};
  // Several choices keep the order of the dialog: c, a, b comes back as c, a, b. A cancel gives an
  // empty text for a single choice and an empty list for several. When the database dialog returns
  // two paths, the first one is the answer.
  const std::vector<Case> cases = {
      {"choose_folder", std::vector<std::string>{"/musique/Été"}, "/musique/Été", DialogKind::folder, false, {}},
      {"choose_folder", std::nullopt, "", DialogKind::folder, false, {}},
      {"choose_files", std::vector<std::string>{"/m/c.mp3", "/m/a.flac", "/m/b.wav"},
       json::array({"/m/c.mp3", "/m/a.flac", "/m/b.wav"}), DialogKind::open, true, audio},
      {"choose_files", std::vector<std::string>{"/m/seul.mp3"}, json::array({"/m/seul.mp3"}), DialogKind::open, true,
       audio},
      {"choose_files", std::nullopt, json::array(), DialogKind::open, true, audio},
      {"choose_rekordbox_db", std::vector<std::string>{"/r/master.db", "/r/autre.db"}, "/r/master.db",
       DialogKind::open, false, db},
      {"choose_rekordbox_db", std::nullopt, "", DialogKind::open, false, db},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so that dialogs() holds the requests of this case alone.
    Fixture f;
    // Without a prepared answer the headless dialog counts as cancelled.
    if (c.answer) f.first->answer_next_dialog(*c.answer);
    EXPECT_EQ(f.bridge.call(c.method, json::array()), c.expected) << c.method;
    const auto asked = f.first->dialogs();
    // Stops the test here, since the next lines read asked[0].
    ASSERT_EQ(asked.size(), 1u) << c.method;
    EXPECT_EQ(asked[0].kind, c.kind) << c.method;
    EXPECT_EQ(asked[0].allow_multiple, c.multiple) << c.method;
    EXPECT_EQ(asked[0].file_types, c.filters) << c.method;
    EXPECT_TRUE(f.second->dialogs().empty()) << "dialogs belong to the first window";
  }
}

TEST(Dialogs, WithoutAWindowNothingIsShownAndTheAnswerIsEmpty) {
  for (const auto& [method, empty] : std::vector<std::pair<std::string, json>>{
           {"choose_folder", ""}, {"choose_files", json::array()}, {"choose_rekordbox_db", ""}}) {
    Fixture f;
    f.first->destroy();
    f.second->destroy();
    // Prepared although it must not be used: if a dialog opened all the same, this path would come
    // back in place of the empty answer.
    f.first->answer_next_dialog({"/ne/doit/pas/servir"});
    EXPECT_EQ(f.bridge.call(method, json::array()), empty) << method;
    EXPECT_TRUE(f.first->dialogs().empty()) << method;
  }
}

TEST(Dialogs, FilterTextsAreReadAsLabelAndPatterns) {
  const auto audio = parse_file_filter(std::string(AUDIO_FILE_TYPES));
  EXPECT_EQ(audio.label, "Morceaux audio");
  EXPECT_EQ(audio.patterns,
            (std::vector<std::string>{"*.mp3", "*.flac", "*.m4a", "*.aiff", "*.aif", "*.wav", "*.ogg", "*.opus"}));
  // The space before the parenthesis belongs neither to the label nor to the patterns.
  const auto db = parse_file_filter("Base rekordbox (*.db)");
  EXPECT_EQ(db.label, "Base rekordbox");
  EXPECT_EQ(db.patterns, (std::vector<std::string>{"*.db"}));
  // Each text breaks the form in its own way: no parentheses, no label, no pattern, no closing
  // parenthesis, nothing at all. All are refused by exception rather than read as a filter that
  // matches everything.
  for (const char* bad : {"Sans motif", "(*.db)", "Vide ()", "Ouvert (*.db", ""})
    EXPECT_THROW(parse_file_filter(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace desktop
