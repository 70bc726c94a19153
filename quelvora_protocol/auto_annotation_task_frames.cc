#include "quelvora_protocol/auto_annotation_task_frames.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <random>

#include "quelvora_protocol/utils/errors.h"

namespace quelvora_protocol {
namespace {

// Frame times stay within 2^60 microseconds of zero, so that the differences
// and sums of the delay arithmetic can never overflow.
constexpr double kMaxFrameTimeSeconds = 1152921504606.846976;  // 2^60 us in s

}  // namespace

MonotonicClock steady_monotonic_clock() {
  return [] {
    return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now().time_since_epoch());
  };
}

UniformRandom default_uniform_random() {
  auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
  // 53 random bits scaled into [0, 1): never 1.0.
  return [rng] { return static_cast<double>((*rng)() >> 11) * 0x1.0p-53; };
}

Micros packet_frame_time(const MediaPacket& packet) {
  if (!packet.pts) throw RuntimeError("packet without a presentation time stamp");
  if (packet.time_base_num <= 0 || packet.time_base_den <= 0) {
    throw RuntimeError("packet with an invalid time base " + std::to_string(packet.time_base_num) +
                       "/" + std::to_string(packet.time_base_den));
  }
  const double seconds = static_cast<double>(*packet.pts) * packet.time_base_num /
                         packet.time_base_den;
  if (!(std::fabs(seconds) < kMaxFrameTimeSeconds)) {
    throw RuntimeError("packet time stamp out of range: " + std::to_string(*packet.pts));
  }
  return seconds_to_micros(seconds);
}

utils::Generator<Frame> read_frames(utils::Generator<MediaPacket> packets,
                                    FrameReadingSettings settings, FrameReaderHooks* hooks,
                                    MonotonicClock clock, UniformRandom random) {
  // The anchor: set together at the first timed packet of a live stream and
  // whenever it is renewed.
  std::optional<Micros> sync_packet_time;
  Micros sync_frame_time{0};
  Micros sync_delay{0};
  Micros delay{0};

  // Frames are built as named locals before co_yield: g++ 12 destroys a
  // braced temporary of a co_yield expression twice.
  while (std::optional<MediaPacket> packet = packets.next()) {
    if (packet->data.empty()) continue;
    if (packet->damaged) {
      hooks->passed_over_damaged(packet->data.size());
      continue;
    }
    const Micros packet_time = clock();
    const Micros frame_time = packet_frame_time(*packet);
    const double chance = hooks->frame_drop_chance();

    if (settings.is_livestream && chance > 0.0 && random() < chance) {
      hooks->drop(frame_time, chance);
      continue;
    }

    if (settings.is_livestream) {
      Micros process_duration{0};
      if (sync_packet_time) {
        process_duration = packet_time - *sync_packet_time;
        const Micros frame_duration = frame_time - sync_frame_time;
        delay = process_duration - frame_duration + sync_delay;
      }
      if (!sync_packet_time || process_duration > settings.sync_interval) {
        sync_packet_time = packet_time;
        sync_frame_time = frame_time;
        sync_delay = delay;
      }
      if (delay > settings.stop) {
        hooks->excessive_delay(frame_time, delay);
        co_return;
      }
      if (delay > settings.skip) {
        hooks->skip(frame_time, delay, chance);
        Frame skipped{frame_time, std::string()};
        co_yield std::move(skipped);
        continue;
      }
    }

    hooks->process(frame_time, delay, chance);
    Frame frame{frame_time, std::move(packet->data)};
    co_yield std::move(frame);
  }
}

}  // namespace quelvora_protocol
