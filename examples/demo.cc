// The demo: the EchoRunner serving a local fake platform over real loopback
// gRPC, end to end.
//
// It starts the fake platform, starts the runner against it (two work loops
// and the control connection), hands the platform one item of each method
// type - predict, generate, and a stream with two follow-up messages - waits
// until the runner has answered all three, prints what the platform received,
// then stops the runner and the platform.
//
// Standard output carries the demo's report; the runtime's own log lines go
// to standard error. Exit status 0 when every item was answered with
// successful outputs, 1 otherwise.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "examples/echo_runner.h"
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

  const bool ok = serve_items(platform, runner_ended);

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
  std::printf("Demo finished: every item was answered\n");
  return 0;
}
