#include "framework/http/http.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "framework/command_args.h"
#include "framework/facilities.h"
#include "framework/http/http_chunk_answer.h"
#include "framework/http/http_cookie_jar.h"
#include "framework/http/http_data_url.h"
#include "framework/http/http_engine.h"
#include "framework/http/http_refusals.h"
#include "framework/http/http_request.h"
#include "framework/http/http_scope.h"
#include "support/json/json_writer.h"

namespace vendelorbix::framework {
namespace {

namespace sj = simdjson;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxOpenPerWindow = 256;
constexpr std::string_view kBodyPath = "clientConfig.data";
constexpr std::string_view kReadBodyCommand = "plugin:http|fetch_read_body";

// ---- Answers ------------------------------------------------------------------

std::string head_json(const HttpHead& head, std::uint32_t rid) {
  support::json::Writer w;
  w.begin_object();
  w.key("status").number(static_cast<std::int64_t>(head.status));
  w.key("statusText").string(head.status_text);
  w.key("headers").begin_array();
  for (const auto& [name, value] : head.headers)
    w.begin_array().string(name).string(value).end_array();
  w.end_array();
  w.key("url").string(head.url);
  w.key("rid").number(static_cast<std::uint64_t>(rid));
  w.end_object();
  return w.take();
}

// ---- The bound on held bodies ------------------------------------------------------

// The request body bytes the facility's requests hold, per window and in all.
// Any thread: a lease can go on the network thread, once its body was sent.
class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  BodyBudget(std::size_t per_window, std::size_t per_app)
      : per_window_(per_window), per_app_(per_app) {}

  // Gives its bytes back when it goes; there is only ever the one.
  class Lease {
   public:
    Lease(std::shared_ptr<BodyBudget> budget, std::string window, std::size_t bytes)
        : budget_(std::move(budget)), window_(std::move(window)), bytes_(bytes) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { budget_->give_back(window_, bytes_); }

   private:
    const std::shared_ptr<BodyBudget> budget_;
    const std::string window_;
    const std::size_t bytes_;
  };

  // `bytes` more for the window, or null when they would pass either bound.
  std::shared_ptr<Lease> take(const std::string& window, std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      const auto it = held_.find(window);
      const std::size_t mine = it == held_.end() ? 0 : it->second;
      if (bytes > per_window_ - mine || bytes > per_app_ - total_)
        return nullptr;
      held_[window] = mine + bytes;
      total_ += bytes;
    }
    return std::make_shared<Lease>(shared_from_this(), window, bytes);
  }

  std::string refusal() const {
    return std::string(http_refusal::kTooManyBodyBytes) + std::to_string(per_window_) +
           " bytes per window and " + std::to_string(per_app_) +
           std::string(http_refusal::kTooManyBodyBytesAdvice);
  }

 private:
  void give_back(const std::string& window, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(window);
    if ((it->second -= bytes) == 0)
      held_.erase(it);
    total_ -= bytes;
  }

  const std::size_t per_window_;
  const std::size_t per_app_;
  std::mutex mutex_;
  std::map<std::string, std::size_t, std::less<>> held_;
  std::size_t total_ = 0;
};

// ---- The facility ----------------------------------------------------------------

struct Entry {
  std::string window;
  std::shared_ptr<HttpTransfer> transfer;
  bool network = false;
  bool sent = false;
  Clock::time_point touched;
};

class HttpFacility : public std::enable_shared_from_this<HttpFacility> {
 public:
  explicit HttpFacility(HttpLimits limits)
      : limits_(limits),
        budget_(std::make_shared<BodyBudget>(limits.held_per_window, limits.held_per_app)) {}

  /// The page a window shows now, as a number that changes with each page.
  /// Main thread, with page_replaced().
  std::uint64_t page_of(const std::string& window);
  /// `page` is what page_of() answered when the call arrived. Workers; a
  /// body read the byte way on the thread it arrived on (see http_plugin()).
  void handle(App& app, InvokeMessage& message, const std::vector<CommandGrant>& grants,
              std::uint64_t page);
  /// Cancels and frees every request of the window's old page.
  void page_replaced(const std::string& window);

 private:
  void fetch(App& app, InvokeMessage& message, const std::vector<CommandGrant>& grants,
             std::uint64_t page);
  void send(App& app, const InvokeMessage& message, std::uint32_t rid);
  void read(App& app, const InvokeMessage& message, std::uint32_t rid);
  void cancel(const InvokeMessage& message, std::uint32_t rid);

