// qp-test-labels: grpc
//
// The fake platform driven by a raw generated client over loopback gRPC.
#include "testing/fake_platform.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quelvora/api/service.grpc.pb.h"

namespace quelvora::testing {
namespace {

using namespace std::chrono_literals;
using api::MultiRunnerItemResponse;
using api::PostRunnerItemOutputsRequest;

// Upper bound for every wait on the fake in these tests. The waits end as soon as their condition
// holds, so this only limits how long a failing test blocks before its EXPECT reports the failure.
constexpr auto kWait = 10s;

// Builds the client channel. Reconnect backoff is capped at 500 ms to start with, so a channel
// whose server went away (RestartOnSamePort) retries soon after the fake listens again. The
// message size limits are set to -1, which lifts gRPC's default receive limit of 4 MiB;
// CarriesMessagesAbove128MiBBothWays depends on that.
std::shared_ptr<grpc::Channel> make_channel(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 500);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 500);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

// The first message of every call. The fake reads the call's kind from its runner_id: an id that
// starts with "control-" (kControlPrefix) makes a control call, as in
// ControlCallGetsCancellationsAndNoWork, and any other id makes a work call.
PostRunnerItemOutputsRequest start_message(const std::string& runner_id) {
  PostRunnerItemOutputsRequest m;
  m.set_runner_id(runner_id);
  m.mutable_status()->set_code(api::RUNNER_STREAM_START);
  return m;
}

// One successful output for `item_id`. The fake records it under that id, so outputs_for,
// output_count and wait_for_outputs see it, and it adds the id to the call's answered items, which
// reoffer_unanswered checks.
PostRunnerItemOutputsRequest output_for(const std::string& item_id) {
  PostRunnerItemOutputsRequest m;
  m.set_runner_item_id(item_id);
  m.mutable_status()->set_code(api::SUCCESS);
  m.add_runner_item_outputs()->mutable_multi_output_response()->mutable_status()->set_code(
      api::SUCCESS);
  return m;
}

// A unit with only its item id set: no follow-ups, no stream end and no scripted status, so a
// default work call serves it on the event thread and finishes with OK.
WorkUnit unit_for(const std::string& item_id) {
  WorkUnit u;
  u.item.set_id(item_id);
  return u;
}

// One ProcessRunnerItems call as the runner would make it.
struct Call {
  // The two metadata pairs come back in CallRecord::metadata. The 20 s deadline is longer than
  // kWait, so a stuck wait fails its EXPECT before gRPC ends the call. wait_for_ready makes the
  // call wait for a connection instead of failing at once with UNAVAILABLE, which matters after a
  // restart.
  Call(api::Platform::Stub& stub, const std::string& request_id, bool wait_for_ready = false) {
    ctx.AddMetadata("x-request-id", request_id);
    ctx.AddMetadata("authorization", "Key test-pat");
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    ctx.set_wait_for_ready(wait_for_ready);
    stream = stub.ProcessRunnerItems(&ctx);
  }
  // nullopt once the server has finished the call or the stream broke; Finish() then gives the
  // status.
  std::optional<MultiRunnerItemResponse> read() {
    MultiRunnerItemResponse r;
    if (!stream->Read(&r)) return std::nullopt;
    return r;
  }
  // Server initial metadata is readable only once it has arrived, so every test calls this after a
  // successful read(). Returns nullopt when the key is absent, as with a script's
  // no_initial_metadata().
  std::optional<std::string> server_metadata(const std::string& key) {
    const auto& md = ctx.GetServerInitialMetadata();
    auto it = md.find(key);
    if (it == md.end()) return std::nullopt;
    return std::string(it->second.data(), it->second.size());
  }
  // Half-closes, drains whatever the server still sends (follow-ups, a stream end) and returns the
  // final status. A default work call waits for this half-close before it finishes (Step::ending),
  // so a test that never closes leaves the call open.
  grpc::Status close() {
    stream->WritesDone();
    MultiRunnerItemResponse r;
    while (stream->Read(&r)) {
    }
    return stream->Finish();
  }

  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<PostRunnerItemOutputsRequest, MultiRunnerItemResponse>>
      stream;
};

class FakePlatformTest : public ::testing::Test {
 protected:
  // With a 200 ms idle poll, a call that finds no work gets its no-work answer after 200 ms
  // (IdlePollAnswersNoWorkAndRecordsClientCancel).
  void SetUp() override { start(FakePlatform::Options{.idle_poll_timeout = 200ms}); }

