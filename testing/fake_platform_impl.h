// Internals of FakePlatform shared by its two source files (fake_platform.cc:
// the public members, lifecycle and unary RPCs; fake_platform_calls.cc: the
// ProcessRunnerItems calls). Not part of the test-support interface.
//
// Events. The server runs on gRPC's asynchronous API with one completion
// queue, and one thread (the event thread) takes every event off it: a new
// call, a client message, a finished write, the end or cancellation of a
// call, the fake's own timers (grpc::Alarm). A reactor per call turns these
// into calls of the Impl's on_* members. With one thread, every event is
// handled by the thread that read it from the socket; when several threads
// wait on gRPC's queues, gRPC hands the reading from one to the next on every
// event, and that cost more CPU than everything the fake does itself.
//
// Locking. Every event is handled with mu_ held, and every operation on a
// call (read, write, metadata, finish, alarm) is started with mu_ held: on
// this API no event is ever delivered inline, so this cannot deadlock, and
// the decision to start an operation never races with the reactor's end.
//
// Running a call. Default work calls (no script) and control calls have no
// thread of their own: advance() moves such a call through its steps
// (wait for work, serve it, wait for the client's half-close, finish) each
// time something it waits for changed; advance_all() runs it for every such
// call at the end of every event and every change of shared state (work
// queued, stop(), end_control_calls()). A scripted call, and a work call
// whose unit has follow-ups or a stream end, gets a driver thread instead,
// which runs the steps one after the other and waits on the call's own
// condition variable between them: scripts are sequential (wait, send,
// wait, finish) and read best as such.
//
// Writes go through a per-call queue so that the call's steps and the test
// thread (send_cancellation) never have two writes in flight on one call.
//
// Lifetimes: reactors hold the Impl through a shared_ptr, so a late event
// never touches freed state. A reactor frees itself once gRPC reported the
// call's end and no operation or timer of it is pending; the call's state
// then has no reactor any more, and nothing starts an operation on a state
// without one. stop() ends the calls, lets gRPC shut the server down, joins
// every driver, then shuts the queue down and joins the event thread, so
// nothing of a server generation survives stop().
#pragma once

#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quelvora/api/service.grpc.pb.h"
#include "quelvora/utils/tsan.h"
#include "testing/fake_platform.h"

namespace quelvora::testing {

namespace fake_platform_detail {

using Clock = std::chrono::steady_clock;
using Req = api::PostRunnerItemOutputsRequest;
using Resp = api::MultiRunnerItemResponse;
using AsyncService = api::Platform::AsyncService;

inline constexpr const char* kReqIdKey = "req_id";
inline constexpr const char* kControlPrefix = "control-";

inline Resp status_response(api::StatusCode code) {
  Resp r;
  r.mutable_status()->set_code(code);
  return r;
}

inline grpc::Status to_grpc(const RpcStatus& s) { return grpc::Status(s.code, s.details); }

// What an event on the fake's completion queue names as its tag: the object
// it belongs to and which of its operations ended.
class EventHandler {
 public:
  virtual void on_event(int op, bool ok) = 0;

 protected:
  ~EventHandler() = default;
};

struct EventTag {
  EventHandler* handler = nullptr;
  int op = 0;
  // What to give gRPC as the tag: tells ThreadSanitizer that what the
  // starting thread did happens before the event's handler (run_events).
  void* handed_over() {
    quelvora::utils::tsan_release(this);
    return this;
  }
};

}  // namespace fake_platform_detail

using fake_platform_detail::AsyncService;
using fake_platform_detail::Clock;
using fake_platform_detail::Req;
using fake_platform_detail::Resp;

class FakePlatform::Impl : public std::enable_shared_from_this<FakePlatform::Impl> {
 public:
  explicit Impl(Options options) : options_(std::move(options)) { port_ = options_.port; }

  class CallReactor;
  class UnaryAnswer;
  template <class Request, class Response>
  class UnaryRpc;

  // Who runs a ProcessRunnerItems call.
  enum class Mode {
    undecided,  // no first message yet: the event thread
    work,       // a default work call: the event thread (advance())
    control,    // a control call: the event thread
    driver,     // a driver thread (a script, or a unit with follow-ups)
  };
  // Where a call run by the event thread is.
  enum class Step {
    waiting_work,  // the long poll
    ending,        // served (or not): waits for the client's half-close
    finishing,     // end_status decided: finishes once nothing is in flight
    over,          // finished
  };

