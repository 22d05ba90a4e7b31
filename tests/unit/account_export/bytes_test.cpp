#include <gtest/gtest.h>

#include <string>

#include "account_export/account_export_bytes.h"
#include "framework/command_args.h"

namespace vendelorbix::account_export {
namespace {

const std::string kWrapper = "invalid args `bytes` for command `save_account_export`: ";

// Decodes `bytes` out of an argument object both ways the bridge can: with
// the arrays lifted out and, as the reference, from simdjson's full index.
struct Decoded {
  std::string lifted;
  std::string indexed;
};

std::string verdict(const support::Result<AccountExportBytes>& r) {
  if (!r.ok())
    return r.error_text();
  std::string out = "[";
  for (std::size_t i = 0; i < r->size(); ++i)
    out += (i ? "," : "") + std::to_string((*r)[i]);
  return out + "]";
}

Decoded decode(const std::string& args_json) {
  const LiftedBytesArgs lifted(args_json);
  framework::CommandArgs lifted_args("save_account_export", lifted.args_json());
  framework::CommandArgs whole_args("save_account_export", args_json);
  return {verdict(lifted_args.custom<AccountExportBytes>(
              "bytes", [&](simdjson::ondemand::value v) { return lifted.read(v); })),
          verdict(whole_args.custom<AccountExportBytes>("bytes", read_account_export_bytes))};
}

// The elements, the refusals and the count limit are in the table that
// tests/unit/bridge/byte_arrays_test.cpp runs through every reader of a byte
// array; these are the lift's own cases.

TEST(LiftedBytesArgs, LookupStaysThatOfTheWholeObject) {
  const struct {
    const char* what;
    std::string args;
    std::string expected;
  } cases[] = {
      {"missing", R"({"operationId":"x"})",
       kWrapper + "command save_account_export missing required key bytes"},
      {"nested key is not the argument", R"({"x":{"bytes":[1]},"bytes":[2]})", "[2]"},
      {"escaped key is another key", R"({"byt\u0065s":[1],"bytes":[3]})", "[3]"},
      {"strings holding brackets", R"({"s":"]}[{\"","bytes":[4,5]})", "[4,5]"},
      {"non-array value stays in place", R"({"bytes":"AAEC"})",
       kWrapper + "account_export_invalid"},
      {"unclosed object falls back whole", R"({"bytes":[6])", ""},
  };
  for (const auto& c : cases) {
    const Decoded d = decode(c.args);
    EXPECT_EQ(d.lifted, d.indexed) << c.what;
    if (!c.expected.empty()) {
      EXPECT_EQ(d.lifted, c.expected) << c.what;
    }
  }
}

TEST(LiftedBytesArgs, ArgumentsAroundTheArraysKeepTheirValues) {
  const std::string args =
      R"({"operationId":"op-1","bytes":[1,2,3],"fileName":"a.json","x":{"bytes":[9]}})";
  const LiftedBytesArgs lifted(args);
  framework::CommandArgs taken("save_account_export", lifted.args_json());
  const auto operation_id = taken.text("operationId");
  const auto file_name = taken.text("fileName");
  const auto bytes = taken.custom<AccountExportBytes>(
      "bytes", [&](simdjson::ondemand::value v) { return lifted.read(v); });
  ASSERT_TRUE(operation_id.ok() && file_name.ok()) << lifted.args_json();
  EXPECT_EQ(*operation_id, "op-1");
  EXPECT_EQ(*file_name, "a.json");
  EXPECT_EQ(verdict(bytes), "[1,2,3]");
}

TEST(LiftedBytesArgs, ReadsAgainAndKeepsNoRoomSizedByLaterText) {
  // Reading the argument again gives the same bytes.
  const LiftedBytesArgs lifted(R"({"operationId":"a","bytes":[1,2,3,4,5,6,7,8,9,10]})");
  framework::CommandArgs args("append_account_export_bundle", lifted.args_json());
  const auto read = [&](simdjson::ondemand::value v) { return lifted.read(v); };
  const std::string first = verdict(args.custom<AccountExportBytes>("bytes", read));
  EXPECT_EQ(first, "[1,2,3,4,5,6,7,8,9,10]");
  EXPECT_EQ(verdict(args.custom<AccountExportBytes>("bytes", read)), first);

  // A short array before a long text keeps no room sized by that text.
  const LiftedBytesArgs before_long(R"({"bytes":[7,8],"fileName":")" + std::string(1 << 20, 'a') +
                                    R"("})");
  framework::CommandArgs long_args("save_account_export", before_long.args_json());
  const auto short_bytes = long_args.custom<AccountExportBytes>(
      "bytes", [&](simdjson::ondemand::value v) { return before_long.read(v); });
  ASSERT_TRUE(short_bytes.ok());
  EXPECT_EQ(*short_bytes, (AccountExportBytes{7, 8}));
  EXPECT_LE(short_bytes->capacity(), 4u);
}

}  // namespace
}  // namespace vendelorbix::account_export
