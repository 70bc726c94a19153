// Construction, stub refresh, admission and description of a runner.
#include "quelvora_protocol/base_runner.h"

#include <cstdlib>
#include <latch>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_support.h"

#include "quelvora/utils/logging.h"
#include "testing/test_runner.h"

namespace quelvora_protocol {
namespace {

using namespace std::chrono_literals;
using quelvora::testing::runner_options;
using quelvora::testing::TestRunner;
namespace logging = quelvora::utils::logging;

// The runner base class cannot be instantiated on its own; a subclass has to supply the model
// operations before it becomes concrete.
static_assert(std::is_abstract_v<BaseRunner>);

// A runner lacking one model operation cannot be instantiated.
class MissingStream : public BaseRunner {
 public:
  using BaseRunner::BaseRunner;
  // Three of the four model operations are overridden here; runner_item_stream is left out, and
  // that alone keeps this class abstract at the assertion below.
  api::RunnerItemOutput get_runner_item_output_for_status(const api::Status&) override { return {}; }
  api::RunnerItemOutput runner_item_predict(const api::RunnerItem&) override { return {}; }
  Generator<api::RunnerItemOutput> runner_item_generate(api::RunnerItem) override { return {}; }
};
static_assert(std::is_abstract_v<MissingStream>);
// TestRunner supplies every operation, so the tests below can construct it directly.
static_assert(!std::is_abstract_v<TestRunner>);

using quelvora::testing::ScopedEnv;

// A stub factory that counts its calls and can be made to fail or block.
struct FactoryControl {
  // Guards both calls and before_return, which tests write while factory calls may run on other
  // threads.
  std::mutex mu;
  int calls = 0;
  std::function<void()> before_return;  // runs inside the factory (may throw or block)
};

// Returns a factory that shares one control block. Each call counts itself, runs the hook, then
// opens a fresh channel to the address and pairs a new stub with that channel.
StubFactory counting_factory(std::shared_ptr<FactoryControl> control, const std::string& address) {
  return [control, address] {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(control->mu);
      ++control->calls;
      hook = control->before_return;
    }
    // The call is already counted here, so a factory call that throws or blocks still shows in
    // calls.
    if (hook) hook();
    auto channel = quelvora::client::make_channel(address);
    return std::make_pair(quelvora::client::make_grpc_stub(channel), channel);
  };
}

// An empty user_id falls back to QUELVORA_USER_ID. When neither is set, construction throws
// UserError. The argument wins while the variable is still set, and the app id is left empty.
TEST(RunnerConstructionTest, UserIdComesFromTheArgumentOrTheEnvironment) {
  // The variable is cleared, so the only source left is the empty argument.
  ScopedEnv env("QUELVORA_USER_ID", std::nullopt);
  auto options = runner_options("127.0.0.1:1");
  options.user_id = "";
  try {
    TestRunner r(options);
    FAIL() << "expected UserError";
  } catch (const UserError& e) {
    EXPECT_STREQ(e.what(),
                 "Set QUELVORA_USER_ID as environment variables or pass user_id as input arguments");
  }
  ScopedEnv set("QUELVORA_USER_ID", "env-user");
  TestRunner from_env(options);
  EXPECT_EQ(from_env.user_id, "env-user");
  EXPECT_EQ(from_env.user_app_id.user_id(), "env-user");
  EXPECT_EQ(from_env.user_app_id.app_id(), "");
  options.user_id = "arg-user";
  TestRunner from_arg(options);
  EXPECT_EQ(from_arg.user_id, "arg-user");
}

// Defaults: the batch size passed in (4), an 1800 s interval and a 32-character replica id that
// differs between two runners. Environment values override them.
TEST(RunnerConstructionTest, EnvironmentSettings) {
  {
    ScopedEnv a("QUELVORA_MAX_BATCH_SIZE", std::nullopt);
    ScopedEnv b("MAX_CONN_ERROR_INTERVAL_SEC", std::nullopt);
    ScopedEnv c("QUELVORA_RUNNER_REPLICA_ID", std::nullopt);
    TestRunner r1(runner_options("127.0.0.1:1", 4));
    TestRunner r2(runner_options("127.0.0.1:1", 4));
    EXPECT_EQ(r1.max_batch_inputs, 4);
    EXPECT_EQ(r1.max_conn_error_interval_sec, 1800);
    EXPECT_EQ(r1.runner_replica_id.size(), 32u);
    EXPECT_NE(r1.runner_replica_id, r2.runner_replica_id);
  }
  {
    ScopedEnv a("QUELVORA_MAX_BATCH_SIZE", "16");
    // Surrounding spaces are tolerated: " 600 " parses to 600.
    ScopedEnv b("MAX_CONN_ERROR_INTERVAL_SEC", " 600 ");
    // An empty replica id is kept as the empty string rather than replaced by a generated one.
    ScopedEnv c("QUELVORA_RUNNER_REPLICA_ID", "");
    TestRunner r(runner_options("127.0.0.1:1", 2));
    EXPECT_EQ(r.max_batch_inputs, 16);
    EXPECT_EQ(r.max_conn_error_interval_sec, 600);
    EXPECT_EQ(r.runner_replica_id, "");
  }
  // Zero, a negative, empty, non-numeric and fractional batch sizes are each rejected with
  // ValueError.
  for (const char* bad : {"0", "-3", "", "x", "2.5"}) {
    SCOPED_TRACE(bad);
    ScopedEnv a("QUELVORA_MAX_BATCH_SIZE", bad);
    EXPECT_THROW(TestRunner(runner_options("127.0.0.1:1")), ValueError);
  }
  {
    // An interval that is not a number is rejected the same way.
    ScopedEnv b("MAX_CONN_ERROR_INTERVAL_SEC", "soon");
    EXPECT_THROW(TestRunner(runner_options("127.0.0.1:1")), ValueError);
  }
}

// Known kwargs are stored and read back as text, for example num_replicas 3 as "3". A given "id"
// is overridden by the runner id, and unknown attributes raise AttributeError.
TEST(RunnerConstructionTest, DescriptionAndAttributeFallback) {
  auto options = runner_options("127.0.0.1:1");
  options.kwargs = {{"description", "my model"}, {"id", "ignored"}, {"num_replicas", 3}};
  TestRunner r(options);
  EXPECT_EQ(r.runner_info.id(), "runner-1");
  EXPECT_EQ(r.runner_attr("id"), "runner-1");
  EXPECT_EQ(r.runner_attr("description"), "my model");
  EXPECT_EQ(r.runner_attr("num_replicas"), "3");
  EXPECT_THROW(r.runner_attr("no_such_field"), AttributeError);
  EXPECT_FALSE(r.has_runner_attr("no_such_field"));
  // The given "id" keeps its place and shows the runner id.
  EXPECT_EQ(r.to_string(), "Runner Details: \ndescription=my model, id=runner-1, num_replicas=3\n");

  // Without kwargs, only the id is listed.
  TestRunner plain(runner_options("127.0.0.1:1"));
  EXPECT_EQ(plain.to_string(), "Runner Details: \nid=runner-1\n");

  // An unknown kwarg key fails with ValueError. A known numeric field with a text value fails with
  // TypeError.
  auto bad = runner_options("127.0.0.1:1");
  bad.kwargs = {{"colour", "red"}};
  EXPECT_THROW(TestRunner{bad}, ValueError);
  bad.kwargs = {{"num_replicas", "three"}};
  EXPECT_THROW(TestRunner{bad}, TypeError);
}

// The health flags are process-wide statics. Construction resets all three, so they are set to
// true first to show the reset.
TEST(RunnerConstructionTest, ClearsHealthFlagsAndAdmitsWithoutHealthServer) {
  utils::HealthProbeRequestHandler::is_ready = true;
  utils::HealthProbeRequestHandler::is_alive = true;
  utils::HealthProbeRequestHandler::is_startup = true;
  TestRunner r(runner_options("127.0.0.1:1"));
  EXPECT_FALSE(utils::HealthProbeRequestHandler::is_ready);
  EXPECT_FALSE(utils::HealthProbeRequestHandler::is_alive);
  EXPECT_FALSE(utils::HealthProbeRequestHandler::is_startup);
  // No health server was bound in this process: every turn is admitted.
  EXPECT_TRUE(r.check_admission());
  // With no health server, the backoff stays at its base of 1.0.
  EXPECT_DOUBLE_EQ(r.admission_control_backoff(), 1.0);
}

// A subclass can call the base bodies explicitly. Each one throws NotImplementedError, and two
// exact texts are checked.
TEST(RunnerConstructionTest, BaseModelOperationsRaiseTheirTexts) {
  struct CallsBase : TestRunner {
    using TestRunner::TestRunner;
    void check() {
      try {
        BaseRunner::get_runner_item_output_for_status(api::Status());
        FAIL();
      } catch (const NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "set_runner_item_output_status() not implemented in base class.");
      }
      try {
        BaseRunner::runner_item_predict(api::RunnerItem());
        FAIL();
      } catch (const NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "runner_item_predict() not implemented");
      }
      EXPECT_THROW(BaseRunner::runner_item_generate(api::RunnerItem()), NotImplementedError);
      EXPECT_THROW(BaseRunner::runner_item_stream(Generator<api::RunnerItem>()), NotImplementedError);
    }
  };
  CallsBase r(runner_options("127.0.0.1:1"));
  r.check();
}

