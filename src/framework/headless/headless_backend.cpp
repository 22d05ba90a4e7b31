/*
 * Implements Backend with no window system: windows, tray, save dialogs and the event loop are
 * plain records in one Shared block guarded by one mutex, so test threads can drive and inspect
 * them. run is the loop: post queues tasks, the loop runs them in FIFO order without the lock, and
 * quit ends it. Each test control either changes Shared under the lock or runs its work on the
 * loop through on_loop and waits. Queries call sync first, so they see the state after every task
 * queued before them. LoopThread runs the loop on its own thread and returns from its constructor
 * only once the loop has started.
 */
#include "framework/headless/headless_backend.h"

#include <algorithm>

namespace vendelorbix::framework::headless {

// One window's record, kept in Shared::windows by label. Lookups use operator[], so asking about
// an unknown label creates an empty record.
struct WinData {
  WindowConfig config;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  std::vector<DeliveredEvent> events;
  std::vector<std::string> evaluated;
  std::vector<std::string> init_scripts;
  Image icon;
};

// Shared through shared_ptr by the backend, its windows and its dialogs, so each of them can
// outlive the others. Every field is read and written under mutex.
struct HeadlessBackend::Shared {
  std::string root;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  // running lasts while run() loops, started becomes true after the started callback returns, and
  // stopped is set once the loop has ended.
  bool running = false;
  bool started = false;
  bool stopped = false;
  // While refuse is set, post declines tasks, and each declined task adds one to refused.
  bool refuse = false;
  std::size_t refused = 0;
  // Set only once, by the first quit. Setting it ends the loop.
  std::optional<int> code;
  std::thread::id main_thread;
  // The host of the window created last. Invokes and window events go to it, and they are dropped
  // while it is null.
  BackendHost* host = nullptr;
  std::shared_ptr<UrlOpener> url_opener;
  std::shared_ptr<GlobalShortcutBackend> global_shortcuts;
  bool app_hidden = false;
  std::map<std::string, WinData> windows;
  // Names of operations that fail from now on, such as "show", "eval", "deliver", "dialog" or
  // "show_app".
  std::vector<std::string> failing_ops;
  // Log of calls such as "main.show" or "main.deliver:ready", recorded even when the call fails.
  std::vector<std::string> operations;
  std::optional<std::string> tray_failure;
  std::optional<TraySpec> tray;
  std::function<void(const std::string&)> on_menu;
  int tray_menu_opened = 0;
  // dialog_answers is consumed in the order dialogs were started, and dialogs_answered counts the
  // answers already taken.
  std::deque<std::optional<std::string>> dialog_answers;
  std::vector<SaveDialogOptions> dialogs;
  std::vector<bool> dialog_parents;
  std::condition_variable dialog_cv;
  std::size_t dialogs_answered = 0;

  bool fails(const std::string& op) {
    return std::find(failing_ops.begin(), failing_ops.end(), op) != failing_ops.end();
  }
  // Keeps at most one focused window, like a real window system.
  void focus_only(const std::string& label) {
    // For example, with windows a and b focused, focus_only("b") leaves only b focused.
    for (auto& [name, w] : windows)
      w.focused = name == label;
  }
};

namespace {

// Holds only its label and finds its record under the lock on every call, so the record outlives
// the handle and the backend's queries can still read it.
class HeadlessWindow : public BackendWindow {
 public:
  HeadlessWindow(std::shared_ptr<HeadlessBackend::Shared> s, std::string label)
      : s_(std::move(s)), label_(std::move(label)) {}

