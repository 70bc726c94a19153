/*
 * Routes SIGTERM and SIGINT through a self-pipe: the signal handler only writes the signal number
 * to a non-blocking pipe, and a detached dispatcher thread reads those bytes and runs ordinary
 * locking code. SIGTERM goes to one replaceable stop target run on its own worker thread; SIGINT,
 * while an InterruptScope on the main thread owns the disposition, sets a flag that the
 * interruptible waits turn into KeyboardInterrupt. Exit hooks run newest first from an atexit
 * trampoline, and removing a target or hook waits for a run of it in progress on another thread.
 * An optional Linux subreaper guard ends child processes with SIGTERM, then SIGKILL, after a
 * SIGTERM stop, at exit and in exit_now. Each state object is heap-allocated and never deleted, so
 * it stays usable from atexit callbacks and static destruction.
 */
#include "quelvora_protocol/utils/process_hooks.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quelvora/utils/logging.h"

namespace quelvora_protocol::utils {
namespace {

using quelvora::utils::logging::logger;

// Ids start at 1 so that 0 can mean no target; SIGTERM targets and exit hooks share this counter
// (first call returns 1, then 2).
std::atomic<HookId> g_next_id{1};
HookId next_id() { return g_next_id.fetch_add(1); }

// Must be called before anything else can overwrite errno.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// ------------------------------------------------------------- the self-pipe

// Write end of the self-pipe; -1 until the dispatcher exists. A lock-free
// atomic, so the handler may read it.
std::atomic<int> g_signal_pipe_w{-1};
// Fails the build on a platform where this atomic would take a lock.
static_assert(std::atomic<int>::is_always_lock_free);

// extern "C" because sigaction installs it as a C handler; it does only an atomic load and
// write(), and restores errno so the interrupted code does not see a value changed by write().
extern "C" void forward_signal(int signo) {
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  const int fd = g_signal_pipe_w.load();
  if (fd >= 0) {
    // Non-blocking: a full pipe (64 KiB of unread signals) drops this one.
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

// SA_RESTART makes system calls interrupted by the signal resume instead of failing with EINTR; no
// SA_SIGINFO, so sa_handler is the field used.
struct sigaction forwarding_action() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = forward_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return sa;
}

void dispatch(int signo);

// Reads up to 64 signal bytes per read and dispatches them in arrival order; an exception from one
// dispatch is logged and the rest still run. EINTR retries, while any other read error or end of
// file (n == 0, every write end closed) ends the thread.
void dispatcher_body(int read_fd) {
  unsigned char buf[64];
  for (;;) {
    const ssize_t n = ::read(read_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      logger().error("Signal dispatcher stopped: %s", std::string(std::strerror(errno)));
      return;
    }
    if (n == 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      try {
        dispatch(buf[i]);
      } catch (...) {
        logger().exception("Error while dispatching signal %d", static_cast<int>(buf[i]));
      }
    }
  }
}

// Creates the pipe and the dispatcher thread once. Throws OSError when the
// pipe cannot be made (a later call tries again).
void ensure_dispatcher() {
  // The check of g_signal_pipe_w under this lock makes concurrent first calls create only one pipe
  // and one thread.
  static std::mutex* const mu = new std::mutex;
  std::lock_guard<std::mutex> lock(*mu);
  if (g_signal_pipe_w.load() >= 0) return;
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of programs started by exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw OSError(errno_text("cannot create the signal pipe"));
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  NamedThread("signal-dispatch", [fd = fds[0]] { dispatcher_body(fd); }).detach();
  // Published last, so the handler writes only once a reader thread exists.
  g_signal_pipe_w.store(fds[1]);
}

// ----------------------------------------------------------- SIGTERM target

struct SigtermState {
  std::mutex mu;
  std::condition_variable cv;
  HookId target_id = 0;              // 0: no target
  std::function<void(int)> target;
  bool installed = false;            // our handler is SIGTERM's disposition
  struct sigaction saved {};         // the disposition it replaced
  // A bool, so several SIGTERMs that arrive before the worker wakes collapse into one stop.
  bool pending = false;              // a SIGTERM waits for the worker
  bool worker_started = false;
  // With running_thread, lets clear_sigterm_target wait for a stop in progress without deadlocking
  // when called from inside that stop.
  HookId running_id = 0;             // the target whose stop runs now
  std::thread::id running_thread;
};

SigtermState& sigterm_state() {
  static SigtermState* const s = new SigtermState;
  return *s;
}

// Runs for the rest of the process. The target is copied and called with the lock released, so the
// stop may itself call set_sigterm_target or clear_sigterm_target.
void sigterm_worker() {
  SigtermState& st = sigterm_state();
  std::unique_lock<std::mutex> lock(st.mu);
  for (;;) {
    st.cv.wait(lock, [&] { return st.pending; });
    st.pending = false;
    if (!st.target) {
      // The handler was removed after this signal arrived: let the
      // disposition now in force have it.
      const bool reraise = !st.installed;
      lock.unlock();
      // Sends SIGTERM to this process again, with the lock released, so the restored disposition
      // acts on it.
      if (reraise) ::kill(::getpid(), SIGTERM);
      lock.lock();
      continue;
    }
    std::function<void(int)> stop = st.target;
    st.running_id = st.target_id;
    st.running_thread = std::this_thread::get_id();
    lock.unlock();
    try {
      stop(SIGTERM);
    } catch (...) {
      logger().exception("Error while stopping the runner on SIGTERM");
    }
    // Releases the copy's captured state before waiting clearers are woken, so nothing of it
    // outlives their return.
    stop = nullptr;
    lock.lock();
    st.running_id = 0;
    st.running_thread = std::thread::id();
    st.cv.notify_all();
    lock.unlock();
    // Child clean-up runs after the stop, outside the lock.
    if (process_cleanup_guard_enabled()) {
      try {
        end_child_processes();
      } catch (...) {
        logger().exception("Process cleanup failed");
      }
    }
    lock.lock();
  }
}

// Starts the worker lazily on the first SIGTERM; worker_started, changed under mu, ensures only
// one is started.
void dispatch_sigterm() {
  SigtermState& st = sigterm_state();
  std::lock_guard<std::mutex> lock(st.mu);
  st.pending = true;
  if (!st.worker_started) {
    NamedThread("sigterm-stop", sigterm_worker).detach();
    st.worker_started = true;
  }
  st.cv.notify_all();
}

// ------------------------------------------------------------ interrupt

struct InterruptState {
  std::mutex mu;
  std::condition_variable cv;
  // Written under mu; read without it where nothing is requested, which is
  // every wait of the work loops on the main thread.
  std::atomic<bool> requested{false};
  bool active = false;  // an InterruptScope's handler is SIGINT's disposition
  struct sigaction saved {};
  std::function<void()> on_interrupt;  // the active scope's; guarded by mu
};

InterruptState& interrupt_state() {
  static InterruptState* const s = new InterruptState;
  return *s;
}

// requested is set under mu before the notify, so a waiter between its check and its wait cannot
// miss it. on_interrupt is copied under the lock and called outside it.
void dispatch_sigint() {
  InterruptState& st = interrupt_state();
  bool active = false;
  std::function<void()> on_interrupt;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    active = st.active;
    if (active) {
      st.requested = true;
      st.cv.notify_all();
      on_interrupt = st.on_interrupt;
    }
  }
  if (active) {
    if (on_interrupt) on_interrupt();
    return;
  }
  // The scope ended after this signal arrived.
  ::kill(::getpid(), SIGINT);
}

// Bytes for any other signal are ignored.
void dispatch(int signo) {
  if (signo == SIGTERM) {
    dispatch_sigterm();
  } else if (signo == SIGINT) {
    dispatch_sigint();
  }
}

// Consumes a pending interrupt and throws; requires st.mu held.
void throw_if_requested_locked(InterruptState& st) {
  // Consuming the flag makes one SIGINT throw once.
  if (st.requested) {
    st.requested = false;
    throw KeyboardInterrupt{};
  }
}

// ---------------------------------------------------------- exit hooks

struct ExitState {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<HookId, std::function<void()>>> hooks;  // registration order
  // Each entry pairs a hook id with the thread running it, for unregister_exit_hook's wait.
  std::vector<std::pair<HookId, std::thread::id>> running;
  bool atexit_installed = false;
};

ExitState& exit_state() {
  static ExitState* const s = new ExitState;
  return *s;
}

// extern "C" so it can be passed to std::atexit.
extern "C" void exit_trampoline() { run_exit_hooks(); }

// Requires st.mu held.
void install_trampoline_locked(ExitState& st) {
  if (st.atexit_installed) return;
  // On failure the flag stays false, so a later call tries again.
  if (std::atexit(exit_trampoline) != 0) throw RuntimeError("cannot register the process-exit hook");
  st.atexit_installed = true;
}

// -------------------------------------------------- process clean-up guard

std::atomic<bool> g_guard_enabled{false};
std::atomic<double> g_cleanup_grace_s{5.0};

// Our direct children (zombies included), from /proc/<pid>/stat.
std::vector<pid_t> list_children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (*name < '1' || *name > '9') continue;
    const std::string path = std::string("/proc/") + name + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "<pid> (<comm>) <state> <ppid> ...": comm may hold anything, so parse
    // from the last ')'.
    const char* close_paren = std::strrchr(buf, ')');
    if (!close_paren) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(close_paren + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == self) out.push_back(static_cast<pid_t>(std::atol(name)));
  }
  ::closedir(dir);
  return out;
}

