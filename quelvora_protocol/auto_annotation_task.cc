#include "quelvora_protocol/auto_annotation_task.h"

#include <string_view>

#include "quelvora_protocol/utils/errors.h"

namespace quelvora_protocol {

std::string extract_task_id_from_runner_item_id(const std::string& item_id) {
  constexpr std::string_view kPrefix = "task-";
  if (!std::string_view(item_id).starts_with(kPrefix)) {
    throw ValueError("item_id for auto annotation task must start with 'task-'.");
  }
  const std::string_view rest = std::string_view(item_id).substr(kPrefix.size());
  const std::string_view task_id = rest.substr(0, rest.find('-'));
  if (task_id.empty()) {
    throw ValueError("Invalid format for auto annotation task item id '" + item_id +
                     "'; missing task ID.");
  }
  return std::string(task_id);
}

}  // namespace quelvora_protocol
