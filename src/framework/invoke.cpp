#include "framework/invoke.h"

#include <simdjson.h>

#include <optional>

#include "framework/authority.h"
#include "support/json/json_string.h"
#include "support/json/json_writer.h"

namespace vendelorbix::framework {

struct Responder::State {
  State(Sink s, BytesSink b) : sink(std::move(s)), bytes_sink(std::move(b)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // A handler that dropped the message without answering would leave the
    // page's promise pending forever; answer for it.
    if (!done.exchange(true))
      sink(false, support::json::quote(kCommandEndedWithoutAnswer));
  }
  Sink sink;
  BytesSink bytes_sink;
  std::atomic<bool> done{false};
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink), nullptr)) {}

Responder::Responder(Sink sink, BytesSink bytes_sink)
    : state_(std::make_shared<State>(std::move(sink), std::move(bytes_sink))) {}

bool Responder::carries_bytes() const {
  return state_ && state_->bytes_sink;
}

bool Responder::resolve_with_bytes(std::string json, std::string key, ByteBlock bytes) const {
  if (!state_ || state_->done.exchange(true))
    return false;
  if (!state_->bytes_sink) {
    state_->sink(false, support::json::quote(kCommandEndedWithoutAnswer));
    return true;
  }
  state_->bytes_sink(std::move(json), std::move(key), std::move(bytes));
  return true;
}

bool Responder::resolve(std::string json) const {
  if (!state_ || state_->done.exchange(true))
    return false;
  state_->sink(true, std::move(json));
  return true;
}

bool Responder::reject(std::string json) const {
  if (!state_ || state_->done.exchange(true))
    return false;
  state_->sink(false, std::move(json));
  return true;
}

bool Responder::reject_text(std::string_view text) const {
  return reject(support::json::quote(text));
}

bool Responder::answered() const {
  return !state_ || state_->done.load();
}

namespace {

namespace sj = simdjson;

// The string a whole JSON text holds, when it is one string literal that
// holds text.
std::optional<std::string> whole_string(std::string_view json) {
  // Names are short; one parser per thread saves its allocation per call.
  thread_local sj::ondemand::parser parser;
  const sj::padded_string padded(json);
  sj::ondemand::document doc;
  std::string_view token;
  std::string_view text;
  // The literal's token must span the whole text: nothing may follow it.
  if (json.empty() || json.front() != '"' || parser.iterate(padded).get(doc) != sj::SUCCESS ||
      doc.raw_json_token().get(token) != sj::SUCCESS || token.size() != json.size() ||
      doc.get_string().get(text) != sj::SUCCESS) {
    return std::nullopt;
  }
  return std::string(text);
}

// The literal's body inside a JSON string written with the quoted text
// around it: both are JSON string bodies, so the result is one literal.
std::string refusal_around(std::string_view body) {
  constexpr char kSlot = '\x01';
  const std::string text = not_allowed_text(std::string_view(&kSlot, 1));
  const std::size_t at = text.find(kSlot);
  std::string before = support::json::quote(std::string_view(text).substr(0, at));
  std::string after = support::json::quote(std::string_view(text).substr(at + 1));
  before.pop_back();
  return before + std::string(body) + after.substr(1);
}

}  // namespace

PageCommandName read_command_name(std::string_view literal) {
  PageCommandName out;
  if (auto text = whole_string(literal)) {
    out.kind = PageCommandName::Kind::kText;
    out.text = std::move(*text);
    return out;
  }
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"')
    return out;
  const std::string_view body = literal.substr(1, literal.size() - 2);
  const auto lone = support::json::lone_surrogates(body);
  if (lone.empty())
    return out;
  // Control characters must be escaped in JSON, and the body goes back to
  // the page as it is.
  for (const char c : body) {
    if (static_cast<unsigned char>(c) < 0x20)
      return out;
  }
  // Well formed but for its lone surrogates: with each of them replaced by
  // an escape of a character, the literal must read as text.
  std::string repaired(literal);
  for (const auto& unit : lone)
    repaired.replace(unit.offset + 1, 6, "\\ufffd");
  if (!whole_string(repaired))
    return out;
  out.kind = PageCommandName::Kind::kNoText;
  out.refusal = refusal_around(body);
  return out;
}

}  // namespace vendelorbix::framework
