// These tests talk to a real Secret Service. scripts/with-session provides
// one (a private D-Bus session with an unlocked throw-away keyring); without
// it they fail with a message saying so rather than skip.
#include "desktop_secrets/native_store.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <string>

#include "desktop_secrets/desktop_secrets.h"
#include "desktop_secrets/keychain_layout.h"
#include "support/uuid.h"
#include "testing/host_fixture.h"

namespace vendelorbix::desktop_secrets {
namespace {

using Status = StoredItem::Status;

constexpr const char* kNoService =
    "no Secret Service answered: run the tests under scripts/with-session";

// Each test keeps its items under a service of its own, so tests running in
// parallel in one session never share an item.
std::string test_service() {
  return std::string(kSecretService) + ".test-" + support::Uuid::random_v4().simple();
}

TEST(NativeStore, RoundTripsRawBytesAndTellsMissingApart) {
  NativeStore store(test_service());
  const StoredItem first = store.get("session.v1");
  ASSERT_NE(first.status, Status::kFailed) << kNoService;
  EXPECT_EQ(first.status, Status::kMissing);
  EXPECT_TRUE(store.remove("session.v1")) << "a missing item counts as removed";

  const std::string values[] = {
      std::string("a\0b\xff\xfe\x80 binary", 13),
      "",
      std::string(2048, 'x'),
  };
  for (const std::string& bytes : values) {
    ASSERT_TRUE(store.set("session.v1.bank0.00", bytes));
    const StoredItem got = store.get("session.v1.bank0.00");
    ASSERT_EQ(got.status, Status::kFound);
    EXPECT_EQ(got.bytes, bytes) << "the item's data changed on the way";
  }
  EXPECT_EQ(store.get("session.v1.bank0.01").status, Status::kMissing) << "accounts are told apart";
  EXPECT_TRUE(store.remove("session.v1.bank0.00"));
  EXPECT_EQ(store.get("session.v1.bank0.00").status, Status::kMissing);
}

TEST(NativeStore, ItemsOfAnotherServiceAreNotSeen) {
  NativeStore ours(test_service());
  NativeStore theirs(test_service());
  ASSERT_TRUE(ours.set("session.v1", "ours")) << kNoService;
  EXPECT_EQ(theirs.get("session.v1").status, Status::kMissing);
  EXPECT_TRUE(theirs.remove("session.v1"));
  EXPECT_EQ(ours.get("session.v1").bytes, "ours");
  EXPECT_TRUE(ours.remove("session.v1"));
}

// Items that another program put there with the same service and account:
// libsecret tags each with its own schema name ("xdg:schema"), and may keep
// it in another collection than the default one.
struct ForeignItems {
  std::string service;

