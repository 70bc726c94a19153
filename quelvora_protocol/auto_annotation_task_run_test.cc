// qp-test-labels: ffmpeg grpc
// The run of auto-annotation tasks end to end on files: completion and
// failure with their notices, annotations and metrics; stops with and
// without waiting; the upload watchdog; the time-of-day schedule.
#include "quelvora_protocol/auto_annotation_task_run_fixture_test.h"

#include <future>
#include <optional>

namespace quelvora_protocol::task_test {
namespace {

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

// Only predictions that were attempted and all failed fail a run: failed
// predictions beside one success, and frames skipped for delay, do not.
TEST_F(TaskRunTest, RunsWithoutAFailureComplete) {
  const auto failed_unless = [](int success, bool keeps_output) {
    return [success, keeps_output](int n, const api::RunnerItem&) {
      api::RunnerItemOutput out = tag_output();
      if (n != success) {
        out.mutable_multi_output_response()->mutable_status()->set_code(api::FAILURE);
      } else if (!keeps_output) {
        out.mutable_multi_output_response()->clear_outputs();
      }
      return out;
    };
  };
  const struct Case {
    const char* name;
    std::function<api::RunnerItemOutput(int, const api::RunnerItem&)> model;
    std::function<void(AutoAnnotationTaskOptions&)> setup;
    int predict_calls;
    std::size_t predictions;
    std::vector<std::string> frame_notices;
    std::int64_t frames_skipped;
  } cases[] = {
      {"one prediction succeeds among failures", failed_unless(7, true), {}, 20, 1, {"predict-failure"}, 0},
      {"the one success keeps nothing", failed_unless(7, false), {}, 20, 0,
       {"predict-failure", "empty-frames"}, 0},
      // Taken for a live stream whose reading falls 0.9 s further behind with
      // every frame, over a skip threshold below zero (the settings allow
      // it): every frame is skipped, the first one included.
      {"every frame skipped for delay", {},
       [](AutoAnnotationTaskOptions& o) {
         o.probe = [](const std::string&, quelvora::utils::logging::Logger& log) {
           utils::VideoMetadata m(log);
           m.duration_seconds = -1.0;
           return m;
         };
         auto readings = std::make_shared<std::atomic<int>>(0);
         o.clock = [readings] { return Micros(1'000'000LL * (*readings)++); };
         o.settings->FRAME_DELAY_SKIP = Micros(-1'000'000);
         o.settings->FRAME_DELAY_STOP = Micros(3'600'000'000);
       },
       0, 0, {"skipping-frames"}, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frames_ = 0;
    model_ = c.model;
    log_.clear();
    const std::size_t requests_before = fake_.annotation_requests().size();
    const std::size_t metrics_before = fake_.metrics_requests().size();
    const int calls_before = runner_->predict_calls;
    AutoAnnotationTaskOptions o;
    o.settings = test_settings();
    if (c.setup) c.setup(o);

    const auto task = create(tagging_request(clip_.string()), std::move(o));
    task->start();
    ASSERT_TRUE(finished(task));

    EXPECT_EQ(runner_->predict_calls - calls_before, c.predict_calls);
    const auto annotations = received_annotations(fake_, requests_before);
    EXPECT_EQ(prediction_count(annotations), c.predictions);
    const auto names = notice_names(annotations);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "task-active");
    EXPECT_EQ(names.back(), "task-completed");
    EXPECT_THAT(names, Not(Contains("task-failed")));
    for (const std::string& n : c.frame_notices) EXPECT_THAT(names, Contains(n));
    std::int64_t skipped = 0;
    for (const auto& m : metrics(metrics_before)) skipped += static_cast<std::int64_t>(m.frames_skipped());
    EXPECT_EQ(skipped, c.frames_skipped);
    EXPECT_EQ(cleanups(), 1);
  }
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
    const char* stand_in = nullptr;  // the body of a stand-in ffmpeg script, if any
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
      {"the model throws an error without a message",
       [](int n, const api::RunnerItem&) {
         if (n == 2) throw std::runtime_error("");
         return tag_output();
       },
       {}, "", 2, 1, nullptr, "[abc] Auto-annotation task abc failed."},
      // The pipe holds no container: the demuxing library's own text.
      {"the pipe holds no readable container", {}, {}, "Invalid data found when processing input", 0, 0,
       nullptr, "[abc] Auto-annotation task abc failed.", "printf 'this is not a media stream\\n'\n"},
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
    std::optional<quelvora::testing::ScopedEnv> path;
    if (c.stand_in) {
      const fs::path bin = dir_ / "stand-in-bin";
      fs::create_directories(bin);
      std::ofstream(bin / "ffmpeg") << "#!/bin/sh\n" << c.stand_in;
      fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
      path.emplace("PATH", bin.string() + ":" + std::getenv("PATH"));
    }

    const auto task = create(tagging_request(clip_.string()));
    task->start();
    path.reset();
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

// A child that closed its output but does not exit is given its grace to
// exit once, at the end of the frames, and is then killed: the end of the
// run does not wait for it a second time.
TEST_F(TaskRunTest, ChildLingeringAfterItsOutputGetsOneGraceOnly) {
  const fs::path bin = dir_ / "lingering-bin-once";
  fs::create_directories(bin);
  std::string real_ffmpeg;
  {
    utils::ChildProcess which({"sh", "-c", "command -v ffmpeg"}, {});
    std::string out, err;
    ASSERT_EQ(which.communicate(out, err, std::nullopt), 0);
    real_ffmpeg = out.substr(0, out.find('\n'));
  }
  std::ofstream(bin / "ffmpeg") << "#!/bin/sh\n'" << real_ffmpeg << "' \"$@\"\nexec 1>&-\nexec sleep 600\n";
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  quelvora::testing::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));

  const auto task = create(tagging_request(short_clip_.string()));
  task->start();
  ASSERT_TRUE(finished(task));
  EXPECT_EQ(log_.count("[abc] ffmpeg has not exited within 5 s of the end of its output"), 1);
  // The end of the run killed the child without a wait of its own.
  EXPECT_EQ(task->ffmpeg->expired_waits(), 1u);
  EXPECT_EQ(task->ffmpeg->poll(), std::optional<int>(-9));
  EXPECT_THAT(notice_names(received_annotations(fake_)), ElementsAre("task-active", "task-completed"));
  EXPECT_EQ(cleanups(), 1);
}

// Once the runner's start() has returned the program may destroy the runner,
// its model first: the runner then closes its model to its tasks. Closing
// waits for a frame that is in the model; a task still running stops itself
// at its next frame without calling the model (the runner no longer runs: a
// stop, not a failure).
TEST_F(TaskRunTest, ClosedModelWaitsForTheFrameInItAndStopsTheRunAtTheNext) {
  ModelGate gate;
  std::atomic<bool> second_frame_done{false};
  model_ = [&](int n, const api::RunnerItem&) {
    if (n == 2) {
      gate.pass();
      second_frame_done = true;
    }
    return tag_output();
  };
  const auto task = create(tagging_request(clip_.string()));
  task->start();
  ASSERT_TRUE(gate.reached.wait_for(30s));
  std::thread closer([&] {
    runner_->_handle()->close_model();
    EXPECT_TRUE(second_frame_done);
  });
  // The frame leaves the model only once the model is closed.
  ASSERT_TRUE(eventually([&] { return !runner_->_handle()->with_model([](BaseRunner&) {}); }));
  gate.open.set();
  closer.join();
  ASSERT_TRUE(finished(task));
  EXPECT_EQ(runner_->predict_calls, 2);
  EXPECT_TRUE(task->_stop.is_set());
  EXPECT_TRUE(log_.contains("[abc] Auto-annotation task abc stopped; error after the stop: The runner's "
                            "model is no longer available: its start() has returned.",
                            Level::warning));
  EXPECT_THAT(notice_names(received_annotations(fake_)), Not(Contains("task-failed")));
  EXPECT_TRUE(task->ffmpeg->poll().has_value());
}

// The child's output also ends when the child is killed part-way: that is a
// failed run, not a completed one.
TEST_F(TaskRunTest, ChildKilledPartWayFailsTheRun) {
  // Far more output than any pipe buffers: the child is still writing when
  // it is killed.
  const fs::path long_clip = dir_ / "long.mp4";
  make_clip(long_clip, {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=60", "-c:v", "mpeg4"});
  std::shared_ptr<AutoAnnotationTask> task;
  model_ = [&](int n, const api::RunnerItem&) {
    if (n == 3) task->ffmpeg->kill();  // as an out-of-memory killer would
    return tag_output();
  };
  task = create(tagging_request(long_clip.string()));
  task->start();
  ASSERT_TRUE(finished(task));

  EXPECT_EQ(task->ffmpeg->poll(), -9);
  const auto annotations = received_annotations(fake_);
  EXPECT_LT(prediction_count(annotations), 600u);
  const auto names = notice_names(annotations);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "task-failed");
  EXPECT_THAT(names, Not(Contains("task-completed")));
  const api::Annotation* failed = last_notice(annotations, "task-failed");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(metadata_value(*failed, "details"), "ffmpeg failed with non-zero exit code: -9");
  EXPECT_EQ(cleanups(), 1);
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

// A stop ends the child under the reader and may meet the model mid-frame:
// what fails after it is the stop's doing, and no failure notice goes out.
TEST_F(TaskRunTest, ErrorAfterAWaitingStopSendsNoFailureNotice) {
  ModelGate gate;
  model_ = [&](int n, const api::RunnerItem&) {
    if (n == 3) {
      gate.pass();
      throw std::runtime_error("frame cut short by the stop");
    }
    return tag_output();
  };
  const auto task = create(tagging_request(clip_.string()));
  task->start();
  ASSERT_TRUE(gate.reached.wait_for(30s));
  // A waiting stop joins the worker before it shuts the upload pool down:
  // a failure notice would still be uploaded.
  std::thread stopper([&] { task->stop(/*wait=*/true); });
  ASSERT_TRUE(eventually([&] { return task->_stop.is_set(); }));
  gate.open.set();
  stopper.join();

  EXPECT_TRUE(task->is_done());
  EXPECT_THAT(notice_names(received_annotations(fake_)), ElementsAre("task-active"));
  EXPECT_TRUE(log_.contains("[abc] Auto-annotation task abc stopped; error after the stop: frame cut short by the stop",
                            Level::warning));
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
  // The third frame's batch was refused by the shut-down upload pool: an
  // error after the stop, logged, and no failure notice is attempted.
  EXPECT_TRUE(log_.contains("[abc] Auto-annotation task abc stopped; error after the stop: ", Level::warning));
  EXPECT_FALSE(log_.contains("[abc] Auto-annotation task abc failed."));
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
  // The clean-up's first line comes before it shuts the upload pool down.
  EXPECT_TRUE(eventually([&] { return task->executor->is_shutdown(); }));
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

// A stop must not wait for the schedule: the worker's activation wait ends
// with it (on the real clock, a pass sleeps the whole wait interval).
TEST_F(TaskRunTest, WaitingStopEndsTheActivationWait) {
  api::AutoAnnotationRequest request = tagging_request(clip_.string());
  set_window(request, 10, 0, 0, 11, 0);
  AutoAnnotationTaskOptions o;
  o.schedule_clock = std::make_shared<SettableScheduleClock>(FakeScheduleClock::at(8, 0));
  TaskSettings s = test_settings();
  s.TIME_OF_DAY_INACTIVE_WAIT_INTERVAL = Micros(3'600'000'000);  // an hour per pass
  s.TIME_OF_DAY_INACTIVE_MAX_WAIT = Micros(7'200'000'000);
  o.settings = s;
  const auto task = create(request, std::move(o));
  task->start();
  ASSERT_TRUE(eventually([&] { return !received_annotations(fake_).empty(); }));
  auto stopped = std::async(std::launch::async, [&] { task->stop(/*wait=*/true); });
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << "the stop waited for the schedule";
  stopped.get();
  EXPECT_TRUE(task->is_done());
  EXPECT_THAT(notice_names(received_annotations(fake_)), ElementsAre("task-inactive"));
  EXPECT_EQ(runner_->predict_calls, 0);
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
  // The clean-up has begun; the notice's upload may still be under way.
  std::vector<api::Annotation> annotations;
  std::vector<std::string> names;
  EXPECT_TRUE(eventually([&] {
    annotations = received_annotations(fake_);
    names = notice_names(annotations);
    return std::find(names.begin(), names.end(), "task-inactive") != names.end();
  }));
  EXPECT_THAT(names, Not(Contains("task-completed")));
  const api::Annotation* inactive = last_notice(annotations, "task-inactive");
  ASSERT_NE(inactive, nullptr);
  EXPECT_EQ(metadata_value(*inactive, "details"),
            "Task is inactive due to time_of_day_range. The task is scheduled to start at the next "
            "active time of day: 8:00 UTC.");
  EXPECT_TRUE(task->ffmpeg->poll().has_value());
}

}  // namespace
}  // namespace quelvora_protocol::task_test
