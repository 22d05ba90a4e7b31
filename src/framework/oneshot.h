#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace vendelorbix::framework {

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable_any cv;  // waits can observe a stop token
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

/// The sending end of a single-use channel. Dropping it without sending
/// closes the channel. Any thread.
template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) noexcept = default;
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { close(); }

  /// Sends the value; false when nobody listens any more or it was used.
  bool send(T value) {
    if (!s_)
      return false;
    std::unique_lock lock(s_->mutex);
    if (s_->receiver_gone || s_->sender_gone)
      return false;
    s_->value.emplace(std::move(value));
    s_->sender_gone = true;
    lock.unlock();
    s_->cv.notify_all();
    s_.reset();
    return true;
  }

 private:
  void close() {
    if (!s_)
      return;
    {
      std::lock_guard lock(s_->mutex);
      s_->sender_gone = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

/// The receiving end. Any thread.
template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() {
    if (!s_)
      return;
    std::lock_guard lock(s_->mutex);
    s_->receiver_gone = true;
  }

  /// Blocks until a value arrives (answered), the sender is dropped
  /// (nothing) or `stop` is requested (nothing, unless a value came first).
  std::optional<T> recv(std::stop_token stop = {}) {
    std::unique_lock lock(s_->mutex);
    s_->cv.wait(lock, stop, [&] { return s_->value.has_value() || s_->sender_gone; });
    return std::move(s_->value);
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> s_;
};

/// A new single-use channel carrying one T.
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace vendelorbix::framework
