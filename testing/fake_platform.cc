// The public members of FakePlatform, its lifecycle and the unary RPCs; the
// ProcessRunnerItems calls are in fake_platform_calls.cc and the design notes
// in fake_platform_impl.h.
#include "testing/fake_platform.h"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "testing/fake_platform_impl.h"

namespace quelvora::testing {

using namespace fake_platform_detail;

// ------------------------------------------------------------------ CallScript

CallScript& CallScript::send_initial_metadata(MetadataPairs pairs) {
  // Each builder appends one Step with only the fields of its kind set; the rest keep their
  // defaults. Steps run in the order the builders were called.
  Step s;
  s.kind = Step::Kind::send_initial_metadata;
  s.metadata = std::move(pairs);
  steps_.push_back(std::move(s));
  return *this;
}

CallScript& CallScript::send_response(api::MultiRunnerItemResponse response) {
  Step s;
  s.kind = Step::Kind::send_response;
  s.response = std::move(response);
  steps_.push_back(std::move(s));
  return *this;
}

// A status-only response, sent through send_response() so it becomes an ordinary send_response
// step.
CallScript& CallScript::send_status(api::StatusCode code) {
  return send_response(status_response(code));
}

CallScript& CallScript::take_work() {
  Step s;
  s.kind = Step::Kind::take_work;
  steps_.push_back(std::move(s));
  return *this;
}

CallScript& CallScript::delay(std::chrono::milliseconds d) {
  Step s;
  s.kind = Step::Kind::delay;
  s.delay = d;
  steps_.push_back(std::move(s));
  return *this;
}

CallScript& CallScript::wait_client_messages(std::size_t n) {
  Step s;
  s.kind = Step::Kind::wait_client_messages;
  s.count = n;
  steps_.push_back(std::move(s));
  return *this;
}

CallScript& CallScript::wait_half_close() {
  Step s;
  s.kind = Step::Kind::wait_half_close;
  steps_.push_back(std::move(s));
  return *this;
}

CallScript& CallScript::hang_until_cancelled() {
  Step s;
  s.kind = Step::Kind::hang;
  steps_.push_back(std::move(s));
  return *this;
}

CallScript& CallScript::finish(grpc::StatusCode code, std::string details) {
  Step s;
  s.kind = Step::Kind::finish;
  s.status = RpcStatus{code, std::move(details)};
  steps_.push_back(std::move(s));
  return *this;
}

// Sets a flag rather than adding a step, so its place in a chain does not matter.
CallScript& CallScript::no_initial_metadata() {
  no_initial_metadata_ = true;
  return *this;
}

// The static builders each start from an empty script, so their result still takes further chained
// steps.
CallScript CallScript::respond_status(api::StatusCode code) {
  CallScript s;
  s.send_status(code);
  return s;
}

CallScript CallScript::finish_with(grpc::StatusCode code, std::string details) {
  CallScript s;
  s.finish(code, std::move(details));
  return s;
}

CallScript CallScript::hang() {
  CallScript s;
  s.hang_until_cancelled();
  return s;
}

// Two steps: the delay comes before take_work, so the wait for a queued unit begins only after
// `d`.
CallScript CallScript::delay_then_take_work(std::chrono::milliseconds d) {
  CallScript s;
  s.delay(d).take_work();
  return s;
}

// Linear scan with an exact, case-sensitive key compare. With duplicate keys the first pair wins;
// a missing key gives nullopt.
std::optional<std::string> CallRecord::metadata_value(const std::string& key) const {
  for (const auto& [k, v] : client_metadata) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// The "?" fallback covers a value outside the three enumerators, such as an integer cast to
// CallKind.
const char* to_string(CallKind kind) {
  switch (kind) {
    case CallKind::unknown:
      return "unknown";
    case CallKind::work:
      return "work";
    case CallKind::control:
      return "control";
  }
  return "?";
}

// ------------------------------------------------------------------ lifecycle

void FakePlatform::Impl::trace(const char* fmt, ...) {
  // Returns before formatting when verbose is off. vsnprintf truncates a message to 1023
  // characters plus the terminator.
  if (!options_.verbose) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "[fake-platform] %s\n", buf);
}

// Runs on event_thread_ until Next() returns false, which happens only after cq_->Shutdown() in
// stop() and once the queue is drained.
void FakePlatform::Impl::run_events(grpc::ServerCompletionQueue* cq) {
  void* tag = nullptr;
  bool ok = false;
  while (cq->Next(&tag, &ok)) {
    quelvora::utils::tsan_acquire(tag);  // the other half of EventTag::handed_over()
    auto* event = static_cast<EventTag*>(tag);
    event->handler->on_event(event->op, ok);
  }
}

// Puts one pending handler on the queue for each RPC type. Each handler holds shared_from_this(),
// so Impl must be owned by a shared_ptr, as the FakePlatform constructor arranges.
void FakePlatform::Impl::request_calls(grpc::ServerCompletionQueue* cq, AsyncService* service) {
  (new CallReactor(shared_from_this(), cq, service))->request();
  (new UnaryRpc<api::PostAnnotationsRequest, api::PostAnnotationsResponse>(
       shared_from_this(), cq, service, &AsyncService::RequestPostAnnotations, &Impl::annotations))
      ->request();
  (new UnaryRpc<api::PostRunnerReplicaTaskMetricsRequest,
                api::PostRunnerReplicaTaskMetricsResponse>(
       shared_from_this(), cq, service, &AsyncService::RequestPostRunnerReplicaTaskMetrics,
       &Impl::metrics))
      ->request();
}

// start() and stop() both hold life_mu_ for their whole run, so they never interleave. mu_ guards
// the flags and is released while the server is built. Without same_port, give_up is already due,
// so a failed bind throws after one attempt. restart() retries every 20 ms until rebind_timeout
// (3000 ms by default: about 150 attempts at most).
void FakePlatform::Impl::start(bool same_port) {
  std::lock_guard life(life_mu_);
  int want_port;
  {
    std::lock_guard lk(mu_);
    if (running_) return;
    stopping_ = false;
    want_port = port_;
    bump();
  }
  const auto give_up =
      Clock::now() + (same_port ? options_.rebind_timeout : std::chrono::milliseconds(0));
  for (;;) {
    auto service = std::make_unique<AsyncService>();
    grpc::ServerBuilder builder;
    int selected = 0;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(want_port),
                             grpc::InsecureServerCredentials(), &selected);
    builder.SetMaxReceiveMessageSize(options_.max_message_bytes);
    builder.SetMaxSendMessageSize(options_.max_message_bytes);
    // Without SO_REUSEPORT a port taken by someone else during a restart makes
    // the bind fail visibly instead of sharing the port.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // A slow reader keeps HTTP/2's default flow-control window: what a client
    // can have in flight unread is then small and fixed.
    if (options_.read_pace.count() > 0) builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    builder.RegisterService(service.get());
    std::unique_ptr<grpc::ServerCompletionQueue> cq = builder.AddCompletionQueue();
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    // A failed bind leaves `selected` at 0 even when BuildAndStart returns a server, so both
    // checks are needed.
    if (server && selected != 0) {
      service_ = std::move(service);
      server_ = std::move(server);
      cq_ = std::move(cq);
      // The event thread starts before request_calls() so that events for the newly requested
      // calls are handled.
      event_thread_ = std::thread([cq = cq_.get()] { run_events(cq); });
      std::lock_guard lk(mu_);
      port_ = selected;
      running_ = true;
      request_calls(cq_.get(), service_.get());
      // The pacer thread exists only when read_pace is positive; stop() joins it.
      if (options_.read_pace.count() > 0) pacer_ = std::thread([this] { pace_reads(); });
      bump();
      trace("listening on 127.0.0.1:%d", selected);
      return;
    }
    // A completion queue must be shut down and drained before it is destroyed, even when no call
    // was ever requested on it.
    server.reset();
    cq->Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq->Next(&tag, &ok)) {
    }
    if (Clock::now() >= give_up) {
      throw std::runtime_error("fake platform: cannot listen on 127.0.0.1:" +
                               std::to_string(want_port));
    }
    // The port may still be held by the server that was just stopped; a short
    // pause between bind attempts (not a synchronisation).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The order matters. Set stopping_ and wake the waiters, join the pacer, shut the server down,
// join the drivers (without mu_, since their bodies take it), and wait for the reactors to reach
// zero. Only then shut the queue down and join the event thread.
void FakePlatform::Impl::stop() {
  std::lock_guard life(life_mu_);
  {
    std::lock_guard lk(mu_);
    // Not running means there is nothing to do, so the destructor's stop() after an explicit
    // stop() is harmless.
    if (!running_) return;
    stopping_ = true;
    pacer_cv_.notify_all();
    bump();
    advance_all();  // the calls the event thread runs end now
  }
  if (pacer_.joinable()) pacer_.join();
  trace("stopping");
  // Drivers see stopping_ and finish their calls at once; the deadline only
  // matters for calls gRPC is still flushing. The event thread handles the
  // calls' ends meanwhile.
  server_->Shutdown(std::chrono::system_clock::now() + options_.shutdown_grace);
  // Drivers are swapped out under mu_ and joined after it is released. Joining while holding mu_
  // would deadlock, because each driver locks mu_ before it ends.
  std::vector<Driver> drivers;
  {
    std::lock_guard lk(mu_);
    drivers.swap(drivers_);
  }
  for (auto& d : drivers) d.thread.join();
  server_->Wait();
  {
    // Every call ends (gRPC cancels what is left) and the fake finishes it;
    // the queue may take no operation after its shutdown.
    std::unique_lock lk(mu_);
    // This wait releases mu_, so handlers can still take the lock and update reactors_ until it
    // reaches 0.
    cv_.wait(lk, [&] { return reactors_ == 0; });
    // A call that arrived while the server shut down may have started a
    // driver (a delayed unary answer) after the first round of joins.
    drivers.clear();
    drivers.swap(drivers_);
  }
  for (auto& d : drivers) d.thread.join();
  // The queue is shut down only after every call has ended, so no operation is posted to it
  // afterwards. Its drain then ends run_events() and the join returns.
  cq_->Shutdown();
  event_thread_.join();
  // The server is destroyed before the service and queue it was built with.
  server_.reset();
  service_.reset();
  cq_.reset();
  std::lock_guard lk(mu_);
  // port_ keeps the bound port, so restart() can bind the same one.
  running_ = false;
  bump();
}

// Called with mu_ held, which guards drivers_ and the exited flags. The new thread cannot set its
// own flag until the caller releases mu_.
void FakePlatform::Impl::spawn(std::shared_ptr<bool> exited, std::function<void()> body) {
  // Reap drivers that have finished, so long runs do not pile up threads.
  std::vector<Driver> finished;
  for (auto it = drivers_.begin(); it != drivers_.end();) {
    if (*it->exited) {
      finished.push_back(std::move(*it));
      it = drivers_.erase(it);
    } else {
      ++it;
    }
  }
  // body() runs without mu_. The flag is set under mu_ afterwards, so a later spawn() reading it
  // under mu_ sees a consistent value.
  drivers_.push_back(Driver{exited, std::thread([this, exited, body = std::move(body)] {
                              body();
                              std::lock_guard lk(mu_);
                              *exited = true;
                            })});
  // A finished driver has set its flag and never takes mu_ again, so joining
  // it here (under mu_) returns at once.
  for (auto& d : finished) d.thread.join();
}

// ------------------------------------------------------------------ unary RPCs

void FakePlatform::Impl::annotations(
    UnaryRpc<api::PostAnnotationsRequest, api::PostAnnotationsResponse>* call) {
  // Each call is recorded in three parallel lists (request, metadata, failed flag) before it is
  // answered, so their indexes match.
  const api::PostAnnotationsRequest& req = call->request_message();
  api::PostAnnotationsResponse* resp = &call->response();
  annotation_requests_.push_back(req);
  MetadataPairs md;
  for (const auto& [k, v] : call->ctx().client_metadata()) {
    md.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  annotation_metadata_.push_back(std::move(md));
  // The failure is copied on arrival, so a later fail_annotations_rpc() does not change this call.
  // On failure the response stays empty.
  const RpcStatus failure = annotations_failure_;
  annotation_call_failed_.push_back(failure.code != grpc::StatusCode::OK);
  if (failure.code == grpc::StatusCode::OK) {
    resp->mutable_status()->set_code(api::SUCCESS);
    for (const auto& a : req.annotations()) {
      api::Annotation* out = resp->add_annotations();
      *out = a;
      // input_id is always checked, while id is checked only when it is set. Example: with
      // rejected ids {"a"}, an annotation with input_id "b" and id "a" gets FAILURE, and one with
      // input_id "b" and no id gets SUCCESS.
      const bool reject = rejected_annotation_ids_.count(a.input_id()) > 0 ||
                          (!a.id().empty() && rejected_annotation_ids_.count(a.id()) > 0);
      out->mutable_status()->set_code(reject ? api::FAILURE : api::SUCCESS);
    }
  }
  bump();
  // A pointer to the delay field is passed, not its value, so a waiting answer sees later delay
  // changes.
  finish_unary(call->state(), to_grpc(failure), &annotations_delay_);
}

void FakePlatform::Impl::finish_unary(std::shared_ptr<UnaryState> ust, grpc::Status status,
                                      const std::chrono::milliseconds* delay) {
  // With zero or a negative delay the answer goes out at once on the calling thread. ust->call is
  // checked because the handler may already be gone.
  if (delay->count() <= 0) {
    if (ust->call) ust->call->answer(status);
    return;
  }
  // `arrived` is fixed now, and `due` is recomputed from *delay (read under mu_) on every wake-up.
  // Example: with a delay of 5000 ms, changing it to 0 after 1 s makes due = arrived, so the loop
  // breaks on its next wake-up and answers at once.
  const auto arrived = Clock::now();
  auto exited = std::make_shared<bool>(false);
  spawn(exited, [this, ust, status, delay, arrived] {
    std::unique_lock ulk(mu_);
    while (!stopping_ && !ust->cancelled) {
      const auto due = arrived + *delay;
      if (Clock::now() >= due) break;
      cv_.wait_until(ulk, due);
    }
    // Precedence: a stop gives UNAVAILABLE, then a client cancellation gives CANCELLED, and only
    // otherwise is the prepared status sent.
    const grpc::Status s =
        stopping_        ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "fake platform stopped")
        : ust->cancelled ? grpc::Status(grpc::StatusCode::CANCELLED, "cancelled by the client")
                         : status;
    if (ust->call) ust->call->answer(s);
    // The driver stays alive until ust->done is set, so stop()'s joins of the drivers also wait
    // for this call's end.
    cv_.wait(ulk, [&] { return ust->done; });
  });
}

void FakePlatform::Impl::metrics(UnaryRpc<api::PostRunnerReplicaTaskMetricsRequest,
                                          api::PostRunnerReplicaTaskMetricsResponse>* call) {
  metrics_requests_.push_back(call->request_message());
  const RpcStatus failure = metrics_failure_;
  // On failure the response status is left unset; on success it is a copy of metrics_answer_ as it
  // stands now.
  if (failure.code == grpc::StatusCode::OK) *call->response().mutable_status() = metrics_answer_;
  bump();
  finish_unary(call->state(), to_grpc(failure), &metrics_delay_);
}

// ------------------------------------------------------------------ records

CallRecord FakePlatform::Impl::snapshot(const CallState& st) const {
  // CallState holds its messages by pointer; dereferencing them gives the caller its own copies.
  CallRecord r = st.rec;
  r.messages.reserve(st.messages.size());
  for (const auto& m : st.messages) r.messages.push_back(*m);
  return r;
}

// version_ is read before pred runs without the lock. Any change during pred then makes version_
// != seen, and the next loop starts without sleeping, so no wake-up is lost. At the deadline pred
// gets one last evaluation.
bool FakePlatform::Impl::wait_until(const std::function<bool()>& pred,
                                    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lk(mu_);
  for (;;) {
    const std::uint64_t seen = version_;
    lk.unlock();
    if (pred()) return true;
    lk.lock();
    if (!cv_.wait_until(lk, deadline, [&] { return version_ != seen; })) {
      lk.unlock();
      return pred();
    }
  }
}

// ------------------------------------------------------------------ FakePlatform

FakePlatform::FakePlatform() : FakePlatform(Options{}) {}

FakePlatform::FakePlatform(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

// Stops on destruction; this does nothing when the fake is already stopped.
FakePlatform::~FakePlatform() { impl_->stop(); }

void FakePlatform::start() { impl_->start(false); }
void FakePlatform::stop() { impl_->stop(); }

// start(true) reuses port_, which stop() left at the last bound port, and retries the bind until
// rebind_timeout.
void FakePlatform::restart() {
  impl_->stop();
  impl_->start(true);
}

bool FakePlatform::running() const { return impl_->running(); }
int FakePlatform::port() const { return impl_->port(); }
std::string FakePlatform::address() const { return "127.0.0.1:" + std::to_string(port()); }

// The unit is pushed first; bump() and advance_all() then run while mu_ is still held.
void FakePlatform::enqueue(WorkUnit unit) {
  std::lock_guard lk(impl_->mu_);
  impl_->work_.push_back(std::move(unit));
  impl_->bump();
  impl_->advance_all();
}

void FakePlatform::enqueue(api::RunnerItem item) {
  WorkUnit unit;
  unit.item = std::move(item);
  enqueue(std::move(unit));
}

// One lock, one bump() and one advance_all() for the whole batch. The units keep their order at
// the back of the queue.
void FakePlatform::enqueue_all(std::vector<WorkUnit> units) {
  std::lock_guard lk(impl_->mu_);
  for (auto& unit : units) impl_->work_.push_back(std::move(unit));
  impl_->bump();
  impl_->advance_all();
}

std::size_t FakePlatform::pending_work() const {
  std::lock_guard lk(impl_->mu_);
  return impl_->work_.size();
}

// Only bump(); nothing is advanced, so calls already waiting keep waiting.
void FakePlatform::clear_work() {
  std::lock_guard lk(impl_->mu_);
  impl_->work_.clear();
  impl_->bump();
}

void FakePlatform::push_script(CallScript script) {
  std::lock_guard lk(impl_->mu_);
  impl_->scripts_.push_back(std::move(script));
  impl_->bump();
}

std::size_t FakePlatform::pending_scripts() const {
  std::lock_guard lk(impl_->mu_);
  return impl_->scripts_.size();
}

// The id goes into cancelled_items_ before the response is sent, and even when no control call is
// open (a return of 0). The response is built without mu_ held.
int FakePlatform::send_cancellation(const std::string& item_id) {
  {
    std::lock_guard lk(impl_->mu_);
    impl_->cancelled_items_.insert(item_id);
  }
  Resp r = status_response(api::SUCCESS);
  api::RunnerItem* item = r.add_runner_items();
  item->set_id(item_id);
  item->mutable_processing_info()->mutable_status()->set_code(api::RUNNER_ITEM_CANCELLED);
  return impl_->send_on_control(r);
}

int FakePlatform::send_control_response(const api::MultiRunnerItemResponse& response) {
  return impl_->send_on_control(response);
}

int FakePlatform::end_control_calls(grpc::StatusCode code, std::string details) {
  return impl_->end_control(RpcStatus{code, std::move(details)});
}

// open_calls() locks mu_ itself, which works here because wait_until() evaluates its predicate
// unlocked.
bool FakePlatform::wait_control_calls(int n, std::chrono::milliseconds timeout) {
  return wait_until([&] { return open_calls(CallKind::control) >= n; }, timeout);
}

std::vector<CallRecord> FakePlatform::calls() const {
  std::lock_guard lk(impl_->mu_);
  std::vector<CallRecord> out;
  out.reserve(impl_->calls_.size());
  for (const auto& st : impl_->calls_) out.push_back(impl_->snapshot(*st));
  return out;
}

std::vector<CallRecord> FakePlatform::calls(CallKind kind) const {
  std::lock_guard lk(impl_->mu_);
  std::vector<CallRecord> out;
  for (const auto& st : impl_->calls_) {
    if (st->rec.kind == kind) out.push_back(impl_->snapshot(*st));
  }
  return out;
}

// Reads call_seq_ rather than calls_.size(), so calls forgotten with keep_call_records off are
// still counted.
std::size_t FakePlatform::call_count() const {
  std::lock_guard lk(impl_->mu_);
  return static_cast<std::size_t>(impl_->call_seq_);
}

int FakePlatform::open_calls(CallKind kind) const {
  std::lock_guard lk(impl_->mu_);
  int n = 0;
  for (const auto& st : impl_->calls_) {
    // A call counts as open only while none of finish_called, cancelled or done is set, and only
    // once its kind is known.
    if (st->rec.kind == kind && !st->finish_called && !st->cancelled && !st->done) ++n;
  }
  return n;
}

std::vector<api::PostRunnerItemOutputsRequest> FakePlatform::outputs_for(
    const std::string& item_id) const {
  std::lock_guard lk(impl_->mu_);
  std::vector<api::PostRunnerItemOutputsRequest> out;
  // An id never seen gives an empty vector. The stored messages are pointers, copied out here.
  auto it = impl_->outputs_.find(item_id);
  if (it == impl_->outputs_.end()) return out;
  out.reserve(it->second.size());
  for (const auto& m : it->second) out.push_back(*m);
  return out;
}

std::size_t FakePlatform::output_count(const std::string& item_id) const {
  std::lock_guard lk(impl_->mu_);
  // Reads its own counter map, so it works when record_messages is off and outputs_for() is empty.
  auto it = impl_->output_counts_.find(item_id);
  return it == impl_->output_counts_.end() ? 0 : it->second;
}

bool FakePlatform::wait_for_outputs(const std::string& item_id, std::size_t n,
                                    std::chrono::milliseconds timeout) {
  return wait_until([&] { return output_count(item_id) >= n; }, timeout);
}

bool FakePlatform::wait_for_calls(std::size_t n, std::chrono::milliseconds timeout) {
  return wait_until([&] { return call_count() >= n; }, timeout);
}

bool FakePlatform::wait_until(const std::function<bool()>& pred,
                              std::chrono::milliseconds timeout) {
  return impl_->wait_until(pred, timeout);
}

std::vector<api::PostAnnotationsRequest> FakePlatform::annotation_requests() const {
  std::lock_guard lk(impl_->mu_);
  return impl_->annotation_requests_;
}

std::vector<MetadataPairs> FakePlatform::annotation_metadata() const {
  std::lock_guard lk(impl_->mu_);
  return impl_->annotation_metadata_;
}

std::vector<bool> FakePlatform::annotation_call_failed() const {
  std::lock_guard lk(impl_->mu_);
  return impl_->annotation_call_failed_;
}

// The set is replaced, not merged. There is no bump(), and it affects only calls handled
// afterwards.
void FakePlatform::reject_annotation_ids(std::set<std::string> ids) {
  std::lock_guard lk(impl_->mu_);
  impl_->rejected_annotation_ids_ = std::move(ids);
}

// Read on each call's arrival, so calls already recorded keep their outcome. An OK code means no
// failure.
void FakePlatform::fail_annotations_rpc(grpc::StatusCode code, std::string details) {
  std::lock_guard lk(impl_->mu_);
  impl_->annotations_failure_ = RpcStatus{code, std::move(details)};
}

void FakePlatform::delay_annotations(std::chrono::milliseconds d) {
  std::lock_guard lk(impl_->mu_);
  impl_->annotations_delay_ = d;
  impl_->bump();  // answers already waiting count with the new delay
}

std::vector<api::PostRunnerReplicaTaskMetricsRequest> FakePlatform::metrics_requests() const {
  std::lock_guard lk(impl_->mu_);
  return impl_->metrics_requests_;
}

void FakePlatform::fail_metrics_rpc(grpc::StatusCode code, std::string details) {
  std::lock_guard lk(impl_->mu_);
  impl_->metrics_failure_ = RpcStatus{code, std::move(details)};
}

// As in delay_annotations(), bump() lets answers already waiting recompute their due time.
void FakePlatform::delay_metrics(std::chrono::milliseconds d) {
  std::lock_guard lk(impl_->mu_);
  impl_->metrics_delay_ = d;
  impl_->bump();
}

void FakePlatform::answer_metrics_with(api::StatusCode code, std::string description) {
  std::lock_guard lk(impl_->mu_);
  // Clear() drops any description left over from an earlier call.
  impl_->metrics_answer_.Clear();
  impl_->metrics_answer_.set_code(code);
  impl_->metrics_answer_.set_description(std::move(description));
}

}  // namespace quelvora::testing
