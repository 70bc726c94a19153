// Process-wide hooks of the runner: the SIGTERM target, the process-exit
// hooks, the SIGINT interrupt of the main thread, the process clean-up guard
// and the immediate exit.
//
// Signals. A handler installed here does one thing: it writes the signal's
// number to a self-pipe (async-signal-safe). One leaked dispatcher thread
// ("signal-dispatch"), started at the first installation, reads the pipe and
// acts outside signal context:
//  - SIGTERM: the current SIGTERM target's stop runs on a leaked worker thread
//    ("sigterm-stop"), never on the interrupted thread. So a stop that takes
//    a lock the interrupted thread holds simply waits for it instead of
//    deadlocking, and a long stop does not hold up the dispatcher (a SIGINT
//    still gets through). SIGTERMs that arrive while a stop runs are folded
//    into one further stop.
//  - SIGINT: sets the process-wide "interrupt requested" state and wakes every
//    interruptible wait (below).
// A signal read from the pipe after its handler was removed again (the target
// was cleared, the interrupt scope ended) is raised once more, so it meets
// the disposition now in force, as if the handler had never been there.
//
// Thread-safety: every function may be called from any thread. All state is
// leaked on purpose: detached threads and the exit trampoline use it while
// static destructors run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/event.h"
#include "quelvora_protocol/utils/thread_pool_executor.h"
#include "quelvora_protocol/utils/threads.h"

namespace quelvora_protocol::utils {

using Seconds = std::chrono::duration<double>;

// Identifies one registration; 0 is never used.
using HookId = std::uint64_t;

// ----------------------------------------------------------- SIGTERM target

// Makes `stop` the process's SIGTERM action, replacing the previous target
// (the last caller wins; earlier targets are not chained). The first target
// installs the handler; the disposition that was in force is kept and comes
// back when the target is cleared. `stop` receives SIGTERM's number and runs
// on the "sigterm-stop" thread; what it throws is logged.
HookId set_sigterm_target(std::function<void(int)> stop);

// Removes the target `id` if it is still the current one (then the saved
// disposition is restored), and in any case waits until a stop of `id` that
// is running has returned, unless the caller is that stop itself. After it
// returns, `id`'s function is never called again.
void clear_sigterm_target(HookId id);

bool has_sigterm_target();

// ------------------------------------------------------- process-exit hooks

// Registers `hook` to run at process exit (std::exit or a return from main).
// One std::atexit trampoline, installed by the first registration or by
// enable_process_cleanup_guard(), whichever comes first, runs
// run_exit_hooks(). A hook's exception is logged.
HookId register_exit_hook(std::function<void()> hook);

// Removes the hook and waits until a call of it that is running has returned,
// unless the caller is that call. After it returns, the hook is never called
// again.
void unregister_exit_hook(HookId id);

std::size_t exit_hook_count();

// What the trampoline runs: marks the process as exiting
// (set_process_exiting(), so pools refuse new work), runs the registered hooks
// last-registered first, then the clean-up guard's end of child processes
// when the guard is enabled. Public for tests.
void run_exit_hooks();

// ------------------------------------------------- keyboard interrupt (SIGINT)

// While alive on the main thread, and only when SIGINT's disposition was the
// default one at construction, SIGINT no longer ends the process: it requests
// an interrupt that the main thread's interruptible waits turn into
// KeyboardInterrupt. The destructor restores the previous disposition and
// drops a request nobody consumed. Anywhere else (another thread, a SIGINT
// disposition of the host's own, a scope inside an active one) it does
// nothing and active() is false.
//
// `on_interrupt`, when given, is also called (on the signal dispatcher's
// thread, without any lock held) for each interrupt requested while the
// scope is active: it ends what is no interruptible wait, such as a child
// the main thread waits for. It must be short, must not throw, and must
// hold what it uses (it may run just after the scope ended).
class InterruptScope {
 public:
  explicit InterruptScope(std::function<void()> on_interrupt = {});
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  bool active() const noexcept { return active_; }

 private:
  bool active_ = false;
};

// Whether an interrupt was requested and not yet consumed.
bool interrupt_requested();

// On the main thread: when an interrupt is requested, consumes it and throws
// KeyboardInterrupt. Elsewhere: nothing.
void check_interrupt();

// Sleeps `d`. On the main thread an interrupt (pending or arriving) ends the
// sleep with KeyboardInterrupt. With `wake_on`, the sleep also ends as soon as
// that event is set (e.g. the runner stopping). Returns true when `wake_on`
// ended it, false when the time ran out.
bool sleep_interruptible(Seconds d, const Event* wake_on = nullptr);

namespace detail {
struct DoneFlag;
std::shared_ptr<DoneFlag> make_done_flag();
void mark_done(const std::shared_ptr<DoneFlag>& flag) noexcept;
// Waits until `flag` is marked, throwing KeyboardInterrupt on an interrupt.
void wait_done_interruptible(const std::shared_ptr<DoneFlag>& flag);
}  // namespace detail

// Waits until `f` is done (it does not fetch the result). On the main thread
// an interrupt ends the wait with KeyboardInterrupt; elsewhere a plain wait.
template <class T>
void wait_future_interruptible(const Future<T>& f) {
  if (!is_main_thread()) {
    f.wait();
    return;
  }
  auto flag = detail::make_done_flag();
  f.add_done_callback([flag](const Future<T>&) { detail::mark_done(flag); });
  detail::wait_done_interruptible(flag);
}

// -------------------------------------------------------- immediate exit

// Ends the process at once with `status`: ends the child processes when the
// clean-up guard is enabled (below), flushes the shared logger and standard
// output, then _exit(). No exit hooks and no static destructors run.
[[noreturn]] void exit_now(int status);

// ------------------------------------------------ process clean-up guard
//
// For a runner whose process tree must not outlive it (model workers holding
// a GPU, say) when its container is torn down. Linux only. Enabling it:
//  - makes this process a child subreaper (PR_SET_CHILD_SUBREAPER), so
//    descendants orphaned by the death of their parent are re-parented to
//    this process rather than to init, and stay reachable;
//  - after the SIGTERM target's stop has returned, at process exit after the
//    exit hooks, and before an immediate exit (exit_now: the keyboard
//    interrupt's status 130, the connection-error limit's status 1), ends
//    every child process: SIGTERM to each, up to the grace period (5 s) for
//    them to exit while they are reaped, then SIGKILL to whatever is left
//    (children adopted meanwhile included) and reaping.
// One info line is logged per action taken; nothing when there is no child.
// The process's group and session are left alone (job control keeps working).
// Children that other components start and wait for themselves are ended the
// same way: after a SIGTERM stop or at exit they are done by then; before an
// immediate exit they may still run, and nobody collects them any more. Adopted
// orphans that exit while the runner runs stay zombies until that clean-up.

// Idempotent. Throws OSError when the kernel refuses.
void enable_process_cleanup_guard();
bool process_cleanup_guard_enabled();
// The grace period between SIGTERM and SIGKILL (tests shorten it).
void set_process_cleanup_grace(Seconds grace);
// Ends the child processes as described; returns how many were found.
// Safe to call whether or not the guard is enabled.
int end_child_processes();

}  // namespace quelvora_protocol::utils
