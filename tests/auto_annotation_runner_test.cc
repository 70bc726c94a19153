// qp-test-labels: ffmpeg grpc
// Auto-annotation items through the runner: the platform offers a task, the
// runner builds and starts the real task, the task's annotations and
// metrics reach the platform; a later request for the same task replaces
// the finished one; a cancellation and the runner's stop end a running task
// and its child.
#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "quelvora/client/input.h"
#include "quelvora_protocol/auto_annotation_task.h"
#include "quelvora_protocol/auto_annotation_task_fixture_test.h"
#include "testing/process_census.h"
#include "tests/work_loop_fixture.h"

namespace quelvora::testing {
namespace {

namespace fs = std::filesystem;
namespace qp = quelvora_protocol;
namespace tt = quelvora_protocol::task_test;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::Not;
using ::testing::Optional;

// The stack a thread gets when its creator names none, in KiB.
long long default_stack_kib() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  std::size_t bytes = 0;
  pthread_attr_getstacksize(&attr, &bytes);
  pthread_attr_destroy(&attr);
  return static_cast<long long>(bytes / 1024);
}

class AutoAnnotationRunnerTest : public WorkLoopTest {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/qp-runner-task-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    clip_ = dir_ / "clip.mp4";  // 20 frames
    tt::make_clip(clip_, {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-c:v", "mpeg4"});
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    control_channel_ = true;
    WorkLoopTest::SetUp();
  }

  // Starts a runner (one work loop and the control connection) whose model
  // tags every frame and, once `gate_at` is set, stops at that frame of the
  // current task until the gate opens. `factory` builds its tasks (default:
  // the real task with the process's settings).
  void start_tagging_runner(qp::RunnerTaskFactory factory = {}) {
    start_runner(
        1,
        [this](TestRunner& r) {
          r.predict_fn = [this](const api::RunnerItem&) {
            if (++frames_ == gate_at_) gate_.pass();
            return tt::tag_output();
          };
        },
        [&](qp::BaseRunnerOptions& o) { o.task_factory = std::move(factory); });
  }

  // Waits for the next turn of the work loop (a new call reaches the
  // platform): the primary loop joins the ended threads of the tasks it
  // keeps at each turn.
  void next_turn() {
    const std::size_t calls = fake_->calls(CallKind::work).size();
    ASSERT_TRUE(fake_->wait_until([&] { return fake_->calls(CallKind::work).size() > calls; }, 30s));
  }

  static api::RunnerItem task_item(const std::string& item_id, const std::string& task_id) {
    api::RunnerItem item;
    item.set_id(item_id);
    item.mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
    *item.mutable_auto_annotation_request() = tt::tagging_request(clip_.string(), task_id);
    return item;
  }

  // The task the runner keeps under `task_id`, as the task it built.
  std::shared_ptr<qp::AutoAnnotationTask> task_in_map(const std::string& task_id) {
    std::lock_guard<std::mutex> lock(runner_->auto_annotation_tasks_lock);
    const auto it = runner_->auto_annotation_tasks.find(task_id);
    if (it == runner_->auto_annotation_tasks.end()) return nullptr;
    return std::dynamic_pointer_cast<qp::AutoAnnotationTask>(it->second);
  }

  // The start output posted for `item_id`.
  api::Status start_status(const std::string& item_id) {
    EXPECT_TRUE(fake_->wait_for_outputs(item_id, 1, 30s));
    const auto outputs = fake_->outputs_for(item_id);
    if (outputs.empty() || outputs[0].runner_item_outputs_size() == 0) return {};
    return outputs[0].runner_item_outputs(0).multi_output_response().status();
  }

  static fs::path dir_;
  static fs::path clip_;
  std::atomic<int> frames_{0};
  std::atomic<int> gate_at_{0};  // 0: no gate
  tt::ModelGate gate_;
};

fs::path AutoAnnotationRunnerTest::dir_;
fs::path AutoAnnotationRunnerTest::clip_;

TEST_F(AutoAnnotationRunnerTest, ServesTasksAndItsStopEndsARunningOne) {
  start_tagging_runner();
  fake_->enqueue(task_item("task-abc-1", "abc"));
  const api::Status started = start_status("task-abc-1");
  EXPECT_EQ(started.code(), api::SUCCESS);
  EXPECT_EQ(started.description(), "Auto-annotation task started.");

  // Without a task factory the runner builds the real task.
  const auto first = task_in_map("abc");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(eventually([&] { return first->is_done(); }));
  auto annotations = tt::received_annotations(*fake_);
  EXPECT_EQ(tt::prediction_count(annotations), 20u);
  EXPECT_THAT(tt::notice_names(annotations), ::testing::ElementsAre("task-active", "task-completed"));
  std::uint64_t processed = 0;
  for (const auto& request : fake_->metrics_requests()) {
    for (const auto& m : request.runner_replica_task_metrics()) {
      EXPECT_EQ(m.task_id(), "abc");
      processed += m.frames_processed();
    }
  }
  EXPECT_EQ(processed, 20u);

  // The same task asked for again after it finished: a new task replaces it.
  frames_ = 0;
  gate_at_ = 3;
  fake_->enqueue(task_item("task-abc-2", "abc"));
  EXPECT_EQ(start_status("task-abc-2").description(), "Auto-annotation task started.");
  const auto second = task_in_map("abc");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->item_id(), "task-abc-2");
  ASSERT_TRUE(gate_.reached.wait_for(30s));

