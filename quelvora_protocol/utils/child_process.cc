#include "quelvora_protocol/utils/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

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

// What a ChildProcess and its relay thread share. Whichever of the two lets
// go of it last closes the wake-up descriptor, so that neither ever writes
// to a closed descriptor, or to another file that took its number.
struct detail::ChildRelayState {
  ChildRelayState() : wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_fd < 0) {
      throw OSError(std::string("cannot create an event descriptor: ") + std::strerror(errno));
    }
  }
  ~ChildRelayState() { ::close(wake_fd); }
  ChildRelayState(const ChildRelayState&) = delete;
  ChildRelayState& operator=(const ChildRelayState&) = delete;

  // Wakes the relay wherever it waits; a flag is set before.
  void wake() const noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
  }
  // The relay's acknowledgement: the descriptor reads as idle again.
  void take_wake() const noexcept {
    std::uint64_t count;
    [[maybe_unused]] const ssize_t n = ::read(wake_fd, &count, sizeof count);
  }

  const int wake_fd;  // an eventfd
  // The child is collected: everything it wrote is in the pipe.
  std::atomic<bool> collected{false};
  // The object is being destroyed: the relay drops the rest and ends.
  std::atomic<bool> abandoned{false};
};

namespace {

using RelayState = detail::ChildRelayState;

static_assert(ChildProcess::kRelayLineBytes <= PIPE_BUF,
              "a relayed piece must go out in one write that no other writer splits");

// The relay's side of the runner's standard error. It does not block in
// write() for room: it first polls the output for room together with the
// wake-up descriptor, and a piece of at most PIPE_BUF bytes then goes into
// a pipe at once (unless another writer took the room in between). A full
// output (or EAGAIN from one that does not block) is waited on for as long
// as the child runs, which holds the child up as a full standard error of
// its own would. Once the child is collected, a
// wait for room that lasts `stall_limit` drops the rest and ends the relay;
// a relay that its owner abandoned ends at its next look. A failed write
// (a closed standard error) drops the rest while the relay reads on.
class RelayOutput {
 public:
  RelayOutput(int fd, std::shared_ptr<RelayState> state, std::chrono::duration<double> stall_limit)
      : fd_(fd), state_(std::move(state)), stall_limit_(stall_limit) {
    if (fd_ < 0) mode_ = Mode::kFailed;  // poll() would ignore it: no room would ever come
  }

  void write(std::string_view piece) {
    while (mode_ == Mode::kWriting && !piece.empty()) {
      if (!wait_for_room()) {
        mode_ = Mode::kEnded;
        return;
      }
      const ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n > 0) {
        piece.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      mode_ = Mode::kFailed;
    }
  }

  // Nothing more goes out: the output failed, or the relay is to end.
  bool closed() const noexcept { return mode_ != Mode::kWriting; }
  // The relay is to end now, dropping what it holds.
  bool ended() const noexcept { return mode_ == Mode::kEnded || state_->abandoned.load(); }

 private:
  // True once the output has room (or reports an error, which the write
  // then meets); false when the relay is to end instead.
  bool wait_for_room() {
    bool bounded = false;
    std::optional<Clock::time_point> give_up;  // bounded: nullopt is no limit
    for (;;) {
      if (state_->abandoned.load()) return false;
      if (!bounded && state_->collected.load()) {
        bounded = true;
        give_up = steady_deadline_after(stall_limit_);
      }
      if (bounded && passed(give_up)) return false;
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {state_->wake_fd, POLLIN, 0}};
      const int r = ::poll(fds, 2, poll_timeout_ms(give_up, -1));
      if (r < 0) {
        if (errno == EINTR) continue;
        return true;  // the write reports what is wrong
      }
      if (fds[1].revents != 0) state_->take_wake();
      if (fds[0].revents != 0 && !state_->abandoned.load()) return true;
    }
  }

  enum class Mode { kWriting, kFailed, kEnded };
  const int fd_;
  const std::shared_ptr<RelayState> state_;
  const std::chrono::duration<double> stall_limit_;
  Mode mode_ = Mode::kWriting;
};

// The relay's line splitting and masking: bytes in, whole lines (or pieces
// of an overlong one) out, each in one write of at most kRelayLineBytes.
class LineRelay {
 public:
  LineRelay(RelayOutput& out, std::vector<quelvora::utils::TextReplacement> replacements)
      : out_(out), replacements_(std::move(replacements)) {
    for (const auto& r : replacements_) longest_ = std::max(longest_, r.from.size());
  }

