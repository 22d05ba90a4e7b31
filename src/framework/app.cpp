/*
 * Runs the application around a window-system backend. Builder gathers hooks, plugins and state,
 * and build() turns them into one shared AppCore, with the core facilities first, and runs each
 * plugin's setup. BuiltApp::run hands AppCore::start to the backend's loop, which creates the
 * configured windows, calls the setup hook and announces readiness; after the loop, run sends the
 * exit event, runs the exit hooks and stops the runtime. App and Window are handles that share
 * AppCore: its mutex guards the window map and the managed state, and calls that touch native
 * windows run at once on the main thread or are posted to it.
 */
#include "framework/app.h"

#include <cstdio>
#include <cstdlib>

#include "framework/app_core.h"
#include "framework/callback_guard.h"
#include "framework/core_facilities.h"

namespace vendelorbix::framework {

namespace {
// The run-event callback is the host's: a throw from it ends that callback,
// never the loop or the exit under way.
void deliver_run_event(const AppCore& core, App& app, const RunEvent& event) {
  // on_run_event is set by BuiltApp::run before the loop starts; while none is set, run events are
  // dropped.
  if (core.on_run_event)
    guard_callback("run event", [&] { core.on_run_event(app, event); });
}
}  // namespace

// Flushes first because _Exit runs no atexit handlers or destructors and does not promise to flush
// streams. The process ends with status 101.
void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// ---- AppCore ---------------------------------------------------------------

AppCore::AppCore(Context ctx, std::unique_ptr<Backend> be)
    : context(std::move(ctx)), backend(std::move(be)) {}

// Stops the runtime when the last owner of the core lets go; run() also stops it, on the main
// thread, before returning.
AppCore::~AppCore() {
  runtime.shutdown();
}

// Runs inside the backend's loop. Windows are created first so the setup hook can find them by
// label. A window failure or a setup error ends the process through fatal instead of returning.
// Each window is added under the mutex as soon as it exists, and kReady goes out last.
void AppCore::start() {
  App app = handle();
  for (const auto& config : context.config.windows) {
    if (!config.create)
      continue;
    auto native = backend->create_window(config, *this);
    if (!native.ok())
      fatal("failed to create window " + config.label + ": " + native.error_text());
    auto core = std::make_shared<WindowCore>();
    core->label = config.label;
    core->native = std::move(*native);
    // Cached so is_focused can answer from other threads without touching the native window.
    core->focused = core->native->is_focused();
    std::lock_guard lock(mutex);
    windows[config.label] = std::move(core);
  }
  if (setup) {
    if (auto result = setup(app); !result.ok()) {
      fatal("error encountered during the setup hook: " + result.error_text());
    }
  }
  deliver_run_event(*this, app, RunEvent{RunEvent::Kind::kReady, false, std::nullopt});
}

// The responder is copied before the message is moved into route_invoke, so the catch can still
// answer.
void AppCore::on_invoke(InvokeMessage message) {
  // Exceptions never cross the bridge. A command that ends abnormally here,
  // on the main thread, is answered as one that ends so on a worker; the
  // state it held the lock of carries its poisoned mark, and the loop goes on.
  const Responder responder = message.responder;
  try {
    route_invoke(std::move(message));
  } catch (...) {
    responder.reject_text(kCommandEndedWithoutAnswer);
  }
}

// Routes a page command. "plugin:<name>|<command>" goes to the named plugin together with the
// grants the authority resolved; anything else goes to the app's handler. Each refusal is answered
// through the responder.
void AppCore::route_invoke(InvokeMessage message) {
  App app = handle();
  const auto refuse = [&](const std::string& text) { message.responder.reject_text(text); };
  const std::shared_ptr<const CommandAuthority>& authority = context.authority;
  const auto gate = [&]() -> std::optional<std::vector<CommandGrant>> {
    // Without an authority nothing from the page is trusted.
    if (!authority)
      return std::nullopt;
    return authority->resolve(message.command, message.window_label, message.webview_label,
                              message.origin, message.url);
  };

  constexpr std::string_view kPluginPrefix = "plugin:";
  if (message.command.starts_with(kPluginPrefix)) {
    auto grants = gate();
    if (!grants)
      return refuse(not_allowed_text(message.command));
    const std::string_view rest = std::string_view(message.command).substr(kPluginPrefix.size());
    // Example: "plugin:event|listen" gives the name "event". Without a '|' the whole rest becomes
    // the name, but the match below requires a bar, so such a command is answered as not found.
    const auto bar = rest.find('|');
    const std::string_view name = rest.substr(0, bar);
    for (const auto& plugin : plugins) {
      if (plugin.name == name && plugin.on_command && bar != std::string_view::npos) {
        plugin.on_command(app, std::move(message), *grants);
        return;
      }
    }
    return refuse(not_found_text(message.command));
  }

  // The app's own commands are gated too once it declares its own manifest.
  if (!authority || authority->has_app_manifest) {
    if (!gate())
      return refuse(not_allowed_text(message.command));
  }
  // A handler that returns false did not know the command, and the command is answered as not
  // found.
  if (!handler || !handler(app, message))
    refuse(not_found_text(message.command));
}

// The window's core is copied out under the mutex, and the mutex is released before any hook runs,
// because hooks may call App::windows or get_window, which take the same non-recursive mutex. An
// unknown label is ignored.
void AppCore::on_window_event(const std::string& label, WindowEvent& event) {
  std::shared_ptr<WindowCore> core;
  {
    std::lock_guard lock(mutex);
    const auto it = windows.find(label);
    if (it == windows.end())
      return;
    core = it->second;
  }
  // The cached flag is what is_focused reports off the main thread. It is updated before the hooks
  // run, so they see the new focus.
  if (event.kind() == WindowEvent::Kind::kFocusChanged) {
    core->focused = event.focused();
    // The page follows its window's focus through these events.
    (void)core->native->deliver_event(event.focused() ? kFocusEvent : kBlurEvent, "null");
  }
  const Window window(shared_from_this(), core);
  // Each hook on its own, so one that throws does not keep the event from
  // the others.
  for (const auto& hook : window_hooks)
    guard_callback("window event", [&] { hook(window, event); });
}

void AppCore::on_page_replaced(const std::string& label) {
  App app = handle();
  for (const auto& plugin : plugins) {
    if (plugin.on_page_replaced)
      guard_callback("page replaced", [&] { plugin.on_page_replaced(app, label); });
  }
}

std::optional<AssetResponse> AppCore::serve(std::string_view path) {
  if (!context.assets)
    return std::nullopt;
  return serve_asset(*context.assets, context.config.security.csp, path);
}

// ---- Window -----------------------------------------------------------------

Window::Window(std::shared_ptr<AppCore> app, std::shared_ptr<WindowCore> core)
    : app_(std::move(app)), core_(std::move(core)) {}

const std::string& Window::label() const {
  return core_->label;
}

// On the main thread the step runs now and its result is returned. Elsewhere the step is queued,
// ok then only means the post was accepted, and the step's own result is discarded.
support::Result<void> Window::on_main(std::function<support::Result<void>()> step) const {
  if (app_->backend->is_main_thread())
    return step();
  if (!app_->backend->post([step = std::move(step)] { (void)step(); })) {
    return support::err("event loop unavailable");
  }
  return support::ok();
}

support::Result<void> Window::app_show() const {
  return on_main([app = app_] { return app->backend->show_app(); });
}
support::Result<void> Window::show() const {
  return on_main([core = core_] { return core->native->show(); });
}
support::Result<void> Window::hide() const {
  return on_main([core = core_] { return core->native->hide(); });
}
support::Result<void> Window::unminimize() const {
  return on_main([core = core_] { return core->native->unminimize(); });
}
support::Result<void> Window::set_focus() const {
  return on_main([core = core_] { return core->native->focus(); });
}
support::Result<void> Window::eval(std::string script) const {
  return on_main([core = core_, script = std::move(script)] { return core->native->eval(script); });
}

// Off the main thread this returns the flag kept by focus events, which reflects the last such
// event delivered.
bool Window::is_focused() const {
  if (app_->backend->is_main_thread())
    return core_->native->is_focused();
  return core_->focused.load();
}
// These two have no cached copy, so off the main thread they answer false whatever the window's
// state.
bool Window::is_visible() const {
  return app_->backend->is_main_thread() && core_->native->is_visible();
}
bool Window::is_minimized() const {
  return app_->backend->is_main_thread() && core_->native->is_minimized();
}
void* Window::native_parent() const {
  return core_->native->native_parent();
}

// ---- App --------------------------------------------------------------------

const AppConfig& App::config() const {
  return core_->context.config;
}
const PackageInfo& App::package_info() const {
  return core_->context.package_info;
}
const Context& App::context() const {
  return core_->context;
}

std::optional<Window> App::get_window(std::string_view label) const {
  std::lock_guard lock(core_->mutex);
  const auto it = core_->windows.find(label);
  if (it == core_->windows.end())
    return std::nullopt;
  return Window(core_, it->second);
}

std::vector<Window> App::windows() const {
  std::lock_guard lock(core_->mutex);
  std::vector<Window> out;
  for (const auto& [label, core] : core_->windows)
    out.emplace_back(core_, core);
  return out;
}

// The closure holds its own copies of the core, the event and the payload, so a posted delivery
// outlives this call. The window list is taken when the delivery runs, and each window's delivery
// result is ignored.
support::Result<void> App::emit(const std::string& event, const std::string& payload_json) const {
  const auto deliver = [core = core_, event, payload_json] {
    for (const Window& window : App(core).windows()) {
      (void)window.core()->native->deliver_event(event, payload_json);
    }
  };
  if (core_->backend->is_main_thread()) {
    deliver();
    return support::ok();
  }
  if (!core_->backend->post(deliver))
    return support::err("event loop unavailable");
  return support::ok();
}

// True when the task was queued; a throw from the task is contained by guard_callback.
bool App::run_on_main_thread(std::function<void()> task) const {
  return core_->backend->post(
      [task = std::move(task)] { guard_callback("main-thread task", task); });
}

bool App::is_main_thread() const {
  return core_->backend->is_main_thread();
}

// The host sees kExitRequested before the backend is told to quit. Off the main thread both are
// posted, and whether the post was accepted is not reported.
void App::exit(int code) const {
  const auto quit = [core = core_, code] {
    App app(core);
    deliver_run_event(*core, app, RunEvent{RunEvent::Kind::kExitRequested, false, code});
    core->backend->quit(code);
  };
  if (core_->backend->is_main_thread()) {
    quit();
  } else {
    core_->backend->post(quit);
  }
}

support::Result<void> App::show() const {
  if (core_->backend->is_main_thread())
    return core_->backend->show_app();
  if (!core_->backend->post([core = core_] { (void)core->backend->show_app(); })) {
    return support::err("event loop unavailable");
  }
  return support::ok();
}

namespace {
// Example: base "/data" and identifier "com.app" give "/data/com.app", and base "/data/" gives the
// same. An empty base gives "com.app", and a failed base is passed through unchanged.
support::Result<std::string> join_identifier(support::Result<std::string> base,
                                             const std::string& identifier) {
  if (!base.ok())
    return base;
  if (identifier.empty())
    return support::err("the app identifier is empty");
  std::string out = std::move(*base);
  if (!out.empty() && out.back() != '/')
    out.push_back('/');
  return out + identifier;
}
}  // namespace

support::Result<std::string> App::app_local_data_dir() const {
  return join_identifier(core_->backend->data_base_dir(), config().identifier);
}

support::Result<std::string> App::app_cache_dir() const {
  return join_identifier(core_->backend->cache_base_dir(), config().identifier);
}

// An empty title falls back to the product name. The icon handler is wrapped so a throw stays
// within that one event; the menu handler is bound below through the core.
support::Result<void> App::create_tray(TraySpec spec) const {
  if (spec.title.empty())
    spec.title = config().product_name;
  auto on_menu = spec.on_menu_event;
  if (spec.on_icon_event) {
    spec.on_icon_event = [on_icon = std::move(spec.on_icon_event)](const TrayIconEvent& event) {
      guard_callback("tray icon event", [&] { on_icon(event); });
    };
  }
  // The backend keeps the handler for the whole run; a weak reference keeps
  // the application from owning itself through it.
  return core_->backend->create_tray(
      std::move(spec), [weak = std::weak_ptr<AppCore>(core_), on_menu](const std::string& id) {
        // Once the core is gone, menu clicks are dropped.
        auto core = weak.lock();
        if (!core || !on_menu)
          return;
        App app(core);
        guard_callback("tray menu item", [&] { on_menu(app, id); });
      });
}

support::Result<std::unique_ptr<PendingSaveDialog>> App::start_save_dialog(
    const SaveDialogOptions& options, const std::optional<Window>& parent) const {
  BackendWindow* native = parent ? parent->core()->native.get() : nullptr;
  return core_->backend->start_save_dialog(options, native);
}

Runtime& App::runtime() const {
  return core_->runtime;
}

// emplace never replaces: this returns false when a value of this type is already managed, and the
// first value stays.
bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->mutex);
  return core_->state.emplace(type, std::move(value)).second;
}

