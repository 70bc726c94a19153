#include "quelvora/client/stream_call.h"

#include <atomic>
#include <condition_variable>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include "quelvora/api/service.grpc.pb.h"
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
using Clock = std::chrono::steady_clock;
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

// One ProcessRunnerItems call on gRPC's callback API.
//
// Every decision to start an operation is taken under mu_ with the matching
// in-flight flag set, and the operation itself is started after mu_ is
// released. Two holds keep the call open while operations may still be
// started from outside the reactions: the read hold until the platform ends
// the call (the last read fails), the write hold until the half-close
// completed. So OnDone, after which nothing may touch the reactor, can only
// come once no thread will start another operation.
//
// The send queue is closed (its waiting puts return) as soon as nothing more
// can be sent: at the half-close, when the call ends, and on cancel().
class GrpcStreamCall final : public StreamCall,
                             public grpc::ClientBidiReactor<Req, grpc::ByteBuffer>,
                             public std::enable_shared_from_this<GrpcStreamCall> {
 public:
  GrpcStreamCall(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<SendQueue> queue,
                 CallOptions options)
      : channel_(std::move(channel)), queue_(std::move(queue)), on_take_(std::move(options.on_take)) {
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
    self_ = shared_from_this();
    stub.PrepareBidiStreamingCall(&ctx_, process_runner_items_method(), grpc::StubOptions(), this);
    AddHold();  // read side
    AddHold();  // write side
    {
      std::lock_guard<std::mutex> lock(mu_);
      read_in_flight_ = true;
    }
    StartRead(&read_buf_);
    StartCall();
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
    {
      std::lock_guard<std::mutex> lock(mu_);
      end_requested_ = true;
      released_ = true;
    }
    pump();
    drop_responses();
  }

  // Nobody reads any more: keep a read in flight (discarding what it
  // brings) until the call's end arrives, so the call completes (and frees
  // itself once its handle is dropped) even when a response was left unread.
  void drop_responses() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
      ready_.clear();
    }
    keep_reading();
  }

  // Starts a read unless one is in flight or the call is over. The last
  // read, failing, is what ends the read side; without one in flight a call
  // whose responses were left unread would never complete.
  void keep_reading() {
    bool start = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!reads_done_ && !read_in_flight_) {
        read_in_flight_ = true;
        start = true;
      }
    }
    if (start) StartRead(&read_buf_);
  }

  // ---------------------------------------------------------------- reading

  ReadResult read_for(std::chrono::nanoseconds timeout) override {
    auto deadline = deadline_after(timeout);
    std::unique_lock<std::mutex> lock(mu_);
    auto ready = [this] { return !ready_.empty() || (reads_done_ && done_); };
    if (deadline == Clock::time_point::max()) {
      cv_.wait(lock, ready);
    } else if (!cv_.wait_until(lock, deadline, ready)) {
      return ReadResult{};
    }
    if (!ready_.empty()) {
      ReadResult r{ReadResult::Kind::Message, std::move(ready_.front())};
      ready_.pop_front();
      bool start = !reads_done_ && !read_in_flight_;
      if (start) read_in_flight_ = true;
      lock.unlock();
      if (start) StartRead(&read_buf_);
      return r;
    }
    if (parse_error_) throw MalformedResponseError(*parse_error_);
    if (status_.ok()) return ReadResult{ReadResult::Kind::End, {}};
    throw quelvora::RpcError(status_.error_code(), status_.error_message());
  }

  bool wait_initial_metadata_for(std::chrono::nanoseconds timeout) override {
    auto deadline = deadline_after(timeout);
    std::unique_lock<std::mutex> lock(mu_);
    auto ready = [this] { return metadata_ready_ || reads_done_; };
    if (deadline == Clock::time_point::max()) {
      cv_.wait(lock, ready);
      return true;
    }
    return cv_.wait_until(lock, deadline, ready);
  }

  Metadata initial_metadata() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return metadata_;
  }

  bool is_active() const override { return !done(); }

  bool done() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return reads_done_ || done_ || cancelled_;
  }

  bool cancelled() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return cancelled_;
  }

  bool cancel() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (reads_done_ || done_ || cancelled_) return false;
      cancelled_ = true;
    }
    ctx_.TryCancel();
    queue_->close();
    cv_.notify_all();
    keep_reading();  // the read that observes the end
    return true;
  }

  bool wait_done_for(std::chrono::nanoseconds timeout) override {
    return wait_until(deadline_after(timeout), [this] { return done_; });
  }

  bool wait_sent_for(std::chrono::nanoseconds timeout) override {
    // The half-close starts only once every write before it completed.
    return wait_until(deadline_after(timeout), [this] { return writes_done_started_ || reads_done_; });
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

  // -------------------------------------------------------------- reactions

  void OnReadInitialMetadataDone(bool ok) override {
    Metadata md;
    if (ok) {
      for (const auto& [k, v] : ctx_.GetServerInitialMetadata()) {
        md.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      metadata_ = std::move(md);
      metadata_ready_ = true;
    }
    cv_.notify_all();
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      {
        // The call is over: nothing more can be read or written.
        std::lock_guard<std::mutex> lock(mu_);
        read_in_flight_ = false;
        reads_done_ = true;
        write_closed_ = true;
      }
      queue_->close();
      cv_.notify_all();
      pump();        // half-closes unless a write is still in flight
      RemoveHold();  // read side
      return;
    }
    bool released;
    {
      std::lock_guard<std::mutex> lock(mu_);
      released = released_;
    }
    // The buffer is this read's own until the next read starts.
    std::optional<Resp> response;
    const std::size_t bytes = read_buf_.Length();
    if (!released) {
      response.emplace();
      if (!parse_response(read_buf_, *response)) response.reset();
    }
    read_buf_.Clear();
    if (!released && !response) {
      malformed(bytes);
      return;
    }
    bool read_on = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      read_in_flight_ = false;
      if (released_) {
        // Nobody will read it: drop it and read on to the call's end.
        read_in_flight_ = true;
        read_on = true;
      } else {
        ready_.push_back(std::move(*response));
      }
    }
    cv_.notify_all();
    if (read_on) StartRead(&read_buf_);
  }

  void OnWriteDone(bool ok) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      write_in_flight_ = false;
      if (!ok) write_closed_ = true;
    }
    pump();
  }

  void OnWritesDoneDone(bool /*ok*/) override {
    RemoveHold();  // write side
  }

  void OnDone(const grpc::Status& status) override {
    std::shared_ptr<GrpcStreamCall> keep;
    {
      std::lock_guard<std::mutex> lock(mu_);
      status_ = status;
      done_ = true;
      reads_done_ = true;
      metadata_ready_ = true;
      keep = std::move(self_);
    }
    queue_->close();
    cv_.notify_all();
    // `keep` may hold the last reference: nothing touches members after this.
  }

 private:
  template <class Pred>
  bool wait_until(Clock::time_point deadline, Pred pred) {
    std::unique_lock<std::mutex> lock(mu_);
    if (deadline == Clock::time_point::max()) {
      cv_.wait(lock, pred);
      return true;
    }
    return cv_.wait_until(lock, deadline, pred);
  }

  // A response that did not parse: the call cannot go on (what follows may
  // depend on it), so it ends here, cancelled, and reads report the error
  // once the responses before it were read. No read is started any more, so
  // the read side's hold goes too.
  void malformed(std::size_t bytes) {
    const std::string what = "A response of ProcessRunnerItems did not parse (" +
                             std::to_string(bytes) + " bytes); the call was cancelled.";
    {
      std::lock_guard<std::mutex> lock(mu_);
      read_in_flight_ = false;
      parse_error_ = what;
      reads_done_ = true;
      write_closed_ = true;
    }
    quelvora::utils::logging::logger().error(what);
    ctx_.TryCancel();
    queue_->close();
    cv_.notify_all();
    pump();        // the half-close, which completes at once on a cancelled call
    RemoveHold();  // read side
  }

  // Starts the next write, or the half-close, when nothing is in flight. The
  // half-close follows the first END_OF_QUEUE, or the end of the call (what is
  // still queued then can no longer be sent). A dropped handle still lets
  // what was queued before the drop go out first, then half-closes: the last
  // outputs of a turn are queued just before its call is dropped.
  void pump() {
    std::optional<SendQueue::Item> item;
    bool half_close = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (write_in_flight_ || writes_done_started_) return;
      if (write_closed_) {
        half_close = true;
      } else {
        item = queue_->take();
        if (!item) {
          if (!end_requested_) return;
          half_close = true;
        } else if (std::holds_alternative<EndOfQueue>(*item)) {
          end_requested_ = true;
          half_close = true;
        } else {
          write_buf_ = std::move(std::get<Req>(*item));
          write_in_flight_ = true;
        }
      }
      if (half_close) writes_done_started_ = true;
    }
    if (half_close) cv_.notify_all();
    if (item && on_take_) {
      try {
        on_take_(half_close ? nullptr : &write_buf_);
      } catch (...) {
        // A diagnostic hook must not break the call.
      }
    }
    if (half_close) {
      queue_->close();
      StartWritesDone();
    } else {
      StartWrite(&write_buf_);
    }
  }

  // The channel outlives the call's context: gRPC must not lose its last
  // channel reference while a call on it is still finishing.
  std::shared_ptr<grpc::Channel> channel_;
  grpc::ClientContext ctx_;
  std::shared_ptr<SendQueue> queue_;
  std::function<void(const Req*)> on_take_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  grpc::ByteBuffer read_buf_;
  std::deque<Resp> ready_;
  bool read_in_flight_ = false;
  bool reads_done_ = false;
  bool metadata_ready_ = false;
  Metadata metadata_;
  Req write_buf_;
  bool write_in_flight_ = false;
  bool write_closed_ = false;
  bool end_requested_ = false;
  bool released_ = false;  // the handle was dropped: nobody reads any more
  bool writes_done_started_ = false;
  std::optional<std::string> parse_error_;
  bool cancelled_ = false;
  bool done_ = false;
  grpc::Status status_;
  std::shared_ptr<GrpcStreamCall> self_;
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
  bool is_active() const override { return call_->is_active(); }
  bool done() const override { return call_->done(); }
  bool cancelled() const override { return call_->cancelled(); }
  bool cancel() override { return call_->cancel(); }
  bool wait_done_for(std::chrono::nanoseconds t) override { return call_->wait_done_for(t); }
  bool wait_sent_for(std::chrono::nanoseconds t) override { return call_->wait_sent_for(t); }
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
