#pragma once

#include <functional>
#include <string>

#include "framework/app.h"
#include "framework/runtime.h"
#include "framework/save_dialog.h"
#include "support/result.h"

namespace vendelorbix::shell {

/// How a save dialog of an export ended, as its command sees it.
enum class DialogEnd {
  kChosen,        // the person confirmed a path
  kDismissed,     // the person cancelled
  kNoAnswer,      // the dialog step ended without sending (it could not start)
  kWaiterFailed,  // the thread that waits for the dialog could not be started
};

struct DialogAnswer {
  DialogEnd end = DialogEnd::kNoAnswer;
  std::string path;  // only for kChosen
};

/// Asks for a save path without blocking the event loop: the dialog is built
/// on the main thread, one new thread waits for it and sends the answer
/// through a single-use channel, and a blocking-pool task receives it. Fails
/// (with the runtime's text) only when the main thread cannot take the
/// request or the receiving task ends abnormally. Runs on a runtime task.
framework::Task<support::Result<DialogAnswer>> ask_save_path(framework::App app,
                                                             framework::Window window,
                                                             framework::SaveDialogOptions options);

/// Starts the thread that waits for a dialog; throws std::system_error when
/// the system cannot start one.
using WaiterStarter = void (*)(std::function<void()> wait);

/// Replaces how waiter threads start for its lifetime. Tests only.
class ScopedWaiterStarter {
 public:
  explicit ScopedWaiterStarter(WaiterStarter starter);
  ~ScopedWaiterStarter();
  ScopedWaiterStarter(const ScopedWaiterStarter&) = delete;
  ScopedWaiterStarter& operator=(const ScopedWaiterStarter&) = delete;

 private:
  WaiterStarter saved_;
};

}  // namespace vendelorbix::shell