  // The runner's stop waits for the running task, which ends with its child.
  std::thread stopper([this] { stop_runner(); });
  ASSERT_TRUE(eventually([&] { return second->_stop.is_set(); }));
  gate_.open.set();
  stopper.join();
  EXPECT_TRUE(second->is_done());
  EXPECT_TRUE(second->ffmpeg->poll().has_value());
  EXPECT_TRUE(second->executor->is_shutdown());
  EXPECT_FALSE(second->thread.is_alive());
  EXPECT_EQ(second->media_pipe->state(), qp::MediaPipe::State::closed);
  EXPECT_TRUE(child_pids().empty());
  EXPECT_TRUE(eventually([] {
    return !qp::utils::thread_name_alive("concept-filter-time-of-day-refresh");
  }));
  const auto names = tt::notice_names(tt::received_annotations(*fake_));
  EXPECT_EQ(std::count(names.begin(), names.end(), "task-completed"), 1);  // the first task's only
}

TEST_F(AutoAnnotationRunnerTest, CancellationFromTheControlStreamStopsTheTask) {
  gate_at_ = 3;
  start_tagging_runner();
  ASSERT_TRUE(fake_->wait_control_calls(1, 30s));
  fake_->enqueue(task_item("task-abc-1", "abc"));
  EXPECT_EQ(start_status("task-abc-1").description(), "Auto-annotation task started.");
  ASSERT_TRUE(gate_.reached.wait_for(30s));
  const auto task = task_in_map("abc");
  ASSERT_NE(task, nullptr);

  EXPECT_GE(fake_->send_cancellation("task-abc-1"), 1);
  ASSERT_TRUE(eventually([&] { return task->_stop.is_set(); }));
  EXPECT_TRUE(eventually([&] { return task_in_map("abc") == nullptr; }));  // removed from the map
  // Killed and collected at once (a child that had already written the
  // whole short clip into the pipe may have ended by itself).
  EXPECT_THAT(task->ffmpeg->poll(), Optional(AnyOf(-9, 0)));
  gate_.open.set();
  ASSERT_TRUE(eventually([&] { return task->is_done(); }));
  EXPECT_TRUE(task->executor->is_shutdown());
  EXPECT_TRUE(child_pids().empty());
  EXPECT_THAT(tt::notice_names(tt::received_annotations(*fake_)), Not(Contains("task-completed")));
  // The runner's stop joins the worker of a cancelled task even once it is
  // done: the worker would otherwise release the task, and its channel, on
  // its own, possibly while the program exits.
  stop_runner();
  EXPECT_FALSE(task->thread.joinable());
}

// A cancelled task is stopped without waiting and leaves the map, but its
// worker may still be inside the model, which is the runner: the runner's
// stop must not return before it is done (the runner may be destroyed next;
// the task soak found that use after free).
TEST_F(AutoAnnotationRunnerTest, StopWaitsForACancelledTaskStillInTheModel) {
  gate_at_ = 3;
  start_tagging_runner();
  ASSERT_TRUE(fake_->wait_control_calls(1, 30s));
  // Ids of its own: cancelled ids stay among the process's recently aborted.
  fake_->enqueue(task_item("task-xyz-1", "xyz"));
  EXPECT_EQ(start_status("task-xyz-1").description(), "Auto-annotation task started.");
  ASSERT_TRUE(gate_.reached.wait_for(30s));
  const auto task = task_in_map("xyz");
  ASSERT_NE(task, nullptr);
  EXPECT_GE(fake_->send_cancellation("task-xyz-1"), 1);
  ASSERT_TRUE(eventually([&] { return task_in_map("xyz") == nullptr; }));

  std::atomic<bool> stop_returned{false};
  std::thread stopper([&] {
    runner_->stop();
    stop_returned = true;
  });
  // stop() must not return while the model still holds the frame.
  EXPECT_FALSE(eventually([&] { return stop_returned.load(); }, 2s));
  gate_.open.set();
  stopper.join();
  EXPECT_TRUE(task->is_done());
  EXPECT_THAT(tt::notice_names(tt::received_annotations(*fake_)), Not(Contains("task-failed")));
}

// A long-lived runner serves task after task; each finished task stays in
// its map (until a request for the same id or a cancellation), so a finished
// task must hold nothing of the system: no descriptor (its child's pidfd and
// pipes), no thread (the relay of the child's messages) and no process.
TEST_F(AutoAnnotationRunnerTest, FinishedTasksKeptByTheRunnerHoldNoDescriptorThreadOrProcess) {
  start_tagging_runner();
  const auto run_task = [&](const std::string& task_id) {
    fake_->enqueue(task_item("task-" + task_id + "-1", task_id));
    EXPECT_EQ(start_status("task-" + task_id + "-1").description(), "Auto-annotation task started.");
    const auto task = task_in_map(task_id);
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(eventually([&] { return task->is_done(); }));
  };
  // The first task brings up what lives for the process (gRPC's own threads
  // and connections).
  run_task("warm");
  next_turn();
  const int fds = count_open_fds();
  const int child_fds = count_child_fds();
  const std::size_t threads = tt::live_named_threads();
  constexpr int kTasks = 12;
  for (int i = 0; i < kTasks; ++i) run_task("t" + std::to_string(i));
  next_turn();
  {
    std::lock_guard<std::mutex> lock(runner_->auto_annotation_tasks_lock);
    EXPECT_EQ(runner_->auto_annotation_tasks.size(), kTasks + 1u);  // all kept
  }
  EXPECT_EQ(count_child_fds(), child_fds);
  EXPECT_EQ(count_open_fds(), fds);
  EXPECT_EQ(tt::live_named_threads(), threads);
  EXPECT_TRUE(child_pids().empty());
  // An ended thread that nobody joins keeps its stack. The loop's turns join
  // the workers of the finished tasks (a worker still ending when a turn
  // looks is joined at a later one).
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(runner_->auto_annotation_tasks_lock);
    return std::none_of(runner_->auto_annotation_tasks.begin(), runner_->auto_annotation_tasks.end(),
                        [](const auto& entry) {
                          return std::dynamic_pointer_cast<qp::AutoAnnotationTask>(entry.second)
                              ->thread.joinable();
                        });
  }));
  const auto annotations = tt::received_annotations(*fake_);
  const auto names = tt::notice_names(annotations);
  EXPECT_EQ(std::count(names.begin(), names.end(), "task-completed"), kTasks + 1);
}

