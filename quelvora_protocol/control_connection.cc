// The control connection: a second ProcessRunnerItems stream, beside the work
// loops, on which the platform announces cancelled items.
//
// The stream identifies itself as runner "control-<runner_id>", sends one
// opening request and then only listens. A response carrying exactly one item
// whose status is RUNNER_ITEM_CANCELLED aborts that item (_trigger_abort);
// every other response is ignored. When the stream ends the thread
// reconnects after control_reconnect_pause; when it fails, after
// control_error_pause and then control_reconnect_pause. With no stub it
// checks again every control_no_stub_wait. The pauses never grow and the
// attempts are not limited.
//
// Stopping. The loop tests the runner's is_stop at the top of each cycle. On
// top of that the connection is stopped through the runner's handle once a
// stopping runner has no work loop left (not at stop() itself: a loop that
// still finishes its item must hear of that item's cancellation), at the
// end of start(), whatever way start() ends (also when the stop it
// ran or waited for failed), and when the runner is destroyed: the pauses
// end at once and the open call (which has no deadline) is cancelled, so the
// thread ends promptly instead of staying in the stream until the platform
// ends it. From then on a cancellation it reads, or had read, starts no
// abort work. What a stop-induced end of the stream would log
// ("reconnecting...") is not logged.
//
// The thread touches the runner only through its handle, in short sections:
// reading its identity and timing once, and per cycle its is_stop, stub and
// credentials, and each cancellation. Between those it holds only what it
// owns: the handle, the call, the call's send queue and the shared logger.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "quelvora/api/service.pb.h"
#include "quelvora/api/status_code.pb.h"
#include "quelvora/client/stream_call.h"
#include "quelvora/client/stub.h"
#include "quelvora/utils/logging.h"
#include "quelvora_protocol/base_runner.h"
#include "quelvora_protocol/cancellation.h"
#include "quelvora_protocol/utils/constants.h"
#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/text.h"
#include "quelvora_protocol/utils/threads.h"

namespace quelvora_protocol {

namespace {

using quelvora::client::CallOptions;
using quelvora::client::Metadata;
using quelvora::client::ReadResult;
using quelvora::client::SendQueue;
using quelvora::client::StreamCall;
using quelvora::utils::logging::exc_info;
using quelvora::utils::logging::logger;

// What the thread reads from the runner once, when it starts.
struct ControlIdentity {
  std::string runner_id;
  api::PostRunnerItemOutputsRequest opening_request;
  utils::RunnerTiming timing;
};

api::PostRunnerItemOutputsRequest make_opening_request(const BaseRunner& runner,
                                                       const std::string& control_runner_id) {
  api::PostRunnerItemOutputsRequest request;
  *request.mutable_user_app_id() = runner.user_app_id;
  request.set_runner_id(control_runner_id);
  request.set_runner_replica_id(runner.runner_replica_id);
  request.set_nodepool_id(runner.nodepool_id);
  request.set_compute_cluster_id(runner.compute_cluster_id);
  request.mutable_status()->set_code(api::RUNNER_STREAM_START);
  request.mutable_status()->set_description("Control connection");
  return request;
}

// True when the thread should end: the connection was stopped, the runner is
// gone, or its is_stop is set.
bool should_stop(RunnerHandle& handle) {
  if (handle.control_connection_stopping()) return true;
  bool stop = true;
  handle.with_runner([&](BaseRunner& runner) { stop = runner.is_stop.load(); });
  return stop;
}

// testing_hooks::set_control_cancellation_read_hook(). Leaked: the control
// thread is detached.
struct ReadHook {
  std::mutex mu;
  std::function<void(const std::string&)> hook;  // guarded by mu
};

ReadHook& read_hook() {
  static auto* h = new ReadHook;
  return *h;
}

void run_read_hook(const std::string& item_id) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(read_hook().mu);
    hook = read_hook().hook;
  }
  if (hook) hook(item_id);
}

void handle_response(RunnerHandle& handle, const api::MultiRunnerItemResponse& response) {
  if (response.runner_items_size() != 1) return;
  const api::RunnerItem& item = response.runner_items(0);
  if (item.processing_info().status().code() != api::RUNNER_ITEM_CANCELLED) return;
  logger().info("Cancellation received on control connection for item_id: %s", item.id());
  run_read_hook(item.id());
  // A runner already gone has nothing left to abort, and a connection told to
  // stop (the runner's start() is ending) starts no abort work any more, not
  // even for a response read before.
  handle.with_runner_for_control([&](BaseRunner& runner) { _trigger_abort(runner, item.id()); });
}