  // Stores a text item under the schema name in the collection (an alias).
  bool add(const char* schema_name, const char* collection, const std::string& account,
           const char* text) const {
    SecretSchema schema{};
    schema.name = schema_name;
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = SecretSchemaAttribute{"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = SecretSchemaAttribute{"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    GError* error = nullptr;
    const bool stored = secret_password_store_sync(
        &schema, collection, "foreign item", text, nullptr, &error, "service", service.c_str(),
        "account", account.c_str(), static_cast<const char*>(nullptr));
    if (error)
      g_error_free(error);
    return stored;
  }

  // How many items the service holds for the account, whatever their schema
  // or collection; -1 when the search failed.
  int count(const std::string& account) const {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"),
                        const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"),
                        const_cast<char*>(account.c_str()));
    GError* error = nullptr;
    GList* items = secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL,
                                              nullptr, &error);
    g_hash_table_unref(attributes);
    const int found = error ? -1 : static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    if (error)
      g_error_free(error);
    return found;
  }
};

TEST(NativeStore, SetReplacesTheDataOfAnItemItDidNotCreate) {
  const struct {
    const char* what;
    const char* collection;
  } cases[] = {
      {"default collection", SECRET_COLLECTION_DEFAULT},
      {"session collection", SECRET_COLLECTION_SESSION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ForeignItems foreign{test_service()};
    NativeStore store(foreign.service);
    ASSERT_TRUE(foreign.add("org.example.Foreign", c.collection, "session.v1", "theirs"))
        << kNoService;
    EXPECT_EQ(store.get("session.v1").bytes, "theirs");

    ASSERT_TRUE(store.set("session.v1", "ours"));
    EXPECT_EQ(store.get("session.v1").bytes, "ours");
    EXPECT_EQ(foreign.count("session.v1"), 1) << "the item was added beside, not replaced";
    EXPECT_TRUE(store.remove("session.v1"));
    EXPECT_EQ(foreign.count("session.v1"), 0);
  }
}

TEST(NativeStore, TwoItemsForOneAccountAreAFailure) {
  const ForeignItems foreign{test_service()};
  NativeStore store(foreign.service);
  ASSERT_TRUE(foreign.add("org.example.Foreign", SECRET_COLLECTION_DEFAULT, "session.v1", "one"))
      << kNoService;
  ASSERT_TRUE(foreign.add("org.example.Other", SECRET_COLLECTION_DEFAULT, "session.v1", "two"));
  ASSERT_EQ(foreign.count("session.v1"), 2);
  EXPECT_EQ(store.get("session.v1").status, Status::kFailed);
  EXPECT_FALSE(store.set("session.v1", "ours")) << "which of the two would be the value?";
  EXPECT_EQ(foreign.count("session.v1"), 2);
  EXPECT_TRUE(store.remove("session.v1")) << "removing both leaves nothing to choose";
  EXPECT_EQ(foreign.count("session.v1"), 0);
}

TEST(NativeStoreDeathTest, UnreachableServiceIsFailureNotMissing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vx-bus", 1);
        NativeStore store(test_service());
        const bool get_failed = store.get("session.v1").status == Status::kFailed;
        const bool set_failed = !store.set("session.v1", "x");
        const bool remove_failed = !store.remove("session.v1");
        std::exit(get_failed && set_failed && remove_failed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A locked keyring must read as a failure, not as "nothing stored". Locking
// the shared session's keyring would disturb tests running beside this one,
// so the test runs itself again inside a private session with its own
// keyring, which it may lock.
TEST(NativeStore, LockedCollectionIsFailureNotMissing) {
  if (std::getenv("VX_PRIVATE_KEYRING") == nullptr) {
    const std::string command =
        "VX_PRIVATE_KEYRING=1 dbus-run-session -- sh -c '"
        "h=$(mktemp -d) && export HOME=$h XDG_DATA_HOME=$h/data XDG_RUNTIME_DIR=$h/run && "
        "unset GNOME_KEYRING_CONTROL && mkdir -m 700 $XDG_RUNTIME_DIR && "
        "printf vx-throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
        "\"$0\" --gtest_filter=NativeStore.LockedCollectionIsFailureNotMissing; rc=$?; "
        "rm -rf $h; exit $rc' /proc/" +
        std::to_string(::getpid()) + "/exe >/dev/null 2>&1";
    // /proc/<pid>/exe resolves to this test program from the child shell too.
    EXPECT_EQ(std::system(command.c_str()), 0) << "the run in a private session failed";
    return;
  }
  NativeStore store(test_service());
  ASSERT_TRUE(store.set("session.v1", "kept")) << kNoService;
  ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets "
                        "--object-path /org/freedesktop/secrets "
                        "--method org.freedesktop.Secret.Service.Lock "
                        "\"['/org/freedesktop/secrets/aliases/default']\" >/dev/null"),
            0);
  EXPECT_EQ(store.get("session.v1").status, Status::kFailed);
  EXPECT_EQ(store.get("session.v1.bank0.00").status, Status::kFailed)
      << "a locked default collection must not read as an empty keychain";
  EXPECT_FALSE(store.set("session.v1", "new"));
  EXPECT_FALSE(store.remove("session.v1"));
  EXPECT_FALSE(store.remove("session.v1.bank0.00"));
}

// The real host on the headless backend: the set-up hook takes the lock in
// its temporary root and the commands reach the Secret Service through the
// dispatcher. This is the only test using the product's own service name.
TEST(SecretCommandsInHost, StoreReadAndWipeTheLargestValueInTheKeychain) {
  testing::HostApp host;
  auto secrets = host.app().state<DesktopSecrets>();
  ASSERT_TRUE(secrets);
  ASSERT_TRUE(secrets->available());
  const std::string e0 = secrets->instance() + "/0";
  const std::string e1 = secrets->instance() + "/1";
  auto invoke = [&](const char* command, const std::string& args) {
    return host.backend().invoke("main", command, args);
  };

  const auto first = invoke("desktop_secret_get", "{}");
  ASSERT_TRUE(first.ok) << first.json;
  ASSERT_EQ(first.json.rfind("{\"epoch\":\"" + e0 + "\",\"value\":", 0), 0u) << first.json;
  ASSERT_NE(first.json.find(",\"available\":true}"), std::string::npos) << kNoService;

  // Start from an empty keychain whatever an earlier run left behind.
  const auto wiped = invoke("desktop_secret_delete", "{\"epoch\":\"" + e0 + "\"}");
  ASSERT_TRUE(wiped.ok);
  EXPECT_EQ(wiped.json, "{\"epoch\":\"" + e1 + "\",\"deleted\":true}");
  EXPECT_EQ(invoke("desktop_secret_get", "{}").json,
            "{\"epoch\":\"" + e1 + "\",\"value\":null,\"available\":true}");

  std::string value(65536, '\0');
  for (std::size_t i = 0; i < value.size(); ++i)
    value[i] = static_cast<char>('a' + i % 26);
  const auto set = invoke("desktop_secret_set",
                          "{\"epoch\":\"" + e1 + "\",\"value\":\"" + value + "\",\"extra\":1}");
  ASSERT_TRUE(set.ok) << set.json;
  EXPECT_EQ(set.json, "null");
  EXPECT_EQ(invoke("desktop_secret_get", "{}").json,
            "{\"epoch\":\"" + e1 + "\",\"value\":\"" + value + "\",\"available\":true}");

  // The items are where the layout says, in the real keychain.
  NativeStore keychain;
  const ReadOutcome read = read_secret(keychain);
  ASSERT_EQ(read.status, ReadOutcome::Status::kPresent);
  EXPECT_EQ(read.manifest.chunks, 32u);
  EXPECT_EQ(read.value, value);

  const auto over =
      invoke("desktop_secret_set", "{\"epoch\":\"" + e1 + "\",\"value\":\"" + value + "x\"}");
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.json, "\"desktop_secret_invalid\"");

  const auto removed = invoke("desktop_secret_delete", "{\"epoch\":\"" + e1 + "\"}");
  EXPECT_EQ(removed.json, "{\"epoch\":\"" + secrets->instance() + "/2\",\"deleted\":true}");
  EXPECT_EQ(keychain.get(kManifestAccount).status, Status::kMissing);
  for (unsigned bank = 0; bank < 2; ++bank) {
    for (std::size_t i = 0; i < kMaxChunks; ++i) {
      EXPECT_EQ(keychain.get(chunk_account(bank, i)).status, Status::kMissing)
          << chunk_account(bank, i);
    }
  }
  const auto stale = invoke("desktop_secret_set", "{\"epoch\":\"" + e1 + "\",\"value\":\"v\"}");
  EXPECT_EQ(stale.json, "\"desktop_secret_retired\"");
}

}  // namespace
}  // namespace vendelorbix::desktop_secrets
