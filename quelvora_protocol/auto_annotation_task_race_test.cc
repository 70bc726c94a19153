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
    // Exactly one clean-up, the inactive notice still went out, and neither
    // owner waited for the other. The owner is normally the worker, whose run
    // had ended unstopped (the inactive handler's stop then returns at once
    // and the stop signal stays clear); on a busy machine the schedule may
    // close before the worker claims the clean-up, and the handler's stop
    // owns it (the stop signal is set). Both are sound.
    EXPECT_EQ(cleanups(), 1);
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
