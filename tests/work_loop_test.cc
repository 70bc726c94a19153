// qp-test-labels: grpc
// The main road end to end: predict, generate and stream items over real
// loopback gRPC against the fake platform.
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "quelvora_protocol/utils/event.h"
#include "tests/work_loop_fixture.h"

namespace quelvora::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using quelvora_protocol::get_item_id;
namespace qp = quelvora_protocol;

using Clock = std::chrono::steady_clock;

void busy_for(std::chrono::microseconds d) {
  const auto end = Clock::now() + d;
  while (Clock::now() < end) {
  }
}

TEST_F(WorkLoopTest, PredictItemIsAnsweredOnItsOwnCall) {
  std::mutex mu;
  std::optional<std::string> seen_item_id;
  std::optional<std::string> seen_by_own_thread = "not run";
  start_runner(1, [&](TestRunner& r) {
    r.predict_fn = [&](const api::RunnerItem& req) {
      std::lock_guard<std::mutex> lock(mu);
      seen_item_id = get_item_id();
      std::thread([&] { seen_by_own_thread = get_item_id(); }).join();
      return TestRunner::echo(req, "!");
    };
  });
  fake_->enqueue(text_item("item-1", api::UNARY_UNARY, {"a", "b"}));
  ASSERT_TRUE(fake_->wait_for_outputs("item-1", 1, 10s));
  ASSERT_TRUE(wait_item_call_closed("item-1"));
  stop_runner();

  auto outputs = fake_->outputs_for("item-1");
  ASSERT_EQ(outputs.size(), 1u);
  const auto& out = outputs[0];
  EXPECT_EQ(out.runner_item_id(), "item-1");
  EXPECT_EQ(out.status().code(), api::SUCCESS);
  EXPECT_EQ(out.status().description(), "Success");
  EXPECT_EQ(out.runner_id(), "runner-1");
  EXPECT_EQ(out.nodepool_id(), "nodepool-1");
  EXPECT_EQ(out.compute_cluster_id(), "cluster-1");
  EXPECT_EQ(out.user_app_id().user_id(), "user-1");
  EXPECT_EQ(out.runner_replica_id(), "");  // only the first message names the replica
  EXPECT_THAT(output_texts(out), ElementsAre("a!", "b!"));
  EXPECT_EQ(seen_item_id, "item-1");
  EXPECT_EQ(seen_by_own_thread, std::nullopt);

  // The call that carried the item: its first message, metadata, half-close.
  auto calls = calls_with_item("item-1");
  ASSERT_EQ(calls.size(), 1u);
  const auto& c = calls[0];
  EXPECT_TRUE(c.half_closed);
  EXPECT_FALSE(c.cancelled_by_client);
  ASSERT_EQ(c.messages.size(), 2u);
  const auto& first = c.messages[0];
  EXPECT_EQ(first.status().code(), api::RUNNER_STREAM_START);
  EXPECT_EQ(first.status().description(), "Success");
  EXPECT_EQ(first.runner_replica_id(), runner_->runner_replica_id);
  EXPECT_EQ(first.runner_id(), "runner-1");
  EXPECT_EQ(first.nodepool_id(), "nodepool-1");
  EXPECT_EQ(first.compute_cluster_id(), "cluster-1");
  EXPECT_EQ(first.user_app_id().user_id(), "user-1");
  auto req_id = c.metadata_value("x-request-id");
  ASSERT_TRUE(req_id.has_value());
  EXPECT_THAT(*req_id, ::testing::MatchesRegex("runner-[0-9a-f]{32}-p"));
  EXPECT_EQ(c.metadata_value("authorization"), "Key test-pat");
}

