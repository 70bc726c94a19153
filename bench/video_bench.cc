// video_bench: an auto-annotation task's frame rate and cost against the
// ffmpeg child it reads, on clips made at run time.
//
// Layout: this process makes the clips (a generated test picture, 10 s,
// 640x480 and 1280x720 at 30 frames/s) and hosts the fake platform; the
// runner under test runs alone in a child process (this program started
// again with --client), so its CPU time and memory are its own. A process's
// CPU clock does not count its children, so the runner's figures exclude the
// ffmpeg child by construction.
//
// For each clip and each sampling (every frame, and sample_ms 500) it runs:
//  1. ffmpeg alone with the task's exact argument list (the same settings the
//     runner reads, the probe's stream choice), its standard output on
//     /dev/null: frames/s over its whole run, and its CPU time;
//  2. the same command with its output on a pipe that this process drains
//     at once: frames/s from the first to the last byte that arrived. Both
//     ends of this span are frames (the stream header goes out with the first
//     frame, each frame is flushed as it is made), so it is ffmpeg's own
//     frame rate over the same span the task's rate is measured on;
//  3. a task on the runner: frames/s from the first to the last frame handed
//     to the model (the model answers at once with an empty output), the
//     runner's CPU time per frame over that span (all its threads; and its
//     worker thread alone), the time from the task's start() to the first
//     frame, and the runner's peak resident memory.
// A run over a whole process (1) also counts ffmpeg's start-up (about a tenth
// of a second before the first frame) and its exit, which the first-to-last
// spans leave out; the frame-rate ratio therefore compares (3) with (2).
//
// Long mode (--live-minutes N): a task on a live-looking input (ffmpeg
// sending a generated picture in real time as MPEG-TS over UDP: no duration,
// so the task treats it as a live stream) for N minutes, the runner's
// resident memory every minute, its CPU per frame per minute.
//
// The last line of standard output holds the ratios:
//   ratio fps_480=... fps_480_s500=... fps_720=... fps_720_s500=... cpu_us_480=... ...
// (task frames/s over ffmpeg's, and the runner's CPU per frame in µs).
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/video_bench.h"
#include "quelvora/utils/logging.h"
#include "quelvora_protocol/auto_annotation_task_media.h"
#include "quelvora_protocol/auto_annotation_task_settings.h"
#include "quelvora_protocol/utils/child_process.h"
#include "quelvora_protocol/utils/video_metadata.h"
#include "testing/fake_platform.h"

extern char** environ;

