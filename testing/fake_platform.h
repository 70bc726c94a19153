// FakePlatform: an in-process stand-in for the platform's gRPC service, for
// end-to-end tests, the demo and the benchmarks.
//
// It is a real gRPC server on 127.0.0.1 (port 0 on the first start, the port
// read back), serving `quelvora.api.Platform` with message size limits lifted
// (outputs may exceed 128 MiB). The runner talks to it over loopback exactly as
// it talks to the platform.
//
// ProcessRunnerItems calls are told apart by their first client message:
//  - a call whose first message has a `runner_id` starting with "control-" is a
//    control call: it is kept open and only ever receives what the test sends
//    with send_cancellation()/send_control_response(); end_control_calls()
//    ends it; a client half-close ends it with OK;
//  - every other call is a work call. Unless a script was pushed for it, a work
//    call models the platform's long poll: it waits for a queued WorkUnit, then
//    sends initial metadata ("req_id", "fake-req-<n>") and
//    MultiRunnerItemResponse{status SUCCESS, runner_items=[unit.item]}, then the
//    unit's follow-ups and optional RUNNER_STREAM_END response. When nothing is
//    queued within Options::idle_poll_timeout it answers "no work"
//    (status SUCCESS, no items). Either way the call ends with OK (or the unit's
//    final status) once the client half-closes.
// A client cancellation (or deadline) ends a call's script at once; it is
// recorded in CallRecord::cancelled_by_client.
//
// Work units and scripts are queues shared by all work calls (first come,
// first served); they survive stop()/restart(), as do the records.
//
// Every wait inside the fake (for work, for client messages, for a half-close,
// a hang, a scripted delay) ends early when the client cancels the call or the
// fake is stopped; stop() then ends the open calls with UNAVAILABLE.
//
// Thread safety: every public member may be called from any thread at any
// time, while the runner's threads talk to the server. Do not call members of
// the fake from inside a wait_until() predicate other than the accessors
// (calls(), outputs_for(), pending_work(), open_calls(), ...): they are safe
// there, but stop()/restart() are not meant to be.
#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quelvora/api/service.pb.h"
#include "quelvora/api/status_code.pb.h"

namespace quelvora::testing {

using MetadataPairs = std::vector<std::pair<std::string, std::string>>;

// A gRPC status the fake ends a call (or fails an RPC) with.
struct RpcStatus {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string details;
};

// One piece of work the fake hands to the next work call that polls.
struct WorkUnit {
  // A further response of the same call, sent after the first one (request
  // streams). It waits `delay` and, when `after_client_messages` is non-zero,
  // until the call has received that many client messages in total.
  struct Followup {
    api::MultiRunnerItemResponse response;
    std::chrono::milliseconds delay{0};
    std::size_t after_client_messages = 0;
  };

