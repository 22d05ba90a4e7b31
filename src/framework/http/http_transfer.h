#pragma once

// Framework-internal: the mailbox between one request's transfer on the
// network thread and the commands that read it.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/authority.h"
#include "framework/http/http_types.h"
#include "support/result.h"

namespace vendelorbix::framework {

/// The state of one request, shared by the engine thread (which fills it) and
/// the facility's commands (which read it). Waiters are called exactly once,
/// on whichever thread completes them, never under the transfer's lock.
/// Any thread.
class HttpTransfer {
 public:
  using HeadWaiter = std::function<void(support::Result<HttpHead>)>;
  using BodyWaiter = std::function<void(support::Result<HttpChunk>)>;

  /// Unread bytes at which the transfer pauses until the page reads more.
  static constexpr std::size_t kHighWater = std::size_t{4} << 20;
  /// Largest chunk one body read answers: above what can be waiting (the
  /// high water plus one receive), so a read takes the buffer without a copy.
  static constexpr std::size_t kMaxChunk = std::size_t{8} << 20;

  /// `scope`: the allow-list every URL a redirect leads to must pass.
  explicit HttpTransfer(HttpRequestParams params, ScopeEntries scope = {})
      : params_(std::move(params)), scope_(std::move(scope)) {}
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  /// Keeps `lease` for as long as the request body is held: it goes with
  /// the body (release_body) or with the transfer. Before the transfer is
  /// started.
  void hold_with_body(std::shared_ptr<void> lease);
  /// Engine thread, once no hop will send the body again (curl is done with
  /// the transfer): frees the request body and what was held with it.
  void release_body();

  /// A response known up front (data URLs): head and whole body.
  void complete_from_memory(HttpHead head, std::string body);

  /// Calls `waiter` with the head once it is known, or with the failure.
  void read_head(HeadWaiter waiter);
  /// Calls `waiter` with the next bytes (at most kMaxChunk) once some are
  /// there or the body ended, or with the failure. One read waits at a time:
  /// while one does, answers false and drops `waiter` uncalled.
  bool read_body(BodyWaiter waiter);
  /// Gives back the bytes of a chunk once it has been answered, so the next
  /// receive reuses its memory instead of growing a new buffer from empty.
  /// One such buffer is kept; others are freed.
  void recycle(std::string bytes);
  /// Memory the transfer holds for body bytes (its buffers' capacity), for
  /// tests and diagnostics.
  std::size_t buffered_capacity() const;
  /// Ends the request with the failure text; pending waiters get it.
  void fail(const std::string& text);
  /// Whether a command is waiting on this transfer.
  bool has_waiter() const;
  /// Whether the transfer has ended with a failure (a cancel included).
  bool failed() const;

  const HttpRequestParams& params() const { return params_; }
  const ScopeEntries& scope() const { return scope_; }

  /// Engine thread: bytes arrived (with the head the first time); false asks
  /// curl to pause and offer them again later. They wait for on_received().
  bool on_bytes(const char* data, std::size_t size, std::optional<HttpHead> head);
  /// Engine thread: a round of receiving is over; a waiting body read gets
  /// every byte that came in it.
  void on_received();
  /// Engine thread: the transfer ended well.
  void on_complete(std::optional<HttpHead> head);
  /// Engine thread: how to ask for more bytes after a pause (null: none).
  void set_on_resume(std::function<void()> fn);

 private:
  // Waiters taken out under the lock with their answers, called once it is
  // released.
  struct Handover {
    HeadWaiter head_waiter;
    HttpHead head;
    BodyWaiter body_waiter;
    HttpChunk chunk;

    void deliver();
  };

  // Takes the head waiter once the head is known and, when `body_ready`, the
  // body waiter with the next chunk; lock held.
  Handover take_ready_waiters_locked(bool body_ready);
  // Takes up to kMaxChunk unread bytes; lock held.
  HttpChunk take_chunk_locked();
  std::size_t unread_locked() const { return buffer_.size() - offset_; }
  // After a read: how to resume a paused transfer once enough was read
  // (null: nothing to do); lock held.
  std::function<void()> resume_if_drained_locked();

  // Constant but for the body, which only the engine thread reads and frees.
  HttpRequestParams params_;
  const ScopeEntries scope_;
  mutable std::mutex mutex_;
  std::shared_ptr<void> body_lease_;
  std::optional<HttpHead> head_;
  std::optional<std::string> failure_;
  // Received bytes not yet read start at `offset_`; the engine appends to
  // `buffer_` while a chunk taken from it is being answered. `spare_` is an
  // emptied buffer given back by recycle(), swapped in when a chunk is taken.
  std::string buffer_;
  std::string spare_;
  std::size_t offset_ = 0;
  bool complete_ = false;
  bool paused_ = false;
  HeadWaiter head_waiter_;
  BodyWaiter body_waiter_;
  std::function<void()> on_resume_;  // set by the engine while it runs the transfer
};

}  // namespace vendelorbix::framework
