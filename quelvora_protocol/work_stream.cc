// The read and dispatch half of a work-loop turn.
#include "quelvora_protocol/work_stream.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "quelvora/utils/logging.h"
#include "quelvora/utils/redact.h"
#include "quelvora_protocol/cancellation.h"
#include "quelvora_protocol/runner_settings.h"
#include "quelvora_protocol/utils/process_hooks.h"
#include "quelvora_protocol/utils/text.h"
#include "quelvora_protocol/utils/threads.h"

namespace quelvora_protocol::work {

namespace logging = quelvora::utils::logging;
using quelvora::client::ReadResult;
using utils::END_OF_QUEUE;
using utils::Seconds;

namespace {

// Reads the setting at each call, so every log site below sees its current value rather than a
// cached copy.
bool extra_logs() { return runner_settings().EXTRA_LOGS; }

// Elapsed time on the steady clock as fractional seconds: a point 1.5 s ago gives 1.5. Wall-clock
// changes do not affect it.
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Decimal text of a number of seconds: whole numbers without a fraction.
std::string seconds_text(Seconds s) {
  const double v = s.count();
  // The round trip through long long detects a whole value: 5.0 survives it and prints as "5",
  // while 2.5 becomes 2 and so falls through to shortest_real.
  if (v == static_cast<double>(static_cast<long long>(v))) {
    return std::to_string(static_cast<long long>(v));
  }
  return utils::shortest_real(v);
}

// How long the main thread waits on a call before it looks for an interrupt.
constexpr auto kInterruptPoll = std::chrono::milliseconds(50);

// Runs `attempt(step)` (a wait of at most `step` that returns true once it
// has its result) until it succeeds or `d` has passed. Off the main thread
// that is one attempt; on it, short ones, so SIGINT ends the wait with
// KeyboardInterrupt.
template <class Attempt>
bool wait_in_steps(Seconds d, Attempt attempt) {
  // The duration is converted to nanoseconds so that it compares directly with the clock and with
  // the 50 ms poll slice.
  auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  // Off the main thread there is no interrupt to look for, so the whole duration goes to a single
  // attempt.
  if (!utils::is_main_thread()) return attempt(total);
  const auto end = Clock::now() + total;
  while (true) {
    utils::check_interrupt();
    // The remainder is clamped at zero, so a pass that starts after `end` still makes one
    // zero-length attempt instead of a negative one. For example, d = 120 ms gives attempts of 50,
    // 50 and 20 ms.
    auto left = std::max<std::chrono::nanoseconds>(end - Clock::now(), {});
    // The attempt runs before the end test, so a result that arrives in the last slice still
    // counts as success.
    if (attempt(std::min<std::chrono::nanoseconds>(left, kInterruptPoll))) return true;
    if (Clock::now() >= end) return false;
  }
}

// Runs `attempt(step)` (a wait of at most `step` that returns true once it
// has its result) until it succeeds: one unbounded attempt off the main
// thread, short ones on it, so SIGINT ends the wait with KeyboardInterrupt.
template <class Attempt>
void wait_unbounded(Attempt attempt) {
  if (!utils::is_main_thread()) {
    // nanoseconds::max stands for no limit of its own. The call's deadline is what bounds this
    // wait.
    attempt(std::chrono::nanoseconds::max());
    return;
  }
  while (true) {
    utils::check_interrupt();
    // On the main thread only success or an interrupt raised by check_interrupt leaves this loop.
    if (attempt(std::chrono::nanoseconds(kInterruptPoll))) return;
  }
}

// One bounded wait for the next response of the call.
ReadResult read_slice(quelvora::client::StreamCall& call, Seconds d) {
  ReadResult r;
  wait_in_steps(d, [&](std::chrono::nanoseconds step) {
    // `r` is overwritten on every slice, so the caller gets the last read. If the whole duration
    // passes, its kind is Timeout.
    r = call.read_for(step);
    return r.kind != ReadResult::Kind::Timeout;
  });
  return r;
}

// True once the call's initial metadata has arrived within `d`.
bool metadata_slice(quelvora::client::StreamCall& call, Seconds d) {
  return wait_in_steps(
      d, [&](std::chrono::nanoseconds step) { return call.wait_initial_metadata_for(step); });
}

void refuse_if_shut_down(const LoopState& loop) {
  // The text matches the refusal of a shut-down pool, and callers catch this exception as
  // RuntimeError to tell shutdown apart from other failures.
  if (loop.executor.shut_down) throw RuntimeError("cannot schedule new futures after shutdown");
}

// Reads of the bounded-wait form: the operation `attempt(slice)` returns true
// once it has its result. Returns the elapsed time when it gave up.
template <class Attempt>
std::optional<double> bounded_wait(LoopState& loop, TurnState& turn, Attempt attempt,
                                   const char* retry_line) {
  // Each try waits per_message_timeout and is repeated while the turn is under
  // request_stream_total_timeout and the call is active. Then one last try of final_read_wait
  // follows. With a 10 s per-message timeout and a 30 s total, tries end near 10, 20 and 30 s,
  // then the final wait runs.
  const BaseRunner& r = loop.runner;
  double time_elapsed = 0;
  while (true) {
    if (attempt(loop.per_message_timeout)) return std::nullopt;
    // Elapsed time is measured from the turn's start (loop_st), not from the start of this wait,
    // so earlier reads of the turn use up the total.
    time_elapsed = seconds_since(turn.loop_st);
    if (time_elapsed < r.timing.request_stream_total_timeout.count() && turn.call->is_active()) {
      if (extra_logs()) {
        r.logger->debug(retry_line, time_elapsed, r.timing.request_stream_total_timeout.count());
      }
      continue;
    }
    break;
  }
  // Only when this final try also fails is the elapsed time returned, which the caller treats as
  // giving up.
  if (attempt(r.timing.final_read_wait)) return std::nullopt;
  return time_elapsed;
}


// Permits of the input semaphore held by one chunk (or one whole item).
class PermitGuard {
 public:
  // Does not acquire anything: it is built just after `n` permits were acquired, and it gives them
  // back in its destructor, on return, on throw or on destruction of a suspended generator.
  PermitGuard(BaseRunner& runner, long long n, const char* release_line)
      : runner_(runner), n_(n), release_line_(release_line) {}
  ~PermitGuard() {
    runner_.logger->debug(release_line_, n_);
    runner_.input_semaphore->release(n_);
  }
  // Copying is deleted so the same permits are never released twice.
  PermitGuard(const PermitGuard&) = delete;
  PermitGuard& operator=(const PermitGuard&) = delete;

