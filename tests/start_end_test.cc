// qp-test-labels: grpc
// A program may destroy its runner, the model first, as soon as start() has
// returned or raised. These tests do just that, at once, on the thread that
// ran start(), and check that nothing of the runner runs or begins once
// start() has ended: a pooled work loop still in its model call, an abort
// callback still running, a cancellation the platform announces afterwards.
// Under AddressSanitizer such a late run is also reported as a use after
// free.
//
// The second table has the model stop the runner itself while something
// waits for the very model call that stops it: another loop waiting for the
// input permits the call holds, a loop's model call waiting for the abort
// callback that stops, another stop joining the task whose frame stops. The
// model's stop must return at once, and everything must still be answered
// and end.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "quelvora_protocol/cancellation.h"
#include "quelvora_protocol/utils/event.h"
#include "tests/work_loop_fixture.h"

namespace quelvora::testing {
namespace {

namespace qp = quelvora_protocol;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// What the test sees of the model's calls and of the abort callbacks. Shared
// with them, so it outlives the runner.
struct Probe {
  qp::utils::Event start_ended;
  qp::utils::Event held;       // a model call or an abort callback has begun
  qp::utils::Event triggered;  // the test has done what ends the runner
  std::atomic<int> running{0};

  void enter(const std::string& what) {
    ++running;
    if (start_ended.is_set()) note(what + " began after start() ended");
    held.set();
  }
  void leave(const std::string& what) {
    if (start_ended.is_set()) note(what + " returned after start() ended");
    --running;
  }
  // Stays in the call once the test has ended the runner for as long as the
  // runner lets it: a start() that ends meanwhile has not waited for it.
  void hold() {
    triggered.wait_for(std::chrono::seconds(10));
    start_ended.wait_for(std::chrono::milliseconds(500));
  }
  std::vector<std::string> late() {
    std::lock_guard<std::mutex> lock(mu);
    return late_;
  }

 private:
  void note(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    late_.push_back(text);
  }
  std::mutex mu;
  std::vector<std::string> late_;  // guarded by mu
};

// A model whose destruction can be watched: `on_destroy` runs first thing.
class ProbeRunner : public TestRunner {
 public:
  using TestRunner::TestRunner;
  ~ProbeRunner() override {
    if (on_destroy) on_destroy();
  }
  std::function<void()> on_destroy;
};

// Runs start() on a thread of its own and destroys the runner there as soon
// as start() has ended, as a program's main() does. A case that fails part
// way leaves through the destructor, which ends the model's holds, stops the
// runner if it is still there and joins the thread: the failure is reported
// and the next case runs.
class RunnerThread {
 public:
  RunnerThread(std::unique_ptr<ProbeRunner> runner, std::shared_ptr<Probe> probe)
      : runner_(std::move(runner)), probe_(std::move(probe)) {
    thread_ = std::thread([this] {
      try {
        runner_->start();
      } catch (const std::exception& e) {
        raised_ = e.what();
      }
      probe_->start_ended.set();
      std::lock_guard<std::mutex> lock(mu_);
      runner_.reset();
    });
  }
  ~RunnerThread() {
    if (!thread_.joinable()) return;
    probe_->triggered.set();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (runner_) runner_->stop();
    }
    thread_.join();
  }
  RunnerThread(const RunnerThread&) = delete;
  RunnerThread& operator=(const RunnerThread&) = delete;

  // Waits for start() to end and the runner to be destroyed; returns what
  // start() raised.
  std::optional<std::string> join() {
    thread_.join();
    return raised_;
  }

