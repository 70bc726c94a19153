// The call object of one ProcessRunnerItems call, and the queue that feeds its
// request side.
//
// A SendQueue is created by the caller before the call is opened and may
// already hold messages then; the call sends what it finds, in order, and then
// whatever is put later, until the first END_OF_QUEUE, after which it
// half-closes the request side. Putting never blocks. Messages put after the
// call has ended, or behind the first END_OF_QUEUE, are never sent.
//
// A StreamCall always keeps one read in flight while it has no unread
// response buffered, so an end of the call by the platform (or a failure of
// the connection) shows in done() even while nobody is reading. Reads with a
// time limit leave the pending read in place: the next read picks it up.
//
// Lifetime: the call stays alive until the platform ends it, the deadline
// passes, or cancel() is called, and until its request side was closed with
// END_OF_QUEUE; a dropped StreamCall handle closes the request side itself
// (it does not cancel the call: outputs already queued are still delivered).
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quelvora/api/service.pb.h"
#include "quelvora/utils/end_of_queue.h"

namespace quelvora::client {

using Metadata = std::vector<std::pair<std::string, std::string>>;
using quelvora::utils::EndOfQueue;

class SendQueue {
 public:
  using Item = std::variant<api::PostRunnerItemOutputsRequest, EndOfQueue>;

  void put(api::PostRunnerItemOutputsRequest message);
  void put(EndOfQueue);

  // Items not yet taken by a call, in order (for tests and diagnostics).
  std::vector<Item> pending() const;
  size_t size() const;

  // --- used by the call that drains the queue
  // Takes the next item, if any.
  std::optional<Item> take();
  // Registers the function run (outside the queue's lock) after every put.
  // One listener at a time; an empty function detaches.
  void set_listener(std::function<void()> on_put);

 private:
  mutable std::mutex mu_;
  std::deque<Item> items_;
  std::shared_ptr<std::function<void()>> listener_;
};

struct CallOptions {
  Metadata metadata;
  // Time limit of the whole call; none for no deadline.
  std::optional<std::chrono::duration<double>> timeout;
  bool wait_for_ready = false;
  // Runs on whatever thread takes an item off the send queue, before it is
  // sent; with nullptr for the END_OF_QUEUE that half-closes the call.
  std::function<void(const api::PostRunnerItemOutputsRequest*)> on_take;
};

struct ReadResult {
  enum class Kind { Message, End, Timeout };
  Kind kind = Kind::Timeout;
  api::MultiRunnerItemResponse message;  // set for Kind::Message
};

class StreamCall {
 public:
  virtual ~StreamCall() = default;

  // Waits at most `timeout` for the next response. End when the call finished
  // with status OK and every response was read; throws
  // quelvora::RpcError when it finished with another status.
  virtual ReadResult read_for(std::chrono::nanoseconds timeout) = 0;
  // Waits without a time limit (the call's own deadline bounds it).
  ReadResult read() { return read_for(std::chrono::nanoseconds::max()); }

  // Waits at most `timeout` for the platform's initial metadata (or for the
  // call to end without any). Returns false on time-out.
  virtual bool wait_initial_metadata_for(std::chrono::nanoseconds timeout) = 0;
  // The platform's initial metadata; empty until it arrived, and when the call
  // ended without any.
  virtual Metadata initial_metadata() const = 0;

  // True while the call has not ended.
  virtual bool is_active() const = 0;
  bool running() const { return is_active(); }
  // True once the call ended: the platform finished it, it failed, or it was
  // cancelled.
  virtual bool done() const = 0;
  // True when cancel() ended the call.
  virtual bool cancelled() const = 0;
  // Ends the call with CANCELLED unless it already ended; returns whether it
  // did. A read waiting on the call returns at once.
  virtual bool cancel() = 0;
  // Waits at most `timeout` for the call's final status; true when known.
  virtual bool wait_done_for(std::chrono::nanoseconds timeout) = 0;
};

namespace testing_hooks {
// Call objects of make_grpc_stub() alive in the process. A call frees itself
// once it ended and its handle was dropped.
long live_stream_calls();
}  // namespace testing_hooks

}  // namespace quelvora::client