// A factory that throws during construction does not stop construction. The runner is left with a
// null stub and is not stopped, and the error is logged with a traceback holding the exception
// text.
TEST(StubRefreshTest, FirstRefreshFailingStillReturnsARunner) {
  // The capture is installed before construction because the first refresh happens inside the
  // constructor.
  logging::CaptureSink capture;
  auto control = std::make_shared<FactoryControl>();
  control->before_return = [] { throw RuntimeError("no network"); };
  auto options = runner_options("127.0.0.1:1");
  options.stub_factory = counting_factory(control, "127.0.0.1:1");
  TestRunner r(options);
  EXPECT_EQ(r.stub(), nullptr);
  EXPECT_FALSE(r.is_stop);
  EXPECT_TRUE(capture.contains("Failed to create new gRPC channel", logging::Level::error));
  auto records = capture.records();
  bool traceback = false;
  for (const auto& rec : records) traceback |= rec.traceback.find("no network") != std::string::npos;
  EXPECT_TRUE(traceback);
}

// Four threads reporting a failure on the same stub cause one refresh between them: the factory
// count goes from 1 to 2, the stub changes and the error count resets to 0.
TEST(StubRefreshTest, ConcurrentFailuresOnOneStubRefreshOnce) {
  auto control = std::make_shared<FactoryControl>();
  auto options = runner_options("127.0.0.1:1");
  options.stub_factory = counting_factory(control, "127.0.0.1:1");
  TestRunner r(options);
  ASSERT_EQ(control->calls, 1);
  auto failed_on = r.stub();
  ASSERT_NE(failed_on, nullptr);
  {
    // The count is set to 7 under its own lock so that the reset by the refresh is visible.
    std::lock_guard<std::mutex> lock(r._error_lock);
    r._conn_error_count = 7;
  }

  // Each thread waits at the latch until all four arrive, so the refreshes start as close together
  // as possible.
  std::latch start(4);
  std::vector<std::thread> loops;
  for (int i = 0; i < 4; ++i) {
    loops.emplace_back([&] {
      start.arrive_and_wait();
      r._update_stub(failed_on);
    });
  }
  for (auto& t : loops) t.join();
  EXPECT_EQ(control->calls, 2);
  EXPECT_NE(r.stub(), failed_on);
  {
    std::lock_guard<std::mutex> lock(r._error_lock);
    EXPECT_EQ(r._conn_error_count, 0);
  }
  // A stale stub returns at once; none always refreshes.
  r._update_stub(failed_on);
  EXPECT_EQ(control->calls, 2);
  r._update_stub(nullptr);
  EXPECT_EQ(control->calls, 3);
}

