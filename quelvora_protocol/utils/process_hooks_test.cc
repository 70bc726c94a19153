/*
 * Drives the process hooks through real signals and child processes on the test's own process:
 * SIGTERM targets are raised with raise(), exit hooks are run by calling run_exit_hooks()
 * directly, the SIGINT scope is checked against each kind of interruptible wait, and the child
 * clean-up is checked against spawned `sleep` processes. All tests share one process, so a test
 * that changes a signal disposition, the process-exiting state or the clean-up grace puts it back
 * before it ends; later tests expect SIG_DFL. Waits that must end are bounded by kLong, so a stuck
 * wait fails the test instead of hanging it.
 */
#include "quelvora_protocol/utils/process_hooks.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quelvora/utils/logging.h"

// Passed to posix_spawnp so each sleeper inherits the test's environment.
extern char** environ;

namespace quelvora_protocol::utils {
namespace {

using namespace std::chrono_literals;
using quelvora::utils::logging::CaptureSink;

constexpr auto kLong = 30s;  // generous bound for waits that must end

// Reads the disposition without changing it (no new action is given), so a test can compare it
// with SIG_DFL or SIG_IGN after a clear or after a scope ends.
sighandler_t current_disposition(int signo) {
  struct sigaction sa;
  sigaction(signo, nullptr, &sa);
  return sa.sa_handler;
}

TEST(SigtermTargetTest, StopRunsOffTheSignalledThreadEvenWhileItHoldsTheLockStopNeeds) {
  // A disposition other than the default gives the first target something to save, so the check
  // after the last clear can tell a restore from a plain reset to SIG_DFL.
  signal(SIGTERM, SIG_IGN);  // the host's disposition, restored on clear
  std::mutex tasks_lock;
  Event first_called, second_called;
  std::atomic<int> second_signum{0};
  std::string second_thread;

  // Two targets set back to back: the second replaces the first, so only the second may run.
  const HookId first = set_sigterm_target([&](int) { first_called.set(); });
  const HookId second = set_sigterm_target([&](int signum) {
    std::lock_guard<std::mutex> lock(tasks_lock);  // waits for the main thread
    second_signum = signum;
    second_thread = current_thread_name();
    second_called.set();
  });
  EXPECT_TRUE(has_sigterm_target());
  {
    // Run in signal context, this stop would deadlock on the main thread.
    std::lock_guard<std::mutex> lock(tasks_lock);
    // raise() delivers SIGTERM to this thread before it returns; the stop then blocks on
    // tasks_lock on its own thread until this block closes, which is why the wait for
    // second_called comes after the lock is released.
    ASSERT_EQ(raise(SIGTERM), 0);
  }
  ASSERT_TRUE(second_called.wait_for(kLong));
  EXPECT_EQ(second_signum, SIGTERM);
  EXPECT_EQ(second_thread, "sigterm-stop");
  EXPECT_FALSE(first_called.is_set()) << "only the last target is called";

  clear_sigterm_target(first);  // no longer the target: changes nothing
  EXPECT_TRUE(has_sigterm_target());
  clear_sigterm_target(second);
  EXPECT_FALSE(has_sigterm_target());
  EXPECT_EQ(current_disposition(SIGTERM), SIG_IGN);
  // Puts SIGTERM back to the default, which the next test expects after its own clear.
  signal(SIGTERM, SIG_DFL);
}

// Clearing a target (a runner being destroyed) while its stop runs waits for
// that stop to return.
TEST(SigtermTargetTest, ClearWaitsForARunningStop) {
  Event entered, release;
  std::atomic<bool> returned{false};
  // The stop blocks on release, so it is still running when clear_sigterm_target is called.
  const HookId id = set_sigterm_target([&](int) {
    entered.set();
    release.wait();
    returned = true;
  });
  ASSERT_EQ(raise(SIGTERM), 0);
  ASSERT_TRUE(entered.wait_for(kLong));

  Event cleared;
  std::atomic<bool> returned_when_cleared{false};
  // The clear runs on another thread because this thread must stay free to set release;
  // returned_when_cleared records whether the stop had already returned at the moment clear
  // returned.
  std::thread destroyer([&] {
    clear_sigterm_target(id);
    returned_when_cleared = returned.load();
    cleared.set();
  });
  EXPECT_FALSE(cleared.wait_for(200ms)) << "clear returned while the stop still ran";
  release.set();
  destroyer.join();
  EXPECT_TRUE(returned_when_cleared);
  // No disposition was set in this test, so clearing the only target puts back the default.
  EXPECT_EQ(current_disposition(SIGTERM), SIG_DFL);
}

TEST(ExitHooksTest, RunLastRegisteredFirstAndSkipRemovedOnes) {
  std::vector<std::string> calls;
  const HookId a = register_exit_hook([&] { calls.push_back("a"); });
  const HookId b = register_exit_hook([&] {
    calls.push_back("b");
    throw RuntimeError("hook failed");  // logged; the next hook still runs
  });
  const HookId gone = register_exit_hook([&] { calls.push_back("gone"); });
  // Registered last, so it runs first, and it proves the process is already marked as exiting when
  // the hooks start.
  const HookId c = register_exit_hook([&] {
    calls.push_back(process_exiting() ? "c:exiting" : "c");
  });
  // Removed before the run, so three hooks are left and "gone" never shows up in calls.
  unregister_exit_hook(gone);
  EXPECT_EQ(exit_hook_count(), 3u);

  CaptureSink sink;
  run_exit_hooks();
  // run_exit_hooks() left the process marked as exiting, which would make pools refuse work in
  // later tests.
  set_process_exiting(false);
  EXPECT_THAT(calls, ::testing::ElementsAre("c:exiting", "b", "a"));
  EXPECT_TRUE(sink.contains("Error in a process-exit hook"));

  for (HookId id : {a, b, c}) unregister_exit_hook(id);
  EXPECT_EQ(exit_hook_count(), 0u);
}

TEST(ExitHooksTest, UnregisterWaitsForARunningHook) {
  Event entered, release;
  std::atomic<bool> returned{false};
  const HookId id = register_exit_hook([&] {
    entered.set();
    release.wait();
    returned = true;
  });
  // run_exit_hooks() blocks inside the hook until release is set, so it gets a thread of its own.
  std::thread exiting([] { run_exit_hooks(); });
  ASSERT_TRUE(entered.wait_for(kLong));

  Event unregistered;
  std::atomic<bool> returned_when_unregistered{false};
  std::thread destroyer([&] {
    unregister_exit_hook(id);
    returned_when_unregistered = returned.load();
    unregistered.set();
  });
  EXPECT_FALSE(unregistered.wait_for(200ms)) << "unregister returned while the hook still ran";
  release.set();
  destroyer.join();
  exiting.join();
  set_process_exiting(false);
  EXPECT_TRUE(returned_when_unregistered);
}

TEST(InterruptTest, SigintBecomesKeyboardInterruptAtTheMainThreadsWaits) {
  {
    // The assert holds only because the test body runs on the main thread with SIGINT at its
    // default.
    InterruptScope scope;
    ASSERT_TRUE(scope.active());
    EXPECT_NE(current_disposition(SIGINT), SIG_DFL);
    InterruptScope nested;
    EXPECT_FALSE(nested.active());

    // A sleep ends with the interrupt, which is consumed.
    ASSERT_EQ(raise(SIGINT), 0);
    // The request is set asynchronously by the dispatcher after raise(); the sleep sees it whether
    // it is already pending or arrives during the sleep, so no wait is needed first.
    EXPECT_THROW(sleep_interruptible(kLong), KeyboardInterrupt);
    EXPECT_FALSE(interrupt_requested());
    EXPECT_NO_THROW(check_interrupt());

    // A wait for a future that never finishes.
    Promise<void> never;
    ASSERT_EQ(raise(SIGINT), 0);
    // The promise is never fulfilled, so only the interrupt can end this wait.
    EXPECT_THROW(wait_future_interruptible(never.get_future()), KeyboardInterrupt);

    // A pending interrupt is seen by check_interrupt() and by a sleep with a
    // wake event.
    ASSERT_EQ(raise(SIGINT), 0);
    while (!interrupt_requested()) std::this_thread::yield();
    // The yield loop above is needed because check_interrupt() only looks at the current state and
    // does not wait for the dispatcher.
    EXPECT_THROW(check_interrupt(), KeyboardInterrupt);
    Event stop;
    ASSERT_EQ(raise(SIGINT), 0);
    // stop is never set here, so the interrupt is what ends the sleep.
    EXPECT_THROW(sleep_interruptible(kLong, &stop), KeyboardInterrupt);

    // A finished future and a set wake event end their waits normally.
    ThreadPoolExecutor pool(1);
    Future<void> done = pool.submit([] {});
    EXPECT_NO_THROW(wait_future_interruptible(done));
    std::thread setter([&] { stop.set(); });
    // The event is set from another thread, so the sleep returns true well before kLong.
    EXPECT_TRUE(sleep_interruptible(kLong, &stop));
    setter.join();
    // No event and no interrupt: the 1 ms runs out and the result is false.
    EXPECT_FALSE(sleep_interruptible(1ms));
  }
  // The scope's destructor brought back the default it found at construction.
  EXPECT_EQ(current_disposition(SIGINT), SIG_DFL);
}

TEST(InterruptTest, ScopeStaysInactiveOffTheMainThreadOrUnderAHostsDisposition) {
  // Off the main thread the scope stays inactive and the sleep is a plain wait; the event is set
  // before the sleep starts (the setter is joined), so it returns true at once.
  std::thread([] {
    InterruptScope scope;
    EXPECT_FALSE(scope.active());
    Event ev;
    std::thread([&] { ev.set(); }).join();
    EXPECT_TRUE(sleep_interruptible(kLong, &ev));  // a plain wait elsewhere
  }).join();
  EXPECT_EQ(current_disposition(SIGINT), SIG_DFL);

  // A host disposition makes the scope inactive, and it must leave that disposition in place.
  signal(SIGINT, SIG_IGN);
  {
    InterruptScope scope;
    EXPECT_FALSE(scope.active());
  }
  EXPECT_EQ(current_disposition(SIGINT), SIG_IGN);
  signal(SIGINT, SIG_DFL);
}

// Starts `sleep 30`, optionally with SIGTERM blocked (a child that ignores the
// polite request).
pid_t spawn_sleeper(bool block_sigterm) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output goes to /dev/null.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t mask;
  sigemptyset(&mask);
  if (block_sigterm) sigaddset(&mask, SIGTERM);
  // The child gets an explicit signal mask instead of inheriting one: empty for the polite
  // sleeper, and with SIGTERM blocked for the stubborn one, so SIGTERM stays pending in it and
  // only SIGKILL ends it.
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  char arg0[] = "sleep";
  char arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, "sleep", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // -1 on a failed spawn, which the test's ASSERT_GT catches.
  return err == 0 ? pid : -1;
}

TEST(ProcessCleanupTest, EndsChildrenPolitelyThenForcefullyAndReapsThem) {
  EXPECT_EQ(end_child_processes(), 0);  // nothing to do, nothing logged

  const pid_t polite = spawn_sleeper(false);
  const pid_t stubborn = spawn_sleeper(true);
  ASSERT_GT(polite, 0);
  ASSERT_GT(stubborn, 0);
  // With a 200 ms grace the stubborn sleeper gets SIGKILL soon instead of after the 5 s default,
  // which is put back right after.
  set_process_cleanup_grace(200ms);
  CaptureSink sink;
  EXPECT_EQ(end_child_processes(), 2);
  set_process_cleanup_grace(5s);

  EXPECT_THAT(sink.messages(),
              ::testing::ElementsAre("Process cleanup: sending SIGTERM to 2 child process(es)",
                                     "Process cleanup: sending SIGKILL to 1 child process(es) still "
                                     "running",
                                     "Process cleanup: reaped 2 child process(es)"));
  // Both were reaped by the clean-up: no child is left to wait for.
  int status = 0;
  // waitpid(-1, ..., WNOHANG) fails with ECHILD only when this process has no child at all, so
  // both sleepers were reaped by the clean-up and none is left as a zombie.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace quelvora_protocol::utils
