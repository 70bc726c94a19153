// qp-test-labels: grpc
// What a work loop does when things go wrong: platform statuses that end a
// turn, errors of the model and of the item, a platform that restarts or
// falls silent, a missing stub, a loop that dies, and a response that breaks
// the one-item rule while carrying a credential.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "quelvora/client/base.h"
#include "quelvora_protocol/truncation.h"
#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/event.h"
#include "tests/work_loop_fixture.h"

namespace quelvora::testing {
namespace {

namespace qp = quelvora_protocol;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// ------------------------------------------------------------- statuses

// A status (or a response) the platform answers instead of work: each ends
// the turn; the runner then serves the next queued item.
TEST_F(WorkLoopTest, PlatformStatusesEndTheTurnAndTheNextItemIsServed) {
  api::MultiRunnerItemResponse two_items;
  two_items.mutable_status()->set_code(api::SUCCESS);
  *two_items.add_runner_items() = text_item("two-a", api::UNARY_UNARY, {"x"});
  *two_items.add_runner_items() = text_item("two-b", api::UNARY_UNARY, {"x"});
  struct Case {
    std::string name;
    CallScript script;
    bool cancelled_by_runner;   // otherwise half-closed
    bool posts_failure;         // a failure output with no item id
    std::string log_line;
  } cases[] = {
      {"retry", CallScript::respond_status(api::RUNNER_NEEDS_RETRY), true, false, ""},
      {"conn-does-not-exist", CallScript::respond_status(api::CONN_DOES_NOT_EXIST), true, false,
       "Runner got a CONN_DOES_NOT_EXIST status: "},
      {"other-status", CallScript::respond_status(api::FAILURE), true, false,
       "Runner got work that didn't have a SUCCESS or RUNNER_STREAM_END status but instead: "},
      {"no-items", CallScript::respond_status(api::SUCCESS), true, false,
       "No work to do. Waiting then starting a new request..."},
      {"two-items", CallScript().send_response(two_items), false, true, "Failed to process with runner"},
  };
  start_runner(1);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t scripted_before = [&] {
      size_t n = 0;
      for (const auto& call : fake_->calls(CallKind::work)) n += call.scripted;
      return n;
    }();
    fake_->push_script(c.script);
    // The scripted call, once gRPC released it: only then is its record
    // final (how the client ended it may be reported after the status).
    std::optional<CallRecord> scripted;
    ASSERT_TRUE(fake_->wait_until(
        [&] {
          size_t n = 0;
          for (const auto& call : fake_->calls(CallKind::work)) {
            if (call.scripted && ++n > scripted_before && call.done) {
              scripted = call;
              return true;
            }
          }
          return false;
        },
        10s));
    EXPECT_EQ(scripted->cancelled_by_client, c.cancelled_by_runner);
    EXPECT_EQ(scripted->half_closed, !c.cancelled_by_runner);
    if (c.posts_failure) {
      ASSERT_EQ(scripted->messages.size(), 2u);
      const auto& failure = scripted->messages[1];
      EXPECT_EQ(failure.runner_item_id(), "");
      EXPECT_EQ(failure.status().code(), api::RUNNER_PROCESSING_FAILED);
      EXPECT_EQ(failure.status().description(), "Failed to process with runner");
      EXPECT_EQ(failure.status().details(),
                "More than one item is not supported currently. Please contact support@quelvora.com");
    } else {
      EXPECT_EQ(scripted->messages.size(), 1u);  // only the first message
    }
    if (!c.log_line.empty()) {
      EXPECT_TRUE(logs_.contains(c.log_line)) << c.log_line;
    }
    const std::string next = "after-" + c.name;
    fake_->enqueue(text_item(next, api::UNARY_UNARY, {"x"}));
    EXPECT_TRUE(fake_->wait_for_outputs(next, 1, 10s));
  }
  EXPECT_EQ(runner_->predict_calls.load(), 5);  // never for the two-item response
}

// ------------------------------------------------- errors of the item

// Gives the error for the item that asks for it.
api::RunnerItemOutput failing_predict(const api::RunnerItem& req) {
  const std::string& id = req.id();
  if (id == "runtime-error") throw std::runtime_error("model failed");
  if (id == "value-error") throw qp::ValueError("input rejected");
  if (id == "too-large") {
    // Bulk in a field truncation leaves alone: still too large afterwards.
    api::RunnerItemOutput out;
    auto* o = out.mutable_multi_output_response()->add_outputs();
    o->mutable_data()->mutable_image()->mutable_url()->assign(qp::MAX_RUNNER_RESPONSE_SIZE + 1024, 'u');
    return out;
  }
  return TestRunner::echo(req, "");
}

qp::Generator<api::RunnerItemOutput> generate_then_fail(api::RunnerItem req) {
  co_yield TestRunner::echo(req, " 0");
  throw qp::ValueError("generation rejected");
}

TEST_F(WorkLoopTest, ErrorsOfAnItemArePostedAsItsFailureAndTheLoopGoesOn) {
  start_runner(
      1,
      [](TestRunner& r) {
        r.predict_fn = failing_predict;
        r.generate_fn = [](api::RunnerItem req) { return generate_then_fail(std::move(req)); };
      },
      [](qp::BaseRunnerOptions& o) {
        // Stands in for a task whose validation rejects the request.
        o.task_factory = [](const std::string&, const api::AutoAnnotationRequest& req, qp::BaseRunner&,
                            const std::string&) -> std::shared_ptr<qp::RunnerTask> {
          throw qp::ValueError("video url is empty for task " + req.task().id());
        };
      });
  api::RunnerItem auto_annotation = text_item("task-bad-1", api::UNARY_UNARY, {});
  auto_annotation.mutable_auto_annotation_request()->mutable_task()->set_id("t1");
  struct Case {
    api::RunnerItem item;
    std::string details;     // the error's text
    std::string kind;        // the error's kind, as the traceback names it
    size_t outputs_before = 0;
  } cases[] = {
      {text_item("runtime-error", api::UNARY_UNARY, {"x"}), "model failed", "std::runtime_error"},
      {text_item("value-error", api::UNARY_UNARY, {"x"}), "input rejected", "ValueError"},
      {text_item("gen-value-error", api::UNARY_STREAMING, {"x"}), "generation rejected", "ValueError", 1},
      {auto_annotation, "video url is empty for task t1", "ValueError"},
      {text_item("bad-method", api::RUNNER_METHOD_TYPE_UNSPECIFIED, {"x"}),
       "Unsupported runner method type: 0", "Error"},
      {text_item("too-large", api::UNARY_UNARY, {"x"}),
       " bytes after truncation, above the maximum allowed size (134217728 bytes).",
       "Error"},
  };
  for (const auto& c : cases) {
    const std::string& id = c.item.id();
    SCOPED_TRACE(id);
    fake_->enqueue(c.item);
    ASSERT_TRUE(fake_->wait_for_outputs(id, c.outputs_before + 1, 10s));
    ASSERT_TRUE(wait_item_call_closed(id));
    const auto outputs = fake_->outputs_for(id);
    ASSERT_EQ(outputs.size(), c.outputs_before + 1);
    const auto& failure = outputs.back();
    EXPECT_EQ(failure.status().code(), api::RUNNER_PROCESSING_FAILED);
    EXPECT_EQ(failure.status().description(), "Failed to process with runner");
    EXPECT_THAT(failure.status().details(), HasSubstr(c.details));
    if (id == "too-large") {
      // Both sizes: the output's own, over the limit, and the limit.
      const std::string prefix = "Runner response is still ";
      ASSERT_THAT(failure.status().details(), ::testing::StartsWith(prefix));
      EXPECT_GT(std::stoll(failure.status().details().substr(prefix.size())), qp::MAX_RUNNER_RESPONSE_SIZE);
    }
    EXPECT_EQ(failure.status().internal_details(), failure.status().details());
    ASSERT_GT(failure.status().stack_trace_size(), 0);
    EXPECT_THAT(failure.status().stack_trace(0), ::testing::StartsWith(c.kind + ": "));
    // The output the model built for the failure status.
    ASSERT_EQ(failure.runner_item_outputs_size(), 1);
    EXPECT_EQ(failure.runner_item_outputs(0).multi_output_response().status().details(),
              failure.status().details());
    EXPECT_TRUE(calls_with_item(id)[0].half_closed);
  }
  EXPECT_EQ(logs_.count("Failed to process with runner", logging::Level::error), 6);
  for (const auto& r : logs_.records()) {
    if (r.message == "Failed to process with runner") {
      EXPECT_FALSE(r.traceback.empty());
    }
  }
  fake_->enqueue(text_item("after-errors", api::UNARY_UNARY, {"x"}));
  EXPECT_TRUE(fake_->wait_for_outputs("after-errors", 1, 10s));
  stop_runner();
  EXPECT_EQ(start_error_, std::nullopt);
}

// ------------------------------------------------------------- faults

qp::Generator<api::RunnerItemOutput> echo_requests(qp::Generator<api::RunnerItem> requests,
                                                   std::function<void()> before_next = {}) {
  while (auto item = requests.next()) {
    co_yield TestRunner::echo(*item, "");
    if (before_next) before_next();
  }
}

// Records the item ids the abort callback is called with while it lives;
// the default callback is back afterwards.
class AbortCallbackRecorder {
 public:
  AbortCallbackRecorder() {
    qp::register_item_abort_callback([told = told_](const std::string& id) {
      std::lock_guard<std::mutex> lock(told->mu);
      told->ids.push_back(id);
    });
  }
  ~AbortCallbackRecorder() { qp::register_item_abort_callback(qp::_default_abort_callback); }
  AbortCallbackRecorder(const AbortCallbackRecorder&) = delete;
  AbortCallbackRecorder& operator=(const AbortCallbackRecorder&) = delete;