  void feed(std::string_view bytes) {
    buf_.append(bytes);
    emit_ready(/*at_end=*/false);
  }

  // The rest, as a last line (given an ending when it has none).
  void finish() { emit_ready(/*at_end=*/true); }

 private:
  // The most masked text of one piece: its line end takes the last byte.
  static constexpr std::size_t kPieceText = ChildProcess::kRelayLineBytes - 1;

  void emit_ready(bool at_end) {
    const std::string_view all(buf_);
    std::size_t start = 0;
    std::string piece;
    while (start < all.size() && !out_.closed()) {
      const std::size_t eol = all.find_first_of("\r\n", start);
      const bool has_end = eol != std::string_view::npos;
      const bool complete = has_end || at_end;
      const std::size_t content_end = has_end ? eol : all.size();
      // A line goes out whole when its masked form fits one write, else in
      // pieces ended with '\n' (the last one keeps the line's own ending).
      // A hidden text never spans a line's end: the scan stays inside it.
      while (!out_.closed()) {
        const std::string_view content = all.substr(start, content_end - start);
        piece.clear();
        // An unfinished line is looked at only where a hidden text that
        // starts there, and the byte after the cut, have arrived.
        const std::size_t known = complete ? content.size() : settled(content.size());
        const std::size_t taken = fill(content, known, piece);
        if (taken == content.size() && complete) {
          piece += has_end ? all[eol] : '\n';
          out_.write(piece);
          start = has_end ? eol + 1 : all.size();
          break;
        }
        if (taken == 0) {  // an unfinished line that does not fill a piece yet
          buf_.erase(0, start);
          return;
        }
        piece += '\n';
        out_.write(piece);
        start += taken;
      }
    }
    if (out_.closed()) {
      buf_.clear();  // dropped: nothing more goes out
    } else {
      buf_.erase(0, start);
    }
  }

  // How many leading positions of an unfinished line of `size` bytes a
  // token may start at: a hidden text starting there is there whole, and
  // the byte after it has arrived (so a cut is never put inside a UTF-8
  // character whose end is still to come).
  std::size_t settled(std::size_t size) const {
    const std::size_t ahead = std::max<std::size_t>(longest_, 1);
    return size > ahead ? size - ahead : 0;
  }

  // Appends to `piece` the masked form of the longest run of whole tokens
  // of `content` (a hidden text, replaced, or one byte) that fits
  // kPieceText bytes, looking only at tokens that start before `known`;
  // returns the bytes of `content` it covers. When the next token would
  // not fit, the cut moves back out of a UTF-8 character it would split.
  // Returns 0 when a piece could still grow with what is not known yet;
  // covers at least one token once the piece is full, even one whose
  // replacement alone is longer than a piece (progress first).
  std::size_t fill(std::string_view content, std::size_t known, std::string& piece) const {
    std::size_t pos = 0;
    std::size_t plain_tail = 0;  // single bytes copied as they were, at the end
    while (pos < known) {
      const std::size_t before = piece.size();
      const std::size_t n =
          quelvora::utils::replace_texts_until(content.substr(pos), 1, replacements_, piece);
      if (piece.size() > kPieceText && pos > 0) {
        piece.resize(before);
        // Not inside a UTF-8 character: back over its first bytes (at most
        // three), never back to the start of the piece.
        for (int i = 0; i < 3 && plain_tail > 0 && pos > 1 && is_continuation(content[pos]); ++i) {
          --pos;
          --plain_tail;
          piece.pop_back();
        }
        return pos;
      }
      plain_tail = (n == 1 && piece.size() == before + 1) ? plain_tail + 1 : 0;
      pos += n;
    }
    return known == content.size() ? pos : 0;
  }

  static bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

  RelayOutput& out_;
  const std::vector<quelvora::utils::TextReplacement> replacements_;
  std::size_t longest_ = 0;
  std::string buf_;
};

// What the relay reads once the child has been collected: what the child
// left in the pipe, and not much more from grandchildren that still write.
constexpr std::size_t kRelayDrainCap = 4 << 20;

