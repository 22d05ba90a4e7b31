#include "framework/http/http_cookie_jar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "framework/app.h"

namespace vendelorbix::framework {
namespace {

// Creates each missing folder of the path owner-only; existing ones are left
// as they are.
bool ensure_folder(const std::string& path) {
  std::size_t pos = 1;
  while (pos <= path.size()) {
    pos = path.find('/', pos);
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return false;
    if (pos == std::string::npos)
      break;
    ++pos;
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The jar is made owner-only before curl first writes it; curl keeps the
// mode of an existing jar when it replaces it.
std::string http_prepare_cookie_jar(const App& app) {
  auto folder = app.app_cache_dir();
  if (!folder.ok() || !ensure_folder(*folder))
    return {};
  const std::string path = *folder + "/.cookies";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return {};
  const bool ok = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  return ok ? path : std::string();
}

}  // namespace vendelorbix::framework
