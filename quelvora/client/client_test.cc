// qp-test-labels: grpc
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quelvora/client/base.h"
#include "quelvora/client/input.h"
#include "quelvora/client/stream_call.h"
#include "quelvora/utils/errors.h"
#include "quelvora/utils/logging.h"
#include "testing/fake_platform.h"
#include "testing/test_support.h"

namespace quelvora::client {
namespace {

using namespace std::chrono_literals;
using quelvora::testing::FakePlatform;
using quelvora::RpcError;
using quelvora::ValueError;

FakePlatform::Options fast_options() {
  FakePlatform::Options o;
  o.idle_poll_timeout = 200ms;
  return o;
}

api::Annotation annotation(const std::string& input_id) {
  api::Annotation a;
  a.set_input_id(input_id);
  a.set_task_id("t1");
  return a;
}

api::PostRunnerItemOutputsRequest start_message(const std::string& runner_id) {
  api::PostRunnerItemOutputsRequest m;
  m.set_runner_id(runner_id);
  m.mutable_status()->set_code(api::RUNNER_STREAM_START);
  return m;
}

// An output message whose encoding is about `bytes` long.
api::PostRunnerItemOutputsRequest output_of(std::size_t bytes) {
  api::PostRunnerItemOutputsRequest m;
  m.set_runner_item_id("item");
  m.mutable_status()->set_details(std::string(bytes, 'o'));
  return m;
}

using PutResult = SendQueue::PutResult;

TEST(SendQueueTest, BoundedByBytesWhileACallTakesFromIt) {
  // Each of these counts about 2 KiB with the per-message overhead.
  const std::size_t one = output_of(1000).ByteSizeLong() + SendQueue::MESSAGE_OVERHEAD_BYTES;
  SendQueue queue(3 * one);
  // Filled before a call takes from it: never waits.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.put(output_of(1000)));
  while (queue.take()) {
  }
  EXPECT_EQ(queue.queued_bytes(), 0u);

  queue.set_listener([] {});  // a call takes from it now
  auto m = output_of(1000);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(queue.put_for(m = output_of(1000), 0ns), PutResult::queued);
  EXPECT_EQ(queue.put_for(m = output_of(1000), 10ms), PutResult::timed_out);
  EXPECT_EQ(m.status().details().size(), 1000u);  // a put that timed out keeps its message
  queue.put(quelvora::utils::END_OF_QUEUE);  // never waits, never counts
  ASSERT_TRUE(queue.take());
  EXPECT_EQ(queue.put_for(m, 0ns), PutResult::queued);  // room again
  EXPECT_EQ(queue.queued_bytes(), 3 * one);

  // One message is always admitted, however large.
  while (queue.take()) {
  }
  EXPECT_EQ(queue.put_for(m = output_of(100 * one), 0ns), PutResult::queued);
  EXPECT_EQ(queue.put_for(m = output_of(1000), 10ms), PutResult::timed_out);

  // A put that waits returns, dropping its message, once the call can send
  // nothing more; so does every later one.
  auto waiting = std::async(std::launch::async, [&] { return queue.put(output_of(1000)); });
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  queue.close();
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(queue.put_for(m = output_of(1000), 1h), PutResult::closed);
  EXPECT_EQ(queue.size(), 1u);  // the large message
}

TEST(EndpointTest, ParsesTheThreeForms) {
  EXPECT_EQ(parse_endpoint("127.0.0.1:50051").target, "127.0.0.1:50051");
  EXPECT_FALSE(parse_endpoint("127.0.0.1:50051").tls);
  EXPECT_EQ(parse_endpoint("http://localhost:8080/").target, "localhost:8080");
  EXPECT_EQ(parse_endpoint("https://api.example.com").target, "api.example.com:443");
  EXPECT_TRUE(parse_endpoint("https://api.example.com").tls);
  EXPECT_EQ(parse_endpoint("https://api.example.com:8443/v2").target, "api.example.com:8443");
  EXPECT_THROW(parse_endpoint(""), ValueError);
  EXPECT_THROW(parse_endpoint("localhost"), ValueError);
  EXPECT_THROW(parse_endpoint("ftp://x:1"), ValueError);
}

TEST(BaseClientTest, CredentialsBecomeTheFirstMetadataPair) {
  BaseClient with_pat("u", "", "127.0.0.1:1", std::string("secret"), std::nullopt);
  ASSERT_FALSE(with_pat.auth_helper.metadata.empty());
  EXPECT_EQ(with_pat.auth_helper.metadata[0].first, "authorization");
  EXPECT_EQ(with_pat.auth_helper.metadata[0].second, "Key secret");
  EXPECT_EQ(with_pat.user_app_id.user_id(), "u");
  EXPECT_EQ(with_pat.base, "127.0.0.1:1");
  BaseClient with_token("u", "", "127.0.0.1:1", std::nullopt, std::string("tok"));
  EXPECT_EQ(with_token.auth_helper.metadata[0].second, "tok");
  EXPECT_THROW(BaseClient("u", "", "127.0.0.1:1", std::nullopt, std::nullopt), ValueError);
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_.start(); }
  FakePlatform fake_{fast_options()};
};

TEST_F(UploadTest, ReturnsExactlyTheRejectedAnnotations) {
  Inputs inputs("user", "app", std::string("pat-1"), fake_.address());
  EXPECT_TRUE(inputs.upload_annotations({annotation("a"), annotation("b")}, false).empty());

  fake_.reject_annotation_ids({"b", "d"});
  auto failed = inputs.upload_annotations(
      {annotation("a"), annotation("b"), annotation("c"), annotation("d")}, true);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].input_id(), "b");
  EXPECT_EQ(failed[1].input_id(), "d");

  auto requests = fake_.annotation_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].annotations_size(), 4);
  EXPECT_EQ(requests[1].user_app_id().app_id(), "app");
  auto metadata = fake_.annotation_metadata();
  ASSERT_EQ(metadata.size(), 2u);
  bool has_credentials = false;
  for (const auto& [k, v] : metadata[0]) has_credentials |= k == "authorization" && v == "Key pat-1";
  EXPECT_TRUE(has_credentials);
}

