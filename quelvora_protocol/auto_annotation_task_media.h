// The media side of an auto-annotation task: the ffmpeg command line, its
// display form, and the pipe that carries the child's output.
//
// The child's life: a task's start spawns one ffmpeg child (program found
// through PATH, argument vector, no shell; standard input /dev/null, standard
// error relayed line by line to the runner's with the address's credentials
// hidden, standard output a close-on-exec pipe). The child ends on its own
// at the end of a file; otherwise a stop ends it (terminate when the stop
// waits, kill when it does not), or the end of a run nobody stopped kills it
// (a child whose output ended first gets its grace to exit). Whoever
// collects it (a stop, the end of an unstopped run) releases its handles
// with it: its pidfd and the relay's thread go, its exit status stays. A start that fails after the spawn
// kills and collects the child and closes the pipe before its error goes on.
//
// The pipe's life (MediaPipe): one owner at a time. The worker thread takes
// the pipe before it opens its container and closes it itself once the
// container is freed. A stopper never reads or closes a pipe the worker
// holds: killing the child is what ends the worker's reads (they meet the end
// of the input). A stopper drains and closes the pipe only while nobody holds
// it (the worker never took it, or had not yet); a worker that comes later
// finds it closed and treats that as an empty input.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quelvora_protocol/auto_annotation_task_settings.h"

namespace quelvora_protocol {

// The argument list of the ffmpeg child, program name first: "ffmpeg", the
// global words, the input words, "-i" `video_url`, the output words, "-map"
// "0:<stream_index>", "-copyts", "-codec" "mjpeg", "-f" "nut", then, when
// `sample_ms` is not 0, "-r" "1000/<sample_ms>", and last "pipe:1".
std::vector<std::string> build_ffmpeg_args(const TaskSettings& settings,
                                           const std::string& video_url, int stream_index,
                                           std::uint32_t sample_ms);

// The read end of the media child's standard output, owned by one party at a
// time (see the file comment). Every member may be called from any thread.
class MediaPipe {
 public:
  // Takes ownership of the descriptor `fd` (close-on-exec, blocking).
  explicit MediaPipe(int fd);
  // Closes the descriptor if it is still open. No reader may be using it.
  ~MediaPipe();
  MediaPipe(const MediaPipe&) = delete;
  MediaPipe& operator=(const MediaPipe&) = delete;

  // The worker takes the pipe to read it: returns the descriptor, or -1 when
  // a stopper already drained or is draining it (an empty input). At most
  // one acquire succeeds.
  int acquire();
  // The worker closes the pipe it acquired, after everything reading it (the
  // container) is gone. Does nothing when the pipe is not held.
  void close_held();
  // A stopper's step: when nobody holds the pipe, reads and discards what the
  // child still writes, up to the end of its output, then closes the pipe.
  // Does nothing when the worker holds it (the worker closes it) or when it
  // is closed or being drained already, so concurrent and repeated calls are
  // safe. Blocks until the child's output ends: kill the child first.
  void drain_and_close_unless_held();

  // State names for tests and logs.
  enum class State { free, held, draining, closed };
  State state() const;

 private:
  mutable std::mutex mu_;
  int fd_;         // guarded by mu_ while free; the holder's own while held or draining
  State state_;    // guarded by mu_
};

}  // namespace quelvora_protocol
