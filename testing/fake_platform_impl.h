// Internals of FakePlatform shared by its two source files (fake_platform.cc:
// the public members, lifecycle and unary RPCs; fake_platform_calls.cc: the
// ProcessRunnerItems calls). Not part of the test-support interface.
//
// Why the callback API: a scripted work call must be able to end with any
// status (finish_with(UNAVAILABLE), say) while the client is still streaming.
// The synchronous API cannot return from a handler while another thread has a
// Read() pending on the stream; the only way out is TryCancel(), and the
// client would then see CANCELLED instead of the scripted status. A
// ServerBidiReactor keeps one read in flight at all times (so client messages,
// half-closes and cancellations are recorded the moment they arrive) and may
// Finish() whenever the script says so.
//
// Each ProcessRunnerItems call still gets one "driver" thread that runs its
// script step by step: scripts are sequential (wait for work, send, wait,
// finish), and a plain thread waiting on the fake's condition variable keeps
// that logic readable. gRPC's reactions (OnReadDone, OnWriteDone, OnCancel,
// OnDone) only record what happened under the fake's mutex and wake the
// waiters; they never block. Writes go through a per-call queue so that the
// driver and the test thread (send_cancellation) never have two writes in
// flight on one call. No Start*/Finish call is made while holding the mutex:
// gRPC may run reactions inline.
//
// Lifetimes: reactors hold the Impl through a shared_ptr, so a late reaction
// never touches freed state. Every driver waits for its call's OnDone before
// it exits, and stop() joins every driver after Server::Shutdown(), so nothing
// of a server generation survives stop().
#pragma once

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
#include "testing/fake_platform.h"

namespace quelvora::testing {

namespace fake_platform_detail {

using Clock = std::chrono::steady_clock;
using Req = api::PostRunnerItemOutputsRequest;
using Resp = api::MultiRunnerItemResponse;

inline constexpr const char* kReqIdKey = "req_id";
inline constexpr const char* kControlPrefix = "control-";

inline Resp status_response(api::StatusCode code) {
  Resp r;
  r.mutable_status()->set_code(code);
  return r;
}

inline grpc::Status to_grpc(const RpcStatus& s) { return grpc::Status(s.code, s.details); }

}  // namespace fake_platform_detail

using fake_platform_detail::Clock;
using fake_platform_detail::Req;
using fake_platform_detail::Resp;

class FakePlatform::Impl : public std::enable_shared_from_this<FakePlatform::Impl> {
 public:
  explicit Impl(Options options) : options_(std::move(options)) { port_ = options_.port; }

  class CallReactor;
  class UnaryCall;
  class Service;

  // State of one ProcessRunnerItems call. Every field is guarded by mu_.
  struct CallState {
    CallRecord rec;
    std::vector<std::shared_ptr<const Req>> messages;
    std::set<std::string> answered_items;        // runner_item_ids seen in client messages
    std::vector<WorkUnit> taken_units;           // for reoffer_unanswered
    grpc::CallbackServerContext* ctx = nullptr;  // valid until done
    CallReactor* reactor = nullptr;              // valid until done
    bool first_seen = false;
    bool read_ended = false;
    bool cancelled = false;
    bool finish_called = false;
    bool done = false;
    bool driver_exited = false;
    // Writes: the front is in flight while write_in_flight.
    std::deque<Resp> write_queue;
    bool write_in_flight = false;
    std::uint64_t writes_enqueued = 0;
    std::uint64_t writes_completed = 0;
    bool write_failed = false;
    bool metadata_sent = false;
    bool metadata_in_flight = false;
    // Options::read_pace: the next read waits for the pacer, which is
    // starting it while read_restarting (the call is not finished meanwhile).
    bool read_restarting = false;
    std::optional<RpcStatus> end_request;  // control calls: end_control_calls()
    // The call's driver waits here; see bump().
    std::condition_variable cv;
  };

  // State of one delayed unary answer. Guarded by mu_.
  struct UnaryState {
    bool cancelled = false;
    bool done = false;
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

  // --- called by the service
  CallReactor* new_call(grpc::CallbackServerContext* ctx);
  grpc::ServerUnaryReactor* annotations(grpc::CallbackServerContext* ctx,
                                        const api::PostAnnotationsRequest* req,
                                        api::PostAnnotationsResponse* resp);
  grpc::ServerUnaryReactor* metrics(grpc::CallbackServerContext* ctx,
                                    const api::PostRunnerReplicaTaskMetricsRequest* req,
                                    api::PostRunnerReplicaTaskMetricsResponse* resp);

  // --- reactions (never block, never call into gRPC)
  // Returns whether the reactor reads the next message at once (otherwise
  // the pacer starts that read later).
  bool on_message(const std::shared_ptr<CallState>& st, std::shared_ptr<const Req> msg);
  void on_read_end(const std::shared_ptr<CallState>& st, bool cancelled);
  const Resp* on_write_done(const std::shared_ptr<CallState>& st, bool ok);
  void on_metadata_done(const std::shared_ptr<CallState>& st, bool ok);
  void on_cancel(const std::shared_ptr<CallState>& st);
  void on_done(const std::shared_ptr<CallState>& st);

