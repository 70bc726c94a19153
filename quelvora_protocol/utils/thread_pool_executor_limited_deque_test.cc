#include "quelvora_protocol/utils/thread_pool_executor_limited_deque.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/event.h"
#include "quelvora_protocol/utils/thread_pool_executor.h"
#include "testing/test_support.h"

namespace quelvora_protocol::utils {
namespace {

using quelvora::testing::eventually;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Pool = ThreadPoolExecutorLimitedDeque;
using namespace std::chrono_literals;

// Records which entries ran and which were dropped (each entry is an int id),
// and can hold the worker inside an entry until released.
class Journal {
 public:
  void ran(int id) {
    std::lock_guard<std::mutex> lock(mu_);
    ran_.push_back(id);
  }
  void dropped(const Pool::Args& args) {
    std::lock_guard<std::mutex> lock(mu_);
    dropped_.push_back(std::any_cast<int>(args.at(0)));
  }
  std::vector<int> ran_ids() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ran_;
  }
  std::vector<int> dropped_ids() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dropped_;
  }

  // An entry that records itself once it runs, then waits for release().
  void submit_gated(Pool& pool, int id) {
    pool.submit_call(
        [this](int i) {
          ran(i);
          gate_.wait();
        },
        id);
  }
  void submit(Pool& pool, int id) {
    pool.submit_call([this](int i) { ran(i); }, id);
  }
  void release() { gate_.set(); }

  Pool::EntryCallback drop_callback() {
    return [this](const Pool::Fn&, const Pool::Args& args, const Pool::Kwargs&) { dropped(args); };
  }

 private:
  mutable std::mutex mu_;
  std::vector<int> ran_;
  std::vector<int> dropped_;
  Event gate_;
};

// Holds the consumer at its first hand-over (it has taken an entry from the
// queue and not yet given it to a worker) until `go` is set, then runs
// `then`; later hand-overs pass.
struct FirstHandOverHold {
  Event taken, go;
  std::function<void()> then;
  std::atomic<int> hand_overs{0};
  std::function<void()> seam() {
    return [this] {
      if (hand_overs++ > 0) return;
      taken.set();
      go.wait();
      if (then) then();
    };
  }
};

std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(ThreadPoolExecutorLimitedDequeTest, CapacityMustBePositive) {
  for (long long size : {0LL, -1LL}) {
    const auto threads_before = live_thread_names().size();
    try {
      Pool pool({.max_workers = 1, .max_queue_size = size});
      ADD_FAILURE() << "accepted " << size;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "max_queue_size must be greater than 0");
    }
    EXPECT_EQ(live_thread_names().size(), threads_before);  // no consumer was started
  }
  EXPECT_EQ(to_string(QueueFullBehavior::BLOCK), "block");
  EXPECT_EQ(to_string(QueueFullBehavior::DROP), "drop");
}

TEST(ThreadPoolExecutorLimitedDequeTest, BlockCallsTheCallbackEachTurnUntilThereIsRoom) {
  Journal journal;
  std::atomic<int> block_calls{0};
  std::atomic<int> last_blocked_id{-1};
  Pool pool({.max_workers = 1,
             .max_queue_size = 1,
             .block_callback =
                 [&](const Pool::Fn&, const Pool::Args& args, const Pool::Kwargs&) {
                   last_blocked_id = std::any_cast<int>(args.at(0));
                   ++block_calls;
                 },
             .condition_wait_timeout = 2ms});
  journal.submit_gated(pool, 1);
  ASSERT_TRUE(eventually([&] { return journal.ran_ids().size() == 1; }));
  journal.submit(pool, 2);  // room: no callback
  EXPECT_EQ(pool.get_pending_queue_size(), 1);  // the running entry is not counted
  EXPECT_EQ(block_calls, 0);

  std::thread submitter([&] { journal.submit(pool, 3); });
  ASSERT_TRUE(eventually([&] { return block_calls >= 3; }));  // one call per wait turn
  EXPECT_EQ(last_blocked_id, 3);
  EXPECT_EQ(pool.get_pending_queue_size(), 1);
  journal.release();
  submitter.join();
  pool.shutdown();
  EXPECT_THAT(journal.ran_ids(), ElementsAre(1, 2, 3));
}

