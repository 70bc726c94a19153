/*
 * Tests MetricsCollector against a hand-moved wall clock and a held upload pool whose pending
 * count the test sets. They check the empty period at construction, the last, largest and
 * half-to-even mean of latency and delay samples, the frame-time range by call order, and how
 * pop() hands one period to the next. A final test records from four threads while a fifth pops.
 * It then checks that the summed snapshots hold every event exactly once and that no recording is
 * split across periods.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "quelvora_protocol/utils/auto_annotation_task/metrics.h"
#include "quelvora_protocol/utils/auto_annotation_task/held_upload_pool_test.h"

namespace quelvora_protocol::utils::auto_annotation_task {
namespace {

using namespace std::chrono_literals;
using Micros = std::chrono::microseconds;

// A wall clock the test moves by hand; safe to read from any thread.
struct ManualWallClock {
  // Atomic, so one thread may advance it while another reads it through fn().
  std::atomic<std::int64_t> us{1704164645678901};
  UtcTime now() const { return UtcTime(Micros(us.load())); }
  WallClock fn() {
    // The lambda keeps only this, so the clock must outlive every collector built from it.
    return [this] { return now(); };
  }
};

class MetricsCollectorTest : public ::testing::Test {
 protected:
  HeldUploadPool held_{10};
  ManualWallClock clock_;
  // Declared after clock_, so the clock is built before the collector and destroyed after it, as
  // the captured pointer requires.
  MetricsCollector mc_{held_.pool, clock_.fn()};
};

TEST_F(MetricsCollectorTest, NewCollectorStartsAnEmptyPeriodAtConstruction) {
  const auto cur = mc_.current();
  TaskMetrics want;
  want.start_time = clock_.now();
  // The expected record is a default record plus the construction instant: every count zero, every
  // span absent, no end time.
  EXPECT_EQ(cur.metrics, want) << cur.metrics.to_string();
  EXPECT_EQ(cur.stream_delay_count, 0);
  EXPECT_EQ(cur.upload_latency_count, 0);
}

TEST_F(MetricsCollectorTest, RunningValues) {
  struct Sample {
    enum Kind { uploaded, failed, processed, skipped } kind;
    Micros value;
  };
  const struct {
    std::vector<Sample> samples;
    Micros last, max, avg;
  } cases[] = {
      // 1 ms, then 1.5 ms, then 1.5 ms + 833 us.
      {{{Sample::uploaded, 1ms}, {Sample::uploaded, 2ms}, {Sample::uploaded, 4ms}},
       4ms, 4ms, Micros(2333)},
      // The half microsecond of the step goes to the even neighbour.
      {{{Sample::uploaded, Micros(1)}, {Sample::uploaded, Micros(2)}}, Micros(2), Micros(2),
       Micros(1)},
      {{{Sample::uploaded, Micros(0)}, {Sample::failed, Micros(3)}}, Micros(3), Micros(3),
       Micros(2)},
      // Successful and failed uploads feed the same values.
      {{{Sample::uploaded, 1s}, {Sample::failed, 3s}}, 3s, 3s, 2s},
      {{{Sample::processed, 1s}, {Sample::skipped, 2s}, {Sample::processed, 4s}},
       4s, 4s, Micros(2333333)},
      // Signed delays; halves of negative steps also go to the even one.
      {{{Sample::processed, -1s}, {Sample::processed, 1s}}, 1s, 1s, 0s},
      {{{Sample::skipped, Micros(0)}, {Sample::skipped, Micros(-3)}}, Micros(-3), Micros(0),
       Micros(-2)},
      {{{Sample::skipped, Micros(-1)}, {Sample::skipped, Micros(-2)}}, Micros(-2), Micros(-1),
       Micros(-1)},
  };
  // Each case gets a fresh collector, so samples of one case never enter another's mean. Worked
  // case: 1 s and 2 s give 1.5 s; then 4 s adds (4 - 1.5) / 3 s = 833333.33 us, rounded to 833333,
  // for 2333333 us.
  for (const auto& c : cases) {
    MetricsCollector mc(held_.pool, clock_.fn());
    // Every case feeds only one family, either uploads and failures or processed and skipped
    // frames, so this flag picks which group to check and the other must stay absent.
    bool delays = false;
    for (const auto& s : c.samples) {
      switch (s.kind) {
        case Sample::uploaded: mc.record_annotations_uploaded(1, s.value); break;
        case Sample::failed: mc.record_annotations_failed(1, s.value); break;
        // The frame time plays no part in the running values.
        case Sample::processed: mc.record_frame_processed(0s, s.value); delays = true; break;
        case Sample::skipped: mc.record_frame_skipped(0s, s.value); delays = true; break;
      }
    }
    const auto cur = mc.current();
    const TaskMetrics& m = cur.metrics;
    const auto n = static_cast<std::int64_t>(c.samples.size());
    if (delays) {
      EXPECT_EQ(m.last_stream_delay, c.last);
      EXPECT_EQ(m.max_stream_delay, c.max);
      // For 0 then -3 us the step is -3 / 2 = -1.5, which goes to the even -2. For -1 then -2 us
      // it is -0.5, which goes to 0, leaving -1.
      EXPECT_EQ(m.avg_stream_delay, c.avg);
      EXPECT_EQ(cur.stream_delay_count, n);
      EXPECT_FALSE(m.avg_upload_latency);
    } else {
      EXPECT_EQ(m.last_upload_latency, c.last);
      EXPECT_EQ(m.max_upload_latency, c.max);
      EXPECT_EQ(m.avg_upload_latency, c.avg);
      EXPECT_EQ(cur.upload_latency_count, n);
      EXPECT_FALSE(m.avg_stream_delay);
    }
  }
}

TEST_F(MetricsCollectorTest, FrameTimesAreTheFirstAndTheLatestRecorded) {
  mc_.record_frame_processed(10s, 1s);
  mc_.record_frame_dropped(8s);
  mc_.record_frame_skipped(9s, 2s);
  mc_.record_frame_dropped(7s);  // a drop changes the range and nothing of the delays
  const auto cur = mc_.current();
  // The range follows call order, not size: 10 s came first and 7 s last, though 7 s is the
  // smallest.
  EXPECT_EQ(cur.metrics.start_frame_time, 10s);
  EXPECT_EQ(cur.metrics.end_frame_time, 7s);
  EXPECT_EQ(cur.metrics.last_stream_delay, 2s);
  // Only the processed and skipped frames gave delays; the drops added none.
  EXPECT_EQ(cur.stream_delay_count, 2);
  EXPECT_EQ(cur.metrics.frames_processed, 1);
  EXPECT_EQ(cur.metrics.frames_dropped, 2);
  EXPECT_EQ(cur.metrics.frames_skipped, 1);
}

TEST_F(MetricsCollectorTest, PopEndsOnePeriodWhereTheNextBegins) {
  const UtcTime t0 = clock_.now();
  mc_.record_frame_processed(1s, 100ms);
  mc_.record_annotations_uploaded(4, 20ms);
  mc_.record_annotations_failed(3, 30ms);
  mc_.record_batch_dropped(2);
  // An empty drop still counts a batch, so two batches carry two annotations.
  mc_.record_batch_dropped(0);
  mc_.update_frame_drop_chance(0.25);
  // pop() copies this pending count into the snapshot's upload_queue_size.
  held_.set_pending(3);
  clock_.us += 5000000;

  const TaskMetrics first = mc_.pop();
  EXPECT_EQ(first.start_time, t0);
  EXPECT_EQ(first.end_time, clock_.now());
  EXPECT_EQ(first.frames_processed, 1);
  EXPECT_EQ(first.annotations_uploaded, 4);
  EXPECT_EQ(first.annotations_failed, 3);
  EXPECT_EQ(first.annotations_dropped, 2);
  EXPECT_EQ(first.batches_uploaded, 1);
  EXPECT_EQ(first.batches_failed, 1);
  EXPECT_EQ(first.batches_dropped, 2);
  // With two latencies the mean is 20 ms, then 20 + (30 - 20) / 2 = 25 ms.
  EXPECT_EQ(first.avg_upload_latency, 25ms);
  EXPECT_EQ(first.avg_stream_delay, 100ms);
  EXPECT_EQ(first.start_frame_time, 1s);
  EXPECT_EQ(first.upload_queue_size, 3);  // the pool's pending count at pop
  EXPECT_EQ(first.current_frame_drop_chance, 0.25);

  // The live period starts afresh at the snapshot's end; the chance carries
  // over and the queue size is only ever set on snapshots.
  const auto cur = mc_.current();
  TaskMetrics want;
  want.start_time = first.end_time;
  want.current_frame_drop_chance = 0.25;
  EXPECT_EQ(cur.metrics, want) << cur.metrics.to_string();
  EXPECT_EQ(cur.stream_delay_count, 0);
  EXPECT_EQ(cur.upload_latency_count, 0);

  // A new first sample sets last, largest and mean to itself.
  mc_.record_annotations_uploaded(1, 7ms);
  // The clock moves 1 us, so the second period's end differs from its start.
  clock_.us += 1;
  const TaskMetrics second = mc_.pop();
  EXPECT_EQ(second.start_time, first.end_time);
  EXPECT_EQ(second.avg_upload_latency, 7ms);
  EXPECT_EQ(second.max_upload_latency, 7ms);

  // Nothing recorded in between: an empty period of (nearly) no length.
  const TaskMetrics third = mc_.pop();
  // The clock has not moved since the second pop, so the third period starts and ends at the same
  // instant. The pool still reports 3 pending, and the chance carried over through want.
  TaskMetrics empty = want;
  empty.start_time = second.end_time;
  empty.end_time = second.end_time;
  empty.upload_queue_size = 3;
  EXPECT_EQ(third, empty) << third.to_string();
}

TEST_F(MetricsCollectorTest, ConcurrentRecordingAndPopsLoseAndDoubleNothing) {
  constexpr int kPerThread = 20000;
  TaskMetrics total;
  int periods = 0;
  int broken = 0;  // snapshots in which one recording fell apart
  std::optional<UtcTime> previous_end;
  // Folds one snapshot into the totals and counts each sign of a recording split across periods,
  // or of periods that do not meet end to start.
  auto add = [&](const TaskMetrics& s) {
    ++periods;
    if (previous_end && s.start_time != previous_end) ++broken;
    previous_end = s.end_time;
    // Each recording lies whole within one period: a batch and its latency,
    // a frame and its delay never fall apart.
    if (s.avg_upload_latency.has_value() != (s.batches_uploaded + s.batches_failed > 0)) ++broken;
    if (s.avg_stream_delay.has_value() != (s.frames_processed + s.frames_skipped > 0)) ++broken;
    // Every uploaded call adds 2 annotations with 1 batch, and every drop adds 5 with 1, so any
    // other ratio means a call was seen half done.
    if (s.annotations_uploaded != 2 * s.batches_uploaded) ++broken;
    if (s.annotations_dropped != 5 * s.batches_dropped) ++broken;
    total.frames_processed += s.frames_processed;
    total.frames_dropped += s.frames_dropped;
    total.frames_skipped += s.frames_skipped;
    total.annotations_uploaded += s.annotations_uploaded;
    total.annotations_failed += s.annotations_failed;
    total.annotations_dropped += s.annotations_dropped;
    total.batches_uploaded += s.batches_uploaded;
    total.batches_failed += s.batches_failed;
    total.batches_dropped += s.batches_dropped;
  };

  std::atomic<bool> done{false};
  // Pops until the recorders finish, moving the clock 1 us after each pop so consecutive periods
  // have distinct instants.
  std::thread popper([&] {
    while (!done.load()) {
      add(mc_.pop());
      clock_.us += 1;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> recorders;
  recorders.emplace_back([&] {
    for (int i = 0; i < kPerThread; ++i) mc_.record_frame_processed(Micros(i), 1ms);
  });
  recorders.emplace_back([&] {
    for (int i = 0; i < kPerThread; ++i) mc_.record_frame_dropped(Micros(i));
  });
  recorders.emplace_back([&] {
    for (int i = 0; i < kPerThread; ++i) {
      mc_.record_annotations_uploaded(2, 1ms);
      mc_.record_annotations_failed(3, 2ms);
    }
  });
  recorders.emplace_back([&] {
    for (int i = 0; i < kPerThread; ++i) {
      mc_.record_batch_dropped(5);
      mc_.record_frame_skipped(Micros(i), 2ms);
    }
  });
  for (auto& t : recorders) t.join();
  done = true;
  popper.join();
  // The last pop collects what was recorded after the popper's final pop, so the totals cover
  // every call.
  add(mc_.pop());

  EXPECT_GT(periods, 1);
  EXPECT_EQ(broken, 0);
  // Summed over all periods, each count equals what the threads recorded: nothing was lost between
  // a snapshot and its reset, and nothing was counted twice.
  EXPECT_EQ(total.frames_processed, kPerThread);
  EXPECT_EQ(total.frames_dropped, kPerThread);
  EXPECT_EQ(total.frames_skipped, kPerThread);
  EXPECT_EQ(total.annotations_uploaded, 2 * kPerThread);
  EXPECT_EQ(total.annotations_failed, 3 * kPerThread);
  EXPECT_EQ(total.annotations_dropped, 5 * kPerThread);
  EXPECT_EQ(total.batches_uploaded, kPerThread);
  EXPECT_EQ(total.batches_failed, kPerThread);
  EXPECT_EQ(total.batches_dropped, kPerThread);
}

}  // namespace
}  // namespace quelvora_protocol::utils::auto_annotation_task
