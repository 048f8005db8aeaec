// File drops: which paths reach the page, how the script carries them, and the wiring
// after every page load.
#include "desktop/drops.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/headless_window.hpp"

namespace desktop {
namespace {

using nlohmann::json;

std::shared_ptr<HeadlessWindow> make_window(const std::shared_ptr<HeadlessKit>& kit) {
  WindowOptions settings;
  settings.title = "essai";
  settings.url = "http://127.0.0.1:1";
  return std::static_pointer_cast<HeadlessWindow>(kit->create_window(settings));
}

// Puts the entries where a drop event carries them, under dataTransfer.files. The inner json is
// spelled out so that the braces give an object and not an array.
json files(json entries) { return json{{"dataTransfer", json{{"files", std::move(entries)}}}}; }

TEST(Drops, OnlyEntriesWithAFullPathReachThePageInOrder) {
  struct Case {
    const char* what;
    json event;
    std::vector<std::string> scripts;
  };
  // An empty script list means that no script runs at all, which differs from a call with an empty
  // array.
  const std::vector<Case> cases = {
      {"no dataTransfer", json::object(), {}},
      {"null dataTransfer", json{{"dataTransfer", nullptr}}, {}},
      {"no files", json{{"dataTransfer", json::object()}}, {}},
      {"empty file list", files(json::array()), {}},
      {"no entry with a path", files(json::array({json{{"name", "a.mp3"}}, json{{"fullPath", ""}}})), {}},
      {"second entry without path",
       files(json::array({json{{"fullPath", "/m/a.mp3"}}, json{{"name", "b.mp3"}}, json{{"fullPath", "/m/c.mp3"}}})),
       {R"(window.intakeDropped && window.intakeDropped(["/m/a.mp3", "/m/c.mp3"]))"}},
      {"entries that are not maps are skipped, duplicates stay",
       files(json::array({"texte", 3, json{{"fullPath", "/m/a.mp3"}}, json{{"fullPath", "/m/a.mp3"}}})),
       {R"(window.intakeDropped && window.intakeDropped(["/m/a.mp3", "/m/a.mp3"]))"}},
      {"accented letters are escaped",
       files(json::array({json{{"fullPath", "/Música/Été « live ».flac"}}})),
       {R"(window.intakeDropped && window.intakeDropped(["/M\u00fasica/\u00c9t\u00e9 \u00ab live \u00bb.flac"]))"}},
  };
  for (const auto& c : cases) {
    auto kit = HeadlessKit::create();
    auto window = make_window(kit);
    on_drop(*window, c.event);
    EXPECT_EQ(window->scripts(), c.scripts) << c.what;
  }
}

TEST(Drops, EveryPageLoadWiresTheDropsOfTheNewPage) {
  auto kit = HeadlessKit::create();
  auto window = make_window(kit);
  const auto event = files(json::array({json{{"fullPath", "/m/a.mp3"}}}));
  std::shared_ptr<Window> as_window = window;
  // The window keeps this callback, so a shared pointer inside it would make the window keep
  // itself alive. The weak pointer is locked at each load instead.
  window->on_loaded([weak = std::weak_ptr<Window>(as_window)] {
    if (auto w = weak.lock()) wire_file_drop(w);
  });

  window->drop(event);
  EXPECT_TRUE(window->scripts().empty()) << "no page loaded yet";
  window->page_loaded();
  window->drop(event);
  window->page_loaded();  // a reload replaces the page and wires it again
  window->drop(event);
  // Three drops give two scripts: the drop before the first load is lost, and the one after the
  // reload runs once, not twice.
  EXPECT_EQ(window->scripts().size(), 2u);
}

TEST(Drops, FileUrisGiveLocalPaths) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  };
  // An empty host and localhost both mean this machine, the scheme is read in any case, and
  // escapes are decoded to UTF-8. Another host, another scheme, an escaped NUL, and a bad or
  // cut-off escape give no path.
  const std::vector<Case> cases = {
      {"file:///home/dj/a%20b/%C3%A9t%C3%A9.mp3", "/home/dj/a b/été.mp3"},
      {"file://localhost/tmp/x.wav", "/tmp/x.wav"},
      {"FILE:///X.wav", "/X.wav"},
      {"file://autre-machine/tmp/x.wav", std::nullopt},
      {"https://exemple.fr/x.mp3", std::nullopt},
      {"file:///a%00b", std::nullopt},
      {"file:///mauvais%zz", std::nullopt},
      {"file:///tronque%4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(file_uri_path(c.uri), c.path) << c.uri;
}

TEST(Drops, AUriListBecomesTheDropEventTheHandlerReads) {
  const auto event = drop_event_from_uris({"file:///m/%C3%A9.mp3", "https://exemple.fr/x", "file:///m/b.flac"});
  EXPECT_EQ(dropped_paths(event), (std::vector<std::string>{"/m/é.mp3", "/m/b.flac"}));
  // The name is the last part of the decoded path, not of the URI.
  EXPECT_EQ(event["dataTransfer"]["files"][0]["name"], "é.mp3");
  // The https entry keeps its place in the list, so indexes still follow the URIs; without a
  // fullPath, dropped_paths passes over it and three URIs give two paths.
  EXPECT_FALSE(event["dataTransfer"]["files"][1].contains("fullPath"));
}

}  // namespace
}  // namespace desktop
