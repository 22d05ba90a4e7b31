#pragma once

#include <memory>

#include "framework/app.h"
#include "framework/backend.h"
#include "shell/launch_args.h"

namespace vendelorbix::app {

/// Steps 1-9 of start-up: the builder with the QA plugins the arguments ask
/// for, the facilities, the state objects and the hooks, in that order, and
/// the exit hook that empties an unfinished account-export archive.
framework::Builder assemble_builder(const shell::LaunchArgs& args);

/// The set-up hook, run once on the main thread when the loop starts: the
/// identity check, the writer lock, the session-secret store and the tray.
support::Result<void> setup_shell(framework::App& app);

/// Starts the application and runs its event loop; answers the exit code.
/// `backend` replaces the linked window system (tests); null uses the
/// default.
int run(std::unique_ptr<framework::Backend> backend = nullptr);

}  // namespace vendelorbix::app
