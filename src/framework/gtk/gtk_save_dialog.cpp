/*
 * Shows a native save dialog without blocking and hands its answer to a waiting thread.
 * start_save_dialog builds the chooser, connects on_response with a heap copy of a shared
 * PendingDialogState, shows it modally and returns a GtkPendingSaveDialog on the same state.
 * on_response records the chosen file name or nothing, which wakes wait(), then drops the dialog.
 * The backend keeps only weak references, pruning expired ones on each new dialog.
 */
#include "framework/gtk/gtk_save_dialog.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>

#include "framework/gtk/gtk_backend.h"
#include "framework/gtk/gtk_util.h"

namespace vendelorbix::framework::gtk {

// The flag and path are set under the lock and waiters are notified after it is released; a second
// answer returns early and the first path stays.
void PendingDialogState::answer(std::optional<std::string> chosen) {
  {
    std::lock_guard lock(mutex);
    if (answered)
      return;
    answered = true;
    path = std::move(chosen);
  }
  answered_cv.notify_all();
}

std::optional<std::string> PendingDialogState::wait() {
  std::unique_lock lock(mutex);
  // The predicate covers spurious wakeups and an answer recorded before the wait began.
  answered_cv.wait(lock, [&] { return answered; });
  return path;
}

namespace {

using SharedState = std::shared_ptr<PendingDialogState>;

class GtkPendingSaveDialog final : public PendingSaveDialog {
 public:
  explicit GtkPendingSaveDialog(SharedState state) : state_(std::move(state)) {}
  std::optional<std::string> wait() override { return state_->wait(); }

 private:
  SharedState state_;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::optional<std::string> path;
  // Any other response, such as cancel or closing the dialog, answers with no path.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(as<GtkFileChooser>(dialog))) {
      path = name;
      g_free(name);
    }
  }
  (*static_cast<SharedState*>(data))->answer(std::move(path));
  // Drops the reference taken when the dialog was made; the signal emission
  // keeps the object alive until this handler returns.
  g_object_unref(dialog);
}

void drop_state(gpointer data, GClosure*) {
  delete static_cast<SharedState*>(data);
}

}  // namespace

support::Result<std::unique_ptr<PendingSaveDialog>> GtkBackend::start_save_dialog(
    const SaveDialogOptions& options, BackendWindow* parent) {
  GtkWindow* parent_window = parent ? static_cast<GtkWindow*>(parent->native_parent()) : nullptr;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      options.title.c_str(), parent_window, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* chooser = as<GtkFileChooser>(native);
  gtk_file_chooser_set_current_name(chooser, options.suggested_name.c_str());
  gtk_file_chooser_set_create_folders(chooser, options.can_create_directories);
  // Choosing an existing file replaces it, so the person confirms that first.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!options.extensions.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, options.filter_name.c_str());
    for (const std::string& extension : options.extensions) {
      gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }

  auto state = std::make_shared<PendingDialogState>();
  // The heap shared_ptr keeps the state alive for the handler whatever the waiter does; drop_state
  // deletes it when the handler goes away.
  g_signal_connect_data(native, "response", reinterpret_cast<GCallback>(&on_response),
                        new SharedState(state), drop_state, static_cast<GConnectFlags>(0));
  gtk_native_dialog_set_modal(as<GtkNativeDialog>(native), TRUE);
  gtk_native_dialog_show(as<GtkNativeDialog>(native));

  std::erase_if(dialogs_, [](const std::weak_ptr<PendingDialogState>& d) { return d.expired(); });
  dialogs_.push_back(state);
  return std::unique_ptr<PendingSaveDialog>(std::make_unique<GtkPendingSaveDialog>(state));
}

}  // namespace vendelorbix::framework::gtk
