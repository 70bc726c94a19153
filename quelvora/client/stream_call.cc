#include "quelvora/client/stream_call.h"

#include <atomic>
#include <condition_variable>
#include <list>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include "quelvora/api/service.grpc.pb.h"
#include "quelvora/client/completion_driver.h"
#include "quelvora/client/stub.h"
#include "quelvora/utils/errors.h"
#include "quelvora/utils/logging.h"

namespace quelvora::client {

// ------------------------------------------------------------------ SendQueue

SendQueue::SendQueue(std::size_t capacity_bytes) : capacity_bytes_(capacity_bytes) {}

bool SendQueue::admits(std::size_t bytes) const {
  if (queued_messages_ == 0 || !listener_) return true;
  return queued_bytes_ + bytes <= capacity_bytes_;
}

void SendQueue::notify_listener(std::unique_lock<std::mutex>& lock) {
  std::shared_ptr<std::function<void()>> listener = listener_;
  lock.unlock();
  if (listener && *listener) (*listener)();
}

bool SendQueue::put(api::PostRunnerItemOutputsRequest message) {
  return put_for(message, std::chrono::nanoseconds::max()) == PutResult::queued;
}

SendQueue::PutResult SendQueue::put_for(api::PostRunnerItemOutputsRequest& message,
                                        std::chrono::nanoseconds timeout) {
  const std::size_t bytes = message.ByteSizeLong() + MESSAGE_OVERHEAD_BYTES;
  std::unique_lock<std::mutex> lock(mu_);
  auto ready = [&] { return closed_ || admits(bytes); };
  if (timeout == std::chrono::nanoseconds::max()) {
    room_.wait(lock, ready);
  } else if (!room_.wait_for(lock, timeout, ready)) {
    return PutResult::timed_out;
  }
  if (closed_) {
    api::PostRunnerItemOutputsRequest dropped = std::move(message);
    lock.unlock();
    return PutResult::closed;  // `dropped` is freed outside the lock
  }
  items_.push_back(Entry{std::move(message), bytes});
  queued_bytes_ += bytes;
  ++queued_messages_;
  notify_listener(lock);
  return PutResult::queued;
}

void SendQueue::put(EndOfQueue eoq) {
  std::unique_lock<std::mutex> lock(mu_);
  items_.push_back(Entry{eoq, 0});
  notify_listener(lock);
}

std::vector<SendQueue::Item> SendQueue::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Item> out;
  out.reserve(items_.size());
  for (const auto& e : items_) out.push_back(e.item);
  return out;
}

size_t SendQueue::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

size_t SendQueue::queued_bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queued_bytes_;
}

bool SendQueue::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

std::optional<SendQueue::Item> SendQueue::take() {
  std::optional<Item> item;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.empty()) return std::nullopt;
    Entry e = std::move(items_.front());
    items_.pop_front();
    if (std::holds_alternative<api::PostRunnerItemOutputsRequest>(e.item)) {
      queued_bytes_ -= e.bytes;
      --queued_messages_;
    }
    item = std::move(e.item);
  }
  room_.notify_all();
  return item;
}

void SendQueue::set_listener(std::function<void()> on_put) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    listener_ = on_put ? std::make_shared<std::function<void()>>(std::move(on_put)) : nullptr;
  }
  room_.notify_all();  // detached: waiting puts are admitted
}

void SendQueue::close() {
  std::shared_ptr<std::function<void()>> listener;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    listener = std::move(listener_);
    listener_.reset();
  }
  room_.notify_all();
}

