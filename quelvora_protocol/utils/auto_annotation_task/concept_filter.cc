// Boost 1.74's math headers, pulled in by the geometry algorithms, print a
// deprecation notice for pre-C++11 compilers unless told otherwise.
#define BOOST_ALLOW_DEPRECATED_HEADERS
#include "quelvora_protocol/utils/auto_annotation_task/concept_filter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <boost/geometry/algorithms/append.hpp>
#include <boost/geometry/algorithms/correct.hpp>
#include <boost/geometry/algorithms/intersects.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/text.h"

namespace quelvora_protocol::utils::auto_annotation_task {

namespace {

using std::chrono::microseconds;

// The length of a day, used when the wait for a window runs past midnight.
constexpr double kSecondsInDay = 86400.0;

// The default clock: system time in UTC, truncated to whole microseconds, with waits done on the
// stop event.
class SystemScheduleClock final : public ScheduleClock {
 public:
  time_point utc_now() const override {
    return std::chrono::floor<microseconds>(std::chrono::system_clock::now());
  }
  // Returns whatever the event's own wait returns; the loops below treat true as a stop request.
  bool wait_for(const Event& stop, microseconds timeout) const override {
    return stop.wait_for(timeout);
  }
};

// A number of seconds as a duration at the nearest microsecond (halves to
// even), saturating at the limits of the representation.
microseconds seconds_to_micros(double seconds) {
  // For example, 0.25 s gives 250000 µs.
  const double us = std::nearbyint(seconds * 1e6);
  constexpr double kMax = 9.2e18;  // below the int64 limit, exactly representable
  // NaN fails every comparison, so it lands here and gives zero, while +infinity and anything from
  // 9.2e18 µs up give the maximum.
  if (!(us < kMax)) return us > 0 ? microseconds(static_cast<std::int64_t>(kMax)) : microseconds(0);
  // The negative side saturates at the same magnitude.
  if (us <= -kMax) return microseconds(-static_cast<std::int64_t>(kMax));
  return microseconds(static_cast<std::int64_t>(us));
}

// Up to three distinct vertices are enough to know a polygon is not
// degenerate in count. A NaN vertex equals nothing, so it counts as distinct
// (such a polygon is kept, and never meets a box).
bool has_three_distinct_points(const api::Polygon& polygon) {
  // Doubles are compared exactly, so 0.0 and -0.0 count as the same vertex. The scan stops at the
  // third distinct vertex, so `seen` holds at most three.
  std::vector<std::pair<double, double>> seen;
  for (const auto& p : polygon.points()) {
    const std::pair<double, double> v(p.col(), p.row());
    const bool known = std::any_of(seen.begin(), seen.end(), [&](const auto& s) {
      return s.first == v.first && s.second == v.second;
    });
    if (!known) {
      seen.push_back(v);
      if (seen.size() == 3) return true;
    }
  }
  return false;
}

// Without points, the concept has no area restriction and nullopt is returned. With points, three
// distinct ones are needed or ValueError is thrown. Columns become x and rows become y, and
// repeated vertices stay in the ring.
std::optional<GeometryPolygon> build_polygon(const api::TaskConcept& task_concept) {
  // Read without a presence test: an unset polygon has no points.
  const api::Polygon& points = task_concept.auto_annotation_config().polygon();
  if (points.points_size() == 0) return std::nullopt;
  if (!has_three_distinct_points(points)) {
    throw ValueError("A polygon requires at least 3 distinct points");
  }
  GeometryPolygon polygon;
  for (const auto& p : points.points()) {
    boost::geometry::append(polygon.outer(), GeometryPoint(p.col(), p.row()));
  }
  // The library's polygons are closed and clockwise; an open or
  // counter-clockwise ring would silently give wrong intersection answers.
  boost::geometry::correct(polygon);
  return polygon;
}

// Checked on every test, since a NaN vertex makes intersection answers meaningless.
bool polygon_has_nan(const GeometryPolygon& polygon) {
  return std::any_of(polygon.outer().begin(), polygon.outer().end(), [](const GeometryPoint& p) {
    return std::isnan(p.x()) || std::isnan(p.y());
  });
}

// Keeps, in order, the items for which `keep` is true; `keep` sees every item
// once, in order. The field is rewritten only when something was dropped.
// Returns whether anything is kept.
template <class T, class Keep>
bool prune_repeated(google::protobuf::RepeatedPtrField<T>& items, Keep keep) {
  // Example with keep answers F, T, F, T on a, b, c, d: at i = 1 the order becomes b, a, c, d; at
  // i = 3 it becomes b, d, c, a; the tail is then deleted, leaving b, d. `keep` receives a mutable
  // item and may change it.
  const int n = items.size();
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    if (!keep(*items.Mutable(i))) continue;
    // Everything in [kept, i) was dropped: move this item to the front of
    // them, which keeps the order of the kept items.
    if (kept != i) items.SwapElements(kept, i);
    ++kept;
  }
  if (kept < n) items.DeleteSubrange(kept, n - kept);
  // A field emptied entirely gives false.
  return kept > 0;
}

// Only negative fields can make a bound negative. The check runs after the config is built, so a
// bad polygon is reported before a bad window.
void check_window_bounds(const api::TimeOfDayRange& window) {
  // A bound before midnight can make the wait for the window negative or
  // zero without the window ever opening: an activation wait would spin.
  if (_time_of_day_to_seconds(window.start()) < 0.0 || _time_of_day_to_seconds(window.end()) < 0.0) {
    throw ValueError("Invalid time_of_day_range: start and end must not lie before midnight");
  }
}

}  // namespace