TEST_F(UploadTest, FailedCallsRaiseTheirStatusCode) {
  Inputs inputs("user", "app", std::string("pat"), fake_.address());
  fake_.fail_annotations_rpc(grpc::StatusCode::PERMISSION_DENIED, "no");
  try {
    inputs.upload_annotations({annotation("a")}, false);
    FAIL() << "expected RpcError";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::PERMISSION_DENIED);
  }
  fake_.fail_annotations_rpc(grpc::StatusCode::OK);

  fake_.delay_annotations(2s);
  inputs.upload_timeout = 100ms;
  try {
    inputs.upload_annotations({annotation("a")}, false);
    FAIL() << "expected RpcError";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  fake_.delay_annotations(0ms);

  fake_.stop();
  try {
    inputs.upload_annotations({annotation("a")}, false);
    FAIL() << "expected RpcError";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::UNAVAILABLE);
  }
}

// One work turn as the runner does it: open, announce, read the item and the
// metadata, post an output, half-close, see the call end cleanly.
void round_trip(FakePlatform& fake, Stub& stub, const std::string& item_id) {
  api::RunnerItem item;
  item.set_id(item_id);
  fake.enqueue(item);

  auto queue = std::make_shared<SendQueue>();
  queue->put(start_message("r1"));
  CallOptions options;
  options.metadata = {{"x-request-id", "runner-abc"}, {"authorization", "Key p"}};
  options.timeout = std::chrono::seconds(30);
  auto call = stub.ProcessRunnerItems(queue, options);

  ReadResult first = call->read_for(10s);
  ASSERT_EQ(first.kind, ReadResult::Kind::Message);
  ASSERT_EQ(first.message.runner_items_size(), 1);
  EXPECT_EQ(first.message.runner_items(0).id(), item_id);
  ASSERT_TRUE(call->wait_initial_metadata_for(10s));
  bool has_req_id = false;
  for (const auto& [k, v] : call->initial_metadata()) has_req_id |= k == "req_id";
  EXPECT_TRUE(has_req_id);
  EXPECT_TRUE(call->is_active());

  api::PostRunnerItemOutputsRequest output;
  output.set_runner_item_id(item_id);
  output.mutable_status()->set_code(api::SUCCESS);
  queue->put(output);
  queue->put(quelvora::utils::END_OF_QUEUE);

  ReadResult end = call->read_for(10s);
  EXPECT_EQ(end.kind, ReadResult::Kind::End);
  EXPECT_TRUE(call->done());
  EXPECT_FALSE(call->cancelled());
  ASSERT_TRUE(fake.wait_for_outputs(item_id, 1, 10s));
}

