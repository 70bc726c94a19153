// qp-test-labels: grpc
// The example EchoRunner (examples/echo_runner.h, the README's example)
// against the fake platform over real loopback gRPC: each method type is
// answered as documented, and a failed item reaches the platform through the
// runner's get_runner_item_output_for_status.
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "examples/echo_runner.h"
#include "quelvora/utils/logging.h"
#include "tests/work_loop_fixture.h"

namespace quelvora::testing {
namespace {

using examples::EchoRunner;

WorkUnit::Followup followup(const std::string& id, const std::string& text,
                            std::size_t after_client_messages) {
  WorkUnit::Followup f;
  f.response.mutable_status()->set_code(api::SUCCESS);
  f.response.add_runner_items()->CopyFrom(text_item(id, api::STREAMING_STREAMING, {text}));
  f.after_client_messages = after_client_messages;
  return f;
}

WorkUnit unit_of(api::RunnerItem item) {
  WorkUnit unit;
  unit.item = std::move(item);
  return unit;
}

// One item and what the platform must receive for it: per posted message,
// its status and the texts of its outputs.
struct Case {
  WorkUnit unit;
  api::StatusCode status;
  std::vector<std::vector<std::string>> texts;
  std::string log_line;  // a line the model logged while serving the item
};

class EchoRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakePlatform::Options o;
    o.idle_poll_timeout = 100ms;
    fake_ = std::make_unique<FakePlatform>(o);
    fake_->start();
    runner_ = std::make_unique<EchoRunner>(runner_options(fake_->address(), 2));
    runner_->timing = fast_timing();
    thread_ = std::thread([this] {
      try {
        runner_->start();
      } catch (const std::exception& e) {
        start_error_ = e.what();
      }
    });
    // Both loops poll before the test hands out work or stops the runner.
    ASSERT_TRUE(fake_->wait_until([this] { return fake_->open_calls(CallKind::work) >= 2; }, 30s));
  }

  void TearDown() override {
    runner_->stop();
    thread_.join();
    EXPECT_EQ(start_error_, std::nullopt);
    fake_.reset();
  }

  // The runner half-closes an item's call after its last output.
  bool answered(const std::string& id) const {
    for (const auto& call : fake_->calls(CallKind::work)) {
      if (call.item_id == id && call.half_closed) return true;
    }
    return false;
  }

  std::unique_ptr<FakePlatform> fake_;
  std::unique_ptr<EchoRunner> runner_;
  std::thread thread_;
  std::optional<std::string> start_error_;
};

TEST_F(EchoRunnerTest, AnswersEachMethodTypeAndReportsFailures) {
  std::vector<Case> cases;
  // Non-ASCII bytes pass through the upper-casing unchanged.
  cases.push_back({unit_of(text_item("p-1", api::UNARY_UNARY, {"hello world", "Mixed 42 h\xc3\xa9llo"})),
                   api::SUCCESS,
                   {{"HELLO WORLD", "MIXED 42 H\xc3\xa9LLO"}},
                   "EchoRunner: predict for item p-1 with 2 inputs"});
  // One pass per word; an input out of words keeps its place with "".
  cases.push_back({unit_of(text_item("g-1", api::UNARY_STREAMING, {"one  two\tthree", "four"})),
                   api::SUCCESS,
                   {{"ONE", "FOUR"}, {"TWO", ""}, {"THREE", ""}},
                   "EchoRunner: generate for item g-1"});
  // Each request message of the stream is answered before the next arrives.
  WorkUnit stream = unit_of(text_item("s-1", api::STREAMING_STREAMING, {"first"}));
  stream.followups = {followup("s-1", "second message", 2), followup("s-1", "third", 3)};
  stream.send_stream_end = true;
  cases.push_back({stream, api::SUCCESS, {{"FIRST"}, {"SECOND MESSAGE"}, {"THIRD"}},
                   "EchoRunner: stream for item s-1"});
  // A method type the runtime does not serve fails the item; the failure
  // output is the runner's own status output.
  cases.push_back({unit_of(text_item("u-1", api::RUNNER_METHOD_TYPE_UNSPECIFIED, {"x"})),
                   api::RUNNER_PROCESSING_FAILED,
                   {{}},
                   ""});

  quelvora::utils::logging::CaptureSink logs;
  for (const auto& c : cases) fake_->enqueue(c.unit);
  ASSERT_TRUE(fake_->wait_until(
      [&] {
        for (const auto& c : cases) {
          if (!answered(c.unit.item.id())) return false;
        }
        return true;
      },
      30s));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit.item.id());
    const auto messages = fake_->outputs_for(c.unit.item.id());
    ASSERT_EQ(messages.size(), c.texts.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      SCOPED_TRACE("message " + std::to_string(i));
      EXPECT_EQ(messages[i].status().code(), c.status);
      ASSERT_EQ(messages[i].runner_item_outputs_size(), 1);
      const auto& response = messages[i].runner_item_outputs(0).multi_output_response();
      // Success outputs carry SUCCESS; a failure output the posted status.
      EXPECT_EQ(response.status().code(), c.status);
      EXPECT_EQ(response.status().description(), messages[i].status().description());
      std::vector<std::string> texts;
      for (const auto& output : response.outputs()) {
        EXPECT_EQ(output.status().code(), api::SUCCESS);
        texts.push_back(output.data().text().raw());
      }
      EXPECT_EQ(texts, c.texts[i]);
    }
    // get_item_id() named the item on the loop thread that served it.
    if (!c.log_line.empty()) {
      EXPECT_TRUE(logs.contains(c.log_line)) << c.log_line;
    }
  }
}

TEST(EchoRunnerModel, TagsImagesByTheSizeOfTheirJpegAndUpperCasesText) {
  EchoRunner runner(runner_options("127.0.0.1:1"));
  api::RunnerItem request;
  auto* inputs = request.mutable_post_model_outputs_request();
  inputs->add_inputs()->mutable_data()->mutable_image()->set_base64(std::string(8 * 1024, '\xFF'));
  inputs->add_inputs()->mutable_data()->mutable_image()->set_base64(std::string(8 * 1024 - 1, '\xFF'));
  inputs->add_inputs()->mutable_data()->mutable_image()->set_base64(std::string(40 * 1024, '\xFF'));
  inputs->add_inputs()->mutable_data()->mutable_text()->set_raw("frame");
  const api::RunnerItemOutput out = runner.runner_item_predict(request);
  ASSERT_EQ(out.multi_output_response().outputs_size(), 4);
  const auto& outputs = out.multi_output_response().outputs();
  EXPECT_EQ(outputs[0].data().concepts(0).id(), "busy");
  EXPECT_FLOAT_EQ(outputs[0].data().concepts(0).value(), 0.5f);
  EXPECT_EQ(outputs[1].data().concepts(0).id(), "plain");
  EXPECT_EQ(outputs[2].data().concepts(0).id(), "busy");
  EXPECT_FLOAT_EQ(outputs[2].data().concepts(0).value(), 1.0f);
  EXPECT_EQ(outputs[3].data().text().raw(), "FRAME");
}

}  // namespace
}  // namespace quelvora::testing