// One instance serves the whole process and is created on first use, which C++ static
// initialisation makes thread-safe. The heap holder is never deleted, so its destructor does not
// run at exit.
std::shared_ptr<const ScheduleClock> system_schedule_clock() {
  // Leaked: background threads may still read it while the process exits.
  static const auto* clock = new std::shared_ptr<const ScheduleClock>(
      std::make_shared<SystemScheduleClock>());
  return *clock;
}

// ---------------------------------------------------------------- configuration

ConceptFilterConfig::ConceptFilterConfig(api::TaskConcept concept_message)
    : task_concept(std::move(concept_message)), polygon(build_polygon(task_concept)) {}

// Each concept is validated before it is stored. Data-type bits outside
// SUPPORTED_ANNOTATION_DATA_TYPES are reported as their decimal value, and any status code other
// than ANNOTATION_SUCCESS is refused. The polygon and the window are checked after that. The first
// failure throws, and the filter is not built.
ConceptFilter::ConceptFilter(const google::protobuf::RepeatedPtrField<api::TaskConcept>& task_concepts,
                             std::shared_ptr<const ScheduleClock> clock)
    : clock_(clock ? std::move(clock) : system_schedule_clock()) {
  for (const auto& task_concept : task_concepts) {
    const auto& config = task_concept.auto_annotation_config();
    const std::uint32_t unsupported = config.annotation_data_types() & ~SUPPORTED_ANNOTATION_DATA_TYPES;
    if (unsupported != 0) {
      throw NotImplementedError("Unsupported annotation data types: " + std::to_string(unsupported));
    }
    if (config.status_code() != api::ANNOTATION_SUCCESS) {
      throw NotImplementedError("Unsupported status code: " +
                                std::to_string(static_cast<int>(config.status_code())));
    }
    auto filter_config = std::make_shared<const ConceptFilterConfig>(task_concept);
    check_window_bounds(config.time_of_day_range());
    _all_configs.set(task_concept.concept_().id(), std::move(filter_config));
  }
  // Starts from an empty active set, which the refresh then replaces with the concepts whose
  // window contains the current time.
  _active_configs = std::make_shared<const ActiveConfigs>();
  refresh_active_configs();
}

