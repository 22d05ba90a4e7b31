/*
 * Checks the export file layer: the name policy in valid_file_name, destination_parent opening the
 * parent directory of a chosen path, and write_single_file and create_archive creating only new
 * files. Each ExportFiles test works in its own TempDir and checks results through the filesystem
 * afterwards. Fault cases swap the write, flush and truncate calls through shell::ScopedExportIo
 * for one scope at a time. Two tests reach real limits instead: one lowers the descriptor limit
 * inside run_in_child, the other fills a small tmpfs.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "account_export/account_export_files.h"
#include "io_faults.h"
#include "shell/export_io.h"
#include "testing/files.h"
#include "testing/host_fixture.h"
#include "testing/sandbox.h"

namespace vendelorbix::account_export {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// The table pins the policy by example. Only lowercase .json, .ndjson, .bin and .tar endings pass,
// and the whole name must fit in 255 bytes. Spaces, slashes, backslashes, colons and non-ASCII
// bytes are refused. A device name such as con, aux, nul, prn, COM1 or LPT9 is refused in any
// letter case when it is the whole part before the first dot. Longer stems such as console,
// aux_data or COM10 pass, and so does COM0.
TEST(FileNamePolicy, Examples) {
  const struct {
    std::string name;
    bool accepted;
  } cases[] = {
      {"part-000001-events_1.ndjson", true},
      {"part-000001-events.ndjson", true},
      {"a.json", true},
      {"a.b.json", true},
      {"files.json", true},
      {"data.bin", true},
      {"export.tar", true},
      {"console.json", true},
      {"COM10.json", true},
      {"con1.bin", true},
      {"aux_data.json", true},
      {"COM0.json", true},
      {std::string(250, 'a') + ".json", true},   // 255 bytes
      {std::string(251, 'a') + ".json", false},  // 256 bytes
      {"", false},
      {".json", false},
      {"a..json", false},
      {"notes.txt", false},
      {"data.JSON", false},
      {"archive.tar.gz", false},
      {"json", false},
      {"my file.json", false},
      {"a/b.json", false},
      {"a\\b.json", false},
      {"a:b.json", false},
      {"caf\xc3\xa9.json", false},
      {"con.json", false},
      {"Com1.tar", false},
      {"aux.data.json", false},
      {"lpt9.bin", false},
      {"LPT1.bin", false},
      {"nul.ndjson", false},
      {"PRN.json", false},
  };
  // Streaming the name into the expectation labels a failing row, since the table has no other
  // label.
  for (const auto& c : cases)
    EXPECT_EQ(valid_file_name(c.name), c.accepted) << c.name;
}

// path() joins a bare name onto the directory with a slash and nothing else, so names with slashes
// or dot segments reach the code under test exactly as written.
class ExportFiles : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  testing::TempDir dir_;
};

// By these expectations, a symlink, a missing component, a regular file or a FIFO anywhere in the
// chain gives account_export_write_failed. A relative path, a bare name, the root itself, an empty
// string or a '..' component gives account_export_invalid. Doubled slashes and '.' segments are
// accepted.
TEST_F(ExportFiles, DestinationParentWalksWithoutLinks) {
  fs::create_directories(path("real/inner"));
  fs::create_directory_symlink(path("real"), path("link"));
  std::ofstream(path("plain.json")) << "x";
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  const struct {
    std::string chosen;
    std::string answer;  // "ok" or the refusal
  } cases[] = {
      {path("real/inner/a.json"), "ok"},
      {path("real//inner/./a.json"), "ok"},
      {path("link/inner/a.json"), "account_export_write_failed"},
      {path("link/a.json"), "account_export_write_failed"},
      {path("missing/a.json"), "account_export_write_failed"},
      {path("plain.json/a.json"), "account_export_write_failed"},
      {path("fifo/a.json"), "account_export_write_failed"},  // refused, not waited on
      {path("real/../real/a.json"), "account_export_invalid"},
      {"relative/a.json", "account_export_invalid"},
      {"a.json", "account_export_invalid"},
      {"/", "account_export_invalid"},
      {"", "account_export_invalid"},
  };
  for (const auto& c : cases) {
    const auto parent = destination_parent(c.chosen);
    EXPECT_EQ(parent.ok() ? "ok" : parent.error_text(), c.answer) << c.chosen;
    if (parent.ok()) {
      // Each handle that is returned must carry close-on-exec, so it is not inherited across exec.
      EXPECT_EQ(::fcntl(parent->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      struct stat by_handle {
      }, by_path{};
      ASSERT_EQ(::fstat(parent->get(), &by_handle), 0);
      ASSERT_EQ(::stat(path("real/inner").c_str(), &by_path), 0);
      // Equal inode numbers show that both accepted spellings, including the one with '//' and
      // '.', opened real/inner itself.
      EXPECT_EQ(by_handle.st_ino, by_path.st_ino) << c.chosen;
    }
  }
}

// The descriptor limit is lowered only inside the lambda handed to run_in_child, and just its
// string answer comes back in report.
TEST_F(ExportFiles, RootThatCannotBeOpened) {
  // With no descriptor left, even "/" fails to open.
  const auto report = testing::detail::run_in_child(
      [] { return true; },
      [] {
        struct rlimit none {
          0, 0
        };
        ::setrlimit(RLIMIT_NOFILE, &none);
        // The path is well formed, so failing to open "/" counts as a write failure rather than an
        // invalid request.
        const auto parent = destination_parent("/tmp/a.json");
        return parent.ok() ? std::string("opened") : parent.error_text();
      });
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, "account_export_write_failed");
}

// Setting umask to 0 around the call means the 0600 checked below comes from write_single_file
// itself, not from the process mask clearing bits; the old mask is restored at once. The payload
// includes a zero byte, 0xff and a newline to show that no text conversion or cut at NUL happens.
TEST_F(ExportFiles, NewFilesOnlyOwnerOnlyExactBytes) {
  const std::vector<std::uint8_t> bytes = {0, 1, 2, 254, 255, '\n'};
  const mode_t old_mask = ::umask(0);
  const auto written = write_single_file(path("out.bin"), bytes);
  ::umask(old_mask);
  ASSERT_TRUE(written.ok()) << written.error_text();
  // The explicit length of 6 is needed because the leading zero byte would otherwise end the
  // string.
  EXPECT_EQ(read_file(path("out.bin")), std::string("\0\1\2\xfe\xff\n", 6));
  struct stat st {};
  ASSERT_EQ(::stat(path("out.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An empty payload still creates the file, with size zero.
  ASSERT_TRUE(write_single_file(path("empty.json"), {}).ok());
  EXPECT_EQ(fs::file_size(path("empty.json")), 0u);
}

// write_single_file refuses every name that already exists in any form: a file, a directory, a
// symlink to a file and a dangling symlink. The checks at the end confirm that the old contents
// and the link target are unchanged, and that the dangling link was not followed.
TEST_F(ExportFiles, ExistingNamesAreNeverTouched) {
  std::ofstream(path("taken.json")) << "the person's data";
  std::ofstream(path("taken.tar")) << "an archive of the person's";
  fs::create_directory(path("dir.json"));
  std::ofstream(path("target.json")) << "link target";
  fs::create_symlink(path("target.json"), path("link.json"));
  fs::create_symlink(path("nowhere.json"), path("dangling.json"));
  // A FIFO without a reader is refused at once, never waited on.
  ASSERT_EQ(::mkfifo(path("fifo.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(path("fifo.tar").c_str(), 0600), 0);
  for (const std::string name :
       {"taken.json", "dir.json", "link.json", "dangling.json", "fifo.json"}) {
    const auto written = write_single_file(path(name), std::vector<std::uint8_t>{'n', 'e', 'w'});
    ASSERT_FALSE(written.ok()) << name;
    EXPECT_EQ(written.error_text(), "account_export_write_failed") << name;
  }
  // Beginning an archive over an existing one refuses too, before any byte
  // of it changes.
  const auto archive = create_archive(path("taken.tar"));
  EXPECT_EQ(archive.ok() ? "ok" : archive.error_text(), "account_export_write_failed");
  EXPECT_EQ(read_file(path("taken.json")), "the person's data");
  EXPECT_EQ(read_file(path("taken.tar")), "an archive of the person's");
  EXPECT_EQ(read_file(path("target.json")), "link target");
  // Following the dangling link would have created nowhere.json.
  EXPECT_FALSE(fs::exists(path("nowhere.json")));
  EXPECT_EQ(create_archive(path("fifo.tar")).error_text(), "account_export_write_failed");
}

// The name policy is applied before anything touches the disk. Every refused name, including
// 'a/..', and an archive name not ending in .tar all answer account_export_invalid. is_empty then
// shows that no file was created at all.
TEST_F(ExportFiles, ChosenNameMustPassThePolicy) {
  for (const std::string name :
       {"my file.json", "con.json", "x.txt", ".json", "bad\xff.json", "a/.."}) {
    const auto single = write_single_file(path(name), {});
    EXPECT_EQ(single.ok() ? "ok" : single.error_text(), "account_export_invalid") << name;
  }
  const auto not_tar = create_archive(path("export.json"));
  EXPECT_EQ(not_tar.ok() ? "ok" : not_tar.error_text(), "account_export_invalid");
  EXPECT_TRUE(fs::is_empty(dir_.path()));
  // kMaxAccountExportBytes is the largest payload accepted. One byte more is refused as invalid,
  // and the file is never created.
  const auto oversized =
      write_single_file(path("big.bin"), std::vector<std::uint8_t>(kMaxAccountExportBytes + 1, 0));
  EXPECT_EQ(oversized.error_text(), "account_export_invalid");
  EXPECT_FALSE(fs::exists(path("big.bin")));
}

using testing::flush_fails;
using testing::truncate_fails;
using testing::write_fails_enospc;

// A failed write or flush answers account_export_partial_file, and the new file is truncated back
// to zero bytes. ScopedExportIo takes the write, flush and truncate calls in that order and
// applies them only for one loop iteration.
TEST_F(ExportFiles, FailedWriteOrFlushLeavesAnEmptyNewFile) {
  const struct {
    const char* name;
    shell::ExportIoCalls calls;
    // This is the size once the call returns: 0 when the emptying works, or all 4 written bytes
    // when truncate fails as well.
    std::uintmax_t size_after;
  } cases[] = {
      {"write.bin", {write_fails_enospc, shell::full_flush, ::ftruncate}, 0},
      {"flush.bin", {::write, flush_fails, ::ftruncate}, 0},
      // The emptying failing too is ignored; the answer stays the same.
      {"both.bin", {::write, flush_fails, truncate_fails}, 4},
  };
  for (const auto& c : cases) {
    shell::ScopedExportIo fault(c.calls);
    const auto written = write_single_file(path(c.name), std::vector<std::uint8_t>{1, 2, 3, 4});
    EXPECT_EQ(written.ok() ? "ok" : written.error_text(), "account_export_partial_file") << c.name;
    EXPECT_EQ(fs::file_size(path(c.name)), c.size_after) << c.name;
  }
}

// A 64 KiB tmpfs on the small directory makes a 256 KiB payload hit a real full disk. The expected
// report is a partial-file error with the file left at zero bytes. with_tmpfs gives no value when
// mounting is not allowed, and the test is then skipped.
TEST_F(ExportFiles, FullDiskForReal) {
  const std::string small = path("small");
  fs::create_directory(small);
  const auto report = testing::with_tmpfs(small, "size=64k", false, [&]() -> std::string {
    const std::vector<std::uint8_t> bytes(256 * 1024, 7);
    const auto written = write_single_file(small + "/big.bin", bytes);
    std::string out = written.ok() ? "written" : written.error_text();
    out += " size=" + std::to_string(fs::file_size(small + "/big.bin"));
    return out;
  });
  if (!report)
    GTEST_SKIP() << "mounting is not permitted here; the seam test above covers it";
  EXPECT_EQ(*report, "account_export_partial_file size=0");
}

}  // namespace
}  // namespace vendelorbix::account_export