  api::RunnerItem item;
  // Value of the "req_id" initial-metadata pair; a fresh "fake-req-<n>" when
  // unset.
  std::optional<std::string> req_id;
  // Leave the "req_id" pair out of the initial metadata.
  bool no_initial_metadata = false;
  // More initial-metadata pairs (e.g. "tracing-span-info"). Keys must be
  // lower-case.
  MetadataPairs extra_initial_metadata;
  std::vector<Followup> followups;
  // After the follow-ups, send a response whose status code is
  // RUNNER_STREAM_END.
  bool send_stream_end = false;
  // Status the call ends with once the client half-closes (OK when unset).
  std::optional<RpcStatus> final_status;
  // Hand the unit only to a work call of the runner's primary work loop (its
  // "x-request-id" ends in "-p"), as a platform does with auto-annotation
  // tasks, which only that loop takes. Other calls pass it over.
  bool primary_loop_only = false;
  // Hand the unit only to a work call of another loop than the primary one.
  bool other_loops_only = false;
  // End the call that takes the unit with this status at once, handing out
  // nothing: a platform that fails a long poll.
  std::optional<RpcStatus> fail_call_with;
};

// A scripted work call: a list of steps the fake runs instead of the default
// long poll. Build it with the chainable members or start from one of the
// static builders:
//   fake.push_script(CallScript::finish_with(grpc::StatusCode::UNAVAILABLE, "x"));
//   fake.push_script(CallScript().wait_client_messages(1).send_status(
//       api::RUNNER_NEEDS_RETRY).wait_half_close());
// Initial metadata ("req_id", "fake-req-<n>") goes out automatically before
// the first response unless the script sent its own (send_initial_metadata) or
// asked for none (no_initial_metadata). A script without a finish step ends
// like the default: it waits for the client's half-close and finishes OK.
// A step that waits ends early when the client has stopped sending (for
// wait_client_messages) and always on a client cancellation or stop().
class CallScript {
 public:
  struct Step {
    enum class Kind {
      send_initial_metadata,  // metadata
      send_response,          // response
      take_work,              // take the next queued unit, serve it as the default would
      delay,                  // delay
      wait_client_messages,   // count: total client messages on this call
      wait_half_close,
      hang,    // until the client cancels or the fake stops
      finish,  // status: end the call now
    };
    Kind kind = Kind::delay;
    MetadataPairs metadata;
    api::MultiRunnerItemResponse response;
    std::chrono::milliseconds delay{0};
    std::size_t count = 0;
    RpcStatus status;
  };

  CallScript& send_initial_metadata(MetadataPairs pairs);
  CallScript& send_response(api::MultiRunnerItemResponse response);
  // A response with only a status code (no items).
  CallScript& send_status(api::StatusCode code);
  // The default long poll: waits for a queued unit and serves it with its
  // follow-ups, or answers "no work" after Options::idle_poll_timeout. A
  // client half-close ends the wait without taking a unit.
  CallScript& take_work();
  CallScript& delay(std::chrono::milliseconds d);
  CallScript& wait_client_messages(std::size_t n);
  CallScript& wait_half_close();
  CallScript& hang_until_cancelled();
  CallScript& finish(grpc::StatusCode code, std::string details = {});
  // Never send the automatic initial metadata.
  CallScript& no_initial_metadata();

  // One response with status `code` and no items, then the default end.
  static CallScript respond_status(api::StatusCode code);
  // Ends the call at once with `code` (no response, no metadata).
  static CallScript finish_with(grpc::StatusCode code, std::string details = {});
  // Sends nothing (not even initial metadata) until the client cancels or the
  // fake stops.
  static CallScript hang();
  // Waits `d`, then serves the next queued unit like the default.
  static CallScript delay_then_take_work(std::chrono::milliseconds d);

  const std::vector<Step>& steps() const { return steps_; }
  bool auto_initial_metadata() const { return !no_initial_metadata_; }

 private:
  std::vector<Step> steps_;
  bool no_initial_metadata_ = false;
};

// What FakePlatform::Options::item_observer is told about a work item.
enum class ItemEvent {
  handed_out,       // the fake starts sending the response that carries the item
  output_received,  // the first client message of that call carrying the item's id arrived
};

enum class CallKind {
  unknown,  // no first message (yet)
  work,
  control,
};

// What the fake saw of one ProcessRunnerItems call.
struct CallRecord {
  std::uint64_t seq = 0;  // 1, 2, ... in the order calls arrived (across restarts)
  CallKind kind = CallKind::unknown;
  // Client metadata as received (keys lower-case), e.g. "x-request-id" and the
  // credential pair; gRPC's own headers (user-agent, ...) are included too.
  MetadataPairs client_metadata;
  // Every client message, in order (empty when Options::record_messages is off).
  std::vector<api::PostRunnerItemOutputsRequest> messages;
  std::size_t message_count = 0;  // kept even when messages are not recorded
  // Every response the server wrote successfully, in order.
  std::vector<api::MultiRunnerItemResponse> responses;
  bool half_closed = false;          // the client ended its request side
  bool cancelled_by_client = false;  // the client cancelled (or its deadline passed)
  bool scripted = false;             // a pushed CallScript ran on this call
  // Status the server ended the call with; unset while the call is open.
  std::optional<RpcStatus> final_status;
  bool done = false;  // gRPC has released the call
  // Item id of the last work unit handed out on this call, if any.
  std::optional<std::string> item_id;
  // Value of the "req_id" initial-metadata pair sent, if any.
  std::optional<std::string> req_id;
  bool reoffered = false;  // its unit was queued again (Options::reoffer_unanswered)
  std::chrono::steady_clock::time_point started{};
  std::optional<std::chrono::steady_clock::time_point> ended;