 private:
  BaseRunner& runner_;
  long long n_;
  const char* release_line_;
};

// Moves every output of `from` onto the end of `into`, keeping their order. `from` is left holding
// moved-from entries.
void append_outputs(api::RunnerItemOutput& into, api::RunnerItemOutput& from) {
  auto* dst = into.mutable_multi_output_response()->mutable_outputs();
  for (auto& o : *from.mutable_multi_output_response()->mutable_outputs()) {
    dst->Add(std::move(o));
  }
}

}  // namespace

void pause(LoopState& loop, Seconds d) {
  (void)loop;
  // `loop` is unused. The sleep is interruptible on the main thread.
  utils::sleep_interruptible(d);
}

// Same slicing as read_slice but without a limit. It returns the first result whose kind is not
// Timeout.
ReadResult read_interruptible(quelvora::client::StreamCall& call) {
  ReadResult r;
  wait_unbounded([&](std::chrono::nanoseconds step) {
    r = call.read_for(step);
    return r.kind != ReadResult::Kind::Timeout;
  });
  return r;
}

void drain_call(BaseRunner& runner, quelvora::client::StreamCall& call) {
  try {
    // Any kind other than Message (the end of responses or otherwise) stops the drain.
    while (read_interruptible(call).kind == ReadResult::Kind::Message) {
    }
  } catch (const std::exception&) {
    // Errors are swallowed after the debug log, so a drain never throws to its caller.
    runner.logger->debug(logging::exc_info, "Exception while draining request stream");
  }
}

bool post_interruptible(quelvora::client::SendQueue& queue, api::PostRunnerItemOutputsRequest message,
                        const std::function<bool()>& give_up) {
  using PutResult = quelvora::client::SendQueue::PutResult;
  while (true) {
    // Each put waits at most one 50 ms slice before the interrupt and `give_up` checks.
    switch (queue.put_for(message, std::chrono::nanoseconds(kInterruptPoll))) {
      case PutResult::queued:
        return true;
      case PutResult::closed:
        return false;
      case PutResult::timed_out:
        break;
    }
    utils::check_interrupt();
    // An empty `give_up` is never called, so without one the loop ends only when the message is
    // queued, the queue is closed, or an interrupt arrives.
    if (give_up && give_up()) return false;
  }
}

void wait_sent_interruptible(quelvora::client::StreamCall& call) {
  wait_unbounded([&](std::chrono::nanoseconds step) { return call.wait_sent_for(step); });
}

void wait_done_interruptible(quelvora::client::StreamCall& call) {
  wait_unbounded([&](std::chrono::nanoseconds step) { return call.wait_done_for(step); });
}

std::string redacted_text(const google::protobuf::Message& message) {
  // A thin wrapper, so the rest of the loop calls redaction through this namespace.
  return quelvora::utils::redacted_text(message);
}

// --------------------------------------------------------- bounded reads

NextResponse _get_next_with_timeout(LoopState& loop, TurnState& turn,
                                    std::optional<Clock::time_point> gap_deadline) {
  BaseRunner& r = loop.runner;
  try {
    refuse_if_shut_down(loop);
  } catch (const RuntimeError& e) {
    // The refusal is logged and rethrown unchanged. receive_step_unguarded turns a RuntimeError
    // into a quiet end of the receive sequence.
    r.logger->debug(
        "RuntimeError getting next message: %s. This may happen if the executor or stream is "
        "closed.",
        e);
    throw;
  }
  ReadResult result;
  // Set inside the attempt lambda, and read after bounded_wait returns.
  bool gap_exceeded = false;
  try {
    auto gave_up = bounded_wait(
        loop, turn,
        [&](Seconds slice) {
          // A slice never runs past the gap deadline.
          bool capped = false;
          // Example: the gap deadline is 3 s away and the slice is 10 s, so this slice becomes 3 s
          // and is marked capped. A deadline already past gives a 0 s slice.
          if (gap_deadline) {
            const Seconds left = *gap_deadline - Clock::now();
            if (left <= slice) {
              slice = std::max(left, Seconds(0));
              capped = true;
            }
          }
          result = read_slice(*turn.call, slice);
          if (result.kind != ReadResult::Kind::Timeout) return true;
          // A gap is reported only when the slice was cut to the deadline and the deadline has
          // really passed. An ordinary timeout instead returns false and lets bounded_wait retry.
          gap_exceeded = capped && Clock::now() >= *gap_deadline;
          return gap_exceeded;
        },
        "Timed out getting message (elapsed %.1fs/%.1fs). Stream is still active, retrying...");
    // A value here means every wait, the final one included, timed out without a response.
    if (gave_up) {
      r.logger->warning(
          "Timed out getting message after %.1fs. Stream active: %s. Server may be slow or "
          "unresponsive.",
          *gave_up, turn.call->is_active() ? "True" : "False");
      // A new generation with shut_down cleared, so later reads of the loop are accepted again.
      loop.executor.replace();
      throw RequestStreamTimeout("Timed out after " + utils::fixed(*gave_up, 1) +
                                 " seconds waiting for a message from gRPC stream.");
    }
  } catch (const RpcError& e) {
    // Only DEADLINE_EXCEEDED becomes RequestStreamTimeout, with the RpcError nested inside it.
    // Every other RPC status propagates as it is.
    if (e.code() != grpc::StatusCode::DEADLINE_EXCEEDED) throw;
    loop.executor.replace();
    std::throw_with_nested(
        RequestStreamTimeout("Deadline exceeded while waiting for message from gRPC stream."));
  }
  // Tested first, because in that case `result` still holds a Timeout read.
  if (gap_exceeded) return {NextResponse::Kind::gap_exceeded, {}};
  // A default NextResponse has Kind::end.
  if (result.kind == ReadResult::Kind::End) return {};
  return {NextResponse::Kind::message, std::move(result.message)};
}

std::pair<std::optional<std::string>, std::optional<std::string>> check_for_metadata(
    LoopState& loop, TurnState& turn) {
  BaseRunner& r = loop.runner;
  std::optional<std::string> req_id;
  std::optional<std::string> span;
  try {
    // Unlike _get_next_with_timeout, a refusal here is not rethrown: both values come back empty.
    refuse_if_shut_down(loop);
  } catch (const RuntimeError& e) {
    r.logger->debug(
        "RuntimeError getting initial metadata: %s. This may happen if the executor or stream is "
        "closed.",
        e);
    return {req_id, span};
  }
  auto gave_up = bounded_wait(
      loop, turn, [&](Seconds slice) { return metadata_slice(*turn.call, slice); },
      "Timed out getting initial RPC metadata (elapsed %.1fs/%.1fs). Stream is still active, "
      "retrying...");
  if (gave_up) {
    r.logger->warning(
        "Timed out getting initial RPC metadata after %.1fs. Stream active: %s. Server may be slow "
        "or unresponsive.",
        *gave_up, turn.call->is_active() ? "True" : "False");
    loop.executor.replace();
    throw RequestStreamTimeout("Timed out after " + utils::fixed(*gave_up, 1) +
                               " seconds waiting for metadata from gRPC stream.");
  }
  req_id = turn.call->initial_metadata_value(utils::REQ_ID_METADATA_KEY);
  span = turn.call->initial_metadata_value(utils::TRACING_METADATA_KEY);
  // A missing request id is replaced by "unset-rpc-" plus random hex, so a successful read always
  // returns an id. The span may stay empty.
  if (!req_id) req_id = "unset-rpc-" + utils::uuid4_hex();
  r.logger->debug("Got RPC initial metadata: req_id=%s, span=%s", req_id, span);
  return {req_id, span};
}

// ---------------------------------------------------------- receive side

namespace {

struct ReceiveState {
  // `st` is the time of the last response (or of the sequence's start). `w` counts the responses
  // handed out before the current read.
  Clock::time_point st;
  long long w = 0;
};

struct Step {
  // The default kind `end` means the sequence stops. hand_out carries `response`. end_of_queue
  // marks the client's end of request.
  enum class Kind { hand_out, end_of_queue, end } kind = Kind::end;
  api::MultiRunnerItemResponse response;
};

// Steps 2 to 11 of one request for the next response, with the first stage
// of the failure handling.
Step receive_step_unguarded(LoopState& loop, TurnState& turn, ReceiveState& s) {
  BaseRunner& r = loop.runner;
  auto& call = *turn.call;
  const Seconds between = r.timing.time_between_stream_requests;
  // From the second response on, the logged timeout is at least the allowed gap plus five seconds:
  // a 10 s per-message timeout and a 30 s gap give 35 s.
  const Seconds timeout =
      s.w == 0 ? loop.per_message_timeout
               : std::max(loop.per_message_timeout, between + Seconds(5.0));
  if (extra_logs()) {
    r.logger->debug("Calling _get_next_with_timeout with timeout=" + seconds_text(timeout) +
                    ", w=" + std::to_string(s.w));
  }
  // The gap from the previous response to this one, tested while waiting
  // (from the second response on) and again when the response is there.
  auto too_slow = [&](double duration_for_message) {
    // Logs and returns the exception rather than throwing it, so each caller throws it at its own
    // check.
    r.logger->error(
        "Time between messages is too long after first message: %f. Stopping the "
        "receive_iterator.",
        duration_for_message);
    return RequestStreamUserTooSlow("Timeout waiting for runner item after " + seconds_text(between) +
                                    " seconds. This could indicate the user is sending a request "
                                    "stream too slowly between chunks.");
  };
  std::optional<Clock::time_point> gap_deadline;
  // The first response has no gap limit. Later ones must arrive within `between` of the previous
  // one.
  if (s.w > 0) gap_deadline = s.st + std::chrono::duration_cast<Clock::duration>(between);
  NextResponse next;
  try {
    next = _get_next_with_timeout(loop, turn, gap_deadline);
  } catch (const RequestStreamTimeout&) {
    r.logger->error("Receive stream timed out waiting for next message. Forcing retry.");
    // Cancelling the call before rethrowing ends its stream, so the next turn starts on a new
    // call.
    call.cancel();
    throw;
  } catch (const RuntimeError&) {
    r.logger->debug(
        "Receive stream executor was shutdown. This can happen during graceful shutdown. Exiting "
        "receive_iterator.");
    return {};
  }
  if (next.kind == NextResponse::Kind::gap_exceeded) throw too_slow(seconds_since(s.st));
  if (next.kind == NextResponse::Kind::end) {
    r.logger->debug("gRPC stream finished cleanly. Exiting receive_iterator.");
    return {};
  }
  api::MultiRunnerItemResponse& resp = next.message;

  // `st` is reset before the check, so the gap is always measured from the latest response. With a
  // 30 s gap, a response 31 s after the previous one throws here even if no capped wait noticed
  // it.
  const double duration_for_message = seconds_since(s.st);
  s.st = Clock::now();
  if (s.w > 0 && duration_for_message > between.count()) throw too_slow(duration_for_message);

  std::optional<std::string> req_id;
  try {
    req_id = check_for_metadata(loop, turn).first;
  } catch (const RequestStreamTimeout&) {
    r.logger->error("Receive stream timed out waiting for next message. Forcing retry.");
    call.cancel();
    throw;
  }
  // A metadata read refused by a shut-down reader leaves no id: the turn's
  // own id stands in for it.
  const std::string rid = req_id.value_or(turn.orig_req_id);
  // Only a response without its own req_id gets the metadata id (or the turn's id).
  if (resp.status().req_id().empty()) resp.mutable_status()->set_req_id(rid);
  logging::set_logger_context(rid, turn.orig_req_id);
  r.logger->debug("receive_iterator loop %d", s.w);
  if (extra_logs()) r.logger->debug("Got multi_runner_item_response: %s", resp);

  // Only the first item's id is tested against recently aborted ids.
  if (resp.runner_items_size() > 0 && !resp.runner_items(0).id().empty()) {
    const std::string& item_id = resp.runner_items(0).id();
    if (_is_recently_aborted(item_id)) {
      r.logger->debug("Item " + item_id + " found in recently aborted IDs, cancelling request stream");
      r.logger->debug("Draining remaining request items after abort detection");
      // Our side ends first: a platform may keep the call open until then.
      turn.send_queue->put(END_OF_QUEUE);
      // The drain runs after END_OF_QUEUE was queued, so the call can finish while the leftover
      // responses are read and dropped.
      drain_call(r, call);
      return {};
    }
  }

  const auto code = resp.status().code();
  // Checked before the cancellation test, so a retry signal wins even when its single item is
  // marked cancelled.
  if (code == api::RUNNER_NEEDS_RETRY) {
    r.logger->debug("Signalled to retry. Starting a new request...");
    call.cancel();
    return {};
  }
  if (resp.runner_items_size() == 1 &&
      resp.runner_items(0).processing_info().status().code() == api::RUNNER_ITEM_CANCELLED) {
    r.logger->debug("Request was cancelled by user, stopping work. Starting a new request...");
    // The item id is passed to _trigger_abort. The id test above asks _is_recently_aborted about
    // the first item of later responses.
    if (!resp.runner_items(0).id().empty()) _trigger_abort(r, resp.runner_items(0).id());
    r.logger->debug("Draining remaining request items after cancellation");
    turn.send_queue->put(END_OF_QUEUE);
    drain_call(r, call);
    return {};
  }
  if (code == api::RUNNER_STREAM_END) {
    r.logger->debug("Signalled the end of request from the client. Breaking out of loop...");
    // The call is left open, so the request side can still post outputs and end it.
    return {Step::Kind::end_of_queue, {}};
  }
  if (code == api::CONN_DOES_NOT_EXIST) {
    r.logger->info("Runner got a CONN_DOES_NOT_EXIST status: %s. Waiting for pod to terminate...",
                   resp.status());
    call.cancel();
    // After cancelling, the loop sleeps for time_to_wait_for_deletion before the sequence ends.
    pause(loop, r.timing.time_to_wait_for_deletion);
    return {};
  }
  if (code != api::SUCCESS) {
    r.logger->error(
        "Runner got work that didn't have a SUCCESS or RUNNER_STREAM_END status but instead: %s. "
        "Backing off then starting a new request...",
        resp.status());
    call.cancel();
    // Any other non-SUCCESS status cancels the call and backs off for time_before_retry.
    pause(loop, r.timing.time_before_retry);
    return {};
  }
  if (resp.runner_items_size() == 0) {
    r.logger->error("No work to do. Waiting then starting a new request...");
    // A SUCCESS with no items cancels without any pause.
    call.cancel();
    return {};
  }
  return {Step::Kind::hand_out, std::move(resp)};
}

Step receive_step(LoopState& loop, TurnState& turn, ReceiveState& s) {
  BaseRunner& r = loop.runner;
  try {
    // RequestStreamUserTooSlow is caught first, so it passes through without the exception log.
    // Every other error is logged with its traceback and rethrown.
    return receive_step_unguarded(loop, turn, s);
  } catch (const RequestStreamUserTooSlow&) {
    throw;
  } catch (const RpcError&) {
    r.logger->exception("gRPC error in receive_iterator");
    throw;
  } catch (const std::exception&) {
    r.logger->exception("Exception in receive_iterator");
    throw;
  }
}

void rethrow_if_malformed(const std::exception_ptr& error) {
  // A null error does nothing. Only MalformedResponseError is rethrown; any other ending error is
  // dropped here and handled by the caller's not-running path.
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const quelvora::client::MalformedResponseError&) {
    throw;
  } catch (...) {
  }
}

}  // namespace