  support::Result<void> show() override {
    return change("show", [](WinData& w) { w.visible = true; });
  }
  support::Result<void> hide() override {
    // A hidden window also loses focus, the same as in request_close.
    return change("hide", [](WinData& w) {
      w.visible = false;
      w.focused = false;
    });
  }
  support::Result<void> unminimize() override {
    return change("unminimize", [](WinData& w) { w.minimized = false; });
  }
  support::Result<void> focus() override {
    std::lock_guard lock(s_->mutex);
    s_->operations.push_back(label_ + ".focus");
    if (s_->fails("focus"))
      return support::err("focus failed");
    // A focus that does not reach the window still counts as a success, so callers cannot tell the
    // two cases apart.
    WinData& w = s_->windows[label_];
    // Focus only reaches a window that is on screen.
    if (w.visible && !w.minimized && !s_->app_hidden)
      s_->focus_only(label_);
    return support::ok();
  }
  bool is_visible() const override {
    std::lock_guard lock(s_->mutex);
    return s_->windows[label_].visible;
  }
  bool is_minimized() const override {
    std::lock_guard lock(s_->mutex);
    return s_->windows[label_].minimized;
  }
  bool is_focused() const override {
    std::lock_guard lock(s_->mutex);
    return s_->windows[label_].focused;
  }
  support::Result<void> eval(const std::string& script) override {
    return change("eval", [&](WinData& w) { w.evaluated.push_back(script); });
  }
  support::Result<void> deliver_event(const std::string& event,
                                      const std::string& payload_json) override {
    const auto record = [&](WinData& w) { w.events.push_back({event, payload_json}); };
    // The op name stays "deliver" for fail_window_op, and the event name is added only to the log
    // entry.
    return change("deliver", record, ":" + event);
  }
  // Non-null, so start_save_dialog records a dialog opened from a window as having a parent.
  void* native_parent() override { return this; }

 private:
  // Logs first, then checks for failure. A failing op leaves the record unchanged.
  template <class F>
  support::Result<void> change(const std::string& op, F f, const std::string& detail = {}) {
    std::lock_guard lock(s_->mutex);
    s_->operations.push_back(label_ + "." + op + detail);
    if (s_->fails(op))
      return support::err(op + " failed");
    f(s_->windows[label_]);
    return support::ok();
  }
  std::shared_ptr<HeadlessBackend::Shared> s_;
  std::string label_;
};

class HeadlessDialog : public PendingSaveDialog {
 public:
  HeadlessDialog(std::shared_ptr<HeadlessBackend::Shared> s, std::size_t index)
      : s_(std::move(s)), index_(index) {}
  // Waits until an answer is queued and every dialog started before this one has taken its answer.
  // For example, if dialogs 0 and 1 both wait and two answers are queued, dialog 1 stays blocked
  // until dialog 0 has popped the first one.
  std::optional<std::string> wait() override {
    std::unique_lock lock(s_->mutex);
    s_->dialog_cv.wait(
        lock, [&] { return !s_->dialog_answers.empty() && s_->dialogs_answered == index_; });
    auto answer = std::move(s_->dialog_answers.front());
    s_->dialog_answers.pop_front();
    ++s_->dialogs_answered;
    // Wakes the waiting dialogs so the next index can take its answer.
    s_->dialog_cv.notify_all();
    return answer;
  }

 private:
  std::shared_ptr<HeadlessBackend::Shared> s_;
  std::size_t index_;
};

}  // namespace

HeadlessBackend::HeadlessBackend(std::string root) : s_(std::make_shared<Shared>()) {
  s_->root = std::move(root);
}

HeadlessBackend::~HeadlessBackend() = default;

// The started callback runs on the loop thread before any task, and it may already post.
int HeadlessBackend::run(std::function<void()> started) {
  {
    std::lock_guard lock(s_->mutex);
    s_->main_thread = std::this_thread::get_id();
    s_->running = true;
  }
  started();
  {
    std::lock_guard lock(s_->mutex);
    s_->started = true;
  }
  s_->cv.notify_all();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(s_->mutex);
      // A quit ends the loop even while tasks are still queued.
      s_->cv.wait(lock, [&] { return !s_->tasks.empty() || s_->code.has_value(); });
      if (s_->code.has_value())
        break;
      task = std::move(s_->tasks.front());
      s_->tasks.pop_front();
    }
    // Runs without the lock, so a task may post, quit or call into the record under the lock
    // without deadlocking.
    task();
  }
  std::lock_guard lock(s_->mutex);
  s_->running = false;
  s_->stopped = true;
  // Leftover tasks are destroyed without running, along with anything they captured.
  s_->tasks.clear();
  s_->cv.notify_all();
  return *s_->code;
}

