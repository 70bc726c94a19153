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
// it to the runner's own standard error (Options::relay_fd) line by line,
// each line in one write of at most kRelayLineBytes (PIPE_BUF: on a pipe no
// other writer's bytes come inside it), with the texts of
// Options::stderr_replacements hidden (a media address's credentials).
// Lines end at '\n' or '\r' (progress lines) and keep their ending; nothing
// is reordered. A line whose masked form does not fit one write is cut into
// pieces that do, each ended with '\n' (never inside a hidden text or a
// UTF-8 character); a last line without an ending gets one.
//
// The relay does not block in write() for room: it first waits until the
// output has room (a full pipe; EAGAIN from an output that does not block),
// together with its wake-up, then writes a piece that fits, which a pipe
// takes at once. (Only another writer that takes the room between the look
// and the write can make a write wait, until the output's reader reads.)
// While the child runs, the relay waits as long as the output stays full,
// and the child, whose own pipe fills in turn, is held up as a full
// standard error of its own would hold it up. The child's messages are
// dropped only when the output fails (a closed standard error: the relay
// reads on and drops, so the child is never held up), when, once the child
// is collected, the output makes no room for Options::relay_stall_limit, or
// when the object is destroyed (below).
//
// The relay ends at the end of the pipe, or once the child is collected: it
// then copies what the child left in the pipe and stops reading, so a
// grandchild that still holds the pipe open keeps no thread alive. No call
// waits for the relay longer than its own limit: wait() and communicate()
// without a limit join it, so the child's messages are all out when they
// return (unless dropped as above); wait_for() and communicate() with a
// limit join it only within what is left of the limit, and past it return
// without joining, leaving the relay to end by itself (it has been told that
// the child is collected, so it copies what is left, or drops it once the
// output has made no room for the stall limit, and ends);
// poll(), terminate() and kill() join it only when it has already finished.
// A relay left behind is joined by a later call, or by the destructor.
//
// Handles are released once the child is collected: the pidfd is closed
// (as soon as no other thread is polling it), and the relay thread and its
// descriptors once it is joined (after wait() always); the exit status
// stays. So an object kept after its child ended (a finished task kept by
// the runner) holds no descriptor, thread or process. The pipes of
// Stream::kPipe belong to their reader: communicate() closes each at its
// end, take_stdout_fd() hands it over.
//
// Thread-safety: poll(), wait(), wait_for(), terminate(), kill() and the
// accessors may be called from any thread, concurrently: a thread blocked
// in wait() does not keep another from killing the child. A descriptor is
// never closed while another thread uses it (its number could meanwhile be
// reused by another file): the pidfd is read under the object's mutex, and
// a waiter that polls it outside the mutex registers as its user; the last
// user closes it once the child is collected. The relay's wake-up
// descriptor belongs to the object and the relay together, and whichever
// lets go last closes it. communicate() and take_stdout_fd() are for one
// reading thread (the owner of the pipes).
//
// Lifetime: the destructor kills (SIGKILL, the whole group) a child still
// running, waits for it, abandons the relay (its unwritten lines are
// dropped) and joins it, and closes the pipes still held: no zombie, thread
// or descriptor outlives the object. The join waits only for a relay
// inside a write (see above); an abandoned relay ends at once otherwise.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quelvora/utils/redact.h"
#include "quelvora/utils/threads.h"

namespace quelvora_protocol::utils {

namespace detail {
struct ChildRelayState;  // child_process.cc
}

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
    // kRelay: how long the relay of a collected child waits for room in a
    // full output before it drops the rest and ends.
    std::chrono::duration<double> relay_stall_limit = kRelayStallLimit;
  };

  // The most one relayed write carries: a line, or a piece of a longer one,
  // masked, with its line end (PIPE_BUF on Linux). Only a hidden text whose
  // replacement alone is longer goes out in a longer write.
  static constexpr std::size_t kRelayLineBytes = 4096;
  // The default of Options::relay_stall_limit: a reader of the runner's
  // standard error that makes no room for this long after the child ended is
  // not reading; the child's last messages are not worth holding its caller.
  static constexpr std::chrono::seconds kRelayStallLimit{1};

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
  // Waits neither for the child nor for the relay.
  std::optional<int> poll();
  // Blocks until the child has ended and its relay has finished; returns
  // the child's exit status.
  int wait();
  // Blocks at most `timeout`; the exit status, or nullopt when still running.
  // A relay still copying when the time is up is left to end by itself.
  std::optional<int> wait_for(std::chrono::duration<double> timeout);
  // How many wait_for() calls ran out of time with the child still running.
  // A diagnostic: tests check with it how often an owner gave the child
  // time to end before it ended the child itself.
  std::size_t expired_waits() const noexcept { return expired_waits_.load(); }

  // SIGTERM to the child, SIGKILL to its process group; nothing once the
  // child has been collected.
  void terminate();
  void kill();

  // Reads both pipes at once (a child that fills one pipe is never held up),
  // appending what arrives to `out` and `err`, until both are at their end and
  // the child has exited: then returns the exit status (after the relay, as
  // wait() and wait_for() do). A pipe that is not held reads as at its end.
  // With a timeout, returns nullopt once it passes first; what was read so
  // far stays in `out` and `err`, and a later call goes on from there.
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
  // Collects the status if the child has ended; the status or nullopt.
  std::optional<int> try_collect();
  // The relay, once the child is collected; none of these with mu_ held.
  // reap_relay() joins a relay that has finished and never waits;
  // join_relay_within() joins it within `deadline` (nullopt: no limit) and
  // otherwise leaves it running; abandon_relay() tells it to drop the rest
  // and end at once (the destructor's). A joined relay's state (its eventfd)
  // is released.
  void reap_relay();
  void join_relay_within(std::optional<std::chrono::steady_clock::time_point> deadline);
  void abandon_relay();
  void release_relay_state();

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  mutable std::mutex mu_;
  std::optional<int> status_;  // guarded by mu_; set once collected
  int pidfd_ = -1;             // guarded by mu_; -1 without pidfd_open, or released
  int pidfd_users_ = 0;        // guarded by mu_: threads polling pidfd_ outside mu_
  std::atomic<std::size_t> expired_waits_{0};
  // The relay (kRelay): its thread owns the pipe's read end and shares
  // relay_state_ (the wake-up eventfd and the collected and abandoned flags)
  // with this object, which sets a flag and wakes it under mu_.
  std::shared_ptr<detail::ChildRelayState> relay_state_;  // guarded by mu_
  std::timed_mutex relay_mu_;                             // serialises uses of relay_
  quelvora::utils::NamedThread relay_;                    // guarded by relay_mu_
};

}  // namespace quelvora_protocol::utils
