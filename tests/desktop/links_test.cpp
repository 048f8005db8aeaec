// The link openers: which addresses each one accepts, what it opens, and how the browser
// is started.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop/desktop_api.hpp"
#include "desktop/headless_window.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace desktop {
namespace {

using nlohmann::json;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// A DesktopApi on a headless kit with one window, whose world records what is opened.
struct Fixture {
  std::shared_ptr<HeadlessKit> kit = HeadlessKit::create();
  std::shared_ptr<Window> window;
  // One entry per program started, holding its full argument list, so a test can check both how
  // many starts took place and what was passed.
  std::vector<std::vector<std::string>> spawned;
  // The window is a bare pointer kept for comparison with `window`; it is null when the panel was
  // opened without one.
  std::vector<std::pair<Window*, std::string>> panels;
  Bridge bridge;
  std::shared_ptr<DesktopApi> api;  // the bridge's methods hold it weakly

  explicit Fixture(bool with_window = true) {
    if (with_window) {
      WindowOptions settings;
      settings.title = "essai";
      window = kit->create_window(settings);
    }
    // Both recorders capture `this`, so a Fixture has to stay where it was built: a copy or a move
    // would leave them writing into the first object.
    api = std::make_shared<DesktopApi>(
        kit, DesktopWorld{.spawn = [this](const std::vector<std::string>& argv) { spawned.push_back(argv); },
                          .catalogue = [this](Window* w, const std::string& url) { panels.emplace_back(w, url); }});
    api->register_methods(bridge);
  }
  // `args` is the JSON array of positional arguments, so an empty array means a call without
  // arguments.
  json call(const std::string& method, json args) { return bridge.call(method, args); }
};

TEST(Links, OpenQuillmarshOpensPagesOfTheSiteInTheCataloguePanel) {
  // The addresses expected below are those of the default site; a value inherited from the
  // environment would change them.
  ScopedEnv site("QUILLMARSH_SITE", nullptr);
  struct Case {
    json args;
    bool answer;
    std::string opened;  // empty: nothing
  };
  // A missing argument opens the root, while an explicit null is refused. A path needs exactly one
  // leading slash: "//ailleurs.fr/x" would name another host, and browsers read a backslash as a
  // slash.
  const std::vector<Case> cases = {
      {json::array(), true, "https://quillmarsh.app/"},
      {json::array({"/aide?x=1"}), true, "https://quillmarsh.app/aide?x=1"},
      {json::array({"aide"}), false, ""},
      {json::array({"//ailleurs.fr/x"}), false, ""},
      {json::array({"/a\\b"}), false, ""},
      {json::array({5}), false, ""},
      {json::array({nullptr}), false, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.call("open_quillmarsh", c.args), json(c.answer)) << c.args;
    EXPECT_TRUE(f.panels.empty()) << "the panel opens on the main thread, after the answer";
    // Runs the work the call queued for the main thread. Without it `panels` would stay empty even
    // for an accepted address.
    f.kit->run_pending();
    if (c.opened.empty()) {
      EXPECT_TRUE(f.panels.empty()) << c.args;
    } else {
      ASSERT_EQ(f.panels.size(), 1u) << c.args;
      EXPECT_EQ(f.panels[0], std::make_pair(f.window.get(), c.opened));
    }
  }
}

TEST(Links, TheSiteIsASetting) {
  // The setting ends in a slash and the path starts with one; the address opened must hold a
  // single slash between them.
  ScopedEnv site("QUILLMARSH_SITE", "https://essai.exemple.fr/");
  Fixture f;
  EXPECT_EQ(f.call("open_quillmarsh", json::array({"/aide"})), json(true));
  f.kit->run_pending();
  ASSERT_EQ(f.panels.size(), 1u);
  EXPECT_EQ(f.panels[0].second, "https://essai.exemple.fr/aide");
}

TEST(Links, OpenCatalogueUrlTakesWebAddressesWithAHost) {
  struct Case {
    json url;
    bool answer;
  };
  const std::vector<Case> cases = {
      {"https://exemple.fr/disque?id=3", true},
      {"http://exemple.fr", true},
      {"HTTPS://EXEMPLE.fr/x", true},
      {"https://user@exemple.fr:8443/x", true},
      {"https://[::1]:8080/", true},
      {"ftp://exemple.fr/x", false},
      {"https:///sans-hote", false},
      {"https://", false},
      {"https://:443/x", false},
      {"mailto:dj@exemple.fr", false},
      {"javascript:alert(1)", false},
      {"exemple.fr", false},
      {42, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.call("open_catalogue_url", json::array({c.url})), json(c.answer)) << c.url;
    f.kit->run_pending();
    EXPECT_EQ(f.panels.size(), c.answer ? 1u : 0u) << c.url;
  }
}

TEST(Links, WithoutAWindowThePanelIsCalledWithNone) {
  Fixture f(/*with_window=*/false);
  EXPECT_EQ(f.call("open_catalogue_url", json::array({"https://exemple.fr"})), json(true));
  f.kit->run_pending();
  ASSERT_EQ(f.panels.size(), 1u);
  EXPECT_EQ(f.panels[0].first, nullptr);
}

TEST(Links, OpenExternalStartsTheBrowserOnLowerCaseWebAddressesOnly) {
  struct Case {
    json url;
    bool answer;
  };
  const std::vector<Case> cases = {
      {"https://exemple.fr/a b", true},
      {"http://exemple.fr", true},
      {"HTTPS://exemple.fr", false},
      {" https://exemple.fr", false},
      {"mailto:dj@exemple.fr", false},
      {"ftp://exemple.fr", false},
      {"", false},
      {3, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.call("open_external", json::array({c.url})), json(c.answer)) << c.url;
    if (c.answer) {
      // The address travels as one argument, unchanged: the space in "a b" neither splits it nor
      // gets escaped. The start happens during the call, so no run_pending is needed.
      EXPECT_EQ(f.spawned, (std::vector<std::vector<std::string>>{{"xdg-open", c.url.get<std::string>()}}));
    } else {
      EXPECT_TRUE(f.spawned.empty()) << c.url;
    }
  }
}

TEST(Links, ABrowserThatCannotStartFailsTheCall) {
  auto kit = HeadlessKit::create();
  auto api = std::make_shared<DesktopApi>(
      kit, DesktopWorld{.spawn = [](const std::vector<std::string>&) {
                          throw std::system_error(ENOENT, std::generic_category(), "Impossible de lancer xdg-open");
                        },
                        .catalogue = {}});
  Bridge bridge;
  api->register_methods(bridge);
  const auto outcome = settle(bridge, "open_external", json::array({"https://exemple.fr"}));
  EXPECT_FALSE(outcome.ok);
  // The error carries the message of the system code, without the text given to the exception.
  EXPECT_EQ(outcome.error, "Appel du pont « open_external » en échec : " + std::generic_category().message(ENOENT));
}

TEST(Links, TheBrowserRunsDetachedWithItsOutputDiscarded) {
  TempDir dir;
  // The script writes a temporary file and renames it within the same folder, so once this path
  // exists its content is complete. It reads /proc/$$ because inside $(...) the standard output is
  // a pipe, while $$ still names the outer shell.
  const auto report = dir / "rapport";
  // The child writes: its pid, its session id, where its stdout and stderr go, its blocked signals.
  spawn_detached({"sh", "-c",
                  "echo $$ $(cut -d' ' -f6 /proc/$$/stat) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2) "
                  "$(grep SigBlk /proc/$$/status | cut -f2) > " + report.string() + ".tmp && mv " + report.string() +
                      ".tmp " + report.string()});
  ASSERT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(report); }, std::chrono::milliseconds(10)));
  std::istringstream in(testing_support::read_file(report));
  std::string pid, sid, out, err, blocked;
  in >> pid >> sid >> out >> err >> blocked;
  // A process whose session id equals its pid leads that session.
  EXPECT_EQ(sid, pid) << "a session of its own";
  EXPECT_EQ(out, "/dev/null");
  EXPECT_EQ(err, "/dev/null");
  // A signal mask survives fork and exec, so signals blocked in the parent would stay blocked in
  // the browser. The mask is in hexadecimal; zeros mean none is blocked.
  EXPECT_EQ(blocked, "0000000000000000");
}