TEST(ThreadPoolExecutorLimitedDequeTest, DropDiscardsTheOldestAndReportsIt) {
  Journal journal;
  Pool pool({.max_workers = 1,
             .max_queue_size = 2,
             .queue_full_behavior = QueueFullBehavior::DROP,
             .drop_callback = journal.drop_callback()});
  journal.submit_gated(pool, 1);
  ASSERT_TRUE(eventually([&] { return journal.ran_ids().size() == 1; }));
  for (int id = 2; id <= 5; ++id) journal.submit(pool, id);
  EXPECT_EQ(pool.get_pending_queue_size(), 2);
  EXPECT_THAT(journal.dropped_ids(), ElementsAre(2, 3));
  journal.release();
  pool.shutdown();
  EXPECT_THAT(journal.ran_ids(), ElementsAre(1, 4, 5));
}

TEST(ThreadPoolExecutorLimitedDequeTest, SwitchingToDropReleasesABlockedSubmitter) {
  Journal journal;
  std::atomic<int> block_calls{0};
  Pool pool({.max_workers = 1,
             .max_queue_size = 1,
             .block_callback = [&](const Pool::Fn&, const Pool::Args&,
                                   const Pool::Kwargs&) { ++block_calls; },
             .drop_callback = journal.drop_callback(),
             .condition_wait_timeout = 2ms});
  journal.submit_gated(pool, 1);
  ASSERT_TRUE(eventually([&] { return journal.ran_ids().size() == 1; }));
  journal.submit(pool, 2);
  std::thread submitter([&] { journal.submit(pool, 3); });
  ASSERT_TRUE(eventually([&] { return block_calls >= 1; }));
  pool.set_queue_full_behavior(QueueFullBehavior::DROP);
  EXPECT_EQ(pool.queue_full_behavior(), QueueFullBehavior::DROP);
  submitter.join();  // at its next turn it drops entry 2 and queues entry 3
  EXPECT_THAT(journal.dropped_ids(), ElementsAre(2));
  journal.release();
  pool.shutdown();
  EXPECT_THAT(journal.ran_ids(), ElementsAre(1, 3));
}

TEST(ThreadPoolExecutorLimitedDequeTest, ShutdownFailsBlockedAndLaterSubmissions) {
  Journal journal;
  std::atomic<int> block_calls{0};
  Pool pool({.max_workers = 1,
             .max_queue_size = 2,
             .block_callback = [&](const Pool::Fn&, const Pool::Args&,
                                   const Pool::Kwargs&) { ++block_calls; },
             .drop_callback = journal.drop_callback()});
  journal.submit_gated(pool, 1);
  ASSERT_TRUE(eventually([&] { return journal.ran_ids().size() == 1; }));
  journal.submit(pool, 2);
  journal.submit(pool, 3);
  std::string blocked_error;
  std::thread submitter([&] { blocked_error = error_text([&] { journal.submit(pool, 4); }); });
  ASSERT_TRUE(eventually([&] { return block_calls >= 1; }));

  // Pending entries go through the drop callback, oldest first, before the
  // call returns; the running entry is left to finish.
  pool.shutdown(/*wait=*/false, /*cancel_futures=*/true);
  EXPECT_THAT(journal.dropped_ids(), ElementsAre(2, 3));
  submitter.join();
  EXPECT_EQ(blocked_error, "Cannot submit new work after shutdown");
  EXPECT_TRUE(pool.is_shutdown());

  const int calls = block_calls;
  EXPECT_EQ(error_text([&] { journal.submit(pool, 5); }), "Cannot submit new work after shutdown");
  EXPECT_EQ(block_calls, calls);
  EXPECT_THAT(journal.dropped_ids(), ElementsAre(2, 3));  // no callback for refused entries
  journal.release();
  pool.wait_until_idle();
  EXPECT_THAT(journal.ran_ids(), ElementsAre(1));
}

TEST(ThreadPoolExecutorLimitedDequeTest, ShutdownWithWaitRunsEverythingQueued) {
  Journal journal;
  Pool pool({.max_workers = 1, .max_queue_size = 5});
  journal.submit_gated(pool, 1);
  ASSERT_TRUE(eventually([&] { return journal.ran_ids().size() == 1; }));
  for (int id = 2; id <= 6; ++id) journal.submit(pool, id);
  journal.release();
  pool.shutdown();
  EXPECT_THAT(journal.ran_ids(), ElementsAre(1, 2, 3, 4, 5, 6));
  EXPECT_EQ(pool.get_pending_queue_size(), 0);
  pool.shutdown();  // a second call finds nothing to do
}

