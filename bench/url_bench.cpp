// Parse + serialise throughput of the URL parser beside GLib's g_uri_parse + g_uri_to_string,
// over the inputs of urltestdata.json. The data folder is VX_SHARED_DIR, or the environment
// variable of the same name when set.

#include <benchmark/benchmark.h>
#include <glib.h>
#include <simdjson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/url/url.h"

namespace {

namespace url = vendelorbix::support::url;

struct Inputs {
  std::vector<std::string> all;   // every input, parsed without a base
  std::vector<std::string> both;  // the ones both parsers accept as absolute URLs
};

// GLib refuses to serialise a URI without a host whose path starts with "//" (g_uri_to_string
// logs a critical warning and returns NULL); such inputs count as not accepted.
bool glib_accepts(const std::string& s) {
  GUri* uri = g_uri_parse(s.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) {
    return false;
  }
  char* text = g_uri_to_string(uri);
  g_uri_unref(uri);
  g_free(text);
  return text != nullptr;
}

// Keeps those warnings off the terminal; printing them would also distort the timing.
void silence_glib_criticals() {
  g_log_set_handler(
      "GLib", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_RECURSION),
      [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
}

const Inputs& inputs() {
  static const Inputs loaded = [] {
    const char* env = std::getenv("VX_SHARED_DIR");
    const std::string dir = env != nullptr ? env : VX_SHARED_DIR;
    silence_glib_criticals();
    simdjson::dom::parser json;
    Inputs result;
    simdjson::dom::array cases;
    if (json.load(dir + "/testdata/url/urltestdata.json").get_array().get(cases) !=
        simdjson::SUCCESS) {
      std::fprintf(stderr, "cannot read %s/testdata/url/urltestdata.json\n", dir.c_str());
      std::exit(1);
    }
    for (simdjson::dom::element item : cases) {
      std::string_view input;
      if (item.is_string() || item["input"].get(input) != simdjson::SUCCESS) {
        continue;
      }
      result.all.emplace_back(input);
      // GLib reads C strings, so inputs holding NUL are left out of the shared set.
      if (input.find('\0') == std::string_view::npos && url::parse(input) &&
          glib_accepts(result.all.back())) {
        result.both.emplace_back(input);
      }
    }
    return result;
  }();
  return loaded;
}

void count(benchmark::State& state, const std::vector<std::string>& set) {
  std::size_t bytes = 0;
  for (const std::string& s : set) {
    bytes += s.size();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(set.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["inputs"] = static_cast<double>(set.size());
}

void run_ours(benchmark::State& state, const std::vector<std::string>& set) {
  for (auto _ : state) {
    for (const std::string& s : set) {
      if (const auto parsed = url::parse(s)) {
        std::string href = parsed->href();
        benchmark::DoNotOptimize(href);
      }
    }
  }
  count(state, set);
}

void run_glib(benchmark::State& state, const std::vector<std::string>& set) {
  for (auto _ : state) {
    for (const std::string& s : set) {
      if (GUri* uri = g_uri_parse(s.c_str(), G_URI_FLAGS_NONE, nullptr)) {
        char* text = g_uri_to_string(uri);
        benchmark::DoNotOptimize(text);
        g_free(text);
        g_uri_unref(uri);
      }
    }
  }
  count(state, set);
}

void BM_UrlParseSerialize_Both(benchmark::State& state) {
  run_ours(state, inputs().both);
}
void BM_GUriParseToString_Both(benchmark::State& state) {
  run_glib(state, inputs().both);
}
void BM_UrlParseSerialize_All(benchmark::State& state) {
  run_ours(state, inputs().all);
}
void BM_GUriParseToString_All(benchmark::State& state) {
  run_glib(state, inputs().all);
}

BENCHMARK(BM_UrlParseSerialize_Both);
BENCHMARK(BM_GUriParseToString_Both);
BENCHMARK(BM_UrlParseSerialize_All);
BENCHMARK(BM_GUriParseToString_All);

}  // namespace

BENCHMARK_MAIN();
