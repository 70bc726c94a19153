// Named threads and the process-wide registry of their names.
//
// Linux keeps only 15 bytes of a thread's name, so "control-connection"
// shows as "control-connect" in the OS. A NamedThread sets that truncated OS
// name and also records its full name in a process-wide registry for as long
// as its body may run: the entry appears before the constructor returns (so a
// thread that is started but not yet scheduled counts) and is removed when
// the body returns (before join() returns). live_thread_names() and
// friends answer "is a thread named X running?" from that registry. Threads
// not started through NamedThread are not in it.
//
// A body never ends the process: anything it throws is caught at the top of the
// thread and written to stderr as
//   "Exception in thread <name>:\n" + format_exception(...)
// and the thread ends normally.
//
// NamedThread is a move-only handle much like std::thread, with two
// differences. Destroying (or move-assigning over) a handle whose thread was
// neither joined nor detached detaches it instead of terminating the process:
// such a thread behaves as a background thread that does not keep the process
// alive, so it must own (shared_ptr) everything it touches. And join() from
// the thread itself throws RuntimeError("cannot join current thread") rather
// than deadlocking; a component that may be stopped from its own thread
// checks is_current() and skips the join.
//
// Thread-safety: the free functions may be called from any thread. A
// NamedThread handle is not synchronised: one owner uses it at a time
// (is_alive() excepted, which any thread may call). The registry is a leaked
// singleton, valid during static destruction too.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quelvora/utils/event.h"

namespace quelvora::utils {

class NamedThread {
 public:
  // No thread.
  NamedThread() noexcept = default;

  // Starts a thread named `name` running `body`. An empty name is replaced by
  // next_default_thread_name(). Throws std::system_error when the thread
  // cannot be created.
  NamedThread(std::string name, std::function<void()> body);

  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&& other) noexcept;
  ~NamedThread();

  const std::string& name() const noexcept { return name_; }
  bool joinable() const noexcept { return thread_.joinable(); }
  std::thread::id get_id() const noexcept { return thread_.get_id(); }
  // True when called on this thread.
  bool is_current() const noexcept;
  // True from construction until the body (and its captures) have finished,
  // whether or not the thread was detached.
  bool is_alive() const;

  // Waits for the thread to end. Throws RuntimeError("cannot join current
  // thread") on the thread itself; does nothing when not joinable.
  void join();

  // Waits at most `timeout` for the body to finish; joins and returns true if
  // it did, returns false (still joinable) if not. Same self-join rule.
  template <class Rep, class Period>
  bool join_for(std::chrono::duration<Rep, Period> timeout) {
    if (!thread_.joinable()) return !is_alive();
    check_not_current();
    if (!finished_->wait_for(timeout)) return false;
    thread_.join();
    return true;
  }

  // Joins a thread whose body has finished and returns true; returns false
  // at once, still joinable, while the body runs. True when there is no
  // thread to join; false on the thread itself (it cannot join itself).
  bool try_join();

  void detach();

 private:
  void check_not_current() const;

  std::string name_;
  std::shared_ptr<Event> finished_;  // set when the body has finished
  std::thread thread_;
};

// "Thread-N" with N = 1, 2, ... across the process: a name for threads that
// have no particular one.
std::string next_default_thread_name();

// Full names of the registered threads still running their body, oldest first
// (a name used by several threads appears once per thread).
std::vector<std::string> live_thread_names();
bool thread_name_alive(std::string_view name);
std::size_t count_threads_with_prefix(std::string_view prefix);

// The full name of the calling thread when it is a NamedThread; otherwise
// "MainThread" on the process's main thread and "" on any other thread.
std::string current_thread_name();

// True on the process's initial thread (its thread id equals the process id).
// In a forked child, true on the thread that forked.
bool is_main_thread();

// The kernel's id of the calling thread (gettid): stable for the thread's
// life, unique among live threads, and what tools such as top show.
// Both ask the kernel once per thread (and once again in a forked child), so
// they cost no system call on the paths that ask at every wait.
long long thread_ident();

}  // namespace quelvora::utils
