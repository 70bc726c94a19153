// qp-test-labels: ffmpeg
// The media path with the real ffmpeg: the task's own argument list on a
// clip made at test time, its NUT output demuxed from the pipe and read as
// frames; and what the demuxer makes of bytes that are not a whole stream.
#include "quelvora_protocol/media_container.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quelvora_protocol/auto_annotation_task_frames.h"
#include "quelvora_protocol/auto_annotation_task_media.h"
#include "quelvora_protocol/utils/child_process.h"
#include "quelvora_protocol/utils/errors.h"
#include "testing/process_census.h"

namespace quelvora_protocol {
namespace {

namespace fs = std::filesystem;
using utils::ChildProcess;

// Counts the reports; a file never asks for a draw.
struct CountingHooks : FrameReaderHooks {
  // Tallies of the two reports a file can produce; the test compares them with the frames read and
  // the damaged packets passed over.
  int processed = 0, damaged = 0;
  double frame_drop_chance() override { return 0.0; }
  void drop(Micros, double) override { ADD_FAILURE() << "a file drops nothing"; }
  void skip(Micros, Micros, double) override { ADD_FAILURE() << "a file skips nothing"; }
  void process(Micros, Micros, double) override { ++processed; }
  void excessive_delay(Micros, Micros) override { ADD_FAILURE() << "a file is never late"; }
  void passed_over_damaged(std::size_t) override { ++damaged; }
};

// Checks for the JPEG start-of-image marker FF D8 at the front and the end-of-image marker FF D9
// at the back; four bytes is the least that holds both without overlap, so a packet cut short
// loses its final marker and fails.
bool whole_jpeg(const std::string& d) {
  return d.size() >= 4 && static_cast<unsigned char>(d[0]) == 0xFF &&
         static_cast<unsigned char>(d[1]) == 0xD8 &&
         static_cast<unsigned char>(d[d.size() - 2]) == 0xFF &&
         static_cast<unsigned char>(d[d.size() - 1]) == 0xD9;
}

// A pipe holding `bytes`, written by a thread and then closed.
class FedPipe {
 public:
  // Writing happens on a thread so that input larger than the pipe's capacity cannot block the
  // constructor before anyone reads.
  explicit FedPipe(std::string bytes) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    rd_ = fds[0];
    writer_ = std::thread([wr = fds[1], bytes = std::move(bytes)] {
      std::size_t off = 0;
      while (off < bytes.size()) {
        const ssize_t n = write(wr, bytes.data() + off, bytes.size() - off);
        if (n <= 0) break;  // the reader gave up
        off += static_cast<std::size_t>(n);
      }
      // Closing the write end gives the reader its end of input, which the container reports as no
      // further packet or as a header that never came.
      close(wr);
    });
  }
  ~FedPipe() {
    close(rd_);  // unblocks a writer whose reader failed early
    writer_.join();
  }
  int fd() const { return rd_; }

