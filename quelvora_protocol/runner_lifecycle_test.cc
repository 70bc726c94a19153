// qp-test-labels: grpc
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/helper_process.h"

#include "quelvora/utils/logging.h"
#include "quelvora_protocol/base_runner.h"
#include "quelvora_protocol/cancellation.h"
#include "quelvora_protocol/runner_settings.h"
#include "quelvora_protocol/utils/threads.h"
#include "testing/test_runner.h"

extern char** environ;

namespace quelvora_protocol {

// Lets the tests give a runner a loop pool, as the launcher does.
class RunnerTestAccess {
 public:
  // Swaps the runner's pool under pool_mu_, the same mutex the runner's field is guarded by. The
  // stop tests install a pool whose loop they block and release themselves, so they can see
  // whether stop waits for it.
  static void set_pool(BaseRunner& runner, std::shared_ptr<utils::ThreadPoolExecutor> pool) {
    std::lock_guard<std::mutex> lock(runner.pool_mu_);
    runner.pool_ = std::move(pool);
  }
};

namespace {

using namespace std::chrono_literals;
using quelvora::testing::TestRunner;
using quelvora::utils::logging::CaptureSink;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace logging = quelvora::utils::logging;

using quelvora::testing::HelperProcess;
// Upper bound for waits that should end long before it, so a hang fails the test instead of
// blocking it forever.
constexpr auto kLong = 30s;  // generous bound for waits that must end

// One parallel poll by default, which is why the start test expects the line "Starting 1
// threads...".
std::unique_ptr<TestRunner> make_runner(int num_parallel_polls = 1) {
  return std::make_unique<TestRunner>(
      quelvora::testing::runner_options("127.0.0.1:1", num_parallel_polls));
}

// ------------------------------------------------------------- stop

struct TaskCall {
  // One entry per stop call, appended in the order the calls arrive; checked through IsCall.
  std::string task;
  bool wait;
  bool tasks_lock_held;  // by the stopping thread, at the time of the call
};

// A task that records its stops.
class RecordingTask : public RunnerTask {
 public:
  // `calls` is held by reference, so the test's vector must outlive every task. `on_stop` is
  // optional and runs after the call is recorded.
  RecordingTask(std::string name, BaseRunner& runner, std::vector<TaskCall>& calls,
                std::function<void()> on_stop = {})
      : name_(std::move(name)), runner_(runner), calls_(calls), on_stop_(std::move(on_stop)) {}
  const std::string& item_id() const override { return name_; }
  // Never done, so the runner treats every recording task as still running.
  bool is_done() const override { return false; }
  // Probes the runner's task lock from a separate thread. A std::mutex try_lock by the thread that
  // already owns it is undefined, while from another thread it fails exactly when some thread
  // holds the lock. The second flag is ignored.
  void stop(bool wait, bool) override {
    bool free = false;
    // Joined before `free` is read, so the by-reference capture never outlives this frame.
    std::thread([&] {
      free = runner_.auto_annotation_tasks_lock.try_lock();
      if (free) runner_.auto_annotation_tasks_lock.unlock();
    }).join();
    calls_.push_back({name_, wait, !free});
    if (on_stop_) on_stop_();
  }
  api::RunnerItemOutput start() override { return {}; }
  void refresh(const std::string&, const api::AutoAnnotationRequest&) override {}