namespace {

// Call objects alive in the process (tests check that calls free themselves).
std::atomic<long> g_live_calls{0};

using Req = api::PostRunnerItemOutputsRequest;
using Resp = api::MultiRunnerItemResponse;
using Clock = CompletionDriver::Clock;
// Responses arrive as bytes and are parsed here: gRPC's own parsing would
// report a response that does not parse exactly like the end of the stream.
using RawStub = grpc::TemplatedGenericStub<Req, grpc::ByteBuffer>;

const std::string& process_runner_items_method() {
  static const std::string method =
      std::string("/") + api::Platform::service_full_name() + "/ProcessRunnerItems";
  return method;
}

bool parse_response(grpc::ByteBuffer& buffer, Resp& out) {
  grpc::ProtoBufferReader reader(&buffer);
  return reader.status().ok() && out.ParseFromZeroCopyStream(&reader);
}

// Deadline `timeout` from now, saturating for "wait for ever".
Clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  auto now = Clock::now();
  if (timeout >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + timeout;
}

// One ProcessRunnerItems call on gRPC's asynchronous API; its events come
// through the process's CompletionDriver.
//
// All state is guarded by mu_, and every operation is started with mu_ held:
// on this API an operation never completes inline (its event always comes
// through the driver's queue), so holding the lock cannot deadlock, and what
// an operation reads or fills (the message to write, the buffer of a read)
// is touched only under mu_.
//
// Operations: the start of the call (none when the initial metadata is
// corked with the first write), the read of the initial metadata and the
// final status (Finish), all three started when the call opens; one read of a
// response at a time; one write or the half-close at a time (a start that
// sends the headers on their own counts as a write: it uses the stream's
// write operation, which gRPC lets carry one batch at a time). The call keeps
// itself alive (self_) while any operation is pending, so its handle may be
// dropped at any time.
//
// The send queue is closed (its waiting puts return) as soon as nothing more
// can be sent: at the half-close, when the call ends, and on cancel().
class GrpcStreamCall final : public StreamCall,
                             public std::enable_shared_from_this<GrpcStreamCall> {
 public:
  GrpcStreamCall(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<SendQueue> queue,
                 CallOptions options)
      : channel_(std::move(channel)),
        queue_(std::move(queue)),
        on_take_(std::move(options.on_take)),
        waits_read_events_(options.waits_read_events) {
    for (const auto& [k, v] : options.metadata) ctx_.AddMetadata(k, v);
    if (options.timeout) {
      auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(*options.timeout);
      ctx_.set_deadline(std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
    }
    ctx_.set_wait_for_ready(options.wait_for_ready);
    ++g_live_calls;
  }

  ~GrpcStreamCall() override { --g_live_calls; }

  void open(RawStub& stub) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stream_ = stub.PrepareCall(&ctx_, process_runner_items_method(),
                                 CompletionDriver::instance().queue());
      // What the caller queued before opening the call goes out with its
      // headers: the initial metadata waits for the first write, which pump()
      // below starts at once. An empty queue opens the call on its own.
      const bool corked = queue_->size() > 0;
      ctx_.set_initial_metadata_corked(corked);
      if (corked) {
        stream_->StartCall(nullptr);  // starts no operation
      } else {
        // The headers go out on the stream's write operation: no write may
        // start before their event came.
        stream_->StartCall(start_tag_.handed_over());
        write_in_flight_ = true;
        began();
      }
      stream_->ReadInitialMetadata(metadata_tag_.handed_over());
      began();
      stream_->Finish(&status_, finish_tag_.handed_over());
      began();
      start_read();
    }
    std::weak_ptr<GrpcStreamCall> weak = shared_from_this();
    queue_->set_listener([weak] {
      if (auto call = weak.lock()) call->pump();
    });
    pump();
  }

  // Called when the handle is dropped: close the request side if the caller
  // never did, so the call can complete.
  void release() {
    queue_->set_listener(nullptr);
    Waitable before, after;
    {
      std::lock_guard<std::mutex> lock(mu_);
      before = waitable();
      end_requested_ = true;
      pump_locked();
      after = waitable();
    }
    wake(before, after);
    drop_responses();
  }

