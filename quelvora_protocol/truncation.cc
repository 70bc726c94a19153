#include "quelvora_protocol/truncation.h"

#include <algorithm>
#include <string>

#include "quelvora/api/resources.pb.h"
#include "quelvora/api/status.pb.h"
#include "quelvora/api/status_code.pb.h"
#include "quelvora_protocol/base_runner.h"
#include "quelvora_protocol/utils/text.h"

namespace quelvora_protocol {

namespace {

using quelvora::api::Data;
using quelvora::api::Output;
using quelvora::api::RunnerItemOutput;
using quelvora::api::Status;
using quelvora::utils::logging::Logger;

// Texts of this many bytes or fewer are never cut.
constexpr std::size_t kMaxUncutBytes = 1000;

// Cuts `text` to its first truncation_keep() characters followed by the
// suffix, and moves the estimate by the change in the text's size.
void cut_text(std::string& text, long long& current_size) {
  const long long old_bytes = static_cast<long long>(text.size());
  const long long keep = truncation_keep(old_bytes, current_size);
  text.resize(utf8_prefix_bytes(text, static_cast<std::size_t>(keep)));
  text.append(TRUNCATION_SUFFIX);
  current_size -= old_bytes - static_cast<long long>(text.size());
}

// Drops the bytes (and their memory: the message may wait in a send queue).
void clear_base64(std::string* base64, long long& current_size, Logger& logger,
                  const char* message) {
  current_size -= static_cast<long long>(base64->size());
  std::string().swap(*base64);
  logger.warning(message);
}

// Shrinks one output. Reads through the const accessors so that nothing is
// created in an output that has nothing to cut.
void truncate_output(Output& output, long long& current_size, Logger& logger) {
  const Data& data = output.data();

  if (data.has_text() && data.text().raw().size() > kMaxUncutBytes) {
    cut_text(*output.mutable_data()->mutable_text()->mutable_raw(), current_size);
  }

  for (int i = 0; i < data.parts_size(); ++i) {
    if (current_size <= TRUNCATION_TARGET_SIZE) break;
    if (data.parts(i).data().string_value().size() > kMaxUncutBytes) {
      cut_text(*output.mutable_data()->mutable_parts(i)->mutable_data()->mutable_string_value(),
               current_size);
    }
  }

  // Media go whatever the estimate says: a partial image is no use.
  bool cleared = false;
  if (data.has_image() && !data.image().base64().empty()) {
    clear_base64(output.mutable_data()->mutable_image()->mutable_base64(), current_size, logger,
                 "Cleared image.base64 due to size limit");
    cleared = true;
  }
  if (data.has_audio() && !data.audio().base64().empty()) {
    clear_base64(output.mutable_data()->mutable_audio()->mutable_base64(), current_size, logger,
                 "Cleared audio.base64 due to size limit");
    cleared = true;
  }
  if (data.has_video() && !data.video().base64().empty()) {
    clear_base64(output.mutable_data()->mutable_video()->mutable_base64(), current_size, logger,
                 "Cleared video.base64 due to size limit");
    cleared = true;
  }
  if (cleared) {
    Status* status = output.mutable_status();
    status->set_code(quelvora::api::FAILURE);
    status->set_description("Binary data cleared due to size limit");
    status->set_details("Image/audio/video data was removed because response exceeded size limit");
  }
}

}  // namespace

long long truncation_keep(long long text_bytes, long long current_size,
                          long long target_size) noexcept {
  const double ratio = static_cast<double>(target_size) / static_cast<double>(current_size);
  const auto share =
      static_cast<long long>((static_cast<double>(text_bytes) * ratio) * 0.9);
  return std::max(100LL, share);
}


bool truncate_runner_item_output(RunnerItemOutput& result, Logger& logger) {
  if (!result.has_multi_output_response()) return false;

  const long long original_size = static_cast<long long>(result.ByteSizeLong());
  if (original_size <= MAX_RUNNER_RESPONSE_SIZE) return false;

  logger.warning(
      "Runner response size (%d bytes) exceeds maximum allowed size (%d bytes). Truncating data "
      "to fit.",
      original_size, MAX_RUNNER_RESPONSE_SIZE);

  // From here on the size is an estimate: measuring again would walk the
  // whole message once per change.
  long long current_size = original_size;
  auto& response = *result.mutable_multi_output_response();
  for (int i = 0; i < response.outputs_size(); ++i) {
    if (current_size <= TRUNCATION_TARGET_SIZE) break;
    truncate_output(*response.mutable_outputs(i), current_size, logger);
  }

  const std::string original_text = std::to_string(original_size);
  const std::string current_text = std::to_string(current_size);
  Status* status = response.mutable_status();
  status->set_code(quelvora::api::SUCCESS);
  status->set_description("Success (output truncated to fit size limit)");
  status->set_details("Original size: " + original_text + " bytes, truncated to approx: " +
                      current_text + " bytes");

  logger.info("Successfully truncated response from " + original_text + " to approx " +
              current_text + " bytes");
  return true;
}

bool BaseRunner::_truncate_runner_item_output(api::RunnerItemOutput& result) {
  return truncate_runner_item_output(
      result, logger != nullptr ? *logger : quelvora::utils::logging::logger());
}

}  // namespace quelvora_protocol