  // Finds the caller's entry and marks it used; null when there is none.
  std::optional<Entry> touch(const InvokeMessage& message, std::uint32_t rid);
  void forget(std::uint32_t rid);
  void reclaim_idle_locked(Clock::time_point now);
  // Idle requests are reclaimed on a timer too, not only when a fetch comes:
  // it is armed, while there are requests, for the first to fall idle. Lock
  // held.
  void arm_reclaim_locked(const asio::any_io_executor& executor);
  void on_reclaim_timer(const asio::any_io_executor& executor);
  std::shared_ptr<HttpEngine> engine(const App& app);

  void end(const Entry& entry);

  const HttpLimits limits_;
  const std::shared_ptr<BodyBudget> budget_;
  std::mutex mutex_;
  std::optional<asio::steady_timer> reclaim_timer_;
  bool reclaim_armed_ = false;
  std::map<std::uint32_t, Entry> entries_;
  std::map<std::string, std::uint64_t, std::less<>> pages_;  // by window
  std::uint32_t next_rid_ = 1;
  std::shared_ptr<HttpEngine> engine_;
};

std::uint64_t HttpFacility::page_of(const std::string& window) {
  std::lock_guard lock(mutex_);
  const auto it = pages_.find(window);
  return it == pages_.end() ? 0 : it->second;
}

void HttpFacility::page_replaced(const std::string& window) {
  std::vector<Entry> ended;
  {
    std::lock_guard lock(mutex_);
    ++pages_[window];
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.window == window) {
        ended.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Entry& entry : ended)
    end(entry);
}

void HttpFacility::end(const Entry& entry) {
  std::shared_ptr<HttpEngine> engine;
  {
    std::lock_guard lock(mutex_);
    engine = engine_;
  }
  if (entry.network && entry.sent && engine)
    engine->cancel(entry.transfer);
  entry.transfer->fail(std::string(http_refusal::kRequestCancelled));
}

void HttpFacility::handle(App& app, InvokeMessage& message, const std::vector<CommandGrant>& grants,
                          std::uint64_t page) {
  const std::string_view name =
      std::string_view(message.command).substr(sizeof("plugin:http|") - 1);
  if (name == "fetch")
    return fetch(app, message, grants, page);
  const bool known = name == "fetch_send" || name == "fetch_read_body" || name == "fetch_cancel" ||
                     name == "fetch_cancel_body";
  if (!known) {
    message.responder.reject_text(not_found_text(message.command));
    return;
  }
  CommandArgs args(message.command, message.args);
  auto rid = args.custom<std::uint32_t>("rid", http_read_rid);
  if (!rid.ok()) {
    message.responder.reject_text(rid.error_text());
    return;
  }
  if (name == "fetch_send")
    send(app, message, *rid);
  else if (name == "fetch_read_body")
    read(app, message, *rid);
  else
    cancel(message, *rid);
}