TEST_F(WorkLoopTest, PredictRunsInChunksOfMaxBatchInputsAndMergesInInputOrder) {
  ScopedEnv batch("QUELVORA_MAX_BATCH_SIZE", "2");
  std::mutex mu;
  std::vector<std::vector<std::string>> chunks;
  start_runner(1, [&](TestRunner& r) {
    r.predict_fn = [&](const api::RunnerItem& req) {
      std::vector<std::string> texts;
      for (const auto& in : req.post_model_outputs_request().inputs()) texts.push_back(in.data().text().raw());
      std::lock_guard<std::mutex> lock(mu);
      chunks.push_back(texts);
      auto out = TestRunner::echo(req, "");
      // Every chunk answers with its own overall status: the merged output
      // keeps the first one's.
      out.mutable_multi_output_response()->mutable_status()->set_description("chunk " +
                                                                            std::to_string(chunks.size()));
      return out;
    };
  });
  EXPECT_EQ(runner_->max_batch_inputs, 2);
  fake_->enqueue(text_item("chunked", api::UNARY_UNARY, {"a", "b", "c", "d", "e"}));
  ASSERT_TRUE(fake_->wait_for_outputs("chunked", 1, 10s));
  stop_runner();

  EXPECT_EQ(chunks, (std::vector<std::vector<std::string>>{{"a", "b"}, {"c", "d"}, {"e"}}));
  auto outputs = fake_->outputs_for("chunked");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_THAT(output_texts(outputs[0]), ElementsAre("a", "b", "c", "d", "e"));
  EXPECT_EQ(outputs[0].runner_item_outputs(0).multi_output_response().status().description(), "chunk 1");
}

// Records the item id the loop thread carries at the top of every turn of a
// non-primary loop (only those ask for admission).
class AdmissionProbeRunner : public TestRunner {
 public:
  using TestRunner::TestRunner;
  bool check_admission() override {
    std::lock_guard<std::mutex> lock(mu);
    ids_between_turns.push_back(get_item_id());
    return TestRunner::check_admission();
  }
  std::mutex mu;
  std::vector<std::optional<std::string>> ids_between_turns;
  size_t observations() {
    std::lock_guard<std::mutex> lock(mu);
    return ids_between_turns.size();
  }
};

qp::Generator<api::RunnerItemOutput> report_item_id_generate(std::vector<std::string>* seen,
                                                             std::mutex* mu) {
  {
    std::lock_guard<std::mutex> lock(*mu);
    seen->push_back(get_item_id().value_or("<none>"));
  }
  co_yield api::RunnerItemOutput();
}

qp::Generator<api::RunnerItemOutput> report_item_id_stream(qp::Generator<api::RunnerItem> requests,
                                                           std::vector<std::string>* seen,
                                                           std::mutex* mu) {
  while (requests.next()) {
    std::lock_guard<std::mutex> lock(*mu);
    seen->push_back(get_item_id().value_or("<none>"));
  }
  co_yield api::RunnerItemOutput();
}

TEST_F(WorkLoopTest, EachItemIdIsCurrentOnItsLoopThreadOnlyWhileTheItemIsServed) {
  std::mutex mu;
  std::vector<std::string> seen;  // "<model>:<id>"
  qp::utils::Event b_answered;
  auto& runner = start_runner<AdmissionProbeRunner>(
      2, [&](AdmissionProbeRunner& r) {
        r.predict_fn = [&](const api::RunnerItem& req) {
          {
            std::lock_guard<std::mutex> lock(mu);
            seen.push_back(get_item_id().value_or("<none>"));
          }
          // "a" holds its loop until "b" was answered: the two ran on
          // different loops, so both loops served an item.
          if (req.id() == "a") {
            EXPECT_TRUE(b_answered.wait_for(10s));
          }
          return TestRunner::echo(req, "");
        };
        r.generate_fn = [&](api::RunnerItem) { return report_item_id_generate(&seen, &mu); };
        r.stream_fn = [&](qp::Generator<api::RunnerItem> requests) {
          return report_item_id_stream(std::move(requests), &seen, &mu);
        };
      });
  fake_->enqueue(text_item("a", api::UNARY_UNARY, {"x"}));
  fake_->enqueue(text_item("b", api::UNARY_UNARY, {"x"}));
  ASSERT_TRUE(fake_->wait_for_outputs("b", 1, 10s));
  b_answered.set();
  ASSERT_TRUE(fake_->wait_for_outputs("a", 1, 10s));
  fake_->enqueue(text_item("g", api::UNARY_STREAMING, {"x"}));
  WorkUnit stream;
  stream.item = text_item("s", api::STREAMING_STREAMING, {"x"});
  stream.send_stream_end = true;
  fake_->enqueue(stream);
  ASSERT_TRUE(fake_->wait_for_outputs("g", 1, 10s));
  ASSERT_TRUE(fake_->wait_for_outputs("s", 1, 10s));
  // One more turn of the non-primary loop after all of that.
  const size_t before = runner.observations();
  ASSERT_TRUE(eventually([&] { return runner.observations() > before; }));
  stop_runner();

  EXPECT_THAT(seen, ::testing::UnorderedElementsAre("a", "b", "g", "s"));
  std::lock_guard<std::mutex> lock(runner.mu);
  for (const auto& id : runner.ids_between_turns) EXPECT_EQ(id, std::nullopt);
}

