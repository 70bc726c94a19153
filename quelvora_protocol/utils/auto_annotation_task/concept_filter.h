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
// ConceptFilterRefresher: see the comment above that class.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <atomic>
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
#include "quelvora_protocol/utils/auto_annotation_task/logger.h"
#include "quelvora_protocol/utils/event.h"
#include "quelvora_protocol/utils/ordered_map.h"
#include "quelvora_protocol/utils/threads.h"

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

// ---------------------------------------------------------------- the refresher

// ConceptFilterRefresher: keeps one task's ConceptFilter in step with the
// clock while the task runs, and holds the task back until its schedule opens.
//
// States: created (nothing runs) -> start() runs the refresh thread
// "concept-filter-time-of-day-refresh" -> stop() sets the stop event -> the
// thread ends at its next wait, at once while it sleeps. One-shot: the thread
// is started at most once, and the stop event is never cleared, so a stopped
// refresher stays stopped (a start after stop runs a thread that ends at its
// first wait).
//
// The refresh thread refreshes the filter every `interval` (the first time one
// interval after start) and, at each change from active to inactive, logs the
// warning "Task became inactive due to time_of_day_range." and calls
// `inactive_callback` on that thread. A change to active is not reported.
//
// wait_for_task_activation() runs on the caller's thread, in a task before
// start(): it refreshes and returns true as soon as the filter is active, or
// false when the earliest window lies beyond `max_wait` or the refresher is
// stopped. Each pass logs, calls the wait callback and sleeps on the stop
// event, so stop() cuts the sleep short; the result is then false without a
// further refresh.
//
// Errors: one thrown during a pass of the refresh thread (refresh, log,
// callback) ends that thread only; it is logged with its traceback through the
// task logger and the active set keeps its last state. Errors of the wait
// callback or of the log inside wait_for_task_activation go to its caller.
//
// Threads: stop() may be called from any thread, also from inside the
// inactive callback on the refresh thread; stop(true) joins the refresh thread
// unless it is called on that thread, where it only sets the event. Never call
// stop(true) from a thread that a running inactive callback waits for. start()
// and the destructor are for the owner's thread; assign inactive_callback
// before start(), which takes it.
//
// Lifetime: the refresh thread shares ownership of the filter, the logger, the
// clock and the stop event, and owns its copy of the callback. The destructor
// stops the refresher and joins the thread, or detaches it when it runs on the
// refresh thread itself (the thread then ends at its next wait).
class ConceptFilterRefresher {
 public:
  static constexpr const char* kThreadName = "concept-filter-time-of-day-refresh";

  ConceptFilterRefresher(std::shared_ptr<ConceptFilter> concept_filter, std::shared_ptr<Logger> logger,
                         std::chrono::microseconds interval, std::function<void()> inactive_callback = {});
  ~ConceptFilterRefresher();

  ConceptFilterRefresher(const ConceptFilterRefresher&) = delete;
  ConceptFilterRefresher& operator=(const ConceptFilterRefresher&) = delete;

  // Starts the refresh thread. Throws RuntimeError on a second call.
  void start();

  // Sets the stop event; with `wait`, also waits for the refresh thread to end
  // (not when called on it). Returns at once when there is no thread.
  void stop(bool wait);
  // Joins the refresh thread if it has ended, without ever waiting for it
  // (stop(false) leaves it unjoined, and an ended thread that nobody joins
  // keeps its stack). True when no thread is held any more. Any thread.
  bool try_join();

  // See the class comment. `wait_interval` caps a single sleep (none: sleep
  // until the earliest window opens); `wait_callback` is called once per pass,
  // after the pass's log line and before its sleep. The limit is inclusive: a
  // window exactly `max_wait` away is waited for. A filter without concepts
  // never becomes active: the result is false after the first warning.
  bool wait_for_task_activation(std::chrono::microseconds max_wait,
                                std::optional<std::chrono::microseconds> wait_interval = std::nullopt,
                                const std::function<void()>& wait_callback = {});

  const std::shared_ptr<ConceptFilter> concept_filter;
  const std::shared_ptr<Logger> logger;
  const std::chrono::microseconds interval;
  // Called on the refresh thread at each change from active to inactive.
  std::function<void()> inactive_callback;

 private:
  struct LoopContext {
    std::shared_ptr<ConceptFilter> concept_filter;
    std::shared_ptr<Logger> logger;
    std::shared_ptr<const Event> stop_event;
    std::chrono::microseconds interval;
    std::function<void()> inactive_callback;
  };
  static void _refresh_loop(const LoopContext& context);

  const std::shared_ptr<Event> _stop_event = std::make_shared<Event>();
  std::mutex thread_mu_;        // serialises start() and the joins
  NamedThread _refresh_thread;  // guarded by thread_mu_
  bool started_ = false;        // guarded by thread_mu_
  // The refresh thread's id, stored by the thread itself before it does anything
  // else, so that a stop from inside the callback knows where it runs.
  const std::shared_ptr<std::atomic<std::thread::id>> refresh_thread_id_ =
      std::make_shared<std::atomic<std::thread::id>>();
};

}  // namespace quelvora_protocol::utils::auto_annotation_task
