// qp-test-labels: grpc
//
// The metrics uploader against the fake platform over loopback gRPC.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quelvora/client/input.h"
#include "quelvora_protocol/utils/auto_annotation_task/metrics.h"
#include "quelvora_protocol/utils/auto_annotation_task/held_upload_pool_test.h"
#include "quelvora_protocol/utils/threads.h"
#include "testing/fake_platform.h"
#include "testing/test_support.h"

namespace quelvora_protocol::utils::auto_annotation_task {
namespace {

using namespace std::chrono_literals;
using quelvora::testing::eventually;
using quelvora::testing::FakePlatform;
using quelvora::utils::logging::CaptureSink;
using quelvora::utils::logging::Level;
using quelvora::utils::logging::Record;
using quelvora::utils::logging::ScopedLevel;
using Micros = std::chrono::microseconds;

// Fixed wall-clock start in microseconds since the epoch. The first test expects start_time to
// split it into seconds 1704164645 and nanos 678901000.
constexpr std::int64_t kT0 = 1704164645678901;  // 2024-01-02T03:04:05.678901Z

// Wall time that the test sets by hand. It is atomic because the uploader thread reads it through
// the collector while the test thread advances it.
struct ManualWallClock {
  std::atomic<std::int64_t> us{kT0};
  WallClock fn() {
    return [this] { return UtcTime(Micros(us.load())); };
  }
};

// Runs the uploader against a fake platform over loopback gRPC and checks both the requests the
// platform received and the captured log records.
class MetricsUploaderTest : public ::testing::Test {
 protected:
  // The fake platform is started before the client is built from its address.
  void SetUp() override {
    fake_.start();
    client_ = std::make_shared<quelvora::client::Inputs>("user-1", "app-1", std::string("pat"),
                                                         fake_.address());
  }

  std::unique_ptr<MetricsUploader> make(std::chrono::duration<double> interval) {
    return std::make_unique<MetricsUploader>(mc_, client_, "input-1", "task-abcdef123", "mv-1",
                                             interval, logger_);
  }

