// qp-test-labels: grpc
// How the work loops end their process, seen from outside: the helper
// program testing/workloop_helper_main.cc runs a runner in a child process.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_platform.h"
#include "testing/helper_process.h"

namespace {

using namespace std::chrono_literals;
using quelvora::testing::FakePlatform;
using ::testing::HasSubstr;
using ::testing::Not;

// The helper program testing/workloop_helper_main.cc in a child process.
class Helper : public quelvora::testing::HelperProcess {
 public:
  Helper(std::vector<std::string> args, std::map<std::string, std::string> env)
      : HelperProcess("workloop_helper", std::move(args), std::move(env)) {}
};

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Recoverable connection errors beyond the budget, with the last successful
// refresh older than MAX_CONN_ERROR_INTERVAL_SEC, end the process at once
// with status 1: nothing else runs, not even the exit hooks.
TEST(WorkLoopProcessTest, ConnectionErrorBudgetExhaustedEndsTheProcessWithStatus1) {
  Helper helper({"--mode=budget", "--polls=2"}, {{"MAX_CONN_ERROR_INTERVAL_SEC", "0"}});
  const int status = helper.wait_exit();
  const std::string& out = helper.output();
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out.substr(0, 4000);
  EXPECT_EQ(WEXITSTATUS(status), 1) << out.substr(0, 4000);
  EXPECT_THAT(out, HasSubstr("Exceeded max consecutive errors in the last 0 seconds. Exiting."));
  // 121 errors counted, one per turn that found no stub (the other loop may
  // have begun one more).
  const int turns = count_of(out, "No gRPC stub is available. Reconnecting...");
  EXPECT_GE(turns, 121);
  EXPECT_LE(turns, 122);
  EXPECT_THAT(out, Not(HasSubstr("EXIT HOOK RAN")));
  EXPECT_THAT(out, Not(HasSubstr("START RETURNED")));
}

// SIGINT reaches the main thread, inside start(). With pooled loops the
// launcher force-stops the runner and ends the process with status 130, no
// exit hook run; the single inline loop handles it itself, and start()
// returns normally.
TEST(WorkLoopProcessTest, SigintEndsPooledLoopsWith130AndTheInlineLoopReturnsFromStart) {
  struct Case {
    int polls;
    int exit_status;
    std::vector<std::string> present, absent;
  } cases[] = {
      {3, 130,
       {"KeyboardInterrupt caught by main thread. Shutting down...", "Force stopping runner..."},
       {"EXIT HOOK RAN", "START RETURNED"}},
      {1, 0,
       {"Worker thread interrupted, exiting.", "START RETURNED", "EXIT HOOK RAN"},
       {"KeyboardInterrupt caught by main thread."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("polls=" + std::to_string(c.polls));
    Helper helper({"--mode=serve", "--polls=" + std::to_string(c.polls)}, {});
    ASSERT_TRUE(helper.wait_for("READY")) << helper.output();
    helper.send(SIGINT);
    const int status = helper.wait_exit();
    const std::string& out = helper.output();
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_status) << out;
    for (const auto& text : c.present) EXPECT_THAT(out, HasSubstr(text));
    for (const auto& text : c.absent) EXPECT_THAT(out, Not(HasSubstr(text)));
  }
}

// SIGTERM while a long generate item runs on a platform that reads slowly:
// the turn finishes the item, and the process, which exits as soon as start()
// returns, has delivered every output the model produced.
TEST(WorkLoopProcessTest, SigtermDuringALongGenerateDeliversEveryOutput) {
  FakePlatform::Options o;
  o.idle_poll_timeout = 100ms;
  o.read_pace = 1ms;
  FakePlatform fake(o);
  fake.start();
  quelvora::api::RunnerItem item;
  item.set_id("long-gen");
  item.mutable_processing_info()->set_runner_method_type(quelvora::api::UNARY_STREAMING);
  item.mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_text()->set_raw("x");
  fake.enqueue(item);
  Helper helper({"--mode=generate", "--platform=" + fake.address(), "--outputs=400"},
                {{"QUELVORA_CONTROL_CHANNEL_ENABLE", "false"}});
  ASSERT_TRUE(fake.wait_for_outputs("long-gen", 5, 30s)) << helper.output();
  helper.send(SIGTERM);
  const int status = helper.wait_exit(60s);
  const std::string out = helper.output();
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_THAT(out, HasSubstr("PRODUCED 400"));
  EXPECT_THAT(out, HasSubstr("START RETURNED"));
  EXPECT_TRUE(fake.wait_for_outputs("long-gen", 400, 10s));
  EXPECT_EQ(fake.output_count("long-gen"), 400u);
}

// SIGINT while the inline loop reads a cancelled item's call to its end (a
// platform that never ends it): the drain notices the interrupt like every
// other wait of the loop, and start() returns.
TEST(WorkLoopProcessTest, SigintEndsADrainOfTheInlineLoop) {
  Helper helper({"--mode=drain"}, {});
  ASSERT_TRUE(helper.wait_for("READY")) << helper.output();
  helper.send(SIGINT);
  const int status = helper.wait_exit();
  const std::string out = helper.output();
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_THAT(out, HasSubstr("Worker thread interrupted, exiting."));
  EXPECT_THAT(out, HasSubstr("START RETURNED"));
}

}  // namespace
