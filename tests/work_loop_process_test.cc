// qp-test-labels: grpc
// How the work loops end their process, seen from outside: the helper
// program testing/workloop_helper_main.cc runs a runner in a child process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The helper in a child process, its standard output and error merged.
class Helper {
 public:
  Helper(std::vector<std::string> args, std::map<std::string, std::string> env) {
    const char* dir = std::getenv("QP_TEST_HELPER_DIR");
    const std::string exe =
        (dir ? std::filesystem::path(dir)
             : std::filesystem::read_symlink("/proc/self/exe").parent_path() / "testing") /
        "workloop_helper";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGTERM, SIGINT, SIGPIPE}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_s{exe};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!env.count(entry.substr(0, entry.find('=')))) env_s.push_back(entry);
    }
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int err = posix_spawn(&pid_, exe.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    if (err != 0) {
      close(fds[0]);
      throw std::runtime_error("cannot start " + exe + ": " + std::strerror(err));
    }
    out_fd_ = fds[0];
  }

  ~Helper() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
  }

  // Reads output until it contains `text`, the output ends or `timeout`
  // passes.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(left)) return false;
    }
    return true;
  }

  void send(int signo) { kill(pid_, signo); }

  // Reads the output to its end and returns the wait status (-1 when the
  // process did not end within `timeout`).
  int wait_exit(std::chrono::milliseconds timeout = 30s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return -1;
      if (!read_some(left)) break;
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

  const std::string& output() const { return output_; }

 private:
  // False at the end of the output (or on time-out).
  bool read_some(std::chrono::milliseconds timeout) {
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_fd_ = -1;
  std::string output_;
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

}  // namespace
