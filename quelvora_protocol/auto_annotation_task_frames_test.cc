#include "quelvora_protocol/auto_annotation_task_frames.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "quelvora_protocol/utils/errors.h"

namespace quelvora_protocol {
namespace {

constexpr Micros S(double seconds) { return Micros(static_cast<long long>(seconds * 1e6)); }

// Records every report; the drop chance and the clock readings are scripted.
struct Recorder : FrameReaderHooks {
  double chance = 0.0;
  int chance_reads = 0;
  std::vector<std::string> events;
  std::vector<Micros> delays;  // delay of every skip and process, in order
  std::vector<std::size_t> damaged;

  double frame_drop_chance() override {
    ++chance_reads;
    return chance;
  }
  void drop(Micros t, double c) override {
    events.push_back("drop " + std::to_string(t.count()) + " " + std::to_string(c));
  }
  void skip(Micros t, Micros d, double) override {
    events.push_back("skip " + std::to_string(t.count()));
    delays.push_back(d);
  }
  void process(Micros t, Micros d, double) override {
    events.push_back("process " + std::to_string(t.count()));
    delays.push_back(d);
  }
  void excessive_delay(Micros t, Micros d) override {
    events.push_back("stop " + std::to_string(t.count()) + " " + std::to_string(d.count()));
  }
  void passed_over_damaged(std::size_t size) override { damaged.push_back(size); }
};

// A packet at `seconds` on a millisecond time base.
MediaPacket packet_at(double seconds, std::string data = "jpeg") {
  MediaPacket p;
  p.data = std::move(data);
  p.pts = static_cast<std::int64_t>(seconds * 1000);
  p.time_base_num = 1;
  p.time_base_den = 1000;
  return p;
}

struct ReadResult {
  std::vector<Frame> frames;
  int clock_reads = 0;
  int draws = 0;
};

// Reads `packets`; the n-th clock reading is clock[n] seconds, the n-th
// random draw is draws[n].
ReadResult read_all(std::vector<MediaPacket> packets, bool live, Recorder& rec,
             std::vector<double> clock = {}, std::vector<double> draws = {}) {
  ReadResult run;
  FrameReadingSettings settings;
  settings.is_livestream = live;
  auto frames = read_frames(
      utils::from_vector(std::move(packets)), settings, &rec,
      [&run, clock] {
        const double t = run.clock_reads < static_cast<int>(clock.size()) ? clock[run.clock_reads] : 0.0;
        ++run.clock_reads;
        return seconds_to_micros(t);
      },
      [&run, draws] {
        const double d = draws.at(static_cast<std::size_t>(run.draws));
        ++run.draws;
        return d;
      });
  while (auto f = frames.next()) run.frames.push_back(std::move(*f));
  return run;
}

TEST(FrameReaderTest, FilePassesEveryPayloadWithoutDrawing) {
  Recorder rec;
  rec.chance = 0.5;  // a file never drops, whatever the chance says
  std::vector<MediaPacket> packets{packet_at(1.0, "a"), packet_at(1.5, ""), packet_at(2.0, "b"),
                                   packet_at(900.0, "c")};
  packets[1].pts.reset();  // an empty payload is passed over before its time is read
  const ReadResult run = read_all(std::move(packets), /*live=*/false, rec, {0, 1000, 2000});
  ASSERT_EQ(run.frames.size(), 3u);
  EXPECT_EQ(run.frames[0].frame_time, S(1.0));
  EXPECT_EQ(run.frames[0].data, "a");
  EXPECT_EQ(run.frames[2].data, "c");
  EXPECT_EQ(run.draws, 0);
  EXPECT_EQ(run.clock_reads, 3);
  EXPECT_EQ(rec.chance_reads, 3);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"process 1000000", "process 2000000", "process 900000000"}));
  for (Micros d : rec.delays) EXPECT_EQ(d, Micros(0));
}

TEST(FrameReaderTest, DamagedPacketIsNotAFrame) {
  Recorder rec;
  std::vector<MediaPacket> packets{packet_at(1.0, "whole"), packet_at(1.1, "cut")};
  packets[1].damaged = true;
  const ReadResult run = read_all(std::move(packets), /*live=*/false, rec);
  ASSERT_EQ(run.frames.size(), 1u);
  EXPECT_EQ(run.frames[0].data, "whole");
  EXPECT_EQ(rec.damaged, std::vector<std::size_t>{3});
  EXPECT_EQ(run.clock_reads, 1);
}

TEST(FrameReaderTest, DropChanceDraws) {
  {  // chance 0: no draw, nothing dropped
    Recorder rec;
    const ReadResult run = read_all({packet_at(0), packet_at(0.1)}, /*live=*/true, rec, {0, 0.1});
    EXPECT_EQ(run.draws, 0);
    EXPECT_EQ(run.frames.size(), 2u);
  }
  {  // chance 0.5: a draw of 0.49 drops, one equal to the chance keeps
    Recorder rec;
    rec.chance = 0.5;
    const ReadResult run = read_all({packet_at(0), packet_at(0.1)}, /*live=*/true, rec, {0, 0.1}, {0.49, 0.5});
    EXPECT_EQ(run.draws, 2);
    ASSERT_EQ(run.frames.size(), 1u);
    EXPECT_EQ(run.frames[0].frame_time, S(0.1));
    EXPECT_EQ(rec.events.front(), "drop 0 0.500000");
  }
}

