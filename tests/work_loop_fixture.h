// A runner working against a fake platform, for end-to-end tests of the work
// loop. Timings are shrunk so that every wait of the loop takes milliseconds.
//
// Model behaviour is set up in the `setup` function of start_runner(), which
// runs before start(): what the runner's threads read is then written before
// they exist. State that model functions capture lives in the fixture (or the
// test calls stop_runner() before its locals go away).
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quelvora/utils/logging.h"
#include "quelvora_protocol/cancellation.h"
#include "quelvora_protocol/runner_settings.h"
#include "quelvora_protocol/task_interface.h"
#include "quelvora_protocol/utils/errors.h"
#include "testing/fake_platform.h"
#include "testing/test_runner.h"
#include "testing/test_support.h"

namespace quelvora::testing {

using namespace std::chrono_literals;
namespace logging = quelvora::utils::logging;

inline quelvora_protocol::utils::RunnerTiming fast_timing() {
  auto t = quelvora_protocol::utils::RunnerTiming::defaults();
  using S = quelvora_protocol::utils::Seconds;
  t.request_stream_total_timeout = S(30.0);
  t.per_message_timeout = S(0.05);
  t.final_read_wait = S(0.05);
  t.time_before_retry = S(0.02);
  t.time_to_wait_for_deletion = S(0.05);
  t.thread_start_delay = S(0.001);
  t.control_no_stub_wait = S(0.01);
  t.control_reconnect_pause = S(0.01);
  t.control_error_pause = S(0.02);
  return t;
}

inline api::RunnerItem text_item(const std::string& id, api::RunnerMethodType method,
                                 std::initializer_list<std::string> texts) {
  api::RunnerItem item;
  item.set_id(id);
  item.mutable_processing_info()->set_runner_method_type(method);
  auto* req = item.mutable_post_model_outputs_request();
  for (const auto& t : texts) req->add_inputs()->mutable_data()->mutable_text()->set_raw(t);
  return item;
}

inline api::RunnerItem text_item(const std::string& id, api::RunnerMethodType method, int n_inputs) {
  api::RunnerItem item = text_item(id, method, {});
  for (int i = 0; i < n_inputs; ++i) {
    item.mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_text()->set_raw(
        id + "/" + std::to_string(i));
  }
  return item;
}

// A task that the runner keeps, whose waiting stop fails; it counts its stops.
class FailingStopTask : public quelvora_protocol::RunnerTask {
 public:
  const std::string& item_id() const override { return id_; }
  bool is_done() const override { return false; }
  void stop(bool wait, bool) override {
    waits.push_back(wait);
    if (wait && fail) throw quelvora_protocol::RuntimeError("the task could not be stopped");
  }
  api::RunnerItemOutput start() override { return {}; }
  void refresh(const std::string&, const api::AutoAnnotationRequest&) override {}

  bool fail = true;
  std::vector<bool> waits;  // guarded by the runner's task lock

 private:
  std::string id_ = "task-kept-1";
};

// The texts of the outputs of one posted message.
inline std::vector<std::string> output_texts(const api::PostRunnerItemOutputsRequest& m) {
  std::vector<std::string> texts;
  for (const auto& o : m.runner_item_outputs()) {
    for (const auto& out : o.multi_output_response().outputs()) texts.push_back(out.data().text().raw());
  }
  return texts;
}

class WorkLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quelvora_protocol::RunnerSettings s;
    s.QUELVORA_CONTROL_CHANNEL_ENABLE = control_channel_;
    quelvora_protocol::testing_hooks::override_runner_settings(s);
    FakePlatform::Options o;
    o.idle_poll_timeout = idle_poll_timeout_;
    o.reoffer_unanswered = reoffer_;
    o.read_pace = read_pace_;
    o.verbose = std::getenv("QP_FAKE_TRACE") != nullptr;
    fake_ = std::make_unique<FakePlatform>(o);
    fake_->start();
  }

  void TearDown() override {
    stop_runner();
    fake_.reset();
    quelvora_protocol::testing_hooks::override_runner_settings(std::nullopt);
  }

  // Constructs the runner (of type R, a TestRunner) with `polls` work loops,
  // runs `setup(R&)` on it, and starts it on a thread. `tweak` adjusts the
  // constructor's options.
  template <class R = TestRunner, class Setup>
  R& start_runner(int polls, Setup&& setup,
                  std::function<void(quelvora_protocol::BaseRunnerOptions&)> tweak = {}) {
    auto options = runner_options(fake_->address(), polls);
    if (tweak) tweak(options);
    auto runner = std::make_unique<R>(options);
    runner->timing = fast_timing();
    setup(*runner);
    R& r = *runner;
    runner_ = std::move(runner);
    runner_thread_ = std::thread([this] {
      try {
        runner_->start();
      } catch (const std::exception& e) {
        start_error_ = e.what();
      }
      start_returned_ = true;
    });
    return r;
  }
  template <class R = TestRunner>
  R& start_runner(int polls = 1) {
    return start_runner<R>(polls, [](R&) {});
  }

  void stop_runner() {
    if (!runner_) return;
    runner_->stop();
    if (runner_thread_.joinable()) runner_thread_.join();
  }

  // The work calls that were handed `item_id`.
  std::vector<CallRecord> calls_with_item(const std::string& item_id) const {
    std::vector<CallRecord> out;
    for (auto& c : fake_->calls(CallKind::work)) {
      if (c.item_id == item_id) out.push_back(std::move(c));
    }
    return out;
  }

  // Waits until the call that carried `item_id` has been closed by the runner.
  bool wait_item_call_closed(const std::string& item_id, std::chrono::milliseconds timeout = 10s) {
    return fake_->wait_until(
        [&] {
          for (const auto& c : calls_with_item(item_id)) {
            if (c.half_closed || c.cancelled_by_client) return true;
          }
          return false;
        },
        timeout);
  }

  bool control_channel_ = false;
  bool reoffer_ = false;
  // How long the fake's long poll waits for work (zero: until work comes).
  std::chrono::milliseconds idle_poll_timeout_{100};
  std::chrono::microseconds read_pace_{0};
  std::unique_ptr<FakePlatform> fake_;
  std::unique_ptr<TestRunner> runner_;
  std::thread runner_thread_;
  std::optional<std::string> start_error_;  // read after stop_runner()
  std::atomic<bool> start_returned_{false};
  logging::CaptureSink logs_;
};

}  // namespace quelvora::testing
