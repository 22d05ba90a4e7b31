// The path a response body takes to the page: the transfer's buffers, the
// hand-over of chunks to body reads, and the base64 answer they become.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/http/http_chunk_answer.h"
#include "framework/http/http_engine.h"
#include "framework/shared_bytes.h"
#include "testing/local_server.h"
#include "testing/wait.h"

namespace vendelorbix {
namespace {

using framework::ByteBlock;
using framework::HttpChunk;
using framework::HttpEngine;
using framework::HttpHead;
using framework::HttpRequestParams;
using framework::HttpTransfer;
using testing::LocalServer;
using testing::SeenRequest;

// Bit by bit, as RFC 4648 describes it.
std::string reference_base64(std::string_view bytes) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(alphabet[(bits >> count) & 63]);
    }
  }
  if (count > 0)
    out.push_back(alphabet[(bits << (6 - count)) & 63]);
  while (out.size() % 4 != 0)
    out.push_back('=');
  return out;
}

// Every byte value, in an order that changes with the position.
std::string pattern(std::size_t size, unsigned seed = 0) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>((i * 167 + i / 256 + seed) & 0xFF);
  return out;
}

// ---- The answer ----------------------------------------------------------------

TEST(HttpChunkAnswer, KnownTextsAndEverySizeAroundTheStepsAndBlocks) {
  const std::vector<std::pair<std::string, std::string>> known = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\xfd", 3), "//79"},
      {std::string("\x00\x00\x00\x00", 4), "AAAAAA=="},
  };
  for (const auto& [bytes, text] : known) {
    std::string out;
    framework::append_base64(out, bytes);
    EXPECT_EQ(out, text) << bytes;
  }
  // Sizes 0-3 mod 3 around the 12-byte vector step (which reads 16), the
  // 12,288-byte block and several blocks; each is encoded after existing text.
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 64; ++n)
    sizes.push_back(n);
  for (const std::size_t base : {std::size_t{12288}, std::size_t{3 * 12288}, std::size_t{1} << 20})
    for (std::size_t d = 0; d < 8; ++d)
      sizes.insert(sizes.end(), {base - 4 + d});
  for (const std::size_t size : sizes) {
    const std::string bytes = pattern(size, static_cast<unsigned>(size));
    std::string out = "prefix";
    framework::append_base64(out, bytes);
    ASSERT_EQ(out.size(), 6 + framework::base64_size(size)) << size;
    EXPECT_TRUE(out == "prefix" + reference_base64(bytes)) << "size " << size;
  }
}

TEST(HttpChunkAnswer, TheAnswerTextIsExactlyAsBefore) {
  EXPECT_EQ(framework::http_chunk_answer("foo", false), "{\"chunk\":\"Zm9v\",\"done\":false}");
  EXPECT_EQ(framework::http_chunk_answer("fo", true), "{\"chunk\":\"Zm8=\",\"done\":true}");
  EXPECT_EQ(framework::http_chunk_answer("", true), "{\"chunk\":\"\",\"done\":true}");
}

// ---- The transfer's buffers, without a network -----------------------------------

// Collects what body reads are answered with.
struct Reads {
  std::mutex mutex;
  std::vector<support::Result<HttpChunk>> answers;