// Counts every configured concept, whether or not its window is open.
bool ConceptFilter::is_empty() const { return _all_configs.empty(); }

// ---------------------------------------------------------------- filtering

bool _is_above(double value, const api::ThresholdRange& threshold) {
  // A NaN value fails every comparison, so it is never in range. For example, a lower bound of 0.5
  // refuses 0.5 when exclusive and accepts it when inclusive.
  return threshold.is_lower_inclusive() ? value >= threshold.lower() : value > threshold.lower();
}

bool _is_below(double value, const api::ThresholdRange& threshold) {
  return threshold.is_upper_inclusive() ? value <= threshold.upper() : value < threshold.upper();
}

bool _in_range(double value, const api::ThresholdRange& threshold) {
  return _is_above(value, threshold) && _is_below(value, threshold);
}

// Without a polygon, any region passes, even a missing one. With a polygon, data outside a region
// (a null parent) fails. Taking the min and max rebuilds the box when the bounding box's corners
// are swapped, and boundary contact counts as intersecting.
bool _is_region_in_polygon(const api::Region* region, const GeometryPolygon* polygon) {
  if (polygon == nullptr) return true;
  if (region == nullptr) return false;
  const auto& bb = region->region_info().bounding_box();
  const double left = bb.left_col(), right = bb.right_col();
  const double top = bb.top_row(), bottom = bb.bottom_row();
  if (std::isnan(left) || std::isnan(right) || std::isnan(top) || std::isnan(bottom)) return false;
  if (polygon_has_nan(*polygon)) return false;
  const GeometryBox box(GeometryPoint(std::min(left, right), std::min(top, bottom)),
                        GeometryPoint(std::max(left, right), std::max(top, bottom)));
  return boost::geometry::intersects(*polygon, box);
}

// The checks run in order: an active config for the id, a matching data-type bit, the score within
// the threshold range, and the parent region within the polygon. On success, the concept's value
// is overwritten with the configured concept's value, so the output carries that value instead of
// the incoming score.
bool ConceptFilter::_filter_concept(const ConceptFilterConfig* filter_config, api::Concept& concept_,
                                    api::AnnotationDataType data_type, const api::Region* parent_region) {
  if (filter_config == nullptr) return false;
  const auto& config = filter_config->task_concept.auto_annotation_config();
  if ((static_cast<std::uint32_t>(data_type) & config.annotation_data_types()) == 0) return false;
  if (!_in_range(concept_.value(), config.threshold_range())) return false;
  const GeometryPolygon* polygon = filter_config->polygon ? &*filter_config->polygon : nullptr;
  if (!_is_region_in_polygon(parent_region, polygon)) return false;
  concept_.set_value(filter_config->task_concept.concept_().value());
  return true;
}

// A region without a bounding box is dropped. Otherwise its own data is filtered with the region
// as parent, and the region is kept only when something in that data is kept.
bool ConceptFilter::_filter_region(api::Region& region) const {
  if (!region.region_info().has_bounding_box()) return false;
  return filter(*region.mutable_data(), api::BOUNDING_BOX, &region);
}

