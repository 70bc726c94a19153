// Item cancellation: recording, the duplicate window, the abort work (task
// part and callback), the abort pool's lifecycle and the per-thread item id.
#include "quelvora_protocol/cancellation.h"

#include <gtest/gtest.h>

#include "testing/test_support.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quelvora/utils/logging.h"
#include "quelvora_protocol/auto_annotation_task.h"
#include "quelvora_protocol/base_runner.h"
#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/event.h"
#include "quelvora_protocol/utils/thread_pool_executor.h"
#include "quelvora_protocol/utils/threads.h"
#include "testing/test_runner.h"

namespace quelvora_protocol {
namespace {

using namespace std::chrono_literals;
using quelvora::testing::runner_options;
using quelvora::testing::TestRunner;
namespace logging = quelvora::utils::logging;

// Generous: only reached when something is broken.
constexpr auto kLong = 30s;

using quelvora::testing::eventually;

// Ids unique across the whole test binary: the recently-aborted ids are
// process-wide and never cleared.
std::atomic<int> g_id_counter{0};
// Each call bumps the shared counter, so ids never repeat within the binary. For example, the
// fifth call overall, fresh_id("dup"), gives "dup-5", which cannot fall inside an earlier test's
// duplicate window.
std::string fresh_id(const std::string& stem) { return stem + "-" + std::to_string(++g_id_counter); }
// A task id: never contains '-'.
std::string fresh_task_id(const std::string& stem) { return stem + std::to_string(++g_id_counter); }

// Records every call of the abort callback. Shared with the callback, which
// may run after a test ended.
struct Calls {
  // Guards the three vectors, and is the lock cv waits on. The callback appends to all three under
  // it, so index i of each describes the same call.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ids;
  std::vector<std::string> thread_names;
  std::vector<std::optional<std::string>> item_ids_seen;
  // Runs inside the callback, before it records the call (may block or
  // throw). Fixed at registration.
  std::function<void(const std::string&)> inside;

  // Counts under mu how many calls so far were for `id`; it does not wait for calls still queued
  // on the abort pool.
  int count(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    return static_cast<int>(std::count(ids.begin(), ids.end(), id));
  }
  // Waits up to kLong until `id` has been recorded at least `n` times; returns false on timeout,
  // which the tests treat as failure.
  bool wait_count(const std::string& id, int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kLong, [&] { return std::count(ids.begin(), ids.end(), id) >= n; });
  }
  // Counts calls for any id. Only cancellations triggered after this recorder was registered reach
  // it, so the total covers just the ids of the calling test.
  bool wait_total(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kLong, [&] { return ids.size() >= n; });
  }
};

// The callback holds its own shared_ptr to Calls, so abort work still queued when a test ends
// records into live storage. `inside` runs before the record is made: if it throws, the call is
// never recorded, and if it blocks, it holds one abort-pool worker.
std::shared_ptr<Calls> register_recorder(std::function<void(const std::string&)> inside = {}) {
  auto calls = std::make_shared<Calls>();
  calls->inside = std::move(inside);
  register_item_abort_callback([calls](const std::string& id) {
    if (calls->inside) calls->inside(id);
    std::lock_guard<std::mutex> lock(calls->mu);
    calls->ids.push_back(id);
    // The thread name and the item id seen let tests check that callbacks run on "abort-" threads,
    // where no item id is set.
    calls->thread_names.push_back(utils::current_thread_name());
    calls->item_ids_seen.push_back(get_item_id());
    calls->cv.notify_all();
  });
  return calls;
}