  HttpTransfer::BodyWaiter waiter() {
    return [this](support::Result<HttpChunk> chunk) {
      std::lock_guard lock(mutex);
      answers.push_back(std::move(chunk));
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return answers.size();
  }
  support::Result<HttpChunk> take(std::size_t i) {
    std::lock_guard lock(mutex);
    return std::move(answers.at(i));
  }
};

std::shared_ptr<HttpTransfer> receiving_transfer(std::atomic<int>* resumes = nullptr) {
  auto transfer =
      std::make_shared<HttpTransfer>(HttpRequestParams{"GET", "http://x/", {}, {}, {}, {}});
  transfer->set_on_resume([resumes] {
    if (resumes)
      ++*resumes;
  });
  return transfer;
}

// One round of receiving: pieces as curl hands them over, then the end of
// the round. Answers how many pieces were taken before a pause.
std::size_t receive_round(HttpTransfer& transfer, const std::vector<std::string>& pieces) {
  std::size_t taken = 0;
  for (const auto& piece : pieces) {
    if (!transfer.on_bytes(piece.data(), piece.size(), HttpHead{200, "OK", {}, "http://x/"}))
      break;
    ++taken;
  }
  transfer.on_received();
  return taken;
}

TEST(HttpTransferBuffers, ChunkBoundariesFollowTheReadsAndTheRounds) {
  // A read waiting when a round starts gets the whole round; a read that
  // finds bytes waiting gets all of them; the concatenation is the body.
  struct Step {
    enum Kind { kRound, kRead } kind;
    std::vector<std::size_t> pieces;  // kRound: piece sizes
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::size_t> chunks;  // sizes of the chunks the reads get, in order
  };
  const std::vector<Case> cases = {
      {"read waits, one round of three pieces",
       {{Step::kRead, {}}, {Step::kRound, {16384, 16384, 100}}},
       {32868}},
      {"two rounds before a read",
       {{Step::kRound, {1, 2}}, {Step::kRound, {3}}, {Step::kRead, {}}},
       {6}},
      {"read between rounds, then a waiting read",
       {{Step::kRound, {5}}, {Step::kRead, {}}, {Step::kRead, {}}, {Step::kRound, {7, 9}}},
       {5, 16}},
      {"a round with no body bytes answers nothing",
       {{Step::kRead, {}}, {Step::kRound, {}}, {Step::kRound, {4}}},
       {4}},
  };
  for (const auto& c : cases) {
    auto transfer = receiving_transfer();
    Reads reads;
    std::string sent;
    unsigned seed = 0;
    for (const auto& step : c.steps) {
      if (step.kind == Step::kRead) {
        transfer->read_body(reads.waiter());
        continue;
      }
      std::vector<std::string> pieces;
      for (const std::size_t size : step.pieces) {
        pieces.push_back(pattern(size, ++seed));
        sent += pieces.back();
      }
      receive_round(*transfer, pieces);
    }
    ASSERT_EQ(reads.count(), c.chunks.size()) << c.name;
    std::string got;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      auto chunk = reads.take(i);
      ASSERT_TRUE(chunk.ok()) << c.name;
      EXPECT_EQ(chunk->bytes.size(), c.chunks[i]) << c.name << ", chunk " << i;
      EXPECT_FALSE(chunk->done) << c.name;
      got += chunk->bytes.view();
    }
    EXPECT_TRUE(got == sent) << c.name;
  }
}

// What a file descriptor holds, read through the descriptor itself.
std::string file_text(int fd) {
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0)
    return "<no file>";
  std::string out(static_cast<std::size_t>(info.st_size), '\0');
  if (!framework::read_shared_bytes(fd, out.data(), out.size()))
    return "<unreadable>";
  return out;
}

TEST(HttpTransferBuffers, AChunkIsTheSealedFileItsBytesCameInto) {
  auto transfer = receiving_transfer();
  Reads reads;
  receive_round(*transfer, {pattern(300000, 1), pattern(5, 2)});
  transfer->read_body(reads.waiter());
  // The page's next read is in flight before the first chunk is answered.
  transfer->read_body(reads.waiter());
  receive_round(*transfer, {pattern(70000, 3)});
  ASSERT_EQ(reads.count(), 2u);
  auto first = reads.take(0);
  auto second = reads.take(1);
  ASSERT_TRUE(first.ok() && second.ok());
  // Each chunk is a file of its own, sealed as the page's side expects,
  // holding exactly the chunk; the transfer keeps nothing of it.
  const struct {
    const HttpChunk& chunk;
    std::string bytes;
  } cases[] = {{*first, pattern(300000, 1) + pattern(5, 2)}, {*second, pattern(70000, 3)}};
  for (const auto& c : cases) {
    const int fd = c.chunk.bytes.shared_fd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(framework::shared_bytes_size(fd, c.bytes.size(), framework::SharedBytesFrom::kHost),
              static_cast<std::int64_t>(c.bytes.size()));
    EXPECT_TRUE(file_text(fd) == c.bytes);
    EXPECT_TRUE(c.chunk.bytes.view() == c.bytes);
    EXPECT_EQ(::write(fd, "x", 1), -1);
  }
  EXPECT_NE(first->bytes.shared_fd(), second->bytes.shared_fd());
  EXPECT_EQ(transfer->held_bytes(), 0u);
  // A chunk outlives its transfer.
  transfer.reset();
  EXPECT_TRUE(file_text(first->bytes.shared_fd()) == cases[0].bytes);
}

