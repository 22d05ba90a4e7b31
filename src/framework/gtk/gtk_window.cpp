#include "framework/gtk/gtk_window.h"

#include <gio/gunixfdlist.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "framework/byte_argument_intake.h"
#include "framework/command_args.h"
#include "framework/gtk/bridge_script.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/gtk/gtk_pixbuf.h"
#include "framework/gtk/gtk_util.h"
#include "framework/gtk/variant_type.h"
#include "framework/shared_bytes.h"
#include "support/constant_time.h"
#include "support/json/json_writer.h"

namespace vendelorbix::framework::gtk {
namespace {

int pixels(double logical) {
  return static_cast<int>(std::lround(logical));
}

// A window's page is an app page unless it names a full address.
std::string page_uri(const std::string& url) {
  if (url.find("://") != std::string::npos)
    return url;
  std::string_view path = url;
  while (path.starts_with('/'))
    path.remove_prefix(1);
  return std::string(kAppOrigin) + "/" + std::string(path);
}

// Documents with no content of their own: frames start as these, and the
// WebDriver client uses the blank page between tests.
bool is_empty_document(std::string_view uri) {
  return uri == "about:blank" || uri == "about:srcdoc";
}

std::string bytes_text(GBytes* bytes) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return std::string(data ? data : "", size);
}

// The text of a string property, every character kept (NUL too).
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (value && jsc_value_is_string(value)) {
    if (GBytes* bytes = jsc_value_to_string_as_bytes(value)) {
      out = bytes_text(bytes);
      g_bytes_unref(bytes);
    }
  }
  if (value)
    g_object_unref(value);
  return out;
}

// A byte string of a GVariant, as it is.
std::string_view variant_bytes(GVariant* value) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_variant_get_fixed_array(value, &size, 1));
  return {data ? data : "", size};
}

// The answer's bytes as a shared payload of their own, or -1 where they
// go inside the message: the block's own file when it has one (a response
// chunk is received into one), else a new one for a large answer.
int shared_copy(const ByteBlock& bytes) {
  if (bytes.shared_fd() >= 0)
    return fcntl(bytes.shared_fd(), F_DUPFD_CLOEXEC, 0);
  if (bytes.size() >= kSharedBytesThreshold)
    return shared_bytes(bytes.data(), bytes.size());
  return -1;
}

}  // namespace

