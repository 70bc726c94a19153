#include "quelvora/utils/logging.h"

#include <pthread.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quelvora/api/status.pb.h"
#include "quelvora/utils/errors.h"

namespace quelvora::utils::logging {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using detail::Arg;
using detail::to_arg;

// Redirects file descriptor 2 to a temporary file while it lives.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  std::string text() {
    restore();
    std::string out;
    char buf[4096];
    ::lseek(::fileno(file_), 0, SEEK_SET);
    ssize_t n;
    while ((n = ::read(::fileno(file_), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  std::FILE* file_;
  int saved_;
};

// An argument whose rendering is observable: to_arg reads what().
struct Probe : std::exception {
  explicit Probe(int* calls) : calls(calls) {}
  const char* what() const noexcept override {
    ++*calls;
    return "probe";
  }
  int* calls;
};

TEST(LoggingRender, TextWithoutArgumentsIsWrittenAsItStands) {
  CaptureSink cap;
  const std::string text = "100% done %s %d %% {} {0}";
  logger().info(text);
  logger().warning(std::string_view("50%"));
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{text, "50%"}));
}

TEST(LoggingRender, TemplatesFollowTheirArguments) {
  constexpr auto kMax = std::numeric_limits<unsigned long long>::max();
  struct Case {
    const char* tmpl;
    std::vector<Arg> args;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"%s and %d", {to_arg("a"), to_arg(5)}, "a and 5"},
      {"%d|%d|%d|%d", {to_arg(1.0), to_arg(2.9), to_arg(-2.9), to_arg(-0.5)}, "1|2|-2|0"},
      {"%d", {to_arg(1e20)}, "100000000000000000000"},
      {"%s|%s|%s", {to_arg(60), to_arg(1.5), to_arg(1.0)}, "60|1.5|1.0"},
      {"%s|%s|%s|%s", {to_arg(1e16), to_arg(0.0001), to_arg(1e-5), to_arg(0.1)}, "1e+16|0.0001|1e-05|0.1"},
      {"%f|%.1f|%05.1f|%e", {to_arg(1), to_arg(3.14159), to_arg(3.14159), to_arg(1500)},
       "1.000000|3.1|003.1|1.500000e+03"},
      {"[%5d|%-4s|%05s|%.2s]", {to_arg(42), to_arg("ab"), to_arg("ab"), to_arg("abc")}, "[   42|ab  |   ab|ab]"},
      {"100%% of %s", {to_arg("x")}, "100% of x"},
      {"%*d|%-*d|", {to_arg(4), to_arg(7), to_arg(3), to_arg(1)}, "   7|1  |"},
      {"%x %X %o %#x", {to_arg(255), to_arg(255), to_arg(8), to_arg(255)}, "ff FF 10 0xff"},
      {"%s %d %.1f", {to_arg(true), to_arg(true), to_arg(false)}, "True 1 0.0"},
      {"%d %u %s", {to_arg(kMax), to_arg(kMax), to_arg(-3)}, "18446744073709551615 18446744073709551615 -3"},
      {"%ld %lld %zu %r %c", {to_arg(5L), to_arg(6LL), to_arg(size_t{7}), to_arg("q"), to_arg(65)}, "5 6 7 'q' A"},
      {"%1$s-%1$s", {to_arg("a")}, "a-a"},
      {"%s", {to_arg("a"), to_arg("ignored")}, "a"},
      {"{} %s {0}", {to_arg("x")}, "{} x {0}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::render(c.tmpl, c.args), c.want) << c.tmpl;
  }
}

TEST(LoggingRender, TypedArgumentsThroughTheLogger) {
  CaptureSink cap;
  api::Status status;
  status.set_description("bad input");
  status.add_stack_trace("line one");
  enum Color { kRed, kGreen };
  logger().info("%s|%s|%s|%s|%d|%s|%s", std::optional<int>{}, std::optional<int>{3}, std::string("s"),
                std::runtime_error("boom"), kGreen, status, static_cast<const char*>(nullptr));
  ASSERT_EQ(cap.messages().size(), 1u);
  EXPECT_EQ(cap.messages()[0],
            "None|3|s|boom|1|description: \"bad input\" stack_trace: \"line one\"|None");
}

TEST(LoggingRender, BadTemplatesNeverThrowAndStillWriteARecord) {
  struct Case {
    const char* tmpl;
    std::vector<Arg> args;
  };
  const std::vector<Case> cases = {
      {"%s and %s", {to_arg("a")}},            // missing argument
      {"%d items", {to_arg("many")}},          // text for a number
      {"%x", {to_arg(1.5)}},                   // real for an integer
      {"progress 50%", {to_arg(1)}},           // trailing %
      {"%y", {to_arg(1)}},                     // unknown conversion
      {"%d", {to_arg(std::nan(""))}},          // no integer for nan
      {"%*d", {to_arg("w"), to_arg(1)}},       // text width
      {"%5$s", {to_arg("a")}},                 // position out of range
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_NO_THROW(out = detail::render(c.tmpl, c.args)) << c.tmpl;
    EXPECT_THAT(out, StartsWith(std::string(c.tmpl) + " [bad log template: ")) << c.tmpl;
    EXPECT_THAT(out, HasSubstr("; args: ")) << c.tmpl;
  }
  EXPECT_EQ(detail::render("%s %s %s %s", {to_arg("a"), to_arg(2), to_arg(0.5)}),
            "%s %s %s %s [bad log template: not enough arguments for format string; args: a, 2, 0.5]");

  CaptureSink cap;
  ASSERT_NO_THROW(logger().error("%d of %d", "x"));
  ASSERT_EQ(cap.messages(Level::error).size(), 1u);
  EXPECT_THAT(cap.messages()[0], StartsWith("%d of %d [bad log template: "));
}

TEST(LoggingLevels, FilteredCallsRenderNothing) {
  int calls = 0;
  const Probe probe(&calls);
  CaptureSink cap;
  {
    ScopedLevel level(Level::info);
    logger().debug("value %s", probe);
    EXPECT_FALSE(logger().is_enabled_for(Level::debug));
  }
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(cap.records().empty());
  {
    ScopedLevel level(Level::debug);
    logger().debug("value %s", probe);
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cap.messages(Level::debug), (std::vector<std::string>{"value probe"}));
}

TEST(LoggingLevels, LevelNames) {
  EXPECT_EQ(level_from_name("debug"), Level::debug);
  EXPECT_EQ(level_from_name("Warning"), Level::warning);
  EXPECT_EQ(level_from_name("WARN"), Level::warning);
  EXPECT_EQ(level_from_name("critical"), Level::fatal);
  EXPECT_EQ(level_from_name("FATAL"), Level::fatal);
  EXPECT_EQ(level_from_name("verbose"), std::nullopt);
  EXPECT_EQ(level_from_name(""), std::nullopt);
  EXPECT_STREQ(level_name(Level::fatal), "CRITICAL");
}

// A task-style adapter: prefixes the message and forwards to the shared logger.
class PrefixLogger : public Logger {
 protected:
  void emit(Level level, std::string message, bool with_traceback) override {
    forward(logger(), level, "[task] " + message, with_traceback);
  }
};

TEST(LoggingLevels, AdapterFollowsTheSharedLevelUntilSetItself) {
  PrefixLogger task;
  CaptureSink cap;
  ScopedLevel shared(Level::warning);
  task.info("hidden %d", 1);
  task.warning("shown %d", 2);
  {
    ScopedLevel own(Level::debug, task);
    task.debug("own level");
  }
  task.debug("hidden again");
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"[task] shown 2", "[task] own level"}));
}

