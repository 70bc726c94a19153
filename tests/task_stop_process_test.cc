// qp-test-labels: ffmpeg grpc
// A model author's program stopped by SIGTERM while an auto-annotation task
// runs, seen from outside: the helper program testing/task_helper_main.cc
// destroys its runner as soon as start() has returned, so the stop that
// SIGTERM began must be over by then and no task may call the model any
// more. The program exits 0 and leaves no ffmpeg child behind. A stop that
// arrives while a task's start probes a source that never answers does not
// wait the probe out.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quelvora_protocol/auto_annotation_task_fixture_test.h"
#include "testing/helper_process.h"
#include "testing/process_census.h"

namespace {

namespace fs = std::filesystem;
namespace tt = quelvora_protocol::task_test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Whether each of `lines` is in `out`, the first of each in this order.
::testing::AssertionResult in_order(const std::string& out, const std::vector<std::string>& lines) {
  std::size_t last = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto at = out.find(lines[i]);
    if (at == std::string::npos) return ::testing::AssertionFailure() << "no \"" << lines[i] << "\"";
    if (i > 0 && at < last) {
      return ::testing::AssertionFailure() << "\"" << lines[i] << "\" before \"" << lines[i - 1] << "\"";
    }
    last = at;
  }
  return ::testing::AssertionSuccess();
}

class TaskStopProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Orphans of the helper (an ffmpeg child it left running) come to this
    // process instead of init, where the test can see them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    char pattern[] = "/tmp/qp-task-stop-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    clip_ = dir_ / "clip.mp4";  // 20 s, 200 frames: far more than a test runs
    tt::make_clip(clip_, {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=20", "-c:v", "mpeg4"});
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Children of this process that still run (adopted orphans); the zombies
  // among them are collected.
  static std::vector<pid_t> running_children() {
    std::vector<pid_t> running;
    for (const auto& child : quelvora::testing::children()) {
      if (child.state == 'Z') {
        ::waitpid(child.pid, nullptr, 0);
      } else {
        running.push_back(child.pid);
      }
    }
    return running;
  }

  // A run of the helper that SIGTERM stops while its task runs.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> lines{};  // texts the output must hold
  };
  // Each case's program exits 0 with the stop over before start() returned,
  // and leaves no child.
  void run_cases(const std::vector<Case>& cases);

  static fs::path dir_;
  static fs::path clip_;
};

fs::path TaskStopProcessTest::dir_;
fs::path TaskStopProcessTest::clip_;

// In both cases the work loops end (the platform answers their long polls
// with "no work") long before the stop has finished with the task: the task
// still has frames left in its pipe when SIGTERM arrives, and each takes its
// time, either in the model or waiting for room in a full upload queue whose
// uploads the platform answers late.
TEST_F(TaskStopProcessTest, SigtermWhileATaskRunsEndsTheProgramCleanly) {
  const std::vector<Case> cases = {
      {"slow model", {"--frame-ms=300", "--sigterm-after-uploads=2"}, {}},
      {"full upload queue, uploads answered late",
       {"--upload-delay-ms=1500", "--sigterm-after-uploads=3", "--linger-ms=3000"},
       {{"QUELVORA_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE", "1"},
        {"QUELVORA_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE", "5"}}},
  };
  run_cases(cases);
}

// A platform that never answers annotation uploads: each call fails at its
// deadline and none resets the upload watchdog. A waiting stop drains the
// upload queue, batch after batch; the watchdog, still armed during that
// drain, stops the task once no upload has returned for its interval, which
// drops the batches still queued, so the program ends.
TEST_F(TaskStopProcessTest, SigtermWithUploadsNeverAnsweredEndsAtTheUploadWatchdog) {
  const std::vector<Case> cases = {
      {"uploads never answered",
       {"--frame-ms=20", "--upload-delay-ms=3600000", "--upload-timeout-ms=500", "--sigterm-after-uploads=2"},
       {{"QUELVORA_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE", "1"},
        {"QUELVORA_TASK_FRAME_DELAY_STOP_SECONDS", "3"}},
       {"stopping auto-annotation task due to not uploading a batch for 0:00:03",
        "annotations due to stop signal"}},
  };
  run_cases(cases);
}

void TaskStopProcessTest::run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back("--clip=" + clip_.string());
    quelvora::testing::HelperProcess helper("task_helper", args, c.env);
    const int status = helper.wait_exit(120s);
    const std::string out = helper.output();
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out.substr(0, 6000);
    EXPECT_EQ(WEXITSTATUS(status), 0) << out.substr(0, 6000);
    EXPECT_THAT(out, Not(HasSubstr("MODEL CALLED AFTER START RETURNED")));
    EXPECT_TRUE(in_order(out, {"SIGTERM\n", "START RETURNED\n", "DESTROYED\n"})) << out.substr(0, 6000);
    // The task was stopped by that stop, not cut off by the end of start().
    EXPECT_THAT(out, Not(HasSubstr("no longer available")));
    EXPECT_EQ(helper.numbers_after("FFMPEG ").size(), 1u) << out.substr(0, 6000);
    for (const std::string& line : c.lines) EXPECT_THAT(out, HasSubstr(line));
    EXPECT_THAT(running_children(), ::testing::IsEmpty());
  }
}

