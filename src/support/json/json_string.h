#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vendelorbix::support::json {

/// A \u escape of a UTF-16 surrogate without its partner: a high surrogate
/// (D800-DBFF) not followed by a low one (DC00-DFFF), or a low one alone.
/// JSON allows them in string literals; they stand for no character, so a
/// strict reader (simdjson among them) refuses the whole string.
struct LoneSurrogate {
  std::size_t offset;  // of the backslash, in the scanned text
  std::uint16_t unit;
};

/// The lone surrogates in the text of a JSON string literal (with or without
/// its quotes), in order. Only \u escapes are looked at; whether the rest of
/// the literal is well formed is the parser's question.
std::vector<LoneSurrogate> lone_surrogates(std::string_view literal);

/// The escape as JSON.stringify writes it, e.g. "\ud800".
std::string escape_text(std::uint16_t unit);

}  // namespace vendelorbix::support::json