Generator<Response> receive_iterator(LoopState* loop, TurnState* turn) {
  BaseRunner& r = loop->runner;
  ReceiveState s;
  s.st = Clock::now();
  bool handed_out = false;
  // `w` grows and the call is checked only after a first hand-out. The first read goes straight to
  // receive_step.
  while (true) {
    if (handed_out) {
      ++s.w;
      if (!turn->call->running()) {
        // A response that did not parse ended the call: the same failed read
        // as when it arrives while a read waits (the item's model is told).
        rethrow_if_malformed(turn->call->ending_error());
        r.logger->error(
            "GRPC Stream is not running, stopping the receive_iterator. Starting a new request...");
        // END_OF_QUEUE ends the request side before the back-off, so the turn's call can close.
        turn->send_queue->put(END_OF_QUEUE);
        pause(*loop, r.timing.time_before_retry);
        co_return;
      }
    }
    Step step = receive_step(*loop, *turn, s);
    if (step.kind == Step::Kind::end) co_return;
    handed_out = true;
    // After END_OF_QUEUE the loop goes on reading only if the consumer pulls again.
    // single_item_iterator stops at that marker.
    if (step.kind == Step::Kind::end_of_queue) {
      co_yield Response{END_OF_QUEUE};
    } else {
      co_yield Response{std::move(step.response)};
    }
  }
}

