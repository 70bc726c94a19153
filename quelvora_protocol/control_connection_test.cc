// The control connection against the fake platform (opening request,
// cancellations, reconnects, stop) and against a stub double (errors other
// than gRPC's, no stub).
// qp-test-labels: grpc
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "testing/test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "quelvora/client/stream_call.h"
#include "quelvora/client/stub.h"
#include "quelvora/utils/logging.h"
#include "quelvora_protocol/base_runner.h"
#include "quelvora_protocol/cancellation.h"
#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/event.h"
#include "quelvora_protocol/utils/threads.h"
#include "testing/fake_platform.h"
#include "testing/test_runner.h"

namespace quelvora_protocol {
namespace {

using namespace std::chrono_literals;
using google::protobuf::util::MessageDifferencer;
using quelvora::testing::CallKind;
using quelvora::testing::CallRecord;
using quelvora::testing::FakePlatform;
using quelvora::testing::runner_options;
using quelvora::testing::TestRunner;
namespace logging = quelvora::utils::logging;
namespace client = quelvora::client;

// Bound on every wait in these tests; a passing test returns as soon as its condition holds, so
// this size only matters when something hangs.
constexpr auto kLong = 30s;

using quelvora::testing::eventually;

// The control thread copies runner.timing once when it starts, so this must run before a
// ControlLoop is built; changing timing afterwards does not affect a running loop. At 5ms, a
// reconnect or no-stub cycle fits well inside any wait here.
void shrink(utils::RunnerTiming& timing) {
  timing.control_no_stub_wait = 5ms;
  timing.control_reconnect_pause = 5ms;
  timing.control_error_pause = 5ms;
}

// Abort callback that records ids; shared with the callback.
struct Aborts {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ids;
  // The predicate is checked under mu before any waiting, so an abort recorded before this call is
  // seen at once. Returns false only after kLong passes without the id.
  bool wait_for(const std::string& id) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kLong, [&] { return std::find(ids.begin(), ids.end(), id) != ids.end(); });
  }
};

// The callback holds the shared_ptr, so the recorder stays alive as long as the process-wide
// callback can still run, even past the test body.
std::shared_ptr<Aborts> record_aborts() {
  auto aborts = std::make_shared<Aborts>();
  register_item_abort_callback([aborts](const std::string& id) {
    std::lock_guard<std::mutex> lock(aborts->mu);
    aborts->ids.push_back(id);
    aborts->cv.notify_all();
  });
  return aborts;
}

// Sets only the id and the status code, which are the item fields handle_response examines.
api::RunnerItem item_with_status(const std::string& id, api::StatusCode code) {
  api::RunnerItem item;
  item.set_id(id);
  item.mutable_processing_info()->mutable_status()->set_code(code);
  return item;
}

// Runs the control loop on a thread the test owns, and stops it at the end.
class ControlLoop {
 public:
  // Runs the same loop as _launch_control_connection, but synchronously on an owned thread. ended_
  // is set only after the loop returns, so wait_ended reports the loop's own end.
  explicit ControlLoop(BaseRunner& runner) : runner_(runner) {
    thread_ = utils::NamedThread("control-connection", [this] {
      _start_control_connection(runner_);
      ended_.set();
    });
  }
  // The stop must come before the join: the control call has no deadline, so joining first could
  // block for as long as the fake keeps the stream open.
  ~ControlLoop() {
    stop();
    thread_.join();
  }
  // Both steps are needed. is_stop is only tested at the top of a cycle, while the handle's stop
  // ends the pauses at once and cancels the open call, so the thread leaves its read promptly.
  void stop() {
    runner_.is_stop = true;
    _stop_control_connection(runner_);
  }
  bool wait_ended() { return ended_.wait_for(kLong); }

 private:
  BaseRunner& runner_;
  utils::Event ended_;
  utils::NamedThread thread_;
};