  // --- driver
  void drive(const std::shared_ptr<CallState>& st);
  void run_control(std::unique_lock<std::mutex>& lk, const std::shared_ptr<CallState>& st);
  void run_script(std::unique_lock<std::mutex>& lk, const std::shared_ptr<CallState>& st,
                  const CallScript& script);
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
  // Initial metadata that goes out with the call's next write (or its end),
  // in the same packet: no operation and no wait of its own. REQUIRES mu_.
  void attach_metadata(const std::shared_ptr<CallState>& st, const MetadataPairs& pairs);
  // Queues a write; returns its ticket, or 0 when the call can take no more.
  // The caller must call start_write(st, first) outside the lock when
  // `first` is set.
  std::uint64_t queue_write(CallState& st, Resp resp, const Resp** first);
  bool wait_write(std::unique_lock<std::mutex>& lk, CallState& st, std::uint64_t ticket);
  void end_call(std::unique_lock<std::mutex>& lk, const std::shared_ptr<CallState>& st,
                RpcStatus status);
  void end_default(std::unique_lock<std::mutex>& lk, const std::shared_ptr<CallState>& st,
                   std::optional<RpcStatus> final_status);
  RpcStatus interrupt_status(const CallState& st) const;
  bool interrupted(const CallState& st) const { return stopping_ || st.cancelled || st.done; }
  void spawn(std::shared_ptr<bool> exited, std::function<void()> body);  // REQUIRES mu_
  // Finishes a unary call with `status`, at once or on a thread of its own
  // after `delay` (sooner when the client cancels or the fake stops).
  // REQUIRES mu_ not held.
  void finish_unary(UnaryCall* reactor, std::shared_ptr<UnaryState> ust, grpc::Status status,
                    std::chrono::milliseconds delay);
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
  std::unique_ptr<Service> service_;      // guarded by life_mu_
  std::unique_ptr<grpc::Server> server_;  // guarded by life_mu_

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t version_ = 0;
  bool running_ = false;
  bool stopping_ = false;
  int port_ = 0;
  std::uint64_t call_seq_ = 0;
  std::uint64_t req_seq_ = 0;
  std::vector<std::shared_ptr<CallState>> calls_;
  std::vector<std::shared_ptr<CallState>> live_calls_;  // calls whose driver runs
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

class FakePlatform::Impl::CallReactor : public grpc::ServerBidiReactor<Req, Resp> {
 public:
  CallReactor(std::shared_ptr<Impl> impl, std::shared_ptr<CallState> st,
              grpc::CallbackServerContext* ctx)
      : impl_(std::move(impl)), st_(std::move(st)), ctx_(ctx) {
    StartRead(&read_msg_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      impl_->on_read_end(st_, ctx_->IsCancelled());
      return;
    }
    auto msg = std::make_shared<Req>();
    msg->Swap(&read_msg_);
    if (impl_->on_message(st_, std::move(msg))) StartRead(&read_msg_);
  }

  // The pacer's start of the next read (see CallState::read_restarting).
  void resume_read() { StartRead(&read_msg_); }

  void OnWriteDone(bool ok) override {
    if (const Resp* next = impl_->on_write_done(st_, ok)) StartWrite(next);
  }

  void OnSendInitialMetadataDone(bool ok) override { impl_->on_metadata_done(st_, ok); }
  void OnCancel() override { impl_->on_cancel(st_); }

  void OnDone() override {
    impl_->on_done(st_);
    delete this;
  }

 private:
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<CallState> st_;
  grpc::CallbackServerContext* ctx_;
  Req read_msg_;
};

class FakePlatform::Impl::UnaryCall : public grpc::ServerUnaryReactor {
 public:
  UnaryCall(std::shared_ptr<Impl> impl, std::shared_ptr<UnaryState> st)
      : impl_(std::move(impl)), st_(std::move(st)) {}

  void OnCancel() override {
    std::lock_guard lk(impl_->mu_);
    st_->cancelled = true;
    impl_->bump();
  }

  void OnDone() override {
    {
      std::lock_guard lk(impl_->mu_);
      st_->done = true;
      impl_->bump();
    }
    delete this;
  }

 private:
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<UnaryState> st_;
};

class FakePlatform::Impl::Service : public api::Platform::CallbackService {
 public:
  explicit Service(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  grpc::ServerBidiReactor<Req, Resp>* ProcessRunnerItems(
      grpc::CallbackServerContext* ctx) override {
    return impl_->new_call(ctx);
  }

  grpc::ServerUnaryReactor* PostRunnerReplicaTaskMetrics(
      grpc::CallbackServerContext* ctx, const api::PostRunnerReplicaTaskMetricsRequest* req,
      api::PostRunnerReplicaTaskMetricsResponse* resp) override {
    return impl_->metrics(ctx, req, resp);
  }

  grpc::ServerUnaryReactor* PostAnnotations(grpc::CallbackServerContext* ctx,
                                            const api::PostAnnotationsRequest* req,
                                            api::PostAnnotationsResponse* resp) override {
    return impl_->annotations(ctx, req, resp);
  }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quelvora::testing