  // State of one ProcessRunnerItems call. Every field is guarded by mu_.
  struct CallState {
    CallRecord rec;
    std::vector<std::shared_ptr<const Req>> messages;
    std::set<std::string> answered_items;  // runner_item_ids seen in client messages
    std::vector<WorkUnit> taken_units;     // for reoffer_unanswered
    CallReactor* reactor = nullptr;        // valid until done
    Mode mode = Mode::undecided;
    Step step = Step::waiting_work;
    std::optional<RpcStatus> unit_status;  // the served unit's final status
    std::optional<RpcStatus> end_status;   // Step::finishing
    bool idle_expired = false;             // the long poll's time is up
    bool first_seen = false;
    bool read_ended = false;
    // The read side's end was taken for a half-close before gRPC reported the
    // call's end; a cancellation reported then corrects the record.
    bool half_close_uncertain = false;
    bool cancelled = false;
    bool finish_called = false;
    bool done = false;
    // Writes: the front is in flight while write_in_flight.
    std::deque<Resp> write_queue;
    bool write_in_flight = false;
    std::uint64_t writes_enqueued = 0;
    std::uint64_t writes_completed = 0;
    bool write_failed = false;
    bool metadata_sent = false;
    bool metadata_in_flight = false;
    std::optional<RpcStatus> end_request;  // control calls: end_control_calls()
    // The call's driver thread waits here; see bump().
    std::condition_variable cv;
  };

  // State of one unary call. Guarded by mu_.
  struct UnaryState {
    bool cancelled = false;
    bool done = false;
    UnaryAnswer* call = nullptr;  // valid until done
  };

  struct Driver {
    std::shared_ptr<bool> exited;  // points into state guarded by mu_
    std::thread thread;
  };

  // --- lifecycle (life_mu_ serialises start/stop/restart)
  void start(bool same_port);
  void stop();
  bool running() const {
    std::lock_guard lk(mu_);
    return running_;
  }
  int port() const {
    std::lock_guard lk(mu_);
    return port_;
  }
  // The event thread's loop: handles events until the queue is shut down.
  static void run_events(grpc::ServerCompletionQueue* cq);
  // Asks gRPC for the next call of each method. REQUIRES mu_, running.
  void request_calls(grpc::ServerCompletionQueue* cq, AsyncService* service);

  // --- events of ProcessRunnerItems calls, from the reactors. REQUIRE mu_.
  std::shared_ptr<CallState> new_call(CallReactor* reactor);
  // Returns whether the reactor reads the next message at once (otherwise
  // the pacer starts that read later).
  bool on_message(const std::shared_ptr<CallState>& st, std::shared_ptr<const Req> msg);
  // `certain`: gRPC already reported the call's end, so a failed read that
  // is not a cancellation is certainly the client's half-close.
  void on_read_end(const std::shared_ptr<CallState>& st, bool cancelled, bool certain);
  const Resp* on_write_done(const std::shared_ptr<CallState>& st, bool ok);
  void on_metadata_done(const std::shared_ptr<CallState>& st, bool ok);
  void on_cancel(const std::shared_ptr<CallState>& st);
  void on_done(const std::shared_ptr<CallState>& st);
  void on_idle_timeout(const std::shared_ptr<CallState>& st);

  // --- unary calls (PostAnnotations, PostRunnerReplicaTaskMetrics). REQUIRE mu_.
  void annotations(UnaryRpc<api::PostAnnotationsRequest, api::PostAnnotationsResponse>* call);
  void metrics(UnaryRpc<api::PostRunnerReplicaTaskMetricsRequest,
                        api::PostRunnerReplicaTaskMetricsResponse>* call);
  // Answers a unary call with `status`, at once when `*delay` is zero, or
  // else on a thread of its own once `*delay` (the delay setting, read again
  // whenever it changes) has passed since now (sooner when the client
  // cancels or the fake stops).
  void finish_unary(std::shared_ptr<UnaryState> ust, grpc::Status status,
                    const std::chrono::milliseconds* delay);

  // --- calls run by the event thread. REQUIRE mu_.
  void advance_all();
  void advance(const std::shared_ptr<CallState>& st);
  void advance_work(const std::shared_ptr<CallState>& st);
  // Serves a unit without follow-ups or stream end: metadata, the item, no
  // wait for the write.
  void serve_at_once(const std::shared_ptr<CallState>& st, WorkUnit unit);
  // Finishes the call with `status` unless a write or the metadata is still
  // in flight; returns whether the call is finished.
  bool try_finish(const std::shared_ptr<CallState>& st, const RpcStatus& status);

