// qp-test-labels: grpc
// Admission with a health server bound in the process: while the runner is
// not ready only the primary loop takes work; once ready, every loop does.
// (A bound health server stays for the life of the process, so this test has
// its own binary.)
#include <string>

#include <gmock/gmock.h>

#include "quelvora_protocol/utils/event.h"
#include "quelvora_protocol/utils/health.h"
#include "tests/work_loop_fixture.h"

namespace quelvora::testing {
namespace {

namespace qp = quelvora_protocol;
using Handler = qp::utils::HealthProbeRequestHandler;

bool is_primary_call(const CallRecord& c) {
  const std::string id = c.metadata_value("x-request-id").value_or("");
  return id.size() >= 2 && id.compare(id.size() - 2, 2, "-p") == 0;
}

TEST_F(WorkLoopTest, OnlyThePrimaryLoopTakesWorkUntilTheRunnerIsReady) {
  qp::utils::start_health_server_thread(0, "127.0.0.1");
  ASSERT_TRUE(eventually([] { return qp::utils::is_server_running(); }));

  auto held = std::make_shared<qp::utils::Event>();
  auto release = std::make_shared<qp::utils::Event>();
  start_runner(3, [=](TestRunner& r) {
    r.predict_fn = [=](const api::RunnerItem& req) {
      if (req.id() == "hold") {
        held->set();
        release->wait_for(10s);
      }
      return TestRunner::echo(req, "");
    };
  });
  ASSERT_FALSE(Handler::is_ready.load());  // construction cleared it
  for (int i = 0; i < 6; ++i) fake_->enqueue(text_item("not-ready-" + std::to_string(i), api::UNARY_UNARY, {"x"}));
  ASSERT_TRUE(fake_->wait_for_outputs("not-ready-5", 1, 10s));
  for (const auto& c : fake_->calls(CallKind::work)) {
    EXPECT_TRUE(is_primary_call(c)) << "a refused loop opened a call: "
                                    << c.metadata_value("x-request-id").value_or("");
  }

  // Ready: while one loop holds an item, another serves the next; they are
  // two loops, so at least one of them is not the primary one.
  Handler::is_ready = true;
  fake_->enqueue(text_item("hold", api::UNARY_UNARY, {"x"}));
  ASSERT_TRUE(held->wait_for(10s));
  fake_->enqueue(text_item("while-held", api::UNARY_UNARY, {"x"}));
  const bool served = fake_->wait_for_outputs("while-held", 1, 10s);
  release->set();
  ASSERT_TRUE(served);
  EXPECT_FALSE(is_primary_call(calls_with_item("hold").at(0)) &&
               is_primary_call(calls_with_item("while-held").at(0)));
  stop_runner();
  Handler::is_ready = false;
}

}  // namespace
}  // namespace quelvora::testing