// Declines every task once quit has been called or the loop has stopped, and while refuse is set.
bool HeadlessBackend::post(std::function<void()> task) {
  {
    std::lock_guard lock(s_->mutex);
    if (s_->refuse || s_->stopped || s_->code.has_value()) {
      ++s_->refused;
      return false;
    }
    s_->tasks.push_back(std::move(task));
  }
  s_->cv.notify_all();
  return true;
}

bool HeadlessBackend::is_main_thread() const {
  std::lock_guard lock(s_->mutex);
  // False before run starts and after it returns.
  return s_->running && s_->main_thread == std::this_thread::get_id();
}

void HeadlessBackend::quit(int code) {
  {
    std::lock_guard lock(s_->mutex);
    // The first code wins: quit(3) followed by quit(0) makes run return 3.
    if (!s_->code)
      s_->code = code;
  }
  s_->cv.notify_all();
}

support::Result<std::unique_ptr<BackendWindow>> HeadlessBackend::create_window(
    const WindowConfig& config, BackendHost& host) {
  std::lock_guard lock(s_->mutex);
  s_->host = &host;
  // Reusing a label overwrites the config, visibility, scripts and icon, but keeps the record's
  // events, evaluations, minimized and focus flags.
  WinData& w = s_->windows[config.label];
  w.config = config;
  w.visible = config.visible;
  w.init_scripts = host.init_scripts();
  w.icon = host.default_window_icon();
  // Only a visible window that asks for focus takes it from the others.
  if (config.visible && config.focus)
    s_->focus_only(config.label);
  return std::unique_ptr<BackendWindow>(std::make_unique<HeadlessWindow>(s_, config.label));
}

support::Result<void> HeadlessBackend::show_app() {
  std::lock_guard lock(s_->mutex);
  s_->operations.push_back("show_app");
  if (s_->fails("show_app"))
    return support::err("show_app failed");
  s_->app_hidden = false;
  return support::ok();
}

support::Result<void> HeadlessBackend::create_tray(
    TraySpec spec, std::function<void(const std::string&)> on_menu) {
  std::lock_guard lock(s_->mutex);
  if (s_->tray_failure)
    return support::err(*s_->tray_failure);
  s_->tray = std::move(spec);
  s_->on_menu = std::move(on_menu);
  return support::ok();
}

support::Result<std::unique_ptr<PendingSaveDialog>> HeadlessBackend::start_save_dialog(
    const SaveDialogOptions& options, BackendWindow* parent) {
  std::lock_guard lock(s_->mutex);
  if (s_->fails("dialog"))
    return support::err("dialog failed");
  // The dialog's index is its position in dialogs, which decides which queued answer it takes.
  s_->dialogs.push_back(options);
  s_->dialog_parents.push_back(parent != nullptr);
  return std::unique_ptr<PendingSaveDialog>(
      std::make_unique<HeadlessDialog>(s_, s_->dialogs.size() - 1));
}

support::Result<std::string> HeadlessBackend::data_base_dir() const {
  // With root "/tmp/vx-headless" this gives "/tmp/vx-headless/data". An empty root gives an error
  // instead.
  if (s_->root.empty())
    return support::err("no data folder");
  return s_->root + "/data";
}

support::Result<std::string> HeadlessBackend::cache_base_dir() const {
  if (s_->root.empty())
    return support::err("no cache folder");
  return s_->root + "/cache";
}

std::shared_ptr<UrlOpener> HeadlessBackend::url_opener() {
  std::lock_guard lock(s_->mutex);
  return s_->url_opener;
}

std::shared_ptr<GlobalShortcutBackend> HeadlessBackend::global_shortcuts() {
  std::lock_guard lock(s_->mutex);
  return s_->global_shortcuts;
}