TEST(StreamCallTest, RoundTripThroughTheStubFactoryAndReconnectAfterRestart) {
  FakePlatform fake(fast_options());
  fake.start();
  AuthHelper auth(fake.address(), std::string("p"), std::nullopt);
  auto [stub, channel] = auth.get_stub_and_channel();
  ASSERT_TRUE(stub && channel);

  round_trip(fake, *stub, "item-1");
  auto calls = fake.calls(quelvora::testing::CallKind::work);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].metadata_value("x-request-id"), "runner-abc");
  EXPECT_EQ(calls[0].metadata_value("authorization"), "Key p");
  EXPECT_TRUE(calls[0].half_closed);
  ASSERT_EQ(calls[0].messages.size(), 2u);
  EXPECT_EQ(calls[0].messages[0].status().code(), api::RUNNER_STREAM_START);

  // The same channel reaches a platform restarted on the same port: a turn
  // that fails while it is down is followed by one that works within seconds.
  fake.restart();
  auto deadline = std::chrono::steady_clock::now() + 15s;
  bool served = false;
  while (!served && std::chrono::steady_clock::now() < deadline) {
    auto queue = std::make_shared<SendQueue>();
    queue->put(start_message("r1"));
    auto call = stub->ProcessRunnerItems(queue, CallOptions{});
    try {
      ReadResult r = call->read_for(5s);
      served = r.kind == ReadResult::Kind::Message;  // the idle "no work" answer
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code(), grpc::StatusCode::UNAVAILABLE);
      call->wait_done_for(1s);
    }
    queue->put(quelvora::utils::END_OF_QUEUE);
  }
  EXPECT_TRUE(served);
  round_trip(fake, *stub, "item-2");
}

TEST(StreamCallTest, CancelEndsAWaitingReadAndTheEndIsSeenWithoutReading) {
  FakePlatform::Options o;
  o.idle_poll_timeout = 0ms;  // a work call waits for work for ever
  FakePlatform fake(o);
  fake.start();
  auto stub = make_grpc_stub(make_channel(fake.address()));

  auto queue = std::make_shared<SendQueue>();
  queue->put(start_message("r1"));
  auto call = stub->ProcessRunnerItems(queue, CallOptions{});
  EXPECT_EQ(call->read_for(200ms).kind, ReadResult::Kind::Timeout);
  EXPECT_TRUE(call->cancel());
  EXPECT_TRUE(call->cancelled());
  EXPECT_TRUE(call->done());
  EXPECT_FALSE(call->cancel());
  try {
    call->read_for(10s);
    FAIL() << "expected RpcError";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::CANCELLED);
  }
  // The platform may see the cancelled call's first message only now; were
  // it still undecided, it would take the script pushed below.
  ASSERT_TRUE(fake.wait_until(
      [&] {
        auto calls = fake.calls();
        return calls.size() == 1 && calls[0].final_status.has_value();
      },
      10s));

  // A call the platform ends while nobody reads shows as done.
  fake.push_script(quelvora::testing::CallScript()
                       .wait_client_messages(1)
                       .send_status(api::SUCCESS)
                       .finish(grpc::StatusCode::UNAVAILABLE, "gone"));
  auto queue2 = std::make_shared<SendQueue>();
  queue2->put(start_message("r1"));
  auto call2 = stub->ProcessRunnerItems(queue2, CallOptions{});
  ASSERT_EQ(call2->read_for(10s).kind, ReadResult::Kind::Message);  // one read now in flight
  ASSERT_TRUE(call2->wait_done_for(10s));
  EXPECT_TRUE(call2->done());
  EXPECT_FALSE(call2->cancelled());
}

// A call whose handle is dropped with a response still unread (here the
// second one, which arrives while nobody reads) must still see its end and
// free itself.
TEST(StreamCallTest, DroppedHandleWithUnreadResponsesStillCompletes) {
  FakePlatform fake(fast_options());
  fake.start();
  api::MultiRunnerItemResponse first;
  first.mutable_status()->set_code(api::SUCCESS);
  first.add_runner_items()->set_id("a");
  api::MultiRunnerItemResponse second = first;
  second.mutable_runner_items(0)->set_id("b");
  fake.push_script(quelvora::testing::CallScript()
                       .wait_client_messages(1)
                       .send_response(first)
                       .send_response(second)
                       .wait_half_close());
  auto stub = make_grpc_stub(make_channel(fake.address()));
  const long live_before = testing_hooks::live_stream_calls();
  {
    auto queue = std::make_shared<SendQueue>();
    queue->put(start_message("r1"));
    auto call = stub->ProcessRunnerItems(queue, CallOptions{});
    ASSERT_EQ(call->read_for(10s).kind, ReadResult::Kind::Message);
    ASSERT_TRUE(fake.wait_until(
        [&] {
          auto calls = fake.calls();
          return !calls.empty() && calls.back().responses.size() == 2;
        },
        10s));
    queue->put(quelvora::utils::END_OF_QUEUE);
  }
  // The platform saw the half-close and ended the call; the client side ends
  // with it although the second response was never read.
  ASSERT_TRUE(fake.wait_until(
      [&] {
        auto calls = fake.calls();
        return !calls.empty() && calls.back().done;
      },
      10s));
  EXPECT_TRUE(fake.calls().back().half_closed);
  // Not an event of the fake: polled.
  EXPECT_TRUE(quelvora::testing::eventually(
      [&] { return testing_hooks::live_stream_calls() == live_before; }, 10s))
      << "the call never completed";
}

