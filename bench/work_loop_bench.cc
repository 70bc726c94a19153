// work_loop_bench: the runner's work loops against a plain gRPC client doing
// the same protocol turns, both served by the fake platform over loopback.
//
// Layout: this process hosts the fake platform; every client under test (the
// runtime with a trivial model, or the baseline client) runs alone in a child
// process (this program started again with --client), so the CPU time and
// resident memory measured for it are the client's own and not the
// platform's, which shares gRPC's threads when both live in one process.
//
// For each number of loops (1 and 4 by default) and each client it:
//  1. starts the client and waits until all its loops long-poll the platform;
//  2. serves a warm-up batch;
//  3. serves the measured batch, enqueued at once so the queue never runs dry
//     (an empty poll is an ERROR line in the runtime by design), and records
//     for every item the platform's hand-out time and the time its output
//     arrived (FakePlatform::Options::item_observer);
//  4. asks the child for its process CPU time (and the kernel's part of it),
//     context switches and page faults before and after the batch, and its
//     resident memory (current and peak) at the checkpoint and at the end.
// Throughput is items / (last output arrival - first hand-out) of the measured
// batch; latency is output arrival - hand-out per item.
//
// The last line of standard output is the runner/baseline ratios:
//   ratio throughput_4=... p50_4=... throughput_1=... p50_1=... p99_4=... ...
// Throughput ratios above 1 and latency/CPU ratios below 1 favour the runner.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "testing/fake_platform.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using quelvora::testing::CallKind;
using quelvora::testing::FakePlatform;
using quelvora::testing::ItemEvent;

struct Config {
  std::size_t items = 5000;
  std::size_t warmup = 500;
  std::size_t payload = 100;
  std::size_t checkpoint = 10000;
  int repeat = 1;
  std::vector<int> loops{1, 4};
  bool only_runner = false;
  bool with_call_object = false;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "work_loop_bench: %s\n", what.c_str());
  std::fflush(stdout);
  std::exit(2);
}

// ----------------------------------------------------------------- batches

// The items of one batch: ids item-<base> .. item-<base + count - 1>. The
// observer fills it under the fake's lock; the main thread reads it once
// `received` reached `count`.
struct Batch {
  Batch(std::size_t base_, std::size_t count_, std::size_t checkpoint_)
      : base(base_), count(count_), checkpoint(checkpoint_), handed(count_), arrived(count_) {}
  const std::size_t base;
  const std::size_t count;
  const std::size_t checkpoint;  // the main thread is woken here too
  std::vector<Clock::time_point> handed;
  std::vector<Clock::time_point> arrived;
  std::atomic<std::size_t> received{0};
  std::mutex mu;
  std::condition_variable cv;
};

std::atomic<Batch*> g_batch{nullptr};

void observe(ItemEvent event, const std::string& id, Clock::time_point at) {
  Batch* b = g_batch.load(std::memory_order_acquire);
  if (!b) return;
  const auto index = item_index(id);
  if (!index || *index < b->base || *index >= b->base + b->count) return;
  const std::size_t i = *index - b->base;
  if (event == ItemEvent::handed_out) {
    b->handed[i] = at;
    return;
  }
  if (b->arrived[i] != Clock::time_point{}) return;
  b->arrived[i] = at;
  const std::size_t n = b->received.fetch_add(1) + 1;
  if (n == b->count || n == b->checkpoint) {
    std::lock_guard lock(b->mu);
    b->cv.notify_all();
  }
}

// ------------------------------------------------------------ the child

using Child = ClientProcess;

Child spawn_client(const std::string& kind, const std::string& address, int loops) {
  const std::string loops_text = std::to_string(loops);
  return spawn_client_process({"work_loop_bench", "--client", kind, address, loops_text},
                              kind + "/" + loops_text);
}

