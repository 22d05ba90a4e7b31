#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/byte_block.h"

namespace vendelorbix::framework {

/// The failure a page call gets when its command ended without answering:
/// it dropped the call, or it ended abnormally (an exception), on the main
/// thread or on a worker alike.
inline constexpr const char* kCommandEndedWithoutAnswer = "command ended without an answer";

/// The one-time means of answering a page call. Copies share one answer: the
/// first resolve or reject wins, later ones are ignored. If every copy is
/// dropped without an answer the call is rejected, so a page promise never
/// hangs. Any thread.
class Responder {
 public:
  /// Receives (ok, json value); called exactly once, on any thread.
  using Sink = std::function<void(bool ok, std::string json)>;
  /// Receives a success whose value holds bytes: the JSON object with a null
  /// under `key`, and the bytes that stand there in the page. Called instead
  /// of the sink, on any thread; it drops the bytes as soon as it has
  /// carried them, so memory on loan goes back to its owner.
  using BytesSink = std::function<void(std::string json, std::string key, ByteBlock bytes)>;

  Responder() = default;
  explicit Responder(Sink sink);
  /// A responder whose way back to the page carries bytes as they are.
  Responder(Sink sink, BytesSink bytes_sink);

  /// Answers success with a serialised JSON value. Returns false if the call
  /// was already answered.
  bool resolve(std::string json) const;
  /// Whether the way back carries bytes (resolve_with_bytes); without it an
  /// answer must put its bytes into the JSON. Any thread.
  bool carries_bytes() const;
  /// Answers success with a JSON object whose `key` holds null, to be
  /// replaced in the page by the bytes (a Uint8Array). Only where
  /// carries_bytes(); otherwise the call fails as answered without a value.
  bool resolve_with_bytes(std::string json, std::string key, ByteBlock bytes) const;
  /// Answers failure with a serialised JSON value.
  bool reject(std::string json) const;
  /// Answers failure with a JSON string made of the text.
  bool reject_text(std::string_view text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// Where a page call came from.
enum class Origin {
  kLocal,   // the app's own content, in the top frame
  kRemote,  // any other page
};

/// A command argument that the bridge may carry as raw bytes instead of JSON
/// (see Builder::byte_argument).
struct ByteArgumentSpec {
  std::string command;
  /// The argument's key, or the path of keys to it inside the argument
  /// object, parts joined by "." ("clientConfig.data": the key `data` of the
  /// object under `clientConfig`). Parts themselves hold no ".".
  std::string key;
  /// The most elements the command takes. A longer array goes as JSON, so
  /// the bridge never builds bytes for a value that is refused anyway.
  std::size_t max_length = 0;
  /// When not empty, the refusal of a longer array or Uint8Array: the
  /// bridge script answers the call with it before the value is read or
  /// written (so a value the command refuses costs no copy on either way),
  /// and the command's own reader refuses with the same text.
  std::string too_long = {};
};

/// An argument that arrived as raw bytes: the page passed an array whose
/// elements are all integers 0-255. A large one may still lie in the shared
/// payload it came in, mapped but not yet read.
struct ByteArgument {
  std::string key;  // as ByteArgumentSpec::key
  ByteBlock bytes;
};

/// A command message as the bridge delivers it: name, the JSON object of
/// arguments (serialised), the sender and the one-time responder.
struct InvokeMessage {
  std::string command;  // exactly as the page wrote it, NUL characters and all
  std::string args;     // a JSON value; commands expect an object
  /// Arguments carried as raw bytes, only under keys declared for the
  /// command. Each key is in `args` too, with a stand-in value that
  /// CommandArgs::byte_array ignores, so lookup and the order of refusals
  /// are those of the JSON object.
  std::vector<ByteArgument> byte_args;
  std::string window_label;
  std::string webview_label;
  Origin origin = Origin::kLocal;
  std::string url;  // the calling page's address, when remote
  Responder responder;
};

/// The command name of a page call, which the bridge sends as a JSON string
/// literal so that no character of it is lost on the way.
struct PageCommandName {
  enum class Kind {
    kText,       // `text` is the name, every character kept (NUL too)
    kNoText,     // the name holds a lone surrogate; `refusal` is the answer
    kMalformed,  // not a JSON string literal
  };
  Kind kind = Kind::kMalformed;
  std::string text;
  std::string refusal;
};

/// Reads the name from its JSON string literal. A name with a lone surrogate
/// can be no command's name and no permission's, so it gets the gate's
/// refusal "Command <name> not allowed by ACL" at once, as the JSON value of
/// the answer, with the name written back exactly as the page sent it (each
/// lone surrogate as its \udXXX escape, which the page reads back as that
/// very code unit). Any thread.
PageCommandName read_command_name(std::string_view literal);

}  // namespace vendelorbix::framework