// start() can also end without a stop: the single inline loop ends at an
// interrupt, or a work loop ends with an error. The program then destroys its
// runner, and the process-exit hook that would have stopped it with it, so
// start() runs the waiting stop itself before it returns or raises: each
// frame the model answered reaches the platform (one batch a frame here, and
// the platform answers uploads slowly, so batches wait in the upload queue),
// the child is collected, and the other work loop has ended.
TEST_F(TaskStopProcessTest, StartEndingWithoutAStopStopsTheRunnerItself) {
  const std::map<std::string, std::string> env = {{"QUELVORA_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE", "1"}};
  const std::vector<std::string> slow = {"--frame-ms=30", "--upload-delay-ms=100", "--sigterm-after-uploads=3"};
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* trigger;
    const char* raised;  // what start() raised, if anything
  } cases[] = {
      {"interrupt of the inline loop", {"--polls=1", "--signal=INT"}, "SIGINT\n", nullptr},
      {"a work loop's error", {"--polls=2", "--fail-loop"}, "FAIL LOOP\n",
       "START RAISED no failure output for the failing item\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), slow.begin(), slow.end());
    args.push_back("--clip=" + clip_.string());
    quelvora::testing::HelperProcess helper("task_helper", args, env);
    const int status = helper.wait_exit(120s);
    const std::string out = helper.output();
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out.substr(0, 6000);
    EXPECT_EQ(WEXITSTATUS(status), 0) << out.substr(0, 6000);
    EXPECT_THAT(out, Not(HasSubstr("MODEL CALLED AFTER START RETURNED")));
    // One stop, run by start() itself: the runner is gone before the exit.
    EXPECT_TRUE(in_order(out, {c.trigger, "Stopping runner...", "START RETURNED\n", "DESTROYED\n"}))
        << out.substr(0, 6000);
    EXPECT_EQ(out.find("Stopping runner...", out.find("Stopping runner...") + 1), std::string::npos);
    if (c.raised) {
      EXPECT_THAT(out, HasSubstr(c.raised));
    }
    EXPECT_THAT(out, Not(HasSubstr("no longer available")));
    const auto predicted = helper.numbers_after("FRAMES PREDICTED ");
    const auto uploaded = helper.numbers_after("FRAMES UPLOADED ");
    ASSERT_EQ(predicted.size(), 1u) << out.substr(0, 6000);
    ASSERT_EQ(uploaded.size(), 1u) << out.substr(0, 6000);
    EXPECT_GT(predicted[0], 3);
    EXPECT_EQ(uploaded[0], predicted[0]);
    EXPECT_EQ(helper.numbers_after("CHILDREN "), std::vector<int>{0}) << out.substr(0, 6000);
    // Neither a work loop nor an upload worker runs any more.
    EXPECT_EQ(helper.numbers_after("POOL THREADS "), std::vector<int>{0}) << out.substr(0, 6000);
    EXPECT_THAT(running_children(), ::testing::IsEmpty());
  }
}

