// The auto-annotation task: one long-running annotation job that a runner
// starts for an auto-annotation work item and stops on cancellation.
#pragma once

#include <string>

namespace quelvora_protocol {

// The task id carried by a task's work-item id. Such an id reads "task-",
// then the task id (which never contains '-'), then optionally "-" and a
// suffix that may contain more dashes: "task-abc", "task-abc-7" and
// "task-abc-x-y" all give "abc".
// Throws ValueError when the id does not begin with "task-" (compared
// case-sensitively) or when the task id comes out empty ("task-",
// "task--abc"). Pure; thread-safe.
std::string extract_task_id_from_runner_item_id(const std::string& item_id);

}  // namespace quelvora_protocol
