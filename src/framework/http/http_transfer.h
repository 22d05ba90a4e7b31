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
  /// Largest chunk one body read answers: above what can be received before
  /// a pause (the high water plus one receive), so a read takes the whole
  /// file the bytes came into.
  static constexpr std::size_t kMaxChunk = std::size_t{8} << 20;

  /// `scope`: the allow-list every URL a redirect leads to must pass.
  explicit HttpTransfer(HttpRequestParams params, ScopeEntries scope = {})
      : params_(std::move(params)), scope_(std::move(scope)) {}
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  /// Keeps `lease` for as long as the request body is held: it goes with
  /// the body (release_body) or with the transfer. Before the transfer is
  /// started.
  void hold_with_body(std::shared_ptr<void> lease);
  /// Engine thread, once no hop will send the body again (curl is done with
  /// the transfer, or it ended before it started): frees the request body
  /// and what was held with it, on this thread. A large body would otherwise
  /// go with the last reference to the transfer, which can be the main
  /// thread's, and freeing hundreds of megabytes there stalls the main loop.
  void release_body();

  /// A response known up front (data URLs): head and whole body.
  void complete_from_memory(HttpHead head, std::string body);

  /// Calls `waiter` with the head once it is known, or with the failure.
  void read_head(HeadWaiter waiter);
  /// Calls `waiter` with the next bytes (at most kMaxChunk) once some are
  /// there or the body ended, or with the failure. One read waits at a time:
  /// while one does, answers false and drops `waiter` uncalled. Bytes
  /// received from the network come as the file they were received into,
  /// sealed: the chunk can go on to the page as it is, and takes its memory
  /// with it.
  bool read_body(BodyWaiter waiter);
  /// Body bytes the transfer holds, not yet read: a chunk's memory leaves
  /// with the chunk. For tests and diagnostics.
  std::size_t held_bytes() const;
  /// Ends the request with the failure text; pending waiters get it.
  void fail(const std::string& text);
  /// Whether a command is waiting on this transfer.
  bool has_waiter() const;
  /// Whether the transfer has ended with a failure (a cancel included).
  bool failed() const;

  /// The request as the page made it. Engine thread, or before start().
  const HttpRequestParams& params() const { return params_; }
  const ScopeEntries& scope() const { return scope_; }

  /// Engine thread: bytes arrived (with the head the first time); false asks
  /// curl to pause and offer them again later. They are written to the file
  /// the next read takes, and wait for on_received().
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
    std::optional<support::Result<HttpChunk>> chunk;

    void deliver();
  };

  // Takes the head waiter once the head is known and, when `body_ready`, the
  // body waiter with the next chunk; lock held.
  Handover take_ready_waiters_locked(bool body_ready);
  // Takes up to kMaxChunk unread bytes; lock held. A chunk that cannot be
  // made fails the transfer, and the answer is that failure.
  support::Result<HttpChunk> take_chunk_locked();
  std::size_t unread_locked() const { return file_size_ + memory_.size() - offset_; }
  // The bytes received so far, sealed, as a chunk; lock held.
  std::optional<ByteBlock> take_file_locked();
  // Closes the file and drops every unread byte; lock held.
  void drop_unread_locked();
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
  // Received bytes not yet read: the first `file_size_` bytes of `file_`, a
  // shared payload in the making (shared_bytes.h) that a read seals and
  // takes whole, and a new one is made for the next bytes; then, from
  // `offset_`, those in `memory_`: a body known up front, or what came once
  // no file could be made or written.
  int file_ = -1;
  std::size_t file_size_ = 0;
  bool in_memory_ = false;
  std::string memory_;
  std::size_t offset_ = 0;
  bool complete_ = false;
  bool paused_ = false;
  HeadWaiter head_waiter_;
  BodyWaiter body_waiter_;
  std::function<void()> on_resume_;  // set by the engine while it runs the transfer
};

}  // namespace vendelorbix::framework