  std::vector<std::string> ids() const {
    std::lock_guard<std::mutex> lock(told_->mu);
    return told_->ids;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(told_->mu);
    told_->ids.clear();
  }

 private:
  struct Told {
    std::mutex mu;
    std::vector<std::string> ids;
  };
  // Shared with the callback, which the abort pool may still run.
  std::shared_ptr<Told> told_ = std::make_shared<Told>();
};

class WorkLoopReofferTest : public WorkLoopTest {
 protected:
  void SetUp() override {
    reoffer_ = true;
    WorkLoopTest::SetUp();
  }
};

// The platform stops and comes back on the same port: while the runner waits
// for work, or while the model works on an item. Either way the loop counts
// a lost connection, refreshes its stub and goes on; an item whose call was
// lost is offered again and answered once, and its model is told through
// its abort callback (the item is not recorded as aborted). A generate item
// whose only output follows the restart is not looked at between its outputs
// (a stream is checked every tenth), so its turn finds the loss only once
// the outputs were queued: the same path, whenever the loss shows.
qp::Generator<api::RunnerItemOutput> one_output_after(std::shared_ptr<qp::utils::Event> entered,
                                                      std::shared_ptr<qp::utils::Event> release,
                                                      std::shared_ptr<std::atomic<int>> calls,
                                                      api::RunnerItem req) {
  if (++*calls == 1) {
    entered->set();
    release->wait_for(10s);
  }
  co_yield TestRunner::echo(req, "");
}

TEST_F(WorkLoopReofferTest, PlatformRestartIsALostConnectionAndAnInterruptedItemIsServedAgain) {
  AbortCallbackRecorder told;
  struct Case {
    std::string id;
    std::optional<api::RunnerMethodType> busy;  // the model runs at the restart
  };
  const Case cases[] = {
      {"restart-idle", std::nullopt},
      {"restart-busy", api::UNARY_UNARY},
      {"restart-busy-generate", api::UNARY_STREAMING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string& id = c.id;
    auto entered = std::make_shared<qp::utils::Event>();
    auto release = std::make_shared<qp::utils::Event>();
    // Counts the model's calls; only the first of a busy case waits.
    auto calls = std::make_shared<std::atomic<int>>(c.busy ? 0 : 1);
    logs_.clear();
    start_runner(1, [=](TestRunner& r) {
      r.predict_fn = [=](const api::RunnerItem& req) {
        if (++*calls == 1) {
          entered->set();
          release->wait_for(10s);
        }
        return TestRunner::echo(req, "");
      };
      r.generate_fn = [=](api::RunnerItem req) {
        return one_output_after(entered, release, calls, std::move(req));
      };
    });
    if (c.busy) {
      fake_->enqueue(text_item(id, *c.busy, {"x"}));
      ASSERT_TRUE(entered->wait_for(10s));
      fake_->restart();
      release->set();
    } else {
      ASSERT_TRUE(fake_->wait_until([&] { return fake_->open_calls(CallKind::work) > 0; }, 10s));
      fake_->restart();
      fake_->enqueue(text_item(id, api::UNARY_UNARY, {"x"}));
    }
    ASSERT_TRUE(fake_->wait_for_outputs(id, 1, 10s));
    fake_->enqueue(text_item(id + "-next", api::UNARY_UNARY, {"x"}));
    ASSERT_TRUE(fake_->wait_for_outputs(id + "-next", 1, 10s));
    stop_runner();
    EXPECT_EQ(fake_->output_count(id), 1u);
    EXPECT_FALSE(qp::_is_recently_aborted(id));
    EXPECT_TRUE(logs_.contains("Encountered a recoverable gRPC error: UNAVAILABLE. Reconnecting..."));
    EXPECT_GE(logs_.count("Successfully created new gRPC channel."), 2);  // construction, refresh
    if (c.busy) {
      // The callback runs on the abort pool.
      EXPECT_TRUE(eventually([&] {
        const auto ids = told.ids();
        return std::count(ids.begin(), ids.end(), id) == 1;
      }));
    }
    runner_.reset();
  }
  const auto ids = told.ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "restart-idle"), 0);
}

