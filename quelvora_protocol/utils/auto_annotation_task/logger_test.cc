/*
 * Tests the task Logger against a recording target and the shared logger, and FrameLogger against
 * such a Logger with a hand-moved clock. The Logger tests check the prefix text, the level and
 * traceback flag each call arrives with, rendering before prefixing, and filtering by the target's
 * level. The FrameLogger tests check the summary lines, when a changed chance or an elapsed
 * interval flushes, and that every event reaches the recorder.
 */
#include "quelvora_protocol/utils/auto_annotation_task/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quelvora_protocol/utils/errors.h"

namespace quelvora_protocol::utils::auto_annotation_task {
namespace {

using namespace std::chrono_literals;
using quelvora::utils::logging::CaptureSink;
using quelvora::utils::logging::Level;
using quelvora::utils::logging::ScopedLevel;

// A target with its own threshold that keeps what reaches it.
class RecordingTarget : public quelvora::utils::logging::Logger {
 public:
  struct Line {
    Level level;
    std::string message;
    bool traceback;
  };
  explicit RecordingTarget(Level threshold) : threshold_(threshold) {}
  bool is_enabled_for(Level level) const noexcept override { return level >= threshold_; }
  std::vector<Line> lines;

 protected:
  // Keeps the message already prefixed by the task Logger, its level and its traceback flag, so a
  // test can check all three.
  void emit(Level level, std::string message, bool with_traceback) override {
    lines.push_back({level, std::move(message), with_traceback});
  }

 private:
  Level threshold_;
};

TEST(TaskLoggerTest, PrefixTable) {
  const struct {
    const char* task_id;
    std::optional<Micros> frame_time;
    const char* want;
  } cases[] = {
      {"a1b2c3d4e5", std::nullopt, "[a1b2c3] msg"},
      {"abc", std::nullopt, "[abc] msg"},
      {"", std::nullopt, "[] msg"},
      {"a1b2c3d4e5", Micros(0), "[a1b2c3 0:00:00] msg"},
      {"a1b2c3d4e5", 40ms, "[a1b2c3 0:00:00.040000] msg"},
      {"a1b2c3d4e5", 83500ms, "[a1b2c3 0:01:23.500000] msg"},
      {"a1b2c3d4e5", 36h, "[a1b2c3 1 day, 12:00:00] msg"},
      {"a1b2c3d4e5", 72h, "[a1b2c3 3 days, 0:00:00] msg"},
      {"a1b2c3d4e5", -500ms, "[a1b2c3 -1 day, 23:59:59.500000] msg"},
      // Six characters, not six bytes: each "é" is two bytes.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       std::nullopt, "[\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9] msg"},
  };
  // One target serves every case; each check reads only the latest line it received.
  RecordingTarget target(Level::debug);
  for (const auto& c : cases) {
    Logger log(target, c.task_id);
    EXPECT_EQ(log.process("msg", c.frame_time), c.want);
    log.info(FrameTime{c.frame_time}, "msg");
    ASSERT_FALSE(target.lines.empty());
    // process() and info() must agree, so the text that reaches the target is exactly what
    // process() builds.
    EXPECT_EQ(target.lines.back().message, c.want);
  }
}

TEST(TaskLoggerTest, EveryOperationReachesTheTargetAtItsLevelWithThePrefix) {
  RecordingTarget target(Level::debug);
  // The prefix keeps six characters, so "task-42" becomes "task-4".
  Logger log(target, "task-42");
  log.debug("d");
  log.info("i %d", 1);
  log.warning(FrameTime{2s}, "w %s", "x");
  log.error(FrameTime{}, "e");
  try {
    throw ValueError("boom");
  } catch (const std::exception&) {
    // Inside the catch an exception is being handled, so both exception() calls arrive at error
    // level with the traceback flag set.
    log.exception("failed");
    log.exception(FrameTime{1s}, "failed at");
  }
  // Used through the shared logger's interface, as the client and the media
  // probe use it.
  quelvora::utils::logging::Logger& base = log;
  // Goes through the base class's warning and the overridden emit(), so it gets the prefix without
  // a frame time.
  base.warning("through the base");

  ASSERT_EQ(target.lines.size(), 7u);
  const struct {
    Level level;
    const char* message;
    bool traceback;
  } want[] = {
      {Level::debug, "[task-4] d", false},
      {Level::info, "[task-4] i 1", false},
      {Level::warning, "[task-4 0:00:02] w x", false},
      {Level::error, "[task-4] e", false},
      {Level::error, "[task-4] failed", true},
      {Level::error, "[task-4 0:00:01] failed at", true},
      {Level::warning, "[task-4] through the base", false},
  };
  for (std::size_t i = 0; i < target.lines.size(); ++i) {
    EXPECT_EQ(target.lines[i].level, want[i].level) << i;
    EXPECT_EQ(target.lines[i].message, want[i].message) << i;
    EXPECT_EQ(target.lines[i].traceback, want[i].traceback) << i;
  }
}

TEST(TaskLoggerTest, FormatsBeforePrefixingSoAPercentInTheIdIsNotAConversion) {
  RecordingTarget target(Level::debug);
  // The id is exactly six characters, so all of "%s%d99" is the prefix; it is added after
  // rendering, so its conversions stay literal.
  Logger log(target, "%s%d99");
  log.info("n=%d", 7);
  // With no arguments the text is assigned as it stands, without rendering.
  log.info("100%");  // a finished text is written as it stands
  ASSERT_EQ(target.lines.size(), 2u);
  EXPECT_EQ(target.lines[0].message, "[%s%d99] n=7");
  EXPECT_EQ(target.lines[1].message, "[%s%d99] 100%");
}

TEST(TaskLoggerTest, LevelIsTheTargets) {
  RecordingTarget target(Level::warning);
  Logger log(target, "abcdef");
  EXPECT_FALSE(log.is_enabled_for(Level::info));
  EXPECT_TRUE(log.is_enabled_for(Level::warning));
  // Both calls stop at is_enabled_for before rendering, so only the warning reaches the target.
  log.debug(FrameTime{1s}, "no");
  log.info("no %d", 1);
  log.warning("yes");
  ASSERT_EQ(target.lines.size(), 1u);
  EXPECT_EQ(target.lines[0].message, "[abcdef] yes");
}

TEST(TaskLoggerTest, WritesThroughTheSharedLogger) {
  CaptureSink sink;
  // The shared logger's level is info for this scope, so the debug line never reaches the sink.
  ScopedLevel level(Level::info);
  Logger log(quelvora::utils::logging::logger(), "0123456789");
  log.warning(FrameTime{83500ms}, "dropped %d", 5);
  log.debug("hidden");
  EXPECT_EQ(sink.messages(), std::vector<std::string>{"[012345 0:01:23.500000] dropped 5"});
}

// ---------------------------------------------------------------------------
// FrameLogger

// A clock the test moves by hand.
struct ManualClock {
  // FrameLogger reads this clock at construction for its first flush time, so moving `now` later
  // measures from that point.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  FrameLogger::MonotonicClock fn() {
    return [this] { return now; };
  }
};

class FrameLoggerTest : public ::testing::Test {
 protected:
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& l : target_.lines) out.push_back(l.message);
    return out;
  }
  std::unique_ptr<FrameLogger> make(double interval = 1.0,
                                    std::shared_ptr<FrameEventRecorder> rec = nullptr) {
    return std::make_unique<FrameLogger>(log_, interval, std::move(rec), clock_.fn());
  }

  // target_ is declared before log_ because the Logger keeps a reference to it, taken while log_
  // is constructed.
  RecordingTarget target_{Level::debug};
  std::shared_ptr<Logger> log_ = std::make_shared<Logger>(target_, "a1b2c3d4");
  ManualClock clock_;
};