  // Replaces the fake. The stub is dropped first, and the new channel is made only after the new
  // fake has started, so address() names the port of the server just started.
  void start(FakePlatform::Options options) {
    stub_.reset();
    fake_ = std::make_unique<FakePlatform>(std::move(options));
    fake_->start();
    channel_ = make_channel(fake_->address());
    stub_ = api::Platform::NewStub(channel_);
  }

  // The record of call `seq` once gRPC has released it.
  CallRecord finished_call(std::uint64_t seq) {
    // Waits until the call is done, that is, gRPC released it. Only then are final_status,
    // half_closed and cancelled_by_client settled. On timeout the EXPECT fails and the record is
    // read anyway: an empty one when `seq` is unknown.
    EXPECT_TRUE(fake_->wait_until(
        [&] {
          for (const auto& c : fake_->calls())
            if (c.seq == seq && c.done) return true;
          return false;
        },
        kWait));
    for (auto& c : fake_->calls())
      if (c.seq == seq) return c;
    return {};
  }

  std::unique_ptr<FakePlatform> fake_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<api::Platform::Stub> stub_;
};

TEST_F(FakePlatformTest, WorkCallServesQueuedUnitAndIsRecorded) {
  // The fake reports the port it is listening on, and the address always uses the loopback
  // interface.
  EXPECT_NE(fake_->port(), 0);
  EXPECT_EQ(fake_->address(), "127.0.0.1:" + std::to_string(fake_->port()));
  fake_->enqueue(unit_for("item-1"));

  Call call(*stub_, "runner-abc");
  ASSERT_TRUE(call.stream->Write(start_message("runner-1")));
  auto first = call.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status().code(), api::SUCCESS);
  ASSERT_EQ(first->runner_items_size(), 1);
  EXPECT_EQ(first->runner_items(0).id(), "item-1");
  // Every served call gets a "req_id" (kReqIdKey) initial metadata entry. fresh_req_id() makes it
  // "fake-req-" plus a counter, and rfind with position 0 tests for that prefix.
  auto req_id = call.server_metadata("req_id");
  ASSERT_TRUE(req_id);
  EXPECT_EQ(req_id->rfind("fake-req-", 0), 0u) << *req_id;

  ASSERT_TRUE(call.stream->Write(output_for("item-1")));
  // Waiting until the output is recorded before closing keeps the record's two messages in a fixed
  // order before the half-close.
  EXPECT_TRUE(fake_->wait_for_outputs("item-1", 1, kWait));
  EXPECT_TRUE(call.close().ok());

  // Call sequence numbers start at 1 for each fake, so the first call of this test is call 1.
  const CallRecord rec = finished_call(1);
  EXPECT_EQ(rec.kind, CallKind::work);
  EXPECT_EQ(rec.metadata_value("x-request-id"), "runner-abc");
  EXPECT_EQ(rec.metadata_value("authorization"), "Key test-pat");
  ASSERT_EQ(rec.messages.size(), 2u);
  EXPECT_EQ(rec.messages[0].runner_id(), "runner-1");
  EXPECT_EQ(rec.messages[1].runner_item_id(), "item-1");
  EXPECT_TRUE(rec.half_closed);
  EXPECT_FALSE(rec.cancelled_by_client);
  ASSERT_TRUE(rec.final_status);
  EXPECT_EQ(rec.final_status->code, grpc::StatusCode::OK);
  EXPECT_EQ(rec.item_id, "item-1");
  EXPECT_EQ(rec.req_id, req_id);
  ASSERT_EQ(rec.responses.size(), 1u);
  EXPECT_EQ(fake_->outputs_for("item-1").size(), 1u);
  EXPECT_EQ(fake_->pending_work(), 0u);
}