// A generate model that keeps its inputs "in the model" for a fixed busy
// time per output.
qp::Generator<api::RunnerItemOutput> slow_generate(TestRunner* r, api::RunnerItem req) {
  TestRunner::InModel in_model(*r, req.post_model_outputs_request().inputs_size());
  for (int i = 0; i < 2; ++i) {
    busy_for(1ms);
    co_yield TestRunner::echo(req, " " + std::to_string(i));
  }
}

TEST_F(WorkLoopTest, InputsInTheModelNeverExceedMaxBatchInputsAcrossLoops) {
  auto& runner = start_runner(4, [](TestRunner& r) {
    r.predict_fn = [](const api::RunnerItem& req) {
      busy_for(2ms);
      return TestRunner::echo(req, "");
    };
    TestRunner* self = &r;
    r.generate_fn = [self](api::RunnerItem req) { return slow_generate(self, std::move(req)); };
  });
  ASSERT_EQ(runner.max_batch_inputs, 4);
  // Predict and generate items of 1-3 inputs.
  std::vector<std::string> ids;
  for (int i = 0; i < 32; ++i) {
    const bool generate = i % 3 == 2;
    const std::string id = (generate ? "gen-" : "pred-") + std::to_string(i);
    fake_->enqueue(text_item(id, generate ? api::UNARY_STREAMING : api::UNARY_UNARY,
                             1 + (i * 7) % 3));
    ids.push_back(id);
  }
  ASSERT_TRUE(fake_->wait_until(
      [&] {
        for (const auto& id : ids) {
          if (fake_->output_count(id) < (id[0] == 'g' ? 2u : 1u)) return false;
        }
        return true;
      },
      30s));
  stop_runner();
  EXPECT_LE(runner.peak_inputs_in_model.load(), 4);
  // Every output carried all of its item's inputs.
  for (int i = 0; i < 32; ++i) {
    const auto outputs = fake_->outputs_for(ids[i]);
    const bool generate = ids[i][0] == 'g';
    const int n = 1 + (i * 7) % 3;
    ASSERT_EQ(outputs.size(), generate ? 2u : 1u) << ids[i];
    for (const auto& o : outputs) EXPECT_EQ(output_texts(o).size(), static_cast<size_t>(n)) << ids[i];
  }
}

