// qp-test-labels: grpc
// Cancellation end to end: an item stops being served, and the model's abort
// callback runs, when the platform cancels it on the control stream, inside
// the work stream, or by ending the item's call while the model still runs.
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>

#include "quelvora_protocol/utils/event.h"
#include "tests/work_loop_fixture.h"

namespace quelvora::testing {
namespace {

namespace qp = quelvora_protocol;

// Shared by the model and the abort callback, which may outlive the test
// (the abort pool runs it).
struct AbortState {
  qp::utils::Event aborted;
  std::mutex mu;
  std::vector<std::string> aborted_ids;
  // Index of the first output the model produced after the item's
  // cancellation was recorded; -1 while none.
  std::atomic<int> first_after_record{-1};
  std::atomic<bool> model_returned{false};
};

class WorkLoopCancelTest : public WorkLoopTest {
 protected:
  void SetUp() override {
    control_channel_ = true;
    WorkLoopTest::SetUp();
    qp::register_item_abort_callback([st = state_](const std::string& id) {
      {
        std::lock_guard<std::mutex> lock(st->mu);
        st->aborted_ids.push_back(id);
      }
      st->aborted.set();
    });
  }
  void TearDown() override {
    WorkLoopTest::TearDown();
    qp::register_item_abort_callback(qp::_default_abort_callback);
  }

  std::vector<std::string> aborted_ids() {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->aborted_ids;
  }

  // The next item is served normally once the cancelled one is over.
  void expect_next_item_served(const std::string& id) {
    fake_->enqueue(text_item(id, api::UNARY_UNARY, {"next"}));
    EXPECT_TRUE(fake_->wait_for_outputs(id, 1, 10s));
  }

