// The demo: the EchoRunner serving a local fake platform over real loopback
// gRPC, end to end.
//
// It starts the fake platform, starts the runner against it (two work loops
// and the control connection), hands the platform one item of each method
// type - predict, generate, and a stream with two follow-up messages - waits
// until the runner has answered all three and prints what the platform
// received. Then it makes a short clip with ffmpeg, has the platform offer an
// auto-annotation task on it, waits until the task has reported its end, and
// prints the task's notices and how many annotations and metrics reports the
// platform received. Last it stops the runner and the platform.
//
// Standard output carries the demo's report; the runtime's own log lines go
// to standard error. Exit status 0 when every item was answered with
// successful outputs and the task completed with annotations, 1 otherwise.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "examples/echo_runner.h"
#include "quelvora_protocol/utils/child_process.h"
#include "testing/fake_platform.h"

namespace {

using namespace std::chrono_literals;
namespace api = quelvora::api;
using quelvora::testing::CallKind;
using quelvora::testing::FakePlatform;
using quelvora::testing::WorkUnit;

// How long the demo waits for the runner's answers before it gives up.
constexpr auto kAnswerTimeout = 30s;

struct DemoItem {
  std::string id;
  std::string kind;  // "predict", "generate", "stream"
  api::RunnerMethodType method;
};

api::RunnerItem make_item(const std::string& id, api::RunnerMethodType method,
                          const std::string& text) {
  api::RunnerItem item;
  item.set_id(id);
  item.mutable_processing_info()->set_runner_method_type(method);
  item.mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_text()->set_raw(
      text);
  return item;
}

// A further request message of a stream item. It is sent once the platform
// has received `after_client_messages` messages on the call, so each request
// follows the runner's answer to the previous one.
WorkUnit::Followup followup(const std::string& id, const std::string& text,
                            std::size_t after_client_messages) {
  WorkUnit::Followup f;
  f.response.mutable_status()->set_code(api::SUCCESS);
  f.response.mutable_status()->set_description("Success");
  api::RunnerItem* item = f.response.add_runner_items();
  item->set_id(id);
  item->mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_text()->set_raw(
      text);
  f.after_client_messages = after_client_messages;
  return f;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string status_text(const api::Status& status) {
  std::string out = api::StatusCode_Name(status.code());
  if (!status.description().empty()) out += " " + quoted(status.description());
  if (!status.details().empty()) out += " (details: " + status.details() + ")";
  return out;
}

// The runner half-closes an item's call once it has posted everything for
// that item: then all its outputs have arrived.
bool item_answered(const FakePlatform& platform, const std::string& id) {
  for (const auto& call : platform.calls(CallKind::work)) {
    if (call.item_id == id && call.half_closed) return true;
  }
  return false;
}

// Prints the outputs the platform received for one item; returns whether
// there was at least one and all were successful.
bool report_item(const FakePlatform& platform, const DemoItem& item) {
  const auto messages = platform.outputs_for(item.id);
  std::printf("  %s (%s, %s): %zu output%s\n", item.id.c_str(), item.kind.c_str(),
              api::RunnerMethodType_Name(item.method).c_str(), messages.size(),
              messages.size() == 1 ? "" : "s");
  bool ok = !messages.empty();
  int n = 0;
  for (const auto& message : messages) {
    ok = ok && message.status().code() == api::SUCCESS;
    for (const auto& output : message.runner_item_outputs()) {
      const auto& response = output.multi_output_response();
      std::string texts;
      for (const auto& o : response.outputs()) {
        if (!texts.empty()) texts += ", ";
        texts += quoted(o.data().text().raw());
        if (o.status().code() != api::SUCCESS) {
          texts += " [" + api::StatusCode_Name(o.status().code()) + "]";
          ok = false;
        }
      }
      std::printf("    %d. %s: %s\n", ++n, status_text(message.status()).c_str(),
                  texts.empty() ? "(no texts)" : texts.c_str());
      if (response.status().code() != message.status().code()) {
        std::printf("       response status %s\n", status_text(response.status()).c_str());
      }
    }
  }
  return ok;
}

// Hands the platform one item of each method type, waits for the runner's
// answers and prints them. Returns whether every item was answered with
// successful outputs. `runner_ended` turns true if start() returns early.
bool serve_items(FakePlatform& platform, const std::atomic<bool>& runner_ended) {
  // Both work loops long-poll the platform before any work is handed out.
  if (!platform.wait_until(
          [&] { return runner_ended || platform.open_calls(CallKind::work) >= 2; },
          kAnswerTimeout) ||
      runner_ended) {
    std::printf("FAILED: the runner's work loops did not reach the platform\n");
    return false;
  }
  std::printf("EchoRunner polling with 2 work loops\n");

  const std::vector<DemoItem> items = {
      {"demo-predict-1", "predict", api::UNARY_UNARY},
      {"demo-generate-1", "generate", api::UNARY_STREAMING},
      {"demo-stream-1", "stream", api::STREAMING_STREAMING},
  };

  platform.enqueue(make_item(items[0].id, items[0].method, "hello world"));
  std::printf("Submitted %s: predict \"hello world\"\n", items[0].id.c_str());

  platform.enqueue(make_item(items[1].id, items[1].method, "one two three"));
  std::printf("Submitted %s: generate \"one two three\"\n", items[1].id.c_str());

  WorkUnit stream;
  stream.item = make_item(items[2].id, items[2].method, "first message");
  // Client messages on the call: the stream start, then one answer per
  // request; each follow-up waits for the answer to the request before it.
  stream.followups.push_back(followup(items[2].id, "second message", 2));
  stream.followups.push_back(followup(items[2].id, "third message", 3));
  stream.send_stream_end = true;
  platform.enqueue(std::move(stream));
  std::printf(
      "Submitted %s: stream \"first message\", \"second message\", \"third message\", "
      "then the end of the stream\n",
      items[2].id.c_str());

  const auto all_answered = [&] {
    for (const auto& item : items) {
      if (!item_answered(platform, item.id)) return false;
    }
    return true;
  };
  platform.wait_until([&] { return runner_ended || all_answered(); }, kAnswerTimeout);
  if (!all_answered()) {
    std::string names;
    for (const auto& item : items) {
      if (!item_answered(platform, item.id)) names += (names.empty() ? "" : ", ") + item.id;
    }
    if (runner_ended) {
      std::printf("FAILED: the runner ended before it answered %s\n", names.c_str());
    } else {
      std::printf("FAILED: no complete answer for %s within %lld s\n", names.c_str(),
                  static_cast<long long>(kAnswerTimeout.count()));
    }
    return false;
  }

  const bool control_open = platform.wait_control_calls(1, 5s);
  std::printf("Control connection: %s\n",
              control_open ? "open" : "not open (QUELVORA_CONTROL_CHANNEL_ENABLE is off?)");
  std::printf("Platform received:\n");
  bool ok = true;
  for (const auto& item : items) ok = report_item(platform, item) && ok;
  if (!ok) std::printf("FAILED: not every item was answered successfully\n");
  return ok;
}

// ------------------------------------------------------- auto-annotation

// How long the demo waits for the task to report its end.
constexpr auto kTaskTimeout = 60s;

// The task's request: the two concepts the example model tags frames with,
// "busy" and "plain", taken at any score, on `clip`.
api::RunnerItem task_item(const std::string& clip) {
  api::RunnerItem item;
  item.set_id("task-demo-1");
  item.mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
  api::AutoAnnotationRequest* request = item.mutable_auto_annotation_request();
  api::Task* task = request->mutable_task();
  task->set_id("demo");
  task->set_user_id("demo-user");
  task->set_app_id("demo-app");
  for (const char* id : {"busy", "plain"}) {
    api::TaskConcept* concept_ = task->add_concepts();
    concept_->mutable_concept_()->set_id(id);
    concept_->mutable_concept_()->set_value(1.0f);
    auto* config = concept_->mutable_auto_annotation_config();
    config->set_annotation_data_types(api::TAG);
    config->set_status_code(api::ANNOTATION_SUCCESS);
    config->mutable_threshold_range()->set_lower(0.0f);
    config->mutable_threshold_range()->set_upper(1.0f);
    config->mutable_threshold_range()->set_is_lower_inclusive(true);
    config->mutable_threshold_range()->set_is_upper_inclusive(true);
  }
  task->mutable_input_source()->set_type(api::TaskInputSource::INPUT);
  task->mutable_input_source()->set_id("demo-input");
  task->mutable_worker()->add_workers()->mutable_model()->mutable_model_version()->set_id(
      "demo-model-version");
  request->mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_video()->set_url(
      clip);
  request->set_authorization_value("demo-task-key");
  return item;
}

// The name of a notice annotation, or "" for a frame's annotation.
std::string notice_name(const api::Annotation& annotation) {
  const auto& metadata = annotation.data().metadata();
  const auto it = metadata.find("runner_notice");
  return it == metadata.end() ? std::string() : it->second;
}

std::vector<api::Annotation> received_annotations(const FakePlatform& platform) {
  std::vector<api::Annotation> out;
  for (const auto& request : platform.annotation_requests()) {
    for (const auto& a : request.annotations()) out.push_back(a);
  }
  return out;
}

bool task_reported_its_end(const FakePlatform& platform) {
  for (const auto& a : received_annotations(platform)) {
    const std::string name = notice_name(a);
    if (name == "task-completed" || name == "task-failed") return true;
  }
  return false;
}

// Makes a 3-second clip of generated test pictures (10 per second) in `dir`.
std::optional<std::string> make_clip(const std::filesystem::path& dir) {
  const std::string clip = (dir / "demo clip.mp4").string();
  try {
    quelvora_protocol::utils::ChildProcess ffmpeg(
        {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=3",
         "-c:v", "mpeg4", clip},
        {.stdout_stream = quelvora_protocol::utils::ChildProcess::Stream::kInherit});
    if (ffmpeg.wait() != 0) return std::nullopt;
  } catch (const std::exception& e) {
    std::printf("FAILED: cannot run ffmpeg: %s\n", e.what());
    return std::nullopt;
  }
  return clip;
}

// Offers one auto-annotation task on a clip made now, waits until the task
// has reported its end, and prints what the platform received. Returns
// whether the task completed with frame annotations and metrics.
bool serve_task(FakePlatform& platform, const std::atomic<bool>& runner_ended) {
  char pattern[] = "/tmp/quelvora-demo-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::printf("FAILED: cannot make a temporary folder\n");
    return false;
  }
  const std::filesystem::path dir = pattern;
  struct RemoveDir {
    const std::filesystem::path& dir;
    ~RemoveDir() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } remove_dir{dir};

  const std::optional<std::string> clip = make_clip(dir);
  if (!clip) {
    std::printf("FAILED: ffmpeg could not make the clip\n");
    return false;
  }
  const api::RunnerItem item = task_item(*clip);
  WorkUnit unit;
  unit.item = item;
  unit.primary_loop_only = true;  // only the runner's primary work loop takes tasks
  platform.enqueue(std::move(unit));
  std::printf("Submitted %s: auto-annotation of a 3 s clip made with ffmpeg (30 frames), "
              "concepts \"busy\" and \"plain\"\n",
              item.id().c_str());

  platform.wait_until(
      [&] {
        return runner_ended ||
               (task_reported_its_end(platform) && !platform.metrics_requests().empty());
      },
      kTaskTimeout);

  const auto start_outputs = platform.outputs_for(item.id());
  if (!start_outputs.empty() && start_outputs[0].runner_item_outputs_size() > 0) {
    std::printf("  %s: %s\n", item.id().c_str(),
                status_text(start_outputs[0].runner_item_outputs(0).multi_output_response().status())
                    .c_str());
  }
  const auto annotations = received_annotations(platform);
  std::printf("  Notices:\n");
  bool completed = false;
  std::size_t frame_tags = 0;
  std::map<std::string, int> per_concept;
  for (const auto& a : annotations) {
    const std::string name = notice_name(a);
    if (name.empty()) {
      ++frame_tags;
      for (const auto& f : a.data().frames()) {
        for (const auto& c : f.data().concepts()) ++per_concept[c.id()];
      }
      continue;
    }
    completed = completed || name == "task-completed";
    const auto details = a.data().metadata().find("details");
    std::printf("    %s%s\n", name.c_str(),
                details == a.data().metadata().end() ? "" : (" (" + details->second + ")").c_str());
  }
  std::size_t periods = 0;
  for (const auto& request : platform.metrics_requests()) {
    periods += static_cast<std::size_t>(request.runner_replica_task_metrics_size());
  }
  std::string tags;
  for (const auto& [concept_id, count] : per_concept) {
    tags += (tags.empty() ? "" : ", ") + concept_id + " " + std::to_string(count);
  }
  std::printf("  Platform received %zu annotations in %zu uploads: %zu frame tags%s and %zu notices; "
              "%zu task metrics report%s\n",
              annotations.size(), platform.annotation_requests().size(), frame_tags,
              tags.empty() ? "" : (" (" + tags + ")").c_str(), annotations.size() - frame_tags, periods,
              periods == 1 ? "" : "s");

  if (!completed) {
    std::printf(runner_ended ? "FAILED: the runner ended before the task completed\n"
                             : "FAILED: the task did not complete\n");
    return false;
  }
  if (frame_tags == 0 || periods == 0) {
    std::printf("FAILED: the task sent no frame annotations or no metrics\n");
    return false;
  }
  return true;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // keep the report in step with the log lines

  FakePlatform::Options platform_options;
  // An idle long poll answers "no work" after 100 ms, so the runner's stop
  // (which waits for each loop's current poll) takes no longer than that.
  platform_options.idle_poll_timeout = 100ms;
  FakePlatform platform(platform_options);
  platform.start();
  std::printf("Fake platform listening on %s\n", platform.address().c_str());

  // Constructed on the main thread, so SIGTERM would stop it too.
  examples::EchoRunner runner({
      .runner_id = "echo-runner",
      .nodepool_id = "demo-nodepool",
      .compute_cluster_id = "demo-cluster",
      .user_id = "demo-user",
      .base_url = platform.address(),
      .pat = "demo-pat",
      .num_parallel_polls = 2,
  });

  std::atomic<bool> runner_ended{false};
  std::optional<std::string> start_error;  // written by the runner thread before it ends
  std::thread runner_thread([&] {
    try {
      runner.start();
    } catch (const std::exception& e) {
      start_error = e.what();
    }
    runner_ended = true;
  });

  bool ok = serve_items(platform, runner_ended);
  if (ok) ok = serve_task(platform, runner_ended);

  runner.stop();
  runner_thread.join();
  std::printf("Runner stopped\n");
  platform.stop();
  std::printf("Fake platform stopped\n");

  if (start_error) {
    std::printf("FAILED: the runner ended with an error: %s\n", start_error->c_str());
    return 1;
  }
  if (!ok) return 1;
  std::printf("Demo finished: every item was answered and the task completed\n");
  return 0;
}
