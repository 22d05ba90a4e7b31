#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

  Responder() = default;
  explicit Responder(Sink sink);

  /// Answers success with a serialised JSON value. Returns false if the call
  /// was already answered.
  bool resolve(std::string json) const;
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

/// A command message as the bridge delivers it: name, the JSON object of
/// arguments (serialised), the sender and the one-time responder.
struct InvokeMessage {
  std::string command;
  std::string args;  // a JSON value; commands expect an object
  std::string window_label;
  std::string webview_label;
  Origin origin = Origin::kLocal;
  std::string url;  // the calling page's address, when remote
  Responder responder;
};

}  // namespace vendelorbix::framework