// The fake starts first because the runner's options take its address. The log is cleared so lines
// written while building the runner do not count in the tests' assertions.
class ControlConnectionTest : public ::testing::Test {
 protected:
  ControlConnectionTest() {
    fake.start();
    runner = std::make_unique<TestRunner>(runner_options(fake.address()));
    shrink(runner->timing);
    log.clear();
  }
  // The loop is stopped and joined before the process-wide abort callback is set back to the
  // default, so no abort from this test reaches the default callback.
  ~ControlConnectionTest() override {
    loop.reset();
    register_item_abort_callback(&_default_abort_callback);
  }

  // Holds every control call the fake has seen, including ended ones: after one reconnect there
  // are 2 records while open_calls is 1.
  std::vector<CallRecord> control_calls() { return fake.calls(CallKind::control); }

  logging::CaptureSink log;
  FakePlatform fake;
  std::unique_ptr<TestRunner> runner;
  std::unique_ptr<ControlLoop> loop;
};

// The call's record can exist before the opening request arrives, so the test waits for the first
// message before comparing. runner_id "runner-1" becomes "control-runner-1".
TEST_F(ControlConnectionTest, OpensWithTheControlRequestAndMetadata) {
  loop = std::make_unique<ControlLoop>(*runner);
  ASSERT_TRUE(fake.wait_control_calls(1, kLong));
  ASSERT_TRUE(fake.wait_until([&] { return !control_calls().at(0).messages.empty(); }, kLong));
  const CallRecord call = control_calls().at(0);

  api::PostRunnerItemOutputsRequest expected;
  *expected.mutable_user_app_id() = runner->user_app_id;
  expected.set_runner_id("control-runner-1");
  expected.set_runner_replica_id(runner->runner_replica_id);
  expected.set_nodepool_id("nodepool-1");
  expected.set_compute_cluster_id("cluster-1");
  expected.mutable_status()->set_code(api::RUNNER_STREAM_START);
  expected.mutable_status()->set_description("Control connection");
  EXPECT_TRUE(MessageDifferencer::Equals(call.messages.at(0), expected))
      << call.messages.at(0).DebugString();
  // Exactly one message, and no half-close: the thread sends only the opening request and leaves
  // the request side open while it listens.
  EXPECT_EQ(call.message_count, 1u);
  EXPECT_FALSE(call.half_closed);  // the request side stays open while listening

  // The id is "runner-control-" followed by uuid4_hex, 32 hex digits. Only the first credentials
  // pair is passed to the call, so only that pair is checked.
  const auto req_id = call.metadata_value("x-request-id");
  ASSERT_TRUE(req_id);
  EXPECT_TRUE(std::regex_match(*req_id, std::regex("runner-control-[0-9a-f]{32}"))) << *req_id;
  const auto& [auth_key, auth_value] = runner->auth_helper.metadata.at(0);
  EXPECT_EQ(call.metadata_value(auth_key), auth_value);

  // The "established" line is logged after the call is opened and registered with the handle, so
  // it can trail the fake's view of the call.
  EXPECT_TRUE(eventually([&] {
    return log.contains("Control connection established, listening for cancellations...",
                        logging::Level::info);
  }));
  // Index 0 is the thread's first line, because the fixture cleared the log.
  EXPECT_EQ(log.messages().at(0), "Starting control connection with runner_id: control-runner-1");
}

