// Decoding `bytes` arguments the way the bridge does, against a plain
// simdjson DOM parse of the same text with a parser kept across calls (the
// floor), a plain loop over the array's digits and commas (the floor of any
// reader of it) and Node's JSON.parse (a peer). Two sizes: the largest argument of a
// single save (8,388,608 elements, about 29 MiB of JSON), with the peak memory
// each way adds on top of the text, and the 64 KiB chunk of an archive append,
// timed over many calls. Each memory figure comes from a child process of its
// own, with the kernel's high-water mark reset after the text exists.
//
//   export_bytes_bench [rounds]

#include <malloc.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "account_export/account_export_bytes.h"
#include "framework/command_args.h"

using namespace vendelorbix;

namespace {

using Clock = std::chrono::steady_clock;

std::string make_args(std::size_t count, bool with_file_name) {
  std::string json = "{\"operationId\":\"00000000-0000-4000-8000-000000000000/1\",";
  if (with_file_name)
    json += "\"fileName\":\"part-000001-events.ndjson\",";
  json += "\"bytes\":[";
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 1103515245u + 12345u;  // bytes spread over 0-255, as real data is
    if (i)
      json += ',';
    json += std::to_string((state >> 16) & 0xFF);
  }
  json += "]}";
  return json;
}

// The bridge's way: lift the array out, decode the rest with simdjson.
std::size_t decode_as_bridge(const std::string& args) {
  const account_export::LiftedBytesArgs lifted(args);
  framework::CommandArgs command_args("save_account_export", lifted.args_json());
  auto bytes = command_args.custom<account_export::AccountExportBytes>(
      "bytes", [&](simdjson::ondemand::value v) { return lifted.read(v); });
  if (!bytes.ok())
    std::abort();
  return bytes->size();
}

// simdjson's On-Demand index over the whole text, elements read through it.
std::size_t decode_through_index(const std::string& args) {
  framework::CommandArgs command_args("save_account_export", args);
  auto bytes = command_args.custom<account_export::AccountExportBytes>(
      "bytes", account_export::read_account_export_bytes);
  if (!bytes.ok())
    std::abort();
  return bytes->size();
}

// The floor: a plain simdjson DOM parse of the same text, which checks every
// byte, with one parser kept across calls as a real reader keeps it: the text
// is copied into the parser's own padded buffer and its tape is reused, so a
// call allocates nothing once the first has sized them.
std::size_t simdjson_parse(simdjson::dom::parser& parser, const std::string& args) {
  simdjson::dom::element doc;
  if (parser.parse(args).get(doc))
    std::abort();
  return args.size();
}

// The honest floor of any reader of such an array: one plain loop over the
// digits and commas of the text after "bytes":[, each number checked against
// 255 and written through a pointer into one allocation sized from the text
// (as the bridge sizes its own), no other check of the text.
std::size_t plain_loop(const std::string& args) {
  const std::size_t open = args.find("\"bytes\":[");
  if (open == std::string::npos)
    std::abort();
  const char* p = args.data() + open + sizeof("\"bytes\":[") - 1;
  const char* const end = args.data() + args.size();
  const std::size_t room =
      std::min(account_export::kMaxAccountExportBytes, static_cast<std::size_t>(end - p) / 2 + 1);
  const std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[room]);
  std::size_t count = 0;
  unsigned value = 0;
  for (; p < end; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255)
        std::abort();
    } else if (c == ',' || c == ']') {
      if (count == room)
        std::abort();
      bytes[count++] = static_cast<std::uint8_t>(value);
      value = 0;
      if (c == ']')
        break;
    } else {
      std::abort();
    }
  }
  return count + bytes[count / 2];
}

double best_ms(const std::function<std::size_t()>& f, int rounds) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    volatile std::size_t sink = f();
    (void)sink;
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0)
      return std::atol(line.c_str() + key.size());
  }
  return -1;
}

// Peak resident memory that f adds, in a child that already holds the text.
double peak_added_mb(const std::string& args, const std::function<std::size_t()>& f) {
  int fds[2];
  if (::pipe(fds) != 0)
    std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    (void)args;
    // Large blocks straight from the system and nothing free kept resident,
    // so that resident memory is live memory.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    malloc_trim(0);
    const long before = status_kb("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the high-water mark
    f();
    const long peak = status_kb("VmHWM");
    const double added = static_cast<double>(peak - before) / 1024.0;
    (void)!::write(fds[1], &added, sizeof added);
    ::_exit(0);
  }
  ::close(fds[1]);
  double added = -1;
  (void)!::read(fds[0], &added, sizeof added);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return added;
}