// ------------------------------------------------------ request and items

std::function<void(const api::PostRunnerItemOutputsRequest*)> send_iterator_logger() {
  // An empty function when EXTRA_LOGS is off lets the caller skip logging. In the returned logger,
  // a null item stands for END_OF_QUEUE.
  if (!extra_logs()) return {};
  return [](const api::PostRunnerItemOutputsRequest* item) {
    auto& log = logging::logger();
    if (item) {
      log.debug("send_iterator got item: %s", *item);
    } else {
      log.debug("send_iterator got item: %s", "END_OF_QUEUE");
      log.debug("send_iterator got END_OF_QUEUE, breaking...");
    }
  };
}

Generator<api::RunnerItem> single_item_iterator(Generator<Response>* responses) {
  while (auto next = responses->next()) {
    if (std::holds_alternative<EndOfQueue>(*next)) co_return;
    auto& resp = std::get<api::MultiRunnerItemResponse>(*next);
    // Exactly one item per response is required. Any other count prints the redacted response to
    // stdout and throws.
    if (resp.runner_items_size() != 1) {
      std::cout << redacted_text(resp) << std::endl;
      throw Error(std::string("Expected one item. Please contact ") + SUPPORT_CONTACT);
    }
    // The item is moved out of the response, which is not used again.
    api::RunnerItem item = std::move(*resp.mutable_runner_items(0));
    co_yield std::move(item);
  }
}

