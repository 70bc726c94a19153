// The concept filter and time-of-day schedule of an auto-annotation task.
//
// A task names the concepts it wants (TaskConcept messages). Each names the
// annotation levels it accepts (whole frame `TAG`, inside a region
// `BOUNDING_BOX`), a score range, optionally a polygon that a region's box
// must meet, and a daily UTC window during which it takes part. From them:
//
//  - ConceptFilter::filter prunes one model output in place to what the
//    concepts active at the last refresh admit, replacing each kept score by
//    the task concept's own value and clearing every other field;
//  - the schedule operations say whether the task is active (as of the last
//    refresh), how long until a window opens and which start that is (both on
//    the live clock);
//  - ConceptFilterRefresher keeps the active set in step with the clock on a
//    thread of its own while the task runs, reports the moment the task turns
//    inactive, and holds a task back until one of its windows opens.
//
// Times of day are UTC and read from a ScheduleClock, which tests replace; the
// refresher also sleeps through it, so a test decides how time passes.
//
// Bad input is refused when the filter is built: unsupported annotation data
// types and status codes (NotImplementedError), a polygon with fewer than
// three distinct vertices and a window bound before midnight (ValueError).
// Polygons are closed and oriented before use, inverted boxes are read as the
// same rectangle, and a NaN coordinate never lies in a polygon.
//
// Thread-safety: a ConceptFilter is immutable after construction except for
// its active set, which is replaced whole under a lock; every const member
// and refresh_active_configs() may be called from any thread at any time. The
// filter never calls out of this file while holding its lock.
// ConceptFilterRefresher: see the comment above the class.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>
#include <google/protobuf/repeated_field.h>

#include "quelvora/api/resources.pb.h"
#include "quelvora/api/time.pb.h"
#include "quelvora_protocol/utils/event.h"
#include "quelvora_protocol/utils/ordered_map.h"

namespace quelvora_protocol::utils::auto_annotation_task {

namespace api = ::quelvora::api;

// The annotation levels a task concept may ask for, as a bit mask of
// AnnotationDataType values.
inline constexpr std::uint32_t SUPPORTED_ANNOTATION_DATA_TYPES =
    static_cast<std::uint32_t>(api::TAG) | static_cast<std::uint32_t>(api::BOUNDING_BOX);

// Where the schedule reads the time of day and how it sleeps.
//
// utc_now() is the UTC wall-clock time at microsecond resolution (never the
// monotonic clock: a window is a time of day). wait_for() sleeps until `stop`
// is set or `timeout` has passed and returns whether `stop` is set; it returns
// at once for a timeout of zero or less and when `stop` is already set, and
// never overflows on a huge timeout. Implementations must be safe to call
// from any thread.
class ScheduleClock {
 public:
  using time_point = std::chrono::sys_time<std::chrono::microseconds>;

  virtual ~ScheduleClock() = default;
  virtual time_point utc_now() const = 0;
  virtual bool wait_for(const Event& stop, std::chrono::microseconds timeout) const = 0;
};

// The system clock, and waits on the steady clock. A process-wide object.
std::shared_ptr<const ScheduleClock> system_schedule_clock();

// Planar geometry of regions and polygons: x is the column, y the row.
using GeometryPoint = boost::geometry::model::d2::point_xy<double>;
using GeometryPolygon = boost::geometry::model::polygon<GeometryPoint>;
using GeometryBox = boost::geometry::model::box<GeometryPoint>;

// The filter configuration of one task concept. Immutable.
class ConceptFilterConfig {
 public:
  // Builds the polygon from the (col, row) points of the concept's polygon,
  // closed and oriented; no polygon when it has no point. Throws ValueError
  // when it has fewer than 3 distinct points.
  explicit ConceptFilterConfig(api::TaskConcept task_concept);

