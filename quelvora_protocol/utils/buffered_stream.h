// UnbufferedStream<T> and BufferedStream<T>: two interchangeable wrappers
// around a stream of request items (a Generator<T>), with the same interface:
//
//   std::optional<T> next();   // the next item, or nullopt at the end
//   void stop();
//   begin() / end()            // range-for over the remaining items
//
// Scoped use: each wrapper is its own scope guard. Its destructor calls
// stop(), so leaving the block that holds it, normally or by an exception,
// stops it, and the exception continues unchanged.
//
// The wrapped stream is always a Generator<T>, i.e. already an iterator that
// delivers its next item on request; a wrapper never asks it for a fresh
// iterator, and a plain container cannot be passed by mistake (it does not
// compile; from_vector() turns a vector into a Generator).
//
// UnbufferedStream reads the wrapped stream on the caller's thread, one item
// per next(). An ordinary failure of the stream (any std::exception) reaches
// the caller unchanged; when the environment variable LOG_LEVEL is exactly
// "DEBUG" at that moment (unset counts as "INFO"; "debug" does not count), the
// error is first logged at error level with its traceback. Anything not
// derived from std::exception (KeyboardInterrupt) passes straight through.
// stop() does nothing. LOG_LEVEL is read with getenv(): do not change the
// environment while other threads may read it.
//
// BufferedStream reads ahead: at construction a read-ahead task is queued on
// a read-ahead pool shared by every BufferedStream of the process (whatever
// T), at most BUFFERED_STREAM_THREAD_POOL_SIZE (32) threads named
// "BufferedStream_<i>". The task copies the stream into a first-in-first-out
// queue of at most `buffer_size` entries (0 or less: no limit) while the
// consumer works; with a full queue it waits for room, holding one more item.
// The consumer's next() waits at most `timing.single_buffer_wait` (63 s) for
// the next entry:
//  - an item is returned; the end of the stream gives nullopt, and so does
//    every later next(), at once;
//  - a RequestStreamUserTooSlow thrown by the stream is carried through the
//    queue in order and thrown from next() (a copy of the object, with the
//    same type and message); the stream has ended after it;
//  - RpcError and other ordinary failures of the stream are logged by the
//    read-ahead task and, to the consumer, the stream simply ends. RpcError
//    with DEADLINE_EXCEEDED, CANCELLED or UNAVAILABLE logs one explanatory
//    debug line, any other code logs the error at error level with its
//    traceback, any other ordinary failure logs "Error fetching from stream"
//    at error level with its traceback;
//  - nothing within the wait: RequestStreamTimeout once
//    `timing.total_buffer_execution` (1840 s) has passed since construction,
//    RequestStreamEmpty before that. Neither ends anything: a later next()
//    may still receive items. Elapsed time is measured on the steady clock,
//    so changing the wall clock neither spends nor extends the budget.
//
// stop() cancels the read-ahead task if it has not started yet (it then never
// runs). A task that has started goes on reading while the queue has room, so
// a consumer that goes on calling next() after stop() still gets the remaining
// items and the end. Once it has to wait for room (it finds the queue full, or
// is waiting when stop() is called), it ends instead: it drops the entry it
// holds, closes the stream on its pool thread and puts nothing more, in
// particular no end marker. So a task whose consumer stopped taking items
// neither holds a pool thread nor keeps shutdown_executor() waiting; the
// entries already queued can still be taken, and after them next() times out
// as above. A task blocked inside the wrapped stream's own next() ends only
// when that returns.
//
// A BufferedStream may be destroyed at any time: the task owns the state it
// touches. Destruction stops the task and, as nobody can read any more, also
// ends it at its next put whether or not the queue has room (a queue without
// limit would otherwise grow for as long as the stream lasts).
//
// shutdown_executor() shuts the read-ahead pool down and waits for every task
// handed to it (queued tasks still run first), holding the class-wide lock, so
// a construction meanwhile waits until it is done; a task whose consumer
// still lives but takes nothing keeps it waiting. The next construction (or
// get_executor()) creates a new pool. A pool shut down by other means is
// replaced by get_executor() and left alone by shutdown_executor().
//
// Thread-safety: one consumer thread calls next() (and begin()/end()); stop()
// may be called from any thread at any time. get_executor() and
// shutdown_executor() may be called from any thread, but shutdown_executor()
// not from a read-ahead task. UnbufferedStream is a single-thread object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "quelvora_protocol/utils/constants.h"
#include "quelvora_protocol/utils/end_of_queue.h"
#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/event.h"
#include "quelvora_protocol/utils/generator.h"
#include "quelvora_protocol/utils/text.h"
#include "quelvora_protocol/utils/thread_pool_executor.h"

