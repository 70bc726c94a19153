#include "quelvora_protocol/runner_settings.h"

#include <exception>
#include <mutex>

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

struct State {
  std::mutex mu;
  std::optional<RunnerSettings> override_settings;
};

State& state() {
  static State* s = new State();  // leaked: read by background threads at exit
  return *s;
}

const RunnerSettings& loaded() {
  static std::once_flag once;
  static RunnerSettings* settings = nullptr;
  static std::exception_ptr failure;
  std::call_once(once, [] {
    try {
      utils::constants_settings();
      utils::health_settings();
      task_settings();  // the auto-annotation task's settings load with the package
      settings = new RunnerSettings(parse_runner_settings(utils::process_env()));
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
  return *settings;
}

}  // namespace

const RunnerSettings& runner_settings() {
  const RunnerSettings& base = loaded();
  thread_local RunnerSettings copy;
  std::lock_guard<std::mutex> lock(state().mu);
  if (!state().override_settings) return base;
  copy = *state().override_settings;
  return copy;
}

namespace testing_hooks {
void override_runner_settings(std::optional<RunnerSettings> settings) {
  std::lock_guard<std::mutex> lock(state().mu);
  state().override_settings = settings;
}
}  // namespace testing_hooks

}  // namespace quelvora_protocol