 private:
  std::mutex mu_;
  std::unique_ptr<ProbeRunner> runner_;  // reset under mu_, on the thread
  std::shared_ptr<Probe> probe_;
  std::optional<std::string> raised_;
  std::thread thread_;
};

// A suffix that makes the ids of a case unique in the process: the
// recently-aborted ids are process-wide, and a table may run more than once
// (--gtest_repeat).
std::string unique_suffix() {
  static std::atomic<int> n{0};
  return "-" + std::to_string(++n);
}

// Whether each of `polls` work loops has opened a work call.
bool loops_polling(const FakePlatform& fake, int polls) {
  bool primary = false;
  bool other = false;
  for (const auto& call : fake.calls(CallKind::work)) {
    const auto id = call.metadata_value("x-request-id");
    if (!id) continue;
    (id->ends_with("-p") ? primary : other) = true;
  }
  return primary && (other || polls == 1);
}

enum class Held {
  model_call,
  model_call_that_stops,  // calls the runner's stop()
  abort_callback,
  abort_callback_that_stops,
  nothing,
};
enum class Stop { none, other_thread, sigterm };

struct EndCase {
  const char* name;
  int polls;
  Held held;
  Stop stop;
  bool failing_task;       // a kept task whose waiting stop raises
  bool loop_error;         // the platform fails the primary loop's long poll (INTERNAL)
  bool late_cancellation;  // announced once start() has ended, as the model is destroyed
  bool call_lost;          // the platform goes away while the model holds the item
  const char* raised;      // what start() raises, if anything
};

void run_end_case(const EndCase& c, logging::CaptureSink& logs) {
  const std::string suffix = unique_suffix();
  logs.clear();
  auto probe = std::make_shared<Probe>();
  FakePlatform::Options fake_options;
  // A loop that must meet the platform's error waits for it in its long
  // poll; a runner that SIGTERM stops hears "no work" soon.
  fake_options.idle_poll_timeout = c.loop_error ? 0ms : 100ms;
  FakePlatform fake(fake_options);
  fake.start();

  // Built on the test's (main) thread: the runner is SIGTERM's target.
  auto runner = std::make_unique<ProbeRunner>(runner_options(fake.address(), c.polls));
  ProbeRunner* model = runner.get();  // only while start() runs
  runner->timing = fast_timing();
  runner->predict_fn = [probe, model, stops = c.held == Held::model_call_that_stops](
                           const api::RunnerItem& request) {
    probe->enter("a model call");
    if (stops) model->stop();
    probe->hold();
    probe->leave("a model call");
    return TestRunner::echo(request, "");
  };
  // A model that aborts its own requests: the callback uses the model.
  qp::register_item_abort_callback([probe, model, stops = c.held == Held::abort_callback_that_stops](
                                       const std::string&) {
    probe->enter("an abort callback");
    if (stops) model->stop();
    probe->hold();
    model->predict_calls.load();
    probe->leave("an abort callback");
  });
  const auto task = std::make_shared<FailingStopTask>();
  if (c.failing_task) {
    std::lock_guard<std::mutex> lock(runner->auto_annotation_tasks_lock);
    runner->auto_annotation_tasks.set("kept", task);
  }
  if (c.late_cancellation) {
    runner->on_destroy = [&fake, probe, id = "late" + suffix] {
      fake.send_cancellation(id);
      probe->held.wait_for(500ms);
    };
  }
  RunnerThread runner_thread(std::move(runner), probe);

  ASSERT_TRUE(fake.wait_until([&] { return loops_polling(fake, c.polls); }, 10s));
  ASSERT_TRUE(fake.wait_control_calls(1, 10s));
  if (c.held == Held::model_call || c.held == Held::model_call_that_stops) {
    WorkUnit held;
    held.item = text_item("held" + suffix, api::UNARY_UNARY, {"x"});
    held.other_loops_only = c.polls > 1;
    fake.enqueue(held);
  } else if (c.held == Held::abort_callback || c.held == Held::abort_callback_that_stops) {
    fake.send_cancellation("cancelled" + suffix);
  }
  if (c.held != Held::nothing) {
    ASSERT_TRUE(probe->held.wait_for(10s));
  }

  if (c.call_lost) fake.stop();
  if (c.stop == Stop::other_thread) {
    std::optional<std::string> stop_error;
    std::thread([&] {
      try {
        model->stop();
      } catch (const std::exception& e) {
        stop_error = e.what();
      }
    }).join();
    EXPECT_EQ(stop_error.value_or(""), "the task could not be stopped");
  } else if (c.stop == Stop::sigterm) {
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    if (c.failing_task) {
      ASSERT_TRUE(eventually([&] {
        return logs.contains("Error while stopping the runner on SIGTERM", logging::Level::error);
      }));
    }
  } else if (c.held == Held::model_call_that_stops) {
    ASSERT_TRUE(eventually([&] { return logs.contains("Stopping runner..."); }));
  }
  if (c.loop_error) {
    WorkUnit failing;
    failing.item.set_id("failing" + suffix);
    failing.primary_loop_only = true;
    failing.fail_call_with = RpcStatus{grpc::StatusCode::INTERNAL, "the platform failed"};
    fake.enqueue(failing);
  }
  probe->triggered.set();

  const std::optional<std::string> raised = runner_thread.join();
  if (c.raised) {
    EXPECT_THAT(raised.value_or(""), HasSubstr(c.raised));
  } else {
    EXPECT_EQ(raised, std::nullopt);
  }
  // With the fault, what start() left running returns a little later.
  EXPECT_TRUE(eventually([&] { return probe->running.load() == 0; }, 10s));
  EXPECT_THAT(probe->late(), IsEmpty());
  if (c.failing_task) {
    EXPECT_THAT(task->waits, Contains(true));  // its failing stop ran
  }
}

TEST(StartEndTest, NothingOfTheRunnerRunsOnceStartHasEnded) {
  const EndCase cases[] = {
      {"another thread's failing stop", 2, Held::model_call, Stop::other_thread, true, true, false,
       false, "the platform failed"},
      {"SIGTERM's failing stop", 2, Held::model_call, Stop::sigterm, true, true, false, false,
       "the platform failed"},
      {"the model's own stop on the second loop", 2, Held::model_call_that_stops, Stop::none, false,
       true, false, false, "the platform failed"},
      {"an abort callback at a SIGTERM stop", 2, Held::abort_callback, Stop::sigterm, false, false,
       false, false, nullptr},
      {"an abort callback at the inline loop's error", 1, Held::abort_callback, Stop::none, false,
       true, false, false, "the platform failed"},
      {"an abort callback's own stop", 2, Held::abort_callback_that_stops, Stop::none, false, false,
       false, false, nullptr},
      // The model is told of the lost call through its abort callback, once
      // the item's model call has returned.
      {"the abort callback of an item whose call was lost, at a SIGTERM stop", 1, Held::model_call,
       Stop::sigterm, false, false, false, true, nullptr},
      {"a cancellation after an inline start() whose stop failed", 1, Held::nothing, Stop::none,
       true, true, true, false, "the platform failed"},
  };
  qp::RunnerSettings settings;
  settings.QUELVORA_CONTROL_CHANNEL_ENABLE = true;
  qp::testing_hooks::override_runner_settings(settings);
  logging::CaptureSink logs;
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    run_end_case(c, logs);
  }
  qp::register_item_abort_callback(&qp::_default_abort_callback);
  qp::testing_hooks::override_runner_settings(std::nullopt);
}

