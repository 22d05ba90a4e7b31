// The one platform file of browser sign-in: GIO's default handler for the URL's scheme.

#include <gio/gio.h>

#include <string>

#include "desktop_oauth/launch.h"
#include "desktop_oauth/launch_services.h"

namespace vendelorbix::desktop_oauth::launch_services {

bool open(std::string_view url) {
  // GIO and the browser would each parse the text again; only a URL that
  // already is its own serialisation is sure to arrive unchanged.
  if (!survives_url_round_trip(url))
    return false;
  const std::string text(url);
  GError* error = nullptr;
  const gboolean launched = g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error);
  if (error != nullptr)
    g_error_free(error);
  return launched != FALSE;
}

}  // namespace vendelorbix::desktop_oauth::launch_services