  std::shared_ptr<AbortState> state_ = std::make_shared<AbortState>();
};

// Produces numbered outputs, paced, until 30 outputs after the abort callback
// has run: a model slow to stop, so that only the runner's own abort tests
// can keep its outputs from being posted.
qp::Generator<api::RunnerItemOutput> until_aborted(std::shared_ptr<AbortState> st, std::string id) {
  struct Returned {
    AbortState* st;
    ~Returned() { st->model_returned = true; }
  } returned{st.get()};
  int stop_at = -1;
  for (int i = 0; stop_at < 0 || i < stop_at; ++i) {
    if (stop_at < 0 && st->aborted.is_set()) stop_at = i + 30;
    if (st->first_after_record < 0 && qp::_is_recently_aborted(id)) st->first_after_record = i;
    api::RunnerItemOutput out;
    out.mutable_multi_output_response()->add_outputs()->mutable_data()->mutable_text()->set_raw(
        std::to_string(i));
    co_yield std::move(out);
    std::this_thread::sleep_for(1ms);
  }
}

TEST_F(WorkLoopCancelTest, ControlStreamCancellationStopsAGenerateItemWithinTenOutputs) {
  start_runner(1, [st = state_](TestRunner& r) {
    r.generate_fn = [st](api::RunnerItem req) { return until_aborted(st, req.id()); };
  });
  ASSERT_TRUE(fake_->wait_control_calls(1, 10s));
  fake_->enqueue(text_item("ctl-gen", api::UNARY_STREAMING, {"x"}));
  ASSERT_TRUE(fake_->wait_for_outputs("ctl-gen", 3, 10s));
  ASSERT_EQ(fake_->send_cancellation("ctl-gen"), 1);

  ASSERT_TRUE(state_->aborted.wait_for(10s));
  ASSERT_TRUE(wait_item_call_closed("ctl-gen"));
  EXPECT_TRUE(eventually([&] { return state_->model_returned.load(); }));
  EXPECT_THAT(aborted_ids(), ::testing::ElementsAre("ctl-gen"));
  const int first_after = state_->first_after_record;
  ASSERT_GE(first_after, 0);
  int last_posted = -1;
  for (const auto& m : fake_->outputs_for("ctl-gen")) {
    for (const auto& t : output_texts(m)) last_posted = std::max(last_posted, std::stoi(t));
  }
  EXPECT_LT(last_posted, first_after + 10) << "first output after the cancellation: " << first_after;
  EXPECT_TRUE(calls_with_item("ctl-gen")[0].cancelled_by_client);
  expect_next_item_served("ctl-next");
}

TEST_F(WorkLoopCancelTest, PlatformEndingTheCallWhileTheModelRunsAbortsTheItem) {
  logging::ScopedLevel debug(logging::Level::debug);
  start_runner(1, [st = state_](TestRunner& r) {
    r.generate_fn = [st](api::RunnerItem req) { return until_aborted(st, req.id()); };
  });
  // The platform ends the call after the first message and three outputs.
  fake_->push_script(CallScript().take_work().wait_client_messages(4).finish(grpc::StatusCode::CANCELLED,
                                                                             "ended by the platform"));
  fake_->enqueue(text_item("end-gen", api::UNARY_STREAMING, {"x"}));

  ASSERT_TRUE(state_->aborted.wait_for(10s));
  EXPECT_TRUE(eventually([&] { return state_->model_returned.load(); }));
  EXPECT_THAT(aborted_ids(), ::testing::ElementsAre("end-gen"));
  EXPECT_TRUE(qp::_is_recently_aborted("end-gen"));
  // The model is told first; then the outputs are drained, then the call.
  ASSERT_TRUE(eventually([&] { return logs_.contains("Draining remaining request items after abort"); }));
  const std::vector<std::string> order = {"Abort item id 'end-gen'",
                                          "Draining remaining output items from stream after abort",
                                          "Draining remaining request items after abort"};
  std::vector<std::string> seen;
  for (const auto& r : logs_.records()) {
    for (const auto& line : order) {
      if (r.message == line) seen.push_back(line);
    }
  }
  EXPECT_EQ(seen, order);
  expect_next_item_served("end-next");
}

class WorkLoopLostCallTest : public WorkLoopCancelTest {
 protected:
  void SetUp() override {
    reoffer_ = true;
    WorkLoopCancelTest::SetUp();
  }
};

// Up to 60 outputs. The first run of an item begins only once the platform
// has dropped its call (so none of its outputs arrives and the item is
// offered again), and stops early once its abort callback ran.
qp::Generator<api::RunnerItemOutput> sixty_outputs(std::shared_ptr<AbortState> st, api::RunnerItem req,
                                                   std::shared_ptr<std::atomic<int>> runs,
                                                   FakePlatform* fake) {
  const bool first_run = ++*runs == 1;
  if (first_run) {
    fake->wait_until(
        [&] {
          for (const auto& c : fake->calls(CallKind::work)) {
            if (c.item_id == req.id() && c.final_status) return true;
          }
          return false;
        },
        10s);
  }
  for (int i = 0; i < 60; ++i) {
    if (first_run && st->aborted.is_set()) {
      st->first_after_record = i;  // where the model stopped
      co_return;
    }
    co_yield TestRunner::echo(req, " " + std::to_string(i));
    std::this_thread::sleep_for(1ms);
  }
}

// The platform drops the item's call (UNAVAILABLE) while the model works:
// a lost connection, not a cancellation. The model is told through its
// abort callback, the item is not recorded as aborted, and the item, offered
// again, is served in full.
TEST_F(WorkLoopLostCallTest, CallLostMidItemTellsTheModelAndTheItemIsServedAgain) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  start_runner(1, [st = state_, runs, fake = fake_.get()](TestRunner& r) {
    r.generate_fn = [=](api::RunnerItem req) { return sixty_outputs(st, std::move(req), runs, fake); };
  });
  fake_->push_script(CallScript().take_work().finish(grpc::StatusCode::UNAVAILABLE, "connection lost"));
  fake_->enqueue(text_item("lost-gen", api::UNARY_STREAMING, {"x"}));