namespace bench {
namespace {

namespace fs = std::filesystem;
namespace qp = quelvora_protocol;
using Clock = std::chrono::steady_clock;
using quelvora::testing::CallKind;
using quelvora::testing::FakePlatform;

struct Size {
  int width;
  int height;
};

struct Config {
  std::vector<Size> sizes{{640, 480}, {1280, 720}};
  int seconds = 10;
  int rate = 30;
  std::vector<std::uint32_t> samples{0, 500};
  int repeat = 1;
  double live_minutes = 0;  // 0: no long mode
  bool threads = false;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "video_bench: %s\n", what.c_str());
  std::fflush(stdout);
  std::exit(2);
}

double seconds_between(std::int64_t from_ns, std::int64_t to_ns) {
  return static_cast<double>(to_ns - from_ns) / 1e9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ------------------------------------------------------------- the clips

void make_clip(const fs::path& path, const std::string& source, int seconds) {
  qp::utils::ChildProcess make(
      {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source + ":duration=" + std::to_string(seconds),
       "-c:v", "mpeg4", "-q:v", "5", path.string()},
      {.stdout_stream = qp::utils::ChildProcess::Stream::kInherit});
  if (make.wait() != 0) fail("ffmpeg could not make " + path.string());
}

std::string test_source(Size s, int rate) {
  return "testsrc=size=" + std::to_string(s.width) + "x" + std::to_string(s.height) +
         ":rate=" + std::to_string(rate);
}

// ------------------------------------------------------------ ffmpeg alone

struct FfmpegRun {
  double wall_s = 0;     // spawn to exit
  double cpu_s = 0;      // user + system
  double span_s = 0;     // first to last byte (to a pipe only)
  std::uint64_t bytes = 0;
};

double rusage_seconds(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs `args` (the program found through PATH) with standard input and, when
// `to_pipe` is false, standard output on /dev/null; with `to_pipe` its output
// is read and thrown away here as it comes.
FfmpegRun run_ffmpeg(const std::vector<std::string>& args, bool to_pipe) {
  int out[2] = {-1, -1};
  if (to_pipe && ::pipe2(out, O_CLOEXEC) != 0) fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (to_pipe) {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const auto start = Clock::now();
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (to_pipe) ::close(out[1]);
  if (rc != 0) fail(std::string("cannot start ffmpeg: ") + std::strerror(rc));

  FfmpegRun run;
  if (to_pipe) {
    std::vector<char> buf(1 << 20);
    std::optional<Clock::time_point> first;
    Clock::time_point last{};
    for (;;) {
      const ssize_t n = ::read(out[0], buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      last = Clock::now();
      if (!first) first = last;
      run.bytes += static_cast<std::uint64_t>(n);
    }
    ::close(out[0]);
    if (first) run.span_s = std::chrono::duration<double>(last - *first).count();
  }
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) fail("wait4 failed");
  }
  run.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("ffmpeg ended with status " + std::to_string(status));
  }
  run.cpu_s = rusage_seconds(ru);
  return run;
}

// ------------------------------------------------------------ the runner

using Child = ClientProcess;

struct TaskFigures {
  bool done = false;
  long long frames = 0;
  long long cpu_frame = 0;
  std::int64_t start_ns = -1, probed_ns = -1, first_ns = -1, last_ns = -1;
  std::int64_t first_cpu_ns = -1, last_cpu_ns = -1, first_worker_ns = -1, last_worker_ns = -1;
};

TaskFigures task_figures(Child& child) {
  send_line(child, "task");
  const std::string line = read_line(child);
  TaskFigures t;
  int done = 0;
  long long v[9];
  if (std::sscanf(line.c_str(), "task %d %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld", &done,
                  &t.frames, &t.cpu_frame, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                  &v[7]) != 11) {
    fail("unexpected answer from the runner: " + line);
  }
  t.done = done != 0;
  t.start_ns = v[0];
  t.probed_ns = v[1];
  t.first_ns = v[2];
  t.last_ns = v[3];
  t.first_cpu_ns = v[4];
  t.last_cpu_ns = v[5];
  t.first_worker_ns = v[6];
  t.last_worker_ns = v[7];
  return t;
}

Child start_runner(FakePlatform& platform) {
  Child child = spawn_client_process({"video_bench", "--client", platform.address()}, "runner");
  if (read_line(child) != "ready") fail("the runner did not start");
  if (!platform.wait_until(
          [&] { return platform.open_calls(CallKind::work) >= 1 || !client_alive(child); },
          std::chrono::seconds(30)) ||
      !client_alive(child)) {
    fail("the runner did not start polling");
  }
  return child;
}

struct TaskRun {
  long long frames = 0;
  double span_s = 0;          // first to last frame handed to the model
  double to_first_s = 0;      // start() to the first frame
  double probe_s = 0;         // start() to the probe's end
  double cpu_us = 0;          // runner CPU per frame over the span
  double worker_cpu_us = 0;   // the worker thread's alone
  double whole_cpu_us = 0;    // runner CPU from the item's hand-out to the task's end, per frame
  double peak_mib = 0;
  double fps() const { return frames > 1 ? static_cast<double>(frames - 1) / span_s : 0; }
};

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

std::size_t g_task_number = 0;

TaskRun run_task(FakePlatform& platform, const Config& cfg, const std::string& video_url,
                 std::uint32_t sample_ms) {
  Child child = start_runner(platform);
  const ProcessFigures before = ask_figures(child);
  quelvora::testing::WorkUnit unit;
  unit.item = video_task_item("bench" + std::to_string(++g_task_number), video_url, sample_ms);
  unit.primary_loop_only = true;
  platform.enqueue(std::move(unit));
  const auto began = Clock::now();
  for (;;) {
    send_line(child, "wait 1");
    if (read_line(child) == "done") break;
    if (!client_alive(child)) fail("the runner died");
    if (Clock::now() - began > std::chrono::minutes(10)) fail("the task did not end within 10 minutes");
  }
  const ProcessFigures after = ask_figures(child);
  const TaskFigures t = task_figures(child);
  if (cfg.threads) std::printf("  %s\n", (send_line(child, "threads"), read_line(child)).c_str());
  finish_client_and_its_calls(child, platform);
  if (t.frames < 2) fail("the task handed fewer than two frames to the model");

  TaskRun r;
  r.frames = t.frames;
  r.span_s = seconds_between(t.first_ns, t.last_ns);
  r.to_first_s = seconds_between(t.start_ns, t.first_ns);
  r.probe_s = seconds_between(t.start_ns, t.probed_ns);
  const double between = static_cast<double>(t.frames - 1);
  if (t.cpu_frame < 2) fail("too few frames for the runner's CPU per frame");
  r.cpu_us = static_cast<double>(t.last_cpu_ns - t.first_cpu_ns) / 1e3 /
             static_cast<double>(t.cpu_frame - 1);
  r.worker_cpu_us = static_cast<double>(t.last_worker_ns - t.first_worker_ns) / 1e3 / between;
  r.whole_cpu_us = static_cast<double>(after.cpu_ns - before.cpu_ns) / 1e3 / static_cast<double>(t.frames);
  r.peak_mib = mib(after.hwm_kib);
  return r;
}

// ------------------------------------------------------------ one clip

struct Row {
  std::string name;  // "480", "720_s500", ...
  FfmpegRun devnull;
  FfmpegRun piped;
  TaskRun task;
};

std::string row_name(Size s, std::uint32_t sample_ms) {
  std::string name = std::to_string(s.height);
  if (sample_ms != 0) name += "_s" + std::to_string(sample_ms);
  return name;
}

Row measure(FakePlatform& platform, const Config& cfg, Size size, const fs::path& clip,
            std::uint32_t sample_ms) {
  qp::utils::VideoMetadata metadata = qp::utils::get_video_metadata(clip.string(), quelvora::utils::logging::logger());
  const std::vector<std::string> args =
      qp::build_ffmpeg_args(qp::task_settings(), clip.string(),
                            static_cast<int>(metadata.highest_resolution_stream_index), sample_ms);
  std::vector<FfmpegRun> devnull, piped;
  std::vector<TaskRun> tasks;
  for (int i = 0; i < cfg.repeat; ++i) {
    devnull.push_back(run_ffmpeg(args, /*to_pipe=*/false));
    piped.push_back(run_ffmpeg(args, /*to_pipe=*/true));
    tasks.push_back(run_task(platform, cfg, clip.string(), sample_ms));
  }
  auto med = [](const auto& runs, auto get) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(get(r));
    return median(v);
  };
  Row row;
  row.name = row_name(size, sample_ms);
  row.devnull.wall_s = med(devnull, [](const FfmpegRun& r) { return r.wall_s; });
  row.devnull.cpu_s = med(devnull, [](const FfmpegRun& r) { return r.cpu_s; });
  row.piped.wall_s = med(piped, [](const FfmpegRun& r) { return r.wall_s; });
  row.piped.span_s = med(piped, [](const FfmpegRun& r) { return r.span_s; });
  row.piped.bytes = piped.front().bytes;
  row.task.frames = tasks.front().frames;
  for (const auto& t : tasks) {
    if (t.frames != row.task.frames) fail("runs of one clip handed different numbers of frames");
  }
  row.task.span_s = med(tasks, [](const TaskRun& r) { return r.span_s; });
  row.task.to_first_s = med(tasks, [](const TaskRun& r) { return r.to_first_s; });
  row.task.probe_s = med(tasks, [](const TaskRun& r) { return r.probe_s; });
  row.task.cpu_us = med(tasks, [](const TaskRun& r) { return r.cpu_us; });
  row.task.worker_cpu_us = med(tasks, [](const TaskRun& r) { return r.worker_cpu_us; });
  row.task.whole_cpu_us = med(tasks, [](const TaskRun& r) { return r.whole_cpu_us; });
  row.task.peak_mib = med(tasks, [](const TaskRun& r) { return r.peak_mib; });

  const double frames = static_cast<double>(row.task.frames);
  const double ffmpeg_fps = (frames - 1) / row.piped.span_s;
  std::printf("%-9s frames=%lld  ffmpeg>/dev/null: %.0f frames/s whole run (%.3f s), cpu %.0f us/frame  "
              "ffmpeg>pipe: %.0f frames/s first-to-last  task: %.0f frames/s first-to-last, "
              "start-to-first %.0f ms (probe %.0f ms), runner cpu %.1f us/frame (worker %.1f, whole task "
              "%.1f), peak rss %.1f MiB\n",
              row.name.c_str(), row.task.frames, frames / row.devnull.wall_s, row.devnull.wall_s,
              row.devnull.cpu_s * 1e6 / frames, ffmpeg_fps, row.task.fps(), row.task.to_first_s * 1e3,
              row.task.probe_s * 1e3, row.task.cpu_us, row.task.worker_cpu_us, row.task.whole_cpu_us,
              row.task.peak_mib);
  std::fflush(stdout);
  return row;
}

// ------------------------------------------------------------ long mode

int free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    fail("no free UDP port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

void run_live(FakePlatform& platform, const Config& cfg) {
  const Size size = cfg.sizes.front();
  const std::string url = "udp://127.0.0.1:" + std::to_string(free_udp_port());
  // Runs for the whole long mode; the task's probe and ffmpeg bind the port
  // one after the other and read what arrives from then on.
  qp::utils::ChildProcess source(
      {"ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", test_source(size, cfg.rate), "-c:v", "mpeg4",
       "-q:v", "5", "-f", "mpegts", url},
      {.stdout_stream = qp::utils::ChildProcess::Stream::kInherit});

  Child child = start_runner(platform);
  quelvora::testing::WorkUnit unit;
  unit.item = video_task_item("live", url, 0);
  unit.primary_loop_only = true;
  platform.enqueue(std::move(unit));

  std::printf("live: %dx%d at %d frames/s from %s for %.0f min\n", size.width, size.height, cfg.rate,
              url.c_str(), cfg.live_minutes);
  std::fflush(stdout);
  const auto began = Clock::now();
  ProcessFigures last_figures = ask_figures(child);
  TaskFigures last_task = task_figures(child);
  std::map<int, double> rss_at;
  const int minutes = static_cast<int>(cfg.live_minutes + 0.5);
  for (int minute = 1; minute <= minutes; ++minute) {
    while (Clock::now() - began < std::chrono::minutes(minute)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (!client_alive(child)) fail("the runner died");
      if (source.poll()) fail("the live source ended");
    }
    const ProcessFigures f = ask_figures(child);
    const TaskFigures t = task_figures(child);
    if (t.done) fail("the live task ended");
    const long long frames = t.frames - last_task.frames;
    std::printf("live minute %2d: frames=%lld (%.1f/s)  runner cpu %.1f us/frame  rss %.1f MiB  peak %.1f MiB\n",
                minute, frames, static_cast<double>(frames) / 60.0,
                frames > 0 ? static_cast<double>(f.cpu_ns - last_figures.cpu_ns) / 1e3 / static_cast<double>(frames)
                           : 0.0,
                mib(f.rss_kib), mib(f.hwm_kib));
    std::fflush(stdout);
    rss_at[minute] = mib(f.rss_kib);
    last_figures = f;
    last_task = t;
  }
  if (cfg.threads) std::printf("  %s\n", (send_line(child, "threads"), read_line(child)).c_str());
  const TaskFigures t = task_figures(child);
  std::printf("live: start-to-first %.0f ms; rss after 1 min %.1f MiB, after %d min %.1f MiB "
              "(grew %.1f MiB)\n",
              seconds_between(t.start_ns, t.first_ns) * 1e3, rss_at[1], minutes, rss_at[minutes],
              rss_at[minutes] - rss_at[1]);
  std::fflush(stdout);
  finish_client_and_its_calls(child, platform);
  source.kill();
  source.wait();
}

// ---------------------------------------------------------------- flags

void usage() {
  std::printf(
      "usage: video_bench [--repeat R] [--seconds S] [--live-minutes N] [--threads]\n"
      "  --repeat R        runs of each measurement; the median is reported (default 1)\n"
      "  --seconds S       length of the clips (default 10)\n"
      "  --live-minutes N  long mode: also a task on a live-looking input for N minutes,\n"
      "                    resident memory every minute (use 10)\n"
      "  --live-only       only the long mode\n"
      "  --threads         also print each runner thread's CPU time after each task\n"
      "Settings come from the environment as for any runner (QUELVORA_FFMPEG_*_ARGS, ...);\n"
      "QUELVORA_FFMPEG_GLOBAL_ARGS defaults to \"-loglevel error\" here.\n");
}

double number(const std::string& flag, const char* text) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || v < 0) fail("bad value for " + flag);
  return v;
}

