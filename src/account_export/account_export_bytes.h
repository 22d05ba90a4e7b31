#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace vendelorbix::account_export {

/// The bytes of one account-export write, in array order.
using AccountExportBytes = std::vector<std::uint8_t>;

/// The most bytes one `bytes` argument may carry (8 MiB).
inline constexpr std::size_t kMaxAccountExportBytes = 8'388'608;

inline constexpr std::string_view kAccountExportInvalid = "account_export_invalid";

/// Decodes the text of a JSON array (from its "[" to its "]") of integers
/// 0-255. Counts the elements first and refuses more than
/// kMaxAccountExportBytes before looking at any; then the first bad element
/// decides. Answers the bytes or the refusal reason. Allocates only the
/// result. Pure; any thread. Tries read_plain_byte_array, then
/// read_byte_array_elements.
support::Result<AccountExportBytes> decode_byte_array(std::string_view array_json);

/// The fast pass of decode_byte_array: an array written the plain way (as a
/// page's JSON.stringify writes it: one to three digits without leading
/// zeros, 0-255, commas, optional blanks) of at most kMaxAccountExportBytes
/// elements, read in one pass. Answers nothing for any other text, which
/// read_byte_array_elements then judges. Pure; any thread.
std::optional<AccountExportBytes> read_plain_byte_array(std::string_view array_json);

/// The general reader of decode_byte_array: a counting pass, then element by
/// element, with every refusal. Pure; any thread.
support::Result<AccountExportBytes> read_byte_array_elements(std::string_view array_json);

/// The same rules for a value that simdjson has indexed: a string is
/// "account_export_invalid", another non-array is a wrong type expecting "a
/// bounded account export byte array", and an array's text goes to
/// decode_byte_array.
support::Result<AccountExportBytes> read_account_export_bytes(simdjson::ondemand::value value);

/// The same rules for bytes that the bridge carried raw: every element is a
/// byte already, so only the count can be refused.
support::Result<AccountExportBytes> accept_raw_account_export_bytes(AccountExportBytes bytes);

/// The argument object of a command that takes `bytes`, with every top-level
/// `bytes` array lifted out of the text before simdjson indexes it: the index
/// costs four bytes per array element, several times the text itself. Each
/// lifted array is replaced by a small placeholder, so key lookup and the
/// order of refusals stay those of the whole object, and read() decodes the
/// lifted text instead. Text that the scan cannot follow is left whole and
/// decoded through simdjson. A plainly written array (digits and commas, as
/// the page sends it) is read while it is lifted, so its end and its bytes
/// cost one pass; the first read() of it hands those bytes over. The original
/// text must outlive this object.
class LiftedBytesArgs {
 public:
  explicit LiftedBytesArgs(std::string_view args_json);

  /// The text to decode the command's arguments from.
  std::string_view args_json() const { return lifted_ ? std::string_view(reduced_) : original_; }

  /// The reader of the `bytes` argument (for CommandArgs::custom).
  support::Result<AccountExportBytes> read(simdjson::ondemand::value value) const;

 private:
  std::string_view original_;
  std::string reduced_;
  std::vector<std::string_view> arrays_;
  // The bytes of each plain array, read during the lift, until read() takes
  // them; a later read() decodes the text again.
  mutable std::vector<std::optional<AccountExportBytes>> decoded_;
  bool lifted_ = false;
};

}  // namespace vendelorbix::account_export
