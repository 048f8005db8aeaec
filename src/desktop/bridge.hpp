// The bridge object's method table and the page side of its calls. The page calls a
// method by name with positional JSON arguments and gets a promise; each call runs on a
// thread of its own; a method that does not catch its failures fails the call, and the
// page's promise is rejected with the bridge's message and the failure's reason. Later
// features attach their methods with `add` before the main window is created.
// Thread-safety: a Bridge is filled on the start-up thread, then only read; `call` and
// `settle` run concurrently on the call threads.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

// A call the bridge refuses before any method runs (unknown name, arguments that do not
// fit). Its message is French and reaches the page.
struct BridgeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A positional parameter; without a default it must be given.
struct Param {
  std::string name;
  std::optional<nlohmann::json> default_value;
};

class Bridge {
 public:
  // Receives the arguments as an array holding one value per parameter, defaults filled.
  using Method = std::function<nlohmann::json(const nlohmann::json& args)>;

  // Registers a method offered to the page. Throws std::invalid_argument for a name that
  // begins with "_" (such names are never offered) or that is registered already.
  void add(std::string name, std::vector<Param> params, Method method);
  // The registered names, in registration order.
  std::vector<std::string> names() const;
  // Runs `name` with the page's positional `args` (an array). Throws BridgeError for an
  // unknown name, arguments that are not an array, too many of them or a missing one
  // without default; the method's own exceptions pass through.
  nlohmann::json call(const std::string& name, const nlohmann::json& args) const;

 private:
  struct Entry {
    std::string name;
    std::vector<Param> params;
    Method method;
  };
  std::vector<Entry> entries_;
};

// How one call ends, as the page receives it: a value, or a failure with its message.
struct Outcome {
  bool ok = false;
  nlohmann::json value;
  std::string error;
};

// Runs a call and catches every failure (logged whole as an error of the bridge). The
// page's message is a BridgeError's own, else "Appel du pont « <name> » en échec : "
// followed by the failure's reason (base::failure::reason). Never throws.
Outcome settle(const Bridge& bridge, const std::string& name, const nlohmann::json& args) noexcept;

// The script that resolves (or rejects) the page's promise number `id` with `outcome`;
// the JSON is written with non-ASCII escaped.
std::string settle_script(const nlohmann::json& id, const Outcome& outcome);

// Takes one message posted by the page, {"id": n, "method": "...", "args": [...]}, runs the
// call on a thread of its own and hands the settling script to `deliver` on that thread.
// A message that cannot be read (no id) is logged and dropped. Never throws.
void handle_page_message(std::shared_ptr<const Bridge> bridge, std::string message,
                         std::function<void(const std::string& script)> deliver) noexcept;

// The page's message for a call that finds no bridge object behind it: the window has
// none, or the object is gone (the start-up keeps it only while the event loop runs).
inline constexpr std::string_view kNoBridge = "Aucun pont dans cette fenêtre";

// The name of the page's message channel: window.webkit.messageHandlers.<name>.
inline constexpr std::string_view kMessageChannel = "desktop";

// The script put at the start of every page of a window with a bridge: defines
// `window.desktop.<method>(...args)` returning promises for every name of `names`, the
// alias `window.pywebview.api` for pages written against that naming, the events
// "desktopready" and "pywebviewready", and keeps the web view from opening dropped files
// in place of the page (the shell hands them to the page itself).
std::string page_script(const std::vector<std::string>& names);

}  // namespace desktop
