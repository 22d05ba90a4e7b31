#pragma once

// Runs a piece of a test in a child process where the platform really fails:
// a small or read-only tmpfs in a private mount namespace (so nothing leaks
// into the machine's mounts, even if the test crashes), or an unprivileged
// user for whom permission bits count.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace vendelorbix::testing {

/// What the child reported: nothing when the sandbox could not be set up
/// (the caller falls back to injected faults), otherwise its report, empty
/// when every check in it held.
using SandboxReport = std::optional<std::string>;

namespace detail {

inline SandboxReport run_in_child(const std::function<bool()>& prepare,
                                  const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0)
    return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0)
    return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    const std::string report = prepare() ? body() : std::string("\x01");
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (report == "\x01")
    return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "the child process died";
  return report;
}

}  // namespace detail

/// Mounts a tmpfs with the options (and read-only when asked) at `dir`, in a
/// mount namespace of the child's own, and runs `body` there.
inline SandboxReport with_tmpfs(const std::string& dir, const std::string& options, bool read_only,
                                const std::function<std::string()>& body) {
  return detail::run_in_child(
      [&] {
        if (::unshare(CLONE_NEWNS) != 0)
          return false;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
          return false;
        const unsigned long flags = read_only ? MS_RDONLY : 0;
        return ::mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) == 0;
      },
      body);
}

/// Runs `body` as the unprivileged user "nobody" (65534) when the tests run
/// as root; nothing when they do not (permission bits already count then).
inline SandboxReport as_nobody(const std::function<std::string()>& body) {
  if (::geteuid() != 0)
    return std::nullopt;
  return detail::run_in_child([] { return ::setgid(65534) == 0 && ::setuid(65534) == 0; }, body);
}

}  // namespace vendelorbix::testing
