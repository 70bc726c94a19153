/*
 * Keeps one process-wide ThreadPoolExecutor for BufferedStream read-ahead tasks. It is created on
 * first use and replaced whenever it is missing or shut down, so work can still be submitted after
 * a shutdown. Getting, submitting and shutting down all take the same mutex, which means a task
 * submitted through buffered_stream_submit never reaches a pool that is being shut down. The two
 * report functions log stream failures without letting any exception escape. seconds_digits
 * formats a second count as text.
 */
#include "quelvora_protocol/utils/buffered_stream.h"

#include <cmath>
#include <cstdlib>
#include <string_view>

#include "quelvora/utils/logging.h"

namespace quelvora_protocol::utils::detail {

namespace {

using quelvora::utils::logging::logger;

// The class-wide pool and its lock. Leaked: read-ahead tasks and hosting
// code may still reach it while static destructors run.
struct PoolSlot {
  // Because the mutex is not re-entrant, current_pool_locked expects its caller to hold it already
  // and never takes it itself.
  std::mutex mu;  // not re-entrant; guards pool
  std::shared_ptr<ThreadPoolExecutor> pool;
};

PoolSlot& slot() {
  // The function-local static is initialized once, safely under concurrent first calls, and is
  // never deleted.
  static PoolSlot* const s = new PoolSlot();
  return *s;
}

// The caller must hold s.mu. A pool that is missing or shut down is replaced by a new one with
// BUFFERED_STREAM_THREAD_POOL_SIZE threads.
const std::shared_ptr<ThreadPoolExecutor>& current_pool_locked(PoolSlot& s) {
  if (!s.pool || s.pool->is_shutdown()) {
    s.pool = std::make_shared<ThreadPoolExecutor>(BUFFERED_STREAM_THREAD_POOL_SIZE,
                                                  "BufferedStream");
  }
  return s.pool;
}

}  // namespace

// Logs only when the LOG_LEVEL environment variable is exactly "DEBUG"; an unset variable counts
// as INFO. Any exception raised while logging is swallowed.
void report_unbuffered_failure(const std::exception& e) noexcept {
  try {
    const char* level = std::getenv("LOG_LEVEL");
    if (std::string_view(level != nullptr ? level : "INFO") == "DEBUG") {
      logger().error(e, /*with_traceback=*/true);
    }
  } catch (...) {
  }
}

// Must be called inside a catch handler, because the bare throw rethrows the exception being
// handled. Deadline, cancel and unavailable RPC errors are logged at debug level. Other RPC errors
// and standard exceptions are logged as errors, and anything else is ignored.
void report_read_ahead_failure() noexcept {
  try {
    try {
      throw;
    } catch (const RpcError& e) {
      if (e.code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
        logger().debug("RPC DEADLINE_EXCEEDED. Likely due to current request taking too long overall.");
      } else if (e.code() == grpc::StatusCode::CANCELLED) {
        logger().debug("RPC CANCELLED. Likely due to client-side RPC cancellation when early stopping.");
      } else if (e.code() == grpc::StatusCode::UNAVAILABLE) {
        logger().debug("RPC UNAVAILABLE. Likely due to the API being down.");
      } else {
        logger().error(e, /*with_traceback=*/true);
      }
    } catch (const std::exception&) {
      logger().exception("Error fetching from stream");
    }
  } catch (...) {
  }
}

// The shared pointer keeps the returned pool alive even after a later shutdown resets the slot.
std::shared_ptr<ThreadPoolExecutor> buffered_stream_get_executor() {
  PoolSlot& s = slot();
  std::lock_guard<std::mutex> lock(s.mu);
  return current_pool_locked(s);
}

// It waits for running tasks while holding the lock, so other calls here block until the shutdown
// completes.
void buffered_stream_shutdown_executor() {
  PoolSlot& s = slot();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.pool || s.pool->is_shutdown()) return;
  s.pool->shutdown(/*wait=*/true);
  s.pool.reset();
}

Future<void> buffered_stream_submit(std::function<void()> task) {
  PoolSlot& s = slot();
  std::lock_guard<std::mutex> lock(s.mu);
  return current_pool_locked(s)->submit(std::move(task));
}

// A finite whole value below 1e15 in magnitude prints without decimals, e.g. 5.0 gives "5". The
// bound keeps the cast to long long exact and in range. Fractions, infinities and NaN go to
// shortest_real.
std::string seconds_digits(double seconds) {
  if (std::isfinite(seconds) && seconds == std::trunc(seconds) && std::fabs(seconds) < 1e15) {
    return std::to_string(static_cast<long long>(seconds));
  }
  return shortest_real(seconds);
}

}  // namespace quelvora_protocol::utils::detail