// --------------------------------------------------------- chunked execution

api::RunnerItemOutput process_with_semaphore(LoopState& loop, const api::RunnerItem& req) {
  BaseRunner& r = loop.runner;
  // One permit per input, so a request of 0 inputs acquires 0 permits.
  const long long n = req.post_model_outputs_request().inputs_size();
  r.logger->debug("Acquiring %d permits from semaphore", n);
  r.input_semaphore->acquire(n);
  // The guard releases the permits when predict returns or throws.
  PermitGuard permits(r, n, "Releasing %d permits to semaphore");
  r.logger->debug("Running model on chunk of %d inputs", n);
  return r.runner_item_predict(req);
}

Generator<api::RunnerItemOutput> process_with_semaphore_streaming(LoopState* loop, api::RunnerItem req,
                                                                  bool take_permits) {
  BaseRunner& r = loop->runner;
  const long long n = req.post_model_outputs_request().inputs_size();
  // Held in the coroutine frame, so permits stay taken until the output sequence finishes or the
  // generator is destroyed, not merely until runner_item_generate returns.
  std::optional<PermitGuard> permits;
  if (take_permits) {
    r.logger->debug("Acquiring %d permits from semaphore for streaming", n);
    r.input_semaphore->acquire(n);
    permits.emplace(r, n, "Releasing %d permits to semaphore after streaming");
  }
  r.logger->debug("Running streaming model on chunk of %d inputs", n);
  auto outputs = r.runner_item_generate(std::move(req));
  while (auto out = outputs.next()) co_yield std::move(*out);
}

