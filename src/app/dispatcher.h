#pragma once

#include <vector>

#include "framework/app.h"
#include "framework/invoke.h"

namespace vendelorbix::app {

/// The command handler for the app's own 14 commands. Answers whether it
/// handled the message: synchronous commands are answered before it returns,
/// asynchronous ones later by the task it started. Main thread.
bool dispatch_ipc_command(framework::App& app, framework::InvokeMessage& message);

/// The arguments of those commands that are byte arrays, for the bridge to
/// carry as raw bytes.
std::vector<framework::ByteArgumentSpec> byte_arguments();

}  // namespace vendelorbix::app
