// Drives the loopback server's protocol pieces with arbitrary bytes: the head reader (fed in
// chunks whose sizes come from the input), the request classifier and the callback query reader,
// and checks what each promises about its answer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop_oauth/loopback_http.h"
#include "support/utf8.h"

namespace {

namespace oauth = vendelorbix::desktop_oauth;

// Fixed values the classifier is checked against: a served start must name kStartToken, and a
// callback path must name kAttemptId.
constexpr std::string_view kAttemptId = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kStartToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Aborting makes libFuzzer record the input as a crash, and the message on stderr says which
// promise broke.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

// Feeds `data` to the reader in chunks of at most `step` bytes (0 means as much as asked).
oauth::HeadReadResult read_in_steps(std::string_view data, std::size_t step) {
  // pos is shared by every call of the reader lambda, so each call hands out the next unread
  // bytes; once all of data is handed out, n is 0 and the call returns 0.
  std::size_t pos = 0;
  return oauth::read_head([&](char* out, std::size_t size) -> std::ptrdiff_t {
    // pos only ever grows by n, which is at most what remains, so data.size() - pos cannot
    // underflow. With 10 bytes and step 3, the calls give 3, 3, 3, 1 and then 0.
    std::size_t n = std::min(size, data.size() - pos);
    if (step != 0)
      n = std::min(n, step);
    std::copy_n(data.data() + pos, n, out);
    pos += n;
    return static_cast<std::ptrdiff_t>(n);
  });
}

void check_outcome(const oauth::OAuthOutcome& outcome) {
  using Status = oauth::OAuthOutcome::Status;
  const std::string& v = outcome.value;
  // Only the three statuses callback_outcome may give are checked here; any other status aborts.
  switch (outcome.status) {
    case Status::kCode:
      check(!v.empty() && v.size() <= 512, "code length");
      check(std::all_of(v.begin(), v.end(),
                        [](char c) {
                          return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                 (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                 c == '~';
                        }),
            "code characters");
      break;
    case Status::kProviderError:
      check(!v.empty() && v.size() <= 64, "error length");
      check(std::all_of(v.begin(), v.end(),
                        [](char c) {
                          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
                        }),
            "error characters");
      break;
    case Status::kRefused:
      check(v.empty(), "refused carries nothing");
      break;
    default:
      check(false, "callback_outcome gave a wait-only outcome");
  }
  // Whatever the status, the serialised outcome must be valid UTF-8 and must be wrapped in braces.
  const std::string json = outcome.to_json();
  check(vendelorbix::support::is_valid_utf8(json) && json.front() == '{' && json.back() == '}',
        "outcome JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2)
    return 0;
  // The first two bytes set the run: bytes[0] is the chunk size (0 to 255). Bit 0 of bytes[1]
  // holds the start, and bit 1 picks port 1 over 54321. For example, 03 02 gives chunks of 3, no
  // held start and port 1.
  const std::size_t step = bytes[0];  // 0: whole reads
  const bool start_held = (bytes[1] & 1) != 0;
  const std::uint16_t port = (bytes[1] & 2) != 0 ? 1 : 54321;
  const std::string_view data(reinterpret_cast<const char*>(bytes + 2), size - 2);

  const oauth::HeadReadResult stepped = read_in_steps(data, step);
  // The reader lambda never reports an error, so kFailed would have to come from read_head itself.
  check(stepped.status != oauth::HeadRead::kFailed, "reader failed on good reads");
  if (data.size() <= oauth::kMaxHeadBytes) {
    // Below the limit the chunking cannot change the result.
    const oauth::HeadReadResult whole = read_in_steps(data, 0);
    check(whole.status == stepped.status && whole.head == stepped.head,
          "chunking changed the head");
    // With no blank line anywhere in data, the reader must run out of input and answer kClosed.
    check(stepped.status == (data.find("\r\n\r\n") != std::string_view::npos
                                 ? oauth::HeadRead::kHead
                                 : oauth::HeadRead::kClosed),
          "head found exactly when a blank line is present");
  }
  if (stepped.status == oauth::HeadRead::kHead) {
    // The head may pass kMaxHeadBytes by at most one kHeadChunkBytes read, but no further.
    check(stepped.head.size() <= oauth::kMaxHeadBytes + oauth::kHeadChunkBytes, "head size");
    check(data.starts_with(stepped.head), "head is a prefix");
    // The head ends before the blank line that closes it.
    check(stepped.head.find("\r\n\r\n") == std::string::npos, "head stops at the first blank line");
  }

  // The classifier must cope with any bytes; the server only hands it valid UTF-8.
  const std::string_view head = stepped.status == oauth::HeadRead::kHead ? stepped.head : data;
  // The attempt is built from the input's bits, so both start states and both ports get exercised.
  const oauth::ServedAttempt attempt{port, kAttemptId, kStartToken, start_held};
  const oauth::Classified classified = oauth::classify_request(head, attempt);
  switch (classified.action) {
    case oauth::RequestAction::kServeStart:
      check(start_held, "start served twice");
      check(head.starts_with("GET /start/" + std::string(kStartToken) + " HTTP/1."),
            "start served for another request");
      break;
    case oauth::RequestAction::kCallback:
      check(!start_held, "callback before the start");
      check(head.starts_with("GET /auth/callback/" + std::string(kAttemptId)), "callback path");
      // The query must be a view into head, not text from anywhere else.
      check(classified.query.data() >= head.data() &&
                classified.query.data() + classified.query.size() <= head.data() + head.size(),
            "query lies inside the head");
      check_outcome(oauth::callback_outcome(classified.query));
      break;
    default:
      check(classified.query.empty(), "query only for callbacks");
  }

  // callback_outcome is also given the raw bytes, beyond what the classifier lets through.
  check_outcome(oauth::callback_outcome(data));
  return 0;
}
