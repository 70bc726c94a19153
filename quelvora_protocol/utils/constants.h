// The time budget of one work-stream request and of the waits inside it, the
// work loop's pacing values, the call-metadata keys and the request-stream
// errors.
//
// The budget reads from the outside in: the platform gives one work-stream
// request SERVER_TIMEOUT; the runner's own limit, REQUEST_STREAM_TOTAL_TIMEOUT,
// keeps RUNNER_RESPONSE_BUFFER in hand; inside it, reading a request stream may
// take at most TOTAL_BUFFER_EXECUTION_SECONDS and model execution at most
// MAX_MODEL_EXECUTION_SECONDS. A single wait for the next request message,
// SINGLE_BUFFER_WAIT_SECONDS, must outlast both the read duration and the
// largest allowed gap between two messages (TIME_BETWEEN_STREAM_REQUESTS) and
// stay below both budgets.
//
// TIME_BETWEEN_STREAM_REQUESTS comes from QUELVORA_TIME_BETWEEN_STREAM_REQUESTS
// and is read once, at the library's first use (constants_settings()); a value
// that is not a whole number, or that breaks one of the consistency checks,
// makes that use, and every later one, fail. parse_constants_settings() is the
// same computation over any environment, for tests.
//
// RunnerTiming gathers the waits of the work loops, the request streams and
// the control connection with these values as defaults; those components
// read their waits from a runner's RunnerTiming, which tests shrink to
// milliseconds. Other components keep their waits as constants or
// parameters of their own.
#pragma once

#include <chrono>
#include <string>

#include "quelvora_protocol/utils/end_of_queue.h"
#include "quelvora_protocol/utils/env.h"
#include "quelvora_protocol/utils/errors.h"

namespace quelvora_protocol::utils {

inline constexpr long long MAX_CONN_ERRORS = 120;
inline constexpr long long MAX_CONN_ERROR_INTERVAL_SEC = 1800;
inline constexpr long long XREAD_DURATION = 40;
inline constexpr long long SERVER_TIMEOUT = 1850;
inline constexpr long long RUNNER_RESPONSE_BUFFER = 5;
inline constexpr long long REQUEST_STREAM_TOTAL_TIMEOUT = SERVER_TIMEOUT - RUNNER_RESPONSE_BUFFER;
inline constexpr long long TOTAL_BUFFER_EXECUTION_SECONDS =
    REQUEST_STREAM_TOTAL_TIMEOUT - RUNNER_RESPONSE_BUFFER;
inline constexpr long long MAX_MODEL_EXECUTION_SECONDS =
    REQUEST_STREAM_TOTAL_TIMEOUT - XREAD_DURATION - RUNNER_RESPONSE_BUFFER;
inline constexpr int BUFFERED_STREAM_THREAD_POOL_SIZE = 32;
inline constexpr long long GRPC_STREAM_READ_MESSAGE_TIMEOUT = XREAD_DURATION + 6;
inline constexpr long long GRPC_STREAM_FUTURE_TIMEOUT = 3;
inline constexpr double TIME_BEFORE_RETRY = 1.0;
inline constexpr long long TIME_TO_WAIT_FOR_DELETION = 300;
inline constexpr const char* REQ_ID_METADATA_KEY = "req_id";
inline constexpr const char* TRACING_METADATA_KEY = "tracing-span-info";
inline constexpr const char* REQ_ID_METADATA_REQUEST_KEY = "x-request-id";
inline constexpr double TIME_DELAY_BETWEEN_THREAD_STARTS = 0.02;

// The two values that depend on the environment.
struct ConstantsSettings {
  long long TIME_BETWEEN_STREAM_REQUESTS = 60;
  long long SINGLE_BUFFER_WAIT_SECONDS = 63;
};

// Reads QUELVORA_TIME_BETWEEN_STREAM_REQUESTS (60 when unset) and runs the
// eight consistency checks in order. Throws ValueError for a value that is not
// a whole number, AssertionError with the failed check's message otherwise.
ConstantsSettings parse_constants_settings(const EnvLookup& env);

// The process's settings, computed once from the process environment at the
// first call; a failure is thrown again on every call.
const ConstantsSettings& constants_settings();

inline long long TIME_BETWEEN_STREAM_REQUESTS() {
  return constants_settings().TIME_BETWEEN_STREAM_REQUESTS;
}
inline long long SINGLE_BUFFER_WAIT_SECONDS() {
  return constants_settings().SINGLE_BUFFER_WAIT_SECONDS;
}

// A read from a request stream or a work-stream call ran out of time.
class RequestStreamTimeout : public Error {
 public:
  using Error::Error;
};

// No next request message arrived within one wait, though the budget is not
// yet spent.
class RequestStreamEmpty : public Error {
 public:
  using Error::Error;
};

// The user's request messages arrive too slowly.
class RequestStreamUserTooSlow : public Error {
 public:
  using Error::Error;
};

using Seconds = std::chrono::duration<double>;

// The waits of the work loops, the request streams and the control
// connection. defaults() holds the values above.
struct RunnerTiming {
  Seconds request_stream_total_timeout{static_cast<double>(REQUEST_STREAM_TOTAL_TIMEOUT)};
  Seconds per_message_timeout{static_cast<double>(GRPC_STREAM_FUTURE_TIMEOUT)};
  Seconds final_read_wait{2.0};
  Seconds time_between_stream_requests{60.0};
  Seconds time_before_retry{TIME_BEFORE_RETRY};
  Seconds time_to_wait_for_deletion{static_cast<double>(TIME_TO_WAIT_FOR_DELETION)};
  Seconds stub_refresh_timeout{static_cast<double>(GRPC_STREAM_READ_MESSAGE_TIMEOUT)};
  Seconds thread_start_delay{TIME_DELAY_BETWEEN_THREAD_STARTS};
  Seconds control_no_stub_wait{1.0};
  Seconds control_reconnect_pause{1.0};
  Seconds control_error_pause{5.0};
  Seconds single_buffer_wait{63.0};
  Seconds total_buffer_execution{static_cast<double>(TOTAL_BUFFER_EXECUTION_SECONDS)};

  // The defaults, with the environment-dependent values of
  // constants_settings() (so this throws when those failed to load).
  static RunnerTiming defaults();
};

}  // namespace quelvora_protocol::utils