// ---- Test controls ------------------------------------------------------------

void HeadlessBackend::set_url_opener(std::shared_ptr<UrlOpener> opener) {
  std::lock_guard lock(s_->mutex);
  s_->url_opener = std::move(opener);
}

void HeadlessBackend::set_global_shortcuts(std::shared_ptr<GlobalShortcutBackend> shortcuts) {
  std::lock_guard lock(s_->mutex);
  s_->global_shortcuts = std::move(shortcuts);
}

void HeadlessBackend::wait_started() {
  std::unique_lock lock(s_->mutex);
  // Also returns when the loop has already stopped, so a run that ended early does not leave the
  // caller waiting forever.
  s_->cv.wait(lock, [&] { return s_->started || s_->stopped; });
}

namespace {

std::future<Answer> send_invoke(HeadlessBackend& backend,
                                const std::shared_ptr<HeadlessBackend::Shared>& shared,
                                InvokeMessage message);
void post_invoke(HeadlessBackend& backend, const std::shared_ptr<HeadlessBackend::Shared>& shared,
                 InvokeMessage message);

// A call from the page in the window's own web view.
InvokeMessage page_message(const std::string& window_label, const std::string& command,
                           const std::string& args_json) {
  // A page call, so the window and its web view share one label.
  InvokeMessage message;
  message.command = command;
  message.args = args_json;
  message.window_label = window_label;
  message.webview_label = window_label;
  return message;
}

}  // namespace

std::future<Answer> HeadlessBackend::invoke_async(const std::string& window_label,
                                                  const std::string& command,
                                                  const std::string& args_json, Origin origin,
                                                  const std::string& url) {
  InvokeMessage message = page_message(window_label, command, args_json);
  message.origin = origin;
  message.url = url;
  return send_invoke(*this, s_, std::move(message));
}

std::future<BytesAnswer> HeadlessBackend::invoke_answering_bytes(const std::string& window_label,
                                                                 const std::string& command,
                                                                 const std::string& args_json) {
  InvokeMessage message = page_message(window_label, command, args_json);
  // Shared by both callbacks. Whichever one the responder calls fulfils the future.
  auto promise = std::make_shared<std::promise<BytesAnswer>>();
  auto future = promise->get_future();
  message.responder = Responder(
      [promise](bool ok, std::string json) {
        promise->set_value(BytesAnswer{Answer{ok, std::move(json)}, {}, std::nullopt});
      },
      [promise](std::string json, std::string key, ByteBlock bytes) {
        promise->set_value(
            BytesAnswer{Answer{true, std::move(json)}, std::move(key), std::move(bytes)});
      });
  post_invoke(*this, s_, std::move(message));
  return future;
}

Answer HeadlessBackend::invoke_with_bytes(const std::string& window_label,
                                          const std::string& command, const std::string& args_json,
                                          std::vector<ByteArgument> byte_args) {
  InvokeMessage message;
  message.command = command;
  message.args = args_json;
  message.byte_args = std::move(byte_args);
  message.window_label = window_label;
  message.webview_label = window_label;
  // Blocks until the loop has answered, so this must not be called from the loop thread.
  return send_invoke(*this, s_, std::move(message)).get();
}

namespace {

std::future<Answer> send_invoke(HeadlessBackend& backend,
                                const std::shared_ptr<HeadlessBackend::Shared>& shared,
                                InvokeMessage message) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  message.responder = Responder([promise](bool ok, std::string json) {
    promise->set_value(Answer{ok, std::move(json)});
  });
  post_invoke(backend, shared, std::move(message));
  return future;
}

void post_invoke(HeadlessBackend& backend, const std::shared_ptr<HeadlessBackend::Shared>& shared,
                 InvokeMessage message) {
  // A refused task takes the message, and so its responder, with it.
  (void)backend.post([s = shared, message = std::move(message)]() mutable {
    // With no window created yet there is no host, and the message and its responder are dropped.
    if (s->host)
      s->host->on_invoke(std::move(message));
  });
}

}  // namespace

