#include "quelvora_protocol/utils/auto_annotation_task/logger.h"

#include <gtest/gtest.h>

#include <chrono>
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
  RecordingTarget target(Level::debug);
  for (const auto& c : cases) {
    Logger log(target, c.task_id);
    EXPECT_EQ(log.process("msg", c.frame_time), c.want);
    log.info(FrameTime{c.frame_time}, "msg");
    ASSERT_FALSE(target.lines.empty());
    EXPECT_EQ(target.lines.back().message, c.want);
  }
}

TEST(TaskLoggerTest, EveryOperationReachesTheTargetAtItsLevelWithThePrefix) {
  RecordingTarget target(Level::debug);
  Logger log(target, "task-42");
  log.debug("d");
  log.info("i %d", 1);
  log.warning(FrameTime{2s}, "w %s", "x");
  log.error(FrameTime{}, "e");
  try {
    throw ValueError("boom");
  } catch (const std::exception&) {
    log.exception("failed");
    log.exception(FrameTime{1s}, "failed at");
  }
  // Used through the shared logger's interface, as the client and the media
  // probe use it.
  quelvora::utils::logging::Logger& base = log;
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
  Logger log(target, "%s%d99");
  log.info("n=%d", 7);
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
  log.debug(FrameTime{1s}, "no");
  log.info("no %d", 1);
  log.warning("yes");
  ASSERT_EQ(target.lines.size(), 1u);
  EXPECT_EQ(target.lines[0].message, "[abcdef] yes");
}

TEST(TaskLoggerTest, WritesThroughTheSharedLogger) {
  CaptureSink sink;
  ScopedLevel level(Level::info);
  Logger log(quelvora::utils::logging::logger(), "0123456789");
  log.warning(FrameTime{83500ms}, "dropped %d", 5);
  log.debug("hidden");
  EXPECT_EQ(sink.messages(), std::vector<std::string>{"[012345 0:01:23.500000] dropped 5"});
}

}  // namespace
}  // namespace quelvora_protocol::utils::auto_annotation_task