namespace quelvora_protocol::utils {

namespace detail {

// Single-pass input iteration over anything with std::optional<T> next().
template <class Stream, class T>
class NextIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;

  NextIterator() = default;
  explicit NextIterator(Stream* s) : stream_(s), current_(s->next()) {}
  T& operator*() const { return *current_; }
  T* operator->() const { return &*current_; }
  NextIterator& operator++() {
    current_ = stream_->next();
    return *this;
  }
  void operator++(int) { ++*this; }
  friend bool operator==(const NextIterator& it, std::default_sentinel_t) {
    return !it.current_.has_value();
  }

 private:
  Stream* stream_ = nullptr;
  mutable std::optional<T> current_;
};

// Called inside a handler of an ordinary failure of an UnbufferedStream's
// stream: logs it (error level, traceback) when LOG_LEVEL is exactly "DEBUG".
void report_unbuffered_failure(const std::exception& e) noexcept;

// Called inside a handler of an ordinary failure (other than
// RequestStreamUserTooSlow) of a BufferedStream's stream: writes its log line.
void report_read_ahead_failure() noexcept;

// The class-wide read-ahead pool and its lock (shared by every T).
std::shared_ptr<ThreadPoolExecutor> buffered_stream_get_executor();
void buffered_stream_shutdown_executor();
// Hands a read-ahead task to the current pool (created when needed) under the
// class-wide lock, so a concurrent shutdown_executor() cannot slip between
// finding the pool and submitting to it.
Future<void> buffered_stream_submit(std::function<void()> task);

// A wait in seconds as decimal digits: "63" for a whole number, otherwise the
// shortest text that reads back ("0.05").
std::string seconds_digits(double seconds);

}  // namespace detail

template <class T>
class UnbufferedStream {
 public:
  explicit UnbufferedStream(Generator<T> stream) : stream_(std::move(stream)) {}
  UnbufferedStream(UnbufferedStream&&) noexcept = default;
  UnbufferedStream& operator=(UnbufferedStream&&) noexcept = default;
  UnbufferedStream(const UnbufferedStream&) = delete;
  UnbufferedStream& operator=(const UnbufferedStream&) = delete;
  ~UnbufferedStream() { stop(); }

  // The stream's next item, nullopt at its end; its failures propagate.
  std::optional<T> next() {
    try {
      return stream_.next();
    } catch (const std::exception& e) {
      detail::report_unbuffered_failure(e);
      throw;
    }
  }

  // Nothing to release: the stream runs on the caller's thread.
  void stop() noexcept {}

  detail::NextIterator<UnbufferedStream, T> begin() {
    return detail::NextIterator<UnbufferedStream, T>(this);
  }
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  Generator<T> stream_;
};

template <class T>
class BufferedStream {
  static_assert(!std::is_same_v<T, RequestStreamUserTooSlow> && !std::is_same_v<T, EndOfQueue>,
                "the queue must tell items from its markers by type");

 public:
  // An entry of the read-ahead queue.
  using Entry = std::variant<T, RequestStreamUserTooSlow, EndOfQueue>;

  // Queues the read-ahead task at once (it may start before this returns).
  // Throws RuntimeError when the pool refuses work (process exiting).
  explicit BufferedStream(Generator<T> stream, long long buffer_size = 2,
                          const RunnerTiming& timing = RunnerTiming::defaults())
      : state_(std::make_shared<State>(std::move(stream), buffer_size)),
        buffer_size_(buffer_size),
        single_buffer_wait_(timing.single_buffer_wait),
        total_buffer_execution_(timing.total_buffer_execution) {
    future_ = detail::buffered_stream_submit([state = state_] { run(state); });
    start_time_ = std::chrono::steady_clock::now();
  }

  BufferedStream(const BufferedStream&) = delete;
  BufferedStream& operator=(const BufferedStream&) = delete;
  ~BufferedStream() {
    stop();
    state_->abandon();
  }

  // The class-wide read-ahead pool, created when there is none or the one held
  // was shut down.
  static std::shared_ptr<ThreadPoolExecutor> get_executor() {
    return detail::buffered_stream_get_executor();
  }
  // Shuts the pool down, waits for its tasks and forgets it; nothing when
  // there is no pool or it was shut down by other means.
  static void shutdown_executor() { detail::buffered_stream_shutdown_executor(); }

  // The next item, or nullopt at the end (again at once on every later call).
  // Throws RequestStreamUserTooSlow (carried from the stream),
  // RequestStreamEmpty or RequestStreamTimeout (see above).
  std::optional<T> next() {
    if (ended_) return std::nullopt;
    std::optional<Entry> entry = state_->take_for(single_buffer_wait_);
    if (!entry) throw_wait_error();
    if (std::holds_alternative<EndOfQueue>(*entry)) {
      ended_ = true;
      return std::nullopt;
    }
    if (auto* slow = std::get_if<RequestStreamUserTooSlow>(&*entry)) throw *slow;
    return std::optional<T>(std::move(std::get<T>(*entry)));
  }