// Waits until `n` outputs of the batch arrived; fails when the client died or
// nothing arrived for a minute.
void wait_received(Batch& b, std::size_t n, const Child& child, FakePlatform& platform) {
  std::size_t last = b.received.load();
  auto last_progress = Clock::now();
  std::unique_lock lock(b.mu);
  while (!b.cv.wait_for(lock, std::chrono::seconds(1), [&] { return b.received.load() >= n; })) {
    const std::size_t now = b.received.load();
    if (now != last) {
      last = now;
      last_progress = Clock::now();
    }
    if (!client_alive(child)) fail("the " + child.name + " client died");
    if (Clock::now() - last_progress > std::chrono::seconds(60)) {
      fail("the " + child.name + " client made no progress for 60 s (" + std::to_string(now) +
           " of " + std::to_string(b.count) + " outputs; " +
           std::to_string(platform.pending_work()) + " items not handed out; " +
           std::to_string(platform.open_calls(CallKind::work)) + " work calls open)");
    }
  }
}

// ------------------------------------------------------------ measuring

struct Result {
  double throughput = 0;  // items per second
  double p50_us = 0;
  double p99_us = 0;
  double cpu_us = 0;           // client CPU per item
  double switches = 0;         // client context switches per item
  double faults = 0;           // client page faults per item
  double sys_cpu_us = 0;       // the part of cpu_us spent in the kernel
  double platform_cpu_us = 0;  // this process's CPU per item (the fake platform)
  std::optional<double> rss_checkpoint_mib;
  double rss_end_mib = 0;
  double peak_mib = 0;
};

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

double percentile(std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const std::size_t i =
      std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())));
  return sorted[i];
}

std::int64_t self_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::size_t g_next_index = 0;

void enqueue_batch(FakePlatform& platform, Batch& b, std::size_t payload) {
  std::vector<quelvora::testing::WorkUnit> units(b.count);
  for (std::size_t i = 0; i < b.count; ++i) units[i].item = make_item(b.base + i, payload);
  g_batch.store(&b, std::memory_order_release);
  platform.enqueue_all(std::move(units));
}

