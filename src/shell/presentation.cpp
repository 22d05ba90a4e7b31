/*
 * Brings the "main" window to the front by running a fixed four-step sequence. That sequence
 * serves the present command and re-open requests, and close requests on "main" only hide the
 * window. Every entry point looks the window up by the label "main". When the window is missing,
 * the command answers an error and the run-event hook does nothing.
 */
#include "shell/presentation.h"

namespace vendelorbix::shell {

namespace {
constexpr const char* kMainLabel = "main";
}

std::vector<PresentStep> present_main_window_steps() {
  return {PresentStep::ShowApp, PresentStep::Unminimize, PresentStep::Show, PresentStep::Focus};
}

void present_main_window(const framework::Window& window) {
  // Every step is attempted even when an earlier one failed: a window that
  // could not be unminimised may still be shown.
  for (const PresentStep step : present_main_window_steps()) {
    switch (step) {
      case PresentStep::ShowApp:
        (void)window.app_show();
        break;
      case PresentStep::Unminimize:
        (void)window.unminimize();
        break;
      case PresentStep::Show:
        (void)window.show();
        break;
      case PresentStep::Focus:
        (void)window.set_focus();
        break;
    }
  }
}

support::Result<void> present_capture_window(const framework::App& app) {
  const auto window = app.get_window(kMainLabel);
  if (!window)
    return support::err("main_window_unavailable");
  present_main_window(*window);
  return support::ok();
}

void handle_window_event(const framework::Window& window, framework::WindowEvent& event) {
  // Only close requests are acted on, and only those for "main"; any other window closes normally.
  if (event.kind() != framework::WindowEvent::Kind::kCloseRequested)
    return;
  if (window.label() != kMainLabel)
    return;
  event.prevent_close();
  (void)window.hide();
}

void handle_run_event(framework::App& app, const framework::RunEvent& event) {
  // A re-open while some window is already visible is left alone.
  if (event.kind != framework::RunEvent::Kind::kReopen || event.has_visible_windows)
    return;
  if (const auto window = app.get_window(kMainLabel))
    present_main_window(*window);
}

}  // namespace vendelorbix::shell
