// qp-test-labels: ffmpeg grpc
// Where an auto-annotation task's threads meet: the batcher shared by the
// worker and the refresh thread, the schedule closing as the media ends,
// a stop right after the start, and two stops at once. Repeated, so that the
// sanitizer builds see the interleavings.
#include "quelvora_protocol/auto_annotation_task_run_fixture_test.h"

namespace quelvora_protocol::task_test {
namespace {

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
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    log_.clear();
    frames_ = 0;
    const std::size_t requests_before = fake_.annotation_requests().size();
    api::AutoAnnotationRequest request = tagging_request(short_clip_.string());
    set_window(request, 8, 0, 0, 9, 0);
    auto clock = std::make_shared<HeldScheduleClock>(FakeScheduleClock::at(8, 30));
    // During the first frame (the refresher runs by then) the schedule
    // closes, and the refresher's reading of the new time is held: the run
    // goes on to its completion with the concepts it had.
    model_ = [clock](int n, const api::RunnerItem&) {
      if (n == 1) {
        clock->hold_at(FakeScheduleClock::at(9, 30));
        EXPECT_TRUE(clock->held.wait_for(30s));
      }
      return tag_output();
    };
    AutoAnnotationTaskOptions o;
    o.schedule_clock = clock;
    const auto task = create(request, std::move(o));
    task->start();
    // The clean-up's first line: the worker, whose run ended unstopped, has
    // claimed the clean-up and goes on to stop the refresher, which only now
    // sees the schedule closed and runs the inactive handler.
    const bool worker_cleaning = eventually([&] { return cleanups() == 1; });
    clock->release();
    ASSERT_TRUE(worker_cleaning);
    ASSERT_TRUE(finished(task));
    ASSERT_TRUE(eventually([&] { return live_named_threads() == threads_before_; }))
        << ::testing::PrintToString(utils::live_thread_names());
    // The handler's stop returned at once, leaving the clean-up to the
    // worker: one clean-up, no stop signal, and the inactive notice still
    // went out.
    EXPECT_TRUE(log_.contains("[abc] Task became inactive due to time_of_day_range.", Level::warning));
    EXPECT_EQ(cleanups(), 1);
    EXPECT_FALSE(task->_stop.is_set());
    const auto annotations = received_annotations(fake_, requests_before);
    EXPECT_THAT(notice_names(annotations), ElementsAre("task-active", "task-completed", "task-inactive"));
    EXPECT_EQ(prediction_count(annotations), 3u);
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