// The factory takes 300 ms against a 10 ms limit. A warning is logged and the old stub is kept,
// yet the caller is still held for the full 300 ms.
TEST(StubRefreshTest, SlowFactoryLogsTheTimeOutAndKeepsTheStub) {
  auto control = std::make_shared<FactoryControl>();
  auto options = runner_options("127.0.0.1:1");
  options.stub_factory = counting_factory(control, "127.0.0.1:1");
  TestRunner r(options);
  auto before = r.stub();
  // A factory far slower than the (shrunk) limit of the wait for its result.
  r.timing.stub_refresh_timeout = 10ms;
  control->before_return = [] { std::this_thread::sleep_for(300ms); };
  logging::CaptureSink capture;
  const auto started = std::chrono::steady_clock::now();
  r._update_stub(before);
  // The caller is held until the factory returned; its late result is dropped.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_TRUE(capture.contains("Timed out creating new gRPC channel after", logging::Level::warning));
  EXPECT_EQ(r.stub(), before);
  // Only the one slow call happened after the constructor's call.
  EXPECT_EQ(control->calls, 2);
}

// A factory error carrying the interpreter-shutdown text sets is_stop and logs its own error
// message instead of the generic one.
TEST(StubRefreshTest, ShutdownTextSetsIsStop) {
  auto control = std::make_shared<FactoryControl>();
  auto options = runner_options("127.0.0.1:1");
  options.stub_factory = counting_factory(control, "127.0.0.1:1");
  TestRunner r(options);
  control->before_return = [] {
    throw RuntimeError("cannot schedule new futures after interpreter shutdown");
  };
  logging::CaptureSink capture;
  // nullptr forces a refresh whatever the current stub is.
  r._update_stub(nullptr);
  EXPECT_TRUE(r.is_stop);
  EXPECT_TRUE(capture.contains("Failed to create new gRPC channel due to interpreter shutdown",
                               logging::Level::error));
}

}  // namespace
}  // namespace quelvora_protocol
