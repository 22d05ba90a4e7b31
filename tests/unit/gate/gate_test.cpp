/*
 * Checks the command gate. A call runs only when its command is one of the 27 granted names, it
 * comes from the window labelled "main", and the page content is local; any other call gets the
 * ACL refusal text and its handler never runs. Also checks the authority from
 * build_command_authority: one grant per command, a separate HTTP scope id for each request
 * command with the same allow list, and wildcard_match, where a star spans anything and everything
 * else is exact.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/authority.h"
#include "shell/app_config.h"
#include "shell/command_authority.h"
#include "support/json/json_writer.h"
#include "testing/host_fixture.h"

namespace vendelorbix {
namespace {

using framework::Origin;

// The exact command names expected to pass the gate. Both the gate test and AuthorityShape pin the
// count at 27.
const std::vector<std::string> kGranted = {
    "present_capture_window",
    "save_capture_export",
    "desktop_oauth_begin",
    "desktop_oauth_open_and_wait",
    "desktop_oauth_cancel",
    "desktop_secret_get",
    "desktop_secret_set",
    "desktop_secret_delete",
    "reserve_account_export",
    "save_account_export",
    "begin_account_export_bundle",
    "append_account_export_bundle",
    "finish_account_export_bundle",
    "cancel_account_export",
    "plugin:event|emit",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:window|is_focused",
    "plugin:global-shortcut|register",
    "plugin:global-shortcut|unregister",
    "plugin:global-shortcut|is_registered",
    "plugin:http|fetch",
    "plugin:http|fetch_send",
    "plugin:http|fetch_read_body",
    "plugin:http|fetch_cancel",
    "plugin:http|fetch_cancel_body",
    "plugin:opener|open_url",
};

// Near misses include added whitespace or newline, case changes, prefixes, suffixes, sibling
// plugin commands and the empty string. Each must be refused, showing that names are matched
// exactly.
const std::vector<std::string> kNotGranted = {
    "present_capture_window ",
    " present_capture_window",
    "Present_capture_window",
    "PRESENT_CAPTURE_WINDOW",
    "present_capture",
    "desktop_secret_get\n",
    "plugin:event|emit_to",
    "plugin:window|show",
    "plugin:window|set_focus",
    "plugin:window|close",
    "plugin:window|is_focused ",
    "plugin:global-shortcut|register_all",
    "plugin:global-shortcut|unregister_all",
    "plugin:opener|open_path",
    "plugin:opener|reveal_item_in_dir",
    "plugin:app|version",
    "plugin:tray|new",
    "plugin:menu|new",
    "plugin:path|resolve_directory",
    "plugin:webview|print",
    "plugin:image|new",
    "plugin:resources|close",
    "plugin:HTTP|fetch",
    "unknown_command",
    "",
};

// Builds the JSON-quoted refusal text; for example, acl("x") gives "\"Command x not allowed by
// ACL\"".
std::string acl(const std::string& command) {
  return support::json::quote("Command " + command + " not allowed by ACL");
}

TEST(CommandGate, ExactlyTheGrantedCommandsPassFromMainWithLocalContent) {
  ASSERT_EQ(kGranted.size(), 27u);
  testing::HostApp host;
  struct Caller {
    std::string window;
    Origin origin;
    bool admitted;
  };
  // Only the first caller is admitted. "Main" and "main2" show the window label is matched whole
  // and case-sensitively, and a remote origin is refused even from main.
  const Caller callers[] = {
      {"main", Origin::kLocal, true},   {"main", Origin::kRemote, false},
      {"other", Origin::kLocal, false}, {"Main", Origin::kLocal, false},
      {"main2", Origin::kLocal, false}, {"other", Origin::kRemote, false},
  };
  for (const Caller& caller : callers) {
    for (const std::string& command : kGranted) {
      // Granted commands get "{}" as arguments, which some handlers may reject. Admitted calls are
      // therefore only checked for not getting the ACL text, not for succeeding.
      const auto answer = host.backend().invoke(caller.window, command, "{}", caller.origin,
                                                "https://www.vendelorbix.com/");
      if (caller.admitted) {
        EXPECT_NE(answer.json, acl(command)) << command;
      } else {
        EXPECT_FALSE(answer.ok) << command << " from " << caller.window;
        EXPECT_EQ(answer.json, acl(command)) << command << " from " << caller.window;
      }
    }
    // Commands outside the granted list are refused even for the admitted main/local caller.
    for (const std::string& command : kNotGranted) {
      const auto answer = host.backend().invoke(caller.window, command, "{}", caller.origin);
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.json, acl(command)) << "[" << command << "]";
    }
  }
}

TEST(CommandGate, RefusedCallRunsNothing) {
  testing::HostApp host;
  // Main is hidden first, so a later visible state can only come from the handler actually
  // running.
  host.backend().request_close("main");
  ASSERT_FALSE(host.backend().window_state("main").visible);
  // The same call from another window or a remote page would present the
  // window if it reached the handler.
  host.backend().invoke("other", "present_capture_window", "{}");
  host.backend().invoke("main", "present_capture_window", "{}", Origin::kRemote,
                        "https://evil.example/");
  EXPECT_FALSE(host.backend().window_state("main").visible);
  // Only the local call from main may present the window.
  EXPECT_TRUE(host.backend().invoke("main", "present_capture_window", "{}").ok);
  EXPECT_TRUE(host.backend().window_state("main").visible);
}

TEST(CommandGate, AuthorityShape) {
  const auto authority = shell::build_command_authority();
  EXPECT_TRUE(authority.has_app_manifest);
  EXPECT_TRUE(authority.denied.empty());
  EXPECT_TRUE(authority.global_scopes.empty());
  EXPECT_EQ(authority.allowed.size(), 27u);
  // Every allowed command has exactly one grant, limited to window pattern "main", with no webview
  // patterns and local context only.
  for (const auto& [command, grants] : authority.allowed) {
    ASSERT_EQ(grants.size(), 1u) << command;
    EXPECT_EQ(grants[0].window_patterns, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webview_patterns.empty());
    EXPECT_EQ(grants[0].context, Origin::kLocal);
  }
  // The app manifest holds three permission sets, in this order.
  const auto manifest = shell::app_permission_manifest();
  ASSERT_EQ(manifest.size(), 3u);
  EXPECT_EQ(manifest[0].identifier, "allow-desktop-existing-commands");
  EXPECT_EQ(manifest[1].identifier, "allow-desktop-oauth-loopback");
  EXPECT_EQ(manifest[2].identifier, "allow-desktop-session-secrets");
}

TEST(HttpScope, EveryRequestCommandHasItsOwnCopyOfTheList) {
  const auto authority = shell::build_command_authority();
  // Scope ids start at 1 and rise in loop order: fetch gets 1, fetch_cancel 2, and so on up to
  // fetch_cancel_body at 5. Each command thus resolves to its own scope holding an equal allow
  // list.
  std::uint64_t expected_scope = 1;
  for (const char* command :
       {"plugin:http|fetch", "plugin:http|fetch_cancel", "plugin:http|fetch_send",
        "plugin:http|fetch_read_body", "plugin:http|fetch_cancel_body"}) {
    // Resolves for window "main", webview "main", local origin and an empty URL.
    const auto grants = authority.resolve(command, "main", "main", Origin::kLocal, "");
    ASSERT_TRUE(grants) << command;
    EXPECT_EQ(grants->at(0).scope, expected_scope++);
    const auto entries = authority.scope_entries(*grants, "http");
    EXPECT_EQ(entries.allow, (std::vector<std::string>{shell::product_web_origin() + "/*",
                                                       "https://vendelorbix.com/*"}));
    EXPECT_TRUE(entries.deny.empty());
  }
}

TEST(Wildcard, StarSpansEverythingAndTheRestIsExact) {
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"a*", "a", true},      {"a*", "abc/def", true},  {"*", "", true},
      {"a*c", "abbbc", true}, {"a*c", "abbbcd", false}, {"a*b*c", "axxbyyc", true},
      {"abc", "ABC", false},  {"main", "main2", false}, {"**", "x", true},
  };
  // A star matches any run, including an empty one, and "**" matches "x". The rest must match byte
  // for byte and cover the whole text: "a*c" fails on "abbbcd", and "main" fails on "main2".
  for (const auto& c : cases) {
    EXPECT_EQ(framework::wildcard_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
  }
}

}  // namespace
}  // namespace vendelorbix