// The relay thread's body: copies the pipe `fd` (which it owns and closes)
// to `out_fd` until the pipe's end or the child's collection, or until it
// is told to end.
void run_relay(int fd, const std::shared_ptr<RelayState>& state, int out_fd,
               std::vector<quelvora::utils::TextReplacement> replacements,
               std::chrono::duration<double> stall_limit) {
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A closed standard error must fail the write, not end the process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  RelayOutput out(out_fd, state, stall_limit);
  LineRelay relay(out, std::move(replacements));

  char buf[65536];
  // Reads what is there now; false at the pipe's end (or a read error).
  const auto read_some = [&]() -> bool {
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        relay.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  };
  for (;;) {
    if (out.ended()) return;
    if (state->collected.load()) {
      // The child has ended: everything it wrote is in the pipe already.
      for (std::size_t read = 0; read < kRelayDrainCap && !out.ended(); read += sizeof buf) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        relay.feed(std::string_view(buf, static_cast<std::size_t>(n)));
      }
      break;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {state->wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) state->take_wake();
    if (fds[0].revents != 0 && !read_some()) break;
  }
  if (!out.ended()) relay.finish();
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Options options) {
  if (argv.empty()) throw ValueError("a child process needs a program name");
  FdGuard guard;  // [0],[1]: stdout pipe; [2],[3]: stderr pipe
  if (options.stdout_stream == Stream::kPipe && ::pipe2(guard.fds, O_CLOEXEC) != 0) {
    throw OSError(std::string("cannot create a pipe: ") + std::strerror(errno));
  }
  if (options.stderr_stream != Stream::kInherit && ::pipe2(guard.fds + 2, O_CLOEXEC) != 0) {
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
  // Close-on-exec is always set on a pidfd.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  stdout_fd_ = guard.fds[0];
  guard.fds[0] = -1;
  if (options.stderr_stream != Stream::kRelay) {
    stderr_fd_ = guard.fds[2];
    guard.fds[2] = -1;
    return;
  }
  try {
    relay_state_ = std::make_shared<detail::ChildRelayState>();
    relay_ = quelvora::utils::NamedThread(
        "stderr-relay", [fd = guard.fds[2], state = relay_state_, out_fd = options.relay_fd,
                         replacements = options.stderr_replacements,
                         stall_limit = options.relay_stall_limit]() mutable {
          run_relay(fd, state, out_fd, std::move(replacements), stall_limit);
        });
    guard.fds[2] = -1;  // the relay's now
  } catch (...) {
    // No relay, no child: nobody would read its messages.
    {
      std::lock_guard<std::mutex> lock(mu_);
      signal_locked(SIGKILL, true);
      collect_locked(true);
    }
    close_fd(stdout_fd_);
    relay_state_.reset();
    close_fd(pidfd_);
    throw;
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!collect_locked(false)) {
      signal_locked(SIGKILL, true);
      collect_locked(true);
    }
  }
  // Nobody is left to wait for the child's last messages.
  abandon_relay();
  relay_.join();
  relay_state_.reset();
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
  if (status_) {
    // Nothing signals or waits for the child any more. A thread polling the
    // pidfd right now closes it when its poll returns.
    if (pidfd_users_ == 0) close_fd(pidfd_);
    if (relay_state_) {
      relay_state_->collected = true;
      relay_state_->wake();
    }
  }
  return status_.has_value();
}

int ChildProcess::use_pidfd_locked() {
  if (pidfd_ >= 0) ++pidfd_users_;
  return pidfd_;
}

void ChildProcess::unuse_pidfd_locked(int fd) {
  if (fd < 0) return;
  if (--pidfd_users_ == 0 && status_) close_fd(pidfd_);
}

void ChildProcess::reap_relay() {
  std::unique_lock<std::timed_mutex> lock(relay_mu_, std::try_to_lock);
  if (lock.owns_lock() && relay_.try_join()) release_relay_state();
}

void ChildProcess::join_relay_within(std::optional<Clock::time_point> deadline) {
  // A relay not joined by the deadline is not cut short: it has been told
  // that the child is collected, so it ends by itself once it has copied
  // what is left (or the output has stalled), and a later call joins it.
  std::unique_lock<std::timed_mutex> lock(relay_mu_, std::defer_lock);
  if (!deadline) {
    lock.lock();
    relay_.join();
  } else if (!lock.try_lock_until(*deadline) ||
             !relay_.join_for(std::max(Clock::duration::zero(), *deadline - Clock::now()))) {
    return;
  }
  release_relay_state();
}

void ChildProcess::abandon_relay() {
  std::lock_guard<std::mutex> lock(mu_);
  if (relay_state_) {
    relay_state_->abandoned = true;
    relay_state_->wake();
  }
}

