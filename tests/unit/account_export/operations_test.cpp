/*
 * Tests AccountExportOperations, which lets one export run at a time. reserve issues an id of the
 * form '<instance uuid>/<sequence>' and begin moves into choosing. commit writes a single file,
 * while open_stream and write_stream stream an archive to its end. cancel and finish end an
 * operation, and end_for_exit stops everything for the rest of the run. Scenario drives a fresh
 * object into a requested phase and applies one named event, so every phase can be checked against
 * every event, including the phase left behind and any file created. Later tests cover id
 * spelling, sequence exhaustion, the chunk limit, injected and real write faults, a lock broken by
 * a throwing step, and shutdown.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "account_export/account_export_operations.h"
#include "io_faults.h"
#include "shell/export_io.h"
#include "testing/files.h"
#include "testing/host_fixture.h"
#include "testing/sandbox.h"

namespace vendelorbix::account_export {
namespace {

namespace fs = std::filesystem;
using Phase = ExportPhase;

// This gives readable phase names for failure messages; '?' covers any value outside the enum.
std::string phase_name(Phase p) {
  switch (p) {
    case Phase::kIdle:
      return "Idle";
    case Phase::kReserved:
      return "Reserved";
    case Phase::kChoosing:
      return "Choosing";
    case Phase::kCancelRequested:
      return "CancelRequested";
    case Phase::kStreaming:
      return "Streaming";
  }
  return "?";
}

// This folds a void result into 'ok' or its error text, so expectations compare plain strings.
std::string answer_of(const support::Result<void>& r) {
  return r.ok() ? "ok" : r.error_text();
}

std::uintmax_t size_of(const std::string& path) {
  return fs::file_size(path);
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// One operation brought into a phase, with a folder for its files.
struct Scenario {
  testing::TempDir dir;
  // Each Scenario gets a fresh random instance uuid, which is the first half of every id it is
  // issued.
  AccountExportOperations ops{support::Uuid::random_v4()};
  // This holds the id of the operation the scenario drives; the constructor fills it from the
  // first reserve.
  std::string id;

  std::string path(const std::string& name) const { return dir.path() + "/" + name; }

  // Each phase is reached the way the transition table allows. Reserved needs only reserve, and
  // Idle cancels that reservation again. Choosing adds begin; CancelRequested then cancels, and
  // Streaming opens a.tar. Because Idle is reached after a reservation was used up, the next
  // reserve issues sequence 2.
  explicit Scenario(Phase phase) {
    // The first reserve on a fresh object is taken to succeed; its value is dereferenced
    // unchecked.
    id = *ops.reserve();
    if (phase == Phase::kIdle) {
      (void)ops.cancel(id);
      return;
    }
    if (phase == Phase::kReserved)
      return;
    EXPECT_TRUE(ops.begin(id).ok());
    if (phase == Phase::kCancelRequested)
      (void)ops.cancel(id);
    if (phase == Phase::kStreaming) {
      EXPECT_TRUE(ops.open_stream(id, path("a.tar")).ok());
    }
    // Only the three phases past begin reach this check, because Idle and Reserved return early.
    EXPECT_EQ(ops.phase(), phase);
  }

  // Applies one event and describes its answer.
  std::string apply(const std::string& event) {
    // Every event that carries data sends these same five bytes.
    const auto chunk = bytes_of("chunk");
    if (event == "reserve") {
      const auto r = ops.reserve();
      // A successful reserve reads as 'new id' only for sequence 2, the one right after the
      // scenario's own id; any other id is returned as is so the mismatch shows.
      return r.ok() ? (r.value() == ops.instance().hyphenated() + "/2" ? "new id" : r.value())
                    : r.error_text();
    }
    if (event == "begin")
      return answer_of(ops.begin(id));
    // finish returns nothing, so it is reported as 'none'.
    if (event == "finish") {
      ops.finish(id);
      return "none";
    }
    // commit writes one.json and open_stream uses b.tar, which differs from the scenario's a.tar,
    // so the check after each row sees only files that the event itself created.
    if (event == "commit")
      return answer_of(ops.commit(id, path("one.json"), chunk));
    if (event == "open_stream")
      return answer_of(ops.open_stream(id, path("b.tar")));
    if (event == "append")
      return answer_of(ops.write_stream(id, chunk, StreamEnd::kMore));
    // finish archive sends no bytes with kFinal, which closes the archive.
    if (event == "finish archive")
      return answer_of(ops.write_stream(id, {}, StreamEnd::kFinal));
    if (event == "cancel") {
      // cancel's value says whether it emptied an open archive.
      const auto r = ops.cancel(id);
      return r.ok() ? (*r ? "truncated true" : "truncated false") : r.error_text();
    }
    return "unknown event";
  }
};

// Each row gives the starting phase, the event, the phase expected afterwards and the answer, and
// each row builds a fresh Scenario. reserve is busy in every phase but Idle. begin is accepted
// only from Reserved and is busy once begun. Other steps that do not fit the phase answer
// cancelled and leave it unchanged. finish returns Choosing and CancelRequested to Idle but leaves
// Reserved and Streaming alone. Only Streaming's cancel empties anything.
TEST(OperationTransitions, FollowTheTable) {
  const std::string cancelled = "account_export_cancelled";
  const std::string busy = "account_export_busy";
  const struct {
    Phase phase;
    std::string event;
    Phase next;
    std::string answer;
  } table[] = {
      {Phase::kIdle, "reserve", Phase::kReserved, "new id"},
      {Phase::kIdle, "begin", Phase::kIdle, cancelled},
      {Phase::kIdle, "commit", Phase::kIdle, cancelled},
      {Phase::kIdle, "open_stream", Phase::kIdle, cancelled},
      {Phase::kIdle, "append", Phase::kIdle, cancelled},
      {Phase::kIdle, "finish archive", Phase::kIdle, cancelled},
      {Phase::kIdle, "finish", Phase::kIdle, "none"},
      {Phase::kIdle, "cancel", Phase::kIdle, "truncated false"},

      {Phase::kReserved, "reserve", Phase::kReserved, busy},
      {Phase::kReserved, "begin", Phase::kChoosing, "ok"},
      {Phase::kReserved, "commit", Phase::kReserved, cancelled},
      {Phase::kReserved, "open_stream", Phase::kReserved, cancelled},
      {Phase::kReserved, "append", Phase::kReserved, cancelled},
      {Phase::kReserved, "finish archive", Phase::kReserved, cancelled},
      {Phase::kReserved, "finish", Phase::kReserved, "none"},
      {Phase::kReserved, "cancel", Phase::kIdle, "truncated false"},

      {Phase::kChoosing, "reserve", Phase::kChoosing, busy},
      {Phase::kChoosing, "begin", Phase::kChoosing, busy},
      {Phase::kChoosing, "commit", Phase::kChoosing, "ok"},
      {Phase::kChoosing, "open_stream", Phase::kStreaming, "ok"},
      {Phase::kChoosing, "append", Phase::kChoosing, cancelled},
      {Phase::kChoosing, "finish archive", Phase::kChoosing, cancelled},
      {Phase::kChoosing, "finish", Phase::kIdle, "none"},
      {Phase::kChoosing, "cancel", Phase::kCancelRequested, "truncated false"},

      {Phase::kCancelRequested, "reserve", Phase::kCancelRequested, busy},
      {Phase::kCancelRequested, "begin", Phase::kCancelRequested, busy},
      {Phase::kCancelRequested, "commit", Phase::kCancelRequested, cancelled},
      {Phase::kCancelRequested, "open_stream", Phase::kCancelRequested, cancelled},
      {Phase::kCancelRequested, "append", Phase::kCancelRequested, cancelled},
      {Phase::kCancelRequested, "finish archive", Phase::kCancelRequested, cancelled},
      {Phase::kCancelRequested, "finish", Phase::kIdle, "none"},
      {Phase::kCancelRequested, "cancel", Phase::kCancelRequested, "truncated false"},

      {Phase::kStreaming, "reserve", Phase::kStreaming, busy},
      {Phase::kStreaming, "begin", Phase::kStreaming, busy},
      {Phase::kStreaming, "commit", Phase::kStreaming, cancelled},
      {Phase::kStreaming, "open_stream", Phase::kStreaming, cancelled},
      {Phase::kStreaming, "append", Phase::kStreaming, "ok"},
      {Phase::kStreaming, "finish archive", Phase::kIdle, "ok"},
      {Phase::kStreaming, "finish", Phase::kStreaming, "none"},
      {Phase::kStreaming, "cancel", Phase::kIdle, "truncated true"},
  };
  for (const auto& row : table) {
    Scenario s(row.phase);
    const std::string where = phase_name(row.phase) + " x " + row.event;
    EXPECT_EQ(s.apply(row.event), row.answer) << where;
    // Comparing names rather than enum values keeps failure messages readable.
    EXPECT_EQ(phase_name(s.ops.phase()), phase_name(row.next)) << where;
    // Refused guards create nothing.
    if (row.answer != "ok") {
      EXPECT_FALSE(fs::exists(s.path("one.json"))) << where;
      EXPECT_FALSE(fs::exists(s.path("b.tar"))) << where;
    }
  }
}

// With the first id of the run kept as stale, each step is tried with it and with three invalid
// ids: an unissued sequence, a zero-padded one and a prefix that is not a uuid. In every case the
// current operation's phase must stay as it was.
TEST(OperationTransitions, StaleAndMalformedIdsChangeNothing) {
  for (const Phase phase :
       {Phase::kReserved, Phase::kChoosing, Phase::kCancelRequested, Phase::kStreaming}) {
    // The current operation is the second of the run; the first one's id is
    // stale, and ids never issued or malformed are invalid.
    Scenario s(Phase::kIdle);
    const std::string stale = s.id;
    const std::string instance = s.ops.instance().hyphenated();
    s.id = *s.ops.reserve();
    if (phase != Phase::kReserved) {
      ASSERT_TRUE(s.ops.begin(s.id).ok());
    }
    if (phase == Phase::kCancelRequested)
      (void)s.ops.cancel(s.id);
    if (phase == Phase::kStreaming) {
      ASSERT_TRUE(s.ops.open_stream(s.id, s.path("a.tar")).ok());
    }
    // Sequence 2 is current here, so /3 has not been issued, and /02 is a different spelling of
    // the current number.
    for (const std::string& id : {stale, instance + "/3", instance + "/02", std::string("x/2")}) {
      const std::string expected =
          id == stale ? "account_export_cancelled" : "account_export_invalid";
      const auto chunk = bytes_of("x");
      EXPECT_EQ(answer_of(s.ops.begin(id)), expected) << id;
      EXPECT_EQ(answer_of(s.ops.commit(id, s.path("c.json"), chunk)), expected) << id;
      EXPECT_EQ(answer_of(s.ops.open_stream(id, s.path("c.tar"))), expected) << id;
      EXPECT_EQ(answer_of(s.ops.write_stream(id, chunk, StreamEnd::kMore)), expected) << id;
      EXPECT_EQ(answer_of(s.ops.write_stream(id, {}, StreamEnd::kFinal)), expected) << id;
      // A stale id's cancel succeeds and reports that nothing was emptied, while an invalid id's
      // cancel is refused.
      const auto cancelled = s.ops.cancel(id);
      if (id == stale) {
        ASSERT_TRUE(cancelled.ok());
        EXPECT_FALSE(*cancelled);
      } else {
        EXPECT_EQ(cancelled.error_text(), expected);
      }
      // finish with a wrong id must not end the operation either; the phase check right after
      // confirms this.
      s.ops.finish(id);
      EXPECT_EQ(s.ops.phase(), phase) << id;
    }
    EXPECT_FALSE(fs::exists(s.path("c.json")));
    EXPECT_FALSE(fs::exists(s.path("c.tar")));
  }
}

TEST(OperationId, OnlyTheIssuedSpellingParses) {
  // Operations is filled in by hand with last_issued = 1, so exactly one id is valid: the
  // lowercase hyphenated uuid followed by '/1'.
  Operations ops;
  ops.instance = support::Uuid::random_v4();
  ops.last_issued = 1;
  const std::string u = ops.instance.hyphenated();
  std::string upper = u;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, u);  // a UUID always holds hexadecimal letters (the version nibble aside)
  ASSERT_TRUE(ops.issued_sequence(u + "/1").ok());
  EXPECT_EQ(*ops.issued_sequence(u + "/1"), 1u);
  // operation_id spells sequence 1 back as exactly the string that issued_sequence accepts.
  EXPECT_EQ(ops.operation_id(1), u + "/1");
  // Each of these must be rejected as invalid: zero, leading zeros or signs, an unissued number,
  // any space or extra slash, an overlong number, an uppercase, braced or dash-less uuid, a
  // missing separator and a missing uuid.
  for (const std::string& id : {
           u + "/0",
           u + "/01",
           u + "/+1",
           u + "/-1",
           u + "/2",
           u + "/",
           u + "/1 ",
           u + "/ 1",
           u + "/1/",
           u + "/1/1",
           u + "/18446744073709551616",
           upper + "/1",
           " " + u + "/1",
           "{" + u + "}/1",
           u.substr(0, 8) + u.substr(9) + "/1",
           u + "1",
           std::string("/1"),
           std::string(""),
       }) {
    const auto n = ops.issued_sequence(id);
    ASSERT_FALSE(n.ok()) << "'" << id << "'";
    EXPECT_EQ(n.error_text(), "account_export_invalid");
  }
}

// Sequences only rise. After id 1 is cancelled, the next reserve gets 2, not 1 again.
TEST(OperationId, SequenceNumbersRunUpAndNeverWrap) {
  AccountExportOperations ops(support::Uuid::random_v4());
  const std::string u = ops.instance().hyphenated();
  EXPECT_EQ(*ops.reserve(), u + "/1");
  EXPECT_EQ(ops.reserve().error_text(), "account_export_busy");
  EXPECT_FALSE(*ops.cancel(u + "/1"));
  EXPECT_EQ(*ops.reserve(), u + "/2");

  Operations last;
  last.instance = support::Uuid::random_v4();
  last.last_issued = std::numeric_limits<std::uint64_t>::max();
  // Constructing from a prepared Operations lets the test start at the top of the range without
  // issuing every id before it.
  AccountExportOperations exhausted(std::move(last));
  // With last_issued already at the largest uint64, reserve refuses as invalid instead of
  // wrapping, and it issues nothing.
  EXPECT_EQ(exhausted.reserve().error_text(), "account_export_invalid");
  EXPECT_EQ(exhausted.phase(), Phase::kIdle);
}

// kMaxStreamChunk bytes is the largest chunk accepted. One more byte is refused as invalid while
// the stream stays open, and none of its 0xCD bytes reach the file.
TEST(Streaming, ChunksLandInOrderAndTheLimitIsExact) {
  Scenario s(Phase::kStreaming);
  const std::vector<std::uint8_t> full(kMaxStreamChunk, 0xAB);
  const std::vector<std::uint8_t> over(kMaxStreamChunk + 1, 0xCD);
  EXPECT_EQ(answer_of(s.ops.write_stream(s.id, bytes_of("head-"), StreamEnd::kMore)), "ok");
  EXPECT_EQ(answer_of(s.ops.write_stream(s.id, full, StreamEnd::kMore)), "ok");
  EXPECT_EQ(answer_of(s.ops.write_stream(s.id, over, StreamEnd::kMore)), "account_export_invalid");
  EXPECT_EQ(s.ops.phase(), Phase::kStreaming);
  EXPECT_EQ(answer_of(s.ops.write_stream(s.id, bytes_of("-tail"), StreamEnd::kMore)), "ok");
  EXPECT_EQ(answer_of(s.ops.write_stream(s.id, {}, StreamEnd::kFinal)), "ok");
  EXPECT_EQ(testing::read_file(s.path("a.tar")),
            "head-" + std::string(kMaxStreamChunk, '\xAB') + "-tail");
  // The archive is finished: a second finish is refused, a cancel is a no-op.
  EXPECT_EQ(answer_of(s.ops.write_stream(s.id, {}, StreamEnd::kFinal)), "account_export_cancelled");
  EXPECT_FALSE(*s.ops.cancel(s.id));
  // 5 + kMaxStreamChunk + 5 counts 'head-', the full chunk and '-tail'; the refused second finish
  // adds nothing.
  EXPECT_EQ(size_of(s.path("a.tar")), 5 + kMaxStreamChunk + 5);
}

// Cancel truncates the written bytes to zero and ends the operation. A later append is then
// cancelled, and a second cancel has nothing left to empty.
TEST(Streaming, CancelEmptiesTheArchive) {
  Scenario s(Phase::kStreaming);
  ASSERT_EQ(answer_of(s.ops.write_stream(s.id, bytes_of("data"), StreamEnd::kMore)), "ok");
  EXPECT_EQ(s.apply("cancel"), "truncated true");
  EXPECT_EQ(size_of(s.path("a.tar")), 0u);
  EXPECT_EQ(s.apply("append"), "account_export_cancelled");
  EXPECT_EQ(s.apply("cancel"), "truncated false");
}

// ---- Faults -----------------------------------------------------------------

using testing::flush_fails;
using testing::truncate_fails;
using testing::write_fails_enospc;

// A write failure on append or a flush failure on the final step must truncate the archive,
// including the earlier bytes, and return the operation to Idle.
TEST(StreamingFaults, FailedWriteOrFlushEmptiesTheFileAndEndsTheOperation) {
  const struct {
    const char* what;
    shell::ExportIoCalls calls;
    StreamEnd end;
  } cases[] = {
      {"append write", {write_fails_enospc, shell::full_flush, ::ftruncate}, StreamEnd::kMore},
      {"finish flush", {::write, flush_fails, ::ftruncate}, StreamEnd::kFinal},
  };
  for (const auto& c : cases) {
    Scenario s(Phase::kStreaming);
    ASSERT_EQ(answer_of(s.ops.write_stream(s.id, bytes_of("earlier"), StreamEnd::kMore)), "ok");
    {
      // The faulty calls last only for this inner scope, so the size check and the cancel below
      // use the real ones.
      shell::ScopedExportIo fault(c.calls);
      EXPECT_EQ(answer_of(s.ops.write_stream(s.id, bytes_of("more"), c.end)),
                "account_export_partial_file")
          << c.what;
    }
    EXPECT_EQ(size_of(s.path("a.tar")), 0u) << c.what;
    EXPECT_EQ(s.ops.phase(), Phase::kIdle) << c.what;
    // The operation is over, so cancel finds no open archive.
    EXPECT_EQ(s.apply("cancel"), "truncated false") << c.what;
  }
}

// When cancel cannot empty the archive, because the truncate or the flush fails, it answers
// account_export_write_failed and stays in Streaming. Once the real calls are back, append and
// cancel both work.
TEST(StreamingFaults, FailedEmptyingOnCancelKeepsStreaming) {
  for (const auto& calls : {shell::ExportIoCalls{::write, shell::full_flush, truncate_fails},
                            shell::ExportIoCalls{::write, flush_fails, ::ftruncate}}) {
    Scenario s(Phase::kStreaming);
    ASSERT_EQ(answer_of(s.ops.write_stream(s.id, bytes_of("data"), StreamEnd::kMore)), "ok");
    {
      shell::ScopedExportIo fault(calls);
      EXPECT_EQ(s.apply("cancel"), "account_export_write_failed");
    }
    EXPECT_EQ(s.ops.phase(), Phase::kStreaming);
    // The archive is still open and takes the next step.
    EXPECT_EQ(s.apply("append"), "ok");
    EXPECT_EQ(s.apply("cancel"), "truncated true");
    EXPECT_EQ(size_of(s.path("a.tar")), 0u);
  }
}

// These cases pin where appends land after a failed cancel. When the flush fails, the truncation
// still happened, so 'de' goes at the real end of the now-empty file rather than at the old offset
// 3. When the truncation fails, 'abc' stays and 'de' follows it.
TEST(StreamingFaults, AppendsAfterAFailedCancelContinueAtTheRealEnd) {
  const struct {
    const char* what;
    shell::ExportIoCalls calls;
    std::string archive;  // after "abc", the failed cancel, "de" and finish
  } cases[] = {
      // Emptied but not flushed: what is saved is only what came after.
      {"flush fails", {::write, flush_fails, ::ftruncate}, "de"},
      {"emptying fails", {::write, shell::full_flush, truncate_fails}, "abcde"},
  };
  for (const auto& c : cases) {
    Scenario s(Phase::kStreaming);
    ASSERT_EQ(answer_of(s.ops.write_stream(s.id, bytes_of("abc"), StreamEnd::kMore)), "ok");
    {
      shell::ScopedExportIo fault(c.calls);
      EXPECT_EQ(s.apply("cancel"), "account_export_write_failed") << c.what;
    }
    EXPECT_EQ(answer_of(s.ops.write_stream(s.id, bytes_of("de"), StreamEnd::kMore)), "ok");
    EXPECT_EQ(answer_of(s.ops.write_stream(s.id, {}, StreamEnd::kFinal)), "ok");
    // Reading in binary mode and comparing the whole content means any gap of zero bytes before
    // 'de' would show.
    std::ifstream in(s.path("a.tar"), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), c.archive) << c.what;
  }
}

TEST(StreamingFaults, FullDiskForReal) {
  // A 64 KiB tmpfs fills up on the second append of 64 KiB.
  testing::TempDir dir;
  const std::string small = dir.path() + "/small";
  fs::create_directory(small);
  // The lambda returns an empty string only when an append failed with
  // account_export_partial_file, the archive ended empty and the operation went back to Idle.
  // Every other outcome adds its own message.
  const auto report = testing::with_tmpfs(small, "size=64k", false, [&]() -> std::string {
    AccountExportOperations ops(support::Uuid::random_v4());
    const std::string id = *ops.reserve();
    if (!ops.begin(id).ok())
      return "begin";
    if (!ops.open_stream(id, small + "/a.tar").ok())
      return "open_stream";
    const std::vector<std::uint8_t> chunk(kMaxStreamChunk, 1);
    // The loop counts on a default Result<void> being ok, so the first append runs; it stops at
    // the first failure or after four chunks.
    support::Result<void> written;
    for (int i = 0; i < 4 && written.ok(); ++i) {
      written = ops.write_stream(id, chunk, StreamEnd::kMore);
    }
    std::string out;
    if (written.ok())
      out += "the disk never filled; ";
    if (!written.ok() && written.error_text() != "account_export_partial_file") {
      out += written.error_text() + "; ";
    }
    if (fs::file_size(small + "/a.tar") != 0)
      out += "the archive was not emptied; ";
    if (ops.phase() != ExportPhase::kIdle)
      out += "still streaming; ";
    return out;
  });
  // The report is empty when the tmpfs could not be mounted, and the test is skipped.
  if (!report)
    GTEST_SKIP() << "mounting is not permitted here; the seam tests above cover it";
  EXPECT_EQ(*report, "");
}

// A write call that throws escapes write_stream and leaves the object broken for good. Every later
// step answers account_export_cancelled, and finish no longer moves the phase away from Streaming.
TEST(BrokenLock, AStepThatThrowsBreaksItForGood) {
  Scenario s(Phase::kStreaming);
  {
    shell::ScopedExportIo fault(
        {[](int, const void*, std::size_t) -> ssize_t { throw std::bad_alloc(); },
         shell::full_flush, ::ftruncate});
    EXPECT_THROW((void)s.ops.write_stream(s.id, bytes_of("x"), StreamEnd::kMore), std::bad_alloc);
  }
  EXPECT_TRUE(s.ops.broken());
  EXPECT_EQ(s.apply("reserve"), "account_export_cancelled");
  EXPECT_EQ(s.apply("append"), "account_export_cancelled");
  EXPECT_EQ(s.apply("cancel"), "account_export_cancelled");
  EXPECT_EQ(s.apply("begin"), "account_export_cancelled");
  s.ops.finish(s.id);
  EXPECT_EQ(s.ops.phase(), Phase::kStreaming);
}

// ---- The end of the run ------------------------------------------------------

TEST(EndForExit, EmptiesAnUnfinishedArchiveAndRefusesEveryStepAfter) {
  // end_for_exit is checked from Streaming, from Streaming behind a broken lock, and from Reserved
  // and Choosing. In each case an archive, if there is one, is truncated to zero, the phase
  // becomes Idle, and every later step answers cancelled without creating one.json or b.tar.
  const struct {
    const char* what;
    Phase phase;
    bool break_lock;  // a step threw while writing, leaving the archive open
  } cases[] = {
      {"streaming", Phase::kStreaming, false},
      {"streaming behind a broken lock", Phase::kStreaming, true},
      {"reserved", Phase::kReserved, false},
      {"choosing", Phase::kChoosing, false},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE labels every failure inside this iteration with its case.
    SCOPED_TRACE(c.what);
    Scenario s(c.phase);
    if (c.phase == Phase::kStreaming) {
      ASSERT_EQ(answer_of(s.ops.write_stream(s.id, bytes_of("whole chunk"), StreamEnd::kMore)),
                "ok");
    }
    if (c.break_lock) {
      // This write puts half of the chunk into the file before throwing, so end_for_exit must
      // empty an archive holding more than the first chunk even though the lock is broken.
      shell::ScopedExportIo fault({[](int fd, const void* data, std::size_t size) -> ssize_t {
                                     (void)!::write(fd, data, size / 2);
                                     throw std::bad_alloc();
                                   },
                                   shell::full_flush, ::ftruncate});
      EXPECT_THROW((void)s.ops.write_stream(s.id, bytes_of("half chunk"), StreamEnd::kMore),
                   std::bad_alloc);
      ASSERT_TRUE(s.ops.broken());
    }
    s.ops.end_for_exit();
    // Only Streaming cases opened a.tar, so only they check its size.
    if (c.phase == Phase::kStreaming) {
      EXPECT_EQ(size_of(s.path("a.tar")), 0u);
    }
    EXPECT_EQ(s.ops.phase(), Phase::kIdle);
    // Nothing is created or written after it, not even by a step that was
    // already on its way.
    for (const char* event : {"reserve", "begin", "commit", "open_stream", "append", "cancel"})
      EXPECT_EQ(s.apply(event), "account_export_cancelled") << event;
    EXPECT_FALSE(fs::exists(s.path("one.json")));
    EXPECT_FALSE(fs::exists(s.path("b.tar")));
  }
}

}  // namespace
}  // namespace vendelorbix::account_export