TEST_F(WorkLoopTest, SilentPlatformTimesOutWithinTheBoundedWaitAndTheLoopRecovers) {
  fake_->push_script(CallScript::hang());
  // The turn starts after this instant and gives up no sooner than 0.3 s
  // later (the fake sees the call begin later than the turn does).
  const auto before_start = std::chrono::steady_clock::now();
  start_runner(1, [](TestRunner& r) {
    r.timing.request_stream_total_timeout = qp::utils::Seconds(0.3);
  });
  std::optional<CallRecord> hung;
  ASSERT_TRUE(fake_->wait_until(
      [&] {
        for (const auto& c : fake_->calls(CallKind::work)) {
          if (c.scripted && c.final_status) {
            hung = c;
            return true;
          }
        }
        return false;
      },
      10s));
  EXPECT_TRUE(hung->cancelled_by_client);
  EXPECT_GE(*hung->ended - before_start, 300ms);
  EXPECT_TRUE(eventually([&] {
    return logs_.contains("Receive stream timed out waiting for next message. Forcing retry.",
                          logging::Level::error);
  }));
  fake_->enqueue(text_item("after-silence", api::UNARY_UNARY, {"x"}));
  EXPECT_TRUE(fake_->wait_for_outputs("after-silence", 1, 10s));
}

