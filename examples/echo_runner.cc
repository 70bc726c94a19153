#include "examples/echo_runner.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace examples {

namespace {

// ASCII upper case. Every other byte passes through unchanged, so UTF-8 text
// stays valid (and the result does not depend on the process locale).
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The words of a text, split at blanks, tabs and line breaks.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = text.find_first_not_of(" \t\r\n", pos);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \t\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    pos = end;
  }
  return out;
}

api::Status success() {
  api::Status status;
  status.set_code(api::SUCCESS);
  status.set_description("Success");
  return status;
}

// An empty successful response; add_text() fills in the outputs.
api::RunnerItemOutput success_output() {
  api::RunnerItemOutput result;
  *result.mutable_multi_output_response()->mutable_status() = success();
  return result;
}

void add_text(api::RunnerItemOutput& result, std::string text) {
  api::Output* output = result.mutable_multi_output_response()->add_outputs();
  *output->mutable_status() = success();
  output->mutable_data()->mutable_text()->set_raw(std::move(text));
}

// The tag of an image, by the size of its JPEG encoding: a picture with more
// detail compresses less, so a file of 8 KiB or more is "busy" and a smaller
// one "plain"; the score is the size relative to 16 KiB, at most 1.0. A crude
// but honest rule that needs no decoder.
void add_image_tag(api::RunnerItemOutput& result, const std::string& jpeg) {
  api::Output* output = result.mutable_multi_output_response()->add_outputs();
  *output->mutable_status() = success();
  api::Concept* concept_ = output->mutable_data()->add_concepts();
  concept_->set_id(jpeg.size() >= 8 * 1024 ? "busy" : "plain");
  concept_->set_name(concept_->id());
  concept_->set_value(std::min(1.0f, static_cast<float>(jpeg.size()) / (16.0f * 1024.0f)));
}

// The model itself: one output per input, its text upper-cased, or, for an
// image (such as a frame of an auto-annotation task), its tag.
api::RunnerItemOutput echo_upper(const api::RunnerItem& request) {
  api::RunnerItemOutput result = success_output();
  for (const api::Input& input : request.post_model_outputs_request().inputs()) {
    const std::string& image = input.data().image().base64();
    if (!image.empty()) {
      add_image_tag(result, image);
    } else {
      add_text(result, upper(input.data().text().raw()));
    }
  }
  return result;
}

}  // namespace

api::RunnerItemOutput EchoRunner::runner_item_predict(const api::RunnerItem& request) {
  // get_item_id() names the work item this thread serves; it is none when
  // the call does not come from a work loop (e.g. an auto-annotation task).
  logger->info("EchoRunner: predict for item %s with %d inputs", quelvora_protocol::get_item_id(),
               request.post_model_outputs_request().inputs_size());
  return echo_upper(request);
}

Generator<api::RunnerItemOutput> EchoRunner::runner_item_generate(api::RunnerItem request) {
  // The body runs lazily, on the work loop's thread, each time the runner asks
  // for the next output; so get_item_id() works here too.
  logger->info("EchoRunner: generate for item %s", quelvora_protocol::get_item_id());
  std::vector<std::vector<std::string>> per_input;
  std::size_t passes = 0;
  for (const api::Input& input : request.post_model_outputs_request().inputs()) {
    per_input.push_back(words(upper(input.data().text().raw())));
    passes = std::max(passes, per_input.back().size());
  }
  for (std::size_t k = 0; k < passes; ++k) {
    api::RunnerItemOutput result = success_output();
    for (const auto& input_words : per_input) {
      add_text(result, k < input_words.size() ? input_words[k] : std::string());
    }
    co_yield std::move(result);
  }
}

Generator<api::RunnerItemOutput> EchoRunner::runner_item_stream(
    Generator<api::RunnerItem> request_iterator) {
  logger->info("EchoRunner: stream for item %s", quelvora_protocol::get_item_id());
  // next() waits for the platform's next request message and returns none
  // once the client has ended its stream.
  while (auto request = request_iterator.next()) co_yield echo_upper(*request);
}

api::RunnerItemOutput EchoRunner::get_runner_item_output_for_status(const api::Status& status) {
  api::RunnerItemOutput result;
  *result.mutable_multi_output_response()->mutable_status() = status;
  return result;
}

}  // namespace examples