// One answer owed to the page, through either way a call comes: the script
// message handler's reply or the web process extension's user message. Its
// WebKit objects are used and released on the main thread only. Answering
// (always on the main thread) releases them at once; if the last reference
// goes unanswered on a worker, the release is queued to the loop from there.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::shared_ptr<LoopGate> gate)
      : script_reply_(webkit_script_message_reply_ref(reply)),
        context_(as<JSCContext>(g_object_ref(context))),
        gate_(std::move(gate)) {}
  PendingReply(WebKitUserMessage* message, std::shared_ptr<LoopGate> gate)
      : user_message_(as<WebKitUserMessage>(g_object_ref(message))), gate_(std::move(gate)) {}
  ~PendingReply() {
    if (!script_reply_ && !user_message_)
      return;
    const auto release = [reply = script_reply_, context = context_, message = user_message_] {
      unref(reply, context, message);
    };
    if (gate_->is_main_thread()) {
      release();
      return;
    }
    // A loop that has ended takes no more work; the objects then go with
    // the process.
    (void)gate_->post(release);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  /// Main thread.
  void send(bool ok, const std::string& json) {
    std::string text = (ok ? "1" : "0") + json;
    if (script_reply_) {
      GBytes* bytes = g_bytes_new(text.data(), text.size());
      JSCValue* value = jsc_value_new_string_from_bytes(context_, bytes);
      webkit_script_message_reply_return_value(script_reply_, value);
      g_object_unref(value);
      g_bytes_unref(bytes);
    } else if (user_message_) {
      reply_bytes(text);
    }
    release_now();
  }

  /// Whether the answer can carry bytes: only the extension's user message
  /// can.
  bool carries_bytes() const { return user_message_ != nullptr; }

  /// A success whose value holds bytes under `key` (kBytesAnswerParameters
  /// of bridge_wire.h).
  /// Main thread.
  void send_bytes(const std::string& json, const std::string& key, ByteBlock bytes) {
    if (!user_message_)
      return send(false, support::json::quote(kCommandEndedWithoutAnswer));
    if (const int fd = shared_copy(bytes); fd >= 0)
      return send_shared(json, key, fd);
    const std::string text = "1" + json;
    const std::string name(kInvokeMessage);
    // The reply takes the bytes over without a copy; WebKit copies them once
    // into its message to the web process.
    auto* owned = new ByteBlock(std::move(bytes));
    GVariant* data = g_variant_new_from_data(
        variant_type("ay"), owned->data(), owned->size(), TRUE,
        [](gpointer p) { delete static_cast<ByteBlock*>(p); }, owned);
    GVariant* value = g_variant_new(
        "(@ay@ay@ay)", g_variant_new_fixed_array(variant_type("y"), text.data(), text.size(), 1),
        g_variant_new_fixed_array(variant_type("y"), key.data(), key.size(), 1), data);
    webkit_user_message_send_reply(user_message_, webkit_user_message_new(name.c_str(), value));
    release_now();
  }

  /// The same with the bytes already in a shared payload (shared_bytes.h);
  /// takes `fd`. Main thread.
  void send_shared(const std::string& json, const std::string& key, int fd) {
    if (!user_message_) {
      close(fd);
      return send(false, support::json::quote(kCommandEndedWithoutAnswer));
    }
    const std::string text = "1" + json;
    const std::string name(kInvokeMessage);
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
    GVariant* value = g_variant_new(
        "(@ay@ayh)", g_variant_new_fixed_array(variant_type("y"), text.data(), text.size(), 1),
        g_variant_new_fixed_array(variant_type("y"), key.data(), key.size(), 1), 0);
    webkit_user_message_send_reply(user_message_,
                                   webkit_user_message_new_with_fd_list(name.c_str(), value, fds));
    g_object_unref(fds);
    release_now();
  }

  /// A message that does not come from the bridge, or no longer from the
  /// app's page: it reaches nothing. Main thread.
  void refuse() {
    if (script_reply_)
      webkit_script_message_reply_return_error_message(script_reply_, "message refused");
    else if (user_message_)
      reply_bytes({});
    release_now();
  }

 private:
  static void unref(WebKitScriptMessageReply* reply, JSCContext* context,
                    WebKitUserMessage* message) {
    if (reply)
      webkit_script_message_reply_unref(reply);
    if (context)
      g_object_unref(context);
    if (message)
      g_object_unref(message);
  }

  void release_now() {
    unref(script_reply_, context_, user_message_);
    script_reply_ = nullptr;
    context_ = nullptr;
    user_message_ = nullptr;
  }

  void reply_bytes(std::string_view text) {
    GVariant* value = g_variant_new_fixed_array(variant_type("y"), text.data(), text.size(), 1);
    const std::string name(kInvokeMessage);
    webkit_user_message_send_reply(user_message_, webkit_user_message_new(name.c_str(), value));
  }

  WebKitScriptMessageReply* script_reply_ = nullptr;
  JSCContext* context_ = nullptr;
  WebKitUserMessage* user_message_ = nullptr;
  std::shared_ptr<LoopGate> gate_;
};

namespace {

// A descriptor owned until it is handed on.
struct OwnedFd {
  explicit OwnedFd(int owned) : fd(owned) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0)
      close(fd);
  }
  int release() { return std::exchange(fd, -1); }
  int fd;
};

// The bytes of a shared payload (shared_bytes.h): the file at `index` of
// the message's descriptors, if it is one and holds no more than `limit`.
// Mapped, not read: a large body would hold up the main loop for as long
// as reading it takes, so its pages are read where the bytes are used (a
// request body, on the network thread), and unmapped when the last block
// of them goes.
std::optional<ByteBlock> read_shared(WebKitUserMessage* message, gint32 index, std::size_t limit) {
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds))
    return std::nullopt;
  const int fd = g_unix_fd_list_get(fds, index, nullptr);
  if (fd < 0)
    return std::nullopt;
  std::optional<ByteBlock> out;
  if (const std::int64_t size = shared_bytes_size(fd, limit); size == 0) {
    out.emplace();
  } else if (size > 0) {
    const auto length = static_cast<std::size_t>(size);
    if (const void* address = map_shared_bytes(fd, length)) {
      std::shared_ptr<const void> mapping(
          address, [length](const void* p) { unmap_shared_bytes(p, length); });
      out.emplace(address, length, std::move(mapping));
    }
  }
  close(fd);
  return out;
}

}  // namespace

