// ChildProcess: one child process started by program name through the search
// path, with an argument vector and no shell, and what its owner needs to
// read its output, end it and collect its exit status.
//
// Start-up. argv[0] is looked up in PATH (posix_spawnp) and argv is passed
// unchanged: no word is ever interpreted by a shell. Standard input is
// /dev/null (never the runner's own input). Standard output and standard
// error are each either a pipe that this object reads (or hands over) or
// the runner's own descriptor; standard error may also be relayed (below).
// The pipes are created close-on-exec, so a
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
// Relayed standard error (Stream::kRelay): a thread of this object
// ("stderr-relay") reads the child's standard error from a pipe and writes
// it to the runner's own standard error line by line, each line in one
// write of at most kRelayLineBytes (PIPE_BUF: on a pipe no other writer's
// bytes come inside it), with the texts of Options::stderr_replacements
// hidden (a media address's credentials). Lines end at '\n' or '\r'
// (progress lines) and keep their ending; nothing is dropped or reordered.
// A line whose masked form does not fit one write is cut into pieces that
// do, each ended with '\n' (never inside a hidden text or a UTF-8
// character); a last line without an ending gets one. The relay ends at the end of the pipe, or once
// the child is collected: it then copies what the child left in the pipe and
// stops reading, so a grandchild that still holds the pipe open keeps no
// thread alive. The call that collects the child (or the first one to see it
// collected) joins the relay before it returns.
//
// Handles are released once the child is collected: the pidfd is closed
// (as soon as no other thread is polling it) and the relay thread and its
// descriptors are gone; the exit status stays. So an object kept after its
// child ended (a finished task kept by the runner) holds no descriptor,
// thread or process. The pipes of Stream::kPipe belong to their reader:
// communicate() closes each at its end, take_stdout_fd() hands it over.
//
// Thread-safety: poll(), wait(), wait_for(), terminate(), kill() and the
// accessors may be called from any thread, concurrently: a thread blocked
// in wait() does not keep another from killing the child. A descriptor is
// never closed while another thread uses it (its number could meanwhile be
// reused by another file): the pidfd is read under the object's mutex, and
// a waiter that polls it outside the mutex registers as its user; the last
// user closes it once the child is collected. communicate() and
// take_stdout_fd() are for one reading thread (the owner of the pipes).
//
// Lifetime: the destructor kills (SIGKILL, the whole group) a child still
// running, waits for it, ends the relay and closes the pipes still held: no
// zombie, thread or descriptor outlives the object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quelvora/utils/redact.h"
#include "quelvora/utils/threads.h"

namespace quelvora_protocol::utils {

class ChildProcess {
 public:
  // kRelay: standard error only (see the file comment).
  enum class Stream { kInherit, kPipe, kRelay };

  struct Options {
    Stream stdout_stream = Stream::kPipe;
    Stream stderr_stream = Stream::kInherit;
    // kRelay: texts hidden in the relayed lines.
    std::vector<quelvora::utils::TextReplacement> stderr_replacements = {};
    // kRelay: where the lines go (tests); the runner's standard error.
    int relay_fd = 2;
  };

  // The most one relayed write carries: a line, or a piece of a longer one,
  // masked, with its line end (PIPE_BUF on Linux). Only a hidden text whose
  // replacement alone is longer goes out in a longer write.
  static constexpr std::size_t kRelayLineBytes = 4096;

  // Starts argv[0] with argv (argv must not be empty).
  ChildProcess(const std::vector<std::string>& argv, Options options);
  explicit ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Options{}) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }

  // The read ends of the pipes, or -1 (not piped, relayed, or already
  // closed).
  int stdout_fd() const noexcept { return stdout_fd_; }
  int stderr_fd() const noexcept { return stderr_fd_; }
  // Hands the standard output's read end to the caller, who closes it.
  int take_stdout_fd() noexcept;

  // The exit status when the child has ended (collecting it), else nullopt.
  // Does not wait for the child; once it is collected, may wait for the
  // relay to copy what the child left in its pipe.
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
  // Collects the status if the child has ended; a collection releases the
  // pidfd (unless in use) and tells the relay to finish. Requires mu_.
  bool collect_locked(bool block);
  void signal_locked(int signo, bool whole_group);
  bool exited_or_wait(std::optional<std::chrono::steady_clock::time_point> deadline);
  // The pidfd for a poll outside mu_ (registering the caller as a user), or
  // -1; and the end of that use. Require mu_.
  int use_pidfd_locked();
  void unuse_pidfd_locked(int fd);
  // Joins the relay thread and closes its wake-up descriptor. Only once the
  // child is collected (the relay has been told to finish); never with mu_.
  void end_relay();
  std::optional<int> collected_status();

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  mutable std::mutex mu_;
  std::optional<int> status_;  // guarded by mu_; set once collected
  int pidfd_ = -1;             // guarded by mu_; -1 without pidfd_open, or released
  int pidfd_users_ = 0;        // guarded by mu_: threads polling pidfd_ outside mu_
  // The relay (kRelay): its thread owns the pipe's read end; relay_wake_fd_
  // (an eventfd) is written once, under mu_, when the child is collected.
  std::mutex relay_mu_;  // serialises end_relay()
  quelvora::utils::NamedThread relay_;
  int relay_wake_fd_ = -1;
};

}  // namespace quelvora_protocol::utils