// A task whose stop is recorded; stop(false) must not wait, so it only
// records.
class FakeTask : public RunnerTask {
 public:
  // on_stop runs after the stop is recorded and `stopped` is set. A throwing on_stop therefore
  // still leaves a record, and the throw reaches the abort work's task part.
  explicit FakeTask(std::string item_id, std::function<void()> on_stop = {})
      : item_id_(std::move(item_id)), on_stop_(std::move(on_stop)) {}
  const std::string& item_id() const override { return item_id_; }
  // Never done, so the task always counts as running when a cancellation looks it up.
  bool is_done() const override { return false; }
  // Records only the wait flag; the second flag is ignored.
  void stop(bool wait, bool) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stops_.push_back(wait);
    }
    stopped.set();
    if (on_stop_) on_stop_();
  }
  // Returns an empty output; no test here starts a task.
  api::RunnerItemOutput start() override { return {}; }
  void refresh(const std::string&, const api::AutoAnnotationRequest&) override {}

  // Returns a copy taken under mu_, so the caller can read it while an abort-pool thread may still
  // be calling stop().
  std::vector<bool> stops() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stops_;
  }
  utils::Event stopped;

 private:
  std::string item_id_;
  std::function<void()> on_stop_;
  mutable std::mutex mu_;
  std::vector<bool> stops_;
};

class CancellationTest : public ::testing::Test {
 protected:
  // Restores the default callback, so later cancellations no longer reach this test's recorder;
  // work already handed over keeps its own callback.
  void TearDown() override { register_item_abort_callback(&_default_abort_callback); }

  // Takes auto_annotation_tasks_lock, as runner code does, so the abort work's task part finds the
  // task in the map.
  void add_task(const std::string& task_id, std::shared_ptr<RunnerTask> task) {
    std::lock_guard<std::mutex> lock(runner.auto_annotation_tasks_lock);
    runner.auto_annotation_tasks.set(task_id, std::move(task));
  }
  bool has_task(const std::string& task_id) {
    std::lock_guard<std::mutex> lock(runner.auto_annotation_tasks_lock);
    return runner.auto_annotation_tasks.contains(task_id);
  }

  // Captures log records so tests can count messages by text and level and read their tracebacks.
  logging::CaptureSink log;
  // Never connects: these tests open no call.
  TestRunner runner{runner_options("127.0.0.1:1")};
};

// The task id is the text after "task-" up to the next '-'. For example, "task-abc-x-y" gives
// "abc", and "task-abc-7" gives "abc" as well.
TEST(ExtractTaskIdTest, Table) {
  for (const char* id : {"task-abc", "task-abc-7", "task-abc-x-y"}) {
    EXPECT_EQ(extract_task_id_from_runner_item_id(id), "abc") << id;
  }
  // Both ids leave an empty task id after the prefix, which raises the "missing task ID" error
  // rather than the prefix error.
  for (const std::string id : {"task-", "task--abc"}) {
    try {
      extract_task_id_from_runner_item_id(id);
      ADD_FAILURE() << "no error for " << id;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Invalid format for auto annotation task item id '" + id + "'; missing task ID.");
    }
  }
  // The prefix check is case-sensitive, and an empty id fails it too.
  for (const char* id : {"Task-abc", "abc", ""}) {
    try {
      extract_task_id_from_runner_item_id(id);
      ADD_FAILURE() << "no error for " << id;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "item_id for auto annotation task must start with 'task-'.");
    }
  }
}

// Recording and the "Abort item id" line happen before _trigger_abort returns, so both are checked
// at once. The default callback's line is written later on the pool, hence eventually().
TEST_F(CancellationTest, RecordsLogsAndRunsDefaultCallback) {
  const std::string id = fresh_id("item");
  _trigger_abort(runner, id);
  EXPECT_TRUE(_is_recently_aborted(id));
  EXPECT_EQ(log.count("Abort item id '" + id + "'", logging::Level::info), 1);
  EXPECT_TRUE(eventually([&] {
    return log.contains("Item " + id +
                            " was cancelled, but abort callback not implemented for this model",
                        logging::Level::info);
  }));
}