TEST(ThreadPoolExecutorLimitedDequeTest, ErrorsOfCallablesAndCallbacks) {
  Journal journal;
  Pool pool({.max_workers = 1, .max_queue_size = 3});
  pool.submit_call([] { throw std::runtime_error("model failed"); });
  journal.submit(pool, 1);
  pool.wait_until_idle();  // the failed entry counted as finished
  EXPECT_THAT(journal.ran_ids(), ElementsAre(1));

  // A throwing block callback leaves submit() with the entry not queued; a
  // throwing drop callback leaves it with the old entry dropped and the new
  // one not queued.
  Pool blocking({.max_workers = 1,
                 .max_queue_size = 1,
                 .block_callback = [](const Pool::Fn&, const Pool::Args&,
                                      const Pool::Kwargs&) { throw ValueError("no room"); },
                 .drop_callback = [&](const Pool::Fn&, const Pool::Args& args,
                                      const Pool::Kwargs&) {
                   journal.dropped(args);
                   throw ValueError("drop failed");
                 }});
  journal.submit_gated(blocking, 10);
  ASSERT_TRUE(eventually([&] { return journal.ran_ids().size() == 2; }));
  journal.submit(blocking, 11);
  EXPECT_EQ(error_text([&] { journal.submit(blocking, 12); }), "no room");
  EXPECT_EQ(blocking.get_pending_queue_size(), 1);
  blocking.set_queue_full_behavior(QueueFullBehavior::DROP);
  EXPECT_EQ(error_text([&] { journal.submit(blocking, 13); }), "drop failed");
  EXPECT_THAT(journal.dropped_ids(), ElementsAre(11));
  EXPECT_EQ(blocking.get_pending_queue_size(), 0);
  journal.submit(blocking, 14);  // the pool is still usable
  journal.release();
  blocking.shutdown();
  EXPECT_THAT(journal.ran_ids(), ElementsAre(1, 10, 14));
}

TEST(ThreadPoolExecutorLimitedDequeTest, WaitUntilIdleAndItsStopEvent) {
  Journal journal;
  Pool pool({.max_workers = 1, .max_queue_size = 2, .condition_wait_timeout = 2ms});
  pool.wait_until_idle();  // idle: at once

  Event stop;
  journal.submit_gated(pool, 1);
  journal.submit(pool, 2);
  stop.set();
  pool.wait_until_idle(&stop);  // work outstanding, event set: at once
  stop.clear();
  std::thread setter([&] {
    ASSERT_TRUE(eventually([&] { return journal.ran_ids().size() == 1; }));
    stop.set();
  });
  pool.wait_until_idle(&stop);  // returns for the event, not the work
  setter.join();
  EXPECT_THAT(journal.ran_ids(), ElementsAre(1));

  stop.clear();
  journal.release();
  pool.wait_until_idle(&stop);
  EXPECT_THAT(journal.ran_ids(), ElementsAre(1, 2));
  pool.shutdown();
}

TEST(ThreadPoolExecutorLimitedDequeTest, KeywordArgumentsReachTheCallableAndCallbacks) {
  std::vector<std::string> seen;
  std::mutex mu;
  Pool pool({.max_workers = 1, .max_queue_size = 1,
             .queue_full_behavior = QueueFullBehavior::DROP,
             .drop_callback = [&](const Pool::Fn&, const Pool::Args& args,
                                  const Pool::Kwargs& kwargs) {
               std::lock_guard<std::mutex> lock(mu);
               seen.push_back("dropped " + std::any_cast<std::string>(args.at(0)) + " " +
                              std::any_cast<std::string>(kwargs.find("k")->second));
             }});
  Event gate, started;
  pool.submit_call([&] {
    started.set();
    gate.wait();
  });
  ASSERT_TRUE(started.wait_for(30s));
  auto fn = [&](Pool::Args& args, Pool::Kwargs& kwargs) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back("ran " + std::any_cast<std::string>(args.at(0)) + " " +
                   std::any_cast<std::string>(kwargs.find("k")->second));
  };
  Pool::Kwargs kw1, kw2;
  kw1.set("k", std::string("x"));
  kw2.set("k", std::string("y"));
  pool.submit(fn, {std::string("a")}, kw1);
  pool.submit(fn, {std::string("b")}, kw2);
  gate.set();
  pool.shutdown();
  EXPECT_THAT(seen, ElementsAre("dropped a x", "ran b y"));
}

