// The work loops: the launcher, one turn of a loop, and what a turn does
// when an error reaches it.
//
// Threads of one turn: the loop's own thread runs the turn, the model's
// operations, the reads of the call (which wait on the call itself) and the
// abort tests; the call object sends what the turn puts on its SendQueue
// (completion_driver.h says which thread). The two share only that queue.
// It is bounded: a put waits for room while the call is alive (a model
// faster than the platform reads is held back), and a turn ends only once
// what it queued was written or its call ended.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "quelvora/utils/logging.h"
#include "quelvora_protocol/base_runner.h"
#include "quelvora_protocol/cancellation.h"
#include "quelvora_protocol/runner_settings.h"
#include "quelvora_protocol/truncation.h"
#include "quelvora_protocol/utils/process_hooks.h"
#include "quelvora_protocol/utils/text.h"
#include "quelvora_protocol/utils/threads.h"
#include "quelvora_protocol/work_stream.h"

namespace quelvora_protocol {

namespace logging = quelvora::utils::logging;
using namespace work;
using utils::END_OF_QUEUE;

namespace {

bool extra_logs() { return runner_settings().EXTRA_LOGS; }

constexpr int _STREAM_ABORT_CHECK_INTERVAL = 10;
constexpr const char* kReceiveQueueDescription =
    "Receive queue in runner timed out waiting on a request from customer. Please send requests "
    "faster to the API.";

// The first response of a turn, then the rest of the call's responses.
Generator<Response> chain(Response first, utils::UnbufferedStream<Response>* rest) {
  co_yield std::move(first);
  while (auto r = rest->next()) co_yield std::move(*r);
}

Generator<OutputOrEnd> stream_outputs(BaseRunner* runner, Generator<Response>* responses) {
  auto outputs = runner->runner_item_stream(single_item_iterator(responses));
  while (auto out = outputs.next()) co_yield OutputOrEnd{std::move(*out)};
  co_yield OutputOrEnd{END_OF_QUEUE};
}

void drain_outputs(BaseRunner& r, Generator<OutputOrEnd>& outputs) {
  try {
    while (outputs.next()) {
    }
  } catch (const std::exception&) {
    r.logger->debug(logging::exc_info, "Exception while draining output stream");
  }
}

// Whether the end of a call means the connection to the platform was lost
// rather than the item cancelled: the platform went away (UNAVAILABLE: it
// stopped or restarted) or sent a response that does not parse. Such an item
// may be offered again and must then be served.
bool is_connection_lost(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const quelvora::client::MalformedResponseError&) {
    return true;
  } catch (const RpcError& e) {
    return e.code() == grpc::StatusCode::UNAVAILABLE;
  } catch (...) {
  }
  return false;
}

// The failure status posted for an error of a work item.
api::Status failure_status(const std::string& description, const std::exception& e,
                           const std::string& traceback) {
  api::Status status;
  status.set_code(api::RUNNER_PROCESSING_FAILED);
  status.set_description(description);
  status.set_details(e.what());
  size_t start = 0;
  while (true) {
    size_t nl = traceback.find('\n', start);
    status.add_stack_trace(traceback.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  status.set_internal_details(e.what());
  return status;
}

// Raised when a turn finds no stub: handled like a lost connection.
struct NoStub : Error {
  NoStub() : Error("no gRPC stub") {}
};

enum class TurnEnd { next_turn, leave_loop };

class Turn {
 public:
  explicit Turn(LoopState& loop) : loop_(loop), r_(loop.runner) {}

  TurnEnd run() {
    turn_.send_queue = std::make_shared<quelvora::client::SendQueue>(r_.send_queue_capacity_bytes);
    TurnEnd end = TurnEnd::next_turn;
    std::exception_ptr passed_on;  // ends the loop, after the final steps
    try {
      end = handled([this] { guarded(); });
    } catch (...) {
      passed_on = std::current_exception();
    }
    std::exception_ptr lost;
    try {
      lost = final_steps();
    } catch (const KeyboardInterrupt&) {
      // Interrupted while the turn's last messages were still going out.
      if (!passed_on && end == TurnEnd::next_turn) {
        interrupted();
        end = TurnEnd::leave_loop;
      }
    }
    if (passed_on) std::rethrow_exception(passed_on);
    // The call was lost with the connection before the turn's outputs were
    // out (the turn saw it only now): the same recoverable path as a loss
    // seen while the item was served, unless the turn took it already.
    if (lost && end == TurnEnd::next_turn && !recovered_) {
      end = handled([&] { std::rethrow_exception(lost); });
    }
    return end;
  }

 private:
  // Runs `body` and handles what it raises; the errors that end the loop
  // pass on.
  template <class Body>
  TurnEnd handled(Body&& body) {
    try {
      body();
      return TurnEnd::next_turn;
    } catch (const KeyboardInterrupt&) {
      interrupted();
      return TurnEnd::leave_loop;
    } catch (const NoStub&) {
      r_.logger->info("No gRPC stub is available. Reconnecting...");
      count_connection_error();
      refresh_stub(nullptr);
      pause(loop_, r_.timing.time_before_retry);
      return TurnEnd::next_turn;
    } catch (const quelvora::client::MalformedResponseError&) {
      // Logged where it was read; the call was cancelled. A failed read, as
      // on a broken connection: the platform offers the item again.
      connection_lost_mid_item();
      refresh_stub(current_stub_);
      pause(loop_, r_.timing.time_before_retry);
      return TurnEnd::next_turn;
    } catch (const ValueError& e) {
      const std::string tb = format_exception(std::current_exception());
      if (tb.find("Cannot invoke RPC: Channel closed!") != std::string::npos) {
        r_.logger->warning(logging::exc_info, "ValueError. This is a recoverable connection error.");
        refresh_stub(current_stub_);
        pause(loop_, r_.timing.time_before_retry);
        return TurnEnd::next_turn;
      }
      // An invalid request or input is the item's failure, not the loop's.
      r_.logger->exception("Failed to process with runner");
      post_failure(failure_status("Failed to process with runner", e, tb));
      return TurnEnd::next_turn;
    } catch (const RpcError& e) {
      const auto code = e.code();
      if (code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::UNAVAILABLE ||
          code == grpc::StatusCode::DEADLINE_EXCEEDED) {
        r_.logger->info("Encountered a recoverable gRPC error: %s. Reconnecting...",
                        status_code_name(code));
        if (code == grpc::StatusCode::UNAVAILABLE) connection_lost_mid_item();
        count_connection_error();
        refresh_stub(current_stub_);
        pause(loop_, r_.timing.time_before_retry);
        return TurnEnd::next_turn;
      }
      r_.logger->exception("Encountered a non-recoverable gRPC error");
      throw;
    } catch (const RequestStreamTimeout&) {
      refresh_stub(current_stub_);
      pause(loop_, r_.timing.time_before_retry);
      return TurnEnd::next_turn;
    } catch (const RequestStreamEmpty& e) {
      post_failure(failure_status(kReceiveQueueDescription, e,
                                  format_exception(std::current_exception())));
      return TurnEnd::next_turn;
    } catch (const RequestStreamUserTooSlow& e) {
      post_failure(failure_status(kReceiveQueueDescription, e,
                                  format_exception(std::current_exception())));
      return TurnEnd::next_turn;
    } catch (const std::exception& e) {
      r_.logger->exception("Failed to process with runner");
      post_failure(failure_status("Failed to process with runner", e,
                                  format_exception(std::current_exception())));
      return TurnEnd::next_turn;
    }
  }

  void refresh_stub(const std::shared_ptr<quelvora::client::Stub>& failed) {
    recovered_ = true;
    r_._update_stub(failed);
  }

  // A keyboard interrupt of the (main) thread: the call is abandoned and the
  // loop ends. Called in the handler of the interrupt.
  void interrupted() {
    r_.logger->info("Worker thread interrupted, exiting.");
    if (turn_.call) turn_.call->cancel();
    loop_.executor.shut_down = true;
    r_.logger->exception("Worker thread interrupted");
  }

  // The item's call was lost while the item was being served: the model is
  // told through its abort callback (its outputs can no longer arrive), but
  // the item is not recorded as aborted, since the platform may offer it
  // again. Once per turn.
  void connection_lost_mid_item() {
    if (item_id_.empty() || told_connection_lost_) return;
    told_connection_lost_ = true;
    _call_abort_callback(r_, item_id_);
  }

  void guarded() {
    logging::clear_logger_context();
    std::string& req_id = turn_.orig_req_id;
    req_id.reserve(7 + 32 + 2);  // "runner-", the 32 digits, "-p"
    req_id = "runner-";
    utils::append_uuid4_hex(req_id);
    if (loop_.is_primary_thread) req_id += "-p";
    logging::set_logger_context(req_id, req_id);
    // Built in place: a braced list would copy every text twice.
    quelvora::client::Metadata metadata;
    metadata.reserve(2);
    metadata.emplace_back(utils::REQ_ID_METADATA_REQUEST_KEY, req_id);
    metadata.push_back(r_.auth_helper.metadata.at(0));
    utils::HealthProbeRequestHandler::is_alive = true;
    r_.logger->debug("Loop iteration: %d for thread %d", loop_.c, utils::thread_ident());
    turn_.loop_st = Clock::now();
    current_stub_ = r_.stub();

    api::PostRunnerItemOutputsRequest first;
    *first.mutable_user_app_id() = r_.user_app_id;
    first.set_runner_id(r_.runner_id);
    first.set_runner_replica_id(r_.runner_replica_id);
    first.set_nodepool_id(r_.nodepool_id);
    first.set_compute_cluster_id(r_.compute_cluster_id);
    first.mutable_status()->set_code(api::RUNNER_STREAM_START);
    first.mutable_status()->set_description("Success");
    // An empty text is not sent at all; setting one would only cost a copy.
    if (loop_.is_primary_thread) {
      r_._join_ended_task_threads();
      std::string task_ids = r_._task_runner_item_ids();
      if (!task_ids.empty()) first.mutable_status()->set_internal_details(std::move(task_ids));
    }
    turn_.send_queue->put(std::move(first));
    if (!current_stub_) throw NoStub();

    quelvora::client::CallOptions options;
    options.metadata = std::move(metadata);
    options.timeout = r_.timing.request_stream_total_timeout;
    options.wait_for_ready = false;
    options.on_take = send_iterator_logger();
    turn_.call = current_stub_->ProcessRunnerItems(turn_.send_queue, std::move(options));

    utils::UnbufferedStream<Response> peek_iterator(receive_iterator(&loop_, &turn_));
    auto first_response = peek_iterator.next();
    if (!first_response || std::holds_alternative<EndOfQueue>(*first_response)) return;
    auto& first_multi = std::get<api::MultiRunnerItemResponse>(*first_response);
    if (first_multi.runner_items_size() > 1) {
      throw Error(std::string("More than one item is not supported currently. Please contact ") +
                  SUPPORT_CONTACT);
    }
    logging::set_logger_context(first_multi.status().req_id(), turn_.orig_req_id);
    item_id_ = first_multi.runner_items(0).id();
    _set_item_id(item_id_);
    const auto method = first_multi.runner_items(0).processing_info().runner_method_type();

    auto multi_runner_item_iterator = chain(std::move(*first_response), &peek_iterator);
    Generator<OutputOrEnd> outputs;
    switch (method) {
      case api::UNARY_UNARY:
        outputs = predict_iterator(&loop_, &multi_runner_item_iterator);
        break;
      case api::UNARY_STREAMING:
        outputs = generate_iterator(&loop_, &multi_runner_item_iterator);
        break;
      case api::STREAMING_STREAMING:
        outputs = stream_outputs(&r_, &multi_runner_item_iterator);
        break;
      default:
        throw Error("Unsupported runner method type: " + std::to_string(static_cast<int>(method)));
    }
    output_loop(outputs, method != api::UNARY_UNARY);
    peek_iterator.stop();
  }

  void output_loop(Generator<OutputOrEnd>& outputs, bool is_streaming) {
    r_.logger->debug("Before stream iterator");
    const auto st = Clock::now();
    long long stream_chunk_count = 0;
    while (auto result = outputs.next()) {
      ++stream_chunk_count;
      const bool should_check_status =
          !is_streaming || stream_chunk_count % _STREAM_ABORT_CHECK_INTERVAL == 0;
      if (should_check_status && (turn_.call->done() || turn_.call->cancelled())) {
        call_ended_abort(outputs);
        break;
      }
      const bool is_end = std::holds_alternative<EndOfQueue>(*result);
      if (extra_logs()) {
        if (is_end) {
          r_.logger->debug("Posting result for item %s %s", item_id_, "END_OF_QUEUE");
        } else {
          r_.logger->debug("Posting result for item %s %s", item_id_,
                           std::get<api::RunnerItemOutput>(*result));
        }
      }
      if (is_end) {
        if (extra_logs()) r_.logger->debug("result was END_OF_QUEUE, breaking out of loop.");
        turn_.send_queue->put(END_OF_QUEUE);
        break;
      }
      auto& output = std::get<api::RunnerItemOutput>(*result);
      api::PostRunnerItemOutputsRequest message;
      *message.mutable_user_app_id() = r_.user_app_id;
      message.set_runner_item_id(item_id_);
      message.set_runner_id(r_.runner_id);
      message.set_nodepool_id(r_.nodepool_id);
      message.set_compute_cluster_id(r_.compute_cluster_id);
      message.mutable_status()->set_code(api::SUCCESS);
      message.mutable_status()->set_description("Success");
      if (!is_streaming && r_._truncate_runner_item_output(output)) {
        // An output the cuts could not bring under the limit would be refused
        // by the platform: it is the item's failure, not a success.
        const size_t size = output.ByteSizeLong();
        if (size > static_cast<size_t>(MAX_RUNNER_RESPONSE_SIZE)) {
          throw Error("Runner response is still " + std::to_string(size) +
                      " bytes after truncation, above the maximum allowed size (" +
                      std::to_string(MAX_RUNNER_RESPONSE_SIZE) + " bytes).");
        }
      }
      *message.add_runner_item_outputs() = std::move(output);
      // A put that waits for room gives up once the item is cancelled (a
      // platform may stop reading a cancelled item's call): the abort is
      // then handled at once.
      bool aborted_while_waiting = false;
      post_interruptible(*turn_.send_queue, std::move(message), [&] {
        aborted_while_waiting = !item_id_.empty() && _is_recently_aborted(item_id_);
        return aborted_while_waiting;
      });
      if (aborted_while_waiting ||
          (!item_id_.empty() && should_check_status && _is_recently_aborted(item_id_))) {
        detected_abort(outputs);
        break;
      }
    }
    r_.logger->debug("Duration of stream iterator %f",
                     std::chrono::duration<double>(Clock::now() - st).count());
  }

  void call_ended_abort(Generator<OutputOrEnd>& outputs) {
    if (extra_logs()) r_.logger->debug("Protocol is done, stopping the stream loop.");
    // How the call ended decides what the end means. A call lost with the
    // connection (is_connection_lost) did not cancel the item: the model is
    // told through its abort callback, but the item is not recorded as
    // aborted, so it is served when the platform offers it again; the turn
    // then takes the recoverable path. Any other end aborts the item.
    wait_done_interruptible(*turn_.call);  // it follows the end at once
    const std::exception_ptr ended_with = turn_.call->ending_error();
    const bool connection_lost = is_connection_lost(ended_with);
    if (connection_lost) {
      connection_lost_mid_item();
    } else if (!item_id_.empty()) {
      _trigger_abort(r_, item_id_);
    }
    r_.logger->debug("Draining remaining output items from stream after abort");
    drain_outputs(r_, outputs);
    r_.logger->debug("Draining remaining request items after abort");
    drain_call(r_, *turn_.call);
    if (connection_lost) std::rethrow_exception(ended_with);
  }

  void detected_abort(Generator<OutputOrEnd>& outputs) {
    r_.logger->debug("Item " + item_id_ + " found in recently aborted IDs, cancelling result stream");
    turn_.call->cancel();
    r_.logger->debug("Draining remaining output items from stream after abort detection");
    drain_outputs(r_, outputs);
    r_.logger->debug("Draining remaining request items after abort detection");
    drain_call(r_, *turn_.call);
  }

  void count_connection_error() {
    std::lock_guard<std::mutex> lock(r_._error_lock);
    ++r_._conn_error_count;
    const double since =
        std::chrono::duration<double>(Clock::now() - r_._last_successful_conn_time).count();
    if (r_._conn_error_count > utils::MAX_CONN_ERRORS &&
        since > static_cast<double>(r_.max_conn_error_interval_sec)) {
      r_.logger->fatal("Exceeded max consecutive errors in the last " +
                       std::to_string(r_.max_conn_error_interval_sec) + " seconds. Exiting.");
      utils::exit_now(1);
    }
  }

  void post_failure(const api::Status& status) {
    api::RunnerItemOutput output = r_.get_runner_item_output_for_status(status);
    api::PostRunnerItemOutputsRequest message;
    *message.mutable_user_app_id() = r_.user_app_id;
    message.set_runner_id(r_.runner_id);
    message.set_nodepool_id(r_.nodepool_id);
    message.set_compute_cluster_id(r_.compute_cluster_id);
    message.set_runner_item_id(item_id_);
    *message.mutable_status() = status;
    *message.add_runner_item_outputs() = std::move(output);
    post_interruptible(*turn_.send_queue, std::move(message));
  }

  // Throws KeyboardInterrupt when interrupted while it waits; the item id,
  // the completion line and the counter are taken care of either way.
  // Returns how the call ended when it was lost with the connection before
  // everything the turn queued was written; null otherwise.
  std::exception_ptr final_steps() {
    struct Last {
      Turn& t;
      ~Last() {
        _set_item_id(std::nullopt);
        t.r_.logger->debug("Loop iteration: %s for thread %d completed in %f seconds.", t.loop_.c,
                           utils::thread_ident(),
                           std::chrono::duration<double>(Clock::now() - t.turn_.loop_st).count());
        ++t.loop_.c;
      }
    } last{*this};
    turn_.send_queue->put(END_OF_QUEUE);
    // What the turn queued is written before the turn ends, and the loop
    // keeps the call until it ended (the platform may still be reading it):
    // a program that exits once start() returned (after a SIGTERM, say)
    // would otherwise lose the last outputs.
    if (!turn_.call) return nullptr;
    std::exception_ptr lost;
    try {
      wait_sent_interruptible(*turn_.call);
      if (!turn_.call->all_sent()) {
        // The call ended first: its status follows at once.
        wait_done_interruptible(*turn_.call);
        const std::exception_ptr ended_with = turn_.call->ending_error();
        if (is_connection_lost(ended_with)) lost = ended_with;
      }
    } catch (const KeyboardInterrupt&) {
      turn_.call->cancel();
      throw;
    }
    turn_.call->drop_responses();
    auto& finishing = loop_.finishing_calls;
    std::erase_if(finishing, [](const auto& call) { return call->done(); });
    if (!turn_.call->done()) finishing.push_back(turn_.call);
    return lost;
  }

  LoopState& loop_;
  BaseRunner& r_;
  TurnState turn_;
  std::shared_ptr<quelvora::client::Stub> current_stub_;
  std::string item_id_;
  bool told_connection_lost_ = false;
  bool recovered_ = false;  // the turn refreshed its stub (a recoverable path)
};

}  // namespace

void BaseRunner::_single_thread_loop(bool is_primary_thread) {
  // While this loop runs, a stopping runner keeps its control connection.
  WorkLoopScope running(*this);
  // Everything this thread runs from here on may be the model's: its calls,
  // the outputs of its sequences, its admission test.
  ModelCodeScope model_code(_handle().get());
  LoopState loop{*this, is_primary_thread, timing.per_message_timeout, {}, 0, {}};
  try {
    while (!is_stop) {
      if (!is_primary_thread && !check_admission()) {
        const double backoff = admission_control_backoff();
        logger->debug("Model busy. Thread %d sleeping for admission control backoff %d seconds",
                      utils::thread_ident(), static_cast<long long>(backoff));
        pause(loop, utils::Seconds(backoff));
        continue;
      }
      if (Turn(loop).run() == TurnEnd::leave_loop) return;
    }
    // The program may exit as soon as the loops returned: the platform
    // reads the last outputs first.
    try {
      for (const auto& call : loop.finishing_calls) wait_done_interruptible(*call);
    } catch (const KeyboardInterrupt&) {
      for (const auto& call : loop.finishing_calls) call->cancel();
    }
  } catch (const std::exception&) {
    // The error also reaches start(), but only once the loops before this one
    // ended: say at once that this loop's capacity is gone.
    logger->exception("Work loop on thread %d ended with an error", utils::thread_ident());
    throw;
  }
}

void BaseRunner::_long_poll_loop() {
  logger->info("Starting %d threads...", num_parallel_polls);
  // An interrupt also ends a task start's media probe, which is no
  // interruptible wait: the inline loop may be in it, holding the task lock.
  utils::InterruptScope interrupt_scope(
      [handle = _handle()] { handle->task_start_children().cancel(); });
  try {
    if (num_parallel_polls == 1) {
      _single_thread_loop(true);
      return;
    }
    auto loops = std::make_shared<utils::ThreadPoolExecutor>(num_parallel_polls);
    {
      std::lock_guard<std::mutex> lock(pool_mu_);
      pool_ = loops;
    }
    logger->debug("Primary thread index: %d", 0);
    const std::string pause_line = "Sleeping for " +
                                   utils::shortest_real(timing.thread_start_delay.count()) +
                                   " second before starting thread %d";
    std::vector<utils::Future<void>> handles;
    for (int i = 0; i < num_parallel_polls; ++i) {
      handles.push_back(loops->submit([this, i] { _single_thread_loop(i == 0); }));
      logger->debug(pause_line, i + 1);
      utils::sleep_interruptible(timing.thread_start_delay);
    }
    for (auto& handle : handles) {
      utils::wait_future_interruptible(handle);
      handle.result();
      logger->debug("None");
    }
    loops->shutdown(/*wait=*/true);
  } catch (const KeyboardInterrupt&) {
    logger->info("KeyboardInterrupt caught by main thread. Shutting down...");
    force_stop();
    utils::exit_now(130);
  }
}

}  // namespace quelvora_protocol
