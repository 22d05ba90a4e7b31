#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vendelorbix::framework {

/// A native save-file dialog's settings.
struct SaveDialogOptions {
  std::string title;
  std::string suggested_name;
  std::string filter_name;
  std::vector<std::string> extensions;  // without the dot
  bool can_create_directories = true;
};

/// A save dialog that is showing. Started on the main thread, waited for on
/// another thread.
class PendingSaveDialog {
 public:
  virtual ~PendingSaveDialog() = default;
  /// Blocks until the person confirms (the chosen path) or cancels
  /// (nothing). Never call it on the main thread: the dialog answers there.
  virtual std::optional<std::string> wait() = 0;
};

}  // namespace vendelorbix::framework
