// The clients the benchmark compares, each run alone in a child process:
//  - "runner": the runtime (BaseRunner) with the trivial model, started on
//    the process's main thread as a model program starts it;
//  - "baseline": the same protocol turn per item on the plain generated stub
//    (synchronous API), one thread per loop, no runtime logic at all;
//  - "callobj" and "callobj-wait" (diagnostics, --with-call-object): the same
//    turn through the runtime's call object alone, without the work loop;
//    "callobj-wait" also waits for each call's end before the next turn, as
//    the baseline does.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/bench_support.h"
#include "quelvora/api/service.grpc.pb.h"
#include "quelvora/client/base.h"
#include "quelvora/client/stub.h"
#include "quelvora_protocol/base_runner.h"
#include "quelvora_protocol/utils/constants.h"

namespace bench {

namespace qp = quelvora_protocol;

namespace {

// ------------------------------------------------------------- the runner

class BenchRunner final : public qp::BaseRunner {
 public:
  using BaseRunner::BaseRunner;

  api::RunnerItemOutput runner_item_predict(const api::RunnerItem& request) override {
    return echo_output(request);
  }

  qp::Generator<api::RunnerItemOutput> runner_item_generate(api::RunnerItem request) override {
    return generate(std::move(request));
  }

  qp::Generator<api::RunnerItemOutput> runner_item_stream(
      qp::Generator<api::RunnerItem> requests) override {
    return stream(std::move(requests));
  }

  api::RunnerItemOutput get_runner_item_output_for_status(const api::Status& status) override {
    api::RunnerItemOutput out;
    *out.mutable_multi_output_response()->mutable_status() = status;
    return out;
  }

 private:
  static qp::Generator<api::RunnerItemOutput> generate(api::RunnerItem request) {
    co_yield echo_output(request);
  }
  static qp::Generator<api::RunnerItemOutput> stream(qp::Generator<api::RunnerItem> requests) {
    while (auto item = requests.next()) co_yield echo_output(*item);
  }
};

// --------------------------------------------------------- the baseline

// A request id of the runner's length ("runner-" + 32 hex digits), without
// the runner's random source: the baseline does no more than it must.
std::string baseline_request_id(unsigned thread, unsigned long long turn) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "runner-%08x%024llx", thread, turn);
  return buf;
}

// The first message of every turn, as the runner sends it.
api::PostRunnerItemOutputsRequest start_message() {
  api::PostRunnerItemOutputsRequest start;
  start.mutable_user_app_id()->set_user_id(kUserId);
  start.set_runner_id(kRunnerId);
  start.set_runner_replica_id(std::string(32, 'f'));
  start.set_nodepool_id(kNodepoolId);
  start.set_compute_cluster_id(kClusterId);
  start.mutable_status()->set_code(api::RUNNER_STREAM_START);
  start.mutable_status()->set_description("Success");
  return start;
}

void baseline_loop(api::Platform::Stub* stub, unsigned thread) {
  const api::PostRunnerItemOutputsRequest start = start_message();
  const auto deadline_after =
      std::chrono::seconds(quelvora_protocol::utils::REQUEST_STREAM_TOTAL_TIMEOUT);
  const std::string authorization = std::string("Key ") + kPat;

  for (unsigned long long turn = 0;; ++turn) {
    grpc::ClientContext ctx;
    ctx.AddMetadata(quelvora_protocol::utils::REQ_ID_METADATA_REQUEST_KEY,
                    baseline_request_id(thread, turn));
    ctx.AddMetadata("authorization", authorization);
    ctx.set_deadline(std::chrono::system_clock::now() + deadline_after);
    auto stream = stub->ProcessRunnerItems(&ctx);
    stream->Write(start);
    api::MultiRunnerItemResponse response;
    if (stream->Read(&response) && response.runner_items_size() == 1) {
      const api::RunnerItem& item = response.runner_items(0);
      api::PostRunnerItemOutputsRequest output;
      output.mutable_user_app_id()->set_user_id(kUserId);
      output.set_runner_item_id(item.id());
      output.set_runner_id(kRunnerId);
      output.set_nodepool_id(kNodepoolId);
      output.set_compute_cluster_id(kClusterId);
      output.mutable_status()->set_code(api::SUCCESS);
      output.mutable_status()->set_description("Success");
      *output.add_runner_item_outputs() = echo_output(item);
      stream->Write(output);
    }
    stream->WritesDone();
    while (stream->Read(&response)) {
    }
    const grpc::Status status = stream->Finish();
    if (!status.ok() && status.error_code() != grpc::StatusCode::CANCELLED) {
      std::fprintf(stderr, "baseline: call ended with %d %s\n", static_cast<int>(status.error_code()),
                   status.error_message().c_str());
    }
  }
}

