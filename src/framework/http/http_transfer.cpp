#include "framework/http/http_transfer.h"

#include <algorithm>
#include <utility>

#include "framework/shared_bytes.h"

namespace vendelorbix::framework {

namespace {

constexpr std::string_view kCannotKeep = "request failed: the response could not be kept";

// A sealed file of received bytes and its read-only mapping, released with
// the last block that refers to them.
struct SealedFile {
  SealedFile(int file, const void* at, std::size_t length) : fd(file), address(at), size(length) {}
  SealedFile(const SealedFile&) = delete;
  SealedFile& operator=(const SealedFile&) = delete;
  ~SealedFile() {
    unmap_shared_bytes(address, size);
    close(fd);
  }
  int fd;
  const void* address;
  std::size_t size;
};

}  // namespace

HttpTransfer::~HttpTransfer() {
  if (file_ >= 0)
    close(file_);
}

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
  memory_ = std::move(body);
  offset_ = 0;
  in_memory_ = true;
  complete_ = true;
}

void HttpTransfer::set_on_resume(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  on_resume_ = std::move(fn);
}

void HttpTransfer::drop_unread_locked() {
  if (file_ >= 0)
    close(file_);
  file_ = -1;
  file_size_ = 0;
  memory_ = std::string();
  offset_ = 0;
}

std::optional<ByteBlock> HttpTransfer::take_file_locked() {
  const int fd = std::exchange(file_, -1);
  const std::size_t size = std::exchange(file_size_, 0);
  // Mapped for readers in the host (the JSON way's encoding); the page's
  // way passes the file on and never touches the mapping.
  const void* address = seal_shared_answer(fd) ? map_shared_bytes(fd, size) : nullptr;
  if (!address) {
    close(fd);
    return std::nullopt;
  }
  auto sealed = std::make_shared<const SealedFile>(fd, address, size);
  return ByteBlock(address, size, std::move(sealed), fd);
}

support::Result<HttpChunk> HttpTransfer::take_chunk_locked() {
  HttpChunk chunk;
  if (file_size_ > 0) {
    auto bytes = take_file_locked();
    if (!bytes) {
      if (!failure_)
        failure_ = std::string(kCannotKeep);
      drop_unread_locked();
      return support::err(*failure_);
    }
    chunk.bytes = std::move(*bytes);
  } else {
    const std::size_t unread = unread_locked();
    if (offset_ == 0 && unread <= kMaxChunk) {
      chunk.bytes = ByteBlock(std::exchange(memory_, std::string()));
    } else {
      const std::size_t n = std::min(unread, kMaxChunk);
      chunk.bytes = ByteBlock(memory_.substr(offset_, n));
      offset_ += n;
      if (offset_ == memory_.size()) {
        memory_.clear();
        offset_ = 0;
      }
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
    } else if (failure_) {
      answer.emplace(support::err(*failure_));
    } else if (complete_) {
      answer.emplace(HttpChunk{{}, true});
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

std::size_t HttpTransfer::held_bytes() const {
  std::lock_guard lock(mutex_);
  return unread_locked();
}

void HttpTransfer::fail(const std::string& text) {
  HeadWaiter head_waiter;
  BodyWaiter body_waiter;
  {
    std::lock_guard lock(mutex_);
    if (!failure_)
      failure_ = text;
    drop_unread_locked();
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
    out.chunk.emplace(take_chunk_locked());
  }
  return out;
}

void HttpTransfer::Handover::deliver() {
  if (head_waiter)
    head_waiter(std::move(head));
  if (body_waiter)
    body_waiter(std::move(*chunk));
}

bool HttpTransfer::on_bytes(const char* data, std::size_t size, std::optional<HttpHead> head) {
  Handover handover;
  bool accepted = true;
  {
    std::lock_guard lock(mutex_);
    if (head && !head_)
      head_ = std::move(*head);
    if (failure_) {
      accepted = false;
    } else if (unread_locked() >= kHighWater) {
      // curl keeps these bytes and offers them again once resumed.
      paused_ = true;
      accepted = false;
    } else {
      if (!in_memory_ && file_ < 0)
        file_ = new_shared_bytes_file();
      if (!in_memory_ && (file_ < 0 || !append_shared_bytes(file_, data, size))) {
        // Out of files or memory for one: what the file holds stays the
        // first chunk (a write that stopped part-way is cut back), and
        // the rest of the body is kept in memory.
        if (file_ >= 0 && ftruncate(file_, static_cast<off_t>(file_size_)) != 0) {
          failure_ = std::string(kCannotKeep);
          drop_unread_locked();
          accepted = false;
        } else if (file_ >= 0 && file_size_ == 0) {
          close(std::exchange(file_, -1));
        }
        in_memory_ = true;
      } else if (!in_memory_) {
        file_size_ += size;
      }
      if (accepted && in_memory_)
        memory_.append(data, size);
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
    handover = take_ready_waiters_locked(true);
  }
  handover.deliver();
}
}  // namespace vendelorbix::framework
