/*
 * Stores one value of up to 65,536 bytes in the keychain as 2048-byte chunks in one of two banks,
 * with a JSON manifest that names the bank, the chunk count, the byte length and the SHA-256 of
 * the whole. write_secret first reads the committed value, writes the other bank chunk by chunk
 * with read-back checks, and clears that bank's spare indexes. Only then does it replace the
 * manifest, so a stop before that point leaves the previous value readable. read_secret passes the
 * manifest through a strict hand-written JSON reader and range checks, then checks each chunk's
 * length, the joined digest and UTF-8 validity. wipe_secret removes the manifest and both banks.
 */
#include "desktop_secrets/keychain_layout.h"

#include <array>
#include <limits>

#include "support/hex_digit.h"
#include "support/json/json_writer.h"
#include "support/sha256.h"
#include "support/utf8.h"

namespace vendelorbix::desktop_secrets {

// Example: bank 1 and index 7 give "session.v1.bank1.07". Each digit is formed by adding to '0',
// so only bank 0..9 and index 0..99 come out as digits; the layout uses bank 0..1 and index 0..31.
std::string chunk_account(unsigned bank, std::size_t index) {
  std::string out = "session.v1.bank";
  out += static_cast<char>('0' + bank);
  out += '.';
  out += static_cast<char>('0' + index / 10);
  out += static_cast<char>('0' + index % 10);
  return out;
}

// Examples: 0 bytes gives 1 (an empty value still has one empty chunk), 2048 gives 1, 2049 gives 2
// and 65,536 gives 32.
std::size_t chunk_count(std::size_t bytes) {
  return bytes == 0 ? 1 : (bytes + kChunkSize - 1) / kChunkSize;
}

std::string digest(std::string_view bytes) {
  return support::sha256_hex(bytes);
}

// The keys are written in kKeys order, and the writer only emits the object form, never the array
// form the reader also takes.
std::string encode_manifest(const Manifest& manifest) {
  support::json::Writer w;
  w.begin_object();
  w.key("version").number(static_cast<std::uint64_t>(manifest.version));
  w.key("bank").number(static_cast<std::uint64_t>(manifest.bank));
  w.key("chunks").number(manifest.chunks);
  w.key("bytes").number(manifest.bytes);
  w.key("sha256").string(manifest.sha256);
  w.end_object();
  return w.take();
}

namespace {

// A reader for exactly the manifest's shape. It accepts only what a complete
// JSON parser would accept for it, so an item that a later version of the
// writer could not have produced is refused instead of half understood.
class ManifestReader {
 public:
  explicit ManifestReader(std::string_view in) : in_(in) {}

  // The top level must be an object or an array. Anything after it other than whitespace, such as
  // a second object, refuses the whole item.
  std::optional<Manifest> read() {
    skip_space();
    Manifest m;
    bool ok = false;
    if (eat('{')) {
      ok = object(m);
    } else if (eat('[')) {
      ok = array(m);
    }
    if (!ok)
      return std::nullopt;
    skip_space();
    if (pos_ != in_.size())
      return std::nullopt;
    return m;
  }

 private:
  static constexpr std::array<std::string_view, 5> kKeys = {"version", "bank", "chunks", "bytes",
                                                            "sha256"};

  // seen holds one bit per kKeys index, and all five must be set after the closing brace, so 31
  // (binary 11111) is the only mask accepted. A trailing comma fails because string() then meets
  // '}' instead of '"'.
  bool object(Manifest& m) {
    unsigned seen = 0;
    skip_space();
    if (eat('}'))
      return false;  // every key is required
    while (true) {
      skip_space();
      std::optional<std::string> key = string();
      if (!key)
        return false;
      std::size_t field = kKeys.size();
      for (std::size_t i = 0; i < kKeys.size(); ++i) {
        if (*key == kKeys[i])
          field = i;
      }
      if (field == kKeys.size())
        return false;  // an unknown key
      const unsigned bit = 1u << field;
      if ((seen & bit) != 0)
        return false;  // a repeated key
      seen |= bit;
      skip_space();
      if (!eat(':'))
        return false;
      skip_space();
      if (!value(field, m))
        return false;
      skip_space();
      if (eat('}'))
        break;
      if (!eat(','))
        return false;
    }
    return seen == (1u << kKeys.size()) - 1;
  }

  // Exactly five values in kKeys order, then ']'. A shorter array fails at the missing comma or
  // value, and a longer one fails at the missing ']'.
  bool array(Manifest& m) {
    for (std::size_t field = 0; field < kKeys.size(); ++field) {
      skip_space();
      if (field > 0) {
        if (!eat(','))
          return false;
        skip_space();
      }
      if (!value(field, m))
        return false;
    }
    skip_space();
    return eat(']');
  }