// Tasks that end with a stop that does not wait stay in the runner's map as
// done tasks: here the upload watchdog stops each one, its uploads never
// answered until then. Such a stop ends the task's threads without joining
// them, and an ended thread that nobody joins keeps its stack (8 MiB of
// address space each): the loop's turns join them once they have ended,
// the upload worker, still in its call when the task is done, at a later
// turn, without the loop ever waiting for it.
TEST_F(AutoAnnotationRunnerTest, TasksStoppedWithoutWaitingKeepNoThreadsStacks) {
  fake_->delay_annotations(1h);  // each call ends at its deadline
  start_tagging_runner([](const std::string& item_id, const api::AutoAnnotationRequest& request,
                          qp::BaseRunner& runner, const std::string& base_url) {
    qp::AutoAnnotationTaskOptions options;
    options.settings = qp::TaskSettings{};
    options.settings->ANNOTATIONS_UPLOAD_BATCH_SIZE = 1;
    options.settings->ANNOTATIONS_UPLOAD_QUEUE_SIZE = 1;  // the third frame's batch waits for room
    options.settings->FRAME_DELAY_STOP = qp::Micros(1'000'000);  // the upload watchdog's interval
    auto task = qp::AutoAnnotationTask::create(item_id, request, runner, base_url, std::move(options));
    task->client->upload_timeout = 2s;  // longer than the watchdog's interval
    return task;
  });
  next_turn();
  const std::size_t threads = tt::live_named_threads();
  const auto run_tasks = [&](const std::string& prefix, int n) {
    for (int i = 0; i < n; ++i) {
      const std::string task_id = prefix + std::to_string(i);
      fake_->enqueue(task_item("task-" + task_id + "-1", task_id));
      EXPECT_EQ(start_status("task-" + task_id + "-1").description(), "Auto-annotation task started.");
      const auto task = task_in_map(task_id);
      ASSERT_NE(task, nullptr);
      ASSERT_TRUE(eventually([&] { return task->is_done(); }, 30s));
      EXPECT_TRUE(task->_stop.is_set());
    }
    // Every thread of these tasks has ended (the upload worker at its call's
    // deadline), and a turn has come since.
    ASSERT_TRUE(eventually([&] { return tt::live_named_threads() == threads; }, 30s));
    next_turn();
  };
  // The first tasks bring up what lives for the process: gRPC's own threads
  // and connections, the allocator's arenas, its cache of thread stacks.
  run_tasks("warm", 2);
  const long long before = address_space_kib();
  const int os_threads = count_os_threads();
  const int child_fds = count_child_fds();
  run_tasks("t", 6);
  // Unjoined, the five ended threads of each task would keep 40 MiB (240 in
  // all). gRPC's own threads may come and go meanwhile: the stacks of the
  // threads that run now are not what is measured.
  const long long grown_kib =
      address_space_kib() - before - (count_os_threads() - os_threads) * default_stack_kib();
  EXPECT_LT(grown_kib, 16 * 1024) << "address space grew by " << grown_kib / 1024 << " MiB";
  EXPECT_EQ(tt::live_named_threads(), threads);
  EXPECT_EQ(count_child_fds(), child_fds);
  EXPECT_EQ(logs_.count("stopping auto-annotation task due to not uploading a batch for 0:00:01"), 8);
  EXPECT_TRUE(child_pids().empty());
}