Result run_one(FakePlatform& platform, const Config& cfg, const std::string& kind, int loops) {
  Child child = spawn_client(kind, platform.address(), loops);
  if (read_line(child) != "ready") fail("the " + child.name + " client did not start");
  if (!platform.wait_until(
          [&] { return platform.open_calls(CallKind::work) >= loops || !client_alive(child); },
          std::chrono::seconds(30)) ||
      !client_alive(child)) {
    fail("the " + child.name + " client did not start polling");
  }

  {
    Batch warm(g_next_index, cfg.warmup, 0);
    g_next_index += cfg.warmup;
    enqueue_batch(platform, warm, cfg.payload);
    wait_received(warm, warm.count, child, platform);
    g_batch.store(nullptr);
  }

  const bool with_checkpoint = cfg.checkpoint > 0 && cfg.checkpoint < cfg.items;
  Batch batch(g_next_index, cfg.items, with_checkpoint ? cfg.checkpoint : 0);
  g_next_index += cfg.items;
  Result r;
  const ProcessFigures before = ask_figures(child);
  const std::int64_t platform_before = self_cpu_ns();
  enqueue_batch(platform, batch, cfg.payload);
  if (with_checkpoint) {
    wait_received(batch, cfg.checkpoint, child, platform);
    r.rss_checkpoint_mib = mib(ask_figures(child).rss_kib);
  }
  wait_received(batch, batch.count, child, platform);
  const ProcessFigures after = ask_figures(child);
  const std::int64_t platform_after = self_cpu_ns();
  g_batch.store(nullptr);
  finish_client_and_its_calls(child, platform);
  // The child's own high-water mark: wait4()'s ru_maxrss would also count
  // this process's memory, which the child shared until its exec.
  r.peak_mib = mib(after.hwm_kib);

  const double n = static_cast<double>(batch.count);
  const auto first = *std::min_element(batch.handed.begin(), batch.handed.end());
  const auto last = *std::max_element(batch.arrived.begin(), batch.arrived.end());
  r.throughput = n / std::chrono::duration<double>(last - first).count();
  std::vector<double> lat;
  lat.reserve(batch.count);
  for (std::size_t i = 0; i < batch.count; ++i) {
    lat.push_back(std::chrono::duration<double, std::micro>(batch.arrived[i] - batch.handed[i]).count());
  }
  std::sort(lat.begin(), lat.end());
  r.p50_us = percentile(lat, 0.50);
  r.p99_us = percentile(lat, 0.99);
  r.cpu_us = static_cast<double>(after.cpu_ns - before.cpu_ns) / 1000.0 / n;
  r.switches = static_cast<double>(after.context_switches - before.context_switches) / n;
  r.faults = static_cast<double>(after.page_faults - before.page_faults) / n;
  r.sys_cpu_us = static_cast<double>(after.sys_ns - before.sys_ns) / 1000.0 / n;
  r.platform_cpu_us = static_cast<double>(platform_after - platform_before) / 1000.0 / n;
  r.rss_end_mib = mib(after.rss_kib);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median of each figure over the repetitions.
Result combine(const std::vector<Result>& rs) {
  auto field = [&](auto get) {
    std::vector<double> v;
    for (const auto& r : rs) v.push_back(get(r));
    return median(v);
  };
  Result out;
  out.throughput = field([](const Result& r) { return r.throughput; });
  out.p50_us = field([](const Result& r) { return r.p50_us; });
  out.p99_us = field([](const Result& r) { return r.p99_us; });
  out.cpu_us = field([](const Result& r) { return r.cpu_us; });
  out.switches = field([](const Result& r) { return r.switches; });
  out.faults = field([](const Result& r) { return r.faults; });
  out.sys_cpu_us = field([](const Result& r) { return r.sys_cpu_us; });
  out.platform_cpu_us = field([](const Result& r) { return r.platform_cpu_us; });
  out.rss_end_mib = field([](const Result& r) { return r.rss_end_mib; });
  out.peak_mib = field([](const Result& r) { return r.peak_mib; });
  if (rs.front().rss_checkpoint_mib) {
    out.rss_checkpoint_mib = field([](const Result& r) { return *r.rss_checkpoint_mib; });
  }
  return out;
}

void print_result(const std::string& kind, int loops, const Config& cfg, const Result& r) {
  std::printf("%-12s loops=%d items=%zu  throughput=%.0f/s  p50=%.0fus  p99=%.0fus  "
              "cpu/item=%.1fus (sys %.1f)  switches/item=%.1f  faults/item=%.1f  "
              "platform-cpu/item=%.1fus  ",
              kind.c_str(), loops, cfg.items, r.throughput, r.p50_us, r.p99_us, r.cpu_us,
              r.sys_cpu_us, r.switches, r.faults, r.platform_cpu_us);
  if (r.rss_checkpoint_mib) std::printf("rss@%zu=%.1fMiB  ", cfg.checkpoint, *r.rss_checkpoint_mib);
  std::printf("rss@%zu=%.1fMiB  peak=%.1fMiB\n", cfg.items, r.rss_end_mib, r.peak_mib);
  std::fflush(stdout);
}

// ----------------------------------------------------------- the machine

void print_machine(const Config& cfg) {
  std::printf("%s\n", machine_line(QP_BENCH_BUILD_TYPE).c_str());
  std::printf("run: items=%zu warmup=%zu payload=%zuB repeat=%d checkpoint=%zu\n", cfg.items,
              cfg.warmup, cfg.payload, cfg.repeat, cfg.checkpoint);
  std::fflush(stdout);
}

// ---------------------------------------------------------------- flags

void usage() {
  std::printf(
      "usage: work_loop_bench [--items N] [--warmup N] [--payload BYTES] [--repeat R]\n"
      "                       [--checkpoint N] [--loops 1,4] [--runner-only]\n"
      "                       [--with-call-object]\n"
      "  --items N       measured items per client and loop count (default 5000)\n"
      "  --warmup N      warm-up items before each measurement (default 500)\n"
      "  --payload B     bytes of text in each item's input (default 100)\n"
      "  --repeat R      runs of each measurement; the median is reported (default 1)\n"
      "  --checkpoint N  also read resident memory after N measured items (default 10000)\n"
      "  --loops LIST    loop counts to measure (default 1,4)\n"
      "  --runner-only   skip the baseline (no ratio line)\n"
      "  --with-call-object  also measure the runtime's call object without the work loop\n"
      "                  (callobj), and the same waiting for each call's end (callobj-wait)\n"
      "Long mode for the memory check: --items 100000 (resident memory at 10000 and 100000).\n");
}

std::size_t number(const char* flag, const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') fail(std::string("bad value for ") + flag);
  return static_cast<std::size_t>(v);
}

Config parse(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) fail("missing value for " + a);
      return argv[++i];
    };
    if (a == "--items") {
      cfg.items = number("--items", value());
    } else if (a == "--warmup") {
      cfg.warmup = number("--warmup", value());
    } else if (a == "--payload") {
      cfg.payload = number("--payload", value());
    } else if (a == "--repeat") {
      cfg.repeat = static_cast<int>(number("--repeat", value()));
    } else if (a == "--checkpoint") {
      cfg.checkpoint = number("--checkpoint", value());
    } else if (a == "--loops") {
      cfg.loops.clear();
      std::string list = value();
      std::size_t start = 0;
      while (start <= list.size()) {
        const std::size_t comma = list.find(',', start);
        const std::string part =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::size_t n = number("--loops", part.c_str());
        if (n < 1) fail("--loops takes numbers of at least 1");
        cfg.loops.push_back(static_cast<int>(n));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (a == "--with-call-object") {
      cfg.with_call_object = true;
    } else if (a == "--runner-only") {
      cfg.only_runner = true;
    } else if (a == "--help" || a == "-h") {
      usage();
      std::exit(0);
    } else {
      usage();
      fail("unknown argument " + a);
    }
  }
  if (cfg.items < 1 || cfg.repeat < 1) fail("--items and --repeat must be at least 1");
  return cfg;
}

