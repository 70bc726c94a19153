// Construction of auto-annotation tasks: the checks in their order with their
// texts, the built task, and what a failed construction leaves behind.
#include "quelvora_protocol/auto_annotation_task.h"

#include <functional>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "quelvora/client/input.h"
#include "quelvora_protocol/auto_annotation_task_fixture_test.h"
#include "quelvora_protocol/utils/auto_annotation_task/logger.h"
#include "quelvora_protocol/utils/errors.h"
#include "testing/test_support.h"

namespace quelvora_protocol::task_test {
namespace {

class TaskConstructionTest : public ::testing::Test {
 protected:
  std::shared_ptr<AutoAnnotationTask> create(const std::string& item_id,
                                             const api::AutoAnnotationRequest& request,
                                             TaskSettings settings = {}) {
    AutoAnnotationTaskOptions o;
    o.settings = std::move(settings);
    return AutoAnnotationTask::create(item_id, request, *runner, "127.0.0.1:1", std::move(o));
  }

  std::unique_ptr<quelvora::testing::TestRunner> runner = make_runner();
};

// The expected values show the task id taken from the item id: "task-abc-1" yields "abc". The
// client's user, app and token come from the request, and it shares the task's logger.
TEST_F(TaskConstructionTest, BuildsAnIdleTask) {
  api::AutoAnnotationRequest request = valid_request("rtsp://cam/live");
  // A zero sample interval is expected to come through as 0, not replaced by another value.
  request.mutable_task()->set_sample_ms(0);
  const auto task = create("task-abc-1", request);
  EXPECT_EQ(task->item_id(), "task-abc-1");
  EXPECT_EQ(task->task_id, "abc");
  EXPECT_EQ(task->video_url, "rtsp://cam/live");
  EXPECT_EQ(task->input_id, "input-1");
  EXPECT_EQ(task->model_version_id, "mv-1");
  EXPECT_EQ(task->sample_ms, 0u);
  EXPECT_EQ(task->client->user_id, "user-1");
  EXPECT_EQ(task->client->app_id, "app-1");
  EXPECT_EQ(task->client->pat, "task-pat");
  EXPECT_EQ(task->client->logger, task->logger.get());
  // With default settings, the upload pool is expected to have one worker, a queue of 500 that
  // blocks its submitter when full, and nothing pending.
  EXPECT_EQ(task->executor->max_queue_size(), 500);
  EXPECT_EQ(task->executor->max_workers(), 1);
  EXPECT_EQ(task->executor->queue_full_behavior(), utils::QueueFullBehavior::BLOCK);
  EXPECT_EQ(task->executor->get_pending_queue_size(), 0);
  // Construction starts nothing of the run: no frame-drop controller, no ffmpeg child, no worker
  // thread, and the task is not marked as a live stream.
  EXPECT_EQ(task->frame_drop_chance_controller, nullptr);
  EXPECT_FALSE(task->is_done());
  EXPECT_EQ(task->ffmpeg, nullptr);
  EXPECT_FALSE(task->thread.joinable());
  EXPECT_FALSE(task->_is_livestream);
  task->refresh("task-abc-2", api::AutoAnnotationRequest{});  // no effect, not even checked
  EXPECT_EQ(task->item_id(), "task-abc-1");
  EXPECT_EQ(task->video_url, "rtsp://cam/live");
  task->stop(/*wait=*/true);  // ends the upload pool's consumer before the next test counts threads
}

// Each case breaks a valid request so that one check fails. Most cases also break a field checked
// later, so the expected text proves the order. For example, "url" also clears the concepts, yet
// the URL message must win.
TEST_F(TaskConstructionTest, ChecksInOrderWithTheirTexts) {
  using Mutate = std::function<void(api::AutoAnnotationRequest&, TaskSettings&)>;
  const struct {
    const char* name;
    std::string item_id;
    Mutate mutate;
    // Compared with typeid of the caught exception, so the exception's exact dynamic type must
    // match; a subclass or base class fails the case.
    const std::type_info& kind;
    std::string text;
  } cases[] = {
      {"prefix", "Task-abc", [](auto&, auto&) {}, typeid(ValueError),
       "item_id for auto annotation task must start with 'task-'."},
      {"no task id", "task-", [](auto&, auto&) {}, typeid(ValueError),
       "Invalid format for auto annotation task item id 'task-'; missing task ID."},
      {"mismatch", "task-abc-1", [](auto& r, auto&) { r.mutable_task()->set_id("abd"); },
       typeid(ValueError),
       "Mismatched task ID in auto annotation request. item_id is 'task-abc-1', but "
       "request.task.id is 'abd'."},
      {"no input (before the url)", "task-abc",
       [](auto& r, auto&) { r.mutable_post_model_outputs_request()->clear_inputs(); },
       typeid(ValueError), "Expected exactly one input for auto-annotation task."},
      {"two inputs", "task-abc",
       [](auto& r, auto&) { r.mutable_post_model_outputs_request()->add_inputs(); },
       typeid(ValueError), "Expected exactly one input for auto-annotation task."},
      {"url", "task-abc",
       [](auto& r, auto&) {
         // Clearing the concepts as well shows that the video URL is checked before the concept
         // list.
         r.mutable_post_model_outputs_request()->mutable_inputs(0)->mutable_data()->clear_video();
         r.mutable_task()->clear_concepts();
       },
       typeid(ValueError), "Input video URL is missing."},
      {"filter's own check", "task-abc",
       [](auto& r, auto&) {
         // The concept filter rejects the polygon type with NotImplementedError before the cleared
         // user id is looked at.
         r.mutable_task()->mutable_concepts(0)->mutable_auto_annotation_config()->set_annotation_data_types(
             api::POLYGON);
         r.mutable_task()->clear_user_id();
       },
       typeid(NotImplementedError), "Unsupported annotation data types: 4"},
      {"no concept", "task-abc",
       [](auto& r, auto&) {
         r.mutable_task()->clear_concepts();
         r.mutable_task()->clear_user_id();
       },
       typeid(ValueError), "At least one task concept must be provided"},
      {"user id first", "task-abc",
       [](auto& r, auto&) {
         r.mutable_task()->clear_user_id();
         r.mutable_task()->clear_app_id();
       },
       typeid(ValueError), "User ID is missing in auto-annotation request."},
      {"app id", "task-abc", [](auto& r, auto&) { r.mutable_task()->clear_app_id(); },
       typeid(ValueError), "App ID is missing in auto-annotation request."},
      {"source type", "task-abc",
       [](auto& r, auto&) {
         // An unspecified source type fails before the cleared input id is reached.
         r.mutable_task()->mutable_input_source()->set_type(
             api::TaskInputSource::INPUT_SOURCE_TYPE_UNSPECIFIED);
         r.mutable_task()->mutable_input_source()->clear_id();
       },
       typeid(NotImplementedError), "Input source type 0 not supported."},
      {"input id", "task-abc",
       [](auto& r, auto&) { r.mutable_task()->mutable_input_source()->clear_id(); },
       typeid(ValueError), "Input ID is missing in auto-annotation request."},
      {"no worker", "task-abc", [](auto& r, auto&) { r.mutable_task()->mutable_worker()->clear_workers(); },
       typeid(IndexError), "list index (0) out of range"},
      {"model version", "task-abc",
       [](auto& r, auto& s) {
         // A queue size of 0 would also fail, so the model version check must come before the
         // upload pool is built.
         r.mutable_task()->mutable_worker()->mutable_workers(0)->clear_model();
         s.ANNOTATIONS_UPLOAD_QUEUE_SIZE = 0;
       },
       typeid(ValueError), "Model version ID is missing in auto-annotation request."},
      {"queue size", "task-abc",
       [](auto&, auto& s) {
         s.ANNOTATIONS_UPLOAD_QUEUE_SIZE = 0;
         // FRAME_DELAY_STOP of 0 would fail the watchdog check, so the queue size must be checked
         // first.
         s.FRAME_DELAY_STOP = Micros(0);
       },
       typeid(ValueError), "max_queue_size must be greater than 0"},
      {"watchdog interval", "task-abc",
       [](auto&, auto& s) {
         s.FRAME_DELAY_STOP = Micros(-1);
         s.ANNOTATIONS_UPLOAD_BATCH_SIZE = 0;
       },
       typeid(ValueError), "interval must be greater than 0"},
      // Refused here, to the runner: the worker could report it to nobody.
      {"upload batch size", "task-abc", [](auto&, auto& s) { s.ANNOTATIONS_UPLOAD_BATCH_SIZE = 0; },
       typeid(ValueError), "batch_size must be greater than 0"},
  };
  // Every case starts from a fresh valid request and default settings, so no mutation carries over
  // into the next case.
  for (const auto& c : cases) {
    api::AutoAnnotationRequest request = valid_request();
    TaskSettings settings;
    c.mutate(request, settings);
    try {
      create(c.item_id, request, settings);
      // Reached only when construction succeeded where a failure was expected.
      ADD_FAILURE() << c.name << ": constructed";
    } catch (const std::exception& e) {
      // typeid on a polymorphic reference gives the thrown type, and exception_kind names it in
      // the failure message.
      EXPECT_EQ(typeid(e), c.kind) << c.name << ": " << exception_kind(e);
      EXPECT_EQ(e.what(), c.text) << c.name;
    }
  }
}

// FRAME_DELAY_STOP of 0 fails the watchdog interval check after the upload pool's consumer thread
// exists. An unchanged thread count shows the failed construction took that thread down again.
TEST_F(TaskConstructionTest, LateFailureLeavesNoThreadBehind) {
  TaskSettings settings;
  settings.FRAME_DELAY_STOP = Micros(0);  // fails after the upload pool started its consumer
  const std::size_t before = live_named_threads();
  EXPECT_THROW(create("task-abc", valid_request(), settings), ValueError);
  EXPECT_EQ(live_named_threads(), before);
}

// Stopping a task whose worker never ran must still run clean-up each time, and must leave no
// thread behind.
TEST_F(TaskConstructionTest, StopOfANeverStartedTask) {
  const std::size_t before = live_named_threads();
  const auto task = create("task-abc", valid_request());
  // The upload pool's consumer (it enters the census once it runs).
  EXPECT_TRUE(quelvora::testing::eventually([&] { return live_named_threads() == before + 1; }));
  // The clean-up line is logged at debug level, so the level is raised and a sink captures it; the
  // "[abc]" prefix is the task id.
  quelvora::utils::logging::ScopedLevel debug(quelvora::utils::logging::Level::debug);
  quelvora::utils::logging::CaptureSink log;
  task->stop(/*wait=*/false);
  task->stop(/*wait=*/true);
  // stop() runs _cleanup on every call, so a second stop is allowed and logs the line again.
  EXPECT_EQ(log.count("[abc] Cleaning up auto-annotation task"), 2);
  EXPECT_TRUE(task->_stop.is_set());
  EXPECT_TRUE(task->executor->is_shutdown());
  // Neither stop marks the task done, because no worker ran.
  EXPECT_FALSE(task->is_done());  // only a worker marks a task done
  // The waiting stop's executor shutdown ended the consumer counted above, so the count is back to
  // its starting value.
  EXPECT_EQ(live_named_threads(), before);
}

}  // namespace
}  // namespace quelvora_protocol::task_test