// A response that does not parse (a string that is not valid UTF-8) is a
// failed read, whether it is the item's first response or a later request
// of a stream item: an error line, the call cancelled at once (the platform
// keeps it open here), the recoverable path, and the loop goes on. The model
// of an item in progress is told through its abort callback; the item is
// not recorded as aborted.
TEST_F(WorkLoopTest, ResponseThatDoesNotParseIsAFailedReadAndTheLoopRecovers) {
  AbortCallbackRecorder told;
  // When set, the stream model asks for its next request only once the bad
  // response was refused: the call has then ended before the read starts.
  auto read_after_the_end = std::make_shared<std::atomic<bool>>(false);
  start_runner(1, [&](TestRunner& r) {
    r.timing.request_stream_total_timeout = qp::utils::Seconds(60);  // only a cancel ends the call
    r.stream_fn = [this, read_after_the_end](qp::Generator<api::RunnerItem> requests) {
      return echo_requests(std::move(requests), [this, read_after_the_end] {
        if (*read_after_the_end) {
          eventually([&] { return logs_.contains("A response of ProcessRunnerItems did not parse"); });
        }
      });
    };
  });
  api::MultiRunnerItemResponse bad;
  bad.mutable_status()->set_code(api::SUCCESS);
  *bad.add_runner_items() = text_item("bad-\xff", api::STREAMING_STREAMING, {"x"});
  // The whole call is scripted (no work queue), so a call the loop opened
  // just before the script was pushed cannot take the case's item.
  auto stream_item = [&](const std::string& id) {
    api::MultiRunnerItemResponse first;
    first.mutable_status()->set_code(api::SUCCESS);
    *first.add_runner_items() = text_item(id, api::STREAMING_STREAMING, {"r0"});
    return CallScript()
        .send_response(first)
        .wait_client_messages(2)  // once r0 was answered
        .send_response(bad)
        .hang_until_cancelled();
  };
  struct Case {
    std::string name;
    CallScript script;
    std::vector<std::string> told;
    bool read_after_the_end = false;
  } cases[] = {
      {"first response", CallScript().send_response(bad).hang_until_cancelled(), {}},
      {"later request", stream_item("bad-later"), {"bad-later"}},
      {"later request read after the call ended", stream_item("bad-late-read"), {"bad-late-read"}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    *read_after_the_end = c.read_after_the_end;
    told.clear();
    // The newest call may already be open and still take the script.
    const size_t newest = fake_->call_count();
    fake_->push_script(c.script);
    std::optional<CallRecord> bad_call;
    ASSERT_TRUE(fake_->wait_until(
        [&] {
          for (const auto& call : fake_->calls(CallKind::work)) {
            if (call.seq >= newest && call.scripted && call.done) bad_call = call;
          }
          return bad_call.has_value();
        },
        10s));
    EXPECT_TRUE(bad_call->cancelled_by_client);
    EXPECT_TRUE(logs_.contains("A response of ProcessRunnerItems did not parse", logging::Level::error));
    EXPECT_TRUE(eventually([&] { return told.ids() == c.told; }));
    EXPECT_FALSE(qp::_is_recently_aborted("bad-later"));
    EXPECT_FALSE(qp::_is_recently_aborted("bad-late-read"));
    const std::string next = "after-bad-" + std::to_string(&c - cases);
    fake_->enqueue(text_item(next, api::UNARY_UNARY, {"x"}));
    EXPECT_TRUE(fake_->wait_for_outputs(next, 1, 10s));
  }
  stop_runner();
}

// A stream item whose client falls silent after its first request fails
// once the gap limit has passed, not when the call's time is up.
TEST_F(WorkLoopTest, SilentStreamClientFailsTheItemOnceTheGapLimitHasPassed) {
  start_runner(1, [](TestRunner& r) {
    r.timing.request_stream_total_timeout = qp::utils::Seconds(60);
    r.timing.time_between_stream_requests = qp::utils::Seconds(0.2);
    r.stream_fn = [](qp::Generator<api::RunnerItem> requests) { return echo_requests(std::move(requests)); };
  });
  fake_->enqueue(text_item("silent", api::STREAMING_STREAMING, {"r0"}));  // no further request, no end
  ASSERT_TRUE(fake_->wait_for_outputs("silent", 2, 10s));
  ASSERT_TRUE(wait_item_call_closed("silent"));
  const auto outputs = fake_->outputs_for("silent");
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_THAT(output_texts(outputs[0]), ElementsAre("r0"));
  const auto& failure = outputs[1].status();
  EXPECT_EQ(failure.code(), api::RUNNER_PROCESSING_FAILED);
  EXPECT_EQ(failure.description(),
            "Receive queue in runner timed out waiting on a request from customer. Please send requests "
            "faster to the API.");
  EXPECT_EQ(failure.details(),
            "Timeout waiting for runner item after 0.2 seconds. This could indicate the user is sending a "
            "request stream too slowly between chunks.");
  EXPECT_TRUE(logs_.contains("Time between messages is too long after first message: ", logging::Level::error));
}

TEST_F(WorkLoopTest, TurnWithoutAStubCountsALostConnectionAndRefreshesTheStub) {
  auto failures_left = std::make_shared<std::atomic<int>>(3);  // construction's refresh, then two turns
  const std::string address = fake_->address();
  auto& runner = start_runner(
      1, [](TestRunner&) {},
      [=](qp::BaseRunnerOptions& o) {
        o.stub_factory = [=] {
          if (failures_left->fetch_sub(1) > 0) throw std::runtime_error("no channel yet");
          return quelvora::client::AuthHelper(address, std::string("test-pat"), std::nullopt)
              .get_stub_and_channel();
        };
      });
  fake_->enqueue(text_item("after-no-stub", api::UNARY_UNARY, {"x"}));
  ASSERT_TRUE(fake_->wait_for_outputs("after-no-stub", 1, 10s));
  stop_runner();
  EXPECT_EQ(logs_.count("No gRPC stub is available. Reconnecting..."), 3);
  EXPECT_EQ(logs_.count("Failed to create new gRPC channel", logging::Level::error), 3);
  std::lock_guard<std::mutex> lock(runner._error_lock);
  EXPECT_EQ(runner._conn_error_count, 0);  // reset by the refresh that succeeded
}

// A loop that ends with an error says so at once, while the other loops go
// on; the error still reaches start() once the loops before it have ended.
TEST_F(WorkLoopTest, LoopEndingWithAnErrorIsLoggedWhenItHappens) {
  auto release = std::make_shared<qp::utils::Event>();
  start_runner(2, [=](TestRunner& r) {
    r.predict_fn = [=](const api::RunnerItem& req) -> api::RunnerItemOutput {
      // The primary loop holds its item; the other loop's item fails, and so
      // does building its failure output, which ends that loop.
      const std::string orig = logging::current_orig_req_id();
      if (orig.size() >= 2 && orig.substr(orig.size() - 2) == "-p") {
        release->wait_for(10s);
        return TestRunner::echo(req, "");
      }
      throw std::runtime_error("model failed");
    };
    r.status_fn = [](const api::Status&) -> api::RunnerItemOutput {
      throw qp::NotImplementedError("no failure output");
    };
  });
  fake_->enqueue(text_item("loop-death-1", api::UNARY_UNARY, {"x"}));
  fake_->enqueue(text_item("loop-death-2", api::UNARY_UNARY, {"x"}));
  ASSERT_TRUE(eventually([&] { return logs_.contains("Work loop on thread "); }));
  EXPECT_FALSE(start_returned_.load());
  for (const auto& r : logs_.records()) {
    if (r.message.rfind("Work loop on thread ", 0) != 0) continue;
    EXPECT_EQ(r.level, logging::Level::error);
    EXPECT_THAT(r.message, ::testing::EndsWith(" ended with an error"));
    EXPECT_THAT(r.traceback, HasSubstr("NotImplementedError: no failure output"));
  }
  release->set();
  stop_runner();
  EXPECT_THAT(start_error_.value_or(""), HasSubstr("no failure output"));
}

// When its loops end without a stop (here a force_stop() of the program, or
// a loop's error), start() runs the waiting stop itself before it returns or
// raises. A failure of that stop (a task's stop that raised) is raised when
// start() had no error of its own, and logged behind the loop's error when
// it had one; either way no loop runs any more once start() has ended.
TEST_F(WorkLoopTest, StartStopsTheRunnerItselfWhenItsLoopsEndWithoutAStop) {
  struct Case {
    const char* name;
    bool loop_error;  // else a force_stop()
    bool task_stop_fails;
    const char* raised;  // what start() raises, if anything
  } cases[] = {
      {"force_stop", false, false, nullptr},
      {"force_stop, the task's stop fails", false, true, "the task could not be stopped"},
      {"a loop's error, the task's stop fails", true, true, "no failure output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    start_error_.reset();
    start_returned_ = false;
    const std::size_t earlier_calls = fake_->calls(CallKind::work).size();
    auto& runner = start_runner(2, [](TestRunner& r) {
      r.predict_fn = [](const api::RunnerItem&) -> api::RunnerItemOutput { throw std::runtime_error("model failed"); };
      r.status_fn = [](const api::Status&) -> api::RunnerItemOutput {
        throw qp::NotImplementedError("no failure output");  // ends the loop
      };
    });
    const auto task = std::make_shared<FailingStopTask>();
    task->fail = c.task_stop_fails;
    {
      std::lock_guard<std::mutex> lock(runner.auto_annotation_tasks_lock);
      runner.auto_annotation_tasks.set("kept", task);
    }
    // Both loops run: the launcher has made its last submission (a stop
    // before that fails the next one, and start() raises that instead).
    ASSERT_TRUE(fake_->wait_until(
        [&] {
          const auto calls = fake_->calls(CallKind::work);
          for (std::size_t i = earlier_calls; i < calls.size(); ++i) {
            const auto id = calls[i].metadata_value("x-request-id");
            if (id && id->size() > 2 && id->substr(id->size() - 2) != "-p") return true;
          }
          return false;
        },
        10s));
    if (c.loop_error) {
      WorkUnit unit;
      unit.item = text_item("loop-killer", api::UNARY_UNARY, {"x"});
      unit.primary_loop_only = true;  // the loop whose result start() waits for first
      fake_->enqueue(unit);
    } else {
      runner.force_stop();
    }
    runner_thread_.join();
    EXPECT_TRUE(start_returned_);
    EXPECT_EQ(start_error_.value_or(""), c.raised ? c.raised : "");
    EXPECT_EQ(logs_.count("Stopping runner..."), 1);
    EXPECT_EQ(logs_.count("Stopping the runner at the end of start() failed", logging::Level::error),
              c.loop_error ? 1 : 0);
    EXPECT_TRUE(runner.pool()->is_shutdown());
    {
      std::lock_guard<std::mutex> lock(runner.auto_annotation_tasks_lock);
      const std::vector<bool> waits = c.loop_error ? std::vector<bool>{true} : std::vector<bool>{false, true};
      EXPECT_EQ(task->waits, waits);
      runner.auto_annotation_tasks.clear();  // its stop would fail the fixture's
    }
    // No loop outlived start(): a live one would open a call every 100 ms.
    const std::size_t calls = fake_->calls(CallKind::work).size();
    EXPECT_FALSE(fake_->wait_until([&] { return fake_->calls(CallKind::work).size() > calls; }, 500ms));
    stop_runner();
  }
}

// A request of a stream item that breaks the one-item rule is printed for
// diagnosis, but never with the credential an auto-annotation request holds.
TEST_F(WorkLoopTest, ResponseBreakingTheOneItemRuleIsPrintedWithCredentialsRedacted) {
  start_runner(1, [](TestRunner& r) {
    r.stream_fn = [](qp::Generator<api::RunnerItem> requests) { return echo_requests(std::move(requests)); };
  });
  api::MultiRunnerItemResponse two;
  two.mutable_status()->set_code(api::SUCCESS);
  *two.add_runner_items() = text_item("red", api::STREAMING_STREAMING, {"r1"});
  auto* annotation = two.add_runner_items();
  annotation->set_id("task-red");
  annotation->mutable_auto_annotation_request()->set_authorization_value("secret");
  annotation->mutable_auto_annotation_request()->mutable_task()->set_id("t-red");
  WorkUnit unit;
  unit.item = text_item("red", api::STREAMING_STREAMING, {"r0"});
  unit.followups.push_back({two, 0ms, 2});
  ::testing::internal::CaptureStdout();
  fake_->enqueue(unit);
  const bool answered = fake_->wait_for_outputs("red", 2, 10s) && wait_item_call_closed("red");
  stop_runner();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(answered);

  EXPECT_THAT(out, Not(HasSubstr("secret")));
  EXPECT_THAT(out, HasSubstr("<redacted>"));
  EXPECT_THAT(out, HasSubstr("t-red"));  // the rest of the response is there
  for (const auto& r : logs_.records()) {
    EXPECT_THAT(r.message + r.traceback, Not(HasSubstr("secret")));
  }
  const auto outputs = fake_->outputs_for("red");
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_THAT(output_texts(outputs[0]), ElementsAre("r0"));
  EXPECT_EQ(outputs[1].status().code(), api::RUNNER_PROCESSING_FAILED);
  EXPECT_EQ(outputs[1].status().details(), "Expected one item. Please contact support@quelvora.com");
}

// With EXTRA_LOGS every response the runner reads is logged: the credential
// of an auto-annotation request never is.
TEST_F(WorkLoopTest, ExtraLogsNeverShowATaskCredential) {
  qp::RunnerSettings settings;
  settings.EXTRA_LOGS = true;
  settings.QUELVORA_CONTROL_CHANNEL_ENABLE = false;
  qp::testing_hooks::override_runner_settings(settings);  // TearDown puts the loaded ones back
  logging::ScopedLevel debug(logging::Level::debug);
  start_runner(1);
  api::RunnerItem item;
  item.set_id("task-cred-1");
  item.mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
  item.mutable_auto_annotation_request()->set_authorization_value("secret-credential");
  item.mutable_auto_annotation_request()->mutable_task()->set_id("cred-1");
  fake_->enqueue(item);
  ASSERT_TRUE(fake_->wait_for_outputs("task-cred-1", 1, 10s));
  stop_runner();

  int shown = 0;
  for (const auto& r : logs_.records()) {
    EXPECT_THAT(r.message + r.traceback, Not(HasSubstr("secret-credential")));
    if (r.message.rfind("Got multi_runner_item_response: ", 0) == 0 &&
        r.message.find("task-cred-1") != std::string::npos) {
      EXPECT_THAT(r.message, HasSubstr("authorization_value: \"<redacted>\""));
      ++shown;
    }
  }
  EXPECT_EQ(shown, 1);
}

}  // namespace
}  // namespace quelvora::testing
