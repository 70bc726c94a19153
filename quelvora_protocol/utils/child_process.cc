#include "quelvora_protocol/utils/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/event.h"

extern char** environ;

namespace quelvora_protocol::utils {
namespace {

using Clock = std::chrono::steady_clock;

// Without a pidfd, a child's end is looked for this often.
constexpr int kStatusPollMs = 10;

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes the descriptors it holds unless released: keeps a failed start from
// leaking pipe ends.
struct FdGuard {
  int fds[4] = {-1, -1, -1, -1};
  ~FdGuard() {
    for (int& fd : fds) close_fd(fd);
  }
};

int decode_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

std::optional<Clock::time_point> deadline_after(
    std::optional<std::chrono::duration<double>> timeout) {
  if (!timeout) return std::nullopt;
  return steady_deadline_after(*timeout);  // saturates: nullopt is "no limit"
}

// Milliseconds poll() may wait before `deadline` (-1: no limit), never
// more than `cap` when cap >= 0.
int poll_timeout_ms(std::optional<Clock::time_point> deadline, int cap) {
  long long ms = -1;
  if (deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    ms = std::max<long long>(0, left.count());
    ms = std::min<long long>(ms, 1000LL * 60 * 60);
  }
  if (cap >= 0 && (ms < 0 || ms > cap)) ms = cap;
  return static_cast<int>(ms);
}

bool passed(std::optional<Clock::time_point> deadline) {
  return deadline && Clock::now() >= *deadline;
}

// Reads one chunk from a ready pipe into `sink`; closes the pipe at its end
// (or on a read error, which ends the stream just the same).
void read_chunk(int& fd, std::string& sink) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<std::size_t>(n));
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    close_fd(fd);
    return;
  }
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Options options) {
  if (argv.empty()) throw ValueError("a child process needs a program name");
  FdGuard guard;  // [0],[1]: stdout pipe; [2],[3]: stderr pipe
  if (options.stdout_stream == Stream::kPipe && ::pipe2(guard.fds, O_CLOEXEC) != 0) {
    throw OSError(std::string("cannot create a pipe: ") + std::strerror(errno));
  }
  if (options.stderr_stream == Stream::kPipe && ::pipe2(guard.fds + 2, O_CLOEXEC) != 0) {
    throw OSError(std::string("cannot create a pipe: ") + std::strerror(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the child's copies only.
  if (guard.fds[1] >= 0) posix_spawn_file_actions_adddup2(&actions, guard.fds[1], 1);
  if (guard.fds[3] >= 0) posix_spawn_file_actions_adddup2(&actions, guard.fds[3], 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int signo : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, signo);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const int err = ::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(guard.fds[1]);
  close_fd(guard.fds[3]);
  if (err != 0) {
    pid_ = -1;
    const std::string text = std::string(std::strerror(err)) + ": '" + argv[0] + "'";
    if (err == ENOENT) throw FileNotFoundError(text);
    throw OSError(text);
  }
  stdout_fd_ = guard.fds[0];
  stderr_fd_ = guard.fds[2];
  guard.fds[0] = guard.fds[2] = -1;
  // Close-on-exec is always set on a pidfd.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!collect_locked(false)) {
      signal_locked(SIGKILL, true);
      collect_locked(true);
    }
  }
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  close_fd(pidfd_);
}

int ChildProcess::take_stdout_fd() noexcept {
  const int fd = stdout_fd_;
  stdout_fd_ = -1;
  return fd;
}

bool ChildProcess::collect_locked(bool block) {
  if (status_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = decode_wait_status(status);
  } else if (r < 0 && errno == ECHILD) {
    status_ = -1;  // reaped by someone else: the status is lost
  }
  // The pidfd stays open until destruction: another thread may be polling it.
  return status_.has_value();
}

void ChildProcess::signal_locked(int signo, bool whole_group) {
  // Not collected yet, so the process id (and the group id, which equals it)
  // cannot have been reused.
  if (pidfd_ >= 0) {
    ::syscall(SYS_pidfd_send_signal, pidfd_, signo, nullptr, 0);
  } else {
    ::kill(pid_, signo);
  }
  if (whole_group) ::kill(-pid_, signo);
}

std::optional<int> ChildProcess::poll() {
  std::lock_guard<std::mutex> lock(mu_);
  collect_locked(false);
  return status_;
}

// Waits until the child may have ended or the deadline passed; true in the
// first case. Spurious true results are harmless: callers collect and retry.
bool ChildProcess::exited_or_wait(std::optional<Clock::time_point> deadline) {
  if (pidfd_ < 0) {
    const int ms = poll_timeout_ms(deadline, kStatusPollMs);
    if (ms > 0) ::poll(nullptr, 0, ms);
    return true;
  }
  pollfd p{pidfd_, POLLIN, 0};
  const int r = ::poll(&p, 1, poll_timeout_ms(deadline, -1));
  return r != 0;  // ready, or EINTR: look again
}

int ChildProcess::wait() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (collect_locked(false)) return *status_;
    }
    exited_or_wait(std::nullopt);
  }
}

std::optional<int> ChildProcess::wait_for(std::chrono::duration<double> timeout) {
  const auto deadline = steady_deadline_after(timeout);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (collect_locked(false)) return status_;
    }
    if (passed(deadline)) return std::nullopt;
    exited_or_wait(deadline);
  }
}

void ChildProcess::terminate() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!collect_locked(false)) signal_locked(SIGTERM, false);
}

void ChildProcess::kill() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!collect_locked(false)) signal_locked(SIGKILL, true);
}

std::optional<int> ChildProcess::communicate(std::string& out, std::string& err,
                                             std::optional<std::chrono::duration<double>> timeout) {
  const auto deadline = deadline_after(timeout);
  for (;;) {
    bool exited;
    {
      std::lock_guard<std::mutex> lock(mu_);
      exited = collect_locked(false);
    }
    if (exited && stdout_fd_ < 0 && stderr_fd_ < 0) return poll();
    if (passed(deadline)) return std::nullopt;

    pollfd fds[3];
    nfds_t n = 0;
    const int out_slot = stdout_fd_ >= 0 ? static_cast<int>(n) : -1;
    if (stdout_fd_ >= 0) fds[n++] = pollfd{stdout_fd_, POLLIN, 0};
    const int err_slot = stderr_fd_ >= 0 ? static_cast<int>(n) : -1;
    if (stderr_fd_ >= 0) fds[n++] = pollfd{stderr_fd_, POLLIN, 0};
    int cap = -1;
    if (!exited) {
      if (pidfd_ >= 0) {
        fds[n++] = pollfd{pidfd_, POLLIN, 0};
      } else {
        cap = kStatusPollMs;
      }
    }
    const int r = ::poll(fds, n, poll_timeout_ms(deadline, cap));
    if (r <= 0) continue;  // time-out (tested above) or EINTR
    if (out_slot >= 0 && fds[out_slot].revents != 0) read_chunk(stdout_fd_, out);
    if (err_slot >= 0 && fds[err_slot].revents != 0) read_chunk(stderr_fd_, err);
  }
}

}  // namespace quelvora_protocol::utils