  // --- driver threads. REQUIRE mu_ (held by the driver between its waits).
  void start_driver(const std::shared_ptr<CallState>& st,
                    std::function<void(std::unique_lock<std::mutex>&)> body);
  void run_script(std::unique_lock<std::mutex>& lk, const std::shared_ptr<CallState>& st,
                  const CallScript& script);
  // The first queued unit `st` may take (work_.end() when none). REQUIRES mu_.
  std::deque<WorkUnit>::iterator takeable_unit(const CallState& st);
  // Returns the unit's final status when a unit was served.
  std::optional<RpcStatus> take_work(std::unique_lock<std::mutex>& lk,
                                     const std::shared_ptr<CallState>& st, bool auto_md);
  std::optional<RpcStatus> serve_unit(std::unique_lock<std::mutex>& lk,
                                      const std::shared_ptr<CallState>& st, WorkUnit unit,
                                      bool auto_md);
  bool respond(std::unique_lock<std::mutex>& lk, const std::shared_ptr<CallState>& st, Resp resp,
               bool auto_md);
  bool send_metadata(std::unique_lock<std::mutex>& lk, const std::shared_ptr<CallState>& st,
                     const MetadataPairs& pairs);
  bool wait_write(std::unique_lock<std::mutex>& lk, CallState& st, std::uint64_t ticket);
  void end_call(std::unique_lock<std::mutex>& lk, const std::shared_ptr<CallState>& st,
                RpcStatus status);
  void end_default(std::unique_lock<std::mutex>& lk, const std::shared_ptr<CallState>& st,
                   std::optional<RpcStatus> final_status);