// Each ignored response fails a different check in handle_response: zero items, one item with
// another status, and two items even though the first is cancelled.
TEST_F(ControlConnectionTest, OnlyASingleCancelledItemTriggersAnAbort) {
  auto aborts = record_aborts();
  loop = std::make_unique<ControlLoop>(*runner);
  ASSERT_TRUE(fake.wait_control_calls(1, kLong));

  api::MultiRunnerItemResponse no_item;
  no_item.mutable_status()->set_code(api::SUCCESS);
  api::MultiRunnerItemResponse other_status;
  *other_status.add_runner_items() = item_with_status("ctl-other", api::RUNNER_PROCESSING_FAILED);
  api::MultiRunnerItemResponse two_items;
  *two_items.add_runner_items() = item_with_status("ctl-two-a", api::RUNNER_ITEM_CANCELLED);
  *two_items.add_runner_items() = item_with_status("ctl-two-b", api::SUCCESS);
  for (const auto& r : {no_item, other_status, two_items}) ASSERT_EQ(fake.send_control_response(r), 1);
  // Fresh for every run: the recently-aborted ids are process-wide.
  static int run = 0;
  // The static counter gives each repetition a new id (ctl-cancelled-1, then -2), since an id
  // already aborted would be treated as recently aborted.
  const std::string cancelled = "ctl-cancelled-" + std::to_string(++run);
  ASSERT_EQ(fake.send_cancellation(cancelled), 1);

  // Responses are handled in order: once the last one aborted, the others
  // were seen and ignored.
  ASSERT_TRUE(aborts->wait_for(cancelled));
  {
    std::lock_guard<std::mutex> lock(aborts->mu);
    // A single recorded id also shows that ctl-two-a, though cancelled, was not aborted.
    EXPECT_EQ(aborts->ids, std::vector<std::string>{cancelled});
  }
  EXPECT_EQ(log.count("Cancellation received on control connection for item_id: " + cancelled,
                      logging::Level::info),
            1);
  EXPECT_EQ(log.count("Cancellation received"), 1);
  EXPECT_EQ(log.count("Abort item id"), 1);
}

// The end of start() stops the connection and then counts on no abort work
// of it beginning any more: the abort callback would run for a runner the
// program may be destroying. That holds for a cancellation the thread had
// already read when the connection was told to stop.
TEST_F(ControlConnectionTest, ACancellationReadBeforeTheStopStartsNoAbortWork) {
  auto aborts = record_aborts();
  static int run = 0;  // fresh for every run: the recently-aborted ids are process-wide
  const std::string id = "ctl-read-before-stop-" + std::to_string(++run);
  // The hook runs after the "received" line and before with_runner_for_control. Stopping here puts
  // the stop exactly between reading the cancellation and starting abort work.
  testing_hooks::set_control_cancellation_read_hook(
      [this](const std::string&) { _stop_control_connection(*runner); });
  // Clears the process-wide hook on every exit path, including an ASSERT that returns early.
  struct ClearHook {
    ~ClearHook() { testing_hooks::set_control_cancellation_read_hook({}); }
  } clear_hook;
  loop = std::make_unique<ControlLoop>(*runner);
  ASSERT_TRUE(fake.wait_control_calls(1, kLong));
  ASSERT_EQ(fake.send_cancellation(id), 1);
  // The stop from the hook also cancels the open call, so the loop returns without the fake ending
  // the stream.
  ASSERT_TRUE(loop->wait_ended());

  EXPECT_TRUE(log.contains("Cancellation received on control connection for item_id: " + id));
  // The id is not marked as recently aborted and no abort line was logged, so _trigger_abort never
  // ran for it.
  EXPECT_FALSE(_is_recently_aborted(id));
  EXPECT_FALSE(log.contains("Abort item id"));
  std::lock_guard<std::mutex> lock(aborts->mu);
  EXPECT_TRUE(aborts->ids.empty());
}