// One connection: opens the call and reads it to its end. Returns normally
// when the stream ended cleanly; throws what opening or reading threw.
void listen_once(RunnerHandle& handle, const ControlIdentity& identity,
                 const std::shared_ptr<quelvora::client::Stub>& stub, const Metadata& credentials,
                 std::shared_ptr<SendQueue>& queue, std::shared_ptr<StreamCall>& call) {
  queue = std::make_shared<SendQueue>();
  queue->put(identity.opening_request);
  const std::string control_req_id = "runner-control-" + utils::uuid4_hex();
  Metadata metadata{{utils::REQ_ID_METADATA_REQUEST_KEY, control_req_id}, credentials.at(0)};
  CallOptions options;
  options.metadata = std::move(metadata);
  options.timeout = std::nullopt;  // no deadline: the stream stays open as long as the platform keeps it
  options.wait_for_ready = false;
  options.waits_read_events = false;  // it listens for days; the work loops' waits read
  call = stub->ProcessRunnerItems(queue, std::move(options));
  // Stopped in the meantime: end the new call at once, the read below returns.
  if (!handle.set_control_call(call)) call->cancel();
  logger().info("Control connection established, listening for cancellations...");
  for (;;) {
    ReadResult result = call->read();
    if (result.kind == ReadResult::Kind::End) return;
    if (result.kind == ReadResult::Kind::Message) handle_response(handle, result.message);
  }
}

void run_control_connection(const std::shared_ptr<RunnerHandle>& handle) {
  std::optional<ControlIdentity> identity;
  handle->with_runner([&](BaseRunner& runner) {
    const std::string control_runner_id = "control-" + runner.runner_id;
    identity = ControlIdentity{control_runner_id, make_opening_request(runner, control_runner_id),
                               runner.timing};
  });
  if (!identity) {  // the runner is already gone
    logger().info("Control connection stopped");
    return;
  }
  logger().info("Starting control connection with runner_id: %s", identity->runner_id);
  const utils::RunnerTiming& timing = identity->timing;

  while (!should_stop(*handle)) {
    std::shared_ptr<SendQueue> queue;
    std::shared_ptr<StreamCall> call;
    try {
      std::shared_ptr<quelvora::client::Stub> stub;
      Metadata credentials;
      handle->with_runner([&](BaseRunner& runner) {
        stub = runner.stub();
        credentials = runner.auth_helper.metadata;
      });
      if (!stub) {
        handle->wait_control_stop_for(timing.control_no_stub_wait);
        continue;
      }
      listen_once(*handle, *identity, stub, credentials, queue, call);
      queue->put(quelvora::client::EndOfQueue{});
      if (!handle->control_connection_stopping()) {
        logger().info("Control connection stream ended, reconnecting...");
      }
    } catch (const RpcError&) {
      if (queue) queue->put(quelvora::client::EndOfQueue{});
      if (!handle->control_connection_stopping()) {
        logger().warning(exc_info, "Control connection gRPC error, reconnecting in 5s...");
        handle->wait_control_stop_for(timing.control_error_pause);
      }
    } catch (...) {
      if (queue) queue->put(quelvora::client::EndOfQueue{});
      // The call may still be open: nobody reads it any more.
      if (call) call->cancel();
      if (!handle->control_connection_stopping()) {
        logger().error(exc_info, "Control connection error, reconnecting in 5s...");
        handle->wait_control_stop_for(timing.control_error_pause);
      }
    }
    handle->clear_control_call();
    handle->wait_control_stop_for(timing.control_reconnect_pause);
  }
  logger().info("Control connection stopped");
}

}  // namespace

void _start_control_connection(BaseRunner& runner) { run_control_connection(runner._handle()); }

void _launch_control_connection(BaseRunner& runner) {
  utils::NamedThread("control-connection", [handle = runner._handle()] {
    run_control_connection(handle);
  }).detach();
}

void _stop_control_connection(BaseRunner& runner) { runner._handle()->stop_control_connection(); }

namespace testing_hooks {

void set_control_cancellation_read_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(read_hook().mu);
  read_hook().hook = std::move(hook);
}

}  // namespace testing_hooks

}  // namespace quelvora_protocol