  // --- shared steps. REQUIRE mu_.
  // Initial metadata that goes out with the call's next write (or its end),
  // in the same packet: no operation and no wait of its own.
  void attach_metadata(const std::shared_ptr<CallState>& st, const MetadataPairs& pairs);
  // The automatic initial metadata of a served unit.
  void attach_unit_metadata(const std::shared_ptr<CallState>& st, const WorkUnit& unit);
  // Queues a write and starts it when none is in flight; returns its ticket,
  // or 0 when the call can take no more.
  std::uint64_t write(CallState& st, Resp resp);
  // Records the unit as served by the call and builds its first response.
  Resp hand_out(const std::shared_ptr<CallState>& st, const WorkUnit& unit);
  // The end of a call: records it, puts back unanswered units, finishes.
  void finish_now(const std::shared_ptr<CallState>& st, const RpcStatus& status);
  RpcStatus interrupt_status(const CallState& st) const;
  bool interrupted(const CallState& st) const { return stopping_ || st.cancelled || st.done; }
  void spawn(std::shared_ptr<bool> exited, std::function<void()> body);  // REQUIRES mu_
  // The thread that starts paced reads (Options::read_pace); runs while the
  // server runs.
  void pace_reads();
  std::string fresh_req_id() { return "fake-req-" + std::to_string(++req_seq_); }
  // Wakes the waiters after a change of state. A call's driver waits on its
  // call's own condition variable, so a change that concerns one call
  // (bump(st)) wakes only that driver and the global waiters (wait_until, the
  // delayed unary answers); a change of shared state (the work queue,
  // stopping, the control calls) wakes every driver that is still running.
  // Waking every driver on every event made concurrent calls wait on each
  // other for nothing.
  void bump() {
    ++version_;
    cv_.notify_all();
    for (const auto& st : live_calls_) st->cv.notify_all();
  }
  void bump(CallState& st) {
    ++version_;
    cv_.notify_all();
    st.cv.notify_all();
  }
  void trace(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // --- control
  int send_on_control(const Resp& resp);
  int end_control(RpcStatus status);
  bool control_open(const CallState& st) const {
    return st.rec.kind == CallKind::control && !st.finish_called && !st.cancelled && !st.done &&
           !st.end_request;
  }

  // --- records
  CallRecord snapshot(const CallState& st) const;
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

  const Options options_;

  std::mutex life_mu_;
  std::unique_ptr<AsyncService> service_;             // guarded by life_mu_
  std::unique_ptr<grpc::Server> server_;              // guarded by life_mu_
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;  // guarded by life_mu_
  std::thread event_thread_;                          // guarded by life_mu_

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t version_ = 0;
  bool running_ = false;
  bool stopping_ = false;
  int port_ = 0;
  std::uint64_t call_seq_ = 0;
  std::uint64_t req_seq_ = 0;
  std::vector<std::shared_ptr<CallState>> calls_;
  std::vector<std::shared_ptr<CallState>> live_calls_;  // calls gRPC has not released
  int reactors_ = 0;  // reactors alive: the queue may be shut down once none is left
  bool advancing_ = false;                              // advance_all() is running
  bool advance_again_ = false;                          // ... and must run once more
  std::vector<Driver> drivers_;
  // Paced reads due, in due order (all calls wait the same pace). Guarded by
  // mu_; the pacer thread is guarded by life_mu_.
  std::deque<std::pair<Clock::time_point, std::shared_ptr<CallState>>> paced_reads_;
  std::condition_variable pacer_cv_;
  std::thread pacer_;
  std::deque<WorkUnit> work_;
  std::deque<CallScript> scripts_;
  std::map<std::string, std::vector<std::shared_ptr<const Req>>> outputs_;
  std::map<std::string, std::size_t> output_counts_;
  std::set<std::string> cancelled_items_;  // send_cancellation(): never re-offered
  std::vector<api::PostAnnotationsRequest> annotation_requests_;
  std::vector<MetadataPairs> annotation_metadata_;  // client metadata per request
  std::vector<bool> annotation_call_failed_;        // fail_annotations_rpc() per request
  std::set<std::string> rejected_annotation_ids_;
  RpcStatus annotations_failure_;
  std::chrono::milliseconds annotations_delay_{0};
  std::vector<api::PostRunnerReplicaTaskMetricsRequest> metrics_requests_;
  RpcStatus metrics_failure_;
  std::chrono::milliseconds metrics_delay_{0};
  api::Status metrics_answer_ = [] {
    api::Status st;
    st.set_code(api::SUCCESS);
    return st;
  }();
};

// The gRPC side of one ProcessRunnerItems call. Created to ask gRPC for the
// next call; once it has one, it keeps one read in flight, starts what the
// fake decides on and reports every event to the fake. Every member but
// on_event runs with the fake's mu_ held; on_event takes it. The call's state
// is done (and the reactor freed) only once the fake finished the call, also
// a call the client cancelled: its final status is recorded either way.
//
// A failed read is either the client's half-close or its cancellation, and
// gRPC tells which only with the call's end, which for a half-close comes
// only after the fake finished the call. A failed read is therefore reported
// once the end came, or once the events already queued behind it were
// handled without it (a zero-delay alarm): then as a half-close, which the
// fake corrects should gRPC report a cancellation after all (on_cancel).
class FakePlatform::Impl::CallReactor final : public fake_platform_detail::EventHandler {
 public:
  // REQUIRES the fake's mu_, as does every construction and deletion of a
  // reactor (Impl::reactors_ counts them).
  CallReactor(std::shared_ptr<Impl> impl, grpc::ServerCompletionQueue* cq, AsyncService* service)
      : impl_(std::move(impl)), cq_(cq), service_(service) {
    for (int op = 0; op < kOps; ++op) tags_[op] = {this, op};
    ++impl_->reactors_;
  }

  void request() {
    ctx_.AsyncNotifyWhenDone(tags_[kDone].handed_over());
    service_->RequestProcessRunnerItems(&ctx_, &stream_, cq_, cq_, tags_[kAccept].handed_over());
  }

  grpc::ServerContext& ctx() { return ctx_; }

  void StartRead() {
    ++pending_;
    stream_.Read(&read_msg_, tags_[kRead].handed_over());
  }
  void StartWrite(const Resp* resp) {
    ++pending_;
    stream_.Write(*resp, tags_[kWrite].handed_over());
  }
  void StartSendInitialMetadata() {
    ++pending_;
    stream_.SendInitialMetadata(tags_[kMetadata].handed_over());
  }
  void Finish(const grpc::Status& status) {
    ++pending_;
    finish_started_ = true;
    stream_.Finish(status, tags_[kFinish].handed_over());
  }
  void set_idle_alarm(Clock::time_point at) {
    ++pending_;
    idle_alarm_set_ = true;
    idle_alarm_.Set(cq_, std::chrono::system_clock::now() + (at - Clock::now()), tags_[kIdle].handed_over());
  }
  void cancel_idle_alarm() {
    if (idle_alarm_set_) idle_alarm_.Cancel();
  }

  void on_event(int op, bool ok) override;

 private:
  enum Op { kAccept, kRead, kWrite, kMetadata, kFinish, kDone, kIdle, kSettle, kOps };

  // The failed read, once it is known whether the client cancelled.
  void report_read_end();

