#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/backend.h"

namespace vendelorbix::framework::headless {

/// The state of one headless window as tests see it.
struct WindowState {
  bool exists = false;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  std::string title;
  double width = 0;
  double height = 0;
  Image icon;  // the window icon the framework handed over
};

/// An event delivered to a web view.
struct DeliveredEvent {
  std::string event;
  std::string payload;
};

/// The answer a page call got.
struct Answer {
  bool ok = false;
  std::string json;
};

/// The answer of a page call whose way back carries bytes: with them, the
/// key they stand under in `json` and the bytes.
struct BytesAnswer {
  Answer answer;
  std::string key;
  std::optional<ByteBlock> bytes;
};

/// A deterministic stand-in for the window system. The loop runs on whichever
/// thread calls run(); tests drive it from another thread through the
/// methods below, each of which is safe on any thread and waits for the loop
/// where it needs an answer.
class HeadlessBackend : public Backend {
 public:
  /// Folders resolve under `root` ("<root>/data", "<root>/cache").
  explicit HeadlessBackend(std::string root);
  ~HeadlessBackend() override;

  // Backend
  int run(std::function<void()> started) override;
  bool post(std::function<void()> task) override;
  bool is_main_thread() const override;
  void quit(int code) override;
  support::Result<std::unique_ptr<BackendWindow>> create_window(const WindowConfig& config,
                                                                BackendHost& host) override;
  support::Result<void> show_app() override;
  support::Result<void> create_tray(TraySpec spec,
                                    std::function<void(const std::string&)> on_menu) override;
  support::Result<std::unique_ptr<PendingSaveDialog>> start_save_dialog(
      const SaveDialogOptions& options, BackendWindow* parent) override;
  support::Result<std::string> data_base_dir() const override;
  support::Result<std::string> cache_base_dir() const override;
  std::shared_ptr<UrlOpener> url_opener() override;
  std::shared_ptr<GlobalShortcutBackend> global_shortcuts() override;

  // ---- Test controls (any thread) ----

  /// Waits until the loop has started (the setup hook ran).
  void wait_started();
  /// Sends a page call from the window and waits for its answer.
  Answer invoke(const std::string& window_label, const std::string& command,
                const std::string& args_json, Origin origin = Origin::kLocal,
                const std::string& url = {});
  /// Sends a page call without waiting; the future gets the answer.
  std::future<Answer> invoke_async(const std::string& window_label, const std::string& command,
                                   const std::string& args_json, Origin origin = Origin::kLocal,
                                   const std::string& url = {});
  /// Sends a page call whose way back carries bytes, as the bridge's byte
  /// way does (Responder::resolve_with_bytes), without waiting.
  std::future<BytesAnswer> invoke_answering_bytes(const std::string& window_label,
                                                  const std::string& command,
                                                  const std::string& args_json);
  /// Sends a page call with some arguments carried as raw bytes, the way a
  /// bridge carries declared byte arguments, and waits for its answer.
  Answer invoke_with_bytes(const std::string& window_label, const std::string& command,
                           const std::string& args_json, std::vector<ByteArgument> byte_args);
  /// Runs fn on the loop and waits for it.
  void on_loop(const std::function<void()>& fn);
  /// Waits until everything queued so far has run.
  void sync();

  WindowState window_state(const std::string& label);
  void request_close(const std::string& label);
  void minimize(const std::string& label);
  /// The person hides the whole app (platform hide command).
  void hide_app();
  bool app_hidden();
  /// Another app takes the focus.
  void focus_elsewhere();
  /// The window's web view loads a new document (a reload or a navigation).
  void replace_page(const std::string& label);
  std::vector<DeliveredEvent> events(const std::string& label);
  std::vector<std::string> evaluated(const std::string& label);
  std::vector<std::string> init_scripts(const std::string& label);
  /// Makes a window operation fail from now on ("show", "hide", "unminimize",
  /// "focus", "eval", "deliver").
  void fail_window_op(const std::string& op);
  /// Every operation the app asked of the window system, in order, failed
  /// ones included: "show_app", or the window's label, "." and the operation
  /// ("main.unminimize", "main.show", "main.focus", "main.hide", "main.eval"),
  /// with ":" and the event name for deliveries ("main.deliver:<event>").
  std::vector<std::string> operations();
  /// Makes the next event-loop posts fail (the loop refuses work).
  void refuse_posts(bool refuse);
  /// How many posts the loop has refused so far.
  std::size_t refused_posts();
  /// Makes create_tray fail with the text.
  void fail_tray(std::optional<std::string> text);

  /// The next save dialog answers this (a path, or nothing for cancel). Each
  /// call queues one answer; a dialog without a queued answer waits until
  /// answer_dialog() is called.
  void queue_dialog_answer(std::optional<std::string> path);
  void answer_dialog(std::optional<std::string> path);
  std::vector<SaveDialogOptions> dialogs_shown();
  /// Whether each shown dialog had a parent window.
  std::vector<bool> dialog_parents();

  /// The tray as built, if any.
  std::optional<TraySpec> tray();
  void tray_pointer(const TrayIconEvent& event);
  void tray_menu(const std::string& item_id);
  /// Whether the tray menu was opened by a pointer event.
  int tray_menu_opened();

  std::optional<int> exit_code();

  /// The stand-ins for the system URL handler and key grabs (none unless
  /// set; set them before the loop starts).
  void set_url_opener(std::shared_ptr<UrlOpener> opener);
  void set_global_shortcuts(std::shared_ptr<GlobalShortcutBackend> shortcuts);

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

/// Runs a built app's loop on a thread of its own (which becomes the main
/// thread) and stops it when destroyed.
class LoopThread {
 public:
  LoopThread(HeadlessBackend& backend, std::function<int()> run);
  ~LoopThread();
  /// Waits for the loop to end; its exit code.
  int join();
  /// Waits at most `limit` for the loop to end; its exit code, or nothing
  /// while it is still running.
  std::optional<int> join_for(std::chrono::milliseconds limit);

 private:
  HeadlessBackend& backend_;
  std::thread thread_;
  std::optional<int> code_;
  std::promise<int> done_;
  std::future<int> result_;
};

}  // namespace vendelorbix::framework::headless
