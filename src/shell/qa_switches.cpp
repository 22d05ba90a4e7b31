/*
 * Supplies the page scripts and plugins behind the two QA switches. The offline script installs a
 * frozen, non-writable seam on window that starts offline and, through goOnline, switches to
 * online and fires the page's "online" event. A detached thread polls each second for a marker
 * file in the local data folder. While the marker exists, it evaluates the go-online call in
 * "main". The sentry switch only installs a frozen flag object.
 */
#include "shell/qa_switches.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace vendelorbix::shell {

const std::string& qa_simulate_offline_script() {
  static const std::string script = R"JS((function () {
  let offline = true;
  const seam = Object.freeze({
    get offline() {
      return offline;
    },
    goOnline() {
      if (!offline) return;
      offline = false;
      window.dispatchEvent(new Event("online"));
    },
  });
  Object.defineProperty(window, "__VX_QA_SIMULATE_OFFLINE__", {
    value: seam,
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";
  // A function-local static is built once on first call, so the returned reference stays valid for
  // the whole run.
  return script;
}

const std::string& qa_sentry_test_error_script() {
  static const std::string script = R"JS((function () {
  Object.defineProperty(window, "__VX_QA_SENTRY_TEST_ERROR__", {
    value: Object.freeze({ requested: true }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";
  return script;
}

void check_qa_offline_marker(const framework::App& app, const std::string& marker_path) {
  struct stat info {};
  // Anything the system reports as existing counts, links followed.
  if (::stat(marker_path.c_str(), &info) != 0)
    return;
  // While the marker stays, each round evaluates goOnline again. Once the page is online, goOnline
  // returns at once, so later rounds fire no further event.
  const auto window = app.get_window("main");
  if (!window)
    return;
  (void)window->eval(kQaGoOnlineScript);
}

void watch_qa_offline_marker(framework::App app, std::string marker_path) {
  for (;;) {
    check_qa_offline_marker(app, marker_path);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

framework::Plugin qa_simulate_offline_plugin() {
  framework::Plugin plugin;
  plugin.name = "qa-simulate-offline";
  plugin.init_script = qa_simulate_offline_script();
  plugin.setup = [](framework::App& app) -> support::Result<void> {
    auto folder = app.app_local_data_dir();
    if (!folder.ok())
      return folder.error();
    std::string marker = *folder + "/" + kQaOfflineMarkerName;
    try {
      // The App and the marker path are copied into the thread, which keeps them for its endless
      // loop.
      std::thread(watch_qa_offline_marker, app, std::move(marker)).detach();
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "failed to start the QA offline marker watcher: %s\n", e.what());
      std::fflush(stderr);
      // _Exit ends the process at once without flushing stdio buffers, which is why stderr is
      // flushed just before.
      std::_Exit(101);
    }
    return support::ok();
  };
  return plugin;
}

framework::Plugin qa_sentry_test_error_plugin() {
  framework::Plugin plugin;
  plugin.name = "qa-sentry-test-error";
  plugin.init_script = qa_sentry_test_error_script();
  return plugin;
}

}  // namespace vendelorbix::shell
