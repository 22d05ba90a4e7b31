/*
 * Tests the keychain layout beneath DesktopSecrets, in which a value is split into chunks stored
 * under numbered accounts in one of two banks. A manifest item naming the version, bank, chunk
 * count, byte count and SHA-256 digest commits the value. write_secret fills the bank the manifest
 * does not name, reads each chunk back, deletes that bank's unused indices, then writes and reads
 * back the manifest, calling a checkpoint before each chunk and before the manifest. read_secret
 * parses the manifest strictly and reads only its bank's chunks. wipe_secret deletes the manifest
 * and every chunk of both banks.
 */
#include "desktop_secrets/keychain_layout.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "testing/secret_stores.h"

namespace vendelorbix::desktop_secrets {
namespace {

using testing::FaultStore;
using testing::MemoryStore;
using testing::StoreOp;
using Status = ReadOutcome::Status;

// Printable bytes that differ from chunk to chunk, so a value assembled from
// the wrong chunks or banks cannot pass for the right one.
std::string pattern(std::size_t size, char seed) {
  // Each byte is '!' + (7i + i / kChunkSize + seed) % 90, so it stays within '!'..'z'. For
  // example, with seed 0, byte 1 is '(' (33 + 7), and byte 2048 adds 1 for its chunk: (14336 + 1)
  // % 90 = 27 gives '<'.
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[i] =
        static_cast<char>('!' + (i * 7 + i / kChunkSize + static_cast<std::size_t>(seed)) % 90);
  }
  return out;
}

// A checkpoint that never refuses, so write_secret runs to its end.
const WriteCheck kAlwaysOpen = [] { return support::ok(); };

// A memory store behind a fault store, with the operations it saw.
struct Keychain {
  // memory is declared before store, so it exists when store wraps it. The hook records every
  // operation in order, including ones the plan fails, as the wipe test relies on.
  Keychain() : memory(std::make_shared<MemoryStore>()), store(memory) {
    store.set_hook([this](std::size_t, StoreOp op, const std::string& account) {
      ops.push_back({op, account});
    });
  }
  void commit(const std::string& value) {
    ASSERT_EQ(write_secret(store, value, kAlwaysOpen).status, WriteOutcome::Status::kSucceeded);
  }
  // Tallies recorded operations of one kind, e.g. deletions during a write.
  std::size_t count(StoreOp op) const {
    std::size_t n = 0;
    for (const auto& o : ops)
      n += o.first == op ? 1 : 0;
    return n;
  }
  std::shared_ptr<MemoryStore> memory;
  FaultStore store;
  std::vector<std::pair<StoreOp, std::string>> ops;
};

// The index is always two digits, so 9 becomes "09".
TEST(KeychainLayout, AccountNames) {
  EXPECT_EQ(chunk_account(0, 0), "session.v1.bank0.00");
  EXPECT_EQ(chunk_account(0, 9), "session.v1.bank0.09");
  EXPECT_EQ(chunk_account(1, 31), "session.v1.bank1.31");
}

// Each size fixes the chunk count and the length of the last chunk. For example, 63,489 = 31 ×
// 2048 + 1 gives 32 chunks, the last holding one byte. Every index of bank 0 starts stale, so a
// write must delete exactly the indices it does not use. It performs one set per chunk plus the
// manifest, and a fresh keychain's first write goes to bank 0.
TEST(KeychainLayout, ValueSizesGiveTheirChunkCountsAndClearTheRestOfTheBank) {
  struct Case {
    std::size_t bytes;
    std::size_t chunks;
    std::size_t last_chunk;
  };
  const Case cases[] = {
      {0, 1, 0},         {1, 1, 1},      {2048, 1, 2048},   {2049, 2, 1},
      {63488, 31, 2048}, {63489, 32, 1}, {65536, 32, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(chunk_count(c.bytes), c.chunks);
    Keychain k;
    // Stale chunks in every index of the target bank.
    for (std::size_t i = 0; i < kMaxChunks; ++i)
      k.memory->put(chunk_account(0, i), "stale");
    const std::string value = pattern(c.bytes, 'v');
    k.commit(value);

    const auto items = k.memory->items();
    for (std::size_t i = 0; i < kMaxChunks; ++i) {
      const bool used = i < c.chunks;
      ASSERT_EQ(items.count(chunk_account(0, i)), used ? 1u : 0u) << "index " << i;
      if (used) {
        EXPECT_EQ(items.at(chunk_account(0, i)).size(),
                  i + 1 < c.chunks ? kChunkSize : c.last_chunk);
      }
    }
    EXPECT_EQ(k.count(StoreOp::kRemove), kMaxChunks - c.chunks);
    EXPECT_EQ(k.count(StoreOp::kSet), c.chunks + 1);
    EXPECT_EQ(items.at(kManifestAccount),
              encode_manifest(Manifest{1, 0, c.chunks, c.bytes, digest(value)}));
    const ReadOutcome read = read_secret(k.store);
    ASSERT_EQ(read.status, Status::kPresent);
    EXPECT_EQ(read.value, value);
  }
}

// Even zero bytes take one chunk, stored as empty text. The expected manifest fixes the encoder's
// exact key order and compact form, with the digest computed over the empty value.
TEST(KeychainLayout, EmptyValueIsOneEmptyChunkAndReadsBackAsEmptyText) {
  Keychain k;
  k.commit("");
  const auto items = k.memory->items();
  EXPECT_EQ(items.at(chunk_account(0, 0)), "");
  EXPECT_EQ(items.at(kManifestAccount),
            "{\"version\":1,\"bank\":0,\"chunks\":1,\"bytes\":0,\"sha256\":"
            "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"}");
  const ReadOutcome read = read_secret(k.store);
  ASSERT_EQ(read.status, Status::kPresent);
  EXPECT_EQ(read.value, "");
}

// Banks alternate 0, 1, 0, 1 from an empty keychain. Every set or remove during a write must name
// only the target bank, so the committed bank is left untouched until the manifest switches over.
TEST(KeychainLayout, WritesAlternateBanksAndNeverTouchTheCommittedOne) {
  Keychain k;
  EXPECT_EQ(read_secret(k.store).status, Status::kAbsent);
  const unsigned expected_banks[] = {0, 1, 0, 1};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string value =
        pattern(3000 + static_cast<std::size_t>(round), static_cast<char>(round));
    const unsigned bank = expected_banks[round];
    k.ops.clear();
    k.commit(value);
    for (const auto& [op, account] : k.ops) {
      if (op != StoreOp::kGet) {
        EXPECT_EQ(account.find("bank" + std::to_string(1 - bank)), std::string::npos)
            << "the write changed the committed bank: " << account;
      }
    }
    const ReadOutcome read = read_secret(k.store);
    ASSERT_EQ(read.status, Status::kPresent);
    EXPECT_EQ(read.manifest.bank, bank);
    EXPECT_EQ(read.value, value);
  }
}

// The manifest item for "hello" in bank 0, with the value's chunk in place.
class ManifestItems : public ::testing::Test {
 protected:
  // Only chunk 0 of bank 0 holds "hello". Every manifest tried names five bytes in one chunk, so a
  // read that used the wrong bank would meet "other" and fail the digest.
  ManifestItems() {
    memory_->put(chunk_account(0, 0), "hello");
    memory_->put(chunk_account(1, 0), "other");  // another bank is never read
  }
  Status read_with(const std::string& item) {
    memory_->put(kManifestAccount, item);
    return read_secret(*memory_).status;
  }
  std::shared_ptr<MemoryStore> memory_ = std::make_shared<MemoryStore>();
  const std::string d_ = digest("hello");
};

// A manifest is accepted in any key order, with JSON whitespace around tokens, with escaped key
// characters, or as a five-element array in the order version, bank, chunks, bytes, digest. Up to
// 2048 bytes of item text are allowed.
TEST_F(ManifestItems, AcceptedForms) {
  const std::string sha = "\"" + d_ + "\"";
  const std::string canonical =
      "{\"version\":1,\"bank\":0,\"chunks\":1,\"bytes\":5,\"sha256\":" + sha + "}";
  const std::string accepted[] = {
      canonical,
      "{\"sha256\":" + sha + ",\"bytes\":5,\"chunks\":1,\"bank\":0,\"version\":1}",
      " \t\r\n{ \"version\" : 1 ,\n\"bank\":0,\"chunks\":1,\"bytes\":5,\"sha256\":" + sha + "}\n ",
      "[1,0,1,5," + sha + "]",
      " [ 1 , 0 , 1 , 5 , " + sha + " ] ",
      "{\"\\u0076ersion\":1,\"bank\":0,\"chunks\":1,\"bytes\":5,\"sha256\":" + sha + "}",
      "{\"versi\\u006F\\u006e\":1,\"bank\":0,\"chunks\":1,\"bytes\":5,\"sha256\":" + sha + "}",
      canonical + std::string(2048 - canonical.size(), ' '),  // exactly 2048 bytes
  };
  for (const std::string& item : accepted) {
    EXPECT_EQ(read_with(item), Status::kPresent) << item;
  }
  EXPECT_EQ(decode_manifest(canonical), (Manifest{1, 0, 1, 5, d_}));
}

// A read fails unless the manifest is exactly one object or five-element array of version 1, bank
// 0 or 1, and 1 to 32 chunks. bytes must be at most 65,536, and chunks must equal
// chunk_count(bytes): 2048 bytes needs one chunk, not two. Numbers must be plain non-negative
// integers, the digest a lower-case string matching the chunks, only the four JSON whitespace
// characters may pad it, and the item may not exceed 2048 bytes.
TEST_F(ManifestItems, RefusedItemsMakeReadFail) {
  const std::string sha = "\"" + d_ + "\"";
  const auto obj = [&](const std::string& version, const std::string& bank,
                       const std::string& chunks, const std::string& bytes,
                       const std::string& digest_json) {
    return "{\"version\":" + version + ",\"bank\":" + bank + ",\"chunks\":" + chunks +
           ",\"bytes\":" + bytes + ",\"sha256\":" + digest_json + "}";
  };
  const std::string good = obj("1", "0", "1", "5", sha);
  std::string upper = d_;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* why;
    std::string item;
  };
  const Case cases[] = {
      {"extra key", good.substr(0, good.size() - 1) + ",\"extra\":0}"},
      {"repeated key", "{\"version\":1," + good.substr(1)},
      {"missing key", "{\"version\":1,\"bank\":0,\"chunks\":1,\"bytes\":5}"},
      {"empty object", "{}"},
      {"version 2", obj("2", "0", "1", "5", sha)},
      {"version 0", obj("0", "0", "1", "5", sha)},
      {"bank 2", obj("1", "2", "1", "5", sha)},
      {"chunks 0", obj("1", "0", "0", "5", sha)},
      {"chunks 33", obj("1", "0", "33", "5", sha)},
      {"bytes 65537", obj("1", "0", "32", "65537", sha)},
      {"chunks 2 with bytes 2048", obj("1", "0", "2", "2048", sha)},
      {"chunks 1 with bytes 2049", obj("1", "0", "1", "2049", sha)},
      {"version 256", obj("256", "0", "1", "5", sha)},
      {"version as fraction", obj("1.0", "0", "1", "5", sha)},
      {"version with exponent", obj("1e0", "0", "1", "5", sha)},
      {"negative bank", obj("1", "-1", "1", "5", sha)},
      {"minus zero bank", obj("1", "-0", "1", "5", sha)},
      {"leading zero", obj("1", "0", "01", "5", sha)},
      {"bytes beyond 64 bits", obj("1", "0", "1", "18446744073709551616", sha)},
      {"bank null", obj("1", "null", "1", "5", sha)},
      {"bank as string", obj("1", "\"0\"", "1", "5", sha)},
      {"bank true", obj("1", "true", "1", "5", sha)},
      {"digest as number", obj("1", "0", "1", "5", "5")},
      {"digest null", obj("1", "0", "1", "5", "null")},
      {"upper-case digest", obj("1", "0", "1", "5", "\"" + upper + "\"")},
      {"digest of other bytes", obj("1", "0", "1", "5", "\"" + digest("hellp") + "\"")},
      {"lone surrogate in digest", obj("1", "0", "1", "5", "\"\\ud800\"")},
      {"raw control character in digest", obj("1", "0", "1", "5", "\"a\tb\"")},
      {"invalid UTF-8 in digest", obj("1", "0", "1", "5", "\"\xff\"")},
      {"unterminated digest", "{\"version\":1,\"bank\":0,\"chunks\":1,\"bytes\":5,\"sha256\":\"ab"},
      {"trailing comma", good.substr(0, good.size() - 1) + ",}"},
      {"trailing garbage", good + "x"},
      {"two values", good + good},
      {"vertical tab around", "\v" + good},
      {"byte order mark", "\xEF\xBB\xBF" + good},
      {"no-break space around", good + "\xC2\xA0"},
      {"empty item", ""},
      {"null", "null"},
      {"array of four", "[1,0,1,5]"},
      {"array of six", "[1,0,1,5," + sha + ",0]"},
      {"array out of order", "[" + sha + ",1,0,1,5]"},
      {"array with trailing comma", "[1,0,1,5," + sha + ",]"},
      {"object padded to 2049 bytes", good + std::string(2049 - good.size(), ' ')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_with(c.item), Status::kFailed) << c.why;
  }
}