// ------------------------------------------------- stops from model code

// A stand-in for an auto-annotation task: its worker calls the model once,
// through the runner's handle as a task's frame does, and its waiting stop
// joins that worker. That join gives up after a while and says so, so that a
// runner whose stops wait for each other through the frame still ends.
class FrameTask : public qp::RunnerTask {
 public:
  static constexpr auto kGiveUp = 6s;

  explicit FrameTask(std::string id = "task-frame-1") : id_(std::move(id)) {}
  ~FrameTask() override {
    if (worker_.joinable()) worker_.join();
  }
  // Starts the worker, which calls the model with `frame`. The worker may
  // stop the runner, and so this task, before the thread is stored: a stop
  // reads it under the same lock.
  void run(std::shared_ptr<qp::RunnerHandle> handle, api::RunnerItem frame) {
    std::lock_guard<std::mutex> lock(join_mu_);
    worker_ = std::thread([this, handle = std::move(handle), frame = std::move(frame)] {
      handle->with_model([&](qp::BaseRunner& model) { model.runner_item_predict(frame); });
      done_.set();
    });
  }

  const std::string& item_id() const override { return id_; }
  bool is_done() const override { return done_.is_set(); }
  void stop(bool wait, bool) override {
    stop_signal.set();
    if (!wait || std::this_thread::get_id() == worker_id()) return;
    waited = true;
    if (!done_.wait_for(kGiveUp)) {
      gave_up = true;
      return;
    }
    std::lock_guard<std::mutex> lock(join_mu_);
    if (worker_.joinable()) worker_.join();
  }
  api::RunnerItemOutput start() override { return {}; }
  void refresh(const std::string&, const api::AutoAnnotationRequest&) override {}

  qp::utils::Event stop_signal;     // a stop has begun to stop the task
  std::atomic<bool> waited{false};  // a waiting stop from another thread reached it
  std::atomic<bool> gave_up{false};

