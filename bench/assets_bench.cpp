// Embedded assets: serving the largest asset, and the 4 KiB-step unpacking
// against a one-shot decode of the same stream (the baseline, same run). The
// unpacking pair runs on the table's largest asset and on a generated script
// of the size a real front-end bundle reaches, where the steps matter most.

#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "framework/asset_protocol.h"
#include "framework/brotli_stream.h"
#include "shell/app_assets.h"

namespace {

using vendelorbix::shell::app_assets;
using vendelorbix::shell::EmbeddedAsset;

const EmbeddedAsset& largest_asset() {
  const auto& assets = app_assets().table().assets;
  return *std::max_element(assets.begin(), assets.end(), [](const auto& a, const auto& b) {
    return a.unpacked_size < b.unpacked_size;
  });
}

// About 1.8 MiB of script-like text that packs roughly 4:1, like a bundle.
const EmbeddedAsset& bundle_sized_asset() {
  static const std::string script = [] {
    std::mt19937 random(1);
    std::string text;
    while (text.size() < 1'800'000) {
      text += "export const v" + std::to_string(random() % 5000) + " = call" +
              std::to_string(random() % 300) + "(\"" + std::to_string(random()) + "\", " +
              std::to_string(random() % 100) + ");\n";
    }
    return text;
  }();
  static const std::string stream = [] {
    std::size_t size = BrotliEncoderMaxCompressedSize(script.size());
    std::string out(size, '\0');
    BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, script.size(),
                          reinterpret_cast<const std::uint8_t*>(script.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
  }();
  static const EmbeddedAsset asset{"generated script", stream, script.size()};
  return asset;
}

const EmbeddedAsset& subject(const benchmark::State& state) {
  return state.range(0) == 0 ? largest_asset() : bundle_sized_asset();
}

void set_bytes(benchmark::State& state, const EmbeddedAsset& asset) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(asset.unpacked_size));
  state.SetLabel(std::string(asset.path));
}

// Baseline: the whole stream at once into a buffer of the known size.
void BM_UnpackOneShot(benchmark::State& state) {
  const EmbeddedAsset& asset = subject(state);
  for (auto _ : state) {
    std::string out(asset.unpacked_size, '\0');
    std::size_t size = out.size();
    const BrotliDecoderResult result = BrotliDecoderDecompress(
        asset.stored.size(), reinterpret_cast<const std::uint8_t*>(asset.stored.data()), &size,
        reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS)
      state.SkipWithError("stream does not unpack");
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, asset);
}
BENCHMARK(BM_UnpackOneShot)->Arg(0)->Arg(1);

void BM_UnpackInSteps(benchmark::State& state) {
  const EmbeddedAsset& asset = subject(state);
  for (auto _ : state) {
    std::optional<std::string> out = vendelorbix::framework::unpack_brotli(asset.stored);
    if (!out)
      state.SkipWithError("stream does not unpack");
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state, asset);
}
BENCHMARK(BM_UnpackInSteps)->Arg(0)->Arg(1);

// The whole request path: lookup, unpacking and the response.
void BM_ServeLargestAsset(benchmark::State& state) {
  const EmbeddedAsset& asset = largest_asset();
  const vendelorbix::framework::Csp policy = {{"default-src", "'self'"}, {"script-src", "'self'"}};
  for (auto _ : state) {
    auto response = vendelorbix::framework::serve_asset(app_assets(), policy, asset.path);
    if (!response)
      state.SkipWithError("asset not served");
    benchmark::DoNotOptimize(response);
  }
  set_bytes(state, asset);
}
BENCHMARK(BM_ServeLargestAsset);

}  // namespace

BENCHMARK_MAIN();