 private:
  std::string name_;
  BaseRunner& runner_;
  std::vector<TaskCall>& calls_;
  std::function<void()> on_stop_;
};

// Besides the task name and wait flag, requires the lock to have been held, so every expected call
// also checks that stop runs under the task lock.
MATCHER_P2(IsCall, task, wait, "") {
  return arg.task == task && arg.wait == wait && arg.tasks_lock_held;
}

// t2 is inserted before t1, and the expected calls are t2 then t1: the map is iterated in
// insertion order, not in key order.
TEST(RunnerStopTest, StopsTasksInMapOrderUnderTheLockThenWaitsForThePoolAndEndsTheAbortPool) {
  auto runner = make_runner();
  std::vector<TaskCall> calls;
  utils::Event release_loop;
  {
    std::lock_guard<std::mutex> lock(runner->auto_annotation_tasks_lock);
    runner->auto_annotation_tasks.set(
        "t2", std::make_shared<RecordingTask>("t2", *runner, calls, [&] { release_loop.set(); }));
    runner->auto_annotation_tasks.set("t1", std::make_shared<RecordingTask>("t1", *runner, calls));
  }
  // One thread, kept busy by a loop that blocks until t2 is stopped.
  auto loops = std::make_shared<utils::ThreadPoolExecutor>(1);
  std::atomic<bool> loop_finished{false};
  loops->submit([&] {
    release_loop.wait();
    loop_finished = true;
  });
  RunnerTestAccess::set_pool(*runner, loops);
  // Taken before stop so the test can check afterwards that stop shut this pool down.
  auto abort_pool = _get_abort_executor();
  // Set first so that the false seen afterwards can only come from stop.
  utils::HealthProbeRequestHandler::is_alive = true;

  CaptureSink sink;
  runner->stop();
  EXPECT_TRUE(runner->is_stop);
  EXPECT_FALSE(utils::HealthProbeRequestHandler::is_alive);
  EXPECT_THAT(calls, ElementsAre(IsCall("t2", true), IsCall("t1", true)));
  EXPECT_TRUE(loop_finished) << "stop returned before the loop pool ended";
  EXPECT_TRUE(loops->is_shutdown());
  EXPECT_TRUE(abort_pool->is_shutdown());
  EXPECT_EQ(runner->auto_annotation_tasks.size(), 2u) << "tasks stay in the map";

  // The exit hook's second stop repeats every step and finds nothing to wait for.
  runner->stop();
  EXPECT_EQ(sink.count("Stopping runner..."), 2);
  EXPECT_EQ(calls.size(), 4u);
}

TEST(RunnerStopTest, ForceStopWaitsForNothingAndLeavesTheAbortPoolRunning) {
  auto runner = make_runner();
  std::vector<TaskCall> calls;
  {
    std::lock_guard<std::mutex> lock(runner->auto_annotation_tasks_lock);
    runner->auto_annotation_tasks.set("t1", std::make_shared<RecordingTask>("t1", *runner, calls));
    runner->auto_annotation_tasks.set("t2", std::make_shared<RecordingTask>("t2", *runner, calls));
  }
  auto loops = std::make_shared<utils::ThreadPoolExecutor>(1);
  utils::Event loop_started, release_loop;
  // The running job holds the pool's only thread, so the second job stays queued. force_stop must
  // cancel the queued job without waiting for the running one.
  utils::Future<void> running = loops->submit([&] {
    loop_started.set();
    release_loop.wait();
  });
  utils::Future<void> queued = loops->submit([] {});
  // Waits until the first job holds the thread, so the second is really queued before the pool is
  // handed over.
  ASSERT_TRUE(loop_started.wait_for(kLong));
  RunnerTestAccess::set_pool(*runner, loops);
  auto abort_pool = _get_abort_executor();

  CaptureSink sink;
  // Run on another thread so a force_stop that waits for the loop shows up as a timeout. The
  // future from std::async blocks in its destructor until the call ends, so the loop is released
  // before any ASSERT can leave the test.
  auto stopping = std::async(std::launch::async, [&] { runner->force_stop(); });
  const bool returned = stopping.wait_for(kLong) == std::future_status::ready;
  release_loop.set();  // lets the test end either way
  ASSERT_TRUE(returned) << "force_stop waited for a running loop";
  EXPECT_TRUE(runner->is_stop);
  EXPECT_TRUE(sink.contains("Force stopping runner..."));
  // Both tasks get wait=false, in insertion order, and under the task lock.
  EXPECT_THAT(calls, ElementsAre(IsCall("t1", false), IsCall("t2", false)));
  EXPECT_TRUE(queued.cancelled());
  // The abort pool keeps running, which the cancellation below relies on.
  EXPECT_FALSE(abort_pool->is_shutdown());

  // A cancellation after force_stop still reaches the abort callback.
  utils::Event aborted;
  register_item_abort_callback([&](const std::string& id) {
    if (id == "item-after-force-stop") aborted.set();
  });
  _trigger_abort(*runner, std::string("item-after-force-stop"));
  EXPECT_TRUE(aborted.wait_for(kLong));
  // Puts back the default callback so later tests in this process do not call into this test's
  // dead locals.
  register_item_abort_callback(_default_abort_callback);
  // The running job refers to `release_loop`, so it must end before this frame's locals go away.
  running.wait();
}

// ------------------------------------------------------------- start

class ScopedSettings {
 public:
  // Installs the override on construction and clears it on destruction, so each loop turn, even
  // one left early by an ASSERT, returns to the loaded settings. The override keeps its own
  // allocated copy of `s`.
  explicit ScopedSettings(RunnerSettings s) { testing_hooks::override_runner_settings(s); }
  ~ScopedSettings() { testing_hooks::override_runner_settings(std::nullopt); }
};

TEST(RunnerStartTest, LogsTheFlagLinesInOrderAndRunsOnce) {
  for (const bool control : {true, false}) {
    SCOPED_TRACE(control ? "control connection on" : "control connection off");
    RunnerSettings settings;
    settings.QUELVORA_CONTROL_CHANNEL_ENABLE = control;
    ScopedSettings scoped(settings);
    auto runner = make_runner();
    // With the runner already stopped, the work loop returns at once and start() comes back.
    runner->stop();  // the work loop then returns at once

    CaptureSink sink;
    runner->start();
    std::vector<std::string> messages;  // of start()'s own thread
    for (const auto& r : sink.records()) {
      // Keeps only records from start()'s own thread, so lines from the control-connection or loop
      // threads cannot disturb the order check.
      if (r.thread_name == utils::current_thread_name()) messages.push_back(r.message);
    }
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0], "process cleanup not enabled");
    EXPECT_EQ(messages[1], control ? "Control connection thread started"
                                   : "Control connection thread disabled by "
                                     "QUELVORA_CONTROL_CHANNEL_ENABLE");
    EXPECT_EQ(messages[2], "Starting 1 threads...");
    if (!control) {
      EXPECT_FALSE(utils::thread_name_alive("control-connection"));
    }