// 4097 bytes make chunks of 2048, 2048 and 1. Each case writes the value cleanly, then spoils one
// thing in memory before reading.
TEST(KeychainLayout, ChunkDefectsMakeReadFail) {
  // 4097 bytes: chunks of 2048, 2048 and 1.
  const std::string value = pattern(4097, 'c');
  struct Case {
    const char* why;
    std::function<void(MemoryStore&)> spoil;
  };
  const auto chunk = [](std::size_t i) { return chunk_account(0, i); };
  const Case cases[] = {
      {"last chunk one byte longer",
       [&](MemoryStore& m) { m.put(chunk(2), m.items().at(chunk(2)) + "x"); }},
      {"last chunk one byte shorter", [&](MemoryStore& m) { m.put(chunk(2), ""); }},
      {"full chunk one byte short",
       [&](MemoryStore& m) { m.put(chunk(0), m.items().at(chunk(0)).substr(1)); }},
      {"missing middle chunk", [&](MemoryStore& m) { (void)m.remove(chunk(1)); }},
      {"bytes that do not match the digest",
       [&](MemoryStore& m) {
         std::string bytes = m.items().at(chunk(1));
         // Swapping between 'a' and 'b' always changes the byte, whatever pattern put there.
         bytes[100] = bytes[100] == 'a' ? 'b' : 'a';
         m.put(chunk(1), bytes);
       }},
      {"chunks matching the digest but not UTF-8",
       [&](MemoryStore& m) {
         std::string bytes = m.items().at(chunk(1));
         bytes[5] = '\xff';
         m.put(chunk(1), bytes);
         // Byte 5 of chunk 1 is byte kChunkSize + 5 of the whole value. The manifest is rewritten
         // with a digest of the altered bytes, so only the UTF-8 check can reject this read.
         std::string all = value;
         all[kChunkSize + 5] = '\xff';
         m.put(kManifestAccount, encode_manifest(Manifest{1, 0, 3, all.size(), digest(all)}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    MemoryStore memory;
    ASSERT_EQ(write_secret(memory, value, kAlwaysOpen).status, WriteOutcome::Status::kSucceeded);
    c.spoil(memory);
    EXPECT_EQ(read_secret(memory).status, Status::kFailed);
  }
}

TEST(KeychainLayout, StoreFailureWhileReadingIsFailedNotAbsent) {
  const std::string value = pattern(4097, 'r');
  // With three chunks, operations 1 to 4 are the manifest read and the reads of chunks 0, 1 and 2.
  // A failure at any of them must be reported as failed, never as absent.
  for (std::size_t failing = 1; failing <= 4; ++failing) {  // manifest, then each chunk
    SCOPED_TRACE(failing);
    Keychain k;
    k.commit(value);
    k.store.reset_count();
    k.store.fail_operation(failing);
    EXPECT_EQ(read_secret(k.store).status, Status::kFailed);
  }
}

// After "short", the manifest names bank 0 with one chunk. Exactly two gets must follow, leaving
// the stray items in index 1 and in bank 1 unread.
TEST(KeychainLayout, ChunksBeyondTheCountAndOtherBankAreIgnored) {
  Keychain k;
  k.commit("short");
  k.memory->put(chunk_account(0, 1), "stray");
  k.memory->put(chunk_account(1, 0), "stray");
  k.ops.clear();
  EXPECT_EQ(read_secret(k.store).value, "short");
  const std::vector<std::pair<StoreOp, std::string>> expected = {
      {StoreOp::kGet, kManifestAccount}, {StoreOp::kGet, chunk_account(0, 0)}};
  EXPECT_EQ(k.ops, expected);
}

// Each way a bank write can stop, with the previous value in bank 0 and the
// write aimed at bank 1.
TEST(KeychainLayout, StoppedWriteKeepsThePreviousValue) {
  const std::string previous = pattern(5000, 'p');
  const std::string next = pattern(10000, 'n');  // 5 chunks
  using Fault = FaultStore::Fault;
  struct Case {
    const char* why;
    FaultStore::Plan plan;
    FaultStore::Corrupt corrupt;
    std::size_t chunks_left_in_bank1;
  };
  // Builds a plan that applies fault to one operation on one account and lets every other
  // operation through.
  const auto on = [](StoreOp want_op, std::string want_account, Fault fault) {
    return [=](std::size_t, StoreOp op, const std::string& account) {
      return op == want_op && account == want_account ? fault : Fault::kNone;
    };
  };
  // previous (5000 bytes, three chunks) sits in bank 0, and next (10,000 bytes, chunks 0 to 4)
  // targets bank 1. The count left in bank 1 shows where the write stopped. A bad read-back of
  // chunk 3 leaves chunks 0 to 3, and a failed or skipped set of chunk 3 leaves 0 to 2. A failure
  // deleting index 7 or writing the manifest comes after all five chunks.
  const Case cases[] = {
      {"read-back of chunk 3 differs", nullptr,
       [](const std::string& account, std::string& bytes) {
         if (account == chunk_account(1, 3))
           bytes[0] ^= 1;
       },
       4},
      {"read-back of chunk 3 one byte longer", nullptr,
       [](const std::string& account, std::string& bytes) {
         if (account == chunk_account(1, 3))
           bytes += 'x';
       },
       4},
      {"read-back of chunk 3 missing", on(StoreOp::kSet, chunk_account(1, 3), Fault::kSkip),
       nullptr, 3},
      {"read-back of chunk 3 fails", on(StoreOp::kGet, chunk_account(1, 3), Fault::kFailBefore),
       nullptr, 4},
      {"write of chunk 3 fails", on(StoreOp::kSet, chunk_account(1, 3), Fault::kFailBefore),
       nullptr, 3},
      {"deleting an unused index fails",
       on(StoreOp::kRemove, chunk_account(1, 7), Fault::kFailBefore), nullptr, 5},
      {"manifest write fails", on(StoreOp::kSet, kManifestAccount, Fault::kFailBefore), nullptr, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Keychain k;
    k.commit(previous);
    const std::string manifest_before = k.memory->items().at(kManifestAccount);
    k.store.set_plan(c.plan);
    k.store.set_corrupt(c.corrupt);
    EXPECT_EQ(write_secret(k.store, next, kAlwaysOpen).status, WriteOutcome::Status::kFailed);
    k.store.set_plan(nullptr);
    k.store.set_corrupt(nullptr);
    const auto items = k.memory->items();
    // The manifest is untouched in every case, so read still finds previous in bank 0.
    EXPECT_EQ(items.at(kManifestAccount), manifest_before);
    std::size_t left = 0;
    for (std::size_t i = 0; i < kMaxChunks; ++i)
      left += items.count(chunk_account(1, i));
    EXPECT_EQ(left, c.chunks_left_in_bank1);
    const ReadOutcome read = read_secret(k.store);
    ASSERT_EQ(read.status, Status::kPresent);
    EXPECT_EQ(read.value, previous);
  }
}

TEST(KeychainLayout, ManifestReadBackMismatchFailsAfterTheCommit) {
  Keychain k;
  k.commit("old");
  // The read-back of the manifest comes out one space longer, so write_secret reports failure
  // after the manifest was already stored.
  k.store.set_corrupt([](const std::string& account, std::string& bytes) {
    if (account == kManifestAccount)
      bytes += ' ';
  });
  k.store.set_plan([&](std::size_t, StoreOp op, const std::string& account) {
    // Spoil only the read-back, after the manifest was written.
    if (op == StoreOp::kSet && account == kManifestAccount)
      k.store.set_plan(nullptr);
    return FaultStore::Fault::kNone;
  });
  EXPECT_EQ(write_secret(k.store, "new", kAlwaysOpen).status, WriteOutcome::Status::kFailed);
  k.store.set_corrupt(nullptr);
  // The stored manifest names the new bank, so the value changed although the write reported
  // failure.
  EXPECT_EQ(read_secret(k.store).value, "new") << "the manifest write is the commit";
}

// When the committed state cannot be read, write_secret stops before any set or remove, so nothing
// that might be recovered is overwritten.
TEST(KeychainLayout, UnreadableCommittedStateIsNeverOverwritten) {
  Keychain k;
  k.commit("old");
  k.memory->put(kManifestAccount, "{");
  const auto before = k.memory->items();
  k.ops.clear();
  EXPECT_EQ(write_secret(k.store, "new", kAlwaysOpen).status, WriteOutcome::Status::kFailed);
  EXPECT_EQ(k.count(StoreOp::kSet) + k.count(StoreOp::kRemove), 0u);
  EXPECT_EQ(k.memory->items(), before);
}

// 5000 bytes make three chunks (2048, 2048, 904), giving four checkpoints. Refusing at checkpoint
// k leaves k - 1 sets done, passes the refusal text through unchanged, never calls the checkpoint
// again, and never writes a manifest.
TEST(KeychainLayout, CheckpointRefusalStopsTheWriteWithItsCode) {
  // 3 chunks: checkpoints before chunks 0, 1, 2 and before the manifest.
  const std::string value = pattern(5000, 'k');
  for (int refuse_at = 1; refuse_at <= 4; ++refuse_at) {
    SCOPED_TRACE(refuse_at);
    Keychain k;
    int calls = 0;
    const WriteOutcome out = write_secret(k.store, value, [&]() -> support::Result<void> {
      if (++calls == refuse_at)
        return support::err("refused_here");
      return support::ok();
    });
    EXPECT_EQ(out.status, WriteOutcome::Status::kRefused);
    EXPECT_EQ(out.refusal, "refused_here");
    EXPECT_EQ(calls, refuse_at) << "the write went on after a refusal";
    EXPECT_EQ(k.count(StoreOp::kSet), static_cast<std::size_t>(refuse_at - 1));
    EXPECT_EQ(k.memory->items().count(kManifestAccount), 0u);
  }
}

TEST(KeychainLayout, WipeAttemptsAll65DeletionsInOrder) {
  Keychain k;
  // A full 32-chunk value in bank 0 and then "second" in bank 1 fill both banks before the wipe.
  k.commit(pattern(65536, 'w'));
  k.commit("second");
  k.ops.clear();
  // The wipe removes the manifest first, then bank 0 indices 0 to 31, then bank 1 indices 0 to 31:
  // 1 + 32 + 32 = 65 deletions.
  EXPECT_TRUE(wipe_secret(k.store));
  ASSERT_EQ(k.ops.size(), 65u);
  EXPECT_EQ(k.ops[0].second, kManifestAccount);
  EXPECT_EQ(k.ops[1].second, chunk_account(0, 0));
  EXPECT_EQ(k.ops[32].second, chunk_account(0, 31));
  EXPECT_EQ(k.ops[33].second, chunk_account(1, 0));
  EXPECT_EQ(k.ops[64].second, chunk_account(1, 31));
  EXPECT_TRUE(k.memory->items().empty());
  EXPECT_TRUE(wipe_secret(k.store)) << "absent items count as removed";

  k.commit("again");
  k.ops.clear();
  // After the wipe, "again" goes to bank 0 as one chunk. Failing operation 2 fails its deletion,
  // yet all 65 are still attempted, the wipe reports false, and that one item remains.
  k.store.set_plan([](std::size_t n, StoreOp, const std::string&) {
    return n == 2 ? FaultStore::Fault::kFailBefore : FaultStore::Fault::kNone;
  });
  k.store.reset_count();
  EXPECT_FALSE(wipe_secret(k.store));
  EXPECT_EQ(k.ops.size(), 65u) << "a failed deletion stopped the wipe";
  EXPECT_EQ(k.memory->items().size(), 1u);  // only the chunk whose deletion failed
}

// Beyond the documented cases: a write interrupted at any single store
// operation leaves `read` answering the old value or the new one, never a
// failure and never a mix. Each operation is tried with the fault before the
// store acts and after it (the store acted but reported failure).
TEST(KeychainLayout, WriteInterruptedAtAnyOperationLeavesOldOrNewValue) {
  // The sizes sit on chunk boundaries: one full chunk, one byte more, 31 full chunks, one byte
  // more, and the 65,536-byte cap.
  const std::size_t sizes[] = {0, 2048, 2049, 63488, 63489, 65536};
  std::size_t fault_points = 0;
  for (std::size_t size : sizes) {
    const std::string next = pattern(size, 'N');
    // An older value leaves stale chunks in the target bank (0), the previous
    // one is committed in bank 1.
    const std::string older = pattern(65536, 'O');
    const std::string previous = pattern(4097, 'P');
    Keychain probe;
    probe.commit(older);
    probe.commit(previous);
    // The count is reset so operations() counts only the write of next, giving the number of fault
    // points to try.
    probe.store.reset_count();
    probe.commit(next);
    const std::size_t operations = probe.store.operations();

    for (auto fault : {FaultStore::Fault::kFailBefore, FaultStore::Fault::kFailAfter}) {
      for (std::size_t n = 1; n <= operations; ++n) {
        SCOPED_TRACE(::testing::Message() << "size " << size << ", operation " << n << ", fault "
                                          << static_cast<int>(fault));
        Keychain k;
        k.commit(older);
        k.commit(previous);
        k.store.reset_count();
        // Exactly operation n gets the fault, and every earlier and later operation runs normally.
        k.store.set_plan([&](std::size_t i, StoreOp, const std::string&) {
          return i == n ? fault : FaultStore::Fault::kNone;
        });
        const WriteOutcome out = write_secret(k.store, next, kAlwaysOpen);
        k.store.set_plan(nullptr);
        const ReadOutcome read = read_secret(k.store);
        ASSERT_EQ(read.status, Status::kPresent);
        EXPECT_TRUE(read.value == previous || read.value == next) << "a mix of values";
        // A write that reported success must have committed, so only next is acceptable then.
        if (out.status == WriteOutcome::Status::kSucceeded) {
          EXPECT_EQ(read.value, next);
        }
        ++fault_points;
      }
    }
  }
  // The number of fault points tried is printed and recorded as a test property, so a drop in
  // coverage is visible.
  std::cout << "fault points covered: " << fault_points << "\n";
  RecordProperty("fault_points", static_cast<int>(fault_points));
}

}  // namespace
}  // namespace vendelorbix::desktop_secrets
