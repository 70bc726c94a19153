/*
 * Supplies Batcher's default clock and the batch_size check its constructor runs while
 * initializing members.
 */
#include "quelvora_protocol/utils/batcher.h"

#include "quelvora_protocol/utils/errors.h"

namespace quelvora_protocol::utils {

double monotonic_seconds() {
  // The steady clock's epoch is arbitrary, so only differences between readings are meaningful.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long long checked_batch_size(long long batch_size) {
  if (batch_size < 1) throw ValueError("batch_size must be greater than 0");
  return batch_size;
}

}  // namespace quelvora_protocol::utils