  // Nobody reads any more: keep a read in flight (discarding what it
  // brings) until the call's end arrives, so the call completes (and frees
  // itself once its handle is dropped) even when a response was left unread.
  void drop_responses() override {
    std::list<Resp> dropped;  // freed after the lock (declared first)
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    dropped.swap(ready_);
    start_read();
  }

  // ---------------------------------------------------------------- reading

  ReadResult read_for(std::chrono::nanoseconds timeout) override {
    auto deadline = deadline_after(timeout);
    std::unique_lock<std::mutex> lock(mu_);
    auto ready = [this] { return !ready_.empty() || (reads_done_ && done_); };
    if (!CompletionDriver::instance().wait_until(lock, read_cv_, deadline, waits_read_events_,
                                                 ready)) {
      return ReadResult{};
    }
    if (!ready_.empty()) {
      ReadResult r{ReadResult::Kind::Message, std::move(ready_.front())};
      ready_.pop_front();
      start_read();
      return r;
    }
    if (parse_error_) throw MalformedResponseError(*parse_error_);
    if (status_.ok()) return ReadResult{ReadResult::Kind::End, {}};
    throw quelvora::RpcError(status_.error_code(), status_.error_message());
  }

  bool wait_initial_metadata_for(std::chrono::nanoseconds timeout) override {
    return wait_until(deadline_after(timeout), [this] { return metadata_ready_ || reads_done_; });
  }

