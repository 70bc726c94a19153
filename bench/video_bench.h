// The two sides of the video benchmark (video_bench.cc has the whole
// picture): the auto-annotation request it offers, and the runner that runs
// the task in a child process.
#pragma once

#include <cstdint>
#include <string>

#include "quelvora/api/service.pb.h"

namespace bench {

// A work item that starts an auto-annotation task with id `task_id` on
// `video_url` (a file path or a stream address), sampling every `sample_ms`
// milliseconds of media time (0: every frame).
quelvora::api::RunnerItem video_task_item(const std::string& task_id, const std::string& video_url,
                                          std::uint32_t sample_ms);

// The child's side: a runner (one work loop and the control connection)
// against the fake platform at `address`, whose model answers every frame at
// once with an empty output. Commands on standard input, one a line, answers
// on the original standard output:
//   "figures"   -> "figures <cpu_ns> <rss_kib> <hwm_kib> <context_switches>"
//   "task"      -> "task <done> <frames> <cpu_frame> <start_ns> <probed_ns> <first_ns> <last_ns>
//                   <first_cpu_ns> <last_cpu_ns> <first_worker_cpu_ns> <last_worker_cpu_ns>"
//                  (steady-clock and CPU-clock readings of the task's start() call,
//                  the end of its media probe, the first and last frame handed to
//                  the model, the worker thread's CPU time at those frames, and
//                  the process's CPU time at the first frame and at frame
//                  <cpu_frame> (it is read at every 16th frame only); -1 when
//                  not reached yet)
//   "wait N"    -> "done" once the task is done, "waiting" after N seconds
//   "threads"   -> "threads <name>=<ms> ..." CPU time of each thread so far
//   "quit"      -> ends the process at once (exit status 0)
// Prints "ready" once the runner is about to start. Returns only on failure.
int run_video_client(const std::string& address);

}  // namespace bench
