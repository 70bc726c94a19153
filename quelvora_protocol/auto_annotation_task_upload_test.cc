// qp-test-labels: ffmpeg grpc
// The annotation upload of auto-annotation tasks against the fake platform:
// what one upload job counts and records, when it restarts the upload
// watchdog, and the task's lines for a full and a shut-down upload queue.
#include "quelvora_protocol/auto_annotation_task_run_fixture_test.h"

#include <future>

#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/watchdog.h"

namespace quelvora_protocol::task_test {
namespace {

using Clock = std::chrono::steady_clock;

// A prediction annotation of the frame at `ms` milliseconds.
api::Annotation prediction(AutoAnnotationTask& task, int ms) {
  api::Data data;
  data.add_concepts()->set_id("cat");
  return task._make_annotations(Micros(ms * 1000), &data).at(0);
}

api::Annotation notice(AutoAnnotationTask& task) {
  return task._make_annotations(std::nullopt, nullptr, {{"runner_notice", "task-active"}}).at(0);
}

TEST_F(TaskRunTest, UploadJobAccounting) {
  // A batch is written as one letter per annotation: 'n' a notice, 'p' a
  // prediction, 'r' a prediction the platform rejects. Prediction k (from 1)
  // belongs to the frame at k ms.
  const struct Case {
    const char* name;
    const char* batch;
    bool call_fails;
    std::int64_t uploaded, failed, batches_uploaded, batches_failed;
    bool prediction_uploaded;
    const char* line;  // the job's info line
  } cases[] = {
      {"notices only", "nn", false, 2, 0, 1, 0, false, "[abc] uploading batch of 2 annotations"},
      {"a prediction among notices", "npn", false, 3, 0, 1, 0, true,
       "[abc 0:00:00.001000] uploading batch of 3 annotations"},
      // What did upload of a batch with failures is counted nowhere, and the
      // predictions among it do not count as uploaded.
      {"some rejected", "prprp", false, 0, 2, 0, 1, false,
       "[abc 0:00:00.005000] uploading batch of 5 annotations"},
      {"the call raises", "pp", true, 0, 2, 0, 1, false,
       "[abc 0:00:00.002000] uploading batch of 2 annotations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    fake_.reject_annotation_ids({"rejected"});
    fake_.fail_annotations_rpc(c.call_fails ? grpc::StatusCode::UNAVAILABLE : grpc::StatusCode::OK,
                               "platform down");
    const auto task = create(tagging_request(clip_.string()));
    std::vector<api::Annotation> batch;
    int ms = 0;
    for (const char* k = c.batch; *k != '\0'; ++k) {
      if (*k == 'n') {
        batch.push_back(notice(*task));
        continue;
      }
      batch.push_back(prediction(*task, ++ms));
      if (*k == 'r') batch.back().set_id("rejected");
    }

    task->upload(batch);

    const aat::MetricsCollector::Current current = task->metrics_collector->current();
    EXPECT_EQ(current.metrics.annotations_uploaded, c.uploaded);
    EXPECT_EQ(current.metrics.annotations_failed, c.failed);
    EXPECT_EQ(current.metrics.batches_uploaded, c.batches_uploaded);
    EXPECT_EQ(current.metrics.batches_failed, c.batches_failed);
    EXPECT_EQ(current.upload_latency_count, 1);
    EXPECT_EQ(task->_at_least_one_prediction_uploaded.is_set(), c.prediction_uploaded);
    EXPECT_TRUE(log_.contains(c.line, Level::info)) << c.line;
    EXPECT_EQ(log_.count("failed to upload annotations", Level::error), c.call_fails ? 1 : 0);
  }
  fake_.fail_annotations_rpc(grpc::StatusCode::OK);
}

// An upload call that returns restarts the watchdog's whole interval, also
// when it reports failed annotations; one that raises does not. The
// watchdog runs on the real clock, so the test reasons about lower bounds
// only: a restart at time t cannot fire before t + interval.
TEST_F(TaskRunTest, OnlyAnUploadCallThatReturnsRestartsTheWatchdog) {
  // A machine too busy to make a call within half an interval voids an
  // attempt; the next one has twice the interval.
  for (auto interval = std::chrono::milliseconds(400); interval <= 12800ms; interval *= 2) {
    SCOPED_TRACE(interval.count());
    // A void attempt's watchdog has logged its line already.
    const int stops_before =
        log_.count("stopping auto-annotation task due to not uploading a batch for", Level::error);
    AutoAnnotationTaskOptions o;
    o.settings = test_settings();
    o.settings->FRAME_DELAY_STOP = std::chrono::duration_cast<Micros>(interval);
    const auto task = create(tagging_request(clip_.string()), std::move(o));
    const std::vector<api::Annotation> raising{prediction(*task, 1)};
    std::vector<api::Annotation> partly_rejected{prediction(*task, 2), prediction(*task, 3)};
    partly_rejected[1].set_id("rejected");
    const auto upload = [&](std::vector<api::Annotation> batch) { task->upload(batch); };

    fake_.fail_annotations_rpc(grpc::StatusCode::UNAVAILABLE, "platform down");
    const auto started = Clock::now();
    task->watchdog->start();
    // Raising calls, one every 10 ms, for half an interval.
    while (Clock::now() - started < interval / 2 && !task->_stop.wait_for(10ms)) upload(raising);

    fake_.fail_annotations_rpc(grpc::StatusCode::OK);
    fake_.reject_annotation_ids({"rejected"});
    const std::int64_t failed_before = task->metrics_collector->current().metrics.annotations_failed;
    const auto restarted_not_before = Clock::now();
    upload(partly_rejected);
    if (task->_stop.is_set()) continue;  // fired before the restart: void
    ASSERT_EQ(task->metrics_collector->current().metrics.annotations_failed, failed_before + 1);

    // Raising calls again until the watchdog fires: they never restart it.
    fake_.fail_annotations_rpc(grpc::StatusCode::UNAVAILABLE, "platform down");
    while (!task->_stop.wait_for(10ms) && Clock::now() - restarted_not_before < 60s) upload(raising);
    const auto fired_by = Clock::now();
    ASSERT_TRUE(task->_stop.is_set()) << "raising upload calls kept restarting the watchdog";
    EXPECT_GE(fired_by - restarted_not_before, interval)
        << "the call that reported failed annotations did not restart the watchdog";
    EXPECT_EQ(log_.count("stopping auto-annotation task due to not uploading a batch for", Level::error),
              stops_before + 1);
    fake_.fail_annotations_rpc(grpc::StatusCode::OK);
    return;
  }
  FAIL() << "no attempt made its upload call within half an interval";
}

// The task's lines and counts for the upload queue: a full queue that
// blocks, one that drops its oldest batch, and pending batches dropped by a
// shutdown of the upload pool with and without a stop of the task.
TEST_F(TaskRunTest, UploadQueueFullOrShutDownAtTaskLevel) {
  fake_.delay_annotations(60s);  // every upload is held until the fake stops
  // Each prediction leaves the batcher as a batch of its own.
  const auto submit = [](AutoAnnotationTask& task, AutoAnnotationTask::RunBatcher& batcher, int ms) {
    {
      std::lock_guard<std::mutex> lock(batcher.mu);
      batcher.batcher.add({prediction(task, ms)});
    }
    task._async_upload_annotations(batcher);
  };
  const auto requests_reach = [&](std::size_t n) {
    return fake_.wait_until([&] { return fake_.annotation_requests().size() == n; }, 30s);
  };

  AutoAnnotationTaskOptions o;
  o.settings = test_settings();
  o.settings->ANNOTATIONS_UPLOAD_QUEUE_SIZE = 2;

  {
    // A live stream's queue drops its oldest batch for a new one; a pool
    // shut down while the task runs on drops what waits as "shutdown".
    const auto task = create(tagging_request(clip_.string()), o);
    task->executor->set_queue_full_behavior(utils::QueueFullBehavior::DROP);
    AutoAnnotationTask::RunBatcher batcher(1, Micros(0));
    submit(*task, batcher, 1);
    ASSERT_TRUE(requests_reach(1));  // batch 1 is uploading, and held
    for (int ms : {2, 3, 4}) submit(*task, batcher, ms);
    EXPECT_THAT(log_.messages(Level::warning),
                ElementsAre("[abc 0:00:00.002000] dropping batch of 1 annotations due to overload"));
    task->executor->shutdown(/*wait=*/false, /*cancel_futures=*/true);
    EXPECT_THAT(log_.messages(Level::warning),
                ElementsAre("[abc 0:00:00.002000] dropping batch of 1 annotations due to overload",
                            "[abc 0:00:00.003000] dropping batch of 1 annotations due to shutdown",
                            "[abc 0:00:00.004000] dropping batch of 1 annotations due to shutdown"));
    const aat::TaskMetrics m = task->metrics_collector->current().metrics;
    EXPECT_EQ(m.batches_dropped, 3);
    EXPECT_EQ(m.annotations_dropped, 3);
    task->stop(/*wait=*/false);
  }

  log_.clear();
  {
    // A file's queue makes the submitter wait, with a line per turn; a stop
    // without waiting drops what waits as "stop signal" and refuses the
    // waiting submission.
    const auto task = create(tagging_request(clip_.string()), o);
    AutoAnnotationTask::RunBatcher batcher(1, Micros(0));
    submit(*task, batcher, 10);
    ASSERT_TRUE(requests_reach(2));
    submit(*task, batcher, 20);
    submit(*task, batcher, 30);
    auto blocked = std::async(std::launch::async, [&] { submit(*task, batcher, 40); });
    // No ASSERT until the stop: the waiting submission must be released.
    EXPECT_TRUE(eventually([&] {
      return log_.contains("[abc 0:00:00.040000] waiting to upload batch of 1 annotations due to full queue...",
                           Level::debug);
    }));
    EXPECT_EQ(blocked.wait_for(0s), std::future_status::timeout);
    task->stop(/*wait=*/false);
    try {
      blocked.get();
      ADD_FAILURE() << "the waiting submission went through";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "Cannot submit new work after shutdown");
    }
    EXPECT_THAT(log_.messages(Level::warning),
                ElementsAre("[abc 0:00:00.020000] dropping batch of 1 annotations due to stop signal",
                            "[abc 0:00:00.030000] dropping batch of 1 annotations due to stop signal"));
    EXPECT_EQ(task->metrics_collector->current().metrics.batches_dropped, 2);
  }
}

}  // namespace
}  // namespace quelvora_protocol::task_test