// A platform that does not read: the queue fills up and stays full, a put
// waits while the call is alive and returns at once when it is cancelled.
TEST(StreamCallTest, PutWaitsForRoomWhileTheCallIsAliveAndNotAfterItsEnd) {
  FakePlatform::Options o = fast_options();
  o.read_pace = std::chrono::hours(1);  // reads the first message only
  FakePlatform fake(o);
  fake.start();
  auto stub = make_grpc_stub(make_channel(fake.address()));
  auto queue = std::make_shared<SendQueue>(64 << 10);
  queue->put(start_message("r1"));
  auto call = stub->ProcessRunnerItems(queue, CallOptions{});

  // At most 1 GiB: the window and the queue fill up long before. A put that
  // timed out only means the sender was slow at that moment (a loaded
  // machine), so the queue counts as full once a put is still waiting while
  // nothing was taken from it.
  std::future<bool> waiting;
  int puts = 0;
  for (bool full = false; !full;) {
    for (bool timed_out = false; !timed_out; ++puts) {
      ASSERT_LT(puts, (1 << 30) / (16 << 10)) << "the queue never filled up";
      auto m = output_of(16 << 10);
      timed_out = queue->put_for(m, 200ms) == PutResult::timed_out;
    }
    EXPECT_LE(queue->queued_bytes(), queue->capacity_bytes());
    waiting = std::async(std::launch::async, [&] { return queue->put(output_of(16 << 10)); });
    full = waiting.wait_for(20ms) == std::future_status::timeout;
    if (!full) {
      ASSERT_TRUE(waiting.get());  // room had appeared: it was queued
    }
  }
  EXPECT_TRUE(call->cancel());
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(call->wait_sent_for(10s));  // nothing more will be written
}

// A response that does not parse (proto3 refuses a string that is not valid
// UTF-8) ends the call: the responses before it are read, then the read
// fails, although the platform keeps the call open.
TEST(StreamCallTest, ResponseThatDoesNotParseFailsTheReadAndCancelsTheCall) {
  quelvora::utils::logging::CaptureSink log;
  FakePlatform fake(fast_options());
  fake.start();
  api::MultiRunnerItemResponse good;
  good.mutable_status()->set_code(api::SUCCESS);
  api::MultiRunnerItemResponse bad = good;
  bad.mutable_status()->set_description("\xff\xfe not UTF-8");
  fake.push_script(quelvora::testing::CallScript()
                       .wait_client_messages(1)
                       .send_response(good)
                       .send_response(bad)
                       .hang_until_cancelled());
  auto stub = make_grpc_stub(make_channel(fake.address()));
  auto queue = std::make_shared<SendQueue>();
  queue->put(start_message("r1"));
  auto call = stub->ProcessRunnerItems(queue, CallOptions{});

  EXPECT_EQ(call->read_for(10s).kind, ReadResult::Kind::Message);
  EXPECT_THROW(call->read_for(10s), MalformedResponseError);
  EXPECT_TRUE(call->done());
  ASSERT_TRUE(call->wait_done_for(10s));
  EXPECT_THROW(std::rethrow_exception(call->ending_error()), MalformedResponseError);
  EXPECT_TRUE(queue->closed());
  ASSERT_TRUE(fake.wait_until([&] { return fake.calls().back().final_status.has_value(); }, 10s));
  EXPECT_TRUE(fake.calls().back().cancelled_by_client);
  EXPECT_TRUE(log.contains("A response of ProcessRunnerItems did not parse",
                           quelvora::utils::logging::Level::error));
}