TEST_F(WorkLoopTest, GenerateOutputsArePostedInTheModelsOrder) {
  start_runner(1, [](TestRunner& r) { r.generate_count = 25; });
  fake_->enqueue(text_item("gen", api::UNARY_STREAMING, {"x"}));
  ASSERT_TRUE(fake_->wait_for_outputs("gen", 25, 10s));
  ASSERT_TRUE(wait_item_call_closed("gen"));
  stop_runner();

  const auto outputs = fake_->outputs_for("gen");
  ASSERT_EQ(outputs.size(), 25u);
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(outputs[i].runner_item_id(), "gen");
    EXPECT_EQ(outputs[i].status().code(), api::SUCCESS);
    EXPECT_EQ(outputs[i].status().description(), "Success");
    EXPECT_THAT(output_texts(outputs[i]), ElementsAre("x " + std::to_string(i)));
  }
  const auto calls = calls_with_item("gen");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].half_closed);
  EXPECT_EQ(calls[0].messages.size(), 26u);  // the first message, then the outputs
}

class WorkLoopSlowReaderTest : public WorkLoopTest {
 protected:
  void SetUp() override {
    read_pace_ = 300us;  // a platform that reads slower than the model writes
    WorkLoopTest::SetUp();
  }
};

// Outputs of 8 KiB as fast as the model can make them; notes how far it got
// ahead of what the platform had read.
qp::Generator<api::RunnerItemOutput> outrun_the_platform(api::RunnerItem req, int n,
                                                         FakePlatform* fake,
                                                         std::shared_ptr<std::atomic<long long>> ahead) {
  for (int i = 0; i < n; ++i) {
    const long long gap = i - static_cast<long long>(fake->output_count(req.id()));
    if (gap > *ahead) *ahead = gap;
    auto out = TestRunner::echo(req, " " + std::to_string(i) + " ");
    out.mutable_multi_output_response()->mutable_outputs(0)->mutable_data()->mutable_text()->mutable_raw()->resize(
        8 << 10, '.');
    co_yield std::move(out);
  }
}

// A model faster than the platform reads is held back by the turn's bounded
// send queue: it never runs further ahead of the platform than the queue and
// HTTP/2's flow-control window hold (the memory it takes stays flat however
// fast it is), and every output still arrives, in order.
TEST_F(WorkLoopSlowReaderTest, ModelFasterThanThePlatformReadsIsHeldBack) {
  constexpr int kOutputs = 1000;
  auto ahead = std::make_shared<std::atomic<long long>>(0);
  FakePlatform* fake = fake_.get();
  start_runner(1, [=](TestRunner& r) {
    r.send_queue_capacity_bytes = 64 << 10;  // 7 outputs
    r.generate_fn = [=](api::RunnerItem req) {
      return outrun_the_platform(std::move(req), kOutputs, fake, ahead);
    };
  });
  fake_->enqueue(text_item("fast", api::UNARY_STREAMING, {"x"}));
  ASSERT_TRUE(fake_->wait_for_outputs("fast", kOutputs, 60s));
  ASSERT_TRUE(wait_item_call_closed("fast"));
  stop_runner();

  // 7 queued, 1 being written, about 8 in the 64 KiB window, 1 being made.
  EXPECT_LT(ahead->load(), 64);
  const auto outputs = fake_->outputs_for("fast");
  ASSERT_EQ(outputs.size(), size_t(kOutputs));
  for (int i = 0; i < kOutputs; ++i) {
    ASSERT_EQ(output_texts(outputs[i])[0].rfind("x " + std::to_string(i) + " ", 0), 0u) << i;
  }
}

// Chunk "a..." gives three outputs per input, the others one.
qp::Generator<api::RunnerItemOutput> uneven_generate(TestRunner* r, api::RunnerItem req) {
  TestRunner::InModel in_model(*r, req.post_model_outputs_request().inputs_size());
  const int passes = req.post_model_outputs_request().inputs(0).data().text().raw() == "a" ? 3 : 1;
  for (int i = 0; i < passes; ++i) {
    busy_for(2ms);
    co_yield TestRunner::echo(req, std::to_string(i));
  }
}

