/*
 * Opens a URL with GIO's default handler for its scheme, turning a launch failure into an error
 * result that carries GLib's own message.
 */
#include <gio/gio.h>

#include "framework/gtk/platform_services.h"

namespace vendelorbix::framework::gtk {
namespace {

class GioUrlOpener : public UrlOpener {
 public:
  support::Result<void> open(const std::string& url) override {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
      return support::ok();
    std::string text = "g_app_info_launch_default_for_uri: ";
    // GLib can report failure without filling in an error, so a fixed word stands in then.
    text += error ? error->message : "failed";
    g_clear_error(&error);
    return support::err(text);
  }
};

}  // namespace

std::shared_ptr<UrlOpener> make_gio_url_opener() {
  return std::make_shared<GioUrlOpener>();
}

}  // namespace vendelorbix::framework::gtk
