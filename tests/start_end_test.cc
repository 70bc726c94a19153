// qp-test-labels: grpc
// A program may destroy its runner, the model first, as soon as start() has
// returned or raised. These tests do just that, at once, on the thread that
// ran start(), and check that nothing of the runner runs or begins once
// start() has ended: a pooled work loop still in its model call, an abort
// callback still running, a cancellation the platform announces afterwards.
// Under AddressSanitizer such a late run is also reported as a use after
// free.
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

TEST(StartEndTest, NothingOfTheRunnerRunsOnceStartHasEnded) {
  enum class Held {
    model_call,
    model_call_that_stops,  // calls the runner's stop()
    abort_callback,
    abort_callback_that_stops,
    nothing,
  };
  enum class Stop { none, other_thread, sigterm };
  struct Case {
    const char* name;
    int polls;
    Held held;
    Stop stop;
    bool failing_task;       // a kept task whose waiting stop raises
    bool loop_error;         // the platform fails the primary loop's long poll (INTERNAL)
    bool late_cancellation;  // announced once start() has ended, as the model is destroyed
    bool call_lost;          // the platform goes away while the model holds the item
    const char* raised;      // what start() raises, if anything
  } cases[] = {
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
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = "-" + std::to_string(++n);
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
    std::optional<std::string> raised;
    std::thread runner_thread([&raised, probe, runner = std::move(runner)]() mutable {
      try {
        runner->start();
      } catch (const std::exception& e) {
        raised = e.what();
      }
      probe->start_ended.set();
      runner.reset();  // as a program's main() does
    });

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

    runner_thread.join();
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
  qp::register_item_abort_callback(&qp::_default_abort_callback);
  qp::testing_hooks::override_runner_settings(std::nullopt);
}

}  // namespace
}  // namespace quelvora::testing