// Three different ends: status OK takes the clean path (info line, then the reconnect pause);
// UNAVAILABLE raises RpcError (warning with traceback, then the error pause and the reconnect
// pause); a restart drops the call in whatever way the fake produces.
TEST_F(ControlConnectionTest, ReconnectsAfterACleanEndAnErrorAndARestart) {
  loop = std::make_unique<ControlLoop>(*runner);
  ASSERT_TRUE(fake.wait_control_calls(1, kLong));

  ASSERT_EQ(fake.end_control_calls(grpc::StatusCode::OK), 1);
  // One open call with two records means the first call closed and exactly one new call replaced
  // it.
  ASSERT_TRUE(fake.wait_until([&] { return fake.open_calls(CallKind::control) == 1 &&
                                           control_calls().size() == 2; }, kLong));
  EXPECT_EQ(log.count("Control connection stream ended, reconnecting...", logging::Level::info), 1);

  ASSERT_EQ(fake.end_control_calls(grpc::StatusCode::UNAVAILABLE, "platform away"), 1);
  ASSERT_TRUE(fake.wait_until([&] { return control_calls().size() == 3; }, kLong));
  std::optional<logging::Record> warning;
  for (const auto& r : log.records()) {
    // Keeps the last matching record, so the check uses the most recent warning.
    if (r.message == "Control connection gRPC error, reconnecting in 5s...") warning = r;
  }
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->level, logging::Level::warning);
  EXPECT_NE(warning->traceback.find("RpcError: UNAVAILABLE: platform away"), std::string::npos)
      << warning->traceback;

  fake.restart();
  // Uses >= 4 because a restart may cost more than one attempt before a call stays open.
  ASSERT_TRUE(fake.wait_until([&] { return fake.open_calls(CallKind::control) == 1 &&
                                           control_calls().size() >= 4; }, kLong));

  // Same opening request, a new request id every time.
  const auto calls = control_calls();
  // As many distinct ids as calls means each connection got a fresh request id. A missing id maps
  // to "" and would reduce the count.
  std::set<std::string> req_ids;
  for (const auto& c : calls) {
    req_ids.insert(c.metadata_value("x-request-id").value_or(""));
    ASSERT_FALSE(c.messages.empty());
    EXPECT_TRUE(MessageDifferencer::Equals(c.messages.at(0), calls.at(0).messages.at(0)));
  }
  EXPECT_EQ(req_ids.size(), calls.size());
}

// A response that does not parse (a string that is not valid UTF-8) is an
// error of the connection: logged at error level, the call cancelled (the
// platform would keep it open), and a new connection after the usual pause
// still hears cancellations.
TEST_F(ControlConnectionTest, ResponseThatDoesNotParseIsAnErrorAndTheConnectionReconnects) {
  // The bad item id makes reading throw something other than RpcError, so the loop takes the
  // catch-all path: it logs at error level and cancels the call.
  auto aborts = record_aborts();
  loop = std::make_unique<ControlLoop>(*runner);
  ASSERT_TRUE(fake.wait_control_calls(1, kLong));
  api::MultiRunnerItemResponse bad;
  *bad.add_runner_items() = item_with_status("ctl-\xff\xfe", api::RUNNER_ITEM_CANCELLED);
  ASSERT_EQ(fake.send_control_response(bad), 1);

  ASSERT_TRUE(fake.wait_until([&] { return control_calls().size() == 2 && fake.open_calls(CallKind::control) == 1; },
                              kLong));
  // Set by call->cancel() in the catch-all branch. The clean-end and RpcError paths do not cancel.
  EXPECT_TRUE(control_calls().at(0).cancelled_by_client);
  std::optional<logging::Record> error;
  for (const auto& r : log.records()) {
    if (r.message == "Control connection error, reconnecting in 5s...") error = r;
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->level, logging::Level::error);
  EXPECT_NE(error->traceback.find("MalformedResponseError"), std::string::npos) << error->traceback;

  // Fresh per repetition, as in the other cancellation tests.
  static int run = 0;
  const std::string cancelled = "ctl-after-bad-" + std::to_string(++run);
  ASSERT_EQ(fake.send_cancellation(cancelled), 1);
  ASSERT_TRUE(aborts->wait_for(cancelled));
  std::lock_guard<std::mutex> lock(aborts->mu);
  EXPECT_EQ(aborts->ids, std::vector<std::string>{cancelled});
}