  // The first value of `key` in client_metadata, if present.
  std::optional<std::string> metadata_value(const std::string& key) const;
};

class FakePlatform {
 public:
  struct Options {
    // How long a default work call waits for work before answering "no work".
    // Zero waits without a limit.
    std::chrono::milliseconds idle_poll_timeout{30000};
    // Fixed port for the first start (0: chosen by the system).
    int port = 0;
    // Largest message the server sends or receives; -1 means no limit.
    int max_message_bytes = -1;
    // How long stop() lets gRPC wait before it cancels calls still in flight.
    std::chrono::milliseconds shutdown_grace{100};
    // How long restart() keeps trying to bind the same port.
    std::chrono::milliseconds rebind_timeout{3000};
    // Keep every client message in CallRecord::messages and for outputs_for().
    // Benchmarks with large outputs turn this off; counts are always kept.
    bool record_messages = true;
    // When a work call that was handed a unit ends without any client message
    // carrying that unit's item id (the call failed or was cancelled before an
    // output), put the unit back at the front of the work queue; but never an
    // item cancelled with send_cancellation(): the platform does not offer a
    // cancelled item again.
    bool reoffer_unanswered = false;
    // Keep the record of every call after it ended. Off, a call is forgotten
    // once gRPC released it: calls() and open_calls() see only calls in
    // progress (call_count() still counts every call). Long benchmarks turn
    // this off so the fake's memory stays flat.
    bool keep_call_records = true;
    // A platform that reads slowly: after each client message of a call,
    // the next one is read only this long later (the client's messages pile
    // up in gRPC's flow control and then in the client). Such a platform keeps
    // HTTP/2's default flow-control window (64 KiB), so what a client can
    // have sent unread stays small. Zero reads at once.
    std::chrono::microseconds read_pace{0};
    // Trace calls on standard error.
    bool verbose = false;
    // Told of every work item's hand-out and of the first output for it on
    // that call, with the time the fake saw it (for latency measurements).
    // Runs with the fake's lock held on whichever thread moves the call on
    // (the fake's event thread, a call's driver, or one that queues work): it
    // must be quick and must not call the fake. Unset (the default), the
    // clock is not even read.
    std::function<void(ItemEvent event, const std::string& item_id,
                       std::chrono::steady_clock::time_point at)>
        item_observer{};
  };

  FakePlatform();
  explicit FakePlatform(Options options);
  ~FakePlatform();  // stops
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // Starts serving; throws std::runtime_error when the port cannot be bound.
  // No effect while running.
  void start();
  // Ends every open call (UNAVAILABLE "fake platform stopped"; calls the
  // server had not finished within Options::shutdown_grace are cancelled) and
  // closes the port. Returns once every handler has ended. No effect when
  // stopped.
  void stop();
  // stop(), then start() on the same port (retrying the bind briefly).
  void restart();
  bool running() const;
  // The bound port (kept after stop() for restart(); Options::port before the
  // first start).
  int port() const;
  // "127.0.0.1:<port>".
  std::string address() const;