    // A second start on the same runner must throw.
    EXPECT_THROW(runner->start(), RuntimeError);
  }
}

// --------------------------------------------------- logging suppression

// Redirects file descriptor 2 into a pipe while alive.
class StderrCapture {
 public:
  StderrCapture() {
    // Flushes first so output already buffered by stdio goes to the real stderr, not into the
    // pipe.
    std::fflush(stderr);
    saved_ = dup(2);
    // O_CLOEXEC keeps both pipe ends out of any child the process spawns.
    if (pipe2(fds_, O_CLOEXEC) != 0) std::abort();
    dup2(fds_[1], 2);
  }
  ~StderrCapture() { restore(); }
  // restore() first puts fd 2 back and closes the pipe's write end, so the read loop sees
  // end-of-file once the pipe is drained; with the write end still open, the read would block.
  std::string take() {
    restore();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  // Returns at once once `saved_` is -1, so the destructor after take() does nothing.
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, 2);
    close(saved_);
    close(fds_[1]);
    saved_ = -1;
  }
  int saved_ = -1;
  int fds_[2] = {-1, -1};
};

// The failing sink makes every log write fail. A failure report written to stderr includes the
// message, so the captured text shows which writes were reported.
TEST(SuppressLoggingIoErrorTest, DropsWriteFailureReportsAndRestoresTheSwitch) {
  logging::set_raise_exceptions(true);
  StderrCapture capture;
  logging::testing_hooks::set_test_failing_sink(true);
  {
    _suppress_logging_io_error quiet;
    // Inside the scope the raise switch is off, whatever it was before.
    EXPECT_FALSE(logging::raise_exceptions());
    logging::logger().info("written inside the scope");
  }
  logging::logger().info("written after the scope");
  logging::testing_hooks::set_test_failing_sink(false);
  const std::string reports = capture.take();
  EXPECT_THAT(reports, HasSubstr("written after the scope"));
  EXPECT_THAT(reports, Not(HasSubstr("written inside the scope")));

  // For both earlier values, a body that throws must still leave the switch as it was before the
  // scope.
  for (const bool before : {true, false}) {
    logging::set_raise_exceptions(before);
    EXPECT_THROW(
        {
          _suppress_logging_io_error quiet;
          throw ValueError("body failed");
        },
        ValueError);
    EXPECT_EQ(logging::raise_exceptions(), before);
  }
  // Back to the value the test set at its start.
  logging::set_raise_exceptions(true);
}

