/*
 * Keeps windows, their scripts and their dialogs in memory, so code written for the window
 * interface runs with no display. Work enters through queue and leaves on the thread inside run or
 * run_pending. The kit and each window have their own mutex; handlers and tasks are taken out
 * under it but called after it is released, so they may call back into the same object. The kit
 * owns its windows, while a window holds the kit weakly, which avoids an ownership cycle.
 */
#include "desktop/headless_window.hpp"

#include <thread>

#include "desktop/bridge.hpp"
#include "base/logging.hpp"

namespace desktop {
namespace {

// Nothing a handler or a task throws may end the loop, as with the native kit.
void run_guarded(const std::function<void()>& f, const char* what) {
  // The guard is per call: when the first of two loaded handlers throws, the second still runs.
  try {
    f();
  } catch (const std::exception& e) {
    base::logging::get("desktop")->error("{} : {}", what, e.what());
  } catch (...) {
    base::logging::get("desktop")->error("{} : erreur inconnue", what);
  }
}

}  // namespace

HeadlessWindow::HeadlessWindow(WindowOptions settings, std::weak_ptr<HeadlessKit> kit)
    : options_(std::move(settings)), kit_(std::move(kit)) {}

void HeadlessWindow::evaluate_js(const std::string& script) {
  {
    std::lock_guard lock(mutex_);
    scripts_.push_back(script);
  }
  changed_.notify_all();
}

std::vector<std::string> HeadlessWindow::file_dialog(const DialogRequest& request) {
  // Parsed only for its possible exception, before the lock: a filter that throws leaves no
  // request recorded and uses up no answer.
  for (const auto& filter : request.file_types) parse_file_filter(filter);
  std::lock_guard lock(mutex_);
  dialogs_.push_back(request);
  if (dialog_answers_.empty()) return {};
  auto answer = std::move(dialog_answers_.front());
  dialog_answers_.pop_front();
  return answer;
}

bool HeadlessWindow::confirm(const std::string& title, const std::string& message) {
  std::lock_guard lock(mutex_);
  confirmations_.emplace_back(title, message);
  if (confirm_answers_.empty()) return false;
  const bool yes = confirm_answers_.front();
  confirm_answers_.pop_front();
  return yes;
}

void HeadlessWindow::on_loaded(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  loaded_.push_back(std::move(handler));
}

void HeadlessWindow::on_shown(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  shown_.push_back(std::move(handler));
}

void HeadlessWindow::set_drop_handler(DropHandler handler) {
  std::lock_guard lock(mutex_);
  drop_handler_ = std::move(handler);
}

void HeadlessWindow::destroy() {
  // Does nothing once the kit is gone; a second call finds no entry to erase.
  if (auto kit = kit_.lock()) kit->forget(this);
}

std::vector<std::string> HeadlessWindow::scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}

bool HeadlessWindow::wait_for_scripts(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The count is a total since creation: with 3 scripts recorded, 3 returns at once and 4 waits
  // for one more.
  return changed_.wait_for(lock, timeout, [&] { return scripts_.size() >= count; });
}

void HeadlessWindow::answer_next_dialog(std::vector<std::string> paths) {
  std::lock_guard lock(mutex_);
  dialog_answers_.push_back(std::move(paths));
}

void HeadlessWindow::answer_next_confirm(bool yes) {
  std::lock_guard lock(mutex_);
  confirm_answers_.push_back(yes);
}

std::vector<DialogRequest> HeadlessWindow::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

std::vector<std::pair<std::string, std::string>> HeadlessWindow::confirmations() const {
  std::lock_guard lock(mutex_);
  return confirmations_;
}

void HeadlessWindow::page_loaded() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(mutex_);
    // Cleared before the loaded handlers run, so a drop handler that one of them sets for the new
    // page survives.
    drop_handler_ = nullptr;
    // Copied, not moved: the handlers stay registered for later loads, and one added during this
    // load first runs at the next.
    handlers = loaded_;
  }
  for (const auto& h : handlers) run_guarded(h, "Gestionnaire de chargement en échec");
}

