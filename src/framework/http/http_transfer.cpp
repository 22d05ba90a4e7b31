#include "framework/http/http_transfer.h"

#include <algorithm>
#include <utility>

namespace vendelorbix::framework {

void HttpTransfer::hold_with_body(std::shared_ptr<void> lease) {
  std::lock_guard lock(mutex_);
  body_lease_ = std::move(lease);
}

void HttpTransfer::release_body() {
  // Both go when this returns, outside the lock: the body may be hundreds of
  // megabytes, and the lease gives its bytes back to the facility's bound.
  auto body = std::exchange(params_.body, {});
  std::shared_ptr<void> lease;
  {
    std::lock_guard lock(mutex_);
    lease.swap(body_lease_);
  }
}

void HttpTransfer::complete_from_memory(HttpHead head, std::string body) {
  std::lock_guard lock(mutex_);
  head_ = std::move(head);
  buffer_ = std::move(body);
  offset_ = 0;
  complete_ = true;
}

void HttpTransfer::set_on_resume(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  on_resume_ = std::move(fn);
}

HttpChunk HttpTransfer::take_chunk_locked() {
  HttpChunk chunk;
  const std::size_t unread = unread_locked();
  if (offset_ == 0 && unread <= kMaxChunk) {
    // The common case hands the whole buffer over without a copy, and the
    // engine goes on receiving into the spare one (emptied, capacity kept)
    // while this chunk is answered.
    chunk.bytes.swap(buffer_);
    buffer_.swap(spare_);
  } else {
    const std::size_t n = std::min(unread, kMaxChunk);
    chunk.bytes.assign(buffer_, offset_, n);
    offset_ += n;
    if (offset_ == buffer_.size()) {
      buffer_.clear();
      offset_ = 0;
    }
  }
  chunk.done = complete_ && unread_locked() == 0;
  return chunk;
}

std::function<void()> HttpTransfer::resume_if_drained_locked() {
  if (!paused_ || unread_locked() >= kHighWater / 2)
    return nullptr;
  paused_ = false;
  return on_resume_;
}

void HttpTransfer::read_head(HeadWaiter waiter) {
  std::optional<support::Result<HttpHead>> answer;
  {
    std::lock_guard lock(mutex_);
    if (head_)
      answer.emplace(*head_);
    else if (failure_)
      answer.emplace(support::err(*failure_));
    else
      head_waiter_ = std::move(waiter);
  }
  if (answer)
    waiter(std::move(*answer));
}

bool HttpTransfer::read_body(BodyWaiter waiter) {
  std::optional<support::Result<HttpChunk>> answer;
  std::function<void()> resume;
  {
    std::lock_guard lock(mutex_);
    if (body_waiter_)
      return false;
    if (unread_locked() > 0) {
      answer.emplace(take_chunk_locked());
      resume = resume_if_drained_locked();
    } else if (complete_) {
      answer.emplace(HttpChunk{{}, true});
    } else if (failure_) {
      answer.emplace(support::err(*failure_));
    } else {
      body_waiter_ = std::move(waiter);
    }
  }
  if (resume)
    resume();
  if (answer)
    waiter(std::move(*answer));
  return true;
}

void HttpTransfer::recycle(std::string bytes) {
  bytes.clear();
  std::lock_guard lock(mutex_);
  // Only a transfer still receiving has a use for it; one spare is enough,
  // so memory stays at two buffers however the page reads.
  if (complete_ || failure_ || bytes.capacity() <= spare_.capacity())
    return;
  spare_.swap(bytes);
}

std::size_t HttpTransfer::buffered_capacity() const {
  std::lock_guard lock(mutex_);
  return buffer_.capacity() + spare_.capacity();
}

void HttpTransfer::fail(const std::string& text) {
  HeadWaiter head_waiter;
  BodyWaiter body_waiter;
  {
    std::lock_guard lock(mutex_);
    if (!failure_)
      failure_ = text;
    spare_ = std::string();
    head_waiter = std::move(head_waiter_);
    body_waiter = std::move(body_waiter_);
    head_waiter_ = nullptr;
    body_waiter_ = nullptr;
  }
  if (head_waiter)
    head_waiter(support::err(text));
  if (body_waiter)
    body_waiter(support::err(text));
}

bool HttpTransfer::has_waiter() const {
  std::lock_guard lock(mutex_);
  return head_waiter_ || body_waiter_;
}

bool HttpTransfer::failed() const {
  std::lock_guard lock(mutex_);
  return failure_.has_value();
}

HttpTransfer::Handover HttpTransfer::take_ready_waiters_locked(bool body_ready) {
  Handover out;
  if (head_waiter_ && head_) {
    out.head_waiter = std::move(head_waiter_);
    head_waiter_ = nullptr;
    out.head = *head_;
  }
  if (body_ready && body_waiter_) {
    out.body_waiter = std::move(body_waiter_);
    body_waiter_ = nullptr;
    out.chunk = take_chunk_locked();
  }
  return out;
}

void HttpTransfer::Handover::deliver() {
  if (head_waiter)
    head_waiter(std::move(head));
  if (body_waiter)
    body_waiter(std::move(chunk));
}

bool HttpTransfer::on_bytes(const char* data, std::size_t size, std::optional<HttpHead> head) {
  Handover handover;
  bool accepted = true;
  {
    std::lock_guard lock(mutex_);
    if (head && !head_)
      head_ = std::move(*head);
    if (unread_locked() >= kHighWater) {
      // curl keeps these bytes and offers them again once resumed.
      paused_ = true;
      accepted = false;
    } else {
      if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
        buffer_.erase(0, offset_);
        offset_ = 0;
      }
      const std::size_t need = buffer_.size() + size;
      if (need > buffer_.capacity()) {
        // Doubling while small; past a quarter of the pause mark straight to
        // the most that can wait, so a body of megabytes is not copied over
        // and over as its buffer grows. A new string's reserve is exact
        // (growing one in place may double it), which keeps every buffer's
        // capacity, and so the memory a transfer holds, below that mark.
        std::size_t want = std::max(need, 2 * buffer_.capacity());
        if (want > kHighWater / 4)
          want = std::max(need, kHighWater + size);
        std::string bigger;
        bigger.reserve(want);
        bigger.append(buffer_);
        buffer_.swap(bigger);
      }
      buffer_.append(data, size);
    }
    // Bodies are answered once per receive round (on_received), not per piece.
    handover = take_ready_waiters_locked(false);
  }
  handover.deliver();
  return accepted;
}

void HttpTransfer::on_received() {
  Handover handover;
  std::function<void()> resume;
  {
    std::lock_guard lock(mutex_);
    if (!body_waiter_ || unread_locked() == 0)
      return;
    handover = take_ready_waiters_locked(true);
    // One round can fill the buffer to the pause mark; the read that
    // drained it is the only one coming, so it must resume the transfer.
    resume = resume_if_drained_locked();
  }
  if (resume)
    resume();
  handover.deliver();
}

void HttpTransfer::on_complete(std::optional<HttpHead> head) {
  Handover handover;
  {
    std::lock_guard lock(mutex_);
    if (head && !head_)
      head_ = std::move(*head);
    complete_ = true;
    on_resume_ = nullptr;
    spare_ = std::string();  // nothing more will be received
    handover = take_ready_waiters_locked(true);
  }
  handover.deliver();
}
}  // namespace vendelorbix::framework
