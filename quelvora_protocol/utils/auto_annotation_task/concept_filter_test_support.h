// Builders of task concepts for the concept filter's tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/repeated_field.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "quelvora/api/resources.pb.h"
#include "quelvora_protocol/utils/auto_annotation_task/concept_filter.h"

namespace quelvora_protocol::utils::auto_annotation_task::test {

// Parts are plain ints passed to the proto unchanged, so negative or oversized values reach the
// filter's validation as written.
struct Tod {
  int h = 0, m = 0, s = 0, nanos = 0;
};

// By default both bounds are 00:00, with the start included and the end excluded.
struct Window {
  Tod start = {}, end = {};
  bool start_inclusive = true, end_inclusive = false;
};

// One task concept; the defaults admit every score in [0, 1] at both levels,
// all day.
struct ConceptParams {
  std::string id;
  float value = 1.0f;
  std::uint32_t types = api::TAG | api::BOUNDING_BOX;
  // A nullopt range leaves threshold_range unset in the built concept.
  std::optional<std::pair<float, float>> range = std::pair<float, float>{0.0f, 1.0f};
  bool lower_inclusive = true, upper_inclusive = true;
  std::vector<std::pair<float, float>> polygon = {};  // (col, row)
  std::optional<Window> window = std::nullopt;
  api::StatusCode status = api::ANNOTATION_SUCCESS;
};

inline api::TimeOfDay make_tod(const Tod& t) {
  api::TimeOfDay tod;
  tod.set_hours(t.h);
  tod.set_minutes(t.m);
  tod.set_seconds(t.s);
  tod.set_nanos(t.nanos);
  return tod;
}

inline api::TimeOfDayRange make_window(const Window& w) {
  api::TimeOfDayRange r;
  *r.mutable_start() = make_tod(w.start);
  *r.mutable_end() = make_tod(w.end);
  r.set_is_start_inclusive(w.start_inclusive);
  r.set_is_end_inclusive(w.end_inclusive);
  return r;
}

// Data types and status are always set. The range and window are set only when given. Polygon
// points are appended in the given order, without closing the ring.
inline api::TaskConcept make_concept(const ConceptParams& params) {
  api::TaskConcept tc;
  tc.mutable_concept_()->set_id(params.id);
  tc.mutable_concept_()->set_value(params.value);
  auto* cfg = tc.mutable_auto_annotation_config();
  cfg->set_annotation_data_types(params.types);
  cfg->set_status_code(params.status);
  if (params.range) {
    cfg->mutable_threshold_range()->set_lower(params.range->first);
    cfg->mutable_threshold_range()->set_upper(params.range->second);
    cfg->mutable_threshold_range()->set_is_lower_inclusive(params.lower_inclusive);
    cfg->mutable_threshold_range()->set_is_upper_inclusive(params.upper_inclusive);
  }
  for (const auto& [col, row] : params.polygon) {
    auto* p = cfg->mutable_polygon()->add_points();
    p->set_col(col);
    p->set_row(row);
  }
  if (params.window) *cfg->mutable_time_of_day_range() = make_window(*params.window);
  return tc;
}

// Builds the repeated field in list order, so duplicates and ordering reach the filter as written.
inline google::protobuf::RepeatedPtrField<api::TaskConcept> concepts(
    std::initializer_list<ConceptParams> params) {
  google::protobuf::RepeatedPtrField<api::TaskConcept> out;
  for (const auto& s : params) *out.Add() = make_concept(s);
  return out;
}

// A parse failure is recorded as a non-fatal test failure, and the test goes on with whatever was
// parsed.
template <class M>
M parse(const std::string& text) {
  M m;
  if (!google::protobuf::TextFormat::ParseFromString(text, &m)) ADD_FAILURE() << "bad text proto: " << text;
  return m;
}

// The failure message holds the differencer's report followed by the actual message in text form.
inline ::testing::AssertionResult same_message(const google::protobuf::Message& actual,
                                               const google::protobuf::Message& expected) {
  std::string diff;
  google::protobuf::util::MessageDifferencer d;
  d.ReportDifferencesToString(&diff);
  if (d.Compare(actual, expected)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << diff << "actual:\n" << actual.DebugString();
}

}  // namespace quelvora_protocol::utils::auto_annotation_task::test