TEST(HttpTransferBuffers, WithoutAFileToWriteTheRestOfTheBodyIsKeptInMemory) {
  // Files may grow to 64 KiB only: the second piece stops part-way.
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto transfer = receiving_transfer();
  Reads reads;
  const std::vector<std::string> pieces = {pattern(40000, 1), pattern(40000, 2), pattern(40000, 3)};
  const std::size_t taken = receive_round(*transfer, pieces);
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_EQ(taken, 3u);
  transfer->read_body(reads.waiter());
  transfer->read_body(reads.waiter());
  ASSERT_EQ(reads.count(), 2u);
  auto in_file = reads.take(0);
  auto in_memory = reads.take(1);
  ASSERT_TRUE(in_file.ok() && in_memory.ok());
  EXPECT_TRUE(file_text(in_file->bytes.shared_fd()) == pieces[0]);
  EXPECT_EQ(in_memory->bytes.shared_fd(), -1);
  EXPECT_TRUE(in_memory->bytes.view() == pieces[1] + pieces[2]);
}

TEST(HttpTransferBuffers, CancelWithAReadWaitingAnswersItAndKeepsNothing) {
  auto transfer = receiving_transfer();
  Reads reads;
  receive_round(*transfer, {pattern(40000, 1)});
  transfer->read_body(reads.waiter());
  ASSERT_TRUE(reads.take(0).ok());
  transfer->read_body(reads.waiter());
  transfer->fail("request cancelled");
  ASSERT_EQ(reads.count(), 2u);
  auto second = reads.take(1);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error_text(), "request cancelled");
  EXPECT_FALSE(transfer->has_waiter());
  // Bytes that come after the cancel are refused, and none are kept.
  EXPECT_FALSE(transfer->on_bytes("late", 4, std::nullopt));
  EXPECT_EQ(transfer->held_bytes(), 0u);
  transfer->read_body(reads.waiter());
  auto third = reads.take(2);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error_text(), "request cancelled");
}

TEST(HttpTransferBuffers, CancelDropsWhatWasNotRead) {
  auto transfer = receiving_transfer();
  receive_round(*transfer, {pattern(40000, 1)});
  EXPECT_EQ(transfer->held_bytes(), 40000u);
  transfer->fail("request cancelled");
  EXPECT_EQ(transfer->held_bytes(), 0u);
  Reads reads;
  transfer->read_body(reads.waiter());
  auto read = reads.take(0);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error_text(), "request cancelled");
}

TEST(HttpTransferBuffers, ASlowReaderPausesTheTransferAndMemoryStaysBounded) {
  // The page reads only when the transfer has paused, and answers each chunk
  // late (after the next bytes came in); across many cycles the transfer
  // holds no more than the pause mark plus one piece: a chunk's memory goes
  // with the chunk.
  constexpr std::size_t kPiece = 16000;  // the pause mark is not a whole number of pieces
  const std::size_t bound = HttpTransfer::kHighWater + kPiece;
  std::atomic<int> resumes{0};
  auto transfer = receiving_transfer(&resumes);
  Reads reads;
  std::optional<HttpChunk> out;  // the chunk the page is still answering
  std::size_t received = 0, read = 0;
  const std::string piece = pattern(kPiece, 7);
  for (int cycle = 0; cycle < 24; ++cycle) {
    std::size_t taken_this_cycle = 0;
    for (;;) {
      const std::size_t taken = receive_round(*transfer, {piece, piece, piece, piece});
      taken_this_cycle += taken;
      received += taken * kPiece;
      if (taken < 4)
        break;  // paused
      ASSERT_LT(taken_this_cycle * kPiece, 2 * HttpTransfer::kHighWater) << "never paused";
    }
    EXPECT_LE(received - read, HttpTransfer::kHighWater + kPiece) << "cycle " << cycle;
    EXPECT_LE(transfer->held_bytes(), bound) << "cycle " << cycle;
    const int resumes_before = resumes.load();
    transfer->read_body(reads.waiter());
    auto chunk = reads.take(reads.count() - 1);
    ASSERT_TRUE(chunk.ok());
    read += chunk->bytes.size();
    EXPECT_EQ(resumes.load(), resumes_before + 1) << "cycle " << cycle;
    out = std::move(*chunk);
  }
  EXPECT_GE(received, 24 * (HttpTransfer::kHighWater - kPiece));
}