  Metadata initial_metadata() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return metadata_;
  }

  std::optional<std::string> initial_metadata_value(std::string_view key) const override {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = metadata_.rbegin(); it != metadata_.rend(); ++it) {
      if (it->first == key) return it->second;
    }
    return std::nullopt;
  }

  bool is_active() const override { return !done(); }

  // The state queries a caller makes while it does not wait (a work loop
  // between outputs) first handle what gRPC has ready, so an end of the call
  // shows even while nobody has read the events for a moment.
  bool done() const override {
    CompletionDriver::instance().poll_ready();
    std::lock_guard<std::mutex> lock(mu_);
    return reads_done_ || done_ || cancelled_;
  }

  bool cancelled() const override {
    CompletionDriver::instance().poll_ready();
    std::lock_guard<std::mutex> lock(mu_);
    return cancelled_;
  }

  bool cancel() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (reads_done_ || done_ || cancelled_) return false;
      cancelled_ = true;
      ctx_.TryCancel();
      queue_->close();
      start_read();  // the read that observes the end
    }
    return true;
  }

  bool wait_done_for(std::chrono::nanoseconds timeout) override {
    return wait_until(deadline_after(timeout), [this] { return done_; });
  }

  bool wait_sent_for(std::chrono::nanoseconds timeout) override {
    // The half-close starts only once every write before it completed.
    return wait_until(deadline_after(timeout),
                      [this] { return writes_done_started_ || reads_done_ || done_; });
  }

  bool all_sent() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return all_sent_;
  }

  std::exception_ptr ending_error() const override {
    std::lock_guard<std::mutex> lock(mu_);
    // A response that did not parse settles how the call ends at once.
    if (parse_error_) return std::make_exception_ptr(MalformedResponseError(*parse_error_));
    if (!done_) return nullptr;
    if (status_.ok()) return nullptr;
    return std::make_exception_ptr(
        quelvora::RpcError(status_.error_code(), status_.error_message()));
  }

  // Starts the next write, or the half-close, when nothing is in flight.
  void pump() {
    Waitable before, after;
    {
      std::lock_guard<std::mutex> lock(mu_);
      before = waitable();
      pump_locked();
      after = waitable();
    }
    wake(before, after);
  }

 private:
  enum class Op { start, metadata, read, write, writes_done, finish };

  class Tag final : public CompletionTag {
   public:
    Tag(GrpcStreamCall* call, Op op) : call_(call), op_(op) {}
    void complete(bool ok) override { call_->completed(op_, ok); }

   private:
    GrpcStreamCall* const call_;
    const Op op_;
  };

  template <class Pred>
  bool wait_until(Clock::time_point deadline, Pred pred) {
    std::unique_lock<std::mutex> lock(mu_);
    return CompletionDriver::instance().wait_until(lock, state_cv_, deadline, waits_read_events_,
                                                   pred);
  }

  // An operation was started: the call stays alive until its event came.
  // REQUIRES mu_.
  void began() {
    if (pending_++ == 0) self_ = shared_from_this();
  }

  // Starts a read unless one is in flight or the reads are over. The last
  // read, failing, is what ends the read side. REQUIRES mu_.
  void start_read() {
    if (reads_done_ || read_in_flight_) return;
    read_in_flight_ = true;
    stream_->Read(&read_buf_, read_tag_.handed_over());
    began();
  }

  // The event of an operation, on the driver's thread.
  void completed(Op op, bool ok) {
    std::shared_ptr<GrpcStreamCall> last;  // declared first: released last
    Waitable before, after;
    {
      std::lock_guard<std::mutex> lock(mu_);
      before = waitable();
      switch (op) {
        case Op::writes_done:
          break;
        case Op::start:
        case Op::write:
          write_in_flight_ = false;
          if (!ok) write_closed_ = true;
          pump_locked();
          break;
        case Op::metadata:
          metadata_read(ok);
          break;
        case Op::read:
          response_read(ok);
          break;
        case Op::finish:
          // The final status is in status_.
          done_ = true;
          metadata_ready_ = true;
          write_closed_ = true;
          queue_->close();
          pump_locked();  // the half-close, unless a write is still in flight
          break;
      }
      after = waitable();
      if (--pending_ == 0) last = std::move(self_);
    }
    wake(before, after);
  }

  // What the waits of the call look at. Only a change of it wakes them: an
  // event nobody waits for (a write that completed, say) wakes nobody.
  struct Waitable {
    std::size_t responses = 0;
    bool read_end = false;  // read_for's end of the responses
    bool metadata = false;
    bool done = false;
    bool sent = false;
  };

  Waitable waitable() const {  // REQUIRES mu_
    return Waitable{ready_.size(), reads_done_ && done_, metadata_ready_ || reads_done_, done_,
                    writes_done_started_ || reads_done_ || done_};
  }

  void wake(const Waitable& before, const Waitable& after) {
    if (after.responses > before.responses || after.read_end != before.read_end) {
      read_cv_.notify_all();
    }
    if (after.metadata != before.metadata || after.done != before.done ||
        after.sent != before.sent) {
      state_cv_.notify_all();
    }
  }

  // REQUIRES mu_.
  void metadata_read(bool ok) {
    if (ok) {
      for (const auto& [k, v] : ctx_.GetServerInitialMetadata()) {
        metadata_.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      }
    }
    metadata_ready_ = true;
  }

  // A read completed. REQUIRES mu_.
  void response_read(bool ok) {
    read_in_flight_ = false;
    if (!ok) {
      // The call is over: nothing more can be read or written.
      reads_done_ = true;
      write_closed_ = true;
      queue_->close();
      pump_locked();  // half-closes unless a write is still in flight
      return;
    }
    if (released_) {
      // Nobody will read it: drop it and read on to the call's end.
      read_buf_.Clear();
      start_read();
      return;
    }
    // The buffer is this read's own until the next read starts.
    const std::size_t bytes = read_buf_.Length();
    ready_.emplace_back();
    const bool parsed = parse_response(read_buf_, ready_.back());
    read_buf_.Clear();
    if (!parsed) {
      ready_.pop_back();
      malformed(bytes);
    }
  }

  // A response that did not parse: the call cannot go on (what follows may
  // depend on it), so it ends here, cancelled, and reads report the error
  // once the responses before it were read. No read is started any more. The
  // error line is written before the platform can see the cancellation.
  // REQUIRES mu_.
  void malformed(std::size_t bytes) {
    const std::string what = "A response of ProcessRunnerItems did not parse (" +
                             std::to_string(bytes) + " bytes); the call was cancelled.";
    quelvora::utils::logging::logger().error(what);
    parse_error_ = what;
    reads_done_ = true;
    write_closed_ = true;
    ctx_.TryCancel();
    queue_->close();
    pump_locked();  // the half-close, which completes at once on a cancelled call
  }

  // Starts the next write, or the half-close, when nothing is in flight. The
  // half-close follows the first END_OF_QUEUE, or the end of the call (what is
  // still queued then can no longer be sent). A dropped handle still lets
  // what was queued before the drop go out first, then half-closes: the last
  // outputs of a turn are queued just before its call is dropped.
  // REQUIRES mu_.
  void pump_locked() {
    if (write_in_flight_ || writes_done_started_) return;
    bool half_close = write_closed_;
    if (!half_close) {
      std::optional<SendQueue::Item> item = queue_->take();
      if (!item) {
        if (!end_requested_) return;
        half_close = true;
      } else if (std::holds_alternative<EndOfQueue>(*item)) {
        end_requested_ = true;
        half_close = true;
        report_take(nullptr);
      } else {
        write_buf_ = std::move(std::get<Req>(*item));
        write_in_flight_ = true;
        report_take(&write_buf_);
        stream_->Write(write_buf_, write_tag_.handed_over());  // serialises it here
        write_buf_.Clear();
        began();
        return;
      }
    }
    // A half-close chosen here (not forced by the call's end) follows the
    // last write's completion.
    if (!write_closed_) all_sent_ = true;
    writes_done_started_ = true;
    queue_->close();
    stream_->WritesDone(writes_done_tag_.handed_over());
    began();
  }

  void report_take(const Req* item) {
    if (!on_take_) return;
    try {
      on_take_(item);
    } catch (...) {
      // A diagnostic hook must not break the call.
    }
  }

  // The channel outlives the call's context: gRPC must not lose its last
  // channel reference while a call on it is still finishing. The stream lives
  // in the context's call and goes first.
  std::shared_ptr<grpc::Channel> channel_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientAsyncReaderWriter<Req, grpc::ByteBuffer>> stream_;
  std::shared_ptr<SendQueue> queue_;
  std::function<void(const Req*)> on_take_;
  const bool waits_read_events_;

  Tag start_tag_{this, Op::start};
  Tag metadata_tag_{this, Op::metadata};
  Tag read_tag_{this, Op::read};
  Tag write_tag_{this, Op::write};
  Tag writes_done_tag_{this, Op::writes_done};
  Tag finish_tag_{this, Op::finish};

  mutable std::mutex mu_;
  std::condition_variable read_cv_;   // read_for
  std::condition_variable state_cv_;  // the other waits
  int pending_ = 0;                      // operations started, event not yet handled
  std::shared_ptr<GrpcStreamCall> self_;  // set while pending_ > 0
  grpc::ByteBuffer read_buf_;
  // Responses read and not yet taken, usually none or one: a list costs no
  // allocation while empty (a deque allocates two blocks up front).
  std::list<Resp> ready_;
  bool read_in_flight_ = false;
  bool reads_done_ = false;
  bool metadata_ready_ = false;
  Metadata metadata_;
  Req write_buf_;
  bool write_in_flight_ = false;
  bool write_closed_ = false;
  bool end_requested_ = false;
  bool all_sent_ = false;  // see all_sent()
  bool released_ = false;  // the handle was dropped: nobody reads any more
  bool writes_done_started_ = false;
  std::optional<std::string> parse_error_;
  bool cancelled_ = false;
  bool done_ = false;
  grpc::Status status_;
};

