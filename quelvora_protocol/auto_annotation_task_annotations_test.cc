// What a task puts into its batcher: annotations from a model's output (box
// clamping, regions, frame times), notice annotations with their duplicate
// rule, the time-of-day text, and the latest frame time of a batch. No
// upload is made: the batcher never releases in these tests.
#include "quelvora_protocol/auto_annotation_task.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quelvora/utils/logging.h"
#include "quelvora_protocol/auto_annotation_task_fixture_test.h"

namespace quelvora_protocol::task_test {
namespace {

using quelvora::utils::logging::CaptureSink;
using quelvora::utils::logging::Level;
using quelvora::utils::logging::ScopedLevel;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TaskAnnotationsTest : public ::testing::Test {
 protected:
  void TearDown() override { task_->stop(/*wait=*/true); }

  // A batcher that releases nothing on its own (a batch of 128, an hour).
  static AutoAnnotationTask::RunBatcher idle_batcher() {
    return AutoAnnotationTask::RunBatcher(128, Micros(3'600'000'000));
  }

  std::vector<std::string> buffered_notices(AutoAnnotationTask::RunBatcher& b) {
    std::vector<std::string> out;
    for (const auto& a : b.batcher.current_batch) out.push_back(notice_of(a).value_or("(prediction)"));
    return out;
  }

  std::unique_ptr<quelvora::testing::TestRunner> runner_ = make_runner();
  std::shared_ptr<AutoAnnotationTask> task_ = [this] {
    AutoAnnotationTaskOptions o;
    o.settings = TaskSettings{};
    return AutoAnnotationTask::create("task-abc-1", valid_request(), *runner_, "127.0.0.1:1",
                                      std::move(o));
  }();
  ScopedLevel debug_{Level::debug};
  CaptureSink log_;
};

api::Region* add_region(api::Data& data, float top, float left, float bottom, float right) {
  api::Region* r = data.add_regions();
  auto* box = r->mutable_region_info()->mutable_bounding_box();
  box->set_top_row(top);
  box->set_left_col(left);
  box->set_bottom_row(bottom);
  box->set_right_col(right);
  return r;
}

TEST_F(TaskAnnotationsTest, OneAnnotationPerRegionWithItsBoxClamped) {
  api::Data data;
  data.add_concepts()->set_id("whole-frame");  // not annotated when regions exist
  add_region(data, -0.5f, 0.25f, 0.75f, 1.5f)->mutable_data()->add_concepts()->set_id("a");
  add_region(data, 0.0f, 0.0f, 1.0f, 1.0f)->mutable_data()->add_concepts()->set_id("b");
  data.add_regions()->mutable_data()->add_concepts()->set_id("no box");
  const auto annotations = task_->_make_annotations(Micros(1'234'900), &data);

  ASSERT_EQ(annotations.size(), 3u);
  const char* ids[] = {"a", "b", "no box"};
  for (std::size_t i = 0; i < 3; ++i) {
    const api::Annotation& a = annotations[i];
    EXPECT_EQ(a.input_id(), "input-1");
    EXPECT_EQ(a.task_id(), "abc");
    EXPECT_EQ(a.status().code(), api::ANNOTATION_SUCCESS);
    EXPECT_EQ(a.worker().model().model_version().id(), "mv-1");
    EXPECT_TRUE(a.data().metadata().empty());
    ASSERT_EQ(a.data().frames_size(), 1);
    EXPECT_EQ(a.data().frames(0).frame_info().time(), 1234);
    const api::Data& frame_data = a.data().frames(0).data();
    EXPECT_EQ(frame_data.concepts_size(), 0);
    ASSERT_EQ(frame_data.regions_size(), 1);
    EXPECT_EQ(frame_data.regions(0).data().concepts(0).id(), ids[i]);
  }
  // The caller's data and the annotation both hold the clamped box.
  const auto& box = annotations[0].data().frames(0).data().regions(0).region_info().bounding_box();
  EXPECT_EQ(box.top_row(), 0.0f);
  EXPECT_EQ(box.right_col(), 1.0f);
  EXPECT_EQ(data.regions(0).region_info().bounding_box().top_row(), 0.0f);
  EXPECT_FALSE(annotations[2].data().frames(0).data().regions(0).region_info().has_bounding_box());
  // One line for the box that needed it, none for the others.
  EXPECT_THAT(log_.messages(Level::warning),
              ElementsAre("[abc 0:00:01.234900] clamping bounding box top row value -0.5 to 0.0, "
                          "right column value 1.5 to 1.0"));
  // Copies: a later change of the caller's data reaches no annotation.
  data.mutable_regions(0)->mutable_data()->mutable_concepts(0)->set_id("changed");
  EXPECT_EQ(annotations[0].data().frames(0).data().regions(0).data().concepts(0).id(), "a");
}

TEST_F(TaskAnnotationsTest, ClampedCoordinates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float value;
    float clamped;
    const char* warning;  // empty: none
  } cases[] = {
      {-0.5f, 0.0f, "top row value -0.5 to 0.0"},
      {0.0f, 0.0f, ""},
      {1.0f, 1.0f, ""},
      {-0.0f, 0.0f, ""},
      {nan, 1.0f, "top row value nan to 1.0"},
      {inf, 1.0f, "top row value inf to 1.0"},
      {-inf, 0.0f, "top row value -inf to 0.0"},
      {1e-05f, 1e-05f, ""},
  };
  for (const auto& c : cases) {
    log_.clear();
    api::BoundingBox box;
    box.set_top_row(c.value);
    box.set_bottom_row(0.5f);
    task_->_clamp_bounding_box(Micros(0), box);
    EXPECT_EQ(box.top_row(), c.clamped) << c.warning;
    EXPECT_FALSE(std::signbit(box.top_row())) << c.warning;
    if (*c.warning == '\0') {
      EXPECT_THAT(log_.messages(Level::warning), IsEmpty());
    } else {
      EXPECT_THAT(log_.messages(Level::warning),
                  ElementsAre(std::string("[abc 0:00:00] clamping bounding box ") + c.warning));
    }
  }
}

TEST_F(TaskAnnotationsTest, FrameTimesAndNoticeShapes) {
  const struct {
    Micros time;
    std::int64_t ms;
  } times[] = {{Micros(1'234'900), 1234}, {Micros(59'999'900), 59999}, {Micros(0), 0},
               {Micros(-1), -1}};
  for (const auto& t : times) {
    const auto a = task_->_make_annotations(t.time, nullptr, {{"runner_notice", "empty-frames"}});
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(a[0].data().frames_size(), 1);
    EXPECT_EQ(a[0].data().frames(0).frame_info().time(), t.ms);
    EXPECT_FALSE(a[0].data().frames(0).has_data());  // only the frame's time
  }
  // Without a frame time there is no frame, and data handed over is not carried.
  api::Data data;
  data.add_concepts()->set_id("cat");
  const auto a = task_->_make_annotations(std::nullopt, &data, {{"runner_notice", "task-active"}});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].data().frames_size(), 0);
  EXPECT_EQ(a[0].data().metadata().at("runner_notice"), "task-active");
}

TEST_F(TaskAnnotationsTest, ANoticeIsNotRepeatedWhileTheSameOneIsTheLastBuffered) {
  auto batcher = idle_batcher();
  task_->_send_notice(Micros(100'000), "skipping-frames", batcher);
  task_->_send_notice(Micros(200'000), "skipping-frames", batcher);  // dropped
  task_->_send_notice(std::nullopt, "task-failed", batcher, false, {{"details", "one"}});
  task_->_send_notice(std::nullopt, "task-failed", batcher, false, {{"details", "two"}});  // dropped
  batcher.batcher.add(task_->_make_annotations(Micros(300'000), nullptr));  // a prediction
  task_->_send_notice(Micros(400'000), "task-failed", batcher);  // added again after it
  EXPECT_THAT(buffered_notices(batcher),
              ElementsAre("skipping-frames", "task-failed", "(prediction)", "task-failed"));
  const auto& first = batcher.batcher.current_batch.front();
  EXPECT_EQ(first.data().frames(0).frame_info().time(), 100);  // the first of the run of notices
  EXPECT_EQ(batcher.batcher.current_batch[1].data().metadata().at("details"), "one");
  EXPECT_EQ(batcher.batcher.current_batch[3].data().metadata().size(), 1u);
  EXPECT_EQ(log_.count("sending notice '"), 3);
}

TEST(TimeOfDayText, Forms) {
  const struct {
    int hours, minutes, seconds, nanos;
    const char* text;
  } cases[] = {
      {9, 5, 0, 0, "9:05"},           {0, 0, 0, 0, "0:00"},
      {13, 30, 15, 0, "13:30:15"},    {7, 0, 0, 500'000'000, "7:00:00.5"},
      {6, 45, 3, 120'000'000, "6:45:03.12"}, {23, 59, 59, 1, "23:59:59.000000001"},
  };
  for (const auto& c : cases) {
    api::TimeOfDay tod;
    tod.set_hours(c.hours);
    tod.set_minutes(c.minutes);
    tod.set_seconds(c.seconds);
    tod.set_nanos(c.nanos);
    EXPECT_EQ(_format_time_of_day(tod), c.text);
  }
}

TEST(BatchFrameTime, LatestFrameOfTheBatch) {
  const auto annotation = [](std::vector<std::int64_t> times) {
    api::Annotation a;
    for (auto t : times) a.mutable_data()->add_frames()->mutable_frame_info()->set_time(t);
    return a;
  };
  EXPECT_EQ(_get_annotations_batch_max_frame_time({annotation({}), annotation({})}), std::nullopt);
  EXPECT_EQ(_get_annotations_batch_max_frame_time({annotation({0})}), Micros(0));
  EXPECT_EQ(_get_annotations_batch_max_frame_time({annotation({5, 1200}), annotation({-7, 900})}),
            Micros(1'200'000));
}

}  // namespace
}  // namespace quelvora_protocol::task_test