TEST(FrameReaderTest, LiveDelayAtTheThresholds) {
  // Frames one second apart on the stream; the reading falls behind.
  const struct {
    double lag;  // seconds behind the stream at the second packet
    const char* fate;
  } cases[] = {
      {0.0, "process"},        // read at the stream's pace
      {-5.0, "process"},       // ahead of the stream: a negative delay is processed
      {30.0, "process"},       // exactly the skip threshold
      {30.000001, "skip"},
      {300.0, "skip"},         // exactly the stop threshold
      {300.000001, "stop"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    // The first packet's frame time is 1000 s: only differences matter, and the
    // first timed packet always has delay zero.
    const ReadResult run = read_all({packet_at(1000), packet_at(1001), packet_at(1002)}, /*live=*/true, rec,
                             {50, 51 + c.lag, 52 + c.lag});
    ASSERT_FALSE(rec.events.empty());
    EXPECT_EQ(rec.events[0], "process 1000000000") << c.lag;
    ASSERT_GE(rec.events.size(), 2u) << c.lag;
    EXPECT_EQ(rec.events[1].substr(0, rec.events[1].find(' ')), c.fate) << c.lag;
    if (std::string(c.fate) == "stop") {
      EXPECT_EQ(rec.events[1], "stop 1001000000 " + std::to_string(seconds_to_micros(c.lag).count()));
      EXPECT_EQ(rec.events.size(), 2u);  // the sequence ended: no third packet read
      EXPECT_EQ(run.frames.size(), 1u);
      EXPECT_EQ(run.clock_reads, 2);
    } else {
      EXPECT_EQ(rec.delays[1], seconds_to_micros(c.lag)) << c.lag;
      ASSERT_EQ(run.frames.size(), 3u);
      EXPECT_EQ(run.frames[1].data.empty(), std::string(c.fate) == "skip") << c.lag;
    }
  }
}

TEST(FrameReaderTest, AnchorRenewalLeavesDelaysUnchanged) {
  // The stream stalls at 59.5 s while the clock runs on: the delay is the
  // clock time since the first packet less 59.5 s, across the renewal.
  FrameReadingSettings settings;
  settings.is_livestream = true;
  settings.sync_interval = S(60);
  // Process durations from the anchor: 0, 60 (kept: not above), 60.5
  // (renewed), then 0.5 and 1.0 from the new anchor.
  const std::vector<double> clock{0, 60, 60.5, 61, 61.5};
  const std::vector<double> times{0, 59.5, 59.5, 59.5, 59.5};
  std::vector<MediaPacket> packets;
  for (double t : times) packets.push_back(packet_at(t));
  Recorder rec;
  const ReadResult run = read_all(std::move(packets), /*live=*/true, rec, clock);
  ASSERT_EQ(rec.delays.size(), 5u);
  EXPECT_EQ(rec.delays[0], S(0));
  EXPECT_EQ(rec.delays[1], S(0.5));
  EXPECT_EQ(rec.delays[2], S(1.0));
  EXPECT_EQ(rec.delays[3], S(1.5));  // from the renewed anchor: 0.5 - 0 + 1.0
  EXPECT_EQ(rec.delays[4], S(2.0));
  EXPECT_EQ(run.frames.size(), 5u);
}

TEST(FrameReaderTest, BackwardJumpRaisesTheDelay) {
  // On time until the stream's time stamps jump back by 40 s: the frames after
  // the jump are skipped while the delay stays above 30 s.
  Recorder rec;
  const ReadResult run = read_all({packet_at(100), packet_at(101), packet_at(62), packet_at(63)},
                           /*live=*/true, rec, {0, 1, 2, 3});
  EXPECT_EQ(rec.events, (std::vector<std::string>{"process 100000000", "process 101000000",
                                                  "skip 62000000", "skip 63000000"}));
  EXPECT_EQ(rec.delays[2], S(40));
  EXPECT_EQ(run.frames.size(), 4u);
  EXPECT_TRUE(run.frames[3].data.empty());
}

TEST(FrameReaderTest, DroppedPacketLeavesAnchorAndDelay) {
  Recorder rec;
  rec.chance = 0.5;
  // The dropped packet is read 100 s late; the next kept one is measured
  // against the anchor of the first, as if the drop had not happened.
  const ReadResult run = read_all({packet_at(0), packet_at(1), packet_at(2)}, /*live=*/true, rec,
                           {0, 100, 2.5}, {0.9, 0.1, 0.9});
  EXPECT_EQ(rec.events[1], "drop 1000000 0.500000");
  ASSERT_EQ(rec.delays.size(), 2u);
  EXPECT_EQ(rec.delays[1], S(0.5));
  EXPECT_EQ(run.frames.size(), 2u);
}

TEST(FrameReaderTest, UntimablePacketFailsTheSequence) {
  std::vector<MediaPacket> cases(3, packet_at(1.0));
  cases[0].pts.reset();
  cases[1].time_base_den = 0;
  cases[2].pts = std::numeric_limits<std::int64_t>::max();
  cases[2].time_base_num = 1000;  // ~ 2.9e11 years
  for (MediaPacket& p : cases) {
    Recorder rec;
    EXPECT_THROW(read_all({std::move(p)}, /*live=*/true, rec), RuntimeError);
    EXPECT_TRUE(rec.events.empty());
  }
}

}  // namespace
}  // namespace quelvora_protocol