  std::shared_ptr<Impl> impl_;
  grpc::ServerCompletionQueue* const cq_;
  AsyncService* const service_;
  grpc::ServerContext ctx_;
  grpc::ServerAsyncReaderWriter<Resp, Req> stream_{&ctx_};
  Req read_msg_;
  grpc::Alarm idle_alarm_;
  grpc::Alarm settle_alarm_;
  fake_platform_detail::EventTag tags_[kOps];
  std::shared_ptr<CallState> st_;  // set once the call arrived
  int pending_ = 0;                // operations and alarms started, event not yet handled
  bool idle_alarm_set_ = false;
  bool read_failed_ = false;      // a read failed, not reported yet
  bool done_seen_ = false;        // gRPC reported the call's end
  bool finish_started_ = false;  // the fake finished the call (it always does)
};

// What a delayed unary answer calls, if the call is still there.
class FakePlatform::Impl::UnaryAnswer {
 public:
  virtual void answer(const grpc::Status& status) = 0;  // REQUIRES mu_; once

 protected:
  ~UnaryAnswer() = default;
};

// The gRPC side of one unary call: asks gRPC for the next call of its method,
// hands it to `Handler` and answers once told to. Frees itself once the
// call's end was reported and no operation of it is pending.
template <class Request, class Response>
class FakePlatform::Impl::UnaryRpc final : public fake_platform_detail::EventHandler,
                                           public FakePlatform::Impl::UnaryAnswer {
 public:
  using RequestMethod = void (AsyncService::*)(grpc::ServerContext*, Request*,
                                               grpc::ServerAsyncResponseWriter<Response>*,
                                               grpc::CompletionQueue*, grpc::ServerCompletionQueue*,
                                               void*);
  using Handler = void (Impl::*)(UnaryRpc*);

  UnaryRpc(std::shared_ptr<Impl> impl, grpc::ServerCompletionQueue* cq, AsyncService* service,
           RequestMethod method, Handler handler)
      : impl_(std::move(impl)), cq_(cq), service_(service), method_(method), handler_(handler) {
    for (int op = 0; op < kOps; ++op) tags_[op] = {this, op};
    ust_->call = this;
    ++impl_->reactors_;  // REQUIRES mu_, as for CallReactor
  }

  void request() {
    ctx_.AsyncNotifyWhenDone(tags_[kDone].handed_over());
    (service_->*method_)(&ctx_, &request_, &responder_, cq_, cq_, tags_[kAccept].handed_over());
  }

  grpc::ServerContext& ctx() { return ctx_; }
  const Request& request_message() const { return request_; }
  Response& response() { return response_; }
  const std::shared_ptr<UnaryState>& state() const { return ust_; }

  void answer(const grpc::Status& status) override {
    ++pending_;
    if (status.ok()) {
      responder_.Finish(response_, status, tags_[kFinish].handed_over());
    } else {
      responder_.FinishWithError(status, tags_[kFinish].handed_over());
    }
  }

  void on_event(int op, bool ok) override {
    std::unique_lock lk(impl_->mu_);
    if (op == kAccept) {
      if (!ok) {  // no call: the server is shutting down
        --impl_->reactors_;
        impl_->bump();
        lk.unlock();
        delete this;
        return;
      }
      if (!impl_->stopping_) {
        (new UnaryRpc(impl_, cq_, service_, method_, handler_))->request();
      }
      (impl_.get()->*handler_)(this);
      return;
    }
    if (op == kDone) {
      done_seen_ = true;
      if (ctx_.IsCancelled()) ust_->cancelled = true;
    } else {
      --pending_;
    }
    if (!done_seen_ || pending_ > 0) {
      impl_->bump();
      return;
    }
    ust_->done = true;
    ust_->call = nullptr;
    --impl_->reactors_;
    impl_->bump();
    lk.unlock();
    delete this;
  }

 private:
  enum Op { kAccept, kFinish, kDone, kOps };

  std::shared_ptr<Impl> impl_;
  grpc::ServerCompletionQueue* const cq_;
  AsyncService* const service_;
  const RequestMethod method_;
  const Handler handler_;
  grpc::ServerContext ctx_;
  Request request_;
  Response response_;
  grpc::ServerAsyncResponseWriter<Response> responder_{&ctx_};
  fake_platform_detail::EventTag tags_[kOps];
  std::shared_ptr<UnaryState> ust_ = std::make_shared<UnaryState>();
  int pending_ = 0;
  bool done_seen_ = false;
};

}  // namespace quelvora::testing