TEST_F(CancellationTest, EmptyOrAbsentIdIsIgnored) {
  auto calls = register_recorder();
  // Sizes are compared before and after, which shows that neither ignored id was recorded.
  const auto sizes = testing_hooks::recently_aborted_sizes();
  _trigger_abort(runner, std::nullopt);
  _trigger_abort(runner, std::string());
  EXPECT_EQ(testing_hooks::recently_aborted_sizes(), sizes);
  EXPECT_FALSE(log.contains("Abort item id"));
}

TEST_F(CancellationTest, DuplicateIsSkippedWithDebugLine) {
  // The skip line is logged at debug level, so it is captured only with the level lowered.
  logging::ScopedLevel debug(logging::Level::debug);
  auto calls = register_recorder();
  const std::string id = fresh_id("dup");
  _trigger_abort(runner, id);
  // Waits until the first cancellation's callback has run before sending the duplicate.
  ASSERT_TRUE(calls->wait_count(id, 1));
  _trigger_abort(runner, id);

  EXPECT_EQ(log.count("Skipping duplicate abort for item_id " + id, logging::Level::debug), 1);
  EXPECT_EQ(log.count("Abort item id '" + id + "'"), 1);
  // A later cancellation overtakes nothing: the duplicate handed in no work.
  const std::string later = fresh_id("later");
  _trigger_abort(runner, later);
  ASSERT_TRUE(calls->wait_count(later, 1));
  // Checked only after a later id has reached the callback, which gives the pool a chance to run
  // any work the duplicate might have handed in.
  EXPECT_EQ(calls->count(id), 1);
}

// The window may already hold ids from earlier tests, but adding 1000 new ones fills it with
// exactly these.
TEST_F(CancellationTest, KeepsTheLastThousandIds) {
  auto calls = register_recorder();
  const std::string oldest = fresh_id("oldest");
  _trigger_abort(runner, oldest);
  // Runs 999 times, so `oldest` plus 999 fillers make exactly 1000 ids, and `oldest` is still the
  // earliest of them.
  for (std::size_t i = 1; i < RECENTLY_ABORTED_CAPACITY; ++i) _trigger_abort(runner, fresh_id("fill"));
  EXPECT_TRUE(_is_recently_aborted(oldest));
  EXPECT_EQ(testing_hooks::recently_aborted_sizes(),
            std::make_pair(RECENTLY_ABORTED_CAPACITY, RECENTLY_ABORTED_CAPACITY));

  // The 1001st evicts the oldest from the queue and the set together.
  const std::string newest = fresh_id("newest");
  _trigger_abort(runner, newest);
  EXPECT_FALSE(_is_recently_aborted(oldest));
  EXPECT_TRUE(_is_recently_aborted(newest));
  EXPECT_EQ(testing_hooks::recently_aborted_sizes(),
            std::make_pair(RECENTLY_ABORTED_CAPACITY, RECENTLY_ABORTED_CAPACITY));

  // Evicted, it is accepted again and reaches the callback again.
  _trigger_abort(runner, oldest);
  EXPECT_TRUE(_is_recently_aborted(oldest));
  // Two callbacks for `oldest`: one from its first trigger and one after it was evicted and
  // accepted again.
  EXPECT_TRUE(calls->wait_count(oldest, 2));
  EXPECT_EQ(log.count("Abort item id '" + oldest + "'"), 2);
}

// The task id contains no '-', so "task-<id>-7" extracts back to task_id, and the task's own item
// id equals the cancelled one.
TEST_F(CancellationTest, MatchingTaskIsRemovedAndStoppedWithoutWaitThenCallbackRuns) {
  const std::string task_id = fresh_task_id("t");
  const std::string item_id = "task-" + task_id + "-7";
  std::atomic<bool> callback_before_stop{false};
  auto task = std::make_shared<FakeTask>(item_id);
  auto calls = register_recorder(
      [&](const std::string&) { callback_before_stop = !task->stopped.is_set(); });
  add_task(task_id, task);

  _trigger_abort(runner, item_id);
  ASSERT_TRUE(calls->wait_count(item_id, 1));
  // A single stop with wait=false: the abort work does not wait for the task to end.
  EXPECT_EQ(task->stops(), std::vector<bool>{false});
  EXPECT_FALSE(callback_before_stop);
  EXPECT_FALSE(has_task(task_id));
  EXPECT_EQ(log.count("Stopping auto-annotation task '" + task_id + "'", logging::Level::info), 1);
}

