#include "shell/export_dialog.h"

#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "framework/oneshot.h"

namespace vendelorbix::shell {
namespace {

bool queue_on_main_thread(const framework::App& app, std::function<void()> step) {
  return app.run_on_main_thread(std::move(step));
}

void start_detached_thread(std::function<void()> wait) {
  std::thread(std::move(wait)).detach();
}

DialogSeams& seams() {
  static DialogSeams in_force = platform_dialog_seams();
  return in_force;
}

using Sender = framework::OneShotSender<DialogAnswer>;

// Main thread. Builds and starts the dialog, hands it to its waiter and
// returns at once. When the dialog cannot start, the sender is dropped and
// the channel closes without an answer.
void start_dialog(const framework::App& app, const framework::Window& window,
                  const framework::SaveDialogOptions& options, std::shared_ptr<Sender> sender) {
  std::optional<framework::Window> parent;
  if (window.native_parent() != nullptr)
    parent = window;
  auto dialog = app.start_save_dialog(options, parent);
  if (!dialog.ok())
    return;
  std::shared_ptr<framework::PendingSaveDialog> pending = std::move(*dialog);
  try {
    seams().start_waiter([pending, sender] {
      std::optional<std::string> path = pending->wait();
      // Nobody may be listening any more; that is fine.
      (void)sender->send(path ? DialogAnswer{DialogEnd::kChosen, std::move(*path)}
                              : DialogAnswer{DialogEnd::kDismissed, {}});
    });
  } catch (const std::system_error&) {
    (void)sender->send(DialogAnswer{DialogEnd::kWaiterFailed, {}});
  }
}

using Receiver = framework::OneShotReceiver<DialogAnswer>;

// Hands the dialog to the main thread; the receiving end of its channel, or
// null when the main thread did not take the request.
std::shared_ptr<Receiver> queue_dialog(const framework::App& app, const framework::Window& window,
                                       framework::SaveDialogOptions options) {
  auto channel = framework::oneshot<DialogAnswer>();
  // std::function needs copyable captures; the sender is shared and used once.
  auto sender = std::make_shared<Sender>(std::move(channel.first));
  std::function<void()> step = [app, window, options = std::move(options), sender]() mutable {
    start_dialog(app, window, options, std::move(sender));
  };
  sender.reset();
  if (!seams().queue_on_main(app, std::move(step)))
    return nullptr;
  return std::make_shared<Receiver>(std::move(channel.second));
}

}  // namespace

framework::Task<support::Result<DialogAnswer>> ask_save_path(framework::App app,
                                                             framework::Window window,
                                                             framework::SaveDialogOptions options) {
  // g++ 12 destroys class temporaries inside co_await and co_return
  // expressions twice, so every value those expressions use is named first.
  std::shared_ptr<Receiver> receiver = queue_dialog(app, window, std::move(options));
  if (!receiver) {
    support::Result<DialogAnswer> refused = support::err("the main thread did not take the dialog");
    co_return refused;
  }
  // A dialog whose answer can no longer come (the application is ending
  // before the main thread ran the step) must not hold the pool.
  auto receive = [receiver, stop = app.runtime().stop_token()] {
    std::optional<DialogAnswer> answer = receiver->recv(stop);
    return answer ? std::move(*answer) : DialogAnswer{DialogEnd::kNoAnswer, {}};
  };
  support::Result<DialogAnswer> received =
      co_await app.runtime().spawn_blocking(std::move(receive));
  co_return received;
}

DialogSeams platform_dialog_seams() {
  return DialogSeams{queue_on_main_thread, start_detached_thread};
}

ScopedDialogSeams::ScopedDialogSeams(const DialogSeams& replacement) : saved_(seams()) {
  seams() = replacement;
}

ScopedDialogSeams::~ScopedDialogSeams() {
  seams() = saved_;
}

}  // namespace vendelorbix::shell