  // field indexes kKeys, and 4 (sha256) is the only string. Fields 0 and 1 must fit a byte, so
  // "bank": 256 is refused here, while "bank": 2 passes here and is refused by read_secret.
  bool value(std::size_t field, Manifest& m) {
    if (field == 4) {
      std::optional<std::string> text = string();
      if (!text)
        return false;
      m.sha256 = std::move(*text);
      return true;
    }
    std::optional<std::uint64_t> number = unsigned_integer();
    if (!number)
      return false;
    switch (field) {
      case 0:
      case 1:
        if (*number > std::numeric_limits<std::uint8_t>::max())
          return false;
        (field == 0 ? m.version : m.bank) = static_cast<std::uint8_t>(*number);
        return true;
      case 2:
        m.chunks = *number;
        return true;
      default:
        m.bytes = *number;
        return true;
    }
  }

  // A JSON number that is a non-negative integer: no sign, no fraction, no
  // exponent (those are floating point in JSON readers), no leading zero.
  std::optional<std::uint64_t> unsigned_integer() {
    if (pos_ >= in_.size() || !is_digit(in_[pos_]))
      return std::nullopt;
    std::uint64_t out = 0;
    const std::size_t start = pos_;
    while (pos_ < in_.size() && is_digit(in_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(in_[pos_] - '0');
      // The test runs before the multiply. With out at 1844674407370955161, digit 5 gives
      // (max-5)/10 = 1844674407370955161, which is not greater, so 18446744073709551615 is
      // accepted. Digit 6 gives 1844674407370955160, so 18446744073709551616 is refused.
      if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
        return std::nullopt;
      out = out * 10 + digit;
      ++pos_;
    }
    // This runs after the digits are consumed, so "0" passes while "07" and "00" fail.
    if (in_[start] == '0' && pos_ - start > 1)
      return std::nullopt;
    // A leading '-' already failed the first-digit test. A fraction or exponent is refused rather
    // than read as its integer part.
    if (pos_ < in_.size() && (in_[pos_] == '.' || in_[pos_] == 'e' || in_[pos_] == 'E')) {
      return std::nullopt;
    }
    return out;
  }

  // A JSON string, escapes decoded; it must be valid UTF-8 and may not hold a
  // lone surrogate escape.
  std::optional<std::string> string() {
    // Raw bytes of 0x80 and above are copied as they are, which is why the whole result is checked
    // as UTF-8 at the end; escaped code points are encoded by append_utf8.
    if (!eat('"'))
      return std::nullopt;
    std::string out;
    while (true) {
      if (pos_ >= in_.size())
        return std::nullopt;
      const auto c = static_cast<unsigned char>(in_[pos_++]);
      if (c == '"')
        break;
      if (c < 0x20)
        return std::nullopt;
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (pos_ >= in_.size())
        return std::nullopt;
      const char e = in_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::optional<std::uint32_t> cp = hex4();
          if (!cp)
            return std::nullopt;
          if (*cp >= 0xDC00 && *cp <= 0xDFFF)
            return std::nullopt;
          if (*cp >= 0xD800 && *cp <= 0xDBFF) {
            if (!eat('\\') || !eat('u'))
              return std::nullopt;
            std::optional<std::uint32_t> low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF)
              return std::nullopt;
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, *cp);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    if (!support::is_valid_utf8(out))
      return std::nullopt;
    return out;
  }

  // Needs four characters left. pos_ never passes in_.size(), so the subtraction cannot wrap.
  std::optional<std::uint32_t> hex4() {
    if (in_.size() - pos_ < 4)
      return std::nullopt;
    std::uint32_t out = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = support::hex_digit(in_[pos_++]);
      if (digit < 0)
        return std::nullopt;
      out = out * 16 + static_cast<std::uint32_t>(digit);
    }
    return out;
  }