// Same task id but a different item suffix: the task stays in the map unstopped, a warning is
// logged, and the callback still runs.
TEST_F(CancellationTest, MismatchedTaskStaysAndCallbackStillRuns) {
  auto calls = register_recorder();
  const std::string task_id = fresh_task_id("m");
  const std::string running_item = "task-" + task_id + "-1";
  const std::string cancelled_item = "task-" + task_id + "-2";
  auto task = std::make_shared<FakeTask>(running_item);
  add_task(task_id, task);

  _trigger_abort(runner, cancelled_item);
  ASSERT_TRUE(calls->wait_count(cancelled_item, 1));
  EXPECT_TRUE(task->stops().empty());
  EXPECT_TRUE(has_task(task_id));
  EXPECT_EQ(log.count("Ignoring request to stop auto-annotation task with ID '" + task_id +
                          "' because cancellation item_id " + cancelled_item +
                          " does not match current task item_id " + running_item + ".",
                      logging::Level::warning),
            1);
  EXPECT_FALSE(log.contains("Stopping auto-annotation task"));
}

TEST_F(CancellationTest, TaskPartFailuresAreLoggedAndCallbackStillRuns) {
  auto calls = register_recorder();
  // An unknown task logs nothing about tasks; a malformed id and a failing
  // stop log the warning with the error's traceback.
  const std::string unknown = "task-" + fresh_task_id("u");
  const std::string failing_task = fresh_task_id("f");
  const std::string failing = "task-" + failing_task;
  add_task(failing_task, std::make_shared<FakeTask>(failing, [] { throw RuntimeError("stop broke"); }));
  // "task--x<n>" extracts an empty task id, so the task part raises a ValueError.
  const std::string malformed = "task--" + fresh_task_id("x");  // empty task id

  // All three are triggered before any wait, so their abort works may run at the same time on the
  // pool.
  for (const std::string& id : {unknown, failing, malformed}) _trigger_abort(runner, id);
  for (const std::string& id : {unknown, failing, malformed}) ASSERT_TRUE(calls->wait_count(id, 1)) << id;

  EXPECT_FALSE(log.contains("Stopping auto-annotation task raised exception for item_id " + unknown));
  // Returns the first warning record whose message matches exactly, or nullopt.
  auto warning_for = [&](const std::string& id) -> std::optional<logging::Record> {
    for (const auto& r : log.records()) {
      if (r.level == logging::Level::warning &&
          r.message == "Stopping auto-annotation task raised exception for item_id " + id) {
        return r;
      }
    }
    return std::nullopt;
  };
  auto w_failing = warning_for(failing);
  ASSERT_TRUE(w_failing);
  EXPECT_NE(w_failing->traceback.find("RuntimeError: stop broke"), std::string::npos);
  auto w_malformed = warning_for(malformed);
  ASSERT_TRUE(w_malformed);
  EXPECT_NE(w_malformed->traceback.find("ValueError: Invalid format for auto annotation task item "
                                        "id '" + malformed + "'; missing task ID."),
            std::string::npos);
}

// An empty callback drops a plain id completely, leaving no record and no log line. A "task-" id
// is still recorded, and its task is stopped.
TEST_F(CancellationTest, EmptyCallbackIgnoresPlainIdsButStillStopsTasks) {
  register_item_abort_callback(AbortCallback{});
  const std::string plain = fresh_id("plain");
  _trigger_abort(runner, plain);
  EXPECT_FALSE(_is_recently_aborted(plain));
  EXPECT_FALSE(log.contains(plain));

  const std::string task_id = fresh_task_id("e");
  const std::string item_id = "task-" + task_id;
  auto task = std::make_shared<FakeTask>(item_id);
  add_task(task_id, task);
  _trigger_abort(runner, item_id);
  EXPECT_TRUE(_is_recently_aborted(item_id));
  ASSERT_TRUE(task->stopped.wait_for(kLong));
  // Waited for with eventually() rather than asserted right after the stop, so the check does not
  // depend on the order of the task's removal and its stop.
  EXPECT_TRUE(eventually([&] { return !has_task(task_id); }));
  EXPECT_FALSE(log.contains("callback"));
}