// The handle callers hold. Dropping it closes the request side of a call that
// was never closed, so the call always completes.
class StreamCallHandle final : public StreamCall {
 public:
  explicit StreamCallHandle(std::shared_ptr<GrpcStreamCall> call) : call_(std::move(call)) {}
  ~StreamCallHandle() override { call_->release(); }
  ReadResult read_for(std::chrono::nanoseconds t) override { return call_->read_for(t); }
  bool wait_initial_metadata_for(std::chrono::nanoseconds t) override {
    return call_->wait_initial_metadata_for(t);
  }
  Metadata initial_metadata() const override { return call_->initial_metadata(); }
  std::optional<std::string> initial_metadata_value(std::string_view key) const override {
    return call_->initial_metadata_value(key);
  }
  bool is_active() const override { return call_->is_active(); }
  bool done() const override { return call_->done(); }
  bool cancelled() const override { return call_->cancelled(); }
  bool cancel() override { return call_->cancel(); }
  bool wait_done_for(std::chrono::nanoseconds t) override { return call_->wait_done_for(t); }
  bool wait_sent_for(std::chrono::nanoseconds t) override { return call_->wait_sent_for(t); }
  bool all_sent() const override { return call_->all_sent(); }
  void drop_responses() override { call_->drop_responses(); }
  std::exception_ptr ending_error() const override { return call_->ending_error(); }

