// The GTK backend on a real display: a signal that asks the app to end while
// it is already ending (a second Ctrl+C, logout's SIGHUP after its SIGTERM)
// must not kill the process before what runs after the loop (the exit hooks
// that empty an unfinished archive, the runtime's shutdown) is done.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "framework/gtk/gtk_backend.h"

namespace vendelorbix::framework::gtk {
namespace {

// Runs the backend in a child process: the first signal arrives once the
// loop runs, the second after the loop has ended, where the app's exit hooks
// run. The child then writes a byte and exits with the run's status.
struct Ended {
  int status = 0;
  bool after_the_run = false;
};

Ended run_signalled_twice(int signo) {
  int marker[2];
  if (pipe(marker) != 0)
    return {};
  const pid_t child = fork();
  if (child == 0) {
    close(marker[0]);
    // A test runner started in the background may hand the signal down
    // ignored; the backend rightly keeps it so, which is not the case here.
    signal(signo, SIG_DFL);
    int code = 0;
    {
      GtkBackend backend;
      code = backend.run([signo] { raise(signo); });
      raise(signo);
      (void)!write(marker[1], "x", 1);
    }
    _exit(code);
  }
  close(marker[1]);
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

TEST(GtkBackendSignals, ASecondSignalAfterTheLoopEndsDoesNotKillTheProcess) {
  for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signo));
    const Ended ended = run_signalled_twice(signo);
    ASSERT_TRUE(WIFEXITED(ended.status))
        << "killed by " << (WIFSIGNALED(ended.status) ? strsignal(WTERMSIG(ended.status)) : "?");
    EXPECT_EQ(WEXITSTATUS(ended.status), 128 + signo);
    EXPECT_TRUE(ended.after_the_run);
  }
}

}  // namespace
}  // namespace vendelorbix::framework::gtk