 private:
  int rd_ = -1;
  std::thread writer_;
};

class MediaContainerTest : public ::testing::Test {
 protected:
  // Runs once for the suite: 2 s of the test source at 10 frames per second, so unsampled output
  // carries 20 frames.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/qp-media-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    clip_ = dir_ / "clip 2s.mp4";  // a blank in the path: argv, never a shell
    ChildProcess make({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                       "testsrc=size=160x120:rate=10:duration=2", "-c:v", "mpeg4", clip_.string()},
                      {.stdout_stream = ChildProcess::Stream::kInherit});
    // A failing ffmpeg here stops the suite before any test uses a clip that does not exist.
    ASSERT_EQ(make.wait(), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // The NUT stream of the task's own ffmpeg command for the clip.
  static std::string nut_bytes(std::uint32_t sample_ms) {
    ChildProcess child(build_ffmpeg_args(TaskSettings{}, clip_.string(), 0, sample_ms));
    std::string out, err;
    EXPECT_EQ(child.communicate(out, err, std::nullopt), 0);
    return out;
  }

  static fs::path dir_;
  static fs::path clip_;
};

fs::path MediaContainerTest::dir_;
fs::path MediaContainerTest::clip_;

TEST_F(MediaContainerTest, RealChildGivesWholeJpegFramesInOrder) {
  const struct {
    std::uint32_t sample_ms;
    std::size_t frames;
  } cases[] = {{0, 20}, {500, 5}};
  for (const auto& c : cases) {
    ChildProcess child(build_ffmpeg_args(TaskSettings{}, clip_.string(), 0, c.sample_ms));
    MediaPipe pipe(child.take_stdout_fd());
    const int fd = pipe.acquire();
    ASSERT_GE(fd, 0);
    std::vector<Frame> frames;
    CountingHooks hooks;
    {
      // Scoped so the container is destroyed before the held descriptor is closed; the container
      // reads the descriptor but never closes it.
      MediaContainer container(fd);
      auto reader = read_frames(container.packets(), FrameReadingSettings{}, &hooks,
                                steady_monotonic_clock(), default_uniform_random());
      while (auto f = reader.next()) frames.push_back(std::move(*f));
    }
    pipe.close_held();
    // The child is collected only after its output has been drained, so it cannot be left blocked
    // on a full pipe.
    EXPECT_EQ(child.wait(), 0);
    ASSERT_EQ(frames.size(), c.frames) << c.sample_ms;
    EXPECT_EQ(hooks.processed, static_cast<int>(c.frames));
    EXPECT_EQ(hooks.damaged, 0);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_TRUE(whole_jpeg(frames[i].data)) << c.sample_ms << " frame " << i;
      if (i > 0) {
        EXPECT_GT(frames[i].frame_time, frames[i - 1].frame_time) << c.sample_ms << " " << i;
      }
    }
    if (c.sample_ms == 500) {
      // With 500 ms sampling, consecutive frame times differ by exactly 500'000 microseconds.
      EXPECT_EQ(frames[1].frame_time - frames[0].frame_time, Micros(500'000));
    }
  }
  // Each child of both cases must have been collected by now.
  EXPECT_TRUE(quelvora::testing::child_pids().empty());
}

TEST_F(MediaContainerTest, PacketCutShortByTheEndOfInputIsNotAFrame) {
  const std::string nut = nut_bytes(0);
  // The writer died 500 bytes before the end: inside the last JPEG.
  FedPipe pipe(nut.substr(0, nut.size() - 500));
  MediaContainer container(pipe.fd());
  std::vector<MediaPacket> packets;
  while (auto p = container.read_packet()) packets.push_back(std::move(*p));
  // Cutting the input still yields all 20 packets: the last comes back short and flagged damaged
  // rather than dropped by the demuxer.
  ASSERT_EQ(packets.size(), 20u);
  for (std::size_t i = 0; i + 1 < packets.size(); ++i) EXPECT_FALSE(packets[i].damaged) << i;
  EXPECT_TRUE(packets.back().damaged);
  EXPECT_FALSE(whole_jpeg(packets.back().data));

  CountingHooks hooks;
  // The same packets, fed back as a sequence, show the frame reader passing over the damaged one:
  // 19 frames, one damaged report.
  auto frames = read_frames(utils::from_vector(std::move(packets)), FrameReadingSettings{}, &hooks,
                            steady_monotonic_clock(), default_uniform_random());
  int n = 0;
  while (auto f = frames.next()) {
    EXPECT_TRUE(whole_jpeg(f->data));
    ++n;
  }
  EXPECT_EQ(n, 19);
  EXPECT_EQ(hooks.damaged, 1);
}

TEST_F(MediaContainerTest, InputThatIsNotAStreamFailsTheOpenWithTheLibrarysText) {
  // Text, empty input and 4096 copies of one byte all fail with the same text; the empty one ends
  // before any header.
  for (const std::string& bytes : {std::string("this is not a media stream, only text\n"), std::string(),
                                   std::string(4096, '\x5a')}) {
    FedPipe pipe(bytes);
    try {
      // Reaching the next line means the constructor accepted garbage; the pipe's destructor then
      // closes the read end so its writer cannot stay blocked.
      MediaContainer container(pipe.fd());
      ADD_FAILURE() << "opened " << bytes.size() << " bytes of garbage";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "Invalid data found when processing input");
    }
  }
}

}  // namespace
}  // namespace quelvora_protocol
