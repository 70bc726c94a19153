// workloop_helper: runs a TestRunner's work loops in a process of its own, so
// tests can check how the work loops end the process (exit status, output).
// Tests spawn it (posix_spawn) from QP_TEST_HELPER_DIR.
//
// Usage: workloop_helper --mode=MODE [--polls=N]
// Modes:
//   serve    start() a runner with N work loops (default 1) against a fake
//            platform the helper runs itself; "READY" is printed once every
//            loop polls (the main thread is then inside start()).
//   budget   start() a runner whose stub factory always fails, with every
//            pause shrunk, so the loops use up the connection-error budget
//            (run it with MAX_CONN_ERROR_INTERVAL_SEC=0).
// Either way "START RETURNED" is printed if start() returns (then main
// returns 0), and a process-exit hook prints "EXIT HOOK RAN".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "quelvora_protocol/utils/process_hooks.h"
#include "testing/fake_platform.h"
#include "testing/test_runner.h"

// Reachable for the whole process (the exit hooks use the runner), and so
// never reported as leaked.
quelvora::testing::FakePlatform* g_workloop_platform = nullptr;
quelvora::testing::TestRunner* g_workloop_runner = nullptr;

namespace {

namespace qp = quelvora_protocol;
using quelvora::testing::FakePlatform;
using quelvora::testing::TestRunner;

void say(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
}

int run(const std::string& mode, int polls) {
  auto* platform = g_workloop_platform = new FakePlatform([] {
    FakePlatform::Options o;
    o.idle_poll_timeout = std::chrono::milliseconds(100);
    return o;
  }());
  platform->start();
  auto options = quelvora::testing::runner_options(platform->address(), polls);
  if (mode == "budget") {
    options.stub_factory = []() -> std::pair<std::shared_ptr<quelvora::client::Stub>,
                                             std::shared_ptr<grpc::Channel>> {
      throw std::runtime_error("platform unreachable");
    };
  }
  auto* runner = g_workloop_runner = new TestRunner(options);
  runner->timing.time_before_retry = qp::utils::Seconds(0.001);
  runner->timing.thread_start_delay = qp::utils::Seconds(0.001);
  qp::utils::register_exit_hook([] { say("EXIT HOOK RAN"); });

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
  platform->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto eq = a.find('=');
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) args[a.substr(2, eq - 2)] = a.substr(eq + 1);
  }
  const std::string mode = args.count("mode") ? args["mode"] : "serve";
  if (mode != "serve" && mode != "budget") {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 64;
  }
  return run(mode, args.count("polls") ? std::stoi(args["polls"]) : 1);
}