// ------------------------------------------------ the runner in a process

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one character past each match, so overlapping matches count: "aa" occurs 3
  // times in "aaaa". An empty `what` counts text.size() + 1.
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// A file that does not exist reads as the empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh path for a marker file (not created).
std::string marker_path() {
  // The process id together with a per-process counter keeps paths apart across tests and across
  // concurrent test processes. Any leftover file of the same name is removed.
  static std::atomic<int> n{0};
  const auto path = std::filesystem::temp_directory_path() /
                    ("runner_lifecycle_marker_" + std::to_string(getpid()) + "_" +
                     std::to_string(n++));
  std::filesystem::remove(path);
  return path.string();
}

// The helper's exit hook writes one "stop wait=N" line per stop. Two wait=1 lines mean both the
// SIGTERM stop and the exit-hook stop waited.
TEST(RunnerProcessTest, SigtermStopsTheRunnerAndTheExitHookStopsItAgain) {
  const std::string marker = marker_path();
  HelperProcess helper("runner_helper", {"--mode=run", "--polls=2", "--exit-hook-marker=" + marker});
  ASSERT_TRUE(helper.wait_for("READY")) << helper.output();
  helper.send(SIGTERM);
  const int status = helper.wait_exit();
  const std::string out = helper.output();
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  // One stop from SIGTERM while start() ran, one from the exit hook after it.
  const auto returned = out.find("START RETURNED");
  ASSERT_NE(returned, std::string::npos) << out;
  EXPECT_EQ(count_of(out.substr(0, returned), "Stopping runner..."), 1) << out;
  EXPECT_EQ(count_of(out.substr(returned), "Stopping runner..."), 1) << out;
  EXPECT_EQ(read_file(marker), "stop wait=1\nstop wait=1\n");
  std::filesystem::remove(marker);
}

// Exit status 130 is 128 plus SIGINT's number, 2. A single wait=0 line means only force_stop ran
// and the exit hook did not.
TEST(RunnerProcessTest, SigintWhileTheLauncherWaitsForceStopsAndExits130WithoutExitHook) {
  const std::string marker = marker_path();
  HelperProcess helper("runner_helper", {"--mode=run", "--polls=2", "--exit-hook-marker=" + marker});
  ASSERT_TRUE(helper.wait_for("READY")) << helper.output();
  helper.send(SIGINT);
  const int status = helper.wait_exit();
  const std::string out = helper.output();
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out;
  EXPECT_EQ(WEXITSTATUS(status), 130) << out;
  EXPECT_THAT(out, HasSubstr("KeyboardInterrupt caught by main thread. Shutting down..."));
  EXPECT_THAT(out, HasSubstr("Force stopping runner..."));
  EXPECT_THAT(out, Not(HasSubstr("Stopping runner...")));
  EXPECT_THAT(out, Not(HasSubstr("START RETURNED")));
  EXPECT_EQ(read_file(marker), "stop wait=0\n");
  std::filesystem::remove(marker);
}

// A runner that is destroyed, or whose construction failed after it
// installed its hooks, leaves neither a SIGTERM target nor an exit hook: a
// normal exit runs no stop, and SIGTERM has its default action again.
TEST(RunnerProcessTest, DestroyedOrFailedRunnersLeaveNoHooks) {
  // Each way of ending the runner, construction then destruction or a failed construction, is
  // paired with a normal exit and with a SIGTERM.
  struct Case {
    std::string mode;
    std::string then;
  };
  for (const Case& c : {Case{"construct-destroy", "exit"}, Case{"construct-destroy", "sigterm"},
                        Case{"construct-fail", "exit"}, Case{"construct-fail", "sigterm"}}) {
    SCOPED_TRACE(c.mode + " then " + c.then);
    const std::string marker = marker_path();
    HelperProcess helper(
        "runner_helper",
        {"--mode=" + c.mode, "--then=" + c.then, "--exit-hook-marker=" + marker});
    // No READY handshake: the helper runs its mode to the end on its own.
    const int status = helper.wait_exit();
    const std::string out = helper.output();
    EXPECT_THAT(out, HasSubstr(c.mode == "construct-fail" ? "CONSTRUCTION FAILED" : "DESTROYED"));
    if (c.then == "exit") {
      ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out;
      EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    } else {
      // With no handler left, SIGTERM's default action ends the process, so it must be reported as
      // signalled.
      ASSERT_TRUE(WIFSIGNALED(status)) << status << "\n" << out;
      EXPECT_EQ(WTERMSIG(status), SIGTERM) << out;
    }
    EXPECT_THAT(out, Not(HasSubstr("Stopping runner...")));
    // No marker file means no stop ran. If one exists, its contents go into the failure message.
    EXPECT_FALSE(std::filesystem::exists(marker)) << read_file(marker);
    std::filesystem::remove(marker);
  }
}