  ASSERT_TRUE(state_->aborted.wait_for(10s));
  ASSERT_TRUE(fake_->wait_for_outputs("lost-gen", 60, 10s));
  ASSERT_TRUE(wait_item_call_closed("lost-gen"));
  stop_runner();
  EXPECT_THAT(aborted_ids(), ::testing::ElementsAre("lost-gen"));
  EXPECT_FALSE(qp::_is_recently_aborted("lost-gen"));
  EXPECT_EQ(runs->load(), 2);
  EXPECT_LT(state_->first_after_record.load(), 60);  // the first run stopped early
  EXPECT_TRUE(logs_.contains("Encountered a recoverable gRPC error: UNAVAILABLE. Reconnecting..."));
  const auto calls = calls_with_item("lost-gen");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[1].half_closed);
  EXPECT_EQ(calls[1].messages.size(), 61u);
}

// Answers every request it is given; ends when the requests end.
qp::Generator<api::RunnerItemOutput> answer_requests(qp::Generator<api::RunnerItem> requests,
                                                     std::shared_ptr<AbortState> st) {
  while (auto item = requests.next()) co_yield TestRunner::echo(*item, "");
  st->model_returned = true;
}

// An item cancelled inside its own work stream, or offered again after its
// cancellation was recorded: the runner ends its side of the call before it
// reads the call to its end, so a platform that waits for the runner's
// half-close ends the call and the loop goes on at once.
TEST_F(WorkLoopCancelTest, CancelledItemHalfClosesItsCallBeforeDrainingIt) {
  start_runner(1, [st = state_](TestRunner& r) {
    r.timing.request_stream_total_timeout = qp::utils::Seconds(60);  // the drain's only other end
    r.stream_fn = [st](qp::Generator<api::RunnerItem> requests) {
      return answer_requests(std::move(requests), st);
    };
  });

  // Cancelled inside the stream, once r0 was answered.
  api::MultiRunnerItemResponse cancelled;
  cancelled.mutable_status()->set_code(api::SUCCESS);
  auto* item = cancelled.add_runner_items();
  item->set_id("in-stream");
  item->mutable_processing_info()->mutable_status()->set_code(api::RUNNER_ITEM_CANCELLED);
  WorkUnit unit;
  unit.item = text_item("in-stream", api::STREAMING_STREAMING, {"r0"});
  unit.followups.push_back({cancelled, 0ms, 2});
  fake_->enqueue(unit);
  ASSERT_TRUE(state_->aborted.wait_for(10s));
  ASSERT_TRUE(wait_item_call_closed("in-stream"));
  ASSERT_TRUE(eventually([&] { return state_->model_returned.load(); }, 10s));
  EXPECT_THAT(aborted_ids(), ::testing::ElementsAre("in-stream"));
  const auto outputs = fake_->outputs_for("in-stream");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_THAT(output_texts(outputs[0]), ::testing::ElementsAre("r0"));

  // Offered again: refused at once, nothing posted.
  fake_->enqueue(text_item("in-stream", api::STREAMING_STREAMING, {"again"}));
  ASSERT_TRUE(fake_->wait_until([&] { return calls_with_item("in-stream").size() == 2; }, 10s));
  ASSERT_TRUE(wait_item_call_closed("in-stream"));
  expect_next_item_served("in-stream-next");
  ASSERT_TRUE(fake_->wait_until(
      [&] {
        const auto calls = calls_with_item("in-stream");
        return calls[0].final_status && calls[1].final_status;
      },
      10s));
  for (const auto& c : calls_with_item("in-stream")) {
    EXPECT_TRUE(c.half_closed);
    EXPECT_FALSE(c.cancelled_by_client);
  }
  EXPECT_EQ(fake_->outputs_for("in-stream").size(), 1u);
}

