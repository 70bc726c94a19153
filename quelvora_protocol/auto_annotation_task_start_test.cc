// qp-test-labels: ffmpeg
// Start of auto-annotation tasks with the real ffmpeg on a clip made at test
// time (and a stand-in ffmpeg that records its arguments): the start output
// and log lines, live-stream and file set-up, and what a failed start leaves.
#include "quelvora_protocol/auto_annotation_task.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quelvora/utils/logging.h"
#include "quelvora_protocol/auto_annotation_task_fixture_test.h"
#include "quelvora_protocol/utils/auto_annotation_task/metrics.h"
#include "quelvora_protocol/utils/child_process.h"
#include "quelvora_protocol/utils/errors.h"
#include "testing/process_census.h"
#include "testing/test_support.h"

namespace quelvora_protocol::task_test {
namespace {

namespace fs = std::filesystem;
using quelvora::testing::eventually;
using quelvora::testing::ScopedEnv;
using quelvora::utils::logging::CaptureSink;
using quelvora::utils::logging::Level;
using quelvora::utils::logging::ScopedLevel;
using ::testing::Contains;
using ::testing::HasSubstr;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TaskStartTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/qp-task-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    clip_ = dir_ / "clip 2s.mp4";
    utils::ChildProcess make({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                              "testsrc=size=160x120:rate=10:duration=2", "-c:v", "mpeg4",
                              clip_.string()},
                             {.stdout_stream = utils::ChildProcess::Stream::kInherit});
    ASSERT_EQ(make.wait(), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    threads_before_ = live_named_threads();
    fds_before_ = quelvora::testing::count_child_fds();
  }
  void TearDown() override {
    EXPECT_TRUE(quelvora::testing::child_pids().empty());
    EXPECT_TRUE(eventually([&] { return live_named_threads() == threads_before_; }))
        << ::testing::PrintToString(utils::live_thread_names());
    // The tasks' uploads make gRPC open descriptors of its own: count what
    // the media side holds.
    EXPECT_EQ(quelvora::testing::count_child_fds(), fds_before_);
  }

  std::shared_ptr<AutoAnnotationTask> create(const api::AutoAnnotationRequest& request,
                                             AutoAnnotationTaskOptions options = {}) {
    if (!options.settings) options.settings = TaskSettings{};
    return AutoAnnotationTask::create("task-abc-1", request, *runner_, "127.0.0.1:1",
                                      std::move(options));
  }

  // A probe that reports `duration` for stream 0 without running ffprobe.
  static auto probe_reporting(double duration) {
    return [duration](const std::string&, quelvora::utils::logging::Logger& log) {
      utils::VideoMetadata m(log);
      m.duration_seconds = duration;
      return m;
    };
  }

  std::vector<std::string> messages() const { return log_.messages(); }