  // Captured records at exactly this level whose message contains the text.
  std::vector<Record> records(Level level, const std::string& text) const {
    std::vector<Record> out;
    for (const auto& r : sink_.records()) {
      if (r.level == level && r.message.find(text) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  // Counts only error records. These come from the uploader's exception path; warnings about
  // non-SUCCESS statuses are not included.
  std::size_t failures() const { return records(Level::error, "Failed to upload task metrics").size(); }
  std::size_t requests() const { return fake_.metrics_requests().size(); }

  FakePlatform fake_;
  CaptureSink sink_;
  // Debug level is needed for the task-metrics line to be written and captured.
  ScopedLevel level_{Level::debug};
  // The first test sets 2 pending uploads here and expects upload_queue_size 2 on the wire.
  HeldUploadPool held_{10};
  ManualWallClock clock_;
  // Declared after held_ and clock_ so both are constructed before the collector that uses them.
  std::shared_ptr<MetricsCollector> mc_ = std::make_shared<MetricsCollector>(held_.pool, clock_.fn());
  std::shared_ptr<Logger> logger_ =
      std::make_shared<Logger>(quelvora::utils::logging::logger(), "task-abcdef123");
  std::shared_ptr<quelvora::client::Inputs> client_;
};

// Worked values: upload latencies 1 s and 3 s give avg 2, max 3 and last 3. Stream delays 1.5 s
// and -0.25 s give avg 0.625, max 1.5 and last -0.25. Frame times 7 s, 8 s and 1.005 s give start
// 7000 ms and end 1004 ms.
TEST_F(MetricsUploaderTest, StoppedWithinTheFirstIntervalUploadsTheWholePeriodOnce) {
  mc_->record_frame_processed(7s, 1500ms);
  mc_->record_frame_skipped(8s, -250ms);
  mc_->record_frame_dropped(Micros(1005000));  // latest recorded, not largest
  mc_->record_annotations_uploaded(4, 1s);
  mc_->record_annotations_failed(3, 3s);
  mc_->record_batch_dropped(2);
  mc_->update_frame_drop_chance(0.125);
  held_.set_pending(2);
  // Advancing the clock 5 s puts end_time 5 s after start_time.
  clock_.us += 5000000;

  // The uploader was never started, so there is no thread to make a final upload.
  make(1h)->stop();  // never started: sends nothing
  auto up = make(1h);
  up->start();
  // The assertions that follow read the requests right away, so they rely on stop() waiting for
  // the final upload.
  up->stop();

  const auto reqs = fake_.metrics_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].user_app_id().user_id(), "user-1");
  EXPECT_EQ(reqs[0].user_app_id().app_id(), "app-1");
  ASSERT_EQ(reqs[0].runner_replica_task_metrics_size(), 1);
  const auto& w = reqs[0].runner_replica_task_metrics(0);
  EXPECT_EQ(w.task_id(), "task-abcdef123");
  EXPECT_EQ(w.start_time().seconds(), 1704164645);
  EXPECT_EQ(w.start_time().nanos(), 678901000);
  EXPECT_EQ(w.end_time().seconds(), 1704164650);
  EXPECT_EQ(w.end_time().nanos(), 678901000);
  EXPECT_EQ(w.start_frame_time().value(), 7000u);
  // The end frame time is the last recorded value, 1.005 s, which the wire form truncates to 1004
  // ms.
  EXPECT_EQ(w.end_frame_time().value(), 1004u);
  EXPECT_EQ(w.frames_processed(), 1u);
  EXPECT_EQ(w.frames_dropped(), 1u);
  EXPECT_EQ(w.frames_skipped(), 1u);
  EXPECT_EQ(w.annotations_uploaded(), 4u);
  EXPECT_EQ(w.annotations_failed(), 5u);  // failed and dropped together
  EXPECT_EQ(w.avg_upload_latency().seconds(), 2);
  EXPECT_EQ(w.max_upload_latency().seconds(), 3);
  EXPECT_EQ(w.last_upload_latency().seconds(), 3);
  EXPECT_EQ(w.avg_stream_delay().nanos(), 625000000);
  EXPECT_EQ(w.max_stream_delay().seconds(), 1);
  EXPECT_EQ(w.max_stream_delay().nanos(), 500000000);
  EXPECT_EQ(w.last_stream_delay().seconds(), 0);
  // A negative duration keeps its sign in nanos, with zero seconds.
  EXPECT_EQ(w.last_stream_delay().nanos(), -250000000);
  EXPECT_EQ(w.upload_queue_size(), 2u);
  EXPECT_EQ(w.current_frame_drop_chance(), 0.125);

  // The debug line shows failed=3 and dropped=2 separately, and its prefix carries the end frame
  // time.
  EXPECT_EQ(sink_.messages(Level::debug),
            std::vector<std::string>{
                "[task-a 0:00:01.005000] task metrics: frames_processed=1, frames_dropped=1, "
                "frames_skipped=1, annotations_uploaded=4, annotations_failed=3, "
                "annotations_dropped=2, avg_upload_latency=2.000s, max_upload_latency=3.000s, "
                "last_upload_latency=3.000s, avg_stream_delay=0.625s, max_stream_delay=1.500s, "
                "last_stream_delay=-0.250s, upload_queue_size=2, current_frame_drop_chance=12.50%"});
  EXPECT_EQ(failures(), 0u);
}

// Start and end times are always set from the wall clock. With no frames recorded, set_if leaves
// every frame-time and duration field unset, and the debug line prints N/A with no frame time in
// its prefix.
TEST_F(MetricsUploaderTest, AnEmptyPeriodLeavesItsValuesUnset) {
  auto up = make(1h);
  up->start();
  up->stop();
  const auto reqs = fake_.metrics_requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& w = reqs[0].runner_replica_task_metrics(0);
  EXPECT_TRUE(w.has_start_time());
  EXPECT_TRUE(w.has_end_time());
  EXPECT_FALSE(w.has_start_frame_time() || w.has_end_frame_time());
  EXPECT_FALSE(w.has_avg_upload_latency() || w.has_max_upload_latency() ||
               w.has_last_upload_latency());
  EXPECT_FALSE(w.has_avg_stream_delay() || w.has_max_stream_delay() ||
               w.has_last_stream_delay());
  EXPECT_EQ(sink_.messages(Level::debug),
            std::vector<std::string>{
                "[task-a] task metrics: frames_processed=0, frames_dropped=0, frames_skipped=0, "
                "annotations_uploaded=0, annotations_failed=0, annotations_dropped=0, "
                "avg_upload_latency=N/A, max_upload_latency=N/A, last_upload_latency=N/A, "
                "avg_stream_delay=N/A, max_stream_delay=N/A, last_stream_delay=N/A, "
                "upload_queue_size=0, current_frame_drop_chance=0.00%"});
}

// A delivered FAILURE status is logged as a warning, not an error.
TEST_F(MetricsUploaderTest, ANonSuccessStatusIsAWarning) {
  fake_.answer_metrics_with(quelvora::api::FAILURE, "quota");
  mc_->record_frame_dropped(2s);
  auto up = make(1h);
  up->start();
  up->stop();
  EXPECT_EQ(sink_.messages(Level::warning),
            std::vector<std::string>{"[task-a 0:00:02] Failed to upload task metrics: code: "
                                     "FAILURE\ndescription: \"quota\"\n"});
  EXPECT_EQ(failures(), 0u);
}

// With a 10 ms interval the loop keeps retrying, so an RPC error logged as an exception must not
// stop later uploads.
TEST_F(MetricsUploaderTest, AServerErrorIsLoggedAndTheNextPeriodsStillUpload) {
  fake_.fail_metrics_rpc(grpc::StatusCode::UNAVAILABLE, "down");
  auto up = make(10ms);
  up->start();
  ASSERT_TRUE(eventually([&] { return failures() >= 1; }));
  const Record r = records(Level::error, "Failed to upload task metrics").front();
  EXPECT_EQ(r.message, "[task-a] Failed to upload task metrics");
  EXPECT_NE(r.traceback.find("UNAVAILABLE: down"), std::string::npos) << r.traceback;

  fake_.fail_metrics_rpc(grpc::StatusCode::OK);
  // Every call that arrives after the recovery succeeds.
  const std::size_t after = requests() + 1;
  // At least two more requests must arrive, and the final check requires that at least two of all
  // requests did not fail.
  ASSERT_TRUE(eventually([&] { return requests() >= after + 2; }));
  up->stop();
  EXPECT_GE(requests() - failures(), 2u);
}

// The thread is unnamed, so it shows up with the "Thread-" prefix. A single request after stop
// shows that only one thread made a final upload.
TEST_F(MetricsUploaderTest, StartTwiceRunsOneThread) {
  const std::size_t before = count_threads_with_prefix("Thread-");
  auto up = make(1h);
  up->start();
  up->start();
  up->stop();
  // Every thread makes one final upload on stop: wait for all of them to end.
  ASSERT_TRUE(eventually([&] { return count_threads_with_prefix("Thread-") == before; }));
  EXPECT_EQ(requests(), 1u);
}

// A 200 ms deadline cuts the hung call with DEADLINE_EXCEEDED, which is logged as an error. The
// loop then keeps going once the platform answers again.
TEST_F(MetricsUploaderTest, APlatformThatNeverAnswersIsCutByTheDeadline) {
  client_->metrics_timeout = 200ms;
  fake_.delay_metrics(1h);
  auto up = make(10ms);
  up->start();
  ASSERT_TRUE(eventually([&] { return failures() >= 1; }));
  const Record r = records(Level::error, "Failed to upload task metrics").front();
  EXPECT_NE(r.traceback.find("DEADLINE_EXCEEDED"), std::string::npos) << r.traceback;

  fake_.delay_metrics(0ms);
  const std::size_t after = requests() + 1;
  ASSERT_TRUE(eventually([&] { return requests() >= after + 2; }));
  up->stop();
  EXPECT_GE(requests() - failures(), 2u);
}

// The final upload hangs for its one-hour deadline. stop() gives up after 0.05 s, and start() then
// sees a thread that is still alive.
TEST_F(MetricsUploaderTest, StopWaitsNoLongerThanItsTimeout) {
  client_->metrics_timeout = 1h;
  fake_.delay_metrics(1h);
  const std::size_t before = count_threads_with_prefix("Thread-");
  auto up = make(1h);
  up->start();
  up->stop(/*wait=*/true, /*timeout=*/0.05);  // returns while the final upload hangs
  up->start();  // the thread is still finishing: nothing new starts

  // Let the hung call reach the platform before the platform goes away.
  ASSERT_TRUE(eventually([&] { return requests() == 1u; }));
  fake_.stop();  // the hung call fails, the final upload ends, so does the thread
  // A thread started by the second start() would wait its hour and never end.
  ASSERT_TRUE(eventually([&] { return count_threads_with_prefix("Thread-") == before; }));
  // The single failure is the final upload cut off when the platform stopped.
  EXPECT_EQ(failures(), 1u);
  EXPECT_EQ(requests(), 1u);
}

}  // namespace
}  // namespace quelvora_protocol::utils::auto_annotation_task
