#include "framework/gtk/gtk_backend.h"

#include <glib-unix.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "framework/gtk/gtk_save_dialog.h"
#include "framework/gtk/gtk_tray.h"
#include "framework/gtk/gtk_util.h"
#include "framework/gtk/gtk_window.h"
#include "framework/gtk/platform_services.h"
#include "support/uuid.h"

namespace vendelorbix::framework::gtk {
namespace {

using Task = std::function<void()>;

gboolean run_task(gpointer data) {
  (*static_cast<Task*>(data))();
  return G_SOURCE_REMOVE;
}

void drop_task(gpointer data) {
  delete static_cast<Task*>(data);
}

#if defined(VX_AUTOMATION) && VX_AUTOMATION
// The process arguments after the program name, from the kernel's copy, so
// the framework needs no hand-over of argv.
std::vector<std::string> process_args() {
  std::string all;
  if (std::FILE* in = std::fopen("/proc/self/cmdline", "rb")) {
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;)
      all.append(chunk, n);
    std::fclose(in);
  }
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos)
      end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty())
    args.erase(args.begin());
  return args;
}

// A WebDriver client drives the run only in test builds, and only when the
// driver started the program with this switch.
bool automation_requested() {
  const auto args = process_args();
  return std::find(args.begin(), args.end(), "--automation") != args.end();
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer backend) {
  return static_cast<GtkBackend*>(backend)->main_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer backend) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  const char* name = g_get_prgname();
  webkit_application_info_set_name(info, name ? name : "app");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The driver asks for a browsing context; it gets the window that exists.
  connect(session, "create-web-view", &on_create_web_view, backend);
}
#else
bool automation_requested() {
  return false;
}
#endif

// The folder of the bridge's web process extension, beside the executable,
// if it is there. Found from the running executable itself, so a build tree
// runs as it is, without installation.
std::optional<std::string> web_extension_folder() {
  char* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (!exe)
    return std::nullopt;
  char* dir = g_path_get_dirname(exe);
  std::string folder = std::string(dir) + "/" + std::string(kWebExtensionFolder);
  g_free(dir);
  g_free(exe);
  if (!g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR))
    return std::nullopt;
  return folder;
}

void on_app_request(WebKitURISchemeRequest* request, gpointer backend) {
  static_cast<GtkBackend*>(backend)->serve(request);
}

support::Result<std::string> user_folder(const char* variable, const char* under_home) {
  // The base-directory rules: a relative value is invalid and ignored.
  const char* value = std::getenv(variable);
  if (value && value[0] == '/')
    return std::string(value);
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') {
    return support::err(std::string("neither $") + variable + " nor $HOME names a folder");
  }
  return std::string(home) + under_home;
}

// The base-directory rules ask for a missing data folder to be made with mode
// 0700. Made here, before any window: otherwise the web view's data store
// makes it on a thread of its own, with mode 0755, racing the host's set-up
// (which only ever makes its own folder inside it). A failure is left to
// whoever needs the folder later.
void ensure_user_data_folder() {
  const support::Result<std::string> folder = user_folder("XDG_DATA_HOME", "/.local/share");
  if (folder.ok())
    (void)g_mkdir_with_parents(folder->c_str(), 0700);
}

// The backend whose run a signal ends; null once it has gone. Main thread.
GtkBackend* signal_target = nullptr;

// The end of the session (logout, shutdown) and a terminal's Ctrl+C ask the
// app to end with a signal. Taken on the loop, they end the run the way a
// Quit does, exit hooks included, instead of killing the process in the
// middle of a write; the status still tells which signal it was. A signal
// ignored from the start (nohup, a shell's background job) stays ignored.
// The sources are the process's and stay until it ends: removing the last
// one gives the signal back its default action, and one more of a burst
// (a second Ctrl+C, logout's SIGHUP after its SIGTERM) would then kill the
// process while a hook empties an archive, or after the backend has gone.
void take_exit_signals() {
  static bool taken = false;
  if (taken)
    return;
  taken = true;
  for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    if (sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
      continue;
    g_unix_signal_add(
        signo,
        [](gpointer data) -> gboolean {
          if (signal_target)
            signal_target->quit(128 + GPOINTER_TO_INT(data));
          return G_SOURCE_CONTINUE;
        },
        GINT_TO_POINTER(signo));
  }
}

}  // namespace

// ---- LoopGate -------------------------------------------------------------------

bool LoopGate::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (!accepting_)
    return false;
  // Idle sources of one priority run in the order they were added, which
  // keeps posted work in order.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task(std::move(task)), drop_task);
  return true;
}

bool LoopGate::is_main_thread() const {
  std::lock_guard lock(mutex_);
  return running_ && main_ == std::this_thread::get_id();
}

void LoopGate::enter(std::thread::id main) {
  std::lock_guard lock(mutex_);
  main_ = main;
  running_ = true;
}

void LoopGate::close() {
  std::lock_guard lock(mutex_);
  accepting_ = false;
}

void LoopGate::leave() {
  std::lock_guard lock(mutex_);
  accepting_ = false;
  running_ = false;
}

// ---- GtkBackend -----------------------------------------------------------------

