// The runner module's settings, read once per process at the library's first
// use, after the settings it builds on (the timing constants, the health
// module's flag and the auto-annotation task settings); a failure of any of
// them is raised to that use and again to every later one.
//
// Flags are on exactly when the variable's value (the default's when unset),
// lower-cased, is "true", "1" or "yes"; nothing is trimmed, and a variable set
// to the empty text is off even where the default is on.
#pragma once

#include <optional>

#include "quelvora_protocol/utils/env.h"

namespace quelvora_protocol {

// The start of the text of the error a worker pool raises when work is
// submitted after it was shut down, as happens while the process exits.
// Matched as a substring.
inline constexpr const char* RUNTIME_EXECUTOR_SHUTDOWN_ERROR = "cannot schedule new futures after";

struct RunnerSettings {
  bool EXTRA_LOGS = false;                      // EXTRA_LOGS, default "false"
  bool QUELVORA_CONTROL_CHANNEL_ENABLE = true;  // default "true"
  bool QUELVORA_ENABLE_PROCESS_CLEANUP = false;  // default "false"
};

RunnerSettings parse_runner_settings(const utils::EnvLookup& env);

// Loads the library's settings once (timing constants, health flag, runner
// flags) and returns the runner's; throws what failed to load.
const RunnerSettings& runner_settings();

namespace testing_hooks {
// Replaces the process's runner settings (nullopt: back to the loaded ones).
void override_runner_settings(std::optional<RunnerSettings> settings);
}  // namespace testing_hooks

}  // namespace quelvora_protocol