  // Cancels the read-ahead task if it has not started; makes a running one
  // end once it has to wait for room (see above). Idempotent.
  void stop() {
    if (future_.valid() && !future_.done()) future_.cancel();
    state_->stop();
  }

  long long buffer_size() const noexcept { return buffer_size_; }

  detail::NextIterator<BufferedStream, T> begin() {
    return detail::NextIterator<BufferedStream, T>(this);
  }
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  // What the read-ahead task and the consumer share; the task owns it too, so
  // it outlives the BufferedStream when the task still runs.
  struct State {
    State(Generator<T> s, long long cap) : stream(std::move(s)), capacity(cap) {}

    Generator<T> stream;  // used by the read-ahead task only
    const long long capacity;

    std::mutex mu;
    std::condition_variable readable;  // an entry was put
    std::condition_variable writable;  // an entry was taken, or stopped
    std::deque<Entry> entries;         // guarded by mu
    bool stopped = false;              // guarded by mu; stop() was called
    bool abandoned = false;            // guarded by mu; the consumer is gone

    bool has_room_locked() const {
      return capacity <= 0 || entries.size() < static_cast<std::size_t>(capacity);
    }

    // Appends, waiting for room unless stopped; false (dropping the entry)
    // when stopped without room, or abandoned.
    bool put(Entry e) {
      std::unique_lock<std::mutex> lock(mu);
      writable.wait(lock, [this] { return stopped || abandoned || has_room_locked(); });
      if (abandoned || !has_room_locked()) return false;
      entries.push_back(std::move(e));
      lock.unlock();
      readable.notify_one();
      return true;
    }

    std::optional<Entry> take_for(Seconds wait) {
      const auto deadline = steady_deadline_after(wait);
      std::unique_lock<std::mutex> lock(mu);
      const auto ready = [this] { return !entries.empty(); };
      if (!deadline) {
        readable.wait(lock, ready);
      } else if (!readable.wait_until(lock, *deadline, ready)) {
        return std::nullopt;
      }
      Entry e = std::move(entries.front());
      entries.pop_front();
      lock.unlock();
      writable.notify_one();
      return e;
    }

    void stop() {
      {
        std::lock_guard<std::mutex> lock(mu);
        stopped = true;
      }
      writable.notify_all();
    }

    void abandon() {
      {
        std::lock_guard<std::mutex> lock(mu);
        abandoned = true;
      }
      writable.notify_all();
    }
  };

  // The read-ahead task, on a pool thread: the stream's items, then possibly
  // a RequestStreamUserTooSlow, then END_OF_QUEUE; nothing more once a put
  // was refused.
  static void run(const std::shared_ptr<State>& s) {
    bool open = true;  // false once a put was refused: put nothing more
    try {
      while (std::optional<T> item = s->stream.next()) {
        if (!s->put(Entry(std::in_place_index<0>, std::move(*item)))) {
          open = false;
          break;
        }
      }
    } catch (const RequestStreamUserTooSlow& e) {
      open = s->put(Entry(std::in_place_index<1>, e));
    } catch (const std::exception&) {
      detail::report_read_ahead_failure();
    } catch (...) {
      // Not an ordinary failure: still end the queue, then let it go on.
      if (open) s->put(Entry(std::in_place_index<2>));
      s->stream.close();
      throw;
    }
    if (open) s->put(Entry(std::in_place_index<2>));
    s->stream.close();  // release the stream's resources on this thread
  }

  [[noreturn]] void throw_wait_error() const {
    using std::chrono::steady_clock;
    const Seconds elapsed = steady_clock::now() - start_time_;
    if (elapsed >= total_buffer_execution_) {
      const Seconds took = steady_clock::now() - start_time_;
      throw RequestStreamTimeout(
          "Timeout waiting for runner item after " +
          detail::seconds_digits(total_buffer_execution_.count()) + " seconds. Took " +
          shortest_real(took.count()) +
          " seconds which is too long to complete the overall request of streamed requests "
          "from the user.");
    }
    throw RequestStreamEmpty(
        "Timeout waiting for runner item after " +
        detail::seconds_digits(single_buffer_wait_.count()) +
        " seconds. This could indicate the user is sending a request stream too slowly between "
        "chunks.");
  }

  std::shared_ptr<State> state_;
  long long buffer_size_;
  Seconds single_buffer_wait_;
  Seconds total_buffer_execution_;
  Future<void> future_;
  std::chrono::steady_clock::time_point start_time_;
  bool ended_ = false;  // END_OF_QUEUE was delivered (consumer only)
};

}  // namespace quelvora_protocol::utils
