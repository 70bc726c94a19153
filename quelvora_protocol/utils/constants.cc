#include "quelvora_protocol/utils/constants.h"

#include <algorithm>
#include <exception>
#include <mutex>

namespace quelvora_protocol::utils {

ConstantsSettings parse_constants_settings(const EnvLookup& env) {
  ConstantsSettings s;
  if (auto v = env("QUELVORA_TIME_BETWEEN_STREAM_REQUESTS")) {
    s.TIME_BETWEEN_STREAM_REQUESTS = parse_int_strict(*v);
  }
  // Computed in 128 bits so a gap at the edge of the 64-bit range cannot
  // wrap around: such a value fails the budget checks as a huge one should.
  const __int128 gap = s.TIME_BETWEEN_STREAM_REQUESTS;
  const __int128 wait = std::max<__int128>(XREAD_DURATION + 3, gap + 3);

  struct Check {
    bool holds;
    const char* message;
  };
  const Check checks[] = {
      {gap < wait, "Stream request too slow [1]"},
      {XREAD_DURATION < wait, "Buffer wait too short [2]"},
      {wait < TOTAL_BUFFER_EXECUTION_SECONDS, "Buffer waiting too long [3]"},
      {wait < MAX_MODEL_EXECUTION_SECONDS, "Buffer waits too long [4]"},
      {MAX_MODEL_EXECUTION_SECONDS < TOTAL_BUFFER_EXECUTION_SECONDS, "Model execution too long [5]"},
      {MAX_MODEL_EXECUTION_SECONDS <=
           REQUEST_STREAM_TOTAL_TIMEOUT - XREAD_DURATION - RUNNER_RESPONSE_BUFFER,
       "Model execution too long [6]"},
      {TOTAL_BUFFER_EXECUTION_SECONDS <= REQUEST_STREAM_TOTAL_TIMEOUT - RUNNER_RESPONSE_BUFFER,
       "Buffer execution too long [7]"},
      {REQUEST_STREAM_TOTAL_TIMEOUT <= SERVER_TIMEOUT - RUNNER_RESPONSE_BUFFER,
       "Total timeout too long [7]"},
  };
  for (const auto& c : checks) {
    if (!c.holds) throw AssertionError(c.message);
  }
  s.SINGLE_BUFFER_WAIT_SECONDS = static_cast<long long>(wait);
  return s;
}

const ConstantsSettings& constants_settings() {
  static std::once_flag once;
  static ConstantsSettings settings;
  static std::exception_ptr failure;
  std::call_once(once, [] {
    try {
      settings = parse_constants_settings(process_env());
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
  return settings;
}

RunnerTiming RunnerTiming::defaults() {
  const ConstantsSettings& s = constants_settings();
  RunnerTiming t;
  t.time_between_stream_requests = Seconds(static_cast<double>(s.TIME_BETWEEN_STREAM_REQUESTS));
  t.single_buffer_wait = Seconds(static_cast<double>(s.SINGLE_BUFFER_WAIT_SECONDS));
  return t;
}

}  // namespace quelvora_protocol::utils
