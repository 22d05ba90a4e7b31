/*
 * Drives the account export commands through the whole host on the headless backend. The commands
 * covered are reserve, single-file save, the begin/append/finish bundle, cancel, and ending the
 * app mid-export. Exports builds a fresh host, spells out the command arguments, and invokes
 * commands on the "main" window. It calls synchronously, or with a future when the command waits
 * on a save dialog. It reads the operation's phase straight from the app state. Tests either queue
 * a dialog answer before a call or answer a dialog that is already open, which lets them act while
 * a save is waiting.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "account_export/account_export_operations.h"
#include "shell/export_dialog.h"
#include "shell/export_io.h"
#include "support/json/json_writer.h"
#include "testing/dialog_fakes.h"
#include "testing/files.h"
#include "testing/host_fixture.h"
#include "testing/wait.h"

namespace vendelorbix::account_export {
namespace {

namespace fs = std::filesystem;
using framework::headless::Answer;
using testing::read_file;

// Used so that ids and file names go into the argument JSON as JSON strings.
std::string quoted(const std::string& s) {
  return support::json::quote(s);
}

// The host on the headless backend, with the account-export commands spelled
// out.
class Exports {
 public:
  // The operations object is taken from the app state once the host is built; phase() then reads
  // its current value on each call.
  Exports() : ops_(host_.app().state<AccountExportOperations>()) {}

  std::string path(const std::string& name) const { return host_.root() + "/" + name; }
  framework::headless::HeadlessBackend& backend() { return host_.backend(); }
  testing::HostApp& host() { return host_; }
  ExportPhase phase() const { return ops_->phase(); }

  Answer call(const std::string& command, const std::string& args) {
    return host_.backend().invoke("main", command, args);
  }
  // For commands that block on a dialog: the answer arrives through the future once the test
  // answers the dialog.
  std::future<Answer> start(const std::string& command, const std::string& args) {
    return host_.backend().invoke_async("main", command, args);
  }
  std::string reserve() {
    const Answer a = call("reserve_account_export", "{}");
    EXPECT_TRUE(a.ok) << a.json;
    // The answer is a JSON string, so the surrounding quotes are cut: "abc" with its quotes
    // becomes abc.
    return a.json.substr(1, a.json.size() - 2);
  }
  static std::string save_args(const std::string& id, const std::string& name,
                               const std::string& bytes = "[1,2,3]") {
    // For example, save_args("x", "a.json") gives
    // {"operationId":"x","fileName":"a.json","bytes":[1,2,3]}.
    return "{\"operationId\":" + quoted(id) + ",\"fileName\":" + quoted(name) +
           ",\"bytes\":" + bytes + "}";
  }
  static std::string id_args(const std::string& id) {
    return "{\"operationId\":" + quoted(id) + "}";
  }
  static std::string bundle_args(const std::string& id, const std::string& name) {
    return "{\"operationId\":" + quoted(id) + ",\"fileName\":" + quoted(name) + "}";
  }
  // Waits until the number of dialogs shown reaches n.
  void wait_for_dialogs(std::size_t n) {
    // Fails the test after wait_until's default ten seconds rather than hanging.
    testing::wait_until([&] { return backend().dialogs_shown().size() >= n; },
                        std::to_string(n) + " save dialog(s)");
  }

 private:
  testing::HostApp host_;
  std::shared_ptr<AccountExportOperations> ops_;
};

// The answer when the dialog is dismissed.
const std::string kNotSaved = R"({"saved":false,"fileName":null})";

TEST(SaveAccountExport, SavesUnderTheChosenNameWithTheDialogAsked) {
  Exports e;
  const std::string id = e.reserve();
  // Queued before the call, so the save dialog is answered as soon as it opens; the saved name
  // comes from the chosen path, not from the proposed fileName.
  e.backend().queue_dialog_answer(e.path("typed-other.json"));
  const Answer a = e.call("save_account_export", Exports::save_args(id, "files.json", "[0,1,255]"));
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, R"({"saved":true,"fileName":"typed-other.json"})");
  EXPECT_EQ(read_file(e.path("typed-other.json")), std::string("\0\1\xff", 3));
  struct stat st {};
  ASSERT_EQ(::stat(e.path("typed-other.json").c_str(), &st), 0);
  // No group or other permission bits on the written file.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  const auto dialogs = e.backend().dialogs_shown();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Save account export");
  EXPECT_EQ(dialogs[0].suggested_name, "files.json");
  EXPECT_EQ(dialogs[0].filter_name, "Account export");
  EXPECT_EQ(dialogs[0].extensions, std::vector<std::string>{"json"});
  // The save ended the operation.
  EXPECT_EQ(e.phase(), ExportPhase::kIdle);
  // The finished save already ended the operation, so a later cancel has nothing to cut.
  EXPECT_EQ(e.call("cancel_account_export", Exports::id_args(id)).json, R"({"truncated":false})");
}

TEST(SaveAccountExport, OutcomesOfTheDialogAnswer) {
  const struct {
    const char* what;
    std::optional<std::string> chosen;  // relative to the root
    std::string answer;
    bool created;
  } cases[] = {
      {"dismissed", std::nullopt, kNotSaved, false},
      {"typed name with a space", "my file.json", "\"account_export_invalid\"", false},
      {"existing file", "taken.json", "\"account_export_write_failed\"", false},
      {"folder through a link", "link/a.json", "\"account_export_write_failed\"", false},
      {"parent with ..", "sub/../a.json", "\"account_export_invalid\"", false},
      {"empty array", "empty.json", R"({"saved":true,"fileName":"empty.json"})", true},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh host holding an existing file, a folder and a link to that folder.
    // This checks that none of them is written into, and that nothing new appears except in the
    // case that creates a file.
    Exports e;
    std::ofstream(e.path("taken.json")) << "keep me";
    fs::create_directory(e.path("sub"));
    fs::create_directory_symlink(e.path("sub"), e.path("link"));
    const std::string id = e.reserve();
    e.backend().queue_dialog_answer(c.chosen ? std::optional(e.path(*c.chosen)) : std::nullopt);
    // Only the created case sends an empty array, so a zero-length file is expected for it alone.
    const std::string bytes = c.created ? "[]" : "[1]";
    const Answer a = e.call("save_account_export", Exports::save_args(id, "x.json", bytes));
    EXPECT_EQ(a.json, c.answer) << c.what;
    EXPECT_EQ(read_file(e.path("taken.json")), "keep me") << c.what;
    EXPECT_FALSE(fs::exists(e.path("sub/a.json"))) << c.what;
    EXPECT_FALSE(fs::exists(e.path("my file.json"))) << c.what;
    if (c.created) {
      EXPECT_EQ(fs::file_size(e.path("empty.json")), 0u);
    }
    EXPECT_EQ(e.phase(), ExportPhase::kIdle) << c.what;
  }
}

// Which names the policy refuses is the file policy's table; the command
// shows that a refused name asks nothing and ends the operation.
TEST(SaveAccountExport, AProposedNameOutsideThePolicyEndsTheOperation) {
  Exports e;
  const std::string id = e.reserve();
  // notes.txt is refused before any dialog opens.
  const Answer a = e.call("save_account_export", Exports::save_args(id, "notes.txt"));
  EXPECT_EQ(a.json, "\"account_export_invalid\"");
  EXPECT_TRUE(e.backend().dialogs_shown().empty());
  EXPECT_EQ(e.phase(), ExportPhase::kIdle);
}

// Which arrays the bridge refuses is the byte reader's table; the command
// shows that such a refusal leaves the operation reserved.
TEST(SaveAccountExport, BridgeRefusalsLeaveTheOperationReserved) {
  Exports e;
  const std::string id = e.reserve();
  // A byte of 256 is out of range, so the bridge refuses the argument before the command runs, and
  // the reservation is untouched.
  const Answer refused = e.call("save_account_export", Exports::save_args(id, "a.json", "[256]"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json,
            "\"invalid args `bytes` for command `save_account_export`: account_export_invalid\"");
  EXPECT_EQ(e.phase(), ExportPhase::kReserved);
  // Arguments are taken in order: a missing id is reported before bad bytes.
  const Answer a = e.call("save_account_export", R"({"fileName":"a.json","bytes":[999]})");
  EXPECT_EQ(a.json,
            "\"invalid args `operationId` for command `save_account_export`: command "
            "save_account_export missing required key operationId\"");
  EXPECT_TRUE(e.backend().dialogs_shown().empty());
}

// Sends exactly kMaxAccountExportBytes elements, element i having the value i % 256.
TEST(SaveAccountExport, TheLargestArgumentIsWrittenWhole) {
  Exports e;
  const std::string id = e.reserve();
  std::string bytes = "[";
  for (std::size_t i = 0; i < kMaxAccountExportBytes; ++i) {
    bytes += (i ? "," : "") + std::to_string(i % 256);
  }
  bytes += "]";
  e.backend().queue_dialog_answer(e.path("big.bin"));
  const Answer a = e.call("save_account_export", Exports::save_args(id, "big.bin", bytes));
  ASSERT_TRUE(a.ok) << a.json;
  const std::string content = read_file(e.path("big.bin"));
  ASSERT_EQ(content.size(), kMaxAccountExportBytes);
  // Checks every 4099th byte rather than all of them; at i = 4099 the expected value is 4099 % 256
  // = 3.
  for (std::size_t i = 0; i < content.size(); i += 4099) {
    ASSERT_EQ(static_cast<unsigned char>(content[i]), i % 256) << i;
  }
}

TEST(SaveAccountExport, CancelWhileTheDialogIsOpen) {
  // Run once with the dialog answered by a file and once dismissed. A picked file after a cancel
  // answers cancelled and writes nothing; a dismissal answers not saved. Either way a new
  // reservation succeeds afterwards.
  for (const bool pick : {true, false}) {
    Exports e;
    const std::string id = e.reserve();
    auto save = e.start("save_account_export", Exports::save_args(id, "a.json"));
    e.wait_for_dialogs(1);
    EXPECT_EQ(e.call("cancel_account_export", Exports::id_args(id)).json, R"({"truncated":false})");
    // While the dialog is open the cancel only marks the operation; it ends when the dialog
    // returns.
    EXPECT_EQ(e.phase(), ExportPhase::kCancelRequested);
    e.backend().answer_dialog(pick ? std::optional(e.path("a.json")) : std::nullopt);
    const Answer a = save.get();
    EXPECT_EQ(a.json, pick ? "\"account_export_cancelled\"" : kNotSaved);
    EXPECT_FALSE(fs::exists(e.path("a.json")));
    EXPECT_EQ(e.phase(), ExportPhase::kIdle);
    EXPECT_TRUE(e.call("reserve_account_export", "{}").ok);
  }
}

TEST(SaveAccountExport, SecondSaveOnTheSameReservationIsBusy) {
  // Whichever second command arrives while the first save waits in its dialog, it is answered busy
  // without a dialog of its own.
  for (const std::string second : {"save_account_export", "begin_account_export_bundle"}) {
    Exports e;
    const std::string id = e.reserve();
    auto first = e.start("save_account_export", Exports::save_args(id, "a.json"));
    e.wait_for_dialogs(1);
    const std::string args = second == "save_account_export" ? Exports::save_args(id, "b.json")
                                                             : Exports::bundle_args(id, "b.tar");
    EXPECT_EQ(e.call(second, args).json, "\"account_export_busy\"") << second;
    e.backend().answer_dialog(e.path("a.json"));
    EXPECT_EQ(first.get().json, R"({"saved":true,"fileName":"a.json"})");
    EXPECT_EQ(e.backend().dialogs_shown().size(), 1u);
  }
}

TEST(SaveAccountExport, DialogUnavailable) {
  // The platform seams are kept so the last case uses the real dialog path with a failing window
  // operation.
  const auto platform = shell::platform_dialog_seams();
  const struct {
    const char* what;
    shell::DialogSeams seams;
    bool dialog_fails;
  } cases[] = {
      {"main thread refuses", testing::refusing_main_thread(), false},
      {"no waiter thread", testing::without_waiter_thread(), false},
      {"dialog cannot start", platform, true},
  };
  for (const auto& c : cases) {
    for (const std::string command : {"save_account_export", "begin_account_export_bundle"}) {
      // Installed for the scope of one round and before the host is built, so the host sees these
      // seams.
      shell::ScopedDialogSeams seams(c.seams);
      Exports e;
      if (c.dialog_fails)
        e.backend().fail_window_op("dialog");
      const std::string id = e.reserve();
      const std::string args = command == "save_account_export" ? Exports::save_args(id, "a.json")
                                                                : Exports::bundle_args(id, "a.tar");
      EXPECT_EQ(e.call(command, args).json, "\"account_export_dialog_unavailable\"")
          << c.what << " / " << command;
      // Every way the dialog is unavailable also ends the operation.
      EXPECT_EQ(e.phase(), ExportPhase::kIdle) << c.what;
    }
  }
}

// A write function that throws bad_alloc instead of writing, installed through ScopedExportIo.
ssize_t write_throws(int, const void*, std::size_t) {
  throw std::bad_alloc();
}

TEST(SaveAccountExport, FileTaskThatEndsAbnormallyBreaksTheLock) {
  Exports e;
  const std::string id = e.reserve();
  e.backend().queue_dialog_answer(e.path("a.json"));
  {
    // Only the write is replaced, and only for the duration of this save.
    shell::ScopedExportIo fault({write_throws, shell::full_flush, ::ftruncate});
    EXPECT_EQ(e.call("save_account_export", Exports::save_args(id, "a.json")).json,
              "\"account_export_write_failed\"");
  }
  // After the failed file task, the same id is answered cancelled by reserve, cancel and finish
  // alike.
  for (const std::string command :
       {"reserve_account_export", "cancel_account_export", "finish_account_export_bundle"}) {
    EXPECT_EQ(e.call(command, Exports::id_args(id)).json, "\"account_export_cancelled\"")
        << command;
  }
}

TEST(AccountExportBundle, StreamsAnArchiveThroughTheBridge) {
  Exports e;
  const std::string id = e.reserve();
  // The proposed .json name is refused for a bundle before any dialog, and a new reservation is
  // then taken.
  EXPECT_EQ(e.call("begin_account_export_bundle", Exports::bundle_args(id, "export.json")).json,
            "\"account_export_invalid\"");
  const std::string id2 = e.reserve();
  e.backend().queue_dialog_answer(e.path("export.tar"));
  // Beginning a bundle creates the chosen file empty and answers with a null fileName.
  EXPECT_EQ(e.call("begin_account_export_bundle", Exports::bundle_args(id2, "export.tar")).json,
            R"({"saved":true,"fileName":null})");
  EXPECT_EQ(e.backend().dialogs_shown().back().extensions, std::vector<std::string>{"tar"});
  EXPECT_EQ(fs::file_size(e.path("export.tar")), 0u);
  EXPECT_EQ(e.phase(), ExportPhase::kStreaming);

  // Bytes 104 and 105 are "hi"; two appends give "hihi".
  const std::string append = "{\"operationId\":" + quoted(id2) + ",\"bytes\":[104,105]}";
  EXPECT_EQ(e.call("append_account_export_bundle", append).json, "null");
  EXPECT_EQ(e.call("append_account_export_bundle", append).json, "null");
  EXPECT_EQ(e.call("finish_account_export_bundle", Exports::id_args(id2)).json, "null");
  EXPECT_EQ(read_file(e.path("export.tar")), "hihi");
  // The first finish ended the operation, so a second one is answered cancelled.
  EXPECT_EQ(e.call("finish_account_export_bundle", Exports::id_args(id2)).json,
            "\"account_export_cancelled\"");
}

// The bridge may carry `bytes` as raw bytes, with a null standing in for the
// array in the JSON object; the command reads them as it reads the array.
TEST(AccountExportBundle, BytesCarriedRawAreTakenLikeTheArray) {
  Exports e;
  const std::string id = e.reserve();
  e.backend().queue_dialog_answer(e.path("raw.tar"));
  ASSERT_EQ(e.call("begin_account_export_bundle", Exports::bundle_args(id, "raw.tar")).json,
            R"({"saved":true,"fileName":null})");
  // Sends the bytes beside the JSON, with the key "bytes" naming them, while the JSON holds null
  // in their place.
  const auto raw = [&](const std::string& args, std::vector<std::uint8_t> bytes) {
    return e.backend().invoke_with_bytes("main", "append_account_export_bundle", args,
                                         {{"bytes", std::move(bytes)}});
  };
  const std::string stand_in = "{\"operationId\":" + quoted(id) + ",\"bytes\":null}";
  const std::string prefix = "\"invalid args `bytes` for command `append_account_export_bundle`: ";
  // 'h', 0, 'i', then nothing, then the array [33] ('!') make the archive "h\0i!".
  EXPECT_EQ(raw(stand_in, {'h', 0, 'i'}).json, "null");
  EXPECT_EQ(raw(stand_in, {}).json, "null");
  EXPECT_EQ(
      e.call("append_account_export_bundle", "{\"operationId\":" + quoted(id) + ",\"bytes\":[33]}")
          .json,
      "null");
  // The refusals and their order are those of the JSON object: the id is
  // read first, a missing key is missing either way, and the count has the
  // same limit.
  EXPECT_EQ(raw(R"({"operationId":5,"bytes":null})", {1}).json,
            "\"invalid args `operationId` for command `append_account_export_bundle`: invalid "
            "type: integer `5`, expected a string\"");
  EXPECT_EQ(raw("{\"operationId\":" + quoted(id) + "}", {1}).json,
            prefix + "command append_account_export_bundle missing required key bytes\"");
  // One byte over kMaxAccountExportBytes is refused at the bridge, with the argument prefix in the
  // answer.
  EXPECT_EQ(raw(stand_in, std::vector<std::uint8_t>(kMaxAccountExportBytes + 1)).json,
            prefix + "account_export_invalid\"");
  // Past the bridge, the append's own limit.
  EXPECT_EQ(raw(stand_in, std::vector<std::uint8_t>(65537)).json, "\"account_export_invalid\"");
  EXPECT_EQ(e.call("finish_account_export_bundle", Exports::id_args(id)).json, "null");
  EXPECT_EQ(read_file(e.path("raw.tar")), std::string("h\0i!", 4));
}

TEST(AccountExportBundle, ChosenArchiveNameMustEndInTar) {
  Exports e;
  const std::string id = e.reserve();
  // The proposed name ends in .tar, but the chosen one does not, so the begin is refused and no
  // file is made.
  e.backend().queue_dialog_answer(e.path("typed.json"));
  EXPECT_EQ(e.call("begin_account_export_bundle", Exports::bundle_args(id, "export.tar")).json,
            "\"account_export_invalid\"");
  EXPECT_FALSE(fs::exists(e.path("typed.json")));
  EXPECT_EQ(e.phase(), ExportPhase::kIdle);
}

TEST(AccountExportBundle, CancelWhileStreamingEmptiesTheArchive) {
  Exports e;
  const std::string id = e.reserve();
  e.backend().queue_dialog_answer(e.path("a.tar"));
  ASSERT_TRUE(e.call("begin_account_export_bundle", Exports::bundle_args(id, "a.tar")).ok);
  const std::string append = "{\"operationId\":" + quoted(id) + ",\"bytes\":[1,2,3]}";
  ASSERT_EQ(e.call("append_account_export_bundle", append).json, "null");
  // Cancelling while streaming cuts the archive back to zero and reports it; later appends are
  // cancelled.
  EXPECT_EQ(e.call("cancel_account_export", Exports::id_args(id)).json, R"({"truncated":true})");
  EXPECT_EQ(fs::file_size(e.path("a.tar")), 0u);
  EXPECT_EQ(e.call("append_account_export_bundle", append).json, "\"account_export_cancelled\"");
}

// ---- Exit while an export is under way -----------------------------------------

// The ways the app ends that the host can see; each ends the event loop.
const struct {
  // Each entry ends the app one way and gives the exit code that join() is expected to return.
  const char* how;
  void (*end)(testing::HostApp& host);
  int code;
} kExits[] = {
    {"tray quit", [](testing::HostApp& host) { host.backend().tray_menu("quit"); }, 0},
    {"exit request", [](testing::HostApp& host) { host.app().exit(3); }, 3},
};

// For example, byte_array(3, 254) gives [254,255,0].
std::string byte_array(std::size_t count, int value) {
  std::string json = "[";
  for (std::size_t i = 0; i < count; ++i)
    json += (i ? "," : "") + std::to_string((value + i) % 256);
  return json + "]";
}

// An archive with answered appends and more in flight when the app ends is
// emptied before the run is over, never left holding the chunks written so
// far: a truncated archive would pass for an export.
TEST(ExitDuringExport, AnUnfinishedArchiveIsEmptied) {
  for (const auto& exit : kExits) {
    SCOPED_TRACE(exit.how);
    Exports e;
    const std::string id = e.reserve();
    e.backend().queue_dialog_answer(e.path("a.tar"));
    ASSERT_TRUE(e.call("begin_account_export_bundle", Exports::bundle_args(id, "a.tar")).ok);
    const std::string append =
        "{\"operationId\":" + quoted(id) + ",\"bytes\":" + byte_array(4096, 7) + "}";
    // Ten answered appends of 4096 bytes are written, then fifty more are started and left
    // unanswered before the app is told to end.
    for (int i = 0; i < 10; ++i)
      ASSERT_EQ(e.call("append_account_export_bundle", append).json, "null");
    std::vector<std::future<Answer>> in_flight;
    for (int i = 0; i < 50; ++i)
      in_flight.push_back(e.start("append_account_export_bundle", append));
    exit.end(e.host());
    EXPECT_EQ(e.host().join(), exit.code);
    EXPECT_EQ(fs::file_size(e.path("a.tar")), 0u);
    EXPECT_EQ(e.phase(), ExportPhase::kIdle);
  }
}

// A single file being saved when the app ends is either written whole or not
// created at all; never cut short.
TEST(ExitDuringExport, ASingleFileIsWholeOrAbsent) {
  // A 1 MiB save is started with its dialog already answered, and the app is ended at once; the
  // file may or may not exist, but if it does it must be full size.
  const std::string bytes = byte_array(1 << 20, 3);
  for (const auto& exit : kExits) {
    SCOPED_TRACE(exit.how);
    Exports e;
    const std::string id = e.reserve();
    e.backend().queue_dialog_answer(e.path("one.bin"));
    auto save = e.start("save_account_export", Exports::save_args(id, "one.bin", bytes));
    exit.end(e.host());
    EXPECT_EQ(e.host().join(), exit.code);
    if (fs::exists(e.path("one.bin"))) {
      EXPECT_EQ(fs::file_size(e.path("one.bin")), std::uintmax_t{1} << 20);
    }
  }
}

}  // namespace
}  // namespace vendelorbix::account_export
