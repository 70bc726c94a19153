// The fixture of the tests that run auto-annotation tasks end to end: the
// real ffmpeg on clips made at test time, a scripted model, the fake platform
// receiving annotations and metrics, and a schedule clock the test sets.
#pragma once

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
#include "quelvora_protocol/auto_annotation_task.h"
#include "quelvora_protocol/auto_annotation_task_fixture_test.h"
#include "quelvora_protocol/utils/auto_annotation_task/concept_filter.h"
#include "quelvora_protocol/utils/auto_annotation_task/metrics.h"
#include "quelvora_protocol/utils/child_process.h"
#include "testing/fake_schedule_clock.h"
#include "testing/process_census.h"
#include "testing/test_support.h"

namespace quelvora_protocol::task_test {

namespace fs = std::filesystem;
namespace aat = utils::auto_annotation_task;
using namespace std::chrono_literals;
using quelvora::testing::eventually;
using quelvora::testing::FakePlatform;
using quelvora::testing::FakeScheduleClock;
using quelvora::testing::HeldScheduleClock;
using quelvora::testing::SettableScheduleClock;
using quelvora::utils::logging::CaptureSink;
using quelvora::utils::logging::Level;
using quelvora::utils::logging::ScopedLevel;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The task's concept takes part only from `start` (inclusive) to `end`
// (exclusive), UTC.
inline void set_window(api::AutoAnnotationRequest& request, int start_h, int start_m, int start_s, int end_h,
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

inline std::string metadata_value(const api::Annotation& a, const std::string& key) {
  const auto it = a.data().metadata().find(key);
  return it == a.data().metadata().end() ? std::string() : it->second;
}

// The last notice of `name` among `annotations`.
inline const api::Annotation* last_notice(const std::vector<api::Annotation>& annotations,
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

  // The run is over: the task is done and its worker has ended (its last
  // line, "... done.", comes after the done marker).
  static bool finished(const std::shared_ptr<AutoAnnotationTask>& task) {
    return eventually([&] { return task->is_done() && !task->thread.is_alive(); });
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

  inline static fs::path dir_;
  inline static fs::path clip_;
  inline static fs::path short_clip_;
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

}  // namespace quelvora_protocol::task_test
