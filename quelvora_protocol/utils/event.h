// Event and steady_deadline_after() under the runner's names: the ones of
// quelvora/utils/event.h, shared with the client SDK stand-in.
#pragma once

#include "quelvora/utils/event.h"

namespace quelvora_protocol::utils {

using quelvora::utils::Event;
using quelvora::utils::steady_deadline_after;

}  // namespace quelvora_protocol::utils
