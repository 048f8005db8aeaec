// The window kit without a display: windows are records, scripts are captured, dialogs
// answer what was scripted (cancel when nothing was), and the event loop runs queued
// tasks until the last window is destroyed or `quit` is called. Used by --headless (the
// loop then waits for SIGINT/SIGTERM, which call quit) and by the tests, which drive the
// page side (loads, drops, bridge calls) through the test controls.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "desktop/window.hpp"

namespace desktop {

class HeadlessKit;

class HeadlessWindow final : public Window, public std::enable_shared_from_this<HeadlessWindow> {
 public:
  const WindowOptions& options() const override { return options_; }
  void evaluate_js(const std::string& script) override;
  std::vector<std::string> file_dialog(const DialogRequest& request) override;
  bool confirm(const std::string& title, const std::string& message) override;
  void on_loaded(std::function<void()> handler) override;
  void on_shown(std::function<void()> handler) override;
  void set_drop_handler(DropHandler handler) override;
  void destroy() override;
  void* native_handle() const override { return nullptr; }

  // Test controls.
  // The scripts run in the page so far, in order.
  std::vector<std::string> scripts() const;
  // Waits until at least `count` scripts have run; false on timeout.
  bool wait_for_scripts(std::size_t count, std::chrono::milliseconds timeout) const;
  // The next dialog answers the given paths (an empty list: cancelled).
  void answer_next_dialog(std::vector<std::string> paths);
  void answer_next_confirm(bool yes);
  // The dialogs asked so far.
  std::vector<DialogRequest> dialogs() const;
  // The yes/no questions asked so far: title, message.
  std::vector<std::pair<std::string, std::string>> confirmations() const;
  // A page load ends: the drop handler of the old page goes, the loaded handlers run.
  void page_loaded();
  // The window is shown: the shown handlers run.
  void shown();
  // A drop on the page: the drop handler, if any, runs on a thread of its own (joined).
  void drop(const nlohmann::json& event);
  bool has_drop_handler() const;
  // The page calls a bridge method; the settling script arrives through evaluate_js.
  void page_call(int id, const std::string& method, const nlohmann::json& args);

 private:
  friend class HeadlessKit;
  HeadlessWindow(WindowOptions settings, std::weak_ptr<HeadlessKit> kit);

  WindowOptions options_;
  std::weak_ptr<HeadlessKit> kit_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> scripts_;
  std::deque<std::vector<std::string>> dialog_answers_;
  std::deque<bool> confirm_answers_;
  std::vector<DialogRequest> dialogs_;
  std::vector<std::pair<std::string, std::string>> confirmations_;
  std::vector<std::function<void()>> loaded_;
  std::vector<std::function<void()>> shown_;
  DropHandler drop_handler_;
};

class HeadlessKit final : public WindowKit, public std::enable_shared_from_this<HeadlessKit> {
 public:
  static std::shared_ptr<HeadlessKit> create();

  std::shared_ptr<Window> create_window(WindowOptions settings) override;
  std::vector<std::shared_ptr<Window>> windows() const override;
  void allow_downloads(bool allowed) override;
  void run(const RunOptions& options) override;
  void quit() override;
  void queue(std::function<void()> task) override;

  // Test controls.
  // Runs on the loop's thread when the loop starts, before it waits.
  void on_run(std::function<void()> hook);
  // Runs the queued tasks now, on the calling thread; returns how many ran.
  std::size_t run_pending();
  bool downloads_allowed() const;
  // The options of the last run; nothing before the loop ran.
  std::optional<RunOptions> last_run() const;
  // The windows ever created, destroyed ones included, oldest first.
  std::vector<std::shared_ptr<HeadlessWindow>> created() const;

 private:
  friend class HeadlessWindow;
  HeadlessKit() = default;
  void forget(const HeadlessWindow* window);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<HeadlessWindow>> open_;
  std::vector<std::shared_ptr<HeadlessWindow>> created_;
  std::deque<std::function<void()>> tasks_;
  std::function<void()> on_run_;
  std::optional<RunOptions> last_run_;
  bool quit_ = false;
  bool downloads_ = false;
};

}  // namespace desktop