 private:
  std::thread::id worker_id() {
    std::lock_guard<std::mutex> lock(join_mu_);
    return worker_.get_id();
  }

  std::string id_;
  qp::utils::Event done_;
  std::mutex join_mu_;
  std::thread worker_;  // guarded by join_mu_
};

enum class Caller {
  loop_holding_permits,  // another loop waits for the permits its model call holds
  abort_callback,        // a loop's model call waits for the callback
  lost_call_callback,    // the same, the callback of an item whose call was lost
  task_frame,            // another stop is stopping the frame's task
};
enum class Call { stop, force_stop };

struct ModelStopCase {
  const char* name;
  Caller caller;
  Call call;
  Stop other;  // the stop that is stopping the frame's task
};

void run_model_stop_case(const ModelStopCase& c) {
  // Far beyond what the model's stop takes; a stop that waits for its own
  // caller never returns, and the case then ends what it waits for.
  constexpr auto kStopReturns = 3s;
  const std::string suffix = unique_suffix();
  auto probe = std::make_shared<Probe>();
  qp::utils::Event stop_called;
  qp::utils::Event stop_returned;
  qp::utils::Event callback_done;
  qp::utils::Event lost_held;
  qp::utils::Event platform_gone;
  FakePlatform::Options fake_options;
  fake_options.idle_poll_timeout = 100ms;
  FakePlatform fake(fake_options);
  fake.start();

  const int polls = 2;
  auto runner = std::make_unique<ProbeRunner>(runner_options(fake.address(), polls));
  ProbeRunner* model = runner.get();  // only while start() runs
  ASSERT_EQ(model->max_batch_inputs, 2);
  runner->timing = fast_timing();
  const auto task = std::make_shared<FrameTask>();
  auto stop_the_runner = [&c, model, &stop_called, &stop_returned] {
    stop_called.set();
    if (c.call == Call::stop) {
      model->stop();
    } else {
      model->force_stop();
    }
    stop_returned.set();
  };
  runner->predict_fn = [&, probe, model](const api::RunnerItem& request) {
    const std::string text = request.post_model_outputs_request().inputs(0).data().text().raw();
    probe->enter("a model call on '" + text + "'");
    if (text == "hold") {
      EXPECT_TRUE(eventually([&] { return model->input_semaphore->waiting() > 0; }, 10s));
      stop_the_runner();
    } else if (text == "await") {
      EXPECT_TRUE(callback_done.wait_for(10s));
    } else if (text == "lost") {
      lost_held.set();
      EXPECT_TRUE(platform_gone.wait_for(10s));
    } else if (text == "frame") {
      EXPECT_TRUE(task->stop_signal.wait_for(10s));
      stop_the_runner();
    }
    probe->leave("a model call on '" + text + "'");
    return TestRunner::echo(request, "");
  };
  qp::register_item_abort_callback([&, probe](const std::string&) {
    probe->enter("an abort callback");
    stop_the_runner();
    callback_done.set();
    probe->leave("an abort callback");
  });
  if (c.caller == Caller::task_frame) {
    std::lock_guard<std::mutex> lock(runner->auto_annotation_tasks_lock);
    runner->auto_annotation_tasks.set("frame", task);
  }
  if (c.caller == Caller::task_frame) {
    task->run(runner->_handle(), text_item("frame" + suffix, api::UNARY_UNARY, {"frame"}));
  }
  RunnerThread runner_thread(std::move(runner), probe);
  std::thread other_stop;
  struct JoinOtherStop {
    std::thread& t;
    ~JoinOtherStop() {
      if (t.joinable()) t.join();
    }
  } join_other_stop{other_stop};

  ASSERT_TRUE(fake.wait_until([&] { return loops_polling(fake, polls); }, 10s));
  ASSERT_TRUE(fake.wait_control_calls(1, 10s));
  std::string answered;  // the item that must still be answered
  switch (c.caller) {
    case Caller::loop_holding_permits: {
      WorkUnit holder;
      holder.item = text_item("hold" + suffix, api::UNARY_UNARY, {"hold", "hold"});
      holder.other_loops_only = true;
      fake.enqueue(holder);
      ASSERT_TRUE(probe->held.wait_for(10s));
      WorkUnit waiter;
      waiter.item = text_item("wait" + suffix, api::UNARY_UNARY, {"wait"});
      waiter.primary_loop_only = true;
      fake.enqueue(waiter);
      answered = waiter.item.id();
      break;
    }
    case Caller::abort_callback:
    case Caller::lost_call_callback: {
      WorkUnit awaiting;
      awaiting.item = text_item("await" + suffix, api::UNARY_UNARY, {"await"});
      awaiting.other_loops_only = true;
      fake.enqueue(awaiting);
      ASSERT_TRUE(probe->held.wait_for(10s));
      answered = awaiting.item.id();
      if (c.caller == Caller::abort_callback) {
        fake.send_cancellation("cancelled" + suffix);
        break;
      }
      // The platform goes away while the primary loop's model call holds
      // another item: once that call has returned, the model hears of its
      // lost call through the callback. The awaited item cannot be answered.
      WorkUnit lost;
      lost.item = text_item("lost" + suffix, api::UNARY_UNARY, {"lost"});
      lost.primary_loop_only = true;
      fake.enqueue(lost);
      ASSERT_TRUE(lost_held.wait_for(10s));
      fake.stop();
      platform_gone.set();
      answered.clear();
      break;
    }
    case Caller::task_frame:
      if (c.other == Stop::sigterm) {
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
      } else {
        other_stop = std::thread([model] { model->stop(); });
      }
      break;
  }

  ASSERT_TRUE(stop_called.wait_for(10s));
  const bool returned = stop_returned.wait_for(kStopReturns);
  EXPECT_TRUE(returned) << "the model's stop did not return: it waits for the model call that called it";
  if (!returned) {
    // Let what the stop waits for go on, so that the runner still ends.
    model->input_semaphore->release(model->max_batch_inputs);
    callback_done.set();
  }
  if (other_stop.joinable()) other_stop.join();
  EXPECT_EQ(runner_thread.join(), std::nullopt);
  EXPECT_FALSE(task->gave_up) << "a stop gave up waiting for the frame that stopped the runner";
  if (!answered.empty()) {
    const auto outputs = fake.outputs_for(answered);
    ASSERT_EQ(outputs.size(), 1u) << answered << " was not answered";
    ASSERT_EQ(outputs[0].runner_item_outputs_size(), 1);
    EXPECT_EQ(outputs[0].runner_item_outputs(0).multi_output_response().status().code(), api::SUCCESS);
  }
  EXPECT_TRUE(eventually([&] { return probe->running.load() == 0; }, 10s));
  EXPECT_THAT(probe->late(), IsEmpty());
}

