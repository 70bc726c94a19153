// workloop_helper: runs a TestRunner's work loops in a process of its own, so
// tests can check how the work loops end the process (exit status, output).
// Tests spawn it (posix_spawn) from QP_TEST_HELPER_DIR.
//
// Usage: workloop_helper --mode=MODE [--polls=N] [--platform=ADDRESS] [--outputs=N]
// Modes:
//   serve    start() a runner with N work loops (default 1) against a fake
//            platform the helper runs itself; "READY" is printed once every
//            loop polls (the main thread is then inside start()).
//   budget   start() a runner whose stub factory always fails, with every
//            pause shrunk, so the loops use up the connection-error budget
//            (run it with MAX_CONN_ERROR_INTERVAL_SEC=0).
//   generate start() one work loop against the platform at ADDRESS (the
//            test's); its generate model makes --outputs outputs of 4 KiB
//            as fast as it can and prints "PRODUCED <n>" when it ends.
//   drain    start() one work loop against the helper's own platform, which
//            hands out a stream item, cancels it inside the stream and then
//            keeps the call open for ever; "READY" is printed once the
//            runner has half-closed that call (it then reads it to its end).
// Either way "START RETURNED" is printed if start() returns (then main
// returns 0), and a process-exit hook prints "EXIT HOOK RAN".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "quelvora_protocol/utils/process_hooks.h"
#include "testing/fake_platform.h"
#include "testing/helper_args.h"
#include "testing/test_runner.h"

// Reachable for the whole process (the exit hooks use the runner), and so
// never reported as leaked.
quelvora::testing::FakePlatform* g_workloop_platform = nullptr;
quelvora::testing::TestRunner* g_workloop_runner = nullptr;

namespace {

namespace qp = quelvora_protocol;
using quelvora::testing::FakePlatform;
using quelvora::testing::TestRunner;

using quelvora::testing::say;

qp::Generator<quelvora::api::RunnerItemOutput> generate_outputs(quelvora::api::RunnerItem req, int n) {
  int produced = 0;
  struct Report {
    int* produced;
    ~Report() { say("PRODUCED " + std::to_string(*produced)); }
  } report{&produced};
  for (int i = 0; i < n; ++i) {
    auto out = TestRunner::echo(req, " " + std::to_string(i) + " ");
    out.mutable_multi_output_response()->mutable_outputs(0)->mutable_data()->mutable_text()->mutable_raw()->resize(
        4 << 10, '.');
    ++produced;
    co_yield std::move(out);
  }
}

qp::Generator<quelvora::api::RunnerItemOutput> echo_requests(qp::Generator<quelvora::api::RunnerItem> requests) {
  while (auto item = requests.next()) co_yield TestRunner::echo(*item, "");
}

// The drain mode's platform script: a stream item cancelled inside its
// stream once its first request was answered, and a call kept open.
void script_cancelled_stream(FakePlatform& platform) {
  quelvora::api::MultiRunnerItemResponse cancelled;
  cancelled.mutable_status()->set_code(quelvora::api::SUCCESS);
  auto* item = cancelled.add_runner_items();
  item->set_id("drained");
  item->mutable_processing_info()->mutable_status()->set_code(quelvora::api::RUNNER_ITEM_CANCELLED);
  quelvora::testing::WorkUnit unit;
  unit.item.set_id("drained");
  unit.item.mutable_processing_info()->set_runner_method_type(quelvora::api::STREAMING_STREAMING);
  unit.item.mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_text()->set_raw("r0");
  unit.followups.push_back({cancelled, std::chrono::milliseconds(0), 2});
  platform.push_script(quelvora::testing::CallScript().take_work().hang_until_cancelled());
  platform.enqueue(unit);
}

int run(const std::string& mode, int polls, const std::string& address, int outputs) {
  FakePlatform* platform = nullptr;
  if (address.empty()) {
    platform = g_workloop_platform = new FakePlatform([] {
      FakePlatform::Options o;
      o.idle_poll_timeout = std::chrono::milliseconds(100);
      return o;
    }());
    platform->start();
  }
  auto options = quelvora::testing::runner_options(address.empty() ? platform->address() : address, polls);
  if (mode == "budget") {
    options.stub_factory = []() -> std::pair<std::shared_ptr<quelvora::client::Stub>,
                                             std::shared_ptr<grpc::Channel>> {
      throw std::runtime_error("platform unreachable");
    };
  }
  auto* runner = g_workloop_runner = new TestRunner(options);
  runner->timing.time_before_retry = qp::utils::Seconds(0.001);
  runner->timing.thread_start_delay = qp::utils::Seconds(0.001);
  runner->generate_fn = [outputs](quelvora::api::RunnerItem req) {
    return generate_outputs(std::move(req), outputs);
  };
  runner->stream_fn = [](qp::Generator<quelvora::api::RunnerItem> requests) {
    return echo_requests(std::move(requests));
  };
  qp::utils::register_exit_hook([] { say("EXIT HOOK RAN"); });
  if (mode == "drain") {
    script_cancelled_stream(*platform);
    std::thread([platform] {
      const bool ready = platform->wait_until(
          [&] {
            for (const auto& c : platform->calls(quelvora::testing::CallKind::work)) {
              if (c.item_id == "drained" && c.half_closed) return true;
            }
            return false;
          },
          std::chrono::seconds(60));
      say(ready ? "READY" : "NOT READY");
    }).detach();
  }

  if (mode == "serve") {
    std::thread([platform, polls] {
      const bool ready = platform->wait_until(
          [&] { return platform->open_calls(quelvora::testing::CallKind::work) >= polls; },
          std::chrono::seconds(60));
      say(ready ? "READY" : "NOT READY");
    }).detach();
  }
  try {
    runner->start();
  } catch (const std::exception& e) {
    say(std::string("START FAILED: ") + e.what());
    return 2;
  }
  say("START RETURNED");
  // The platform's threads end (and are joined) before the process does.
  if (platform) platform->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const quelvora::testing::HelperArgs args(argc, argv);
  const std::string mode = args.get("mode", "serve");
  if (mode != "serve" && mode != "budget" && mode != "generate" && mode != "drain") {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 64;
  }
  return run(mode, args.number("polls", 1), args.get("platform"), args.number("outputs", 0));
}
