// The session secret against the Secret Service's own floor: one store and
// one lookup of the same 64 KiB as a single item. Run inside a session with
// a Secret Service (scripts/with-session); see bench/README.md.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libsecret/secret.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "desktop_secrets/desktop_secrets.h"
#include "desktop_secrets/native_store.h"
#include "support/uuid.h"

namespace {

using vendelorbix::desktop_secrets::DesktopSecrets;
using vendelorbix::desktop_secrets::NativeStore;

const std::string kValue(65536, 'v');
// Items of this run only, under a service of its own.
const std::string kService =
    "com.vendelorbix.desktop.bench-" + vendelorbix::support::Uuid::random_v4().simple();

const SecretSchema* floor_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.vendelorbix.desktop.BenchFloor";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = SecretSchemaAttribute{"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = SecretSchemaAttribute{"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

std::shared_ptr<DesktopSecrets> make_secrets() {
  return std::make_shared<DesktopSecrets>(
      vendelorbix::support::Uuid::random_v4().hyphenated(), std::make_shared<NativeStore>(kService),
      vendelorbix::support::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
}

void BM_FloorStore64KiB(benchmark::State& state) {
  for (auto _ : state) {
    SecretValue* value = secret_value_new(kValue.data(), static_cast<gssize>(kValue.size()),
                                          "application/octet-stream");
    GError* error = nullptr;
    const gboolean ok = secret_password_store_binary_sync(
        floor_schema(), SECRET_COLLECTION_DEFAULT, "floor", value, nullptr, &error, "service",
        kService.c_str(), "account", "floor", nullptr);
    secret_value_unref(value);
    if (!ok || error) {
      state.SkipWithError("no Secret Service: run under scripts/with-session");
      if (error)
        g_error_free(error);
      return;
    }
  }
}

void BM_FloorLookup64KiB(benchmark::State& state) {
  for (auto _ : state) {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(
        floor_schema(), nullptr, &error, "service", kService.c_str(), "account", "floor", nullptr);
    if (value == nullptr || error) {
      state.SkipWithError("floor item missing");
      if (error)
        g_error_free(error);
      return;
    }
    gsize length = 0;
    benchmark::DoNotOptimize(secret_value_get(value, &length));
    secret_value_unref(value);
  }
}

// The largest set: 32 chunk writes with their read-backs, the manifest and
// its read-back, after the read of the committed state.
void BM_SecretSetLargest(benchmark::State& state) {
  auto secrets = make_secrets();
  const std::string epoch = secrets->instance() + "/0";
  for (auto _ : state) {
    if (!secrets->set(epoch, kValue).ok()) {
      state.SkipWithError("set failed");
      return;
    }
  }
}

void BM_SecretGetLargest(benchmark::State& state) {
  auto secrets = make_secrets();
  if (!secrets->set(secrets->instance() + "/0", kValue).ok()) {
    state.SkipWithError("set failed");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(secrets->get());
}

BENCHMARK(BM_FloorStore64KiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorLookup64KiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SecretSetLargest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SecretGetLargest)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's real time per iteration (the mean when repeated)
// so that the ratios come out of the same run as their floor. Every
// benchmark here reports in milliseconds.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred)
        continue;
      const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      if (run.run_type == Run::RT_Iteration || mean)
        milliseconds_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  void print_ratio(const char* what, const std::string& measured, const std::string& floor) {
    if (milliseconds_.count(measured) && milliseconds_.count(floor)) {
      std::printf("%s: %.1f ms / %.2f ms = %.1fx the floor\n", what, milliseconds_[measured],
                  milliseconds_[floor], milliseconds_[measured] / milliseconds_[floor]);
    }
  }

 private:
  std::map<std::string, double> milliseconds_;
};

void clean_up() {
  NativeStore store(kService);
  (void)store.remove("floor");
  auto secrets = make_secrets();
  (void)secrets->remove(secrets->instance() + "/0");
}

}  // namespace

// The keyring daemon rewrites its whole keyring file on every change, so a
// write costs more the more the keyring holds. Both banks and the floor item
// are filled first, so that every benchmark runs against the same keyring.
bool prime() {
  auto secrets = make_secrets();
  const std::string epoch = secrets->instance() + "/0";
  NativeStore store(kService);
  return secrets->set(epoch, kValue).ok() && secrets->set(epoch, kValue).ok() &&
         store.set("floor", kValue);
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!prime()) {
    std::fprintf(stderr, "no Secret Service answered: run under scripts/with-session\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("largest set / single 64 KiB store", "BM_SecretSetLargest",
                       "BM_FloorStore64KiB");
  reporter.print_ratio("get of the largest value / single 64 KiB lookup", "BM_SecretGetLargest",
                       "BM_FloorLookup64KiB");
  clean_up();
  benchmark::Shutdown();
  return 0;
}
