// Frame reading of an auto-annotation task: the packets of the media pipe
// become (frame time, JPEG bytes) frames, with the delay control of live
// streams.
//
// For a file every packet with a payload becomes a frame. For a live stream
// the reader also keeps the task near real time:
//  - it drops packets at random with the current frame-drop chance (a draw
//    is made only when the chance is above 0; a draw below the chance drops);
//  - it measures the delay: the time passed on the monotonic clock since the
//    first timed packet, less the stream time passed between the two. The
//    reference (anchor) is taken again when more than the sync interval has
//    passed since the last one, which never changes a delay;
//  - above the skip threshold it yields the frame with empty data (the run
//    loop then predicts nothing for it);
//  - above the stop threshold it reports the excessive delay (the task logs
//    it and stops without waiting) and ends the sequence without a frame.
// All comparisons are strict: a delay equal to a threshold is on the lower
// side, an elapsed time equal to the sync interval keeps the anchor, and a
// draw equal to the chance keeps the packet. Dropped packets leave the delay
// and the anchor alone; skipped frames take part in both.
//
// Packets with an empty payload and damaged packets (MediaPacket::damaged) are
// passed over before anything else: no clock reading, no draw, no report
// (a damaged one is reported only through passed_over_damaged).
//
// A packet without a presentation time stamp, with a time base that is not
// positive, or whose time lies beyond about 36,000 years from zero cannot be
// timed: the sequence throws RuntimeError.
//
// The clock, the random source and the reports are injected, so the rules
// are tested without real time. The sequence is lazy: one packet is taken
// per frame asked for, on the thread that asks (the task's worker).
#pragma once

#include <functional>
#include <string>

#include "quelvora_protocol/auto_annotation_task_settings.h"
#include "quelvora_protocol/media_container.h"
#include "quelvora_protocol/utils/generator.h"

namespace quelvora_protocol {

struct Frame {
  Micros frame_time;  // the packet's presentation time on the media's own timeline
  std::string data;   // the JPEG image; empty for a frame skipped for delay
};

struct FrameReadingSettings {
  bool is_livestream = false;
  Micros sync_interval{60'000'000};  // FRAME_DELAY_SYNC_INTERVAL
  Micros skip{30'000'000};           // FRAME_DELAY_SKIP
  Micros stop{300'000'000};          // FRAME_DELAY_STOP
};

// Where the reader reports each packet's fate and reads the drop chance. The
// task forwards these to its frame logger, drop-chance controller, logger and
// stop. Called on the reading thread only.
class FrameReaderHooks {
 public:
  virtual ~FrameReaderHooks() = default;
  // The current frame-drop chance in [0, 0.9]; 0.0 for a file.
  virtual double frame_drop_chance() = 0;
  virtual void drop(Micros frame_time, double frame_drop_chance) = 0;
  virtual void skip(Micros frame_time, Micros delay, double frame_drop_chance) = 0;
  virtual void process(Micros frame_time, Micros delay, double frame_drop_chance) = 0;
  // The delay went above the stop threshold: log it and stop the task
  // without waiting. The sequence ends after this returns.
  virtual void excessive_delay(Micros frame_time, Micros delay) = 0;
  // A damaged packet of `size` bytes was passed over.
  virtual void passed_over_damaged(std::size_t size) = 0;
};

// A reading of the monotonic clock, as a duration since its origin.
using MonotonicClock = std::function<Micros()>;
// A uniform random number in [0, 1).
using UniformRandom = std::function<double()>;

// The production sources: the steady clock, and a per-call-site 64-bit
// Mersenne Twister seeded from std::random_device.
MonotonicClock steady_monotonic_clock();
UniformRandom default_uniform_random();

// The frames of `packets`. `hooks` must outlive the sequence.
utils::Generator<Frame> read_frames(utils::Generator<MediaPacket> packets,
                                    FrameReadingSettings settings, FrameReaderHooks* hooks,
                                    MonotonicClock clock, UniformRandom random);

// A packet's presentation time: pts x time base, taken as a double number of
// seconds, to the nearest microsecond. Throws RuntimeError when it cannot be
// timed (see above).
Micros packet_frame_time(const MediaPacket& packet);

}  // namespace quelvora_protocol
