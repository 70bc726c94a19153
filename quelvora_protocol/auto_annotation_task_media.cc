/*
 * Builds the ffmpeg child's argument vector and keeps a single-owner protocol for the read end of
 * its output. MediaPipe's mutex guards a state that starts free (closed for a negative
 * descriptor), becomes held through acquire() or draining through a stopper, and ends closed,
 * which no member leaves. A worker that acquired closes with close_held(); a stopper reads outside
 * the lock, and meanwhile acquire() returns -1.
 */
#include "quelvora_protocol/auto_annotation_task_media.h"

#include <cerrno>
#include <unistd.h>

namespace quelvora_protocol {

std::vector<std::string> build_ffmpeg_args(const TaskSettings& settings,
                                           const std::string& video_url, int stream_index,
                                           std::uint32_t sample_ms) {
  std::vector<std::string> args{"ffmpeg"};
  args.insert(args.end(), settings.FFMPEG_GLOBAL_ARGS.begin(), settings.FFMPEG_GLOBAL_ARGS.end());
  args.insert(args.end(), settings.FFMPEG_INPUT_ARGS.begin(), settings.FFMPEG_INPUT_ARGS.end());
  args.push_back("-i");
  args.push_back(video_url);
  args.insert(args.end(), settings.FFMPEG_OUTPUT_ARGS.begin(), settings.FFMPEG_OUTPUT_ARGS.end());
  args.push_back("-map");
  args.push_back("0:" + std::to_string(stream_index));
  for (const char* w : {"-copyts", "-codec", "mjpeg", "-f", "nut"}) args.push_back(w);
  // With 0 no rate is forced; 500 gives "-r" "1000/500", two frames a second.
  if (sample_ms != 0) {
    args.push_back("-r");
    args.push_back("1000/" + std::to_string(sample_ms));
  }
  args.push_back("pipe:1");
  return args;
}

// ---------------------------------------------------------------- MediaPipe

MediaPipe::MediaPipe(int fd) : fd_(fd), state_(fd >= 0 ? State::free : State::closed) {}

MediaPipe::~MediaPipe() {
  if (fd_ >= 0) ::close(fd_);
}

int MediaPipe::acquire() {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ != State::free) return -1;
  state_ = State::held;
  return fd_;
}

void MediaPipe::close_held() {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ != State::held) return;
  ::close(fd_);
  fd_ = -1;
  state_ = State::closed;
}

void MediaPipe::drain_and_close_unless_held() {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Held, draining and closed all return here, so of concurrent stoppers only the first drains,
    // and a held pipe is never read.
    if (state_ != State::free) return;
    state_ = State::draining;
    fd = fd_;
  }
  // Only this thread uses the descriptor now: acquire() refuses it.
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Reading to the end keeps a still-writing child from blocking on a full pipe.
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;  // end of output, or an error that ends it all the same
  }
  std::lock_guard<std::mutex> lock(mu_);
  ::close(fd_);
  fd_ = -1;
  state_ = State::closed;
}

MediaPipe::State MediaPipe::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

}  // namespace quelvora_protocol
