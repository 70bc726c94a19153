// Named threads and their registry under the runner's names: the ones of
// quelvora/utils/threads.h, shared with the client SDK stand-in (whose logger
// shows the thread names).
#pragma once

#include "quelvora/utils/threads.h"
#include "quelvora_protocol/utils/event.h"

namespace quelvora_protocol::utils {

using quelvora::utils::count_threads_with_prefix;
using quelvora::utils::current_thread_name;
using quelvora::utils::is_main_thread;
using quelvora::utils::live_thread_names;
using quelvora::utils::NamedThread;
using quelvora::utils::next_default_thread_name;
using quelvora::utils::thread_ident;
using quelvora::utils::thread_name_alive;

}  // namespace quelvora_protocol::utils
