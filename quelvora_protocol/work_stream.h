// The inner operations of one work-loop turn: the bounded reads of a call,
// the receive side, the request and item sequences, chunked execution under
// the input semaphore, and the predict and generate dispatch.
//
// Everything here runs on the work loop's own thread (the call object drains
// the request side from the turn's SendQueue). The sequences
// are Generators that keep pointers to the loop's and the turn's state: a
// turn destroys every sequence it made before its state goes away.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quelvora/api/service.pb.h"
#include "quelvora/client/stream_call.h"
#include "quelvora_protocol/base_runner.h"
#include "quelvora_protocol/utils/buffered_stream.h"
#include "quelvora_protocol/utils/constants.h"
#include "quelvora_protocol/utils/end_of_queue.h"
#include "quelvora_protocol/utils/generator.h"

namespace quelvora_protocol::work {

using utils::EndOfQueue;
using utils::RequestStreamEmpty;
using utils::RequestStreamTimeout;
using utils::RequestStreamUserTooSlow;
using Response = std::variant<api::MultiRunnerItemResponse, EndOfQueue>;
using OutputOrEnd = std::variant<api::RunnerItemOutput, EndOfQueue>;
using Clock = std::chrono::steady_clock;

// The platform's support contact, at the end of the protocol-violation texts.
inline constexpr const char* SUPPORT_CONTACT = "support@quelvora.com";

// The loop's reader "executor". Reads of a call wait on the call itself (it
// keeps one read in flight), so no thread is tied to a read; what remains of
// the reader pool is its identity: a read that gives up replaces it, and a
// loop interrupted on the main thread shuts it down, after which reads are
// refused as a shut-down pool refuses work.
struct ReaderExecutor {
  int generation = 0;
  bool shut_down = false;
  void replace() {
    ++generation;
    shut_down = false;
  }
};

// State a work loop keeps for its whole life.
struct LoopState {
  BaseRunner& runner;
  bool is_primary_thread;
  utils::Seconds per_message_timeout;
  ReaderExecutor executor;
  long long c = 0;  // the turn counter
  // Calls of earlier turns that have not ended yet: each wrote all it had
  // queued, and the platform may still be reading it. The loop waits for
  // them before it returns, since the program may exit right after.
  std::vector<std::shared_ptr<quelvora::client::StreamCall>> finishing_calls;
};

// State of one turn.
struct TurnState {
  std::string orig_req_id;
  Clock::time_point loop_st;
  std::shared_ptr<quelvora::client::SendQueue> send_queue;
  std::shared_ptr<quelvora::client::StreamCall> call;
};

// What _get_next_with_timeout found.
struct NextResponse {
  enum class Kind { message, end, gap_exceeded };
  Kind kind = Kind::end;
  api::MultiRunnerItemResponse message;  // set for Kind::message
};

// The next response of the call, with the bounded waits; Kind::end at the end
// of the call's responses. With `gap_deadline`, a wait that reaches it
// without a response gives Kind::gap_exceeded (the largest allowed gap
// between two messages of a request stream is enforced while waiting, not
// only when the late message arrives). Throws RequestStreamTimeout when a
// wait gives up or the call's deadline passed, RpcError for the call's other
// failures, MalformedResponseError for a response that did not parse.
NextResponse _get_next_with_timeout(LoopState& loop, TurnState& turn,
                                    std::optional<Clock::time_point> gap_deadline = std::nullopt);

// The request id and tracing span of the call's initial metadata.
std::pair<std::optional<std::string>, std::optional<std::string>> check_for_metadata(
    LoopState& loop, TurnState& turn);

// The turn's response sequence.
Generator<Response> receive_iterator(LoopState* loop, TurnState* turn);

// One RunnerItem per response; ends at END_OF_QUEUE or the end of responses.
Generator<api::RunnerItem> single_item_iterator(Generator<Response>* responses);

// The EXTRA_LOGS lines of the request side, run as the call takes items.
std::function<void(const api::PostRunnerItemOutputsRequest*)> send_iterator_logger();

// Chunked execution.
Generator<api::RunnerItemOutput> process_chunked_request(LoopState* loop, api::RunnerItem req);
Generator<Generator<api::RunnerItemOutput>> process_chunked_request_streaming(LoopState* loop,
                                                                              api::RunnerItem req);
api::RunnerItemOutput process_with_semaphore(LoopState& loop, const api::RunnerItem& req);
Generator<api::RunnerItemOutput> process_with_semaphore_streaming(LoopState* loop, api::RunnerItem req,
                                                                  bool take_permits);

// The output sequences of the three method types; each ends with END_OF_QUEUE.
Generator<OutputOrEnd> predict_iterator(LoopState* loop, Generator<Response>* responses);
Generator<OutputOrEnd> generate_iterator(LoopState* loop, Generator<Response>* responses);

// The text form of a message with every credential it carries blanked out
// (quelvora/utils/redact.h).
std::string redacted_text(const google::protobuf::Message& message);

// Sleeps on the loop's thread (interruptible on the main thread).
void pause(LoopState& loop, utils::Seconds d);

// Waits of the loop's thread that have no time limit of their own (the
// call's deadline bounds them). On the main thread each one looks for an
// interrupt every few milliseconds and ends with KeyboardInterrupt, like
// every other wait of the loop.

// The next response of the call, waiting for it without a time limit.
quelvora::client::ReadResult read_interruptible(quelvora::client::StreamCall& call);

// Reads and drops the call's remaining responses, to the call's end. An
// error of a read ends the drain (logged at debug level as "Exception while
// draining request stream" with its traceback).
void drain_call(BaseRunner& runner, quelvora::client::StreamCall& call);

// Puts `message` on the queue, waiting for room (SendQueue). `give_up` is
// asked whenever the wait has lasted a slice; when it returns true the
// message is dropped. Returns whether the message was queued.
bool post_interruptible(quelvora::client::SendQueue& queue, api::PostRunnerItemOutputsRequest message,
                        const std::function<bool()>& give_up = {});

// Waits until what the turn queued before END_OF_QUEUE was written, or the
// call ended (StreamCall::wait_sent_for).
void wait_sent_interruptible(quelvora::client::StreamCall& call);

// Waits for the call's end (its final status).
void wait_done_interruptible(quelvora::client::StreamCall& call);

}  // namespace quelvora_protocol::work