  const api::TaskConcept task_concept;
  const std::optional<GeometryPolygon> polygon;
};

// ---------------------------------------------------------------- score range

// value >= lower (is_lower_inclusive) or value > lower.
bool _is_above(double value, const api::ThresholdRange& threshold);
// value <= upper (is_upper_inclusive) or value < upper.
bool _is_below(double value, const api::ThresholdRange& threshold);
// Both; the range is used as given (an unset range admits nothing, NaN fails).
bool _in_range(double value, const api::ThresholdRange& threshold);

// Whether the region's bounding box meets the polygon, boundary contact
// included. No polygon: true. No region (a whole-frame concept): false. The
// box is read as the rectangle its two corners span, whichever way round they
// come; a NaN coordinate of the box or of the polygon gives false.
bool _is_region_in_polygon(const api::Region* region, const GeometryPolygon* polygon);

// ---------------------------------------------------------------- time of day

// The current UTC time of day; nanos is a multiple of 1000.
api::TimeOfDay _now_tod(const ScheduleClock& clock);

// hours*3600 + minutes*60 + seconds (summed exactly) + nanos/1e9. Nothing is
// normalised: 24 hours gives 86400.
double _time_of_day_to_seconds(const api::TimeOfDay& tod);

// Whether `at` lies in the window. No window (nullptr), and a window whose
// start and end are both midnight, mean all day. A window whose start lies
// after its end wraps past midnight.
bool _is_time_of_day_range_active_at(const api::TimeOfDayRange* time_of_day_range,
                                     const api::TimeOfDay& at);

// Zero when the window is active at `now`; otherwise the time until its start
// today, or tomorrow when today's has passed, to the nearest microsecond.
std::chrono::microseconds _time_until_time_of_day_range_active(
    const api::TimeOfDayRange* time_of_day_range, const api::TimeOfDay& now);

// ---------------------------------------------------------------- the filter

class ConceptFilter {
 public:
  // Validates the concepts in order (per concept: data types, then status
  // code, then polygon and window) and stops at the first failure:
  //  - NotImplementedError "Unsupported annotation data types: N" (N: the
  //    unsupported bits alone), "Unsupported status code: N";
  //  - ValueError for a polygon of fewer than 3 distinct points, or a window
  //    bound before midnight.
  // A later concept with an id already seen replaces that entry's
  // configuration and keeps its position. Ends with one refresh.
  explicit ConceptFilter(const google::protobuf::RepeatedPtrField<api::TaskConcept>& task_concepts,
                         std::shared_ptr<const ScheduleClock> clock = system_schedule_clock());

  ConceptFilter(const ConceptFilter&) = delete;
  ConceptFilter& operator=(const ConceptFilter&) = delete;

  // At least one concept was active at the last refresh. Does not read the clock.
  bool is_active() const;

  // The task named no concept.
  bool is_empty() const;

  // Prunes `data` in place to what the active concepts admit (see the file
  // comment) and returns whether a concept or a region of `data` itself
  // survived. `parent_region` is the region whose data this is (nullptr for a
  // whole-frame output). An error of the message library propagates and may
  // leave `data` partly pruned.
  bool filter(api::Data& data, api::AnnotationDataType data_type = api::TAG,
              const api::Region* parent_region = nullptr) const;

  // Makes the concepts whose window contains the current UTC time of day the
  // active set. Reads the clock once.
  void refresh_active_configs();

  // The smallest wait over all concepts until a window opens (zero when one is
  // open now), on the live clock; none without concepts.
  std::optional<std::chrono::microseconds> time_until_active() const;

  // The start of the window with that smallest wait (the first concept's on a
  // tie); none without concepts.
  std::optional<api::TimeOfDay> next_active_time_of_day() const;

  const ScheduleClock& clock() const { return *clock_; }

 private:
  // The active set: the configurations in concept order, indexed by id.
  struct ActiveConfigs {
    std::vector<std::shared_ptr<const ConceptFilterConfig>> configs;
    std::unordered_map<std::string, const ConceptFilterConfig*> by_id;
  };

  std::pair<std::optional<std::chrono::microseconds>, std::optional<api::TimeOfDay>>
  _next_activation() const;

  static bool _filter_concept(const ConceptFilterConfig* filter_config, api::Concept& concept_,
                              api::AnnotationDataType data_type, const api::Region* parent_region);
  bool _filter_region(api::Region& region) const;

  std::shared_ptr<const ScheduleClock> clock_;
  // Concept id -> configuration, in the order the ids first appeared. Fixed
  // after construction.
  OrderedMap<std::string, std::shared_ptr<const ConceptFilterConfig>> _all_configs;
  // Guards only the replacement and the reading of _active_configs; a map
  // once published is never changed, so a reader may use it without the lock.
  mutable std::mutex _active_configs_lock;
  std::shared_ptr<const ActiveConfigs> _active_configs;  // guarded by _active_configs_lock
};

}  // namespace quelvora_protocol::utils::auto_annotation_task