// nullptr when no value of this type is managed.
std::shared_ptr<void> App::state_erased(std::type_index type) const {
  std::lock_guard lock(core_->mutex);
  const auto it = core_->state.find(type);
  return it == core_->state.end() ? nullptr : it->second;
}

// ---- Builder / BuiltApp -------------------------------------------------------

Builder::Builder() = default;

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
  window_hooks_.push_back(std::move(hook));
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}
Builder& Builder::on_exit(ExitHook hook) {
  exit_hooks_.push_back(std::move(hook));
  return *this;
}
Builder& Builder::byte_argument(std::string command, std::string key, std::size_t max_length) {
  byte_args_.push_back({std::move(command), std::move(key), max_length});
  return *this;
}
Builder& Builder::backend(std::unique_ptr<Backend> backend) {
  backend_ = std::move(backend);
  return *this;
}

// Moves everything out of the builder, so a second build finds no backend and fails. Managed
// values are installed before any plugin setup runs, so setups can read them.
support::Result<BuiltApp> Builder::build(Context context) {
  auto backend = std::move(backend_);
  if (!backend)
    return support::err("no window-system backend was given");
  auto core = std::make_shared<AppCore>(std::move(context), std::move(backend));
  core->setup = std::move(setup_);
  core->window_hooks = std::move(window_hooks_);
  core->handler = std::move(handler_);
  core->exit_hooks = std::move(exit_hooks_);
  core->byte_args = std::move(byte_args_);
  for (auto& [type, value] : managed_)
    core->state.emplace(type, std::move(value));
  // Only the added plugins' init scripts are collected; the core facilities join the plugin list
  // after this loop.
  for (const auto& p : plugins_) {
    if (!p.init_script.empty())
      core->scripts.push_back(p.init_script);
  }
  // The core facilities come with every app; the added plugins follow.
  core->plugins = {event_plugin(), window_plugin()};
  // Core facilities come before the added plugins, so route_invoke matches a core facility first
  // when an added plugin shares its name.
  core->plugins.insert(core->plugins.end(), plugins_.begin(), plugins_.end());
  for (const auto& p : core->plugins) {
    // Example: a plugin named "files" that declares byte argument command "save" registers
    // "plugin:files|save", the same text route_invoke receives from the page.
    for (const auto& spec : p.byte_arguments) {
      core->byte_args.push_back(
          {"plugin:" + p.name + "|" + spec.command, spec.key, spec.max_length, spec.too_long});
    }
    for (const auto& command : p.byte_answers)
      core->byte_answer_commands.push_back("plugin:" + p.name + "|" + command);
  }
  App app(core);
  // Setups run in plugin order, core facilities first. The first failure ends the build with that
  // plugin's name, and later plugins are not set up.
  for (const auto& p : core->plugins) {
    if (p.setup) {
      if (auto result = p.setup(app); !result.ok()) {
        return support::err("plugin " + p.name + " failed to initialise: " + result.error_text());
      }
    }
  }
  return BuiltApp(app);
}

// The run-event callback is installed before the loop so it receives start's kReady. The backend's
// run returns the exit code, which is passed on in kExit and returned.
int BuiltApp::run(RunEventCallback on_run_event) {
  std::shared_ptr<AppCore> core = app_.core();
  core->on_run_event = std::move(on_run_event);
  const int code = core->backend->run([core] { core->start(); });
  deliver_run_event(*core, app_, RunEvent{RunEvent::Kind::kExit, false, code});
  // While the runtime still runs: what a hook waits for may be a command that
  // has yet to finish on it.
  for (const ExitHook& hook : core->exit_hooks)
    guard_callback("exit hook", [&] { hook(app_); });
  // Stop the pools here, on the main thread: the last App handle may
  // otherwise be dropped on a pool thread, which cannot join its own pool.
  core->runtime.shutdown();
  return code;
}

}  // namespace vendelorbix::framework
