// runner_helper: a small program that runs a TestRunner the way a model
// author's program does, so tests can check what signals and process exit do
// to it from the outside (exit status, output, marker files). Tests spawn it
// (posix_spawn) from QP_TEST_HELPER_DIR.
//
// Usage: runner_helper --mode=MODE [options]
// Modes:
//   run               construct a runner on the main thread (never destroyed,
//                     as a real program would), start() it against a fake
//                     platform the helper runs itself, print "START RETURNED"
//                     when start() returns, then exit normally (status 0) so
//                     the process-exit hook runs.
//   construct-destroy construct a runner and destroy it, then --then.
//   construct-fail    construct a runner whose construction fails after it
//                     installed its hooks (no credentials), --times times
//                     (default 1), then --then.
//   construct-fail-race
//                     construct failing runners one after the other while
//                     another thread sends SIGTERM whenever a runner owns it,
//                     so that SIGTERM stops run while failed constructions
//                     unwind; print "RACE DONE <failed>/<constructions> STOPS
//                     <stops>" and exit 0.
//   child-sleep       wait for a signal for ever (a child process for the
//                     clean-up tests).
//   child-orphaner    start a child-sleep grandchild, print
//                     "GRANDCHILD <pid>", and exit (orphaning it).
// Options:
//   --polls=N                 work loops (default 1).
//   --then=exit|sigterm       after construct-*: return from main, or raise
//                             SIGTERM (default exit).
//   --exit-hook-marker=FILE   put a task in the runner's task map whose stop
//                             appends "stop wait=<0|1>" to FILE: each stop and
//                             force_stop of the runner leaves a line.
//   --children=N              (run) once the work loops poll, start N
//                             child-sleep children and print "CHILD <pid>".
//   --stubborn-children=N     same, but children that block SIGTERM.
//   --orphans=N               same with child-orphaner: their grandchildren
//                             are orphaned while the runner runs.
//   --cleanup-grace=SECONDS   grace period of the process clean-up guard.
//   --iterations=N            (construct-fail-race) constructions (default 2000),
//   --min-stops=N             and more until N stops ran (default 20, at most
//                             60 s).
// "READY" is printed once the work loops poll the fake platform (the main
// thread is then inside the launcher) and the children, if any, started.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quelvora/utils/logging.h"
#include "quelvora_protocol/base_runner.h"
#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/process_hooks.h"
#include "testing/fake_platform.h"
#include "testing/helper_args.h"
#include "testing/test_runner.h"

extern char** environ;

namespace {

namespace qp = quelvora_protocol;
using quelvora::testing::FakePlatform;
using quelvora::testing::TestRunner;

using quelvora::testing::say;

quelvora::testing::HelperArgs g_args;

std::string arg(const std::string& name, const std::string& fallback = "") {
  return g_args.get(name, fallback);
}

// A task that only records its stops in the marker file.
class MarkerTask : public qp::RunnerTask {
 public:
  explicit MarkerTask(std::string path) : path_(std::move(path)) {}
  const std::string& item_id() const override { return item_id_; }
  bool is_done() const override { return false; }
  void stop(bool wait, bool) override {
    const std::string line = std::string("stop wait=") + (wait ? "1" : "0") + "\n";
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
  }
  quelvora::api::RunnerItemOutput start() override { return {}; }
  void refresh(const std::string&, const quelvora::api::AutoAnnotationRequest&) override {}

 private:
  std::string path_;
  std::string item_id_ = "task-marker-1";
};

void add_marker_task(qp::BaseRunner& runner) {
  const std::string marker = arg("exit-hook-marker");
  if (marker.empty()) return;
  std::lock_guard<std::mutex> lock(runner.auto_annotation_tasks_lock);
  runner.auto_annotation_tasks.set("marker", std::make_shared<MarkerTask>(marker));
}

// Starts this program again in `mode`; stdout to /dev/null unless kept.
pid_t spawn_self(const std::string& mode, bool keep_stdout, bool block_sigterm = false) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!keep_stdout) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t mask, defaults;
  sigemptyset(&mask);
  if (block_sigterm) sigaddset(&mask, SIGTERM);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string exe = "/proc/self/exe";
  std::string mode_arg = "--mode=" + mode;
  char* argv[] = {exe.data(), mode_arg.data(), nullptr};
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    std::fprintf(stderr, "spawn failed: %s\n", std::strerror(err));
    std::exit(4);
  }
  return pid;
}