namespace {

// Whether a request of `n` inputs is run as one chunk.
bool is_one_chunk(long long n, long long max_batch_inputs) {
  // A max_batch_inputs of 0 or less turns chunking off. With n = 5 and m = 2 the request is split.
  return max_batch_inputs <= 0 || n <= max_batch_inputs;
}

// The chunks of a request in input order, built one at a time. A request
// that needs no split is its own only chunk.
Generator<api::RunnerItem> chunks_of(long long max_batch_inputs, api::RunnerItem req) {
  const long long n = req.post_model_outputs_request().inputs_size();
  const long long m = max_batch_inputs;
  if (is_one_chunk(n, m)) {
    co_yield std::move(req);
    co_return;
  }
  auto* inputs = req.mutable_post_model_outputs_request()->mutable_inputs();
  // The copy with its inputs cleared is the template for every chunk. The inputs are then moved
  // from `req`, which lives in the frame until the last chunk.
  api::RunnerItem base_req = req;
  base_req.mutable_post_model_outputs_request()->clear_inputs();
  // With n = 5 and m = 2 the chunks hold inputs [0,1], [2,3] and [4].
  for (long long i = 0; i < n; i += m) {
    api::RunnerItem chunk = base_req;
    auto* dst = chunk.mutable_post_model_outputs_request()->mutable_inputs();
    for (long long j = i; j < std::min(i + m, n); ++j) dst->Add(std::move((*inputs)[static_cast<int>(j)]));
    co_yield std::move(chunk);
  }
}

}  // namespace

