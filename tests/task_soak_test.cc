// qp-test-labels: ffmpeg grpc soak
// A bounded fault soak of auto-annotation tasks. Rounds follow one another
// until the time is up; each round starts a runner (two work loops and the
// control connection) against the fake platform and, step by step, at
// random: offers it new tasks (up to four running at once, on two generated
// clips, every frame or sampled, and on a generated live stream), makes the
// platform fail every upload call or every metrics call for a while, or
// answer uploads late, kills the ffmpeg child of a running task, cancels a
// running task on the control stream; the round ends with the runner's stop
// at a random point. Some tasks are "rejected": the platform answers each of
// their annotations with FAILURE.
//
// Replaying: the run prints "task soak seed: N" at its start and in every
// failure; QP_SOAK_SEED=N replays the same schedule of steps and choices
// (thread timing, and so what a step meets, still differs from run to run).
// QP_SOAK_SECONDS sets the length of the rounds (default 16 s, about 20 s
// with the set-up; less under sanitizers).
//
// What is checked:
//  - after every round's stop: every task the round built has started and is
//    done, and no thread of the library, no child process (but the live
//    source) and no pipe or process descriptor is left;
//  - every annotation the platform received went out on the client of its
//    own task (its credentials, input and model version), and none arrived
//    twice (by task, kind and frame time);
//  - each task's end, from what the platform received: at most one final
//    notice ("task-completed" or "task-failed"), and nothing of the task
//    after it. A task nobody stopped whose child was killed ends with
//    "task-failed" for the child's exit status; one that ran to its end
//    with "task-completed" when a batch holding predictions was accepted,
//    otherwise "task-failed" with "All predicted annotations failed.". A
//    task that was cancelled or stopped with the runner may have no final
//    notice; if it has one, it is one of those its other faults allow;
//  - memory stays bounded: the heap in use after the last round, less what
//    the fake platform records of every call, exceeds that after the first
//    by less than 16 MiB and 1 MiB a round (plain builds; sanitizers keep
//    freed memory on purpose). Resident memory is printed: it also holds
//    the allocator's free arenas of the many short-lived threads.
#include <fcntl.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>

#include "quelvora_protocol/auto_annotation_task.h"
#include "quelvora_protocol/auto_annotation_task_fixture_test.h"
#include "quelvora_protocol/utils/child_process.h"
#include "quelvora_protocol/utils/threads.h"
#include "testing/process_census.h"
#include "tests/work_loop_fixture.h"

#if defined(__SANITIZE_THREAD__)
#define QP_TASK_SOAK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QP_TASK_SOAK_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QP_TASK_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QP_TASK_SOAK_ASAN 1
#endif
#endif