// The inside function throws for "boom" ids, so none of them is recorded. The "fine" id reaching
// the callback afterwards shows the workers survived the throws.
TEST_F(CancellationTest, RaisingCallbackIsLoggedAndThePoolKeepsWorking) {
  auto calls = register_recorder([](const std::string& id) {
    if (id.starts_with("boom")) throw RuntimeError("callback failed for " + id);
  });
  // More failures than workers: every worker has seen one.
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(fresh_id("boom"));
  for (const auto& id : ids) _trigger_abort(runner, id);
  const std::string fine = fresh_id("fine");
  _trigger_abort(runner, fine);
  ASSERT_TRUE(calls->wait_count(fine, 1));
  EXPECT_TRUE(eventually([&] {
    return log.count("Abort callback raised exception for item_id boom", logging::Level::warning) ==
           6;
  }));
  for (const auto& r : log.records()) {
    if (r.message == "Abort callback raised exception for item_id " + ids[0]) {
      EXPECT_NE(r.traceback.find("RuntimeError: callback failed for " + ids[0]), std::string::npos);
    }
  }
}

// The item id is per-thread: a fresh std::thread sees none, and so does an abort-pool thread. The
// test thread keeps its id throughout and clears it at the end, so it cannot leak into later tests
// on this thread.
TEST_F(CancellationTest, ItemIdIsPerThreadAndAbortThreadsAreNamedAbort) {
  _set_item_id("work-item");
  EXPECT_EQ(get_item_id(), "work-item");
  std::optional<std::string> other_thread = "unset";
  std::thread([&] { other_thread = get_item_id(); }).join();
  EXPECT_EQ(other_thread, std::nullopt);

  utils::Event entered, gate;
  // The callback signals `entered` and then blocks on `gate`, so its "abort-" thread is still
  // alive while the thread names are listed.
  auto calls = register_recorder([&](const std::string&) {
    entered.set();
    gate.wait();
  });
  const std::string id = fresh_id("named");
  _trigger_abort(runner, id);
  ASSERT_TRUE(entered.wait_for(kLong));
  const auto names = utils::live_thread_names();
  EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                          [](const std::string& n) { return n.starts_with("abort-"); }));
  gate.set();
  ASSERT_TRUE(calls->wait_count(id, 1));
  {
    std::lock_guard<std::mutex> lock(calls->mu);
    EXPECT_TRUE(calls->thread_names.back().starts_with("abort-")) << calls->thread_names.back();
    EXPECT_EQ(calls->item_ids_seen.back(), std::nullopt);
  }
  EXPECT_EQ(get_item_id(), "work-item");
  _set_item_id(std::nullopt);
  EXPECT_EQ(get_item_id(), std::nullopt);
}

TEST_F(CancellationTest, ShutdownKeepsQueuedWorkAndTheNextCancellationMakesANewPool) {
  auto gate = std::make_shared<utils::Event>();
  // Every callback blocks on the gate, so the first four occupy every worker and the last two stay
  // queued.
  auto calls = register_recorder([gate](const std::string&) { gate->wait(); });
  // Four running and two queued on the current pool.
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(fresh_id("queued"));
  for (const auto& id : ids) _trigger_abort(runner, id);
  // Taken after the triggers, so this is the pool that holds the six blocked works.
  auto old_pool = _get_abort_executor();

  shutdown_abort_executor();  // returns although every worker is blocked
  shutdown_abort_executor();  // a second call does nothing
  EXPECT_TRUE(old_pool->is_shutdown());

  const std::string after = fresh_id("after");
  _trigger_abort(runner, after);
  // The trigger after the shutdown created a new pool, distinct from the shut-down one that still
  // holds the six works.
  EXPECT_NE(_get_abort_executor(), old_pool);
  gate->set();
  // Seven in all: six from the shut-down pool, released by the gate, plus one from the new pool.
  EXPECT_TRUE(calls->wait_total(7));
  for (const auto& id : ids) EXPECT_EQ(calls->count(id), 1) << id;
  EXPECT_EQ(calls->count(after), 1);
}

