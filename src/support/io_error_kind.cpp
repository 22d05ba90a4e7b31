/*
 * Maps an errno value to a fixed error-kind name through one switch. Several numbers share a name:
 * EPERM and EACCES, ENOSYS and EOPNOTSUPP, ENFILE and EMFILE. Any number not listed, including 0,
 * falls to "Uncategorized". The names are string literals, so the returned views never dangle.
 */
#include "support/io_error_kind.h"

#include <cerrno>

namespace vendelorbix::support {

std::string_view io_error_kind(int error_number) {
  switch (error_number) {
    case ENOENT:
      return "NotFound";
    case EPERM:
    case EACCES:
      return "PermissionDenied";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case EHOSTUNREACH:
      return "HostUnreachable";
    case ENETUNREACH:
      return "NetworkUnreachable";
    case ECONNABORTED:
      return "ConnectionAborted";
    case ENOTCONN:
      return "NotConnected";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case ENETDOWN:
      return "NetworkDown";
    case EPIPE:
      return "BrokenPipe";
    case EEXIST:
      return "AlreadyExists";
    // Where EWOULDBLOCK has the same value as EAGAIN, it lands here too; a second case label with
    // an equal value would not compile.
    case EAGAIN:
      return "WouldBlock";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ELOOP:
      return "FilesystemLoop";
    case ESTALE:
      return "StaleNetworkFileHandle";
    case EINVAL:
      return "InvalidInput";
    case ETIMEDOUT:
      return "TimedOut";
    case ENOSPC:
      return "StorageFull";
    case ESPIPE:
      return "NotSeekable";
    case EDQUOT:
      return "QuotaExceeded";
    case EFBIG:
      return "FileTooLarge";
    case EBUSY:
      return "ResourceBusy";
    case ETXTBSY:
      return "ExecutableFileBusy";
    case EDEADLK:
      return "Deadlock";
    case EXDEV:
      return "CrossesDevices";
    case EMLINK:
      return "TooManyLinks";
    // A name that is too long is reported as an invalid file name, not as a kind of its own.
    case ENAMETOOLONG:
      return "InvalidFilename";
    case E2BIG:
      return "ArgumentListTooLong";
    case EINTR:
      return "Interrupted";
    case ENOSYS:
    // Where ENOTSUP shares EOPNOTSUPP's value, it maps to "Unsupported" as well.
    case EOPNOTSUPP:
      return "Unsupported";
    case ENOMEM:
      return "OutOfMemory";
    case EINPROGRESS:
      return "InProgress";
    case ENFILE:
    case EMFILE:
      return "TooManyOpenFiles";
    default:
      return "Uncategorized";
  }
}

}  // namespace vendelorbix::support
