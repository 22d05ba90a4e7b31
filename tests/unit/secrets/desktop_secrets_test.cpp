/*
 * Drives DesktopSecrets' get, set and delete commands and compares each answer as exact text: the
 * JSON on success, the error code on failure. Each fixture puts a MemoryStore behind a FaultStore,
 * so a test can fail, skip or throw on a numbered store operation, run a hook inside it, and count
 * how far a command reached the store. An epoch is the instance text, a slash and a generation. A
 * delete advances the generation, and a wipe that does not fully succeed leaves the fence retired.
 * DesktopSecretsProbe poisons mutexes and reads or sets fence fields, and Interleave pauses one
 * store operation until a concurrent delete moves the fence.
 */
#include "desktop_secrets/desktop_secrets.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "desktop_secrets/keychain_layout.h"
#include "testing/secret_stores.h"

namespace vendelorbix::desktop_secrets {

// Reaches into the mutex-guarded state the way only a fault would: marks a
// mutex poisoned, or reads and moves the fence.
struct DesktopSecretsProbe {
  // The guard is still alive when the exception is thrown, so it is destroyed during unwinding,
  // which is the fault the struct comment describes. The exception is swallowed so the test goes
  // on with a poisoned fence.
  static void poison_fence(DesktopSecrets& s) {
    try {
      auto held = s.fence_.lock();
      throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
  }
  // Same trick aimed at the writer mutex, the one a command holds while it uses the store, as the
  // fault tests below show.
  static void poison_writer(DesktopSecrets& s) {
    try {
      auto held = s.writer_.lock();
      throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
  }
  // Each accessor takes the fence lock for one read or write, so race tests can poll the
  // generation from another thread while commands run.
  static std::uint64_t generation(DesktopSecrets& s) { return (*s.fence_.lock())->generation; }
  static bool retired(DesktopSecrets& s) { return (*s.fence_.lock())->retired; }
  // Lets a test start at the top of the 64-bit range without issuing that many deletes.
  static void set_generation(DesktopSecrets& s, std::uint64_t g) {
    (*s.fence_.lock())->generation = g;
  }
};

namespace {

using testing::FaultStore;
using testing::MemoryStore;
using testing::StoreOp;
using Probe = DesktopSecretsProbe;

// Every epoch these tests build starts with this exact text, so it must be the one the
// DesktopSecrets under test was given. A different text of the same shape serves as a stale
// instance.
constexpr const char* kInstance = "0f8e4b52-3c1d-4a7e-9b6f-2d5c8a1e7f30";

// For example, epoch(2) is kInstance followed by "/2": plain decimal with no padding, which the
// stale-epoch test relies on.
std::string epoch(std::uint64_t generation) {
  return std::string(kInstance) + "/" + std::to_string(generation);
}

// Builds the exact text get answers with. The value is inserted without JSON escaping, so tests
// pass only values that need none. For example, snapshot(epoch(0), std::nullopt, true) gives
// {"epoch":"<instance>/0","value":null,"available":true}.
std::string snapshot(const std::string& epoch_text, std::optional<std::string> value,
                     bool available) {
  return "{\"epoch\":\"" + epoch_text + "\",\"value\":" + (value ? "\"" + *value + "\"" : "null") +
         ",\"available\":" + (available ? "true" : "false") + "}";
}

// The text a delete answers with. all false means the wipe did not remove everything, and the
// fence stays retired.
std::string deleted(const std::string& epoch_text, bool all) {
  return "{\"epoch\":\"" + epoch_text + "\",\"deleted\":" + (all ? "true" : "false") + "}";
}

// The answer as one text: the JSON on success, the code on failure.
std::string answer(const shell::CommandResult& r) {
  return r.ok() ? *r : r.error_text();
}

// Only having a handle versus std::nullopt matters. Without one, set and delete answer unavailable
// and nothing reaches the store.
std::optional<support::UniqueFd> some_lock_handle() {
  return support::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// A DesktopSecrets over a memory store behind a fault store, holding a
// stand-in lock handle unless told otherwise.
struct Fixture {
  // secrets is built from store, which works only because memory and store are declared above it
  // and are therefore initialized first.
  explicit Fixture(bool with_lock = true)
      : secrets(kInstance, store, with_lock ? some_lock_handle() : std::nullopt) {}
  std::shared_ptr<MemoryStore> memory = std::make_shared<MemoryStore>();
  std::shared_ptr<FaultStore> store = std::make_shared<FaultStore>(memory);
  DesktopSecrets secrets;

  std::string get() { return answer(secrets.get()); }
  std::string set(const std::string& e, const std::string& v) { return answer(secrets.set(e, v)); }
  std::string remove(const std::string& e) { return answer(secrets.remove(e)); }
  // Puts the fence into Retired(1) through a delete whose wipe fails once.
  void retire() {
    // Operation numbers count from one, so operations() + 1 is the next store call: the wipe's
    // first deletion. The delete then answers with all false, leaving Retired(1).
    store->fail_operation(store->operations() + 1);
    ASSERT_EQ(remove(epoch(0)), deleted(epoch(1), false));
    store->set_plan(nullptr);
  }
};

// Polls once a millisecond for up to 20 seconds. ASSERT_LT in a void helper returns only from
// wait_until, so a timeout records a fatal failure while the caller keeps going.
void wait_until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Each case starts from a fresh fixture holding "v" at epoch 0, optionally moved to Retired(1). It
// checks both the answer and whether the command reached the store. When retired, get answers from
// the fence alone, set is refused even with the current epoch, and only a delete naming the
// current epoch wipes again.
TEST(DesktopSecrets, FenceStates) {
  struct Case {
    const char* name;
    bool retired;
    std::function<std::string(Fixture&)> run;
    std::string expected;
    bool touches_keychain;
  };
  const Case cases[] = {
      {"Open(0): get", false, [](Fixture& f) { return f.get(); }, snapshot(epoch(0), "v", true),
       true},
      {"Open(0): set with epoch 0", false, [](Fixture& f) { return f.set(epoch(0), "w"); }, "null",
       true},
      {"Open(0): delete with epoch 0", false, [](Fixture& f) { return f.remove(epoch(0)); },
       deleted(epoch(1), true), true},
      {"Retired(1): get", true, [](Fixture& f) { return f.get(); },
       snapshot(epoch(1), std::nullopt, false), false},
      {"Retired(1): set with epoch 1", true, [](Fixture& f) { return f.set(epoch(1), "w"); },
       "desktop_secret_retired", false},
      {"Retired(1): set with epoch 0", true, [](Fixture& f) { return f.set(epoch(0), "w"); },
       "desktop_secret_retired", false},
      {"Retired(1): delete with epoch 1", true, [](Fixture& f) { return f.remove(epoch(1)); },
       deleted(epoch(2), true), true},
      {"Retired(1): delete with epoch 0", true, [](Fixture& f) { return f.remove(epoch(0)); },
       "desktop_secret_retired", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_EQ(f.set(epoch(0), "v"), "null");
    if (c.retired)
      f.retire();
    const std::size_t before = f.store->operations();
    EXPECT_EQ(c.run(f), c.expected);
    EXPECT_EQ(f.store->operations() > before, c.touches_keychain);
  }
}

TEST(DesktopSecrets, FirstEpochIsTheInstanceFollowedBySlashZero) {
  Fixture f;
  EXPECT_EQ(f.get(), snapshot(epoch(0), std::nullopt, true));
}

// After one delete the current epoch is epoch(1). Each listed text differs from it by instance, by
// generation, by whitespace, by how the number is spelled, by letter case or by being incomplete.
// Both set and delete must refuse every one, and the final get shows nothing changed.
TEST(DesktopSecrets, AnythingButTheCurrentEpochIsRetired) {
  Fixture f;
  ASSERT_EQ(f.set(epoch(0), "kept"), "null");
  ASSERT_EQ(f.remove(epoch(0)), deleted(epoch(1), true));
  ASSERT_EQ(f.set(epoch(1), "kept"), "null");
  std::string upper = epoch(1);
  upper[0] = 'F';
  const std::string instance = kInstance;
  const std::string stale[] = {
      "9d1f6c2a-7b3e-4c5d-8a9f-0e1b2c3d4e5f/1",  // another run's instance
      epoch(0),
      epoch(2),
      epoch(1) + " ",
      " " + epoch(1),
      instance + "/01",
      instance + "/+1",
      instance + "/1.0",
      upper,
      instance,
      instance + "/",
      "",
  };
  for (const std::string& e : stale) {
    EXPECT_EQ(f.set(e, "x"), "desktop_secret_retired") << "set '" << e << "'";
    EXPECT_EQ(f.remove(e), "desktop_secret_retired") << "delete '" << e << "'";
  }
  EXPECT_EQ(f.get(), snapshot(epoch(1), "kept", true)) << "a refused call changed something";
}

// The cap is 65,536 bytes of UTF-8, not characters: the euro text has 21,846 characters yet sits
// exactly at the cap. One byte over is refused as invalid before anything else is judged: with a
// stale epoch, without a lock handle, and with a poisoned fence, which otherwise makes every
// command unavailable.
TEST(DesktopSecrets, ValueLimitCountsUtf8BytesAndComesFirst) {
  Fixture f;
  const std::string largest(65536, 'a');
  EXPECT_EQ(f.set(epoch(0), largest), "null");
  EXPECT_EQ(f.get(), snapshot(epoch(0), largest, true));

  // 21,845 three-byte characters and one byte: 65,536 bytes.
  std::string euros;
  for (int i = 0; i < 21845; ++i)
    euros += "\xE2\x82\xAC";
  euros += "!";
  // 21,845 × 3 + 1 = 65,536, so this guards the arithmetic behind the case.
  ASSERT_EQ(euros.size(), 65536u);
  EXPECT_EQ(f.set(epoch(0), euros), "null");
  EXPECT_EQ(f.get(), snapshot(epoch(0), euros, true));

  const std::string too_long(65537, 'a');
  EXPECT_EQ(f.set(epoch(0), too_long), "desktop_secret_invalid");
  EXPECT_EQ(f.set("stale", too_long), "desktop_secret_invalid");
  Fixture without_lock(false);
  EXPECT_EQ(without_lock.set(epoch(0), too_long), "desktop_secret_invalid");
  Probe::poison_fence(f.secrets);
  EXPECT_EQ(f.set(epoch(0), too_long), "desktop_secret_invalid");
}

TEST(DesktopSecrets, EmptyValueIsStoredAsEmptyTextNotNull) {
  Fixture f;
  ASSERT_EQ(f.set(epoch(0), ""), "null");
  EXPECT_EQ(f.get(), snapshot(epoch(0), "", true));
}

TEST(DesktopSecrets, SetsInARowKeepTheEpoch) {
  Fixture f;
  EXPECT_EQ(f.set(epoch(0), "first"), "null");
  EXPECT_EQ(f.set(epoch(0), "second"), "null");
  EXPECT_EQ(f.get(), snapshot(epoch(0), "second", true));
}

// A manifest is put straight into memory, so any read would find something. The zero operation
// count shows no command looked, and the refused set and delete leave the epoch at 0.
TEST(DesktopSecrets, CopyWithoutTheLockNeverTouchesTheKeychain) {
  Fixture f(false);
  f.memory->put(kManifestAccount, "anything");
  EXPECT_FALSE(f.secrets.available());
  EXPECT_EQ(f.get(), snapshot(epoch(0), std::nullopt, false));
  EXPECT_EQ(f.set(epoch(0), "v"), "desktop_secret_unavailable");
  EXPECT_EQ(f.remove(epoch(0)), "desktop_secret_unavailable");
  EXPECT_EQ(f.get(), snapshot(epoch(0), std::nullopt, false)) << "the fence moved";
  EXPECT_EQ(f.store->operations(), 0u);
}

TEST(DesktopSecrets, DeleteMovesToTheNextEpoch) {
  Fixture f;
  ASSERT_EQ(f.set(epoch(0), "v"), "null");
  EXPECT_EQ(f.remove(epoch(0)), deleted(epoch(1), true));
  EXPECT_TRUE(f.memory->items().empty());
  EXPECT_EQ(f.set(epoch(0), "old"), "desktop_secret_retired");
  EXPECT_EQ(f.remove(epoch(0)), "desktop_secret_retired");
  EXPECT_EQ(f.set(epoch(1), "new"), "null");
  EXPECT_EQ(f.get(), snapshot(epoch(1), "new", true));
  EXPECT_EQ(f.remove(epoch(1)), deleted(epoch(2), true));
}

// A wipe with nothing to remove still counts as complete, so the fence reopens at epoch(1) at
// once.
TEST(DesktopSecrets, DeleteOnAnEmptyKeychainDeletes) {
  Fixture f;
  EXPECT_EQ(f.remove(epoch(0)), deleted(epoch(1), true));
  EXPECT_EQ(f.get(), snapshot(epoch(1), std::nullopt, true));
}

// Once retired, the value is hidden and set is refused. A delete with the current epoch that wipes
// cleanly moves to epoch(2) and reopens the fence.
TEST(DesktopSecrets, FailedDeletionRetiresUntilAWipeSucceeds) {
  Fixture f;
  ASSERT_EQ(f.set(epoch(0), "v"), "null");
  f.retire();
  EXPECT_EQ(f.get(), snapshot(epoch(1), std::nullopt, false));
  EXPECT_EQ(f.set(epoch(1), "w"), "desktop_secret_retired");
  EXPECT_EQ(f.remove(epoch(1)), deleted(epoch(2), true));
  EXPECT_EQ(f.get(), snapshot(epoch(2), std::nullopt, true));
  EXPECT_EQ(f.set(epoch(2), "w"), "null");
}

// An upper-case digest makes the manifest unreadable. get reports unavailable, set refuses without
// writing, and only a delete clears it.
TEST(DesktopSecrets, UnreadableStoredStateIsUnavailableUntilWiped) {
  Fixture f;
  ASSERT_EQ(f.set(epoch(0), "v"), "null");
  // The same manifest with its digest in upper case.
  std::string manifest = f.memory->items().at(kManifestAccount);
  // The digest follows "sha256":" so it starts 9 bytes after the key's first letter: 6 for sha256
  // and 3 for the quote, colon and quote. It then runs for 64 hex digits.
  const std::size_t at = manifest.find("sha256") + 9;
  for (std::size_t i = at; i < at + 64; ++i) {
    manifest[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(manifest[i])));
  }
  f.memory->put(kManifestAccount, manifest);
  const auto before = f.memory->items();
  EXPECT_EQ(f.get(), snapshot(epoch(0), std::nullopt, false));
  EXPECT_EQ(f.set(epoch(0), "w"), "desktop_secret_unavailable");
  EXPECT_EQ(f.set(epoch(0), "w"), "desktop_secret_unavailable");
  EXPECT_EQ(f.memory->items(), before) << "an unreadable state was overwritten";
  EXPECT_EQ(f.remove(epoch(0)), deleted(epoch(1), true));
  EXPECT_EQ(f.set(epoch(1), "w"), "null");
  EXPECT_EQ(f.get(), snapshot(epoch(1), "w", true));
}

// After the reset, operation 1 is the get's manifest read, and its failure must read as
// unavailable rather than empty. The failed set must leave the committed "v" readable.
TEST(DesktopSecrets, KeychainFailureAnswers) {
  Fixture f;
  ASSERT_EQ(f.set(epoch(0), "v"), "null");
  f.store->reset_count();
  f.store->fail_operation(1);
  EXPECT_EQ(f.get(), snapshot(epoch(0), std::nullopt, false)) << "a failed read is not empty";
  f.store->reset_count();
  f.store->fail_operation(3);  // the first chunk's write
  EXPECT_EQ(f.set(epoch(0), "w"), "desktop_secret_unavailable");
  f.store->set_plan(nullptr);
  EXPECT_EQ(f.get(), snapshot(epoch(0), "v", true));
}

// At the 64-bit maximum, set still works, but a delete would need generation + 1. So delete
// answers unavailable and keeps the value and epoch. One below the maximum, a delete moves exactly
// to it.
TEST(DesktopSecrets, GenerationAtItsLargestValueRefusesDeleteAndChangesNothing) {
  Fixture f;
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  Probe::set_generation(f.secrets, top);
  ASSERT_EQ(f.set(epoch(top), "v"), "null");
  EXPECT_EQ(f.remove(epoch(top)), "desktop_secret_unavailable");
  EXPECT_EQ(f.get(), snapshot(epoch(top), "v", true));
  EXPECT_EQ(epoch(top), std::string(kInstance) + "/18446744073709551615");

  Probe::set_generation(f.secrets, top - 1);
  EXPECT_EQ(f.remove(epoch(top - 1)), deleted(epoch(top), true));
}

TEST(DesktopSecrets, PoisonedFenceMakesEveryCommandUnavailable) {
  Fixture f;
  ASSERT_EQ(f.set(epoch(0), "v"), "null");
  Probe::poison_fence(f.secrets);
  const std::size_t before = f.store->operations();
  EXPECT_EQ(f.get(), "desktop_secret_unavailable");
  EXPECT_EQ(f.set(epoch(0), "w"), "desktop_secret_unavailable");
  EXPECT_EQ(f.remove(epoch(0)), "desktop_secret_unavailable");
  EXPECT_EQ(f.store->operations(), before);
}

// A store operation that throws ends the command abnormally while it holds
// the writer mutex; from then on the keychain is never reached again.
TEST(DesktopSecrets, FaultWhileHoldingTheWriterPoisonsIt) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> fail;
  };
  const Case cases[] = {
      {"during get", [](Fixture& f) { (void)f.secrets.get(); }},
      {"during set", [](Fixture& f) { (void)f.secrets.set(epoch(0), "w"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_EQ(f.set(epoch(0), "v"), "null");
    // Every store operation throws std::bad_alloc, and the command lets it escape while holding
    // the writer, which leaves the writer poisoned.
    f.store->set_plan(
        [](std::size_t, StoreOp, const std::string&) { return FaultStore::Fault::kThrow; });
    EXPECT_THROW(c.fail(f), std::bad_alloc);
    f.store->set_plan(nullptr);
    const std::size_t before = f.store->operations();
    EXPECT_EQ(f.get(), "desktop_secret_unavailable");
    EXPECT_EQ(f.set(epoch(0), "w"), "desktop_secret_unavailable");
    // The delete advances the fence before it waits for the writer.
    EXPECT_EQ(f.remove(epoch(0)), "desktop_secret_unavailable");
    // The refused delete still moved the fence to epoch(1) before it met the poisoned writer, so
    // the value stays hidden under the new epoch without any store call.
    EXPECT_EQ(f.get(), snapshot(epoch(1), std::nullopt, false));
    EXPECT_EQ(f.store->operations(), before);
  }
}

// The wipe's first deletion throws after the fence has moved to Retired(1). With the writer
// poisoned, no later delete can wipe, so epoch(1) stays unavailable.
TEST(DesktopSecrets, FaultDuringTheWipePoisonsTheWriterAndLeavesTheFenceRetired) {
  Fixture f;
  f.store->set_plan([](std::size_t, StoreOp op, const std::string&) {
    return op == StoreOp::kRemove ? FaultStore::Fault::kThrow : FaultStore::Fault::kNone;
  });
  EXPECT_THROW((void)f.secrets.remove(epoch(0)), std::bad_alloc);
  f.store->set_plan(nullptr);
  EXPECT_EQ(f.get(), snapshot(epoch(1), std::nullopt, false));
  EXPECT_EQ(f.remove(epoch(1)), "desktop_secret_unavailable");
}

// The fence is poisoned from inside the wipe. When the delete needs the fence again after wiping,
// it answers unavailable.
TEST(DesktopSecrets, FencePoisonedDuringTheWipeAnswersUnavailable) {
  Fixture f;
  f.store->set_hook([&](std::size_t, StoreOp op, const std::string&) {
    if (op == StoreOp::kRemove)
      Probe::poison_fence(f.secrets);
  });
  EXPECT_EQ(f.remove(epoch(0)), "desktop_secret_unavailable");
}

// Starts `other` on a thread when the store is about to perform the `nth`
// operation `op` on `account`, and holds that operation until the fence has
// moved past `generation`: the command in flight is then "between" steps
// while a delete has begun.
class Interleave {
 public:
  // The hook runs inside the store call of the command in flight, so blocking there stalls that
  // command mid-step. seen belongs to this hook and counts only calls matching op and account. The
  // nth call starts other and waits until the generation passes generation, meaning the delete has
  // advanced the fence and is waiting for the writer.
  Interleave(Fixture& f, StoreOp op, std::string account, int nth, std::uint64_t generation,
             std::function<void()> other)
      : f_(f) {
    f.store->set_hook([=, this, seen = 0](std::size_t, StoreOp o, const std::string& a) mutable {
      if (o != op || a != account || ++seen != nth)
        return;
      thread_ = std::thread(other);
      wait_until([&] { return Probe::generation(f_.secrets) > generation; });
    });
  }
  // Joining first is required: destroying a joinable std::thread terminates the program, and the
  // other thread writes answers the test reads after this scope.
  ~Interleave() {
    if (thread_.joinable())
      thread_.join();
    f_.store->set_hook(nullptr);
  }

 private:
  Fixture& f_;
  std::thread thread_;
};

// The 10,000-byte value spans five chunks and goes to bank 1 because "previous" is committed in
// bank 0. The delete advances to epoch(1) while the set is paused, so the set must answer retired.
// The wipe after it must also remove the chunk the set had written.
TEST(DesktopSecretsRace, DeleteDuringSetBetweenChunksWins) {
  Fixture f;
  ASSERT_EQ(f.set(epoch(0), "previous"), "null");
  std::string delete_answer;
  std::string set_answer;
  {
    // The set has written chunk 0 of bank 1 and is reading it back.
    Interleave race(f, StoreOp::kGet, chunk_account(1, 0), 1, 0,
                    [&] { delete_answer = f.remove(epoch(0)); });
    std::thread setter([&] { set_answer = f.set(epoch(0), std::string(10000, 's')); });
    setter.join();
  }
  EXPECT_EQ(set_answer, "desktop_secret_retired");
  EXPECT_EQ(delete_answer, deleted(epoch(1), true));
  EXPECT_TRUE(f.memory->items().empty()) << "the wipe did not remove what the set wrote";
  EXPECT_EQ(f.get(), snapshot(epoch(1), std::nullopt, true));
}

// On an empty keychain the first manifest read is the check before writing and the second is the
// read-back. A delete entering there still wins, though the manifest is already committed.
TEST(DesktopSecretsRace, DeleteAfterTheManifestWriteStillWins) {
  Fixture f;
  std::string delete_answer;
  std::string set_answer;
  {
    // The second get of the manifest is the read-back after its write.
    Interleave race(f, StoreOp::kGet, kManifestAccount, 2, 0,
                    [&] { delete_answer = f.remove(epoch(0)); });
    set_answer = f.set(epoch(0), "v");
  }
  EXPECT_EQ(set_answer, "desktop_secret_retired");
  EXPECT_EQ(delete_answer, deleted(epoch(1), true));
  EXPECT_TRUE(f.memory->items().empty());
}

// The get is paused while reading chunk 0 of bank 0. Once the delete has moved the fence, the
// value already read must not be returned.
TEST(DesktopSecretsRace, DeleteDuringGetHidesTheValueRead) {
  Fixture f;
  ASSERT_EQ(f.set(epoch(0), "secret"), "null");
  std::string delete_answer;
  std::string get_answer;
  {
    Interleave race(f, StoreOp::kGet, chunk_account(0, 0), 1, 0,
                    [&] { delete_answer = f.remove(epoch(0)); });
    get_answer = f.get();
  }
  EXPECT_EQ(get_answer, snapshot(epoch(1), std::nullopt, false));
  EXPECT_EQ(delete_answer, deleted(epoch(1), true));
}

// A delete whose generation was overtaken while it wiped leaves the fence to
// the later delete: its own clean wipe must not reopen what that one retired.
TEST(DesktopSecretsRace, OvertakenDeleteLeavesTheRetiredFlagAlone) {
  Fixture f;
  std::string first;
  std::string second;
  std::optional<bool> retired_when_second_wipes;
  std::thread overtaking;
  // The hook counts every store operation. At operation 1 the first delete is at generation 1 and
  // holds the writer, so a second delete with epoch(1) is valid, and the hook waits until it
  // reaches 2. A wipe makes 65 deletions, so operation 66 is the second wipe's first, when the
  // retired flag must still be set.
  f.store->set_hook([&, n = 0](std::size_t, StoreOp, const std::string&) mutable {
    ++n;
    if (n == 1) {  // the first wipe's first deletion
      overtaking = std::thread([&] { second = f.remove(epoch(1)); });
      wait_until([&] { return Probe::generation(f.secrets) > 1; });
    } else if (n == 66) {  // the second wipe's first deletion
      retired_when_second_wipes = Probe::retired(f.secrets);
    }
  });
  first = f.remove(epoch(0));
  overtaking.join();
  f.store->set_hook(nullptr);
  EXPECT_EQ(first, deleted(epoch(1), true));
  EXPECT_EQ(second, deleted(epoch(2), true));
  EXPECT_EQ(retired_when_second_wipes, true);
  EXPECT_EQ(f.get(), snapshot(epoch(2), std::nullopt, true));
}

}  // namespace
}  // namespace vendelorbix::desktop_secrets
