// END_OF_QUEUE and BlockingQueue<T> under the runner's names: the ones of
// quelvora/utils/end_of_queue.h, shared with the client SDK stand-in (whose
// send queues end with the same END_OF_QUEUE).
#pragma once

#include "quelvora/utils/end_of_queue.h"
#include "quelvora_protocol/utils/event.h"

namespace quelvora_protocol::utils {

using quelvora::utils::BlockingQueue;
using quelvora::utils::END_OF_QUEUE;
using quelvora::utils::EndOfQueue;

}  // namespace quelvora_protocol::utils
