// The loopback server's socket-free pieces: the head reader fed whole and byte by byte, the
// fixed response texts and the token comparison.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "desktop_oauth/loopback_http.h"
#include "desktop_oauth/outcome.h"

namespace vendelorbix::desktop_oauth {
namespace {

// A reader over fixed bytes in steps of at most `step`, ending with a close or a failure.
HeadReadResult read_from(const std::string& bytes, std::size_t step, bool fail_at_end = false) {
  // `pos` is captured by reference, so each call the reader gets continues after the bytes the
  // last call handed out. Once all bytes are given, every further call answers 0, a close, or -1,
  // a failure, as `fail_at_end` picks.
  std::size_t pos = 0;
  return read_head([&](char* out, std::size_t size) -> std::ptrdiff_t {
    if (pos == bytes.size())
      return fail_at_end ? -1 : 0;
    // The count is the least of the room `read_head` offers, the step and what is left. With step
    // 1 and 10 bytes left a call copies one byte; with a step larger than the room, the room
    // bounds it.
    const std::size_t n = std::min({size, step, bytes.size() - pos});
    std::copy_n(bytes.data() + pos, n, out);
    pos += n;
    return static_cast<std::ptrdiff_t>(n);
  });
}

// Each case is read twice from the same bytes, in steps of `kHeadChunkBytes` and one byte per
// call. The blank line may arrive split across reads, and the outcome must not depend on the split
// except at the size limit.
TEST(HeadReader, FindsTheBlankLineWholeAndByteByByte) {
  // `filler` is 8190 bytes, so in the last case the blank line completes at byte 8194. Read one
  // byte at a time, the 8193rd byte arrives with only CR LF CR after the filler, which is past the
  // limit that the 8192 and 8193 byte rows mark out.
  const std::string filler(8190, 'x');
  const struct {
    const char* name;
    std::string bytes;
    bool fail_at_end;
    HeadRead whole;
    HeadRead byte_by_byte;
    // The text before the blank line, without the CR LF that ends its last line, as the first row
    // shows. It is only compared when the matching status is `kHead`, so the empty heads in the
    // other rows assert nothing.
    std::string head;
  } cases[] = {
      {"head", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, HeadRead::kHead, HeadRead::kHead,
       "GET / HTTP/1.1\r\nHost: a"},
      {"bytes after the blank line are dropped", "GET / HTTP/1.1\r\n\r\nbody\r\n\r\n", false,
       HeadRead::kHead, HeadRead::kHead, "GET / HTTP/1.1"},
      {"blank line only", "\r\n\r\n", false, HeadRead::kHead, HeadRead::kHead, ""},
      {"bare line feeds are not a blank line", "GET / HTTP/1.1\n\n", false, HeadRead::kClosed,
       HeadRead::kClosed, ""},
      {"peer closes first", "GET / HTTP/1.1\r\n", false, HeadRead::kClosed, HeadRead::kClosed, ""},
      {"nothing at all", "", false, HeadRead::kClosed, HeadRead::kClosed, ""},
      {"read fails", "GET / HTTP/1.1\r\n", true, HeadRead::kFailed, HeadRead::kFailed, ""},
      {"8192 bytes and a close", std::string(8192, 'x'), false, HeadRead::kClosed,
       HeadRead::kClosed, ""},
      {"8193 bytes without a blank line", std::string(8193, 'x'), false, HeadRead::kTooLarge,
       HeadRead::kTooLarge, ""},
      // In whole reads the blank line arrives with the read that passes the limit and is
      // still found; byte by byte the limit is passed first.
      {"blank line straddling the limit", filler + "\r\n\r\n", false, HeadRead::kHead,
       HeadRead::kTooLarge, filler},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole read and the single-byte read start from fresh readers with their own `pos`, so
    // neither sees bytes the other consumed.
    const HeadReadResult whole = read_from(c.bytes, kHeadChunkBytes, c.fail_at_end);
    EXPECT_EQ(whole.status, c.whole);
    const HeadReadResult single = read_from(c.bytes, 1, c.fail_at_end);
    EXPECT_EQ(single.status, c.byte_by_byte);
    // Heads of outcomes other than `kHead` are not compared.
    if (c.whole == HeadRead::kHead) {
      EXPECT_EQ(whole.head, c.head);
    }
    if (c.byte_by_byte == HeadRead::kHead) {
      EXPECT_EQ(single.head, c.head);
    }
  }
}

// The reader reports one byte more than the buffer `read_head` handed it, and `read_head` must end
// with `kFailed` for such a count instead of taking it as data.
TEST(HeadReader, AReaderClaimingMoreThanOfferedIsAFailure) {
  const HeadReadResult result =
      read_head([](char*, std::size_t size) { return static_cast<std::ptrdiff_t>(size + 1); });
  EXPECT_EQ(result.status, HeadRead::kFailed);
}

// The expected answers are written out from their fixed wording, not built
// from the code's own constants.
TEST(ResponseTexts, AreTheFixedTexts) {
  // The five headers every answer carries, in this order. The expected texts below are built from
  // this copy, so a change to the code's constant shows up as a mismatch.
  const std::string security =
      "Cache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Content-Security-Policy: default-src 'none'\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\n";
  const std::string success_page =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Vendelorbix</title>"
      "</head><body><p>You can close this tab and return to Vendelorbix.</p></body></html>";
  const std::string interrupted_page =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Vendelorbix</title>"
      "</head><body><p>Sign-in was interrupted. Return to Vendelorbix to try again.</p></body>"
      "</html>";
  // Checked first, so an edit to the literal texts that changes their length fails here, beside
  // the 168 and 179 written into the Content-Length lines below.
  ASSERT_EQ(security.size(), 152u);
  ASSERT_EQ(success_page.size(), 168u);
  ASSERT_EQ(interrupted_page.size(), 179u);

  const struct {
    const char* what;
    std::string actual;
    std::string expected;
  } cases[] = {
      {"404", format_response(kStatusNotFound, ""),
       "HTTP/1.1 404 Not Found\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 0\r\n" +
           security + "\r\n"},
      {"200 with the success page", format_response(kStatusOk, kSuccessPage),
       "HTTP/1.1 200 OK\r\n"
       "Content-Type: text/html; charset=utf-8\r\n"
       "Content-Length: 168\r\n" +
           security + "\r\n" + success_page},
      {"409 with the interrupted page", format_response(kStatusConflict, kInterruptedPage),
       "HTTP/1.1 409 Conflict\r\n"
       "Content-Type: text/html; charset=utf-8\r\n"
       "Content-Length: 179\r\n" +
           security + "\r\n" + interrupted_page},
      {"302 to the authorize URL", format_start_redirect("https://b.example/x?y=1"),
       "HTTP/1.1 302 Found\r\n"
       "Location: https://b.example/x?y=1\r\n"
       "Content-Length: 0\r\n" +
           security + "\r\n"},
  };
  // The row's `what` names the answer that differed.
  for (const auto& c : cases)
    EXPECT_EQ(c.actual, c.expected) << c.what;
}

// Rows differ in the last byte, the first byte, the length in either direction and letter case. A
// comparison that stops early or ignores length or case fails one of them, and two empty strings
// must compare equal.
TEST(TokenComparison, IsExact) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"", "", true},       {"abc", "abc", true}, {"abc", "abd", false}, {"xbc", "abc", false},
      {"abc", "ab", false}, {"ab", "abc", false}, {"abc", "ABC", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(equal_in_constant_time(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

// The page reads the JSON; a failed comparison in a test prints the same text.
TEST(OAuthOutcomeText, EachVariantWritesItsJsonAndPrintsIt) {
  // The first row's code holds a quote and a backslash, which `to_json` must write each with a
  // backslash before it. The variants without data carry only their status.
  const struct {
    OAuthOutcome outcome;
    const char* json;
  } cases[] = {
      {OAuthOutcome::code("a\"b\\c"), R"({"status":"code","code":"a\"b\\c"})"},
      {OAuthOutcome::provider_error("access_denied"),
       R"({"status":"provider_error","errorCode":"access_denied"})"},
      {OAuthOutcome::refused(), R"({"status":"refused"})"},
      {OAuthOutcome::interrupted(), R"({"status":"interrupted"})"},
      {OAuthOutcome::cancelled(), R"({"status":"cancelled"})"},
      {OAuthOutcome::timed_out(), R"({"status":"timed_out"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.outcome.to_json(), c.json);
    // Because printing an outcome gives its JSON, a failed `EXPECT_EQ` on outcomes in the server
    // tests shows the JSON of both sides.
    EXPECT_EQ(::testing::PrintToString(c.outcome), c.json);
  }
}

}  // namespace
}  // namespace vendelorbix::desktop_oauth
