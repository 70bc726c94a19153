// task_helper: a model author's program whose runner is stopped by SIGTERM
// (or whose start() ends otherwise: SIGINT, a work loop's error) while an
// auto-annotation task is in flight, so tests can check from the outside how
// such a program ends (exit status, output, children left).
// Tests spawn it (posix_spawn) from QP_TEST_HELPER_DIR.
//
// Usage: task_helper --clip=PATH [options]
// The program runs a fake platform of its own that offers one task on PATH
// to the runner's primary work loop and answers every other long poll with
// "no work" after --idle-poll-ms. The runner is a local object of main, as
// in a model author's program: it is destroyed when start() has returned,
// and its model's destructor runs first.
// Options:
//   --polls=N                   work loops (default 2).
//   --frame-ms=N                the model takes N ms per frame (default 0).
//   --upload-delay-ms=N         the platform answers each annotation upload
//                               N ms late (default 0).
//   --upload-timeout-ms=N       the deadline of the task's upload calls
//                               (default: the client's own, 60 s).
//   --sigterm-after-uploads=N   raise SIGTERM once N upload calls reached the
//                               platform (default 2).
//   --sigterm-when-probing      raise SIGTERM as soon as the task's media
//                               probe (an ffprobe child) runs instead; prints
//                               "PROBING <pid>" first.
//   --sigterm-delay-ms=N        raise that SIGTERM N ms later (default 0).
//   --signal=INT                raise SIGINT instead of SIGTERM.
//   --fail-loop                 instead of a signal, the platform offers the
//                               primary work loop an item whose prediction
//                               fails and whose failure output cannot be
//                               built either, which ends that loop; prints
//                               "FAIL LOOP".
//   --idle-poll-ms=N            "no work" answer delay (default 500).
//   --stop-from-frame=CALL      instead of a signal, the model itself calls
//                               the runner's CALL ("stop" or "force_stop")
//                               from a frame, while another stop is stopping
//                               the task: once N uploads reached the
//                               platform, the next frame begins that other
//                               stop (--other-stop), waits until it has told
//                               the task to stop, then makes its own call and
//                               prints "FRAME STOP RETURNED".
//   --other-stop=WHO            "sigterm" (default: SIGTERM, printing
//                               "SIGTERM"), "thread" (a thread of the
//                               program calls stop(), printing "STOP FROM
//                               THREAD") or "schedule" (the task's time-of-day
//                               window closes, printing "SCHEDULE CLOSES": the
//                               task's refresh thread stops it; set
//                               QUELVORA_TASK_TIME_OF_DAY_REFRESH_INTERVAL_SECONDS
//                               low) or "none" (no other stop: the frame makes
//                               its call at once, printing "NO OTHER STOP").
//                               "cancelled-task": a second task runs on the
//                               same clip; once N uploads reached the
//                               platform, its next frame has the platform
//                               cancel it (printing "CANCEL SECOND TASK") and,
//                               once it is told to stop, lets the first
//                               task's frame call stop(); when that stop's
//                               last pass over the tasks is about to stop the
//                               second one, its frame calls stop() too
//                               (printing "STOP FROM SECOND FRAME RETURNED").
//   --other-stop-late           the frame makes its call first, and the other
//                               stop comes while that call is under way:
//                               "sigterm" and "thread" begin between the two
//                               passes of the frame's stop() over the tasks,
//                               which goes on once the other stop holds the
//                               task lock; with "schedule" the window closes
//                               as the frame begins its call, and the refresh
//                               thread reads the time only once the frame's
//                               stop has told the task to stop.
//   --linger-ms=N               after the runner is destroyed, the program
//                               goes on for N ms (its own work) before it
//                               stops the platform and returns (default 0).
// Output lines: "FFMPEG <pid>" for the task's child once it runs (0 when it
// has already ended), "SIGTERM" (or "SIGINT", "FAIL LOOP"), "START RAISED
// <error>" when start() raised, "START RETURNED" once start() has ended
// either way, followed by "FRAMES PREDICTED <n>" (the task's frames the
// model answered), "FRAMES UPLOADED <n>" (the frame annotations the
// platform has received by then), "CHILDREN <n>" (child processes of the
// program, collected or not, at that point) and "POOL THREADS <n>" (threads
// of worker pools still running: work loops, upload workers), then
// "DESTROYED", and "MODEL
// CALLED AFTER START RETURNED" (then exit status 7) when a task calls the
// model once start() has ended, the point from which a program may destroy
// its runner. With --stop-from-frame, "FRAMES BEFORE STOP <n>" when the
// frame's call begins. The frame counts are of the first task only.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quelvora/client/input.h"
#include "quelvora_protocol/auto_annotation_task_fixture_test.h"
#include "testing/fake_platform.h"
#include "testing/fake_schedule_clock.h"
#include "testing/helper_args.h"
#include "testing/process_census.h"
#include "testing/test_support.h"
#include "testing/test_runner.h"

