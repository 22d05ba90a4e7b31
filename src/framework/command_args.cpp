/*
 * Reads a command's JSON arguments and raw byte arguments and words the errors that callers
 * report. CommandArgs parses the JSON once at construction with simdjson's on-demand parser and
 * records whether the top level is an object. lookup finds a key in any order and reports a
 * missing key, or a non-object document, as the missing-key message; present, text and custom
 * build on it. take_bytes hands out each key's byte block at most once. describe_unexpected names
 * a value's type and content for "invalid type" messages.
 */
#include "framework/command_args.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "support/json/json_string.h"

namespace vendelorbix::framework {
namespace sj = simdjson;

// For example, command "save", key "path" and reason "x" give "invalid args `path` for command
// `save`: x".
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += reason;
  return out;
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  std::string out = "command ";
  out += command;
  out += " missing required key ";
  out += key;
  return out;
}

namespace {

// Debug-style quoting of a string, the way the reader reports it.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}",
                        static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  out += '"';
  return out;
}

// Floats are shown in plain decimal with at least one fractional digit.
std::string float_text(double d) {
  if (std::isnan(d))
    return "NaN";
  if (std::isinf(d))
    return d > 0 ? "inf" : "-inf";
  // Fixed notation of a large double such as 1e308 runs past 300 digits, hence the buffer size. If
  // to_chars still fails, to_string is used.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out = ec == std::errc{} ? std::string(buf, end) : std::to_string(d);
  // to_chars writes 2.0 as "2", which becomes "2.0".
  if (out.find('.') == std::string::npos)
    out += ".0";
  return out;
}

// What is wrong with a string that the reader cannot decode, given its JSON
// token. JSON lets a \u escape name half of a surrogate pair on its own, but
// such a string holds no text (JSON.stringify writes one for a lone
// surrogate of a page string).
std::string unreadable_string(std::string_view token) {
  // Names the first lone surrogate in the token; otherwise the failure is put down to an escape.
  const auto lone = support::json::lone_surrogates(token);
  if (!lone.empty())
    return "string with lone surrogate " + support::json::escape_text(lone.front().unit);
  return "string with an invalid escape";
}

}  // namespace

std::string describe_unexpected(sj::ondemand::value value) {
  sj::ondemand::json_type type;
  if (value.type().get(type) != sj::SUCCESS)
    return "invalid value";
  switch (type) {
    case sj::ondemand::json_type::null:
      return "null";
    case sj::ondemand::json_type::boolean: {
      bool b = false;
      if (value.get_bool().get(b) != sj::SUCCESS)
        return "invalid value";
      return b ? "boolean `true`" : "boolean `false`";
    }
    case sj::ondemand::json_type::string: {
      // The raw token is kept so that a failed decode can be explained from it.
      const std::string_view token = value.raw_json_token();
      std::string_view s;
      if (value.get_string().get(s) != sj::SUCCESS)
        return unreadable_string(token);
      return "string " + debug_quoted(s);
    }
    case sj::ondemand::json_type::array:
      return "sequence";
    case sj::ondemand::json_type::object:
      return "map";
    case sj::ondemand::json_type::number: {
      sj::ondemand::number_type nt;
      if (value.get_number_type().get(nt) != sj::SUCCESS)
        return "invalid value";
      // Values past the int64 range reach the unsigned branch; any other number is read as a
      // double.
      if (nt == sj::ondemand::number_type::signed_integer) {
        std::int64_t i = 0;
        if (value.get_int64().get(i) != sj::SUCCESS)
          return "invalid value";
        return "integer `" + std::to_string(i) + "`";
      }
      if (nt == sj::ondemand::number_type::unsigned_integer) {
        std::uint64_t u = 0;
        if (value.get_uint64().get(u) != sj::SUCCESS)
          return "invalid value";
        return "integer `" + std::to_string(u) + "`";
      }
      double d = 0;
      if (value.get_double().get(d) != sj::SUCCESS)
        return "invalid value";
      return "floating point `" + float_text(d) + "`";
    }
    default:
      return "invalid value";
  }
}

CommandArgs::CommandArgs(std::string command, std::string_view args_json,
                         std::vector<ByteArgument> byte_args)
    : command_(std::move(command)), byte_args_(std::move(byte_args)), json_(args_json) {
  sj::ondemand::json_type type;
  // A parse failure or a non-object top level leaves object_ false, so every later lookup reports
  // its key as missing.
  object_ = parser_.iterate(json_).get(doc_) == sj::SUCCESS &&
            doc_.type().get(type) == sj::SUCCESS && type == sj::ondemand::json_type::object;
}

support::Result<sj::ondemand::value> CommandArgs::lookup(std::string_view key) {
  const auto missing = [&] {
    return support::err(invalid_args_text(command_, key, missing_key_reason(command_, key)));
  };
  if (!object_)
    return missing();
  sj::ondemand::value value;
  // Any parser error other than a missing field is reported with simdjson's own message.
  const auto error = doc_.find_field_unordered(key).get(value);
  if (error == sj::NO_SUCH_FIELD)
    return missing();
  if (error != sj::SUCCESS) {
    return support::err(invalid_args_text(command_, key, sj::error_message(error)));
  }
  return value;
}

std::optional<ByteBlock> CommandArgs::take_raw(std::string_view key) {
  for (auto it = byte_args_.begin(); it != byte_args_.end(); ++it) {
    // Only the first argument with the key is returned and erased.
    if (it->key == key) {
      ByteBlock bytes = std::move(it->bytes);
      byte_args_.erase(it);
      return bytes;
    }
  }
  return std::nullopt;
}

std::optional<ByteBlock> CommandArgs::take_bytes(std::string_view key_path) {
  // The key is recorded even when no byte argument exists, so a second take of it fails either
  // way.
  if (!mark_taken(key_path))
    return std::nullopt;
  return take_raw(key_path);
}

bool CommandArgs::mark_taken(std::string_view key) {
  for (const auto& taken : taken_) {
    if (taken == key)
      return false;
  }
  taken_.emplace_back(key);
  return true;
}

bool CommandArgs::present(std::string_view key) {
  auto found = lookup(key);
  if (!found.ok())
    return false;
  sj::ondemand::json_type type;
  // A key set to JSON null counts as absent, and so does a lookup error.
  return found->type().get(type) == sj::SUCCESS && type != sj::ondemand::json_type::null;
}

support::Result<std::string> CommandArgs::text(std::string_view key) {
  return custom<std::string>(key, [](sj::ondemand::value value) -> support::Result<std::string> {
    sj::ondemand::json_type type;
    // For example, a non-string argument gives "invalid type: integer `5`, expected a string".
    if (value.type().get(type) != sj::SUCCESS || type != sj::ondemand::json_type::string)
      return support::err("invalid type: " + describe_unexpected(value) + ", expected a string");
    // A string, but perhaps one that holds no text.
    const std::string_view token = value.raw_json_token();
    std::string_view s;
    if (value.get_string().get(s) != sj::SUCCESS)
      return support::err("invalid value: " + unreadable_string(token) + ", expected a string");
    return std::string(s);
  });
}

}  // namespace vendelorbix::framework
