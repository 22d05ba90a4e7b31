#pragma once

#include <functional>
#include <memory>

#include "framework/assets.h"
#include "framework/context.h"

namespace vendelorbix::app {

/// The application context: configuration, package information, default
/// window icon, the asset table and the command authority.
framework::Context build_app_context(std::shared_ptr<const framework::AssetProvider> assets);

/// Builds the context on a dedicated thread with an 8 MiB stack and waits for
/// it. A failure inside the thread ends the process with status 101 after
/// saying so on standard error; a thread that cannot start is fatal too.
framework::Context build_app_context_on_thread(
    std::shared_ptr<const framework::AssetProvider> assets);

/// Runs `build` on the dedicated context thread (8 MiB stack) and waits.
framework::Context build_on_context_thread(std::function<framework::Context()> build);

}  // namespace vendelorbix::app
