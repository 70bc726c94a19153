#include "quelvora_protocol/utils/buffered_stream.h"

#include <gtest/gtest.h>

#include "testing/test_support.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "quelvora/utils/logging.h"
#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/event.h"
#include "quelvora_protocol/utils/threads.h"

namespace quelvora_protocol::utils {
namespace {

using namespace std::chrono_literals;
using quelvora::utils::logging::CaptureSink;
using quelvora::utils::logging::Level;
using quelvora::utils::logging::ScopedLevel;

// Generous: only reached when something is broken.
constexpr auto kLong = 30s;

RunnerTiming timing(double single_wait, double total) {
  RunnerTiming t = RunnerTiming::defaults();
  t.single_buffer_wait = Seconds(single_wait);
  t.total_buffer_execution = Seconds(total);
  return t;
}

// Waits long enough that a wrong time-out fails the test instead of passing.
const RunnerTiming kPatient = timing(30.0, 1000.0);

// Sets an event when destroyed: shows that a generator's frame was released.
struct SetOnExit {
  std::shared_ptr<Event> event;
  ~SetOnExit() { event->set(); }
};

Generator<int> items_then(std::vector<int> items, std::function<void()> then) {
  for (int v : items) co_yield v;
  if (then) then();
}

// What a stream that blocks until released reports to the test.
struct Gate {
  Event open;
  std::atomic<int> entered{0};
  int expected = 1;
  Event all_entered;  // `expected` bodies have started
  Event finished;     // a body got past its last item
};

Generator<int> gated(std::shared_ptr<Gate> gate, std::vector<int> items) {
  if (++gate->entered == gate->expected) gate->all_entered.set();
  if (!gate->open.wait_for(kLong)) throw std::runtime_error("gate never opened");
  for (int v : items) co_yield v;
  gate->finished.set();
}

Generator<int> recording_thread(std::shared_ptr<std::string> name, std::vector<int> items) {
  *name = current_thread_name();
  for (int v : items) co_yield v;
}

Generator<int> flag_start(std::shared_ptr<Event> started) {
  started->set();
  co_yield 1;
}

// ---------------------------------------------------------------- Unbuffered

using quelvora::testing::ScopedEnv;

TEST(UnbufferedStreamTest, PassesItemsThroughAndEndsWithoutLogging) {
  CaptureSink sink;
  ScopedLevel level(Level::debug);
  UnbufferedStream<int> s(items_then({1, 2}, nullptr));
  std::vector<int> got;
  for (int v : s) got.push_back(v);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_EQ(s.next(), std::nullopt);
  EXPECT_TRUE(sink.records().empty());
}

// Runs before any BufferedStream thread exists: it changes the environment.
TEST(UnbufferedStreamTest, FailureIsLoggedOnlyWhenLogLevelIsExactlyDebug) {
  struct Case {
    std::optional<std::string> log_level;
    bool interrupt;  // the stream throws KeyboardInterrupt instead
    int records;
  };
  const Case cases[] = {
      {std::nullopt, false, 0},
      {"debug", false, 0},
      {"INFO", false, 0},
      {"DEBUG", false, 1},
      {"DEBUG", true, 0},  // not an ordinary failure: passes through untested
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log_level.value_or("<unset>") + (c.interrupt ? " interrupt" : ""));
    CaptureSink sink;
    ScopedEnv env("LOG_LEVEL", c.log_level);
    std::function<void()> fail = [interrupt = c.interrupt] {
      if (interrupt) throw KeyboardInterrupt{};
      throw ValueError("stream broke 100%");
    };
    bool stopped_scope_cleanly = false;
    try {
      UnbufferedStream<int> s(items_then({1}, fail));
      EXPECT_EQ(s.next(), 1);
      s.next();
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_FALSE(c.interrupt);
      EXPECT_STREQ(e.what(), "stream broke 100%");
      stopped_scope_cleanly = true;
    } catch (const KeyboardInterrupt&) {
      EXPECT_TRUE(c.interrupt);
      stopped_scope_cleanly = true;
    }
    EXPECT_TRUE(stopped_scope_cleanly);
    const auto records = sink.records();
    ASSERT_EQ(static_cast<int>(records.size()), c.records);
    if (c.records == 1) {
      EXPECT_EQ(records[0].level, Level::error);
      EXPECT_EQ(records[0].message, "stream broke 100%");
      EXPECT_NE(records[0].traceback.find("ValueError: stream broke 100%"), std::string::npos)
          << records[0].traceback;
    }
  }
}

// ------------------------------------------------------------------ Buffered

TEST(BufferedStreamTest, DeliversItemsInOrderThenTheEndAgainAndAgain) {
  auto thread_name = std::make_shared<std::string>();
  BufferedStream<int> s(recording_thread(thread_name, {1, 2, 3}), 2, kPatient);
  std::vector<int> got;
  for (int v : s) got.push_back(v);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(thread_name->rfind("BufferedStream", 0), 0u) << *thread_name;

  // Asking an ended stream again reports the end at once, never a time-out.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(s.next(), std::nullopt);
  EXPECT_EQ(s.next(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

TEST(BufferedStreamTest, UserTooSlowIsCarriedInOrderThenTheStreamEnds) {
  BufferedStream<int> s(items_then({1}, [] { throw RequestStreamUserTooSlow("gap too long"); }),
                        2, kPatient);
  EXPECT_EQ(s.next(), 1);
  try {
    s.next();
    ADD_FAILURE() << "no error";
  } catch (const RequestStreamUserTooSlow& e) {
    EXPECT_STREQ(e.what(), "gap too long");
  }
  EXPECT_EQ(s.next(), std::nullopt);
}

TEST(BufferedStreamTest, StreamFailuresAreLoggedAndEndTheStream) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string message;
    Level level;
    std::string traceback;  // a part of it; empty: none expected
  };
  const Case cases[] = {
      {"deadline", [] { throw RpcError(grpc::StatusCode::DEADLINE_EXCEEDED, "late"); },
       "RPC DEADLINE_EXCEEDED. Likely due to current request taking too long overall.",
       Level::debug, ""},
      {"cancelled", [] { throw RpcError(grpc::StatusCode::CANCELLED, "stop"); },
       "RPC CANCELLED. Likely due to client-side RPC cancellation when early stopping.",
       Level::debug, ""},
      {"unavailable", [] { throw RpcError(grpc::StatusCode::UNAVAILABLE, "down"); },
       "RPC UNAVAILABLE. Likely due to the API being down.", Level::debug, ""},
      {"other code", [] { throw RpcError(grpc::StatusCode::INTERNAL, "boom 50%"); },
       "INTERNAL: boom 50%", Level::error, "INTERNAL: boom 50%"},
      {"other error", [] { throw std::runtime_error("disk on fire"); },
       "Error fetching from stream", Level::error, "disk on fire"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureSink sink;
    ScopedLevel level(Level::debug);
    BufferedStream<int> s(items_then({1}, c.fail), 2, kPatient);
    EXPECT_EQ(s.next(), 1);
    EXPECT_EQ(s.next(), std::nullopt);  // no error reaches the consumer
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, c.message);
    EXPECT_EQ(records[0].level, c.level);
    if (c.traceback.empty()) {
      EXPECT_EQ(records[0].traceback, "");
    } else {
      EXPECT_NE(records[0].traceback.find(c.traceback), std::string::npos) << records[0].traceback;
    }
  }
}

TEST(BufferedStreamTest, AMissedWaitIsEmptyWithinTheBudgetAndTimeoutAfterIt) {
  EXPECT_EQ(detail::seconds_digits(63.0), "63");
  EXPECT_EQ(detail::seconds_digits(1840.0), "1840");
  EXPECT_EQ(detail::seconds_digits(0.05), "0.05");

  {  // Within the budget; the object stays usable afterwards.
    auto gate = std::make_shared<Gate>();
    BufferedStream<int> s(gated(gate, {7}), 2, timing(0.05, 1000.0));
    try {
      s.next();
      ADD_FAILURE() << "no error";
    } catch (const RequestStreamEmpty& e) {
      EXPECT_STREQ(e.what(),
                   "Timeout waiting for runner item after 0.05 seconds. This could indicate the "
                   "user is sending a request stream too slowly between chunks.");
    }
    gate->open.set();
    ASSERT_TRUE(gate->finished.wait_for(kLong));  // 7 is queued by now
    EXPECT_EQ(s.next(), 7);
  }
  {  // Budget spent.
    auto gate = std::make_shared<Gate>();
    BufferedStream<int> s(gated(gate, {7}), 2, timing(0.05, 0.01));
    try {
      s.next();
      ADD_FAILURE() << "no error";
    } catch (const RequestStreamTimeout& e) {
      static const std::regex re(
          "Timeout waiting for runner item after 0\\.01 seconds\\. Took ([0-9]+\\.[0-9]+) "
          "seconds which is too long to complete the overall request of streamed requests from "
          "the user\\.");
      std::cmatch m;
      ASSERT_TRUE(std::regex_match(e.what(), m, re)) << e.what();
      EXPECT_GE(std::stod(m[1].str()), 0.05);
    }
    gate->open.set();
    ASSERT_TRUE(gate->finished.wait_for(kLong));
    EXPECT_EQ(s.next(), 7);
  }
}

TEST(BufferedStreamTest, StopBeforeTheTaskStartsMeansItNeverRuns) {
  auto busy = std::make_shared<Gate>();
  busy->expected = BUFFERED_STREAM_THREAD_POOL_SIZE;
  std::vector<std::unique_ptr<BufferedStream<int>>> blocking;
  for (int i = 0; i < BUFFERED_STREAM_THREAD_POOL_SIZE; ++i) {
    blocking.push_back(std::make_unique<BufferedStream<int>>(gated(busy, {}), 2, kPatient));
  }
  ASSERT_TRUE(busy->all_entered.wait_for(kLong));  // every pool thread is taken

  auto ran = std::make_shared<Event>();
  {
    BufferedStream<int> queued(flag_start(ran), 2, timing(0.05, 1000.0));
    queued.stop();
    EXPECT_THROW(queued.next(), RequestStreamEmpty);
  }

  busy->open.set();
  for (auto& s : blocking) EXPECT_EQ(s->next(), std::nullopt);
  BufferedStream<int>::shutdown_executor();  // every queued task has been dealt with
  EXPECT_FALSE(ran->is_set());
}

TEST(BufferedStreamTest, ShutdownExecutorIsIdempotentAndANewPoolFollows) {
  const auto first = BufferedStream<int>::get_executor();
  EXPECT_EQ(BufferedStream<int>::get_executor(), first);
  // The pool is class-wide, whatever the item type.
  EXPECT_EQ(BufferedStream<std::string>::get_executor(), first);
  BufferedStream<int>::shutdown_executor();
  EXPECT_TRUE(first->is_shutdown());
  BufferedStream<int>::shutdown_executor();  // nothing left to do

  BufferedStream<int> s(items_then({1}, nullptr), 2, kPatient);
  EXPECT_EQ(s.next(), 1);
  EXPECT_EQ(s.next(), std::nullopt);
  const auto second = BufferedStream<int>::get_executor();
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->is_shutdown());

  // A pool shut down by other means is replaced.
  second->shutdown();
  BufferedStream<int>::shutdown_executor();
  const auto third = BufferedStream<int>::get_executor();
  EXPECT_NE(third, second);
  EXPECT_FALSE(third->is_shutdown());
}

TEST(BufferedStreamTest, ZeroOrNegativeSizeReadsAheadWithoutLimit) {
  for (long long size : {0LL, -1LL}) {
    SCOPED_TRACE(size);
    std::vector<int> items;
    for (int i = 0; i < 100; ++i) items.push_back(i);
    auto done = std::make_shared<Event>();
    BufferedStream<int> s(items_then(items, [done] { done->set(); }), size, kPatient);
    // The producer gets past its last item with no consumer taking any.
    ASSERT_TRUE(done->wait_for(kLong));
    for (int i = 0; i < 100; ++i) ASSERT_EQ(s.next(), i);
    EXPECT_EQ(s.next(), std::nullopt);
  }
}

// An endless stream that reports how far it got and when its frame is gone.
struct Probe {
  std::atomic<int> produced{0};
  Event second_read;
  std::shared_ptr<Event> closed = std::make_shared<Event>();
};

Generator<int> endless(std::shared_ptr<Probe> p) {
  SetOnExit on_exit{p->closed};
  for (int i = 1;; ++i) {
    p->produced = i;
    if (i == 2) p->second_read.set();
    co_yield i;
  }
}

TEST(BufferedStreamTest, AStoppedOrDestroyedConsumerReleasesTheWaitingTask) {
  struct Case {
    long long size;
    bool destroy;
  };
  // With size 1, item 1 fills the queue and the task holds item 2, waiting
  // for room. Without a limit the task never waits: only destruction (nobody
  // can read any more) ends it.
  for (const Case c : {Case{1, false}, Case{1, true}, Case{0, true}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.destroy ? " destroyed" : " stopped"));
    auto probe = std::make_shared<Probe>();
    auto s = std::make_unique<BufferedStream<int>>(endless(probe), c.size, kPatient);
    ASSERT_TRUE(probe->second_read.wait_for(kLong));
    if (c.destroy) {
      s.reset();
    } else {
      s->stop();
    }
    // The task drops what it holds, closes the stream and ends.
    ASSERT_TRUE(probe->closed->wait_for(kLong));
    if (c.size == 1) {
      EXPECT_EQ(probe->produced.load(), 2);  // nothing read past the full queue
    }
    if (!c.destroy) {
      EXPECT_EQ(s->next(), 1);  // what was queued can still be taken
    }
  }
  BufferedStream<int>::shutdown_executor();  // no task holds the pool
}

TEST(BufferedStreamTest, AStoppedTaskWithRoomReadsOnToTheEnd) {
  struct Case {
    long long size;
    int items;  // all of them, and the end, fit the queue
  };
  for (const Case c : {Case{2, 1}, Case{0, 50}}) {
    SCOPED_TRACE(c.size);
    auto gate = std::make_shared<Gate>();
    std::vector<int> items;
    for (int i = 1; i <= c.items; ++i) items.push_back(i);
    BufferedStream<int> s(gated(gate, items), c.size, kPatient);
    ASSERT_TRUE(gate->all_entered.wait_for(kLong));  // the task is inside the stream
    s.stop();
    gate->open.set();
    std::vector<int> got;
    for (int v : s) got.push_back(v);  // ends at the end marker, not a time-out
    EXPECT_EQ(got, items);
  }
}

}  // namespace
}  // namespace quelvora_protocol::utils