// The queue holds task, others, item-1. Each call takes the first queued unit it may take. The
// call whose x-request-id lacks "-p" skips the task and takes "others-1"; the first "-p" call
// takes the task. By then only item-1 is left for the third call.
TEST_F(FakePlatformTest, UnitsKeptToOneSideOfTheLoopsGoOnlyThere) {
  WorkUnit task = unit_for("task-t-1");
  task.primary_loop_only = true;
  WorkUnit others = unit_for("others-1");
  others.other_loops_only = true;
  fake_->enqueue(task);
  fake_->enqueue(others);
  fake_->enqueue(unit_for("item-1"));
  // A call of another loop passes the task over; the primary loop's call
  // passes over what is for the other loops.
  Call other(*stub_, "runner-abc");
  ASSERT_TRUE(other.stream->Write(start_message("runner-1")));
  auto first = other.read();
  ASSERT_TRUE(first && first->runner_items_size() == 1);
  EXPECT_EQ(first->runner_items(0).id(), "others-1");
  Call primary(*stub_, "runner-def-p");
  ASSERT_TRUE(primary.stream->Write(start_message("runner-1")));
  auto second = primary.read();
  ASSERT_TRUE(second && second->runner_items_size() == 1);
  EXPECT_EQ(second->runner_items(0).id(), "task-t-1");
  Call primary_again(*stub_, "runner-ghi-p");
  ASSERT_TRUE(primary_again.stream->Write(start_message("runner-1")));
  auto third = primary_again.read();
  ASSERT_TRUE(third && third->runner_items_size() == 1);
  EXPECT_EQ(third->runner_items(0).id(), "item-1");
  EXPECT_TRUE(other.close().ok());
  EXPECT_TRUE(primary.close().ok());
  EXPECT_TRUE(primary_again.close().ok());
}

// A unit that fails the long poll ends the call that takes it with its
// status, in a default call as in a script's take_work step.
TEST_F(FakePlatformTest, UnitFailingThePollEndsItsCallWithItsStatus) {
  // Scripts go to calls in queue order. The first pass, "scripted", therefore runs the take_work
  // step, and the second pass finds no script and runs the default call.
  fake_->push_script(CallScript().take_work());
  for (const char* name : {"scripted", "default"}) {
    SCOPED_TRACE(name);
    WorkUnit failing = unit_for(std::string("failing-") + name);
    failing.fail_call_with = RpcStatus{grpc::StatusCode::INTERNAL, "the platform failed"};
    fake_->enqueue(failing);
    Call call(*stub_, "runner-abc");
    ASSERT_TRUE(call.stream->Write(start_message("runner-1")));
    // fail_call_with ends the call with that status and no response. close() still half-closes
    // before it reads the status.
    EXPECT_FALSE(call.read().has_value());  // no item handed out
    const grpc::Status status = call.close();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), "the platform failed");
    // The failing unit is used up and not queued again.
    EXPECT_EQ(fake_->pending_work(), 0u);
  }
}

// The benchmark options: every hand-out and first output is reported with
// its time, in that order; finished calls are forgotten but still counted.
TEST_F(FakePlatformTest, ItemObserverAndForgottenCallRecords) {
  struct Seen {
    ItemEvent event;
    std::string id;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  // keep_call_records=false: a finished call leaves calls() but still counts in call_count(). The
  // observer runs on the fake's threads, hence the mutex.
  FakePlatform::Options options{.idle_poll_timeout = 200ms};
  options.keep_call_records = false;
  options.record_messages = false;
  options.item_observer = [&](ItemEvent event, const std::string& id,
                              std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(mu);
    seen.push_back({event, id, at});
  };
  start(std::move(options));
  fake_->enqueue_all({unit_for("item-1"), unit_for("item-2")});
  EXPECT_EQ(fake_->pending_work(), 2u);

  for (const std::string id : {"item-1", "item-2"}) {
    Call call(*stub_, "runner-" + id);
    ASSERT_TRUE(call.stream->Write(start_message("runner-1")));
    auto first = call.read();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->runner_items_size(), 1);
    EXPECT_EQ(first->runner_items(0).id(), id);
    ASSERT_TRUE(call.stream->Write(output_for(id)));
    // output_count counts both outputs; item_observer reports only the first output of an item.
    ASSERT_TRUE(call.stream->Write(output_for(id)));  // a second output is not reported
    EXPECT_TRUE(call.close().ok());
  }
  EXPECT_TRUE(fake_->wait_until([&] { return fake_->calls().empty(); }, kWait));
  EXPECT_EQ(fake_->call_count(), 2u);
  EXPECT_EQ(fake_->output_count("item-2"), 2u);

  std::lock_guard lock(mu);
  // Four events, expected as: handed_out item-1, output_received item-1, handed_out item-2,
  // output_received item-2. So the event alternates with i % 2, and i < 2 picks the first item.
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i].event, i % 2 == 0 ? ItemEvent::handed_out : ItemEvent::output_received);
    EXPECT_EQ(seen[i].id, i < 2 ? "item-1" : "item-2");
    if (i > 0) {
      // Event times never go backwards in the order the observer saw them.
      EXPECT_LE(seen[i - 1].at, seen[i].at);
    }
  }
}