Generator<api::RunnerItemOutput> process_chunked_request(LoopState* loop, api::RunnerItem req) {
  // Each chunk is predicted before the next is built, so outputs come in input order.
  auto chunks = chunks_of(loop->runner.max_batch_inputs, std::move(req));
  while (auto chunk = chunks.next()) co_yield process_with_semaphore(*loop, *chunk);
}

Generator<Generator<api::RunnerItemOutput>> process_chunked_request_streaming(LoopState* loop,
                                                                              api::RunnerItem req) {
  const long long n = req.post_model_outputs_request().inputs_size();
  const long long m = loop->runner.max_batch_inputs;
  // A request of several chunks holds the whole semaphore itself (see
  // generate_iterator); its chunks take no permits of their own.
  const bool chunk_permits = is_one_chunk(n, m);
  auto chunks = chunks_of(m, std::move(req));
  while (auto chunk = chunks.next()) {
    co_yield process_with_semaphore_streaming(loop, std::move(*chunk), chunk_permits);
  }
}

// ------------------------------------------------------------- dispatch

Generator<OutputOrEnd> predict_iterator(LoopState* loop, Generator<Response>* responses) {
  BaseRunner& r = loop->runner;
  if (extra_logs()) r.logger->debug("run_iterator");
  auto items = single_item_iterator(responses);
  // Only the first item is dispatched. The rest are read and counted at the end.
  auto first = items.next();
  if (!first) co_return;

  if (first->request_case() == api::RunnerItem::kAutoAnnotationRequest) {
    // Auto-annotation items are refused on any loop that is not the primary thread.
    if (!loop->is_primary_thread) {
      throw Error("Auto-annotation tasks can only be handled by the primary runner thread.");
    }
    std::unique_lock<std::mutex> lock(r.auto_annotation_tasks_lock);
    const std::string task_id = first->auto_annotation_request().task().id();
    r.logger->info("Handling auto-annotation task with ID: %s", task_id);
    auto it = r.auto_annotation_tasks.find(task_id);
    bool exists = it != r.auto_annotation_tasks.end();
    std::shared_ptr<RunnerTask> replaced;
    // A finished task under the same id is stopped without waiting and replaced by a new one.
    if (exists && it->second->is_done()) {
      it->second->stop(/*wait=*/false);
      replaced = it->second;
      exists = false;
    }
    if (exists) {
      // A running task is refreshed with the new item. Nothing is yielded for it, so only
      // END_OF_QUEUE follows.
      it->second->refresh(first->id(), first->auto_annotation_request());
      lock.unlock();
    } else {
      std::shared_ptr<RunnerTask> task =
          r.task_factory()(first->id(), first->auto_annotation_request(), r, r.base);
      // The task is started and stored while the task lock is held, so no other item can start one
      // for the same id.
      api::RunnerItemOutput started = task->start();
      r.auto_annotation_tasks.set(task_id, task);
      // Out of the map now, and kept until it holds no thread: its stop
      // without waiting may have left its last metrics report running.
      if (replaced) r._keep_removed_task(std::move(replaced));
      // The task lock stays held while the consumer posts the start output.
      co_yield OutputOrEnd{std::move(started)};
      // The lock lives in the generator frame, so it is released when the consumer resumes the
      // generator or destroys it.
      lock.unlock();
    }
  } else if (is_one_chunk(first->post_model_outputs_request().inputs_size(), r.max_batch_inputs)) {
    // The common case, without the chunk sequences around it.
    co_yield OutputOrEnd{process_with_semaphore(*loop, *first)};
  } else {
    // With n = 5 and m = 2, three predictions are merged into one output: the first chunk's output
    // is the base, and later ones append their outputs in input order.
    std::optional<api::RunnerItemOutput> merged;
    auto chunk_outputs = process_chunked_request(loop, std::move(*first));
    while (auto out = chunk_outputs.next()) {
      if (!merged) {
        merged = std::move(*out);
      } else {
        append_outputs(*merged, *out);
      }
    }
    if (merged) co_yield OutputOrEnd{std::move(*merged)};
  }
  co_yield OutputOrEnd{END_OF_QUEUE};

  // Passing over later items drives the response sequence to its end of request. `n` counts the
  // items skipped.
  long long n = 0;
  if (extra_logs()) r.logger->debug("run_iterator just yielded %d", n);
  while (items.next()) {
    ++n;
    if (extra_logs()) r.logger->debug("run_iterator just yielded %d", n);
  }
}

