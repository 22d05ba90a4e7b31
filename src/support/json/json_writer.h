#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vendelorbix::support::json {

/// Writes compact JSON (no spaces) with keys in the order they are written.
/// Strings are taken as UTF-8; invalid sequences are written as U+FFFD so the
/// output is always valid JSON.
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& boolean(bool value);
  Writer& null();
  Writer& number(std::int64_t value);
  Writer& number(std::uint64_t value);
  Writer& number(int value) { return number(static_cast<std::int64_t>(value)); }
  /// Inserts an already serialised JSON value.
  Writer& raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

/// The JSON string literal for the text (quoted and escaped).
std::string quote(std::string_view text);

/// Appends the escaped string literal to out.
void append_quoted(std::string& out, std::string_view text);

}  // namespace vendelorbix::support::json
