#include "quelvora_protocol/runner_settings.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "quelvora_protocol/auto_annotation_task_settings.h"
#include "quelvora_protocol/utils/constants.h"
#include "quelvora_protocol/utils/health.h"

namespace quelvora_protocol {

RunnerSettings parse_runner_settings(const utils::EnvLookup& env) {
  RunnerSettings s;
  s.EXTRA_LOGS = utils::parse_flag(env("EXTRA_LOGS"), false);
  s.QUELVORA_CONTROL_CHANNEL_ENABLE =
      utils::parse_flag(env("QUELVORA_CONTROL_CHANNEL_ENABLE"), true);
  s.QUELVORA_ENABLE_PROCESS_CLEANUP =
      utils::parse_flag(env("QUELVORA_ENABLE_PROCESS_CLEANUP"), false);
  return s;
}

namespace {

// What the one load produced: the settings, or the error that every use
// raises.
struct Loaded {
  const RunnerSettings* settings = nullptr;
  std::exception_ptr failure;
};

Loaded load() {
  Loaded out;
  try {
    utils::constants_settings();
    utils::health_settings();
    task_settings();  // the auto-annotation task's settings load with the package
    out.settings = new RunnerSettings(parse_runner_settings(utils::process_env()));
  } catch (...) {
    out.failure = std::current_exception();
  }
  return out;
}

// The settings a test put in place, or null. Every override stays allocated
// for the life of the process (a reader may still hold a reference to an
// earlier one), so the read path needs neither a lock nor a copy.
std::atomic<const RunnerSettings*> g_override{nullptr};

}  // namespace

// Read on every turn of every work loop: after the first call this is one
// initialised-static test and one atomic load, no lock.
const RunnerSettings& runner_settings() {
  static const Loaded* const loaded = new Loaded(load());  // leaked: read by background threads at exit
  if (loaded->failure) std::rethrow_exception(loaded->failure);
  if (const RunnerSettings* o = g_override.load(std::memory_order_acquire)) return *o;
  return *loaded->settings;
}

namespace testing_hooks {
void override_runner_settings(std::optional<RunnerSettings> settings) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<const RunnerSettings>>();
  std::lock_guard<std::mutex> lock(mu);
  if (!settings) {
    g_override.store(nullptr, std::memory_order_release);
    return;
  }
  kept->push_back(std::make_unique<const RunnerSettings>(*settings));
  g_override.store(kept->back().get(), std::memory_order_release);
}
}  // namespace testing_hooks

}  // namespace quelvora_protocol