// A shutdown without waiting shuts the inner pool down at once, so it can
// refuse the entry that the consumer has just taken from the queue. The seam
// holds the consumer in that gap while the shutdown runs. The entry must then
// go through the drop callback like the entries still queued, and nothing
// may escape the consumer thread.
TEST(ThreadPoolExecutorLimitedDequeTest, AnEntryOnItsWayToAWorkerIsDroppedWhenTheShutdownRefusesIt) {
  struct Case {
    bool cancel_futures;
    std::vector<int> dropped;  // in the order of the drop callbacks
  };
  // With cancel_futures the shutdown drops 2 and 3 itself; without, they
  // stay queued until the consumer finds it can hand nothing over.
  for (const Case& c : {Case{true, {2, 3, 1}}, Case{false, {1, 2, 3}}}) {
    SCOPED_TRACE(c.cancel_futures);
    testing::internal::CaptureStderr();
    Journal journal;
    FirstHandOverHold hold;
    Pool pool({.max_workers = 1,
               .max_queue_size = 3,
               .drop_callback = journal.drop_callback(),
               .before_hand_over = hold.seam()});
    journal.submit(pool, 1);
    ASSERT_TRUE(hold.taken.wait_for(30s));
    journal.submit(pool, 2);
    journal.submit(pool, 3);
    pool.shutdown(/*wait=*/false, c.cancel_futures);
    hold.go.set();
    // (No assertion may return while stderr is captured.)
    if (eventually([&] { return journal.dropped_ids().size() == 3; }, 10s)) {
      pool.wait_until_idle();
    }
    EXPECT_EQ(journal.dropped_ids(), c.dropped);
    EXPECT_THAT(journal.ran_ids(), IsEmpty());
    pool.shutdown();  // joins the consumer, which ended normally
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("cannot schedule"), std::string::npos) << err;
  }
}

// The inner pool may also refuse an entry of a pool nobody shut down: the
// process is exiting. Nothing can be handed over any more, so the pool shuts
// itself down: the entry and those still queued are dropped, later
// submissions are refused, and the pool is idle.
TEST(ThreadPoolExecutorLimitedDequeTest, AnInnerPoolThatRefusesWorkShutsThePoolDown) {
  testing::internal::CaptureStderr();
  Journal journal;
  FirstHandOverHold hold;
  hold.then = [] { set_process_exiting(true); };  // the inner pool refuses from now on
  Pool pool({.max_workers = 1,
             .max_queue_size = 3,
             .drop_callback = journal.drop_callback(),
             .before_hand_over = hold.seam()});
  journal.submit(pool, 1);
  const bool was_taken = hold.taken.wait_for(30s);
  journal.submit(pool, 2);
  journal.submit(pool, 3);
  hold.go.set();
  const bool all_dropped = eventually([&] { return journal.dropped_ids().size() == 3; }, 10s);
  set_process_exiting(false);
  if (all_dropped) pool.wait_until_idle();
  const std::string refused = error_text([&] { journal.submit(pool, 4); });
  pool.shutdown();
  // The consumer's end is reported as the error it is.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(was_taken);
  EXPECT_EQ(journal.dropped_ids(), (std::vector<int>{1, 2, 3}));
  EXPECT_THAT(journal.ran_ids(), IsEmpty());
  EXPECT_TRUE(pool.is_shutdown());
  EXPECT_EQ(refused, "Cannot submit new work after shutdown");
  EXPECT_NE(err.find("cannot schedule new futures after"), std::string::npos) << err;
}

