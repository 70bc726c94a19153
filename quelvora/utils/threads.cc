#include "quelvora/utils/threads.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>

#include "quelvora/utils/errors.h"

namespace quelvora::utils {
namespace {

// Linux rejects thread names longer than 15 bytes (plus the terminator).
constexpr std::size_t kOsNameMax = 15;

class Registry {
 public:
  // Never destroyed: detached threads may still register or unregister
  // while static destructors run.
  static Registry& instance() {
    static Registry* const registry = new Registry;
    return *registry;
  }

  std::uint64_t add(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::uint64_t id = next_id_++;
    names_.emplace(id, name);
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    names_.erase(id);
  }

  template <class Fn>
  void for_each(Fn&& fn) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, name] : names_) fn(name);
  }

 private:
  mutable std::mutex mu_;
  std::uint64_t next_id_ = 0;                   // guarded by mu_
  std::map<std::uint64_t, std::string> names_;  // guarded by mu_; start order
};

// The calling thread's registered name, if it is a NamedThread.
thread_local const std::string* t_thread_name = nullptr;

void report_escaped_exception(const std::string& name, std::exception_ptr e) noexcept {
  try {
    // One write, so that reports of several threads do not interleave.
    const std::string text = "Exception in thread " + name + ":\n" + format_exception(e);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
  }
}

// `id` is the thread's registry entry, made by the constructor.
void run_thread_body(const std::string& name, std::uint64_t id, std::function<void()>& body,
                     Event& finished) {
  pthread_setname_np(pthread_self(), name.substr(0, kOsNameMax).c_str());
  Registry& registry = Registry::instance();
  t_thread_name = &name;
  try {
    body();
    body = nullptr;  // the captures die before the thread counts as finished
  } catch (...) {
    report_escaped_exception(name, std::current_exception());
    try {
      body = nullptr;
    } catch (...) {
      report_escaped_exception(name, std::current_exception());
    }
  }
  t_thread_name = nullptr;
  registry.remove(id);
  finished.set();
}

}  // namespace

NamedThread::NamedThread(std::string name, std::function<void()> body)
    : name_(name.empty() ? next_default_thread_name() : std::move(name)),
      finished_(std::make_shared<Event>()) {
  // Registered here, on the starting thread, not by the new thread once it
  // runs: a thread that was started but not yet scheduled must already count
  // as running (a census taken right after its starter ended would miss it).
  Registry& registry = Registry::instance();
  const std::uint64_t id = registry.add(name_);
  try {
    thread_ = std::thread([name = name_, id, body = std::move(body), finished = finished_]() mutable {
      run_thread_body(name, id, body, *finished);
    });
  } catch (...) {
    registry.remove(id);
    throw;
  }
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.detach();
    name_ = std::move(other.name_);
    finished_ = std::move(other.finished_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

NamedThread::~NamedThread() {
  if (thread_.joinable()) thread_.detach();
}

bool NamedThread::is_current() const noexcept {
  return thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
}

bool NamedThread::is_alive() const { return finished_ && !finished_->is_set(); }

void NamedThread::check_not_current() const {
  if (is_current()) throw RuntimeError("cannot join current thread");
}

void NamedThread::join() {
  if (!thread_.joinable()) return;
  check_not_current();
  thread_.join();
}

bool NamedThread::try_join() {
  if (!thread_.joinable()) return true;
  if (is_current() || !finished_->is_set()) return false;
  thread_.join();
  return true;
}

void NamedThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

std::string next_default_thread_name() {
  static std::atomic<std::uint64_t> counter{0};
  return "Thread-" + std::to_string(counter.fetch_add(1) + 1);
}

std::vector<std::string> live_thread_names() {
  std::vector<std::string> out;
  Registry::instance().for_each([&](const std::string& name) { out.push_back(name); });
  return out;
}

bool thread_name_alive(std::string_view name) {
  bool found = false;
  Registry::instance().for_each([&](const std::string& n) { found = found || n == name; });
  return found;
}

std::size_t count_threads_with_prefix(std::string_view prefix) {
  std::size_t count = 0;
  Registry::instance().for_each([&](const std::string& n) {
    if (std::string_view(n).substr(0, prefix.size()) == prefix) ++count;
  });
  return count;
}

std::string current_thread_name() {
  if (t_thread_name != nullptr) return *t_thread_name;
  return is_main_thread() ? "MainThread" : "";
}

namespace {

// The calling thread's kernel id and whether it is the main thread, asked of
// the kernel once per thread: the work loops ask at every wait. A forked
// child inherits the forking thread's copy although that thread now has
// another id and is the child's main thread, so the child forgets it.
struct ThreadIds {
  long long tid = 0;  // 0: not asked yet
  bool main = false;
};
thread_local ThreadIds t_ids;

void forget_ids_in_child() { t_ids = ThreadIds{}; }

const ThreadIds& ids() {
  if (t_ids.tid == 0) {
    // Registered before any thread caches its ids.
    static const int registered = pthread_atfork(nullptr, nullptr, forget_ids_in_child);
    (void)registered;
    t_ids.tid = static_cast<long long>(syscall(SYS_gettid));
    t_ids.main = t_ids.tid == static_cast<long long>(getpid());
  }
  return t_ids;
}

}  // namespace

bool is_main_thread() { return ids().main; }

long long thread_ident() { return ids().tid; }

}  // namespace quelvora::utils