TEST_F(WorkLoopTest, GenerateOfSeveralChunksMergesOnePassPerOutputAndRunsAlone) {
  ScopedEnv batch("QUELVORA_MAX_BATCH_SIZE", "2");
  auto& runner = start_runner(2, [](TestRunner& r) {
    TestRunner* self = &r;
    r.generate_fn = [self](api::RunnerItem req) { return uneven_generate(self, std::move(req)); };
    r.predict_fn = [](const api::RunnerItem& req) {
      busy_for(1ms);
      return TestRunner::echo(req, "");
    };
  });
  // The other loop keeps serving two-input predict items meanwhile.
  fake_->enqueue(text_item("other-0", api::UNARY_UNARY, {"p", "q"}));
  fake_->enqueue(text_item("multi", api::UNARY_STREAMING, {"a", "b", "c", "d", "e"}));
  for (int i = 1; i < 6; ++i) fake_->enqueue(text_item("other-" + std::to_string(i), api::UNARY_UNARY, {"p", "q"}));
  ASSERT_TRUE(fake_->wait_for_outputs("multi", 3, 10s));
  ASSERT_TRUE(fake_->wait_for_outputs("other-5", 1, 10s));
  ASSERT_TRUE(wait_item_call_closed("multi"));
  stop_runner();

  const auto outputs = fake_->outputs_for("multi");
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_THAT(output_texts(outputs[0]), ElementsAre("a0", "b0", "c0", "d0", "e0"));
  EXPECT_THAT(output_texts(outputs[1]), ElementsAre("a1", "b1"));
  EXPECT_THAT(output_texts(outputs[2]), ElementsAre("a2", "b2"));
  EXPECT_THAT(output_texts(fake_->outputs_for("other-5")[0]), ElementsAre("p", "q"));
  // The item holds every permit while its chunks are open: nothing else is in
  // the model meanwhile.
  EXPECT_EQ(runner.peak_inputs_in_model.load(), 5);
  EXPECT_EQ(runner.inputs_in_model.load(), 0);
}

// Echoes every request as it arrives, then says "end" once the requests end.
qp::Generator<api::RunnerItemOutput> echo_stream(qp::Generator<api::RunnerItem> requests) {
  while (auto item = requests.next()) co_yield TestRunner::echo(*item, "");
  api::RunnerItemOutput end;
  end.mutable_multi_output_response()->add_outputs()->mutable_data()->mutable_text()->set_raw("end");
  co_yield std::move(end);
}

api::MultiRunnerItemResponse stream_request(const std::string& id, const std::string& text) {
  api::MultiRunnerItemResponse r;
  r.mutable_status()->set_code(api::SUCCESS);
  *r.add_runner_items() = text_item(id, api::STREAMING_STREAMING, {text});
  return r;
}

TEST_F(WorkLoopTest, StreamItemGetsEachRequestAsItArrivesAndEndsAtStreamEnd) {
  start_runner(1, [](TestRunner& r) {
    r.stream_fn = [](qp::Generator<api::RunnerItem> requests) { return echo_stream(std::move(requests)); };
  });
  WorkUnit unit;
  unit.item = text_item("s", api::STREAMING_STREAMING, {"r0"});
  // Each further request is sent only once the previous one's output arrived
  // (client messages: the first message, then one output per request).
  unit.followups.push_back({stream_request("s", "r1"), 0ms, 2});
  unit.followups.push_back({stream_request("s", "r2"), 0ms, 3});
  unit.send_stream_end = true;
  fake_->enqueue(unit);
  ASSERT_TRUE(fake_->wait_for_outputs("s", 4, 10s));
  ASSERT_TRUE(wait_item_call_closed("s"));
  stop_runner();

  std::vector<std::string> texts;
  for (const auto& o : fake_->outputs_for("s")) {
    for (const auto& t : output_texts(o)) texts.push_back(t);
  }
  EXPECT_THAT(texts, ElementsAre("r0", "r1", "r2", "end"));
  const auto calls = calls_with_item("s");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].half_closed);
  EXPECT_FALSE(calls[0].cancelled_by_client);
}

}  // namespace
}  // namespace quelvora::testing
