#pragma once

// Framework-internal: the file in which the facility's cookies are kept.

#include <string>

namespace vendelorbix::framework {

class App;

/// Makes the cookie jar ".cookies" in the app's cache folder ready for curl:
/// missing folders are created 0700, the file 0600. Answers its path, or
/// empty when it cannot be made (the cookies then live in memory for the
/// run). Any thread.
std::string http_prepare_cookie_jar(const App& app);

}  // namespace vendelorbix::framework