#if defined(VX_AUTOMATION) && VX_AUTOMATION
namespace {

// The bridge's test echoes, in test builds under a WebDriver client only:
// the bare transport, which the benchmarks measure against and the tests
// look through. Neither reaches the framework.
//   - The handler echo: a handler message {echo: text} is answered with
//     "1" + text at once, before any check (receive()).
//   - The echo command, kEchoCommand: answered {"raw":<bytes carried raw>}
//     after the checks of step 3 of the sequence in bridge_wire.h. Its
//     `bytes` argument takes the way a declared byte argument takes (the
//     script declares every key of every command for it, with the largest
//     limit), so the answer shows which way the bytes went. With
//     {answerBytes: n} it answers n bytes (0x5a) under "bytes" where the
//     answer can carry bytes.
void answer_echo(PendingReply& pending, std::string_view command, std::string_view args,
                 const std::vector<ByteArgument>& byte_args) {
  std::size_t raw = 0;
  for (const auto& arg : byte_args)
    raw += arg.bytes.size();
  const std::string json = "{\"raw\":" + std::to_string(raw);
  CommandArgs echo_args(std::string(command), args);
  const auto wanted = echo_args.custom<std::uint64_t>(
      "answerBytes", [](simdjson::ondemand::value value) -> support::Result<std::uint64_t> {
        std::uint64_t n = 0;
        if (value.get_uint64().get(n) != simdjson::SUCCESS || n > (std::uint64_t{1} << 30))
          return support::err("a number of bytes");
        return n;
      });
  if (wanted.ok() && pending.carries_bytes()) {
    return pending.send_bytes(json + ",\"bytes\":null}", "bytes",
                              std::string(static_cast<std::size_t>(*wanted), '\x5a'));
  }
  pending.send(true, json + "}");
}

}  // namespace
#endif

