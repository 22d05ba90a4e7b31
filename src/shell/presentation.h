#pragma once

#include <vector>

#include "framework/app.h"
#include "framework/events.h"
#include "support/result.h"

namespace vendelorbix::shell {

/// One step of bringing the main window in front of the person.
enum class PresentStep {
  ShowApp,     // application-level show: un-hides an app the person hid
  Unminimize,  // restores a minimised window
  Show,        // makes the window visible
  Focus,       // brings it to the front; only acts on a visible, unminimised window
};

/// The presentation sequence: ShowApp, Unminimize, Show, Focus.
std::vector<PresentStep> present_main_window_steps();

/// Runs every step on the window, in order, ignoring each step's failure. On
/// the main thread the steps happen at once; elsewhere each is queued to the
/// event loop in order. Any thread.
void present_main_window(const framework::Window& window);

/// The command: presents "main" and answers null, or "main_window_unavailable"
/// when there is no such window. Main thread.
support::Result<void> present_capture_window(const framework::App& app);

/// Window-event hook: a close request of "main" is prevented and the window
/// hidden. Main thread.
void handle_window_event(const framework::Window& window, framework::WindowEvent& event);

/// Run-event callback: a re-open request without a visible window presents
/// "main"; nothing else is acted on and an exit is never prevented. Main
/// thread.
void handle_run_event(framework::App& app, const framework::RunEvent& event);

}  // namespace vendelorbix::shell
