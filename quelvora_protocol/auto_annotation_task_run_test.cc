// qp-test-labels: ffmpeg grpc
// The run of auto-annotation tasks end to end: the real ffmpeg on clips made
// at test time, a scripted model, the fake platform receiving annotations and
// metrics. Completion and failure, stops of every kind, the schedule, and the
// races between the task's threads.
#include "quelvora_protocol/auto_annotation_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quelvora/utils/logging.h"
#include "quelvora_protocol/auto_annotation_task_fixture_test.h"
#include "quelvora_protocol/utils/auto_annotation_task/concept_filter.h"
#include "quelvora_protocol/utils/auto_annotation_task/metrics.h"
#include "quelvora_protocol/utils/child_process.h"
#include "testing/fake_schedule_clock.h"
#include "testing/process_census.h"
#include "testing/test_support.h"

namespace quelvora_protocol::task_test {
namespace {

namespace fs = std::filesystem;
namespace aat = utils::auto_annotation_task;
using namespace std::chrono_literals;
using quelvora::testing::eventually;
using quelvora::testing::FakePlatform;
using quelvora::testing::FakeScheduleClock;
using quelvora::utils::logging::CaptureSink;
using quelvora::utils::logging::Level;
using quelvora::utils::logging::ScopedLevel;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A schedule clock whose time of day the test sets and whose waits pass in
// real time: the refresher then notices a change of the time within one
// (shrunk) refresh interval.
class SettableScheduleClock : public aat::ScheduleClock {
 public:
  explicit SettableScheduleClock(time_point now) : now_(now) {}
  time_point utc_now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  bool wait_for(const utils::Event& stop, std::chrono::microseconds timeout) const override {
    if (timeout <= std::chrono::microseconds(0)) return stop.is_set();
    return stop.wait_for(timeout);
  }
  void set(time_point now) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = now;
  }