TEST_F(FakePlatformTest, StreamUnitSendsFollowupsStreamEndAndFinalStatus) {
  // A unit with follow-ups or a stream end is served by a driver thread rather than the event
  // thread. Its fixed req_id replaces the fresh one, and extra_initial_metadata goes out beside
  // it.
  WorkUnit u = unit_for("stream-1");
  u.req_id = "req-fixed";
  u.extra_initial_metadata = {{"tracing-span-info", "span-7"}};
  WorkUnit::Followup f;
  f.response.mutable_status()->set_code(api::SUCCESS);
  f.response.add_runner_items()->set_id("stream-1");
  // The start message is client message 1 and the output is message 2, so the follow-up goes out
  // right after the first output.
  f.after_client_messages = 2;  // after the first output
  u.followups.push_back(f);
  u.send_stream_end = true;
  u.final_status = RpcStatus{grpc::StatusCode::ABORTED, "scripted end"};
  fake_->enqueue(u);

  Call call(*stub_, "runner-s");
  ASSERT_TRUE(call.stream->Write(start_message("runner-1")));
  ASSERT_TRUE(call.read());
  EXPECT_EQ(call.server_metadata("req_id"), "req-fixed");
  EXPECT_EQ(call.server_metadata("tracing-span-info"), "span-7");
  ASSERT_TRUE(call.stream->Write(output_for("stream-1")));
  auto second = call.read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->runner_items(0).id(), "stream-1");
  // send_stream_end adds a RUNNER_STREAM_END response after the follow-ups. final_status then
  // replaces the default OK, and close() returns it.
  auto end = call.read();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status().code(), api::RUNNER_STREAM_END);
  const grpc::Status status = call.close();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(status.error_message(), "scripted end");
}

TEST_F(FakePlatformTest, IdlePollAnswersNoWorkAndRecordsClientCancel) {
  Call call(*stub_, "runner-idle");
  ASSERT_TRUE(call.stream->Write(start_message("runner-1")));
  // No work is queued, so after the 200 ms idle poll the answer is SUCCESS with no items, still
  // with a req_id.
  auto r = call.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status().code(), api::SUCCESS);
  EXPECT_EQ(r->runner_items_size(), 0);
  EXPECT_TRUE(call.server_metadata("req_id"));
  // The cancel reaches the fake as the call's end with cancellation, which sets
  // cancelled_by_client; item_id stays empty because nothing was served.
  call.ctx.TryCancel();
  EXPECT_EQ(call.stream->Finish().error_code(), grpc::StatusCode::CANCELLED);

  const CallRecord rec = finished_call(1);
  EXPECT_TRUE(rec.cancelled_by_client);
  EXPECT_FALSE(rec.item_id);
}

TEST_F(FakePlatformTest, ControlCallGetsCancellationsAndNoWork) {
  fake_->enqueue(unit_for("never-on-control"));
  Call call(*stub_, "runner-control-1");
  ASSERT_TRUE(call.stream->Write(start_message("control-runner-1")));
  // Waiting until the fake counts the call as a control call makes sure send_cancellation below
  // reaches it.
  ASSERT_TRUE(fake_->wait_control_calls(1, kWait));

  // Returns how many open control calls got the cancellation. The unit queued above stays queued:
  // control calls never take work.
  EXPECT_EQ(fake_->send_cancellation("item-9"), 1);
  auto r = call.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status().code(), api::SUCCESS);
  ASSERT_EQ(r->runner_items_size(), 1);
  EXPECT_EQ(r->runner_items(0).id(), "item-9");
  EXPECT_EQ(r->runner_items(0).processing_info().status().code(), api::RUNNER_ITEM_CANCELLED);
  EXPECT_EQ(fake_->pending_work(), 1u);

  // Returns the number of control calls ended; the client sees that status, and none stays open.
  EXPECT_EQ(fake_->end_control_calls(grpc::StatusCode::UNAVAILABLE, "control over"), 1);
  EXPECT_FALSE(call.read());
  const grpc::Status status = call.stream->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "control over");
  EXPECT_EQ(fake_->open_calls(CallKind::control), 0);
  EXPECT_EQ(finished_call(1).kind, CallKind::control);
}