// The model stops the runner from one of the task's frames while another
// stop is already stopping that task: SIGTERM's or another thread's stop,
// which holds the runner's task lock while it waits for the task's worker,
// or the stop of the task's closing schedule, which waits for the worker
// from the task's refresh thread. The worker is inside the model making that
// very call. The model's call returns at once, leaving the task to the stop
// in progress, and the program ends as under SIGTERM alone. With no other
// stop, the frame's stop stops the task itself: its worker, inside the
// model, reads no more of the child's output, so the child, blocked writing
// to the full pipe, must be killed rather than asked to end.
//
// The late cases turn the order round: the frame's stop comes first, and
// the other one while it is under way. SIGTERM's or another thread's stop
// takes the task lock between the two passes of the frame's stop and joins
// the frame's worker; the closing schedule's stop comes once the frame's
// stop has told the task to stop, from the refresh thread, which the
// frame's stop joins: it must return at once rather than join the worker.
// In the last cases a second task's
// frame stops the runner while the stop of the first task's frame is about
// to join that second task's worker (the platform cancelled the second task
// a moment before). In each, no stop may wait for one that waits for its
// own thread. A program that hangs fails the case at the limit. The frames
// the model answered before its call all reach the platform, which answers
// uploads late, so that some are still queued when the frame stops.
TEST_F(TaskStopProcessTest, StopFromAFrameWhileAnotherStopStopsTheTask) {
  const struct {
    const char* call;
    const char* other;
    const char* trigger;
    bool late = false;
    const char* polls = "2";
  } cases[] = {
      {"stop", "sigterm", "SIGTERM\n"},
      {"force_stop", "sigterm", "SIGTERM\n"},
      {"stop", "thread", "STOP FROM THREAD\n"},
      {"force_stop", "thread", "STOP FROM THREAD\n"},
      {"stop", "schedule", "SCHEDULE CLOSES\n"},
      {"stop", "none", "NO OTHER STOP\n"},
      {"stop", "sigterm", "SIGTERM\n", true},
      {"stop", "sigterm", "SIGTERM\n", true, "1"},
      {"stop", "thread", "STOP FROM THREAD\n", true},
      {"stop", "schedule", "SCHEDULE CLOSES\n", true},
      {"stop", "cancelled-task", "CANCEL SECOND TASK\n"},
      {"stop", "cancelled-task", "CANCEL SECOND TASK\n", false, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " from a frame while the stop of " + c.other + " stops the task" +
                 (c.late ? ", the frame's first" : "") + ", " + c.polls + " work loop(s)");
    std::vector<std::string> args = {"--clip=" + clip_.string(), "--frame-ms=20", "--upload-delay-ms=150",
                                     "--sigterm-after-uploads=2",
                                     std::string("--stop-from-frame=") + c.call,
                                     std::string("--other-stop=") + c.other, std::string("--polls=") + c.polls};
    if (c.late) args.push_back("--other-stop-late");
    quelvora::testing::HelperProcess helper("task_helper", args,
                                            {{"QUELVORA_TASK_TIME_OF_DAY_REFRESH_INTERVAL_SECONDS", "0.01"},
                                             {"QUELVORA_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE", "1"}});
    // Far beyond the few seconds a case takes.
    const int status = helper.wait_exit(30s);
    const std::string out = helper.output();
    if (status == -1) {
      ADD_FAILURE() << "the program hangs\n" << out.substr(0, 6000);
      continue;  // the helper is killed; the next case runs
    }
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out.substr(0, 6000);
    EXPECT_EQ(WEXITSTATUS(status), 0) << out.substr(0, 6000);
    EXPECT_TRUE(in_order(out, {c.trigger, "FRAME STOP RETURNED\n", "START RETURNED\n", "DESTROYED\n"}))
        << out.substr(0, 6000);
    if (std::string(c.other) == "cancelled-task") {
      EXPECT_TRUE(in_order(out, {c.trigger, "STOP FROM SECOND FRAME RETURNED\n", "START RETURNED\n"}))
          << out.substr(0, 6000);
    }
    EXPECT_THAT(out, Not(HasSubstr("MODEL CALLED AFTER START RETURNED")));
    const auto before_stop = helper.numbers_after("FRAMES BEFORE STOP ");
    const auto uploaded = helper.numbers_after("FRAMES UPLOADED ");
    ASSERT_EQ(before_stop.size(), 1u) << out.substr(0, 6000);
    ASSERT_EQ(uploaded.size(), 1u) << out.substr(0, 6000);
    EXPECT_GT(before_stop[0], 0);
    EXPECT_GE(uploaded[0], before_stop[0]) << out.substr(0, 6000);
    EXPECT_EQ(helper.numbers_after("CHILDREN "), std::vector<int>{0}) << out.substr(0, 6000);
    EXPECT_EQ(helper.numbers_after("POOL THREADS "), std::vector<int>{0}) << out.substr(0, 6000);
    EXPECT_THAT(running_children(), ::testing::IsEmpty());
  }
}

// A source that accepts connections and never sends a byte: the probe would
// wait for it up to its time limit (60 s), holding the runner's task lock.
TEST_F(TaskStopProcessTest, SignalDuringTheMediaProbeEndsTheProbeAtOnce) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);  // the kernel completes the connection; nobody reads
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // SIGTERM stops the runner; SIGINT ends the inline loop (start() returns)
  // or, with pooled loops, force-stops the runner and ends the process at
  // once with 130.
  const struct {
    const char* signal;
    const char* polls;
    int status;
  } cases[] = {{"TERM", "2", 0}, {"INT", "1", 0}, {"INT", "2", 130}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("SIG") + c.signal + " with " + c.polls + " work loops");
    quelvora::testing::HelperProcess helper(
        "task_helper", {"--clip=" + url, "--sigterm-when-probing", "--sigterm-delay-ms=1000",
                        std::string("--signal=") + c.signal, std::string("--polls=") + c.polls});
    // Far less than the probe's own limit.
    const int status = helper.wait_exit(30s);
    const std::string out = helper.output();
    ASSERT_NE(status, -1) << "still running\n" << out.substr(0, 6000);
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out.substr(0, 6000);
    EXPECT_EQ(WEXITSTATUS(status), c.status) << out.substr(0, 6000);
    EXPECT_EQ(helper.numbers_after("PROBING ").size(), 1u) << out.substr(0, 6000);
    if (c.status == 0) {
      EXPECT_THAT(out, HasSubstr("ffprobe was stopped before it finished"));
      EXPECT_TRUE(in_order(out, {"START RETURNED\n", "DESTROYED\n"})) << out.substr(0, 6000);
    }
    EXPECT_THAT(running_children(), ::testing::IsEmpty());
  }
  ::close(listener);
}

}  // namespace