void HeadlessWindow::shown() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(mutex_);
    handlers = shown_;
  }
  for (const auto& h : handlers) run_guarded(h, "Gestionnaire d'affichage en échec");
}

void HeadlessWindow::drop(const nlohmann::json& event) {
  DropHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = drop_handler_;
  }
  if (!handler) return;
  // The join keeps the reference captures valid. The guard sits inside the thread because an
  // exception leaving a thread function terminates the program.
  std::thread([&] { run_guarded([&] { handler(event); }, "Dépôt de fichiers en échec"); }).join();
}

bool HeadlessWindow::has_drop_handler() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(drop_handler_);
}

void HeadlessWindow::page_call(int id, const std::string& method, const nlohmann::json& args) {
  const nlohmann::json message{{"id", id}, {"method", method}, {"args", args}};
  // Held weakly so that a reply arriving after the window is gone is dropped.
  std::weak_ptr<HeadlessWindow> weak = weak_from_this();
  handle_page_message(options_.bridge, message.dump(), [weak](const std::string& script) {
    if (auto self = weak.lock()) self->evaluate_js(script);
  });
}

std::shared_ptr<HeadlessKit> HeadlessKit::create() { return std::shared_ptr<HeadlessKit>(new HeadlessKit()); }

std::shared_ptr<Window> HeadlessKit::create_window(WindowOptions settings) {
  // The constructor is private, so make_shared cannot reach it. weak_from_this needs the kit
  // itself to be owned by a shared_ptr, which create ensures.
  auto window = std::shared_ptr<HeadlessWindow>(new HeadlessWindow(std::move(settings), weak_from_this()));
  {
    std::lock_guard lock(mutex_);
    open_.push_back(window);
    created_.push_back(window);
  }
  wake_.notify_all();
  return window;
}

std::vector<std::shared_ptr<Window>> HeadlessKit::windows() const {
  std::lock_guard lock(mutex_);
  return {open_.begin(), open_.end()};
}

void HeadlessKit::allow_downloads(bool allowed) {
  std::lock_guard lock(mutex_);
  downloads_ = allowed;
}

void HeadlessKit::run(const RunOptions& options) {
  if (!options.private_mode && !options.storage.empty()) prepare_storage(options.storage);
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    last_run_ = options;
    hook = on_run_;
  }
  // Runs before the first check of open_, so a window created here keeps the loop from returning
  // at once.
  if (hook) run_guarded(hook, "Début de boucle en échec");
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return quit_ || open_.empty() || !tasks_.empty(); });
    // Drains the queue before testing for the end: if the first of two queued tasks calls quit,
    // the second still runs.
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // Released during the task, since the mutex is not recursive and a task that calls queue or
      // destroy would deadlock.
      lock.unlock();
      run_guarded(task, "Tâche de la boucle en échec");
      lock.lock();
    }
    if (quit_ || open_.empty()) return;
  }
}

void HeadlessKit::quit() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so the loop cannot miss the wake-up between testing its condition and
    // going to sleep.
    quit_ = true;
  }
  wake_.notify_all();
}

void HeadlessKit::queue(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_all();
}

void HeadlessKit::on_run(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  on_run_ = std::move(hook);
}

std::size_t HeadlessKit::run_pending() {
  std::size_t count = 0;
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return count;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    run_guarded(task, "Tâche de la boucle en échec");
    // Counts tasks that threw as well as those queued meanwhile: one task that queues another
    // gives 2.
    ++count;
  }
}

bool HeadlessKit::downloads_allowed() const {
  std::lock_guard lock(mutex_);
  return downloads_;
}

std::optional<RunOptions> HeadlessKit::last_run() const {
  std::lock_guard lock(mutex_);
  return last_run_;
}

std::vector<std::shared_ptr<HeadlessWindow>> HeadlessKit::created() const {
  std::lock_guard lock(mutex_);
  return created_;
}

void HeadlessKit::forget(const HeadlessWindow* window) {
  {
    std::lock_guard lock(mutex_);
    // The window object outlives this, as created_ still owns it; emptying open_ is what lets run
    // return.
    std::erase_if(open_, [&](const auto& w) { return w.get() == window; });
  }
  wake_.notify_all();
}

}  // namespace desktop