TEST_F(FakePlatformTest, ScriptsRunInOrderOnWorkCalls) {
  // One script per call in push order: calls 1 to 4 get finish_with, respond_status, hang and the
  // custom script, and each call's seq matches its position.
  fake_->push_script(CallScript::finish_with(grpc::StatusCode::UNAVAILABLE, "platform down"));
  fake_->push_script(CallScript::respond_status(api::RUNNER_NEEDS_RETRY));
  fake_->push_script(CallScript::hang());
  fake_->push_script(CallScript()
                         .no_initial_metadata()
                         .wait_client_messages(2)
                         .send_status(api::CONN_DOES_NOT_EXIST)
                         .finish(grpc::StatusCode::OK));

  {  // finish_with: the status reaches the client, no response before it
    Call call(*stub_, "r1");
    ASSERT_TRUE(call.stream->Write(start_message("runner-1")));
    EXPECT_FALSE(call.read());
    const grpc::Status status = call.stream->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "platform down");
  }
  {  // respond_status: one response with that code, then the default end
    Call call(*stub_, "r2");
    ASSERT_TRUE(call.stream->Write(start_message("runner-1")));
    auto r = call.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status().code(), api::RUNNER_NEEDS_RETRY);
    EXPECT_TRUE(call.close().ok());
  }
  {  // hang: nothing arrives until the client cancels; the cancel is recorded
    Call call(*stub_, "r3");
    ASSERT_TRUE(call.stream->Write(start_message("runner-1")));
    // pending_scripts() == 1 shows this call has taken the hang script before the test cancels it.
    ASSERT_TRUE(fake_->wait_until([&] { return fake_->pending_scripts() == 1; }, kWait));
    call.ctx.TryCancel();
    EXPECT_FALSE(call.read());
    EXPECT_EQ(call.stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_TRUE(finished_call(3).cancelled_by_client);
    EXPECT_TRUE(finished_call(3).responses.empty());
  }
  {  // waits for the second client message; no "req_id" metadata
    // wait_client_messages(2) holds the response until both the start message and the output
    // arrived. no_initial_metadata means no "req_id" is sent.
    Call call(*stub_, "r4");
    ASSERT_TRUE(call.stream->Write(start_message("runner-1")));
    ASSERT_TRUE(call.stream->Write(output_for("x")));
    auto r = call.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status().code(), api::CONN_DOES_NOT_EXIST);
    EXPECT_FALSE(call.server_metadata("req_id"));
    EXPECT_TRUE(call.close().ok());
  }
  for (const auto& c : fake_->calls()) EXPECT_TRUE(c.scripted) << c.seq;
}

TEST_F(FakePlatformTest, RestartOnSamePortEndsOpenCallsAndServesOldChannel) {
  fake_->push_script(CallScript::hang());
  const int port = fake_->port();
  Call hanging(*stub_, "r-hang");
  ASSERT_TRUE(hanging.stream->Write(start_message("runner-1")));
  // The hanging call must be open before the restart, so the restart is what ends it.
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->open_calls(CallKind::work) == 1; }, kWait));

  fake_->restart();
  EXPECT_EQ(fake_->port(), port);
  EXPECT_TRUE(fake_->running());
  EXPECT_FALSE(hanging.read());
  // The fake ends open calls with UNAVAILABLE on stop, and the record shows it was not the client
  // that cancelled.
  EXPECT_EQ(hanging.stream->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_FALSE(finished_call(1).cancelled_by_client);

  // stop() then restart() straight away works too.
  fake_->stop();
  EXPECT_FALSE(fake_->running());
  fake_->restart();
  EXPECT_EQ(fake_->port(), port);

  fake_->enqueue(unit_for("after-restart"));
  // The old channel may still be in reconnect backoff after the second restart. wait_for_ready
  // makes the call wait for the reconnect to the same port instead of failing at once.
  Call call(*stub_, "r-new", /*wait_for_ready=*/true);
  ASSERT_TRUE(call.stream->Write(start_message("runner-1")));
  auto r = call.read();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->runner_items_size(), 1);
  EXPECT_EQ(r->runner_items(0).id(), "after-restart");
  EXPECT_TRUE(call.close().ok());
}

