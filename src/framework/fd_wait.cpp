#include "framework/fd_wait.h"

#include <fcntl.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>

#include <cerrno>
#include <system_error>

namespace vendelorbix::framework {
namespace {

// Asio reports the system's errors in a category of its own.
int error_number(const std::error_code& ec) {
  return !ec ? 0 : ec.category() == asio::error::get_system_category() ? ec.value() : EIO;
}

}  // namespace

Task<int> wait_writable(int fd) {
  // The watcher owns a copy of the descriptor and closes only that: when a
  // shutdown destroys this frame with the wait pending, the caller's frame
  // still holds the original and closes it once.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    const int error = errno;
    co_return error;
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor watched(executor);
  std::error_code ec;
  // The demultiplexer may refuse the descriptor (ENOMEM, or ENOSPC past the
  // user's epoll watches); the watcher then has not taken the copy.
  watched.assign(copy, ec);
  if (ec) {
    ::close(copy);
    const int refused = error_number(ec);
    co_return refused;
  }
  co_await watched.async_wait(asio::posix::descriptor_base::wait_write,
                              asio::redirect_error(asio::use_awaitable, ec));
  const int error = error_number(ec);
  co_return error;
}

}  // namespace vendelorbix::framework