Generator<OutputOrEnd> generate_iterator(LoopState* loop, Generator<Response>* responses) {
  BaseRunner& r = loop->runner;
  if (extra_logs()) r.logger->debug("generate_iterator");
  auto items = single_item_iterator(responses);
  bool dispatched = false;
  // Every item is read so the sequence advances, but only the first is run. Each later one is
  // skipped.
  while (auto req = items.next()) {
    if (dispatched) continue;  // later requests on the same stream are passed over
    dispatched = true;
    const long long n = req->post_model_outputs_request().inputs_size();
    const long long m = r.max_batch_inputs;
    // An item of several chunks would wait for permits only its own open
    // chunks could return: it takes the whole semaphore once, and so runs
    // alone, until its dispatch ends.
    std::optional<PermitGuard> item_permits;
    // With n = 10 and m = 4, 4 permits are taken here, and the three chunk generators take none.
    if (m > 0 && n > m) {
      r.logger->debug("Acquiring %d permits from semaphore for streaming", m);
      r.input_semaphore->acquire(m);
      item_permits.emplace(r, m, "Releasing %d permits to semaphore after streaming");
    }
    std::vector<Generator<api::RunnerItemOutput>> chunk_generators;
    {
      // All chunk generators are collected before any output is pulled, so they can be drained
      // side by side.
      auto chunks = process_chunked_request_streaming(loop, std::move(*req));
      while (auto g = chunks.next()) chunk_generators.push_back(std::move(*g));
    }
    if (extra_logs()) r.logger->debug("generate_iterator before yield");
    std::vector<bool> generators_active(chunk_generators.size(), true);
    // Each pass pulls one output from every active chunk and merges them into one response. Chunks
    // with 2 and 1 outputs yield A1+B1, then A2. The next pass finds both done and the loop ends.
    while (std::find(generators_active.begin(), generators_active.end(), true) !=
           generators_active.end()) {
      std::optional<api::RunnerItemOutput> response;
      for (size_t i = 0; i < chunk_generators.size(); ++i) {
        if (!generators_active[i]) continue;
        auto out = chunk_generators[i].next();
        if (!out) {
          generators_active[i] = false;
          continue;
        }
        if (!response) {
          response = std::move(*out);
        } else {
          append_outputs(*response, *out);
        }
      }
      // A pass in which every chunk finished yields nothing.
      if (response) {
        co_yield OutputOrEnd{std::move(*response)};
        if (extra_logs()) r.logger->debug("generate_iterator AFTER yield");
      }
    }
    // The chunk generators are destroyed before the item permits are returned, so single-chunk
    // guards and the whole-item permits are released before END_OF_QUEUE is yielded.
    chunk_generators.clear();
    item_permits.reset();
    if (extra_logs()) r.logger->debug("generate_iterator before yield END_OF_QUEUE");
    co_yield OutputOrEnd{END_OF_QUEUE};
    if (extra_logs()) r.logger->debug("generate_iterator after yield END_OF_QUEUE");
  }
}

}  // namespace quelvora_protocol::work