  // --- work
  void enqueue(WorkUnit unit);
  void enqueue(api::RunnerItem item);
  // Queues the units in order at once (one wake-up for the lot).
  void enqueue_all(std::vector<WorkUnit> units);
  std::size_t pending_work() const;
  void clear_work();
  // The next work call(s), first in first out, run `script` instead of the
  // default long poll. Control calls never take a script.
  void push_script(CallScript script);
  std::size_t pending_scripts() const;

  // --- control calls
  // Sends MultiRunnerItemResponse{status SUCCESS, runner_items=[{id=item_id,
  // processing_info{status{RUNNER_ITEM_CANCELLED}}}]} on every open control
  // call; returns how many calls it was sent on.
  int send_cancellation(const std::string& item_id);
  // Sends `response` on every open control call; returns how many.
  int send_control_response(const api::MultiRunnerItemResponse& response);
  // Ends every open control call with `code` (OK: a clean end); returns how
  // many.
  int end_control_calls(grpc::StatusCode code, std::string details = {});
  // Waits until at least `n` control calls are open.
  bool wait_control_calls(int n, std::chrono::milliseconds timeout);

  // --- records
  std::vector<CallRecord> calls() const;
  std::vector<CallRecord> calls(CallKind kind) const;
  std::size_t call_count() const;
  // Calls of `kind` not yet ended by either side.
  int open_calls(CallKind kind) const;
  // Every client message whose runner_item_id is `item_id`, across calls, in
  // arrival order.
  std::vector<api::PostRunnerItemOutputsRequest> outputs_for(const std::string& item_id) const;
  // Number of such messages (kept even when messages are not recorded).
  std::size_t output_count(const std::string& item_id) const;
  bool wait_for_outputs(const std::string& item_id, std::size_t n,
                        std::chrono::milliseconds timeout);
  // Waits until at least `n` calls have arrived in total.
  bool wait_for_calls(std::size_t n, std::chrono::milliseconds timeout);
  // Evaluates `pred` now and after every change of the fake's state (a call
  // arriving or ending, a message, a response, a queue change, an RPC), until
  // it returns true (-> true) or `timeout` passes (-> false). `pred` runs
  // without the fake's lock held, so it may call the accessors above.
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

  // --- PostAnnotations
  std::vector<api::PostAnnotationsRequest> annotation_requests() const;
  // The client metadata of each PostAnnotations call, in the same order.
  std::vector<MetadataPairs> annotation_metadata() const;
  // For each PostAnnotations call, in the same order: whether it was failed
  // by fail_annotations_rpc() (decided on its arrival).
  std::vector<bool> annotation_call_failed() const;
  // Annotations whose input_id or id is in `ids` get status FAILURE (others
  // SUCCESS). Replaces the previous set; an empty set rejects nothing.
  void reject_annotation_ids(std::set<std::string> ids);
  // Makes every PostAnnotations call fail with `code` (OK clears it). Calls
  // are still recorded.
  void fail_annotations_rpc(grpc::StatusCode code, std::string details = {});
  // Delays every PostAnnotations answer by `d` (zero: no delay), counted
  // from the call's arrival. A new delay applies to the answers still
  // waiting too: a long delay, then zero, holds answers and then lets them
  // go at once.
  void delay_annotations(std::chrono::milliseconds d);

  // --- PostRunnerReplicaTaskMetrics
  std::vector<api::PostRunnerReplicaTaskMetricsRequest> metrics_requests() const;
  // Makes every metrics call fail with `code` (OK clears it).
  void fail_metrics_rpc(grpc::StatusCode code, std::string details = {});
  // Delays every metrics answer by `d` (zero: no delay), as
  // delay_annotations() does. A delay longer than the client's deadline
  // plays a platform that never answers.
  void delay_metrics(std::chrono::milliseconds d);
  // The status a successful metrics call answers with (SUCCESS by default).
  void answer_metrics_with(api::StatusCode code, std::string description = {});

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

const char* to_string(CallKind kind);

}  // namespace quelvora::testing
