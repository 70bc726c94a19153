// Small helpers shared by the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quelvora/utils/threads.h"

namespace quelvora::testing {

// Polls `pred` until it holds (true) or `timeout` passes (false): for state
// that offers nothing to wait on, such as log records or counters. The
// timeout is generous; it is reached only when something is broken.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Sets (a value) or unsets (nullopt) an environment variable for a scope.
// Change the environment only on the test's thread while no thread of the
// test reads it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    set(value);
  }
  ~ScopedEnv() { set(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> saved_;
};

// How long a soak runs: QP_SOAK_SECONDS when set, else `default_seconds`.
inline double soak_seconds(double default_seconds) {
  if (const char* v = std::getenv("QP_SOAK_SECONDS"); v && *v) return std::stod(v);
  return default_seconds;
}

// The seed of a soak's faults: QP_SOAK_SEED when set (to replay a run), else
// a fresh one.
inline std::uint64_t soak_seed() {
  if (const char* v = std::getenv("QP_SOAK_SEED"); v && *v) return std::stoull(v);
  return (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
}

// The named threads that appeared since `before` (live_thread_names() taken
// then) and still run, but for those that live for the process by design:
// the client's call helpers and the signal dispatcher the first runner
// installs.
inline std::vector<std::string> new_threads(const std::multiset<std::string>& before) {
  std::multiset<std::string> left(before);
  std::vector<std::string> out;
  for (const auto& name : quelvora::utils::live_thread_names()) {
    auto it = left.find(name);
    if (it != left.end()) {
      left.erase(it);
    } else if (name.rfind("stream-call-", 0) != 0 && name != "signal-dispatch") {
      out.push_back(name);
    }
  }
  return out;
}

}  // namespace quelvora::testing
