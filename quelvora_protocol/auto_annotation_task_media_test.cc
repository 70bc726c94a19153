#include "quelvora_protocol/auto_annotation_task_media.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace quelvora_protocol {
namespace {

using Words = std::vector<std::string>;

TEST(FfmpegArgsTest, DefaultSettings) {
  EXPECT_EQ(build_ffmpeg_args(TaskSettings{}, "in.mp4", 0, 500),
            (Words{"ffmpeg", "-loglevel", "warning", "-i", "in.mp4", "-write_index", "0", "-map",
                   "0:0", "-copyts", "-codec", "mjpeg", "-f", "nut", "-r", "1000/500", "pipe:1"}));
  EXPECT_EQ(build_ffmpeg_args(TaskSettings{}, "in.mp4", 2, 0),
            (Words{"ffmpeg", "-loglevel", "warning", "-i", "in.mp4", "-write_index", "0", "-map",
                   "0:2", "-copyts", "-codec", "mjpeg", "-f", "nut", "pipe:1"}));
}

TEST(FfmpegArgsTest, ConfiguredWordsKeepTheirPlaces) {
  TaskSettings s;
  s.FFMPEG_GLOBAL_ARGS = {};
  s.FFMPEG_INPUT_ARGS = {"-re", "-rtsp_transport", "tcp"};
  s.FFMPEG_OUTPUT_ARGS = {"-q:v", "2"};
  EXPECT_EQ(build_ffmpeg_args(s, "rtsp://cam/x y", 1, 250),
            (Words{"ffmpeg", "-re", "-rtsp_transport", "tcp", "-i", "rtsp://cam/x y", "-q:v", "2",
                   "-map", "0:1", "-copyts", "-codec", "mjpeg", "-f", "nut", "-r", "1000/250",
                   "pipe:1"}));
}

// A pipe whose write end the test holds.
struct TestPipe {
  int rd = -1, wr = -1;
  TestPipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    rd = fds[0];
    wr = fds[1];
  }
  ~TestPipe() {
    if (wr >= 0) close(wr);
  }
  void close_writer() {
    close(wr);
    wr = -1;
  }
};

TEST(MediaPipeTest, WorkerOwnsWhatItAcquired) {
  TestPipe p;
  MediaPipe pipe(p.rd);
  EXPECT_EQ(pipe.acquire(), p.rd);
  EXPECT_EQ(pipe.acquire(), -1);  // one owner only
  // A stopper leaves a held pipe alone: it neither reads nor closes it.
  ASSERT_EQ(write(p.wr, "x", 1), 1);
  pipe.drain_and_close_unless_held();
  EXPECT_EQ(pipe.state(), MediaPipe::State::held);
  char c = 0;
  EXPECT_EQ(read(p.rd, &c, 1), 1);
  pipe.close_held();
  EXPECT_EQ(pipe.state(), MediaPipe::State::closed);
  pipe.close_held();  // repeated: nothing
}

TEST(MediaPipeTest, StopperDrainsAFreePipeAndWorkerThenFindsItClosed) {
  TestPipe p;
  MediaPipe pipe(p.rd);
  // The child still writes when the stopper drains; the drain reads to the
  // end of its output, so the writer is never blocked on a full pipe.
  std::thread writer([&] {
    const std::string chunk(256 * 1024, 'x');
    EXPECT_EQ(write(p.wr, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    p.close_writer();
  });
  pipe.drain_and_close_unless_held();
  writer.join();
  EXPECT_EQ(pipe.state(), MediaPipe::State::closed);
  EXPECT_EQ(pipe.acquire(), -1);
  pipe.drain_and_close_unless_held();  // a second stopper: nothing to do
}

TEST(MediaPipeTest, ConcurrentStoppersAndWorkerNeverShareTheDescriptor) {
  for (int round = 0; round < 200; ++round) {
    TestPipe p;
    p.close_writer();  // the child has ended: drains finish at once
    MediaPipe pipe(p.rd);
    int got = -2;
    std::thread worker([&] {
      got = pipe.acquire();
      if (got >= 0) pipe.close_held();
    });
    std::thread s1([&] { pipe.drain_and_close_unless_held(); });
    std::thread s2([&] { pipe.drain_and_close_unless_held(); });
    worker.join();
    s1.join();
    s2.join();
    EXPECT_EQ(pipe.state(), MediaPipe::State::closed);
    // Whoever owned it last closed it.
    EXPECT_EQ(fcntl(p.rd, F_GETFD), -1);
  }
}

}  // namespace
}  // namespace quelvora_protocol