GtkBackend::GtkBackend() : automation_(automation_requested()), url_opener_(make_gio_url_opener()) {
  std::uint8_t bytes[32];
  support::fill_random(bytes, sizeof bytes);
  secret_ = support::to_hex(bytes, sizeof bytes);
}

GtkBackend::~GtkBackend() {
  if (signal_target == this)
    signal_target = nullptr;
  global_shortcuts_.reset();
  tray_.reset();
  if (context_)
    g_object_unref(context_);
  if (session_bus_)
    g_object_unref(session_bus_);
  if (loop_)
    g_main_loop_unref(loop_);
}

int GtkBackend::run(std::function<void()> started) {
  gate_->enter(std::this_thread::get_id());
  ensure_user_data_folder();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open the display\n");
    gate_->leave();
    return 1;
  }
  // GLib's shared session-bus connection, which GIO modules (settings, the
  // keyring) use behind our back, raises SIGTERM when the bus goes away or
  // drops it. No bus failure may end the app: the connection is told not to
  // and kept for the run, so that no later user gets a fresh one that would.
  session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (session_bus_)
    g_dbus_connection_set_exit_on_close(session_bus_, FALSE);
  loop_ = g_main_loop_new(nullptr, FALSE);
  started_ = std::move(started);
  // Ahead of anything posted before the loop ran: windows and the setup hook
  // come first.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer self) -> gboolean {
        auto* backend = static_cast<GtkBackend*>(self);
        auto started_fn = std::move(backend->started_);
        started_fn();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  signal_target = this;
  take_exit_signals();
  if (!code_)
    g_main_loop_run(loop_);
  gate_->leave();
  // A dialog still open can no longer answer: its waiter gets "cancelled".
  for (const auto& weak : dialogs_) {
    if (auto dialog = weak.lock())
      dialog->answer(std::nullopt);
  }
  dialogs_.clear();
  return code_.value_or(0);
}

void GtkBackend::quit(int code) {
  if (!code_)
    code_ = code;
  gate_->close();
  if (loop_)
    g_main_loop_quit(loop_);
}

WebKitWebContext* GtkBackend::web_context(BackendHost& host) {
  if (context_)
    return context_;
  scheme_host_ = &host;
  context_ = webkit_web_context_new();
  // Without the extension the bridge carries every argument as JSON.
  if (const auto folder = web_extension_folder())
    webkit_web_context_set_web_extensions_directory(context_, folder->c_str());
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_app_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Secure: the page is a secure context. CORS-enabled: module scripts and
  // fetches of its own files work.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
#if defined(VX_AUTOMATION) && VX_AUTOMATION
  if (automation_) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    connect(context_, "automation-started", &on_automation_started, this);
  }
#endif
  return context_;
}

void GtkBackend::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<AssetResponse> answer;
  // Only the one origin is served: another host on the scheme would be
  // another origin with the same content.
  if (scheme_host_ && uri && path && is_app_uri(uri))
    answer = scheme_host_->serve(path);
  if (!answer) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Sent as stored in the answer: WebKitGTK does not decode content codings
  // on custom schemes, so the body must already be unpacked.
  auto* body = new std::string(std::move(answer->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer->status), nullptr);
  if (!answer->content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Also as a header, so the page's fetch() sees it like any other header.
  if (!answer->content_type.empty()) {
    soup_message_headers_append(headers, "Content-Type", answer->content_type.c_str());
  }
  if (answer->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                answer->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

WebKitWebView* GtkBackend::main_view() const {
  for (const GtkWindowImpl* window : windows_) {
    if (window->view())
      return window->view();
  }
  return nullptr;
}

void GtkBackend::forget_window(GtkWindowImpl* window) {
  windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
}

support::Result<std::unique_ptr<BackendWindow>> GtkBackend::create_window(
    const WindowConfig& config, BackendHost& host) {
  auto window = std::make_unique<GtkWindowImpl>(*this, config, host);
  windows_.push_back(window.get());
  return std::unique_ptr<BackendWindow>(std::move(window));
}

// X11 has no application-level hide, so there is nothing to undo.
support::Result<void> GtkBackend::show_app() {
  return support::ok();
}

support::Result<void> GtkBackend::create_tray(TraySpec spec,
                                              std::function<void(const std::string&)> on_menu) {
  tray_ = std::make_unique<GtkTray>(std::move(spec), std::move(on_menu));
  return support::ok();
}

support::Result<std::string> GtkBackend::data_base_dir() const {
  return user_folder("XDG_DATA_HOME", "/.local/share");
}

support::Result<std::string> GtkBackend::cache_base_dir() const {
  return user_folder("XDG_CACHE_HOME", "/.cache");
}

std::shared_ptr<GlobalShortcutBackend> GtkBackend::global_shortcuts() {
  // The grabs need the display, which exists only once run() opened it.
  if (!global_shortcuts_made_ && loop_) {
    global_shortcuts_made_ = true;
    global_shortcuts_ = make_x11_global_shortcuts();
  }
  return global_shortcuts_;
}

}  // namespace vendelorbix::framework::gtk

namespace vendelorbix::framework {

std::unique_ptr<Backend> make_default_backend() {
  return std::make_unique<gtk::GtkBackend>();
}

}  // namespace vendelorbix::framework
