#pragma once

// The wire of the command bridge on WebKitGTK: every message between the page
// and the host, both ways, and who checks what. The other files of the bridge
// (bridge_script.js, bridge_script.cpp, gtk_window.cpp, the web process
// extension) refer here instead of repeating it. Header only: the extension
// is a module of its own, loaded by WebKit's web process, and links nothing
// of the framework.
//
// The parties
//   page      the bridge script (bridge_script.js), injected at document
//             start into the top frame of app pages only (the user script's
//             allow-list is kAppOrigin/*). It holds the run's secret in its
//             closure and takes the extension's sender (below) off `window`
//             before any page script runs.
//   web       the web process extension (web_extension/), in WebKit's web
//             process. It gives its sender to the top frame of app pages only,
//             and only while the bridge global does not exist yet.
//   host      the UI process: GtkWindowImpl (gtk_window.cpp) on the main
//             thread, then the framework.
//
// The messages
//
//   The call, the text way (always there)
//     direction  page -> host
//     name       the script message handler kBridgeHandler, with reply
//     type       a JavaScript object
//     fields     s  the secret
//                c  the command name as its JSON string literal (so NUL and
//                   lone surrogates survive)
//                a  the JSON text of the arguments
//                All three must be strings, or the message is refused.
//     reply      the handler's reply: the answer (a string, below), or the
//                error "message refused"
//
//   The call, the byte way (only with the extension)
//     direction  page -> web: the extension's sender, called with (callback,
//                secret, name literal, args JSON, key path, Uint8Array, key
//                path, Uint8Array, ...); web -> host: a user message
//     name       kInvokeMessage
//     type       kInvokeParameters, with a list of file descriptors
//     fields     the secret, the name literal and the args JSON as byte
//                strings (no character is lost); the (key path, bytes) pairs
//                carried in the message, a null standing in the args JSON for
//                each; the (key path, index into the message's descriptors)
//                pairs of the bytes from kSharedBytesThreshold on, each in a
//                sealed memfd (shared_bytes.h), written once and read once
//                instead of being copied through WebKit's own messages
//     reply      the user message's reply, kInvokeMessage: one byte string,
//                the answer (below), empty when refused; or, for a success
//                whose value holds bytes, kBytesAnswerParameters (the answer
//                with a null under a key, the key, the bytes) or, from
//                kSharedBytesThreshold on, kSharedAnswerParameters (the
//                bytes in a sealed memfd passed with the reply), which the
//                extension turns into a fresh Uint8Array that the page puts
//                under the key
//
//   The answer (the reply to either)
//     "1" + JSON, a success, or "0" + JSON, a failure: the page resolves or
//     rejects with the parsed value. Every call gets exactly one, on the way
//     it came.
//
//   An event
//     direction  host -> page
//     name       event_delivery_script(), evaluated in the view only while it
//                shows an app page
//     fields     the event's name and its payload's JSON text, as string
//                literals
//     reply      none
//
// Which way a call takes
//   The byte way when a command's declared byte argument
//   (Builder::byte_argument, or Plugin::byte_arguments for a facility's own)
//   holds an array of integers 0-255 or a Uint8Array, no longer than the
//   argument's limit. A declared key may be a path into the arguments
//   ("clientConfig.data"). On the text way, and past the limit, a Uint8Array
//   there is written as the JSON array of its numbers, so the host reads the
//   same request either way; its bytes are read when the call is sent. Where
//   the command declared a refusal for a longer value
//   (ByteArgumentSpec::too_long), the page's script instead refuses the call
//   with it, on both ways, before the value is read or written. Any other
//   value under a declared key goes as JSON, so it is refused exactly as on
//   the text way. Commands declared to answer bytes
//   (Plugin::byte_answers; the HTTP facility's fetch_read_body) go the byte
//   way even without byte arguments; on the text way the same command
//   answers in JSON. An answer that carries bytes, and its memfd, goes only to the call
//   it answers, so only to the page whose secret and address passed step 3.
//
// What a page sees when a call goes nowhere (the call rejects with the text)
//   "message refused"                    the host refused the message (step 3);
//                                        on the byte way, its empty reply
//   "the page is gone"                   byte way: the web process no longer
//                                        has the page the sender belongs to
//   "the host's answer could not be read"  byte way: a shared answer that is
//                                        not a sealed memfd, or could not be
//                                        read whole
//   "the host sent an unreadable answer" an answer that is not "1" or "0" +
//                                        JSON
//   "the arguments are not a JSON value" the arguments have no JSON text
//                                        (a function, a symbol)
//   "the arguments hold a text the bridge keeps for itself"  a string of
//                                        the arguments equals a stand-in of
//                                        the byte way's (never by chance)
//   WebKit's error text                  byte way: the message could not be
//                                        sent
//   Anything thrown while the arguments are read (a cycle, a toJSON, a
//   getter) rejects with its message.
//
// The sequence of a call
//   1. page: invoke() reads the arguments once (each byte-array element once),
//      builds the message from built-ins taken at load and objects without a
//      prototype, and posts it or hands it to the sender.
//   2. web (byte way): checks the call's shape (texts, Uint8Arrays) and sends
//      the user message from the page it belongs to.
//   3. host, main thread: checks in this order, refusing the message (it
//      reaches nothing) at the first failure:
//        - the view's address is an app page (is_app_uri), which also refuses a
//          page that navigated away meanwhile;
//        - the secret, compared in constant time. WebKitGTK does not say which
//          frame posted: only the bridge script knows the secret, and it runs
//          only in the top frame of app pages, so the secret stands for the
//          frame;
//        - the name literal is a JSON string (a name with a lone surrogate is
//          answered with the gate's refusal);
//        - raw bytes only under the command's declared keys, each key once, no
//          longer than its limit (byte_argument_intake.h); only when every
//          key has passed is a shared payload read, and only from a memfd
//          sealed as shared_bytes.h seals it, no larger than its key's limit.
//          Until then nothing of the message is copied or read.
//      Then the framework's gate (authority.h) decides on the command for the
//      window and the local origin, and the command answers.
//   4. host: the answer goes back on the main thread, where WebKit's replies
//      live.
//
// Test builds add two echoes of the bare transport; they are described with
// their code (answer_echo in gtk_window.cpp).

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

/// The user message of the byte way and the type of its parameters: secret,
/// name literal, args JSON, the (key, bytes) pairs carried in the message,
/// then the (key, index into the message's file descriptors) pairs carried
/// in shared payloads (shared_bytes.h). Its reply holds one byte string: "1"
/// + JSON, "0" + JSON, or nothing when refused.
inline constexpr std::string_view kInvokeMessage = "invoke";
inline constexpr std::string_view kInvokeParameters = "(ayayaya(ayay)a(ayh))";

/// The reply of the byte way for a success whose value holds bytes: "1" +
/// the JSON object with a null under the key, the key, and the bytes, in
/// the reply or (kSharedAnswerParameters) as the index of the reply's file
/// descriptor that holds them.
inline constexpr std::string_view kBytesAnswerParameters = "(ayayay)";
inline constexpr std::string_view kSharedAnswerParameters = "(ayayh)";

}  // namespace vendelorbix::framework::gtk