int run(const Config& cfg) {
  print_machine(cfg);
  FakePlatform::Options options;
  // A poll waits this long for work before answering "no work"; the queue is
  // filled before it could.
  options.idle_poll_timeout = std::chrono::seconds(10);
  options.record_messages = false;
  options.keep_call_records = false;
  options.item_observer = observe;
  // A unit handed to a call that ended without an output goes back to the
  // queue (as the platform does), so no item of a batch is ever lost.
  options.reoffer_unanswered = true;
  FakePlatform platform(options);
  platform.start();

  std::map<std::pair<std::string, int>, Result> results;
  for (int loops : cfg.loops) {
    std::vector<std::string> kinds{"baseline", "runner"};
    if (cfg.only_runner) kinds = {"runner"};
    if (cfg.with_call_object) {
      kinds.insert(kinds.begin() + (cfg.only_runner ? 0 : 1), {"callobj-wait", "callobj"});
    }
    std::map<std::string, std::vector<Result>> runs;
    for (int rep = 0; rep < cfg.repeat; ++rep) {
      for (const auto& kind : kinds) runs[kind].push_back(run_one(platform, cfg, kind, loops));
    }
    for (const auto& kind : kinds) {
      const Result r = combine(runs[kind]);
      results[{kind, loops}] = r;
      print_result(kind, loops, cfg, r);
    }
  }
  platform.stop();

  bool memory_checked = false;
  for (int loops : cfg.loops) {
    const Result& r = results[{"runner", loops}];
    if (r.rss_checkpoint_mib) {
      memory_checked = true;
      std::printf("memory runner loops=%d: rss grew %.1f MiB from item %zu to item %zu "
                  "(target: at most 10 MiB)\n",
                  loops, r.rss_end_mib - *r.rss_checkpoint_mib, cfg.checkpoint, cfg.items);
    }
  }
  if (!memory_checked) {
    std::printf("memory: no checkpoint in this run (use --items 100000 for the growth check)\n");
  }
  if (cfg.only_runner) return 0;

  std::string line = "ratio";
  auto add = [&](const char* name, int loops, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " %s_%d=%.2f", name, loops, value);
    line += buf;
  };
  std::vector<int> order = cfg.loops;
  std::sort(order.rbegin(), order.rend());
  for (int loops : order) {
    const Result& run = results[{"runner", loops}];
    const Result& base = results[{"baseline", loops}];
    add("throughput", loops, run.throughput / base.throughput);
    add("p50", loops, run.p50_us / base.p50_us);
  }
  for (int loops : order) {
    const Result& run = results[{"runner", loops}];
    const Result& base = results[{"baseline", loops}];
    add("p99", loops, run.p99_us / base.p99_us);
    add("cpu", loops, run.cpu_us / base.cpu_us);
  }
  std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--client") == 0) {
    return bench::run_client(argv[2], argv[3], static_cast<int>(bench::number("loops", argv[4])));
  }
  try {
    return bench::run(bench::parse(argc, argv));
  } catch (const std::exception& e) {
    bench::fail(e.what());
  }
}