TEST(HttpTransferBuffers, AWaitingReadThatDrainsAPausedRoundResumesTheTransfer) {
  // One round can fill the buffer to the pause mark while a read waits; the
  // read answered at the round's end is the only one coming, so without a
  // resume the transfer would stay paused for good.
  std::atomic<int> resumes{0};
  auto transfer = receiving_transfer(&resumes);
  Reads reads;
  transfer->read_body(reads.waiter());
  const std::vector<std::string> round(HttpTransfer::kHighWater / 16384 + 4, pattern(16384, 9));
  const std::size_t taken = receive_round(*transfer, round);
  ASSERT_LT(taken, round.size());  // paused within the round
  ASSERT_EQ(reads.count(), 1u);
  auto chunk = reads.take(0);
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ(chunk->bytes.size(), taken * 16384);
  EXPECT_EQ(resumes.load(), 1);
}

// ---- With the network thread ------------------------------------------------------

// A body sent in two parts, the second only once the test says so, on a
// connection the server keeps until the client goes.
class TwoPartServer {
 public:
  TwoPartServer(std::string first, std::string second)
      : first_(std::move(first)),
        second_(std::move(second)),
        server_([this](int fd, const SeenRequest&) { serve(fd); }) {}
  ~TwoPartServer() { release(); }

  std::string url() const { return server_.url("/body"); }
  void release() { go_.set_value_once(); }
  bool peer_gone() const { return peer_gone_.load(); }

 private:
  struct Gate {
    std::promise<void> promise;
    std::shared_future<void> future = promise.get_future().share();
    std::once_flag once;
    void set_value_once() {
      std::call_once(once, [this] { promise.set_value(); });
    }
  };

  void serve(int fd) {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(first_.size() + second_.size()) +
        "\r\n\r\n";
    if (!LocalServer::send_all(fd, head + first_))
      return;
    // Either the test lets the second part go or the client hangs up.
    while (go_.future.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      pollfd peer{fd, POLLIN, 0};
      char byte = 0;
      if (::poll(&peer, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) {
        peer_gone_ = true;
        return;
      }
      if (server_.stopping())
        return;
    }
    LocalServer::send_all(fd, second_);
  }

  const std::string first_, second_;
  Gate go_;
  std::atomic<bool> peer_gone_{false};
  LocalServer server_;
};

// A body read whose answer is awaited later, with a deadline.
class PendingRead {
 public:
  explicit PendingRead(HttpTransfer& transfer) {
    auto answer = answer_;
    transfer.read_body(
        [answer](support::Result<HttpChunk> chunk) { answer->set_value(std::move(chunk)); });
  }
  support::Result<HttpChunk> get() {
    if (future_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer to a body read";
      return support::err("no answer");
    }
    return future_.get();
  }