TEST(Links, AProgramThatDoesNotExistCannotStart) {
  // The failure must reach the caller as an exception, the same type the stub throws in the test
  // of a browser that cannot start.
  EXPECT_THROW(spawn_detached({"programme-qui-n-existe-pas-quillmarsh"}), std::system_error);
}

TEST(Links, AddressesAreReadAsAStandardParserReadsThem) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
  };
  const std::vector<Case> cases = {
      {"HTTPS://Exemple.FR:8080/x", "https", "exemple.fr"},
      {"  https://exemple.fr", "https", "exemple.fr"},
      {"ht\ttps://exem\nple.fr", "https", "exemple.fr"},
      {"https://a:b@exemple.fr", "https", "exemple.fr"},
      {"https://[2001:DB8::1]:80/", "https", "2001:db8::1"},
      {"https://[::1/", "https", ""},
      {"1http://exemple.fr", "", ""},
      {"//exemple.fr/x", "", "exemple.fr"},
      {"mailto:a@b.fr", "mailto", ""},
  };
  for (const auto& c : cases) {
    const auto parts = parse_url(c.url);
    EXPECT_EQ(parts.scheme, c.scheme) << c.url;
    EXPECT_EQ(parts.host, c.host) << c.url;
  }
}

}  // namespace
}  // namespace desktop