 private:
  mutable std::mutex mu_;
  time_point now_;
};

// The task's concept takes part only from `start` (inclusive) to `end`
// (exclusive), UTC.
void set_window(api::AutoAnnotationRequest& request, int start_h, int start_m, int start_s, int end_h,
                int end_m) {
  auto* range = request.mutable_task()->mutable_concepts(0)->mutable_auto_annotation_config()
                    ->mutable_time_of_day_range();
  range->mutable_start()->set_hours(start_h);
  range->mutable_start()->set_minutes(start_m);
  range->mutable_start()->set_seconds(start_s);
  range->mutable_end()->set_hours(end_h);
  range->mutable_end()->set_minutes(end_m);
  range->set_is_start_inclusive(true);
  range->set_is_end_inclusive(false);
}

std::string metadata_value(const api::Annotation& a, const std::string& key) {
  const auto it = a.data().metadata().find(key);
  return it == a.data().metadata().end() ? std::string() : it->second;
}

// The last notice of `name` among `annotations`.
const api::Annotation* last_notice(const std::vector<api::Annotation>& annotations,
                                   const std::string& name) {
  const api::Annotation* found = nullptr;
  for (const auto& a : annotations) {
    if (notice_of(a) == name) found = &a;
  }
  return found;
}

class TaskRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/qp-run-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    clip_ = dir_ / "clip.mp4";  // 20 frames, 0.1 s apart
    make_clip(clip_, {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-c:v", "mpeg4"});
    short_clip_ = dir_ / "short.mp4";  // 3 frames
    make_clip(short_clip_,
              {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=0.3", "-c:v", "mpeg4"});
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    fake_.start();
    runner_ = std::make_unique<quelvora::testing::TestRunner>(
        quelvora::testing::runner_options(fake_.address()));
    runner_->predict_fn = [this](const api::RunnerItem& request) {
      const int n = ++frames_;
      return model_ ? model_(n, request) : tag_output();
    };
    threads_before_ = live_named_threads();
    fds_before_ = quelvora::testing::count_child_fds();
  }

  void TearDown() override {
    for (const auto& task : tasks_) task->stop(/*wait=*/false);
    fake_.stop();  // ends uploads the fake still holds
    EXPECT_TRUE(eventually([&] { return live_named_threads() == threads_before_; }))
        << ::testing::PrintToString(utils::live_thread_names());
    EXPECT_TRUE(eventually([] { return quelvora::testing::child_pids().empty(); }));
    tasks_.clear();  // a child's pidfd goes with its task
    EXPECT_EQ(quelvora::testing::count_child_fds(), fds_before_);
  }

  // Short intervals: several metrics periods per run.
  static TaskSettings test_settings() {
    TaskSettings s;
    s.METRICS_UPLOAD_INTERVAL = Micros(50'000);
    s.TIME_OF_DAY_REFRESH_INTERVAL = Micros(2'000);
    return s;
  }

  std::shared_ptr<AutoAnnotationTask> create(const api::AutoAnnotationRequest& request,
                                             AutoAnnotationTaskOptions options = {}) {
    if (!options.settings) options.settings = test_settings();
    auto task = AutoAnnotationTask::create("task-" + request.task().id() + "-1", request, *runner_,
                                           fake_.address(), std::move(options));
    tasks_.push_back(task);
    return task;
  }

  static bool finished(const std::shared_ptr<AutoAnnotationTask>& task) {
    return eventually([&] { return task->is_done(); });
  }

  std::vector<api::RunnerReplicaTaskMetrics> metrics(std::size_t from = 0) const {
    std::vector<api::RunnerReplicaTaskMetrics> out;
    const auto requests = fake_.metrics_requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      for (const auto& m : requests[i].runner_replica_task_metrics()) out.push_back(m);
    }
    return out;
  }

  int cleanups() const { return log_.count("[abc] Cleaning up auto-annotation task"); }

  static fs::path dir_;
  static fs::path clip_;
  static fs::path short_clip_;
  FakePlatform fake_;
  std::unique_ptr<quelvora::testing::TestRunner> runner_;
  // The model's answer for the n-th frame it is given (1-based); set before
  // the task starts. Unset: tag_output().
  std::function<api::RunnerItemOutput(int n, const api::RunnerItem&)> model_;
  std::atomic<int> frames_{0};
  std::vector<std::shared_ptr<AutoAnnotationTask>> tasks_;
  ScopedLevel debug_{Level::debug};
  CaptureSink log_;
  std::size_t threads_before_ = 0;
  int fds_before_ = 0;
};

fs::path TaskRunTest::dir_;
fs::path TaskRunTest::clip_;
fs::path TaskRunTest::short_clip_;

TEST_F(TaskRunTest, FileTaskCompletes) {
  std::mutex images_mu;
  std::vector<std::string> images;
  model_ = [&](int, const api::RunnerItem& request) {
    std::lock_guard<std::mutex> lock(images_mu);
    images.push_back(request.post_model_outputs_request().inputs(0).data().image().base64());
    EXPECT_EQ(request.post_model_outputs_request().inputs_size(), 1);
    return tag_output(0.9f);
  };
  const auto task = create(tagging_request(clip_.string()));
  task->start();
  ASSERT_TRUE(finished(task));

  const auto annotations = received_annotations(fake_);
  EXPECT_THAT(notice_names(annotations), ElementsAre("task-active", "task-completed"));
  ASSERT_EQ(annotations.size(), 22u);
  EXPECT_EQ(notice_of(annotations.front()), "task-active");
  EXPECT_EQ(annotations.front().data().frames_size(), 0);
  EXPECT_EQ(notice_of(annotations.back()), "task-completed");
  std::int64_t previous_ms = -1;
  for (std::size_t i = 1; i + 1 < annotations.size(); ++i) {
    const api::Annotation& a = annotations[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(a.input_id(), "input-1");
    EXPECT_EQ(a.task_id(), "abc");
    EXPECT_EQ(a.status().code(), api::ANNOTATION_SUCCESS);
    EXPECT_EQ(a.worker().model().model_version().id(), "mv-1");
    ASSERT_EQ(a.data().frames_size(), 1);
    const api::Frame& f = a.data().frames(0);
    EXPECT_GT(f.frame_info().time(), previous_ms);
    previous_ms = f.frame_info().time();
    // The kept concept carries the task concept's own value.
    ASSERT_EQ(f.data().concepts_size(), 1);
    EXPECT_EQ(f.data().concepts(0).id(), "cat");
    EXPECT_EQ(f.data().concepts(0).value(), 1.0f);
  }
  // Every frame went to the model as the JPEG image it is.
  ASSERT_EQ(images.size(), 20u);
  for (const std::string& image : images) EXPECT_EQ(image.substr(0, 2), "\xFF\xD8");

  // Metrics: every period reached the platform, the last one at the clean-up
  // (after the completion notice's upload).
  const auto periods = metrics();
  ASSERT_FALSE(periods.empty());
  std::uint64_t processed = 0, uploaded = 0;
  for (const auto& m : periods) {
    EXPECT_EQ(m.task_id(), "abc");
    processed += m.frames_processed();
    uploaded += m.annotations_uploaded();
  }
  EXPECT_EQ(processed, 20u);
  EXPECT_EQ(uploaded, 22u);
  EXPECT_TRUE(log_.contains("[abc] Auto-annotation task abc done.", Level::info));
  EXPECT_EQ(cleanups(), 1);
  // The child ended by itself and the run collected it.
  EXPECT_EQ(task->ffmpeg->poll(), 0);
}

TEST_F(TaskRunTest, EmptyOutputsStillComplete) {
  model_ = [](int n, const api::RunnerItem&) {
    api::RunnerItemOutput out = tag_output();
    if (n % 2 == 0) out.mutable_multi_output_response()->clear_outputs();  // no output at all
    else out.mutable_multi_output_response()->mutable_outputs(0)->mutable_data()->mutable_concepts(0)->set_id("dog");
    return out;
  };
  const auto task = create(tagging_request(clip_.string()));
  task->start();
  ASSERT_TRUE(finished(task));
  const auto annotations = received_annotations(fake_);
  EXPECT_EQ(prediction_count(annotations), 0u);
  const auto names = notice_names(annotations);
  EXPECT_THAT(names, Contains("empty-frames"));
  EXPECT_EQ(names.front(), "task-active");
  EXPECT_EQ(names.back(), "task-completed");
  // A per-frame notice carries its frame's time, and nothing else of a frame.
  const api::Annotation* empty = last_notice(annotations, "empty-frames");
  ASSERT_NE(empty, nullptr);
  ASSERT_EQ(empty->data().frames_size(), 1);
  EXPECT_FALSE(empty->data().frames(0).has_data());
}

TEST_F(TaskRunTest, FailedRunsEndWithTheFailureNotice) {
  const struct Case {
    const char* name;
    std::function<api::RunnerItemOutput(int, const api::RunnerItem&)> model;
    std::function<void(FakePlatform&)> platform;
    std::string details;
    int predict_calls;
    std::size_t predictions;    // prediction annotations the platform received
    const char* frame_notice;   // a per-frame notice the run sent, if any
    const char* log_line;       // a line the run logged
  } cases[] = {
      {"the model throws on the third frame",
       [](int n, const api::RunnerItem&) {
         if (n == 3) throw std::runtime_error("model exploded on frame 3");
         return tag_output();
       },
       {}, "model exploded on frame 3", 3, 2, nullptr, "[abc] Auto-annotation task abc failed."},
      {"every prediction fails",
       [](int, const api::RunnerItem&) {
         api::RunnerItemOutput out;
         out.mutable_multi_output_response()->mutable_status()->set_code(api::FAILURE);
         out.mutable_multi_output_response()->mutable_status()->set_description("bad frame");
         return out;
       },
       {}, "All predictions failed.", 20, 0, "predict-failure",
       "failed to predict frame: code: FAILURE\ndescription: \"bad frame\"\n"},
      {"the platform rejects every annotation", {},
       [](FakePlatform& f) { f.reject_annotation_ids({"input-1"}); },
       "All predicted annotations failed.", 20, 20, nullptr, nullptr},
      {"every upload call fails", {},
       [](FakePlatform& f) { f.fail_annotations_rpc(grpc::StatusCode::INTERNAL, "boom"); },
       "All predicted annotations failed.", 20, 20, nullptr, "failed to upload annotations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frames_ = 0;
    model_ = c.model;
    fake_.reject_annotation_ids({});
    fake_.fail_annotations_rpc(grpc::StatusCode::OK);
    if (c.platform) c.platform(fake_);
    log_.clear();
    const std::size_t requests_before = fake_.annotation_requests().size();
    const int calls_before = runner_->predict_calls;

    const auto task = create(tagging_request(clip_.string()));
    task->start();
    ASSERT_TRUE(finished(task));

    EXPECT_EQ(runner_->predict_calls - calls_before, c.predict_calls);
    const auto annotations = received_annotations(fake_, requests_before);
    EXPECT_EQ(prediction_count(annotations), c.predictions);
    const auto names = notice_names(annotations);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "task-active");
    EXPECT_EQ(names.back(), "task-failed");
    EXPECT_THAT(names, Not(Contains("task-completed")));
    if (c.frame_notice) {
      EXPECT_THAT(names, Contains(c.frame_notice));
    }
    const api::Annotation* failed = last_notice(annotations, "task-failed");
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(metadata_value(*failed, "details"), c.details);
    EXPECT_EQ(failed->data().frames_size(), 0);
    if (c.log_line) {
      EXPECT_TRUE(log_.contains(c.log_line, Level::error)) << c.log_line;
    }
    for (const auto& r : log_.records()) {
      if (r.message == "[abc] Auto-annotation task abc failed.") {
        EXPECT_THAT(r.traceback, HasSubstr(c.details));
      }
    }
    EXPECT_TRUE(log_.contains("[abc] Auto-annotation task abc done."));
    // A failed run ends its child and cleans up itself.
    EXPECT_TRUE(task->ffmpeg->poll().has_value());
    EXPECT_TRUE(task->executor->is_shutdown());
    EXPECT_EQ(cleanups(), 1);
  }
}

TEST_F(TaskRunTest, WaitingStopMidRunUploadsWhatIsPending) {
  ModelGate gate;
  model_ = [&](int n, const api::RunnerItem&) {
    if (n == 5) gate.pass();
    return tag_output();
  };
  AutoAnnotationTaskOptions o;
  o.settings = test_settings();
  o.settings->ANNOTATIONS_UPLOAD_BATCH_SIZE = 1;  // each frame's annotation leaves at once
  const auto task = create(tagging_request(clip_.string()), std::move(o));
  fake_.delay_annotations(20ms);  // so that batches wait in the upload queue
  task->start();
  ASSERT_TRUE(gate.reached.wait_for(30s));

  std::thread stopper([&] { task->stop(/*wait=*/true); });
  ASSERT_TRUE(eventually([&] { return task->_stop.is_set(); }));
  EXPECT_FALSE(task->is_done());
  gate.open.set();
  stopper.join();

  // The worker ended before the stop returned, every submitted batch went
  // out, and a stopped run sends no completion notice.
  EXPECT_TRUE(task->is_done());
  const auto annotations = received_annotations(fake_);
  EXPECT_EQ(prediction_count(annotations), static_cast<std::size_t>(runner_->predict_calls.load()));
  EXPECT_THAT(notice_names(annotations), ElementsAre("task-active"));
  EXPECT_TRUE(task->ffmpeg->poll().has_value());
  EXPECT_EQ(task->media_pipe->state(), MediaPipe::State::closed);
  EXPECT_EQ(cleanups(), 1);
  EXPECT_FALSE(log_.contains("dropping batch"));
}

TEST_F(TaskRunTest, StopWithoutWaitingDropsWhatIsPendingAndUploadsNothingAfter) {
  ModelGate gate;
  model_ = [&](int n, const api::RunnerItem&) {
    if (n == 3) gate.pass();
    return tag_output();
  };
  AutoAnnotationTaskOptions o;
  o.settings = test_settings();
  o.settings->ANNOTATIONS_UPLOAD_BATCH_SIZE = 1;
  const auto task = create(tagging_request(clip_.string()), std::move(o));
  fake_.delay_annotations(60s);  // the first upload ("task-active") is held until the fake stops
  task->start();
  ASSERT_TRUE(gate.reached.wait_for(30s));
  // Frames 1 and 2 wait behind the held upload.
  ASSERT_TRUE(eventually([&] { return task->executor->get_pending_queue_size() == 2; }));

  task->stop(/*wait=*/false);
  EXPECT_FALSE(task->is_done());  // the worker is still inside the model
  EXPECT_EQ(log_.count("dropping batch of 1 annotations due to stop signal", Level::warning), 2);
  EXPECT_EQ(task->ffmpeg->poll(), -9);  // killed and collected

  gate.open.set();
  ASSERT_TRUE(finished(task));
  // The third frame's batch was refused by the shut-down upload pool: the
  // run failed, and its failure notice was refused too.
  EXPECT_TRUE(log_.contains("[abc] Auto-annotation task abc failed.", Level::error));
  fake_.stop();
  const auto requests = fake_.annotation_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(notice_names(received_annotations(fake_)), ElementsAre("task-active"));
}

TEST_F(TaskRunTest, WatchdogStopsATaskWhoseUploadsStall) {
  AutoAnnotationTaskOptions o;
  o.settings = test_settings();
  o.settings->FRAME_DELAY_STOP = Micros(200'000);
  const auto task = create(tagging_request(clip_.string()), std::move(o));
  fake_.delay_annotations(60s);  // no upload call returns
  task->start();
  ASSERT_TRUE(finished(task));
  ASSERT_TRUE(eventually([&] { return cleanups() == 1; }));
  EXPECT_EQ(log_.count("[abc] stopping auto-annotation task due to not uploading a batch for 0:00:00.200000",
                       Level::error),
            1);
  EXPECT_TRUE(task->_stop.is_set());
  EXPECT_TRUE(task->executor->is_shutdown());
  fake_.stop();
  EXPECT_THAT(notice_names(received_annotations(fake_)), Not(Contains("task-completed")));
}

TEST_F(TaskRunTest, ScheduleThatNeverOpensInTimeSendsNothing) {
  api::AutoAnnotationRequest request = tagging_request(clip_.string());
  set_window(request, 10, 0, 0, 11, 0);
  AutoAnnotationTaskOptions o;
  o.schedule_clock = std::make_shared<FakeScheduleClock>(FakeScheduleClock::at(8, 0));
  const auto task = create(request, std::move(o));
  task->start();
  ASSERT_TRUE(finished(task));
  EXPECT_TRUE(fake_.annotation_requests().empty());
  EXPECT_EQ(runner_->predict_calls, 0);
  EXPECT_EQ(cleanups(), 1);
  // The child whose output nobody read was ended and collected by the run;
  // a later stop signals nothing.
  EXPECT_EQ(task->ffmpeg->poll(), -9);
  EXPECT_EQ(task->media_pipe->state(), MediaPipe::State::closed);
  task->stop(/*wait=*/true);
  EXPECT_EQ(task->ffmpeg->poll(), -9);
}

TEST_F(TaskRunTest, ScheduleOpeningLaterSendsOneInactiveNoticePerPass) {
  api::AutoAnnotationRequest request = tagging_request(clip_.string());
  set_window(request, 8, 0, 10, 9, 0);
  auto clock = std::make_shared<FakeScheduleClock>(FakeScheduleClock::at(8, 0));
  clock->set_advance_limit(FakeScheduleClock::at(8, 0, 10));  // the refresher then waits for the stop
  AutoAnnotationTaskOptions o;
  o.schedule_clock = clock;
  const auto task = create(request, std::move(o));
  task->start();
  ASSERT_TRUE(finished(task));
  EXPECT_THAT(clock->waits(), ElementsAre(5s, 5s));
  const auto annotations = received_annotations(fake_);
  const auto names = notice_names(annotations);
  ASSERT_GE(names.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(names.begin(), names.begin() + 3),
              ElementsAre("task-inactive", "task-inactive", "task-active"));
  EXPECT_EQ(names.back(), "task-completed");
  EXPECT_EQ(metadata_value(annotations.front(), "details"),
            "Task is inactive due to time_of_day_range. The task is scheduled to start at the next "
            "active time of day: 8:00:10 UTC.");
  EXPECT_EQ(prediction_count(annotations), 20u);
}

TEST_F(TaskRunTest, ScheduleClosingWhileFramesAreReadStopsTheTask) {
  api::AutoAnnotationRequest request = tagging_request(clip_.string());
  set_window(request, 8, 0, 0, 9, 0);
  auto clock = std::make_shared<SettableScheduleClock>(FakeScheduleClock::at(8, 30));
  std::shared_ptr<AutoAnnotationTask> task;
  model_ = [&](int n, const api::RunnerItem&) {
    if (n == 3) {
      clock->set(FakeScheduleClock::at(9, 30));
      // Hold this frame until the schedule's end has stopped the task.
      EXPECT_TRUE(task->_stop.wait_for(30s));
    }
    return tag_output();
  };
  AutoAnnotationTaskOptions o;
  o.schedule_clock = clock;
  task = create(request, std::move(o));
  task->start();
  ASSERT_TRUE(finished(task));
  ASSERT_TRUE(eventually([&] { return cleanups() == 1; }));
  EXPECT_TRUE(log_.contains("[abc] Task became inactive due to time_of_day_range.", Level::warning));
  const auto annotations = received_annotations(fake_);
  const auto names = notice_names(annotations);
  EXPECT_THAT(names, Contains("task-inactive"));
  EXPECT_THAT(names, Not(Contains("task-completed")));
  const api::Annotation* inactive = last_notice(annotations, "task-inactive");
  ASSERT_NE(inactive, nullptr);
  EXPECT_EQ(metadata_value(*inactive, "details"),
            "Task is inactive due to time_of_day_range. The task is scheduled to start at the next "
            "active time of day: 8:00 UTC.");
  EXPECT_TRUE(task->ffmpeg->poll().has_value());
}

// A live source: ffmpeg writing generated pictures in real time (10 per
// second) as a DASH stream whose manifest is dynamic, so the probe finds no
// duration. Runs until the returned handle is destroyed.
std::unique_ptr<utils::ChildProcess> start_live_source(const fs::path& dir, fs::path& manifest) {
  fs::create_directories(dir);
  manifest = dir / "live.mpd";
  auto writer = std::make_unique<utils::ChildProcess>(
      std::vector<std::string>{"ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i",
                               "testsrc=size=160x120:rate=10", "-c:v", "mpeg4", "-f", "dash",
                               "-seg_duration", "1", "-window_size", "5", manifest.string()},
      utils::ChildProcess::Options{.stdout_stream = utils::ChildProcess::Stream::kInherit});
  const bool ready = eventually([&] {
    std::ifstream in(manifest);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find("type=\"dynamic\"") != std::string::npos &&
           fs::exists(dir / "chunk-stream0-00002.m4s");
  });
  if (!ready) throw std::runtime_error("the live source did not come up");
  return writer;
}

TEST_F(TaskRunTest, LiveSourceWithASlowModelSkipsAndDropsFrames) {
  fs::path manifest;
  const auto source = start_live_source(dir_ / "live-slow", manifest);
  // Each prediction costs the reader half a second of its clock while the
  // stream moves 0.1 s per frame: the reading falls behind, frames are
  // skipped until it has caught up, then predicted again.
  auto clock_us = std::make_shared<std::atomic<long long>>(0);
  model_ = [clock_us](int, const api::RunnerItem&) {
    *clock_us += 500'000;
    return tag_output();
  };
  AutoAnnotationTaskOptions o;
  o.settings = test_settings();
  o.settings->FRAME_DELAY_SKIP = Micros(1'000'000);
  o.settings->FRAME_DELAY_STOP = Micros(3'600'000'000);
  o.settings->METRICS_UPLOAD_INTERVAL = Micros(3'600'000'000);  // one period, posted at the stop
  // Every frame's annotation and every notice is a batch of its own, and
  // uploads are slow: the four-batch queue overflows and the drop chance
  // rises with it.
  o.settings->ANNOTATIONS_UPLOAD_QUEUE_SIZE = 4;
  o.settings->ANNOTATIONS_UPLOAD_BATCH_SIZE = 1;
  o.settings->FRAME_DROP_CHANCE_UPDATE_INTERVAL = Micros(0);
  o.clock = [clock_us] { return Micros(clock_us->load()); };
  auto draws = std::make_shared<std::atomic<int>>(0);
  o.random = [draws] { return (*draws)++ % 2 == 0 ? 0.0 : 0.99; };  // every other draw drops
  fake_.delay_annotations(300ms);
  const auto task = create(tagging_request(manifest.string()), std::move(o));
  task->start();
  EXPECT_TRUE(task->_is_livestream);
  EXPECT_TRUE(log_.contains("[abc] Livestream video detected"));

  ASSERT_TRUE(eventually(
      [&] {
        const aat::TaskMetrics m = task->metrics_collector->current().metrics;
        return m.frames_skipped > 0 && m.frames_dropped > 0 && m.frames_processed > 0 &&
               m.current_frame_drop_chance > 0.0;
      },
      60s));
  task->stop(/*wait=*/true);
  EXPECT_TRUE(task->is_done());

  EXPECT_THAT(notice_names(received_annotations(fake_)), Contains("skipping-frames"));
  EXPECT_TRUE(log_.contains("annotations due to overload", Level::warning));
  EXPECT_TRUE(log_.contains("packets due to excessive delay of", Level::warning));
  // The one period, posted at the clean-up, tells the same.
  const auto periods = metrics();
  ASSERT_EQ(periods.size(), 1u);
  EXPECT_GT(periods[0].frames_skipped(), 0u);
  EXPECT_GT(periods[0].frames_dropped(), 0u);
  EXPECT_GT(periods[0].annotations_failed(), 0u);  // the dropped batches
  EXPECT_TRUE(periods[0].has_max_stream_delay());
}

TEST_F(TaskRunTest, LiveSourceTooFarBehindIsStopped) {
  fs::path manifest;
  const auto source = start_live_source(dir_ / "live-behind", manifest);
  auto clock_us = std::make_shared<std::atomic<long long>>(0);
  model_ = [clock_us](int n, const api::RunnerItem&) {
    if (n == 1) *clock_us += 5'000'000;  // the first prediction takes 5 s
    return tag_output();
  };
  AutoAnnotationTaskOptions o;
  o.settings = test_settings();
  o.settings->FRAME_DELAY_SKIP = Micros(1'000'000);
  o.settings->FRAME_DELAY_STOP = Micros(2'000'000);
  o.clock = [clock_us] { return Micros(clock_us->load()); };
  const auto task = create(tagging_request(manifest.string()), std::move(o));
  task->start();
  ASSERT_TRUE(finished(task));
  EXPECT_TRUE(log_.contains("] stopping auto-annotation task abc due to excessive delay of 0:00:04.9",
                            Level::error));
  EXPECT_EQ(runner_->predict_calls, 1);
  EXPECT_TRUE(task->_stop.is_set());
  EXPECT_EQ(task->ffmpeg->poll(), -9);
  EXPECT_THAT(notice_names(received_annotations(fake_)), Not(Contains("task-completed")));
}

TEST_F(TaskRunTest, BatcherSharedByTwoThreadsLosesAndRepeatsNothing) {
  // The worker's frames and the refresh thread's forced notices on one
  // batcher, as when the schedule closes during a run.
  const auto task = create(tagging_request(clip_.string()));
  AutoAnnotationTask::RunBatcher batcher(/*batch_size=*/7, Micros(0));
  constexpr int kFrames = 300;
  constexpr int kNotices = 60;
  std::thread worker([&] {
    for (int i = 0; i < kFrames; ++i) {
      api::Data data;
      data.add_concepts()->set_id("cat");
      std::vector<api::Annotation> annotations = task->_make_annotations(Micros(i * 1000), &data);
      {
        std::lock_guard<std::mutex> lock(batcher.mu);
        batcher.batcher.add(std::move(annotations));
      }
      task->_async_upload_annotations(batcher);
    }
  });
  std::thread refresher([&] {
    for (int k = 0; k < kNotices; ++k) {
      task->_send_notice(std::nullopt, "task-inactive", batcher, /*force=*/true,
                         {{"details", std::to_string(k)}});
    }
  });
  worker.join();
  refresher.join();
  task->_async_upload_annotations(batcher, /*force=*/true);
  task->executor->shutdown(/*wait=*/true);

  std::vector<std::int64_t> frame_ms;
  std::vector<int> notices;
  for (const auto& a : received_annotations(fake_)) {
    if (notice_of(a)) {
      notices.push_back(std::stoi(metadata_value(a, "details")));
    } else {
      frame_ms.push_back(a.data().frames(0).frame_info().time());
    }
  }
  std::sort(frame_ms.begin(), frame_ms.end());
  std::sort(notices.begin(), notices.end());
  std::vector<std::int64_t> want_frames(kFrames);
  std::iota(want_frames.begin(), want_frames.end(), 0);
  std::vector<int> want_notices(kNotices);
  std::iota(want_notices.begin(), want_notices.end(), 0);
  EXPECT_EQ(frame_ms, want_frames);
  EXPECT_EQ(notices, want_notices);
}

// ----------------------------------------------------------------- races

TEST_F(TaskRunTest, RaceScheduleClosingAsTheMediaEnds) {
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    log_.clear();
    frames_ = 0;
    api::AutoAnnotationRequest request = tagging_request(short_clip_.string());
    set_window(request, 8, 0, 0, 9, 0);
    auto clock = std::make_shared<SettableScheduleClock>(FakeScheduleClock::at(8, 30));
    // The last frame closes the schedule: the inactive handler's stop and
    // the end of the run cross. Earlier frames now and then, for variety.
    const int closing_frame = 3 - (i % 3 == 2 ? 1 : 0);
    model_ = [clock, closing_frame](int n, const api::RunnerItem&) {
      if (n == closing_frame) clock->set(FakeScheduleClock::at(9, 30));
      return tag_output();
    };
    AutoAnnotationTaskOptions o;
    o.schedule_clock = clock;
    const auto task = create(request, std::move(o));
    task->start();
    ASSERT_TRUE(finished(task));
    // Exactly one owner cleaned up, and every thread of the task ended.
    ASSERT_TRUE(eventually([&] { return live_named_threads() == threads_before_; }))
        << ::testing::PrintToString(utils::live_thread_names());
    EXPECT_EQ(cleanups(), 1);
    EXPECT_TRUE(task->executor->is_shutdown());
    EXPECT_TRUE(task->ffmpeg->poll().has_value());
    EXPECT_TRUE(quelvora::testing::child_pids().empty());
  }
}

TEST_F(TaskRunTest, ScheduleClosingAfterAnUnstoppedRunEndedIsCleanedUpOnce) {
  // A stand-in ffmpeg runs the real one, closes its output and lingers until
  // the test writes a line to a FIFO: the worker is then in its final steps,
  // waiting for its child, when the schedule closes.
  const fs::path bin = dir_ / "lingering-bin";
  const fs::path fifo = dir_ / "release";
  fs::create_directories(bin);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string real_ffmpeg;
  {
    utils::ChildProcess which({"sh", "-c", "command -v ffmpeg"}, {});
    std::string out, err;
    ASSERT_EQ(which.communicate(out, err, std::nullopt), 0);
    real_ffmpeg = out.substr(0, out.find('\n'));
  }
  std::ofstream(bin / "ffmpeg") << "#!/bin/sh\n'" << real_ffmpeg << "' \"$@\"\nexec 1>&-\nread line < '"
                                << fifo.string() << "'\n";
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  quelvora::testing::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));

  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    log_.clear();
    const std::size_t requests_before = fake_.annotation_requests().size();
    api::AutoAnnotationRequest request = tagging_request(short_clip_.string());
    set_window(request, 8, 0, 0, 9, 0);
    auto clock = std::make_shared<SettableScheduleClock>(FakeScheduleClock::at(8, 30));
    AutoAnnotationTaskOptions o;
    o.schedule_clock = clock;
    const auto task = create(request, std::move(o));
    task->start();
    // The completion notice went out: the run has ended unstopped.
    ASSERT_TRUE(fake_.wait_until(
        [&] {
          return last_notice(received_annotations(fake_, requests_before), "task-completed") != nullptr;
        },
        30s));
    clock->set(FakeScheduleClock::at(9, 30));
    ASSERT_TRUE(eventually([&] {
      return log_.contains("[abc] Task became inactive due to time_of_day_range.");
    }));
    // The child may exit now (it still waits, unless its run gave up on it).
    if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
      EXPECT_EQ(::write(fd, "go\n", 3), 3);
      ::close(fd);
    }
    ASSERT_TRUE(finished(task));
    ASSERT_TRUE(eventually([&] { return live_named_threads() == threads_before_; }))
        << ::testing::PrintToString(utils::live_thread_names());
    // The worker cleaned up, once; the inactive notice still went out.
    EXPECT_EQ(cleanups(), 1);
    EXPECT_FALSE(task->_stop.is_set());
    EXPECT_THAT(notice_names(received_annotations(fake_, requests_before)),
                ElementsAre("task-active", "task-completed", "task-inactive"));
    EXPECT_TRUE(task->ffmpeg->poll().has_value());
  }
}

TEST_F(TaskRunTest, RaceStopRightAfterStart) {
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    // Every third task's worker begins only after the stop has returned:
    // the stop has cleaned up before the worker reaches what it starts.
    const bool worker_after_stop = i % 3 == 0;
    auto worker_go = std::make_shared<utils::Event>();
    AutoAnnotationTaskOptions o;
    if (worker_after_stop) {
      o.start_worker = [worker_go](std::function<void()> body) {
        return utils::NamedThread("", [worker_go, body = std::move(body)] {
          worker_go->wait_for(30s);
          body();
        });
      };
    }
    const auto task = create(tagging_request(short_clip_.string()), std::move(o));
    task->start();
    task->stop(/*wait=*/!worker_after_stop && i % 2 == 0);
    worker_go->set();
    ASSERT_TRUE(finished(task));
    // Nothing the worker would have started keeps running (a metrics
    // uploader started after the stop would post for ever).
    ASSERT_TRUE(eventually([&] { return live_named_threads() == threads_before_; }))
        << ::testing::PrintToString(utils::live_thread_names());
    EXPECT_TRUE(task->ffmpeg->poll().has_value());
    EXPECT_TRUE(quelvora::testing::child_pids().empty());
  }
}

TEST_F(TaskRunTest, RaceTwoStopsAtOnce) {
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    ModelGate gate;
    frames_ = 0;
    model_ = [&gate](int n, const api::RunnerItem&) {
      if (n == 2) gate.pass();
      return tag_output();
    };
    log_.clear();
    const auto task = create(tagging_request(clip_.string()));
    task->start();
    ASSERT_TRUE(gate.reached.wait_for(30s));
    std::thread waiting([&] { task->stop(/*wait=*/true); });
    std::thread immediate([&] { task->stop(/*wait=*/false); });
    immediate.join();
    gate.open.set();
    waiting.join();
    EXPECT_TRUE(task->is_done());
    EXPECT_EQ(cleanups(), 2);  // each stop cleans up; the worker does not
    EXPECT_EQ(task->media_pipe->state(), MediaPipe::State::closed);
    EXPECT_TRUE(task->ffmpeg->poll().has_value());
    ASSERT_TRUE(eventually([&] { return live_named_threads() == threads_before_; }))
        << ::testing::PrintToString(utils::live_thread_names());
  }
}

}  // namespace
}  // namespace quelvora_protocol::task_test
