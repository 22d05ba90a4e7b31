#pragma once

#include <string>
#include <string_view>

namespace vendelorbix::framework::gtk {

/// The name of the script message handler the bridge posts to
/// (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view kBridgeHandler = "ipc";

/// The page side of the command bridge with the run's secret built in. It is
/// injected at document start into the top frame of the app's own pages only.
std::string bridge_script(std::string_view secret);

/// A script that hands one event to the bridge's listeners; the name and the
/// payload travel as string literals, so a malformed payload cannot become
/// code.
std::string event_delivery_script(std::string_view event, std::string_view payload_json);

}  // namespace vendelorbix::framework::gtk
