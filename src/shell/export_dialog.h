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

/// The two platform steps of a dialog that can fail without anybody's
/// doing, made replaceable so that tests reach those failures.
struct DialogSeams {
  /// Queues work for the main thread; false when the loop refuses it.
  bool (*queue_on_main)(const framework::App& app, std::function<void()> step);
  /// Starts the thread that waits for a dialog; throws std::system_error
  /// when the system cannot start one.
  void (*start_waiter)(std::function<void()> wait);
};

/// The platform's own steps.
DialogSeams platform_dialog_seams();

/// Replaces the dialog seams for its lifetime. Tests only.
class ScopedDialogSeams {
 public:
  explicit ScopedDialogSeams(const DialogSeams& seams);
  ~ScopedDialogSeams();
  ScopedDialogSeams(const ScopedDialogSeams&) = delete;
  ScopedDialogSeams& operator=(const ScopedDialogSeams&) = delete;

 private:
  DialogSeams saved_;
};

}  // namespace vendelorbix::shell
