// The call object of one ProcessRunnerItems call, and the queue that feeds its
// request side.
//
// A SendQueue is created by the caller before the call is opened and may
// already hold messages then; the call sends what it finds, in order, and then
// whatever is put later, until the first END_OF_QUEUE, after which it
// half-closes the request side. Messages put after the call has ended, or
// behind the first END_OF_QUEUE, are never sent.
//
// The queue is bounded by bytes (see SendQueue), so a producer faster than
// the platform reads is held back instead of filling memory: a put waits for
// room while the call is alive and returns at once once the call has ended
// or was cancelled. One message is always admitted, however large.
//
// A StreamCall always keeps one read in flight while it has no unread
// response buffered, so an end of the call by the platform (or a failure of
// the connection) shows in done() even while nobody is reading. Reads with a
// time limit leave the pending read in place: the next read picks it up. A
// response that does not parse ends the call: it is cancelled, an error line
// is logged, and reads raise MalformedResponseError once the responses before
// it were read.
//
// Lifetime: the call stays alive until the platform ends it, the deadline
// passes, or cancel() is called, and until its request side was closed with
// END_OF_QUEUE; a dropped StreamCall handle closes the request side itself
// (it does not cancel the call: outputs already queued are still delivered).
// wait_sent_for() lets a caller wait until what it queued was written before
// it drops the handle (a process that exits right after would lose it).
//
// Threads: an operation starts on the thread that causes it: a put starts
// its message's write when no write is in flight, a read that takes a
// buffered response starts the next read, and opening the call, cancel() and
// dropping the handle act on the caller's thread. What follows an event (the
// next write, the half-close, the next read) starts on the thread that reads
// gRPC's events, usually the one waiting on the call (completion_driver.h).
// No thread belongs to a call.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quelvora/api/service.pb.h"
#include "quelvora/utils/end_of_queue.h"
#include "quelvora/utils/errors.h"

namespace quelvora::client {

using Metadata = std::vector<std::pair<std::string, std::string>>;
using quelvora::utils::EndOfQueue;

// Raised by a read when a response of the call did not parse as a
// MultiRunnerItemResponse (for instance a string field that is not valid
// UTF-8). The call was cancelled when the response arrived.
class MalformedResponseError : public quelvora::Error {
 public:
  using Error::Error;
};

// The request side of one call: a first-in-first-out queue of messages,
// closed by END_OF_QUEUE, bounded by bytes.
//
// Each queued message counts its encoded size plus MESSAGE_OVERHEAD_BYTES
// (what the message object costs beyond its encoding, so that many small
// messages are bounded as well as a few large ones). A message is admitted
// when the queued messages leave room for it, when no other message is
// queued (so one message of any size always gets through), or while no call
// is attached to the queue (the caller fills it before it opens the call;
// the call lets go of it when its handle is dropped).
// Otherwise a put waits for room while the call is alive; once the call has
// ended, was cancelled or half-closed (close()), a put drops its message and
// returns false at once, as nothing put then could ever be sent.
// END_OF_QUEUE is always admitted and never counts.
class SendQueue {
 public:
  using Item = std::variant<api::PostRunnerItemOutputsRequest, EndOfQueue>;
  static constexpr std::size_t MESSAGE_OVERHEAD_BYTES = 1024;
  static constexpr std::size_t DEFAULT_CAPACITY_BYTES = std::size_t{4} << 20;

  enum class PutResult { queued, closed, timed_out };

  explicit SendQueue(std::size_t capacity_bytes = DEFAULT_CAPACITY_BYTES);

  // Queues `message`, waiting for room without a time limit (see above).
  // Returns false when the message was dropped because the call is over.
  bool put(api::PostRunnerItemOutputsRequest message);
  // The same, waiting at most `timeout` for room. `message` is moved from
  // unless the result is timed_out.
  PutResult put_for(api::PostRunnerItemOutputsRequest& message, std::chrono::nanoseconds timeout);
  void put(EndOfQueue);

  // Items not yet taken by a call, in order (for tests and diagnostics).
  std::vector<Item> pending() const;
  std::size_t size() const;
  // What the queued messages count against the capacity.
  std::size_t queued_bytes() const;
  std::size_t capacity_bytes() const { return capacity_bytes_; }
  bool closed() const;

  // --- used by the call that drains the queue
  // Takes the next item, if any; its room is free again.
  std::optional<Item> take();
  // Registers the function run (outside the queue's lock) after every put;
  // from then on puts wait for room. One listener at a time; an empty
  // function detaches (puts no longer wait).
  void set_listener(std::function<void()> on_put);
  // Nothing more will be taken: detaches the listener, wakes the puts that
  // wait for room (they return false) and makes later puts drop their
  // message. Idempotent.
  void close();

 private:
  struct Entry {
    Item item;
    std::size_t bytes = 0;
  };
  // Whether a message counting `bytes` may be queued now. REQUIRES mu_.
  bool admits(std::size_t bytes) const;
  void notify_listener(std::unique_lock<std::mutex>& lock);

  const std::size_t capacity_bytes_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<Entry> items_;
  std::size_t queued_bytes_ = 0;     // guarded by mu_
  std::size_t queued_messages_ = 0;  // guarded by mu_
  bool closed_ = false;              // guarded by mu_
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
  // A thread that waits on the call reads gRPC's events itself while no
  // other thread does, so what it waits for reaches it without a hand-off
  // (completion_driver.h). Off for a call that mostly waits, such as the
  // control connection: its waits then never hold the reading while the work
  // calls wait.
  bool waits_read_events = true;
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
  // The value of the last entry named `key` in the initial metadata, if any;
  // read in place, without copying the rest.
  virtual std::optional<std::string> initial_metadata_value(std::string_view key) const {
    std::optional<std::string> value;
    for (auto& [k, v] : initial_metadata()) {
      if (k == key) value = std::move(v);
    }
    return value;
  }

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

  // Waits at most `timeout` until every message queued before the first
  // END_OF_QUEUE was written (the half-close follows), or the call ended
  // (what was still queued then is never sent). Returns whether so.
  virtual bool wait_sent_for(std::chrono::nanoseconds timeout) { return wait_done_for(timeout); }
  // True once every message queued before the first END_OF_QUEUE was
  // written; false while any is queued or in flight, and for good when the
  // call ended first. Tells the two ends of wait_sent_for() apart.
  virtual bool all_sent() const { return false; }

  // From now on nobody reads: responses (those buffered too) are dropped and
  // the call reads on to its end by itself, so it ends however much the
  // platform still sends. What a dropped handle does; done() and
  // wait_done_for() keep working.
  virtual void drop_responses() {}

  // Once the call has ended (wait_done_for): the error a read raises after
  // the last response (an RpcError for a final status other than OK, a
  // MalformedResponseError); null for a clean end and before the end. A
  // MalformedResponseError shows as soon as done() does.
  virtual std::exception_ptr ending_error() const { return nullptr; }
};

namespace testing_hooks {
// Call objects of make_grpc_stub() alive in the process. A call frees itself
// once it ended and its handle was dropped.
long live_stream_calls();
}  // namespace testing_hooks

}  // namespace quelvora::client
