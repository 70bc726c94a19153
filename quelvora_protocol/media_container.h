// MediaContainer: the NUT stream that the ffmpeg child writes to its pipe,
// demuxed into packets with FFmpeg's demuxing library. Nothing is decoded: a
// packet is its payload bytes, its presentation time stamp and its stream's
// time base.
//
// The container reads the descriptor it is given through its own read
// callback (a non-seekable custom I/O context); it never closes the
// descriptor, which belongs to a MediaPipe. Opening reads the stream header
// and fails with the library's error text (a RuntimeError, e.g. "Invalid data
// found when processing input" for bytes that are not a NUT stream, or for
// an input that ends before a header). The format is always NUT: bytes are
// never guessed into another format.
//
// A packet is reported damaged when the library marks it corrupt or when its
// reading met the end of the input (the writer died in the middle of it, and
// the library handed back what it had, unmarked). Damaged packets are not
// frames; the frame reader passes them over.
//
// Thread-safety: a container belongs to one thread (the task's worker); it
// may be destroyed on another thread once that one no longer uses it.
// Reading ends with the end of the pipe's input: killing the writer is how
// another thread makes a blocked read return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quelvora_protocol/utils/generator.h"

namespace quelvora_protocol {

struct MediaPacket {
  std::string data;                  // the payload bytes
  std::optional<std::int64_t> pts;   // presentation time stamp, none when unknown
  int time_base_num = 0;             // seconds per time-stamp unit: num / den
  int time_base_den = 1;
  bool damaged = false;              // marked corrupt, or cut short by the end of the input
};

class MediaContainer {
 public:
  // Opens the NUT stream arriving on `fd`. Throws RuntimeError with the
  // library's text when the input does not start with a readable stream.
  explicit MediaContainer(int fd, std::size_t buffer_size = 256 * 1024);
  ~MediaContainer();
  MediaContainer(const MediaContainer&) = delete;
  MediaContainer& operator=(const MediaContainer&) = delete;

  // The next packet of any stream, in container order; none at the end of the
  // input. Throws RuntimeError with the library's text on a read error.
  std::optional<MediaPacket> read_packet();

  // The packets from here to the end, produced as they are asked for. The
  // container must outlive the sequence.
  utils::Generator<MediaPacket> packets();

  // Bytes the pipe delivered so far.
  std::uint64_t bytes_read() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether the demuxing library can be used. It is linked into this library,
// so this is always true; a task's start asks it all the same.
bool demux_library_available() noexcept;

}  // namespace quelvora_protocol
