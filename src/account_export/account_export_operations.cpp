#include "account_export/account_export_operations.h"

namespace vendelorbix::account_export {

// Account export is not available yet: every command refuses with the
// family's code for an operation that cannot go on.
namespace {
framework::Task<shell::CommandResult> refuse() {
  co_return support::err("account_export_cancelled");
}
}  // namespace

framework::Task<shell::CommandResult> reserve_account_export(
    std::shared_ptr<AccountExportOperations>) {
  return refuse();
}
framework::Task<shell::CommandResult> save_account_export(framework::App, framework::Window,
                                                          std::shared_ptr<AccountExportOperations>,
                                                          std::string, std::string, std::string) {
  return refuse();
}
framework::Task<shell::CommandResult> begin_account_export_bundle(
    framework::App, framework::Window, std::shared_ptr<AccountExportOperations>, std::string,
    std::string) {
  return refuse();
}
framework::Task<shell::CommandResult> append_account_export_bundle(
    std::shared_ptr<AccountExportOperations>, std::string, std::string) {
  return refuse();
}
framework::Task<shell::CommandResult> finish_account_export_bundle(
    std::shared_ptr<AccountExportOperations>, std::string) {
  return refuse();
}
framework::Task<shell::CommandResult> cancel_account_export(
    std::shared_ptr<AccountExportOperations>, std::string) {
  return refuse();
}

}  // namespace vendelorbix::account_export