// Produces numbered outputs, paced, until the item's abort callback has run
// or the test gives up.
qp::Generator<api::RunnerItemOutput> until_aborted_or(std::shared_ptr<AbortState> st,
                                                      std::shared_ptr<qp::utils::Event> give_up) {
  struct Returned {
    AbortState* st;
    ~Returned() { st->model_returned = true; }
  } returned{st.get()};
  for (int i = 0; !st->aborted.is_set() && !give_up->is_set(); ++i) {
    api::RunnerItemOutput out;
    out.mutable_multi_output_response()->add_outputs()->mutable_data()->mutable_text()->set_raw(
        std::to_string(i));
    co_yield std::move(out);
    std::this_thread::sleep_for(1ms);
  }
}

// A task whose stop tells the test that stop() has gone past the tasks.
class SignallingTask : public qp::RunnerTask {
 public:
  explicit SignallingTask(std::shared_ptr<qp::utils::Event> stopped) : stopped_(std::move(stopped)) {}
  const std::string& item_id() const override { return item_id_; }
  bool is_done() const override { return false; }
  void stop(bool, bool) override { stopped_->set(); }
  api::RunnerItemOutput start() override { return {}; }
  void refresh(const std::string&, const api::AutoAnnotationRequest&) override {}

 private:
  std::shared_ptr<qp::utils::Event> stopped_;
  std::string item_id_ = "task-signalling-1";
};

// A loop may still be finishing its item after stop(): pooled loops are
// waited for by stop(), an inline loop returns at its own pace. A
// cancellation of that item must still reach it, so the control connection
// outlives the loops and ends only after them.
class CancelDuringStopTest : public WorkLoopCancelTest {
 protected:
  void run_case(int polls) {
    // Fresh for every run: the recently-aborted ids are process-wide.
    static std::atomic<int> run{0};
    const std::string id = "stop-gen-" + std::to_string(polls) + "-" + std::to_string(++run);
    auto give_up = std::make_shared<qp::utils::Event>();
    auto tasks_stopped = std::make_shared<qp::utils::Event>();
    start_runner(polls, [&, st = state_](TestRunner& r) {
      r.generate_fn = [st, give_up](api::RunnerItem) { return until_aborted_or(st, give_up); };
      std::lock_guard<std::mutex> lock(r.auto_annotation_tasks_lock);
      r.auto_annotation_tasks.set("signalling", std::make_shared<SignallingTask>(tasks_stopped));
    });
    // A failing run must not leave the model running for ever.
    struct GiveUp {
      std::shared_ptr<qp::utils::Event> e;
      ~GiveUp() { e->set(); }
    } give_up_at_end{give_up};
    ASSERT_TRUE(fake_->wait_control_calls(1, 10s));
    fake_->enqueue(text_item(id, api::UNARY_STREAMING, {"x"}));
    ASSERT_TRUE(fake_->wait_for_outputs(id, 3, 10s));

    auto stopping = std::async(std::launch::async, [this] { runner_->stop(); });
    ASSERT_TRUE(tasks_stopped->wait_for(10s));  // stop() is past the tasks
    EXPECT_EQ(fake_->send_cancellation(id), 1);
    EXPECT_TRUE(state_->aborted.wait_for(10s)) << "the cancellation did not reach the runner";
    give_up->set();
    ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
    EXPECT_THAT(aborted_ids(), ::testing::ElementsAre(id));
    EXPECT_TRUE(eventually([&] { return state_->model_returned.load(); }));
    // Once the loops have returned, the control connection ends.
    EXPECT_TRUE(fake_->wait_until([&] { return fake_->open_calls(CallKind::control) == 0; }, 10s));
  }
};

TEST_F(CancelDuringStopTest, PooledLoopsThatStopWaitsFor) { run_case(2); }

TEST_F(CancelDuringStopTest, InlineLoopThatStopDoesNotWaitFor) { run_case(1); }

}  // namespace
}  // namespace quelvora::testing