void HttpFacility::reclaim_idle_locked(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& entry = it->second;
    if (now - entry.touched >= limits_.idle_reclaim && !entry.transfer->has_waiter()) {
      if (entry.network && entry.sent && engine_)
        engine_->cancel(entry.transfer);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void HttpFacility::arm_reclaim_locked(const asio::any_io_executor& executor) {
  if (reclaim_armed_ || entries_.empty())
    return;
  const auto now = Clock::now();
  // A request still idle here has a command waiting on it: it is looked at
  // again a whole idle time later.
  auto next = now + limits_.idle_reclaim;
  for (const auto& [rid, entry] : entries_) {
    if (entry.touched + limits_.idle_reclaim > now)
      next = std::min(next, entry.touched + limits_.idle_reclaim);
  }
  if (!reclaim_timer_)
    reclaim_timer_.emplace(executor);
  reclaim_timer_->expires_at(next);
  reclaim_armed_ = true;
  // Only a weak reference: the facility goes with the app, armed or not.
  reclaim_timer_->async_wait([weak = weak_from_this(), executor](const std::error_code& error) {
    if (error)
      return;
    if (auto self = weak.lock())
      self->on_reclaim_timer(executor);
  });
}

void HttpFacility::on_reclaim_timer(const asio::any_io_executor& executor) {
  std::lock_guard lock(mutex_);
  reclaim_armed_ = false;
  reclaim_idle_locked(Clock::now());
  arm_reclaim_locked(executor);
}

void HttpFacility::fetch(App& app, InvokeMessage& message, const std::vector<CommandGrant>& grants,
                         std::uint64_t page) {
  CommandArgs args(message.command, message.args, std::move(message.byte_args));
  std::optional<ByteBlock> raw = args.take_bytes(kBodyPath);
  auto params = args.custom<HttpRequestParams>("clientConfig", [&](sj::ondemand::value value) {
    return http_read_request(value, raw, limits_.max_body);
  });
  if (!params.ok()) {
    message.responder.reject_text(params.error_text());
    return;
  }
  const auto& authority = app.context().authority;
  const ScopeEntries entries =
      authority ? authority->scope_entries(grants, "http") : ScopeEntries{};
  auto target = http_check_url(entries, params->url);
  if (!target.ok()) {
    message.responder.reject_text(target.error_text());
    return;
  }
  Entry entry;
  entry.window = message.window_label;
  if (target->kind == HttpTargetKind::kData) {
    auto data = decode_data_url(target->url);
    if (!data.ok()) {
      message.responder.reject_text(data.error_text());
      return;
    }
    // Answered from the URL: the body is never sent, so it is not kept.
    params->body.reset();
    entry.transfer = std::make_shared<HttpTransfer>(std::move(*params));
    HttpHead head{200, "OK", {{"content-type", data->mime_type}}, target->url.href()};
    entry.transfer->complete_from_memory(std::move(head), std::move(data->body));
  } else {
    if (auto checked = http_check_request_url(target->url); !checked.ok()) {
      message.responder.reject_text(checked.error_text());
      return;
    }
    // The body's bytes count against the bounds until it has been sent or
    // the request ends; past them the page is told to let some go first.
    std::shared_ptr<BodyBudget::Lease> lease;
    if (const std::size_t bytes = params->body ? params->body->size() : 0; bytes > 0) {
      lease = budget_->take(message.window_label, bytes);
      if (!lease) {
        message.responder.reject_text(budget_->refusal());
        return;
      }
    }
    params->url = target->url.href();
    entry.transfer = std::make_shared<HttpTransfer>(std::move(*params), entries);
    entry.transfer->hold_with_body(std::move(lease));
    entry.network = true;
  }

  std::uint32_t rid = 0;
  {
    std::lock_guard lock(mutex_);
    entry.touched = Clock::now();
    reclaim_idle_locked(entry.touched);
    // The page that asked was replaced while the call was on its way.
    if (const auto it = pages_.find(entry.window); it != pages_.end() && it->second != page) {
      message.responder.reject_text(std::string(http_refusal::kRequestCancelled));
      return;
    }
    std::size_t open = 0;
    for (const auto& [id, other] : entries_)
      open += other.window == entry.window ? std::size_t{1} : std::size_t{0};
    if (open >= kMaxOpenPerWindow) {
      message.responder.reject_text(std::string(http_refusal::kTooManyOpen));
      return;
    }
    do {
      rid = next_rid_++;
    } while (rid == 0 || entries_.contains(rid));
    entries_.emplace(rid, std::move(entry));
    arm_reclaim_locked(app.runtime().executor());
  }
  message.responder.resolve(std::to_string(rid));
}

std::optional<Entry> HttpFacility::touch(const InvokeMessage& message, std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(rid);
  if (it == entries_.end() || it->second.window != message.window_label)
    return std::nullopt;
  it->second.touched = Clock::now();
  return it->second;
}

void HttpFacility::forget(std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  entries_.erase(rid);
}

std::shared_ptr<HttpEngine> HttpFacility::engine(const App& app) {
  std::lock_guard lock(mutex_);
  if (!engine_)
    engine_ = std::make_shared<HttpEngine>(http_prepare_cookie_jar(app));
  return engine_;
}

std::string unknown_rid(std::uint32_t rid) {
  return std::string(http_refusal::kUnknownRid) + std::to_string(rid);
}

void HttpFacility::send(App& app, const InvokeMessage& message, std::uint32_t rid) {
  std::optional<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(rid);
    if (it != entries_.end() && it->second.window == message.window_label) {
      if (it->second.sent) {
        message.responder.reject_text(std::string(http_refusal::kAlreadySent));
        return;
      }
      it->second.sent = true;
      it->second.touched = Clock::now();
      entry = it->second;
    }
  }
  if (!entry) {
    message.responder.reject_text(unknown_rid(rid));
    return;
  }
  // Waiters live in the transfers the facility holds, so they keep only a weak
  // reference back to it, and reach it only on a worker: on the network
  // thread they could end up holding its last reference, and the facility
  // would then stop that thread from within.
  std::weak_ptr<HttpFacility> weak = weak_from_this();
  const Responder responder = message.responder;
  asio::any_io_executor executor = app.runtime().executor();
  entry->transfer->read_head([weak, responder, rid, executor](support::Result<HttpHead> head) {
    if (!head.ok()) {
      asio::post(executor, [weak, responder, rid, text = head.error_text()] {
        if (auto self = weak.lock())
          self->forget(rid);
        responder.reject_text(text);
      });
      return;
    }
    responder.resolve(head_json(*head, rid));
  });
  if (entry->network)
    engine(app)->start(entry->transfer);
}

void HttpFacility::read(App& app, const InvokeMessage& message, std::uint32_t rid) {
  const auto entry = touch(message, rid);
  if (!entry) {
    message.responder.reject_text(unknown_rid(rid));
    return;
  }
  if (!entry->sent) {
    message.responder.reject_text(std::string(http_refusal::kNotSent));
    return;
  }
  std::weak_ptr<HttpFacility> weak = weak_from_this();
  const Responder responder = message.responder;
  asio::any_io_executor executor = app.runtime().executor();
  const std::thread::id caller = std::this_thread::get_id();
  const bool accepted = entry->transfer->read_body(
      [weak, responder, rid, executor, caller](support::Result<HttpChunk> chunk) {
        const bool here = std::this_thread::get_id() == caller;
        // The byte way's chunk is the sealed file the bytes came into; the
        // bridge passes it on as it is, so answering costs no work on any
        // thread and the network thread answers it itself. Only the last
        // chunk goes through a worker, where the request is forgotten.
        if (!here && chunk.ok() && !chunk->done && responder.carries_bytes()) {
          responder.resolve_with_bytes(R"({"chunk":null,"done":false})", "chunk",
                                       std::move(chunk->bytes));
          return;
        }
        auto answer = [weak, responder, rid, chunk = std::move(chunk)]() mutable {
          if (!chunk.ok() || chunk->done) {
            if (auto self = weak.lock())
              self->forget(rid);
          }
          if (!chunk.ok()) {
            responder.reject_text(chunk.error_text());
            return;
          }
          if (responder.carries_bytes()) {
            responder.resolve_with_bytes(
                chunk->done ? R"({"chunk":null,"done":true})" : R"({"chunk":null,"done":false})",
                "chunk", std::move(chunk->bytes));
            return;
          }
          responder.resolve(http_chunk_answer(chunk->bytes.view(), chunk->done));
        };
        // Bytes already waiting are answered right here. Otherwise the waiter
        // runs on the network thread, where encoding megabytes would stall the
        // transfer, so the answer is made on a worker (which is also the only
        // place a waiter reaches the facility, see send()).
        if (here)
          answer();
        else
          asio::post(executor, std::move(answer));
      });
  // The read already waiting keeps the request; this one is refused alone.
  if (!accepted)
    message.responder.reject_text(std::string(http_refusal::kReadAlreadyWaiting));
}

void HttpFacility::cancel(const InvokeMessage& message, std::uint32_t rid) {
  std::optional<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(rid);
    if (it != entries_.end() && it->second.window == message.window_label) {
      entry = std::move(it->second);
      entries_.erase(it);
    }
  }
  if (!entry) {
    message.responder.reject_text(unknown_rid(rid));
    return;
  }
  end(*entry);
  message.responder.resolve("null");
}

}  // namespace