namespace {

namespace qp = quelvora_protocol;
namespace tt = quelvora_protocol::task_test;
namespace api = quelvora::api;
using quelvora::testing::FakePlatform;

using quelvora::testing::say;

quelvora::testing::HelperArgs g_args;

std::string arg(const std::string& name) { return g_args.get(name); }
int int_arg(const std::string& name, int fallback) { return g_args.number(name, fallback); }

std::atomic<bool> g_start_returned{false};
std::atomic<int> g_frames_predicted{0};
FakePlatform* g_platform = nullptr;

// --stop-from-frame: set by the watching thread once the frame may stop the
// runner; the tasks, kept by the task factory by task id; the thread of
// --other-stop=thread.
std::atomic<bool> g_frame_may_stop{false};
std::atomic<bool> g_frame_stopped{false};
std::atomic<bool> g_second_stopped{false};
std::mutex g_task_mu;
std::map<std::string, std::weak_ptr<qp::AutoAnnotationTask>> g_tasks;  // guarded by g_task_mu
std::thread g_other_stop;

// The task id of the task whose worker runs on this thread ("" elsewhere).
thread_local std::string t_task;
// Set on the thread of the frame whose stop() the program is watching.
thread_local bool t_frame_stopping = false;
// --other-stop-late: another stop has its first pass under way.
qp::utils::Event g_other_first_pass;
// --other-stop=cancelled-task: the first task's frame may call stop(); that
// stop's last pass is about to stop the second task.
qp::utils::Event g_first_may_stop;
qp::utils::Event g_first_final_pass;

// --other-stop=schedule: the task's schedule clock, which stands at noon UTC
// until the frame moves it past the task's window (10:00 to 14:00).
const auto g_schedule_clock =
    std::make_shared<quelvora::testing::HeldScheduleClock>(quelvora::testing::FakeScheduleClock::at(12, 0));

std::shared_ptr<qp::AutoAnnotationTask> task_of(const std::string& id) {
  std::lock_guard<std::mutex> lock(g_task_mu);
  const auto it = g_tasks.find(id);
  return it == g_tasks.end() ? nullptr : it->second.lock();
}

std::string other_stop() { return g_args.get("other-stop", "sigterm"); }

// The frame annotations of the first task ("input-1") the platform has received.
std::size_t first_task_predictions(const FakePlatform& platform) {
  std::vector<api::Annotation> first_task;
  for (const api::Annotation& a : tt::received_annotations(platform)) {
    if (a.input_id() == "input-1") first_task.push_back(a);
  }
  return tt::prediction_count(first_task);
}

// Begins the other stop of --other-stop=sigterm or thread.
void begin_other_stop(qp::BaseRunner& runner) {
  if (other_stop() == "thread") {
    say("STOP FROM THREAD");
    g_other_stop = std::thread([&runner] { runner.stop(); });
  } else {
    say("SIGTERM");
    ::kill(::getpid(), SIGTERM);
  }
}

constexpr const char* kFailingText = "fail the loop";

// The process id of a running child of this process named `name`, or 0.
pid_t child_named(const std::string& name) {
  for (const auto& child : quelvora::testing::children()) {
    if (child.state == 'Z') continue;
    std::ifstream comm("/proc/" + std::to_string(child.pid) + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return child.pid;
  }
  return 0;
}

// Tags every frame, taking --frame-ms for each.
class SlowTaggingRunner : public qp::BaseRunner {
 public:
  SlowTaggingRunner(qp::BaseRunnerOptions options, std::chrono::milliseconds per_frame)
      : BaseRunner(std::move(options)), per_frame_(per_frame) {}

  api::RunnerItemOutput runner_item_predict(const api::RunnerItem& request) override {
    if (g_start_returned) {
      say("MODEL CALLED AFTER START RETURNED");
      ::_exit(7);
    }
    const auto& inputs = request.post_model_outputs_request().inputs();
    if (!inputs.empty() && inputs[0].data().text().raw() == kFailingText) {
      throw qp::RuntimeError("the model fails this item");
    }
    // The model's own work: this is what keeps the task busy, not a wait
    // for anything of the test.
    if (per_frame_.count() > 0) std::this_thread::sleep_for(per_frame_);
    if (t_task == "def") {
      if (g_frame_may_stop && !g_second_stopped.exchange(true)) cancel_second_task();
      return tt::tag_output();
    }
    if (g_frame_may_stop && !g_frame_stopped.exchange(true)) stop_from_frame();
    ++g_frames_predicted;
    return tt::tag_output();
  }
  qp::Generator<api::RunnerItemOutput> runner_item_generate(api::RunnerItem) override { co_return; }
  qp::Generator<api::RunnerItemOutput> runner_item_stream(qp::Generator<api::RunnerItem>) override {
    co_return;
  }
  api::RunnerItemOutput get_runner_item_output_for_status(const api::Status& status) override {
    // An error while the loop handles an item's failure ends the loop.
    if (status.details() == "the model fails this item") {
      throw qp::RuntimeError("no failure output for the failing item");
    }
    api::RunnerItemOutput out;
    *out.mutable_multi_output_response()->mutable_status() = status;
    return out;
  }

 private:
  // --stop-from-frame, on the task's worker inside the model.
  void stop_from_frame() {
    const std::shared_ptr<qp::AutoAnnotationTask> task = task_of("abc");
    if (!task) return;
    const std::string other = other_stop();
    const bool late = g_args.has("other-stop-late");
    constexpr auto kLimit = std::chrono::seconds(60);
    if (other == "schedule" && late) {
      // The refresh thread reads the closed window only once the stop
      // below has told the task to stop.
      say("SCHEDULE CLOSES");
      g_schedule_clock->hold_at(quelvora::testing::FakeScheduleClock::at(15, 0));
      if (!g_schedule_clock->held.wait_for(kLimit)) return;
      std::thread([task] {
        task->_stop.wait_for(std::chrono::seconds(60));
        g_schedule_clock->release();
      }).detach();
    } else if (other == "schedule") {
      say("SCHEDULE CLOSES");
      g_schedule_clock->set(quelvora::testing::FakeScheduleClock::at(15, 0));
    } else if (other == "none") {
      say("NO OTHER STOP");
    } else if (other == "cancelled-task") {
      if (!g_first_may_stop.wait_for(kLimit)) return;
    } else if (!late) {
      begin_other_stop(*this);
    }
    // The other stop first: it has told the task to stop.
    const bool other_first = !late && (other == "sigterm" || other == "thread" || other == "schedule");
    if (other_first && !task->_stop.wait_for(kLimit)) return;
    say("FRAMES BEFORE STOP " + std::to_string(g_frames_predicted.load()));
    t_frame_stopping = true;
    if (g_args.get("stop-from-frame") == "force_stop") {
      force_stop();
    } else {
      stop();
    }
    t_frame_stopping = false;
    say("FRAME STOP RETURNED");
  }

  // --other-stop=cancelled-task, on the second task's worker inside the
  // model: the platform cancels this task, the first task's frame stops the
  // runner, and once that stop is about to stop this task in its last pass,
  // this frame stops the runner too.
  void cancel_second_task() {
    const std::shared_ptr<qp::AutoAnnotationTask> task = task_of("def");
    if (!task) return;
    constexpr auto kLimit = std::chrono::seconds(60);
    say("CANCEL SECOND TASK");
    g_platform->send_cancellation(task->item_id());
    if (!task->_stop.wait_for(kLimit)) return;
    g_first_may_stop.set();
    if (!g_first_final_pass.wait_for(kLimit)) return;
    stop();
    say("STOP FROM SECOND FRAME RETURNED");
  }

  std::chrono::milliseconds per_frame_;
};

// The points of the stops that --other-stop-late and
// --other-stop=cancelled-task wait for.
void on_stop_point(qp::BaseRunner& runner, qp::testing_hooks::StopPoint point) {
  using qp::testing_hooks::StopPoint;
  if (point == StopPoint::first_pass && !t_frame_stopping) g_other_first_pass.set();
  if (!t_frame_stopping) return;
  if (point == StopPoint::between_passes && g_args.has("other-stop-late") &&
      (other_stop() == "sigterm" || other_stop() == "thread")) {
    begin_other_stop(runner);
    g_other_first_pass.wait_for(std::chrono::seconds(60));
  }
  if (point == StopPoint::final_pass && t_task == "abc") g_first_final_pass.set();
}

int run() {
  FakePlatform::Options fake_options;
  fake_options.idle_poll_timeout = std::chrono::milliseconds(int_arg("idle-poll-ms", 500));
  // Never destroyed (and so not a leak): the watching thread may outlive run().
  g_platform = new FakePlatform(fake_options);
  FakePlatform& platform = *g_platform;
  platform.start();
  if (const int d = int_arg("upload-delay-ms", 0); d > 0) {
    platform.delay_annotations(std::chrono::milliseconds(d));
  }
  quelvora::testing::WorkUnit unit;
  unit.item.set_id("task-abc-1");
  unit.item.mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
  *unit.item.mutable_auto_annotation_request() = tt::tagging_request(arg("clip"), "abc");
  if (g_args.get("other-stop") == "schedule") {
    auto* range = unit.item.mutable_auto_annotation_request()->mutable_task()->mutable_concepts(0)
                      ->mutable_auto_annotation_config()->mutable_time_of_day_range();
    range->mutable_start()->set_hours(10);
    range->mutable_end()->set_hours(14);
    range->set_is_start_inclusive(true);
    range->set_is_end_inclusive(false);
  }
  unit.primary_loop_only = true;
  platform.enqueue(unit);
  const bool second_task = other_stop() == "cancelled-task";
  if (second_task) {
    quelvora::testing::WorkUnit second = unit;
    second.item.set_id("task-def-1");
    *second.item.mutable_auto_annotation_request() = tt::tagging_request(arg("clip"), "def");
    second.item.mutable_auto_annotation_request()->mutable_task()->mutable_input_source()->set_id("input-2");
    platform.enqueue(second);
  }

  // Raises SIGTERM at the point the options choose. The platform's
  // conditions are looked at on each change of the fake's state; the probe,
  // which changes nothing there (a single loop may be inside it), is looked
  // for in the process table.
  const auto uploads = static_cast<std::size_t>(int_arg("sigterm-after-uploads", 2));
  const bool when_probing = g_args.has("sigterm-when-probing");
  std::thread([&platform, uploads, when_probing, second_task] {
    constexpr auto kLimit = std::chrono::seconds(60);
    if (when_probing) {
      pid_t prober = 0;
      if (!quelvora::testing::eventually([&] { return (prober = child_named("ffprobe")) != 0; }, kLimit)) {
        return;
      }
      say("PROBING " + std::to_string(prober));
      // An operator's SIGTERM some time into a probe that hangs.
      std::this_thread::sleep_for(std::chrono::milliseconds(int_arg("sigterm-delay-ms", 0)));
    } else {
      // The start output goes out once the child runs.
      if (!platform.wait_until([&] { return platform.output_count("task-abc-1") > 0; }, kLimit)) return;
      say("FFMPEG " + std::to_string(child_named("ffmpeg")));
      // Both tasks run, and the first has had a frame answered.
      if (second_task && !platform.wait_until(
                             [&] {
                               return platform.output_count("task-def-1") > 0 &&
                                      first_task_predictions(platform) > 0;
                             },
                             kLimit)) {
        return;
      }
      if (!platform.wait_until([&] { return platform.annotation_requests().size() >= uploads; }, kLimit)) {
        return;
      }
    }
    if (g_args.has("stop-from-frame")) {
      g_frame_may_stop = true;
      return;
    }
    if (g_args.has("fail-loop")) {
      say("FAIL LOOP");
      quelvora::testing::WorkUnit failing;
      failing.item.set_id("failing-item");
      failing.item.mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
      failing.item.mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_text()->set_raw(
          kFailingText);
      failing.primary_loop_only = true;  // the loop whose error start() meets first
      platform.enqueue(failing);
      return;
    }
    const bool sigint = g_args.get("signal") == "INT";
    say(sigint ? "SIGINT" : "SIGTERM");
    ::kill(::getpid(), sigint ? SIGINT : SIGTERM);
  }).detach();

  {
    auto options = quelvora::testing::runner_options(platform.address(), int_arg("polls", 2));
    options.task_factory = [timeout = int_arg("upload-timeout-ms", 0)](
                               const std::string& item_id, const api::AutoAnnotationRequest& request,
                               qp::BaseRunner& runner, const std::string& base_url) {
      qp::AutoAnnotationTaskOptions task_options;
      task_options.schedule_clock = g_schedule_clock;
      task_options.start_worker = [id = request.task().id()](std::function<void()> body) {
        return qp::utils::NamedThread("", [id, body = std::move(body)] {
          t_task = id;
          body();
        });
      };
      auto task = qp::AutoAnnotationTask::create(item_id, request, runner, base_url, std::move(task_options));
      if (timeout > 0) task->client->upload_timeout = std::chrono::milliseconds(timeout);
      std::lock_guard<std::mutex> lock(g_task_mu);
      g_tasks[request.task().id()] = task;
      return task;
    };
    SlowTaggingRunner runner(std::move(options), std::chrono::milliseconds(int_arg("frame-ms", 0)));
    runner.timing.thread_start_delay = qp::utils::Seconds(0.001);
    std::optional<quelvora::testing::StopPointHookScope> hook;
    if (g_args.has("stop-from-frame")) {
      hook.emplace([&runner](qp::testing_hooks::StopPoint point) { on_stop_point(runner, point); });
    }
    try {
      runner.start();
    } catch (const std::exception& e) {
      say(std::string("START RAISED ") + e.what());
    }
    g_start_returned = true;
    // Its stop is over: start() has waited for it.
    if (g_other_stop.joinable()) g_other_stop.join();
    say("START RETURNED");
    say("FRAMES PREDICTED " + std::to_string(g_frames_predicted.load()));
    say("FRAMES UPLOADED " + std::to_string(first_task_predictions(platform)));
    say("CHILDREN " + std::to_string(quelvora::testing::children().size()));
    say("POOL THREADS " + std::to_string(qp::utils::count_threads_with_prefix("ThreadPoolExecutor-")));
  }
  say("DESTROYED");
  if (const int linger = int_arg("linger-ms", 0); linger > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(linger));
  }
  platform.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  g_args = quelvora::testing::HelperArgs(argc, argv);
  return run();
}
