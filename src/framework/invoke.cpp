#include "framework/invoke.h"

#include "support/json/json_writer.h"

namespace vendelorbix::framework {

struct Responder::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // A handler that dropped the message without answering would leave the
    // page's promise pending forever; answer for it.
    if (!done.exchange(true))
      sink(false, support::json::quote(kCommandEndedWithoutAnswer));
  }
  Sink sink;
  std::atomic<bool> done{false};
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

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

}  // namespace vendelorbix::framework
