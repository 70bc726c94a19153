// ChildProcess: one child process started by program name through the search
// path, with an argument vector and no shell, and what its owner needs to
// read its output, end it and collect its exit status.
//
// Start-up. argv[0] is looked up in PATH (posix_spawnp) and argv is passed
// unchanged: no word is ever interpreted by a shell. Standard input is
// /dev/null (never the runner's own input). Standard output and standard
// error are each either a pipe that this object reads (or hands over) or
// the runner's own descriptor. The pipes are created close-on-exec, so a
// child spawned at the same time by another thread does not inherit them
// (it would hold them open and the reader would never see their end). The
// child starts with an empty signal mask and default SIGTERM, SIGINT,
// SIGPIPE and SIGCHLD dispositions, whatever the runner set for itself, and
// leads a process group of its own, so that kill() also reaches anything it
// started that would otherwise keep the pipes open. A child that cannot be
// started throws FileNotFoundError (no such program) or OSError, and leaves
// nothing behind.
//
// Exit status: the child's exit code, or the negated signal number when a
// signal ended it (-9 after kill()); -1 when the status could not be
// collected because something else reaped the child.
//
// Signals are never sent to a child whose status was collected: terminate()
// and kill() first collect the status of a child that has already ended, and
// send nothing then (its process id may belong to another process by now).
// Waiting uses a pidfd where the kernel offers one (a 10 ms poll of the
// status otherwise). Every system call is retried on EINTR.
//
// Thread-safety: poll(), wait(), wait_for(), terminate(), kill() and the
// accessors may be called from any thread, concurrently: a thread blocked
// in wait() does not keep another from killing the child. communicate() and
// take_stdout_fd() are for one reading thread (the owner of the pipes).
//
// Lifetime: the destructor kills (SIGKILL, the whole group) a child still
// running, waits for it and closes the pipes still held: no zombie and no
// descriptor outlives the object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quelvora_protocol::utils {

class ChildProcess {
 public:
  enum class Stream { kInherit, kPipe };

  struct Options {
    Stream stdout_stream = Stream::kPipe;
    Stream stderr_stream = Stream::kInherit;
  };

  // Starts argv[0] with argv (argv must not be empty).
  ChildProcess(const std::vector<std::string>& argv, Options options);
  explicit ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Options{}) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }

  // The read ends of the pipes, or -1 (not piped, or already closed).
  int stdout_fd() const noexcept { return stdout_fd_; }
  int stderr_fd() const noexcept { return stderr_fd_; }
  // Hands the standard output's read end to the caller, who closes it.
  int take_stdout_fd() noexcept;

  // The exit status when the child has ended (collecting it), else nullopt.
  std::optional<int> poll();
  // Blocks until the child has ended; returns its exit status.
  int wait();
  // Blocks at most `timeout`; the exit status, or nullopt when still running.
  std::optional<int> wait_for(std::chrono::duration<double> timeout);

  // SIGTERM to the child, SIGKILL to its process group; nothing once the
  // child has been collected.
  void terminate();
  void kill();

  // Reads both pipes at once (a child that fills one pipe is never held up),
  // appending what arrives to `out` and `err`, until both are at their end and
  // the child has exited: then returns the exit status. A pipe that is not
  // held reads as at its end. With a timeout, returns nullopt once it passes
  // first; what was read so far stays in `out` and `err`, and a later call
  // goes on from there.
  std::optional<int> communicate(std::string& out, std::string& err,
                                 std::optional<std::chrono::duration<double>> timeout);

 private:
  // Collects the status if the child has ended. Requires mu_.
  bool collect_locked(bool block);
  void signal_locked(int signo, bool whole_group);
  bool exited_or_wait(std::optional<std::chrono::steady_clock::time_point> deadline);

  pid_t pid_ = -1;
  int pidfd_ = -1;  // -1 when the kernel has no pidfd_open
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  mutable std::mutex mu_;
  std::optional<int> status_;  // guarded by mu_; set once collected
};

}  // namespace quelvora_protocol::utils