int run(int argc, char** argv) {
  Config cfg;
  bool live_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) fail("missing value for " + a);
      return argv[++i];
    };
    if (a == "--repeat") {
      cfg.repeat = static_cast<int>(number(a, value()));
    } else if (a == "--seconds") {
      cfg.seconds = static_cast<int>(number(a, value()));
    } else if (a == "--live-minutes") {
      cfg.live_minutes = number(a, value());
    } else if (a == "--live-only") {
      live_only = true;
    } else if (a == "--threads") {
      cfg.threads = true;
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else {
      usage();
      fail("unknown argument " + a);
    }
  }
  if (cfg.repeat < 1 || cfg.seconds < 1) fail("--repeat and --seconds must be at least 1");
  if (live_only && cfg.live_minutes < 1) fail("--live-only needs --live-minutes of at least 1");
  // The swscaler's warning about the JPEG pixel format, nine lines per child,
  // would bury the report; the children share this process's standard error.
  ::setenv("QUELVORA_FFMPEG_GLOBAL_ARGS", "-loglevel error", /*overwrite=*/0);

  std::printf("%s\n", machine_line(QP_BENCH_BUILD_TYPE).c_str());
  std::printf("run: clips of %d s at %d frames/s, repeat=%d\n", cfg.seconds, cfg.rate, cfg.repeat);
  std::fflush(stdout);

  char pattern[] = "/tmp/video_bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) fail("mkdtemp failed");
  const fs::path dir = pattern;
  struct RemoveDir {
    fs::path dir;
    ~RemoveDir() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove_dir{dir};

  FakePlatform::Options options;
  // A poll waits this long for work before answering "no work": the runner's
  // loop stays quiet while the task runs.
  options.idle_poll_timeout = std::chrono::seconds(10);
  options.record_messages = false;
  options.keep_call_records = false;
  FakePlatform platform(options);
  platform.start();

  std::vector<Row> rows;
  if (!live_only) {
    for (Size size : cfg.sizes) {
      const fs::path clip = dir / ("clip-" + std::to_string(size.height) + ".mp4");
      make_clip(clip, test_source(size, cfg.rate), cfg.seconds);
      for (std::uint32_t sample_ms : cfg.samples) rows.push_back(measure(platform, cfg, size, clip, sample_ms));
    }
  }
  if (cfg.live_minutes > 0) run_live(platform, cfg);
  platform.stop();
  if (rows.empty()) return 0;

  std::string line = "ratio";
  for (const Row& r : rows) {
    const double ffmpeg_fps = static_cast<double>(r.task.frames - 1) / r.piped.span_s;
    char part[64];
    std::snprintf(part, sizeof part, " fps_%s=%.2f", r.name.c_str(), r.task.fps() / ffmpeg_fps);
    line += part;
  }
  for (const Row& r : rows) {
    char part[64];
    std::snprintf(part, sizeof part, " cpu_us_%s=%.1f", r.name.c_str(), r.task.cpu_us);
    line += part;
  }
  std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--client") == 0) return bench::run_video_client(argv[2]);
  try {
    return bench::run(argc, argv);
  } catch (const std::exception& e) {
    bench::fail(e.what());
  }
}