// The library's settings load once; when that fails, every use fails with
// the same error, not only the first (a later runner must not start on
// settings that were never read).
TEST(RunnerProcessTest, ASettingThatFailsToLoadFailsEveryConstruction) {
  // With this environment value the library's settings fail to load. Two matching failure lines
  // show the second construction raised the same error again.
  HelperProcess helper("runner_helper", {"--mode=construct-fail", "--times=2"},
                       {{"QUELVORA_TIME_BETWEEN_STREAM_REQUESTS", "2000"}});
  const int status = helper.wait_exit();
  const std::string out = helper.output();
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_EQ(count_of(out, "CONSTRUCTION FAILED: Buffer waiting too long [3]"), 2) << out;
}

// A constructor that throws after installing the hooks unwinds while a
// SIGTERM stop of that runner may be running: the stop must find every part
// of the runner it uses still there (an address-sanitizer build reports the
// use of a freed part).
TEST(RunnerProcessTest, FailedConstructionsRacingSigtermStopsUseNothingFreed) {
  HelperProcess helper("runner_helper",
                       {"--mode=construct-fail-race", "--iterations=2000", "--min-stops=20"});
  // A longer bound than the default, for 2000 constructions.
  const int status = helper.wait_exit(std::chrono::seconds(120));
  const std::string out = helper.output();
  // Output is cut to its first 4000 characters to keep the failure message readable.
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out.substr(0, 4000);
  EXPECT_EQ(WEXITSTATUS(status), 0) << out.substr(0, 4000);
  EXPECT_THAT(out, HasSubstr("RACE DONE "));
  // At least one stop must have run, or no construction actually raced a SIGTERM.
  EXPECT_GE(count_of(out, "Stopping runner..."), 1) << "no stop ran during a construction";
}

// Errors other than ESRCH, such as EPERM, still mean a process with that id exists.
bool process_exists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// Whether the runner is stopped (SIGTERM) or interrupted (SIGINT while the
// launcher waits for pooled loops, which exits at once with 130), its
// children and adopted orphans do not outlive it.
TEST(RunnerProcessTest, ProcessCleanupEndsChildrenAndAdoptedOrphansOnSigtermAndInterrupt) {
  // Each signal is paired with its expected exit status: 0 after a stop, 130 after an interrupt.
  for (const auto& [signo, exit_status] : {std::pair{SIGTERM, 0}, std::pair{SIGINT, 130}}) {
    SCOPED_TRACE(strsignal(signo));
    HelperProcess helper("runner_helper", {"--mode=run", "--polls=2", "--children=1",
                                           "--stubborn-children=1", "--orphans=1",
                                           "--cleanup-grace=0.3"},
                         {{"QUELVORA_ENABLE_PROCESS_CLEANUP", "true"}});
    ASSERT_TRUE(helper.wait_for("READY")) << helper.output();
    // The pids the helper prints. Three in total matches the "3 child process(es)" cleanup line.
    // The one SIGKILL line expects a single descendant still running after the 0.3 s grace.
    std::vector<pid_t> descendants = helper.numbers_after("CHILD ");
    for (pid_t pid : helper.numbers_after("GRANDCHILD ")) descendants.push_back(pid);
    ASSERT_EQ(descendants.size(), 3u) << helper.output();
    for (pid_t pid : descendants) EXPECT_TRUE(process_exists(pid)) << pid;

    helper.send(signo);
    const int status = helper.wait_exit();
    const std::string out = helper.output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == exit_status) << status << "\n" << out;
    EXPECT_THAT(out, HasSubstr("Process cleanup enabled"));
    EXPECT_THAT(out, HasSubstr("Process cleanup: sending SIGTERM to 3 child process(es)"));
    EXPECT_THAT(out,
                HasSubstr("Process cleanup: sending SIGKILL to 1 child process(es) still running"));
    EXPECT_THAT(out, Not(HasSubstr("process cleanup not enabled")));
    for (pid_t pid : descendants) {
      EXPECT_FALSE(process_exists(pid)) << pid << " outlived the runner";
      // Sent after the checks so that a failed run leaves no stray process; it has no effect on a
      // process that is already gone.
      kill(pid, SIGKILL);  // never leave one behind
    }
  }
}

}  // namespace
}  // namespace quelvora_protocol
