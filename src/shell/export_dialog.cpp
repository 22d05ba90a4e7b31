#include "shell/export_dialog.h"

#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "framework/oneshot.h"

namespace vendelorbix::shell {
namespace {

void start_detached_thread(std::function<void()> wait) {
  std::thread(std::move(wait)).detach();
}

WaiterStarter& waiter_starter() {
  static WaiterStarter starter = start_detached_thread;
  return starter;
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
    waiter_starter()([pending, sender] {
      std::optional<std::string> path = pending->wait();
      // Nobody may be listening any more; that is fine.
      (void)sender->send(path ? DialogAnswer{DialogEnd::kChosen, std::move(*path)}
                              : DialogAnswer{DialogEnd::kDismissed, {}});
    });
  } catch (const std::system_error&) {
    (void)sender->send(DialogAnswer{DialogEnd::kWaiterFailed, {}});
  }
}

}  // namespace

framework::Task<support::Result<DialogAnswer>> ask_save_path(framework::App app,
                                                             framework::Window window,
                                                             framework::SaveDialogOptions options) {
  auto [tx, rx] = framework::oneshot<DialogAnswer>();
  // std::function needs copyable captures; the sender is shared and used once.
  auto sender = std::make_shared<Sender>(std::move(tx));
  if (!app.run_on_main_thread([app, window, options = std::move(options), sender]() mutable {
        start_dialog(app, window, options, std::move(sender));
      })) {
    co_return support::err("the main thread did not take the dialog");
  }
  sender.reset();
  auto receiver = std::make_shared<framework::OneShotReceiver<DialogAnswer>>(std::move(rx));
  auto received = co_await app.runtime().spawn_blocking([receiver] {
    std::optional<DialogAnswer> answer = receiver->recv();
    return answer ? std::move(*answer) : DialogAnswer{DialogEnd::kNoAnswer, {}};
  });
  co_return received;
}

ScopedWaiterStarter::ScopedWaiterStarter(WaiterStarter starter) : saved_(waiter_starter()) {
  waiter_starter() = starter;
}

ScopedWaiterStarter::~ScopedWaiterStarter() {
  waiter_starter() = saved_;
}

}  // namespace vendelorbix::shell
