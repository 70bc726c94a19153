// The concept filter: configuration checks and output pruning.
#include "quelvora_protocol/utils/auto_annotation_task/concept_filter.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quelvora_protocol/utils/auto_annotation_task/concept_filter_test_support.h"
#include "quelvora_protocol/utils/errors.h"

namespace quelvora_protocol::utils::auto_annotation_task {
namespace {

using namespace test;

// Short names for the two data-type bits the filter accepts.
constexpr std::uint32_t TAG = api::TAG;
constexpr std::uint32_t BOX = api::BOUNDING_BOX;

// ---------------------------------------------------------------- configuration

TEST(ConceptFilterConfigTest, ValidationAcceptsSupportedTypesAndRefusesTheRestInOrder) {
  // Each case lists concepts in order, and validation reports the first problem found. Bits other
  // than TAG and BOX are reported as their sum, e.g. 8 + 64 gives 72. A mask of zero is accepted.
  struct Case {
    std::vector<ConceptParams> params;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{{.id = "a", .types = TAG}}, ""},
      {{{.id = "a", .types = BOX}}, ""},
      {{{.id = "a", .types = TAG | BOX}}, ""},
      {{{.id = "a", .types = 0}}, ""},
      // Only the unsupported bits are named.
      {{{.id = "a", .types = TAG | 4}}, "Unsupported annotation data types: 4"},
      {{{.id = "a", .types = TAG | BOX | 8 | 64}}, "Unsupported annotation data types: 72"},
      {{{.id = "a", .status = api::SUCCESS}}, "Unsupported status code: 10000"},
      {{{.id = "a", .status = api::STATUS_CODE_UNSPECIFIED}}, "Unsupported status code: 0"},
      // Within a concept the data types are checked first ...
      {{{.id = "a", .types = 16, .status = api::SUCCESS}}, "Unsupported annotation data types: 16"},
      // ... and concepts in order.
      {{{.id = "a", .status = api::FAILURE}, {.id = "b", .types = 16}}, "Unsupported status code: 10020"},
  };
  for (const auto& c : cases) {
    google::protobuf::RepeatedPtrField<api::TaskConcept> list;
    // The list keeps the case's order, which decides which error is reported first.
    for (const auto& s : c.params) *list.Add() = make_concept(s);
    SCOPED_TRACE(c.error.empty() ? "accepted" : c.error);
    if (c.error.empty()) {
      EXPECT_NO_THROW(ConceptFilter{list});
    } else {
      // Construction must throw NotImplementedError with exactly this text. Any other exception
      // type escapes the loop and fails the test.
      try {
        ConceptFilter f(list);
        ADD_FAILURE() << "accepted";
      } catch (const NotImplementedError& e) {
        EXPECT_EQ(e.what(), c.error);
      }
    }
  }
}

// An empty list means no polygon at all. Otherwise at least three distinct points are needed: a
// final point that repeats the first closes the ring but does not count.
TEST(ConceptFilterConfigTest, PolygonNeedsThreeDistinctPointsAndIsKeptAsGiven) {
  struct Case {
    std::vector<std::pair<float, float>> points;
    bool accepted;
    bool has_polygon;
  };
  const std::vector<Case> cases = {
      {{}, true, false},
      {{{0.5f, 0.5f}}, false, false},
      {{{0.1f, 0.1f}, {0.9f, 0.9f}}, false, false},
      {{{0.1f, 0.1f}, {0.9f, 0.9f}, {0.1f, 0.1f}}, false, false},  // closed two-point ring
      {{{0.1f, 0.1f}, {0.1f, 0.1f}, {0.1f, 0.1f}, {0.1f, 0.1f}}, false, false},
      {{{0.1f, 0.1f}, {0.9f, 0.1f}, {0.5f, 0.9f}}, true, true},
      {{{0.1f, 0.1f}, {0.9f, 0.1f}, {0.5f, 0.9f}, {0.1f, 0.1f}}, true, true},  // closed by the sender
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const auto tc = make_concept({.id = "a", .polygon = cases[i].points});
    if (!cases[i].accepted) {
      // The same rejection is checked on the config alone and through the whole filter.
      EXPECT_THROW(ConceptFilterConfig{tc}, ValueError);
      EXPECT_THROW(ConceptFilter{concepts({{.id = "a", .polygon = cases[i].points}})}, ValueError);
      continue;
    }
    const ConceptFilterConfig config(tc);
    EXPECT_EQ(config.polygon.has_value(), cases[i].has_polygon);
    // The config keeps the task concept as sent, closing point included.
    EXPECT_EQ(config.task_concept.SerializeAsString(), tc.SerializeAsString());  // the message is untouched
  }
}

TEST(ConceptFilterConfigTest, WindowBoundBeforeMidnightIsRefused) {
  // Such a window may never open while the wait for it stays at zero.
  EXPECT_THROW(ConceptFilter{concepts({{.id = "a", .window = Window{.start = {.h = -1}, .end = {.h = 6}}}})},
               ValueError);
  // The end bound is checked as well as the start.
  EXPECT_THROW(ConceptFilter{concepts({{.id = "a", .window = Window{.start = {.h = 6}, .end = {.m = -5}}}})},
               ValueError);
  // A negative part that the other parts make up for is a valid time.
  EXPECT_NO_THROW(
      ConceptFilter{concepts({{.id = "a", .window = Window{.start = {.s = 1, .nanos = -1}, .end = {.h = 6}}}})});
  // 24 hours and beyond are taken as they come: such a window simply never opens.
  EXPECT_NO_THROW(ConceptFilter{concepts({{.id = "a", .window = Window{.start = {.h = 25}, .end = {.h = 26}}}})});
}

// An empty list gives no schedule: both schedule queries return nothing rather than a zero wait.
TEST(ConceptFilterConfigTest, EmptyConceptListBuildsAnEmptyInactiveFilter) {
  ConceptFilter f(concepts({}));
  EXPECT_TRUE(f.is_empty());
  EXPECT_FALSE(f.is_active());
  EXPECT_FALSE(f.time_until_active().has_value());
  EXPECT_FALSE(f.next_active_time_of_day().has_value());
  auto data = parse<api::Data>(R"pb(concepts { id: "a" value: 0.5 } metadata { key: "k" value: "v" })pb");
  EXPECT_FALSE(f.filter(data));
  // The input is still cleared entirely, metadata included.
  EXPECT_EQ(data.ByteSizeLong(), 0u);
}

// ---------------------------------------------------------------- filtering

TEST(ConceptFilterTest, WorkedExample) {
  // Frame level: alpha's 0.9 lies in [0.5, 1] and becomes 1, while beta has no config and is
  // dropped. Region r1: alpha's 0.3 is below range and is dropped. gamma's 0.8 lies in (0.5, 1]
  // and gamma admits boxes, so it is kept with value 1.
  ConceptFilter f(concepts({
      {.id = "alpha", .value = 1.0f, .types = TAG | BOX, .range = {{0.5f, 1.0f}}},
      {.id = "gamma",
       .value = 1.0f,
       .types = BOX,
       .range = {{0.5f, 1.0f}},
       .lower_inclusive = false,
       .upper_inclusive = true},
  }));
  auto data = parse<api::Data>(R"pb(
    concepts { id: "alpha" value: 0.9 }
    concepts { id: "beta" value: 0.4 }
    metadata { key: "source" value: "model" }
    regions {
      id: "r1"
      region_info { bounding_box { top_row: 0.1 left_col: 0.2 bottom_row: 0.3 right_col: 0.4 } }
      data {
        concepts { id: "alpha" value: 0.3 }
        concepts { id: "gamma" value: 0.8 }
      }
    }
  )pb");
  // The result is true because at least one concept survives. Metadata goes, while the region
  // keeps its id and box.
  EXPECT_TRUE(f.filter(data));
  EXPECT_TRUE(same_message(data, parse<api::Data>(R"pb(
    concepts { id: "alpha" value: 1 }
    regions {
      id: "r1"
      region_info { bounding_box { top_row: 0.1 left_col: 0.2 bottom_row: 0.3 right_col: 0.4 } }
      data { concepts { id: "gamma" value: 1 } }
    }
  )pb")));
}

// TAG governs concepts on the whole frame and BOX those inside regions. A zero mask passes
// validation but keeps nothing.
TEST(ConceptFilterTest, DataTypeMaskSelectsTheLevel) {
  // mask -> (whole-frame concept kept, region concept kept)
  const std::vector<std::tuple<std::uint32_t, bool, bool>> cases = {
      {TAG, true, false}, {BOX, false, true}, {TAG | BOX, true, true}, {0, false, false}};
  for (const auto& [mask, frame_kept, region_kept] : cases) {
    SCOPED_TRACE("mask " + std::to_string(mask));
    ConceptFilter f(concepts({{.id = "c", .value = 0.25f, .types = mask}}));
    auto data = parse<api::Data>(R"pb(
      concepts { id: "c" value: 0.5 }
      regions {
        region_info { bounding_box { top_row: 0 left_col: 0 bottom_row: 1 right_col: 1 } }
        data { concepts { id: "c" value: 0.5 } }
      }
    )pb");
    // filter reports true exactly when something survived at either level.
    EXPECT_EQ(f.filter(data), frame_kept || region_kept);
    EXPECT_EQ(data.concepts_size(), frame_kept ? 1 : 0);
    // A region whose concepts are all dropped is removed.
    EXPECT_EQ(data.regions_size(), region_kept ? 1 : 0);
    if (frame_kept) {
      // A surviving score is replaced by the task value, 0.25, not kept at 0.5.
      EXPECT_FLOAT_EQ(data.concepts(0).value(), 0.25f);
    }
    if (region_kept) {
      EXPECT_FLOAT_EQ(data.regions(0).data().concepts(0).value(), 0.25f);
    }
  }
}

// The inclusive flags apply per bound. A lower bound above the upper admits nothing, and NaN is
// never in range. An all-zero exclusive range, which is what an unset range reads as, admits
// nothing.
TEST(ConceptFilterTest, ScoreRangeBounds) {
  const double nan = std::nan("");
  struct Case {
    float lower, upper;
    bool li, ui;
    double value;
    bool in;
  };
  // The 0.7f cases pass a float so that its widened value equals the float bound exactly.
  const std::vector<Case> cases = {
      {0.5f, 1.0f, true, true, 0.5, true},   {0.5f, 1.0f, false, true, 0.5, false},
      {0.5f, 1.0f, true, true, 1.0, true},   {0.5f, 1.0f, true, false, 1.0, false},
      {0.5f, 1.0f, false, false, 0.75, true}, {0.5f, 1.0f, true, true, 0.49, false},
      {0.5f, 1.0f, true, true, 1.01, false}, {0.7f, 0.7f, true, true, 0.7f, true},
      {0.7f, 0.7f, true, false, 0.7f, false}, {0.9f, 0.1f, true, true, 0.5, false},  // lower > upper
      {0.0f, 1.0f, true, true, nan, false},  {0.0f, 0.0f, false, false, 0.0, false},  // an unset range
  };
  for (const auto& c : cases) {
    api::ThresholdRange t;
    t.set_lower(c.lower);
    t.set_upper(c.upper);
    t.set_is_lower_inclusive(c.li);
    t.set_is_upper_inclusive(c.ui);
    EXPECT_EQ(_in_range(c.value, t), c.in)
        << c.value << " in " << (c.li ? "[" : "(") << c.lower << ", " << c.upper << (c.ui ? "]" : ")");
  }
  // A concept without a range admits nothing, whatever the score.
  ConceptFilter f(concepts({{.id = "c", .range = std::nullopt}}));
  // Neither extreme score passes a concept without a range.
  auto data = parse<api::Data>(R"pb(concepts { id: "c" value: 0 } concepts { id: "c" value: 1 })pb");
  EXPECT_FALSE(f.filter(data));
}

// An axis-aligned square from (0.2, 0.2) to (0.4, 0.4), given as an open
// counter-clockwise ring.
const std::vector<std::pair<float, float>> kSquare = {{0.2f, 0.2f}, {0.4f, 0.2f}, {0.4f, 0.4f}, {0.2f, 0.4f}};

// Arguments come in left, top, right, bottom order, and each double is narrowed to float. Only the
// bounding box is set.
api::Region box_region(double left, double top, double right, double bottom) {
  api::Region r;
  auto* bb = r.mutable_region_info()->mutable_bounding_box();
  bb->set_left_col(static_cast<float>(left));
  bb->set_top_row(static_cast<float>(top));
  bb->set_right_col(static_cast<float>(right));
  bb->set_bottom_row(static_cast<float>(bottom));
  return r;
}

// Touching the polygon counts as a hit. Both winding orders must give the same answer. Inverted
// corners are taken as the same box, and a NaN coordinate never hits.
TEST(ConceptFilterTest, RegionAgainstPolygon) {
  const double nan = std::nan("");
  const ConceptFilterConfig square(make_concept({.id = "s", .polygon = kSquare}));
  // Reversing the counter-clockwise ring gives the clockwise one.
  std::vector<std::pair<float, float>> clockwise(kSquare.rbegin(), kSquare.rend());
  const ConceptFilterConfig square_cw(make_concept({.id = "s", .polygon = clockwise}));
  struct Case {
    const char* name;
    api::Region region;
    bool hit;
  };
  const std::vector<Case> cases = {
      {"overlap", box_region(0.3, 0.3, 0.6, 0.6), true},
      {"box inside", box_region(0.25, 0.25, 0.35, 0.35), true},
      {"polygon inside box", box_region(0.0, 0.0, 1.0, 1.0), true},
      {"corner contact", box_region(0.4, 0.4, 0.6, 0.6), true},
      {"edge contact", box_region(0.4, 0.25, 0.6, 0.35), true},
      {"zero-width box on the edge", box_region(0.2, 0.25, 0.2, 0.35), true},
      {"edge contact on the ring's closing edge", box_region(0.0, 0.25, 0.2, 0.35), true},
      {"disjoint", box_region(0.5, 0.5, 0.6, 0.6), false},
      {"inverted corners around the polygon", box_region(1.0, 1.0, 0.0, 0.0), true},
      {"inverted columns only", box_region(0.35, 0.25, 0.3, 0.3), true},
      {"inverted and disjoint", box_region(0.9, 0.9, 0.5, 0.5), false},
      {"NaN corner", box_region(nan, 0.0, 1.0, 1.0), false},
      {"NaN row", box_region(0.0, 0.0, 1.0, nan), false},
  };
  for (const auto& c : cases) {
    // Four points pass validation, so the optional polygon is set.
    EXPECT_EQ(_is_region_in_polygon(&c.region, &*square.polygon), c.hit) << c.name;
    EXPECT_EQ(_is_region_in_polygon(&c.region, &*square_cw.polygon), c.hit) << c.name << ", clockwise";
  }
  const auto everywhere = box_region(0.0, 0.0, 1.0, 1.0);
  // Without a polygon every region passes. With one, the frame level (no region) fails.
  EXPECT_TRUE(_is_region_in_polygon(nullptr, nullptr));
  EXPECT_TRUE(_is_region_in_polygon(&everywhere, nullptr));
  EXPECT_FALSE(_is_region_in_polygon(nullptr, &*square.polygon));  // a whole-frame concept

  // A NaN vertex makes even the box covering the whole frame miss.
  const ConceptFilterConfig with_nan(
      make_concept({.id = "n", .polygon = {{0.2f, 0.2f}, {0.4f, 0.2f}, {static_cast<float>(nan), 0.4f}}}));
  EXPECT_FALSE(_is_region_in_polygon(&everywhere, &*with_nan.polygon));
}

// The frame-level concept is dropped because a polygon is set. The region touching the square's
// corner is kept, and the one outside is removed.
TEST(ConceptFilterTest, PolygonAppliesToRegionConceptsOnly) {
  ConceptFilter f(concepts({{.id = "c", .polygon = kSquare}}));
  auto data = parse<api::Data>(R"pb(
    concepts { id: "c" value: 0.5 }
    regions {
      id: "touches"
      region_info { bounding_box { top_row: 0.4 left_col: 0.4 bottom_row: 0.5 right_col: 0.5 } }
      data { concepts { id: "c" value: 0.5 } }
    }
    regions {
      id: "outside"
      region_info { bounding_box { top_row: 0.6 left_col: 0.6 bottom_row: 0.7 right_col: 0.7 } }
      data { concepts { id: "c" value: 0.5 } }
    }
  )pb");
  EXPECT_TRUE(f.filter(data));
  EXPECT_EQ(data.concepts_size(), 0);
  ASSERT_EQ(data.regions_size(), 1);
  EXPECT_EQ(data.regions(0).id(), "touches");
}

// A region with no bounding box is dropped even though its concept passes. The outer region's own
// concept and image are cleared, but it stays to hold the surviving inner region.
TEST(ConceptFilterTest, RegionWithoutBoxIsDroppedAndANestedSurvivorKeepsItsParent) {
  ConceptFilter f(concepts({{.id = "c", .value = 0.25f, .types = BOX}}));
  auto data = parse<api::Data>(R"pb(
    regions {
      id: "no box"
      region_info {}
      data { concepts { id: "c" value: 0.5 } metadata { key: "k" value: "v" } }
    }
    regions {
      id: "outer"
      region_info { bounding_box { top_row: 0 left_col: 0 bottom_row: 1 right_col: 1 } }
      data {
        concepts { id: "other" value: 0.5 }
        image { url: "http://x" }
        regions {
          id: "inner"
          region_info { bounding_box { top_row: 0.1 left_col: 0.1 bottom_row: 0.2 right_col: 0.2 } }
          data { concepts { id: "c" value: 0.5 } }
        }
      }
    }
  )pb");
  EXPECT_TRUE(f.filter(data));  // only regions survive
  EXPECT_TRUE(same_message(data, parse<api::Data>(R"pb(
    regions {
      id: "outer"
      region_info { bounding_box { top_row: 0 left_col: 0 bottom_row: 1 right_col: 1 } }
      data {
        regions {
          id: "inner"
          region_info { bounding_box { top_row: 0.1 left_col: 0.1 bottom_row: 0.2 right_col: 0.2 } }
          data { concepts { id: "c" value: 0.25 } }
        }
      }
    }
  )pb")));
}

TEST(ConceptFilterTest, OtherFieldsAreClearedAndNothingSurvivesOutsideTheActiveSet) {
  ConceptFilter f(concepts({{.id = "c"}}));
  // An empty message yields false and stays empty.
  api::Data empty;
  EXPECT_FALSE(f.filter(empty));
  EXPECT_EQ(empty.ByteSizeLong(), 0u);

  // Every kind of field here is cleared, and the unknown concept id is dropped.
  auto data = parse<api::Data>(R"pb(
    metadata { key: "k" value: "v" }
    image { base64: "jpeg" }
    video { url: "rtsp://cam" }
    frames { frame_info { time: 40 } }
    string_value: "s"
    concepts { id: "unknown" value: 0.5 }
  )pb");
  EXPECT_FALSE(f.filter(data));
  // On failure the leftover fields are printed.
  EXPECT_EQ(data.ByteSizeLong(), 0u) << data.DebugString();
}

// Duplicates of a passing id are each kept in place and take the task value. Other concept fields
// such as name are left as they were.
TEST(ConceptFilterTest, EveryPassingConceptKeepsItsPlaceAndTakesTheTaskValue) {
  ConceptFilter f(concepts({{.id = "a", .value = 0.75f}, {.id = "b", .value = 0.5f}}));
  auto data = parse<api::Data>(R"pb(
    concepts { id: "b" value: 0.1 name: "bee" }
    concepts { id: "a" value: 0.2 }
    concepts { id: "b" value: 0.3 }
  )pb");
  EXPECT_TRUE(f.filter(data));
  EXPECT_TRUE(same_message(data, parse<api::Data>(R"pb(
    concepts { id: "b" value: 0.5 name: "bee" }
    concepts { id: "a" value: 0.75 }
    concepts { id: "b" value: 0.5 }
  )pb")));
}

}  // namespace
}  // namespace quelvora_protocol::utils::auto_annotation_task
