#include "framework/fd_wait.h"

#include <fcntl.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>

#include <cerrno>
#include <system_error>

namespace vendelorbix::framework {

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
  asio::posix::stream_descriptor watched(executor, copy);
  std::error_code ec;
  co_await watched.async_wait(asio::posix::descriptor_base::wait_write,
                              asio::redirect_error(asio::use_awaitable, ec));
  const int error = !ec ? 0 : ec.category() == std::system_category() ? ec.value() : EIO;
  co_return error;
}

}  // namespace vendelorbix::framework