// A shutdown racing with cancellations never loses one: every recorded id
// reaches the callback.
TEST_F(CancellationTest, ShutdownConcurrentWithTriggersLosesNoCancellation) {
  auto calls = register_recorder();
  // Each id is triggered exactly once while another thread shuts the pool down in a tight loop.
  constexpr int kTriggers = 400;
  std::atomic<bool> done{false};
  std::thread shutter([&] {
    while (!done) shutdown_abort_executor();
  });
  std::vector<std::string> ids;
  for (int i = 0; i < kTriggers; ++i) ids.push_back(fresh_id("race"));
  std::atomic<int> errors{0};
  std::vector<std::thread> triggers;
  for (int t = 0; t < 4; ++t) {
    triggers.emplace_back([&, t] {
      // Thread t takes ids t, t+4, t+8 and so on; for example, t=1 handles 1, 5, …, 397. That
      // gives 100 ids per thread and covers all 400 once.
      for (int i = t; i < kTriggers; i += 4) {
        try {
          _trigger_abort(runner, ids[i]);
        } catch (const std::exception&) {
          ++errors;  // a submission refused by a pool shut down under it
        }
      }
    });
  }
  for (auto& t : triggers) t.join();
  done = true;
  shutter.join();
  // A refused hand-over would count as an error; none may occur, and every id must reach the
  // callback exactly once.
  ASSERT_EQ(errors, 0);
  ASSERT_TRUE(calls->wait_total(kTriggers));
  for (const auto& id : ids) EXPECT_EQ(calls->count(id), 1) << id;
}

// Abort work that runs after its runner was destroyed skips the task part and
// still calls the callback; it never touches the dead runner.
TEST(CancellationLifetimeTest, WorkOutlivingItsRunnerOnlyCallsTheCallback) {
  auto gate = std::make_shared<utils::Event>();
  auto calls = register_recorder([gate](const std::string& id) {
    if (id.starts_with("hold")) gate->wait();
  });
  std::vector<std::string> holds;
  std::string item_id;
  {
    // Built inside the block so it is destroyed while its task cancellation is still queued behind
    // the four held works.
    TestRunner runner(runner_options("127.0.0.1:1"));
    // Occupy every worker so the task cancellation stays queued.
    for (int i = 0; i < 4; ++i) {
      holds.push_back(fresh_id("hold"));
      _trigger_abort(runner, holds.back());
    }
    const std::string task_id = fresh_task_id("g");
    item_id = "task-" + task_id;
    {
      std::lock_guard<std::mutex> lock(runner.auto_annotation_tasks_lock);
      runner.auto_annotation_tasks.set(task_id, std::make_shared<FakeTask>(item_id));
    }
    // Queued as the fifth abort work, since all four workers are blocked on the gate.
    _trigger_abort(runner, item_id);
  }
  // Opened only after the runner is gone, so the queued work runs against a released handle.
  gate->set();
  EXPECT_TRUE(calls->wait_count(item_id, 1));
  // Five calls: the four held ids and the task id, whose callback still runs without its runner.
  EXPECT_TRUE(calls->wait_total(5));
  // Restored by hand because this test has no fixture TearDown.
  register_item_abort_callback(&_default_abort_callback);
}

}  // namespace
}  // namespace quelvora_protocol