// The same gap when the owner destroys a pool it never shut down: the owner's
// callbacks may be gone, so the entry is discarded like the queued ones,
// without a callback and without an error on stderr.
TEST(ThreadPoolExecutorLimitedDequeTest, DestroyingAPoolDiscardsTheEntryOnItsWayQuietly) {
  testing::internal::CaptureStderr();
  Journal journal;
  Event taken, go;
  std::string consumer_name;
  auto pool = std::make_unique<Pool>(Pool::Options{
      .max_workers = 1,
      .max_queue_size = 2,
      .drop_callback = journal.drop_callback(),
      .before_hand_over =
          [&] {
            consumer_name = current_thread_name();
            taken.set();
            go.wait();
          }});
  auto witness = std::make_shared<int>(0);
  const std::weak_ptr<int> entry_alive = witness;
  pool->submit_call([&journal, w = std::move(witness)](int id) { journal.ran(id); }, 1);
  EXPECT_TRUE(taken.wait_for(30s));
  journal.submit(*pool, 2);
  pool.reset();
  go.set();
  EXPECT_TRUE(eventually([&] { return !thread_name_alive(consumer_name); }));
  EXPECT_TRUE(entry_alive.expired());
  EXPECT_THAT(journal.ran_ids(), IsEmpty());
  EXPECT_THAT(journal.dropped_ids(), IsEmpty());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
}

// After a shutdown without waiting the consumer and the worker end on their
// own; try_join() joins them only once they have: it never waits for the
// worker still inside its entry (an upload that does not return), so its
// caller is never held up.
TEST(ThreadPoolExecutorLimitedDequeTest, TryJoinNeverWaitsForARunningEntry) {
  Journal journal;
  Pool pool({.max_workers = 1, .max_queue_size = 2});
  journal.submit_gated(pool, 1);
  ASSERT_TRUE(eventually([&] { return journal.ran_ids().size() == 1; }));
  pool.shutdown(/*wait=*/false);
  std::atomic<bool> returned{false};
  bool joined = true;
  std::thread caller([&] {
    joined = pool.try_join();
    returned = true;
  });
  EXPECT_TRUE(eventually([&] { return returned.load(); }, 20s));
  journal.release();
  caller.join();
  EXPECT_FALSE(joined);
  EXPECT_TRUE(eventually([&] { return pool.try_join(); }));
  EXPECT_TRUE(pool.try_join());  // nothing left to join
}

// Submitters, a behaviour switcher and a concurrent cancelling shutdown, with
// and without waiting: every entry is run exactly once, dropped exactly once,
// or refused at submit. The shutdown races with entries on their way to a
// worker, so it runs in many short rounds.
TEST(ThreadPoolExecutorLimitedDequeTest, StressEveryEntryRunsOrIsDroppedExactlyOnce) {
  constexpr int kRounds = 60;
  constexpr int kSubmitters = 4;
  constexpr int kPerSubmitter = 150;
  constexpr int kTotal = kSubmitters * kPerSubmitter;
  int runs = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::atomic<int>> ran(kTotal), dropped(kTotal), refused(kTotal);
    std::atomic<int> submitted{0};
    auto drop = [&](const Pool::Fn&, const Pool::Args& args, const Pool::Kwargs&) {
      ++dropped[std::any_cast<int>(args.at(0))];
    };
    Pool pool({.max_workers = 3,
               .max_queue_size = 4,
               .block_callback = [](const Pool::Fn&, const Pool::Args&, const Pool::Kwargs&) {},
               .drop_callback = drop,
               .condition_wait_timeout = 1ms});

    std::vector<std::thread> threads;
    for (int t = 0; t < kSubmitters; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerSubmitter; ++i) {
          const int id = t * kPerSubmitter + i;
          try {
            pool.submit_call([&ran](int n) { ++ran[n]; }, id);
          } catch (const RuntimeError&) {
            ++refused[id];
          }
          ++submitted;
        }
      });
    }
    std::atomic<bool> switching{true};
    std::thread switcher([&, round] {
      std::mt19937 rng(round);
      while (switching) {
        pool.set_queue_full_behavior(rng() % 2 ? QueueFullBehavior::DROP
                                               : QueueFullBehavior::BLOCK);
        std::this_thread::yield();
      }
    });
    ASSERT_TRUE(eventually([&] { return submitted >= kTotal / 2; }));
    // Without waiting, the shutdown can catch an entry on its way to a
    // worker; it is then dropped by the consumer, before the pool is idle.
    const bool wait = round % 2 == 0;
    pool.shutdown(wait, /*cancel_futures=*/true);
    for (auto& t : threads) t.join();
    switching = false;
    switcher.join();
    pool.wait_until_idle();

    for (int id = 0; id < kTotal; ++id) {
      ASSERT_EQ(ran[id] + dropped[id] + refused[id], 1) << "round " << round << " entry " << id;
      runs += ran[id];
    }
  }
  EXPECT_GT(runs, 0);
}

}  // namespace
}  // namespace quelvora_protocol::utils