 private:
  std::shared_ptr<std::promise<support::Result<HttpChunk>>> answer_ =
      std::make_shared<std::promise<support::Result<HttpChunk>>>();
  std::future<support::Result<HttpChunk>> future_ = answer_->get_future();
};

// Reads until `size` bytes came; the last chunk is left in `last`.
std::string read_at_least(HttpTransfer& transfer, std::size_t size, HttpChunk& last) {
  std::string got;
  while (got.size() < size) {
    auto chunk = PendingRead(transfer).get();
    if (!chunk.ok()) {
      ADD_FAILURE() << chunk.error_text();
      break;
    }
    got += chunk->bytes.view();
    last = std::move(*chunk);
  }
  return got;
}

std::shared_ptr<HttpTransfer> started(HttpEngine& engine, const std::string& url) {
  auto transfer = std::make_shared<HttpTransfer>(HttpRequestParams{"GET", url, {}, {}, {}, {}});
  engine.start(transfer);
  return transfer;
}

TEST(HttpTransferNetwork, TheNextChunkArrivesWhileThePreviousIsStillOut) {
  const std::string first = pattern(300000, 1), second = pattern(500000, 2);
  TwoPartServer server(first, second);
  HttpEngine engine("");
  auto transfer = started(engine, server.url());
  HttpChunk held;  // the page is still answering this one
  ASSERT_TRUE(read_at_least(*transfer, first.size(), held) == first);
  const std::string held_copy(held.bytes.view());
  PendingRead next(*transfer);
  testing::wait_until([&] { return transfer->has_waiter(); }, "the read to wait");
  server.release();
  auto chunk = next.get();
  ASSERT_TRUE(chunk.ok()) << chunk.error_text();
  std::string rest(chunk->bytes.view());
  HttpChunk last = std::move(*chunk);
  if (!last.done)
    rest += read_at_least(*transfer, second.size() - rest.size(), last);
  EXPECT_TRUE(rest == second);
  EXPECT_TRUE(held_copy == first.substr(first.size() - held_copy.size()));
  if (!last.done) {
    auto end = PendingRead(*transfer).get();
    ASSERT_TRUE(end.ok()) << end.error_text();
    EXPECT_TRUE(end->done);
    EXPECT_TRUE(end->bytes.empty());
  }
}

// A large request body is freed on the network thread as soon as the
// transfer ends (ended well, failed or cancelled), not with the last
// reference to the transfer, which may be the main thread's.
TEST(HttpTransferNetwork, TheRequestBodyGoesOnTheNetworkThreadWhenTheTransferEnds) {
  LocalServer answering([](int fd, const SeenRequest& request) {
    LocalServer::send_all(fd, LocalServer::response(200, "OK", request.body));
  });
  TwoPartServer stalling(pattern(1000, 1), pattern(1000, 2));
  const struct {
    const char* name;
    std::string url;
    bool cancel;
  } cases[] = {{"ended", answering.url("/echo"), false},
               {"cancelled", stalling.url(), true},
               {"failed", "http://127.0.0.1:1/refused", false}};
  HttpEngine engine("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Release {
      std::mutex mutex;
      std::optional<std::thread::id> on;
    };
    auto release = std::make_shared<Release>();
    auto bytes = std::make_shared<const std::string>(pattern(100000, 3));
    std::shared_ptr<const void> keeper(bytes.get(), [bytes, release](const void*) {
      std::lock_guard lock(release->mutex);
      release->on = std::this_thread::get_id();
    });
    auto transfer = std::make_shared<HttpTransfer>(HttpRequestParams{
        "POST", c.url, {}, ByteBlock(bytes->data(), bytes->size(), std::move(keeper)), {}, {}});
    engine.start(transfer);
    HttpChunk last;
    if (c.cancel) {
      read_at_least(*transfer, 1000, last);
      engine.cancel(transfer);
    }
    for (int i = 0; i < 100 && !transfer->failed() && !last.done; ++i) {
      auto chunk = PendingRead(*transfer).get();
      if (!chunk.ok())
        break;
      last = std::move(*chunk);
    }
    testing::wait_until(
        [&] {
          std::lock_guard lock(release->mutex);
          return release->on.has_value();
        },
        "the body to go");
    // Meanwhile the test holds the transfer.
    std::lock_guard lock(release->mutex);
    EXPECT_NE(*release->on, std::this_thread::get_id());
  }
}

TEST(HttpTransferNetwork, CancelWithAReadWaitingAnswersItAndClosesTheConnection) {
  TwoPartServer server(pattern(100000, 1), pattern(100000, 2));
  HttpEngine engine("");
  auto transfer = started(engine, server.url());
  HttpChunk last;
  read_at_least(*transfer, 100000, last);
  PendingRead waiting(*transfer);
  testing::wait_until([&] { return transfer->has_waiter(); }, "the read to wait");
  engine.cancel(transfer);
  auto answer = waiting.get();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error_text(), "request cancelled");
  testing::wait_until([&] { return server.peer_gone(); }, "the connection to close");
  EXPECT_EQ(transfer->held_bytes(), 0u);
}

}  // namespace
}  // namespace vendelorbix
