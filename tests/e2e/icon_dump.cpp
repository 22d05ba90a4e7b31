// Prints the icons built into the app, so that end-to-end tests can compare
// what the desktop received with them: one line per icon, "NAME WIDTH HEIGHT
// HEX", the pixels as RGBA rows top first.
#include <cstdio>

#include "shell/app_config.h"
#include "shell/quick_capture_tray.h"

namespace {

void print(const char* name, const vendelorbix::framework::Image& image) {
  std::printf("%s %u %u ", name, image.width, image.height);
  for (std::size_t i = 0; i < image.size(); ++i)
    std::printf("%02x", image.rgba[i]);
  std::printf("\n");
}

}  // namespace

int main() {
  print("window", vendelorbix::shell::default_window_icon());
  print("tray", vendelorbix::shell::tray_icon());
  return 0;
}
