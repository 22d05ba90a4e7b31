#include "shell/capture_export.h"

namespace vendelorbix::shell {

// Saving is not available yet: refuse the way a dialog failure does.
framework::Task<CommandResult> save_capture_export(framework::App, framework::Window, std::string,
                                                   std::string) {
  co_return support::err("export_dialog_unavailable");
}

}  // namespace vendelorbix::shell
