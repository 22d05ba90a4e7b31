#pragma once

// What the UI process and the web process extension of the bridge share.
// Header only: the extension is a module of its own, loaded by WebKit's web
// process, and links nothing of the framework.

#include <string_view>

namespace vendelorbix::framework::gtk {

/// The scheme the app's own content is served on, and its one origin.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

/// Whether the address is on the app's own origin.
inline bool is_app_uri(std::string_view uri) {
  return uri.starts_with(kAppOrigin) && uri.size() > kAppOrigin.size() &&
         uri[kAppOrigin.size()] == '/';
}

/// The folder beside the executable that holds the web process extension
/// (WebKit loads every module in it).
inline constexpr std::string_view kWebExtensionFolder = "web-extensions";

/// The bridge script's global; once it exists, page scripts may have run.
inline constexpr std::string_view kBridgeGlobal = "__HOST_IPC__";

/// The global through which the extension hands its sender to the bridge
/// script. The extension defines it in the app page's top frame before any
/// script runs; the bridge script, first to run, takes it into its closure
/// and deletes it.
inline constexpr std::string_view kBytesSenderGlobal = "__HOST_IPC_BYTES__";

/// The message that carries a command from the extension to the UI process.
/// Its parameters: the run's secret, the command name as a JSON string
/// literal, the JSON text of the arguments, and the (key, bytes) pairs of the
/// arguments carried raw. Texts travel as byte strings too, so no character
/// of them (NUL included) is lost. The reply holds one byte string: "1" and
/// the JSON result, "0" and the JSON failure, or nothing when the message was
/// refused.
inline constexpr std::string_view kInvokeMessage = "invoke";
inline constexpr std::string_view kInvokeParameters = "(ayayaya(ayay))";

/// Test builds: a command that the UI process answers at once with
/// {"raw":<bytes carried raw>}, before the framework sees it. Its `bytes`
/// argument takes the same way as a declared byte argument, so it measures
/// the bare transport and shows which way the bytes took.
inline constexpr std::string_view kEchoCommand = "__bridge_echo__";

}  // namespace vendelorbix::framework::gtk