GtkWindowImpl::GtkWindowImpl(GtkBackend& backend, const WindowConfig& config, BackendHost& host)
    : backend_(backend), host_(host), label_(config.label) {
  WebKitWebContext* context = backend.web_context(host);

  content_ = webkit_user_content_manager_new();
  // Top frame of the app's own pages only: other pages and child frames never
  // get the bridge or its secret.
  const std::string app_pages = std::string(kAppOrigin) + "/*";
  const char* const allow[] = {app_pages.c_str(), nullptr};
  const auto add_script = [&](const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  };
  add_script(bridge_script(backend.secret(), host.byte_arguments(), host.byte_answers(),
                           backend.automation() ? BridgeMode::kTesting : BridgeMode::kProduct));
  for (const std::string& script : host.init_scripts())
    add_script(script);
  const std::string handler(kBridgeHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler.c_str(),
                                                                         nullptr);
  connect(content_, ("script-message-with-reply-received::" + handler).c_str(), &on_message, this);

  WebKitSettings* settings = webkit_settings_new();
  // This build carries no developer tools, whatever a window asks for.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Link previews are a macOS gesture; WebKitGTK has no such feature to turn
  // on or off, so `allow_link_preview` has nothing to act on here.
  view_ = as<WebKitWebView>(g_object_new(webkit_web_view_get_type(), "web-context", context,
                                         "user-content-manager", content_, "settings", settings,
                                         "is-controlled-by-automation",
                                         backend.automation() ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  connect(view_, "decide-policy", &on_decide_policy, this);
  connect(view_, "load-changed", &on_load_changed, this);
  connect(view_, "user-message-received", &on_user_message, this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = as<GtkWindow>(window_);
  gtk_window_set_title(window, config.title.c_str());
  const Image& icon = host.default_window_icon();
  if (GdkPixbuf* pixbuf = pixbuf_from_rgba(icon.rgba, icon.width, icon.height)) {
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }
  gtk_window_set_default_size(window, pixels(config.width), pixels(config.height));
  if (config.min_width || config.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = pixels(config.min_width.value_or(0));
    geometry.min_height = pixels(config.min_height.value_or(0));
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_deletable(window, config.closable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_focus_on_map(window, config.focus);
  gtk_container_add(as<GtkContainer>(window_), as<GtkWidget>(view_));
  gtk_widget_show(as<GtkWidget>(view_));

  connect(window_, "delete-event", &on_delete, this);
  connect(window_, "destroy", &on_destroy, this);
  connect(window_, "window-state-event", &on_window_state, this);
  connect(window_, "notify::is-active", &on_active_changed, this);
  if (config.zoom_hotkeys_enabled)
    connect(window_, "key-press-event", &on_zoom_key, this);

  if (config.maximized)
    gtk_window_maximize(window);
  if (config.fullscreen)
    gtk_window_fullscreen(window);
  webkit_web_view_load_uri(view_, page_uri(config.url).c_str());
  if (config.visible) {
    gtk_widget_show(window_);
    if (config.focus)
      gtk_window_present(window);
  }
}

GtkWindowImpl::~GtkWindowImpl() {
  backend_.forget_window(this);
  const auto disconnect = [this](void* instance) {
    g_signal_handlers_disconnect_matched(instance, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                         this);
  };
  disconnect(content_);
  if (window_) {
    disconnect(window_);
    disconnect(view_);
    gtk_widget_destroy(window_);
  }
  g_object_unref(content_);
}

support::Result<void> GtkWindowImpl::alive() const {
  if (!window_)
    return support::err("the window " + label_ + " was destroyed");
  return support::ok();
}

support::Result<void> GtkWindowImpl::show() {
  if (auto ok = alive(); !ok.ok())
    return ok;
  gtk_widget_show(window_);
  return support::ok();
}

support::Result<void> GtkWindowImpl::hide() {
  if (auto ok = alive(); !ok.ok())
    return ok;
  gtk_widget_hide(window_);
  return support::ok();
}

support::Result<void> GtkWindowImpl::unminimize() {
  if (auto ok = alive(); !ok.ok())
    return ok;
  // Deiconifying a window that is not minimised still maps and raises it on
  // X11, a round trip through the window manager for nothing.
  if (minimized_)
    gtk_window_deiconify(as<GtkWindow>(window_));
  return support::ok();
}

support::Result<void> GtkWindowImpl::focus() {
  if (auto ok = alive(); !ok.ok())
    return ok;
  // Presenting would also show and deiconify; focus must not. A window that
  // already has the focus is left alone: presenting it again is a round trip
  // through the window manager that changes nothing.
  if (is_visible() && !is_minimized() && !is_focused()) {
    gtk_window_present(as<GtkWindow>(window_));
  }
  return support::ok();
}

bool GtkWindowImpl::is_visible() const {
  return window_ && gtk_widget_get_visible(window_);
}
bool GtkWindowImpl::is_minimized() const {
  return window_ && minimized_;
}
bool GtkWindowImpl::is_focused() const {
  return window_ && gtk_window_is_active(as<GtkWindow>(window_));
}

support::Result<void> GtkWindowImpl::eval(const std::string& script) {
  if (auto ok = alive(); !ok.ok())
    return ok;
  // The host's scripts are meant for its own content, never for another page
  // that the web view might show.
  const char* uri = webkit_web_view_get_uri(view_);
  if (!uri || !is_app_uri(uri))
    return support::err("the web view is not showing the app");
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return support::ok();
}

support::Result<void> GtkWindowImpl::deliver_event(const std::string& event,
                                                   const std::string& payload_json) {
  return eval(event_delivery_script(event, payload_json));
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<GtkWindowImpl*>(self);
  WindowEvent event(WindowEvent::Kind::kCloseRequested);
  window->host_.on_window_event(window->label_, event);
  return event.close_prevented() ? TRUE : FALSE;
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<GtkWindowImpl*>(self);
  window->window_ = nullptr;
  window->view_ = nullptr;
  WindowEvent event(WindowEvent::Kind::kDestroyed);
  window->host_.on_window_event(window->label_, event);
}

gboolean GtkWindowImpl::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<GtkWindowImpl*>(self)->minimized_ =
      (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

void GtkWindowImpl::on_active_changed(GObject*, GParamSpec*, gpointer self) {
  auto* window = static_cast<GtkWindowImpl*>(self);
  WindowEvent event(WindowEvent::Kind::kFocusChanged, window->is_focused());
  window->host_.on_window_event(window->label_, event);
}

gboolean GtkWindowImpl::on_zoom_key(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* window = static_cast<GtkWindowImpl*>(self);
  if ((event->state & GDK_CONTROL_MASK) == 0 || !window->view_)
    return FALSE;
  const double zoom = webkit_web_view_get_zoom_level(window->view_);
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      webkit_web_view_set_zoom_level(window->view_, zoom * 1.1);
      return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      webkit_web_view_set_zoom_level(window->view_, zoom / 1.1);
      return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      webkit_web_view_set_zoom_level(window->view_, 1.0);
      return TRUE;
    default:
      return FALSE;
  }
}

bool GtkWindowImpl::offer_link_to_opener(std::string_view) {
  // The URL-opener facility claims link clicks here once it is wired to the
  // backend; until then such a navigation is only refused.
  return false;
}

gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer self) {
  auto* window = static_cast<GtkWindowImpl*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      as<WebKitNavigationPolicyDecision>(decision));
  const char* uri_text = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view uri = uri_text ? uri_text : "";
  const bool link =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  // New windows never open in the app; the app's own content and empty
  // documents load; every other address is refused, so the app's window
  // never shows someone else's page.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_app_uri(uri) || is_empty_document(uri))) {
    return FALSE;
  }
  if (link)
    (void)window->offer_link_to_opener(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkWindowImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<GtkWindowImpl*>(self);
  // From the commit on, the view shows the new document; the old page and
  // whatever it had open are gone.
  if (event == WEBKIT_LOAD_COMMITTED)
    window->host_.on_page_replaced(window->label_);
#if defined(VX_AUTOMATION) && VX_AUTOMATION
  // Test builds: the start-up benchmark learns here when the page is loaded.
  if (event == WEBKIT_LOAD_FINISHED && std::getenv("VX_REPORT_PAGE_LOADED")) {
    std::fputs("page loaded\n", stderr);
    std::fflush(stderr);
  }
#endif
}

gboolean GtkWindowImpl::on_message(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<GtkWindowImpl*>(self)->receive(value, reply);
  return TRUE;
}

void GtkWindowImpl::receive(JSCValue* value, WebKitScriptMessageReply* reply) {
  const bool object = jsc_value_is_object(value);
#if defined(VX_AUTOMATION) && VX_AUTOMATION
  // The handler echo (see answer_echo).
  if (backend_.automation() && object) {
    if (auto echo = string_property(value, "echo")) {
      PendingReply(reply, jsc_value_get_context(value), backend_.gate()).send(true, *echo);
      return;
    }
  }
#endif
  auto pending =
      std::make_shared<PendingReply>(reply, jsc_value_get_context(value), backend_.gate());
  const auto secret = object ? string_property(value, "s") : std::nullopt;
  const auto command = object ? string_property(value, "c") : std::nullopt;
  const auto args = object ? string_property(value, "a") : std::nullopt;
  if (!secret || !command || !args)
    return pending->refuse();
  deliver(pending, *secret, *command, *args, {}, nullptr);
}

gboolean GtkWindowImpl::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
  const char* name = webkit_user_message_get_name(message);
  if (!name || std::string_view(name) != kInvokeMessage)
    return FALSE;
  auto pending =
      std::make_shared<PendingReply>(message, static_cast<GtkWindowImpl*>(self)->backend_.gate());
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!parameters || !g_variant_is_of_type(parameters, variant_type(kInvokeParameters.data()))) {
    pending->refuse();
    return TRUE;
  }
  // The parts are only looked at here: deliver() checks the message before
  // any byte is copied or any shared payload read. The views below point into
  // `parameters`, which the message keeps until the handler returns.
  GVariant* secret = g_variant_get_child_value(parameters, 0);
  GVariant* command = g_variant_get_child_value(parameters, 1);
  GVariant* args = g_variant_get_child_value(parameters, 2);
  GVariant* pairs = g_variant_get_child_value(parameters, 3);
  GVariant* shared = g_variant_get_child_value(parameters, 4);
  std::vector<GVariant*> held;
  std::vector<IncomingBytes> incoming;
  const gsize count = g_variant_n_children(pairs);
  const gsize shared_count = g_variant_n_children(shared);
  held.reserve(2 * count + shared_count);
  incoming.reserve(count + shared_count);
  for (gsize i = 0; i < count; ++i) {
    GVariant* pair = g_variant_get_child_value(pairs, i);
    GVariant* key = g_variant_get_child_value(pair, 0);
    GVariant* bytes = g_variant_get_child_value(pair, 1);
    incoming.push_back({variant_bytes(key), variant_bytes(bytes), std::nullopt});
    held.push_back(key);
    held.push_back(bytes);
    g_variant_unref(pair);
  }
  for (gsize i = 0; i < shared_count; ++i) {
    GVariant* key = nullptr;
    gint32 index = -1;
    g_variant_get_child(shared, i, "(@ayh)", &key, &index);
    incoming.push_back({variant_bytes(key), {}, index});
    held.push_back(key);
  }
  const SharedBytesReader read = [message](std::int32_t index, std::size_t limit) {
    return read_shared(message, index, limit);
  };
  static_cast<GtkWindowImpl*>(self)->deliver(pending, variant_bytes(secret), variant_bytes(command),
                                             variant_bytes(args), incoming, read);
  for (GVariant* part : held)
    g_variant_unref(part);
  g_variant_unref(shared);
  g_variant_unref(pairs);
  g_variant_unref(args);
  g_variant_unref(command);
  g_variant_unref(secret);
  return TRUE;
}

void GtkWindowImpl::deliver(const std::shared_ptr<PendingReply>& pending, std::string_view secret,
                            std::string_view command_literal, std::string_view args,
                            const std::vector<IncomingBytes>& incoming,
                            const SharedBytesReader& read_payload) {
  // The checks of step 3 of the sequence in bridge_wire.h, in its order.
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!uri || !is_app_uri(uri) || !support::equal_in_constant_time(secret, backend_.secret()))
    return pending->refuse();
  PageCommandName name = read_command_name(command_literal);
  if (name.kind == PageCommandName::Kind::kMalformed)
    return pending->refuse();
  if (name.kind == PageCommandName::Kind::kNoText)
    return pending->send(false, name.refusal);
#if defined(VX_AUTOMATION) && VX_AUTOMATION
  const bool echo = backend_.automation() && name.text == kEchoCommand;
#else
  constexpr bool echo = false;  // the test echo is in test builds only
#endif
  // Raw bytes come only under the command's declared byte arguments, once
  // each, each within its own limit; only then is a shared payload read.
  auto taken = take_byte_arguments(host_.byte_arguments(), name.text, echo, incoming, read_payload);
  if (!taken)
    return pending->refuse();
#if defined(VX_AUTOMATION) && VX_AUTOMATION
  if (echo)
    return answer_echo(*pending, name.text, args, *taken);
#endif

  InvokeMessage message;
  message.command = std::move(name.text);
  message.args = std::string(args);
  message.byte_args = std::move(*taken);
  message.window_label = label_;
  message.webview_label = label_;
  message.origin = Origin::kLocal;
  Responder::Sink sink = [gate = backend_.gate(), pending](bool ok, std::string json) {
    if (gate->is_main_thread())
      return pending->send(ok, json);
    (void)gate->post([pending, ok, json = std::move(json)] { pending->send(ok, json); });
  };
  if (pending->carries_bytes()) {
    message.responder = Responder(
        std::move(sink),
        [gate = backend_.gate(), pending](std::string json, std::string key, ByteBlock bytes) {
          if (gate->is_main_thread())
            return pending->send_bytes(json, key, std::move(bytes));
          // A large answer goes into a shared payload here, off the main
          // loop (one that already is in one, a response chunk, is passed
          // on as it is), and its memory goes at once; the main loop only
          // passes the file on.
          std::shared_ptr<OwnedFd> shared;
          if (const int fd = shared_copy(bytes); fd >= 0) {
            shared = std::make_shared<OwnedFd>(fd);
            bytes = ByteBlock();
          }
          (void)gate->post([pending, json = std::move(json), key = std::move(key),
                            bytes = std::move(bytes), shared]() mutable {
            if (shared)
              pending->send_shared(json, key, shared->release());
            else
              pending->send_bytes(json, key, std::move(bytes));
          });
        });
  } else {
    message.responder = Responder(std::move(sink));
  }
  host_.on_invoke(std::move(message));
}

}  // namespace vendelorbix::framework::gtk