void ChildProcess::release_relay_state() {
  std::shared_ptr<detail::ChildRelayState> released;
  std::lock_guard<std::mutex> lock(mu_);
  released.swap(relay_state_);
}

void ChildProcess::signal_locked(int signo, bool whole_group) {
  // Not collected yet, so the process id (and the group id, which equals it)
  // cannot have been reused, and the pidfd is open.
  if (pidfd_ >= 0) {
    ::syscall(SYS_pidfd_send_signal, pidfd_, signo, nullptr, 0);
  } else {
    ::kill(pid_, signo);
  }
  if (whole_group) ::kill(-pid_, signo);
}

std::optional<int> ChildProcess::try_collect() {
  std::lock_guard<std::mutex> lock(mu_);
  collect_locked(false);
  return status_;
}

std::optional<int> ChildProcess::poll() {
  const std::optional<int> status = try_collect();
  if (status) reap_relay();
  return status;
}

// Waits until the child may have ended or the deadline passed; true in the
// first case. Spurious true results are harmless: callers collect and retry.
bool ChildProcess::exited_or_wait(std::optional<Clock::time_point> deadline) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (status_) return true;
    fd = use_pidfd_locked();
  }
  if (fd < 0) {
    const int ms = poll_timeout_ms(deadline, kStatusPollMs);
    if (ms > 0) ::poll(nullptr, 0, ms);
    return true;
  }
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, poll_timeout_ms(deadline, -1));
  std::lock_guard<std::mutex> lock(mu_);
  unuse_pidfd_locked(fd);
  return r != 0;  // ready, or EINTR: look again
}

int ChildProcess::wait() {
  for (;;) {
    if (const std::optional<int> status = try_collect()) {
      join_relay_within(std::nullopt);
      return *status;
    }
    exited_or_wait(std::nullopt);
  }
}

std::optional<int> ChildProcess::wait_for(std::chrono::duration<double> timeout) {
  const auto deadline = steady_deadline_after(timeout);
  for (;;) {
    if (const std::optional<int> status = try_collect()) {
      join_relay_within(deadline);
      return status;
    }
    if (passed(deadline)) {
      expired_waits_.fetch_add(1);
      return std::nullopt;
    }
    exited_or_wait(deadline);
  }
}

void ChildProcess::terminate() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!collect_locked(false)) {
      signal_locked(SIGTERM, false);
      return;
    }
  }
  reap_relay();
}

void ChildProcess::kill() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!collect_locked(false)) {
      signal_locked(SIGKILL, true);
      return;
    }
  }
  reap_relay();
}

std::optional<int> ChildProcess::communicate(std::string& out, std::string& err,
                                             std::optional<std::chrono::duration<double>> timeout) {
  const auto deadline = deadline_after(timeout);
  for (;;) {
    std::optional<int> status;
    int pidfd = -1;
    {
      std::lock_guard<std::mutex> lock(mu_);
      collect_locked(false);
      status = status_;
      if (!status) pidfd = use_pidfd_locked();
    }
    const bool exited = status.has_value();
    if (exited && stdout_fd_ < 0 && stderr_fd_ < 0) {
      join_relay_within(deadline);
      return status;
    }

    int r = 0;
    pollfd fds[3];
    int out_slot = -1, err_slot = -1;
    if (!passed(deadline)) {
      nfds_t n = 0;
      if (stdout_fd_ >= 0) {
        out_slot = static_cast<int>(n);
        fds[n++] = pollfd{stdout_fd_, POLLIN, 0};
      }
      if (stderr_fd_ >= 0) {
        err_slot = static_cast<int>(n);
        fds[n++] = pollfd{stderr_fd_, POLLIN, 0};
      }
      int cap = -1;
      if (!exited) {
        if (pidfd >= 0) {
          fds[n++] = pollfd{pidfd, POLLIN, 0};
        } else {
          cap = kStatusPollMs;
        }
      }
      r = ::poll(fds, n, poll_timeout_ms(deadline, cap));
    } else {
      r = -2;  // the time is up
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      unuse_pidfd_locked(pidfd);
    }
    if (r == -2) return std::nullopt;
    if (r <= 0) continue;  // time-out (tested above) or EINTR
    if (out_slot >= 0 && fds[out_slot].revents != 0) read_chunk(stdout_fd_, out);
    if (err_slot >= 0 && fds[err_slot].revents != 0) read_chunk(stderr_fd_, err);
  }
}

}  // namespace quelvora_protocol::utils
