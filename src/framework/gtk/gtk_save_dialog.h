#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace vendelorbix::framework::gtk {

/// The answer of one save dialog, shared by the dialog's response handler
/// (main thread) and the thread that waits for it.
struct PendingDialogState {
  std::mutex mutex;
  std::condition_variable answered_cv;
  bool answered = false;
  std::optional<std::string> path;

  /// Records the answer once; later ones are ignored. Any thread.
  void answer(std::optional<std::string> chosen);
  std::optional<std::string> wait();
};

}  // namespace vendelorbix::framework::gtk
