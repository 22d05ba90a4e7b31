/*
 * Routes the app's IPC commands by exact name through three static tables. Synchronous bodies
 * decode and answer on the calling thread; byte-carrying and other asynchronous bodies run on a
 * spawned runtime task that owns the moved message and answers through its responder. Each body
 * decodes its context items and arguments in order with the VX_TAKE macros, and the first failure
 * becomes the rejection text. byte_arguments publishes the bytes key and length limit of each
 * byte-carrying command.
 */
#include "app/dispatcher.h"

#include <functional>
#include <memory>
#include <string_view>

#include "account_export/account_export_bytes.h"
#include "account_export/account_export_files.h"
#include "account_export/account_export_operations.h"
#include "desktop_oauth/desktop_oauth.h"
#include "desktop_secrets/desktop_secrets.h"
#include "framework/command_args.h"
#include "shell/capture_export.h"
#include "shell/presentation.h"

namespace vendelorbix::app {
namespace {

using framework::App;
using framework::CommandArgs;
using framework::InvokeMessage;
using framework::Task;

// Each dispatch path calls this once per message: success resolves with the payload text, failure
// rejects with the error's text.
void answer(const framework::Responder& responder, const shell::CommandResult& result) {
  if (result.ok()) {
    responder.resolve(*result);
  } else {
    responder.reject_text(result.error_text());
  }
}

// Context items come before the JSON arguments; a missing one is the
// framework's own refusal.
template <class T>
support::Result<std::shared_ptr<T>> managed(const App& app, std::string_view command) {
  // Answers the registered state of type T; otherwise an error naming the command, e.g. "state not
  // managed for command `desktop_secret_get`".
  if (auto state = app.state<T>())
    return state;
  return support::err("state not managed for command `" + std::string(command) + "`");
}

support::Result<framework::Window> calling_window(const App& app, const InvokeMessage& message) {
  // A label with no live window gives an error naming that label instead of a window.
  if (auto window = app.get_window(message.window_label))
    return *window;
  return support::err("the calling window `" + message.window_label + "` no longer exists");
}

// A synchronous command: decoded and answered on the calling (main) thread.
using SyncBody = std::function<shell::CommandResult(App&, InvokeMessage&, CommandArgs&)>;
// An asynchronous command: decoded and answered on a runtime task.
using AsyncBody = std::function<Task<shell::CommandResult>(App, InvokeMessage&, CommandArgs&)>;

// Shorthand: answer the first decoding failure and stop.
#define VX_TAKE(var, expr)         \
  auto var##_taken = (expr);       \
  if (!var##_taken.ok())           \
    co_return var##_taken.error(); \
  auto var = std::move(*var##_taken)

// The same as VX_TAKE but with a plain return, for the synchronous bodies that are not coroutines.
// The temporary takes the variable's name plus "_taken", e.g. oauth_taken.
#define VX_TAKE_SYNC(var, expr) \
  auto var##_taken = (expr);    \
  if (!var##_taken.ok())        \
    return var##_taken.error(); \
  auto var = std::move(*var##_taken)

// A function-local static const map, built on first use and never changed, so its entries stay in
// place for the whole run.
const std::map<std::string_view, SyncBody>& sync_commands() {
  static const std::map<std::string_view, SyncBody> table = {
      {"present_capture_window",
       [](App& app, InvokeMessage&, CommandArgs&) -> shell::CommandResult {
         auto result = shell::present_capture_window(app);
         if (!result.ok())
           return result.error();
         // Success carries the JSON null text as its payload.
         return std::string(shell::kJsonNull);
       }},
      {"desktop_oauth_begin",
       [](App& app, InvokeMessage& m, CommandArgs&) -> shell::CommandResult {
         VX_TAKE_SYNC(oauth, managed<desktop_oauth::DesktopOAuth>(app, m.command));
         return desktop_oauth::desktop_oauth_begin(*oauth);
       }},
      {"desktop_oauth_cancel",
       [](App& app, InvokeMessage& m, CommandArgs& args) -> shell::CommandResult {
         VX_TAKE_SYNC(oauth, managed<desktop_oauth::DesktopOAuth>(app, m.command));
         VX_TAKE_SYNC(attempt_id, args.text("attemptId"));
         return desktop_oauth::desktop_oauth_cancel(*oauth, attempt_id);
       }},
  };
  return table;
}

const std::map<std::string_view, AsyncBody>& async_commands() {
  using account_export::AccountExportOperations;
  using desktop_secrets::DesktopSecrets;
  // Each body takes App by value, so the coroutine holds its own App while it awaits.
  static const std::map<std::string_view, AsyncBody> table = {
      {"save_capture_export",
       [](App app, InvokeMessage& m, CommandArgs& args) -> Task<shell::CommandResult> {
         // The window is taken before any argument, so when both are wrong, the missing calling
         // window is the error reported.
         VX_TAKE(window, calling_window(app, m));
         VX_TAKE(file_name, args.text("fileName"));
         VX_TAKE(contents, args.text("contents"));
         co_return co_await shell::save_capture_export(app, window, file_name, contents);
       }},
      {"desktop_oauth_open_and_wait",
       [](App app, InvokeMessage& m, CommandArgs& args) -> Task<shell::CommandResult> {
         VX_TAKE(oauth, managed<desktop_oauth::DesktopOAuth>(app, m.command));
         VX_TAKE(attempt_id, args.text("attemptId"));
         VX_TAKE(authorize_url, args.text("authorizeUrl"));
         co_return co_await desktop_oauth::desktop_oauth_open_and_wait(app, oauth, attempt_id,
                                                                       authorize_url);
       }},
      {"desktop_secret_get",
       [](App app, InvokeMessage& m, CommandArgs&) -> Task<shell::CommandResult> {
         VX_TAKE(secrets, managed<DesktopSecrets>(app, m.command));
         co_return co_await desktop_secrets::desktop_secret_get(secrets);
       }},
      {"desktop_secret_set",
       [](App app, InvokeMessage& m, CommandArgs& args) -> Task<shell::CommandResult> {
         VX_TAKE(secrets, managed<DesktopSecrets>(app, m.command));
         VX_TAKE(epoch, args.text("epoch"));
         VX_TAKE(value, args.text("value"));
         co_return co_await desktop_secrets::desktop_secret_set(secrets, epoch, value);
       }},
      {"desktop_secret_delete",
       [](App app, InvokeMessage& m, CommandArgs& args) -> Task<shell::CommandResult> {
         VX_TAKE(secrets, managed<DesktopSecrets>(app, m.command));
         VX_TAKE(epoch, args.text("epoch"));
         co_return co_await desktop_secrets::desktop_secret_delete(secrets, epoch);
       }},
      {"reserve_account_export",
       [](App app, InvokeMessage& m, CommandArgs&) -> Task<shell::CommandResult> {
         VX_TAKE(ops, managed<AccountExportOperations>(app, m.command));
         co_return co_await account_export::reserve_account_export(ops);
       }},
      {"begin_account_export_bundle",
       [](App app, InvokeMessage& m, CommandArgs& args) -> Task<shell::CommandResult> {
         VX_TAKE(window, calling_window(app, m));
         VX_TAKE(ops, managed<AccountExportOperations>(app, m.command));
         VX_TAKE(operation_id, args.text("operationId"));
         VX_TAKE(file_name, args.text("fileName"));
         co_return co_await account_export::begin_account_export_bundle(app, window, ops,
                                                                        operation_id, file_name);
       }},
      {"finish_account_export_bundle",
       [](App app, InvokeMessage& m, CommandArgs& args) -> Task<shell::CommandResult> {
         VX_TAKE(ops, managed<AccountExportOperations>(app, m.command));
         VX_TAKE(operation_id, args.text("operationId"));
         co_return co_await account_export::finish_account_export_bundle(ops, operation_id);
       }},
      {"cancel_account_export",
       [](App app, InvokeMessage& m, CommandArgs& args) -> Task<shell::CommandResult> {
         VX_TAKE(ops, managed<AccountExportOperations>(app, m.command));
         VX_TAKE(operation_id, args.text("operationId"));
         co_return co_await account_export::cancel_account_export(ops, operation_id);
       }},
  };
  return table;
}

// The one argument key for bytes, used both by take_bytes when decoding and by byte_arguments when
// naming the key to the bridge.
constexpr std::string_view kBytesKey = "bytes";

// The commands that take `bytes`: the bridge may carry the array as raw bytes;
// otherwise the arguments are decoded from the text with the byte arrays
// lifted out, so that simdjson never indexes them.
using BytesBody = std::function<Task<shell::CommandResult>(App, InvokeMessage&, CommandArgs&,
                                                           const account_export::LiftedBytesArgs&)>;

// Decodes "bytes" with two readers: a callback that hands the JSON value to the lifted arrays, and
// accept_raw_account_export_bytes for bytes the bridge delivered raw.
support::Result<account_export::AccountExportBytes> take_bytes(
    CommandArgs& args, const account_export::LiftedBytesArgs& lifted) {
  return args.byte_array<account_export::AccountExportBytes>(
      kBytesKey, [&](simdjson::ondemand::value value) { return lifted.read(value); },
      account_export::accept_raw_account_export_bytes);
}

const std::map<std::string_view, BytesBody>& bytes_commands() {
  using account_export::AccountExportOperations;
  using account_export::LiftedBytesArgs;
  static const std::map<std::string_view, BytesBody> table = {
      {"save_account_export",
       [](App app, InvokeMessage& m, CommandArgs& args,
          const LiftedBytesArgs& lifted) -> Task<shell::CommandResult> {
         VX_TAKE(window, calling_window(app, m));
         VX_TAKE(ops, managed<AccountExportOperations>(app, m.command));
         VX_TAKE(operation_id, args.text("operationId"));
         VX_TAKE(file_name, args.text("fileName"));
         VX_TAKE(bytes, take_bytes(args, lifted));
         co_return co_await account_export::save_account_export(app, window, ops, operation_id,
                                                                file_name, std::move(bytes));
       }},
      {"append_account_export_bundle",
       [](App app, InvokeMessage& m, CommandArgs& args,
          const LiftedBytesArgs& lifted) -> Task<shell::CommandResult> {
         VX_TAKE(ops, managed<AccountExportOperations>(app, m.command));
         VX_TAKE(operation_id, args.text("operationId"));
         VX_TAKE(bytes, take_bytes(args, lifted));
         co_return co_await account_export::append_account_export_bundle(ops, operation_id,
                                                                         std::move(bytes));
       }},
  };
  return table;
}

#undef VX_TAKE
#undef VX_TAKE_SYNC

}  // namespace

// One spec per bytes-table entry, each with key "bytes" and the limit kMaxAccountExportBytes; the
// two entries give two specs.
std::vector<framework::ByteArgumentSpec> byte_arguments() {
  std::vector<framework::ByteArgumentSpec> out;
  for (const auto& [command, body] : bytes_commands())
    out.push_back(
        {std::string(command), std::string(kBytesKey), account_export::kMaxAccountExportBytes});
  return out;
}

bool dispatch_ipc_command(App& app, InvokeMessage& message) {
  // Exact, byte-for-byte names: no folding, trimming or prefixes.
  if (const auto it = sync_commands().find(message.command); it != sync_commands().end()) {
    // The message is not moved on this path, so the arguments are read from it in place and the
    // answer is given before returning.
    CommandArgs args(message.command, message.args);
    answer(message.responder, it->second(app, message, args));
    return true;
  }
  if (const auto it = bytes_commands().find(message.command); it != bytes_commands().end()) {
    // The pointer stays valid inside the task because the table is a never-changed static and
    // std::map entries do not move.
    const BytesBody* body = &it->second;
    // Moving the message into shared ownership lets it outlive this call for the spawned task; the
    // caller's message is left moved-from once true is returned.
    auto owned = std::make_shared<InvokeMessage>(std::move(message));
    app.runtime().spawn([app, owned, body]() -> Task<void> {
      // lifted lives in the task frame for the whole await, since the body and take_bytes read
      // through it by reference. args decodes the JSON with the arrays removed, plus any raw byte
      // arguments the message carried.
      const account_export::LiftedBytesArgs lifted(owned->args);
      CommandArgs args(owned->command, lifted.args_json(), std::move(owned->byte_args));
      const shell::CommandResult result = co_await (*body)(app, *owned, args, lifted);
      answer(owned->responder, result);
    });
    return true;
  }
  // A name found in no table answers false and leaves the message untouched.
  const auto it = async_commands().find(message.command);
  if (it == async_commands().end())
    return false;
  const AsyncBody* body = &it->second;
  auto owned = std::make_shared<InvokeMessage>(std::move(message));
  app.runtime().spawn([app, owned, body]() -> Task<void> {
    // The other asynchronous commands decode the original argument text as it is.
    CommandArgs args(owned->command, owned->args);
    const shell::CommandResult result = co_await (*body)(app, *owned, args);
    answer(owned->responder, result);
  });
  return true;
}

}  // namespace vendelorbix::app
