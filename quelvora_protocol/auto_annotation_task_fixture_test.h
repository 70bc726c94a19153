// Builders shared by the auto-annotation task's tests: a valid request, a
// runner whose platform address nothing listens on (nothing is called in
// these tests), and a census of the threads the library names.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "quelvora/api/service.pb.h"
#include "quelvora_protocol/auto_annotation_task.h"
#include "quelvora_protocol/utils/threads.h"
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

// Threads started through NamedThread (the task's worker, the upload pool's
// consumer, the watchdog, ...) that are still running.
inline std::size_t live_named_threads() { return utils::live_thread_names().size(); }

}  // namespace quelvora_protocol::task_test