TEST_F(FrameLoggerTest, SummaryLinesOfAFlush) {
  auto fl = make();
  // Every event uses chance 0.125 and the clock never moves, so nothing flushes until the explicit
  // flush().
  for (int i = 0; i < 5; ++i) fl->drop(Micros(i * 40000), 0.125);
  fl->skip(1s, 30s, 0.125);
  fl->skip(2s, 30s, 0.125);
  fl->skip(3s, 31250ms, 0.125);
  for (int i = 0; i < 21; ++i) fl->process(4s, 0s, 0.125);
  fl->process(83500ms, 0s, 0.125);
  EXPECT_TRUE(lines().empty());
  fl->flush();
  // The total is 5 drops + 3 skips + 22 processed packets = 30; both lines take the frame time
  // 83.5 s of the last packet, and the skip line takes the last skip's delay of 31.25 s, printed
  // 31.250s.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[a1b2c3 0:01:23.500000] dropped 5 out of 30 packets due to frame "
                         "drop chance of 12.50%",
                         "[a1b2c3 0:01:23.500000] skipped 3 out of 30 packets due to "
                         "excessive delay of 31.250s",
                     }));
  for (const auto& l : target_.lines) EXPECT_EQ(l.level, Level::warning);
  // The previous flush zeroed every count, so neither line is written.
  fl->flush();  // a new stretch: nothing to say
  EXPECT_EQ(target_.lines.size(), 2u);
}

TEST_F(FrameLoggerTest, ChanceChangeFlushesOnTheComputedDifferenceFromThePreviousEvent) {
  const struct {
    double first, second;
    bool flushes;
  } cases[] = {
      {0.0, 0.01, false},  // exactly one point is no change
      {0.0, 0.02, true},
      {0.20, 0.21, false},  // computed difference just below 0.01
      {0.21, 0.22, true},   // computed difference just above 0.01
      {0.9, 0.0, true},
  };
  for (const auto& c : cases) {
    target_.lines.clear();
    auto fl = make();
    // Compared with the initial stored chance 0.0; in the 0.9 case this flush has no counts and
    // writes nothing, so the one line comes from the second drop.
    fl->drop(1s, c.first);  // a flush here, if any, has nothing to write
    fl->drop(2s, c.second);
    EXPECT_EQ(target_.lines.size(), c.flushes ? 1u : 0u) << c.first << " -> " << c.second;
  }

  // A drift of at most 0.01 per event never flushes by itself; the line names
  // the chance of the latest drop.
  target_.lines.clear();
  auto fl = make();
  // Each step is 0.005 from the one before, so no comparison exceeds 0.01 although the chance
  // moves 0.02 in all.
  for (double chance : {0.0, 0.005, 0.01, 0.015, 0.02}) fl->drop(1s, chance);
  EXPECT_TRUE(lines().empty());
  fl->flush();
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "[a1b2c3 0:00:01] dropped 5 out of 5 packets due to frame drop chance "
                         "of 2.00%"});
}