TEST(LoggingContext, FieldsArePerThreadAndAppearInTheLine) {
  ScopedLevel level(Level::info);
  CaptureSink cap;
  StderrCapture err;
  set_logger_context("R-1", "O-1");
  std::thread other([] {
    pthread_setname_np(pthread_self(), "log-other");
    EXPECT_EQ(current_req_id(), "");
    set_logger_context("R-2", "O-2");
    logger().info("from other");
  });
  other.join();
  logger().info("from main");
  EXPECT_EQ(current_req_id(), "R-1");
  EXPECT_EQ(current_orig_req_id(), "O-1");
  clear_logger_context();
  logger().info("cleared");
  const std::string text = err.text();

  const auto records = cap.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "from other");
  EXPECT_EQ(records[0].req_id, "R-2");
  EXPECT_EQ(records[0].orig_req_id, "O-2");
  EXPECT_EQ(records[0].thread_name, "log-other");
  EXPECT_EQ(records[1].req_id, "R-1");
  EXPECT_EQ(records[1].orig_req_id, "O-1");
  EXPECT_EQ(records[1].thread_name, "MainThread");
  EXPECT_EQ(records[2].req_id, "");
  EXPECT_THAT(text, HasSubstr("] from other req_id=R-2 orig_req_id=O-2\n"));
  EXPECT_THAT(text, HasSubstr("] from main req_id=R-1 orig_req_id=O-1\n"));
  EXPECT_THAT(text, HasSubstr("] cleared\n"));
}

