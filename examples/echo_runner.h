// EchoRunner: a small, complete model runner, written the way a model author
// writes one. Its "model" upper-cases text and tags images:
//  - predict:  one output per input, the input's text upper-cased; an input
//              holding an image (the frames of an auto-annotation task come
//              this way, one JPEG per call) is tagged "busy" when its JPEG
//              takes 8 KiB or more and "plain" otherwise, scored by its size
//              relative to 16 KiB (at most 1.0);
//  - generate: the upper-cased text word by word, one output per word;
//  - stream:   each request message's inputs echoed back upper-cased.
//
// Use it as a template: derive from BaseRunner, override the four model
// operations, construct the runner with the ids the platform gave you and
// call start():
//
//   examples::EchoRunner runner({.runner_id = "my-runner",
//                                .nodepool_id = "my-nodepool",
//                                .compute_cluster_id = "my-cluster",
//                                .pat = "my-personal-access-token"});
//   runner.start();  // returns after stop() or SIGTERM
//
// The runner calls these operations concurrently from its work loops, so
// they must be thread-safe; EchoRunner keeps no state of its own, which makes
// that trivial.
#pragma once

#include "quelvora_protocol/base_runner.h"
#include "quelvora_protocol/quelvora_protocol.h"

namespace examples {

namespace api = quelvora::api;
using quelvora_protocol::Generator;

class EchoRunner : public quelvora_protocol::BaseRunner {
 public:
  // The runner takes all its settings from BaseRunnerOptions.
  using BaseRunner::BaseRunner;

  // UNARY_UNARY items: one output for the whole request.
  api::RunnerItemOutput runner_item_predict(const api::RunnerItem& request) override;

  // UNARY_STREAMING items: a sequence of outputs, produced as the runner asks
  // for them. Pass k carries, for every input, its k-th upper-cased word (an
  // empty text once an input has no words left), so outputs stay aligned with
  // the request's inputs.
  Generator<api::RunnerItemOutput> runner_item_generate(api::RunnerItem request) override;

  // STREAMING_STREAMING items: the platform keeps sending request messages on
  // the same item; we answer each one as it arrives.
  Generator<api::RunnerItemOutput> runner_item_stream(
      Generator<api::RunnerItem> request_iterator) override;

  // The output the runner posts when an item fails (or for any other status
  // it reports): the status goes into the response.
  api::RunnerItemOutput get_runner_item_output_for_status(const api::Status& status) override;
};

}  // namespace examples