Answer HeadlessBackend::invoke(const std::string& window_label, const std::string& command,
                               const std::string& args_json, Origin origin,
                               const std::string& url) {
  return invoke_async(window_label, command, args_json, origin, url).get();
}

// Capturing by reference works only because the caller waits for the future. If post refuses the
// task, fn never runs and the call returns at once.
void HeadlessBackend::on_loop(const std::function<void()>& fn) {
  std::promise<void> done;
  auto future = done.get_future();
  if (!post([&] {
        fn();
        done.set_value();
      })) {
    return;
  }
  future.get();
}

void HeadlessBackend::sync() {
  // Tasks run in FIFO order, so once this empty task has run, every task posted before it has
  // finished.
  on_loop([] {});
}

WindowState HeadlessBackend::window_state(const std::string& label) {
  sync();
  std::lock_guard lock(s_->mutex);
  const auto it = s_->windows.find(label);
  if (it == s_->windows.end())
    return {};
  const WinData& w = it->second;
  return WindowState{true,           w.visible,      w.minimized,     w.focused,
                     w.config.title, w.config.width, w.config.height, w.icon};
}

void HeadlessBackend::request_close(const std::string& label) {
  on_loop([&] {
    WindowEvent event(WindowEvent::Kind::kCloseRequested);
    if (s_->host)
      s_->host->on_window_event(label, event);
    if (!event.close_prevented()) {
      std::lock_guard lock(s_->mutex);
      s_->windows[label].visible = false;
      s_->windows[label].focused = false;
    }
  });
}

void HeadlessBackend::minimize(const std::string& label) {
  on_loop([&] {
    std::lock_guard lock(s_->mutex);
    s_->windows[label].minimized = true;
    s_->windows[label].focused = false;
  });
}

void HeadlessBackend::hide_app() {
  on_loop([&] {
    std::lock_guard lock(s_->mutex);
    s_->app_hidden = true;
    for (auto& [name, w] : s_->windows)
      w.focused = false;
  });
}

bool HeadlessBackend::app_hidden() {
  sync();
  std::lock_guard lock(s_->mutex);
  return s_->app_hidden;
}

void HeadlessBackend::focus_elsewhere() {
  on_loop([&] {
    // Collects the windows that lost focus under the lock, then reports them outside it for the
    // same reason as in request_close.
    std::vector<std::string> lost;
    {
      std::lock_guard lock(s_->mutex);
      for (auto& [name, w] : s_->windows) {
        if (w.focused)
          lost.push_back(name);
        w.focused = false;
      }
    }
    for (const auto& name : lost) {
      WindowEvent event(WindowEvent::Kind::kFocusChanged, false);
      if (s_->host)
        s_->host->on_window_event(name, event);
    }
  });
}

void HeadlessBackend::replace_page(const std::string& label) {
  on_loop([&] {
    if (s_->host)
      s_->host->on_page_replaced(label);
  });
}

std::vector<DeliveredEvent> HeadlessBackend::events(const std::string& label) {
  sync();
  std::lock_guard lock(s_->mutex);
  // operator[] creates an empty record for a label that was never used.
  return s_->windows[label].events;
}

std::vector<std::string> HeadlessBackend::evaluated(const std::string& label) {
  sync();
  std::lock_guard lock(s_->mutex);
  return s_->windows[label].evaluated;
}

std::vector<std::string> HeadlessBackend::init_scripts(const std::string& label) {
  sync();
  std::lock_guard lock(s_->mutex);
  return s_->windows[label].init_scripts;
}

void HeadlessBackend::fail_window_op(const std::string& op) {
  std::lock_guard lock(s_->mutex);
  // This cannot be undone: the op fails for the rest of this backend's life.
  s_->failing_ops.push_back(op);
}

std::vector<std::string> HeadlessBackend::operations() {
  sync();
  std::lock_guard lock(s_->mutex);
  return s_->operations;
}

