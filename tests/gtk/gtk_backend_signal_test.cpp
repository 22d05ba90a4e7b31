// The GTK backend on a real display: signals that ask the app to end while
// it is already ending (a burst of them, a second Ctrl+C, logout's SIGHUP
// after its SIGTERM) must not kill the process before what runs after the
// loop (the exit hooks that empty an unfinished archive, the runtime's
// shutdown, the rest of the process's end) is done.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "framework/gtk/gtk_backend.h"

namespace vendelorbix::framework::gtk {
namespace {

// When the signals after the first one come.
enum class Then {
  kAfterTheLoop,     // raised once the loop has ended, the backend still there
  kAfterTheBackend,  // raised once the backend has gone
  kBurst,            // eight from outside, 2 ms apart, the first ending the loop
};

struct Ended {
  int status = 0;
  bool after_the_run = false;
};

// Runs the backend in a child process, which, once the backend has gone,
// lingers a little as the app's own end does, then writes a byte and exits
// with the run's status.
Ended run_signalled(int signo, Then then) {
  int marker[2];
  int running[2];
  if (pipe(marker) != 0 || pipe(running) != 0)
    return {};
  const pid_t child = fork();
  if (child == 0) {
    close(marker[0]);
    close(running[0]);
    // A test runner started in the background may hand the signal down
    // ignored; the backend rightly keeps it so, which is not the case here.
    signal(signo, SIG_DFL);
    int code = 0;
    {
      GtkBackend backend;
      code = backend.run([&] {
        if (then == Then::kBurst)
          (void)!write(running[1], "r", 1);
        else
          raise(signo);
      });
      if (then == Then::kAfterTheLoop)
        raise(signo);
    }
    if (then == Then::kAfterTheBackend)
      raise(signo);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)!write(marker[1], "x", 1);
    _exit(code);
  }
  close(marker[1]);
  close(running[1]);
  if (then == Then::kBurst) {
    pollfd ready{running[0], POLLIN, 0};
    if (poll(&ready, 1, 30'000) == 1) {
      for (int i = 0; i < 8; ++i) {
        kill(child, signo);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    } else {
      ADD_FAILURE() << "the run did not start";
    }
  }
  close(running[0]);
  Ended ended;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waitpid(child, &ended.status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &ended.status, 0);
      ADD_FAILURE() << "the child did not end";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  char byte = 0;
  ended.after_the_run = read(marker[0], &byte, 1) == 1;
  close(marker[0]);
  return ended;
}

std::string how_it_ended(int status) {
  if (WIFEXITED(status))
    return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "?";
}

TEST(GtkBackendSignals, MoreSignalsWhileTheProcessEndsDoNotKillIt) {
  const struct {
    const char* what;
    Then then;
  } cases[] = {
      {"a second signal after the loop", Then::kAfterTheLoop},
      {"a second signal after the backend", Then::kAfterTheBackend},
      {"a burst", Then::kBurst},
  };
  for (const auto& c : cases) {
    for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(std::string(c.what) + ", " + strsignal(signo));
      const Ended ended = run_signalled(signo, c.then);
      EXPECT_EQ(how_it_ended(ended.status), "exited with " + std::to_string(128 + signo));
      EXPECT_TRUE(ended.after_the_run);
    }
  }
}

}  // namespace
}  // namespace vendelorbix::framework::gtk