// With one-hour pauses, ending within kLong proves the stop cut both the open read and any pause
// short.
TEST_F(ControlConnectionTest, StopEndsTheThreadPromptlyWhileTheCallIsOpen) {
  // Long pauses: a stop that did not cut them short would not end the thread.
  runner->timing.control_error_pause = 1h;
  runner->timing.control_reconnect_pause = 1h;
  loop = std::make_unique<ControlLoop>(*runner);
  ASSERT_TRUE(fake.wait_control_calls(1, kLong));
  ASSERT_TRUE(eventually([&] { return log.contains("Control connection established"); }));

  // The call has no deadline and the fake never ends it: only the stop can.
  loop->stop();
  ASSERT_TRUE(loop->wait_ended());
  // A stream ended by the stop logs no "reconnecting" line, so the last line is "Control
  // connection stopped".
  EXPECT_EQ(log.messages().back(), "Control connection stopped");
  EXPECT_FALSE(log.contains("reconnecting"));
  // No open control calls means the cancellation reached the fake. A single record means no
  // reconnect followed the stop.
  EXPECT_TRUE(fake.wait_until([&] { return fake.open_calls(CallKind::control) == 0; }, kLong));
  EXPECT_EQ(control_calls().size(), 1u);
}

// The identity is still read and "Starting" logged, then should_stop is already true before the
// first cycle. The loop returns on the test thread without opening any call.
TEST_F(ControlConnectionTest, StoppedBeforeTheFirstCycleOpensNothing) {
  runner->is_stop = true;
  _start_control_connection(*runner);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "Starting control connection with runner_id: control-runner-1",
                                "Control connection stopped"}));
  EXPECT_EQ(fake.call_count(), 0u);
}

// ------------------------------------------------------------ with a double

// A call whose reads are scripted; records cancellations.
class ScriptedCall : public client::StreamCall {
 public:
  // Each read returns, or throws, whatever the script function produces. Cancellation only flips
  // the flag that the status queries report.
  explicit ScriptedCall(std::function<client::ReadResult()> next) : next_(std::move(next)) {}
  client::ReadResult read_for(std::chrono::nanoseconds) override { return next_(); }
  bool wait_initial_metadata_for(std::chrono::nanoseconds) override { return true; }
  client::Metadata initial_metadata() const override { return {}; }
  bool is_active() const override { return !cancelled_; }
  bool done() const override { return cancelled_; }
  bool cancelled() const override { return cancelled_; }
  // exchange makes only the first cancel report true.
  bool cancel() override { return !cancelled_.exchange(true); }
  bool wait_done_for(std::chrono::nanoseconds) override { return cancelled_; }

  std::atomic<bool> cancelled_{false};

 private:
  std::function<client::ReadResult()> next_;
};

// A stub whose first call fails with an error other than gRPC's while open;
// later calls end cleanly at once.
class FailingStub : public client::Stub {
 public:
  // The first call's read throws std::logic_error, which is not an RpcError, so it reaches the
  // loop's catch-all. Every later call reads End at once and takes the clean path. Each queue is
  // kept so the test can check it was closed.
  std::shared_ptr<client::StreamCall> ProcessRunnerItems(std::shared_ptr<client::SendQueue> requests,
                                                         client::CallOptions) override {
    std::lock_guard<std::mutex> lock(mu);
    queues.push_back(requests);
    const bool first = calls.empty();
    auto call = std::make_shared<ScriptedCall>([first]() -> client::ReadResult {
      if (first) throw std::logic_error("listener broke");
      return client::ReadResult{client::ReadResult::Kind::End, {}};
    });
    calls.push_back(call);
    return call;
  }
  // These RPCs are not reached by the control loop; they throw if called.
  api::PostRunnerReplicaTaskMetricsResponse PostRunnerReplicaTaskMetrics(
      const api::PostRunnerReplicaTaskMetricsRequest&, const client::Metadata&,
      std::optional<std::chrono::duration<double>>) override {
    throw RuntimeError("not used");
  }
  api::PostAnnotationsResponse PostAnnotations(const api::PostAnnotationsRequest&,
                                               const client::Metadata&,
                                               std::optional<std::chrono::duration<double>>) override {
    throw RuntimeError("not used");
  }

