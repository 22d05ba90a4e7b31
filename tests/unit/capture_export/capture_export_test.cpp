#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "framework/runtime.h"
#include "shell/capture_export.h"
#include "shell/export_dialog.h"
#include "shell/export_io.h"
#include "support/json/json_writer.h"
#include "testing/dialog_fakes.h"
#include "testing/files.h"
#include "testing/host_fixture.h"
#include "testing/sandbox.h"
#include "testing/wait.h"

namespace vendelorbix {
namespace {

namespace fs = std::filesystem;
using shell::export_file_name;
using shell::write_export;
using testing::read_file;

TEST(ExportFileName, WorkedExamples) {
  const std::string a130(130, 'a');
  const std::string a120(120, 'a');
  const struct {
    std::string requested;
    std::string expected;
  } cases[] = {
      {"Weekly sync notes.md", "Weekly-sync-notes.md"},
      {"Roadmap plan.TXT", "Roadmap-plan.TXT"},
      {"r\xc3\xa9union \xc3\xa9t\xc3\xa9.vtt", "r-union--t-.vtt"},
      {"..hidden", "hidden.md"},
      {"report.pdf", "report.pdf.md"},
      {"notes.", "notes..md"},
      {"", "capture-artifact.md"},
      {"---", "capture-artifact.md"},
      {"./..", "capture-artifact.md"},
      {"../../etc/passwd", "-..-etc-passwd.md"},
      {a130 + ".json", a120 + ".md"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(export_file_name(c.requested), c.expected) << c.requested;
}

TEST(ExportFileName, EveryOtherCharacterBecomesOneDash) {
  const struct {
    std::string requested;
    std::string expected;
  } cases[] = {
      // An accented letter, a space, a slash and a four-byte emoji alike.
      {"a\xc3\xa9 /\xf0\x9f\x98\x80z.md", "a----z.md"},
      {"tab\there-and_under.srt", "tab-here-and_under.srt"},
      {"NOTES.SRT", "NOTES.SRT"},
      {"x.Json", "x.Json"},
      {"x.jsonl", "x.jsonl.md"},
      {"noext", "noext.md"},
      {"-.x.md", "-.x.md"},            // only a leading run of "." is dropped
      {"...", "capture-artifact.md"},  // all dropped
      {"\xff\xfe.txt", "--.txt"},      // invalid bytes count as characters too
      {std::string(119, 'b') + ".json", std::string(119, 'b') + "..md"},  // cut after the dot
  };
  for (const auto& c : cases)
    EXPECT_EQ(export_file_name(c.requested), c.expected) << c.requested;
}

TEST(SaveExportOutcome, JsonAndFileNameFromThePath) {
  EXPECT_EQ(shell::SaveExportOutcome::not_saved().to_json(), R"({"saved":false,"fileName":null})");
  const struct {
    std::string path;
    std::string json;
  } cases[] = {
      {"/home/p/notes.md", R"({"saved":true,"fileName":"notes.md"})"},
      {"/home/p/notes.md/", R"({"saved":true,"fileName":"notes.md"})"},
      {"/home/p/x\xffy.md", "{\"saved\":true,\"fileName\":\"x\xef\xbf\xbdy.md\"}"},
      {"/", R"({"saved":true,"fileName":null})"},
      {"/home/..", R"({"saved":true,"fileName":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::SaveExportOutcome::saved_at(c.path).to_json(), c.json) << c.path;
  }
}

// Starts write_export on the runtime; the future gets "ok" or the error.
std::future<std::string> start_export(framework::Runtime& runtime, std::string target,
                                      std::string text) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto answer = done->get_future();
  runtime.spawn(
      [target = std::move(target), text = std::move(text), done]() -> framework::Task<void> {
        const support::Result<void> result = co_await write_export(target, text);
        done->set_value(result.ok() ? std::string("ok") : result.error_text());
      });
  return answer;
}

// Writes the text to the target on a runtime of its own and answers "ok" or
// the error. A write that is still waiting after the limit is dropped by the
// runtime's shutdown.
std::string export_now(const std::string& target, std::string_view text) {
  framework::Runtime runtime;
  auto answer = start_export(runtime, target, std::string(text));
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return "no answer";
  return answer.get();
}

class WriteExport : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  testing::TempDir dir_;
};

TEST_F(WriteExport, CreatesWithDefaultPermissionsOrReplacesExistingContent) {
  const mode_t old_mask = ::umask(022);
  ASSERT_EQ(export_now(path("new.md"), "# title\n"), "ok");
  ::umask(old_mask);
  EXPECT_EQ(read_file(path("new.md")), "# title\n");
  struct stat st {};
  ASSERT_EQ(::stat(path("new.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  std::ofstream(path("old.md")) << "a much longer earlier content";
  ASSERT_EQ(export_now(path("old.md"), "short"), "ok");
  EXPECT_EQ(read_file(path("old.md")), "short");
}

// How a failed export names what went wrong, for the failures a person can
// meet. The kind names are the platform's error kinds; some need the failure
// for real: a full device, a read-only mount (in a mount namespace of a
// child's own) and a folder the user may not write to (as an unprivileged
// user when the tests run as root).
TEST_F(WriteExport, FailuresNameTheirKind) {
  enum class Where { kHere, kReadOnlyMount, kUnprivileged };
  std::ofstream(path("file.md")) << "x";
  fs::create_directory(path("ro"));
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  fs::create_directory(path("locked"));
  ASSERT_EQ(::chmod(path("locked").c_str(), 0555), 0);
  const struct {
    std::string target;
    Where where;
    std::string error;
  } cases[] = {
      {path("missing/x.md"), Where::kHere, "export_write_failed:NotFound"},
      {path("file.md/x.md"), Where::kHere, "export_write_failed:NotADirectory"},
      {"/dev/full", Where::kHere, "export_write_failed:StorageFull"},
      {path("ro/x.md"), Where::kReadOnlyMount, "export_write_failed:ReadOnlyFilesystem"},
      {path("locked/x.md"), Where::kUnprivileged, "export_write_failed:PermissionDenied"},
  };
  std::vector<std::string> not_run;
  for (const auto& c : cases) {
    const auto attempt = [&] { return export_now(c.target, "text"); };
    std::optional<std::string> answer;
    switch (c.where) {
      case Where::kHere:
        answer = attempt();
        break;
      case Where::kReadOnlyMount:
        answer = testing::with_tmpfs(path("ro"), "size=64k", true, attempt);
        break;
      case Where::kUnprivileged:
        // Without root the permission bits count directly.
        answer = ::geteuid() == 0 ? testing::as_nobody(attempt) : attempt();
        break;
    }
    if (!answer) {
      not_run.push_back(c.error);
      continue;
    }
    EXPECT_EQ(*answer, c.error) << c.target;
  }
  EXPECT_FALSE(fs::exists(path("locked/x.md")));
  if (!not_run.empty())
    GTEST_SKIP() << "could not set up the failure for " << ::testing::PrintToString(not_run);
}

// Writes the text to the target and answers "ok" or the error. An open that
// blocks is reported as "blocked" after it has been released by a reader on
// `fifo`, so a failing run ends instead of hanging.
std::string export_to(const std::string& target, std::string_view text, const std::string& fifo) {
  framework::Runtime runtime;
  auto attempt = start_export(runtime, target, std::string(text));
  if (attempt.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
    return attempt.get();
  // The reader stays open until the write is done, so it never hits a pipe
  // without readers.
  const int reader = fifo.empty() ? -1 : ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  attempt.wait();
  if (reader >= 0)
    ::close(reader);
  return "blocked (answered " + attempt.get() + " once released)";
}

TEST_F(WriteExport, OddTargetsAnswerAtOnce) {
  ASSERT_EQ(::mkfifo(path("fifo.md").c_str(), 0600), 0);
  fs::create_symlink(path("fifo.md"), path("to-fifo.md"));
  fs::create_directory(path("dir"));
  fs::create_directory_symlink(path("dir"), path("to-dir.md"));
  fs::create_symlink(path("loop-a.md"), path("loop-b.md"));
  fs::create_symlink(path("loop-b.md"), path("loop-a.md"));
  fs::create_symlink(path("made-by-export.md"), path("dangling.md"));
  // A socket file cannot be opened at all.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = path("socket.md");
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  const struct {
    const char* what;
    std::string target;
    std::string answer;
    std::string fifo;  // to release an open that blocks
  } cases[] = {
      // A FIFO nobody reads: ENXIO, which has no kind of its own.
      {"fifo without reader", path("fifo.md"), "export_write_failed:Uncategorized",
       path("fifo.md")},
      {"link to that fifo", path("to-fifo.md"), "export_write_failed:Uncategorized",
       path("fifo.md")},
      {"socket", socket_path, "export_write_failed:Uncategorized", ""},
      {"directory", path("dir"), "export_write_failed:IsADirectory", ""},
      {"link to a directory", path("to-dir.md"), "export_write_failed:IsADirectory", ""},
      {"link loop", path("loop-a.md"), "export_write_failed:FilesystemLoop", ""},
      {"null device", "/dev/null", "ok", ""},
      // As before: a dangling link is followed and its target created.
      {"dangling link", path("dangling.md"), "ok", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(export_to(c.target, "text", c.fifo), c.answer) << c.what;
  ::close(sock);
  EXPECT_EQ(read_file(path("made-by-export.md")), "text");
  EXPECT_EQ(fs::status(path("fifo.md")).type(), fs::file_type::fifo);
}

TEST_F(WriteExport, FifoWithASlowReaderGetsEveryByte) {
  // Many times what a pipe holds, read in small bites with pauses, so the
  // write waits for room again and again and must go on where it stopped.
  std::string text(std::size_t{1} << 20, '\0');
  for (std::size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char>((i * 7919) % 251);
  const std::string fifo = path("fifo.md");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string received;
  std::thread drain([&] {
    // Until a writer has come and gone the reader sees no hang-up, so poll
    // waits for the export to open the FIFO.
    pollfd p{reader, POLLIN, 0};
    char buffer[16384];
    while (::poll(&p, 1, -1) >= 0) {
      const ssize_t n = ::read(reader, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        break;
      if (n > 0)
        received.append(buffer, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const std::string answer = export_to(fifo, text, "");
  // Makes sure the reader sees an end even if the export never opened.
  ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  drain.join();
  ::close(reader);
  EXPECT_EQ(answer, "ok");
  EXPECT_EQ(received.size(), text.size());
  EXPECT_TRUE(received == text);
}

// The kernel does not interrupt or shorten writes to a regular file on
// demand, so these go through the write seam.
ssize_t write_in_three_byte_pieces_after_an_interruption(int fd, const void* data,
                                                         std::size_t size) {
  static thread_local bool interrupted = false;
  interrupted = !interrupted;
  if (interrupted) {
    errno = EINTR;
    return -1;
  }
  return ::write(fd, data, std::min<std::size_t>(size, 3));
}
ssize_t write_nothing(int, const void*, std::size_t) {
  return 0;
}
ssize_t write_fails_with_eio(int, const void*, std::size_t) {
  errno = EIO;
  return -1;
}

TEST_F(WriteExport, ContinuesShortWritesAndRetriesInterruptedOnes) {
  shell::ExportIoCalls calls = shell::system_export_io();
  calls.write = write_in_three_byte_pieces_after_an_interruption;
  shell::ScopedExportIo seam(calls);
  const std::string text = "0123456789abcdefghij\xe2\x82\xac";
  ASSERT_EQ(export_now(path("pieces.txt"), text), "ok");
  EXPECT_EQ(read_file(path("pieces.txt")), text);
}

TEST_F(WriteExport, WriteFailuresNameTheirKind) {
  const struct {
    decltype(&write_nothing) write;
    std::string error;
  } cases[] = {
      {write_nothing, "export_write_failed:WriteZero"},
      {write_fails_with_eio, "export_write_failed:Uncategorized"},
  };
  for (const auto& c : cases) {
    shell::ExportIoCalls calls = shell::system_export_io();
    calls.write = c.write;
    shell::ScopedExportIo seam(calls);
    EXPECT_EQ(export_now(path("f.txt"), "text"), c.error);
  }
}

// ---- The command through the bridge ------------------------------------------

std::string args_of(const std::string& file_name, const std::string& contents) {
  return "{\"fileName\":" + support::json::quote(file_name) +
         ",\"contents\":" + support::json::quote(contents) + "}";
}

TEST(SaveCaptureExport, SavesUnderTheChosenNameWithTheDialogAsked) {
  testing::HostApp host;
  const std::string chosen = host.root() + "/My notes.srt";
  host.backend().queue_dialog_answer(chosen);
  const auto answer =
      host.backend().invoke("main", "save_capture_export", args_of("NOTES.SRT", "1\n00:00"));
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, R"({"saved":true,"fileName":"My notes.srt"})");
  EXPECT_EQ(read_file(chosen), "1\n00:00");

  const auto dialogs = host.backend().dialogs_shown();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Save capture artifact");
  EXPECT_EQ(dialogs[0].suggested_name, "NOTES.SRT");
  EXPECT_EQ(dialogs[0].filter_name, "Capture export");
  EXPECT_EQ(dialogs[0].extensions, std::vector<std::string>{"srt"});
  EXPECT_TRUE(dialogs[0].can_create_directories);
  EXPECT_EQ(host.backend().dialog_parents(), std::vector<bool>{true});
}

std::vector<std::string> files_under(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    found.push_back(entry.path());
  std::sort(found.begin(), found.end());
  return found;
}

TEST(SaveCaptureExport, CancelWritesNothing) {
  testing::HostApp host;
  const auto before = files_under(host.root());
  host.backend().queue_dialog_answer(std::nullopt);
  const auto answer = host.backend().invoke("main", "save_capture_export", args_of("a.md", "x"));
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, R"({"saved":false,"fileName":null})");
  EXPECT_EQ(files_under(host.root()), before);
}

TEST(SaveCaptureExport, WriteFailureIsAnswered) {
  testing::HostApp host;
  host.backend().queue_dialog_answer("/dev/full");
  const auto answer = host.backend().invoke("main", "save_capture_export", args_of("a.md", "x"));
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, "\"export_write_failed:StorageFull\"");
}

TEST(SaveCaptureExport, DialogThatCannotBeShownOrAwaited) {
  const struct {
    const char* what;
    shell::DialogSeams seams;
  } cases[] = {
      {"main thread refuses", testing::refusing_main_thread()},
      {"no waiter thread", testing::without_waiter_thread()},
  };
  for (const auto& c : cases) {
    shell::ScopedDialogSeams seams(c.seams);
    testing::HostApp host;
    const auto answer = host.backend().invoke("main", "save_capture_export", args_of("a.md", "x"));
    EXPECT_EQ(answer.json, "\"export_dialog_unavailable\"") << c.what;
  }
  // The dialog itself fails to start: the step ends without an answer,
  // which is a save that did not happen.
  testing::HostApp host;
  host.backend().fail_window_op("dialog");
  const auto answer = host.backend().invoke("main", "save_capture_export", args_of("a.md", "x"));
  EXPECT_EQ(answer.json, R"({"saved":false,"fileName":null})");
}

TEST(SaveCaptureExport, ArgumentsAreCheckedBeforeAnyDialog) {
  testing::HostApp host;
  const auto answer =
      host.backend().invoke("main", "save_capture_export", R"({"fileName":"a.md"})");
  EXPECT_EQ(answer.json,
            "\"invalid args `contents` for command `save_capture_export`: command "
            "save_capture_export missing required key contents\"");
  EXPECT_TRUE(host.backend().dialogs_shown().empty());
}

TEST(SaveCaptureExport, TwoSavesRunTheirOwnDialogs) {
  testing::HostApp host;
  auto first = host.backend().invoke_async("main", "save_capture_export", args_of("a.md", "1"));
  auto second = host.backend().invoke_async("main", "save_capture_export", args_of("b.md", "2"));
  host.backend().answer_dialog(host.root() + "/one.md");
  host.backend().answer_dialog(std::nullopt);
  const auto a = first.get();
  const auto b = second.get();
  // Whichever dialog opened first got the first answer.
  std::vector<std::string> answers = {a.json, b.json};
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{R"({"saved":false,"fileName":null})",
                                               R"({"saved":true,"fileName":"one.md"})"}));
  EXPECT_TRUE(fs::exists(host.root() + "/one.md"));
}

// How many descriptors of this process are open on the file.
int open_on(const std::string& path) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == path)
      ++count;
  }
  return count;
}

// Reads a FIFO to its end on a thread of its own: the way out for writers
// that would otherwise wait for it forever.
class Drain {
 public:
  explicit Drain(int reader)
      : thread_([reader] {
          pollfd p{reader, POLLIN, 0};
          char buffer[65536];
          while (::poll(&p, 1, 100) >= 0) {
            const ssize_t n = ::read(reader, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
              return;
          }
        }) {}
  ~Drain() { thread_.join(); }

 private:
  std::thread thread_;
};

// Saves into a FIFO whose reader holds it open and never reads: each save
// waits there for room, more of them than the runtime has workers. The other
// commands still answer, and the exit does not wait for the saves.
TEST(SaveCaptureExport, AReaderThatNeverReadsHoldsNoWorkerNorTheExit) {
  testing::HostApp host;
  const std::string fifo = host.root() + "/stuck.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // Each text alone is more than the pipe holds.
  const std::string text(std::size_t{1} << 18, 'x');
  constexpr int kSaves = 8;
  std::vector<std::future<framework::headless::Answer>> saves;
  for (int i = 0; i < kSaves; ++i) {
    host.backend().queue_dialog_answer(fifo);
    saves.push_back(
        host.backend().invoke_async("main", "save_capture_export", args_of("stuck.md", text)));
  }
  // Every save has its file open, so each has written or is waiting.
  const bool all_open = testing::wait_until([&] { return open_on(fifo) >= 1 + kSaves; },
                                            "every save to open the FIFO");
  auto other = host.backend().invoke_async("main", "reserve_account_export", "{}");
  const bool answered = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "another command answers meanwhile";
  if (answered) {
    EXPECT_TRUE(other.get().ok);
  }

  host.app().exit(0);
  auto ended = std::async(std::launch::async, [&] { return host.join(); });
  const bool exited = ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(all_open && exited) << "the exit waited for the stuck saves";
  if (!exited) {
    // Let them finish so that the test ends.
    Drain drain(reader);
    ended.wait();
  }
  EXPECT_EQ(ended.get(), 0);
  // The reader goes last: a writer still open would get SIGPIPE otherwise.
  EXPECT_EQ(open_on(fifo), 1);
  ::close(reader);
}

// The kernel refuses to watch a descriptor when it is short of memory or the
// user's epoll watches are used up. The tests here are linked with every call
// of epoll_ctl going through the wrapper below (tests/CMakeLists.txt), which
// refuses to add a descriptor of one file while a RefusedWatch says so.
std::atomic<int> refused_error{0};
std::string refused_path;  // written only while refused_error is 0

class RefusedWatch {
 public:
  RefusedWatch(std::string path, int error) {
    refused_path = std::move(path);
    refused_error = error;
  }
  ~RefusedWatch() { refused_error = 0; }
  RefusedWatch(const RefusedWatch&) = delete;
  RefusedWatch& operator=(const RefusedWatch&) = delete;
};

extern "C" int __real_epoll_ctl(int epfd, int op, int fd, epoll_event* event);
extern "C" int __wrap_epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
  if (const int error = refused_error.load(); error != 0 && op == EPOLL_CTL_ADD) {
    std::error_code ec;
    if (fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec) == refused_path) {
      errno = error;
      return -1;
    }
  }
  return __real_epoll_ctl(epfd, op, fd, event);
}

// A save into a FIFO that is full waits for room; when the kernel refuses to
// watch the file, the save answers the failure's kind and keeps no
// descriptor of the file.
TEST(SaveCaptureExport, AWatchTheKernelRefusesIsAnswered) {
  const struct {
    int error;
    std::string answer;
  } cases[] = {
      {ENOSPC, "\"export_write_failed:StorageFull\""},
      {ENOMEM, "\"export_write_failed:OutOfMemory\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(strerror(c.error));
    testing::HostApp host;
    const std::string fifo = host.root() + "/full.md";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    {
      RefusedWatch refused(fifo, c.error);
      host.backend().queue_dialog_answer(fifo);
      // More than the pipe holds.
      auto save = host.backend().invoke_async("main", "save_capture_export",
                                              args_of("full.md", std::string(1 << 18, 'x')));
      ASSERT_EQ(save.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(save.get().json, c.answer);
    }
    EXPECT_EQ(open_on(fifo), 1) << "only the reader";
    ::close(reader);
  }
}

}  // namespace
}  // namespace vendelorbix