bool ConceptFilter::filter(api::Data& data, api::AnnotationDataType data_type,
                           const api::Region* parent_region) const {
  // One snapshot is taken under the lock and the rest runs without it. The shared pointer keeps
  // these configs alive even if a refresh swaps in a new set meanwhile.
  std::shared_ptr<const ActiveConfigs> active;
  {
    std::lock_guard<std::mutex> lock(_active_configs_lock);
    active = _active_configs;
  }
  // The raw pointers it returns stay valid as long as `active` is held.
  const auto find_config = [&](const std::string& id) -> const ConceptFilterConfig* {
    const auto it = active->by_id.find(id);
    return it == active->by_id.end() ? nullptr : it->second;
  };

  bool result = false;
  const google::protobuf::Reflection* reflection = data.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  // Only fields that are set are listed.
  reflection->ListFields(data, &fields);  // before anything is changed
  for (const auto* field : fields) {
    if (field->number() == api::Data::kConceptsFieldNumber) {
      result |= prune_repeated(*data.mutable_concepts(), [&](api::Concept& c) {
        return _filter_concept(find_config(c.id()), c, data_type, parent_region);
      });
    } else if (field->number() == api::Data::kRegionsFieldNumber) {
      result |= prune_repeated(*data.mutable_regions(),
                               [&](api::Region& region) { return _filter_region(region); });
    } else {
      // Every other set field is cleared, so only the kept concepts and regions survive. For
      // example, data with a text and two concepts, one of them passing, ends with one concept and
      // no text, and the call returns true.
      reflection->ClearField(&data, field);
    }
  }
  return result;
}

// ---------------------------------------------------------------- schedule

api::TimeOfDay _now_tod(const ScheduleClock& clock) {
  // Splits the time since UTC midnight into fields, with nanos derived from microseconds. For
  // example, 13:05:07.25 gives 13, 5, 7 and 250000000.
  const auto now = clock.utc_now();
  const std::chrono::hh_mm_ss<microseconds> t(now - std::chrono::floor<std::chrono::days>(now));
  api::TimeOfDay tod;
  tod.set_hours(static_cast<std::int32_t>(t.hours().count()));
  tod.set_minutes(static_cast<std::int32_t>(t.minutes().count()));
  tod.set_seconds(static_cast<std::int32_t>(t.seconds().count()));
  tod.set_nanos(static_cast<std::int32_t>(t.subseconds().count() * 1000));
  return tod;
}

// The sums are 64-bit, so large field values cannot overflow; for example, 01:30:00.5 gives
// 5400.5. The fields are not range-checked.
double _time_of_day_to_seconds(const api::TimeOfDay& tod) {
  const std::int64_t whole = std::int64_t{tod.hours()} * 3600 + std::int64_t{tod.minutes()} * 60 +
                             std::int64_t{tod.seconds()};
  return static_cast<double>(whole) + tod.nanos() / 1000000000.0;
}

// A missing range, or one running from midnight to midnight, is active all day whatever its
// inclusive flags. A range such as 22:00 to 06:00 wraps: it is active at 23:00 and at 05:00, but
// not at 12:00.
bool _is_time_of_day_range_active_at(const api::TimeOfDayRange* time_of_day_range, const api::TimeOfDay& at) {
  if (time_of_day_range == nullptr) return true;
  const double start_s = _time_of_day_to_seconds(time_of_day_range->start());
  const double end_s = _time_of_day_to_seconds(time_of_day_range->end());
  if (start_s == 0.0 && end_s == 0.0) return true;  // midnight to midnight: all day
  const double at_s = _time_of_day_to_seconds(at);
  const bool after_start = time_of_day_range->is_start_inclusive() ? at_s >= start_s : at_s > start_s;
  const auto before_end = [&] {
    return time_of_day_range->is_end_inclusive() ? at_s <= end_s : at_s < end_s;
  };
  if (start_s <= end_s) return after_start && before_end();
  return after_start || before_end();  // wraps past midnight
}

// Zero while the window is open. Otherwise, the time until its start today, or tomorrow if that
// start has passed. For example, at 23:00 with a 06:00 start: 86400 − 82800 + 21600 = 25200 s,
// which is seven hours. A null range counts as active, so it returns before the pointer is read.
microseconds _time_until_time_of_day_range_active(const api::TimeOfDayRange* time_of_day_range,
                                                  const api::TimeOfDay& now) {
  if (_is_time_of_day_range_active_at(time_of_day_range, now)) return microseconds(0);
  const double start_s = _time_of_day_to_seconds(time_of_day_range->start());
  const double current_s = _time_of_day_to_seconds(now);
  const double wait_s = current_s <= start_s ? start_s - current_s : kSecondsInDay - current_s + start_s;
  return seconds_to_micros(wait_s);
}