namespace quelvora::testing {
namespace {

namespace fs = std::filesystem;
namespace qp = quelvora_protocol;
namespace tt = quelvora_protocol::task_test;
using Clock = std::chrono::steady_clock;

#if defined(QP_TASK_SOAK_TSAN)
constexpr double kDefaultSeconds = 10;
constexpr bool kCheckMemory = false;
#elif defined(QP_TASK_SOAK_ASAN)
constexpr double kDefaultSeconds = 12;
constexpr bool kCheckMemory = false;
#else
constexpr double kDefaultSeconds = 16;
constexpr bool kCheckMemory = true;
#endif
constexpr int kMaxRunningTasks = 4;
// The heap the runner and its tasks hold may grow by this much plus
// kMemoryGrowthPerRoundKib a round (the fake's own bookkeeping that the
// estimate misses grows with the calls: about 0.3 MiB a round).
constexpr long kMemoryGrowthBoundKib = 16 * 1024;
constexpr long kMemoryGrowthPerRoundKib = 1024;

// Heap bytes in use (KiB): what the process holds, without the freed memory
// the allocator keeps for reuse (its arenas of the many short-lived threads).
long heap_in_use_kib() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

// What the fake platform keeps of every call (KiB, roughly: messages and
// metadata): it grows with the soak by design and is no memory of the runner.
long fake_records_kib(const FakePlatform& fake) {
  std::size_t bytes = 0;
  for (const auto& r : fake.annotation_requests()) bytes += r.SpaceUsedLong();
  for (const auto& pairs : fake.annotation_metadata()) {
    for (const auto& [k, v] : pairs) bytes += k.capacity() + v.capacity() + 64;
  }
  for (const auto& r : fake.metrics_requests()) bytes += r.SpaceUsedLong();
  for (const auto& call : fake.calls()) {
    bytes += sizeof(call);
    for (const auto& m : call.messages) bytes += m.SpaceUsedLong();
    for (const auto& m : call.responses) bytes += m.SpaceUsedLong();
    for (const auto& [k, v] : call.client_metadata) bytes += k.capacity() + v.capacity() + 64;
  }
  return static_cast<long>(bytes / 1024);
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// What the soak did to one task, and the task the runner built for it.
struct TaskRecord {
  std::string task_id;
  std::string item_id;
  std::string url;
  bool live = false;
  bool rejected = false;         // the platform answers its annotations with FAILURE
  bool stopped = false;          // cancelled, or the runner stopped while it ran
  bool killed = false;           // the soak killed its child while it ran
  bool built = false;            // the runner built it (else it was still queued at a stop)
};

std::string pat_of(const std::string& task_id) { return "pat-" + task_id; }
std::string input_of(const std::string& task_id) { return "in-" + task_id; }
std::string model_version_of(const std::string& task_id) { return "mv-" + task_id; }

api::RunnerItem task_item(const TaskRecord& r, std::uint32_t sample_ms) {
  api::RunnerItem item;
  item.set_id(r.item_id);
  item.mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
  api::AutoAnnotationRequest request = tt::tagging_request(r.url, r.task_id);
  request.mutable_task()->set_sample_ms(sample_ms);
  request.mutable_task()->mutable_input_source()->set_id(input_of(r.task_id));
  request.mutable_task()->mutable_worker()->mutable_workers(0)->mutable_model()->mutable_model_version()->set_id(
      model_version_of(r.task_id));
  request.set_authorization_value(pat_of(r.task_id));
  *item.mutable_auto_annotation_request() = std::move(request);
  return item;
}

// Short intervals and a small upload path, so that batches, metrics periods
// and a full upload queue all happen within a task's short life.
qp::TaskSettings soak_settings() {
  qp::TaskSettings s;
  s.METRICS_UPLOAD_INTERVAL = qp::Micros(50'000);
  s.ANNOTATIONS_UPLOAD_BATCH_SIZE = 8;
  s.ANNOTATIONS_UPLOAD_BATCH_INTERVAL = qp::Micros(100'000);
  s.ANNOTATIONS_UPLOAD_QUEUE_SIZE = 4;
  return s;
}

const char* kAllPredictionsFailed = "All predicted annotations failed.";

class TaskSoakTest : public WorkLoopTest {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/qp-task-soak-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // 100 frames 40 ms apart, and 30 larger frames 100 ms apart.
    tt::make_clip(dir_ / "a.mp4",
                  {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=4", "-c:v", "mpeg4"});
    tt::make_clip(dir_ / "b.mp4",
                  {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=3", "-c:v", "mpeg4"});
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    control_channel_ = true;
    WorkLoopTest::SetUp();
  }

  void TearDown() override {
    WorkLoopTest::TearDown();
    live_source_.reset();
  }

  // A live source: ffmpeg writing generated pictures in real time as a DASH
  // stream whose manifest is dynamic (no duration). Runs for the test, and
  // ends by itself a while after it should have, should the test die.
  void start_live_source(double seconds) {
    const fs::path dir = dir_ / "live";
    fs::create_directories(dir);
    live_manifest_ = (dir / "live.mpd").string();
    live_source_ = std::make_unique<qp::utils::ChildProcess>(
        std::vector<std::string>{"ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i",
                                 "testsrc=size=160x120:rate=10:duration=" + std::to_string(static_cast<int>(seconds) + 300), "-c:v", "mpeg4", "-f", "dash",
                                 "-seg_duration", "1", "-window_size", "5", live_manifest_},
        qp::utils::ChildProcess::Options{.stdout_stream = qp::utils::ChildProcess::Stream::kInherit});
    ASSERT_TRUE(eventually(
        [&] {
          std::ifstream in(live_manifest_);
          const std::string text((std::istreambuf_iterator<char>(in)), {});
          return text.find("type=\"dynamic\"") != std::string::npos &&
                 fs::exists(dir / "chunk-stream0-00002.m4s");
        },
        60s))
        << "the live source did not come up";
  }

  void start_task_runner() {
    start_runner(
        2,
        [](TestRunner& r) {
          r.predict_fn = [](const api::RunnerItem&) {
            // A model that takes a moment, so that faults meet tasks running.
            std::this_thread::sleep_for(1ms);
            return tt::tag_output();
          };
        },
        [this](qp::BaseRunnerOptions& o) {
          o.task_factory = [this](const std::string& item_id, const api::AutoAnnotationRequest& request,
                                  qp::BaseRunner& runner,
                                  const std::string& base_url) -> std::shared_ptr<qp::RunnerTask> {
            qp::AutoAnnotationTaskOptions options;
            options.settings = soak_settings();
            auto task = qp::AutoAnnotationTask::create(item_id, request, runner, base_url,
                                                       std::move(options));
            std::lock_guard<std::mutex> lock(mu_);
            built_[item_id] = task;
            return task;
          };
        });
  }

  // Whether the platform received the failure of `item_id`'s start that a
  // stop of the runner caused by ending its media probe.
  bool start_cut_short_by_the_stop(const std::string& item_id) const {
    for (const auto& request : fake_->outputs_for(item_id)) {
      for (const auto& output : request.runner_item_outputs()) {
        if (output.multi_output_response().status().details() == "ffprobe was stopped before it finished") {
          return true;
        }
      }
    }
    return false;
  }

  // The tasks the runner keeps now; each has returned from its start().
  std::vector<std::shared_ptr<qp::AutoAnnotationTask>> running_tasks() {
    std::vector<std::shared_ptr<qp::AutoAnnotationTask>> out;
    std::lock_guard<std::mutex> lock(runner_->auto_annotation_tasks_lock);
    for (const auto& [task_id, task] : runner_->auto_annotation_tasks) {
      if (!task->is_done()) out.push_back(std::dynamic_pointer_cast<qp::AutoAnnotationTask>(task));
    }
    return out;
  }

  inline static fs::path dir_;
  std::unique_ptr<qp::utils::ChildProcess> live_source_;
  std::string live_manifest_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<qp::AutoAnnotationTask>> built_;  // by item id; guarded by mu_
};

// A task's annotations as the platform received them, in arrival order (a
// task uploads one batch at a time).
struct Received {
  std::string notice;  // "" for a prediction
  std::string details;
  std::int64_t frame_ms = -1;
  bool accepted = false;  // its call succeeded and the platform accepted it
};

TEST_F(TaskSoakTest, TasksUnderRandomFaultsEndAsTheirFateCallsFor) {
  const std::uint64_t seed = soak_seed();
  const double seconds = soak_seconds(kDefaultSeconds);
  const std::string seed_line = "task soak seed: " + std::to_string(seed);
  std::printf("%s (replay with QP_SOAK_SEED=%llu; %.1f s)\n", seed_line.c_str(),
              static_cast<unsigned long long>(seed), seconds);
  std::fflush(stdout);
  SCOPED_TRACE(seed_line);

  start_live_source(seconds);
  if (HasFatalFailure()) return;
  std::multiset<std::string> threads_before;
  for (auto& name : qp::utils::live_thread_names()) threads_before.insert(name);
  int fds_before = -1;  // once the first runner has made its signal self-pipe
  const pid_t live_pid = live_source_->pid();

  // The schedule draws two numbers a step: the seed of the step's own
  // choices, and the pause after it. A step that finds nothing to do does
  // not shift what later steps do.
  std::mt19937_64 schedule(seed);
  std::mt19937_64 rng;
  auto uniform = [&](long long lo, long long hi) {
    return std::uniform_int_distribution<long long>(lo, hi)(rng);
  };
  auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };
  enum class Action { offer, fail_uploads, fail_metrics, slow_uploads, kill_child, cancel };
  const double weights[] = {30, 8, 6, 6, 8, 6};

  std::map<std::string, TaskRecord> records;  // by item id
  std::set<std::string> rejected_inputs;
  std::map<std::string, int> actions;
  std::vector<long> rss_after_round, heap_after_round;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  int round = 0, n = 0;
  while (Clock::now() < end || round == 0) {
    ++round;
    SCOPED_TRACE("round " + std::to_string(round));
    rng.seed(schedule());
    const auto round_end = std::min(end, Clock::now() + std::chrono::milliseconds(uniform(1500, 5000)));
    start_task_runner();
    ASSERT_TRUE(fake_->wait_until([&] { return fake_->open_calls(CallKind::control) >= 1; }, 30s));
    if (fds_before < 0) {
      ASSERT_TRUE(eventually([] { return qp::utils::thread_name_alive("signal-dispatch"); }));
      fds_before = count_child_fds();
    }

    for (int step = 0; Clock::now() < round_end; ++step) {
      rng.seed(schedule());
      const auto pace = std::chrono::milliseconds(5 + schedule() % 40);
      switch (static_cast<Action>(std::discrete_distribution<int>(std::begin(weights), std::end(weights))(rng))) {
        case Action::offer: {
          if (fake_->pending_work() > 0 || running_tasks().size() >= kMaxRunningTasks) break;
          TaskRecord r;
          r.task_id = "s" + std::to_string(round) + "t" + std::to_string(++n);
          r.item_id = "task-" + r.task_id + "-1";
          const long long pick = uniform(0, 99);
          r.live = pick < 20;
          r.url = r.live ? live_manifest_ : (dir_ / (pick < 60 ? "a.mp4" : "b.mp4")).string();
          const std::uint32_t sample_ms = !r.live && chance(0.3) ? 200 : 0;
          r.rejected = !r.live && chance(0.15);
          if (r.rejected) {
            rejected_inputs.insert(input_of(r.task_id));
            fake_->reject_annotation_ids(rejected_inputs);
          }
          WorkUnit unit;
          unit.item = task_item(r, sample_ms);
          unit.primary_loop_only = true;
          fake_->enqueue(std::move(unit));
          ++actions[r.live ? "offer-live" : "offer-file"];
          records.emplace(r.item_id, std::move(r));
          break;
        }
        case Action::fail_uploads: {
          const bool fail = chance(0.4);
          fake_->fail_annotations_rpc(fail ? grpc::StatusCode::UNAVAILABLE : grpc::StatusCode::OK,
                                      "soak: uploads fail");
          ++actions[fail ? "uploads-fail" : "uploads-ok"];
          break;
        }
        case Action::fail_metrics: {
          const bool fail = chance(0.5);
          fake_->fail_metrics_rpc(fail ? grpc::StatusCode::INTERNAL : grpc::StatusCode::OK,
                                  "soak: metrics fail");
          ++actions[fail ? "metrics-fail" : "metrics-ok"];
          break;
        }
        case Action::slow_uploads:
          fake_->delay_annotations(std::chrono::milliseconds(chance(0.5) ? 0 : uniform(1, 40)));
          ++actions["slow-uploads"];
          break;
        case Action::kill_child: {
          auto running = running_tasks();
          if (running.empty()) break;
          const auto& task = running[static_cast<std::size_t>(uniform(0, long(running.size()) - 1))];
          TaskRecord& r = records.at(task->item_id());
          if (r.stopped) break;
          task->ffmpeg->kill();
          // Killed only when it was still running: a child that had ended is
          // collected instead and keeps its own status. (A SIGKILL is
          // delivered promptly; the wait is not a synchronisation.)
          if (task->ffmpeg->wait() == -9) {
            r.killed = true;
            ++actions["kill-child"];
          }
          break;
        }
        case Action::cancel: {
          auto running = running_tasks();
          if (running.empty()) break;
          const auto& task = running[static_cast<std::size_t>(uniform(0, long(running.size()) - 1))];
          TaskRecord& r = records.at(task->item_id());
          if (r.stopped) break;
          if (fake_->send_cancellation(r.item_id) > 0) {
            r.stopped = true;
            ++actions["cancel"];
          }
          break;
        }
      }
      // Pacing of the fault schedule (not a synchronisation).
      std::this_thread::sleep_for(pace);
    }

    // The runner's stop at this random point: every task not done yet is
    // stopped by it, and so is one that a loop starts while it stops.
    std::set<std::string> built_before_stop;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& [item_id, task] : built_) {
        built_before_stop.insert(item_id);
        if (!task->is_done()) records.at(item_id).stopped = true;
      }
    }
    stop_runner();
    EXPECT_EQ(start_error_, std::nullopt);
    // The runner keeps its tasks, and a task its child's process descriptor.
    std::map<std::string, std::shared_ptr<qp::AutoAnnotationTask>> built;
    {
      std::lock_guard<std::mutex> lock(mu_);
      built.swap(built_);
    }
    runner_.reset();
    start_error_.reset();
    fake_->fail_annotations_rpc(grpc::StatusCode::OK);
    fake_->fail_metrics_rpc(grpc::StatusCode::OK);
    fake_->delay_annotations(0ms);

    // Every task the round built has started and is done; nothing is left.
    for (const auto& [item_id, task] : built) {
      SCOPED_TRACE(item_id);
      ASSERT_TRUE(records.count(item_id));
      records.at(item_id).built = true;
      if (!built_before_stop.count(item_id)) records.at(item_id).stopped = true;
      if (!task->ffmpeg) {
        // Only the stop may keep a task from starting: it ends the media
        // probe of a task that starts while it stops, and the platform
        // hears of the failed start.
        EXPECT_TRUE(records.at(item_id).stopped) << "the task did not start";
        EXPECT_TRUE(eventually([&] { return start_cut_short_by_the_stop(item_id); }, 30s))
            << "the task did not start";
        continue;
      }
      EXPECT_TRUE(eventually([&] { return task->is_done(); }, 30s));
    }
    std::vector<std::string> left;
    EXPECT_TRUE(eventually([&] { return (left = new_threads(threads_before)).empty(); }, 30s))
        << ::testing::PrintToString(left);
    EXPECT_TRUE(eventually([&] { return child_pids() == std::vector<pid_t>{live_pid}; }, 30s))
        << ::testing::PrintToString(child_pids());
    built.clear();
    EXPECT_EQ(count_child_fds(), fds_before);
    // The log lines the fixture captures are the test's, not the runner's.
    logs_.clear();
    rss_after_round.push_back(resident_kib());
    heap_after_round.push_back(heap_in_use_kib() - fake_records_kib(*fake_));
    if (HasFailure()) break;
  }
  ASSERT_FALSE(HasFailure());

  // ------------------------------------------------ what the platform got
  const auto requests = fake_->annotation_requests();
  const auto metadata = fake_->annotation_metadata();
  const auto failed_calls = fake_->annotation_call_failed();
  ASSERT_EQ(requests.size(), metadata.size());
  ASSERT_EQ(requests.size(), failed_calls.size());
  std::map<std::string, std::vector<Received>> by_task;
  std::set<std::tuple<std::string, std::string, std::int64_t>> seen;
  std::size_t annotations = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE("upload call " + std::to_string(i));
    const auto& request = requests[i];
    ASSERT_GT(request.annotations_size(), 0);
    const std::string task_id = request.annotations(0).task_id();
    std::string authorization;
    for (const auto& [key, value] : metadata[i]) {
      if (key == "authorization") authorization = value;
    }
    EXPECT_EQ(authorization, "Key " + pat_of(task_id)) << "an upload on another task's client";
    for (const auto& a : request.annotations()) {
      ++annotations;
      ASSERT_EQ(a.task_id(), task_id) << "one upload call for two tasks";
      EXPECT_EQ(a.input_id(), input_of(task_id));
      EXPECT_EQ(a.worker().model().model_version().id(), model_version_of(task_id));
      Received got;
      got.notice = tt::notice_of(a).value_or("");
      if (const auto it = a.data().metadata().find("details"); it != a.data().metadata().end()) {
        got.details = it->second;
      }
      if (a.data().frames_size() > 0) got.frame_ms = a.data().frames(0).frame_info().time();
      got.accepted = !failed_calls[i] && !rejected_inputs.count(a.input_id());
      EXPECT_TRUE(seen.emplace(task_id, got.notice, got.frame_ms).second)
          << "uploaded twice: task " << task_id << " '" << got.notice << "' at " << got.frame_ms << " ms";
      by_task[task_id].push_back(std::move(got));
    }
  }

  // ------------------------------------------------------ each task's end
  std::map<std::string, int> fates;
  int built_tasks = 0;
  for (const auto& [item_id, r] : records) {
    SCOPED_TRACE("task " + r.task_id + (r.live ? " live" : " file") + (r.rejected ? " rejected" : "") +
                 (r.killed ? " killed" : "") + (r.stopped ? " stopped" : ""));
    const auto& got = by_task[r.task_id];
    if (!r.built) {  // still queued when the last runner stopped
      EXPECT_TRUE(got.empty());
      continue;
    }
    // A batch holding predictions was accepted whole.
    bool prediction_accepted = false;
    for (const auto& a : got) prediction_accepted |= a.notice.empty() && a.accepted;
    std::vector<std::size_t> finals;
    for (std::size_t k = 0; k < got.size(); ++k) {
      if (got[k].notice == "task-completed" || got[k].notice == "task-failed") finals.push_back(k);
    }
    ++built_tasks;
    ASSERT_LE(finals.size(), 1u) << "two final notices";
    if (!finals.empty()) {
      EXPECT_EQ(finals[0], got.size() - 1) << "annotations after the final notice";
    }
    const Received* final_notice = finals.empty() ? nullptr : &got[finals[0]];
    const std::string fate = final_notice ? final_notice->notice + ": " + final_notice->details : "none";
    if (r.killed) {
      // The child's death ends its output, at once or part-way through a
      // frame (the reading then fails first): a failure either way, never a
      // completion. A task stopped before it saw the end may not tell.
      if (!r.stopped || final_notice) {
        EXPECT_EQ(fate.substr(0, fate.find(':')), "task-failed") << fate;
      }
    } else if (!r.stopped) {
      // Ran to its end (a live task always ends stopped or killed).
      EXPECT_FALSE(r.live);
      EXPECT_EQ(fate, prediction_accepted ? std::string("task-completed: ")
                                          : std::string("task-failed: ") + kAllPredictionsFailed);
    } else if (final_notice) {
      // Ended by itself before the stop reached it.
      EXPECT_FALSE(r.live) << fate;
      EXPECT_EQ(fate, prediction_accepted ? std::string("task-completed: ")
                                          : std::string("task-failed: ") + kAllPredictionsFailed);
    }
    ++fates[fate.substr(0, fate.find(':'))];
  }

  if (kCheckMemory && heap_after_round.size() >= 2) {
    EXPECT_LT(heap_after_round.back() - heap_after_round.front(),
              kMemoryGrowthBoundKib + kMemoryGrowthPerRoundKib * round)
        << "heap in use less the fake's records after round 1: " << heap_after_round.front()
        << " KiB, after the last: " << heap_after_round.back() << " KiB";
  }

  std::string action_text, fate_text;
  for (const auto& [name, count] : actions) action_text += " " + name + "=" + std::to_string(count);
  for (const auto& [name, count] : fates) fate_text += " " + name + "=" + std::to_string(count);
  std::printf("%s: %d rounds, %zu tasks offered (%d built), %zu annotations in %zu calls\n",
              seed_line.c_str(), round, records.size(), built_tasks, annotations, requests.size());
  std::printf("  final notices:%s\n  actions:%s\n", fate_text.c_str(), action_text.c_str());
  std::printf("  after round 1 / the last: resident memory %ld / %ld KiB, heap in use less the fake's records %ld / %ld KiB\n",
              rss_after_round.front(), rss_after_round.back(), heap_after_round.front(),
              heap_after_round.back());
}

}  // namespace
}  // namespace quelvora::testing
