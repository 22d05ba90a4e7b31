#include "framework/http/http_chunk_answer.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vendelorbix::framework {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every pair of base64 characters for a 12-bit value, so three bytes take
// two lookups.
const std::array<char, 8192>& base64_pairs() {
  static const std::array<char, 8192> table = [] {
    std::array<char, 8192> out{};
    for (std::size_t i = 0; i < 4096; ++i) {
      out[2 * i] = kAlphabet[i >> 6];
      out[2 * i + 1] = kAlphabet[i & 63];
    }
    return out;
  }();
  return table;
}

// Whole groups of three bytes: `size` is a multiple of 3.
char* encode_groups_scalar(const unsigned char* src, std::size_t size, char* dst) {
  const auto& pairs = base64_pairs();
  for (std::size_t i = 0; i < size; i += 3) {
    const std::uint32_t v = (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8) |
                            std::uint32_t{src[i + 2]};
    std::memcpy(dst, &pairs[2 * (v >> 12)], 2);
    std::memcpy(dst + 2, &pairs[2 * (v & 0xFFF)], 2);
    dst += 4;
  }
  return dst;
}

#if defined(__x86_64__)
// Twelve bytes to sixteen characters per step: the bytes are spread so that
// each 32-bit lane holds one group of three, the four 6-bit values are moved
// into their own bytes with two multiplies, and one table lookup per byte
// turns each value into its character. Reads 16 bytes per step, so the last
// four bytes of the input are left to the caller. Returns the bytes used.
__attribute__((target("ssse3"))) std::size_t encode_groups_ssse3(const unsigned char* src,
                                                                 std::size_t size, char*& dst) {
  const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m128i high_mask = _mm_set1_epi32(0x0fc0fc00);
  const __m128i high_mul = _mm_set1_epi32(0x04000040);
  const __m128i low_mask = _mm_set1_epi32(0x003f03f0);
  const __m128i low_mul = _mm_set1_epi32(0x01000010);
  // Offsets from a 6-bit value to its character, by range: A-Z, a-z, 0-9, '+', '/'.
  const __m128i offsets =
      _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                    '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t i = 0;
  for (; i + 16 <= size; i += 12) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    in = _mm_shuffle_epi8(in, spread);
    const __m128i high = _mm_mulhi_epu16(_mm_and_si128(in, high_mask), high_mul);
    const __m128i low = _mm_mullo_epi16(_mm_and_si128(in, low_mask), low_mul);
    const __m128i values = _mm_or_si128(high, low);
    // 0-25 -> 13, 26-51 -> 0, 52-61 -> 1-10, 62 -> 11, 63 -> 12.
    __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
    const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), values);
    range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
    const __m128i chars = _mm_add_epi8(_mm_shuffle_epi8(offsets, range), values);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), chars);
    dst += 16;
  }
  return i;
}

bool has_ssse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}
#endif

// Encodes `size` bytes into `dst` (base64_size(size) characters, padding
// included); returns the end.
char* encode(const unsigned char* src, std::size_t size, char* dst) {
  std::size_t done = 0;
#if defined(__x86_64__)
  if (has_ssse3())
    done = encode_groups_ssse3(src, size, dst);
#endif
  const std::size_t whole = (size - done) / 3 * 3;
  dst = encode_groups_scalar(src + done, whole, dst);
  done += whole;
  const std::size_t rest = size - done;
  if (rest > 0) {
    const std::uint32_t v = (std::uint32_t{src[done]} << 16) |
                            (rest == 2 ? std::uint32_t{src[done + 1]} << 8 : std::uint32_t{0});
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    dst[3] = '=';
    dst += 4;
  }
  return dst;
}

}  // namespace

void append_base64(std::string& out, std::string_view bytes) {
  // Resizing the string first would clear all of it only to overwrite it,
  // a pass over megabytes for nothing; instead each block is encoded on the
  // stack and appended to the reserved space.
  constexpr std::size_t kBlockIn = 3 * 4096;
  std::array<char, base64_size(kBlockIn)> block;
  out.reserve(out.size() + base64_size(bytes.size()));
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    const std::size_t n = left < kBlockIn ? left : kBlockIn;
    const char* end = encode(src, n, block.data());
    out.append(block.data(), static_cast<std::size_t>(end - block.data()));
    src += n;
    left -= n;
  }
}

std::string http_chunk_answer(std::string_view bytes, bool done) {
  // Base64 needs no escaping, so the answer is put together directly.
  constexpr std::string_view kHead = "{\"chunk\":\"";
  constexpr std::string_view kDone = "\",\"done\":true}";
  constexpr std::string_view kMore = "\",\"done\":false}";
  std::string out;
  out.reserve(kHead.size() + base64_size(bytes.size()) + kMore.size());
  out += kHead;
  append_base64(out, bytes);
  out += done ? kDone : kMore;
  return out;
}

}  // namespace vendelorbix::framework
