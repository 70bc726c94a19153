// Builders shared by the auto-annotation task's tests: a valid request, a
// runner whose platform address nothing listens on (nothing is called in
// these tests), a census of the threads the library names, clips made with
// ffmpeg, a tagging model, and the notices the fake platform received.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quelvora/api/service.pb.h"
#include "quelvora_protocol/auto_annotation_task.h"
#include "quelvora_protocol/utils/child_process.h"
#include "quelvora_protocol/utils/event.h"
#include "quelvora_protocol/utils/threads.h"
#include "testing/fake_platform.h"
#include "testing/test_runner.h"

namespace quelvora_protocol::task_test {

namespace api = ::quelvora::api;

// A request that constructs: task "abc", one input with `url`, one concept,
// an input source of type INPUT and one worker with a model version.
inline api::AutoAnnotationRequest valid_request(const std::string& url = "/videos/clip.mp4") {
  api::AutoAnnotationRequest r;
  api::Task* t = r.mutable_task();
  t->set_id("abc");
  t->set_user_id("user-1");
  t->set_app_id("app-1");
  api::TaskConcept* c = t->add_concepts();
  c->mutable_concept_()->set_id("cat");
  c->mutable_concept_()->set_value(1.0f);
  c->mutable_auto_annotation_config()->set_annotation_data_types(api::TAG);
  c->mutable_auto_annotation_config()->set_status_code(api::ANNOTATION_SUCCESS);
  t->mutable_input_source()->set_type(api::TaskInputSource::INPUT);
  t->mutable_input_source()->set_id("input-1");
  t->mutable_worker()->add_workers()->mutable_model()->mutable_model_version()->set_id("mv-1");
  r.mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_video()->set_url(url);
  r.set_authorization_value("task-pat");
  return r;
}

inline std::unique_ptr<quelvora::testing::TestRunner> make_runner() {
  return std::make_unique<quelvora::testing::TestRunner>(
      quelvora::testing::runner_options("127.0.0.1:1"));
}

// valid_request() whose concept admits "cat" at any score in [0, 1], at the
// value 1.0.
inline api::AutoAnnotationRequest tagging_request(const std::string& url,
                                                  const std::string& task_id = "abc") {
  api::AutoAnnotationRequest r = valid_request(url);
  r.mutable_task()->set_id(task_id);
  auto* range = r.mutable_task()->mutable_concepts(0)->mutable_auto_annotation_config()
                    ->mutable_threshold_range();
  range->set_lower(0.0f);
  range->set_upper(1.0f);
  range->set_is_lower_inclusive(true);
  range->set_is_upper_inclusive(true);
  return r;
}

// A successful prediction: one output whose data holds the concept "cat" at
// `score`.
inline api::RunnerItemOutput tag_output(float score = 0.9f) {
  api::RunnerItemOutput out;
  out.mutable_multi_output_response()->mutable_status()->set_code(api::SUCCESS);
  api::Concept* c = out.mutable_multi_output_response()->add_outputs()->mutable_data()->add_concepts();
  c->set_id("cat");
  c->set_value(score);
  return out;
}

// Makes a clip with ffmpeg from `input_args` (e.g. a generated test source).
inline void make_clip(const std::filesystem::path& path, const std::vector<std::string>& input_args) {
  std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y"};
  argv.insert(argv.end(), input_args.begin(), input_args.end());
  argv.push_back(path.string());
  utils::ChildProcess make(argv, {.stdout_stream = utils::ChildProcess::Stream::kInherit});
  if (make.wait() != 0) throw std::runtime_error("ffmpeg could not make " + path.string());
}

// The name of a notice annotation, none for a prediction.
inline std::optional<std::string> notice_of(const api::Annotation& a) {
  const auto& m = a.data().metadata();
  const auto it = m.find("runner_notice");
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// Every annotation the platform received, in the order of the calls, from
// call number `from` on.
inline std::vector<api::Annotation> received_annotations(const quelvora::testing::FakePlatform& fake,
                                                         std::size_t from = 0) {
  std::vector<api::Annotation> out;
  const auto requests = fake.annotation_requests();
  for (std::size_t i = from; i < requests.size(); ++i) {
    for (const auto& a : requests[i].annotations()) out.push_back(a);
  }
  return out;
}

// The notice names among `annotations`, in order.
inline std::vector<std::string> notice_names(const std::vector<api::Annotation>& annotations) {
  std::vector<std::string> out;
  for (const auto& a : annotations) {
    if (auto n = notice_of(a)) out.push_back(*n);
  }
  return out;
}

inline std::size_t prediction_count(const std::vector<api::Annotation>& annotations) {
  std::size_t n = 0;
  for (const auto& a : annotations) n += notice_of(a) ? 0 : 1;
  return n;
}

// A point a model call stops at until the test opens it.
struct ModelGate {
  utils::Event reached;
  utils::Event open;
  // Marks the gate reached and waits (a broken test gives up after a while).
  void pass() {
    reached.set();
    open.wait_for(std::chrono::seconds(60));
  }
};

// Threads started through NamedThread (the task's worker, the upload pool's
// consumer, the watchdog, ...) that are still running. The process-wide
// signal dispatcher, which the first runner starts and which never ends, is
// left out: it may register itself only after a test took its count.
inline std::size_t live_named_threads() {
  std::size_t n = 0;
  for (const std::string& name : utils::live_thread_names()) n += name == "signal-dispatch" ? 0 : 1;
  return n;
}

}  // namespace quelvora_protocol::task_test