// The new set is built without the lock. by_id's raw pointers stay valid because `next->configs`
// holds the same shared configs.
void ConceptFilter::refresh_active_configs() {
  const api::TimeOfDay now_tod = _now_tod(*clock_);
  auto next = std::make_shared<ActiveConfigs>();
  for (const auto& [id, config] : _all_configs) {
    const auto& window = config->task_concept.auto_annotation_config().time_of_day_range();
    if (!_is_time_of_day_range_active_at(&window, now_tod)) continue;
    next->configs.push_back(config);
    next->by_id.emplace(id, config.get());
  }
  // Swapped under the lock; readers that copied the old pointer keep using it until they drop it.
  std::shared_ptr<const ActiveConfigs> previous;
  {
    std::lock_guard<std::mutex> lock(_active_configs_lock);
    previous = std::exchange(_active_configs, std::move(next));
  }
  // `previous` is released here, outside the lock.
}

// Reflects the last refresh, not the current time.
bool ConceptFilter::is_active() const {
  std::lock_guard<std::mutex> lock(_active_configs_lock);
  return !_active_configs->configs.empty();
}

// Looks at all concepts, open or not, and gives the smallest wait together with that window's
// start; the first one seen wins ties. With no concepts, both values are empty. An open window
// gives a zero wait but still reports its start.
std::pair<std::optional<microseconds>, std::optional<api::TimeOfDay>> ConceptFilter::_next_activation() const {
  const api::TimeOfDay now_tod = _now_tod(*clock_);
  std::optional<microseconds> min_wait;
  std::optional<api::TimeOfDay> next_tod;
  for (const auto& [id, config] : _all_configs) {
    const auto& window = config->task_concept.auto_annotation_config().time_of_day_range();
    const microseconds wait = _time_until_time_of_day_range_active(&window, now_tod);
    if (!min_wait || wait < *min_wait) {
      min_wait = wait;
      next_tod = window.start();
    }
  }
  return {min_wait, next_tod};
}

// Each call reads the clock again, so this and next_active_time_of_day can disagree when called
// one after the other.
std::optional<microseconds> ConceptFilter::time_until_active() const { return _next_activation().first; }

std::optional<api::TimeOfDay> ConceptFilter::next_active_time_of_day() const {
  return _next_activation().second;
}

// ---------------------------------------------------------------- refresher

ConceptFilterRefresher::ConceptFilterRefresher(std::shared_ptr<ConceptFilter> concept_filter_arg,
                                               std::shared_ptr<Logger> logger_arg,
                                               std::chrono::microseconds interval_arg,
                                               std::function<void()> inactive_callback_arg)
    : concept_filter(std::move(concept_filter_arg)),
      logger(std::move(logger_arg)),
      interval(interval_arg),
      inactive_callback(std::move(inactive_callback_arg)) {}

ConceptFilterRefresher::~ConceptFilterRefresher() {
  // On the refresh thread (the callback, or what its captures own, dropped the
  // last owner) the handle detaches instead; the thread ends at its next wait.
  stop(true);
}

// A second call throws, even after stop.
void ConceptFilterRefresher::start() {
  std::lock_guard<std::mutex> lock(thread_mu_);
  if (started_) throw RuntimeError("threads can only be started once");
  started_ = true;
  // The loop gets copies of what it needs instead of `this`, so it can outlive the refresher.
  LoopContext context{concept_filter, logger, _stop_event, interval, inactive_callback};
  // The loop waits until the handle is in place: its callback may stop or
  // even destroy this refresher, which reads the handle.
  auto handle_ready = std::make_shared<Event>();
  _refresh_thread = NamedThread(kThreadName, [context = std::move(context), id = refresh_thread_id_, handle_ready] {
    // The thread's id is published first, so a stop called from the inactive callback recognises
    // its own thread.
    id->store(std::this_thread::get_id());
    handle_ready->wait();
    try {
      _refresh_loop(context);
    } catch (...) {
      context.logger->exception(std::string("Exception in thread ") + kThreadName +
                                ": the schedule is no longer refreshed");
    }
  });
  handle_ready->set();
}

