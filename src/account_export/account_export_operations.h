#pragma once

#include <memory>
#include <string>

#include "framework/app.h"
#include "framework/runtime.h"
#include "shell/command_result.h"
#include "support/uuid.h"

namespace vendelorbix::account_export {

/// Admits one account-export save at a time, from reservation to release.
/// A shared handle; copies share one record behind one mutex. Any thread.
class AccountExportOperations {
 public:
  explicit AccountExportOperations(support::Uuid instance) : instance_(instance) {}
  const support::Uuid& instance() const { return instance_; }

 private:
  support::Uuid instance_;
};

framework::Task<shell::CommandResult> reserve_account_export(
    std::shared_ptr<AccountExportOperations> ops);
framework::Task<shell::CommandResult> save_account_export(
    framework::App app, framework::Window window, std::shared_ptr<AccountExportOperations> ops,
    std::string operation_id, std::string file_name, std::string bytes);
framework::Task<shell::CommandResult> begin_account_export_bundle(
    framework::App app, framework::Window window, std::shared_ptr<AccountExportOperations> ops,
    std::string operation_id, std::string file_name);
framework::Task<shell::CommandResult> append_account_export_bundle(
    std::shared_ptr<AccountExportOperations> ops, std::string operation_id, std::string bytes);
framework::Task<shell::CommandResult> finish_account_export_bundle(
    std::shared_ptr<AccountExportOperations> ops, std::string operation_id);
framework::Task<shell::CommandResult> cancel_account_export(
    std::shared_ptr<AccountExportOperations> ops, std::string operation_id);

}  // namespace vendelorbix::account_export
