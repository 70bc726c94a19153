// A helper program of the tests in a child process (signals and exit
// statuses are tested this way, never with fork: gRPC's threads and fork do
// not mix). The program is looked up in the directory CTest names in
// QP_TEST_HELPER_DIR (the build's testing/ folder). It starts with an empty
// signal mask, default SIGTERM/SIGINT/SIGPIPE dispositions and stdin from
// /dev/null; its standard output and error are merged and collected on a
// reader thread. A process still running when the object is destroyed is
// killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quelvora::testing {

class HelperProcess {
 public:
  HelperProcess(const std::string& helper, std::vector<std::string> args,
                std::map<std::string, std::string> env_overrides = {}) {
    const char* dir = std::getenv("QP_TEST_HELPER_DIR");
    const std::string exe =
        (dir ? std::filesystem::path(dir)
             : std::filesystem::read_symlink("/proc/self/exe").parent_path() / "testing") /
        helper;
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
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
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
      if (!env_overrides.count(entry.substr(0, entry.find('=')))) env_s.push_back(entry);
    }
    for (const auto& [k, v] : env_overrides) env_s.push_back(k + "=" + v);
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
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    reader_ = std::thread([this, fd = fds[0]] { read_output(fd); });
  }

  ~HelperProcess() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      wait_exit();
    }
    stop_reading_ = true;
    reader_.join();
    if (pidfd_ >= 0) close(pidfd_);
  }

  // Waits until a line of the output contains `text`.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos; });
  }

  void send(int signo) { kill(pid_, signo); }

  // The wait status, or -1 when the process did not end in time.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    pollfd p{pidfd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(timeout).count())) != 1) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    // The output is complete once the pipe is closed (children of the helper
    // may keep it open: do not wait long for them).
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return eof_; });
    return status;
  }

  std::string output() const {
    std::lock_guard<std::mutex> lock(mu_);
    return output_;
  }

  // The numbers that follow `prefix` at the start of output lines.
  std::vector<int> numbers_after(const std::string& prefix) const {
    std::vector<int> numbers;
    std::istringstream in(output());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0) numbers.push_back(std::stoi(line.substr(prefix.size())));
    }
    return numbers;
  }

 private:
  void read_output(int fd) {
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int r = poll(&p, 1, 100);
      if (r == 0) {
        if (stop_reading_) break;
        continue;
      }
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mu_);
      output_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool exited_ = false;
  std::atomic<bool> stop_reading_{false};
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool eof_ = false;
};

}  // namespace quelvora::testing