  std::mutex mu;
  std::vector<std::shared_ptr<client::SendQueue>> queues;
  std::vector<std::shared_ptr<ScriptedCall>> calls;
};

// Checks that the last queued entry is EndOfQueue: both the error path and the clean-end path
// close the send queue.
bool ends_with_end_of_queue(const client::SendQueue& queue) {
  const auto pending = queue.pending();
  return !pending.empty() && std::holds_alternative<client::EndOfQueue>(pending.back());
}

TEST(ControlConnectionDoubleTest, OtherErrorsAreLoggedTheCallCancelledAndRetried) {
  logging::CaptureSink log;
  auto stub = std::make_shared<FailingStub>();
  // The address is never dialled, because stub_factory supplies the double and a null channel.
  auto options = runner_options("127.0.0.1:1");
  options.stub_factory = [stub] {
    return std::make_pair(std::shared_ptr<client::Stub>(stub), std::shared_ptr<grpc::Channel>());
  };
  TestRunner runner(std::move(options));
  shrink(runner.timing);
  auto loop = std::make_unique<ControlLoop>(runner);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(stub->mu);
    return stub->calls.size() >= 2;
  }));
  // Joining the thread here ensures the second call's clean end has put EndOfQueue before its
  // queue is inspected.
  loop.reset();

  std::lock_guard<std::mutex> lock(stub->mu);
  // Only the catch-all path cancels, so this shows the abandoned first call was cancelled.
  EXPECT_TRUE(stub->calls[0]->cancelled_);  // abandoned, so cancelled
  EXPECT_TRUE(ends_with_end_of_queue(*stub->queues[0]));
  EXPECT_TRUE(ends_with_end_of_queue(*stub->queues[1]));
  std::optional<logging::Record> error;
  for (const auto& r : log.records()) {
    if (r.message == "Control connection error, reconnecting in 5s...") error = r;
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->level, logging::Level::error);
  EXPECT_NE(error->traceback.find("std::logic_error: listener broke"), std::string::npos)
      << error->traceback;
}

// Without a stub each cycle only waits control_no_stub_wait, and that branch logs nothing.
TEST(ControlConnectionDoubleTest, WaitsSilentlyForAStub) {
  logging::CaptureSink log;
  auto stub = std::make_shared<FailingStub>();
  auto have_stub = std::make_shared<std::atomic<bool>>(false);
  auto options = runner_options("127.0.0.1:1");
  options.stub_factory = [stub, have_stub] {
    std::shared_ptr<client::Stub> s;
    if (*have_stub) s = stub;
    return std::make_pair(s, std::shared_ptr<grpc::Channel>());
  };
  TestRunner runner(std::move(options));
  ASSERT_EQ(runner.stub(), nullptr);
  shrink(runner.timing);
  // Cleared after the runner is built, so only the loop's lines are counted.
  log.clear();
  ControlLoop loop(runner);
  ASSERT_TRUE(eventually([&] { return log.contains("Starting control connection"); }));
  // Several no-stub cycles pass without a line.
  const auto cycles_deadline = std::chrono::steady_clock::now() + 50ms;
  while (std::chrono::steady_clock::now() < cycles_deadline) std::this_thread::yield();
  // About 10 cycles of 5ms pass in 50ms, and still only the "Starting" line is logged.
  EXPECT_EQ(log.messages().size(), 1u);

  *have_stub = true;
  // The loop reads runner.stub() again on each cycle, so after the update a later cycle finds the
  // stub and opens a call.
  runner._update_stub();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(stub->mu);
    return !stub->calls.empty();
  }));
}

}  // namespace
}  // namespace quelvora_protocol
