// The completion queue every stream call of the process reports on, and the
// thread that drives it.
//
// gRPC's asynchronous API reports each finished operation of a call as an
// event on a completion queue, and whoever waits on that queue is also who
// reads the sockets. Every StreamCall of the process starts its operations on
// the one queue returned by queue(), each with a CompletionTag, and one
// thread, "stream-call-driver", takes every event off it and runs the tag's
// complete(ok) on that thread.
//
// Why one thread for every call: when several threads wait on gRPC's queues,
// gRPC passes the reading of the sockets from one waiting thread to the next
// on every event, and each event then wakes a thread that did not read it.
// One thread that reads the sockets and runs the handlers itself hands off
// only what a caller waits for (a response to the thread that reads the
// call, the room a waiting put needs).
//
// Handlers run one at a time, so they must not block: they record what
// happened under their call's own mutex, may start the call's next operation
// (an operation started here, or anywhere else, never completes inline: its
// event always comes through the queue) and wake the call's waiters.
//
// Lifetime: the queue and the thread are created on first use and live for
// the process; they are never shut down, since a call may still finish after
// everything that used it is gone. A tag must stay valid until its event was
// handled; an object that owns tags keeps itself alive while any of them is
// pending.
//
// Thread safety: queue() may be called from any thread; the queue is used
// only through gRPC's call objects, which may start operations from any
// thread.
#pragma once

#include <grpcpp/completion_queue.h>

namespace quelvora::client {

// What an operation started on the driver's queue names as its tag.
class CompletionTag {
 public:
  // Runs on the driver's thread once the operation finished; `ok` is gRPC's
  // verdict on it (false: the call is over, the operation did not happen).
  virtual void complete(bool ok) = 0;

 protected:
  ~CompletionTag() = default;
};

class CompletionDriver {
 public:
  // The process's driver, started on first use.
  static CompletionDriver& instance();

  grpc::CompletionQueue* queue() { return &queue_; }

 private:
  CompletionDriver();
  void run();

  grpc::CompletionQueue queue_;
};

}  // namespace quelvora::client