  static fs::path dir_;
  static fs::path clip_;
  std::unique_ptr<quelvora::testing::TestRunner> runner_ = make_runner();
  ScopedLevel debug_{Level::debug};
  CaptureSink log_;
  std::size_t threads_before_ = 0;
  int fds_before_ = 0;
};

fs::path TaskStartTest::dir_;
fs::path TaskStartTest::clip_;

TEST_F(TaskStartTest, FileTaskReadsTheWholeVideoWhateverTheRunnersInputHolds) {
  const auto task = create(valid_request(clip_.string()));
  api::RunnerItemOutput out;
  {
    // A "q" on the runner's input would end a child that read it.
    quelvora::testing::ScopedStdin stdin_with_q("q\n");
    out = task->start();
  }
  api::RunnerItemOutput want;
  want.mutable_multi_output_response()->mutable_status()->set_code(api::SUCCESS);
  want.mutable_multi_output_response()->mutable_status()->set_description(
      "Auto-annotation task started.");
  EXPECT_EQ(out.SerializeAsString(), want.SerializeAsString()) << out.DebugString();

  EXPECT_THAT(messages(), Contains("[abc] Starting auto-annotation task on video from " + clip_.string()));
  EXPECT_THAT(messages(), Contains("[abc] Video metadata: highest_resolution_stream_index=0 width=160 "
                                   "height=120 duration_seconds=2.0"));
  EXPECT_THAT(messages(), Contains("[abc] Fixed-size video detected (duration=2.00s)"));
  EXPECT_THAT(messages(), Contains("[abc] Starting subprocess: ffmpeg -loglevel warning -i '" +
                                   clip_.string() +
                                   "' -write_index 0 -map 0:0 -copyts -codec mjpeg -f nut pipe:1"));
  EXPECT_FALSE(task->_is_livestream);
  EXPECT_EQ(task->frame_drop_chance_controller, nullptr);
  EXPECT_EQ(task->executor->queue_full_behavior(), utils::QueueFullBehavior::BLOCK);
  ASSERT_NE(task->ffmpeg, nullptr);

  ASSERT_TRUE(eventually([&] { return task->is_done(); }));
  EXPECT_EQ(runner_->predict_calls, 20);
  EXPECT_EQ(task->media_pipe->state(), MediaPipe::State::closed);  // the worker closed what it read

  try {
    task->start();
    ADD_FAILURE() << "started twice";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Auto-annotation task was already started.");
  }
  // The run collected its child, which had ended by itself; a later stop
  // sends it nothing.
  EXPECT_TRUE(quelvora::testing::child_pids().empty());
  EXPECT_EQ(task->ffmpeg->poll(), 0);
  task->stop(/*wait=*/true);
  EXPECT_EQ(task->ffmpeg->poll(), 0);
}

TEST_F(TaskStartTest, LiveStreamOrFileByTheProbedDuration) {
  const struct {
    double duration;
    const char* line;
    bool live;
  } cases[] = {
      {-1.0, "[abc] Livestream video detected", true},
      {0.0, "[abc] Fixed-size video detected (duration=0.00s)", false},
      {90.5, "[abc] Fixed-size video detected (duration=90.50s)", false},
  };
  for (const auto& c : cases) {
    log_.clear();
    AutoAnnotationTaskOptions o;
    o.probe = probe_reporting(c.duration);
    const auto task = create(valid_request(clip_.string()), std::move(o));
    task->start();
    EXPECT_THAT(messages(), Contains(c.line));
    EXPECT_EQ(task->_is_livestream, c.live);
    EXPECT_EQ(task->frame_drop_chance_controller != nullptr, c.live);
    EXPECT_EQ(task->executor->queue_full_behavior(),
              c.live ? utils::QueueFullBehavior::DROP : utils::QueueFullBehavior::BLOCK);
    task->stop(/*wait=*/false);
    EXPECT_TRUE(eventually([&] { return task->is_done(); }));
  }
}

TEST_F(TaskStartTest, LiveStreamTooFarBehindStopsTheTask) {
  // The clock jumps 400 s between the first two packets, which lie 0.1 s
  // apart on the stream: the second one is 399.9 s late.
  AutoAnnotationTaskOptions o;
  o.probe = probe_reporting(-1.0);
  auto readings = std::make_shared<std::atomic<int>>(0);
  o.clock = [readings] { return (*readings)++ == 0 ? Micros(0) : Micros(400'000'000); };
  o.random = [] () -> double { throw std::logic_error("no draw at a chance of 0"); };
  const auto task = create(valid_request(clip_.string()), std::move(o));
  task->start();
  ASSERT_TRUE(eventually([&] { return task->is_done(); }));
  EXPECT_THAT(messages(), Contains("[abc 0:00:00.100000] stopping auto-annotation task abc due to "
                                   "excessive delay of 0:06:39.900000"));
  EXPECT_TRUE(task->_stop.is_set());
  EXPECT_TRUE(task->executor->is_shutdown());
  EXPECT_EQ(runner_->predict_calls, 1);
  EXPECT_EQ(task->ffmpeg->poll(), -9);  // killed and collected by the stop
  EXPECT_EQ(readings->load(), 2);       // no packet read after the stop
}

TEST_F(TaskStartTest, FailedStartLeavesNoChildThreadOrDescriptor) {
  const struct {
    const char* name;
    std::function<void(AutoAnnotationTaskOptions&)> setup;
    std::string error;  // "Kind: text"
    bool child_started;
    bool no_ffmpeg = false;  // the search path holds no ffmpeg during the start
  } cases[] = {
      {"probe fails",
       [](auto& o) {
         o.probe = [](const std::string&, quelvora::utils::logging::Logger&) -> utils::VideoMetadata {
           throw RuntimeError("ffprobe failed with non-zero exit code: 1");
         };
       },
       "RuntimeError: ffprobe failed with non-zero exit code: 1", false},
      {"live stream over a one-slot upload queue",
       [](auto& o) {
         o.settings->ANNOTATIONS_UPLOAD_QUEUE_SIZE = 1;
         o.probe = probe_reporting(-1.0);
       },
       "ValueError: queue_remaining_capacity must be greater than or equal with 1",
       false},
      {"worker thread cannot start",
       [](auto& o) {
         o.start_worker = [](std::function<void()>) -> utils::NamedThread {
           throw std::system_error(EAGAIN, std::generic_category(), "thread");
         };
       },
       "std::system_error: thread: Resource temporarily unavailable", true},
      {"no ffmpeg on the search path", [](auto& o) { o.probe = probe_reporting(2.0); },
       "FileNotFoundError: No such file or directory: 'ffmpeg'", false, true},
  };
  const fs::path empty_bin = dir_ / "empty-bin";
  fs::create_directories(empty_bin);
  for (const auto& c : cases) {
    AutoAnnotationTaskOptions o;
    o.settings = TaskSettings{};
    c.setup(o);
    auto task = create(valid_request(clip_.string()), std::move(o));
    try {
      std::optional<ScopedEnv> path;
      if (c.no_ffmpeg) path.emplace("PATH", empty_bin.string());
      task->start();
      ADD_FAILURE() << c.name << ": started";
    } catch (const std::exception& e) {
      EXPECT_EQ(exception_kind(e) + ": " + e.what(), c.error) << c.name;
    }
    // Nothing keeps running: no child, no pool consumer, no open pipe.
    EXPECT_TRUE(quelvora::testing::child_pids().empty()) << c.name;
    EXPECT_EQ(live_named_threads(), threads_before_) << c.name;
    EXPECT_TRUE(task->executor->is_shutdown()) << c.name;
    EXPECT_EQ(task->ffmpeg != nullptr, c.child_started) << c.name;
    if (c.child_started) {
      EXPECT_EQ(task->ffmpeg->poll(), -9) << c.name;  // killed and collected
      EXPECT_EQ(task->media_pipe->state(), MediaPipe::State::closed) << c.name;
      EXPECT_THROW(task->start(), RuntimeError) << c.name;  // a task starts once
    }
    task.reset();  // the child's handle (a pidfd) goes with the task
    EXPECT_EQ(quelvora::testing::count_child_fds(), fds_before_) << c.name;
  }
}

TEST_F(TaskStartTest, LogLinesHideCredentialsTheChildGetsTheAddress) {
  // A stand-in ffmpeg first on the search path records its arguments and
  // writes nothing: the worker then finds no stream on the pipe.
  fs::create_directories(dir_ / "bin");
  const fs::path args_file = dir_ / "args";
  const fs::path script = dir_ / "bin" / "ffmpeg";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args_file.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  ScopedEnv path("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));

  const std::string url = "rtsp://user:s3cret@127.0.0.1:9/live";
  AutoAnnotationTaskOptions o;
  o.probe = probe_reporting(-1.0);
  api::AutoAnnotationRequest request = valid_request(url);
  request.mutable_task()->set_sample_ms(250);
  const auto task = create(request, std::move(o));
  task->start();
  ASSERT_TRUE(eventually([&] { return task->is_done(); }));
  task->stop(/*wait=*/true);

  EXPECT_THAT(messages(), Contains("[abc] Starting auto-annotation task on video from "
                                   "rtsp://***@127.0.0.1:9/live"));
  EXPECT_THAT(messages(), Contains("[abc] Starting subprocess: ffmpeg -loglevel warning -i "
                                   "'rtsp://***@127.0.0.1:9/live' -write_index 0 -map 0:0 -copyts "
                                   "-codec mjpeg -f nut -r 1000/250 pipe:1"));
  for (const std::string& m : messages()) EXPECT_THAT(m, ::testing::Not(HasSubstr("s3cret")));
  EXPECT_EQ(read_file(args_file),
            "-loglevel\nwarning\n-i\n" + url +
                "\n-write_index\n0\n-map\n0:0\n-copyts\n-codec\nmjpeg\n-f\nnut\n-r\n1000/250\npipe:1\n");
  // No stream on the pipe: the worker's open failed with the library's text.
  EXPECT_THAT(messages(), Contains("[abc] Auto-annotation task abc failed."));
  fs::remove(script);
}

}  // namespace
}  // namespace quelvora_protocol::task_test