TEST(StartEndTest, AStopFromModelCodeDoesNotWaitForItsCaller) {
  const ModelStopCase cases[] = {
      {"a loop's model call holding the permits that another loop waits for", Caller::loop_holding_permits,
       Call::stop, Stop::none},
      {"an abort callback that a loop's model call waits for", Caller::abort_callback, Call::stop,
       Stop::none},
      {"the abort callback of an item whose call was lost, which a loop's model call waits for",
       Caller::lost_call_callback, Call::stop, Stop::none},
      {"a task frame's stop while another thread's stop stops the task", Caller::task_frame, Call::stop,
       Stop::other_thread},
      {"a task frame's force_stop while another thread's stop stops the task", Caller::task_frame,
       Call::force_stop, Stop::other_thread},
      {"a task frame's stop while SIGTERM's stop stops the task", Caller::task_frame, Call::stop,
       Stop::sigterm},
      {"a task frame's force_stop while SIGTERM's stop stops the task", Caller::task_frame,
       Call::force_stop, Stop::sigterm},
  };
  qp::RunnerSettings settings;
  settings.QUELVORA_CONTROL_CHANNEL_ENABLE = true;
  qp::testing_hooks::override_runner_settings(settings);
  for (const ModelStopCase& c : cases) {
    SCOPED_TRACE(c.name);
    run_model_stop_case(c);
  }
  qp::register_item_abort_callback(&qp::_default_abort_callback);
  qp::testing_hooks::override_runner_settings(std::nullopt);
}