double node_ms(const std::string& args, int rounds) {
  char path[] = "/tmp/vx-bytes-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0)
    return -1;
  (void)!::write(fd, args.data(), args.size());
  ::close(fd);
  const std::string script =
      "const fs=require('fs');const t=fs.readFileSync(process.argv[1],'utf8');let b=1e300;"
      "for(let i=0;i<" +
      std::to_string(rounds) +
      ";i++){const s=process.hrtime.bigint();const v=JSON.parse(t);"
      "const e=Number(process.hrtime.bigint()-s)/1e6;if(v.bytes.length!==8388608)"
      "process.exit(1);b=Math.min(b,e);}console.log(b);";
  const std::string command = "node -e \"" + script + "\" " + path;
  FILE* pipe = ::popen(command.c_str(), "r");
  double ms = -1;
  if (pipe) {
    if (std::fscanf(pipe, "%lf", &ms) != 1)
      ms = -1;
    ::pclose(pipe);
  }
  ::unlink(path);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  {
    const std::string args = make_args(account_export::kMaxAccountExportBytes, true);
    const double text_mb = static_cast<double>(args.size()) / (1024.0 * 1024.0);
    std::printf("save_account_export, %zu elements, text %.1f MiB\n",
                account_export::kMaxAccountExportBytes, text_mb);

    const auto bridge = [&] { return decode_as_bridge(args); };
    const auto index = [&] { return decode_through_index(args); };
    simdjson::dom::parser reused;
    const auto floor = [&] { return simdjson_parse(reused, args); };
    // One call of a new parser, which allocates its buffers: the floor's first
    // call, and its memory (the buffers it then keeps).
    const auto fresh = [&] {
      simdjson::dom::parser parser;
      return simdjson_parse(parser, args);
    };

    const auto loop = [&] { return plain_loop(args); };

    const double bridge_ms = best_ms(bridge, rounds);
    const double loop_ms = best_ms(loop, rounds);
    const double index_ms = best_ms(index, rounds);
    const double floor_ms = best_ms(floor, rounds);
    const double fresh_ms = best_ms(fresh, rounds);
    const double peer_ms = node_ms(args, rounds);

    const double bridge_mb = peak_added_mb(args, bridge);
    const double index_mb = peak_added_mb(args, index);
    // A parser of the child's own, so that its buffers count (the parent's
    // reused one would be counted as already resident).
    const double floor_mb = peak_added_mb(args, fresh);

    std::printf("  %-36s %9s %9s %12s %9s\n", "way", "best ms", "x floor", "peak+ MiB", "x text");
    const auto row = [&](const char* name, double ms, double mb) {
      std::printf("  %-36s %9.1f %9.2f %12.1f %9.2f\n", name, ms, ms / floor_ms, mb, mb / text_mb);
    };
    row("bridge (lifted array, one pass)", bridge_ms, bridge_mb);
    row("On-Demand index over whole text", index_ms, index_mb);
    row("simdjson DOM, parser reused (floor)", floor_ms, floor_mb);
    std::printf("  %-36s %9.1f %9.2f %12s %9s\n", "simdjson DOM, new parser per call", fresh_ms,
                fresh_ms / floor_ms, "-", "-");
    std::printf("  %-36s %9.1f %9.2f %12s %9s\n", "node JSON.parse (peer)", peer_ms,
                peer_ms / floor_ms, "-", "-");
    std::printf("  %-36s %9.1f %9.2f %12s %9s\n", "plain loop (floor of any reader)", loop_ms,
                loop_ms / floor_ms, "-", "-");
    std::printf("  bridge vs node: %.2fx faster\n", peer_ms / bridge_ms);
    std::printf("  bridge / plain loop (time): %.2fx\n", bridge_ms / loop_ms);
  }
  {
    constexpr int kCalls = 200;
    const std::string args = make_args(65'536, false);
    std::printf("append_account_export_bundle, 65536 elements, text %.1f KiB, %d calls a round\n",
                static_cast<double>(args.size()) / 1024.0, kCalls);
    const auto repeat = [&](const std::function<std::size_t()>& f) {
      return [f] {
        std::size_t total = 0;
        for (int i = 0; i < kCalls; ++i)
          total += f();
        return total;
      };
    };
    const std::function<std::size_t()> bridge = [&] { return decode_as_bridge(args); };
    const std::function<std::size_t()> index = [&] { return decode_through_index(args); };
    simdjson::dom::parser reused;
    const std::function<std::size_t()> floor = [&] { return simdjson_parse(reused, args); };
    const std::function<std::size_t()> loop = [&] { return plain_loop(args); };
    const double bridge_us = best_ms(repeat(bridge), rounds) * 1000.0 / kCalls;
    const double loop_us = best_ms(repeat(loop), rounds) * 1000.0 / kCalls;
    const double index_us = best_ms(repeat(index), rounds) * 1000.0 / kCalls;
    const double floor_us = best_ms(repeat(floor), rounds) * 1000.0 / kCalls;
    std::printf("  %-36s %9s %9s\n", "way", "us/call", "x floor");
    const auto row = [&](const char* name, double us) {
      std::printf("  %-36s %9.1f %9.2f\n", name, us, us / floor_us);
    };
    row("bridge (lifted array, one pass)", bridge_us);
    row("On-Demand index over whole text", index_us);
    row("simdjson DOM, parser reused (floor)", floor_us);
    row("plain loop (floor of any reader)", loop_us);
    std::printf("  bridge / plain loop (time): %.2fx\n", bridge_us / loop_us);
  }
  return 0;
}
