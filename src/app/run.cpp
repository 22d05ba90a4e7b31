#include "app/run.h"

#include <cstdio>
#include <cstdlib>

#include "account_export/account_export_operations.h"
#include "app/app_context.h"
#include "app/dispatcher.h"
#include "desktop_oauth/desktop_oauth.h"
#include "desktop_secrets/desktop_secrets.h"
#include "desktop_secrets/native_store.h"
#include "framework/facilities.h"
#include "shell/app_assets.h"
#include "shell/app_config.h"
#include "shell/presentation.h"
#include "shell/qa_switches.h"
#include "shell/quick_capture_tray.h"
#include "shell/session_writer_lock.h"
#include "support/uuid.h"

namespace vendelorbix::app {

namespace {

// However the app ends, an archive still being streamed is emptied first, as
// a cancel would: a truncated archive would look like a finished export.
void end_account_export(framework::App& app) {
  if (const auto ops = app.state<account_export::AccountExportOperations>())
    ops->end_for_exit();
}

}  // namespace

framework::Builder assemble_builder(const shell::LaunchArgs& args) {
  framework::Builder builder;
  if (shell::qa_simulate_offline(args))
    builder.plugin(shell::qa_simulate_offline_plugin());
  if (shell::qa_sentry_test_error(args))
    builder.plugin(shell::qa_sentry_test_error_plugin());
  builder.plugin(framework::global_shortcut_plugin());
  builder.plugin(framework::http_plugin());
  builder.plugin(framework::opener_plugin());
  builder.manage(
      std::make_shared<account_export::AccountExportOperations>(support::Uuid::random_v4()));
  builder.manage(std::make_shared<desktop_oauth::DesktopOAuth>());
  builder.setup(setup_shell);
  builder.on_window_event(shell::handle_window_event);
  builder.invoke_handler(dispatch_ipc_command);
  builder.on_exit(end_account_export);
  for (auto& spec : byte_arguments())
    builder.byte_argument(std::move(spec.command), std::move(spec.key), spec.max_length);
  return builder;
}

support::Result<void> setup_shell(framework::App& app) {
  if (app.config().identifier != shell::kIdentifier)
    return support::err("desktop_profile_identity_mismatch");
  std::optional<support::UniqueFd> writer = shell::acquire_session_writer_lock(app);
  // Registration can only fail if the type is already managed, which start-up
  // rules out; its answer carries nothing to act on.
  (void)app.manage(std::make_shared<desktop_secrets::DesktopSecrets>(
      support::Uuid::random_v4().hyphenated(), std::make_shared<desktop_secrets::NativeStore>(),
      std::move(writer)));
  return shell::configure_quick_capture_tray(app);
}

int run(std::unique_ptr<framework::Backend> backend) {
  framework::Builder builder = assemble_builder(shell::launch_args());
  builder.backend(backend ? std::move(backend) : framework::make_default_backend());
  // The table is a constant of the program; the shared pointer does not own it.
  std::shared_ptr<const framework::AssetProvider> assets(&shell::app_assets(),
                                                         [](const framework::AssetProvider*) {});
  framework::Context context = build_app_context_on_thread(std::move(assets));
  auto built = builder.build(std::move(context));
  if (!built.ok()) {
    std::fprintf(stderr, "error while building Vendelorbix desktop: %s\n",
                 built.error_text().c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return built->run(shell::handle_run_event);
}

}  // namespace vendelorbix::app