// A stop from model code that is stopping the tasks of its last pass leaves
// a frame's stop nothing to do: that stop gives up. A task that comes once
// the tasks were picked (a loop started it, or it was cancelled meanwhile)
// is then that stop's to wait for: it picks the tasks again. Here task A's
// frame stops the runner, its last pass picks task B (cancelled before,
// still in its frame), and just then task X joins the map and B's frame
// stops the runner too. X must still be stopped with waiting before start()
// ends; X's frame gives up waiting for that after a while.
TEST(StartEndTest, TasksComingWhileAStopFromModelCodeStopsItsLastTasksAreStoppedToo) {
  constexpr auto kFrameGivesUp = 5s;
  auto probe = std::make_shared<Probe>();
  FakePlatform::Options fake_options;
  fake_options.idle_poll_timeout = 100ms;
  FakePlatform fake(fake_options);
  fake.start();
  auto runner = std::make_unique<ProbeRunner>(runner_options(fake.address(), 2));
  ProbeRunner* model = runner.get();  // only while start() runs
  runner->timing = fast_timing();
  const auto a = std::make_shared<FrameTask>("task-a-1");
  const auto b = std::make_shared<FrameTask>("task-b-1");
  const auto x = std::make_shared<FrameTask>("task-x-1");
  qp::utils::Event b_in_frame;
  qp::utils::Event b_may_stop;
  qp::utils::Event b_stop_returned;
  qp::utils::Event x_in_frame;
  std::atomic<bool> x_saw_its_stop{false};
  std::atomic<bool> a_stop_returned{false};
  std::atomic<std::thread::id> a_worker{};
  runner->predict_fn = [&, probe, model](const api::RunnerItem& request) {
    const std::string text = request.post_model_outputs_request().inputs(0).data().text().raw();
    probe->enter("task " + text + "'s frame");
    if (text == "a") {
      EXPECT_TRUE(b_in_frame.wait_for(10s));
      a_worker = std::this_thread::get_id();
      model->stop();
      a_stop_returned = true;
    } else if (text == "b") {
      b_in_frame.set();
      EXPECT_TRUE(b_may_stop.wait_for(10s));
      model->stop();
      b_stop_returned.set();
    } else if (text == "x") {
      x_in_frame.set();
      x_saw_its_stop = x->stop_signal.wait_for(kFrameGivesUp);
    }
    probe->leave("task " + text + "'s frame");
    return TestRunner::echo(request, "");
  };
  std::atomic<bool> x_added{false};
  StopPointHookScope hook([&](qp::testing_hooks::StopPoint point) {
    if (point != qp::testing_hooks::StopPoint::final_pass || std::this_thread::get_id() != a_worker.load() ||
        x_added.exchange(true)) {
      return;
    }
    {
      std::lock_guard<std::mutex> lock(model->auto_annotation_tasks_lock);
      model->auto_annotation_tasks.set("x", x);
    }
    x->run(model->_handle(), text_item("x-frame", api::UNARY_UNARY, {"x"}));
    EXPECT_TRUE(x_in_frame.wait_for(10s));
    b_may_stop.set();
    EXPECT_TRUE(b_stop_returned.wait_for(10s));
  });
  {
    // B as a cancellation leaves it: out of the map, stopped without waiting.
    std::lock_guard<std::mutex> lock(runner->auto_annotation_tasks_lock);
    runner->auto_annotation_tasks.set("a", a);
    runner->_removed_tasks.push_back(b);
  }
  b->stop(/*wait=*/false, false);
  RunnerThread runner_thread(std::move(runner), probe);
  ASSERT_TRUE(fake.wait_until([&] { return loops_polling(fake, 2); }, 10s));
  b->run(model->_handle(), text_item("b-frame", api::UNARY_UNARY, {"b"}));
  a->run(model->_handle(), text_item("a-frame", api::UNARY_UNARY, {"a"}));

  EXPECT_EQ(runner_thread.join(), std::nullopt);
  EXPECT_TRUE(a_stop_returned);
  EXPECT_TRUE(b_stop_returned.is_set());
  EXPECT_TRUE(x->waited) << "no stop waited for the task that came meanwhile";
  EXPECT_TRUE(x_saw_its_stop);
  EXPECT_TRUE(b->waited);
  EXPECT_FALSE(a->gave_up || b->gave_up || x->gave_up) << "a stop gave up waiting for a frame";
  EXPECT_EQ(probe->running.load(), 0);
  EXPECT_THAT(probe->late(), IsEmpty());
}

}  // namespace
}  // namespace quelvora::testing
