// TestRunner: a concrete BaseRunner for tests, whose model operations are
// replaceable functions. By default it answers like an echo model:
//  - predict: one output per input carrying the input's data, status SUCCESS;
//  - generate: `generate_count` passes, each with one output per input whose
//    text is "<input text> <pass>";
//  - stream: one output per request item, echoing its first input;
//  - a failure status becomes the output's overall status.
// It counts calls and the largest number of inputs in the model at once,
// which tests compare with max_batch_inputs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "quelvora_protocol/base_runner.h"
#include "quelvora_protocol/utils/child_process.h"
#include "quelvora_protocol/utils/video_metadata.h"
#include "testing/process_census.h"

namespace quelvora::testing {

namespace qp = quelvora_protocol;

// Options for a runner that talks to `address` (a fake platform's).
inline qp::BaseRunnerOptions runner_options(const std::string& address, int num_parallel_polls = 1) {
  qp::BaseRunnerOptions o;
  o.runner_id = "runner-1";
  o.nodepool_id = "nodepool-1";
  o.compute_cluster_id = "cluster-1";
  o.user_id = "user-1";
  o.base_url = address;
  o.pat = "test-pat";
  o.num_parallel_polls = num_parallel_polls;
  return o;
}

// Installs a stop-point hook (qp::testing_hooks::set_stop_point_hook) for a
// scope and clears it when the scope ends, also when an ASSERT leaves a case
// early: a hook captures the case's locals, and an installed one may be called
// by any later stop() in the process. Declared after the locals the hook
// captures, it is cleared before they go; clearing does not wait for a call
// already under way on another thread, so whatever stops the runner (a
// RunnerThread, say) is declared after it and ends first.
class StopPointHookScope {
 public:
  explicit StopPointHookScope(std::function<void(qp::testing_hooks::StopPoint)> hook) {
    qp::testing_hooks::set_stop_point_hook(std::move(hook));
  }
  ~StopPointHookScope() { qp::testing_hooks::set_stop_point_hook(nullptr); }
  StopPointHookScope(const StopPointHookScope&) = delete;
  StopPointHookScope& operator=(const StopPointHookScope&) = delete;
};

// For its scope, holds the thread of every media probe between starting the
// prober and tracking it until the prober has exited (uncollected, for the
// probe to collect), as a loaded machine may: a cancellation of the probes
// then finds a prober that it can no longer kill. held() counts the probes
// held so far.
class ProbeHeldUntilExitScope {
 public:
  ProbeHeldUntilExitScope() {
    qp::utils::testing_hooks::set_probe_started_hook([held = held_](const qp::utils::ChildProcess& prober) {
      if (wait_exited_uncollected(prober.pid())) ++*held;
    });
  }
  ~ProbeHeldUntilExitScope() { qp::utils::testing_hooks::set_probe_started_hook(nullptr); }
  ProbeHeldUntilExitScope(const ProbeHeldUntilExitScope&) = delete;
  ProbeHeldUntilExitScope& operator=(const ProbeHeldUntilExitScope&) = delete;

  int held() const { return held_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);
};

class TestRunner : public qp::BaseRunner {
 public:
  using PredictFn = std::function<api::RunnerItemOutput(const api::RunnerItem&)>;
  using GenerateFn = std::function<qp::Generator<api::RunnerItemOutput>(api::RunnerItem)>;
  using StreamFn =
      std::function<qp::Generator<api::RunnerItemOutput>(qp::Generator<api::RunnerItem>)>;
  using StatusFn = std::function<api::RunnerItemOutput(const api::Status&)>;

  explicit TestRunner(qp::BaseRunnerOptions options) : BaseRunner(std::move(options)) {}

  PredictFn predict_fn;
  GenerateFn generate_fn;
  StreamFn stream_fn;
  StatusFn status_fn;
  int generate_count = 3;

  std::atomic<int> predict_calls{0};
  std::atomic<int> generate_calls{0};
  std::atomic<int> stream_calls{0};
  std::atomic<long long> inputs_in_model{0};
  std::atomic<long long> peak_inputs_in_model{0};

  api::RunnerItemOutput runner_item_predict(const api::RunnerItem& request) override {
    ++predict_calls;
    InModel guard(*this, request.post_model_outputs_request().inputs_size());
    if (predict_fn) return predict_fn(request);
    return echo(request, "");
  }

  qp::Generator<api::RunnerItemOutput> runner_item_generate(api::RunnerItem request) override {
    ++generate_calls;
    if (generate_fn) return generate_fn(std::move(request));
    return default_generate(this, std::move(request), generate_count);
  }

  qp::Generator<api::RunnerItemOutput> runner_item_stream(
      qp::Generator<api::RunnerItem> requests) override {
    ++stream_calls;
    if (stream_fn) return stream_fn(std::move(requests));
    return default_stream(std::move(requests));
  }

  api::RunnerItemOutput get_runner_item_output_for_status(const api::Status& status) override {
    if (status_fn) return status_fn(status);
    api::RunnerItemOutput out;
    *out.mutable_multi_output_response()->mutable_status() = status;
    return out;
  }

  // One output per input, carrying the input's data with `suffix` added to
  // its text.
  static api::RunnerItemOutput echo(const api::RunnerItem& request, const std::string& suffix) {
    api::RunnerItemOutput out;
    auto* mor = out.mutable_multi_output_response();
    mor->mutable_status()->set_code(api::SUCCESS);
    mor->mutable_status()->set_description("Success");
    for (const auto& input : request.post_model_outputs_request().inputs()) {
      auto* o = mor->add_outputs();
      o->mutable_status()->set_code(api::SUCCESS);
      *o->mutable_data() = input.data();
      if (!suffix.empty()) o->mutable_data()->mutable_text()->mutable_raw()->append(suffix);
    }
    return out;
  }

  // Counts the inputs in the model while it lives.
  class InModel {
   public:
    InModel(TestRunner& r, long long n) : r_(r), n_(n) {
      long long now = r_.inputs_in_model.fetch_add(n_) + n_;
      long long peak = r_.peak_inputs_in_model.load();
      while (now > peak && !r_.peak_inputs_in_model.compare_exchange_weak(peak, now)) {
      }
    }
    ~InModel() { r_.inputs_in_model.fetch_sub(n_); }
    InModel(const InModel&) = delete;
    InModel& operator=(const InModel&) = delete;

   private:
    TestRunner& r_;
    long long n_;
  };

 private:
  static qp::Generator<api::RunnerItemOutput> default_generate(TestRunner* self,
                                                               api::RunnerItem request, int count) {
    InModel guard(*self, request.post_model_outputs_request().inputs_size());
    for (int i = 0; i < count; ++i) co_yield echo(request, " " + std::to_string(i));
  }

  static qp::Generator<api::RunnerItemOutput> default_stream(qp::Generator<api::RunnerItem> requests) {
    while (auto item = requests.next()) co_yield echo(*item, "");
  }
};

}  // namespace quelvora::testing