// A task that leaves the runner's map after a stop without waiting (a
// cancellation's, or its own, such as the upload watchdog's, before a new
// task of its id replaces it) may still run what that stop left after its
// worker is done: here its last metrics report, which a slow platform holds.
// A later cancellation or replacement must not let it go then: the runner
// keeps it until it holds no thread, and its stop joins it, so that the
// report is answered and no thread of the task is left when start() has
// returned. While the platform holds the report, the task must still be
// among those the runner keeps.
class RemovedTaskTest : public AutoAnnotationRunnerTest {
 protected:
  enum class Leaves { cancelled, replaced };

  void run_case(Leaves leaves, const std::string& name) {
    // Cancelled ids stay among the process's recently aborted ones: each run
    // has ids of its own.
    static int runs = 0;
    const std::string id = name + std::to_string(++runs);
    gate_at_ = 3;
    start_tagging_runner([](const std::string& item_id, const api::AutoAnnotationRequest& request,
                            qp::BaseRunner& runner, const std::string& base_url) {
      qp::AutoAnnotationTaskOptions options;
      options.settings = qp::TaskSettings{};
      options.settings->METRICS_UPLOAD_INTERVAL = qp::Micros(10'000);
      auto task = qp::AutoAnnotationTask::create(item_id, request, runner, base_url, std::move(options));
      task->client->metrics_timeout = 1h;  // a held report waits as long as the test holds it
      return task;
    });
    ASSERT_TRUE(fake_->wait_control_calls(1, 30s));
    const auto reports_of = [&](const std::string& task_id) {
      std::vector<api::RunnerReplicaTaskMetrics> reports;
      for (const auto& request : fake_->metrics_requests()) {
        for (const auto& m : request.runner_replica_task_metrics()) {
          if (m.task_id() == task_id) reports.push_back(m);
        }
      }
      return reports;
    };
    fake_->delay_metrics(1h);  // held until the test lets them go
    fake_->enqueue(task_item("task-" + id + "-1", id));
    EXPECT_EQ(start_status("task-" + id + "-1").description(), "Auto-annotation task started.");
    ASSERT_TRUE(gate_.reached.wait_for(30s));
    const auto task = task_in_map(id);
    ASSERT_NE(task, nullptr);
    // A report is under way when the task is stopped: the last one follows it.
    ASSERT_TRUE(fake_->wait_until([&] { return !reports_of(id).empty(); }, 30s));
    if (leaves == Leaves::cancelled) {
      EXPECT_GE(fake_->send_cancellation("task-" + id + "-1"), 1);
    } else {
      task->stop(/*wait=*/false);  // as its upload watchdog would
    }
    ASSERT_TRUE(eventually([&] { return task->_stop.is_set(); }));
    gate_.open.set();
    ASSERT_TRUE(eventually([&] { return task->is_done(); }));
    const int task_frames = frames_;

    if (leaves == Leaves::cancelled) {
      // Another task cancelled: the first is done, but still holds its uploader.
      fake_->enqueue(task_item("task-" + id + "other-1", id + "other"));
      EXPECT_EQ(start_status("task-" + id + "other-1").description(), "Auto-annotation task started.");
      EXPECT_GE(fake_->send_cancellation("task-" + id + "other-1"), 1);
      ASSERT_TRUE(eventually([&] { return task_in_map(id + "other") == nullptr; }));
    } else {
      // The done task replaced by a new one of its id.
      fake_->enqueue(task_item("task-" + id + "-2", id));
      EXPECT_EQ(start_status("task-" + id + "-2").description(), "Auto-annotation task started.");
      EXPECT_NE(task_in_map(id), task);
    }
    {
      std::lock_guard<std::mutex> lock(runner_->auto_annotation_tasks_lock);
      const auto& kept = runner_->_removed_tasks;
      EXPECT_NE(std::find(kept.begin(), kept.end(), task), kept.end())
          << "the runner let go of a task whose metrics upload still runs";
    }

    fake_->delay_metrics(0ms);
    stop_runner();
    std::uint64_t reported = 0;
    for (const auto& m : reports_of(id)) reported += m.frames_processed();
    EXPECT_EQ(reported, static_cast<std::uint64_t>(task_frames));
    EXPECT_TRUE(task->holds_no_thread());
    EXPECT_FALSE(logs_.contains("Failed to upload task metrics"));
  }
};

TEST_F(RemovedTaskTest, ACancelledTaskIsKeptUntilItsLastMetricsReportIsDone) {
  run_case(Leaves::cancelled, "held");
}

TEST_F(RemovedTaskTest, AReplacedTaskIsKeptUntilItsLastMetricsReportIsDone) {
  run_case(Leaves::replaced, "again");
}

// The platform may answer a long poll with a task after the runner has been
// stopped (the stop found no task to stop), and the stop's kill of the
// task's media probe comes to nothing when the probe exits before it is
// tracked. The start must still fail as stopped: a task started then would
// run on after start() has returned, and no stop would ever end it.
class TaskOfferedAfterTheStopTest : public AutoAnnotationRunnerTest {
 protected:
  void SetUp() override {
    idle_poll_timeout_ = 0ms;  // the long poll waits until the task is offered
    AutoAnnotationRunnerTest::SetUp();
  }
};

TEST_F(TaskOfferedAfterTheStopTest, ItsStartFailsThoughItsProbeExitedBeforeTheKill) {
  ProbeHeldUntilExitScope hold;
  start_tagging_runner();
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->open_calls(CallKind::work) == 1; }, 30s));
  runner_->stop();  // nothing to stop yet; the inline loop is not waited for
  fake_->enqueue(task_item("task-late-1", "late"));
  const api::Status status = start_status("task-late-1");
  runner_thread_.join();  // start() has returned
  EXPECT_EQ(hold.held(), 1);
  EXPECT_EQ(status.code(), api::RUNNER_PROCESSING_FAILED);
  EXPECT_EQ(status.details(), "ffprobe was stopped before it finished");
  EXPECT_EQ(task_in_map("late"), nullptr);
  EXPECT_TRUE(child_pids().empty());
  EXPECT_EQ(frames_.load(), 0);
}

}  // namespace
}  // namespace quelvora::testing
