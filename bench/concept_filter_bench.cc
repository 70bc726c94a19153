// concept_filter_bench: the cost of building a task's concept filter from the
// concepts of its request, as the number of concepts grows.
//
// The filter is built on the primary work loop while it holds the runner's
// task lock, so its cost delays stops and cancellations: it must grow
// linearly with the concepts. Each concept carries a score range and an
// all-day window, like a plain request; the "repeated" variant names every id
// twice (the second occurrence replaces the first and keeps its place).
//
//   concept_filter_bench [--benchmark_filter=...] [other Google Benchmark flags]
#include <string>

#include <benchmark/benchmark.h>
#include <google/protobuf/repeated_field.h>

#include "quelvora/api/resources.pb.h"
#include "quelvora_protocol/utils/auto_annotation_task/concept_filter.h"

namespace {

namespace aat = quelvora_protocol::utils::auto_annotation_task;
namespace api = quelvora::api;

api::TaskConcept make_concept(const std::string& id) {
  api::TaskConcept tc;
  tc.mutable_concept_()->set_id(id);
  tc.mutable_concept_()->set_value(1.0f);
  auto* cfg = tc.mutable_auto_annotation_config();
  cfg->set_annotation_data_types(api::TAG | api::BOUNDING_BOX);
  cfg->set_status_code(api::ANNOTATION_SUCCESS);
  cfg->mutable_threshold_range()->set_lower(0.5f);
  cfg->mutable_threshold_range()->set_upper(1.0f);
  cfg->mutable_threshold_range()->set_is_lower_inclusive(true);
  cfg->mutable_threshold_range()->set_is_upper_inclusive(true);
  return tc;
}

google::protobuf::RepeatedPtrField<api::TaskConcept> make_concepts(int distinct, int times) {
  google::protobuf::RepeatedPtrField<api::TaskConcept> concepts;
  for (int t = 0; t < times; ++t) {
    for (int i = 0; i < distinct; ++i) *concepts.Add() = make_concept("concept-" + std::to_string(i));
  }
  return concepts;
}

void run(benchmark::State& state, int times) {
  const auto concepts = make_concepts(static_cast<int>(state.range(0)), times);
  for (auto _ : state) {
    aat::ConceptFilter filter(concepts);
    benchmark::DoNotOptimize(filter.is_active());
  }
  state.SetItemsProcessed(state.iterations() * concepts.size());
}

void BM_ConceptFilterBuild(benchmark::State& state) { run(state, 1); }
void BM_ConceptFilterBuildRepeatedIds(benchmark::State& state) { run(state, 2); }

BENCHMARK(BM_ConceptFilterBuild)->Arg(500)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConceptFilterBuildRepeatedIds)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