  // Example: 0xE9 becomes 0xC3 0xA9, that is 0xC0 | 3 and then 0x80 | 0x29.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    const auto put = [&](std::uint32_t byte) { out.push_back(static_cast<char>(byte)); };
    if (cp < 0x80) {
      put(cp);
    } else if (cp < 0x800) {
      put(0xC0 | (cp >> 6));
      put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      put(0xE0 | (cp >> 12));
      put(0x80 | ((cp >> 6) & 0x3F));
      put(0x80 | (cp & 0x3F));
    } else {
      put(0xF0 | (cp >> 18));
      put(0x80 | ((cp >> 12) & 0x3F));
      put(0x80 | ((cp >> 6) & 0x3F));
      put(0x80 | (cp & 0x3F));
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Only the four JSON whitespace characters are skipped.
  void skip_space() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool eat(char c) {
    if (pos_ < in_.size() && in_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

// A failed outcome carries no manifest and no value.
ReadOutcome failed_read() {
  return ReadOutcome{ReadOutcome::Status::kFailed, {}, {}};
}

WriteOutcome failed_write() {
  return WriteOutcome{WriteOutcome::Status::kFailed, {}};
}

}  // namespace

// The size cap comes first, so an oversized item is never scanned.
std::optional<Manifest> decode_manifest(std::string_view item) {
  if (item.size() > kMaxManifestBytes)
    return std::nullopt;
  return ManifestReader(item).read();
}

// Checks run in this order: keychain status, manifest syntax, manifest ranges, each chunk's
// presence and length, the digest of the joined bytes, then UTF-8. Only a missing manifest means
// absent; a missing chunk under a present manifest is a failure.
ReadOutcome read_secret(SecretStore& store) {
  StoredItem item = store.get(kManifestAccount);
  if (item.status == StoredItem::Status::kMissing) {
    return ReadOutcome{ReadOutcome::Status::kAbsent, {}, {}};
  }
  if (item.status != StoredItem::Status::kFound)
    return failed_read();
  std::optional<Manifest> m = decode_manifest(item.bytes);
  if (!m)
    return failed_read();
  // Example: a manifest with bytes 5000 must say chunks 3; one claiming 2 or 4 is refused before
  // any chunk is fetched.
  if (m->version != 1 || m->bank > 1 || m->bytes > kMaxValueBytes || m->chunks < 1 ||
      m->chunks > kMaxChunks || m->chunks != chunk_count(m->bytes)) {
    return failed_read();
  }

  std::string value;
  value.reserve(m->bytes);
  for (std::size_t i = 0; i < m->chunks; ++i) {
    StoredItem chunk = store.get(chunk_account(m->bank, i));
    if (chunk.status != StoredItem::Status::kFound)
      return failed_read();
    // With 5000 bytes in 3 chunks, chunks 0 and 1 must hold 2048 bytes each and chunk 2 must hold
    // 5000 - 4096 = 904. A zero-byte value has one chunk, which must be empty.
    const std::size_t expected = i + 1 < m->chunks ? kChunkSize : m->bytes - kChunkSize * i;
    if (chunk.bytes.size() != expected)
      return failed_read();
    value += chunk.bytes;
  }
  // The manifest's text is compared exactly, so a hash written in upper case never matches the
  // lower-case digest.
  if (digest(value) != m->sha256)
    return failed_read();
  if (!support::is_valid_utf8(value))
    return failed_read();
  return ReadOutcome{ReadOutcome::Status::kPresent, std::move(*m), std::move(value)};
}

// A failed read stops the write before anything is touched, because the committed bank is then
// unknown and could be the one overwritten.
WriteOutcome write_secret(SecretStore& store, std::string_view value, const WriteCheck& check) {
  const ReadOutcome previous = read_secret(store);
  if (previous.status == ReadOutcome::Status::kFailed)
    return failed_write();
  // Banks alternate: a manifest naming bank 0 sends this write to bank 1, and the other way round.
  // With nothing stored, the write starts at bank 0.
  const unsigned bank = previous.status == ReadOutcome::Status::kAbsent
                            ? 0u
                            : 1u - static_cast<unsigned>(previous.manifest.bank);
  const std::size_t chunks = chunk_count(value.size());

  // The check runs again at each step, so a refusal between chunks stops the write with the
  // check's code and leaves the committed manifest untouched.
  const auto checkpoint = [&]() -> std::optional<WriteOutcome> {
    support::Result<void> verdict = check();
    if (verdict.ok())
      return std::nullopt;
    return WriteOutcome{WriteOutcome::Status::kRefused, verdict.error_text()};
  };

  // Each chunk is read back right after its write and compared byte for byte.
  for (std::size_t j = 0; j < chunks; ++j) {
    if (auto refused = checkpoint())
      return *refused;
    const std::string account = chunk_account(bank, j);
    const std::string_view chunk = value.substr(j * kChunkSize, kChunkSize);
    if (!store.set(account, chunk))
      return failed_write();
    StoredItem back = store.get(account);
    if (back.status != StoredItem::Status::kFound || back.bytes != chunk)
      return failed_write();
  }
  // Deleting every index past the new count leaves this bank holding only this value's chunks.
  for (std::size_t k = chunks; k < kMaxChunks; ++k) {
    if (!store.remove(chunk_account(bank, k)))
      return failed_write();
  }

  const std::string manifest = encode_manifest(
      Manifest{1, static_cast<std::uint8_t>(bank), chunks, value.size(), digest(value)});
  // The last checkpoint comes after all chunks are in place and before the manifest write, which
  // is the single step that moves readers to the new bank.
  if (auto refused = checkpoint())
    return *refused;
  if (!store.set(kManifestAccount, manifest))
    return failed_write();
  StoredItem back = store.get(kManifestAccount);
  if (back.status != StoredItem::Status::kFound || back.bytes != manifest)
    return failed_write();
  return WriteOutcome{WriteOutcome::Status::kSucceeded, {}};
}

// Operand order matters here: remove is evaluated before all, so an earlier failure never
// short-circuits a later deletion.
bool wipe_secret(SecretStore& store) {
  bool all = store.remove(kManifestAccount);
  for (unsigned bank = 0; bank < 2; ++bank) {
    for (std::size_t i = 0; i < kMaxChunks; ++i) {
      // Every deletion is attempted, whatever became of the earlier ones.
      all = store.remove(chunk_account(bank, i)) && all;
    }
  }
  return all;
}

}  // namespace vendelorbix::desktop_secrets