 private:
  std::shared_ptr<GrpcStreamCall> call_;
};

class GrpcStub final : public Stub {
 public:
  GrpcStub(std::shared_ptr<grpc::Channel> channel, Metadata default_metadata)
      : channel_(std::move(channel)),
        stub_(api::Platform::NewStub(channel_)),
        raw_stub_(channel_),
        default_metadata_(std::move(default_metadata)) {}

  std::shared_ptr<StreamCall> ProcessRunnerItems(std::shared_ptr<SendQueue> requests,
                                                 CallOptions options) override {
    auto call = std::make_shared<GrpcStreamCall>(channel_, std::move(requests), std::move(options));
    call->open(raw_stub_);
    return std::make_shared<StreamCallHandle>(std::move(call));
  }

  api::PostRunnerReplicaTaskMetricsResponse PostRunnerReplicaTaskMetrics(
      const api::PostRunnerReplicaTaskMetricsRequest& request, const Metadata& metadata,
      std::optional<std::chrono::duration<double>> timeout) override {
    grpc::ClientContext ctx;
    prepare(ctx, metadata, timeout);
    api::PostRunnerReplicaTaskMetricsResponse response;
    check(stub_->PostRunnerReplicaTaskMetrics(&ctx, request, &response));
    return response;
  }

  api::PostAnnotationsResponse PostAnnotations(
      const api::PostAnnotationsRequest& request, const Metadata& metadata,
      std::optional<std::chrono::duration<double>> timeout) override {
    grpc::ClientContext ctx;
    prepare(ctx, metadata, timeout);
    api::PostAnnotationsResponse response;
    check(stub_->PostAnnotations(&ctx, request, &response));
    return response;
  }

 private:
  void prepare(grpc::ClientContext& ctx, const Metadata& metadata,
               std::optional<std::chrono::duration<double>> timeout) {
    for (const auto& [k, v] : default_metadata_) ctx.AddMetadata(k, v);
    for (const auto& [k, v] : metadata) ctx.AddMetadata(k, v);
    if (timeout) {
      ctx.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(*timeout));
    }
  }

  static void check(const grpc::Status& status) {
    if (!status.ok()) throw quelvora::RpcError(status.error_code(), status.error_message());
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<api::Platform::Stub> stub_;
  RawStub raw_stub_;
  Metadata default_metadata_;
};

}  // namespace

namespace testing_hooks {
long live_stream_calls() { return g_live_calls.load(); }
}  // namespace testing_hooks

std::shared_ptr<Stub> make_grpc_stub(std::shared_ptr<grpc::Channel> channel,
                                     Metadata default_metadata) {
  return std::make_shared<GrpcStub>(std::move(channel), std::move(default_metadata));
}

}  // namespace quelvora::client