void start_children() {
  for (int i = 0; i < std::stoi(arg("children", "0")); ++i) {
    say("CHILD " + std::to_string(spawn_self("child-sleep", false)));
  }
  for (int i = 0; i < std::stoi(arg("stubborn-children", "0")); ++i) {
    say("CHILD " + std::to_string(spawn_self("child-sleep", false, /*block_sigterm=*/true)));
  }
  for (int i = 0; i < std::stoi(arg("orphans", "0")); ++i) {
    const pid_t orphaner = spawn_self("child-orphaner", /*keep_stdout=*/true);
    // Once it is reaped its child has been re-parented (to us, when the
    // clean-up guard made this process a subreaper).
    int status = 0;
    while (::waitpid(orphaner, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Kept reachable for the whole process: the exit hook uses the runner.
FakePlatform* g_platform = nullptr;
TestRunner* g_runner = nullptr;

qp::BaseRunnerOptions options_for(const std::string& address) {
  auto options = quelvora::testing::runner_options(address, std::stoi(arg("polls", "1")));
  return options;
}

int run() {
  FakePlatform::Options fake_options;
  fake_options.idle_poll_timeout = std::chrono::milliseconds(100);
  g_platform = new FakePlatform(fake_options);
  g_platform->start();
  if (!arg("cleanup-grace").empty()) {
    qp::utils::set_process_cleanup_grace(qp::utils::Seconds(std::stod(arg("cleanup-grace"))));
  }

  g_runner = new TestRunner(options_for(g_platform->address()));
  g_runner->timing.time_before_retry = qp::utils::Seconds(0.05);
  g_runner->timing.thread_start_delay = qp::utils::Seconds(0.001);
  add_marker_task(*g_runner);
  const int polls = g_runner->num_parallel_polls;

  std::thread([polls] {
    if (!g_platform->wait_until(
            [polls] {
              return g_platform->open_calls(quelvora::testing::CallKind::work) >= polls;
            },
            std::chrono::seconds(60))) {
      say("NOT READY");
      return;
    }
    start_children();
    say("READY");
  }).detach();

  try {
    g_runner->start();
  } catch (const std::exception& e) {
    say(std::string("START FAILED: ") + e.what());
    g_platform->stop();
    return 2;
  }
  say("START RETURNED");
  // The fake joins its call threads; the exit hook's stop needs no platform.
  g_platform->stop();
  return 0;
}

int then() {
  const std::string then = arg("then", "exit");
  if (then == "sigterm") {
    ::raise(SIGTERM);
    say("SURVIVED SIGTERM");
    return 3;
  }
  return 0;
}

int construct_destroy() {
  {
    TestRunner runner(options_for("127.0.0.1:1"));
    add_marker_task(runner);
    say("CONSTRUCTED");
  }
  say("DESTROYED");
  return then();
}

int construct_fail() {
  const int times = std::stoi(arg("times", "1"));
  for (int i = 0; i < times; ++i) {
    auto options = options_for("127.0.0.1:1");
    options.pat.reset();
    options.token.reset();
    try {
      TestRunner runner(std::move(options));
      say("CONSTRUCTED");
      return 5;
    } catch (const std::exception& e) {
      say(std::string("CONSTRUCTION FAILED: ") + e.what());
    }
  }
  return then();
}

int construct_fail_race() {
  // The disposition a runner's SIGTERM target replaces and restores: with
  // the default one, a SIGTERM between two runners would end the process.
  ::signal(SIGTERM, SIG_IGN);
  const int iterations = std::stoi(arg("iterations", "2000"));
  const int min_stops = std::stoi(arg("min-stops", "20"));
  // Each stop runs while a runner's target is installed, that is during its
  // construction; they are counted from the log.
  quelvora::utils::logging::CaptureSink log;
  std::atomic<bool> done{false};
  std::thread sender([&done] {
    while (!done) {
      if (qp::utils::has_sigterm_target()) ::kill(::getpid(), SIGTERM);
      std::this_thread::yield();
    }
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int constructions = 0;
  int failed = 0;
  while (constructions < iterations ||
         (log.count("Stopping runner...") < min_stops && std::chrono::steady_clock::now() < give_up)) {
    auto options = options_for("127.0.0.1:1");
    options.pat.reset();
    options.token.reset();
    ++constructions;
    try {
      TestRunner runner(std::move(options));
    } catch (const std::exception&) {
      ++failed;
    }
  }
  done = true;
  sender.join();
  say("RACE DONE " + std::to_string(failed) + "/" + std::to_string(constructions) + " STOPS " +
      std::to_string(log.count("Stopping runner...")));
  return failed == constructions ? 0 : 5;
}

int child_sleep() {
  for (;;) ::pause();
}

int child_orphaner() {
  say("GRANDCHILD " + std::to_string(spawn_self("child-sleep", false)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  g_args = quelvora::testing::HelperArgs(argc, argv);
  const std::string mode = arg("mode", "run");
  if (mode == "run") return run();
  if (mode == "construct-destroy") return construct_destroy();
  if (mode == "construct-fail") return construct_fail();
  if (mode == "construct-fail-race") return construct_fail_race();
  if (mode == "child-sleep") return child_sleep();
  if (mode == "child-orphaner") return child_orphaner();
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 64;
}
