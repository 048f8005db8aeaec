// The window kit as the desktop shell sees it: web-view windows on an address or an HTML
// text, their loaded and shown events, scripts run in their page, the native dialogs, the
// list of open windows, the page-started downloads switch and the native event loop.
// Two implementations: the GTK/WebKitGTK one (gtk_window.hpp, the only code that links
// GTK) and the headless one (headless_window.hpp) used by --headless and by the tests.
// Thread-safety: every operation may be called from any thread unless it says otherwise;
// the implementations carry native work over to the main thread. `run` is called on the
// main thread only.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace desktop {

class Bridge;

enum class DialogKind { open, folder, save };

// One native file dialog. Filters are texts "Label (*.ext;*.ext2)".
struct DialogRequest {
  DialogKind kind = DialogKind::open;
  bool allow_multiple = false;
  std::vector<std::string> file_types;
  std::string save_filename;           // suggested name of a save dialog
  std::filesystem::path directory;     // empty: the kit's choice
};

// A filter text taken apart: the whole label as shown and its patterns.
struct FileFilter {
  std::string label;                   // "Morceaux audio"
  std::vector<std::string> patterns;   // {"*.mp3", "*.flac"}
};

// Parses "Label (*.a;*.b)". Throws std::invalid_argument (French message) for a text
// without a label or without patterns in parentheses.
FileFilter parse_file_filter(const std::string& text);

// What a window is created with. Without an address the HTML text is shown.
struct WindowOptions {
  std::string title;
  std::string url;
  std::string html;
  int width = 800;
  int height = 600;
  int min_width = 200;
  int min_height = 100;
  std::shared_ptr<const Bridge> bridge;  // null: no bridge object offered to the page
};

// A drop on the page: {"dataTransfer": {"files": [{"name": ..., kFullPathMember: ...}]}}.
using DropHandler = std::function<void(const nlohmann::json& event)>;

class Window {
 public:
  virtual ~Window() = default;

  virtual const WindowOptions& options() const = 0;
  // Runs `script` in the page's main frame, asynchronously; its result is dropped.
  virtual void evaluate_js(const std::string& script) = 0;
  // Shows a modal file dialog on the main thread and waits for the user; never call it
  // on the main thread. Returns the chosen paths, empty when cancelled. Throws
  // std::invalid_argument for a malformed filter, std::runtime_error when the window is gone.
  virtual std::vector<std::string> file_dialog(const DialogRequest& request) = 0;
  // A yes/no question; true for yes. Same threading as file_dialog.
  virtual bool confirm(const std::string& title, const std::string& message) = 0;
  // Handlers of the loaded event (after every page load, reloads included) and of the
  // shown event (once). They may be called on any thread.
  virtual void on_loaded(std::function<void()> handler) = 0;
  virtual void on_shown(std::function<void()> handler) = 0;
  // Attaches the drop handler of the current page; a new page load detaches it. Each drop
  // runs the handler on a thread of its own.
  virtual void set_drop_handler(DropHandler handler) = 0;
  // Closes the window; the event loop returns when the last one is gone.
  virtual void destroy() = 0;
  // The native window object (a GtkWindow*), or null.
  virtual void* native_handle() const = 0;
};

// How the event loop runs: page data kept in `storage` (created with its parents and
// tested for writing before the loop) or, with `private_mode`, nowhere.
struct RunOptions {
  std::filesystem::path storage;
  bool private_mode = false;
};

class WindowKit {
 public:
  virtual ~WindowKit() = default;

  // A new window; it appears when the loop runs (at once when it already runs).
  virtual std::shared_ptr<Window> create_window(WindowOptions settings) = 0;
  // The open windows, oldest first.
  virtual std::vector<std::shared_ptr<Window>> windows() const = 0;
  // Lets downloads started by the page go ahead (a save dialog in the user's Downloads
  // folder) instead of being refused. Call before the loop.
  virtual void allow_downloads(bool allowed) = 0;
  // Runs the event loop on the calling (main) thread until the last window has closed or
  // `quit` is called. Throws std::runtime_error when the storage folder cannot be created
  // or written; nothing is shown then.
  virtual void run(const RunOptions& options) = 0;
  // Ends the loop as if the last window had closed.
  virtual void quit() = 0;
  // Queues `task` on the main thread's event loop and returns without waiting.
  virtual void queue(std::function<void()> task) = 0;
};

// Creates `folder` with its parents and checks that a file can be written in it.
// Throws std::runtime_error (French message naming the folder) when it cannot.
void prepare_storage(const std::filesystem::path& folder);

// The member of a dropped file entry that carries its absolute path.
inline constexpr std::string_view kFullPathMember = "fullPath";

}  // namespace desktop
