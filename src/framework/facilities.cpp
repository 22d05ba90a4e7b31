#include "framework/facilities.h"

namespace vendelorbix::framework {
namespace {

// A facility whose platform half is not built yet answers every command with
// a clear refusal instead of a fake success.
Plugin unavailable_facility(std::string name) {
  Plugin plugin;
  plugin.name = name;
  plugin.on_command = [name](App&, InvokeMessage message, const std::vector<CommandGrant>&) {
    message.responder.reject_text("the " + name + " facility is not available in this build");
  };
  return plugin;
}

}  // namespace

Plugin global_shortcut_plugin() {
  return unavailable_facility("global-shortcut");
}
Plugin http_plugin() {
  return unavailable_facility("http");
}
Plugin opener_plugin() {
  return unavailable_facility("opener");
}

}  // namespace vendelorbix::framework
