#pragma once

#include <string>

#include "framework/app.h"
#include "framework/runtime.h"
#include "shell/command_result.h"

namespace vendelorbix::shell {

/// Asks where to save the text and writes it there; answers SaveExportOutcome.
framework::Task<CommandResult> save_capture_export(framework::App app, framework::Window window,
                                                   std::string file_name, std::string contents);

}  // namespace vendelorbix::shell
