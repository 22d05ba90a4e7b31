/*
 * Decodes one whole brotli stream held in memory. The decoder gets at most kBrotliStep input bytes
 * at a time, and its output is drained through a fixed buffer of the same size. DecoderDeleter
 * frees the decoder instance on every return path.
 */
#include "framework/brotli_stream.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace vendelorbix::framework {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

std::optional<std::string> unpack_brotli(std::string_view stored) {
  const std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder)
    return std::nullopt;

  std::string out;
  out.reserve(stored.size());
  std::array<std::uint8_t, kBrotliStep> step{};
  const auto* input = reinterpret_cast<const std::uint8_t*>(stored.data());
  std::size_t fed = 0;  // bytes of `stored` handed to the decoder so far
  const std::uint8_t* next_in = input;
  std::size_t available_in = 0;

  // Input is refilled only once the decoder has used up the previous slice, so `fed` counts bytes
  // handed over, not bytes consumed.
  for (;;) {
    if (available_in == 0 && fed < stored.size()) {
      next_in = input + fed;
      available_in = std::min(kBrotliStep, stored.size() - fed);
      fed += available_in;
    }
    std::uint8_t* next_out = step.data();
    std::size_t available_out = step.size();
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(step.data()), step.size() - available_out);

    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean it is not the stream that
        // was stored.
        if (available_in != 0 || fed != stored.size())
          return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // Every input byte has been handed over, yet the decoder still wants more, so the stream
        // is cut short.
        if (fed == stored.size())
          return std::nullopt;  // ended early
        break;
      // The output buffer filled up, so loop again to drain it without feeding new input.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace vendelorbix::framework
