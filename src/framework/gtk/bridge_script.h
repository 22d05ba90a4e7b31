#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/invoke.h"

namespace vendelorbix::framework::gtk {

/// The name of the script message handler the bridge posts to
/// (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view kBridgeHandler = "ipc";

/// Whether the bridge script serves a test run (test builds under a
/// WebDriver client): the page may then force the JSON way by setting
/// `window.__HOST_IPC_FORCE_JSON__` to true, and the test echo command
/// takes the byte way.
enum class BridgeMode { kProduct, kTesting };

/// The test echo command, answered by the UI process in test builds only
/// (answer_echo in gtk_window.cpp).
inline constexpr std::string_view kEchoCommand = "__bridge_echo__";

/// The text of bridge_script.js, embedded at build time: one function
/// expression that takes the run's configuration.
extern const std::string_view kBridgeScriptSource;

/// The page side of the command bridge with the run's secret and the byte
/// arguments built in. It is injected at document start into the top frame
/// of the app's own pages only.
/// `byte_answers`: the commands whose answers may carry bytes; the script
/// sends them the extension's way, whose answers can.
std::string bridge_script(std::string_view secret,
                          const std::vector<ByteArgumentSpec>& byte_arguments,
                          const std::vector<std::string>& byte_answers, BridgeMode mode);

/// A script that hands one event to the bridge's listeners; the name and the
/// payload travel as string literals, so a malformed payload cannot become
/// code.
std::string event_delivery_script(std::string_view event, std::string_view payload_json);

}  // namespace vendelorbix::framework::gtk