void HeadlessBackend::refuse_posts(bool refuse) {
  std::lock_guard lock(s_->mutex);
  s_->refuse = refuse;
}

std::size_t HeadlessBackend::refused_posts() {
  std::lock_guard lock(s_->mutex);
  return s_->refused;
}

void HeadlessBackend::fail_tray(std::optional<std::string> text) {
  std::lock_guard lock(s_->mutex);
  s_->tray_failure = std::move(text);
}

void HeadlessBackend::queue_dialog_answer(std::optional<std::string> path) {
  // An answer may be queued before its dialog starts. wait picks it up later.
  std::lock_guard lock(s_->mutex);
  s_->dialog_answers.push_back(std::move(path));
  s_->dialog_cv.notify_all();
}

void HeadlessBackend::answer_dialog(std::optional<std::string> path) {
  queue_dialog_answer(std::move(path));
}

std::vector<SaveDialogOptions> HeadlessBackend::dialogs_shown() {
  sync();
  std::lock_guard lock(s_->mutex);
  return s_->dialogs;
}

std::vector<bool> HeadlessBackend::dialog_parents() {
  sync();
  std::lock_guard lock(s_->mutex);
  return s_->dialog_parents;
}

std::optional<TraySpec> HeadlessBackend::tray() {
  sync();
  std::lock_guard lock(s_->mutex);
  return s_->tray;
}

void HeadlessBackend::tray_pointer(const TrayIconEvent& event) {
  on_loop([&] {
    std::function<void(const TrayIconEvent&)> handler;
    bool menu_opens = false;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->tray)
        return;
      // Copied under the lock and called outside it, so the handler may call back into the
      // backend.
      handler = s_->tray->on_icon_event;
      // The menu opens on the right press, and on the left press only when
      // the tray asks for that.
      menu_opens = event.kind == TrayIconEvent::Kind::kClick && event.state == ButtonState::kDown &&
                   (event.button == MouseButton::kRight ||
                    (event.button == MouseButton::kLeft && s_->tray->menu_on_left_click));
      if (menu_opens)
        ++s_->tray_menu_opened;
    }
    if (handler)
      handler(event);
  });
}

void HeadlessBackend::tray_menu(const std::string& item_id) {
  on_loop([&] {
    std::function<void(const std::string&)> on_menu;
    {
      std::lock_guard lock(s_->mutex);
      on_menu = s_->on_menu;
    }
    if (on_menu)
      on_menu(item_id);
  });
}

int HeadlessBackend::tray_menu_opened() {
  sync();
  std::lock_guard lock(s_->mutex);
  return s_->tray_menu_opened;
}

std::optional<int> HeadlessBackend::exit_code() {
  // Reads the code right away, without sync.
  std::lock_guard lock(s_->mutex);
  return s_->code;
}

// ---- LoopThread -----------------------------------------------------------------

LoopThread::LoopThread(HeadlessBackend& backend, std::function<int()> run)
    : backend_(backend), result_(done_.get_future()) {
  // run executes on the new thread, and its return value fulfils result_ for join.
  thread_ = std::thread([this, run = std::move(run)] { done_.set_value(run()); });
  backend_.wait_started();
}

LoopThread::~LoopThread() {
  if (thread_.joinable()) {
    // quit(0) ends a loop that is still running. If a code was already set, that code is kept.
    backend_.quit(0);
    thread_.join();
  }
}

int LoopThread::join() {
  // Caches the code, so join can be called again after the thread has been joined.
  if (!code_) {
    code_ = result_.get();
    if (thread_.joinable())
      thread_.join();
  }
  return *code_;
}

std::optional<int> LoopThread::join_for(std::chrono::milliseconds limit) {
  // Returns nullopt if the loop has not returned within the limit, and otherwise joins as join
  // does.
  if (!code_ && result_.wait_for(limit) != std::future_status::ready)
    return std::nullopt;
  return join();
}

}  // namespace vendelorbix::framework::headless