TEST(StreamCallTest, UnreachablePlatformFailsFast) {
  FakePlatform fake(fast_options());
  fake.start();
  std::string address = fake.address();
  fake.stop();
  auto stub = make_grpc_stub(make_channel(address));
  auto queue = std::make_shared<SendQueue>();
  queue->put(start_message("r1"));
  auto call = stub->ProcessRunnerItems(queue, CallOptions{});
  EXPECT_THROW(call->read_for(10s), RpcError);
  EXPECT_TRUE(call->done());
  queue->put(quelvora::utils::END_OF_QUEUE);
}

// The headers of a call opened before anything is queued go out at once:
// they do not wait for a first message to carry them.
TEST(StreamCallTest, ACallOpenedWithNothingQueuedReachesThePlatformAtOnce) {
  FakePlatform fake(fast_options());
  fake.start();
  auto stub = make_grpc_stub(make_channel(fake.address()));
  auto queue = std::make_shared<SendQueue>();
  CallOptions options;
  options.metadata = {{"x-request-id", "runner-early"}};
  auto call = stub->ProcessRunnerItems(queue, options);
  ASSERT_TRUE(fake.wait_until([&] { return fake.call_count() == 1; }, 10s));
  EXPECT_EQ(fake.calls()[0].metadata_value("x-request-id"), "runner-early");
  EXPECT_EQ(fake.calls()[0].message_count, 0u);
  queue->put(start_message("r1"));
  EXPECT_EQ(call->read_for(10s).kind, ReadResult::Kind::Message);  // "no work"
  queue->put(quelvora::utils::END_OF_QUEUE);
  EXPECT_EQ(call->read_for(10s).kind, ReadResult::Kind::End);
}

// Threads that wait on calls of their own at once, in waits so short that
// many end before the next response: the reading of gRPC's events passes
// from thread to thread all the time, and each thread still gets every
// response of its own call, in order, and its end.
TEST(StreamCallTest, ThreadsWaitingOnTheirOwnCallsEachGetAllTheirResponses) {
  constexpr int kCalls = 4;
  constexpr int kResponses = 25;
  FakePlatform fake(fast_options());
  fake.start();
  for (int c = 0; c < kCalls; ++c) {
    quelvora::testing::CallScript script;
    script.wait_client_messages(1);
    for (int i = 0; i < kResponses; ++i) {
      api::MultiRunnerItemResponse r;
      r.mutable_status()->set_code(api::SUCCESS);
      r.add_runner_items()->set_id(std::to_string(i));
      script.delay(1ms).send_response(r);
    }
    fake.push_script(script.wait_half_close());
  }
  auto stub = make_grpc_stub(make_channel(fake.address()));

  // Detached readers, so that a reader stuck in a wait fails the test
  // instead of hanging it.
  struct Results {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> errors;
    int finished = 0;
  };
  auto results = std::make_shared<Results>();
  for (int c = 0; c < kCalls; ++c) {
    std::thread([stub, results, c] {
      auto queue = std::make_shared<SendQueue>();
      queue->put(start_message("r" + std::to_string(c)));
      CallOptions options;
      options.timeout = std::chrono::seconds(60);
      auto call = stub->ProcessRunnerItems(queue, options);
      std::string error;
      try {
        int next = 0;
        for (int wait_us = c * 300; next < kResponses; wait_us = (wait_us + 700) % 2100) {
          ReadResult r = call->read_for(std::chrono::microseconds(wait_us));
          if (r.kind == ReadResult::Kind::Timeout) continue;
          if (r.kind != ReadResult::Kind::Message ||
              r.message.runner_items(0).id() != std::to_string(next)) {
            error = "response " + std::to_string(next) + " missing or out of order";
            break;
          }
          ++next;
        }
        queue->put(quelvora::utils::END_OF_QUEUE);
        if (error.empty() && call->read_for(30s).kind != ReadResult::Kind::End) error = "no end";
      } catch (const std::exception& e) {
        error = e.what();
      }
      std::lock_guard<std::mutex> lock(results->mu);
      if (!error.empty()) results->errors.push_back("call " + std::to_string(c) + ": " + error);
      ++results->finished;
      results->cv.notify_all();
    }).detach();
  }
  std::unique_lock<std::mutex> lock(results->mu);
  ASSERT_TRUE(results->cv.wait_for(lock, 60s, [&] { return results->finished == kCalls; }));
  EXPECT_TRUE(results->errors.empty()) << ::testing::PrintToString(results->errors);
}

}  // namespace
}  // namespace quelvora::client
