#pragma once

#include <string>

#include "framework/app.h"

namespace vendelorbix::shell {

inline constexpr const char* kQaOfflineMarkerName = "qa-simulate-offline.off";
inline constexpr const char* kQaGoOnlineScript = "window.__VX_QA_SIMULATE_OFFLINE__?.goOnline()";

/// The page script that defines window.__VX_QA_SIMULATE_OFFLINE__.
const std::string& qa_simulate_offline_script();
/// The page script that defines window.__VX_QA_SENTRY_TEST_ERROR__.
const std::string& qa_sentry_test_error_script();

/// The plugin "qa-simulate-offline": its script, and a set-up step that
/// starts the marker watcher (fails when the local data folder cannot be
/// resolved).
framework::Plugin qa_simulate_offline_plugin();
/// The plugin "qa-sentry-test-error": its script only.
framework::Plugin qa_sentry_test_error_plugin();

/// The watcher's body: every second (first check at once), when the marker
/// exists and "main" exists, evaluates the go-online call there. Never
/// returns. Runs on its own detached thread.
[[noreturn]] void watch_qa_offline_marker(framework::App app, std::string marker_path);

/// One round of the watcher (what it does between sleeps).
void check_qa_offline_marker(const framework::App& app, const std::string& marker_path);

}  // namespace vendelorbix::shell
