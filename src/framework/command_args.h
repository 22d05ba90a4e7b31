#pragma once

#include <simdjson.h>

#include <functional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace vendelorbix::framework {

/// The refusal for an argument that cannot be decoded:
/// "invalid args `<key>` for command `<command>`: <reason>".
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason);

/// The reason for a missing key: "command <command> missing required key <key>".
std::string missing_key_reason(std::string_view command, std::string_view key);

/// The JSON reader's description of a value it did not expect, e.g.
/// "integer `5`", "string \"abc\"", "null", "sequence", "map".
std::string describe_unexpected(simdjson::ondemand::value value);

/// Decodes a command's JSON argument object, one key at a time, in the order
/// the command takes them. Each read answers the value or the complete
/// refusal text. Keys the command does not read are ignored. Not thread-safe;
/// owned by the one task that answers the command.
class CommandArgs {
 public:
  CommandArgs(std::string command, std::string_view args_json);

  /// A text argument ("expected a string").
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

  /// True when the key is there with a value other than null.
  bool present(std::string_view key);

  const std::string& command() const { return command_; }

 private:
  support::Result<simdjson::ondemand::value> lookup(std::string_view key);

  std::string command_;
  simdjson::padded_string json_;
  simdjson::ondemand::parser parser_;
  simdjson::ondemand::document doc_;
  bool object_ = false;
};

}  // namespace vendelorbix::framework
