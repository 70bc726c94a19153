#include "quelvora_protocol/utils/child_process.h"

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quelvora_protocol/utils/errors.h"
#include "testing/process_census.h"

namespace quelvora_protocol::utils {
namespace {

using namespace std::chrono_literals;
using quelvora::testing::child_pids;
using quelvora::testing::count_open_fds;
using quelvora::testing::zombie_children;
using Stream = ChildProcess::Stream;

constexpr ChildProcess::Options kBothPiped{.stdout_stream = Stream::kPipe,
                                           .stderr_stream = Stream::kPipe};

// Every test leaves no child and no descriptor behind.
class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { fds_before_ = count_open_fds(); }
  void TearDown() override {
    EXPECT_EQ(count_open_fds(), fds_before_);
    EXPECT_TRUE(child_pids().empty());
  }

 private:
  int fds_before_ = 0;
};

TEST_F(ChildProcessTest, RunsByNameWithArgumentsUnchangedAndReadsBothPipes) {
  // Error output fills its pipe before anything reaches standard output: a
  // reader that took the pipes one after the other would stall the child.
  ChildProcess child({"sh", "-c", "head -c 300000 /dev/zero >&2; printf '%s|' \"$@\"; exit 3",
                      "sh", "a b", "'q'", "", "$HOME;*"},
                     kBothPiped);
  std::string out, err;
  EXPECT_EQ(child.communicate(out, err, std::nullopt), 3);
  EXPECT_EQ(out, "a b|'q'||$HOME;*|");
  EXPECT_EQ(err.size(), 300000u);
  EXPECT_EQ(child.poll(), 3);
  EXPECT_EQ(child.stdout_fd(), -1);  // both pipes read to their end and closed
  EXPECT_EQ(child.stderr_fd(), -1);
}

TEST_F(ChildProcessTest, StandardInputIsNullAndStreamsMayBeInherited) {
  quelvora::testing::ScopedStdin runner_input("RUNNER INPUT\n");
  ChildProcess child({"sh", "-c", "cat; echo end"});  // stdout piped, stderr inherited
  EXPECT_EQ(child.stderr_fd(), -1);
  std::string out, err;
  EXPECT_EQ(child.communicate(out, err, 30s), 0);
  EXPECT_EQ(out, "end\n");
}

TEST_F(ChildProcessTest, AMissingProgramFailsWithoutLeaks) {
  try {
    ChildProcess child({"no-such-program-for-this-test"});
    ADD_FAILURE() << "started";
  } catch (const FileNotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-program-for-this-test"), std::string::npos);
  }
  EXPECT_THROW(ChildProcess({}), ValueError);
}

TEST_F(ChildProcessTest, TimeOutKeepsWhatWasReadAndKillReachesGrandchildren) {
  // The shell's own child (sleep) inherits the pipes: only a kill of the
  // whole group lets them reach their end.
  ChildProcess child({"sh", "-c", "echo partial; echo diag >&2; sleep 1000; echo never"},
                     kBothPiped);
  std::string out, err;
  EXPECT_EQ(child.communicate(out, err, 200ms), std::nullopt);
  EXPECT_EQ(child.poll(), std::nullopt);
  child.kill();
  EXPECT_EQ(child.communicate(out, err, std::nullopt), -9);
  EXPECT_EQ(out, "partial\n");
  EXPECT_EQ(err, "diag\n");
}

TEST_F(ChildProcessTest, TerminateWaitAndNoSignalAfterCollection) {
  ChildProcess child({"sleep", "1000"}, {.stdout_stream = Stream::kInherit});
  EXPECT_EQ(child.wait_for(10ms), std::nullopt);
  std::atomic<int> waited{0};
  std::thread waiter([&] { waited = child.wait(); });  // blocked while another thread signals
  child.terminate();
  waiter.join();
  EXPECT_EQ(waited, -SIGTERM);
  // Collected: nothing more is sent and the status stays.
  child.kill();
  child.terminate();
  EXPECT_EQ(child.wait_for(0s), -SIGTERM);
  EXPECT_EQ(child.wait(), -SIGTERM);
}

TEST_F(ChildProcessTest, DestructionKillsAndReapsARunningChild) {
  pid_t pid;
  {
    ChildProcess child({"sh", "-c", "sleep 1000; echo never"}, kBothPiped);
    pid = child.pid();
    EXPECT_EQ(child_pids(), std::vector<pid_t>{pid});
  }
  EXPECT_TRUE(zombie_children().empty());
}

void on_signal(int) {}

TEST_F(ChildProcessTest, InterruptedWaitsCarryOn) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;  // no SA_RESTART: blocking calls fail with EINTR
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  const pthread_t self = pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done) {
      pthread_kill(self, SIGUSR1);
      std::this_thread::sleep_for(2ms);
    }
  });
  ChildProcess child({"sh", "-c", "sleep 0.2; echo done; sleep 0.1"}, kBothPiped);
  std::string out, err;
  const auto status = child.communicate(out, err, std::nullopt);
  ChildProcess second({"sleep", "0.2"}, {.stdout_stream = Stream::kInherit});
  const int second_status = second.wait();
  done = true;
  interrupter.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "done\n");
  EXPECT_EQ(second_status, 0);
}

}  // namespace
}  // namespace quelvora_protocol::utils