TEST_F(FrameLoggerTest, ADropAtANewChanceIsCountedAfterTheFlushButASkipOrPacketBefore) {
  auto fl = make();
  // 0.1 differs from the initial 0.0 and flushes, but nothing has been counted yet.
  fl->drop(1s, 0.1);
  fl->drop(2s, 0.105);
  fl->process(3s, 0s, 0.105);
  // 0.3 is 0.195 away from the previous 0.105, so the flush covers the two drops and the one
  // packet before it, at the process call's time of 3 s and with the latest drop's 10.50%.
  fl->drop(4s, 0.3);  // reports the earlier drops, at the previous event's time
  fl->flush();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[a1b2c3 0:00:03] dropped 2 out of 3 packets due to frame drop chance "
                         "of 10.50%",
                         "[a1b2c3 0:00:04] dropped 1 out of 1 packets due to frame drop chance "
                         "of 30.00%",
                     }));

  target_.lines.clear();
  fl = make();
  fl->skip(1s, 2s, 0.0);
  fl->skip(2s, 31250ms, 0.5);  // included in the flush it causes
  // 0.0 is 0.5 away from the skip's chance, so this packet is counted and then flushed alone; a
  // flush of only processed packets writes nothing.
  fl->process(3s, 0s, 0.0);    // so is this packet
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[a1b2c3 0:00:02] skipped 2 out of 2 packets due to excessive delay "
                         "of 31.250s",
                     }));
}

TEST_F(FrameLoggerTest, TimeFlushes) {
  auto fl = make(1.0);
  // Only processed packets: flushes write nothing but restart the count.
  clock_.now += 500ms;
  // 500 ms after construction, short of the 1.0 s interval, so these three are only counted.
  for (int i = 0; i < 3; ++i) fl->process(1s, 0s, 0.0);
  clock_.now += 500ms;  // exactly the interval since construction
  // At exactly the interval this packet flushes, together with the three before it, writing
  // nothing and restarting the timer and the counts; the skip right after finds no time elapsed.
  fl->process(2s, 0s, 0.0);
  fl->skip(3s, 1500ms, 0.0);
  EXPECT_TRUE(lines().empty());
  clock_.now += 999ms;
  fl->process(4s, 0s, 0.0);
  EXPECT_TRUE(lines().empty());
  clock_.now += 1ms;
  // The clock is now 1 s past the previous flush, so the count of 3 is the skip, the packet at 4 s
  // and this drop.
  fl->drop(5s, 0.0);  // the time check after counting includes this drop
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[a1b2c3 0:00:05] dropped 1 out of 3 packets due to frame drop chance "
                         "of 0.00%",
                         "[a1b2c3 0:00:05] skipped 1 out of 3 packets due to excessive delay "
                         "of 1.500s",
                     }));

  // An interval of zero flushes after every event.
  target_.lines.clear();
  fl = make(0.0);
  fl->drop(1s, 0.0);
  fl->drop(2s, 0.0);
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(FrameLoggerTest, EveryEventReachesTheRecorder) {
  struct Recorder : FrameEventRecorder {
    std::vector<std::string> calls;
    void record_frame_processed(Micros t, Micros d) override {
      calls.push_back("processed " + std::to_string(t.count()) + " " + std::to_string(d.count()));
    }
    void record_frame_dropped(Micros t) override {
      calls.push_back("dropped " + std::to_string(t.count()));
    }
    void record_frame_skipped(Micros t, Micros d) override {
      calls.push_back("skipped " + std::to_string(t.count()) + " " + std::to_string(d.count()));
    }
  };
  auto rec = std::make_shared<Recorder>();
  auto fl = make(0.0, rec);
  // A negative delay reaches the recorder unchanged.
  fl->process(Micros(1), Micros(-2), 0.0);
  fl->drop(Micros(3), 0.5);
  fl->skip(Micros(4), Micros(5), 0.5);
  EXPECT_EQ(rec->calls,
            (std::vector<std::string>{"processed 1 -2", "dropped 3", "skipped 4 5"}));
  // The drop's 0.5 differs from 0.0, so it first flushes the lone processed packet without a line,
  // then the zero interval flushes the drop itself; the skip keeps 0.5 and flushes on time.
  EXPECT_EQ(lines().size(), 2u);  // the drop and the skip, each flushed at once
}

}  // namespace
}  // namespace quelvora_protocol::utils::auto_annotation_task
