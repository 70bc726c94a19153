// qp-test-labels: ffmpeg grpc
// Auto-annotation tasks on a live source (a generated DASH stream without a
// duration): frames dropped under upload pressure and skipped while the
// reading is behind, and the stop when it falls too far behind.
#include "quelvora_protocol/auto_annotation_task_run_fixture_test.h"

namespace quelvora_protocol::task_test {
namespace {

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

  // Each of these comes in its own time: the drop chance can rise before the
  // queue first overflows, and the frame logger sums skipped packets up once
  // per interval.
  ASSERT_TRUE(eventually(
      [&] {
        const aat::TaskMetrics m = task->metrics_collector->current().metrics;
        return m.frames_skipped > 0 && m.frames_dropped > 0 && m.frames_processed > 0 &&
               m.current_frame_drop_chance > 0.0 && m.batches_dropped > 0 &&
               log_.contains("annotations due to overload", Level::warning) &&
               log_.contains("packets due to excessive delay of", Level::warning);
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

}  // namespace
}  // namespace quelvora_protocol::task_test