Plugin http_plugin(HttpLimits limits) {
  Plugin plugin;
  plugin.name = "http";
  auto facility = std::make_shared<HttpFacility>(limits);
  plugin.on_command = [facility](App& app, InvokeMessage message,
                                 const std::vector<CommandGrant>& grants) {
    // Request bodies can be megabytes of JSON; decoding them and encoding
    // answers happens on the workers, never on the main thread. The page is
    // taken here, in order with page loads, so a request its page no longer
    // wants is never made.
    const std::uint64_t page = facility->page_of(message.window_label);
    // A body read the byte way hands over a file the network thread has
    // already filled, or waits for one: no work for a worker, so it is
    // answered where it arrives, without two trips between threads for
    // every chunk.
    if (message.responder.carries_bytes() && message.command == kReadBodyCommand)
      return facility->handle(app, message, grants, page);
    asio::post(app.runtime().executor(),
               [facility, app, message = std::move(message), grants, page]() mutable {
                 facility->handle(app, message, grants, page);
               });
  };
  plugin.on_page_replaced = [facility](App&, const std::string& window_label) {
    facility->page_replaced(window_label);
  };
  // A longer body is refused by the page's bridge script before it is
  // copied or serialised, in the words of the reader's own refusal.
  plugin.byte_arguments.push_back({"fetch", std::string(kBodyPath), limits.max_body,
                                   invalid_args_text("plugin:http|fetch", "clientConfig",
                                                     http_body_too_large(limits.max_body))});
  plugin.byte_answers.emplace_back("fetch_read_body");
  return plugin;
}

}  // namespace vendelorbix::framework
