// Feeds arbitrary bytes to the export parsers: the `bytes` argument reader
// (lifted and indexed ways, which must agree, and the plain pass, which must
// agree with the general reader wherever it answers), the account-export file name
// policy, the capture-export file name and the operation id parser.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "account_export/account_export_bytes.h"
#include "account_export/account_export_files.h"
#include "account_export/account_export_operations.h"
#include "framework/command_args.h"
#include "shell/capture_export.h"

using namespace vendelorbix;

namespace {

void check(bool condition) {
  if (!condition)
    std::abort();
}

bool is_accepted_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The decoded bytes or the refusal, as one comparable text.
std::string verdict(const support::Result<account_export::AccountExportBytes>& r) {
  if (!r.ok())
    return "refused: " + r.error_text();
  return "bytes: " + std::string(r->begin(), r->end());
}

void fuzz_bytes(std::string_view args_json) {
  // The lifted way, as the bridge runs it.
  const account_export::LiftedBytesArgs lifted(args_json);
  framework::CommandArgs lifted_args("save_account_export", lifted.args_json());
  const auto through_lift = lifted_args.custom<account_export::AccountExportBytes>(
      "bytes", [&](simdjson::ondemand::value v) { return lifted.read(v); });
  // The whole text indexed by simdjson.
  framework::CommandArgs whole_args("save_account_export", args_json);
  const auto through_index = whole_args.custom<account_export::AccountExportBytes>(
      "bytes",
      [](simdjson::ondemand::value v) { return account_export::read_account_export_bytes(v); });
  if (through_index.ok()) {
    // What simdjson accepts, the lifted way accepts identically.
    check(verdict(through_lift) == verdict(through_index));
  }
  if (through_lift.ok())
    check(through_lift->size() <= account_export::kMaxAccountExportBytes);
}

void fuzz_array(std::string_view array_json) {
  const auto plain = account_export::read_plain_byte_array(array_json);
  if (!plain)
    return;
  const auto general = account_export::read_byte_array_elements(array_json);
  check(general.ok() && *general == *plain);
}

void fuzz_names(std::string_view text) {
  if (account_export::valid_file_name(text)) {
    check(!text.empty() && text.size() <= 255 && text.front() != '.');
    check(text.find("..") == std::string_view::npos);
    for (const char c : text)
      check(is_accepted_name_character(c));
  }
  const std::string name = shell::export_file_name(text);
  check(!name.empty() && name.size() <= 123 && name.front() != '.');
  for (const char c : name)
    check(is_accepted_name_character(c));
  // A safe name that needed no cut stays as it is.
  if (name.size() <= 120)
    check(shell::export_file_name(name) == name);
}

void fuzz_operation_id(std::string_view text) {
  account_export::Operations ops;
  ops.last_issued = 1000;
  const auto n = ops.issued_sequence(text);
  if (n.ok()) {
    check(*n >= 1 && *n <= ops.last_issued);
    check(ops.operation_id(*n) == text);  // only the one spelling is accepted
  }
  // The id with the fuzzed number part.
  const auto m = ops.issued_sequence(ops.instance.hyphenated() + "/" + std::string(text));
  if (m.ok())
    check(ops.operation_id(*m) == ops.instance.hyphenated() + "/" + std::string(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  // The first byte picks the target, so each corpus entry stays small.
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      fuzz_bytes(text);
      break;
    case 1: {
      // Wrap the input as the array value of a well-formed argument object.
      const std::string args = "{\"operationId\":\"x\",\"bytes\":" + std::string(text) + "}";
      fuzz_bytes(args);
      fuzz_array(text);
      break;
    }
    case 2:
      fuzz_names(text);
      break;
    default:
      fuzz_operation_id(text);
      break;
  }
  return 0;
}