TEST(LoggingContext, ConcurrentWritersKeepTheirOwnContext) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 200;
  StderrCapture err;
  CaptureSink cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      set_logger_context("R" + std::to_string(t), "O" + std::to_string(t));
      for (int n = 0; n < kRecords; ++n) logger().info("t%d n%d", t, n);
    });
  }
  {
    CaptureSink transient;  // sinks come and go while others write
    ScopedLevel level(Level::info);
  }
  for (auto& th : threads) th.join();
  const auto records = cap.records();
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kRecords));
  for (const Record& r : records) {
    const std::string t = r.message.substr(1, r.message.find(' ') - 1);
    EXPECT_EQ(r.req_id, "R" + t) << r.message;
    EXPECT_EQ(r.orig_req_id, "O" + t) << r.message;
  }
}

TEST(LoggingTraceback, ExceptionAttachesTheCurrentError) {
  CaptureSink cap;
  StderrCapture err;
  try {
    throw quelvora::ValueError("bad value");
  } catch (...) {
    logger().exception("failed %s", "item-1");
    logger().warning(exc_info, "warned");
    logger().error(quelvora::RuntimeError("as message"), /*with_traceback=*/true);
  }
  logger().exception("no error");
  logger().error("plain");
  const std::string text = err.text();

  const auto records = cap.records();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].level, Level::error);
  EXPECT_EQ(records[0].message, "failed item-1");
  EXPECT_EQ(records[0].traceback, "ValueError: bad value\n");
  EXPECT_EQ(records[1].level, Level::warning);
  EXPECT_EQ(records[1].traceback, "ValueError: bad value\n");
  EXPECT_EQ(records[2].message, "as message");
  EXPECT_EQ(records[2].traceback, "ValueError: bad value\n");
  EXPECT_EQ(records[3].traceback, "NoneType: None\n");
  EXPECT_EQ(records[4].traceback, "");
  EXPECT_THAT(text, HasSubstr("] failed item-1\nValueError: bad value\n"));
  EXPECT_THAT(text, HasSubstr("] no error\nNoneType: None\n"));
}

TEST(LoggingFailures, AFailedWriteIsReportedOnlyWhileSwitchedOnAndNeverThrows) {
  struct Restore {
    ~Restore() {
      testing_hooks::set_test_failing_sink(false);
      set_raise_exceptions(true);
    }
  } restore;
  for (const bool raise : {true, false}) {
    StderrCapture err;
    set_raise_exceptions(raise);
    testing_hooks::set_test_failing_sink(true);
    EXPECT_NO_THROW(logger().error("lost record %d", 1));
    EXPECT_NO_THROW(logger().flush());
    testing_hooks::set_test_failing_sink(false);
    const std::string text = err.text();
    EXPECT_THAT(text, Not(HasSubstr("] lost record 1")));
    if (raise) {
      EXPECT_THAT(text, StartsWith("--- Logging error ---\n"));
      EXPECT_THAT(text, HasSubstr("Message: lost record 1\n"));
    } else {
      EXPECT_EQ(text, "");
    }
  }
  StderrCapture err;
  logger().error("written again");
  EXPECT_THAT(err.text(), HasSubstr("] written again\n"));
}

TEST(LoggingFailures, AClosedStandardErrorIsSurvived) {
  StderrCapture err;  // restores descriptor 2 afterwards
  ::close(STDERR_FILENO);
  EXPECT_NO_THROW(logger().error("into the void"));
  EXPECT_NO_THROW(logger().flush());
}

}  // namespace
}  // namespace quelvora::utils::logging
