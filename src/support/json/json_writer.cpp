/*
 * Builds compact JSON in one string, appending each token as the chained calls arrive. Every value
 * method calls before_value first, which decides whether a comma goes in using a stack of
 * per-container flags. begin_* push a flag and end_* pop it. key sets after_key_ so that the value
 * after the colon gets no comma. Strings go through append_quoted and raw values are appended as
 * given. The calls must be balanced, with a key before each object member.
 */
#include "support/json/json_writer.h"

#include "support/utf8.h"

namespace vendelorbix::support::json {

void Writer::before_value() {
  // A value right after its key follows the colon, so it gets no comma. The container's flag was
  // already cleared by the key.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At top level the stack is empty and no separator is added. In [1,2], the first number finds
  // true, writes no comma and clears the flag; the second finds false and writes ','.
  if (!first_.empty()) {
    if (!first_.back())
      out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  append_quoted(out_, text);
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::number(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::number(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The text is made valid UTF-8 first, so bytes of 0x80 and above can be copied unescaped below.
  const std::string clean = utf8_lossy(text);
  out.push_back('"');
  for (const char c : clean) {
    const auto u = static_cast<unsigned char>(c);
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
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0x0f]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

std::string quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

}  // namespace vendelorbix::support::json