// Waits at most `timeout` for `pids` to exit, reaping each that does.
// Returns the number reaped.
int reap_children(std::vector<pid_t> pids, Seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  std::vector<int> fds;
  for (pid_t pid : pids) fds.push_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  int reaped = 0;
  for (;;) {
    for (std::size_t i = 0; i < pids.size();) {
      int status = 0;
      const pid_t r = ::waitpid(pids[i], &status, WNOHANG);
      if (r == pids[i] || (r < 0 && errno == ECHILD)) {
        if (r == pids[i]) ++reaped;
        if (fds[i] >= 0) ::close(fds[i]);
        pids.erase(pids.begin() + static_cast<std::ptrdiff_t>(i));
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (pids.empty() || now >= deadline) break;
    std::vector<pollfd> pfds;
    bool without_fd = false;
    for (int fd : fds) {
      if (fd >= 0) {
        pfds.push_back(pollfd{fd, POLLIN, 0});
      } else {
        without_fd = true;
      }
    }
    // Rounding up keeps a remainder below 1 ms from becoming a zero timeout that would spin.
    auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // A child without a pidfd (an old kernel) is looked at every 20 ms.
    if (without_fd) wait_ms = std::min<long long>(wait_ms, 20);
    ::poll(pfds.data(), pfds.size(), static_cast<int>(wait_ms));
  }
  // Closes the pidfds of children still running at the deadline.
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  return reaped;
}

}  // namespace

// ----------------------------------------------------------- SIGTERM target

HookId set_sigterm_target(std::function<void(int)> stop) {
  // The pipe exists before the handler is installed, so the first forwarded SIGTERM has a reader.
  // The previous disposition is saved only on the first install; later calls just replace the
  // target under a new id.
  ensure_dispatcher();
  SigtermState& st = sigterm_state();
  std::lock_guard<std::mutex> lock(st.mu);
  if (!st.installed) {
    const struct sigaction sa = forwarding_action();
    if (::sigaction(SIGTERM, &sa, &st.saved) != 0) {
      throw OSError(errno_text("cannot install the SIGTERM handler"));
    }
    st.installed = true;
  }
  st.target_id = next_id();
  st.target = std::move(stop);
  return st.target_id;
}

void clear_sigterm_target(HookId id) {
  SigtermState& st = sigterm_state();
  std::unique_lock<std::mutex> lock(st.mu);
  // A stale id removes nothing but still waits below for its own stop to finish.
  if (st.target_id == id) {
    st.target_id = 0;
    st.target = nullptr;
    if (st.installed) {
      ::sigaction(SIGTERM, &st.saved, nullptr);
      st.installed = false;
    }
  }
  const auto self = std::this_thread::get_id();
  // Waits until no stop with this id runs, unless this thread is the one running it.
  st.cv.wait(lock, [&] { return st.running_id != id || st.running_thread == self; });
}

bool has_sigterm_target() {
  SigtermState& st = sigterm_state();
  std::lock_guard<std::mutex> lock(st.mu);
  return st.target_id != 0;
}

// ------------------------------------------------------- process-exit hooks

HookId register_exit_hook(std::function<void()> hook) {
  ExitState& st = exit_state();
  std::lock_guard<std::mutex> lock(st.mu);
  install_trampoline_locked(st);
  const HookId id = next_id();
  st.hooks.emplace_back(id, std::move(hook));
  return id;
}

void unregister_exit_hook(HookId id) {
  ExitState& st = exit_state();
  std::unique_lock<std::mutex> lock(st.mu);
  // After removal, waits until no other thread is running a hook with this id.
  std::erase_if(st.hooks, [id](const auto& h) { return h.first == id; });
  const auto self = std::this_thread::get_id();
  st.cv.wait(lock, [&] {
    return std::none_of(st.running.begin(), st.running.end(),
                        [&](const auto& r) { return r.first == id && r.second != self; });
  });
}

std::size_t exit_hook_count() {
  ExitState& st = exit_state();
  std::lock_guard<std::mutex> lock(st.mu);
  return st.hooks.size();
}

void run_exit_hooks() {
  set_process_exiting(true);
  ExitState& st = exit_state();
  std::unique_lock<std::mutex> lock(st.mu);
  // Ids are snapshotted newest first and each is looked up again under the lock. This tolerates
  // hooks that unregister themselves or others while the lock is released; hooks registered during
  // the run are not in the snapshot.
  std::vector<HookId> order;
  for (auto it = st.hooks.rbegin(); it != st.hooks.rend(); ++it) order.push_back(it->first);
  for (HookId id : order) {
    auto it = std::find_if(st.hooks.begin(), st.hooks.end(),
                           [id](const auto& h) { return h.first == id; });
    if (it == st.hooks.end()) continue;  // unregistered meanwhile
    std::function<void()> hook = it->second;
    st.running.emplace_back(id, std::this_thread::get_id());
    lock.unlock();
    try {
      hook();
    } catch (...) {
      logger().exception("Error in a process-exit hook");
    }
    // Releases the hook's captured state before unregister_exit_hook waiters are woken.
    hook = nullptr;
    lock.lock();
    st.running.erase(std::find(st.running.begin(), st.running.end(),
                               std::make_pair(id, std::this_thread::get_id())));
    st.cv.notify_all();
  }
  lock.unlock();
  if (process_cleanup_guard_enabled()) {
    try {
      end_child_processes();
    } catch (...) {
      logger().exception("Process cleanup failed");
    }
  }
}

// ------------------------------------------------- keyboard interrupt (SIGINT)

InterruptScope::InterruptScope(std::function<void()> on_interrupt) {
  // Takes over SIGINT only on the main thread and only from the default disposition. An ignored or
  // handled SIGINT, or an already active scope, leaves this scope inactive, and its destructor
  // does nothing.
  if (!is_main_thread()) return;
  struct sigaction current;
  if (::sigaction(SIGINT, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
  ensure_dispatcher();
  InterruptState& st = interrupt_state();
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.active) return;
  const struct sigaction sa = forwarding_action();
  if (::sigaction(SIGINT, &sa, &st.saved) != 0) return;
  // Drops any request left from before the scope.
  st.requested = false;
  st.active = true;
  st.on_interrupt = std::move(on_interrupt);
  active_ = true;
}

// Restores the saved disposition and drops an unconsumed request so it cannot reach a later scope.
InterruptScope::~InterruptScope() {
  if (!active_) return;
  InterruptState& st = interrupt_state();
  std::lock_guard<std::mutex> lock(st.mu);
  ::sigaction(SIGINT, &st.saved, nullptr);
  st.active = false;
  st.requested = false;
  st.on_interrupt = nullptr;
}

bool interrupt_requested() { return interrupt_state().requested.load(); }

// The lock-free read keeps the common case cheap; the flag is read again and consumed under mu.
void check_interrupt() {
  if (!is_main_thread()) return;
  InterruptState& st = interrupt_state();
  if (!st.requested.load()) return;
  std::lock_guard<std::mutex> lock(st.mu);
  throw_if_requested_locked(st);
}

// Returns true only when wake_on is set within d. Off the main thread no interrupt applies, and
// without an event it sleeps on an Event that is never set. A deadline that is not set means
// waiting without limit.
bool sleep_interruptible(Seconds d, const Event* wake_on) {
  if (!is_main_thread()) {
    if (wake_on) return wake_on->wait_for(d);
    const Event never;
    never.wait_for(d);
    return false;
  }
  check_interrupt();
  const auto deadline = steady_deadline_after(d);
  if (wake_on) {
    // Two things to wait for and no common wait: watch the event and look at
    // the interrupt state every 50 ms (a stop wakes at once; an interrupt,
    // which a person sends, within 50 ms).
    constexpr auto kSlice = std::chrono::milliseconds(50);
    for (;;) {
      auto slice = std::chrono::steady_clock::duration(kSlice);
      if (deadline) slice = std::min(slice, *deadline - std::chrono::steady_clock::now());
      if (wake_on->wait_for(slice)) return true;
      check_interrupt();
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
    }
  }
  InterruptState& st = interrupt_state();
  std::unique_lock<std::mutex> lock(st.mu);
  for (;;) {
    // Wakes come from dispatch_sigint, mark_done or spurious wake-ups, so each pass checks the
    // request again.
    throw_if_requested_locked(st);
    if (!deadline) {
      st.cv.wait(lock);
    } else if (st.cv.wait_until(lock, *deadline) == std::cv_status::timeout) {
      // An interrupt arriving together with the deadline still wins over the timeout.
      throw_if_requested_locked(st);
      return false;
    }
  }
}

namespace detail {

// Shared through shared_ptr so the marker and the waiter hold the same flag.
struct DoneFlag {
  bool done = false;  // guarded by the interrupt state's lock
};

std::shared_ptr<DoneFlag> make_done_flag() { return std::make_shared<DoneFlag>(); }

// Taking the interrupt lock means the waiter cannot miss this notify between its check and its
// wait.
void mark_done(const std::shared_ptr<DoneFlag>& flag) noexcept {
  InterruptState& st = interrupt_state();
  std::lock_guard<std::mutex> lock(st.mu);
  flag->done = true;
  st.cv.notify_all();
}

void wait_done_interruptible(const std::shared_ptr<DoneFlag>& flag) {
  InterruptState& st = interrupt_state();
  std::unique_lock<std::mutex> lock(st.mu);
  for (;;) {
    // A finished wait wins over an interrupt that arrives with it; the next
    // interruptible point sees the interrupt.
    if (flag->done) return;
    throw_if_requested_locked(st);
    st.cv.wait(lock);
  }
}

}  // namespace detail

// -------------------------------------------------------- immediate exit

void exit_now(int status) {
  // No child outlives the runner on this way out either.
  if (process_cleanup_guard_enabled()) {
    try {
      end_child_processes();
    } catch (...) {
      logger().exception("Process cleanup failed");
    }
  }
  // A failed flush is ignored, since _exit follows regardless.
  try {
    logger().flush();
  } catch (...) {
  }
  // _exit runs neither atexit hooks nor stdio flushing, so the logger and stdout are flushed by
  // hand and exit hooks do not run.
  std::fflush(stdout);
  ::_exit(status);
}

// ------------------------------------------------ process clean-up guard

void enable_process_cleanup_guard() {
#ifdef __linux__
  // As a subreaper, this process adopts orphaned descendants, which lets list_children see
  // grandchildren once their parent has died.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    throw OSError(errno_text("cannot make this process a child subreaper"));
  }
  {
    ExitState& st = exit_state();
    std::lock_guard<std::mutex> lock(st.mu);
    // Installs the trampoline even when no exit hook exists, so the clean-up still runs at exit.
    install_trampoline_locked(st);
  }
  // exchange makes only the first enable log.
  if (!g_guard_enabled.exchange(true)) {
    logger().info(
        "Process cleanup enabled: orphaned descendants are re-parented to this process, and child "
        "processes are ended after a SIGTERM stop and at exit");
  }
#else
  throw OSError("the process clean-up guard needs Linux");
#endif
}

bool process_cleanup_guard_enabled() { return g_guard_enabled.load(); }

void set_process_cleanup_grace(Seconds grace) { g_cleanup_grace_s.store(grace.count()); }

// Its own lock serialises the SIGTERM worker, the exit hooks and exit_now. The result counts every
// child found, adopted ones included. Example: children {10, 11}; 10 exits within the grace, 11
// ignores SIGTERM, so round 0 kills it. Its child 12 is then adopted, round 1 kills 12 and found
// becomes 3.
int end_child_processes() {
  static std::mutex* const mu = new std::mutex;
  std::lock_guard<std::mutex> lock(*mu);
  std::vector<pid_t> children = list_children();
  if (children.empty()) return 0;
  int found = static_cast<int>(children.size());
  // The grace period is read once, so a change during this call takes effect on the next.
  const Seconds grace(g_cleanup_grace_s.load());
  logger().info("Process cleanup: sending SIGTERM to %d child process(es)", found);
  for (pid_t pid : children) ::kill(pid, SIGTERM);
  int reaped = reap_children(children, grace);
  // Whatever is left, and what was adopted meanwhile (the orphaned children
  // of the processes just ended), gets SIGKILL; a few rounds catch the
  // adoptions that SIGKILL itself causes.
  for (int round = 0; round < 3; ++round) {
    const std::vector<pid_t> left = list_children();
    if (left.empty()) break;
    for (pid_t pid : left) {
      if (std::find(children.begin(), children.end(), pid) == children.end()) {
        children.push_back(pid);
        ++found;
      }
    }
    logger().info("Process cleanup: sending SIGKILL to %d child process(es) still running",
                  static_cast<int>(left.size()));
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    reaped += reap_children(left, Seconds(1.0));
  }
  logger().info("Process cleanup: reaped %d child process(es)", reaped);
  return found;
}

}  // namespace quelvora_protocol::utils
