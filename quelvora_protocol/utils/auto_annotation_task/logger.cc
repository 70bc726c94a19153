#include "quelvora_protocol/utils/auto_annotation_task/logger.h"

#include <cstddef>

#include "quelvora_protocol/utils/text.h"

namespace quelvora_protocol::utils::auto_annotation_task {
namespace {

// The first `n` characters of a UTF-8 text (the whole text when shorter). A
// continuation byte never starts a character, so a multi-byte character is
// kept whole; stray bytes of broken UTF-8 count as characters of their own.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if ((byte & 0xC0) != 0x80) {
      if (chars == n) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

}  // namespace

Logger::Logger(Base& logger, std::string task_id)
    : target_(logger), task_id_(std::move(task_id)), id_prefix_("[" + first_chars(task_id_, 6)) {}

std::string Logger::process(std::string_view msg, std::optional<Micros> frame_time) const {
  std::string out = id_prefix_;
  if (frame_time) {
    out += ' ';
    out += duration_text(*frame_time);
  }
  out += "] ";
  out += msg;
  return out;
}

bool Logger::is_enabled_for(Level level) const noexcept { return target_.is_enabled_for(level); }

void Logger::emit(Level level, std::string message, bool with_traceback) {
  forward(target_, level, process(message), with_traceback);
}

}  // namespace quelvora_protocol::utils::auto_annotation_task