TEST_F(FakePlatformTest, ReofferPutsBackUnitsOfCallsThatDiedWithoutOutput) {
  // reoffer_unanswered: when a call ends without an output for a unit it took, the unit goes back
  // on the queue and the record is marked reoffered.
  start(FakePlatform::Options{.idle_poll_timeout = 200ms, .reoffer_unanswered = true});
  fake_->enqueue(unit_for("item-r"));
  {
    Call call(*stub_, "r1");
    ASSERT_TRUE(call.stream->Write(start_message("runner-1")));
    ASSERT_TRUE(call.read());
    call.ctx.TryCancel();
    call.stream->Finish();
  }
  EXPECT_TRUE(finished_call(1).reoffered);
  EXPECT_EQ(fake_->pending_work(), 1u);
  // The second call answers the reoffered unit, so it is not put back and the queue ends empty.
  Call call(*stub_, "r2");
  ASSERT_TRUE(call.stream->Write(start_message("runner-1")));
  auto r = call.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->runner_items(0).id(), "item-r");
  ASSERT_TRUE(call.stream->Write(output_for("item-r")));
  EXPECT_TRUE(call.close().ok());
  EXPECT_FALSE(finished_call(2).reoffered);
  EXPECT_EQ(fake_->pending_work(), 0u);
}

