/*
 * Implements the window kit on GTK 3 and WebKitGTK: native windows around a web view, dialogs,
 * downloads, file drops and the page bridge. GtkKit owns the open windows and runs the main loop;
 * each GtkWin is first a plain object and gets its widgets in realize, on the main thread. Calls
 * from other threads reach GTK through post, or through call_on_main when they need an answer, so
 * the latter needs a running loop. Signals come back through weak pointers, and closing the last
 * window ends the loop.
 */
#include "desktop/gtk_window.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "desktop/bridge.hpp"
#include "desktop/drops.hpp"
#include "base/logging.hpp"

namespace desktop {
namespace {

std::shared_ptr<spdlog::logger> logger() { return base::logging::get("desktop"); }

// GTK calls back through C: an exception must never cross it.
void guarded(const char* what, const std::function<void()>& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    try {
      logger()->error("{} : {}", what, e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

// Queues `f` on the main loop and returns at once; safe from any thread.
void post(std::function<void()> f) {
  // The function moves to the heap because it must outlive this call; GLib's destroy notifier
  // deletes it once the source is removed, whether or not it ran. The default priority puts it
  // ahead of ordinary idle work.
  auto* heap = new std::function<void()>(std::move(f));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        guarded("Tâche de la boucle en échec", *static_cast<std::function<void()>*>(p));
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Ownership of the default context is what is tested, so this holds inside callbacks of the loop,
// including those run from a dialog's nested loop.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Runs `f` on the main thread and waits for its value or its exception.
template <class T>
T call_on_main(std::function<T()> f) {
  // On the main thread the call must be direct: waiting for a posted task there would block the
  // very loop that has to run it.
  if (on_main_thread()) return f();
  // Shared because std::function needs a callable that can be copied, and a promise can only be
  // moved.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  post([promise, f = std::move(f)] {
    try {
      promise->set_value(f());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  // Blocks until the task has run, and rethrows here what the task threw.
  return future.get();
}

// Signal handlers hold the object weakly: a window that is gone ignores late signals.
template <class Self>
void connect(gpointer instance, const char* signal, GCallback callback, const std::shared_ptr<Self>& self) {
  // The heap-allocated weak pointer belongs to the signal connection: GLib calls the notifier when
  // the handler is disconnected or its instance goes away.
  g_signal_connect_data(
      instance, signal, callback, new std::weak_ptr<Self>(self),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Self>*>(data); }, GConnectFlags(0));
}

// `data` must come from `connect` with the same Self, since the cast checks nothing. The result is
// empty once the object is gone; otherwise it keeps the object alive for the length of the
// handler.
template <class Self>
std::shared_ptr<Self> lock(gpointer data) {
  return static_cast<std::weak_ptr<Self>*>(data)->lock();
}

// The panels compare extensions without case, as the user's files come in both.
std::string any_case(const std::string& pattern) {
  // "*.mp3" becomes "*.[mM][pP]3": letters turn into a two-letter set, everything else is copied
  // unchanged.
  std::string out;
  for (char c : pattern) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      out += '[';
      out += static_cast<char>(std::tolower(u));
      out += static_cast<char>(std::toupper(u));
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> chosen_files(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  // The caller owns both the list and its strings, hence the full free after the copies are made.
  GSList* list = gtk_file_chooser_get_filenames(chooser);
  for (GSList* it = list; it; it = it->next) paths.emplace_back(static_cast<const char*>(it->data));
  g_slist_free_full(list, g_free);
  return paths;
}

// The modal dialogs now running (main thread only): the end of the loop answers them
// "cancel", or a dialog left open would keep the process alive.
std::vector<GtkDialog*>& running_dialogs() {
  static std::vector<GtkDialog*> dialogs;
  return dialogs;
}

// A dialog closes with its window; the extra reference keeps it valid until close_dialog.
gint run_dialog(GtkWidget* dialog) {
  g_object_ref(dialog);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  // Listed only while the nested loop runs, so that quit can answer this dialog; if the dialog is
  // destroyed meanwhile, gtk_dialog_run returns GTK_RESPONSE_NONE, which callers treat as a
  // refusal.
  running_dialogs().push_back(GTK_DIALOG(dialog));
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  std::erase(running_dialogs(), GTK_DIALOG(dialog));
  return response;
}

// Pairs with run_dialog, whose reference it gives back; call it exactly once after each run, and
// read the dialog's answers before it.
void close_dialog(GtkWidget* dialog) {
  gtk_widget_destroy(dialog);
  g_object_unref(dialog);
}

std::string downloads_folder() {
  // GLib owns the returned text, so it is copied and not freed. It is null when the user has no
  // Downloads folder configured, and the home folder is used then.
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return dir ? dir : g_get_home_dir();
}

// Declared early because the two classes refer to each other; the GtkWin methods that call the kit
// are defined after it.
class GtkKit;

// One window of the kit. The widget pointers are null before realize and again after the native
// window is destroyed, so main-thread code tests them before use. The handlers may be set from
// other threads and are guarded by mutex_. Objects must be held by a shared_ptr, since the methods
// take shared or weak pointers to themselves.
class GtkWin final : public Window, public std::enable_shared_from_this<GtkWin> {
 public:
  GtkWin(WindowOptions settings, std::weak_ptr<GtkKit> kit) : options_(std::move(settings)), kit_(std::move(kit)) {}

  const WindowOptions& options() const override { return options_; }

  void evaluate_js(const std::string& script) override {
    // The script is sent without waiting and its result is not read. Holding the window weakly
    // lets a queued script lapse instead of prolonging the window's life; one that runs before
    // realize or after closing is dropped.
    std::weak_ptr<GtkWin> weak = weak_from_this();
    post([weak, script] {
      auto self = weak.lock();
      if (!self || !self->view_) return;
      webkit_web_view_evaluate_javascript(self->view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    });
  }

  std::vector<std::string> file_dialog(const DialogRequest& request) override {
    std::vector<FileFilter> filters;
    // filters[i] stays in step with file_types[i]: the full text becomes the name shown in the
    // dialog, the parsed patterns do the matching.
    for (const auto& text : request.file_types) filters.push_back(parse_file_filter(text));
    auto self = shared_from_this();
    return call_on_main<std::vector<std::string>>([self, request, filters, texts = request.file_types] {
      // Reaches the calling thread as an exception, through call_on_main.
      if (!self->window_) throw std::runtime_error("La fenêtre est fermée");
      GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
      const char* title = "Ouvrir";
      const char* accept = "_Ouvrir";
      if (request.kind == DialogKind::folder) {
        action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        title = "Choisir un dossier";
        accept = "_Choisir";
      } else if (request.kind == DialogKind::save) {
        action = GTK_FILE_CHOOSER_ACTION_SAVE;
        title = "Enregistrer";
        accept = "_Enregistrer";
      }
      GtkWidget* dialog = gtk_file_chooser_dialog_new(title, GTK_WINDOW(self->window_), action, "_Annuler",
                                                      GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
      auto* chooser = GTK_FILE_CHOOSER(dialog);
      // Several files can be chosen only when opening; the flag is ignored for folders and for
      // saving.
      gtk_file_chooser_set_select_multiple(chooser, request.allow_multiple && request.kind == DialogKind::open);
      if (!request.directory.empty()) gtk_file_chooser_set_current_folder(chooser, request.directory.c_str());
      if (request.kind == DialogKind::save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!request.save_filename.empty()) gtk_file_chooser_set_current_name(chooser, request.save_filename.c_str());
      }
      for (std::size_t i = 0; i < filters.size(); ++i) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, texts[i].c_str());
        for (const auto& pattern : filters[i].patterns) gtk_file_filter_add_pattern(filter, any_case(pattern).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
      }
      std::vector<std::string> paths;
      // The paths are read before close_dialog destroys the chooser; a refusal leaves the list
      // empty.
      if (run_dialog(dialog) == GTK_RESPONSE_ACCEPT) paths = chosen_files(chooser);
      close_dialog(dialog);
      return paths;
    });
  }

  bool confirm(const std::string& title, const std::string& message) override {
    auto self = shared_from_this();
    return call_on_main<bool>([self, title, message] {
      // Works without a parent when the window is gone. The message goes through "%s", so a
      // percent sign in it is not taken as a format.
      GtkWidget* dialog = gtk_message_dialog_new(self->window_ ? GTK_WINDOW(self->window_) : nullptr,
                                                 GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                 GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s", message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      // Closing the dialog, or the cancel that quit sends, counts as no.
      const bool yes = run_dialog(dialog) == GTK_RESPONSE_YES;
      close_dialog(dialog);
      return yes;
    });
  }

  // Handlers add up and run again after each finished load, in the order they were added.
  void on_loaded(std::function<void()> handler) override {
    std::lock_guard lock(mutex_);
    loaded_.push_back(std::move(handler));
  }

  // These run once, when the window first appears; a handler added after that is not called.
  void on_shown(std::function<void()> handler) override {
    std::lock_guard lock(mutex_);
    shown_.push_back(std::move(handler));
  }

  // There is a single handler, replaced by each call and dropped when a new page commits, so it
  // has to be set again for every page.
  void set_drop_handler(DropHandler handler) override {
    std::lock_guard lock(mutex_);
    drop_handler_ = std::move(handler);
  }

  void destroy() override;

  // The GtkWindow once realized, null before that and after closing; atomic because other threads
  // may read it.
  void* native_handle() const override { return native_.load(); }

  // Builds the native window and its web view; main thread.
  void realize(WebKitWebContext* context);

 private:
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    guarded("Message de la page en échec", [&] {
      auto self = lock<GtkWin>(data);
      if (!self) return;
      // The text is a new allocation: copied, then freed. A message that is not a string arrives
      // in its string form.
      char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
      std::string message = text ? text : "";
      g_free(text);
      std::weak_ptr<GtkWin> weak = self;
      // The reply may come after this handler has returned, so it holds the window weakly;
      // evaluate_js posts to the main loop, so the answer may be given from another thread.
      handle_page_message(self->options_.bridge, std::move(message), [weak](const std::string& script) {
        if (auto w = weak.lock()) w->evaluate_js(script);
      });
    });
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    guarded("Chargement de la page en échec", [&] {
      auto self = lock<GtkWin>(data);
      if (!self) return;
      if (event == WEBKIT_LOAD_COMMITTED) {
        // A commit comes before the finish of the same load, so clearing here cannot remove a
        // handler that the loaded handlers below set for the new page.
        std::lock_guard lock(self->mutex_);
        self->drop_handler_ = nullptr;  // it belonged to the page being replaced
      } else if (event == WEBKIT_LOAD_FINISHED) {
        const char* uri = webkit_web_view_get_uri(view);
        logger()->info("Page chargée : {}", uri ? uri : "");
        std::vector<std::function<void()>> handlers;
        {
          std::lock_guard lock(self->mutex_);
          // Copied so that the handlers run without the lock: one that calls set_drop_handler
          // would otherwise wait for a mutex its own thread holds.
          handlers = self->loaded_;
        }
        // Each handler is guarded on its own, so a failing one does not stop those after it.
        for (const auto& h : handlers) guarded("Gestionnaire de chargement en échec", h);
      }
    });
  }

  static void on_map(GtkWidget*, gpointer data) {
    guarded("Affichage de la fenêtre en échec", [&] {
      auto self = lock<GtkWin>(data);
      if (!self) return;
      std::vector<std::function<void()>> handlers;
      {
        std::lock_guard lock(self->mutex_);
        // GTK emits "map" again when a hidden window is shown again; the flag limits the handlers
        // to the first time.
        if (self->shown_fired_) return;
        self->shown_fired_ = true;
        handlers = self->shown_;
      }
      for (const auto& h : handlers) guarded("Gestionnaire d'affichage en échec", h);
    });
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);

  // WebKitGTK asks for the drop's data while the drag moves over the view or at the drop;
  // the paths go to the page once both the drop and its uri-list are there.
  void new_drag(GdkDragContext* context) {
    // Both drag signals call this, and either may come first: the first one for a new context
    // clears the state of the previous drag, the second leaves it alone.
    if (drag_ == context) return;
    drag_ = context;
    uris_.reset();
    dropped_ = false;
    dispatched_ = false;
  }

  void dispatch_drop() {
    // Called from both signals. Data received while the drag is still moving sets uris_ and stops
    // here; the drop then sets dropped_ and goes through; further data for the same drag is
    // stopped by dispatched_.
    if (!dropped_ || !uris_ || dispatched_) return;
    dispatched_ = true;
    DropHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = drop_handler_;
    }
    // The drop is already marked as dispatched, so without a handler it is lost rather than kept
    // for a later page.
    if (!handler) return;
    auto event = drop_event_from_uris(*uris_);
    // A thread of its own keeps a slow handler from blocking the main loop. It works on copies of
    // the handler and the event, since it is detached and may outlast the window.
    std::thread([handler, event] { guarded("Dépôt de fichiers en échec", [&] { handler(event); }); }).detach();
  }

  static void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                                    guint, guint, gpointer data) {
    guarded("Dépôt de fichiers en échec", [&] {
      auto self = lock<GtkWin>(data);
      if (!self) return;
      gchar* target = gdk_atom_name(gtk_selection_data_get_target(selection));
      // The web view may ask for several formats of the same drag; only the uri-list matters here.
      // The atom's name is a new string, freed just after the comparison.
      const bool uri_list = target && std::string_view(target) == "text/uri-list";
      g_free(target);
      if (!uri_list) return;
      self->new_drag(context);
      std::vector<std::string> uris;
      // A null list leaves uris_ set but empty, which still counts as received: the event then has
      // no files.
      if (gchar** list = gtk_selection_data_get_uris(selection)) {
        for (gchar** it = list; *it; ++it) uris.emplace_back(*it);
        g_strfreev(list);
      }
      // The newest list replaces an earlier one of the same drag.
      self->uris_ = std::move(uris);
      self->dispatch_drop();
    });
  }

  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer data) {
    guarded("Dépôt de fichiers en échec", [&] {
      auto self = lock<GtkWin>(data);
      if (!self) return;
      self->new_drag(context);
      self->dropped_ = true;
      self->dispatch_drop();
    });
    return FALSE;  // the web view goes on with its own handling of the drop
  }

  static void on_destroy(GtkWidget*, gpointer data);

  WindowOptions options_;
  // Weak because the kit owns its windows; a shared pointer back would keep both alive.
  std::weak_ptr<GtkKit> kit_;
  // Main thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GdkDragContext* drag_ = nullptr;  // compared only, never dereferenced
  // Empty optional means no uri-list received yet, which differs from a received list without
  // entries.
  std::optional<std::vector<std::string>> uris_;
  bool dropped_ = false;
  bool dispatched_ = false;
  // Any thread.
  std::atomic<void*> native_{nullptr};
  std::mutex mutex_;
  std::vector<std::function<void()>> loaded_;
  std::vector<std::function<void()>> shown_;
  bool shown_fired_ = false;
  DropHandler drop_handler_;
};

// Owns the open windows and the main loop. Windows may be created before run, which realizes them,
// or during it, when they are realized by a posted task. The lists and flags are guarded by
// mutex_, and GTK calls are made outside that lock, because they can lead back into methods that
// take it.
class GtkKit final : public WindowKit, public std::enable_shared_from_this<GtkKit> {
 public:
  std::shared_ptr<Window> create_window(WindowOptions settings) override {
    auto window = std::make_shared<GtkWin>(std::move(settings), weak_from_this());
    bool running = false;
    {
      // Adding the window and reading running_ under one lock, as run does in reverse, means each
      // window is realized by one side only: by run if it is already in the list run copies, by a
      // posted task otherwise.
      std::lock_guard lock(mutex_);
      open_.push_back(window);
      running = running_;
    }
    if (running) {
      auto self = shared_from_this();
      post([self, window] { window->realize(self->context_); });
    }
    return window;
  }

  std::vector<std::shared_ptr<Window>> windows() const override {
    std::lock_guard lock(mutex_);
    // A copy, so callers can go through it while windows open and close.
    return {open_.begin(), open_.end()};
  }

  // Read when a download is about to begin, so a change applies to later ones without recreating
  // windows.
  void allow_downloads(bool allowed) override { downloads_ = allowed; }
  bool downloads_allowed() const { return downloads_; }

  void run(const RunOptions& options) override {
    WebKitWebContext* context = nullptr;
    // An ephemeral context keeps cookies and website data in memory only; it is also used when no
    // storage folder is given.
    if (options.private_mode || options.storage.empty()) {
      context = webkit_web_context_new_ephemeral();
    } else {
      prepare_storage(options.storage);
      const auto data = (options.storage / "data").string();
      const auto cache = (options.storage / "cache").string();
      WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
          "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
      webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                   (options.storage / "cookies.sqlite").c_str(),
                                                   WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
      context = webkit_web_context_new_with_website_data_manager(manager);
      // The context holds its own reference to the manager.
      g_object_unref(manager);
    }
    connect(context, "download-started", G_CALLBACK(on_download_started), shared_from_this());

    std::vector<std::shared_ptr<GtkWin>> windows;
    {
      std::lock_guard lock(mutex_);
      context_ = context;
      running_ = true;
      windows = open_;
      // A quit asked before the loop started is honoured here: no window is realized and gtk_main
      // is not entered.
      if (quit_requested_) windows.clear();
    }
    for (const auto& w : windows) w->realize(context);
    // Returns only after gtk_main_quit. Without windows nothing would ever end the loop, so it is
    // not started.
    if (!windows.empty()) gtk_main();
    std::lock_guard lock(mutex_);
    running_ = false;
  }

  void quit() override {
    {
      std::lock_guard lock(mutex_);
      // The flag serves a quit that comes before run; the posted task serves one that comes while
      // the loop is running.
      quit_requested_ = true;
    }
    post([] {
      // Goes through a copy, since run_dialog changes the list as dialogs end. The dialogs must be
      // answered too: each runs a nested loop that gtk_main_quit does not end.
      for (GtkDialog* dialog : std::vector<GtkDialog*>(running_dialogs()))
        gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  void queue(std::function<void()> task) override { post(std::move(task)); }

  // A window is gone (main thread, or any thread before the loop).
  void closed(const GtkWin* window) {
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      // Drops the kit's own reference to the window; callers inside GtkWin hold another one or are
      // called through one.
      std::erase_if(open_, [&](const auto& w) { return w.get() == window; });
      // Before run the list may become empty without consequence, as running_ is still false.
      last = open_.empty() && running_;
    }
    if (last && gtk_main_level() > 0) gtk_main_quit();
  }

  bool running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

 private:
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    guarded("Téléchargement en échec", [&] {
      auto self = lock<GtkKit>(data);
      // A kit that is gone is treated like one that refuses downloads.
      if (!self || !self->downloads_allowed()) {
        webkit_download_cancel(download);
        return;
      }
      g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    });
  }

  // A modal save panel in the user's Downloads folder with the server's file name; a
  // cancelled panel cancels the download.
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    guarded("Téléchargement en échec", [&] {
      GtkWindow* parent = nullptr;
      // Null when the download did not start from a web view; the panel then has no parent.
      if (WebKitWebView* view = webkit_download_get_web_view(download)) {
        GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
        if (GTK_IS_WINDOW(top)) parent = GTK_WINDOW(top);
      }
      GtkWidget* dialog =
          gtk_file_chooser_dialog_new("Enregistrer", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Annuler",
                                      GTK_RESPONSE_CANCEL, "_Enregistrer", GTK_RESPONSE_ACCEPT, nullptr);
      auto* chooser = GTK_FILE_CHOOSER(dialog);
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      gtk_file_chooser_set_current_folder(chooser, downloads_folder().c_str());
      if (suggested && *suggested) gtk_file_chooser_set_current_name(chooser, suggested);
      std::string target;
      if (run_dialog(dialog) == GTK_RESPONSE_ACCEPT) {
        // Returns a new string to free, or null when the choice has no local path; target then
        // stays empty and the download is cancelled below.
        if (gchar* file = gtk_file_chooser_get_filename(chooser)) {
          target = file;
          g_free(file);
        }
      }
      close_dialog(dialog);
      if (target.empty()) {
        webkit_download_cancel(download);
        return;
      }
      // The destination is set as a URI, not a path. The conversion gives null for a path that is
      // not absolute, for example.
      gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
      if (!uri) {
        webkit_download_cancel(download);
        return;
      }
      webkit_download_set_allow_overwrite(download, TRUE);  // the panel asked already
      webkit_download_set_destination(download, uri);
      g_free(uri);
    });
    // TRUE tells WebKit that the destination is settled here, so its default handler does not run.
    return TRUE;
  }

  mutable std::mutex mutex_;
  // These references keep the windows alive until closed removes them.
  std::vector<std::shared_ptr<GtkWin>> open_;
  std::atomic<bool> downloads_{false};
  bool running_ = false;
  bool quit_requested_ = false;
  // Set by run under the same lock as running_, so a task posted by create_window finds it already
  // in place.
  WebKitWebContext* context_ = nullptr;
};

// Takes one of three ways. Before the loop runs there are no widgets, and the window just leaves
// the kit's list. With widgets, destroying them emits "destroy", and on_destroy tells the kit. A
// window not yet realized when the task runs is reported to the kit directly.
void GtkWin::destroy() {
  auto kit = kit_.lock();
  if (kit && !kit->running()) {
    kit->closed(this);
    return;
  }
  std::weak_ptr<GtkWin> weak = weak_from_this();
  post([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->window_) {
      gtk_widget_destroy(self->window_);
    } else if (auto k = self->kit_.lock()) {
      k->closed(self.get());
    }
  });
}

// Runs for a close by the user as well as for destroy(). The pointers are cleared before the kit
// is told, and `self` keeps the object alive while the kit drops its reference.
void GtkWin::on_destroy(GtkWidget*, gpointer data) {
  guarded("Fermeture de la fenêtre en échec", [&] {
    auto self = lock<GtkWin>(data);
    if (!self) return;
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->native_ = nullptr;
    if (auto kit = self->kit_.lock()) kit->closed(self.get());
  });
}

gboolean GtkWin::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) {
  // FALSE leaves the decision to WebKit; this stays so when the window is gone or the handler
  // throws.
  gboolean handled = FALSE;
  guarded("Décision de navigation en échec", [&] {
    auto self = lock<GtkWin>(data);
    if (!self) return;
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
      SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
      const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
      // Compares the first 10 characters without case: "Attachment; filename=a.zip" matches,
      // "inline" does not.
      const bool attachment = disposition && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
      // A response the view can show, and not marked as an attachment, is left to WebKit. The rest
      // becomes a download, or is ignored when downloads are refused, so the current page stays.
      if (!attachment && webkit_response_policy_decision_is_mime_type_supported(response_decision)) return;
      auto kit = self->kit_.lock();
      if (kit && kit->downloads_allowed()) {
        webkit_policy_decision_download(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      handled = TRUE;
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      // A file dropped where the page did not take it would replace the page.
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
      const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      // Covers navigation to file: addresses in general, links included, not just drops.
      if (uri && g_ascii_strncasecmp(uri, "file:", 5) == 0) {
        webkit_policy_decision_ignore(decision);
        handled = TRUE;
      }
    }
  });
  return handled;
}

void GtkWin::realize(WebKitWebContext* context) {
  auto self = shared_from_this();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options_.width, options_.height);
  GdkGeometry hints{};
  hints.min_width = options_.min_width;
  hints.min_height = options_.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (options_.bridge) {
    const std::string signal = "script-message-received::" + std::string(kMessageChannel);
    // Connected before the channel is registered, so no message can arrive without a listener.
    connect(content, signal.c_str(), G_CALLBACK(on_script_message), self);
    webkit_user_content_manager_register_script_message_handler(content, std::string(kMessageChannel).c_str());
    // Injected at document start, so the bridge's functions exist before the page's own scripts
    // run, and in the top frame only.
    WebKitUserScript* script =
        webkit_user_script_new(page_script(options_.bridge->names()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  // The view now holds its own reference to the content manager.
  g_object_unref(content);

  connect(view, "load-changed", G_CALLBACK(on_load_changed), self);
  connect(view, "decide-policy", G_CALLBACK(on_decide_policy), self);
  connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), self);
  connect(view, "drag-drop", G_CALLBACK(on_drag_drop), self);
  connect(window, "map", G_CALLBACK(on_map), self);
  connect(window, "destroy", G_CALLBACK(on_destroy), self);

  // The overlay lets the catalogue panel lie over the page without touching it.
  GtkWidget* overlay = gtk_overlay_new();
  // This nesting is relied on elsewhere: monter_gtk looks for an overlay as the window's child and
  // the web view as the overlay's child, and throws otherwise.
  gtk_container_add(GTK_CONTAINER(overlay), view);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  // Stored before loading and showing, since the handlers those steps trigger may already need
  // them.
  window_ = window;
  view_ = WEBKIT_WEB_VIEW(view);
  native_ = window;
  // The address wins over the HTML text when both are given.
  if (!options_.url.empty()) {
    webkit_web_view_load_uri(view_, options_.url.c_str());
  } else {
    webkit_web_view_load_html(view_, options_.html.c_str(), nullptr);
  }
  // Shown last; mapping the window is what triggers the on_shown handlers.
  gtk_widget_show_all(window);
}

}  // namespace

std::shared_ptr<WindowKit> make_gtk_kit() {
  // Unlike gtk_init, which ends the process when no display can be opened, this check returns
  // false, and the caller gets an exception.
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("GTK ne peut pas ouvrir l'affichage");
  return std::make_shared<GtkKit>();
}

}  // namespace desktop