void ConceptFilterRefresher::stop(bool wait) {
  // Setting the event wakes any wait on it at once, both in the loop and in
  // wait_for_task_activation.
  _stop_event->set();
  if (!wait) return;
  // On the refresh thread itself (inside the inactive callback) a join would
  // wait for ever; the thread ends at its next wait instead.
  if (std::this_thread::get_id() == refresh_thread_id_->load()) return;
  // Holding the lock keeps start from assigning the handle while it is being joined.
  std::lock_guard<std::mutex> lock(thread_mu_);
  if (_refresh_thread.joinable() && !_refresh_thread.is_current()) _refresh_thread.join();
}

bool ConceptFilterRefresher::try_join() {
  // A waiting stop that holds the lock is joining the thread already.
  std::unique_lock<std::mutex> lock(thread_mu_, std::try_to_lock);
  // False when the lock is taken or the thread has not finished.
  return lock.owns_lock() && _refresh_thread.try_join();
}

// The first state is read without a refresh. After each interval that passes without a stop, the
// loop refreshes and compares. The callback runs once per change from active to inactive, and
// becoming active again is not reported.
void ConceptFilterRefresher::_refresh_loop(const LoopContext& context) {
  ConceptFilter& filter = *context.concept_filter;
  bool last_interval_is_active = filter.is_active();
  while (!filter.clock().wait_for(*context.stop_event, context.interval)) {
    filter.refresh_active_configs();
    const bool current_interval_is_active = filter.is_active();
    if (last_interval_is_active && !current_interval_is_active) {
      context.logger->warning("Task became inactive due to time_of_day_range.");
      if (context.inactive_callback) context.inactive_callback();
    }
    last_interval_is_active = current_interval_is_active;
  }
}

// Refreshes, then loops until a window opens. Returns false when there is no concept, when the
// next window is further off than max_wait, or when stop is set during a wait. For example, with
// the next window 10 minutes away, max_wait at one hour and wait_interval at one minute, it logs,
// calls wait_callback, sleeps one minute and refreshes, repeating until the task is active.
bool ConceptFilterRefresher::wait_for_task_activation(std::chrono::microseconds max_wait,
                                                      std::optional<std::chrono::microseconds> wait_interval,
                                                      const std::function<void()>& wait_callback) {
  concept_filter->refresh_active_configs();
  if (concept_filter->is_active()) return true;
  logger->warning("Task is not active based on time_of_day_range.");
  while (!concept_filter->is_active()) {
    const std::optional<std::chrono::microseconds> time_until_active = concept_filter->time_until_active();
    if (!time_until_active) return false;  // no concept: no window will ever open
    if (*time_until_active > max_wait) {
      logger->warning("Task is not active based on time_of_day_range. Next active time is in " +
                      duration_text(*time_until_active) + ", which is longer than the max wait time of " +
                      duration_text(max_wait) + ".");
      return false;
    }
    logger->warning("Task is scheduled to start in " + duration_text(*time_until_active) + ".");
    if (wait_callback) wait_callback();
    // Never sleeps past the expected start, and wakes at least every wait_interval when one is
    // given.
    const auto timeout =
        wait_interval && *wait_interval < *time_until_active ? *wait_interval : *time_until_active;
    if (concept_filter->clock().wait_for(*_stop_event, timeout)) return false;
    concept_filter->refresh_active_configs();
  }
  logger->info("Task is now active based on time_of_day_range.");
  return true;
}

}  // namespace quelvora_protocol::utils::auto_annotation_task