TEST_F(FakePlatformTest, PostAnnotationsRejectsChosenIdsAndScriptedFailures) {
  api::PostAnnotationsRequest req;
  for (const char* input : {"in-1", "in-2", "in-3"}) {
    api::Annotation* a = req.add_annotations();
    a->set_input_id(input);
  }
  req.mutable_annotations(2)->set_id("ann-3");
  // A rejection matches an annotation either by its input_id (in-2) or by its own id (ann-3). Each
  // rejected annotation gets FAILURE in an otherwise successful response.
  fake_->reject_annotation_ids({"in-2", "ann-3"});

  {
    grpc::ClientContext ctx;
    api::PostAnnotationsResponse resp;
    ASSERT_TRUE(stub_->PostAnnotations(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.status().code(), api::SUCCESS);
    ASSERT_EQ(resp.annotations_size(), 3);
    EXPECT_EQ(resp.annotations(0).input_id(), "in-1");
    EXPECT_EQ(resp.annotations(0).status().code(), api::SUCCESS);
    EXPECT_EQ(resp.annotations(1).status().code(), api::FAILURE);
    EXPECT_EQ(resp.annotations(2).status().code(), api::FAILURE);
  }
  // From here the whole RPC fails with this status. Setting it back to OK below turns the failure
  // off again.
  fake_->fail_annotations_rpc(grpc::StatusCode::INTERNAL, "boom");
  {
    grpc::ClientContext ctx;
    api::PostAnnotationsResponse resp;
    const grpc::Status s = stub_->PostAnnotations(&ctx, req, &resp);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(s.error_message(), "boom");
  }
  fake_->fail_annotations_rpc(grpc::StatusCode::OK);
  fake_->delay_annotations(5s);
  {
    grpc::ClientContext ctx;
    // The 5 s delay outlasts the 200 ms deadline, so the client gives up with DEADLINE_EXCEEDED.
    ctx.set_deadline(std::chrono::system_clock::now() + 200ms);
    api::PostAnnotationsResponse resp;
    EXPECT_EQ(stub_->PostAnnotations(&ctx, req, &resp).error_code(),
              grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  // All three requests are recorded, also the failed and the timed-out one.
  EXPECT_EQ(fake_->annotation_requests().size(), 3u);

  api::PostRunnerReplicaTaskMetricsRequest mreq;
  mreq.add_runner_replica_task_metrics()->set_task_id("t1");
  grpc::ClientContext mctx;
  api::PostRunnerReplicaTaskMetricsResponse mresp;
  // Without a failure or delay set, the metrics RPC answers SUCCESS (metrics_answer_) and records
  // the request.
  ASSERT_TRUE(stub_->PostRunnerReplicaTaskMetrics(&mctx, mreq, &mresp).ok());
  EXPECT_EQ(mresp.status().code(), api::SUCCESS);
  ASSERT_EQ(fake_->metrics_requests().size(), 1u);
  EXPECT_EQ(fake_->metrics_requests()[0].runner_replica_task_metrics(0).task_id(), "t1");
}

TEST_F(FakePlatformTest, CarriesMessagesAbove128MiBBothWays) {
  // 130 MiB, above the 128 MiB this test's name sets as its threshold, sent in both directions.
  const std::string big(130u << 20, 'x');
  WorkUnit u = unit_for("big-in");
  u.item.mutable_post_model_outputs_request()
      ->add_inputs()
      ->mutable_data()
      ->mutable_image()
      ->set_base64(big);
  fake_->enqueue(std::move(u));

  Call call(*stub_, "r-big");
  ASSERT_TRUE(call.stream->Write(start_message("runner-1")));
  auto r = call.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(
      r->runner_items(0).post_model_outputs_request().inputs(0).data().image().base64().size(),
      big.size());
  PostRunnerItemOutputsRequest out = output_for("big-in");
  out.mutable_runner_item_outputs(0)
      ->mutable_multi_output_response()
      ->add_outputs()
      ->mutable_data()
      ->mutable_image()
      ->set_base64(big);
  ASSERT_TRUE(call.stream->Write(out));
  EXPECT_TRUE(call.close().ok());
  const auto outputs = fake_->outputs_for("big-in");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0]
                .runner_item_outputs(0)
                .multi_output_response()
                .outputs(0)
                .data()
                .image()
                .base64()
                .size(),
            big.size());
}

TEST_F(FakePlatformTest, StopEndsEveryWaitingCallWithUnavailable) {
  // An idle_poll_timeout of 0 never answers an empty poll, so the work call stays waiting. A
  // one-hour delay keeps the annotations call waiting too.
  start(FakePlatform::Options{.idle_poll_timeout = 0ms});  // long poll without limit
  fake_->delay_annotations(std::chrono::hours(1));

  Call work(*stub_, "r-work");
  ASSERT_TRUE(work.stream->Write(start_message("runner-1")));
  Call control(*stub_, "r-control");
  ASSERT_TRUE(control.stream->Write(start_message("control-runner-1")));
  ASSERT_TRUE(fake_->wait_control_calls(1, kWait));
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->open_calls(CallKind::work) == 1; }, kWait));

  grpc::ClientContext actx;
  api::PostAnnotationsRequest areq;
  api::PostAnnotationsResponse aresp;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<grpc::Status> astatus;
  // The callback API leaves the test thread free to call stop() while the annotations call is
  // still unanswered.
  stub_->async()->PostAnnotations(&actx, &areq, &aresp, [&](grpc::Status s) {
    std::lock_guard lk(mu);
    astatus = s;
    cv.notify_all();
  });
  // Waiting until the fake has recorded the request makes stop() end a call the fake already
  // holds.
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->annotation_requests().size() == 1; }, kWait));

  fake_->stop();
  EXPECT_EQ(work.stream->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(control.stream->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  std::unique_lock lk(mu);
  // The callback runs on a gRPC thread, hence the mutex and the condition variable bounded by
  // kWait.
  ASSERT_TRUE(cv.wait_for(lk, kWait, [&] { return astatus.has_value(); }));
  EXPECT_EQ(astatus->error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(fake_->pending_work(), 0u);
  // After stop() every call is done, and each one was ended by the fake rather than cancelled by
  // the client.
  for (const auto& c : fake_->calls()) {
    EXPECT_TRUE(c.done);
    EXPECT_FALSE(c.cancelled_by_client);
  }
}

}  // namespace
}  // namespace quelvora::testing
