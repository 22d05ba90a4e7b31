#pragma once

#include <simdjson.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/invoke.h"
#include "support/result.h"

namespace vendelorbix::framework {

/// The refusal for an argument that cannot be decoded:
/// "invalid args `<key>` for command `<command>`: <reason>".
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason);

/// The reason for a missing key: "command <command> missing required key <key>".
std::string missing_key_reason(std::string_view command, std::string_view key);

/// The JSON reader's description of a value it did not expect, e.g.
/// "integer `5`", "string \"abc\"", "null", "sequence", "map", and for a
/// string that holds no text "string with lone surrogate \ud800".
std::string describe_unexpected(simdjson::ondemand::value value);

/// Decodes a command's JSON argument object, one key at a time, in the order
/// the command takes them. Each read answers the value or the complete
/// refusal text. Keys the command does not read are ignored. Not thread-safe;
/// owned by the one task that answers the command.
class CommandArgs {
 public:
  /// `byte_args`: the arguments the bridge carried as raw bytes (see
  /// InvokeMessage::byte_args).
  CommandArgs(std::string command, std::string_view args_json,
              std::vector<ByteArgument> byte_args = {});

  /// A text argument ("expected a string"). A string with a lone surrogate
  /// escape holds no text and is refused as "invalid value: string with lone
  /// surrogate \udc00, expected a string".
  support::Result<std::string> text(std::string_view key);

  /// A custom argument: `read` gets the value and answers the decoded value or
  /// its own refusal reason (without the "invalid args" prefix).
  template <class T>
  support::Result<T> custom(
      std::string_view key,
      const std::function<support::Result<T>(simdjson::ondemand::value)>& read) {
    auto found = lookup(key);
    if (!found.ok())
      return found.error();
    auto decoded = read(*found);
    if (!decoded.ok())
      return support::err(invalid_args_text(command_, key, decoded.error_text()));
    return decoded;
  }

  /// A byte-array argument (declared with Builder::byte_argument): the bytes
  /// the bridge carried raw go to `from_bytes`, any other value to
  /// `from_json`. Both answer the decoded value or their refusal reason, and
  /// a missing key is refused the same way either path. Raw bytes are handed
  /// over, not copied, so each key is taken once: a second read of it is
  /// refused ("... : the argument was already taken"), whichever way it came.
  template <class T>
  support::Result<T> byte_array(
      std::string_view key,
      const std::function<support::Result<T>(simdjson::ondemand::value)>& from_json,
      const std::function<support::Result<T>(std::vector<std::uint8_t>)>& from_bytes) {
    if (!mark_taken(key))
      return support::err(invalid_args_text(command_, key, "the argument was already taken"));
    auto found = lookup(key);
    if (!found.ok())
      return found.error();
    std::optional<ByteBlock> raw = take_raw(key);
    auto decoded = raw ? from_bytes(std::move(*raw).take_vector()) : from_json(*found);
    if (!decoded.ok())
      return support::err(invalid_args_text(command_, key, decoded.error_text()));
    return decoded;
  }

  /// The bytes the bridge carried raw under a declared key path (see
  /// ByteArgumentSpec::key), handed over once: nothing when they came as
  /// JSON or were taken before. A reader of the enclosing argument uses them
  /// in place of the JSON stand-in (a null) at that path.
  std::optional<ByteBlock> take_bytes(std::string_view key_path);

  /// True when the key is there with a value other than null.
  bool present(std::string_view key);

  const std::string& command() const { return command_; }

 private:
  support::Result<simdjson::ondemand::value> lookup(std::string_view key);
  std::optional<ByteBlock> take_raw(std::string_view key);
  /// False when the byte array under the key was taken before.
  bool mark_taken(std::string_view key);

  std::string command_;
  std::vector<ByteArgument> byte_args_;
  std::vector<std::string> taken_;
  simdjson::padded_string json_;
  simdjson::ondemand::parser parser_;
  simdjson::ondemand::document doc_;
  bool object_ = false;
};

}  // namespace vendelorbix::framework