// ------------------------------------------------- the call object alone

// The same turn through the runtime's call object (quelvora::client
// StreamCall) without the work loop around it: separates the cost of the
// call object from the cost of the loop's logic.
// With `wait_end`, each turn also waits for the call's end before the next
// one, as the baseline does (the runner does not).
void call_object_loop(quelvora::client::Stub* stub, unsigned thread, bool wait_end) {
  const api::PostRunnerItemOutputsRequest start = start_message();
  const std::string authorization = std::string("Key ") + kPat;
  for (unsigned long long turn = 0;; ++turn) {
    auto queue = std::make_shared<quelvora::client::SendQueue>();
    queue->put(start);
    quelvora::client::CallOptions options;
    options.metadata = {{quelvora_protocol::utils::REQ_ID_METADATA_REQUEST_KEY,
                         baseline_request_id(thread, turn)},
                        {"authorization", authorization}};
    options.timeout = std::chrono::seconds(quelvora_protocol::utils::REQUEST_STREAM_TOTAL_TIMEOUT);
    auto call = stub->ProcessRunnerItems(queue, std::move(options));
    try {
      auto r = call->read();
      if (r.kind == quelvora::client::ReadResult::Kind::Message && r.message.runner_items_size() == 1) {
        const api::RunnerItem& item = r.message.runner_items(0);
        api::PostRunnerItemOutputsRequest output;
        output.mutable_user_app_id()->set_user_id(kUserId);
        output.set_runner_item_id(item.id());
        output.set_runner_id(kRunnerId);
        output.set_nodepool_id(kNodepoolId);
        output.set_compute_cluster_id(kClusterId);
        output.mutable_status()->set_code(api::SUCCESS);
        output.mutable_status()->set_description("Success");
        *output.add_runner_item_outputs() = echo_output(item);
        queue->put(std::move(output));
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "callobj: %s\n", e.what());
    }
    queue->put(quelvora_protocol::utils::END_OF_QUEUE);
    if (wait_end) call->wait_done_for(std::chrono::seconds(60));
  }
}

// ------------------------------------------------------------- commands

// Serves the parent's commands until "quit" or the end of input; never
// returns.
[[noreturn]] void serve_commands(int reply_fd) {
  char line[128];
  while (std::fgets(line, sizeof line, stdin)) {
    if (std::strncmp(line, "figures", 7) == 0) {
      const ProcessFigures f = process_figures();
      answer(reply_fd, figures_answer(f));
    } else if (std::strncmp(line, "quit", 4) == 0) {
      break;
    }
  }
  std::fflush(stderr);
  _exit(0);
}

}  // namespace

int run_client(const std::string& kind, const std::string& address, int loops) {
  // Answers keep the real standard output; everything else printed there goes
  // to standard error, so it cannot be mistaken for an answer.
  const int reply_fd = take_answer_channel();
  if (reply_fd < 0) {
    std::perror("bench client: dup");
    return 2;
  }

  if (kind == "baseline") {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
    auto stub = api::Platform::NewStub(channel);
    for (int i = 0; i < loops; ++i) {
      std::thread([s = stub.get(), i] { baseline_loop(s, static_cast<unsigned>(i)); }).detach();
    }
    answer(reply_fd, "ready");
    serve_commands(reply_fd);
  }

  if (kind == "callobj" || kind == "callobj-wait") {
    auto stub = quelvora::client::make_grpc_stub(quelvora::client::make_channel(address));
    const bool wait_end = kind == "callobj-wait";
    for (int i = 0; i < loops; ++i) {
      std::thread([s = stub.get(), i, wait_end] {
        call_object_loop(s, static_cast<unsigned>(i), wait_end);
      }).detach();
    }
    answer(reply_fd, "ready");
    serve_commands(reply_fd);
  }

  if (kind != "runner") {
    std::fprintf(stderr, "bench client: unknown kind '%s'\n", kind.c_str());
    return 2;
  }
  try {
    qp::BaseRunnerOptions options;
    options.runner_id = kRunnerId;
    options.nodepool_id = kNodepoolId;
    options.compute_cluster_id = kClusterId;
    options.user_id = kUserId;
    options.base_url = address;
    options.pat = kPat;
    options.num_parallel_polls = loops;
    // Never destroyed: the process ends with _exit while the loops run.
    auto* runner = new BenchRunner(std::move(options));
    std::thread(serve_commands, reply_fd).detach();
    answer(reply_fd, "ready");
    runner->start();
    std::fprintf(stderr, "bench client: the runner ended\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench client: the runner failed: %s\n", e.what());
  }
  std::fflush(stderr);
  _exit(2);
}

}  // namespace bench
